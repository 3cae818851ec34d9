// Kernel objects: handles, events, semaphores, threads, waits and critical
// sections. Signals come first and waits after, so nothing here sleeps; the
// long time-outs are only guards that turn a hang into a failure.
#include "platform/kernel.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr DWORD kGuardMs = 20000;
constexpr LONG kLongMax = INT32_MAX;  // the largest Windows LONG

// Runs fn on a kernel thread; the handle signals when fn returns.
HANDLE Spawn(std::function<DWORD()> fn, DWORD flags = 0, LPDWORD id = nullptr,
             SIZE_T stackSize = 0) {
  auto* heapFn = new std::function<DWORD()>(std::move(fn));
  HANDLE h = CreateThread(
      nullptr, stackSize,
      [](LPVOID arg) -> DWORD {
        std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(arg));
        return (*f)();
      },
      heapFn, flags, id);
  if (h == nullptr) delete heapFn;
  return h;
}

// Waits for a thread and closes its handle.
void Join(HANDLE thread) {
  ASSERT_EQ(WaitForSingleObject(thread, kGuardMs), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// ---- Handles -------------------------------------------------------------------

TEST(Handles, AreNeverZeroOrAllOnesAndAreDistinct) {
  std::set<HANDLE> seen;
  std::vector<HANDLE> open;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      ASSERT_NE(h, nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_NE(h, GetCurrentThread());
      EXPECT_NE(h, GetProcessHeap());
      // A reused slot still gives a value never seen before.
      EXPECT_TRUE(seen.insert(h).second);
      open.push_back(h);
    }
    for (HANDLE h : open) EXPECT_TRUE(CloseHandle(h));
    open.clear();
  }
}

// Every call refuses a handle that is closed, stale, foreign or of another kind.
TEST(Handles, ClosedStaleAndForeignHandlesFailEverywhere) {
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // The slot is reused at once; the old value must stay dead.
  HANDLE reuse = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(reuse, closed);
  HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  struct Case {
    const char* name;
    HANDLE h;
  };
  const Case bad[] = {
      {"closed", closed},
      {"zero", nullptr},
      {"all ones", INVALID_HANDLE_VALUE},
      {"made up", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345))},
      {"heap", GetProcessHeap()},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // All-ones is also the current-process pseudo handle: waits on it time
    // out, as on Windows (see PseudoHandlesOfThreadAndProcessTimeOut).
    const bool process = c.h == GetCurrentProcess();
    SetLastError(0);
    if (!process) {
      EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_FAILED);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_FALSE(SetEvent(c.h));
    EXPECT_FALSE(ResetEvent(c.h));
    LONG prev = -7;
    EXPECT_FALSE(ReleaseSemaphore(c.h, 1, &prev));
    EXPECT_EQ(prev, -7);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(c.h, &code));
    EXPECT_EQ(ResumeThread(c.h), static_cast<DWORD>(-1));
    if (process) {
      // Closing the pseudo handle does nothing and succeeds, as on Windows.
      EXPECT_TRUE(CloseHandle(c.h));
    } else {
      SetLastError(0);
      EXPECT_FALSE(CloseHandle(c.h));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // One bad handle among good ones fails the whole wait and takes nothing.
    HANDLE list[] = {sem, c.h};
    if (!process) {
      EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_FAILED);
      EXPECT_EQ(WaitForMultipleObjects(2, list, TRUE, 0), WAIT_FAILED);
    } else {
      EXPECT_EQ(WaitForMultipleObjects(2, list, TRUE, 0), WAIT_TIMEOUT);
    }
  }
  EXPECT_TRUE(Signalled(sem));  // the failed waits did not take the unit

  // A handle of another kind.
  EXPECT_FALSE(SetEvent(sem));
  EXPECT_FALSE(ResetEvent(sem));
  EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // The object now in the old slot is untouched by the calls on the stale value.
  EXPECT_TRUE(Signalled(reuse));
  for (HANDLE h : {reuse, sem, event}) EXPECT_TRUE(CloseHandle(h));
}

