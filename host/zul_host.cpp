// Sample host: zul_host [-v] --store FILE [stream OPTIONS CHANNEL...]
// Creates the component registered in the registry file FILE, as a viewer
// application does, and calls ZUL_DebugTrace and ZUL_LoginInit through the
// vtable and through IDispatch; then, inside ZUL_Initial and ZUL_Exit, a
// login, a request and an image resize. With "stream" it streams channels
// instead (zul_host_stream.cpp). -v sends the debug output to stderr.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_text.h"
#include "host/zul_host_stream.h"
#include "platform/kernel.h"
#include "platform/ole.h"
#include "platform/registry.h"
#include "zul_com.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    ++g_failures;
    printf("  FAILED: %s\n", what);
  }
}

// The credential is a secret: never printed.
void PrintLogin(const LoginProps& p) {
  printf("  host=%.*s port=%u type=%d fps=%u quality=%u resolution=%u color=%u\n",
         static_cast<int>(strnlen(p.chHost, sizeof p.chHost)), p.chHost, p.wWebPort, p.wWebServer,
         p.dwFrameRate, p.bQualityCode, p.bResolutionCode, p.bColorFormat);
}

bool LoginLooksInitialised(const LoginProps& p) {
  return strncmp(p.chHost, "127.0.0.1", sizeof p.chHost) == 0 && p.wWebPort == 80 &&
         p.wWebServer == -2 && p.dwFrameRate == 30;
}

// The settings call is looked up in the module the runtime loaded.
PFN_ZUL_SetLoginDefaults FindSettingsCall() {
  char clsid[40];
  PlatGuidToStringA(CLSID_CIZUL_COM, clsid, sizeof clsid);
  std::string keyName = std::string("CLSID\\") + clsid + "\\InprocServer32";
  char path[4096] = {};
  LONG size = sizeof path - 1;
  if (RegQueryValueA(HKEY_CLASSES_ROOT, keyName.c_str(), path, &size) != ERROR_SUCCESS)
    return nullptr;
  void* module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<PFN_ZUL_SetLoginDefaults>(dlsym(module, "ZUL_SetLoginDefaults"));
}

VARIANT Address(const void* p) {
  VARIANT v;
  VariantInit(&v);
#if UINTPTR_MAX == 0xFFFFFFFFu
  v.vt = VT_I4;
  v.lVal = static_cast<LONG>(reinterpret_cast<intptr_t>(p));
#else
  v.vt = VT_I8;
  v.llVal = static_cast<LONGLONG>(reinterpret_cast<intptr_t>(p));
#endif
  return v;
}

VARIANT Byte(BYTE b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = b;
  return v;
}

}  // namespace

int Usage() {
  fprintf(stderr, "usage: zul_host [-v] --store FILE [stream OPTIONS CHANNEL...]\n%s",
          StreamUsage());
  return 2;
}

