// Firmware upgrade job of a context: uploads the host's files to a device on
// a thread of its own. Until the upload path is built in, a job refuses to
// start and has nothing to stop.
#pragma once

#include "platform/win_types.h"
#include "zul_com.h"

class CZUL;
class LiveReader;

class CUpgradeFw {
 public:
  explicit CUpgradeFw(CZUL* owner);
  // Waits for the job's thread and deletes a remaining session.
  virtual ~CUpgradeFw();
  CUpgradeFw(const CUpgradeFw&) = delete;
  CUpgradeFw& operator=(const CUpgradeFw&) = delete;

  // 1 when the job's thread was started, 0 when refused.
  virtual BOOL Run(FwProps* props);
  // 0 without a session, else 1 once the thread has ended.
  virtual BOOL Stop();

  LiveReader* m_pSession;  // the upgrade session; null when none
  CZUL* m_pOwner;
  HANDLE m_hEvent;  // auto-reset; created, never signalled
  HANDLE m_hThread;
  DWORD m_dwThreadId;
};
