// Pictures end to end: ZUL_Login and ZUL_Run at the test device, relayed to
// GStreamer's RTSP server, decoded pictures reaching the host's picture
// callback in each colour format from H.264, H.265 and Motion JPEG; a type
// that is not decoded gets the frames themselves; the callback may call
// ZUL_AVControl, and ZUL_Stop may run while it delivers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/zul_seams.h"
#include "live/dvr_live.h"
#include "platform/kernel.h"
#include "siblings/color_space.h"
#include "tests/com/connect_fixture.h"
#include "tests/live/test_util.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

// What the host's picture callback saw: the record, and a sum over every
// byte it points to (read inside the callback, while it must be valid).
struct Seen {
  int32_t channel;
  RawImageRec rec;
  uint64_t sum;
  bool flat;  // every byte the same
};

class PictureStreamTest : public ConnectTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ConnectTest::SetUp();
    ASSERT_EQ(m_obj->ZUL_Exit(), 1);
    SyscbProps sys{};
    sys.Live_GetRawImage = &PictureStreamTest::OnPicture;
    sys.dwUser = reinterpret_cast<uintptr_t>(this);
    ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
    ASSERT_TRUE(m_gst.Start()) << m_gst.Output();
    m_device.SetUpstream(static_cast<uint16_t>(m_gst.Port()), testdev::RelayMode::kRtspServer);
    // A camera that names no stream format: the host's codec stands.
    m_device.SetFact("Product-ID", "154");
    m_device.SetFact("Stream-Format", "");
  }
  void TearDown() override {
    if (m_obj != nullptr) m_obj->ZUL_Exit();
    m_onPicture = nullptr;
    ConnectTest::TearDown();
    ZulResetApiSeams();
  }

  static void OnPicture(int32_t ch, const void* record, uintptr_t user) {
    auto* self = reinterpret_cast<PictureStreamTest*>(user);
    const auto& rec = *static_cast<const RawImageRec*>(record);
    const uint64_t size = rec.bCompressed != 0
                              ? rec.dwStreamLen
                              : PictureLayoutSize(rec.bColorSpace, rec.dwWidth, rec.dwHeight);
    Seen seen{ch, rec, 0, true};
    if (self->m_onPicture) self->m_onPicture(ch, rec);
    // After the hook: a record still valid once a stop came meanwhile.
    for (uint64_t i = 0; rec.pImage != nullptr && i < size; ++i) {
      seen.sum += rec.pImage[i];
      seen.flat = seen.flat && rec.pImage[i] == rec.pImage[0];
    }
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_seen.push_back(seen);
  }

  // Logs channel ch in with plain RTP and runs it.
  bool Connect(DWORD ch, BYTE codec, BYTE mode, BYTE color) {
    LoginProps p = Props();
    p.bPlainRtp = 1;
    p.bStreamFormat = codec;
    p.bStreamMode = mode;
    p.bColorFormat = color;
    if (Login(ch, &p) != 1) {
      ADD_FAILURE() << "login " << p.bReturnError << m_trace.Text();
      return false;
    }
    m_type = p.wWebServer;
    return m_obj->ZUL_Run(static_cast<BYTE>(ch)) == 1;
  }

  // The first record of the channel that pred accepts.
  bool WaitSeen(DWORD ch, const std::function<bool(const Seen&)>& pred, Seen* out) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> guard(m_lock);
      for (const Seen& s : m_seen) {
        if (s.channel == static_cast<int32_t>(ch) && pred(s)) {
          *out = s;
          return true;
        }
      }
      return false;
    });
  }
  size_t SeenOf(DWORD ch) {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const Seen& s : m_seen) n += s.channel == static_cast<int32_t>(ch) ? 1 : 0;
    return n;
  }

  GstRtspServer m_gst;
  WORD m_type = 0;
  std::mutex m_lock;
  std::vector<Seen> m_seen;
  std::function<void(int32_t ch, const RawImageRec& rec)> m_onPicture;
};