int main(int argc, char** argv) {
  const char* store = nullptr;
  bool stream = false;
  CStreamOptions options;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0) {
      PlatDebugToStderr();
    } else if (strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      store = argv[++i];
    } else if (strcmp(argv[i], "stream") == 0) {
      std::string error;
      if (!ParseStreamOptions(argc - i - 1, argv + i + 1, &options, &error)) {
        fprintf(stderr, "zul_host: %s\n", error.c_str());
        return Usage();
      }
      stream = true;
      break;
    } else {
      return Usage();
    }
  }
  if (store == nullptr) return Usage();
  LSTATUS rc = PlatRegistrySetFile(store);
  printf("registry %s: %d\n", HostPrintable(store, 200).c_str(), rc);
  if (rc != ERROR_SUCCESS) return 1;

  CoInitialize(nullptr);
  IIZUL_COM* zul = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IIZUL_COM,
                                reinterpret_cast<void**>(&zul));
  printf("CoCreateInstance: 0x%08X\n", static_cast<unsigned>(hr));
  if (FAILED(hr) || zul == nullptr) {
    CoUninitialize();
    return 1;
  }
  if (stream) {
    const int result = RunStream(zul, options);
    zul->Release();
    CoUninitialize();
    return result;
  }

  PFN_ZUL_SetLoginDefaults setDefaults = FindSettingsCall();
  BOOL set = setDefaults ? setDefaults(nullptr, "127.0.0.1") : 0;
  printf("ZUL_SetLoginDefaults(address 127.0.0.1): %d\n", set);
  Check(set == 1, "settings call");

  // Through the vtable. Methods answer 1 or 0 in the HRESULT position.
  hr = zul->ZUL_DebugTrace(1);
  printf("vtable ZUL_DebugTrace(1): %d\n", hr);
  Check(hr == 1, "vtable ZUL_DebugTrace");
  LoginProps login;
  memset(&login, 0xAA, sizeof login);
  hr = zul->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&login));
  printf("vtable ZUL_LoginInit: %d\n", hr);
  PrintLogin(login);
  Check(hr == 1 && LoginLooksInitialised(login), "vtable ZUL_LoginInit");

  // Late-bound: names to DISPIDs, then Invoke.
  BSTR names[2] = {PlatBstrFromUtf8("ZUL_DebugTrace"), PlatBstrFromUtf8("ZUL_LoginInit")};
  DISPID ids[2] = {DISPID_UNKNOWN, DISPID_UNKNOWN};
  hr = zul->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids);
  printf("GetIDsOfNames ZUL_DebugTrace=%d ZUL_LoginInit=%d: 0x%08X\n", ids[0], ids[1],
         static_cast<unsigned>(hr));
  Check(hr == S_OK && ids[0] == 12 && ids[1] == 3, "GetIDsOfNames");
  SysFreeString(names[0]);
  SysFreeString(names[1]);

  VARIANT result;
  VARIANT traceArgs[1] = {Byte(1)};
  DISPPARAMS traceParams = {traceArgs, nullptr, 1, 0};
  UINT argErr = 0;
  hr = zul->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &traceParams, &result,
                   nullptr, &argErr);
  printf("Invoke ZUL_DebugTrace(1): %d (result vt %u)\n", hr, result.vt);
  Check(hr == 1 && result.vt == VT_EMPTY, "Invoke ZUL_DebugTrace");

  memset(&login, 0xAA, sizeof login);
  VARIANT loginArgs[2] = {Address(&login), Byte(1)};  // the last parameter first
  DISPPARAMS loginParams = {loginArgs, nullptr, 2, 0};
  hr = zul->Invoke(ids[1], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &loginParams, &result,
                   nullptr, &argErr);
  printf("Invoke ZUL_LoginInit: %d (result vt %u)\n", hr, result.vt);
  PrintLogin(login);
  Check(hr == 1 && result.vt == VT_EMPTY && LoginLooksInitialised(login), "Invoke ZUL_LoginInit");

  // A session of calls inside the context.
  SyscbProps sys;
  memset(&sys, 0, sizeof sys);
  hr = zul->ZUL_Initial(reinterpret_cast<intptr_t>(&sys));
  printf("ZUL_Initial: %d\n", hr);
  Check(hr == 1, "ZUL_Initial");

  // No device listens on the default address, so the login fails.
  DWORD channel = 1;
  memset(&login, 0, sizeof login);
  zul->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&login));
  hr = zul->ZUL_Login(reinterpret_cast<intptr_t>(&channel), reinterpret_cast<intptr_t>(&login), 0,
                      0);
  printf("ZUL_Login(channel 1): %d\n", hr);
  Check(hr == 0, "ZUL_Login fails without a device");

  char text[] = "http://127.0.0.1/cgi-bin/Machine.cgi?action=query";
  RequestProps request;
  memset(&request, 0, sizeof request);
  request.pchParam1 = text;
  char reply[256];
  DWORD replyLength = sizeof reply;
  hr =
      zul->ZUL_Request(0, 0, reinterpret_cast<intptr_t>(&request),
                       reinterpret_cast<intptr_t>(reply), reinterpret_cast<intptr_t>(&replyLength));
  printf("ZUL_Request: %d\n", hr);
  Check(hr == 0, "ZUL_Request refused");

  // One row of two three-byte pixels to 4 x 2, nearest neighbour.
  BYTE small[2 * 4] = {10, 20, 30, 40, 50, 60, 0, 0};
  BYTE big[4 * 12];
  memset(big, 0, sizeof big);
  hr = zul->ZUL_ResizeImage(1, 1, reinterpret_cast<intptr_t>(small), 2, 1,
                            reinterpret_cast<intptr_t>(big), 4, 2, 0, 0);
  printf("ZUL_ResizeImage(2x1 to 4x2): %d, first pixels %u %u %u, %u %u %u\n", hr, big[0], big[1],
         big[2], big[9], big[10], big[11]);
  Check(hr == 1 && big[0] == 10 && big[9] == 40, "ZUL_ResizeImage");

  hr = zul->ZUL_Exit();
  printf("ZUL_Exit: %d\n", hr);
  Check(hr == 1, "ZUL_Exit");

  zul->Release();
  CoUninitialize();
  printf("%s\n", g_failures == 0 ? "all calls answered as expected" : "some calls FAILED");
  return g_failures == 0 ? 0 : 1;
}
