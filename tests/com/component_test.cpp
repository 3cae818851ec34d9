// The built libzul_com.so as a host meets it: registered into a real
// registry file, found and loaded by CoCreateInstance, unregistered again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/ole.h"
#include "platform/registry.h"
#include "tests/com/com_test_util.h"
#include "zul_com.h"

namespace {

// Resolves symbolic links, because the tests compare this text with the path written to the
// registry and with a resolved dladdr path. If realpath fails, the unresolved build path is
// returned and the fixture's dlopen reports the problem.
std::string ModulePath() {
  char full[PATH_MAX];
  std::string built = std::string(ZUL_BINARY_DIR) + "/libzul_com.so";
  return realpath(built.c_str(), full) ? std::string(full) : built;
}

// A GUID in braces takes 38 characters plus the NUL, so 40 bytes are enough.
std::string Guid(REFGUID g) {
  char text[40];
  PlatGuidToStringA(g, text, sizeof text);
  return text;
}

// Every key of a tree as "path" (value-less keys) and every value as
// "path|name" -> text.
void Collect(HKEY root, const std::string& path, std::map<std::string, std::string>* out) {
  HKEY key;
  // A key that cannot be opened adds nothing to the map, so it shows up as a missing entry when
  // the trees are compared.
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  (*out)[path] = "";
  char name[256];
  BYTE data[1024];
  for (DWORD i = 0;; ++i) {
    // The sizes are both input and output: the call replaces them with the lengths it found. They
    // must be set back to the full buffer sizes on each pass, or a short entry would make a longer
    // one after it fail.
    DWORD chars = sizeof name, bytes = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &chars, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
    EXPECT_EQ(type, REG_SZ) << path << "|" << name;
    // Fatal, because the next lines use bytes - 1, which would wrap around for an empty value. A
    // text such as "ZUL_COM" arrives as 8 bytes and is stored as 7 characters.
    ASSERT_GT(bytes, 0u);
    EXPECT_EQ(data[bytes - 1], 0) << "texts keep their NUL";
    (*out)[path + "|" + name] = std::string(reinterpret_cast<char*>(data), bytes - 1);
  }
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    // At the root the path is empty and the name stands alone, since a leading backslash would not
    // match the expected keys. Each level of the recursion has its own buffers and index, so the
    // walk goes on with the next sibling afterwards.
    Collect(root, path.empty() ? name : path + "\\" + name, out);
  }
  RegCloseKey(key);
}

// The root itself is collected under the empty path and then removed, so an empty registry
// compares equal to an empty map. The map sorts its entries, which keeps the comparison
// independent of the order of enumeration.
std::map<std::string, std::string> Tree() {
  std::map<std::string, std::string> out;
  Collect(HKEY_CLASSES_ROOT, "", &out);
  out.erase("");
  return out;
}

// The exact content of the tree after registration: an extra key fails the comparison just as a
// missing one does. A path ending in "|" is the key's default value, because its name is empty.
std::map<std::string, std::string> ExpectedRegistration(const std::string& module) {
  const std::string clsid = Guid(CLSID_CIZUL_COM), appid = Guid(APPID_ZUL_COM),
                    libid = Guid(LIBID_ZUL_COMLib), iid = Guid(IID_IIZUL_COM);
  const std::string c = "CLSID\\" + clsid, t = "TypeLib\\" + libid, i = "Interface\\" + iid;
  // Keeps the trailing slash: "/a/b/libzul_com.so" gives "/a/b/".
  const std::string dir = module.substr(0, module.rfind('/') + 1);
  return {
      {"ZUL_COM.IZUL_COM.1", ""},
      {"ZUL_COM.IZUL_COM.1|", "CIZUL_COM Object"},
      {"ZUL_COM.IZUL_COM.1\\CLSID", ""},
      {"ZUL_COM.IZUL_COM.1\\CLSID|", clsid},
      {"ZUL_COM.IZUL_COM", ""},
      {"ZUL_COM.IZUL_COM|", "CIZUL_COM Object"},
      {"ZUL_COM.IZUL_COM\\CLSID", ""},
      {"ZUL_COM.IZUL_COM\\CLSID|", clsid},
      {"ZUL_COM.IZUL_COM\\CurVer", ""},
      {"ZUL_COM.IZUL_COM\\CurVer|", "ZUL_COM.IZUL_COM.1"},
      {"CLSID", ""},
      {c, ""},
      {c + "|", "CIZUL_COM Object"},
      {c + "|AppID", appid},
      {c + "\\ProgID", ""},
      {c + "\\ProgID|", "ZUL_COM.IZUL_COM.1"},
      {c + "\\VersionIndependentProgID", ""},
      {c + "\\VersionIndependentProgID|", "ZUL_COM.IZUL_COM"},
      {c + "\\Programmable", ""},
      {c + "\\InprocServer32", ""},
      {c + "\\InprocServer32|", module},
      {c + "\\InprocServer32|ThreadingModel", "apartment"},
      {c + "\\TypeLib", ""},
      {c + "\\TypeLib|", libid},
      {"AppID", ""},
      {"AppID\\" + appid, ""},
      {"AppID\\" + appid + "|", "ZUL_COM"},
      {"AppID\\ZUL_COM.DLL", ""},
      {"AppID\\ZUL_COM.DLL|AppID", appid},
      {"TypeLib", ""},
      {t, ""},
      {t + "\\1.0", ""},
      {t + "\\1.0|", "ZUL_COM 1.0 Type Library"},
      {t + "\\1.0\\0", ""},
      {t + "\\1.0\\0\\" + (sizeof(void*) == 8 ? "win64" : "win32"), ""},
      {t + "\\1.0\\0\\" + (sizeof(void*) == 8 ? "win64" : "win32") + "|", module},
      {t + "\\1.0\\FLAGS", ""},
      {t + "\\1.0\\FLAGS|", "0"},
      {t + "\\1.0\\HELPDIR", ""},
      {t + "\\1.0\\HELPDIR|", dir},
      {"Interface", ""},
      {i, ""},
      {i + "|", "IIZUL_COM"},
      {i + "\\ProxyStubClsid32", ""},
      {i + "\\ProxyStubClsid32|", "{00020424-0000-0000-C000-000000000046}"},
      {i + "\\TypeLib", ""},
      {i + "\\TypeLib|", libid},
      {i + "\\TypeLib|Version", "1.0"},
  };
}

