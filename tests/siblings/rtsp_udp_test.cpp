// The RTSP client's UDP and multicast transports, inside a network namespace
// of the test's own: port pairs, the sockets handed to the receive thread,
// datagrams from other senders, receiver reports, keep-alive and SET_PARAMETER.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "siblings/rtsp.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

using Peer = RtspScriptedPeer;

// Opens the URL over UDP, with multicast 0 for unicast and 1 for a group. The status is copied out
// whatever openRTSP returns, and starts at -7 so that a code the client never wrote stands out.
// The tests take a result of 1 as success.
int OpenUdp(CRtsp& c, const std::string& url, int multicast, int* status) {
  INT code = -7;
  const INT r = c.openRTSP(1, "", "", url.c_str(), 0, 0, 1, nullptr, 0, code, nullptr, multicast,
                           10, 0, -1, 1, "");
  *status = code;
  return r;
}

// The structure starts zeroed, so a socket field the client does not fill reads as 0, which the
// tests take as no socket. A caller that passes a set must clear it with FD_ZERO first.
_tagNOTIFY_RTSP_PROPERTIES Notify(CRtsp& c, ws2::fd_set* set = nullptr) {
  _tagNOTIFY_RTSP_PROPERTIES p{};
  p.pReadSet = set;
  c.notifyRTSP(&p);
  return p;
}

// Asks the kernel for the port, which is the only way to learn it after a bind to port 0. The
// address starts zeroed, so a failed getsockname gives 0.
int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP socket bound to the address and port (0: any port).
int UdpOn(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The descriptor is closed before -1 is returned, so a failed bind leaves nothing open for the
    // caller to clean up.
    close(fd);
    return -1;
  }
  return fd;
}

// The sending socket matters as much as the target: the address and port it is bound to are what
// the client sees as the sender. The result of sendto is not checked, so a datagram that was not
// sent shows up only as a payload type missing later.
void SendTo(int fd, const char* address, int port, const std::string& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Builds the 12-byte fixed RTP header and a short body. 0x80 is version 2 without padding,
// extension or contributing sources; the second byte is the payload type with the marker bit
// clear, which holds for types up to 127. Sequence number, timestamp and SSRC stay zero.
std::string Rtp(int payloadType) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = static_cast<char>(payloadType);
  return p + "payload";
}

// Payload types of what the socket (a SOCKET value, as the client hands it
// out) receives within the time.
std::vector<int> Types(SOCKET s, int ms, size_t enough) { return ReadRtpTypes(s, ms, enough); }

int LocalPortOf(SOCKET s) { return BoundPort(static_cast<int>(s)); }

// Gives each test a network namespace of its own. SetUp enters it before the test body makes a
// server, peer or client, because sockets and child processes belong to the namespace they were
// created in.
class RtspUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the default action, a write to a closed connection that does not suppress SIGPIPE kills
    // the test process instead of going unnoticed.
    signal(SIGPIPE, SIG_DFL);
    if (getenv("ZUL_TEST_TRACE") != nullptr) PlatDebugToStderr();
    // CI runs as root; without it the test fails rather than pass unseen.
    ASSERT_EQ(geteuid(), 0u) << "needs root for a network namespace";
    std::string error;
    ASSERT_TRUE(EnterPrivateNetwork(&error)) << error;
  }
};

