// The RTSP client against GStreamer's RTSP server on loopback: interleaved
// and tunnelled streams, codecs, authorisation, IPv6, refusals, keep-alive
// and close.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "siblings/rtsp.h"
#include "tests/siblings/rtsp_test_env.h"
#include "tests/support/trace_capture.h"

namespace {

const char kUser[] = "admin";
const char kPassword[] = "s3cr3t-pw";

struct OpenArgs {
  std::string url;
  std::string user;
  std::string password;
  int port = 0;
  int tunnel = 0;
  int transport = 0;
  const char* setupText = nullptr;
  const _tagZUL_PROXY* proxy = nullptr;
  int multicast = 0;
  int timeoutSec = 10;
  int scope = -1;
};

OpenArgs Args(const std::string& url) {
  OpenArgs a;
  a.url = url;
  return a;
}

int Open(CRtsp& c, const OpenArgs& a, int* status) {
  INT code = -7;
  const INT r = c.openRTSP(1, a.user.c_str(), a.password.c_str(), a.url.c_str(), a.port, a.tunnel,
                           a.transport, a.setupText, 0, code, a.proxy, a.multicast, a.timeoutSec, 0,
                           a.scope, 1, "");
  *status = code;
  return r;
}

struct Notified {
  _tagNOTIFY_RTSP_PROPERTIES props{};
  ws2::fd_set set{};
  int result = 0;
};

Notified Notify(CRtsp& c) {
  Notified n;
  FD_ZERO(&n.set);
  n.props.pReadSet = &n.set;
  n.result = c.notifyRTSP(&n.props);
  return n;
}

class RtspGst : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);
    if (getenv("ZUL_TEST_TRACE") != nullptr) PlatDebugToStderr();
  }
  void StartServer(const std::vector<std::string>& args = {},
                   const std::string& host = "127.0.0.1") {
    ASSERT_TRUE(m_server.Start(args, host)) << m_server.Output();
  }
  GstRtspServer m_server;
};

// The interleaved stream of the client's media socket, by channel.
void ExpectInterleavedStream(SOCKET media, bool audio) {
  std::set<int> channels = {0, 1};
  if (audio) channels = {0, 1, 2, 3};
  const InterleavedCapture cap = ReadInterleavedFor(media, 15000, channels, 0);
  EXPECT_FALSE(cap.error);
  EXPECT_EQ(cap.firstByte, '$');
  for (int ch : channels)
    EXPECT_GT(cap.framesByChannel.count(ch) ? cap.framesByChannel.at(ch) : 0, 0) << ch;
  ASSERT_TRUE(cap.payloadTypeByChannel.count(0));
  EXPECT_EQ(cap.payloadTypeByChannel.at(0), 96);
  if (audio) {
    ASSERT_TRUE(cap.payloadTypeByChannel.count(2));
    EXPECT_EQ(cap.payloadTypeByChannel.at(2), 0);
  }
}

TEST_F(RtspGst, InterleavedVideoAndAudio) {
  StartServer();
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, Args(m_server.Url("/h264_pcmu")), &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(c.m_nVideoTrack, 0);
  EXPECT_EQ(c.m_nAudioTrack, 1);
  EXPECT_STREQ(c.m_chVideoCodec, "H264");
  EXPECT_STREQ(c.m_chAudioCodec, "PCMU");
  const Notified n = Notify(c);
  EXPECT_EQ(n.result, 1);
  ASSERT_NE(n.props.hSocket1, 0u);
  EXPECT_EQ(n.props.hSocket1, n.props.hSocket3);
  EXPECT_EQ(n.props.hSocket2, 0u);
  EXPECT_EQ(n.props.hRtcpSocket, 0u);
  EXPECT_TRUE(FD_ISSET(n.props.hSocket1, &n.set));
  EXPECT_EQ(n.set.fd_count, 1u);
  // The same on every pass.
  const Notified again = Notify(c);
  EXPECT_EQ(again.props.hSocket1, n.props.hSocket1);
  EXPECT_EQ(again.props.hSocket3, n.props.hSocket3);
  ExpectInterleavedStream(n.props.hSocket1, true);

  // The server's log line can trail its reply.
  ASSERT_TRUE(m_server.WaitFor("PLAY", 1, 5000));
  const auto reqs = m_server.Requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].rfind("REQ OPTIONS", 0), 0u);
  EXPECT_EQ(reqs[1].rfind("REQ DESCRIBE", 0), 0u);
  EXPECT_NE(reqs[2].find("transport=RTP/AVP/TCP;unicast;interleaved=0-1"), std::string::npos);
  EXPECT_NE(reqs[3].find("transport=RTP/AVP/TCP;unicast;interleaved=2-3"), std::string::npos);
  EXPECT_EQ(reqs[4].rfind("REQ PLAY", 0), 0u);
  // Session id alone after SETUP, never the time-out suffix. The server's ids
  // may begin with '-', so "none" is the dash alone before the next field.
  EXPECT_EQ(reqs[4].find("session=- "), std::string::npos);
  EXPECT_EQ(reqs[4].find("timeout"), std::string::npos);
}