// ---- Waits on a snapshot of objects -----------------------------------------------

enum Obj { kAutoSet, kAutoClear, kManualSet, kManualClear, kSemOne, kSemZero };

HANDLE Make(Obj o) {
  switch (o) {
    case kAutoSet:
      return CreateEventA(nullptr, FALSE, TRUE, nullptr);
    case kAutoClear:
      return CreateEventA(nullptr, FALSE, FALSE, nullptr);
    case kManualSet:
      return CreateEventA(nullptr, TRUE, TRUE, nullptr);
    case kManualClear:
      return CreateEventA(nullptr, TRUE, FALSE, nullptr);
    case kSemOne:
      return CreateSemaphoreA(nullptr, 1, 5, nullptr);
    case kSemZero:
      return CreateSemaphoreA(nullptr, 0, 5, nullptr);
  }
  return nullptr;
}

TEST(Wait, AnyTakesOnlyTheLowestSignalledAndAllTakesAllOrNothing) {
  struct Case {
    const char* name;
    std::vector<Obj> objs;
    BOOL waitAll;
    DWORD result;
    std::vector<bool> after;  // still signalled after the wait
  };
  const Case cases[] = {
      {"two auto events set", {kAutoSet, kAutoSet}, FALSE, 0, {false, true}},
      {"manual stop before auto lock", {kManualSet, kAutoSet}, FALSE, 0, {true, true}},
      {"first clear", {kAutoClear, kAutoSet}, FALSE, 1, {false, false}},
      {"semaphore before event", {kSemOne, kAutoSet}, FALSE, 0, {false, true}},
      {"event before semaphore", {kAutoClear, kSemOne, kSemOne}, FALSE, 1, {false, false, true}},
      {"none signalled",
       {kAutoClear, kManualClear, kSemZero},
       FALSE,
       WAIT_TIMEOUT,
       {false, false, false}},
      {"single manual", {kManualSet}, FALSE, 0, {true}},
      {"all signalled", {kAutoSet, kSemOne, kManualSet}, TRUE, 0, {false, false, true}},
      {"all but one", {kAutoSet, kSemOne, kAutoClear}, TRUE, WAIT_TIMEOUT, {true, true, false}},
      {"all but a semaphore",
       {kAutoSet, kManualSet, kSemZero},
       TRUE,
       WAIT_TIMEOUT,
       {true, true, false}},
  };
  for (const Case& c : cases) {
    for (DWORD timeout : {0u, 30u}) {
      SCOPED_TRACE(std::string(c.name) + " timeout " + std::to_string(timeout));
      std::vector<HANDLE> hs;
      for (Obj o : c.objs) hs.push_back(Make(o));
      EXPECT_EQ(
          WaitForMultipleObjects(static_cast<DWORD>(hs.size()), hs.data(), c.waitAll, timeout),
          c.result);
      for (size_t i = 0; i < hs.size(); ++i) {
        EXPECT_EQ(Signalled(hs[i]), c.after[i]) << "object " << i;
        CloseHandle(hs[i]);
      }
    }
  }
}