TEST_F(RtspUdp, VideoAndAudioOnTheirOwnSockets) {
  GstRtspServer server;
  ASSERT_TRUE(server.Start()) << server.Output();
  CRtsp c;
  int status = -1;
  ASSERT_EQ(OpenUdp(c, server.Url("/h264_pcmu"), 0, &status), 1);
  EXPECT_STREQ(c.m_chVideoCodec, "H264");
  EXPECT_STREQ(c.m_chAudioCodec, "PCMU");
  ws2::fd_set set;
  FD_ZERO(&set);
  const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c, &set);
  ASSERT_NE(p.hSocket1, 0u);
  ASSERT_NE(p.hSocket2, 0u);
  EXPECT_NE(p.hSocket1, p.hSocket2);
  EXPECT_EQ(p.hSocket3, 0u);
  // Unicast hands out no RTCP socket; the multicast test below expects one, and a set of three.
  EXPECT_EQ(p.hRtcpSocket, 0u);
  EXPECT_EQ(set.fd_count, 2u);
  // Even RTP ports.
  EXPECT_EQ(LocalPortOf(p.hSocket1) % 2, 0);
  EXPECT_EQ(LocalPortOf(p.hSocket2) % 2, 0);
  // S1 audio, S2 video.
  const std::vector<int> audio = Types(p.hSocket1, 8000, 5);
  const std::vector<int> video = Types(p.hSocket2, 8000, 5);
  // The loops below pass on an empty list, so these two checks are what prove that media arrived
  // at all.
  ASSERT_FALSE(audio.empty());
  ASSERT_FALSE(video.empty());
  for (int t : audio) EXPECT_EQ(t, 0);
  for (int t : video) EXPECT_EQ(t, 96);
  for (const std::string& r : server.Requests()) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (r.rfind("REQ SETUP", 0) == 0) {
      EXPECT_NE(r.find("transport=RTP/AVP;unicast;client_port="), std::string::npos) << r;
    }
  }
}

// A lone track takes the first socket whatever its kind, so video sits here in the slot that audio
// has when both tracks are present.
TEST_F(RtspUdp, OneTrackIsSocketOne) {
  GstRtspServer server;
  ASSERT_TRUE(server.Start()) << server.Output();
  const struct {
    const char* mount;
    int type;
  } cases[] = {{"/h264", 96}, {"/pcmu", 0}};
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.mount);
    CRtsp c;
    int status = -1;
    ASSERT_EQ(OpenUdp(c, server.Url(cc.mount), 0, &status), 1);
    const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c);
    ASSERT_NE(p.hSocket1, 0u);
    EXPECT_EQ(p.hSocket2, 0u);
    const std::vector<int> got = Types(p.hSocket1, 20000, 3);
    ASSERT_FALSE(got.empty());
    for (int t : got) EXPECT_EQ(t, cc.type);
  }
}

// Datagrams reach the client only from the server's address and ports.
TEST_F(RtspUdp, OtherSendersAreDropped) {
  const int serverRtp = UdpOn("127.0.0.1", 0);
  const int serverRtcp = UdpOn("127.0.0.1", 0);
  // Same address as the server but another port, while the next socket differs in the address
  // itself. Together they test both halves of the sender check.
  const int foreignPort = UdpOn("127.0.0.1", 0);
  const int foreignAddr = UdpOn("127.0.0.2", 0);
  ASSERT_GE(serverRtp, 0);
  ASSERT_GE(foreignAddr, 0);
  Peer peer;
  peer.SetServerPorts({{BoundPort(serverRtp), BoundPort(serverRtcp)}});
  peer.SetSdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n");
  CRtsp c;
  int status = -1;
  ASSERT_EQ(OpenUdp(c, peer.Url("/live"), 0, &status), 1);
  const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c);
  const int port = LocalPortOf(p.hSocket1);
  // The foreign datagrams go first, so they are already sent when the genuine one arrives and
  // cannot be missed by reading too early.
  SendTo(foreignAddr, "127.0.0.1", port, Rtp(33));
  SendTo(foreignPort, "127.0.0.1", port, Rtp(34));
  SendTo(serverRtp, "127.0.0.1", port, Rtp(96));
  // Asks for all three datagrams, so the read uses its full second unless the foreign ones get
  // through.
  const std::vector<int> got = Types(p.hSocket1, 1000, 3);
  EXPECT_EQ(got, std::vector<int>{96});

  // Without server_port only the address is known: any port of it passes.
  Peer noPorts;
  noPorts.SetSdp("v=0\r\nm=audio 0 RTP/AVP 0\r\na=control:a\r\n");
  CRtsp d;
  ASSERT_EQ(OpenUdp(d, noPorts.Url("/live"), 0, &status), 1);
  const _tagNOTIFY_RTSP_PROPERTIES q = Notify(d);
  const int dport = LocalPortOf(q.hSocket1);
  SendTo(foreignAddr, "127.0.0.1", dport, Rtp(33));
  SendTo(foreignPort, "127.0.0.1", dport, Rtp(0));
  EXPECT_EQ(Types(q.hSocket1, 1000, 2), std::vector<int>{0});
  for (int fd : {serverRtp, serverRtcp, foreignPort, foreignAddr}) close(fd);
}

