// The engine object on real kernel objects and threads: its parts and pool
// classes, Run, the start and stop of its six threads, and its two-half
// lifetime (the stop at once, the memory at the last release).
#include "live/dvr_live.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/mem_pool.h"
#include "support/trace.h"
#include "tests/live/engine_test_util.h"
#include "tests/support/trace_capture.h"

namespace {

// Counts the handles that are set, not the threads still running: a thread that ended by itself
// counts until its handle is closed and cleared.
int ComposeThreads(const CDVRLive* e) {
  int n = 0;
  for (HANDLE h : e->m_hDVRComposeAP_Thread) n += h != nullptr ? 1 : 0;
  return n;
}

class Engine : public EngineTestBase {
 protected:
  void TearDown() override {
    // Threads still held use m_hold, so they are let go and have left the hold before the fixture
    // is destroyed. Setting the event again after a test has done so is harmless.
    m_hold.Release();
    EXPECT_TRUE(WaitUntil([&] { return m_hold.m_holding == 0; }));
    EngineTestBase::TearDown();
  }

  // Run with a new session on channel ch: Run's result; a refused session
  // stays with the caller and is deleted here.
  BOOL RunSession(CDVRLive* e, DWORD ch, LiveReader** taken = nullptr) {
    // Run takes ownership by setting the caller's pointer to null. A second pointer, handed, is
    // passed so that session still names the object afterwards, whichever side owns it.
    LiveReader* session = NewSession();
    LiveReader* handed = session;
    const BOOL result = e->Run(ch, &handed);
    if (result != 1) {
      EXPECT_EQ(handed, session) << "left to the caller";
      delete session;
      session = nullptr;
    } else {
      EXPECT_EQ(handed, nullptr);
    }
    // Null after a refusal. Otherwise the engine owns the session, and the pointer is good only
    // until the engine's memory goes.
    if (taken != nullptr) *taken = session;
    return result;
  }

