// The sample host and the registration tool as separate processes, the
// sequence the main job runs: register into a registry file, run the host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/host/host_test_util.h"

namespace {

class Sample : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zul_sample_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_store = m_dir + "/registry.txt";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  ProcessRun Exec(const std::string& args) { return RunInShell(args, m_dir); }
  std::string Bin(const char* name) { return std::string("'") + ZUL_BINARY_DIR + "/" + name + "'"; }
  ProcessRun Regsvr(const std::string& flags) {
    return Exec(Bin("host/zul_regsvr") + " " + flags + " --store '" + m_store + "' " +
                Bin("libzul_com.so"));
  }
  ProcessRun Host(const std::string& flags) {
    return Exec(Bin("host/zul_host") + " " + flags + " --store '" + m_store + "'");
  }
  std::string m_dir, m_store;
};

TEST_F(Sample, RegisterThenHostMakesItsCallsBothWays) {
  ProcessRun reg = Regsvr("");
  ASSERT_EQ(reg.code, 0) << reg.out << reg.err;
  EXPECT_NE(reg.out.find("DllRegisterServer: 0x00000000"), std::string::npos);

  ProcessRun host = Host("-v");
  ASSERT_EQ(host.code, 0) << host.out << host.err;
  for (const char* line :
       {"CoCreateInstance: 0x00000000", "ZUL_SetLoginDefaults(address 127.0.0.1): 1",
        "vtable ZUL_DebugTrace(1): 1", "vtable ZUL_LoginInit: 1",
        "GetIDsOfNames ZUL_DebugTrace=12 ZUL_LoginInit=3: 0x00000000",
        "Invoke ZUL_DebugTrace(1): 1 (result vt 0)", "Invoke ZUL_LoginInit: 1 (result vt 0)",
        "host=127.0.0.1 port=80 type=-2 fps=30", "all calls answered as expected"}) {
    EXPECT_NE(host.out.find(line), std::string::npos) << line << "\n" << host.out;
  }
  EXPECT_NE(host.err.find("### ZUL: AP_RMT_MAKEFILE. \n"), std::string::npos)
      << "-v shows the debug output: " << host.err;
  EXPECT_EQ((host.out + host.err).find("pelvo"), std::string::npos) << "no credential shown";

  ProcessRun quiet = Host("");
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "") << "without -v the debug output is discarded";
}

TEST_F(Sample, UnregisteredComponentIsNotFound) {
  ASSERT_EQ(Regsvr("").code, 0);
  ProcessRun unreg = Regsvr("-u");
  ASSERT_EQ(unreg.code, 0) << unreg.out << unreg.err;
  EXPECT_NE(unreg.out.find("DllUnregisterServer: 0x00000000"), std::string::npos);
  ProcessRun host = Host("");
  EXPECT_EQ(host.code, 1);
  EXPECT_NE(host.out.find("CoCreateInstance: 0x80040154"), std::string::npos) << host.out;
}

TEST_F(Sample, ToolsRefuseBadInvocations) {
  EXPECT_EQ(Exec(Bin("host/zul_regsvr")).code, 2);
  EXPECT_EQ(Exec(Bin("host/zul_host")).code, 2);
  EXPECT_EQ(Exec(Bin("host/zul_regsvr") + " --store '" + m_store + "' /nonexistent/lib.so").code,
            3);
  std::ofstream(m_store) << "garbage\n";
  ProcessRun bad = Regsvr("");
  EXPECT_EQ(bad.code, 3) << "a registry file that does not parse";
  EXPECT_EQ(ReadAll(m_store), "garbage\n");
  EXPECT_EQ(Host("").code, 1);
}

}  // namespace