// Gives each test an empty registry backed by a file in its own temporary directory, and the
// module's entry points looked up by name as a host would do it. Registration therefore touches no
// state that another test sees.
class Component : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatRegistryReset();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zul_component_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_store = m_dir + "/registry.txt";
    ASSERT_EQ(PlatRegistrySetFile(m_store.c_str()), ERROR_SUCCESS);
    // RTLD_LOCAL keeps the module's symbols out of the global lookup, so calls made by this
    // program still reach its own linked-in copy of the component. The module's functions are
    // reached through the handle.
    m_module = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_module, nullptr) << dlerror();
    m_register = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer"));
    m_unregister = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllUnregisterServer"));
    m_canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllCanUnloadNow"));
    ASSERT_TRUE(m_register && m_unregister && m_canUnload);
    CoInitialize(nullptr);
  }
  void TearDown() override {
    CoUninitialize();
    PlatRegistryReset();
    std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Returns the raw bytes of the registry file, or an empty text when it cannot be opened, so two
  // states can be compared byte for byte.
  std::string Store() {
    FILE* f = fopen(m_store.c_str(), "rb");
    if (f == nullptr) return std::string();
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }

  std::string m_dir, m_store;
  void* m_module = nullptr;
  HRESULT (*m_register)() = nullptr;
  HRESULT (*m_unregister)() = nullptr;
  HRESULT (*m_canUnload)() = nullptr;
};

TEST_F(Component, OnlyTheEntryPointsAreExported) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                           "DllUnregisterServer", "ZUL_SetLoginDefaults"}) {
    EXPECT_NE(dlsym(m_module, name), nullptr) << name;
  }
  // Internal names are tried both plain and in their C++ mangled form, since a C++ function that
  // leaked out would be found only under the mangled one.
  for (const char* name : {"ZulModuleLock", "TracePrintf", "g_bDebugTrace", "ZulRegisterServer",
                           "_Z12TracePrintfPKcz", "_Z13ZulModuleLockv"}) {
    EXPECT_EQ(dlsym(m_module, name), nullptr) << name;
  }
}

// Loading initialises COM on the loading thread. A copy of the module under
// another name loads afresh, so its start-up runs on the thread chosen here.
TEST_F(Component, LoadingInitialisesComOnTheLoadingThread) {
  std::string copy = m_dir + "/libzul_com_copy.so";
  std::string cmd = "cp '" + ModulePath() + "' '" + copy + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // COM initialisation is counted per thread, so a new thread is needed: the test's own thread was
  // already initialised in SetUp and would answer S_FALSE whatever the load did.
  std::thread([&] {
    void* fresh = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fresh, nullptr) << dlerror();
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "already initialised by the load";
    // Balances only the call just above, as S_FALSE also counts as a successful initialisation.
    CoUninitialize();
  }).join();
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "other threads are left alone";
    CoUninitialize();
  }).join();
}

