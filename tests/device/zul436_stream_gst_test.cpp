// RTP over UDP from GStreamer's RTSP server, inside a network namespace of
// the test's own: slots 7 and 8 on the sockets the RTSP client names, as the
// receive thread calls them, and the rotation's SET_PARAMETER, which the
// server refuses (451), over the same client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live/stream/frame_types.h"
#include "tests/device/frame_decode.h"
#include "tests/device/rtsp_session.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

class GstUdp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    // CI runs as root; without it the tests fail rather than pass unseen.
    if (geteuid() != 0) {
      s_error = "needs root for a network namespace";
      return;
    }
    if (!EnterPrivateNetwork(&s_error)) return;
    s_server = new GstRtspServer();
    if (!s_server->Start({"--limit", "600"})) s_error = "server: " + s_server->Output();
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override { ASSERT_EQ(s_error, ""); }

  static std::unique_ptr<rtsp_session::Session> Open(const std::string& mount, BYTE mode,
                                                     BYTE codec) {
    rtsp_session::Setup setup;
    setup.streamMode = mode;
    setup.codec = codec;
    setup.transport = 1;
    auto s = std::make_unique<rtsp_session::Session>(setup);
    EXPECT_TRUE(s->Open(s_server->Url(mount))) << mount;
    return s;
  }

  // One receive pass over UDP: the client names its sockets (audio first
  // with both tracks), keeps its session alive, and each readable socket
  // gets one call of its slot. The result of the last slot called.
  static INT Pass(rtsp_session::Session* s, int waitMs) {
    MediaDataRec* rec = s->Rec();
    ws2::fd_set readSet;
    FD_ZERO(&readSet);
    _tagNOTIFY_RTSP_PROPERTIES props{};
    props.pReadSet = &readSet;
    if (s->Rtsp()->notifyRTSP(&props) != 1) return 0;
    if (rec->bStreamMode == 1) {
      rec->hAudioSocket = props.hSocket1;
      rec->hVideoSocket = props.hSocket2;
    } else if (rec->bStreamMode == 2) {
      rec->hAudioSocket = props.hSocket1;
    } else {
      rec->hVideoSocket = props.hSocket1;
    }
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    if (ws2::select(64, &readSet, nullptr, nullptr, &tv) < 0) return 0;
    s->Rtsp()->postRTCP();
    INT r = 1;
    ZUL436LiveReader& reader = s->Reader();
    if (rec->hAudioSocket != 0 && FD_ISSET(rec->hAudioSocket, &readSet)) {
      r = reader.ComposeAudioFrame(s->Holder());
      s->frames.Take(rec);
    }
    if (rec->hVideoSocket != 0 && FD_ISSET(rec->hVideoSocket, &readSet) && r != 0) {
      r = reader.ComposeImageFrame(s->Holder());
      s->frames.Take(rec);
    }
    reader.UpdateRateStats(s->Holder());
    return r;
  }
  static bool RunUntil(rtsp_session::Session* s, const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      if (Pass(s, 20) == 0 || s->Rec()->bRemoveFlag != 0) {
        ADD_FAILURE() << "the session failed";
        return false;
      }
    }
    return done();
  }

  static GstRtspServer* s_server;
  static std::string s_error;
};

GstRtspServer* GstUdp::s_server = nullptr;
std::string GstUdp::s_error;

TEST_F(GstUdp, H264AndMuLawDatagrams) {
  auto s = Open("/h264_pcmu", 1, kCodecH264);
  // Past 1 s of µ-law: more than a marker-less frame could hold.
  ASSERT_TRUE(RunUntil(
      s.get(), [&]() { return s->frames.audio.size() >= 27 && s->frames.video.size() >= 20; },
      20000));
  const auto& video = s->frames.video;
  EXPECT_EQ(frame_decode::SiblingPictures(kCodecH264, video), video.size());
  EXPECT_TRUE(IsKeyFrame(kCodecH264, video[0].frameType)) << int(video[0].frameType);
  EXPECT_EQ(video[0].deliver, 1);
  // One frame a packet, of its 1,024 bytes.
  for (const auto& a : s->frames.audio) EXPECT_EQ(a.data.size(), 1024u);
  EXPECT_EQ(s->Rec()->bRtpMode, 1);
}

