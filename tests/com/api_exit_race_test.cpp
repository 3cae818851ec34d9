// ZUL_Exit against host calls still running on the context: the exit stops
// the engine at once and never waits for them, a running call keeps only the
// context's memory (engine, sessions, key table) until it returns and finds
// the engine stopped, and the upgrade and network-test jobs leave their
// slots once. ASan (and the thread sanitizer build) watch every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/ctrl_file.h"
#include "device/net_test.h"
#include "device/upgrade_fw.h"
#include "platform/kernel.h"
#include "tests/com/api_fakes.h"

namespace {

constexpr DWORD kGuardMs = 10000;  // turns a hang into a failure

// A point inside a call where the test holds it: the call says it got there
// and waits until the test lets it go on.
class Gate {
 public:
  Gate()
      : m_reached(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        m_open(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Gate() {
    CloseHandle(m_reached);
    CloseHandle(m_open);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Inside the call; false when the test never opened it.
  bool Pass() {
    SetEvent(m_reached);
    return WaitForSingleObject(m_open, kGuardMs) == WAIT_OBJECT_0;
  }
  bool Reached() { return WaitForSingleObject(m_reached, kGuardMs) == WAIT_OBJECT_0; }
  void Open() { SetEvent(m_open); }
  void Reset() {
    ResetEvent(m_reached);
    ResetEvent(m_open);
  }

 private:
  HANDLE m_reached;
  HANDLE m_open;
};

// What a held call saw once it went on, and what became of the jobs.
struct Seen {
  std::mutex lock;
  std::vector<std::string> events;
  bool opened = false;
  bool engineStopped = false;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
};

Gate* g_gate = nullptr;
Seen* g_seen = nullptr;

bool Stopped(CDVRLive* engine) {
  return WaitForSingleObject(engine->StopEvent, 0) == WAIT_OBJECT_0;
}

// Held inside the call; then the context's memory must still be there.
void HoldAndLook(CZUL* zul) {
  g_seen->opened = g_gate->Pass();
  g_seen->engineStopped = Stopped(zul->m_pDVRLive);
  EXPECT_NE(zul->m_pCtrlFile->Device(0), nullptr) << "the key table is still there";
}

class CHeldUpgrade : public CUpgradeFw {
 public:
  explicit CHeldUpgrade(CZUL* owner, bool holdRun, bool holdStop)
      : CUpgradeFw(owner), m_bHoldRun(holdRun), m_bHoldStop(holdStop) {}
  ~CHeldUpgrade() override { g_seen->Add("upgrade deleted"); }
  BOOL Run(FwProps*) override {
    g_seen->Add("upgrade run");
    if (m_bHoldRun) HoldAndLook(m_pOwner);
    return 1;
  }
  BOOL Stop() override {
    g_seen->Add("upgrade stop");
    if (m_bHoldStop) HoldAndLook(m_pOwner);
    return 1;
  }

 private:
  bool m_bHoldRun;
  bool m_bHoldStop;
};

class CHeldNetTest : public CNetTest {
 public:
  CHeldNetTest(CZUL* owner, BYTE mode, bool hold) : CNetTest(owner, mode), m_bHold(hold) {}
  ~CHeldNetTest() override { g_seen->Add("test deleted"); }
  INT NetTestRun(const char*) override {
    g_seen->Add("test run");
    if (m_bHold) HoldAndLook(m_pOwner);
    return 1;
  }

 private:
  bool m_bHold;
};

class ExitRace : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    g_gate = &m_gate;
    g_seen = &m_seen;
    ZulSeams& seams = ZulApiSeams();
    seams.requestEX1 = [](CZUL* zul, MediaRecHolder* holder, const char*, RequestProps*, BYTE*,
                          DWORD*) {
      HoldAndLook(zul);
      // The session a running session's request works on is still whole.
      EXPECT_EQ(holder->m_pMediaDataRec->dwChannel, 1u);
      return 1;
    };
    seams.request = [](CZUL* zul, BYTE, const char*, RequestProps*, BYTE*, DWORD*) {
      HoldAndLook(zul);
      return 1;
    };
  }
  void TearDown() override {
    m_gate.Open();
    ApiTest::TearDown();
    g_gate = nullptr;
    g_seen = nullptr;
  }

  HRESULT Request(BYTE channel) {
    static char text[] = "http://h/cgi-bin/Machine.cgi?action=query";
    RequestProps props{};
    props.pchParam1 = text;
    return m_obj->ZUL_Request(channel, 0, reinterpret_cast<intptr_t>(&props), 0, 0);
  }

  Gate m_gate;
  Seen m_seen;
  FwProps m_fw{};
};

// ---- A call held inside its work while ZUL_Exit runs ----------------------------------

TEST_F(ExitRace, ExitStopsAtOnceAndARunningCallKeepsOnlyTheMemory) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<HRESULT()> call;
    HRESULT expected;
    std::vector<std::string> events;  // in order, job deletion after the call's end
  } cases[] = {
      {"ZUL_Request on a running session", [] {}, [this] { return Request(1); }, 1, {}},
      {"ZUL_Request on a connection of its own", [] {}, [this] { return Request(5); }, 1, {}},
      {"ZUL_ExtraControl opening two-way audio",
       [this] {
         CFakeSession* s = static_cast<CFakeSession*>(Engine()->m_LiveReaderList.GetAt(1));
         CDVRLive* engine = Engine();
         s->m_nOpenResult = 0;  // no capture device is started
         s->m_onOpen = [s, engine] {
           g_seen->opened = g_gate->Pass();
           g_seen->engineStopped = Stopped(engine);
           s->Rec()->bIsDisAudioOutFlag = 7;  // the record is still there
         };
       },
       [this] { return m_obj->ZUL_ExtraControl(1, 3, 1, 0, 0); },
       0,
       {}},
      {"ZUL_UpgradeFwRun starting its job",
       [] {
         ZulApiSeams().newUpgradeFw = [](CZUL* owner) -> CUpgradeFw* {
           return new CHeldUpgrade(owner, true, false);
         };
       },
       [this] { return m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&m_fw)); },
       0,
       // ZUL_Exit closed the job: a real one then never starts or was waited
       // for, so the call has nothing to stop.
       {"upgrade run", "upgrade deleted"}},
      {"ZUL_UpgradeFwStop",
       [this] {
         ZulApiSeams().newUpgradeFw = [](CZUL* owner) -> CUpgradeFw* {
           return new CHeldUpgrade(owner, false, true);
         };
         ASSERT_EQ(m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&m_fw)), 1);
       },
       [this] { return m_obj->ZUL_UpgradeFwStop(); },
       1,
       {"upgrade run", "upgrade stop", "upgrade deleted"}},
      {"ZUL_NetTestRun starting its test",
       [] {
         ZulApiSeams().newNetTest = [](CZUL* owner, BYTE mode) -> CNetTest* {
           return new CHeldNetTest(owner, mode, true);
         };
       },
       [this] { return m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=receive")); },
       0,
       {"test run", "test deleted"}},
  };
  const DWORD handles = PlatLiveHandleCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Initial();
    ASSERT_NE(Engine()->StartSession(1), nullptr);
    c.arrange();
    CTestEngine::s_destroyed = 0;
    CFakeSession::s_deleted = 0;
    m_seen.opened = m_seen.engineStopped = false;
    HRESULT result = 99;
    std::thread caller([&] { result = c.call(); });
    ASSERT_TRUE(m_gate.Reached());
    EXPECT_EQ(m_obj->ZUL_Exit(), 1) << "returns while the call runs";
    EXPECT_EQ(Impl()->m_pZul, nullptr);
    EXPECT_EQ(CTestEngine::s_destroyed.load(), 0) << "the engine's memory stays";
    EXPECT_EQ(CFakeSession::s_deleted.load(), 0) << "and so do its sessions";
    EXPECT_EQ(m_obj->ZUL_Initial(0), 1) << "the instance takes a new context meanwhile";
    EXPECT_EQ(m_obj->ZUL_Exit(), 1);
    m_gate.Open();
    caller.join();
    EXPECT_TRUE(m_seen.opened) << "ZUL_Exit did not wait for the call";
    EXPECT_TRUE(m_seen.engineStopped) << "the call finds the engine stopped";
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(CTestEngine::s_destroyed.load(), 2) << "memory goes with the call's end";
    EXPECT_EQ(CFakeSession::s_deleted.load(), 1) << "deleted once";
    EXPECT_EQ(m_seen.Events(), c.events);
    EXPECT_EQ(PlatLiveHandleCount(), handles);
    m_gate.Reset();
    m_seen.events.clear();
  }
}

