// Render and the compose cycle driven one step at a time on the test clock:
// due ticks and pacing, the payload and node rules of Render, compressed
// delivery at the pull, and the channel reset. The engine runs no thread of
// its own here; deliveries go to the engine's test hook.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/dvr_live.h"
#include "support/mem_pool.h"
#include "support/trace.h"
#include "tests/live/stand_in_session.h"
#include "tests/live/test_util.h"
#include "tests/support/trace_capture.h"

namespace {

using Bytes = std::vector<BYTE>;

// One engine without threads and one session of channel `ch` that is not
// listed: the test calls Render and ComposeProcess itself.
class Rig {
 public:
  explicit Rig(DWORD flags = 0, DWORD ch = 1, DWORD intervalMs = 100)
      : e(NewEngine(flags)), s(NewStandIn(0)), ch(ch), t(e->ComposeThreadOf(ch)) {
    s->Rec()->dwChannel = ch;
    e->m_Channel[ch - 1].dwFrameInterval = intervalMs;
  }
  MediaDataRec* Rec() { return s->Rec(); }
  DvrChannelRow& Row() { return e->m_Channel[ch - 1]; }
  void Video(DWORD deviceTime, BYTE sub = 0, size_t bytes = 100) {
    s->Produce(deviceTime, sub, 1, Bytes(bytes, static_cast<BYTE>(deviceTime)));
    e->Render(s.get());
  }
  void Audio(DWORD deviceTime, size_t bytes = 320) {
    s->Produce(deviceTime, 0, 0, Bytes(bytes, 0x55));
    e->Render(s.get());
  }
  // One compose cycle that does not wait; the time-out it computed.
  DWORD Cycle() {
    e->m_Compose[t].dwWaitMs = 0;
    EXPECT_EQ(e->ComposeProcess(t), 1);
    return e->m_Compose[t].dwWaitMs;
  }
  LONG FreeNodes() { return ::FreeNodes(e.get(), t); }

  EnginePtr e;
  std::unique_ptr<CStandInSession> s;
  DWORD ch;
  DWORD t;
};

class RenderCompose : public EngineTestBase {
 protected:
  void SetUp() override {
    EngineTestBase::SetUp();
    m_log.Install();
  }

  std::vector<DWORD> RawDueTicks() {
    std::vector<DWORD> ticks;
    for (const auto& d : m_log.Of(DvrDelivery::kRawImage)) ticks.push_back(d.dueTick);
    return ticks;
  }

  CDeliveryLog m_log;
};

TEST_F(RenderCompose, TenFramesASecondArrivingInPairsAreReleasedAnIntervalApart) {
  CTestClock clock;
  Rig rig;
  const DWORD t0 = GetTickCount();
  rig.Video(1000);
  rig.Video(1100);
  EXPECT_EQ(rig.Cycle(), 100u) << "the first picture waits one interval";
  EXPECT_EQ(m_log.Count(DvrDelivery::kBitsImage), 2u) << "compressed frames at once";
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 0u);
  EXPECT_EQ(rig.Row().bPacingState[0], 0) << "d = I: normal";
  clock.Advance(100);
  EXPECT_EQ(rig.Cycle(), 100u);
  EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{t0 + 100}));
  clock.Advance(99);
  rig.Cycle();
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 1u);
  clock.Advance(1);
  EXPECT_EQ(rig.Cycle(), INFINITE);
  EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{t0 + 100, t0 + 200}));
  EXPECT_EQ(rig.Row().bPacingState[0], 2) << "one frame left: starving";
  EXPECT_EQ(rig.FreeNodes(), static_cast<LONG>(kComposeNodeCount));
}

// Due ticks of a second frame after a first at device time 1000 (which is
// due at now + I, I = 100).
TEST_F(RenderCompose, DueTicksFollowTheDeviceTimes) {
  struct Case {
    const char* name;
    DWORD secondTime;
    WORD lossMask;
    BYTE sub;
    DWORD secondDue;  // after now
  };
  const Case cases[] = {
      {"the device time moved 100 ms", 1100, 0, 0, 200},
      {"the same device time: 33 ms later", 1000, 0, 0, 133},
      {"the device time went back: re-based, one interval late", 900, 0, 0, 100},
      {"a gap above 10 s: re-based", 11001, 0, 0, 100},
      {"a gap of 10 s: kept", 11000, 0, 0, 100 + 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTestClock clock;
    Rig rig;
    const DWORD now = GetTickCount();
    rig.Video(1000, c.sub);
    EXPECT_EQ(rig.Rec()->dwSubChLastDueTick[0], now + 100);
    rig.Video(c.secondTime, c.sub);
    EXPECT_EQ(rig.Rec()->dwSubChLastDueTick[0], now + c.secondDue);
  }
}

TEST_F(RenderCompose, ASubChannelInVideoLossIsNeverDelayed) {
  CTestClock clock;
  Rig rig;
  rig.Rec()->wVLossMask = 0x0001;  // sub-channel 1
  const DWORD now = GetTickCount();
  rig.Video(1000, 1);
  rig.Video(1100, 1);
  EXPECT_EQ(rig.Rec()->dwSubChLastDueTick[1], now);
  rig.Cycle();
  EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{now, now}));
}