TEST_F(Component, RegisterWritesEveryKeyAndUnregisterLeavesAppID) {
  ASSERT_EQ(m_register(), S_OK);
  EXPECT_EQ(Tree(), ExpectedRegistration(ModulePath()));
  std::string once = Store();
  ASSERT_EQ(m_register(), S_OK);
  EXPECT_EQ(Store(), once) << "registering twice equals once";

  // What the file holds is what a later process reads.
  PlatRegistryReset();
  ASSERT_EQ(PlatRegistrySetFile(m_store.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(Tree(), ExpectedRegistration(ModulePath()));

  ASSERT_EQ(m_unregister(), S_OK);
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"AppID", ""}}));
  EXPECT_EQ(m_unregister(), S_OK) << "nothing registered";
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"AppID", ""}}));
}

// Shared parent keys go only when nothing else lives in them: CLSID stays here because of the
// foreign entry, while the test above sees it disappear.
TEST_F(Component, UnregisterKeepsOtherServersEntries) {
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{OTHER}\\InprocServer32", REG_SZ, "/x.so", 0),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "AppID\\{OTHER}", REG_SZ, "other", 0), ERROR_SUCCESS);
  ASSERT_EQ(m_register(), S_OK);
  ASSERT_EQ(m_unregister(), S_OK);
  EXPECT_EQ(Tree(),
            (std::map<std::string, std::string>{{"AppID", ""},
                                                {"AppID\\{OTHER}", ""},
                                                {"AppID\\{OTHER}|", "other"},
                                                {"CLSID", ""},
                                                {"CLSID\\{OTHER}", ""},
                                                {"CLSID\\{OTHER}\\InprocServer32", ""},
                                                {"CLSID\\{OTHER}\\InprocServer32|", "/x.so"}}));
}

TEST_F(Component, CoCreateInstanceLoadsTheRegisteredModule) {
  // Starts as a non-null value, so the null check below proves that the failed call cleared the
  // pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IIZUL_COM, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(m_register(), S_OK);

  IIZUL_COM* zul = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IIZUL_COM,
                             reinterpret_cast<void**>(&zul)),
            S_OK);
  // The object's code is the module's, not this program's copy.
  Dl_info info{};
  void** vtbl = *reinterpret_cast<void***>(zul);
  // Slots 0 to 2 belong to IUnknown and 3 to 6 to IDispatch, so the interface's own methods start
  // at 7. Index 7 + 3 - 1 = 9 is the third of them, and dladdr tells which file its code was
  // loaded from.
  ASSERT_NE(dladdr(vtbl[7 + 3 - 1], &info), 0);
  char full[PATH_MAX];
  ASSERT_NE(realpath(info.dli_fname, full), nullptr);
  EXPECT_EQ(std::string(full), ModulePath());
  // The live object keeps the module in use. After the Release further down the same question is
  // answered with S_OK.
  EXPECT_EQ(m_canUnload(), S_FALSE);

  auto setDefaults =
      reinterpret_cast<PFN_ZUL_SetLoginDefaults>(dlsym(m_module, "ZUL_SetLoginDefaults"));
  ASSERT_NE(setDefaults, nullptr);
  EXPECT_EQ(setDefaults(nullptr, "127.0.0.1"), 1);
  LoginProps props;
  // The fill pattern makes sure that the values checked next were written by the call and were not
  // there by chance.
  memset(&props, 0xAA, sizeof props);
  EXPECT_EQ(zul->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&props)), 1);
  EXPECT_STREQ(props.chHost, "127.0.0.1");
  EXPECT_EQ(props.wWebPort, 80);

  // Written in lower case on purpose: the lookup has to ignore case to return the id.
  BSTR name = PlatBstrFromUtf8("zul_logininit");
  DISPID id = 0;
  EXPECT_EQ(zul->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 3);
  SysFreeString(name);
  memset(&props, 0xAA, sizeof props);
  // DISPPARAMS holds arguments in reverse order, so the channel, which is the first parameter,
  // comes last.
  VARIANT args[2] = {VarAddr(&props), VarUI1(1)};
  DISPPARAMS params = {args, nullptr, 2, 0};
  // Preset to a number, so VT_EMPTY afterwards shows that Invoke itself reset the result. The
  // method's 1 comes back as the return value of Invoke instead.
  VARIANT result = VarI4(3);
  EXPECT_EQ(zul->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), 1);
  EXPECT_EQ(result.vt, VT_EMPTY);
  EXPECT_EQ(props.wWebServer, -2);

  // Aggregation through the runtime follows the same rule.
  struct Outer : IUnknown {
    // A minimal outer object on the stack. Its counts are constants because nothing may delete it,
    // and creation has to be refused whatever it answers.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
  } outer;
  EXPECT_EQ(CoCreateInstance(CLSID_CIZUL_COM, &outer, CLSCTX_INPROC_SERVER, IID_IIZUL_COM, &p),
            CLASS_E_NOAGGREGATION);
  zul->Release();
  EXPECT_EQ(m_canUnload(), S_OK);

  // A second creation reuses the loaded module.
  ASSERT_EQ(CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&zul)),
            S_OK);
  zul->Release();
}

}  // namespace
