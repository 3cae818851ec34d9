// The decode workers on real threads: which worker serves a sub-channel,
// the claim that compose threads sharing a worker never both win, the
// shutdown and its bound, video switched off while a worker decodes, and
// ZUL_Exit (the engine's stop) from a worker's callback.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/dvr_live.h"
#include "siblings/h264_decoder.h"
#include "support/trace.h"
#include "tests/live/stand_in_session.h"
#include "tests/live/test_util.h"
#include "tests/support/trace_capture.h"

namespace {

// Runs the engine's decode workers on real threads and checks which worker takes a node, how nodes
// return to their channel's free list, and how the pool and the engine stop. The engine flags
// carry the worker count above bit 0, so 4 workers are passed as 8. Tests hand nodes to the pool
// directly or feed frames through Render, then poll the delivery log. Gates hold a delivery inside
// its callback, so that a test can act while a thread is known to be busy.
constexpr DWORD Workers(DWORD n) { return n << 1; }

// An event a delivery waits on, as a stuck host callback would.
class CGate {
 public:
  // Manual reset and initially closed: once opened it stays open, so threads already waiting and
  // later callers all pass.
  CGate() : m_h(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~CGate() {
    Open();
    CloseHandle(m_h);
  }
  CGate(const CGate&) = delete;
  CGate& operator=(const CGate&) = delete;
  void Wait() {
    // Counted before the wait, so a test that sees the count knows the thread is inside its
    // callback. Opening the gate before the wait begins loses nothing, since the event stays set.
    ++m_waiting;
    // The bound of 30 seconds lets the thread go on even if a failed test never opens the gate.
    WaitForSingleObject(m_h, 30000);
    --m_waiting;
  }
  void Open() { SetEvent(m_h); }
  std::atomic<int> m_waiting{0};

 private:
  HANDLE m_h;
};

class Pool : public EngineTestBase {
 protected:
  void SetUp() override {
    EngineTestBase::SetUp();
    // Installs into the seams in force, so it has to be repeated after a reset of the seams, as
    // the channel removal test does.
    m_log.Install();
  }

  CDeliveryLog m_log;
};

TEST_F(Pool, EachSubChannelGoesToItsWorkerAndOneBeyondThemIsRefused) {
  EnginePtr e = NewEngine(Workers(4));
  ASSERT_EQ(e->StartThreads(), 1);
  ASSERT_EQ(e->m_ThreadPool.Count(), 4);
  struct Case {
    INT sub;
    int worker;
  };
  // Sub-channels 0 and 1 share worker 0; above that, sub-channel n goes to worker n - 1, so 4
  // needs worker 3 and 5 would need a fifth worker.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    const size_t before = m_log.Count(DvrDelivery::kRawImage);
    CompseStreamInfo* n = NewNode(e.get(), 0, 1, c.sub);
    ASSERT_TRUE(e->m_ThreadPool.Dispatch(n));
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(DvrDelivery::kRawImage) == before + 1; }));
    // Only one node is under way at a time, so the newest entry belongs to this case.
    const auto d = m_log.Of(DvrDelivery::kRawImage).back();
    EXPECT_EQ(d.thread, DvrThread::kWorker);
    EXPECT_EQ(d.index, c.worker);
    EXPECT_EQ(d.sub, c.sub);
  }
  for (INT sub : {5, -1, 64}) {
    SCOPED_TRACE(sub);
    CompseStreamInfo* n = NewNode(e.get(), 0, 1, sub);
    EXPECT_EQ(e->m_ThreadPool.WaitIdleWorker(n), -1);
    EXPECT_FALSE(e->m_ThreadPool.Dispatch(n)) << "left to the caller";
    // A refused node still belongs to the caller. Without this release the free count below would
    // never be full again.
    e->ReleaseComposeBuf(0, n);
  }
  // A picture is logged while its node is still held, so the node's return has to be polled
  // separately.
  ASSERT_TRUE(WaitUntil([&] { return FreeNodes(e.get(), 0) == kComposeNodeCount; }));
  EXPECT_EQ(e->m_Channel[0].nWorkerHeld, 0);
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 4u);
}