struct CodecCase {
  const char* mount;
  int video;
  int audio;
  const char* videoCodec;
  const char* audioCodec;
};

TEST_F(RtspGst, MountsNameTheirCodecs) {
  StartServer();
  const CodecCase cases[] = {
      {"/h265", 0, -1, "H265", ""},       {"/mjpeg", 0, -1, "JPEG", ""},
      {"/h264_amr", 0, 1, "H264", "AMR"}, {"/h264", 0, -1, "H264", ""},
      {"/pcmu", -1, 0, "", "PCMU"},
  };
  for (const CodecCase& cc : cases) {
    SCOPED_TRACE(cc.mount);
    CRtsp c;
    int status = -1;
    ASSERT_EQ(Open(c, Args(m_server.Url(cc.mount)), &status), 1);
    EXPECT_EQ(c.m_nVideoTrack, cc.video);
    EXPECT_EQ(c.m_nAudioTrack, cc.audio);
    EXPECT_STREQ(c.m_chVideoCodec, cc.videoCodec);
    EXPECT_STREQ(c.m_chAudioCodec, cc.audioCodec);
  }
}

TEST_F(RtspGst, AudioOnlyStreamsOnChannelZero) {
  StartServer();
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, Args(m_server.Url("/pcmu")), &status), 1);
  const Notified n = Notify(c);
  ASSERT_NE(n.props.hSocket1, 0u);
  EXPECT_EQ(n.props.hSocket1, n.props.hSocket3);
  const InterleavedCapture cap = ReadInterleavedFor(n.props.hSocket1, 8000, {0}, 0);
  EXPECT_EQ(cap.firstByte, '$');
  ASSERT_TRUE(cap.payloadTypeByChannel.count(0));
  EXPECT_EQ(cap.payloadTypeByChannel.at(0), 0);
  EXPECT_EQ(cap.framesByChannel.count(2), 0u);
  EXPECT_NE(m_server.Output().find("interleaved=0-1"), std::string::npos);
}

TEST_F(RtspGst, TunnelDirect) {
  StartServer();
  CRtsp c;
  OpenArgs a = Args(m_server.Url("/h264_pcmu"));
  a.tunnel = 1;
  int status = -1;
  ASSERT_EQ(Open(c, a, &status), 1);
  EXPECT_STREQ(c.m_chVideoCodec, "H264");
  EXPECT_STREQ(c.m_chAudioCodec, "PCMU");
  const Notified n = Notify(c);
  ASSERT_NE(n.props.hSocket1, 0u);
  EXPECT_EQ(n.props.hSocket1, n.props.hSocket3);
  ExpectInterleavedStream(n.props.hSocket1, true);
  ASSERT_TRUE(m_server.WaitFor("PLAY", 1, 5000));  // the log line can trail the reply
  EXPECT_EQ(m_server.Count("PLAY"), 1);
}

TEST_F(RtspGst, TunnelThroughProxy) {
  StartServer();
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Start());
  _tagZUL_PROXY record{};
  record.bEnable = 1;
  record.wPort = static_cast<uint16_t>(proxy.Port());
  snprintf(record.chHost, sizeof record.chHost, "%s", "127.0.0.1");
  CRtsp c;
  OpenArgs a = Args(m_server.Url("/h264_pcmu"));
  a.tunnel = 1;
  a.proxy = &record;
  int status = -1;
  ASSERT_EQ(Open(c, a, &status), 1) << proxy.Log();
  const Notified n = Notify(c);
  ASSERT_NE(n.props.hSocket1, 0u);
  ExpectInterleavedStream(n.props.hSocket1, true);
  // Both halves went through the proxy in absolute form.
  const std::string log = proxy.Log();
  const std::string target = "http://127.0.0.1:" + std::to_string(m_server.Port()) + "/h264_pcmu";
  EXPECT_NE(log.find("GET " + target), std::string::npos) << log;
  EXPECT_NE(log.find("POST " + target), std::string::npos) << log;
}