TEST(Wait, BadArgumentsFail) {
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE s = CreateSemaphoreA(nullptr, 2, 2, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(0, &e, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, &e, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  // Wait-all cannot take one object twice at once.
  HANDLE twice[] = {s, e, s};
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(3, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Wait-any may list one object twice; the first position wins.
  EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_OBJECT_0);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 1);  // exactly one unit was taken
  CloseHandle(e);
  CloseHandle(s);
}

// The thread and process a pseudo handle names are running while they wait:
// the wait times out (it once failed), and beside real objects it never wins
// nor blocks a wait-any, while a wait-all with it takes nothing.
TEST(Wait, PseudoHandlesOfThreadAndProcessTimeOut) {
  struct Case {
    const char* what;
    HANDLE h;
  } cases[] = {{"current thread", GetCurrentThread()}, {"current process", GetCurrentProcess()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c.h, 20), WAIT_TIMEOUT);
    HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE pair[] = {c.h, e};
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(Signalled(e)) << "wait-all took nothing";
    SetEvent(e);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, kGuardMs), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(Signalled(e)) << "the event was the one taken";
    CloseHandle(e);
  }
  // Both names together in one wait-all are two objects, not one taken twice.
  HANDLE both[] = {GetCurrentThread(), GetCurrentProcess()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  // On another thread the names are that thread's own and still time out.
  HANDLE t = Spawn([] { return WaitForSingleObject(GetCurrentThread(), 10); });
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, WAIT_TIMEOUT);
  CloseHandle(t);
}

TEST(Wait, TimeOutIsNotEarlyAndFollowsTheRealClockNotTheHook) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // A frozen test clock must neither end the wait early nor stall it.
  PlatTimeHookSet(1000, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  PlatTimeHookClear();
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  EXPECT_LT(waited, std::chrono::milliseconds(kGuardMs));

  start = std::chrono::steady_clock::now();
  Sleep(25);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  Sleep(0);
  CloseHandle(e);
}

// ---- Events ------------------------------------------------------------------------

TEST(Event, AutoResetSetTwiceGivesOnePoll) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Event, ManualStaysSetUntilResetAndInitialStateHolds) {
  HANDLE m = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(Signalled(m));
  EXPECT_TRUE(Signalled(m));
  EXPECT_TRUE(ResetEvent(m));
  EXPECT_FALSE(Signalled(m));
  EXPECT_TRUE(SetEvent(m));
  EXPECT_TRUE(Signalled(m));
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(SetEvent(a));
  EXPECT_TRUE(ResetEvent(a));
  EXPECT_FALSE(Signalled(a));
  CloseHandle(m);
  CloseHandle(a);
}

// N blocked waiters, one set: exactly one wakes for the event; the rest end
// through a lower-priority "finish" event set only after the winner reported.
TEST(Event, OneSetOfAnAutoEventWakesExactlyOneWaiter) {
  constexpr int kWaiters = 8;
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateSemaphoreA(nullptr, 0, kWaiters, nullptr);
  HANDLE woke = CreateSemaphoreA(nullptr, 0, kWaiters, nullptr);
  std::atomic<int> winners{0};
  std::atomic<int> finished{0};
  std::vector<HANDLE> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.push_back(Spawn([&]() -> DWORD {
      HANDLE list[] = {ev, finish};
      ReleaseSemaphore(ready, 1, nullptr);
      DWORD r = WaitForMultipleObjects(2, list, FALSE, kGuardMs);
      if (r == WAIT_OBJECT_0) {
        ++winners;
        ReleaseSemaphore(woke, 1, nullptr);
      } else if (r == WAIT_OBJECT_0 + 1) {
        ++finished;
      }
      return 0;
    }));
  }
  for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(ev));
  ASSERT_EQ(WaitForSingleObject(woke, kGuardMs), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(finish));
  for (HANDLE t : threads) Join(t);
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(finished.load(), kWaiters - 1);
  EXPECT_FALSE(Signalled(ev));
  for (HANDLE h : {ev, finish, ready, woke}) CloseHandle(h);
}

TEST(Event, OneSetOfAManualEventReleasesAllWaiters) {
  constexpr int kWaiters = 8;
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateSemaphoreA(nullptr, 0, kWaiters, nullptr);
  std::atomic<int> woken{0};
  std::vector<HANDLE> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.push_back(Spawn([&]() -> DWORD {
      ReleaseSemaphore(ready, 1, nullptr);
      if (WaitForSingleObject(ev, kGuardMs) == WAIT_OBJECT_0) ++woken;
      return 0;
    }));
  }
  for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(ev));
  for (HANDLE t : threads) Join(t);
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(Signalled(ev));
  CloseHandle(ev);
  CloseHandle(ready);
}

