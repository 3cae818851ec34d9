// Interleaved reception through the RTSP client at the scripted peer: a real
// capture with replies between its frames, SET_PARAMETER from another
// thread, faults in the stream, the rate report at the peer, and the UDP
// media sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "support/socket_api.h"
#include "tests/device/frame_decode.h"
#include "tests/device/interleaved_session.h"
#include "tests/device/rtsp_session.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/siblings/rtsp_test_env.h"
#include "tests/support/trace_capture.h"

namespace {

using Unit = RtspScriptedPeer::StreamUnit;

std::string Fixture(const std::string& name) {
  return rtp_test::ReadFile(std::string(ZUL_SOURCE_DIR) + "/tests/device/fixtures/" + name);
}

const char kSdpVideoAudio[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=capture\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:stream=1\r\n";

// The frames a capture gives when it arrives in one piece at a bare socket.
std::vector<std::string> ReferenceFrames(const std::string& capture, BYTE mode, BYTE plain,
                                         std::vector<std::string>* audio = nullptr) {
  interleaved_test::SessionSetup setup;
  setup.streamMode = mode;
  setup.codec = 2;
  setup.plainRtp = plain;
  interleaved_test::Session s(setup);
  EXPECT_EQ(s.SendChunked(capture, 60000), -1);
  std::vector<std::string> out;
  for (const auto& f : s.frames.video) out.push_back(f.data);
  if (audio != nullptr) {
    for (const auto& f : s.frames.audio) audio->push_back(f.data);
  }
  return out;
}

std::vector<std::string> Datas(const std::vector<interleaved_test::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.data);
  return out;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(m_peer.Listening());
    m_peer.SetSdp(kSdpVideoAudio);
  }
  RtspScriptedPeer m_peer;
};