// The URL's port wins; without one the tunnel takes the port argument and
// RTSP its own port 554 (where nothing listens here). NAT sessions connect
// like any other.
TEST_F(RtspGst, PortChoice) {
  StartServer();
  const std::string noPort = "rtsp://127.0.0.1/h264";
  const struct {
    std::string url;
    int port;
    int tunnel;
    int nat;
    int result;
  } cases[] = {
      {noPort, m_server.Port(), 1, 0, 1},
      {noPort, m_server.Port(), 0, 0, 0},
      {m_server.Url("/h264"), 1, 1, 0, 1},
      {m_server.Url("/h264"), 1, 0, 1, 1},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.url + " port " + std::to_string(pc.port) + " tunnel " +
                 std::to_string(pc.tunnel) + " nat " + std::to_string(pc.nat));
    CRtsp c;
    INT status = -1;
    EXPECT_EQ(c.openRTSP(1, "", "", pc.url.c_str(), pc.port, pc.tunnel, 0, nullptr, pc.nat, status,
                         nullptr, 0, 3, 0, -1, 1, ""),
              pc.result);
    EXPECT_EQ(status, 0);
  }
}

// The proxy is for the tunnel only: a plain RTSP session goes direct.
TEST_F(RtspGst, PlainRtspIgnoresTheProxy) {
  StartServer();
  _tagZUL_PROXY record{};
  record.bEnable = 1;
  record.wPort = static_cast<uint16_t>(FreeLoopbackPort());
  snprintf(record.chHost, sizeof record.chHost, "%s", "127.0.0.1");
  CRtsp c;
  OpenArgs a = Args(m_server.Url("/h264"));
  a.proxy = &record;
  int status = -1;
  EXPECT_EQ(Open(c, a, &status), 1);
}

struct AuthCase {
  const char* scheme;
  bool userInfo;  // credentials in the URL instead of the arguments
  const char* password;
  int result;
  int status;
};

TEST_F(RtspGst, Authorisation) {
  const AuthCase cases[] = {
      {"basic", false, kPassword, 1, 0}, {"basic", true, kPassword, 1, 0},
      {"basic", false, "wrong", 0, 401}, {"digest", false, kPassword, 1, 0},
      {"digest", true, kPassword, 1, 0}, {"digest", false, "wrong", 0, 401},
      {"digest", true, "wrong", 0, 401},
  };
  for (const AuthCase& ac : cases) {
    SCOPED_TRACE(std::string(ac.scheme) + (ac.userInfo ? " user-info " : " arguments ") +
                 ac.password);
    GstRtspServer server;
    ASSERT_TRUE(server.Start({"--auth", ac.scheme, "--user", kUser, "--password", kPassword}))
        << server.Output();
    TraceCapture trace;
    CRtsp c;
    OpenArgs a;
    if (ac.userInfo) {
      a.url = server.UrlWithUserInfo(std::string(kUser) + ":" + ac.password, "/auth/h264");
    } else {
      a.url = server.Url("/auth/h264");
      a.user = kUser;
      a.password = ac.password;
    }
    int status = -1;
    EXPECT_EQ(Open(c, a, &status), ac.result);
    EXPECT_EQ(status, ac.status);
    c.closeRTSP();

    // The server's log line can trail its reply.
    EXPECT_TRUE(server.WaitFor("DESCRIBE", 1, 5000));
    const auto reqs = server.Requests();
    ASSERT_GE(reqs.size(), 2u);
    // Nothing is offered before the server asks.
    EXPECT_NE(reqs[0].find("auth=- "), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[1].find("auth=- "), std::string::npos) << reqs[1];
    for (const std::string& r : reqs) {
      if (std::string(ac.scheme) == "digest") {
        EXPECT_EQ(r.find("auth=Basic"), std::string::npos) << r;
      }
      EXPECT_EQ(r.find(std::string(kUser) + ":"), std::string::npos) << r;
    }
    const std::string text = trace.Text();
    EXPECT_EQ(text.find(ac.password), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(kUser) + ":"), std::string::npos) << text;
    EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
  }
}

TEST_F(RtspGst, OpenMountsNeedNoCredentialsOnAnAuthorisingServer) {
  StartServer({"--auth", "digest", "--user", kUser, "--password", kPassword});
  CRtsp c;
  int status = -1;
  EXPECT_EQ(Open(c, Args(m_server.Url("/h264")), &status), 1);
  for (const std::string& r : m_server.Requests())
    EXPECT_NE(r.find("auth=- "), std::string::npos) << r;
}