  CThreadHold m_hold;
};

TEST_F(Engine, FlagsGiveTheThreadsOfTheFirstRunAndALaterRunStartsNothing) {
  struct Case {
    DWORD flags;
    int compose;
    DWORD workers;
  };
  // For these flags the worker count equals flags >> 1, so 0xFF gives 127, and the odd values give
  // one compose thread instead of four.
  for (const Case& c : {Case{0, 4, 0}, Case{1, 1, 0}, Case{0xFF, 1, 127}}) {
    SCOPED_TRACE(c.flags);
    // A hold for each case starts the arrival counts at zero. It is declared before the engine, so
    // it is still there when the engine is let go.
    CThreadHold hold;
    hold.Install();
    m_trace.Clear();
    CCountedSession::s_deleted = 0;
    // Taken after the hold has made its event, so that this handle is in both counts.
    const DWORD handles = PlatLiveHandleCount();
    EnginePtr e = NewEngine(c.flags);
    ASSERT_TRUE(e->Made());
    EXPECT_EQ(e->m_dwWorkerCount, c.workers);
    EXPECT_EQ(e->m_bThreadPool, c.workers != 0 ? 1 : 0);
    EXPECT_EQ(static_cast<int>(e->ComposeThreadCount()), c.compose);
    EXPECT_EQ(e->m_hDVRLiveAP_Thread, nullptr) << "no thread before a Run";

    ASSERT_EQ(RunSession(e.get(), 1), 1);
    ASSERT_NE(e->m_hDVRLiveAP_Thread, nullptr);
    ASSERT_NE(e->m_hDVRAudioComposeAP_Thread, nullptr);
    EXPECT_EQ(ComposeThreads(e.get()), c.compose);
    // Run returns before the new threads need have reached the hold point, so the arrivals are
    // polled for.
    ASSERT_TRUE(WaitUntil([&] {
      int compose = 0;
      for (int t = 0; t < 4; ++t) compose += hold.m_arrivals[1 + t];
      return hold.m_arrivals[0] == 1 && hold.m_arrivals[5] == 1 && compose == c.compose;
    }));
    // The sum alone could hide one thread arriving twice and another not at all.
    for (int t = 0; t < c.compose; ++t) EXPECT_EQ(hold.m_arrivals[1 + t], 1) << t;
    const DWORD receiveId = e->m_dwDVRLiveAP_ThreadId;
    const DWORD audioId = e->m_dwDVRAudioComposeAP_ThreadId;
    const DWORD compose0 = e->m_dwDVRComposeAP_ThreadId[0];

    // Unchanged thread ids show that the second Run kept the running threads and did not replace
    // them.
    ASSERT_EQ(RunSession(e.get(), 2), 1);
    EXPECT_EQ(e->m_dwDVRLiveAP_ThreadId, receiveId);
    EXPECT_EQ(e->m_dwDVRAudioComposeAP_ThreadId, audioId);
    EXPECT_EQ(e->m_dwDVRComposeAP_ThreadId[0], compose0);
    EXPECT_EQ(ComposeThreads(e.get()), c.compose);

    e->Stop();
    EXPECT_EQ(e->m_hDVRLiveAP_Thread, nullptr);
    EXPECT_EQ(e->m_hDVRAudioComposeAP_Thread, nullptr);
    EXPECT_EQ(ComposeThreads(e.get()), 0);
    const std::string text = m_trace.Text();
    // One line for each compose thread plus the receive and audio threads: 6 with four compose
    // threads, 3 with one.
    EXPECT_EQ(Occurrences(text, "Wait StopEvent ok"), c.compose + 2) << text;
    EXPECT_EQ(Occurrences(text, "Fn_DVRLiveAP_Thread Wait StopEvent ok"), 1);
    EXPECT_EQ(Occurrences(text, "AudioComposeProcess Wait StopEvent ok"), 1);
    EXPECT_EQ(Occurrences(text, "is exit with code 31"), 0);
    EXPECT_EQ(CCountedSession::s_deleted, 0) << "sessions go with the memory";
    // The deleter calls Stop a second time before it drops the reference, so a repeated stop must
    // do no harm.
    e.reset();
    EXPECT_EQ(CCountedSession::s_deleted, 2);
    EXPECT_EQ(PlatLiveHandleCount(), handles);
  }
  // This counter is not cleared between the cases, so it ends at one engine for each of the three.
  EXPECT_EQ(CCountedEngine::s_destroyed, 3);
}

TEST_F(Engine, EachComposeThreadsPoolHoldsItsTiersClasses) {
  using Classes = std::vector<std::pair<DWORD, DWORD>>;  // blocks, bytes
  // Each pair is one size class in the order of the pool's chain. The comparison below is on whole
  // vectors, so order, block count and block size must all match.
  Classes four = {{20, 128}, {20, 256}, {20, 384}, {20, 512}, {20, 640}, {20, 768}, {20, 896}};
  auto kb = [](std::initializer_list<std::pair<DWORD, DWORD>> list, Classes& out) {
    // These lists give sizes in KB: {5, 15} becomes 5 blocks of 15360 bytes.
    for (const auto& c : list) out.push_back({c.first, c.second * 1024});
  };
  kb({{20, 1}, {5, 2}, {5, 3}, {5, 4}, {50, 5}, {5, 6}, {5, 7}, {5, 8}}, four);
  for (DWORD k = 9; k <= 20; ++k) four.push_back({5, k * 1024});
  for (DWORD k : {25, 30, 35, 40, 50, 60, 70, 80, 90, 100, 120}) four.push_back({5, k * 1024});
  for (DWORD k : {150, 200, 300, 400, 500, 600, 800}) four.push_back({1, k * 1024});
  Classes one = {{10, 512}};
  kb({{5, 1}, {5, 2}, {5, 4}, {5, 8}, {5, 15}, {5, 20}, {5, 40}, {2, 80}}, one);
  // The pool for four threads now has 45 classes, and the pool for a single thread has 16.
  for (DWORD k : {100, 200, 300, 400, 500, 600, 800}) one.push_back({1, k * 1024});

  for (DWORD flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    EnginePtr e = NewEngine(flags);
    for (DWORD t = 0; t < 4; ++t) {
      if (t >= e->ComposeThreadCount()) {
        EXPECT_EQ(e->ComposePoolClasses(t), nullptr) << "no pool for a thread that never runs";
        EXPECT_EQ(e->ComposePool(t), nullptr);
        continue;
      }
      Classes made;
      for (const MemSizeClass* c = e->ComposePoolClasses(t); c != nullptr; c = c->pNext) {
        made.push_back({static_cast<DWORD>(c->pList->m_nBlockCount), c->dwBlockSize});
      }
      EXPECT_EQ(made, flags == 0 ? four : one) << t;
    }
  }
}

TEST_F(Engine, RunListsTheSessionAsItsChannelNumbersItAndSetsTheStartEvent) {
  EnginePtr e = NewEngine(0);
  // A timeout of 0 only polls the event: it must not be set before the first Run.
  EXPECT_EQ(WaitForSingleObject(e->m_hStartAPEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  LiveReader* five = nullptr;
  LiveReader* nine = nullptr;
  ASSERT_EQ(RunSession(e.get(), 5, &five), 1);
  ASSERT_EQ(RunSession(e.get(), 9, &nine), 1);
  EXPECT_EQ(e->m_LiveReaderList.GetAt(5), five);
  EXPECT_EQ(e->m_LiveReaderList.GetAt(9), nine);
  EXPECT_EQ(five->m_dwListIndex, 5u);
  EXPECT_EQ(five->GetHolder()->m_pMediaDataRec->dwChannel, 5u);
  EXPECT_EQ(nine->GetHolder()->m_pMediaDataRec->dwChannel, 9u);
  EXPECT_EQ(WaitForSingleObject(e->m_hStartAPEvent, 0), WAIT_OBJECT_0);
  // Channels count from 1 and rows from 0, so channel 5 has row 4 and channel 9 row 8. Row 0,
  // whose channel was not run, keeps serial 0.
  const DWORD s5 = e->m_Channel[4].dwSessionSerial;
  const DWORD s9 = e->m_Channel[8].dwSessionSerial;
  EXPECT_NE(s5, 0u);
  EXPECT_NE(s9, 0u);
  EXPECT_NE(s5, s9);
  EXPECT_EQ(e->m_Channel[0].dwSessionSerial, 0u);
  EXPECT_EQ(Occurrences(m_trace.Text(), "CDVRLive::Run() called. \n"), 2);
}

// Every refusal leaves the session to the caller (who deletes it) and
// starts no thread unless an earlier Run did.
TEST_F(Engine, RunRefusals) {
  struct Case {
    const char* name;
    DvrPart failed;  // with fail set
    // When false, the failed part is ignored and the engine is made whole.
    bool fail;
    std::function<void(CDVRLive*)> before;
    DWORD channel;
    const char* trace;
  };
  const Case cases[] = {
      {"stopped", DvrPart::kEvent, false, [](CDVRLive* e) { e->Stop(); }, 1, nullptr},
      {"StopThreads ran", DvrPart::kEvent, false, [](CDVRLive* e) { e->StopThreads(); }, 1,
       nullptr},
      {"list lock held", DvrPart::kEvent, false,
       [](CDVRLive* e) { ASSERT_EQ(WaitForSingleObject(e->m_hLockListEvent, 0), WAIT_OBJECT_0); },
       1, "CH1: Run() Lock list error. \n"},
      {"channel 0", DvrPart::kEvent, false, nullptr, 0, nullptr},
      {"channel 33", DvrPart::kEvent, false, nullptr, 33, nullptr},
      {"an event not made", DvrPart::kEvent, true, nullptr, 1, nullptr},
      {"a semaphore not made", DvrPart::kSemaphore, true, nullptr, 1, nullptr},
      {"a pool not made", DvrPart::kPool, true, nullptr, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DvrResetApiSeams();
    // Run waits for the list lock, so a short bound keeps the case with the lock held quick.
    DvrApiSeams().timings.dwListLockMs = 20;
    std::atomic<int> failures{0};
    if (c.fail) {
      const DvrPart part = c.failed;
      // Only the first request for the chosen part fails. Other parts are not counted, because the
      // comparison comes first and stops the test there.
      DvrApiSeams().fail = [&failures, part](DvrPart p) { return p == part && ++failures == 1; };
    }
    m_trace.Clear();
    CCountedSession::s_deleted = 0;
    EnginePtr e = NewEngine(0);
    EXPECT_EQ(e->Made(), !c.fail);
    // Runs on the finished engine, just before the refused Run, to bring about the state under
    // test.
    if (c.before) c.before(e.get());
    EXPECT_EQ(RunSession(e.get(), c.channel), 0);
    EXPECT_EQ(CCountedSession::s_deleted, 1) << "deleted by the caller alone";
    // A refusal must leave no trace of the session in the list, as the caller has already deleted
    // it.
    EXPECT_EQ(e->m_LiveReaderList.m_dwTotal, 0u);
    EXPECT_EQ(e->m_hDVRLiveAP_Thread, nullptr);
    if (c.trace != nullptr) {
      EXPECT_NE(m_trace.Text().find(c.trace), std::string::npos);
    }
    // The case with the lock held took the lock by hand, and it is given back here before the
    // engine is let go.
    e->ReleaseListLock();
    e.reset();
    // Engines whose making failed halfway must also close the handles they did make.
    EXPECT_EQ(PlatLiveHandleCount(), m_handles);
  }
}

TEST_F(Engine, RunOnATakenSlotIsRefusedAndTheRunningSessionStays) {
  EnginePtr e = NewEngine(0);
  LiveReader* first = nullptr;
  ASSERT_EQ(RunSession(e.get(), 3, &first), 1);
  EXPECT_EQ(RunSession(e.get(), 3), 0);
  // The refused session is the only one deleted so far. The first is deleted with the engine,
  // which brings the count to 2.
  EXPECT_EQ(CCountedSession::s_deleted, 1) << "the refused one, by the caller";
  EXPECT_EQ(e->m_LiveReaderList.GetAt(3), first);
  EXPECT_EQ(e->m_LiveReaderList.m_dwTotal, 1u);
  e.reset();
  EXPECT_EQ(CCountedSession::s_deleted, 2);
}

// Held threads stand for stuck callbacks: StopThreads gives each the bound
// in the order compose, receive, audio, traces the late ones (not audio),
// and returns; released, they end and the last one frees the engine.
TEST_F(Engine, ThreadsHeldPastTheBoundAreTracedInOrderAndFreeTheEngineWhenTheyEnd) {
  DvrApiSeams().timings.dwThreadEndMs = 30;
  // Set before Run, because the threads read these plain flags as soon as they arrive.
  m_hold.m_held.fill(true);
  m_hold.Install();
  EnginePtr e = NewEngine(0);
  ASSERT_EQ(RunSession(e.get(), 1), 1);
  // All six threads must be inside the hold before Stop, or one could see the stop early and end
  // in time.
  ASSERT_TRUE(WaitUntil([&] { return m_hold.m_holding == 6; }));
  // The ids are copied now in the order in which the late threads should be traced.
  std::vector<DWORD> order(e->m_dwDVRComposeAP_ThreadId, e->m_dwDVRComposeAP_ThreadId + 4);
  order.push_back(e->m_dwDVRLiveAP_ThreadId);
  const DWORD audioId = e->m_dwDVRAudioComposeAP_ThreadId;

  e->Stop();
  EXPECT_EQ(ComposeThreads(e.get()), 0);
  EXPECT_EQ(e->m_hDVRLiveAP_Thread, nullptr);
  const std::string text = m_trace.Text();
  // Four compose threads and the receive thread; the late audio thread gets no line.
  EXPECT_EQ(Occurrences(text, "is exit with code 31"), 5) << text;
  size_t last = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string name = i < 4 ? "m_hDVRComposeAP_Thread 0x" : "m_hDVRLiveAP_Thread 0x";
    // The space before and the text after the id keep it from matching part of a longer number.
    const size_t at = text.find(" id:" + std::to_string(order[i]) + " is exit with code 31");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_NE(text.rfind(name, at), std::string::npos) << i;
    EXPECT_GT(at, last) << "in the order compose 0..3, receive";
    last = at;
  }
  EXPECT_EQ(text.find(" id:" + std::to_string(audioId) + " "), std::string::npos);

  // This drops the caller's reference only. The held threads still use the engine, so neither it
  // nor its session may go yet.
  e.reset();
  EXPECT_EQ(CCountedEngine::s_destroyed, 0) << "the held threads keep the memory";
  EXPECT_EQ(CCountedSession::s_deleted, 0);
  m_hold.Release();
  ASSERT_TRUE(WaitUntil([&] { return CCountedEngine::s_destroyed == 1; }));
  // The engine's own destructor deletes the sessions after the counted one.
  ASSERT_TRUE(WaitUntil([&] { return CCountedSession::s_deleted == 1; }));
  // Each thread must find the stop flag set on leaving the hold, though the caller had let go of
  // the engine long before. That read is valid only because the memory was kept.
  for (size_t slot = 0; slot < 6; ++slot) EXPECT_TRUE(m_hold.m_stoppedAfterHold[slot]) << slot;
  EXPECT_EQ(Occurrences(m_trace.Text(), "Wait StopEvent ok"), 6);
  // A thread may still be closing its last handles after the counters are right, so the count is
  // polled.
  ASSERT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == m_handles; }));
}