// The GStreamer capture, chunked and paced, with unasked replies and the
// replies to the client's keep-alives between its frames: every frame
// arrives as from the bare capture. Then with SET_PARAMETER requests from a
// second thread, under the lock the receive pass holds (they also stand in
// for the keep-alives).
TEST_F(PeerTest, CaptureWithRepliesBetweenFramesGivesEveryFrame) {
  const std::string capture = Fixture("gst_h264_pcmu_interleaved.cap");
  ASSERT_FALSE(capture.empty());
  std::vector<std::string> refAudio;
  const std::vector<std::string> refVideo = ReferenceFrames(capture, 1, 1, &refAudio);
  ASSERT_GT(refVideo.size(), 15u);
  ASSERT_GT(refAudio.size(), 10u);

  std::vector<Unit> units;
  const std::vector<Unit> split = RtspScriptedPeer::SplitInterleaved(capture);
  for (size_t i = 0; i < split.size(); ++i) {
    units.push_back(split[i]);
    if (i % 25 == 10) {
      Unit reply;
      reply.bytes = RtspScriptedPeer::Reply(200, 99, "", "x=$\r\n$\x01\x08");
      units.push_back(reply);
    }
  }
  for (bool fromThread : {false, true}) {
    SCOPED_TRACE(fromThread ? "SET_PARAMETER from a thread" : "keep-alive");
    RtspScriptedPeer peer;
    peer.SetSdp(kSdpVideoAudio);
    peer.SetStream(units, 300, 20);
    // A session time-out of 2 s: a keep-alive every second.
    peer.On("SETUP", [&peer](const RtspScriptedPeer::Request& r) {
      RtspScriptedPeer::Action a = peer.Default(r);
      const size_t at = a.chunks[0].find("timeout=60");
      if (at != std::string::npos) a.chunks[0].replace(at, 10, "timeout=2");
      return a;
    });
    rtsp_session::Session s(rtsp_session::Setup{});
    ASSERT_TRUE(s.Open(peer.Url("/capture")));
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread host;
    if (fromThread) {
      host = std::thread([&]() {
        while (!stop.load()) {
          {
            std::lock_guard<std::mutex> guard(lock);
            sent += s.Rtsp()->setparamRTSP("OPTION:SET_PARAMETER&zoom=1");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
      });
    }
    const bool done =
        s.RunUntil([&]() { return peer.StreamDone() && s.frames.video.size() >= refVideo.size(); },
                   20000, &lock);
    stop = true;
    if (host.joinable()) host.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(Datas(s.frames.video), refVideo);
    EXPECT_EQ(Datas(s.frames.audio), refAudio);
    if (fromThread) {
      EXPECT_GE(peer.Count("SET_PARAMETER"), 5);
      EXPECT_EQ(peer.Count("SET_PARAMETER"), sent.load());
    } else {
      EXPECT_GE(peer.Count("GET_PARAMETER"), 1);
    }
    EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
  }
}

// A device of the family: every packet with the extension; the device clock
// gives the stream times, the pictures decode.
TEST_F(PeerTest, VendorStreamThroughTheClient) {
  const std::string capture = Fixture("vendor_h264_main.cap");
  ASSERT_FALSE(capture.empty());
  m_peer.SetStream(RtspScriptedPeer::SplitInterleaved(capture), 500, 5);
  rtsp_session::Setup setup;
  setup.streamMode = 0;
  setup.plainRtp = 0;
  rtsp_session::Session s(setup);
  ASSERT_TRUE(s.Open(m_peer.Url("/vendor")));
  ASSERT_TRUE(
      s.RunUntil([&]() { return m_peer.StreamDone() && s.frames.video.size() >= 5; }, 10000));
  const std::vector<std::string> frames = Datas(s.frames.video);
  EXPECT_EQ(frame_decode::AvMd5s(frames, AV_CODEC_ID_H264),
            frame_decode::ReferenceMd5s("h264_main.framemd5"));
  for (size_t k = 0; k < s.frames.video.size(); ++k) {
    // 2008-01-01 is 777,600 s after the stream-time base.
    EXPECT_EQ(s.frames.video[k].streamTime, 777600000u + 40u * k) << k;
  }
  EXPECT_EQ(s.Rec()->wVideoWidth, 160);
  EXPECT_EQ(s.Rec()->wVideoHeight, 120);
  EXPECT_EQ(s.Rec()->stDeviceTime.wYear, 2008);
  EXPECT_EQ(s.Rec()->nSubChannel, 1u);
  EXPECT_EQ(s.Rec()->dwReturnChannel, 1u);
}

// Faults of the device's stream, each through the client.
TEST_F(PeerTest, FaultsInTheStream) {
  auto packet = [](uint8_t ch, uint16_t seq, bool mark, size_t n) {
    return interleaved_test::Packet(ch, seq, mark, interleaved_test::Payload('p', n));
  };
  auto unit = [](const std::string& bytes, int pauseMs = 0, bool close = false) {
    Unit u;
    u.bytes = bytes;
    u.pauseBeforeMs = pauseMs;
    u.closeAfter = close;
    return u;
  };
  const std::string tail = packet(1, 99, false, 300);
  rtp_test::RtpPacket wide;
  wide.marker = true;
  wide.extension = true;
  wide.extensionData = rtp_test::ExtensionData({rtp_test::VideoInfoItem(5000, 720)});
  wide.payload = rtp_test::Bytes(400, 7);
  const std::string badExtension = rtp_test::Interleave(0, rtp_test::Build(wide));
  struct Case {
    const char* name;
    std::vector<Unit> units;
    size_t frames;
    bool fails;
    BYTE plain = 0;
  } cases[] = {
      {"a stall of 1.5 s, then more",
       {unit(packet(0, 1, true, 400)), unit(packet(0, 2, true, 400), 1500), unit(tail)},
       2,
       false},
      {"a close in the middle of a frame",
       {unit(packet(0, 1, true, 400)), unit(packet(0, 2, true, 400).substr(0, 200), 0, true)},
       1,
       false},
      {"junk, then frames",
       {unit(std::string(600, 'j')), unit(packet(0, 1, true, 400)), unit(tail)},
       1,
       false},
      {"channel 6",
       {unit(packet(0, 1, true, 400)), unit(packet(6, 2, true, 400)), unit(tail)},
       1,
       true},
      {"length 0",
       {unit(packet(0, 1, true, 400)), unit(std::string("$\x00\x00\x00", 4)), unit(tail)},
       1,
       true},
      {"oversized audio",
       {unit(packet(2, 1, true, 20000)), unit(packet(0, 1, true, 400)), unit(tail)},
       1,
       false},
      {"short frames",
       {unit(packet(0, 1, true, 1)), unit(packet(0, 2, true, 2)), unit(tail)},
       2,
       false},
      {"a bad extension: a picture wider than 4,000", {unit(badExtension), unit(tail)}, 0, true},
      // Plain RTP: the frame with the gap goes, the next one comes.
      {"a gap in a frame",
       {unit(packet(0, 1, false, 400)), unit(packet(0, 3, true, 400)),
        unit(packet(0, 4, true, 400)), unit(tail)},
       1,
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtspScriptedPeer peer;
    peer.SetSdp(kSdpVideoAudio);
    peer.SetStream(c.units);
    rtsp_session::Setup setup;
    setup.codec = 4;
    setup.plainRtp = c.plain;
    rtsp_session::Session s(setup);
    ASSERT_TRUE(s.Open(peer.Url("/faults")));
    TraceCapture traces;
    const auto end = NowMs() + 8000;
    INT r = 1;
    while (NowMs() < end && r != 0 && !peer.StreamDone()) r = s.Pass(20);
    // Then what arrived before the end.
    for (int i = 0; i < 100 && r != 0; ++i) r = s.Pass(5);
    EXPECT_EQ(s.frames.video.size(), c.frames);
    EXPECT_EQ(s.Rec()->bRemoveFlag, c.fails ? 1 : 0);
    EXPECT_EQ(s.Rec()->bDisconnectFlag, c.fails ? 1 : 0);
  }
}

// The rate report reaches the device as a '$' frame on the return channel,
// once per rate interval.
TEST_F(PeerTest, RateReportAtThePeer) {
  std::vector<Unit> units{Unit{interleaved_test::Packet(1, 1, false, std::string(300, 'r'))}};
  m_peer.SetStream(units);
  rtsp_session::Session s(rtsp_session::Setup{});
  ASSERT_TRUE(s.Open(m_peer.Url("/report")));
  ASSERT_TRUE(s.RunUntil([&]() { return s.Rec()->dwReturnChannel == 1; }, 5000));
  ScopedTimeHook clock(7000000);
  MediaDataRec* rec = s.Rec();
  // The interval starts on the test clock.
  rec->swRateStats = Stopwatch{};
  rec->bRateReportDue = 0;
  s.Pass(0);
  ASSERT_TRUE(m_peer.ClientFrames().empty());
  rec->dwStatBytes = 125000;
  rec->dwStatFrames = 25;
  clock.Advance(1000);
  for (int i = 0; i < 5; ++i) s.Pass(10);
  ASSERT_TRUE(m_peer.WaitForClientFrames(1, 3000));
  std::vector<RtspScriptedPeer::ClientFrame> got = m_peer.ClientFrames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, 1);
  EXPECT_EQ(got[0].data, std::string("FR:25;DR:976kbps;\0", 18));
  // Within the interval nothing more; after it, the next report.
  clock.Advance(500);
  for (int i = 0; i < 3; ++i) s.Pass(10);
  EXPECT_EQ(m_peer.ClientFrames().size(), 1u);
  clock.Advance(500);
  for (int i = 0; i < 3; ++i) s.Pass(10);
  ASSERT_TRUE(m_peer.WaitForClientFrames(2, 3000));
  EXPECT_EQ(m_peer.ClientFrames()[1].data, std::string("FR:0;DR:0kbps;\0", 15));
  EXPECT_EQ(s.Reports(), 2);
  // No report was read as a request.
  for (const RtspScriptedPeer::Request& r : m_peer.Requests()) {
    EXPECT_TRUE(r.method == "OPTIONS" || r.method == "DESCRIBE" || r.method == "SETUP" ||
                r.method == "PLAY" || r.method == "GET_PARAMETER")
        << r.method;
  }
}

// UDP media sockets never block: an empty read says so at once.
TEST_F(PeerTest, UdpMediaSocketsNeverBlock) {
  m_peer.SetServerPorts({{40000, 40001}, {40002, 40003}});
  rtsp_session::Setup setup;
  setup.transport = 1;
  rtsp_session::Session s(setup);
  ASSERT_TRUE(s.Open(m_peer.Url("/udp")));
  _tagNOTIFY_RTSP_PROPERTIES props{};
  ASSERT_EQ(s.Rtsp()->notifyRTSP(&props), 1);
  for (SOCKET sock : {props.hSocket1, props.hSocket2}) {
    ASSERT_NE(sock, 0u);
    char buf[64];
    const long long start = NowMs();
    EXPECT_EQ(ws2::recv(sock, buf, sizeof buf, 0), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_LT(NowMs() - start, 1000);
  }
}

TEST(UdpMulticastSocket, NeverBlocks) {
  ASSERT_EQ(geteuid(), 0u) << "a network namespace needs root";
  std::string error;
  SOCKET sock = 0;
  int recvResult = 0;
  int code = 0;
  std::thread inside([&]() {
    if (!EnterPrivateNetwork(&error)) return;
    if (SocketAPI::connectUDP(&sock, "239.255.20.1", 5006) != 1) {
      error = "connectUDP failed";
      return;
    }
    char buf[64];
    recvResult = ws2::recv(sock, buf, sizeof buf, 0);
    code = WSAGetLastError();
    closesocket(sock);
  });
  inside.join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(recvResult, -1);
  EXPECT_EQ(code, WSAEWOULDBLOCK);
}

}  // namespace