TEST_F(RenderCompose, ALayoutStartsItsStreamWithASmallerCushion) {
  struct Case {
    INT code;
    DWORD cushion;
  };
  for (const Case& c : {Case{0, 120}, Case{11, 20}, Case{23, 20}, Case{5, 30}, Case{1, 30}}) {
    SCOPED_TRACE(c.code);
    CTestClock clock;
    Rig rig(0, 1, 120);
    rig.Row().m_nDevcmdCutMode = c.code;
    const DWORD now = GetTickCount();
    rig.Video(1000, 2);
    EXPECT_EQ(rig.Rec()->dwSubChLastDueTick[2], now + c.cushion);
    rig.Cycle();
    clock.Advance(c.cushion - 1);
    rig.Cycle();
    EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 0u);
    clock.Advance(1);
    rig.Cycle();
    EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{now + c.cushion}));
    m_log.Clear();
  }
}

// The backlog d between the head and the tail moves the pacing state
// (I = 100: half 50, far 300), which steers the next due tick by 10 ms.
TEST_F(RenderCompose, PacingStateBoundsAndTheirEffectOnTheNextFrame) {
  struct Case {
    DWORD d;
    BYTE before;
    BYTE state;
    INT nudge;
  };
  const Case cases[] = {
      {50, 0, 2, +10}, {51, 0, 0, 0},    {69, 1, 1, -10}, {70, 1, 0, 0},
      {150, 2, 0, 0},  {151, 2, 2, +10}, {300, 0, 0, 0},  {301, 0, 1, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    CTestClock clock;
    Rig rig;
    rig.Row().bPacingState[0] = c.before;
    rig.Video(1000);
    // The first frame is due at now + 100 whatever the state; d is the gap
    // from it to the second (which the state also nudges).
    const INT nudgeBefore = c.before == 1 ? -10 : c.before == 2 ? 10 : 0;
    rig.Video(1000 + c.d - nudgeBefore);
    rig.Cycle();
    EXPECT_EQ(rig.Row().bPacingState[0], c.state);
    const DWORD last = rig.Rec()->dwSubChLastDueTick[0];
    rig.Video(1000 + c.d - nudgeBefore + 100);
    EXPECT_EQ(rig.Rec()->dwSubChLastDueTick[0], last + 100 + c.nudge);
  }
}

TEST_F(RenderCompose, ABacklogOf30FramesMakesTheHeadDueAtOnce) {
  CTestClock clock;
  Rig rig;
  const DWORD now = GetTickCount();
  for (DWORD i = 0; i < 31; ++i) rig.Video(1000 + 500 * i);
  rig.Cycle();
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 0u);
  clock.Advance(100);
  rig.Cycle();
  EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{now + 100}));
  // 30 pending; the head is due 500 ms ahead, more than I: due at once.
  rig.Cycle();
  EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{now + 100, now + 100}));
  EXPECT_EQ(rig.Row().bDue[0], 1);
  rig.Cycle();
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 2u) << "29 pending: the rest keep their pace";
}

// Due ticks wrap after 49.7 days: a frame due just after the wrap is not
// taken for one due long ago.
TEST_F(RenderCompose, AStreamAcrossTheTickWrapKeepsItsPace) {
  CTestClock clock(0xFFFFFFFFull - 149);  // GetTickCount wraps in 150 ms
  Rig rig;
  const DWORD now = GetTickCount();
  rig.Video(1000);
  rig.Video(1100);
  rig.Cycle();
  clock.Advance(100);
  EXPECT_EQ(rig.Cycle(), 100u) << "wake-up minus now, across the wrap";
  EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{now + 100}));
  clock.Advance(99);
  rig.Cycle();
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 1u);
  clock.Advance(1);
  EXPECT_EQ(rig.Cycle(), INFINITE);
  EXPECT_EQ(RawDueTicks(), (std::vector<DWORD>{now + 100, now + 200}));
  EXPECT_LT(now + 200, now) << "the second is due after the wrap";
}

