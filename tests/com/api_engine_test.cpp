// The engine through the component: ZUL_Run hands the parked session to the
// engine's own Run (a test engine's Add parks stand-in sessions), the first
// Run starts the engine's threads and ZUL_Exit stops them at once, also past
// a thread held as by a stuck callback and from an engine thread itself; a
// reference held across ZUL_Exit keeps only the memory.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "live/dvr_live_seams.h"
#include "platform/kernel.h"
#include "tests/com/api_fakes.h"
#include "tests/live/test_util.h"

namespace {

constexpr DWORD kGuardMs = 10000;  // turns a hang into a failure

// The engine's own Run and threads; Add parks a stand-in session.
class CParkingEngine : public CDVRLive {
 public:
  static std::atomic<int> s_destroyed;
  CParkingEngine(CZUL* owner, DWORD flags) : CDVRLive(owner, flags) {}
  INT Add(DWORD* pChannel, LoginProps*, const CallbackBlock*) override {
    if (*pChannel < 1 || *pChannel > kDvrChannelCount) return 0;
    m_pParkedSession[*pChannel - 1] = NewFakeSession();
    return 1;
  }

 protected:
  ~CParkingEngine() override { ++s_destroyed; }
};
std::atomic<int> CParkingEngine::s_destroyed{0};

std::atomic<int> g_callbacks{0};
void CountFrame(int32_t, const void*, uintptr_t) { ++g_callbacks; }
void CountEvent(int32_t, int32_t, intptr_t, uintptr_t) { ++g_callbacks; }

class EngineApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The engine's threads run beside the calls; only failures reach this.
    ZulApiSeams().timings.dwInstanceLockMs = kGuardMs;
    ZulApiSeams().newEngine = [this](CZUL* owner, DWORD flags) -> CDVRLive* {
      m_engine = new CParkingEngine(owner, flags);
      return m_engine;
    };
    DvrResetApiSeams();
    CParkingEngine::s_destroyed = 0;
    g_callbacks = 0;
    m_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_before = PlatLiveHandleCount();
  }
  void TearDown() override {
    SetEvent(m_release);
    ApiTest::TearDown();
    EXPECT_TRUE(WaitUntil([&] { return m_holding == 0; }));
    DvrResetApiSeams();
    CloseHandle(m_release);
  }

  void InitialWithCallbacks(DWORD flags = 0) {
    SyscbProps props{};
    props.Live_GetBitsImage = CountFrame;
    props.Live_GetRawAudio = CountFrame;
    props.Live_GetRawImage = CountFrame;
    props.SysCallback = CountEvent;
    props.dwFlags = flags;
    ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&props)), 1);
    ASSERT_NE(m_engine, nullptr);
  }
  bool Login(DWORD channel) {
    LoginProps props{};
    return m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                            reinterpret_cast<intptr_t>(&props), 0, 0) == 1;
  }
  // Engine threads (by hold slot: 0 receive, 1..4 compose, 5 audio) in
  // `held` wait in the hold point until m_release is set.
  void HoldThreads(std::array<bool, 6> held, std::function<void(int slot)> onArrive = nullptr) {
    DvrApiSeams().hold = [this, held, onArrive](CDVRLive* engine, DvrThread thread, int index) {
      const int slot = thread == DvrThread::kReceive   ? 0
                       : thread == DvrThread::kCompose ? 1 + index
                                                       : 5;
      if (onArrive) onArrive(slot);
      if (held[slot]) {
        ++m_holding;
        WaitForSingleObject(m_release, 30000);
        m_stoppedAfterHold = engine->Stopping();
        --m_holding;
      }
      return true;
    };
  }

  CDVRLive* m_engine = nullptr;
  HANDLE m_release = nullptr;
  DWORD m_before = 0;
  std::atomic<int> m_holding{0};
  std::atomic<bool> m_stoppedAfterHold{false};
};

