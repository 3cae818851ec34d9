/*
 * Turns a host's test text into a running network test. NetTestRun reads host, port, mode and size
 * from the text, sends the request through a short-lived session and keeps its socket. A thread
 * then runs RunTest, which repeats Transfer until the size is used up, a transfer fails or the
 * close event is set, and Report hands the rate to the host. m_hThread is never cleared, so one
 * object runs at most one test. Callbacks and credential are read without a lock and belong before
 * NetTestRun.
 */
#include "device/net_test.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device/media_config.h"
#include "device/zul436_live_reader.h"
#include "platform/kernel.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

std::atomic<int> CNetTest::s_nTransferWaitSec{10};

namespace {

// Set only on a test's own thread, for the length of its run; Close and the destructor compare it
// so that the thread never waits for itself.
thread_local CNetTest* t_pTest = nullptr;

constexpr int kChunk = 65536;
constexpr INT kDefaultSize = 1048576;
constexpr DWORD kCloseWaitMs = 15000;

struct ModeWord {
  const char* pszWord;
  BYTE bMode;
};
constexpr ModeWord kModeWords[] = {
    {"mode=transmit", 0},
    {"mode=receive", 1},
    {"mode=loop", 2},
};

// Host and port as "http://%[^:/]:%d/" reads them; a host alone is port 80.
bool ParseHostPort(const char* text, char (&host)[128], DWORD* port) {
  static const char kScheme[] = "http://";
  if (strncmp(text, kScheme, sizeof kScheme - 1) != 0) return false;
  const char* p = text + sizeof kScheme - 1;
  // For cam:8080/ after the scheme, n is 3 and the port is read from 8080; an empty host or one of
  // 128 characters or more is refused.
  const size_t n = strcspn(p, ":/");
  if (n == 0 || n >= sizeof host) return false;
  memcpy(host, p, n);
  host[n] = '\0';
  *port = 80;
  if (p[n] != ':') return true;
  const char* digits = p + n + 1;
  while (IsBlank(*digits)) ++digits;
  // A colon with no number after it keeps port 80, while a number outside 1 to 65535 fails the
  // whole text.
  if ((*digits < '0' || *digits > '9') && *digits != '-' && *digits != '+') return true;
  INT value = 0;
  if (!ScanDecimalInt(digits, &value) || value < 1 || value > 65535) return false;
  *port = static_cast<DWORD>(value);
  return true;
}

// "size=" and a count above 0; anything else the default.
INT ParseSize(const char* text) {
  const char* p = strstr(text, "size=");
  INT value = 0;
  if (p == nullptr || !ScanDecimalInt(p + 5, &value) || value <= 0) return kDefaultSize;
  return value;
}

}  // namespace

struct CNetTest::ThreadStart {
  CNetTest* test;
  std::shared_ptr<CNetTest> keep;  // empty when no shared_ptr holds the test
};

CNetTest::CNetTest(CZUL* owner, BYTE mode)
    : m_bMode(mode),
      m_hSocket(0),
      m_Stopwatch(),
      m_SyscbProps(),
      m_bTestMode(0),
      m_nSize(kDefaultSize),
      m_pOwner(owner),
      m_hCloseEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_hThread(nullptr),
      m_dwThreadId(0),
      m_pfnThread(nullptr) {}

CNetTest::~CNetTest() {
  if (m_hThread != nullptr) {
    // Held by a share, the thread has let go of it and is done; the test's
    // own thread cannot wait for itself.
    if (ThisThreadTest() != this) {
      Close();
      WaitForSingleObject(m_hThread, INFINITE);
    }
    CloseHandle(m_hThread);
  }
  // Closed only once the thread no longer uses it; an earlier close would let the system give the
  // same number to another socket.
  if (m_hSocket != 0) closesocket(m_hSocket);
  m_hSocket = 0;
  if (m_hCloseEvent != nullptr) CloseHandle(m_hCloseEvent);
  memset(m_chCredential, 0, sizeof m_chCredential);
}

CNetTest* CNetTest::ThisThreadTest() { return t_pTest; }

BOOL CNetTest::SetSyscbProps(const SyscbProps* props) {
  if (props == nullptr) {
    memset(&m_SyscbProps, 0, sizeof m_SyscbProps);
  } else {
    m_SyscbProps = *props;
  }
  return 1;
}