// A call waiting for the list lock when ZUL_Exit runs ends at the stop,
// silently, long before its time-out; none of them holds the exit back.
TEST_F(ExitRace, CallsWaitingForTheListLockFindTheEngineStopped) {
  ZulTimings& timings = ZulApiSeams().timings;
  timings.dwStopLockMs = timings.dwAVControlLockMs = timings.dwExtraControlLockMs =
      timings.dwRequestLockMs = 60000;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  } cases[] = {
      {"ZUL_Stop", [this] { return m_obj->ZUL_Stop(1); }},
      {"ZUL_AVControl", [this] { return m_obj->ZUL_AVControl(1, 3); }},
      {"ZUL_ExtraControl", [this] { return m_obj->ZUL_ExtraControl(1, 0, 1, 0, 0); }},
      {"ZUL_Request", [this] { return Request(1); }},
  };
  Initial();
  ASSERT_NE(Engine()->StartSession(1), nullptr);
  HoldListLock();  // never given back: the calls can only end by the stop
  std::vector<HRESULT> results(sizeof cases / sizeof cases[0], 99);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = cases[i].call(); });
  }
  // Into their waits; a call that comes later finds no context, also 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_trace.Clear();
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  for (std::thread& t : callers) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], 0) << cases[i].what;
  EXPECT_EQ(m_trace.Text().find("Lock list error"), std::string::npos) << m_trace.Text();
  EXPECT_EQ(CTestEngine::s_destroyed.load(), 1);
  EXPECT_EQ(CFakeSession::s_deleted.load(), 1);
}