TEST_F(RenderCompose,
       WithoutAPoolBlockTheFrameIsDroppedAndItsSubChannelSkipsUntilPicturesAreWanted) {
  CTestClock clock;
  Rig rig;
  CMemPool* pool = rig.e->ComposePool(rig.t);
  pool->SetAllocator([](size_t) -> void* { return nullptr; });
  // The largest class holds one block: the first takes it, the second
  // finds none and the pool cannot grow.
  rig.Video(1000, 3, 800 * 1024);
  EXPECT_EQ(rig.Rec()->bDeliverBits, 1);
  rig.Video(1100, 3, 800 * 1024);
  EXPECT_EQ(rig.Rec()->bDeliverBits, 0);
  EXPECT_EQ(rig.Row().bSkip[3], 1);
  EXPECT_NE(m_trace.Text().find("CH1(subCH=3): Render cancel return, bMediaType=1."),
            std::string::npos);
  // Not wanted: skipped, even when small.
  rig.s->Produce(1200, 3, 1, Bytes(100, 1));
  rig.Rec()->bDeliverRaw = 0;
  rig.e->Render(rig.s.get());
  rig.Cycle();
  EXPECT_EQ(m_log.Count(DvrDelivery::kBitsImage), 1u) << "only the first";
  EXPECT_EQ(rig.FreeNodes(), static_cast<LONG>(kComposeNodeCount) - 1);
  // Wanted again: rendered.
  rig.Video(1300, 3);
  rig.Cycle();
  EXPECT_EQ(rig.Row().bSkip[3], 0);
  EXPECT_EQ(rig.FreeNodes(), static_cast<LONG>(kComposeNodeCount) - 2);
}

TEST_F(RenderCompose, AnAudioFrameIsDecodedOnTheAudioThreadAndDeliveredCompressed) {
  for (BYTE off : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(off));
    m_log.Clear();
    Rig rig(0, 2);
    rig.Rec()->bDeliverBits = 1;
    rig.Rec()->bAudioOff = off;
    rig.Audio(7000, 320);
    rig.Cycle();
    const auto bits = m_log.Of(DvrDelivery::kBitsAudio);
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(bits[0].length, 320u);
    EXPECT_EQ(bits[0].head, Bytes(8, 0x55));
    EXPECT_EQ(rig.FreeNodes(), static_cast<LONG>(kComposeNodeCount));
    EXPECT_EQ(rig.e->AudioComposeProcess(), 1);
    const auto raw = m_log.Of(DvrDelivery::kRawAudio);
    ASSERT_EQ(raw.size(), off == 0 ? 1u : 0u);
    if (off == 0) {
      EXPECT_EQ(raw[0].thread, DvrThread::kAudioCompose);
      EXPECT_EQ(raw[0].length, 320u);
      EXPECT_EQ(raw[0].head, Bytes(8, 0x55));
      EXPECT_EQ(raw[0].channel, 2u);
    }
    CCsGuard guard(&rig.e->m_AudioPool.cs);
    EXPECT_EQ(rig.e->m_AudioPool.nFree, static_cast<LONG>(kAudioNodeCount));
  }
}

TEST_F(RenderCompose, ACoveredSubChannelGetsNoCompressedFrameUnlessItsVideoIsLost) {
  struct Case {
    WORD cover;
    WORD loss;
    BYTE sub;
    size_t bits;
  };
  for (const Case& c : {Case{0x0002, 0, 2, 0}, Case{0x0002, 0x0002, 2, 1}, Case{0x0002, 0, 1, 1},
                        Case{0xFFFF, 0, 0, 1}, Case{0xFFFF, 0, 17, 1}}) {
    SCOPED_TRACE(c.sub);
    m_log.Clear();
    Rig rig;
    rig.Rec()->wVCoverMask = c.cover;
    rig.Rec()->wVLossMask = c.loss;
    rig.Video(1000, c.sub);
    rig.Cycle();
    EXPECT_EQ(m_log.Count(DvrDelivery::kBitsImage), c.bits);
  }
}

