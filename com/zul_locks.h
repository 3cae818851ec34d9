// The two lock waits of the API methods: the instance lock, and the engine's
// list lock waited together with its stop event so that a stop wins. A lock
// that was not taken is never released.
//
// Lock order, taken only in this order and never one already held:
//   1. the instance lock m_hDllFunLockEvent (izul_com.h): host threads only;
//      ZUL_Initial, ZUL_Login, ZUL_Run and ZUL_Exit.
//   2. the engine's list lock m_hLockListEvent (live/dvr_live.h), always
//      waited with StopEvent at index 0.
//   3. the session list's own lock (device/live_reader_list.h).
//   4. short locks, around a copy or a slot update only, never across a
//      wait, I/O or callback, never two at once: the context slot
//      m_ContextLock (izul_com.h), the job-slot lock of the upgrade and
//      network-test objects (zul.h), the engine's node-pool critical
//      sections, CMemPool locks, live-copy locks and thread-handle lock
//      (live/dvr_live.h), the key table's.
// Engine threads never take (1); compose, audio compose and worker threads
// never take (2) and take (3) only for GetAt. No host callback is made
// holding (2) to (4), and none after StopEvent. Every blocking engine wait
// has StopEvent at index 0.
// The context and the engine are counted (zul.h, live/dvr_live.h): ZUL_Exit
// stops the engine under (1) without waiting for (2), and a call that holds
// (2) keeps only the memory it uses.
#pragma once

#include "live/dvr_live.h"
#include "platform/kernel.h"

using ZulWait = DvrWait;

inline ZulWait ZulTakeInstanceLock(HANDLE lock, DWORD timeoutMs) {
  switch (WaitForSingleObject(lock, timeoutMs)) {
    case WAIT_OBJECT_0:
      return ZulWait::kTaken;
    case WAIT_TIMEOUT:
      return ZulWait::kTimeOut;
    default:
      return ZulWait::kFailed;
  }
}

// The engine's own list-lock wait, the one Run and the receive thread use.
inline ZulWait ZulTakeListLock(CDVRLive* engine, DWORD timeoutMs) {
  return engine->WaitListLock(timeoutMs);
}

inline void ZulReleaseListLock(CDVRLive* engine) { engine->ReleaseListLock(); }
