#include "com/registration.h"

#include <cstring>

#include "platform/registry.h"
#include "zul_com.h"

namespace {

// The registry script: keys and values with placeholders that Substitute
// fills in. A null name is the default value; a null value makes the key only.
struct ScriptRow {
  const char* key;
  const char* name;
  const char* value;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
#define ZUL_TYPELIB_PLATFORM "win32"
#else
#define ZUL_TYPELIB_PLATFORM "win64"
#endif

const ScriptRow kScript[] = {
    {"ZUL_COM.IZUL_COM.1", nullptr, "%FriendlyName%"},
    {"ZUL_COM.IZUL_COM.1\\CLSID", nullptr, "%CLSID%"},
    {"ZUL_COM.IZUL_COM", nullptr, "%FriendlyName%"},
    {"ZUL_COM.IZUL_COM\\CLSID", nullptr, "%CLSID%"},
    {"ZUL_COM.IZUL_COM\\CurVer", nullptr, "ZUL_COM.IZUL_COM.1"},
    {"CLSID\\%CLSID%", nullptr, "%FriendlyName%"},
    {"CLSID\\%CLSID%", "AppID", "%APPID%"},
    {"CLSID\\%CLSID%\\ProgID", nullptr, "ZUL_COM.IZUL_COM.1"},
    {"CLSID\\%CLSID%\\VersionIndependentProgID", nullptr, "ZUL_COM.IZUL_COM"},
    {"CLSID\\%CLSID%\\Programmable", nullptr, nullptr},
    {"CLSID\\%CLSID%\\%MODULETYPE%", nullptr, "%MODULE%"},
    {"CLSID\\%CLSID%\\%MODULETYPE%", "ThreadingModel", "apartment"},
    {"CLSID\\%CLSID%\\TypeLib", nullptr, "%LIBID%"},
    {"AppID\\%APPID%", nullptr, "ZUL_COM"},
    {"AppID\\ZUL_COM.DLL", "AppID", "%APPID%"},
    // The type library is a resource of the module itself.
    {"TypeLib\\%LIBID%\\1.0", nullptr, "ZUL_COM 1.0 Type Library"},
    {"TypeLib\\%LIBID%\\1.0\\0\\" ZUL_TYPELIB_PLATFORM, nullptr, "%MODULE%"},
    {"TypeLib\\%LIBID%\\1.0\\FLAGS", nullptr, "0"},
    {"TypeLib\\%LIBID%\\1.0\\HELPDIR", nullptr, "%MODULEDIR%"},
    {"Interface\\%IID%", nullptr, "IIZUL_COM"},
    {"Interface\\%IID%\\ProxyStubClsid32", nullptr, "%PSOA%"},
    {"Interface\\%IID%\\TypeLib", nullptr, "%LIBID%"},
    {"Interface\\%IID%\\TypeLib", "Version", "1.0"},
};

// Trees removed on unregistration; then the roots that became empty, except
// "AppID", which stays.
const char* const kRemovedTrees[] = {
    "ZUL_COM.IZUL_COM.1", "ZUL_COM.IZUL_COM", "CLSID\\%CLSID%",   "AppID\\%APPID%",
    "AppID\\ZUL_COM.DLL", "TypeLib\\%LIBID%", "Interface\\%IID%",
};
const char* const kRemovedIfEmpty[] = {"CLSID", "TypeLib", "Interface"};

std::string Guid(REFGUID g) {
  char text[40];
  PlatGuidToStringA(g, text, sizeof text);
  return text;
}

std::string Substitute(const char* pattern, const std::string& modulePath) {
  std::string dir = modulePath.substr(0, modulePath.find_last_of('/') + 1);
  const std::pair<const char*, std::string> kPlaceholders[] = {
      {"%FriendlyName%", "CIZUL_COM Object"},
      {"%MODULETYPE%", "InprocServer32"},
      {"%MODULEDIR%", dir},
      {"%MODULE%", modulePath},
      {"%CLSID%", Guid(CLSID_CIZUL_COM)},
      {"%APPID%", Guid(APPID_ZUL_COM)},
      {"%LIBID%", Guid(LIBID_ZUL_COMLib)},
      {"%IID%", Guid(IID_IIZUL_COM)},
      {"%PSOA%", Guid(CLSID_PSOAInterface)},
  };
  std::string out;
  for (const char* p = pattern; *p;) {
    bool replaced = false;
    for (const auto& ph : kPlaceholders) {
      size_t len = strlen(ph.first);
      if (strncmp(p, ph.first, len) == 0) {
        out += ph.second;
        p += len;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(*p++);
  }
  return out;
}

}  // namespace

HRESULT ZulRegisterServer(const std::string& modulePath) {
  if (modulePath.empty()) return SELFREG_E_CLASS;
  for (const ScriptRow& row : kScript) {
    HKEY key;
    std::string keyName = Substitute(row.key, modulePath);
    if (RegCreateKeyA(HKEY_CLASSES_ROOT, keyName.c_str(), &key) != ERROR_SUCCESS)
      return SELFREG_E_CLASS;
    LSTATUS rc = ERROR_SUCCESS;
    if (row.value) {
      std::string value = Substitute(row.value, modulePath);
      rc = RegSetValueExA(key, row.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
  }
  return S_OK;
}

HRESULT ZulUnregisterServer() {
  for (const char* tree : kRemovedTrees) {
    std::string keyName = Substitute(tree, std::string());
    LSTATUS rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, keyName.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
  }
  for (const char* root : kRemovedIfEmpty) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, root, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD subKeys = 0, values = 0;
    LSTATUS rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                  &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && subKeys == 0 && values == 0) {
      if (RegDeleteKeyA(HKEY_CLASSES_ROOT, root) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    }
  }
  return S_OK;
}
