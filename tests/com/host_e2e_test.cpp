// A host's whole session with the component, end to end: the registered
// module created by CoCreateInstance and driven through its vtable and
// IDispatch::Invoke against GStreamer's RTSP server behind the test device.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/com/com_test_util.h"
#include "tests/com/host_rig.h"
#include "tests/support/trace_capture.h"

namespace {

class HostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    const std::string component = rig.StartComponent();
    ASSERT_EQ(component, "");
    const std::string peers = rig.StartPeers();
    ASSERT_EQ(peers, "");
  }
  void TearDown() override {
    if (rig.Zul() != nullptr) rig.Zul()->ZUL_Exit();
    EXPECT_EQ(trace.Text().find(kHostPassword), std::string::npos) << "a trace holds the password";
  }

  // A type-22 login of the codec and stream mode; the facts come back.
  LoginProps Camera(BYTE format, BYTE mode) {
    LoginProps p = rig.Props();
    p.bStreamFormat = format;
    p.bStreamMode = mode;
    return p;
  }

  TraceCapture trace;
  HostRig rig;
};

TEST_F(HostE2E, ContextLifecycleLeavesNoThreadBehind) {
  const int threads = HostRig::ThreadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first context" : "second context");
    const bool byInvoke = round == 0;
    ASSERT_EQ(rig.Initial(0, byInvoke), 1);
    EXPECT_EQ(rig.Initial(0, !byInvoke), 0) << "one context at a time";
    LoginProps p = Camera(2, 1);
    ASSERT_EQ(rig.Login(1, &p, byInvoke), 1) << p.bReturnError;
    EXPECT_EQ(p.wWebServer, 22);
    EXPECT_STREQ(p.chProductID, "154");
    EXPECT_STREQ(p.chFirmwareVersion, testdev::DefaultDeviceFacts::kFirmware);
    EXPECT_STREQ(p.chProductName, testdev::DefaultDeviceFacts::kProductName);
    EXPECT_EQ(p.bStreamFormat, 2);
    EXPECT_EQ(p.bStreamMode, 1);
    EXPECT_EQ(byInvoke ? rig.Invoke(4, {VarUI1(1)}) : rig.Zul()->ZUL_Run(1), 1);
    EXPECT_EQ(rig.Zul()->ZUL_Run(1), 0) << "nothing parked any more";
    EXPECT_TRUE(rig.server.WaitFor("PLAY", round + 1, 5000));
    EXPECT_EQ(byInvoke ? rig.Invoke(5, {VarUI1(1)}) : rig.Zul()->ZUL_Stop(1), 1);
    EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 0) << "gone";
    EXPECT_TRUE(rig.callbacks.Events().empty()) << "a stop reports no event";
    EXPECT_EQ(byInvoke ? rig.Invoke(6, {}) : rig.Zul()->ZUL_Exit(), 1);
    EXPECT_EQ(rig.Zul()->ZUL_Exit(), 0);
    EXPECT_EQ(HostRig::WaitThreadCount(threads, 10000), threads) << "the engine's threads end";
  }
}

}  // namespace
