// A host outside the tree: creates the registered component and calls it once.
#include "platform/registry.h"
#include "zul_com.h"

int main(int argc, char** argv) {
  if (argc != 2 || PlatRegistrySetFile(argv[1]) != ERROR_SUCCESS) return 2;
  CoInitialize(nullptr);
  IIZUL_COM* zul = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IIZUL_COM,
                                reinterpret_cast<void**>(&zul));
  if (FAILED(hr) || zul == nullptr) return 1;
  hr = zul->ZUL_DebugTrace(0);
  zul->Release();
  CoUninitialize();
  return hr == 1 ? 0 : 1;
}