// A blocked wait-all must not take the one object that became signalled.
TEST(Event, BlockedWaitAllTakesNothingUntilEveryObjectIsSignalled) {
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{0xDEAD};
  HANDLE t = Spawn([&]() -> DWORD {
    HANDLE list[] = {a, b};
    SetEvent(ready);
    result = WaitForMultipleObjects(2, list, TRUE, kGuardMs);
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(SetEvent(a));
    ASSERT_EQ(WaitForSingleObject(a, kGuardMs), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(SetEvent(b));
  EXPECT_TRUE(SetEvent(a));
  Join(t);
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_FALSE(Signalled(a));
  EXPECT_FALSE(Signalled(b));
  for (HANDLE h : {a, b, ready}) CloseHandle(h);
}

// ---- Semaphores -------------------------------------------------------------------

TEST(Semaphore, CreationChecksItsCounts) {
  struct Case {
    LONG initial, maximum;
    bool ok;
  };
  const Case cases[] = {{0, 1, true},   {1, 1, true},  {0, kLongMax, true}, {2, 1, false},
                        {-1, 1, false}, {0, 0, false}, {0, -5, false},      {kLongMax, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.maximum));
    SetLastError(0);
    HANDLE s = CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr);
    EXPECT_EQ(s != nullptr, c.ok);
    if (s != nullptr) {
      CloseHandle(s);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
  }
}

TEST(Semaphore, ReleasePastTheMaximumFailsAndChangesNothing) {
  struct Case {
    LONG initial, maximum, release;
    bool ok;
    DWORD error;
    LONG unitsAfter;
  };
  const Case cases[] = {
      {3, 3, 1, false, ERROR_TOO_MANY_POSTS, 3},         // at the maximum
      {1, 3, 3, false, ERROR_TOO_MANY_POSTS, 1},         // bulk release past it
      {1, 3, 2, true, 0, 3},                             // bulk release up to it
      {1, 3, kLongMax, false, ERROR_TOO_MANY_POSTS, 1},  // would wrap in 32 bits
      {1, kLongMax, kLongMax, false, ERROR_TOO_MANY_POSTS, 1},
      {1, 3, 0, false, ERROR_INVALID_PARAMETER, 1},
      {1, 3, -1, false, ERROR_INVALID_PARAMETER, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.maximum) + " +" +
                 std::to_string(c.release));
    HANDLE s = CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr);
    ASSERT_NE(s, nullptr);
    LONG prev = -1;
    SetLastError(0);
    EXPECT_EQ(ReleaseSemaphore(s, c.release, &prev) != FALSE, c.ok);
    if (c.ok) {
      EXPECT_EQ(prev, c.initial);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
    LONG units = 0;
    while (units <= c.maximum && units < 10 && Signalled(s)) ++units;
    EXPECT_EQ(units, c.unitsAfter);
    CloseHandle(s);
  }
}

// Two threads poll one unit at the same moment: exactly one gets it, each round.
TEST(Semaphore, TwoPollersOfOneUnitExactlyOneWins) {
  constexpr int kRounds = 200;
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateSemaphoreA(nullptr, 0, 2, nullptr);
  HANDLE doneSem = CreateSemaphoreA(nullptr, 0, 2, nullptr);
  HANDLE next[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                    CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<int> got{0};
  std::atomic<bool> quit{false};
  std::vector<HANDLE> threads;
  for (int k = 0; k < 2; ++k) {
    threads.push_back(Spawn([&, k]() -> DWORD {
      for (;;) {
        if (WaitForSingleObject(next[k], kGuardMs) != WAIT_OBJECT_0 || quit) return 0;
        ReleaseSemaphore(ready, 1, nullptr);
        WaitForSingleObject(go, kGuardMs);
        if (WaitForSingleObject(sem, 0) == WAIT_OBJECT_0) ++got;
        ReleaseSemaphore(doneSem, 1, nullptr);
      }
    }));
  }
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(ResetEvent(go));
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    got = 0;
    SetEvent(next[0]);
    SetEvent(next[1]);
    for (int k = 0; k < 2; ++k) ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
    SetEvent(go);
    for (int k = 0; k < 2; ++k) ASSERT_EQ(WaitForSingleObject(doneSem, kGuardMs), WAIT_OBJECT_0);
    ASSERT_EQ(got.load(), 1) << "round " << round;
  }
  quit = true;
  SetEvent(next[0]);
  SetEvent(next[1]);
  for (HANDLE t : threads) Join(t);
  for (HANDLE h : {sem, go, ready, doneSem, next[0], next[1]}) CloseHandle(h);
}

// ---- Threads -------------------------------------------------------------------------

TEST(Thread, HandleSignalsAtExitWithTheExitCode) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  std::atomic<DWORD> seenId{0};
  HANDLE t = Spawn(
      [&]() -> DWORD {
        seenId = GetCurrentThreadId();
        WaitForSingleObject(go, kGuardMs);
        return 42;
      },
      0, &id);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  // Signalled for good: a thread handle is not consumed by a wait.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(seenId.load(), id);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_FALSE(GetExitCodeThread(t, nullptr));
  CloseHandle(t);
  CloseHandle(go);
}