BOOL CNetTest::SetLoginCredential(const char* credential) {
  CopyField(m_chCredential, credential != nullptr ? credential : "");
  return 1;
}

INT CNetTest::RateKbps(ULONGLONG bytes, DWORD ms) {
  if (ms == 0) return 0;
  // Dividing before multiplying drops fractions: 1048576 bytes in 1000 ms give 1048, then 1048000,
  // then 8187, and 8184 after the low three bits are cleared. Fewer bytes than milliseconds give
  // 0.
  const ULONGLONG rate = bytes / ms * 1000 / 128;
  return static_cast<INT>((rate > INT_MAX ? INT_MAX : rate) & ~ULONGLONG{7});
}

INT CNetTest::NetTestRun(const char* cgiText) {
  if (cgiText == nullptr) return 0;
  char host[128];
  DWORD port = 0;
  if (!ParseHostPort(cgiText, host, &port)) {
    TracePrintf("???#%d ZUL: NetTestRun error. \n", __LINE__);
    return 0;
  }
  const ModeWord* mode = nullptr;
  for (const ModeWord& m : kModeWords) {
    if (strstr(cgiText, m.pszWord) != nullptr) {
      mode = &m;
      break;
    }
  }
  // Without a mode word there is no test to run: nothing is sent.
  if (mode == nullptr) {
    TracePrintf("???#%d ZUL: NetTestRun error, no test mode. \n", __LINE__);
    return 0;
  }
  {
    // An early way out only. Close can still come during the request, which runs without the lock,
    // so the flag is tested again before the thread starts.
    std::lock_guard<std::mutex> guard(m_StateLock);
    if (m_bClosed) return 0;
  }

  ZUL436LiveReader session;
  MediaRecHolder* holder = session.Init() == 1 ? session.GetHolder() : nullptr;
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  CopyField(rec->chHost, host);
  rec->dwWebPort = port;
  CopyField(rec->chUsername, m_chCredential);
  CopyField(rec->chPassword, m_chCredential);
  const INT result = session.GetMediaConfig()->Request(holder, 0, cgiText, nullptr, nullptr);
  memset(rec->chPassword, 0, sizeof rec->chPassword);
  if (result != 1) return result;

  // The test goes on on the request's connection.
  const SOCKET sock = rec->hRequestSocket;
  // The socket leaves the record so that the session's end does not release it; from here it goes
  // either to m_hSocket or to closesocket below.
  rec->hRequestSocket = 0;
  auto* start = new (std::nothrow) ThreadStart{this, weak_from_this().lock()};
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(m_StateLock);
    if (start != nullptr && !m_bClosed && m_hThread == nullptr) {
      // Written before CreateThread, so the new thread finds socket, mode and size set and reads
      // them without taking the lock.
      m_hSocket = sock;
      m_bTestMode = mode->bMode;
      m_nSize = ParseSize(cgiText);
      m_pfnThread = &CNetTest::Fn_NetTest_Thread;
      m_hThread = CreateThread(nullptr, 0, m_pfnThread, start, 0, &m_dwThreadId);
      started = m_hThread != nullptr;
      if (!started) m_hSocket = 0;
    }
  }
  if (!started) {
    delete start;
    closesocket(sock);
    return 0;
  }
  return result;
}

void CNetTest::Close() {
  HANDLE thread = nullptr;
  SOCKET sock = 0;
  {
    std::lock_guard<std::mutex> guard(m_StateLock);
    m_bClosed = true;
    thread = m_hThread;
    sock = m_hSocket;
  }
  // Silenced before the wait, so a thread that outlives the 15 s starts no new callback into a
  // host that has moved on.
  m_bSilenced = true;
  if (m_hCloseEvent != nullptr) SetEvent(m_hCloseEvent);
  // On the test's own thread the socket is not shut down; RunTest sees the close event on its next
  // pass and stops.
  if (ThisThreadTest() == this || thread == nullptr) return;
  if (sock != 0) ws2::shutdown(sock, SD_BOTH);
  if (WaitForSingleObject(thread, kCloseWaitMs) != WAIT_OBJECT_0) {
    TracePrintf("???#%d ZUL: NetTest thread still running, left to end. \n", __LINE__);
  }
}