// ---- Jobs and ZUL_Exit ----------------------------------------------------------------

// A job thread that ends only once the engine has stopped and, with an end
// event, once the job was told to end: ZUL_Exit stops the engine first, then
// waits for the job.
class CThreadJob {
 public:
  static HANDLE Start(CZUL* owner, HANDLE ends, const char* name) {
    auto* self = new CThreadJob{Duplicate(owner->m_pDVRLive->StopEvent),
                                ends != nullptr ? Duplicate(ends) : nullptr, name};
    HANDLE thread = CreateThread(nullptr, 0, &CThreadJob::Main, self, 0, nullptr);
    if (thread == nullptr) delete self;
    return thread;
  }

 private:
  CThreadJob(HANDLE stop, HANDLE ends, const char* name)
      : m_stop(stop), m_ends(ends), m_name(name) {}
  static HANDLE Duplicate(HANDLE h) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
  }
  static DWORD Main(LPVOID param) {
    std::unique_ptr<CThreadJob> self(static_cast<CThreadJob*>(param));
    if (WaitForSingleObject(self->m_stop, kGuardMs) != WAIT_OBJECT_0)
      g_seen->Add("job wait failed");
    g_seen->Add(std::string(self->m_name) + " sees the stop");
    if (self->m_ends != nullptr) {
      if (WaitForSingleObject(self->m_ends, kGuardMs) != WAIT_OBJECT_0)
        g_seen->Add("job wait failed");
      CloseHandle(self->m_ends);
    } else {
      Sleep(50);  // still running when ZUL_Exit comes to wait for it
    }
    g_seen->Add(std::string(self->m_name) + " ends");
    CloseHandle(self->m_stop);
    return 0;
  }

  HANDLE m_stop;
  HANDLE m_ends;
  const char* m_name;
};

// An upload that runs on by itself: ZUL_Exit keeps the wait for it and
// tells it nothing.
class CThreadUpgrade : public CUpgradeFw {
 public:
  explicit CThreadUpgrade(CZUL* owner) : CUpgradeFw(owner) {}
  ~CThreadUpgrade() override { g_seen->Add("upgrade deleted"); }
  BOOL Run(FwProps*) override {
    m_hThread = CThreadJob::Start(m_pOwner, nullptr, "upgrade");
    return m_hThread != nullptr ? 1 : 0;
  }
};

