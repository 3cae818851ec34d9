// The context and a channel's life: ZUL_Initial, ZUL_Login, ZUL_Run,
// ZUL_Stop and ZUL_Exit.
#include <new>

#include "com/izul_com.h"
#include "com/login_defaults.h"
#include "com/zul.h"
#include "com/zul_locks.h"
#include "com/zul_seams.h"
#include "device/ctrl_file.h"
#include "device/live_reader.h"
#include "live/dvr_live.h"
#include "platform/kernel.h"
#include "platform/winsock.h"
#include "support/trace.h"

namespace {

const ZulTimings& Timings() { return ZulApiSeams().timings; }

CDVRLive* NewEngine(CZUL* zul, DWORD flags) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.newEngine) return seams.newEngine(zul, flags);
  return new (std::nothrow) CDVRLive(zul, flags);
}

MediaDataRec* SessionRecord(LiveReader* session) {
  if (session == nullptr || session->GetHolder() == nullptr) return nullptr;
  return session->GetHolder()->m_pMediaDataRec.get();
}

// The instance-lock traces of ZUL_Initial and ZUL_Exit.
bool TakeLockOrTrace(HANDLE lock) {
  switch (ZulTakeInstanceLock(lock, Timings().dwInstanceLockMs)) {
    case ZulWait::kTaken:
      return true;
    case ZulWait::kTimeOut:
      TracePrintf("???#%d ZUL: Wait hDllFunLockEvent, TimeOut. \n", __LINE__);
      return false;
    default:
      TracePrintf("???#%d ZUL: Wait hDllFunLockEvent, Failed. \n", __LINE__);
      return false;
  }
}

// The same for the per-channel methods, whose time-out names the channel.
bool TakeChannelLockOrTrace(HANDLE lock, INT channel) {
  switch (ZulTakeInstanceLock(lock, Timings().dwInstanceLockMs)) {
    case ZulWait::kTaken:
      return true;
    case ZulWait::kTimeOut:
      TracePrintf("???#%d ZUL CH%d: Wait hDllFunLockEvent, TimeOut. \n", __LINE__, channel);
      return false;
    default:
      TracePrintf("???#%d ZUL: Wait hDllFunLockEvent, Failed. \n", __LINE__);
      return false;
  }
}

HANDLE DuplicateOwn(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

HRESULT CIZUL_COM::ZUL_Initial(intptr_t pZul_syscb_props) {
  if (!TakeLockOrTrace(m_hDllFunLockEvent)) return 0;
  if (m_pZul != nullptr) {
    SetEvent(m_hDllFunLockEvent);
    return 0;
  }
  auto* zul = new (std::nothrow) CZUL();
  if (zul == nullptr) {
    SetEvent(m_hDllFunLockEvent);
    return 0;
  }
  // A context without sockets would have no engine: it is not kept.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    zul->Release();
    SetEvent(m_hDllFunLockEvent);
    return 0;
  }
  const auto* props = reinterpret_cast<const SyscbProps*>(pZul_syscb_props);
  // The engine first, then the key table, which the engine's connects write.
  zul->m_pDVRLive = NewEngine(zul, props != nullptr ? props->dwFlags : 0);
  zul->m_pCtrlFile = zul->m_pDVRLive != nullptr ? new (std::nothrow) CCtrlFile(zul) : nullptr;
  if (zul->m_pDVRLive == nullptr || zul->m_pCtrlFile == nullptr) {
    zul->Release();
    SetEvent(m_hDllFunLockEvent);
    return 0;
  }
  zul->m_pDVRLive->SetCtrlFile(zul->m_pCtrlFile);
  CallbackBlock& callbacks = zul->m_pDVRLive->m_CallbackBlock;
  if (props != nullptr) {
    zul->m_SyscbProps = *props;
    callbacks.Live_GetBitsImage = props->Live_GetBitsImage;
    callbacks.Live_GetRawAudio = props->Live_GetRawAudio;
    callbacks.Live_GetRawImage = props->Live_GetRawImage;
    callbacks.SysCallback = props->SysCallback;
    callbacks.dwUser = props->dwUser;
  } else {
    zul->m_SyscbProps = SyscbProps();
    callbacks = CallbackBlock();
  }
  zul->m_pCtrlFile->LoadCtrlFile();
  zul->m_pCtrlFile->BindDeviceTypes();
  SetContext(zul);
  SetEvent(m_hDllFunLockEvent);
  return 1;
}