DWORD CNetTest::Fn_NetTest_Thread(LPVOID param) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
  t_pTest = start->test;
  start->test->RunTest();
  // The last share may go here: the destructor still sees its own thread.
  start.reset();
  t_pTest = nullptr;
  return 0;
}

int CNetTest::Transfer(BYTE* sendBuf, BYTE* recvBuf, int chunk, bool* alarm) {
  const int wait = s_nTransferWaitSec.load();
  switch (m_bTestMode) {
    case 0:
      return SocketAPI::sendTimeout(m_hSocket, reinterpret_cast<char*>(sendBuf), chunk, wait);
    case 1:
      // Asks for a full buffer even when fewer bytes are left, so the last receive may pass the
      // size and leave RunTest's counter below zero.
      return SocketAPI::recvTimeout(m_hSocket, reinterpret_cast<char*>(recvBuf), kChunk, wait);
    default: {
      // The echo counts; once it differs, the alarm stays.
      if (SocketAPI::sendTimeout(m_hSocket, reinterpret_cast<char*>(sendBuf), chunk, wait) < 1)
        return 0;
      const int got =
          SocketAPI::recvTimeout(m_hSocket, reinterpret_cast<char*>(recvBuf), chunk, wait);
      // An echo may come back in pieces; comparing each from the start of sendBuf works because
      // every byte there is 0x55.
      if (got > 0 && memcmp(recvBuf, sendBuf, static_cast<size_t>(got)) != 0) *alarm = true;
      return got;
    }
  }
}

void CNetTest::Report(INT rate, bool alarm) {
  if (alarm) TracePrintf("?#%d CNetTest.Fn_NetTest_Thread: Get loop verify error. \n", __LINE__);
  if (m_SyscbProps.Live_GetRawImage == nullptr || m_bSilenced.load()) return;
  // No picture: pImage stays null, only the rate and the alarm are set.
  RawImageRec report{};
  report.nDataRate = rate;
  report.bAlarm = alarm ? 1 : 0;
  m_SyscbProps.Live_GetRawImage(1, &report, m_SyscbProps.dwUser);
}

// Reports only when a second or more has passed on the stopwatch, so a transfer that ends sooner
// gives no report, and bytes after the last report are not shown.
void CNetTest::RunTest() {
  std::unique_ptr<BYTE, FreeDeleter> recvBuf(static_cast<BYTE*>(malloc(kChunk)));
  std::unique_ptr<BYTE, FreeDeleter> sendBuf(static_cast<BYTE*>(malloc(kChunk)));
  if (!recvBuf || !sendBuf) return;
  memset(sendBuf.get(), 0x55, kChunk);
  // SO_RCVBUF stays the kernel's: Linux has no SO_MAX_MSG_SIZE to ask.
  m_Stopwatch = Stopwatch();
  ULONGLONG period = 0;
  bool alarm = false;
  for (INT left = m_nSize; left > 0;) {
    const DWORD w = WaitForSingleObject(m_hCloseEvent, 0);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_TIMEOUT) {
      TracePrintf("???#%d ZUL: Wait CloseEvent error. \n", __LINE__);
      break;
    }
    const int chunk = left < kChunk ? left : kChunk;
    const int n = Transfer(sendBuf.get(), recvBuf.get(), chunk, &alarm);
    if (n < 1) {
      const int error = WSAGetLastError();
      if (error != 0) {
        TracePrintf("?#%d CNetTest.Fn_NetTest_Thread: WSAGetLastError is %d. \n", __LINE__, error);
      }
      break;
    }
    period += static_cast<ULONGLONG>(n);
    if (m_Stopwatch.Started()) {
      const DWORD ms = m_Stopwatch.ElapsedMs(0);
      if (ms >= 1000) {
        const INT rate = RateKbps(period, ms);
        // The watch and the byte count restart before the callback, so time spent in the host
        // falls into the next interval.
        m_Stopwatch.ElapsedMs(1);
        period = 0;
        Report(rate, alarm);
      }
    } else {
      m_Stopwatch.ElapsedMs(1);
    }
    left -= n;
  }
}