// ZUL_Exit from a callback: the stop runs on the receive thread, waits for
// the others and not for itself.
TEST_F(Engine, AStopOnAnEngineThreadSkipsThatThread) {
  std::atomic<bool> stopped{false};
  m_hold.m_onArrive = [&](CDVRLive* engine, int slot) {
    // Every thread arrives here, but only the receive thread, slot 0, makes the stop.
    if (slot != 0) return;
    engine->Stop();
    stopped = true;
  };
  m_hold.Install();
  EnginePtr e = NewEngine(0);
  ASSERT_EQ(RunSession(e.get(), 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  EXPECT_EQ(e->m_hDVRLiveAP_Thread, nullptr) << "its handle closed too";
  EXPECT_EQ(ComposeThreads(e.get()), 0);
  // The receive thread may still be on its way out, in which case it frees the engine after this
  // returns. The checks below therefore wait.
  e.reset();
  ASSERT_TRUE(WaitUntil([&] { return CCountedEngine::s_destroyed == 1; }));
  // A stop that waited for its own thread would run into the time bound and leave this line.
  EXPECT_EQ(Occurrences(m_trace.Text(), "is exit with code 31"), 0) << m_trace.Text();
  // The engine's own destructor deletes the sessions after the counted one.
  ASSERT_TRUE(WaitUntil([&] { return CCountedSession::s_deleted == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == m_handles; }));
}

TEST_F(Engine, AThreadThatEndedByItselfStartsAgainAtTheNextRun) {
  // The hold returns false at this thread's first arrival only, so the thread started in its place
  // goes on as usual.
  m_hold.m_endOnce[1] = true;  // compose thread 0
  m_hold.Install();
  EnginePtr e = NewEngine(0);
  ASSERT_EQ(RunSession(e.get(), 1), 1);
  const DWORD firstId = e->m_dwDVRComposeAP_ThreadId[0];
  // A thread's handle is signalled once the thread has ended. Waiting for that makes sure that the
  // next Run finds a dead thread and not one still ending.
  ASSERT_TRUE(WaitUntil(
      [&] { return WaitForSingleObject(e->m_hDVRComposeAP_Thread[0], 0) == WAIT_OBJECT_0; }));
  const DWORD receiveId = e->m_dwDVRLiveAP_ThreadId;
  const DWORD compose1 = e->m_dwDVRComposeAP_ThreadId[1];

  ASSERT_EQ(RunSession(e.get(), 2), 1);
  // Only the ended thread is replaced; the receive thread and compose thread 1 keep their ids.
  EXPECT_NE(e->m_dwDVRComposeAP_ThreadId[0], firstId);
  EXPECT_EQ(e->m_dwDVRLiveAP_ThreadId, receiveId);
  EXPECT_EQ(e->m_dwDVRComposeAP_ThreadId[1], compose1);
  ASSERT_TRUE(WaitUntil([&] { return m_hold.m_arrivals[1] == 2; }));
  // A timeout here means that the new thread is still running.
  EXPECT_EQ(WaitForSingleObject(e->m_hDVRComposeAP_Thread[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
  e->Stop();
  // The first thread ended without seeing the stop event, so only its successor writes the line.
  EXPECT_EQ(Occurrences(m_trace.Text(), "ComposeProcess0 Wait StopEvent ok"), 1);
  e.reset();
  // No polling is needed: Stop saw the threads end within its bound, so the last reference is the
  // one dropped here.
  EXPECT_EQ(CCountedEngine::s_destroyed, 1);
  EXPECT_EQ(PlatLiveHandleCount(), m_handles);
}

}  // namespace
