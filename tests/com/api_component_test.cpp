// The API as a host meets it: the built libzul_com.so registered, created by
// CoCreateInstance and driven through the vtable and Invoke, with the
// component's own engine and services behind the methods; and the sample host
// running the same sequence as a process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/ole.h"
#include "platform/registry.h"
#include "tests/com/com_test_util.h"
#include "tests/support/trace_capture.h"
#include "zul_com.h"

namespace {

std::string ModulePath() {
  char full[PATH_MAX];
  std::string built = std::string(ZUL_BINARY_DIR) + "/libzul_com.so";
  return realpath(built.c_str(), full) ? std::string(full) : built;
}

class ApiComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatRegistryReset();
    char tmpl[] = "/tmp/zul_api_component_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    ASSERT_EQ(PlatRegistrySetFile((m_dir + "/registry.txt").c_str()), ERROR_SUCCESS);
    m_module = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_module, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer"));
    m_canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllCanUnloadNow"));
    auto defaults =
        reinterpret_cast<PFN_ZUL_SetLoginDefaults>(dlsym(m_module, "ZUL_SetLoginDefaults"));
    ASSERT_TRUE(reg && m_canUnload && defaults);
    ASSERT_EQ(reg(), S_OK);
    ASSERT_EQ(defaults(nullptr, "127.0.0.1"), 1);
    CoInitialize(nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IIZUL_COM,
                               reinterpret_cast<void**>(&m_zul)),
              S_OK);
  }
  void TearDown() override {
    if (m_zul != nullptr) m_zul->Release();
    CoUninitialize();
    PlatRegistryReset();
    std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  HRESULT Invoke(DISPID id, std::vector<VARIANT> args) {
    DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    VARIANT result;
    VariantInit(&result);
    HRESULT hr =
        m_zul->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    EXPECT_EQ(result.vt, VT_EMPTY);
    return hr;
  }

  std::string m_dir;
  void* m_module = nullptr;
  HRESULT (*m_canUnload)() = nullptr;
  IIZUL_COM* m_zul = nullptr;
};

