// Connects that reach GStreamer's RTSP server through the test device's
// relay, as a recorder's built-in server would be reached: each kind of
// stream parks with RTP arriving on the session's media socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "com/login_defaults.h"
#include "live/channel_connect.h"
#include "platform/kernel.h"
#include "siblings/rtsp.h"
#include "tests/com/connect_fixture.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

// Parks logins over each transport, through a proxy, with several codecs and credentials, then
// takes the session's sockets from notifyRTSP and reads RTP from them to show that media really
// flows. The server has to start first, since its port is what the relay is pointed at; device
// facts follow, then the login, then the checks on the parked reader. Refused opens are checked
// the other way round: nothing parked, and the error code, the handle count or the server's log
// showing how the attempt ended.
struct Notified {
  ws2::fd_set set;
  _tagNOTIFY_RTSP_PROPERTIES props{};
  INT result = 0;
};

class ConnectStreamTest : public ConnectTest {
 protected:
  void SetUp() override {
    // A write to a socket the other side has closed would otherwise raise SIGPIPE and end the
    // whole test program; ignored, it comes back as an error from the call.
    signal(SIGPIPE, SIG_IGN);
    ConnectTest::SetUp();
  }

  // The server, and the device relaying to it.
  void StartServer(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(m_gst.Start(args)) << m_gst.Output();
    // The port is known only after Start, and a restarted server may get another one, so the
    // upstream is set on every start.
    m_device.SetUpstream(static_cast<uint16_t>(m_gst.Port()), testdev::RelayMode::kRtspServer);
  }

  // The pointer is borrowed: the reader's holder keeps ownership. Null when nothing is parked on
  // the channel, which callers assert on before use.
  CRtsp* ParkedRtsp(DWORD channel) {
    LiveReader* s = Parked(channel);
    return s != nullptr ? s->GetHolder()->m_pRtsp.get() : nullptr;
  }

  // The media sockets, as the receive thread takes them.
  Notified Notify(CRtsp* rtsp) {
    Notified n;
    // The set must be empty and linked into the properties before notifyRTSP is called with them.
    FD_ZERO(&n.set);
    n.props.pReadSet = &n.set;
    n.result = rtsp->notifyRTSP(&n.props);
    return n;
  }

  // Interleaved or tunnelled: frames arrive on the given channels.
  void ExpectInterleaved(DWORD channel, const std::set<int>& channels) {
    CRtsp* rtsp = ParkedRtsp(channel);
    ASSERT_NE(rtsp, nullptr);
    const Notified n = Notify(rtsp);
    ASSERT_EQ(n.result, 1);
    // One socket carries all tracks here, told apart by the channel number of each frame. By the
    // usual RTSP numbering the even channels carry RTP and the odd ones RTCP, hence {0} for one
    // track and {0, 2} for two.
    const InterleavedCapture c = ReadInterleavedFor(n.props.hSocket1, 8000, channels, 0);
    EXPECT_FALSE(c.error);
    // The count is looked up first because at() throws for a channel that brought no frame; a
    // silent channel then fails as 0 > 0 instead.
    for (int ch : channels)
      EXPECT_GT(c.framesByChannel.count(ch) ? c.framesByChannel.at(ch) : 0, 0);
  }

  GstRtspServer m_gst;
};

TEST_F(ConnectStreamTest, InterleavedUdpAndTunnel) {
  StartServer();
  struct Kind {
    const char* what;
    BYTE transport;
    BYTE plainRtp;
    bool udp;
  };
  // Transport 1 is UDP; transport 0 splits on plain RTP, which gives interleaving when set and the
  // HTTP tunnel when clear.
  const Kind kinds[] = {
      {"interleaved", 0, 1, false},
      {"UDP", 1, 0, true},
      {"HTTP tunnel", 0, 0, false},
  };
  // Each kind logs in on a channel of its own, as the earlier ones are already running by then.
  DWORD channel = 1;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    LoginProps p = Props();
    p.bTransStrmType = k.transport;
    p.bPlainRtp = k.plainRtp;
    ASSERT_EQ(Login(channel, &p), 1) << p.bReturnError << m_trace.Text();
    EXPECT_EQ(ParkedRec(channel)->bIsTunnelOverHTTP, k.transport == 0 && k.plainRtp == 0 ? 1 : 0);
    EXPECT_EQ(p.bStreamFormat, 2);
    EXPECT_EQ(p.bStreamMode, 0) << "/live/h264 has video only";
    if (k.udp) {
      CRtsp* rtsp = ParkedRtsp(channel);
      ASSERT_NE(rtsp, nullptr);
      const Notified n = Notify(rtsp);
      const std::vector<int> types = ReadRtpTypes(n.props.hSocket1, 8000, 3);
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 96);
    } else {
      ExpectInterleaved(channel, {0});
    }
    EXPECT_EQ(m_obj->ZUL_Run(static_cast<BYTE>(channel)), 1);
    ++channel;
  }
  // 1 + 1 + 2 = 4: an HTTP tunnel needs a GET connection for one direction and a POST connection
  // for the other.
  EXPECT_GE(m_device.RelayedConnections(), 4) << "one each, two for the tunnel";
}

