// The context and a channel's life through the object's vtable: ZUL_Initial,
// ZUL_Login, ZUL_Run, ZUL_Stop and ZUL_Exit against the test engine, with
// short lock time-outs and locks held by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "com/login_defaults.h"
#include "platform/kernel.h"
#include "platform/winsock.h"
#include "tests/com/api_fakes.h"

namespace {

// The bodies are empty because the tests only compare the addresses. Two functions share one
// signature, so an assertion can tell which record a callback pointer came from.
void HostCallbackA(int32_t, const void*, uintptr_t) {}
void HostCallbackB(int32_t, const void*, uintptr_t) {}
void HostEventA(int32_t, int32_t, intptr_t, uintptr_t) {}

// A template, because it compares a SyscbProps with a CallbackBlock as well as two blocks. It
// leaves out dwFlags, so the tests that care about the flags check them separately.
template <typename A, typename B>
bool SameBlock(const A& a, const B& b) {
  return a.Live_GetBitsImage == b.Live_GetBitsImage && a.Live_GetRawAudio == b.Live_GetRawAudio &&
         a.Live_GetRawImage == b.Live_GetRawImage && a.SysCallback == b.SysCallback &&
         a.dwUser == b.dwUser;
}

// Polls until pred holds; a failure guard only.
template <typename Pred>
bool WaitUntil(Pred pred) {
  // The predicate is tried before the clock is read, so a condition that already holds returns
  // without a sleep. Later predicates take and release a lock on every try, so they must leave it
  // as they found it when they answer false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using Lifecycle = ApiTest;

// ---- ZUL_Initial and ZUL_Exit --------------------------------------------------------

TEST_F(Lifecycle, InitialTwiceKeepsTheFirstContext) {
  // The two records differ in callback and user value, so whatever is in force after the second
  // call shows which record was used.
  SyscbProps first{};
  first.Live_GetRawImage = HostCallbackA;
  first.dwUser = 11;
  first.dwFlags = 1;
  ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&first)), 1);
  CZUL* zul = Impl()->m_pZul;
  ASSERT_NE(zul, nullptr);
  SyscbProps second{};
  second.Live_GetRawImage = HostCallbackB;
  second.dwUser = 22;
  // The second call is refused with 0, and the pointer comparison below shows that the context was
  // not replaced by an equal one.
  EXPECT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&second)), 0);
  EXPECT_EQ(Impl()->m_pZul, zul);
  EXPECT_EQ(g_engines.size(), 1u) << "no second engine";
  EXPECT_EQ(zul->m_pDVRLive, Engine());
  EXPECT_EQ(zul->m_SyscbProps.dwUser, 11u);
  EXPECT_EQ(Engine()->m_CallbackBlock.Live_GetRawImage, &HostCallbackA);
  // The lock is an event used as a mutex. A zero-length wait that succeeds proves it was free but
  // also takes it, so the SetEvent that follows must hand it back or the next call would time out.
  EXPECT_EQ(WaitForSingleObject(Impl()->m_hDllFunLockEvent, 0), WAIT_OBJECT_0) << "released";
  SetEvent(Impl()->m_hDllFunLockEvent);
}

