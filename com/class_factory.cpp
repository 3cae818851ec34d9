/*
 * Hands out one shared factory whose CreateInstance passes straight to CIZUL_COM::Create, while
 * LockServer moves the module's lock count, which DllCanUnloadNow reads.
 */
#include "com/class_factory.h"

#include "com/izul_com.h"
#include "com/module.h"

namespace {

class CIZUL_COMFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The factory lives with the module; only LockServer holds the module.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    return CIZUL_COM::Create(pUnkOuter, riid, ppvObject);
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock) {
      ZulModuleLock();
    } else {
      ZulModuleUnlock();
    }
    return S_OK;
  }
};

}  // namespace

IClassFactory* ZulClassFactory() {
  // The first call builds the factory, once even with concurrent callers; being on the heap, it
  // has no destructor run at exit.
  static CIZUL_COMFactory* factory = new CIZUL_COMFactory();
  return factory;
}