TEST_F(Pool, TheFlagsAskForUpTo127WorkersOfWhich100AreMade) {
  // 0xFF shifted right by one asks for 127 workers; the pool stops at 100.
  EnginePtr e = NewEngine(0xFF);
  EXPECT_EQ(e->m_ThreadPool.Count(), 0) << "the workers start with the first run";
  ASSERT_EQ(e->StartThreads(), 1);
  EXPECT_EQ(e->m_ThreadPool.Count(), 100);
  e->Stop();
  EXPECT_EQ(Occurrences(m_trace.Text(), ": bShutDown called. \n"), 100);
  e.reset();
  // No polling is needed: the stop has already seen the workers end, so dropping the test's
  // pointer frees the engine at once.
  EXPECT_EQ(CCountedEngine::s_destroyed, 1);
  EXPECT_EQ(PlatLiveHandleCount(), m_handles);
}

TEST_F(Pool, ShutdownEndsAndFreesEveryWorkerAndALaterDispatchFails) {
  EnginePtr e = NewEngine(Workers(20));
  ASSERT_EQ(e->StartThreads(), 1);
  ASSERT_EQ(e->m_ThreadPool.Count(), 20);
  e->Stop();
  // Shutting down again after the stop must succeed and do nothing, which is why the trace below
  // still counts 20 endings, not 40.
  EXPECT_TRUE(e->m_ThreadPool.ShutDown());
  EXPECT_EQ(Occurrences(m_trace.Text(), ": bShutDown called. \n"), 20);
  EXPECT_EQ(Occurrences(m_trace.Text(), "exit with code 31"), 0);
  CompseStreamInfo node{};
  node.dwChannel = 1;
  EXPECT_FALSE(e->m_ThreadPool.Dispatch(&node));
  e.reset();
  EXPECT_EQ(CCountedEngine::s_destroyed, 1) << "no worker kept the memory";
  EXPECT_EQ(PlatLiveHandleCount(), m_handles);
}

// A dispatcher waiting for a busy worker gives up once the pool shuts down,
// and its node goes to no worker.
TEST_F(Pool, ADispatchWaitingDuringTheShutdownFailsAndTouchesNoWorker) {
  DvrApiSeams().timings.dwThreadEndMs = 100;
  CGate gate;
  // Taken again because the gate's event is a handle that stays open until the test ends.
  m_handles = PlatLiveHandleCount();
  m_log.m_onDeliver = [&](CDVRLive*, const DvrDeliveryCall& call) {
    if (call.thread == DvrThread::kWorker) gate.Wait();
  };
  EnginePtr e = NewEngine(Workers(1));
  ASSERT_EQ(e->StartThreads(), 1);
  CompseStreamInfo* first = NewNode(e.get(), 0, 1, 0);
  ASSERT_TRUE(e->m_ThreadPool.Dispatch(first));
  // The only worker must be inside its callback first, otherwise the second node could be
  // accepted.
  ASSERT_TRUE(WaitUntil([&] { return gate.m_waiting == 1; }));
  CompseStreamInfo* second = NewNode(e.get(), 0, 1, 0);
  std::atomic<int> result{-1};
  // The result stays -1 until the dispatch returns. Whether the thread is already waiting when the
  // stop begins or dispatches only afterwards, it must get a refusal.
  std::thread dispatcher([&] { result = e->m_ThreadPool.Dispatch(second) ? 1 : 0; });
  e->Stop();
  dispatcher.join();
  EXPECT_EQ(result, 0);
  // The stuck worker still holds its own node, so the refused one was not put in its place.
  EXPECT_EQ(e->m_ThreadPool.Worker(0)->pNode.load(), first);
  EXPECT_NE(m_trace.Text().find("PoolWorker 0 id:"), std::string::npos) << "past the bound";
  e->ReleaseComposeBuf(0, second);
  gate.Open();
  e.reset();
  // The stuck worker outlived the stop and keeps the engine alive until its callback returns, so
  // the destruction is polled.
  ASSERT_TRUE(WaitUntil([&] { return CCountedEngine::s_destroyed == 1; }));
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 1u) << "nothing after the stop";
  ASSERT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == m_handles; }));
}