TEST_F(RtspUdp, ReceiverReportsWhenDue) {
  const int serverRtp = UdpOn("127.0.0.1", 0);
  const int serverRtcp = UdpOn("127.0.0.1", 0);
  Peer peer;
  peer.SetServerPorts({{BoundPort(serverRtp), BoundPort(serverRtcp)}});
  peer.SetSdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:v\r\n");
  // The clock is held before the client exists, so the times the client notes while opening are
  // already on the held clock.
  ScopedTimeHook clock(2000000);
  CRtsp c;
  int status = -1;
  ASSERT_EQ(OpenUdp(c, peer.Url("/live"), 0, &status), 1);
  // Counts the receiver reports that reach the server's RTCP port within a window. The window uses
  // NowMs because the held clock moves only through Advance and would never end the loop.
  auto reports = [&](int ms) {
    int n = 0;
    const long long end = NowMs() + ms;
    while (NowMs() < end) {
      pollfd pf{serverRtcp, POLLIN, 0};
      if (poll(&pf, 1, 20) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got =
          recvfrom(serverRtcp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // 0x80 is version 2 with no report blocks and 201 is the receiver report type. Eight bytes,
      // the header and the sender's SSRC, are the smallest such packet.
      if (got >= 8 && buf[0] == 0x80 && buf[1] == 201) ++n;
    }
    return n;
  };
  c.postRTCP();
  // The clock reads 2004900 at the next call and nothing is due; 200 ms later, at 2005100, one
  // report is. The interval therefore ends between 4.9 and 5.1 seconds.
  clock.Advance(4900);
  c.postRTCP();
  EXPECT_EQ(reports(300), 0);
  clock.Advance(200);
  c.postRTCP();
  // A second call at the same clock reading must not send again, hence exactly one report below.
  c.postRTCP();
  EXPECT_EQ(reports(500), 1);
  close(serverRtp);
  close(serverRtcp);
}

TEST_F(RtspUdp, KeepAliveWhenDueAndRepliesDropped) {
  GstRtspServer server;
  ASSERT_TRUE(server.Start({"--timeout", "10"})) << server.Output();
  ScopedTimeHook clock(4000000);
  CRtsp c;
  int status = -1;
  ASSERT_EQ(OpenUdp(c, server.Url("/h264_pcmu"), 0, &status), 1);
  c.postRTCP();
  // With a server timeout of 10 seconds, no keep-alive goes out 3900 ms after opening, but one
  // does at 4100 ms.
  clock.Advance(3900);
  c.postRTCP();
  // Sleeps in real time, so that a request sent too early would have reached the server process
  // and been printed before the count.
  Sleep(300);
  EXPECT_EQ(server.Count("GET_PARAMETER"), 0);
  clock.Advance(200);
  c.postRTCP();
  EXPECT_TRUE(server.WaitFor("GET_PARAMETER", 1, 3000));
  // The replies are taken and dropped without waiting; a request afterwards
  // still finds its own reply.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(5000);
    c.postRTCP();
  }
  // Leaves time for the replies to arrive, so the next postRTCP finds them waiting.
  Sleep(300);
  c.postRTCP();
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&video_ch=1"), 0);  // 451 from GStreamer
}

TEST_F(RtspUdp, SetParameterAwaitsItsReply) {
  Peer peer;
  peer.SetSdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:v\r\n");
  // Both replies go out together, the stale one always refusing. A client that took the first
  // reply it read would return 0 even for the accepted body.
  peer.On("SET_PARAMETER", [](const Peer::Request& r) {
    // A stale reply first: only the one with the request's CSeq counts.
    return Peer::Say(Peer::Reply(451, r.cseq - 1) +
                     Peer::Reply(r.body == "video_ch: 4\r\n" ? 200 : 451, r.cseq));
  });
  CRtsp c;
  int status = -1;
  ASSERT_EQ(OpenUdp(c, peer.Url("/live"), 0, &status), 1);
  Notify(c);
  // What precedes OPTION: is ignored, and the text after the ampersand becomes the body with a
  // line end added: "video_ch: 4" arrives as "video_ch: 4\r\n" and gets 200. The next call sends
  // another body and gets 451.
  EXPECT_EQ(c.setparamRTSP("http://127.0.0.1:80/OPTION:SET_PARAMETER&video_ch: 4"), 1);
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&video_ch=5"), 0);
}

// The server binds the group's ports on its own host, so it runs behind a
// link of its own.
TEST_F(RtspUdp, MulticastJoinsTheGroupOfTheReply) {
  GstRtspServer server;
  ASSERT_TRUE(server.StartBehindLink()) << server.Output();
  CRtsp c;
  int status = -1;
  ASSERT_EQ(OpenUdp(c, server.Url("/multicast"), 1, &status), 1) << server.Output();
  ws2::fd_set set;
  FD_ZERO(&set);
  const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c, &set);
  ASSERT_NE(p.hSocket1, 0u);
  ASSERT_NE(p.hSocket2, 0u);
  ASSERT_NE(p.hRtcpSocket, 0u);
  EXPECT_NE(p.hRtcpSocket, p.hSocket1);
  EXPECT_NE(p.hRtcpSocket, p.hSocket2);
  EXPECT_EQ(set.fd_count, 3u);
  for (const std::string& r : server.Requests()) {
    if (r.rfind("REQ SETUP", 0) == 0) {
      EXPECT_NE(r.find("transport=RTP/AVP;multicast"), std::string::npos) << r;
    }
  }
  const std::vector<int> audio = Types(p.hSocket1, 20000, 3);
  const std::vector<int> video = Types(p.hSocket2, 20000, 3);
  ASSERT_FALSE(audio.empty());
  ASSERT_FALSE(video.empty());
  for (int t : audio) EXPECT_EQ(t, 0);
  for (int t : video) EXPECT_EQ(t, 96);

  c.postRTCP();
  c.closeRTSP();
  // The server prints the request from its own process, so the test has to wait for the line
  // rather than count at once.
  EXPECT_TRUE(server.WaitFor("TEARDOWN", 1, 10000));
}