HRESULT CIZUL_COM::ZUL_Login(intptr_t pParam1, intptr_t pParam2, intptr_t, intptr_t pParam4) {
  if (pParam1 == 0 || pParam2 == 0) return 0;
  auto* pChannel = reinterpret_cast<DWORD*>(pParam1);
  auto* props = reinterpret_cast<LoginProps*>(pParam2);
  if (!TakeChannelLockOrTrace(m_hDllFunLockEvent, static_cast<INT>(*pChannel))) return 0;
  CDVRLive* engine = m_pZul != nullptr ? m_pZul->m_pDVRLive : nullptr;
  if (engine == nullptr) {
    SetEvent(m_hDllFunLockEvent);
    return 0;
  }
  // A block given here stays in force for this and every later login.
  if (pParam4 != 0) engine->m_CallbackBlock = *reinterpret_cast<const CallbackBlock*>(pParam4);
  ZulLoginFillIn(props);
  const INT result = engine->Add(pChannel, props, &engine->m_CallbackBlock);
  SetEvent(m_hDllFunLockEvent);
  return result;
}

HRESULT CIZUL_COM::ZUL_Run(BYTE bChannelNo) {
  if (bChannelNo < 1 || bChannelNo > kDvrChannelCount || !HasContext()) return 0;
  // Without the lock the parked session may be in use by another ZUL_Run or
  // ZUL_Login of the channel: it stays parked.
  if (!TakeChannelLockOrTrace(m_hDllFunLockEvent, bChannelNo)) return 0;
  CDVRLive* engine = m_pZul != nullptr ? m_pZul->m_pDVRLive : nullptr;
  BOOL result = 0;
  if (engine != nullptr) {
    LiveReader*& parked = engine->m_pParkedSession[bChannelNo - 1];
    if (parked != nullptr) {
      LiveReader* handed = parked;
      result = engine->Run(bChannelNo, &handed);
      if (result != 1) {
        // Deleted before the lock goes, so no other call sees the slot meanwhile.
        delete parked;
      }
      parked = nullptr;
    }
  }
  SetEvent(m_hDllFunLockEvent);
  return result == 1 ? 1 : 0;
}

HRESULT CIZUL_COM::ZUL_Stop(BYTE bChannelNo) {
  TracePrintf("ZUL CH%d: Stop in. \n", bChannelNo);
  const CZulRef zul = ContextRef();
  CDVRLive* engine = zul ? zul->m_pDVRLive : nullptr;
  TracePrintf("???#%d ZUL_Stop(LOG%d-0x%x): called. \n", __LINE__,
              engine != nullptr ? engine->m_nLogNo : 0, Low32(engine));
  if (engine == nullptr) return 0;

  switch (ZulTakeListLock(engine, Timings().dwStopLockMs)) {
    case ZulWait::kTaken:
      break;
    case ZulWait::kStopped:
      return 0;
    default:
      TracePrintf("???#%d ZUL: Lock list error. \n", __LINE__);
      return 0;
  }
  // The final wait uses handles of its own: the receive thread hands the
  // remove event over when it removes the session, and this call closes
  // them on every path.
  HANDLE removed = nullptr;
  HANDLE stopped = nullptr;
  MediaDataRec* rec = SessionRecord(engine->m_LiveReaderList.GetAt(bChannelNo));
  if (rec != nullptr && rec->hRemoveEvent != nullptr) {
    removed = DuplicateOwn(rec->hRemoveEvent);
    stopped = removed != nullptr ? DuplicateOwn(engine->StopEvent) : nullptr;
    if (stopped != nullptr) {
      rec->bRemoveFlag = 1;
      rec->bStopWaiter = 1;
      TracePrintf("???#%d %u: ZUL_Stop. \n", __LINE__, GetTickCount() / 1000);
    } else if (removed != nullptr) {
      CloseHandle(removed);
      removed = nullptr;
    }
  }
  ZulReleaseListLock(engine);
  engine = nullptr;  // not touched again
  if (stopped == nullptr) return 0;

  const HANDLE waits[2] = {stopped, removed};
  HRESULT result = 0;
  switch (WaitForMultipleObjects(2, waits, FALSE, Timings().dwRemoveWaitMs)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_OBJECT_0 + 1:
      result = 1;
      break;
    case WAIT_TIMEOUT:
      TracePrintf("???#%d ZUL: Wait hRemoveEvent, TimeOut \n", __LINE__);
      break;
    default:
      TracePrintf("???#%d ZUL: Wait hRemoveEvent, Failed \n", __LINE__);
      break;
  }
  CloseHandle(stopped);
  CloseHandle(removed);
  return result;
}

HRESULT CIZUL_COM::ZUL_Exit() {
  TracePrintf("ZUL: Exit in. \n");
  if (!TakeLockOrTrace(m_hDllFunLockEvent)) return 0;
  CZUL* zul = DetachContext();
  if (zul == nullptr) {
    SetEvent(m_hDllFunLockEvent);
    return 0;
  }
  // Stopped at once, whatever calls still run on it: they hold only its
  // memory, which goes with the last of them.
  zul->Exit();
  zul->Release();
  SetEvent(m_hDllFunLockEvent);
  return 1;
}
