// A split-screen key as a host sends it: the built libzul_com.so registered
// and created by CoCreateInstance, a sixteen-channel recorder (the test
// device) logged in, its interleaved stream relayed to GStreamer's RTSP
// server and running, and ZUL_Request's key choosing the stream's channels
// on the running session while its frames keep coming.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/ole.h"
#include "platform/registry.h"
#include "tests/live/test_util.h"
#include "tests/peers/test_device.h"
#include "tests/siblings/rtsp_test_env.h"
#include "tests/support/trace_capture.h"
#include "zul_com.h"

namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Pa55-w0rd";

std::string ModulePath() {
  char full[PATH_MAX];
  std::string built = std::string(ZUL_BINARY_DIR) + "/libzul_com.so";
  return realpath(built.c_str(), full) ? std::string(full) : built;
}

void SetText(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }

class RequestComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    PlatRegistryReset();
    ASSERT_EQ(PlatRegistrySetFile((m_dir.Path() + "/registry.txt").c_str()), ERROR_SUCCESS);
    m_module = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_module, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    CoInitialize(nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IIZUL_COM,
                               reinterpret_cast<void**>(&m_zul)),
              S_OK);

    ASSERT_TRUE(m_gst.Start()) << m_gst.Output();
    ASSERT_TRUE(m_device.Start());
    m_device.UseDefaultDevice();
    m_device.SetFact("Product-ID-Minor", "516");  // type 49
    m_device.SetFact("Video-NbrOfSources", "16");
    m_device.SetUpstream(static_cast<uint16_t>(m_gst.Port()), testdev::RelayMode::kRtspServer);
  }
  void TearDown() override {
    if (m_zul != nullptr) {
      m_zul->ZUL_Exit();
      m_zul->Release();
    }
    CoUninitialize();
    PlatRegistryReset();
    m_device.Stop();
    EXPECT_EQ(m_trace.Text().find(kPassword), std::string::npos) << "a trace holds the password";
  }

  struct Sent {
    HRESULT result = -100;
    std::string reply;
    DWORD length = 0;
    BYTE channel = 0;  // byte 6 of the request record
  };
  Sent SendKey(const char* data) {
    std::string text = "http://127.0.0.1:" + std::to_string(m_device.Port()) +
                       "/cgi-bin/user/Serial.cgi?action=write&device=MASTER&data=" + data;
    RequestProps props{};
    props.pchParam1 = &text[0];
    props.bWriteFlag = 1;
    const std::string credentials = std::string(kUser) + ":" + kPassword;
    char reply[64];
    memset(reply, 0x5A, sizeof reply);
    Sent out;
    out.length = sizeof reply;
    out.result = m_zul->ZUL_Request(
        1, reinterpret_cast<intptr_t>(credentials.c_str()), reinterpret_cast<intptr_t>(&props),
        reinterpret_cast<intptr_t>(reply), reinterpret_cast<intptr_t>(&out.length));
    if (out.length < sizeof reply) out.reply.assign(reply, out.length);
    out.channel = props.bChannel;
    return out;
  }
  // Rate reports ("FR:%d;DR:%dkbps;") the session sent after the first
  // `after` frames of the relay, whose frame rate is above 0: the frames it
  // counted in their second.
  int ReportsWithFrames(size_t after) const {
    const std::vector<testdev::RelayedFrame> frames = m_device.RelayedFrames();
    int n = 0;
    for (size_t i = after; i < frames.size(); ++i) {
      int rate = 0;
      if (sscanf(frames[i].payload.c_str(), "FR:%d;", &rate) == 1 && rate > 0) ++n;
    }
    return n;
  }
  // The bodies of the SET_PARAMETERs the relay passed on, in order.
  std::vector<std::string> SetBodies() const {
    std::vector<std::string> bodies;
    for (const testdev::RelayedRequest& r : m_device.Relayed()) {
      if (r.method == "SET_PARAMETER") bodies.push_back(r.body);
    }
    return bodies;
  }

  testdev::TempDir m_dir;
  TraceCapture m_trace;
  void* m_module = nullptr;
  IIZUL_COM* m_zul = nullptr;
  GstRtspServer m_gst;
  testdev::TestDevice m_device;
};

TEST_F(RequestComponent, QuadKeyOnARunningSixteenChannelStream) {
  SyscbProps sys{};
  ASSERT_EQ(m_zul->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);

  LoginProps login;
  ASSERT_EQ(m_zul->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&login)), 1);
  SetText(login.chHost, sizeof login.chHost, "127.0.0.1");
  login.wWebPort = m_device.Port();
  SetText(login.chUsername, sizeof login.chUsername, kUser);
  SetText(login.chPassword, sizeof login.chPassword, kPassword);
  login.bTransStrmType = 0;  // interleaved
  login.bPlainRtp = 1;
  login.bSubChannelRequest = 1;  // the host asks for the recorder's split screen
  DWORD channel = 1;
  ASSERT_EQ(m_zul->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                             reinterpret_cast<intptr_t>(&login), 0, 0),
            1)
      << login.bReturnError << m_trace.Text();
  EXPECT_EQ(login.wWebServer, 49);
  EXPECT_EQ(login.nImageSupportCH, 16);
  // The connect asked for the sixteen-channel layout.
  std::string all16 = "video_ch:";
  for (int c = 1; c <= 16; ++c) all16 += " " + std::to_string(c);
  ASSERT_EQ(SetBodies(), std::vector<std::string>{all16 + "\r\n"});

  ASSERT_EQ(m_zul->ZUL_Run(1), 1);
  // The session frames the stream: its rate reports count frames.
  ASSERT_TRUE(WaitUntil([&] { return ReportsWithFrames(0) >= 1; })) << m_trace.Text();

  const int requestsBefore = static_cast<int>(m_device.Requests().size());
  const Sent quad = SendKey("00 1a");
  EXPECT_EQ(quad.result, 1);
  EXPECT_EQ(quad.reply, "0\nOK\n");
  EXPECT_EQ(quad.length, 5u);
  EXPECT_EQ(quad.channel, 0) << "no single channel";
  ASSERT_TRUE(m_device.WaitRelayed("SET_PARAMETER", 2, 5000));
  // From layout 28 the quad key goes to 1-4 in the text without a blank.
  EXPECT_EQ(SetBodies().back(), "video_ch:1 2 3 4\r\n");
  const std::vector<testdev::RelayedRequest> relayed = m_device.Relayed();
  EXPECT_EQ(relayed.back().connection, relayed.front().connection)
      << "on the stream's own connection";

  // Cut mode 1 now: the next quad key moves on to 5-8.
  const Sent next = SendKey("00 1a");
  EXPECT_EQ(next.result, 1);
  ASSERT_TRUE(m_device.WaitRelayed("SET_PARAMETER", 3, 5000));
  EXPECT_EQ(SetBodies().back(), "video_ch: 5 6 7 8\r\n");
  EXPECT_EQ(static_cast<int>(m_device.Requests().size()), requestsBefore)
      << "no CGI request: the running session took the keys";

  // The stream goes on past the device's answers on the interleaved connection.
  const size_t seen = m_device.RelayedFrames().size();
  EXPECT_TRUE(WaitUntil([&] { return ReportsWithFrames(seen) >= 2; })) << m_trace.Text();
  EXPECT_EQ(m_zul->ZUL_Stop(1), 1);
}

}  // namespace
