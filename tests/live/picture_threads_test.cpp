// The picture path on the engine's threads at once: four compose threads
// (channels 1-4) and the decode workers (sub-channels 1-4 of one channel)
// each get their own picture and size in their own record, while Render
// refreshes the channel's live copy that the workers read.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/dvr_live.h"
#include "support/mem_pool.h"
#include "tests/live/engine_test_util.h"
#include "tests/live/picture_test_util.h"
#include "tests/live/stand_in_session.h"
#include "tests/live/test_util.h"
#include "tests/platform/winsock_peer.h"

namespace {

using namespace pictest;

constexpr DWORD Workers(DWORD n) { return n << 1; }
constexpr int kRounds = 4;

// One stream per channel (or sub-channel): its codec and units.
struct Source {
  BYTE codec;
  const std::vector<Bytes>* units;
  WORD w, h;
};

std::vector<Source> Sources() {
  const Fixtures& f = Load();
  static const std::vector<Bytes> jpegs = {f.jpeg};
  return {{kCodecH264, &f.h264, 64, 48},
          {kCodecH264, &f.h264Large, 80, 64},
          {kCodecMjpeg, &jpegs, 64, 48},
          {kCodecH265, &f.h265, 64, 48}};
}

BYTE TypeOf(BYTE codec, size_t unit) {
  if (codec == kCodecMjpeg) return 0;
  return unit % 3 == 0 ? kFrameIntra : kFrameInter;
}

// Each source's pictures in order, delivered one at a time: what every
// thread must see for its own.
std::vector<std::vector<Bytes>> References(BYTE color) {
  std::vector<std::vector<Bytes>> refs;
  EnginePtr e = NewEngine(0);
  CBuffers buf;
  CPictures pics;
  for (const Source& src : Sources()) {
    refs.emplace_back();
    for (size_t k = 0; k < src.units->size(); ++k) {
      auto n = MakeNode(1, static_cast<INT>(refs.size()), src.codec, TypeOf(src.codec, k),
                        (*src.units)[k], color);
      pics.Attach(*n);
      EXPECT_EQ(e->ZUL_GetRawImage(n.get(), buf.Ctx()), 1);
      refs.back().push_back(pics.Last().bytes);
    }
  }
  return refs;
}

// The frame time carries the unit's number through the record.
struct Check {
  std::mutex lock;
  std::vector<std::string> faults;
  std::atomic<int> pictures{0};
  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back(what);
  }
};

class PictureThreads : public EngineTestBase {};

TEST_F(PictureThreads, FourComposeThreadsEachGetTheirOwnPictureAndSize) {
  const std::vector<Source> sources = Sources();
  const auto refs = References(kBgr);
  EnginePtr e = NewEngine(0);
  Check check;
  CPictures pics;
  pics.m_onPicture = [&](int32_t ch, const RawImageRec& rec) {
    const size_t i = static_cast<size_t>(ch) - 1;
    const Source& src = sources[i];
    const Bytes& want = refs[i][rec.dwFrameTime];
    const DvrDecodeContext own = e->ComposeContext(e->ComposeThreadOf(ch), ch);
    if (rec.dwWidth != src.w || rec.dwHeight != src.h || rec.pImage != own.pbPicture ||
        memcmp(rec.pImage, want.data(), want.size()) != 0) {
      check.Fault("channel " + std::to_string(ch) + " unit " + std::to_string(rec.dwFrameTime));
    }
    ++check.pictures;
  };
  std::vector<std::thread> composers;
  for (DWORD ch = 1; ch <= 4; ++ch) {
    composers.emplace_back([&, ch] {
      const Source& src = sources[ch - 1];
      const DWORD t = e->ComposeThreadOf(ch);
      for (int r = 0; r < kRounds; ++r) {
        for (size_t k = 0; k < src.units->size(); ++k) {
          auto n = MakeNode(ch, 0, src.codec, TypeOf(src.codec, k), (*src.units)[k], kBgr);
          n->dwFrameTime = static_cast<DWORD>(k);
          pics.Attach(*n);
          e->ZUL_GetRawImage(n.get(), e->ComposeContext(t, ch));
        }
      }
    });
  }
  for (std::thread& c : composers) c.join();
  EXPECT_TRUE(check.faults.empty())
      << check.faults.size() << " faults, first " << (check.faults.empty() ? "" : check.faults[0]);
  size_t expected = 0;
  for (const Source& src : sources) expected += kRounds * src.units->size();
  EXPECT_EQ(check.pictures, static_cast<int>(expected));
}

