// The API beside the engine's running threads: ZUL_Stop on a healthy
// session, host callbacks that call back into the API (the receive thread
// makes its events with the list lock free), and ZUL_Exit from an event or
// a picture callback.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "live/dvr_live_seams.h"
#include "platform/kernel.h"
#include "tests/com/api_fakes.h"
#include "tests/live/test_util.h"
#include "tests/platform/winsock_peer.h"

namespace {

class CCountingSession : public CFakeSession {
 public:
  INT SequenceProcess(MediaRecHolder*) override {
    ++m_nPasses;
    return 1;
  }
  std::atomic<int> m_nPasses{0};
};

// The engine's own Run and threads; Add parks a session with the host's
// callbacks, set up by the test.
class CStreamingEngine : public CDVRLive {
 public:
  static std::atomic<int> s_destroyed;
  CStreamingEngine(CZUL* owner, DWORD flags) : CDVRLive(owner, flags) {}
  INT Add(DWORD* pChannel, LoginProps*, const CallbackBlock* callbacks) override {
    if (*pChannel < 1 || *pChannel > kDvrChannelCount) return 0;
    auto* s = new CCountingSession();
    if (s->Init() != 1) {
      delete s;
      return 0;
    }
    MediaDataRec* rec = s->Rec();
    rec->callbacks = *callbacks;
    rec->bServerTimeFlag = 1;
    if (m_setup) m_setup(*pChannel, rec);
    m_pSession[*pChannel - 1] = s;
    m_pParkedSession[*pChannel - 1] = s;
    return 1;
  }
  std::function<void(DWORD channel, MediaDataRec* rec)> m_setup;
  CCountingSession* m_pSession[kDvrChannelCount] = {};

 protected:
  ~CStreamingEngine() override { ++s_destroyed; }
};
std::atomic<int> CStreamingEngine::s_destroyed{0};

struct Event {
  int32_t channel;
  int32_t code;
};
std::mutex g_lock;
std::vector<Event> g_events;
std::function<void(int32_t ch, int32_t code)> g_onEvent;

void RecordEvent(int32_t ch, int32_t code, intptr_t, uintptr_t) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_events.push_back({ch, code});
  }
  if (g_onEvent) g_onEvent(ch, code);
}

size_t EventCount() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_events.size();
}

class StreamingApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ZulApiSeams().timings.dwInstanceLockMs = 10000;
    ZulApiSeams().timings.dwRemoveWaitMs = 10000;
    ZulApiSeams().newEngine = [this](CZUL* owner, DWORD flags) -> CDVRLive* {
      m_engine = new CStreamingEngine(owner, flags);
      if (m_setup) m_engine->m_setup = m_setup;
      return m_engine;
    };
    DvrResetApiSeams();
    CStreamingEngine::s_destroyed = 0;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_events.clear();
    }
    g_onEvent = nullptr;
    PlatTimeHookSet(1000000, 1700000000000LL);
  }
  void TearDown() override {
    ApiTest::TearDown();
    g_onEvent = nullptr;
    PlatTimeHookClear();
    DvrResetApiSeams();
  }

  void Initial() {
    SyscbProps props{};
    props.SysCallback = RecordEvent;
    ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&props)), 1);
    ASSERT_NE(m_engine, nullptr);
  }
  // Logs in and runs the channel; its session once the receive thread met it.
  CCountingSession* Start(DWORD channel) {
    LoginProps props{};
    if (m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel), reinterpret_cast<intptr_t>(&props),
                         0, 0) != 1 ||
        m_obj->ZUL_Run(static_cast<BYTE>(channel)) != 1) {
      return nullptr;
    }
    CCountingSession* s = m_engine->m_pSession[channel - 1];
    return WaitUntil([&] { return s->m_nPasses > 0; }) ? s : nullptr;
  }

  CStreamingEngine* m_engine = nullptr;
  std::function<void(DWORD, MediaDataRec*)> m_setup;
};

TEST_F(StreamingApi, StopOnAHealthySessionReturnsOnceItAndItsSocketsAreGone) {
  peer::Fd device;
  m_setup = [&](DWORD channel, MediaDataRec* rec) {
    if (channel != 3) return;
    peer::Fd server;
    ASSERT_TRUE(peer::ConnectedPair(AF_INET, &device, &server));
    rec->hVideoSocket = static_cast<SOCKET>(server.Release());
  };
  Initial();
  ASSERT_NE(Start(4), nullptr);  // the threads run before the count
  const DWORD handles = PlatLiveHandleCount();
  ASSERT_NE(Start(3), nullptr);

  EXPECT_EQ(m_obj->ZUL_Stop(3), 1);
  EXPECT_EQ(CFakeSession::s_deleted, 1);
  EXPECT_EQ(m_engine->m_LiveReaderList.GetAt(3), nullptr);
  EXPECT_NE(m_engine->m_LiveReaderList.GetAt(4), nullptr);
  // The receive thread closes its duplicate of the event right after it.
  EXPECT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == handles; }));
  char byte;
  pollfd p{device.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(device.Get(), &byte, 1, 0), 0) << "closed";
  EXPECT_EQ(EventCount(), 0u) << "a stop reports nothing";
  EXPECT_EQ(m_obj->ZUL_Stop(3), 0) << "nothing left to stop";
  EXPECT_EQ(CFakeSession::s_deleted, 1);
}