TEST(Thread, IdsAreDistinctAndStablePerThread) {
  constexpr int kThreads = 16;
  std::vector<DWORD> ids(kThreads);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(Spawn([&ids, i]() -> DWORD {
      ids[i] = GetCurrentThreadId();
      return GetCurrentThreadId() == ids[i] ? 0 : 1;
    }));
  }
  for (HANDLE t : threads) {
    ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
  ids.push_back(GetCurrentThreadId());
  EXPECT_EQ(std::set<DWORD>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  HANDLE t = Spawn(
      [&]() -> DWORD {
        ran = true;
        return 7;
      },
      CREATE_SUSPENDED);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(ran.load());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(ResumeThread(t), 0u);
  ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
}

// A small stack size is a minimum, never a shrink below what threads need.
TEST(Thread, SmallStackSizeStillGivesAFullStack) {
  HANDLE t = Spawn(
      []() -> DWORD {
        volatile char big[512 * 1024];
        std::memset(const_cast<char*>(big), 1, sizeof(big));
        return big[sizeof(big) - 1];
      },
      0, nullptr, 4096);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 1u);
  CloseHandle(t);
}

TEST(Thread, ClosingTheHandleLeavesTheThreadRunning) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = Spawn([&]() -> DWORD {
    if (WaitForSingleObject(go, kGuardMs) == WAIT_OBJECT_0) SetEvent(done);
    return 0;
  });
  ASSERT_TRUE(CloseHandle(t));
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, kGuardMs), WAIT_OBJECT_0);
  CloseHandle(go);
  CloseHandle(done);
}

TEST(Thread, CreateWithoutStartRoutineFails) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The decode pool waits on up to 100 worker threads at once.
TEST(Thread, WaitOnMoreThan64ThreadHandles) {
  constexpr DWORD kThreads = 100;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE last = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> threads;
  for (DWORD i = 0; i < kThreads; ++i) {
    // The last thread has its own start, to check wait-any's index past 64.
    HANDLE start = i + 1 == kThreads ? last : go;
    threads.push_back(Spawn([start, i]() -> DWORD {
      WaitForSingleObject(start, kGuardMs);
      return 1000 + i;
    }));
    ASSERT_NE(threads.back(), nullptr);
  }
  EXPECT_EQ(WaitForMultipleObjects(kThreads, threads.data(), TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(kThreads, threads.data(), FALSE, 0), WAIT_TIMEOUT);
  SetEvent(last);
  EXPECT_EQ(WaitForMultipleObjects(kThreads, threads.data(), FALSE, kGuardMs),
            WAIT_OBJECT_0 + kThreads - 1);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(kThreads, threads.data(), TRUE, kGuardMs), WAIT_OBJECT_0);
  for (DWORD i = 0; i < kThreads; ++i) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(threads[i], &code));
    EXPECT_EQ(code, 1000 + i);
    CloseHandle(threads[i]);
  }
  CloseHandle(go);
  CloseHandle(last);
}

