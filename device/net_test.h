// Network throughput test of one mode slot of a context: the device's test
// request, then test data sent, received or echoed on its connection by a
// thread of its own, with the rate reported once a second through the host's
// picture callback.
//
// Ending a test. The thread shares ownership of the test (when a
// std::shared_ptr holds it, as the context's slot does), so its socket and
// buffers stay while it runs. Close shuts the socket down (a blocked send
// or receive returns; the descriptor stays until the test is deleted, so it
// cannot be reused under the thread), sets the close event and waits up to
// 15 s; a thread still running then is left with its share and reports
// nothing more. On the test's own thread (inside its report) Close only
// sets the close event.
//
// m_StateLock guards m_hSocket, m_hThread and m_bClosed: a short lock
// (level 4 of com/zul_locks.h), never held across a wait, I/O or callback.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/win_types.h"
#include "platform/winsock.h"
#include "support/stopwatch.h"
#include "zul_com.h"

class CZUL;

class CNetTest : public std::enable_shared_from_this<CNetTest> {
 public:
  // Test-only: the wait of each send and receive in seconds (10).
  static std::atomic<int> s_nTransferWaitSec;

  // mode: the slot, 0 transmit, 1 receive, 2 any other text.
  CNetTest(CZUL* owner, BYTE mode);
  // Ends the test as Close does; a thread still running then is waited for
  // without limit unless it holds its own share (then it is already done).
  virtual ~CNetTest();
  CNetTest(const CNetTest&) = delete;
  CNetTest& operator=(const CNetTest&) = delete;

  // Copies the host's six values; the reports go to Live_GetRawImage. 1.
  virtual BOOL SetSyscbProps(const SyscbProps* props);
  // The credential of the login defaults, user name and password of the
  // test request. Kept for this test only, never traced. 1.
  BOOL SetLoginCredential(const char* credential);
  // The test request's result: 1 when the test started.
  virtual INT NetTestRun(const char* cgiText);
  // Ends the test for ZUL_NetTestRun and ZUL_Exit (see above); no thread
  // starts afterwards.
  void Close();

  // The test whose thread calls this (inside its report); null elsewhere.
  static CNetTest* ThisThreadTest();
  // Kilobits per second of bytes in ms milliseconds, as the report gives
  // it: ((bytes / ms) * 1000) / 128 in integers, rounded down to a multiple
  // of 8.
  static INT RateKbps(ULONGLONG bytes, DWORD ms);

  static DWORD Fn_NetTest_Thread(LPVOID param);

  BYTE m_bMode;
  SOCKET m_hSocket;  // 0 = none
  Stopwatch m_Stopwatch;
  SyscbProps m_SyscbProps;
  BYTE m_bTestMode;  // 0 transmit, 1 receive, 2 loop
  INT m_nSize;       // bytes to transfer
  CZUL* m_pOwner;
  HANDLE m_hCloseEvent;  // manual reset, initially clear
  HANDLE m_hThread;
  DWORD m_dwThreadId;
  LPTHREAD_START_ROUTINE m_pfnThread;

 private:
  struct ThreadStart;

  void RunTest();
  // One chunk each way as the mode says; the count that counts, below 1 on
  // a failure.
  int Transfer(BYTE* sendBuf, BYTE* recvBuf, int chunk, bool* alarm);
  void Report(INT rate, bool alarm);

  std::mutex m_StateLock;
  bool m_bClosed = false;
  std::atomic<bool> m_bSilenced{false};
  char m_chCredential[32] = {};
};