TEST_F(Lifecycle, InitialHandsFlagsAndCallbacksOn) {
  struct Case {
    const char* what;
    bool withRecord;
    // Bit 0 becomes oneCompose and the rest of the low byte, shifted down by one, becomes the
    // worker count. 0xFF gives 1 and 0xFF >> 1 = 127; 0xFFFFFF06 gives 0 and 0x06 >> 1 = 3, while
    // the engine's m_dwFlags still keeps the full value.
    DWORD flags;
    BOOL oneCompose;
    DWORD workers;
  } cases[] = {
      {"no record", false, 0, 0, 0},
      {"flags 0", true, 0, 0, 0},
      {"flags 1", true, 1, 1, 0},
      {"flags 0xFF", true, 0xFF, 1, 127},
      {"high bits ignored", true, 0xFFFFFF06, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyscbProps props{};
    props.Live_GetBitsImage = HostCallbackA;
    props.Live_GetRawAudio = HostCallbackB;
    props.Live_GetRawImage = HostCallbackA;
    props.SysCallback = HostEventA;
    props.dwUser = 0x1234;
    props.dwFlags = c.flags;
    // A zero address stands for no record. The flags of that case are 0 as well, so the same
    // expectations serve both branches.
    ASSERT_EQ(m_obj->ZUL_Initial(c.withRecord ? reinterpret_cast<intptr_t>(&props) : 0), 1);
    CTestEngine* engine = Engine();
    EXPECT_EQ(engine->m_dwFlags, c.flags);
    EXPECT_EQ(engine->m_bOneCompose, c.oneCompose);
    EXPECT_EQ(engine->m_dwWorkerCount, c.workers);
    EXPECT_EQ(engine->m_bThreadPool, c.workers != 0 ? 1 : 0);
    const CallbackBlock& cb = engine->m_CallbackBlock;
    // These references point into the engine and the context, so they may only be used before the
    // ZUL_Exit that closes each round.
    const SyscbProps& copy = Impl()->m_pZul->m_SyscbProps;
    if (c.withRecord) {
      EXPECT_TRUE(SameBlock(copy, props));
      EXPECT_EQ(copy.dwFlags, c.flags) << "the context keeps all six";
      EXPECT_EQ(cb.Live_GetBitsImage, &HostCallbackA);
      EXPECT_EQ(cb.Live_GetRawAudio, &HostCallbackB);
      EXPECT_EQ(cb.SysCallback, &HostEventA);
      EXPECT_EQ(cb.dwUser, 0x1234u);
    } else {
      EXPECT_TRUE(SameBlock(copy, CallbackBlock{}));
      EXPECT_EQ(copy.dwFlags, 0u);
      EXPECT_TRUE(SameBlock(cb, CallbackBlock{})) << "no callback set";
    }
    EXPECT_NE(Impl()->m_pZul->m_pCtrlFile, nullptr) << "the key table comes with the context";
    // Each round must drop its context, because a further ZUL_Initial on a living one returns 0
    // and would fail the next case.
    ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  }
}

TEST_F(Lifecycle, FailedSocketStartLeavesNoContextAndTheNextInitialSucceeds) {
  // The failure applies to one start-up only, which is why the last ZUL_Initial in this test can
  // succeed with nothing being reset.
  PlatWsaFailNextStartup(WSASYSNOTREADY);
  EXPECT_EQ(m_obj->ZUL_Initial(0), 0);
  EXPECT_EQ(Impl()->m_pZul, nullptr) << "no half-made context";
  // An empty list means that no engine was constructed at all, as entries outlast ZUL_Exit.
  EXPECT_TRUE(g_engines.empty());
  EXPECT_EQ(WaitForSingleObject(Impl()->m_hDllFunLockEvent, 0), WAIT_OBJECT_0) << "released";
  SetEvent(Impl()->m_hDllFunLockEvent);
  // Later methods find no context rather than a context without engine.
  EXPECT_EQ(m_obj->ZUL_Stop(1), 0);
  EXPECT_EQ(m_obj->ZUL_AVControl(1, 3), 0);
  EXPECT_EQ(m_obj->ZUL_Exit(), 0);
  EXPECT_EQ(m_obj->ZUL_Initial(0), 1);
  EXPECT_NE(Impl()->m_pZul, nullptr);
}

// The steps share one object and each relies on the state left by the one before, so their order
// is part of the test. The lambdas capture nothing, which lets them convert to plain function
// pointers.
TEST_F(Lifecycle, CallingOrderTable) {
  struct Step {
    const char* what;
    HRESULT (*call)(IIZUL_COM*);
    HRESULT expected;
  } steps[] = {
      {"ZUL_Exit without a context", [](IIZUL_COM* o) { return o->ZUL_Exit(); }, 0},
      {"ZUL_Run without a context", [](IIZUL_COM* o) { return o->ZUL_Run(1); }, 0},
      {"ZUL_Initial", [](IIZUL_COM* o) { return o->ZUL_Initial(0); }, 1},
      {"ZUL_Exit", [](IIZUL_COM* o) { return o->ZUL_Exit(); }, 1},
      {"ZUL_Run after ZUL_Exit", [](IIZUL_COM* o) { return o->ZUL_Run(1); }, 0},
      {"ZUL_Exit again", [](IIZUL_COM* o) { return o->ZUL_Exit(); }, 0},
      {"ZUL_Initial after ZUL_Exit", [](IIZUL_COM* o) { return o->ZUL_Initial(0); }, 1},
  };
  for (const auto& s : steps) EXPECT_EQ(s.call(m_obj), s.expected) << s.what;
  // One entry for each of the two successful ZUL_Initial calls: the exit between them does not
  // shrink the list, and the refused steps add nothing.
  EXPECT_EQ(g_engines.size(), 2u);
}

TEST_F(Lifecycle, ContextHoldsTheModuleEvenAfterRelease) {
  Initial();
  // The context pointer has to be fetched now, since the object through which it is reached is
  // gone after the final Release.
  CZUL* zul = Impl()->m_pZul;
  EXPECT_EQ(m_obj->Release(), 0u);
  // Release returned 0, so the pointer is cleared to keep anything from reaching the destroyed
  // object through it.
  m_obj = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the context lives on";
  // Exit comes first because the Release after it gives up the context's reference, and with that
  // its hold on the module.
  zul->Exit();  // what ZUL_Exit would have done
  zul->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(Lifecycle, ExitDeletesRunningAndParkedSessionsAndLeavesNoHandle) {
  // Counted before ZUL_Initial, so the handles of the context, the engine and all three sessions
  // must be closed again for the final comparison to hold.
  const DWORD before = PlatLiveHandleCount();
  Initial();
  ASSERT_NE(Engine()->StartSession(1), nullptr);
  ASSERT_NE(Engine()->StartSession(7), nullptr);
  DWORD channel = 3;
  LoginProps props{};
  ASSERT_EQ(m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                             reinterpret_cast<intptr_t>(&props), 0, 0),
            1);
  // Parked sessions are indexed from zero, so channel 3 is in slot 2. Together with running
  // channels 1 and 7 this makes the three deletions expected below.
  ASSERT_NE(Engine()->m_pParkedSession[2], nullptr);
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(CFakeSession::s_deleted.load(), 3);
  EXPECT_EQ(PlatLiveHandleCount(), before);
}

// ---- The instance lock ---------------------------------------------------------------

TEST_F(Lifecycle, InstanceLockHeldElsewhereTimesOutAndIsNeverReleasedByTheLoser) {
  Initial();
  DWORD channel = 7;
  LoginProps props{};
  // Slot 4 belongs to channel 5, the one ZUL_Run is called with. With a session waiting there, a
  // result of 0 can only come from the lock and not from an empty slot.
  Engine()->m_pParkedSession[4] = NewFakeSession();
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    const char* trace;  // after "???#<line>"
  } cases[] = {
      {"ZUL_Initial", [&] { return m_obj->ZUL_Initial(0); },
       " ZUL: Wait hDllFunLockEvent, TimeOut. \n"},
      {"ZUL_Login",
       [&] {
         return m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                                 reinterpret_cast<intptr_t>(&props), 0, 0);
       },
       " ZUL CH7: Wait hDllFunLockEvent, TimeOut. \n"},
      {"ZUL_Run", [&] { return m_obj->ZUL_Run(5); },
       " ZUL CH5: Wait hDllFunLockEvent, TimeOut. \n"},
      {"ZUL_Exit", [&] { return m_obj->ZUL_Exit(); }, " ZUL: Wait hDllFunLockEvent, TimeOut. \n"},
  };
  HANDLE lock = Impl()->m_hDllFunLockEvent;
  // An event has no owning thread, so the test can hold it and still see a call made on this same
  // thread time out.
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0) << "the test holds the lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_trace.Clear();
    EXPECT_EQ(c.call(), 0);
    EXPECT_TRUE(HasTraceLine(m_trace.Text(), "???#", c.trace)) << m_trace.Text();
    // If a call that timed out had set the event on its way out, this wait would succeed. The
    // time-out also shows that the lock is still held for the next case.
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_TIMEOUT) << "still held";
  }
  SetEvent(lock);
  EXPECT_EQ(Engine()->m_nAddCalls, 0);
  EXPECT_EQ(Engine()->m_nRunCalls, 0);
  ASSERT_NE(Engine()->m_pParkedSession[4], nullptr) << "the parked session stays parked";
  EXPECT_EQ(CFakeSession::s_deleted.load(), 0);
  EXPECT_NE(Impl()->m_pZul, nullptr);
  // With the lock free again the same call succeeds, so the earlier refusals left the context and
  // its parked session usable.
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(CFakeSession::s_deleted.load(), 1) << "deleted once, by ZUL_Exit";
}