// Events come after the receive thread let the list lock go: a callback's
// ZUL_AVControl takes it at once.
TEST_F(StreamingApi, AnEventCallbackCallingAvControlGetsTheLock) {
  m_setup = [](DWORD channel, MediaDataRec* rec) {
    if (channel == 2) rec->bPlayback = 1;  // stays through the test
  };
  std::vector<HRESULT> results;
  g_onEvent = [&](int32_t ch, int32_t) {
    if (ch != 1) return;
    const HRESULT result = m_obj->ZUL_AVControl(2, 3);
    std::lock_guard<std::mutex> guard(g_lock);
    results.push_back(result);
  };
  Initial();
  CCountingSession* one = Start(1);
  CCountingSession* two = Start(2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  PlatTimeHookAdvance(10000);
  ASSERT_TRUE(WaitUntil([&] { return EventCount() == 2; }));
  PlatTimeHookAdvance(8000);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(g_lock);
    return CFakeSession::s_deleted == 1 && results.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events.back().channel, 1);
    EXPECT_EQ(g_events.back().code, ZUL_CALL_DISCONNECT);
    EXPECT_EQ(results, (std::vector<HRESULT>{1, 1}));
  }
  EXPECT_EQ(m_trace.Text().find("TimeOut"), std::string::npos);
  EXPECT_EQ(m_trace.Text().find("Lock list error"), std::string::npos);
}

TEST_F(StreamingApi, ExitFromAnEventCallbackReturns) {
  std::atomic<HRESULT> exitResult{-1};
  g_onEvent = [&](int32_t, int32_t code) {
    if (code == ZUL_CALL_TIMEOUT5S && exitResult == -1) exitResult = m_obj->ZUL_Exit();
  };
  Initial();
  ASSERT_NE(Start(1), nullptr);
  ASSERT_NE(Start(2), nullptr);
  PlatTimeHookAdvance(10000);
  ASSERT_TRUE(WaitUntil([&] { return exitResult != -1; }));
  EXPECT_EQ(exitResult, 1);
  ASSERT_TRUE(WaitUntil([&] { return CStreamingEngine::s_destroyed == 1; }));
  EXPECT_EQ(EventCount(), 1u) << "no event after the exit";
  // The engine's own destructor deletes the sessions after the counted one.
  ASSERT_TRUE(WaitUntil([&] { return CFakeSession::s_deleted == 2; }));
  EXPECT_EQ(m_trace.Text().find("is exit with code 31"), std::string::npos);
}

// A compose thread's picture callback: the frame is put to the engine as the
// receive thread renders it.
TEST_F(StreamingApi, ExitFromAPictureCallbackReturns) {
  std::atomic<HRESULT> exitResult{-1};
  std::atomic<int> deliveries{0};
  DvrApiSeams().deliver = [&](CDVRLive*, const DvrDeliveryCall& call) {
    ++deliveries;
    if (call.kind == DvrDelivery::kBitsImage) exitResult = m_obj->ZUL_Exit();
  };
  Initial();
  ASSERT_NE(Start(1), nullptr);
  CFakeSession* frames = NewFakeSession();
  MediaDataRec* rec = frames->Rec();
  BYTE payload[64] = {};
  rec->dwChannel = 5;  // not a listed session's row
  rec->bServerTimeFlag = 1;
  rec->bDeliverRaw = 1;
  rec->bMediaType = 1;
  rec->bVideoReady = 1;
  rec->bDeliverBits = 1;
  rec->pbImageData = payload;
  rec->dwFrameLen = sizeof payload;
  m_engine->Render(frames);
  m_engine->Render(frames);
  ASSERT_TRUE(WaitUntil([&] { return exitResult != -1; }));
  EXPECT_EQ(exitResult, 1);
  ASSERT_TRUE(WaitUntil([&] { return CStreamingEngine::s_destroyed == 1; }));
  EXPECT_EQ(deliveries, 1) << "the second frame got no callback";
  EXPECT_EQ(m_trace.Text().find("is exit with code 31"), std::string::npos);
  delete frames;
}

}  // namespace