TEST_F(ApiComponent, ContextLifecycleThroughVtableAndInvoke) {
  SyscbProps sys{};
  EXPECT_EQ(Invoke(1, {VarAddr(&sys)}), 1) << "ZUL_Initial";
  EXPECT_EQ(m_zul->ZUL_Initial(0), 0) << "a second ZUL_Initial";
  EXPECT_EQ(m_canUnload(), S_FALSE);

  // No device listens on the default address's port 80: unreachable, and
  // no session runs.
  DWORD channel = 1;
  LoginProps login;
  ASSERT_EQ(m_zul->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&login)), 1);
  EXPECT_EQ(m_zul->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                             reinterpret_cast<intptr_t>(&login), 0, 0),
            0);
  EXPECT_EQ(login.bReturnError, -24);
  EXPECT_EQ(Invoke(2, {VarAddr(nullptr), VarAddr(nullptr), VarAddr(&login), VarAddr(&channel)}), 0);
  EXPECT_EQ(m_zul->ZUL_Run(1), 0);
  EXPECT_EQ(Invoke(5, {VarUI1(1)}), 0) << "ZUL_Stop: no session";
  EXPECT_EQ(m_zul->ZUL_AVControl(1, 3), 0);
  EXPECT_EQ(m_zul->ZUL_ExtraControl(1, 0, 1, 0, 0), 1) << "no session: nothing to change";
  EXPECT_EQ(m_zul->ZUL_ExtraControl(1, 9, 1, 0, 0), 0);

  char text[] = "http://127.0.0.1/cgi-bin/Machine.cgi?action=query";
  RequestProps request{};
  request.pchParam1 = text;
  EXPECT_EQ(m_zul->ZUL_Request(0, 0, reinterpret_cast<intptr_t>(&request), 0, 0), 0);
  FwProps fw{};
  EXPECT_EQ(m_zul->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&fw)), 0);
  EXPECT_EQ(m_zul->ZUL_UpgradeFwStop(), 0);
  EXPECT_EQ(m_zul->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=receive")), 0);
  EXPECT_EQ(m_zul->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=receive")), 0)
      << "a test that did not start leaves nothing to stop";

  EXPECT_EQ(Invoke(6, {}), 1) << "ZUL_Exit";
  EXPECT_EQ(Invoke(6, {}), 0);
  EXPECT_EQ(m_zul->ZUL_Initial(0), 1) << "again after ZUL_Exit";
  EXPECT_EQ(m_zul->ZUL_Exit(), 1);
  m_zul->Release();
  m_zul = nullptr;
  EXPECT_EQ(m_canUnload(), S_OK);
}

TEST_F(ApiComponent, ResizeImageThroughTheImageLibrary) {
  // 2 x 2 four-byte pixels to 4 x 4 by nearest neighbour.
  const BYTE src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<BYTE> dst(64, 0xEE);
  EXPECT_EQ(m_zul->ZUL_ResizeImage(0, 1, reinterpret_cast<intptr_t>(src), 2, 2,
                                   reinterpret_cast<intptr_t>(dst.data()), 4, 4, 0, 0),
            1);
  const BYTE firstRow[16] = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(dst.data(), firstRow, 16), 0);
  EXPECT_EQ(memcmp(dst.data() + 48, src + 8, 4), 0) << "the last row comes from the second";

  std::vector<BYTE> untouched(64, 0xEE);
  struct Case {
    const char* what;
    BYTE color, level;
    SHORT w;
  } refused[] = {
      {"pixel form 3", 3, 1, 2},
      {"level 4 with sizes that differ", 0, 4, 2},
      {"width 0", 0, 1, 0},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Invoke(11, {VarI4(0), VarI4(0), VarI4(4), VarI4(4), VarAddr(untouched.data()),
                          VarI4(2), VarI4(c.w), VarAddr(src), VarUI1(c.level), VarUI1(c.color)}),
              0)
        << c.what;
    EXPECT_EQ(untouched, std::vector<BYTE>(64, 0xEE)) << c.what;
  }
  // The same resize late-bound gives the same picture.
  std::vector<BYTE> late(64, 0xEE);
  EXPECT_EQ(Invoke(11, {VarI4(0), VarI4(0), VarI4(4), VarI4(4), VarAddr(late.data()), VarI4(2),
                        VarI4(2), VarAddr(src), VarUI1(1), VarUI1(0)}),
            1);
  EXPECT_EQ(late, dst);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ApiComponent, SampleHostShowsTheContextSession) {
  const std::string bin = std::string(ZUL_BINARY_DIR) + "/host/";
  const std::string store = m_dir + "/host_registry.txt", out = m_dir + "/out.txt",
                    err = m_dir + "/err.txt";
  const std::string reg =
      "'" + bin + "zul_regsvr' --store '" + store + "' '" + ModulePath() + "' > /dev/null";
  ASSERT_EQ(system(reg.c_str()), 0);
  const std::string host =
      "'" + bin + "zul_host' -v --store '" + store + "' > '" + out + "' 2> '" + err + "'";
  const int status = system(host.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  const std::string text = ReadAll(out), trace = ReadAll(err);
  EXPECT_EQ(WEXITSTATUS(status), 0) << text << trace;
  for (const char* line : {"ZUL_Initial: 1\n", "ZUL_Login(channel 1): 0\n", "ZUL_Request: 0\n",
                           "ZUL_ResizeImage(2x1 to 4x2): 1, first pixels 10 20 30, 40 50 60\n",
                           "ZUL_Exit: 1\n", "all calls answered as expected\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_NE(trace.find("pchParam1=http://127.0.0.1/cgi-bin/Machine.cgi?action. \n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("ZUL: Exit in. \n"), std::string::npos) << trace;
  EXPECT_EQ((text + trace).find("pelvo"), std::string::npos) << "no credential shown";
}

}  // namespace