// Unlike a time-out, a failed wait is traced without a channel number, so one expected text serves
// ZUL_Login and ZUL_Run as well as the other two.
TEST_F(Lifecycle, InstanceLockWaitFailureIsTracedAndReturnsZero) {
  Initial();
  DWORD channel = 7;
  LoginProps props{};
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  } cases[] = {
      {"ZUL_Initial", [&] { return m_obj->ZUL_Initial(0); }},
      {"ZUL_Login",
       [&] {
         return m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                                 reinterpret_cast<intptr_t>(&props), 0, 0);
       }},
      {"ZUL_Run", [&] { return m_obj->ZUL_Run(5); }},
      {"ZUL_Exit", [&] { return m_obj->ZUL_Exit(); }},
  };
  // A lock whose handle is gone: every wait on it fails at once.
  HANDLE lock = Impl()->m_hDllFunLockEvent;
  ASSERT_TRUE(CloseHandle(lock));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_trace.Clear();
    EXPECT_EQ(c.call(), 0);
    EXPECT_TRUE(HasTraceLine(m_trace.Text(), "???#", " ZUL: Wait hDllFunLockEvent, Failed. \n"))
        << m_trace.Text();
  }
  EXPECT_EQ(Engine()->m_nAddCalls, 0);
  // ZUL_Exit is the last of the four calls, and without the lock it too must leave the context in
  // place.
  EXPECT_NE(Impl()->m_pZul, nullptr);
  // Puts a working lock back before the test ends. It is auto-reset and starts signalled, meaning
  // free, so that one successful wait takes it.
  Impl()->m_hDllFunLockEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
}

