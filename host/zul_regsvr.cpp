// Registration tool: zul_regsvr [-u] --store FILE MODULE
// Loads MODULE and calls its DllRegisterServer (or, with -u,
// DllUnregisterServer) against the registry kept in FILE.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/ole.h"
#include "platform/registry.h"

namespace {

int Usage() {
  fprintf(stderr, "usage: zul_regsvr [-u] --store FILE MODULE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* store = nullptr;
  const char* module = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      store = argv[++i];
    } else if (argv[i][0] != '-' && module == nullptr) {
      module = argv[i];
    } else {
      return Usage();
    }
  }
  if (store == nullptr || module == nullptr) return Usage();

  LSTATUS rc = PlatRegistrySetFile(store);
  if (rc != ERROR_SUCCESS) {
    fprintf(stderr, "zul_regsvr: registry file %s unusable (error %d)\n", store, rc);
    return 3;
  }
  // A path without a slash would make dlopen search the library path.
  std::string path = strchr(module, '/') ? module : std::string("./") + module;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "zul_regsvr: cannot load %s: %s\n", module, dlerror());
    return 3;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<HRESULT (*)(void)>(dlsym(handle, entry));
  if (fn == nullptr) {
    fprintf(stderr, "zul_regsvr: %s has no %s\n", module, entry);
    return 3;
  }
  HRESULT hr = fn();
  printf("%s: 0x%08X\n", entry, static_cast<unsigned>(hr));
  return hr == S_OK ? 0 : 1;
}