// The workers decode sub-channels 1-4 of channel 1 in parallel, each with
// its own buffers and decoders, while Render keeps refreshing the channel's
// live copy that their paced pictures take the status values from.
TEST_F(PictureThreads, WorkersOfOneChannelGetTheirOwnPicturesWhileRenderRefreshesTheLiveCopy) {
  const std::vector<Source> sources = Sources();
  const auto refs = References(kI420);
  EnginePtr e = NewEngine(Workers(4));
  ASSERT_EQ(e->StartThreads(), 1);
  ASSERT_EQ(e->m_ThreadPool.Count(), 4);
  e->m_Channel[0].dwSessionSerial = 9;  // as Run numbers the channel's session

  std::unique_ptr<CStandInSession> live(NewStandIn(0));
  ASSERT_NE(live, nullptr);
  live->Rec()->dwChannel = 1;
  live->Rec()->nDevcmdCutMode = 4;
  live->Rec()->bMotionOn = 1;
  std::atomic<bool> rendering{true};
  std::thread render([&] {
    // Audio frames: each refreshes the copy, none asks for a picture.
    for (WORD mask = 1; rendering; ++mask) {
      live->Rec()->wMotionMask = mask;
      live->Produce(mask, 0, 0, Bytes(64, 0x55));
      e->Render(live.get());
    }
  });

  Check check;
  CPictures pics;
  pics.m_onPicture = [&](int32_t, const RawImageRec& rec) {
    const DWORD s = rec.dwSubChannel;
    if (s < 1 || s > 4) {
      check.Fault("sub-channel " + std::to_string(s));
      return;
    }
    const Source& src = sources[s - 1];
    const Bytes& want = refs[s - 1][rec.dwFrameTime];
    const PoolWorker* w = e->m_ThreadPool.Worker(static_cast<INT>(s) - 1);
    if (rec.dwWidth != src.w || rec.dwHeight != src.h || rec.pImage != w->pbPictureBuffer ||
        memcmp(rec.pImage, want.data(), want.size()) != 0) {
      check.Fault("sub-channel " + std::to_string(s) + " unit " + std::to_string(rec.dwFrameTime));
    }
    if (rec.nCutMode != 4) check.Fault("the cut mode is not the live copy's");
    ++check.pictures;
  };
  const DWORD t = e->ComposeThreadOf(1);
  size_t expected = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (size_t k = 0; k < 5; ++k) {
      for (INT s = 1; s <= 4; ++s) {
        const Source& src = sources[s - 1];
        if (k >= src.units->size()) continue;
        const Bytes& unit = (*src.units)[k];
        CompseStreamInfo* n = NewNode(e.get(), t, 1, s);
        ASSERT_NE(n, nullptr);
        n->bVideoReady = 1;
        n->bCodec = src.codec;
        n->bFrameType = TypeOf(src.codec, k);
        n->bColorIndex = kI420;
        n->wWebServer = 22;
        n->bPaced = 1;
        n->dwFrameTime = static_cast<DWORD>(k);
        n->pbImageData = e->ComposePool(t)->GetMemory(static_cast<DWORD>(unit.size()), 0);
        ASSERT_NE(n->pbImageData, nullptr);
        memcpy(n->pbImageData, unit.data(), unit.size());
        n->dwImageStrmLen = static_cast<DWORD>(unit.size());
        pics.Attach(*n);
        ASSERT_TRUE(e->m_ThreadPool.Dispatch(n));
        ++expected;
      }
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return check.pictures == static_cast<int>(expected); }))
      << check.pictures << " of " << expected;
  rendering = false;
  render.join();
  EXPECT_TRUE(check.faults.empty())
      << check.faults.size() << " faults, first " << (check.faults.empty() ? "" : check.faults[0]);
  ASSERT_TRUE(WaitUntil([&] { return e->m_Channel[0].nWorkerHeld == 0; }));
}

// A pass-through session's frames reach the host on the receive thread once
// it let the list lock go: the callback takes the lock at once, as
// ZUL_AVControl would, and the record carries the frame itself.
TEST_F(PictureThreads, APassThroughPictureComesWithTheListLockFree) {
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(0);
  ASSERT_NE(s, nullptr);
  s->Rec()->bStreamFormat = 4;
  CPictures pics;
  s->Rec()->callbacks.Live_GetRawImage = &CPictures::Callback;
  s->Rec()->callbacks.dwUser = reinterpret_cast<uintptr_t>(&pics);
  std::mutex lock;
  std::vector<DvrWait> taken;
  pics.m_onPicture = [&](int32_t, const RawImageRec&) {
    const DvrWait w = e->WaitListLock(0);
    if (w == DvrWait::kTaken) e->ReleaseListLock();
    std::lock_guard<std::mutex> guard(lock);
    taken.push_back(w);
  };
  peer::Fd device = s->ConnectVideo();
  LiveReader* handed = s;
  ASSERT_EQ(e->Run(9, &handed), 1);
  const Bytes payload = {0x4D, 0x45, 0x54, 0x41, 1, 2, 3, 4, 5};
  ASSERT_TRUE(SendFrame(device.Get(), 1000, 0, 1, payload));
  ASSERT_TRUE(SendFrame(device.Get(), 1100, 0, 1, payload));
  ASSERT_TRUE(WaitUntil([&] { return pics.Count() == 2; }));
  for (const Got& g : pics.All()) {
    EXPECT_EQ(g.channel, 9);
    EXPECT_EQ(g.rec.bCompressed, 1);
    EXPECT_EQ(g.rec.bCodec, 4);
    EXPECT_EQ(g.bytes, payload);
  }
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(taken, (std::vector<DvrWait>{DvrWait::kTaken, DvrWait::kTaken}));
}

}  // namespace