// The host's picture options reach the node that the picture path reads.
TEST_F(RenderCompose, TheNodeCarriesThePictureOptions) {
  CTestClock clock;
  Rig rig;
  rig.Rec()->bExtraOption0 = 1;
  rig.Rec()->bExtraOption1 = 2;
  rig.Rec()->bDecodeFlag = 3;  // the option of kind 5
  rig.Rec()->bExtraOption6 = 4;
  std::vector<BYTE> options;
  m_log.m_onDeliver = [&](CDVRLive*, const DvrDeliveryCall& call) {
    const CompseStreamInfo* n = call.node;
    options = {n->bExtraOption0, n->bExtraOption1, n->bExtraOption5, n->bExtraOption6};
  };
  rig.Video(1000);
  rig.Cycle();
  EXPECT_EQ(options, (std::vector<BYTE>{1, 2, 3, 4}));
}

// The device's sub-channel byte indexes 65-entry tables: 200 becomes 0.
TEST_F(RenderCompose, ASubChannelOutsideTheTablesIsTheMainPicture) {
  CTestClock clock;
  Rig rig;
  rig.Video(1000, 200);
  rig.Cycle();
  clock.Advance(100);
  rig.Cycle();
  const auto raw = m_log.Of(DvrDelivery::kRawImage);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].sub, 0);
  EXPECT_EQ(rig.Row().nPending[0], 0);
}

TEST_F(RenderCompose, ALargeMjpegFrameHasItsRealSizePatchedIn) {
  for (BYTE large : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(large));
    m_log.Clear();
    Rig rig;
    MediaDataRec* rec = rig.Rec();
    rec->bStreamFormat = 1;
    rig.s->GetHolder()->m_pJpegRTP.reset(new JpegRTP());
    rig.s->GetHolder()->m_pJpegRTP->m_bLargeSize = large;
    Bytes frame = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x08, 0x00, 0x08, 0x00};
    frame.resize(64, 0);
    Bytes trailer(20, 0);
    trailer[0] = 0xFF;
    trailer[1] = 0xE0;
    trailer[12] = 0x0F;  // width 3840 at length - 8
    trailer[13] = 0x00;
    trailer[14] = 0x08;  // height 2160 at length - 6
    trailer[15] = 0x70;
    frame.insert(frame.end(), trailer.begin(), trailer.end());
    rig.s->Produce(1000, 0, 1, frame);
    rec->wVideoWidth = 2048;
    rec->wVideoHeight = 2048;
    rig.e->Render(rig.s.get());
    rig.Cycle();
    const auto bits = m_log.Of(DvrDelivery::kBitsImage);
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(bits[0].width, large ? 3840 : 2048);
    EXPECT_EQ(bits[0].height, large ? 2160 : 2048);
    const Bytes patched = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x08, 0x70, 0x0F};
    const Bytes untouched = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x08, 0x00, 0x08};
    EXPECT_EQ(
        Bytes(bits[0].head.begin(), bits[0].head.end()),
        Bytes((large ? patched : untouched).begin(), (large ? patched : untouched).begin() + 8));
    EXPECT_EQ(
        Bytes(rec->pbImageData + 6, rec->pbImageData + 10),
        Bytes((large ? patched : untouched).begin() + 6, (large ? patched : untouched).end()));
  }
}

// Each distinct conflict text reaches the host once while the conflict
// lasts; the device's 64 bytes may lack a NUL.
TEST_F(RenderCompose, EachIpConflictTextIsPassedOnceWhileItLasts) {
  Rig rig;
  MediaDataRec* rec = rig.Rec();
  const std::string full(64, 'x');
  struct Step {
    BYTE on;
    std::string text;
    BYTE passed;
  };
  const Step steps[] = {
      {1, "10.0.0.5 aa:bb", 1},
      {1, "10.0.0.5 aa:bb", 0},
      {1, full, 1},
      {1, full, 0},
      {1, "10.0.0.5 aa:bb", 0},
      {0, "", 0},
      {1, "10.0.0.5 aa:bb", 1},
  };
  DWORD time = 1000;
  for (const Step& step : steps) {
    rec->bIPConflictOn = step.on;
    memset(rec->chIPConflict, 0, sizeof rec->chIPConflict);
    memcpy(rec->chIPConflict, step.text.data(), step.text.size());
    rig.Video(time += 100);
  }
  rig.Cycle();
  const auto bits = m_log.Of(DvrDelivery::kBitsImage);
  ASSERT_EQ(bits.size(), std::size(steps));
  for (size_t i = 0; i < bits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bits[i].bIPConflict, steps[i].passed);
    EXPECT_EQ(bits[i].ipConflict, steps[i].passed ? steps[i].text : "");
  }
  const std::string text = m_trace.Text();
  EXPECT_NE(text.find("chIPConflict=" + full), std::string::npos) << "64 bytes, no more";
  EXPECT_EQ(Occurrences(text, "CH1: Remove all. \n"), 1);
}