// Four compose threads share worker 0: each claim is won by one of them,
// so every node is decoded once and released once.
TEST_F(Pool, FourComposeThreadsSharingAWorkerReleaseEachNodeOnce) {
  constexpr int kRounds = 50;
  EnginePtr e = NewEngine(Workers(1));
  ASSERT_EQ(e->StartThreads(), 1);
  std::vector<std::thread> dispatchers;
  std::atomic<int> refused{0};
  for (DWORD t = 0; t < kComposeThreadCount; ++t) {
    dispatchers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread uses its own row, and channel numbers are one higher than row indexes, so
        // row 0 serves channel 1. Only the worker is shared.
        CompseStreamInfo* n = NewNode(e.get(), t, t + 1, 0);
        if (n == nullptr || !e->m_ThreadPool.Dispatch(n)) ++refused;
      }
    });
  }
  for (std::thread& d : dispatchers) d.join();
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return m_log.Count(DvrDelivery::kRawImage) == kRounds * kComposeThreadCount; }));
  for (DWORD t = 0; t < kComposeThreadCount; ++t) {
    // A node never released would leave the count short. Every row must be full again with nothing
    // marked as held by a worker.
    ASSERT_TRUE(WaitUntil([&] { return FreeNodes(e.get(), t) == kComposeNodeCount; })) << t;
    EXPECT_EQ(e->m_Channel[t].nWorkerHeld, 0);
  }
  for (const auto& d : m_log.Of(DvrDelivery::kRawImage)) EXPECT_EQ(d.index, 0);
}

// Video off: a paced picture clears the channel's decoder state instead of
// being decoded, once the worker decoding a sub-channel of it let go.
TEST_F(Pool, VideoOffClearsTheDecoderStateOnlyAfterTheWorkerLetGo) {
  // Pacing follows this clock, so a queued picture becomes due only when the test advances it.
  CTestClock clock;
  CGate gate;
  m_log.m_onDeliver = [&](CDVRLive*, const DvrDeliveryCall& call) {
    if (call.thread == DvrThread::kWorker) gate.Wait();
  };
  EnginePtr e = NewEngine(1 | Workers(4));
  DvrChannelRow& row = e->m_Channel[0];
  row.m_nDevcmdCutMode = 1;
  // With an interval of 100 ms a layout's first picture is due a quarter later, which is the 25 ms
  // advanced below.
  row.dwFrameInterval = 100;
  // The decoders sit in the slots of the two sub-channels used below and are set up before the
  // threads start. State 1 is the mark that the clearing turns to 0.
  ASSERT_EQ(CH264Decoder::Create(&row.hH264Decoder[1], 0), 1);
  ASSERT_EQ(CH264Decoder::Create(&row.hH264Decoder[2], 0), 1);
  auto* decoder1 = static_cast<CH264Decoder*>(row.hH264Decoder[1]);
  auto* decoder2 = static_cast<CH264Decoder*>(row.hH264Decoder[2]);
  decoder1->state = 1;
  decoder2->state = 1;
  ASSERT_EQ(e->StartThreads(), 1);
  std::unique_ptr<CStandInSession> s(NewStandIn(0));
  s->Rec()->dwChannel = 1;
  s->Produce(1000, 1, 1, std::vector<BYTE>(100, 1));
  e->Render(s.get());
  clock.Advance(25);  // a layout starts I / 4 late
  ASSERT_TRUE(WaitUntil([&] { return gate.m_waiting == 1; }));

  s->Rec()->bVideoOff = 1;
  // Sub-channel 2 belongs to worker 1, which is idle. The clearing must still wait for worker 0,
  // because it covers the whole channel and not just this picture's sub-channel.
  s->Produce(1100, 2, 1, std::vector<BYTE>(100, 2));
  e->Render(s.get());
  ASSERT_TRUE(WaitUntil([&] { return m_log.Count(DvrDelivery::kBitsImage) == 2; }))
      << "compressed frames still";
  clock.Advance(100);
  // The compose thread waits for the worker before it clears.
  for (int i = 0; i < 5; ++i) {
    // The stop event is not set here, so this is a pause of 20 ms. Five rounds give the compose
    // thread 100 ms of real time to clear too early.
    WaitForSingleObject(e->StopEvent, 20);
    EXPECT_EQ(decoder1->state, 1);
    EXPECT_EQ(decoder2->state, 1);
  }
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return decoder1->state == 0 && decoder2->state == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return FreeNodes(e.get(), 0) == kComposeNodeCount; }));
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 1u) << "no picture while video is off";
}