TEST_F(RtspGst, Ipv6Loopback) {
  StartServer({}, "::1");
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, Args(m_server.Url("/h264_pcmu")), &status), 1);
  const Notified n = Notify(c);
  ExpectInterleavedStream(n.props.hSocket1, true);
}

TEST_F(RtspGst, MissingMountGives404AndLeavesNothingOpen) {
  StartServer();
  const int before = OpenSocketCount();
  CRtsp c;
  int status = -1;
  EXPECT_EQ(Open(c, Args(m_server.Url("/nothing")), &status), 0);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(c.m_nVideoTrack, -1);
  EXPECT_EQ(c.m_nAudioTrack, -1);
  EXPECT_EQ(OpenSocketCount(), before);
  const Notified n = Notify(c);
  EXPECT_EQ(n.result, 0);
  EXPECT_EQ(n.props.hSocket1, 0u);
}

TEST_F(RtspGst, RefusedSetupTextFailsTheOpenBeforePlay) {
  StartServer();
  CRtsp c;
  OpenArgs a = Args(m_server.Url("/h264_pcmu"));
  a.setupText = "OPTION:SET_PARAMETER&video_ch=1 2 3 4";
  int status = -1;
  EXPECT_EQ(Open(c, a, &status), 0);
  EXPECT_EQ(status, 451);
  // The server's log line can trail its reply.
  ASSERT_TRUE(m_server.WaitFor("SET_PARAMETER", 1, 5000));
  const auto reqs = m_server.Requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].rfind("REQ SETUP", 0), 0u);
  EXPECT_EQ(reqs[4].rfind("REQ SET_PARAMETER", 0), 0u);
  EXPECT_NE(reqs[4].find("body=video_ch: 1 2 3 4\\r\\n"), std::string::npos) << reqs[4];
  EXPECT_EQ(m_server.Count("PLAY"), 0);
  // The half-made session is torn down.
  EXPECT_TRUE(m_server.WaitFor("TEARDOWN", 1, 3000));
}

// Before the first notifyRTSP nobody reads the media connection: the reply is
// awaited there, frames in front of it skipped. After it, the request is only
// sent and the reply is left for the receive thread.
TEST_F(RtspGst, SetParameterOnInterleavedSessions) {
  StartServer();
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, Args(m_server.Url("/h264_pcmu")), &status), 1);
  Sleep(300);  // media is queued in front of the reply
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&audio_ch=1"), 0);
  EXPECT_TRUE(m_server.WaitFor("SET_PARAMETER", 1, 5000));  // the log line can trail the reply
  EXPECT_EQ(m_server.Count("SET_PARAMETER"), 1);
  const Notified n = Notify(c);
  // The stream still parses from a frame boundary.
  const InterleavedCapture first = ReadInterleavedFor(n.props.hSocket1, 3000, {0}, 0);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.firstByte, '$');
  EXPECT_EQ(c.setparamRTSP("http://10.255.255.1:80/OPTION:SET_PARAMETER&video_ch: 2"), 1);
  EXPECT_TRUE(m_server.WaitFor("SET_PARAMETER", 2, 3000));
  const InterleavedCapture cap = ReadInterleavedFor(n.props.hSocket1, 5000, {}, 1);
  EXPECT_FALSE(cap.error);
  ASSERT_EQ(cap.replies.size(), 1u);
  EXPECT_EQ(cap.replies[0].rfind("RTSP/1.0 451", 0), 0u) << cap.replies[0];
}

TEST_F(RtspGst, InterleavedKeepAliveWhenDue) {
  StartServer({"--timeout", "10"});
  ScopedTimeHook clock(5000000);
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, Args(m_server.Url("/h264")), &status), 1);
  // Half of 10 s, less a second of margin: due after 4 s.
  Notify(c);
  clock.Advance(3900);
  Notify(c);
  Sleep(300);
  EXPECT_EQ(m_server.Count("GET_PARAMETER"), 0);
  clock.Advance(200);
  Notify(c);
  EXPECT_TRUE(m_server.WaitFor("GET_PARAMETER", 1, 3000));
  Notify(c);
  clock.Advance(3900);
  Notify(c);
  Sleep(300);
  EXPECT_EQ(m_server.Count("GET_PARAMETER"), 1);
  clock.Advance(200);
  Notify(c);
  EXPECT_TRUE(m_server.WaitFor("GET_PARAMETER", 2, 3000));
}