TEST(Thread, AffinityIsANoOpWithANonzeroPreviousMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  HANDLE self = GetCurrentThread();
  DWORD_PTR previous = SetThreadAffinityMask(self, 1);
  EXPECT_NE(previous, 0u);
  cpu_set_t during;
  ASSERT_EQ(sched_getaffinity(0, sizeof(during), &during), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &during));  // the thread was not pinned
  EXPECT_NE(SetThreadAffinityMask(self, previous), 0u);
  SetLastError(0);
  EXPECT_EQ(SetThreadAffinityMask(self, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(SetThreadAffinityMask(ev, 1), 0u);
  CloseHandle(ev);
}

// ---- Closing during a wait ----------------------------------------------------------

// The waiter keeps the object it waits on: closing the handle (and a new
// object taking the same slot and being set) neither wakes it nor touches
// freed memory; the wait ends by its time-out.
TEST(CloseDuringWait, WaitEndsByItsTimeOut) {
  int timedOut = 0;
  for (int attempt = 0; attempt < 50 && timedOut < 3; ++attempt) {
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    HANDLE t = Spawn([&]() -> DWORD {
      SetEvent(ready);
      result = WaitForSingleObject(ev, 150);
      return 0;
    });
    ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
    // A pause gives the wait time to look the handle up on a loaded machine;
    // an attempt where it still comes late is only not counted.
    Sleep(10);
    ASSERT_TRUE(CloseHandle(ev));
    HANDLE reuse = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(SetEvent(reuse));
    Join(t);
    // WAIT_FAILED only when the close came before the wait looked the handle up.
    DWORD r = result.load();
    EXPECT_TRUE(r == WAIT_TIMEOUT || r == WAIT_FAILED) << r;
    if (r == WAIT_TIMEOUT) ++timedOut;
    EXPECT_TRUE(Signalled(reuse));  // the old wait did not take the new object
    CloseHandle(reuse);
    CloseHandle(ready);
  }
  EXPECT_GT(timedOut, 0);
}

// ---- Critical sections ---------------------------------------------------------------

TEST(CriticalSection, OwnerReentersOthersWait) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  auto otherTry = [&cs]() -> DWORD {
    if (!TryEnterCriticalSection(&cs)) return 0;
    LeaveCriticalSection(&cs);
    return 1;
  };
  DWORD code = 9;
  HANDLE t = Spawn(otherTry);
  ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(code, 0u);  // held by us three times
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  t = Spawn(otherTry);
  ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(code, 0u);  // still held once
  LeaveCriticalSection(&cs);
  t = Spawn(otherTry);
  ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(code, 1u);
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long long counter = 0;  // guarded by cs only
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(Spawn([&]() -> DWORD {
      for (int r = 0; r < kRounds; ++r) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
      return 0;
    }));
  }
  for (HANDLE t : threads) Join(t);
  EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
  DeleteCriticalSection(&cs);
}

// ---- Stress ------------------------------------------------------------------------