// ZUL_Exit from a worker's picture callback stops the engine without
// waiting for that worker, which then ends by itself.
TEST_F(Pool, AStopFromAWorkersCallbackSkipsThatWorker) {
  std::atomic<bool> stopped{false};
  m_log.m_onDeliver = [&](CDVRLive* engine, const DvrDeliveryCall& call) {
    if (call.thread != DvrThread::kWorker) return;
    // Runs on the worker itself, so waiting for every worker would mean waiting for its own end.
    // The flag is set after the call and so proves that the stop returned.
    engine->Stop();
    stopped = true;
  };
  EnginePtr e = NewEngine(Workers(2));
  ASSERT_EQ(e->StartThreads(), 1);
  // Sub-channel 2 goes to worker 1, leaving worker 0 idle; both still trace their shutdown.
  ASSERT_TRUE(e->m_ThreadPool.Dispatch(NewNode(e.get(), 0, 1, 2)));
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  e.reset();
  ASSERT_TRUE(WaitUntil([&] { return CCountedEngine::s_destroyed == 1; }));
  EXPECT_EQ(Occurrences(m_trace.Text(), "exit with code 31"), 0) << m_trace.Text();
  EXPECT_EQ(Occurrences(m_trace.Text(), ": bShutDown called. \n"), 2);
  ASSERT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == m_handles; }));
}

// Callbacks stuck in a worker and a compose thread: the stop gives each the
// bound, traces them and returns; no callback follows it, and the released
// threads end and free the engine.
TEST_F(Pool, AStopPastCallbacksStuckInAWorkerAndAComposeThreadReturns) {
  DvrApiSeams().timings.dwThreadEndMs = 50;
  CGate gate;
  m_handles = PlatLiveHandleCount();
  // No filter on the thread, so the compose thread is caught as well as the worker.
  m_log.m_onDeliver = [&](CDVRLive*, const DvrDeliveryCall&) { gate.Wait(); };
  EnginePtr e = NewEngine(Workers(1));
  ASSERT_EQ(e->StartThreads(), 1);
  // Channel 2 occupies the worker while the session below feeds channel 1, so the two threads get
  // stuck on different channels.
  ASSERT_TRUE(e->m_ThreadPool.Dispatch(NewNode(e.get(), 1, 2, 0)));
  std::unique_ptr<CStandInSession> s(NewStandIn(0));
  s->Rec()->dwChannel = 1;
  s->Produce(1000, 0, 1, std::vector<BYTE>(100, 1));
  e->Render(s.get());
  // Queued behind the frame whose callback is stuck. It must get no callback once the gate opens,
  // because the engine has stopped by then.
  s->Produce(1100, 0, 1, std::vector<BYTE>(100, 1));
  e->Render(s.get());
  ASSERT_TRUE(WaitUntil([&] { return gate.m_waiting == 2; }));

  e->Stop();
  const std::string text = m_trace.Text();
  EXPECT_NE(text.find("PoolWorker 0 id:"), std::string::npos) << text;
  EXPECT_NE(text.find("m_hDVRComposeAP_Thread 0x"), std::string::npos) << text;
  // Deliveries are logged before their callbacks return, so the two stuck ones already count.
  const size_t made = m_log.Count(DvrDelivery::kRawImage) + m_log.Count(DvrDelivery::kBitsImage);
  EXPECT_EQ(made, 2u);
  e.reset();
  EXPECT_EQ(CCountedEngine::s_destroyed, 0) << "the stuck threads keep the memory";
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return CCountedEngine::s_destroyed == 1; }));
  EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage) + m_log.Count(DvrDelivery::kBitsImage), made)
      << "the second frame got no callback";
  // The session was created after the handle count was taken, so it has to go before the counts
  // are compared.
  s.reset();
  ASSERT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == m_handles; }));
}