TEST_F(RtspGst, CloseTearsDownAndClosesEverySocket) {
  StartServer();
  const int before = OpenSocketCount();
  for (int tunnel = 0; tunnel <= 1; ++tunnel) {
    SCOPED_TRACE(tunnel);
    CRtsp c;
    OpenArgs a = Args(m_server.Url("/h264_pcmu"));
    a.tunnel = tunnel;
    int status = -1;
    ASSERT_EQ(Open(c, a, &status), 1);
    Notify(c);
    Sleep(500);  // unread media sits on the socket
    const long long start = NowMs();
    EXPECT_EQ(c.closeRTSP(), 1);
    EXPECT_LT(NowMs() - start, 3000);  // failure guard
    EXPECT_TRUE(m_server.WaitFor("TEARDOWN", tunnel + 1, 3000));
    EXPECT_EQ(OpenSocketCount(), before);
    EXPECT_EQ(c.closeRTSP(), 1);
    const Notified n = Notify(c);
    EXPECT_EQ(n.result, 0);
    EXPECT_EQ(n.props.hSocket1, 0u);
    EXPECT_EQ(n.set.fd_count, 0u);
    EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&a=1"), 0);
  }
}

TEST_F(RtspGst, DestructorCloses) {
  StartServer();
  const int before = OpenSocketCount();
  {
    CRtsp c;
    int status = -1;
    ASSERT_EQ(Open(c, Args(m_server.Url("/h264")), &status), 1);
  }
  EXPECT_TRUE(m_server.WaitFor("TEARDOWN", 1, 3000));
  EXPECT_EQ(OpenSocketCount(), before);
}

TEST_F(RtspGst, CallsAfterTheServerClosedFailWithoutSignals) {
  for (int tunnel = 0; tunnel <= 1; ++tunnel) {
    SCOPED_TRACE(tunnel);
    StartServer();
    ScopedTimeHook clock(9000000);
    CRtsp c;
    OpenArgs a = Args(m_server.Url("/h264_pcmu"));
    a.tunnel = tunnel;
    int status = -1;
    ASSERT_EQ(Open(c, a, &status), 1);
    Notify(c);
    m_server.Stop();
    Sleep(200);
    // Keep-alives and requests now meet a closed peer: no SIGPIPE ends the test.
    int results = 0;
    for (int i = 0; i < 5; ++i) {
      clock.Advance(60000);
      Notify(c);
      results += c.setparamRTSP("OPTION:SET_PARAMETER&a=1");
      c.postRTCP();
      Sleep(50);
    }
    EXPECT_LT(results, 5);
    EXPECT_EQ(c.closeRTSP(), 1);
  }
}

TEST(RtspNeverOpened, EveryCallIsHarmless) {
  CRtsp c;
  EXPECT_EQ(c.m_nVideoTrack, -1);
  EXPECT_EQ(c.m_nAudioTrack, -1);
  EXPECT_STREQ(c.m_chVideoCodec, "");
  EXPECT_EQ(c.postRTCP(), 0);
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&video_ch=1"), 0);
  EXPECT_EQ(c.setparamRTSP(nullptr), 0);
  Notified n = Notify(c);
  EXPECT_EQ(n.result, 0);
  EXPECT_EQ(n.props.hRtcpSocket, 0u);
  EXPECT_EQ(n.props.hSocket1, 0u);
  EXPECT_EQ(n.props.hSocket2, 0u);
  EXPECT_EQ(n.props.hSocket3, 0u);
  EXPECT_EQ(n.set.fd_count, 0u);
  EXPECT_EQ(c.notifyRTSP(nullptr), 0);
  EXPECT_EQ(c.closeRTSP(), 1);
  EXPECT_EQ(c.closeRTSP(), 1);
}

TEST(RtspNeverOpened, RefusedUrlsOpenNothing) {
  const char* urls[] = {"", "http://127.0.0.1/x", "rtsp://127.0.0.1/x\r\nX-Injected: 1",
                        "rtsp://admin:pw@127.0.0.1:1/\x05"};
  TraceCapture trace;
  for (const char* url : urls) {
    CRtsp c;
    INT status = -1;
    EXPECT_EQ(c.openRTSP(1, "", "", url, 0, 0, 0, nullptr, 0, status, nullptr, 0, 1, 0, -1, 1, ""),
              0);
    EXPECT_EQ(status, 0);
  }
  CRtsp c;
  INT status = -1;
  EXPECT_EQ(
      c.openRTSP(1, "", "", nullptr, 0, 0, 0, nullptr, 0, status, nullptr, 0, 1, 0, -1, 1, ""), 0);
  EXPECT_EQ(trace.Text().find("pw"), std::string::npos);
}

}  // namespace
