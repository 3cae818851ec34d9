/*
 * Gives the coclass its identity, its lifetime and guarded access to the engine context. Create
 * starts the object with one reference, asks m_inner for the interface and drops that reference,
 * so the caller's own keeps it alive. Interface calls count through m_pOuter, which is m_inner or
 * the aggregating object. Context readers and writers here meet on m_ContextLock.
 */
#include "com/izul_com.h"

#include <new>

#include "com/login_defaults.h"
#include "com/method_table.h"
#include "com/module.h"
#include "com/type_info.h"
#include "platform/kernel.h"
#include "support/trace.h"

CIZUL_COM::CIZUL_COM(IUnknown* outer) : m_inner(this), m_pOuter(outer ? outer : &m_inner) {
  TracePrintf("### ZUL: AP_RMT_MAKEFILE. \n");
  m_hDllFunLockEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ZulModuleLock();
}

CIZUL_COM::~CIZUL_COM() {
  // The context is not destroyed here: only ZUL_Exit ends it.
  ZulModuleUnlock();
  if (m_hDllFunLockEvent) CloseHandle(m_hDllFunLockEvent);
}

HRESULT CIZUL_COM::Create(IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  auto* obj = new (std::nothrow) CIZUL_COM(outer);
  if (obj == nullptr) return E_OUTOFMEMORY;
  // The constructor cannot return an error, so a failed event shows up here. Dropping the only
  // reference runs the destructor, which undoes the module lock and skips the null handle.
  if (obj->m_hDllFunLockEvent == nullptr) {
    obj->m_inner.Release();
    return E_OUTOFMEMORY;
  }
  // On success the count goes 1, 2, 1; on failure it goes 1, 0 and the object is deleted, with
  // *ppv null.
  HRESULT hr = obj->m_inner.QueryInterface(riid, ppv);
  obj->m_inner.Release();  // the creation reference
  return hr;
}

HRESULT CIZUL_COM::CInner::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown) {
    *ppv = static_cast<IUnknown*>(this);
  } else if (riid == IID_IDispatch || riid == IID_IIZUL_COM) {
    *ppv = static_cast<IIZUL_COM*>(m_owner);
  } else if (riid == IID_IProvideClassInfo) {
    *ppv = static_cast<IProvideClassInfo*>(m_owner);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counting goes through the pointer handed out: m_inner raises m_cRef, while the other
  // interfaces raise the controlling unknown's count, which in an aggregate is the outer object's.
  static_cast<IUnknown*>(*ppv)->AddRef();
  return S_OK;
}

ULONG CIZUL_COM::CInner::AddRef() {
  return m_owner->m_cRef.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CIZUL_COM::CInner::Release() {
  ULONG left = m_owner->m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Deleting m_owner also destroys this CInner, its member, so only the local is used afterwards.
  if (left == 0) delete m_owner;
  return left;
}

HRESULT CIZUL_COM::QueryInterface(REFIID riid, void** ppv) {
  return m_pOuter->QueryInterface(riid, ppv);
}
ULONG CIZUL_COM::AddRef() { return m_pOuter->AddRef(); }
ULONG CIZUL_COM::Release() { return m_pOuter->Release(); }

HRESULT CIZUL_COM::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 1;
  return S_OK;
}

HRESULT CIZUL_COM::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_POINTER;
  *ppTInfo = nullptr;
  if (iTInfo != 0) return DISP_E_BADINDEX;
  *ppTInfo = ZulInterfaceTypeInfo();
  (*ppTInfo)->AddRef();
  return S_OK;
}

HRESULT CIZUL_COM::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  return ZulGetIDsOfNames(rgszNames, cNames, rgDispId);
}

HRESULT CIZUL_COM::Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams,
                          VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
  return ZulDispatchInvoke(this, dispIdMember, pDispParams, pVarResult, puArgErr);
}

HRESULT CIZUL_COM::GetClassInfo(ITypeInfo** ppTI) {
  if (ppTI == nullptr) return E_POINTER;
  *ppTI = ZulClassTypeInfo();
  (*ppTI)->AddRef();
  return S_OK;
}

CZulRef CIZUL_COM::ContextRef() {
  std::lock_guard<std::mutex> guard(m_ContextLock);
  if (m_pZul == nullptr) return CZulRef();
  // The count must rise before the lock goes: otherwise ZUL_Exit could detach and release the
  // context between the read and the AddRef.
  m_pZul->AddRef();
  return CZulRef(m_pZul);
}

bool CIZUL_COM::HasContext() {
  std::lock_guard<std::mutex> guard(m_ContextLock);
  return m_pZul != nullptr;
}

void CIZUL_COM::SetContext(CZUL* zul) {
  std::lock_guard<std::mutex> guard(m_ContextLock);
  m_pZul = zul;
}

CZUL* CIZUL_COM::DetachContext() {
  std::lock_guard<std::mutex> guard(m_ContextLock);
  CZUL* zul = m_pZul;
  m_pZul = nullptr;
  return zul;
}

// ---- Methods ----------------------------------------------------------------------
// Every method answers 1 or 0 in its HRESULT position. The channel methods
// are in izul_com_channel.cpp, the others in izul_com_control.cpp.

HRESULT CIZUL_COM::ZUL_LoginInit(BYTE, intptr_t pZul_login_props) {
  if (pZul_login_props == 0) return 0;  // nothing to fill
  ZulLoginInitRecord(reinterpret_cast<LoginProps*>(pZul_login_props));
  return 1;
}

HRESULT CIZUL_COM::ZUL_DebugTrace(BYTE bPowerOnFlag) {
  // The switch is process-wide, not per instance, and a nonzero byte is stored as 1: 255 and 1 act
  // alike.
  g_bDebugTrace.store(bPowerOnFlag != 0 ? 1 : 0, std::memory_order_relaxed);
  return 1;
}