class CThreadNetTest : public CNetTest {
 public:
  using CNetTest::CNetTest;
  ~CThreadNetTest() override { g_seen->Add("test deleted"); }
  // Close sets the close event, then waits for the thread.
  INT NetTestRun(const char*) override {
    m_hThread = CThreadJob::Start(m_pOwner, m_hCloseEvent, "test");
    return m_hThread != nullptr ? 1 : 0;
  }
};

TEST_F(ExitRace, ExitStopsTheEngineThenWaitsForRunningJobs) {
  ZulApiSeams().newUpgradeFw = [](CZUL* owner) -> CUpgradeFw* { return new CThreadUpgrade(owner); };
  ZulApiSeams().newNetTest = [](CZUL* owner, BYTE mode) -> CNetTest* {
    return new CThreadNetTest(owner, mode);
  };
  const DWORD handles = PlatLiveHandleCount();
  Initial();
  ASSERT_EQ(m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&m_fw)), 1);
  ASSERT_EQ(m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=transmit")), 1);
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  m_seen.Add("exit returned");
  // Each thread waits for the stop before it may end: had ZUL_Exit waited
  // for a job before stopping the engine, that wait would have failed (an
  // eighth event). Each job's thread has ended before the job is deleted,
  // all of it before ZUL_Exit returns.
  const std::vector<std::string> events = m_seen.Events();
  auto at = [&](const char* e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  ASSERT_EQ(events.size(), 7u) << ::testing::PrintToString(events);
  for (const char* job : {"upgrade", "test"}) {
    SCOPED_TRACE(job);
    const std::string name(job);
    EXPECT_LT(at((name + " sees the stop").c_str()), at((name + " ends").c_str()));
    EXPECT_LT(at((name + " ends").c_str()), at((name + " deleted").c_str()))
        << "joined, then deleted";
  }
  EXPECT_LT(at("test deleted"), at("upgrade deleted")) << "network tests first, then the upgrade";
  EXPECT_EQ(events.back(), "exit returned");
  EXPECT_EQ(CTestEngine::s_destroyed.load(), 1);
  EXPECT_EQ(PlatLiveHandleCount(), handles) << "threads and events closed";
}

// A job made while ZUL_Exit runs never enters a slot: it is deleted unrun
// and the call answers 0, so nothing starts on a context that has gone.
TEST_F(ExitRace, JobMadeWhileExitRunsIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<HRESULT()> call;
    std::vector<std::string> events;
  } cases[] = {
      {"ZUL_UpgradeFwRun",
       [] {
         ZulApiSeams().newUpgradeFw = [](CZUL* owner) -> CUpgradeFw* {
           g_seen->opened = g_gate->Pass();
           return new CHeldUpgrade(owner, false, false);
         };
       },
       [this] { return m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&m_fw)); },
       {"upgrade deleted"}},
      {"ZUL_NetTestRun",
       [] {
         ZulApiSeams().newNetTest = [](CZUL* owner, BYTE mode) -> CNetTest* {
           g_seen->opened = g_gate->Pass();
           return new CHeldNetTest(owner, mode, false);
         };
       },
       [this] { return m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=receive")); },
       {"test deleted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Initial();
    c.arrange();
    HRESULT result = 99;
    std::thread caller([&] { result = c.call(); });
    ASSERT_TRUE(m_gate.Reached());
    EXPECT_EQ(m_obj->ZUL_Exit(), 1);
    m_gate.Open();
    caller.join();
    EXPECT_TRUE(m_seen.opened);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_seen.Events(), c.events) << "never run";
    m_gate.Reset();
    m_seen.events.clear();
  }
}

// Fakes that count what the job slots did with them.
std::atomic<int> g_jobsMade{0};
std::atomic<int> g_jobsDeleted{0};

class CCountedUpgrade : public CUpgradeFw {
 public:
  explicit CCountedUpgrade(CZUL* owner) : CUpgradeFw(owner) { ++g_jobsMade; }
  ~CCountedUpgrade() override { ++g_jobsDeleted; }
  BOOL Run(FwProps*) override { return 1; }
  BOOL Stop() override { return 1; }
};

class CCountedNetTest : public CNetTest {
 public:
  CCountedNetTest(CZUL* owner, BYTE mode) : CNetTest(owner, mode) { ++g_jobsMade; }
  ~CCountedNetTest() override { ++g_jobsDeleted; }
  INT NetTestRun(const char*) override { return 1; }
};