TEST_F(EngineApi, TheFirstRunStartsTheEnginesThreadsAndExitEndsThemAll) {
  InitialWithCallbacks();
  ASSERT_TRUE(Login(3));
  EXPECT_EQ(m_obj->ZUL_Run(3), 1);
  EXPECT_EQ(m_engine->m_pParkedSession[2], nullptr);
  EXPECT_NE(m_engine->m_LiveReaderList.GetAt(3), nullptr);
  EXPECT_NE(m_engine->m_hDVRLiveAP_Thread, nullptr);
  EXPECT_NE(m_engine->m_hDVRAudioComposeAP_Thread, nullptr);
  for (HANDLE h : m_engine->m_hDVRComposeAP_Thread) EXPECT_NE(h, nullptr);

  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(CParkingEngine::s_destroyed, 1) << "no thread held the memory";
  EXPECT_EQ(CFakeSession::s_deleted, 1);
  EXPECT_EQ(Occurrences(m_trace.Text(), "Wait StopEvent ok"), 6) << m_trace.Text();
  EXPECT_EQ(Occurrences(m_trace.Text(), "is exit with code 31"), 0);
  EXPECT_EQ(PlatLiveHandleCount(), m_before);
  EXPECT_EQ(g_callbacks, 0);
}

TEST_F(EngineApi, ARunThatTheEngineRefusesDeletesTheParkedSessionOnce) {
  DvrApiSeams().timings.dwListLockMs = 30;
  InitialWithCallbacks(1);
  ASSERT_TRUE(Login(3));
  ASSERT_EQ(m_obj->ZUL_Run(3), 1);
  LiveReader* running = m_engine->m_LiveReaderList.GetAt(3);

  ASSERT_TRUE(Login(3));
  EXPECT_EQ(m_obj->ZUL_Run(3), 0) << "the channel's slot is taken";
  EXPECT_EQ(CFakeSession::s_deleted, 1);
  EXPECT_EQ(m_engine->m_pParkedSession[2], nullptr);
  EXPECT_EQ(m_engine->m_LiveReaderList.GetAt(3), running);

  ASSERT_TRUE(Login(4));
  ASSERT_EQ(WaitForSingleObject(m_engine->m_hLockListEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(m_obj->ZUL_Run(4), 0);
  SetEvent(m_engine->m_hLockListEvent);
  EXPECT_NE(m_trace.Text().find("CH4: Run() Lock list error. \n"), std::string::npos);
  EXPECT_EQ(CFakeSession::s_deleted, 2);
  EXPECT_EQ(m_engine->m_pParkedSession[3], nullptr);

  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(CFakeSession::s_deleted, 3);
  EXPECT_EQ(PlatLiveHandleCount(), m_before);
}

TEST_F(EngineApi, AnEngineWithAPartNotMadeRefusesRun) {
  DvrApiSeams().fail = [](DvrPart part) { return part == DvrPart::kSemaphore; };
  InitialWithCallbacks();
  ASSERT_TRUE(Login(2));
  EXPECT_EQ(m_obj->ZUL_Run(2), 0);
  EXPECT_EQ(CFakeSession::s_deleted, 1);
  EXPECT_EQ(m_engine->m_hDVRLiveAP_Thread, nullptr);
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(PlatLiveHandleCount(), m_before);
}

// A compose thread stuck in the hold point: ZUL_Exit gives it the shortened
// bound, traces it and returns; the thread keeps the memory until it goes
// on, then ends at its wait and frees the engine. No callback is made.
TEST_F(EngineApi, ExitReturnsPastAHeldThreadWhichFreesTheEngineOnceReleased) {
  DvrApiSeams().timings.dwThreadEndMs = 50;
  HoldThreads({false, false, false, true, false, false});  // compose thread 2
  InitialWithCallbacks();
  ASSERT_TRUE(Login(1));
  ASSERT_EQ(m_obj->ZUL_Run(1), 1);
  ASSERT_TRUE(WaitUntil([&] { return m_holding == 1; }));
  const DWORD heldId = m_engine->m_dwDVRComposeAP_ThreadId[2];

  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  const std::string text = m_trace.Text();
  EXPECT_EQ(Occurrences(text, "is exit with code 31"), 1) << text;
  EXPECT_NE(text.find("m_hDVRComposeAP_Thread 0x"), std::string::npos);
  EXPECT_NE(text.find(" id:" + std::to_string(heldId) + " is exit with code 31"),
            std::string::npos);
  EXPECT_EQ(Occurrences(text, "Wait StopEvent ok"), 5) << "the others ended";
  EXPECT_EQ(CParkingEngine::s_destroyed, 0);
  EXPECT_EQ(CFakeSession::s_deleted, 0) << "the held thread keeps the sessions' memory";

  SetEvent(m_release);
  ASSERT_TRUE(WaitUntil([&] { return CParkingEngine::s_destroyed == 1; }));
  EXPECT_TRUE(m_stoppedAfterHold) << "the thread went on after the stop";
  EXPECT_TRUE(WaitUntil([&] { return CFakeSession::s_deleted == 1; }));
  EXPECT_EQ(Occurrences(m_trace.Text(), "ComposeProcess2 Wait StopEvent ok"), 1);
  EXPECT_EQ(g_callbacks, 0);
  ASSERT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == m_before; }));
}