TEST_F(RenderCompose, RenderCallsTheClockSyncThreeTimesTwoSecondsApart) {
  CTestClock clock;
  Rig rig;
  MediaDataRec* rec = rig.Rec();
  rec->bServerTimeFlag = 0;
  rec->wWebServer = 30;
  for (int i = 0; i < 10; ++i) {
    rig.Video(1000 + 500 * i);
    clock.Advance(500);
  }
  EXPECT_EQ(rec->bClockSyncCount, 3);
  rig.Cycle();
  EXPECT_EQ(m_log.Count(DvrDelivery::kBitsImage), 0u) << "no compressed frames of such sessions";
}

// One compose thread serves every channel: removing channel 2 frees only
// its nodes, queued and pending, and its pacing state.
TEST_F(RenderCompose, ResettingAChannelFreesOnlyItsNodes) {
  CTestClock clock;
  EnginePtr e = NewEngine(1);
  std::unique_ptr<CStandInSession> sessions[3];
  for (DWORD ch = 1; ch <= 3; ++ch) {
    sessions[ch - 1].reset(NewStandIn(0));
    sessions[ch - 1]->Rec()->dwChannel = ch;
  }
  auto render = [&](DWORD ch, DWORD time) {
    sessions[ch - 1]->Produce(time, 0, 1, Bytes(100, static_cast<BYTE>(ch)));
    e->Render(sessions[ch - 1].get());
  };
  for (DWORD ch = 1; ch <= 3; ++ch) render(ch, 1000);
  e->m_Compose[0].dwWaitMs = 0;
  ASSERT_EQ(e->ComposeProcess(0), 1);                  // all pending
  for (DWORD ch = 1; ch <= 3; ++ch) render(ch, 1100);  // queued
  e->m_Channel[1].bPacingState[0] = 2;

  std::atomic<INT> result{-2};
  std::thread remover([&] { result = e->RemoveChOfCompose(2, 1); });
  INT cycle;
  while ((cycle = e->ComposeProcess(0)) == 1) {
  }
  EXPECT_EQ(cycle, 0) << "the reset";
  remover.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(FreeNodes(e.get(), 0), static_cast<LONG>(kComposeNodeCount) - 4);
  EXPECT_EQ(e->m_Channel[1].nPending[0], 0);
  EXPECT_EQ(e->m_Channel[1].bPacingState[0], 0);
  EXPECT_EQ(e->m_Channel[1].bFirstFrame[0], 1);
  EXPECT_NE(m_trace.Text().find("ComposeProcess(2) Reset Channel Buffer"), std::string::npos);

  // The rest are released at their time, none of channel 2.
  clock.Advance(1000);
  e->m_Compose[0].dwWaitMs = 0;
  ASSERT_EQ(e->ComposeProcess(0), 1);
  for (int i = 0; i < 3; ++i) {
    e->m_Compose[0].dwWaitMs = 0;
    e->ComposeProcess(0);
  }
  for (const auto& d : m_log.Of(DvrDelivery::kRawImage)) EXPECT_NE(d.channel, 2u);
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 4u);
  EXPECT_EQ(FreeNodes(e.get(), 0), static_cast<LONG>(kComposeNodeCount));
}

TEST_F(RenderCompose, RemoveChOfComposeAnswersByItsFlagAndItsBound) {
  DvrApiSeams().timings.dwChannelResetMs = 50;
  EnginePtr e = NewEngine(0);
  EXPECT_EQ(e->RemoveChOfCompose(3, 0), 0) << "flag 0: nothing";
  EXPECT_EQ(WaitForSingleObject(e->m_Compose[2].hRemoveEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // No compose thread answers: the bound.
  EXPECT_EQ(e->RemoveChOfCompose(3, 1), 0);
  EXPECT_NE(m_trace.Text().find("CH3: RemoveChOfCompose, timeout error. \n"), std::string::npos);
  // The late answer to that one does not answer the next.
  e->m_Compose[2].dwWaitMs = 0;
  EXPECT_EQ(e->ComposeProcess(2), 0);
  EXPECT_EQ(e->m_Compose[2].dwDoneSeq, 1u);
  EXPECT_EQ(e->RemoveChOfCompose(7, 1), 0) << "the earlier done event is not this one's answer";
  e->Stop();
  EXPECT_EQ(e->RemoveChOfCompose(3, 1), -1) << "a stop";
}

}  // namespace
