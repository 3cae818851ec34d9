/*
 * Backs the API tests with a scripted engine and real sessions, so calls on the COM object run
 * without a device. The fixture puts a factory into the seams before it makes the object; the
 * factory records each engine it builds, and the tests reach the latest one through that record.
 * Sessions either wait in a parked slot after Add or enter the live list through Run.
 */
#include "tests/com/api_fakes.h"

#include <cstring>
#include <regex>

#include "com/login_defaults.h"
#include "platform/kernel.h"
#include "support/trace.h"

std::atomic<int> CFakeSession::s_deleted{0};
std::atomic<int> CTestEngine::s_destroyed{0};
// Borrowed pointers: an entry outlives its engine until the list is cleared, so it must not be
// followed once the engine is destroyed.
std::vector<CTestEngine*> g_engines;

CFakeSession* NewFakeSession() {
  auto* s = new CFakeSession();
  if (s->Init() != 1) {
    // This delete also counts in s_deleted.
    delete s;
    return nullptr;
  }
  // What a connect leaves for Run to put into the channel's row.
  s->Rec()->nEngineFrameInterval = kDvrDefaultFrameIntervalMs;
  return s;
}

INT CTestEngine::Add(DWORD* pChannel, LoginProps* props, const CallbackBlock* callbacks) {
  ++m_nAddCalls;
  m_dwAddChannel = *pChannel;
  m_AddProps = *props;
  m_AddCallbacks = *callbacks;
  m_pAddCallbacks = callbacks;
  // Channels count from 1 and slots from 0: channel 3 parks in slot 2, while channel 0 parks
  // nothing yet still returns 1.
  if (m_nAddResult == 1 && m_bParkOnAdd && *pChannel >= 1 && *pChannel <= kDvrChannelCount) {
    m_pParkedSession[*pChannel - 1] = NewFakeSession();
  }
  return m_nAddResult;
}

// Ownership moves only on success, shown by nulling the caller's pointer; after any other result
// the caller still has to delete the session.
BOOL CTestEngine::Run(DWORD channel, LiveReader** ppSession) {
  ++m_nRunCalls;
  if (m_nRunResult != 1) return m_nRunResult;
  LiveReader* s = *ppSession;
  s->m_dwListIndex = channel;
  if (m_LiveReaderList.Add(s) != 1) return 0;
  s->GetHolder()->m_pMediaDataRec->dwChannel = channel;
  *ppSession = nullptr;
  return 1;
}

CFakeSession* CTestEngine::StartSession(DWORD ch, WORD devType, const char* host, DWORD port,
                                        BYTE streamMode) {
  CFakeSession* s = NewFakeSession();
  if (s == nullptr) return nullptr;
  MediaDataRec* rec = s->Rec();
  rec->wWebServer = devType;
  ZulSetRecordText(rec->chHost, host);
  rec->dwWebPort = port;
  rec->bStreamMode = streamMode;
  LiveReader* handed = s;
  if (CTestEngine::Run(ch, &handed) != 1) {
    delete s;
    return nullptr;
  }
  // The list holds the session now, so the caller must not delete it.
  return s;
}

void ApiTest::SetUp() {
  ZulResetApiSeams();
  ZulSeams& seams = ZulApiSeams();
  seams.timings.dwInstanceLockMs = 200;
  seams.timings.dwStopLockMs = 200;
  seams.timings.dwRemoveWaitMs = 200;
  seams.timings.dwAVControlLockMs = 200;
  seams.timings.dwExtraControlLockMs = 200;
  seams.timings.dwRequestLockMs = 200;
  seams.newEngine = [](CZUL* owner, DWORD flags) -> CDVRLive* {
    auto* engine = new CTestEngine(owner, flags);
    g_engines.push_back(engine);
    return engine;
  };
  g_engines.clear();
  CFakeSession::s_deleted = 0;
  CTestEngine::s_destroyed = 0;
  ASSERT_TRUE(ZulSetLoginDefaults(nullptr, "127.0.0.1"));
  g_bDebugTrace = 1;
  m_obj = NewZulObject();
  ASSERT_NE(m_obj, nullptr);
}

void ApiTest::TearDown() {
  if (m_obj != nullptr) {
    // Exit comes before the seams are reset, so it still runs with the test's short time-outs.
    m_obj->ZUL_Exit();
    m_obj->Release();
  }
  ZulResetApiSeams();
  ZulResetLoginDefaults();
  g_engines.clear();
}

void ApiTest::Initial() {
  SyscbProps props{};
  ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&props)), 1);
  ASSERT_NE(Engine(), nullptr);
}

void ApiTest::HoldListLock() {
  // A zero time-out fails at once if the lock is already taken.
  ASSERT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_OBJECT_0);
}

void ApiTest::ReleaseListLock() { SetEvent(Engine()->m_hLockListEvent); }

bool HasTraceLine(const std::string& text, const std::string& marker, const std::string& rest) {
  auto quote = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
      out += c;
    }
    return out;
  };
  // Both texts are matched literally, anywhere in the trace: marker "f(" with rest ")" finds
  // "f(12)" but not "f()".
  const std::regex line(quote(marker) + "[0-9]+" + quote(rest));
  return std::regex_search(text, line);
}