// The removal of a channel while a worker and the audio compose thread each
// hold a node of it in a callback: the reset answers once both let go (or
// at its bound), its other nodes are purged, and no callback of it follows.
TEST_F(Pool, RemovingAChannelWaitsForTheWorkerAndTheAudioThreadHoldingItsNodes) {
  // The first pass lets the removal finish normally; the second keeps both gates shut so that only
  // the 100 ms bound can end it.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    // The reset comes first because it would also undo the log's hook and the timing set below.
    DvrResetApiSeams();
    m_log.Clear();
    m_log.Install();
    DvrApiSeams().timings.dwChannelResetMs = bounded ? 100 : 30000;
    CTestClock clock;
    CGate workerGate;
    CGate audioGate;
    m_log.m_onDeliver = [&](CDVRLive*, const DvrDeliveryCall& call) {
      if (call.thread == DvrThread::kWorker) workerGate.Wait();
      if (call.thread == DvrThread::kAudioCompose) audioGate.Wait();
    };
    EnginePtr e = NewEngine(1 | Workers(4));
    e->m_Channel[1].m_nDevcmdCutMode = 1;
    e->m_Channel[1].dwFrameInterval = 100;
    ASSERT_EQ(e->StartThreads(), 1);
    std::unique_ptr<CStandInSession> s(NewStandIn(0));
    s->Rec()->dwChannel = 2;
    s->Produce(1000, 1, 1, std::vector<BYTE>(100, 1));
    e->Render(s.get());
    clock.Advance(25);
    ASSERT_TRUE(WaitUntil([&] { return workerGate.m_waiting == 1; }));
    // An audio frame, media type 0, puts the audio compose thread into its callback while the
    // worker is still held.
    s->Produce(1000, 0, 0, std::vector<BYTE>(320, 3));
    e->Render(s.get());
    ASSERT_TRUE(WaitUntil([&] { return audioGate.m_waiting == 1; }));
    s->Produce(1100, 1, 1, std::vector<BYTE>(100, 2));  // stays pending
    e->Render(s.get());
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(DvrDelivery::kBitsImage) == 2; }));
    // The total over all four kinds before the removal. Any callback made for the channel later
    // would raise it.
    const size_t delivered =
        m_log.Count(DvrDelivery::kRawImage) + m_log.Count(DvrDelivery::kRawAudio) +
        m_log.Count(DvrDelivery::kBitsImage) + m_log.Count(DvrDelivery::kBitsAudio);

    // -2 means the removal has not returned; it answers 1 when both threads let go and 0 when the
    // bound ran out.
    std::atomic<INT> result{-2};
    std::thread remover([&] { result = e->RemoveChOfCompose(2, 1); });
    if (bounded) {
      remover.join();
      EXPECT_EQ(result, 0);
      EXPECT_NE(m_trace.Text().find("CH2: RemoveChOfCompose, timeout error. \n"),
                std::string::npos);
      workerGate.Open();
      audioGate.Open();
    } else {
      // The gates open one after the other, so each holder is shown to block the removal by
      // itself: first the worker, then the audio thread alone.
      for (int i = 0; i < 5; ++i) {
        WaitForSingleObject(e->StopEvent, 20);
        EXPECT_EQ(result, -2) << "the worker holds a node";
      }
      workerGate.Open();
      for (int i = 0; i < 5; ++i) {
        WaitForSingleObject(e->StopEvent, 20);
        EXPECT_EQ(result, -2) << "the audio thread holds a node";
      }
      audioGate.Open();
      remover.join();
      EXPECT_EQ(result, 1);
    }
    // Moves well past the due time of the pending frame, so a node that escaped the purge would be
    // delivered and change the total.
    clock.Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return FreeNodes(e.get(), 0) == kComposeNodeCount; }));
    // Stopping before the comparison keeps a late delivery from arriving after the counts are
    // read.
    e->Stop();
    EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage) + m_log.Count(DvrDelivery::kRawAudio) +
                  m_log.Count(DvrDelivery::kBitsImage) + m_log.Count(DvrDelivery::kBitsAudio),
              delivered)
        << "nothing of the removed channel after its removal";
    // The free count is read under the pool's lock. The guard is declared last, so it unlocks
    // before the engine is destroyed at the end of the pass.
    CCsGuard guard(&e->m_AudioPool.cs);
    EXPECT_EQ(e->m_AudioPool.nFree, static_cast<LONG>(kAudioNodeCount));
  }
}

}  // namespace