TEST_F(ConnectStreamTest, TunnelThroughTinyproxy) {
  StartServer();
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Start());
  LoginProps p = Props();
  p.proxy.bEnable = 1;
  p.proxy.wPort = static_cast<uint16_t>(proxy.Port());
  ZulSetRecordText(p.proxy.chHost, "127.0.0.1");
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError << m_trace.Text();
  EXPECT_EQ(ParkedRec(1)->bIsTunnelOverHTTP, 1);
  ExpectInterleaved(1, {0});
  // The proxy's own log is the evidence: a connect that went round the proxy would still deliver
  // frames and pass the checks above.
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("/live/h264"), std::string::npos) << log;
  EXPECT_NE(log.find("Login.cgi"), std::string::npos) << "the login went the same way";
}

// Type 22 (a camera that names no stream format) with plain RTP: the host's
// codec picks the template, the description the codec.
TEST_F(ConnectStreamTest, PlainRtpCameraByCodec) {
  StartServer();
  m_device.SetFact("Product-ID", "154");
  m_device.SetFact("Stream-Format", "");
  struct Row {
    BYTE asked;
    BYTE mode;
    const char* path;
    BYTE codec;
    std::set<int> channels;
  };
  // Asked codec 0 shows the two choices apart: it picks /live/mpeg4, but the codec that comes back
  // is 5, taken from the description. The first row asks for audio too and so expects a second RTP
  // channel.
  const Row rows[] = {
      {2, 1, "/live/h264_ulaw", 2, {0, 2}},
      {0, 0, "/live/mpeg4", 5, {0}},
      {1, 0, "/live/mjpeg", 1, {0}},
  };
  DWORD channel = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    LoginProps p = Props();
    p.bPlainRtp = 1;
    p.bStreamFormat = r.asked;
    p.bStreamMode = r.mode;
    ASSERT_EQ(Login(channel, &p), 1) << p.bReturnError << m_trace.Text();
    EXPECT_EQ(p.wWebServer, 22);
    EXPECT_EQ(p.bStreamFormat, r.codec);
    EXPECT_EQ(p.bStreamMode, r.mode);
    bool seen = false;
    // The path must end the URI, not just occur in it: find's position plus the path's length has
    // to equal the URI's size, so /live/mpeg4 would not match /live/mpeg4/ch1.
    for (const testdev::RelayedRequest& q : m_device.Relayed()) {
      seen = seen || (q.method == "DESCRIBE" && q.uri.find(r.path) != std::string::npos &&
                      q.uri.size() == q.uri.find(r.path) + strlen(r.path));
    }
    EXPECT_TRUE(seen);
    ExpectInterleaved(channel, r.channels);
    ++channel;
  }
}

// The host's own URL for every mount, with Basic and with Digest, over ::1.
TEST_F(ConnectStreamTest, CallerUrlsOfEveryMountWithBasicAndDigest) {
  struct Mount {
    const char* path;
    BYTE codec;  // plain RTP: from the description
    BYTE mode;
    BYTE audioType;
    std::set<int> channels;
  };
  // /pcmu has no video track, so the codec is 0 and the mode 2, and its audio arrives on channel 0
  // as the first track set up. Only the AMR mount changes the audio type, to 0xFF.
  const Mount mounts[] = {
      {"/h264_pcmu", 2, 1, 6, {0, 2}}, {"/h264", 2, 0, 6, {0}},  {"/pcmu", 0, 2, 6, {0}},
      {"/h265", 5, 0, 6, {0}},         {"/mjpeg", 1, 0, 6, {0}}, {"/h264_amr", 2, 1, 0xFF, {0, 2}},
  };
  for (const char* method : {"basic", "digest"}) {
    SCOPED_TRACE(method);
    // The authentication scheme is a start argument of the server, so each method needs a restart;
    // Reinit then lets the channels count from 1 again.
    m_gst.Stop();
    StartServer({"--auth", method, "--user", kUser, "--password", kPassword});
    Reinit();
    // Set after Reinit, so that the value belongs to the engine the following logins use.
    Engine()->m_Ipv6IfIndex = 1;  // loopback
    DWORD channel = 1;
    for (const Mount& m : mounts) {
      SCOPED_TRACE(m.path);
      LoginProps p = Props();
      p.bPlainRtp = 1;
      p.nImageSupportCH = 1;
      // The first mount takes its credentials from the URL.
      const bool inUrl = channel == 1;
      // With both fields blank, the open can succeed only if the credentials are taken out of the
      // URL.
      if (inUrl) {
        ZulSetRecordText(p.chUsername, "");
        ZulSetRecordText(p.chPassword, "");
      }
      const std::string url = std::string("rtsp://") +
                              (inUrl ? std::string(kUser) + ":" + kPassword + "@" : "") +
                              "[::1]:" + std::to_string(m_device.Port6()) + "/auth" + m.path;
      ZulSetRecordText(p.chRtspURL, url.c_str());
      ASSERT_EQ(Login(channel, &p), 1) << p.bReturnError << m_trace.Text();
      EXPECT_EQ(p.bStreamFormat, m.codec);
      EXPECT_EQ(p.bStreamMode, m.mode);
      EXPECT_EQ(ParkedRec(channel)->bAudioType, m.audioType);
      EXPECT_EQ(ParkedRec(channel)->pAmrDecoderState, nullptr) << "made by the audio thread";
      ExpectInterleaved(channel, m.channels);
      ++channel;
    }
  }
  // What is left after taking the relayed connections from all connections would be CGI traffic; a
  // host's own URL needs none.
  EXPECT_EQ(m_device.Connections() - m_device.RelayedConnections(), 0) << "no CGI request";
}

