// The module's entry points: the only names it exports besides the settings call.
#include "com/class_factory.h"
#include "com/module.h"
#include "com/registration.h"
#include "zul_com.h"

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_CIZUL_COM) return CLASS_E_CLASSNOTAVAILABLE;
  return ZulClassFactory()->QueryInterface(riid, ppv);
}

extern "C" HRESULT DllCanUnloadNow(void) { return ZulModuleLockCount() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT DllRegisterServer(void) { return ZulRegisterServer(ZulModulePath()); }

extern "C" HRESULT DllUnregisterServer(void) { return ZulUnregisterServer(); }