// Setters release units on three semaphores while consumers wait-any on
// {stop, s0, s1, s2}. Every unit is taken exactly once: a lost wake-up hangs
// (the guard fails it), a wait that took more than the object it reported
// shows as a missing unit, one taken twice as an extra one.
TEST(Stress, WaitAnyAgainstSettersLosesAndDuplicatesNothing) {
  constexpr int kSems = 3;
  constexpr int kSetters = 3;
  constexpr int kConsumers = 4;
  constexpr int kPerSetter = 3000;  // units each setter releases on each semaphore
  constexpr long long kTotal = static_cast<long long>(kSems) * kSetters * kPerSetter;
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE drained = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE sems[kSems];
  for (HANDLE& s : sems) s = CreateSemaphoreA(nullptr, 0, kLongMax, nullptr);
  std::atomic<long long> taken[kSems] = {};
  std::atomic<long long> total{0};
  std::atomic<int> failures{0};

  std::vector<HANDLE> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.push_back(Spawn([&]() -> DWORD {
      HANDLE list[1 + kSems] = {stop, sems[0], sems[1], sems[2]};
      for (;;) {
        DWORD r = WaitForMultipleObjects(1 + kSems, list, FALSE, kGuardMs);
        if (r == WAIT_OBJECT_0) return 0;
        if (r < WAIT_OBJECT_0 + 1 || r > WAIT_OBJECT_0 + kSems) {
          ++failures;
          return 1;
        }
        ++taken[r - WAIT_OBJECT_0 - 1];
        if (++total == kTotal) SetEvent(drained);
      }
    }));
  }
  for (int s = 0; s < kSetters; ++s) {
    threads.push_back(Spawn([&, s]() -> DWORD {
      for (int i = 0; i < kPerSetter; ++i) {
        for (int k = 0; k < kSems; ++k) {
          // Vary the order between setters so every index races with the others.
          if (!ReleaseSemaphore(sems[(k + s) % kSems], 1, nullptr)) ++failures;
        }
      }
      return 0;
    }));
  }
  EXPECT_EQ(WaitForSingleObject(drained, kGuardMs * 3), WAIT_OBJECT_0);
  SetEvent(stop);
  for (HANDLE t : threads) Join(t);
  EXPECT_EQ(failures.load(), 0);
  for (int k = 0; k < kSems; ++k) {
    EXPECT_EQ(taken[k].load(), static_cast<long long>(kSetters) * kPerSetter) << "sem " << k;
    EXPECT_FALSE(Signalled(sems[k]));
    CloseHandle(sems[k]);
  }
  CloseHandle(stop);
  CloseHandle(drained);
}

// Ping-pong on auto-reset events: each set must reach the other side. A lost
// wake-up stalls the exchange until the guard fails it.
TEST(Stress, AutoEventPingPongNeverLosesASet) {
  constexpr int kRounds = 20000;
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> answered{0};
  HANDLE t = Spawn([&]() -> DWORD {
    HANDLE list[] = {stop, ping};
    while (WaitForMultipleObjects(2, list, FALSE, kGuardMs) == WAIT_OBJECT_0 + 1) {
      ++answered;
      SetEvent(pong);
    }
    return 0;
  });
  int round = 0;
  for (; round < kRounds; ++round) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, kGuardMs) != WAIT_OBJECT_0) break;
  }
  SetEvent(stop);
  Join(t);
  EXPECT_EQ(round, kRounds);
  EXPECT_EQ(answered.load(), kRounds);
  for (HANDLE h : {ping, pong, stop}) CloseHandle(h);
}

// Handles are created, waited on and closed from many threads at once.
TEST(Stress, ConcurrentCreateWaitCloseKeepsTheTableConsistent) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(Spawn([&]() -> DWORD {
      for (int r = 0; r < kRounds; ++r) {
        HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        HANDLE s = CreateSemaphoreA(nullptr, 1, 1, nullptr);
        HANDLE list[] = {e, s};
        if (WaitForMultipleObjects(2, list, TRUE, 0) != WAIT_OBJECT_0) ++failures;
        if (WaitForMultipleObjects(2, list, FALSE, 0) != WAIT_TIMEOUT) ++failures;
        if (!CloseHandle(e) || !CloseHandle(s)) ++failures;
        if (CloseHandle(e) || SetEvent(e)) ++failures;
      }
      return 0;
    }));
  }
  for (HANDLE t : threads) Join(t);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