// ---- ZUL_Login ---------------------------------------------------------------------------

TEST_F(Lifecycle, LoginCallbackBlockStaysInForceUntilReplaced) {
  SyscbProps sys{};
  sys.Live_GetRawImage = HostCallbackA;
  sys.dwUser = 1;
  ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
  // The block expected while no login has brought its own: the callback and user value from the
  // ZUL_Initial record, with the other fields null.
  CallbackBlock fromInitial{};
  fromInitial.Live_GetRawImage = HostCallbackA;
  fromInitial.dwUser = 1;
  CallbackBlock given{};
  given.Live_GetBitsImage = HostCallbackB;
  given.Live_GetRawAudio = HostCallbackA;
  given.Live_GetRawImage = HostCallbackB;
  given.SysCallback = HostEventA;
  given.dwUser = 0xABCDEF;
  // A null block means no change. The first login sees the ZUL_Initial values, the second installs
  // the given block, and the third passes null and must still see the given block, not the first
  // one.
  struct Step {
    const CallbackBlock* block;
    const CallbackBlock* seen;
  } steps[] = {{nullptr, &fromInitial}, {&given, &given}, {nullptr, &given}};
  // The three logins use the same channel, and this test looks only at the callbacks, so no parked
  // session is wanted between them.
  Engine()->m_bParkOnAdd = false;
  for (const auto& s : steps) {
    DWORD channel = 2;
    LoginProps props{};
    EXPECT_EQ(
        m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel), reinterpret_cast<intptr_t>(&props),
                         0, reinterpret_cast<intptr_t>(s.block)),
        1);
    EXPECT_TRUE(SameBlock(Engine()->m_AddCallbacks, *s.seen));
    // Equal contents alone would also fit the host's pointer being passed through. The address
    // shows that the engine works from its own copy.
    EXPECT_EQ(Engine()->m_pAddCallbacks, &Engine()->m_CallbackBlock) << "the engine's own block";
  }
  EXPECT_EQ(Engine()->m_nAddCalls, 3);
}

