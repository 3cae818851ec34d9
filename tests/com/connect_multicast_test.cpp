// Multicast connects inside a network namespace of the test's making: the
// RTSP client's multicast session and the plain UDP group join.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "com/login_defaults.h"
#include "live/channel_connect.h"
#include "siblings/rtsp.h"
#include "tests/com/connect_fixture.h"
#include "tests/com/private_network.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

class ConnectMulticastTest : public ConnectTest {
 protected:
  void SetUp() override {
    EnterMulticastNetwork();
    if (HasFatalFailure()) return;
    // The device and the component's sockets are made in the namespace.
    ConnectTest::SetUp();
  }
};

// The server binds the group's ports on its own host, so it runs behind a
// link of its own; the session goes to it directly, as the RTSP client
// takes multicast only from the server it speaks to (a relay in between
// would be another address).
TEST_F(ConnectMulticastTest, RtspMulticastSessionParksWithRtpOnItsSockets) {
  GstRtspServer server;
  ASSERT_TRUE(server.StartBehindLink()) << server.Output();
  LoginProps p = Props();
  p.bMulticast = 1;
  p.bMulticastTimeout = 20;
  ZulSetRecordText(p.chRtspURL, server.Url("/multicast").c_str());
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError << m_trace.Text();
  EXPECT_EQ(p.bTransStrmType, 1) << "multicast is UDP";
  MediaDataRec* rec = ParkedRec(1);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->dwMulticastRecvSize, 512000u);
  EXPECT_EQ(p.bStreamMode, 1);
  CRtsp* rtsp = Parked(1)->GetHolder()->m_pRtsp.get();
  ws2::fd_set set;
  FD_ZERO(&set);
  _tagNOTIFY_RTSP_PROPERTIES n{};
  n.pReadSet = &set;
  ASSERT_EQ(rtsp->notifyRTSP(&n), 1);
  const std::vector<int> video = ReadRtpTypes(n.hSocket2, 20000, 3);
  ASSERT_FALSE(video.empty()) << server.Output();
  EXPECT_EQ(video[0], 96);
  bool multicastSetup = false;
  for (const std::string& r : server.Requests()) {
    multicastSetup = multicastSetup || (r.rfind("REQ SETUP", 0) == 0 &&
                                        r.find("transport=RTP/AVP;multicast") != std::string::npos);
  }
  EXPECT_TRUE(multicastSetup);
  EXPECT_EQ(m_obj->ZUL_Run(1), 1);
}

TEST_F(ConnectMulticastTest, PlainUdpJoinReceivesTheGroup) {
  const uint16_t port = 5960;
  LoginProps p = Props();
  p.bMulticast = 2;
  p.nMulticastRecvSize = 65536;
  ZulSetRecordText(p.chMulticastGroup, "239.255.7.7");
  p.dwMulticastPort = port;
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError << m_trace.Text();
  MediaDataRec* rec = ParkedRec(1);
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->hVideoSocket, 0u);
  EXPECT_EQ(rec->dwMulticastRecvSize, 65536u);
  EXPECT_EQ(rec->nDevcmdCutMode, 0);

  // One RTP packet to the group, as a sender on the link would send it.
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "239.255.7.7", &to.sin_addr);
  const unsigned char rtp[16] = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0x65, 1, 2, 3};
  std::vector<int> types;
  for (int i = 0; i < 20 && types.empty(); ++i) {
    ASSERT_EQ(sendto(tx, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof rtp));
    types = ReadRtpTypes(rec->hVideoSocket, 200, 1);
  }
  close(tx);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0], 96);
  EXPECT_EQ(m_obj->ZUL_Run(1), 1);
}

}  // namespace