TEST_F(PictureStreamTest, PicturesOfEachCodecInEachColourFormat) {
  struct Row {
    const char* path;  // the template the codec picks
    BYTE codec;
    BYTE mode;
  };
  const Row rows[] = {
      {"/live/h264_ulaw", 2, 1},  // H.264
      {"/live/mpeg4", 0, 0},      // H.265, as the description names it
      {"/live/mjpeg", 1, 0},
  };
  const _COLOR_SPACE spaces[] = {COLOR_SPACE_BGRA32, COLOR_SPACE_BGR24, COLOR_SPACE_I420};
  // The first picture of each channel asks for the list lock.
  std::mutex lock;
  std::vector<int32_t> asked;
  std::vector<HRESULT> answers;
  m_onPicture = [&](int32_t ch, const RawImageRec&) {
    {
      std::lock_guard<std::mutex> guard(lock);
      for (int32_t c : asked) {
        if (c == ch) return;
      }
      asked.push_back(ch);
    }
    const HRESULT r = m_obj->ZUL_AVControl(static_cast<BYTE>(ch), 3);
    std::lock_guard<std::mutex> guard(lock);
    answers.push_back(r);
  };
  DWORD ch = 1;
  for (const Row& r : rows) {
    for (BYTE color = 0; color < 3; ++color, ++ch) {
      SCOPED_TRACE(std::string(r.path) + " colour format " + std::to_string(color));
      ASSERT_TRUE(Connect(ch, r.codec, r.mode, color));
      EXPECT_EQ(m_type, 22);
      bool described = false;
      for (const testdev::RelayedRequest& q : m_device.Relayed()) {
        const size_t at = q.uri.find(r.path);
        described = described || (q.method == "DESCRIBE" && at != std::string::npos &&
                                  at + strlen(r.path) == q.uri.size());
      }
      EXPECT_TRUE(described);
      Seen s{};
      ASSERT_TRUE(WaitSeen(
          ch, [](const Seen& x) { return x.rec.bCompressed == 0; }, &s))
          << SeenOf(ch) << " records";
      EXPECT_EQ(s.rec.dwWidth, 320u);
      EXPECT_EQ(s.rec.dwHeight, 240u);
      EXPECT_EQ(s.rec.bColorSpace, spaces[color]);
      EXPECT_EQ(s.rec.bResolutionCode, 0);
      EXPECT_FALSE(s.flat) << "a test picture";
      EXPECT_EQ(m_obj->ZUL_Stop(static_cast<BYTE>(ch)), 1);
    }
  }
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(answers, std::vector<HRESULT>(9, 1)) << "ZUL_AVControl from a picture callback";
}

// A type above 82 is not decoded: the host gets each frame in the record.
TEST_F(PictureStreamTest, AnUndecodedTypeGetsCompressedRecords) {
  m_device.SetFact("Product-ID", "436");
  m_device.SetFact("Product-ID-Minor", "LUV655");
  ASSERT_TRUE(Connect(1, 2, 0, 1));
  EXPECT_EQ(m_type, 83);
  Seen s{};
  ASSERT_TRUE(WaitSeen(
      1, [](const Seen&) { return true; }, &s))
      << m_trace.Text();
  EXPECT_EQ(s.rec.bCompressed, 1);
  EXPECT_GT(s.rec.dwStreamLen, 0u);
  EXPECT_NE(s.rec.pImage, nullptr);
  EXPECT_EQ(s.rec.dwWidth, 320u);
  EXPECT_EQ(m_obj->ZUL_Stop(1), 1);
}

// ZUL_Stop on another thread while the channel's picture callback runs:
// the stop waits for it, and the record it holds stays valid to its end.
TEST_F(PictureStreamTest, StopDuringADeliveryWaitsForItAndFreesNothingUnderIt) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> inside{0};
  m_onPicture = [&](int32_t ch, const RawImageRec&) {
    if (ch != 1 || inside.exchange(1) != 0) return;
    WaitForSingleObject(gate, 15000);
  };
  ASSERT_TRUE(Connect(1, 1, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return inside == 1; }));
  std::atomic<HRESULT> stopped{-1};
  std::thread stop([&] { stopped = m_obj->ZUL_Stop(1); });
  Sleep(300);
  EXPECT_EQ(stopped, -1) << "the stop waits for the callback";
  SetEvent(gate);
  stop.join();
  EXPECT_EQ(stopped, 1);
  const size_t after = SeenOf(1);
  Sleep(300);
  EXPECT_EQ(SeenOf(1), after) << "no picture after the stop";
  CloseHandle(gate);
}

// ZUL_Stop of a channel from that channel's own picture callback cannot
// succeed: the removal needs the thread that makes the callback. It fails
// after its wait, and the removal ends once the callback returned.
TEST_F(PictureStreamTest, StopFromItsOwnPictureCallbackFailsAfterItsWait) {
  ZulApiSeams().timings.dwRemoveWaitMs = 1000;
  std::atomic<int> calls{0};
  std::atomic<HRESULT> stopped{-1};
  std::atomic<DWORD> waitedMs{0};
  m_onPicture = [&](int32_t ch, const RawImageRec&) {
    if (ch != 1 || calls++ != 0) return;
    const DWORD start = GetTickCount();
    stopped = m_obj->ZUL_Stop(1);
    waitedMs = GetTickCount() - start;
  };
  ASSERT_TRUE(Connect(1, 1, 0, 1));
  ASSERT_TRUE(WaitUntil([&] { return stopped != -1; }));
  EXPECT_EQ(stopped, 0);
  EXPECT_GE(waitedMs, 1000u);
  EXPECT_NE(m_trace.Text().find("Wait hRemoveEvent, TimeOut"), std::string::npos);
  // The flagged session goes once the callback let its thread go.
  ASSERT_TRUE(WaitUntil([&] {
    const size_t seen = SeenOf(1);
    Sleep(300);
    return SeenOf(1) == seen;
  }));
  EXPECT_EQ(m_obj->ZUL_Stop(1), 0) << "nothing left to stop";
}

}  // namespace