// ZUL_Exit called on the receive thread, as from an event callback: it
// returns, the stop does not wait for its own thread, and the engine goes
// when that thread ends.
TEST_F(EngineApi, ExitFromAnEngineThreadReturns) {
  HANDLE runReturned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HRESULT> exitResult{-1};
  HoldThreads({}, [&](int slot) {
    if (slot != 0) return;
    // The host's callback comes once ZUL_Run has returned.
    if (WaitForSingleObject(runReturned, kGuardMs) != WAIT_OBJECT_0) return;
    exitResult = m_obj->ZUL_Exit();
  });
  InitialWithCallbacks();
  ASSERT_TRUE(Login(1));
  ASSERT_EQ(m_obj->ZUL_Run(1), 1);
  SetEvent(runReturned);
  ASSERT_TRUE(WaitUntil([&] { return exitResult != -1; }));
  EXPECT_EQ(exitResult, 1);
  ASSERT_TRUE(WaitUntil([&] { return CParkingEngine::s_destroyed == 1; }));
  // The counted destructor runs before the engine's own, which deletes the
  // sessions: on the receive thread, maybe still a moment later.
  EXPECT_TRUE(WaitUntil([&] { return CFakeSession::s_deleted == 1; }));
  EXPECT_EQ(Occurrences(m_trace.Text(), "is exit with code 31"), 0) << m_trace.Text();
  EXPECT_EQ(Occurrences(m_trace.Text(), "Fn_DVRLiveAP_Thread Wait StopEvent ok"), 1);
  CloseHandle(runReturned);
  ASSERT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == m_before; }));
}

TEST_F(EngineApi, AReferenceHeldAcrossExitDelaysNothingAndTheSessionsGoAtItsRelease) {
  InitialWithCallbacks();
  ASSERT_TRUE(Login(5));
  ASSERT_EQ(m_obj->ZUL_Run(5), 1);
  CDVRLive* engine = m_engine;
  engine->AddRef();
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(engine->m_hDVRLiveAP_Thread, nullptr) << "stopped at once";
  EXPECT_EQ(Occurrences(m_trace.Text(), "Wait StopEvent ok"), 6);
  EXPECT_EQ(CParkingEngine::s_destroyed, 0);
  EXPECT_EQ(CFakeSession::s_deleted, 0);

  LiveReader* late = NewFakeSession();
  LiveReader* handed = late;
  EXPECT_EQ(engine->Run(6, &handed), 0) << "a stopped engine takes nothing";
  EXPECT_EQ(handed, late);
  delete late;
  EXPECT_EQ(engine->StartThreads(), 0);

  engine->Release();
  EXPECT_EQ(CParkingEngine::s_destroyed, 1);
  EXPECT_EQ(CFakeSession::s_deleted, 2);
  EXPECT_EQ(PlatLiveHandleCount(), m_before);
}

}  // namespace
