#include "device/upgrade_fw.h"

#include "device/live_reader.h"
#include "platform/kernel.h"

CUpgradeFw::CUpgradeFw(CZUL* owner)
    : m_pSession(nullptr),
      m_pOwner(owner),
      m_hEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_hThread(nullptr),
      m_dwThreadId(0) {}

CUpgradeFw::~CUpgradeFw() {
  if (m_hThread != nullptr) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  if (m_hEvent != nullptr) CloseHandle(m_hEvent);
  delete m_pSession;
}

BOOL CUpgradeFw::Run(FwProps*) { return 0; }

// Run never makes a session yet, so there is nothing to stop.
BOOL CUpgradeFw::Stop() { return 0; }