// Datagrams to the group reach the client only from the server's address.
TEST_F(RtspUdp, MulticastFromOtherSendersIsDropped) {
  Peer peer;
  peer.SetSdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:v\r\n");
  // Replaces the peer's SETUP answer with a fixed group and port pair. The client must bind the
  // ports of this reply, 6200 for RTP and 6201 for RTCP.
  peer.On("SETUP", [](const Peer::Request& r) {
    return Peer::Say(
        Peer::Reply(200, r.cseq,
                    "Session: 42\r\nTransport: "
                    "RTP/AVP;multicast;destination=224.3.9.9;ttl=1;port=6200-6201\r\n"));
  });
  CRtsp c;
  int status = -1;
  ASSERT_EQ(OpenUdp(c, peer.Url("/live"), 1, &status), 1);
  const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c);
  ASSERT_NE(p.hSocket1, 0u);
  ASSERT_NE(p.hRtcpSocket, 0u);
  EXPECT_EQ(LocalPortOf(p.hSocket1), 6200);
  EXPECT_EQ(LocalPortOf(p.hRtcpSocket), 6201);
  // Bound to the peer's address but to any free port: the reply names no server port, so the
  // address alone decides.
  const int server = UdpOn("127.0.0.1", 0);
  const int foreign = UdpOn("127.0.0.2", 0);
  ASSERT_GE(foreign, 0);
  SendTo(foreign, "224.3.9.9", 6200, Rtp(33));
  SendTo(server, "224.3.9.9", 6200, Rtp(96));
  EXPECT_EQ(Types(p.hSocket1, 1000, 2), std::vector<int>{96});
  close(server);
  close(foreign);
}

}  // namespace
