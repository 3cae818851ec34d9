// The two lock waits of the API methods: the instance lock, and the engine's
// list lock waited together with its stop event so that a stop wins. A lock
// that was not taken is never released.
#pragma once

#include "live/dvr_live.h"
#include "platform/kernel.h"

enum class ZulWait { kTaken, kStopped, kTimeOut, kFailed };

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

inline ZulWait ZulTakeListLock(CDVRLive* engine, DWORD timeoutMs) {
  const HANDLE waits[2] = {engine->StopEvent, engine->m_hLockListEvent};
  switch (WaitForMultipleObjects(2, waits, FALSE, timeoutMs)) {
    case WAIT_OBJECT_0:
      return ZulWait::kStopped;
    case WAIT_OBJECT_0 + 1:
      return ZulWait::kTaken;
    case WAIT_TIMEOUT:
      return ZulWait::kTimeOut;
    default:
      return ZulWait::kFailed;
  }
}

inline void ZulReleaseListLock(CDVRLive* engine) { SetEvent(engine->m_hLockListEvent); }

// Addresses appear in traces as their low 32 bits.
inline unsigned ZulLow32(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