TEST_F(ConnectStreamTest, NatHostWithTheNatTimeOuts) {
  StartServer();
  LoginProps p = Props();
  // The prefix in the host text is what makes this a NAT connection; the address after it is still
  // the one dialled.
  ZulSetRecordText(p.chHost, "NAT:127.0.0.1");
  p.bPlainRtp = 1;
  Engine()->m_Ipv6IfIndex = -1;  // the NAT host is not tested for IPv6
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError << m_trace.Text();
  EXPECT_EQ(ParkedRec(1)->nIsNATConn, 1);
  ExpectInterleaved(1, {0});
  EXPECT_EQ(m_obj->ZUL_Run(1), 1);
}

TEST_F(ConnectStreamTest, DescribeRefusedAndAudioChannelRefused) {
  StartServer();
  // No mount at the template path (/live/mjpeg_ulaw): 404.
  m_device.SetFact("Stream-Format", "MJPG");
  // MJPG with video and audio leads to the template for MJPEG with u-law.
  LoginProps p = Props();
  p.bPlainRtp = 1;
  p.bStreamMode = 1;
  const DWORD handles = PlatLiveHandleCount();
  EXPECT_EQ(Login(1, &p), 0);
  EXPECT_EQ(p.bReturnError, -11);
  EXPECT_EQ(Parked(1), nullptr);
  EXPECT_EQ(PlatLiveHandleCount(), handles);

  // The server answers 451 to the audio_ch option (the relay passes it as sent).
  m_device.SetFact("Stream-Format", "H264");
  m_device.SetUpstream(static_cast<uint16_t>(m_gst.Port()), testdev::RelayMode::kPass);
  // Plain RTP is not asked for here, since with it the connect would send no audio_ch option and
  // there would be nothing to refuse.
  LoginProps q = Props();
  q.bTransStrmType = 1;
  q.bStreamMode = 1;
  EXPECT_EQ(Login(2, &q), 0);
  EXPECT_EQ(q.bReturnError, kConnectOptionRefused);
  EXPECT_NE(m_trace.Text().find("openRTSP: return step1."), std::string::npos);
  EXPECT_EQ(Parked(2), nullptr);
  EXPECT_TRUE(m_gst.WaitFor("TEARDOWN", 1, 5000)) << "the half-made session is torn down";
}

// The test device as a program, as the main job runs it: its relay, a
// fact and a scripted answer from the command line.
TEST_F(ConnectStreamTest, TestDeviceProgramWithItsOptions) {
  // Only the server is started, not StartServer: the child process does the relaying here and
  // m_device stays out of the path.
  ASSERT_TRUE(m_gst.Start()) << m_gst.Output();
  testdev::TempDir dir;
  // The scripted reply names two video inputs, which is where the nImageSupportCH of 2 checked
  // below comes from.
  ASSERT_TRUE(dir.WriteFile("machine.txt", "0\nOK\nVideo.Input.Num=2\n"));
  const std::string portFile = dir.Path() + "/port";
  testdev::ChildProcess program;
  ASSERT_TRUE(program.Start({std::string(ZUL_BINARY_DIR) + "/tests/peers/zul_test_device",
                             "--port-file", portFile, "--upstream", std::to_string(m_gst.Port()),
                             "--fact", "Product-ID=154", "--fact", "Stream-Format=", "--answer",
                             "/cgi-bin/nobody/Machine.cgi", dir.Path() + "/machine.txt"}));
  int port = 0;
  // Waits up to about five seconds (500 tries, 10 ms apart). A port file that exists but holds no
  // number yet leaves port at 0, so the loop simply tries again.
  for (int i = 0; i < 500 && port == 0; ++i) {
    FILE* f = fopen(portFile.c_str(), "r");
    if (f != nullptr) {
      if (fscanf(f, "%d", &port) != 1) port = 0;
      fclose(f);
    }
    if (port == 0) Sleep(10);
  }
  ASSERT_GT(port, 0);
  LoginProps p = Props();
  // Sends the login to the child process instead of the fixture's own device.
  p.wWebPort = static_cast<WORD>(port);
  p.bPlainRtp = 1;
  p.bStreamFormat = 2;
  p.bStreamMode = 1;
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError << m_trace.Text();
  EXPECT_EQ(p.wWebServer, 22);
  EXPECT_EQ(p.nImageSupportCH, 2);
  EXPECT_EQ(p.bStreamFormat, 2) << "the host's codec stood";
  ExpectInterleaved(1, {0, 2});
  EXPECT_TRUE(m_gst.WaitFor("PLAY", 1, 1000));
}

}  // namespace