TEST_F(GstUdp, H265AndMotionJpegDatagramsDecode) {
  const struct {
    const char* mount;
    BYTE codec;
  } cases[] = {{"/h265", kCodecH265}, {"/mjpeg", kCodecMjpeg}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount);
    auto s = Open(c.mount, 0, c.codec);
    ASSERT_TRUE(RunUntil(
        s.get(), [&]() { return s->frames.video.size() >= 15; }, 20000));
    EXPECT_EQ(frame_decode::SiblingPictures(c.codec, s->frames.video), s->frames.video.size());
    // Motion JPEG is delivered from its first frame.
    EXPECT_EQ(s->frames.video[0].deliver, 1);
    EXPECT_EQ(s->Rec()->bDeliverRaw, 1);
  }
}

// Over UDP the client waits for each SET_PARAMETER's reply: the server's
// 451 restores the cut mode, so the group step repeats its list, while the
// single step moves on.
TEST_F(GstUdp, RefusedRotationStepsOverUdp) {
  auto s = Open("/h264", 0, kCodecH264);
  MediaDataRec* rec = s->Rec();
  snprintf(rec->chHost, sizeof rec->chHost, "192.0.2.9");
  rec->dwWebPort = 80;
  rec->nImageSupportCH = 16;
  ScopedTimeHook clock(9000000);
  ZUL436LiveReader& reader = s->Reader();
  auto bodies = [&]() {
    std::vector<std::string> out;
    for (const std::string& r : s_server->Requests()) {
      if (r.rfind("REQ SET_PARAMETER", 0) == 0) out.push_back(r.substr(r.find("body=") + 5));
    }
    return out;
  };
  const size_t before = bodies().size();

  rec->bGroupRotate = 1;
  rec->dwGroupRotatePeriod = 2;
  rec->nDevcmdCutMode = 2;
  EXPECT_EQ(reader.SequenceProcess(s->Holder()), 1);  // starts the stopwatch
  for (int i = 0; i < 2; ++i) {
    clock.Advance(2000);
    EXPECT_EQ(reader.SequenceProcess(s->Holder()), 0);
    EXPECT_EQ(rec->nDevcmdCutMode, 2);
  }
  ASSERT_TRUE(s_server->WaitFor("SET_PARAMETER", static_cast<int>(before + 2), 5000));
  std::vector<std::string> sent = bodies();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_NE(sent[before].find("video_ch: 9 10 11 12"), std::string::npos) << sent[before];
  EXPECT_EQ(sent[before + 1], sent[before]);

  rec->bGroupRotate = 0;
  rec->nDevcmdCutMode = 0;
  rec->bSingleRotate = 1;
  rec->dwSingleRotatePeriod = 1;
  rec->dwRotateChannel = 1;
  EXPECT_EQ(reader.SequenceProcess(s->Holder()), 1);
  for (DWORD next : {2u, 3u}) {
    clock.Advance(1000);
    EXPECT_EQ(reader.SequenceProcess(s->Holder()), 0);
    EXPECT_EQ(rec->dwRotateChannel, next);
    EXPECT_EQ(rec->nDevcmdCutMode, 0);
  }
  ASSERT_TRUE(s_server->WaitFor("SET_PARAMETER", static_cast<int>(before + 4), 5000));
  sent = bodies();
  ASSERT_EQ(sent.size(), before + 4);
  EXPECT_NE(sent[before + 2].find("video_ch: 2"), std::string::npos) << sent[before + 2];
  EXPECT_NE(sent[before + 3].find("video_ch: 3"), std::string::npos) << sent[before + 3];
  // The stream went on behind the refusals.
  ASSERT_TRUE(RunUntil(
      s.get(), [&]() { return s->frames.video.size() >= 5; }, 20000));
}

}  // namespace
