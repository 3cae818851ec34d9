#include "device/net_test.h"

#include <cstring>

#include "platform/kernel.h"

CNetTest::CNetTest(CZUL* owner, BYTE mode)
    : m_bMode(mode),
      m_hSocket(0),
      m_SyscbProps(),
      m_pOwner(owner),
      m_hCloseEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_hThread(nullptr),
      m_dwThreadId(0) {}

CNetTest::~CNetTest() {
  if (m_hSocket != 0) {
    closesocket(m_hSocket);
    m_hSocket = 0;
  }
  if (m_hCloseEvent != nullptr) SetEvent(m_hCloseEvent);
  if (m_hThread != nullptr) {
    WaitForSingleObject(m_hThread, 15000);
    CloseHandle(m_hThread);
  }
  if (m_hCloseEvent != nullptr) CloseHandle(m_hCloseEvent);
}

BOOL CNetTest::SetSyscbProps(const SyscbProps* props) {
  if (props == nullptr) {
    memset(&m_SyscbProps, 0, sizeof m_SyscbProps);
  } else {
    m_SyscbProps = *props;
  }
  return 1;
}

INT CNetTest::NetTestRun(const char*) { return 0; }
