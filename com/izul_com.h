// The coclass CIZUL_COM: the dual interface IIZUL_COM with
// IProvideClassInfo, creatable alone or aggregated.
#pragma once

#include <atomic>
#include <mutex>

#include "com/zul.h"
#include "zul_com.h"

class CIZUL_COM final : public IIZUL_COM, public IProvideClassInfo {
 public:
  // The class factory's work: outer may be null; aggregation asks for
  // IID_IUnknown only.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);

  // IUnknown (delegates to the controlling unknown)
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                        DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // IIZUL_COM
  HRESULT ZUL_Initial(intptr_t pZul_syscb_props) override;
  HRESULT ZUL_Login(intptr_t pParam1, intptr_t pParam2, intptr_t pParam3,
                    intptr_t pParam4) override;
  HRESULT ZUL_LoginInit(BYTE bChannelNo, intptr_t pZul_login_props) override;
  HRESULT ZUL_Run(BYTE bChannelNo) override;
  HRESULT ZUL_Stop(BYTE bChannelNo) override;
  HRESULT ZUL_Exit() override;
  HRESULT ZUL_AVControl(BYTE bChannelNo, BYTE bControlStatus) override;
  HRESULT ZUL_ExtraControl(BYTE bChannelNo, LONG pParam1, LONG pParam2, LONG pParam3,
                           LONG pParam4) override;
  HRESULT ZUL_SetDeviceCommand(BYTE bChannelNo, intptr_t pDeviceCommand) override;
  HRESULT ZUL_SearchBroadcast(LONG dwParam1, LONG dwParam2, LONG dwParam3, LONG dwParam4) override;
  HRESULT ZUL_ResizeImage(BYTE bColor, BYTE bLevel, intptr_t pInBuff, SHORT wImageWidth,
                          SHORT wImageHeight, intptr_t pOutBuff, SHORT wScaleWidth,
                          SHORT wScaleHeight, LONG dwSrcLineStep, LONG dwDstLineStep) override;
  HRESULT ZUL_DebugTrace(BYTE bPowerOnFlag) override;
  HRESULT ZUL_RemoCtrlDev(BYTE bChannelNo, intptr_t pZul_ctrl_dev) override;
  HRESULT ZUL_GetSysCap(BYTE bChannelNo, LONG dwType, LONG dwParam, intptr_t pParam) override;
  HRESULT ZUL_SetSysCap(BYTE bChannelNo, LONG dwType, LONG dwParam, intptr_t pParam) override;
  HRESULT ZUL_UpgradeFwRun(intptr_t pZul_fw_props) override;
  HRESULT ZUL_UpgradeFwStop() override;
  HRESULT ZUL_Request(BYTE bChannelNo, intptr_t dwParam1, intptr_t dwParam2, intptr_t dwParam3,
                      intptr_t dwParam4) override;
  HRESULT ZUL_Request_(BYTE bChannelNo, intptr_t dwParam1, intptr_t dwParam2, intptr_t dwParam3,
                       intptr_t dwParam4) override;
  HRESULT ZUL_ConvertYUVtoBGR(BYTE bColor, BYTE* pInBuff, BYTE* pOutBuff, INT nWidth,
                              INT nHeight) override;
  HRESULT ZUL_GetNATSyncInfo(intptr_t pServerName, LONG lServerPort, intptr_t pNatPort) override;
  HRESULT ZUL_NetTestRun(intptr_t pCGIPath) override;

  // IProvideClassInfo
  HRESULT GetClassInfo(ITypeInfo** ppTI) override;

  // The instance lock: an auto-reset event created signalled (lock order in
  // com/zul_locks.h).
  HANDLE m_hDllFunLockEvent = nullptr;
  // The per-instance context: null until ZUL_Initial, null again after
  // ZUL_Exit. Stored under both the instance lock and m_ContextLock; the
  // methods without the instance lock read it only through ContextRef.
  CZUL* m_pZul = nullptr;

  // The context with a reference for the running call, or an empty one.
  CZulRef ContextRef();
  bool HasContext();

 private:
  // The non-delegating unknown that owns the object's reference count.
  class CInner final : public IUnknown {
   public:
    explicit CInner(CIZUL_COM* owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

   private:
    CIZUL_COM* m_owner;
  };

  explicit CIZUL_COM(IUnknown* outer);
  ~CIZUL_COM();

  // Under the instance lock: attaches a new context, or detaches the current
  // one and hands back the instance's reference to it.
  void SetContext(CZUL* zul);
  CZUL* DetachContext();

  CInner m_inner;
  IUnknown* m_pOuter;  // the controlling unknown: the outer object or m_inner
  std::atomic<ULONG> m_cRef{1};
  // Guards m_pZul between a read and its reference count: a short lock,
  // held for nothing else.
  std::mutex m_ContextLock;
};