TEST_F(Lifecycle, LoginFillsEmptyFieldsFromTheDefaultsAndReturnsAddsResult) {
  Initial();
  LoginProps zeroed{};
  LoginProps given{};
  ZulSetRecordText(given.chHost, "10.1.2.3");
  given.wWebPort = 81;
  given.wWebServer = 30;
  given.dwFrameRate = 5;
  given.bStreamMode = 2;
  // The third case shows that filling the defaults does not depend on the connect: the result is
  // 0, yet the record carries the same values as in the first case.
  struct Case {
    const char* what;
    LoginProps props;
    INT addResult;
    const char* host;
    WORD port;
    SHORT type;
    DWORD fps;
  } cases[] = {
      {"zeroed record", zeroed, 1, "127.0.0.1", 80, -2, 30},
      {"given fields stay", given, 1, "10.1.2.3", 81, 30, 5},
      {"a refused connect", zeroed, 0, "127.0.0.1", 80, -2, 30},
  };
  // Taken by non-const reference because ZUL_Login writes the defaults into the caller's record,
  // and the memcmp below needs that altered record.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine()->m_nAddResult = c.addResult;
    DWORD channel = 4;
    EXPECT_EQ(m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                               reinterpret_cast<intptr_t>(&c.props), 0, 0),
              c.addResult);
    const LoginProps& seen = Engine()->m_AddProps;
    EXPECT_EQ(Engine()->m_dwAddChannel, 4u);
    EXPECT_EQ(ZulRecordText(seen.chHost), c.host);
    EXPECT_EQ(seen.wWebPort, c.port);
    EXPECT_EQ(seen.wWebServer, c.type);
    EXPECT_EQ(seen.dwFrameRate, c.fps);
    // Comparing the whole record also covers fields without an expectation of their own, such as
    // the bStreamMode set above.
    EXPECT_EQ(memcmp(&seen, &c.props, sizeof seen), 0) << "filled in the host's record";
    // Channel 4 parks in slot 3. Emptying it gives the next login a free slot, and deleting a null
    // pointer does nothing if no session was parked.
    delete Engine()->m_pParkedSession[3];
    Engine()->m_pParkedSession[3] = nullptr;
  }
}

