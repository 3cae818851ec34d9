// Network throughput test of one mode slot of a context. Until the test
// request is built in, a test does not start.
#pragma once

#include "platform/win_types.h"
#include "platform/winsock.h"
#include "zul_com.h"

class CZUL;

class CNetTest {
 public:
  // mode: the slot, 0 transmit, 1 receive, 2 any other text.
  CNetTest(CZUL* owner, BYTE mode);
  // Ends the test: closes its socket, signals its close event and waits for
  // its thread.
  virtual ~CNetTest();
  CNetTest(const CNetTest&) = delete;
  CNetTest& operator=(const CNetTest&) = delete;

  // Copies the host's six values; the reports go to Live_GetRawImage. 1.
  virtual BOOL SetSyscbProps(const SyscbProps* props);
  // The test request's result: 1 when the test started.
  virtual INT NetTestRun(const char* cgiText);

  BYTE m_bMode;
  SOCKET m_hSocket;  // 0 = none
  SyscbProps m_SyscbProps;
  CZUL* m_pOwner;
  HANDLE m_hCloseEvent;  // manual reset, initially clear
  HANDLE m_hThread;
  DWORD m_dwThreadId;
};