void CountJobs() {
  g_jobsMade = 0;
  g_jobsDeleted = 0;
  ZulApiSeams().newUpgradeFw = [](CZUL* owner) -> CUpgradeFw* {
    return new CCountedUpgrade(owner);
  };
  ZulApiSeams().newNetTest = [](CZUL* owner, BYTE mode) -> CNetTest* {
    return new CCountedNetTest(owner, mode);
  };
}

// Every method, over and over on one thread while another runs ZUL_Exit:
// whichever wins, nothing is used after it was freed (ASan), every session
// and job is deleted exactly once, and no handle is left behind.
TEST_F(ExitRace, EachMethodRacesExit) {
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  } cases[] = {
      {"ZUL_Login",
       [this] {
         DWORD channel = 3;
         LoginProps props{};
         return m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                                 reinterpret_cast<intptr_t>(&props), 0, 0);
       }},
      {"ZUL_Run", [this] { return m_obj->ZUL_Run(2); }},
      {"ZUL_Stop", [this] { return m_obj->ZUL_Stop(1); }},
      {"ZUL_AVControl", [this] { return m_obj->ZUL_AVControl(1, 3); }},
      {"ZUL_ExtraControl", [this] { return m_obj->ZUL_ExtraControl(1, 4, 1, 0, 0); }},
      {"ZUL_Request", [this] { return Request(1); }},
      {"ZUL_UpgradeFwRun",
       [this] { return m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&m_fw)); }},
      {"ZUL_UpgradeFwStop", [this] { return m_obj->ZUL_UpgradeFwStop(); }},
      {"ZUL_NetTestRun",
       [this] { return m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=receive")); }},
  };
  ZulApiSeams().requestEX1 = [](CZUL*, MediaRecHolder*, const char*, RequestProps*, BYTE*, DWORD*) {
    return 1;
  };
  ZulApiSeams().request = [](CZUL*, BYTE, const char*, RequestProps*, BYTE*, DWORD*) { return 1; };
  ZulApiSeams().timings.dwRemoveWaitMs = 1;
  constexpr int kRounds = 40;
  const DWORD handles = PlatLiveHandleCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountJobs();
    CFakeSession::s_deleted = 0;
    CTestEngine::s_destroyed = 0;
    for (int round = 0; round < kRounds; ++round) {
      Initial();
      Engine()->m_bParkOnAdd = false;
      ASSERT_NE(Engine()->StartSession(1), nullptr);
      Engine()->m_pParkedSession[1] = NewFakeSession();
      if (round % 2 == 1) {
        ASSERT_EQ(m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&m_fw)), 1);
      }
      std::atomic<bool> exited{false};
      std::thread caller([&] {
        // On until the exit is seen, then once more on no context.
        while (!exited.load()) c.call();
        EXPECT_EQ(c.call(), 0) << "no context after ZUL_Exit";
      });
      // Let the calls run a while before the exit; the round decides how long.
      for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
      EXPECT_EQ(m_obj->ZUL_Exit(), 1);
      exited = true;
      caller.join();
    }
    EXPECT_EQ(CTestEngine::s_destroyed.load(), kRounds);
    EXPECT_EQ(CFakeSession::s_deleted.load(), 2 * kRounds) << "each session deleted once";
    EXPECT_EQ(g_jobsDeleted.load(), g_jobsMade.load()) << "each job deleted once";
    EXPECT_EQ(PlatLiveHandleCount(), handles);
  }
}

// Two host threads on the job methods at once, then ZUL_Exit: a job leaves
// its slot once, so none is deleted twice or left behind.
TEST_F(ExitRace, JobMethodsOnTwoThreadsDeleteEachJobOnce) {
  CountJobs();
  Initial();
  constexpr int kCalls = 300;
  auto work = [this](int seed) {
    for (int i = 0; i < kCalls; ++i) {
      switch ((i + seed) % 4) {
        case 0:
          m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&m_fw));
          break;
        case 1:
          m_obj->ZUL_UpgradeFwStop();
          break;
        case 2:
          m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=receive"));
          break;
        default:
          m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=loop"));
          break;
      }
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  EXPECT_GT(g_jobsMade.load(), 0);
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(g_jobsDeleted.load(), g_jobsMade.load());
}

}  // namespace