TEST_F(Lifecycle, LoginRefusesNullAddressesAndAMissingContext) {
  DWORD channel = 1;
  LoginProps props;
  // With a recognisable pattern in the record, a refused call that stored some other value in it
  // would show in the final memcmp.
  memset(&props, 0x5A, sizeof props);
  const LoginProps before = props;
  const intptr_t ch = reinterpret_cast<intptr_t>(&channel);
  const intptr_t rec = reinterpret_cast<intptr_t>(&props);
  // Both addresses are valid here, so only the absent context can cause the 0. This has to run
  // before Initial().
  EXPECT_EQ(m_obj->ZUL_Login(ch, rec, 0, 0), 0) << "no context";
  Initial();
  struct Case {
    intptr_t p1, p2;
  } cases[] = {{0, rec}, {ch, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(m_obj->ZUL_Login(c.p1, c.p2, 0, 0), 0);
  EXPECT_EQ(Engine()->m_nAddCalls, 0);
  EXPECT_EQ(memcmp(&props, &before, sizeof props), 0) << "nothing touched";
}

// ---- ZUL_Run -------------------------------------------------------------------------------

TEST_F(Lifecycle, RunTable) {
  // Channels 0 and 33 must be refused before the engine is asked, hence runCalls 0. In the last
  // two rows the engine is asked once, and its answer decides whether the session is listed or
  // deleted.
  struct Case {
    const char* what;
    BYTE channel;
    bool parked;
    BOOL runResult;
    HRESULT expected;
    int runCalls;
    int deleted;
    bool listed;
  } cases[] = {
      {"channel 0", 0, false, 1, 0, 0, 0, false},
      {"channel 33", 33, false, 1, 0, 0, 0, false},
      {"nothing parked", 6, false, 1, 0, 0, 0, false},
      {"handed to the engine", 6, true, 1, 1, 1, 0, true},
      {"the engine refuses", 6, true, 0, 0, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Initial();
    CTestEngine* engine = Engine();
    // The counter is static and carries over from case to case, so it is reset before each one.
    CFakeSession::s_deleted = 0;
    if (c.parked) engine->m_pParkedSession[5] = NewFakeSession();
    engine->m_nRunResult = c.runResult;
    EXPECT_EQ(m_obj->ZUL_Run(c.channel), c.expected);
    EXPECT_EQ(engine->m_nRunCalls, c.runCalls);
    EXPECT_EQ(CFakeSession::s_deleted.load(), c.deleted);
    // The slot must be empty whether the engine took the session or not. A pointer left there
    // would have ZUL_Exit delete the session a second time.
    EXPECT_EQ(engine->m_pParkedSession[5], nullptr) << "the slot is clear";
    EXPECT_EQ(engine->m_LiveReaderList.GetAt(6) != nullptr, c.listed);
    EXPECT_EQ(WaitForSingleObject(Impl()->m_hDllFunLockEvent, 0), WAIT_OBJECT_0) << "released";
    SetEvent(Impl()->m_hDllFunLockEvent);
    ASSERT_EQ(m_obj->ZUL_Exit(), 1);
    // The total after ZUL_Exit is the same for both parked cases: a refused session was already
    // deleted during ZUL_Run, and an accepted one is deleted from the list now.
    EXPECT_EQ(CFakeSession::s_deleted.load(), c.parked ? 1 : 0) << "each session deleted once";
  }
}

TEST_F(Lifecycle, LoginThenRunMovesTheParkedSessionIntoTheList) {
  Initial();
  DWORD channel = 9;
  LoginProps props{};
  ASSERT_EQ(m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                             reinterpret_cast<intptr_t>(&props), 0, 0),
            1);
  // Saved before ZUL_Run clears the slot, so that the list entry can be shown to be the very same
  // object. The list is looked up by channel number, 9, while the slot index is 8.
  LiveReader* parked = Engine()->m_pParkedSession[8];
  ASSERT_NE(parked, nullptr);
  EXPECT_EQ(m_obj->ZUL_Run(9), 1);
  EXPECT_EQ(Engine()->m_LiveReaderList.GetAt(9), parked);
  EXPECT_EQ(m_obj->ZUL_Run(9), 0) << "nothing parked any more";
}

// ---- ZUL_Stop -------------------------------------------------------------------------------

TEST_F(Lifecycle, StopWithoutContextTracesZeroValues) {
  EXPECT_EQ(m_obj->ZUL_Stop(3), 0);
  const std::string text = m_trace.Text();
  EXPECT_NE(text.find("ZUL CH3: Stop in. \n"), std::string::npos) << text;
  // With no context there is no engine address to print, so the value in the trace is 0x0.
  EXPECT_TRUE(HasTraceLine(text, "???#", " ZUL_Stop(LOG0-0x0): called. \n")) << text;
  Initial();
  ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(m_obj->ZUL_Stop(3), 0) << "after ZUL_Exit";
}

TEST_F(Lifecycle, StopTableLeavesNoHandleBehind) {
  // What happens around the call: nothing, the engine's stop event is set beforehand, another
  // thread signals the removal, or the test holds the list lock.
  enum class Act { kNothing, kStopEvent, kRemoveEvent, kListLockHeld };
  struct Case {
    const char* what;
    BYTE channel;
    Act act;
    // Short where the wait is meant to run out, and long where a thread signals the removal, so
    // that a slow machine does not turn that case into a time-out.
    DWORD removeWaitMs;
    HRESULT expected;
    // Whether ZUL_Stop got as far as marking the session. A removal that times out returns 0 but
    // is still flagged, so the result alone does not tell.
    bool flagged;
    const char* trace;      // expected after "???#<line>", or null
    const char* notTraced;  // must not appear, or null
  } cases[] = {
      {"channel not running", 4, Act::kNothing, 200, 0, false, nullptr, "Lock list error"},
      {"channel 0", 0, Act::kNothing, 200, 0, false, nullptr, "Lock list error"},
      {"engine stopping", 2, Act::kStopEvent, 200, 0, false, nullptr, "Lock list error"},
      {"removed by the engine", 2, Act::kRemoveEvent, 10000, 1, true, nullptr, "Wait hRemoveEvent"},
      {"removal times out", 2, Act::kNothing, 200, 0, true, " ZUL: Wait hRemoveEvent, TimeOut \n",
       nullptr},
      {"list lock held", 2, Act::kListLockHeld, 200, 0, false, " ZUL: Lock list error. \n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZulApiSeams().timings.dwRemoveWaitMs = c.removeWaitMs;
    Initial();
    // The session is on channel 2 in every case, so channels 4 and 0 find nothing to stop and must
    // leave this record unmarked.
    CFakeSession* session = Engine()->StartSession(2);
    ASSERT_NE(session, nullptr);
    MediaDataRec* rec = session->Rec();
    if (c.act == Act::kStopEvent) SetEvent(Engine()->StopEvent);
    if (c.act == Act::kListLockHeld) HoldListLock();
    // The engine's removal pass: it sets the session's event and keeps it.
    std::thread removal;
    if (c.act == Act::kRemoveEvent) {
      removal = std::thread([&] {
        ASSERT_TRUE(WaitUntil([&] {
          // The flag is read only while the list lock is held, and the lock is given back at once
          // so that ZUL_Stop can take it. A try that finds it busy counts as not flagged and is
          // repeated.
          if (WaitForSingleObject(Engine()->m_hLockListEvent, 0) != WAIT_OBJECT_0) return false;
          const bool flagged = rec->bRemoveFlag == 1;
          SetEvent(Engine()->m_hLockListEvent);
          return flagged;
        }));
        // Signalled only after the flag was seen, so ZUL_Stop must have marked the session before
        // its wait can end with 1.
        SetEvent(rec->hRemoveEvent);
      });
    }
    // Taken after the session exists, so the difference covers only what ZUL_Stop itself opens and
    // closes.
    const DWORD handles = PlatLiveHandleCount();
    m_trace.Clear();
    EXPECT_EQ(m_obj->ZUL_Stop(c.channel), c.expected);
    if (removal.joinable()) removal.join();
    EXPECT_EQ(PlatLiveHandleCount(), handles) << "ZUL_Stop's own handles are closed";
    const std::string text = m_trace.Text();
    char called[64];
    // The engine is cast to its base class before its address is taken, as the two pointers may
    // differ. Only the low 32 bits are printed: 0x7f0012345678 would appear as 0x12345678.
    snprintf(called, sizeof called, " ZUL_Stop(LOG0-0x%x): called. \n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(static_cast<CDVRLive*>(Engine()))));
    EXPECT_TRUE(HasTraceLine(text, "???#", called)) << text;
    EXPECT_EQ(rec->bRemoveFlag, c.flagged ? 1 : 0);
    EXPECT_EQ(rec->bStopWaiter, c.flagged ? 1 : 0);
    // The leading colon tells this line, which follows a tick value, from the "called" line that
    // is traced in every case.
    EXPECT_EQ(text.find(": ZUL_Stop. \n") != std::string::npos, c.flagged) << text;
    if (c.trace != nullptr) {
      EXPECT_TRUE(HasTraceLine(text, "???#", c.trace)) << text;
    }
    if (c.notTraced != nullptr) {
      EXPECT_EQ(text.find(c.notTraced), std::string::npos) << text;
    }
    // A call that failed to get the list lock must not release it, so the zero wait has to time
    // out before the test gives up its own hold. In the other branch a successful wait takes the
    // lock, and ReleaseListLock returns it.
    if (c.act == Act::kListLockHeld) {
      EXPECT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_TIMEOUT) << "still held";
      ReleaseListLock();
    } else if (c.act != Act::kStopEvent) {
      EXPECT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_OBJECT_0) << "released";
      ReleaseListLock();
    }
    ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  }
}

TEST_F(Lifecycle, StopTracesTheFlaggingWithTheTickInSeconds) {
  ZulApiSeams().timings.dwRemoveWaitMs = 1;
  Initial();
  ASSERT_NE(Engine()->StartSession(2), nullptr);
  // The clock is pinned just before the call. 123456789 milliseconds divided by 1000 must be
  // traced as 123456, cut off and not rounded up to 123457.
  PlatTimeHookSet(123456789, 0);
  EXPECT_EQ(m_obj->ZUL_Stop(2), 0);
  PlatTimeHookClear();
  EXPECT_TRUE(HasTraceLine(m_trace.Text(), "???#", " 123456: ZUL_Stop. \n")) << m_trace.Text();
}

// ZUL_Exit on another thread while ZUL_Stop waits for the removal: the wait
// ends by the stop event, and nothing freed is touched (ASan watches).
TEST_F(Lifecycle, StopWhoseWaitOverlapsExitEndsCleanly) {
  // Longer than the 15 seconds allowed below, so a stop that sat out its whole removal wait would
  // fail the time check.
  ZulApiSeams().timings.dwRemoveWaitMs = 20000;
  const DWORD before = PlatLiveHandleCount();
  Initial();
  CFakeSession* session = Engine()->StartSession(3);
  ASSERT_NE(session, nullptr);
  MediaDataRec* rec = session->Rec();
  CDVRLive* engine = Engine();
  // Neither 0 nor 1, so the later check for 0 proves that the thread stored a result.
  HRESULT stopResult = 99;
  std::thread stopper([&] { stopResult = m_obj->ZUL_Stop(3); });
  // Waits until the other thread has marked the session, so that ZUL_Exit does not run before
  // ZUL_Stop has found it. The record is read under the list lock, as the other thread writes it.
  ASSERT_TRUE(WaitUntil([&] {
    if (WaitForSingleObject(engine->m_hLockListEvent, 0) != WAIT_OBJECT_0) return false;
    const bool flagged = rec->bStopWaiter == 1;
    SetEvent(engine->m_hLockListEvent);
    return flagged;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the final wait
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  // The join must come before stopResult is read, since the other thread writes that variable
  // without a lock.
  stopper.join();
  EXPECT_EQ(stopResult, 0) << "the stop event ended the wait";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
      << "not the full removal wait";
  EXPECT_EQ(CFakeSession::s_deleted.load(), 1);
  EXPECT_EQ(PlatLiveHandleCount(), before);
  // A time-out would also return 0, so the missing trace line is what shows that the wait ended in
  // another way.
  EXPECT_EQ(m_trace.Text().find("Wait hRemoveEvent"), std::string::npos) << m_trace.Text();
}

}  // namespace
