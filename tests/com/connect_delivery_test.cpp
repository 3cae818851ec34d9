// What a host receives once a channel runs: compressed frames through
// Live_GetBitsImage and decoded audio through Live_GetRawAudio, from a
// type-22 camera (the test device) relaying to GStreamer's RTSP server, and
// from a type-18 recorder whose RTP over UDP carries the family's header
// extension.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/dvr_live_seams.h"
#include "tests/com/connect_fixture.h"
#include "tests/live/depack_test_util.h"
#include "tests/live/test_util.h"
#include "tests/peers/rtp_packet.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

// What the host's callbacks saw, from the engine's threads.
class CHostSink {
 public:
  struct Heard {
    RawAudioRec rec;
    int peak;  // largest sample magnitude
  };

  static void Bits(int32_t ch, const void* rec, uintptr_t user) {
    auto* self = reinterpret_cast<CHostSink*>(user);
    std::lock_guard<std::mutex> guard(self->m_lock);
    if (ch == 1) self->m_bits.push_back(*static_cast<const BitsInfoRec*>(rec));
  }
  static void RawAudioCb(int32_t ch, const void* rec, uintptr_t user) {
    auto* self = reinterpret_cast<CHostSink*>(user);
    const auto& r = *static_cast<const RawAudioRec*>(rec);
    int peak = 0;
    for (uint32_t i = 0; r.pbAudioData != nullptr && i + 1 < r.dwAudioLen; i += 2) {
      const auto s = static_cast<int16_t>(r.pbAudioData[i] | (r.pbAudioData[i + 1] << 8));
      peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    std::lock_guard<std::mutex> guard(self->m_lock);
    if (ch == 1) self->m_audio.push_back({r, peak});
  }

  std::vector<BitsInfoRec> Bits() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bits;
  }
  std::vector<Heard> Audio() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_audio;
  }
  size_t VideoBits() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::count_if(m_bits.begin(), m_bits.end(),
                         [](const BitsInfoRec& r) { return r.dwFrameKind >> 12 == 1; });
  }
  size_t AudioBits() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bits.size() - std::count_if(m_bits.begin(), m_bits.end(), [](const BitsInfoRec& r) {
             return r.dwFrameKind >> 12 == 1;
           });
  }
  size_t AudioCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_audio.size();
  }

 private:
  std::mutex m_lock;
  std::vector<BitsInfoRec> m_bits;
  std::vector<Heard> m_audio;
};

std::string Family(const BitsInfoRec& r) {
  return std::string(r.chFamilyCode, strnlen(r.chFamilyCode, 4));
}

class ConnectDeliveryTest : public ConnectTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    DvrResetApiSeams();
    // Pictures the engine would hand over: counted at its test hook.
    DvrApiSeams().deliver = [this](CDVRLive*, const DvrDeliveryCall& call) {
      if (call.kind == DvrDelivery::kRawImage) ++m_pictures;
    };
    ConnectTest::SetUp();
    // The context again, with the host's callbacks.
    ASSERT_EQ(m_obj->ZUL_Exit(), 1);
    SyscbProps sys{};
    sys.Live_GetBitsImage = CHostSink::Bits;
    sys.Live_GetRawAudio = CHostSink::RawAudioCb;
    sys.dwUser = reinterpret_cast<uintptr_t>(&m_sink);
    ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
  }

  // A type-22 camera (no Stream-Format line: the host's codec stands) whose
  // RTSP goes to GStreamer's server; channel 1 logged in and running.
  void RunCamera(BYTE streamFormat, BYTE streamMode) {
    ASSERT_TRUE(m_gst.Start()) << m_gst.Output();
    m_device.SetUpstream(static_cast<uint16_t>(m_gst.Port()), testdev::RelayMode::kRtspServer);
    m_device.SetFact("Product-ID", "154");
    m_device.SetFact("Stream-Format", "");
    LoginProps p = Props();
    p.bPlainRtp = 1;
    p.bStreamFormat = streamFormat;
    p.bStreamMode = streamMode;
    ASSERT_EQ(Login(1, &p), 1) << p.bReturnError << m_trace.Text();
    ASSERT_EQ(p.wWebServer, 22);
    ASSERT_EQ(m_obj->ZUL_Run(1), 1);
  }

  void TearDown() override {
    ConnectTest::TearDown();
    DvrResetApiSeams();
  }

  CHostSink m_sink;
  GstRtspServer m_gst;
  std::atomic<int> m_pictures{0};
};

// The firmware ("1.2.3-test", below "1042") has the camera bring its own
// time, so compressed frames reach the host.
TEST_F(ConnectDeliveryTest, H264WithUlawGivesBitsFramesAndPcmAt8000Hz) {
  RunCamera(2, 1);
  ASSERT_TRUE(WaitUntil([&] {
    return m_sink.VideoBits() >= 10 && m_sink.AudioBits() >= 3 && m_sink.AudioCount() >= 5;
  })) << m_sink.VideoBits()
      << " " << m_sink.AudioBits() << " " << m_sink.AudioCount() << "\n"
      << m_trace.Text().substr(0, 20000);

  size_t keys = 0;
  for (const BitsInfoRec& r : m_sink.Bits()) {
    EXPECT_EQ(Family(r), "436");
    EXPECT_EQ(r.bServerTimeFlag, 1);
    EXPECT_EQ(r.bStreamKind, 8) << "H.264 with audio";
    EXPECT_GT(r.dwDataLen, 0u);
    if (r.dwFrameKind == 0x8001) {
      EXPECT_EQ(r.bCodec, 6) << "u-law";
      continue;
    }
    EXPECT_EQ(r.bCodec, 8);
    EXPECT_EQ(r.wWidth, 320);
    EXPECT_EQ(r.wHeight, 240);
    EXPECT_EQ(r.bResolutionCode, 0);
    EXPECT_TRUE(r.dwFrameKind == 0x1001 || r.dwFrameKind == 0x1002) << r.dwFrameKind;
    if (r.dwFrameKind == 0x1001) ++keys;
  }
  EXPECT_GE(keys, 1u) << "a key frame every 10 frames";
  int loudest = 0;
  for (const CHostSink::Heard& a : m_sink.Audio()) {
    EXPECT_EQ(a.rec.nSamplesPerSec, 8000u);
    EXPECT_EQ(a.rec.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(a.rec.wBitsPerSample, 16);
    EXPECT_GT(a.rec.dwAudioLen, 0u);
    EXPECT_EQ(a.rec.dwAudioLen % 2, 0u);
    EXPECT_LE(a.rec.dwAudioLen, 8192u);
    loudest = std::max(loudest, a.peak);
  }
  EXPECT_GT(loudest, 4000) << "the server's sine, decoded";
}

// /live/mpeg4_ulaw of a type-22 camera serves H.264 with AMR-NB.
TEST_F(ConnectDeliveryTest, AmrGivesRecordsOf320BytesAt8000Hz) {
  RunCamera(0, 1);
  ASSERT_TRUE(WaitUntil([&] { return m_sink.AudioCount() >= 20; }))
      << m_sink.AudioCount() << "\n"
      << m_trace.Text().substr(0, 20000);
  int loudest = 0;
  for (const CHostSink::Heard& a : m_sink.Audio()) {
    EXPECT_EQ(a.rec.dwAudioLen, 320u);
    EXPECT_NE(a.rec.pbAudioData, nullptr);
    EXPECT_EQ(a.rec.nSamplesPerSec, 8000u);
    EXPECT_EQ(a.rec.nAvgBytesPerSec, 16000u);
    loudest = std::max(loudest, a.peak);
  }
  EXPECT_GT(loudest, 4000) << "the server's sine, decoded";
  EXPECT_EQ(m_trace.Text().find("bytes refused"), std::string::npos) << "no frame refused";
  for (const BitsInfoRec& r : m_sink.Bits()) {
    if (r.dwFrameKind >> 12 != 1) {
      EXPECT_EQ(r.bCodec, 0xFF) << "the AMR audio type";
    }
  }
}

// The UDP port a SETUP asked the server to send to; 0 when none.
int ClientPort(const RtspScriptedPeer::Request& setup) {
  const std::string t = setup.Header("Transport");
  const size_t at = t.find("client_port=");
  return at == std::string::npos ? 0 : atoi(t.c_str() + at + 12);
}

// A UDP socket on 127.0.0.1 that sends as the server's RTP port.
struct ServerPort {
  ServerPort() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~ServerPort() {
    if (fd >= 0) ::close(fd);
  }
  bool SendTo(int clientPort, const std::string& packet) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(clientPort));
    return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(packet.size());
  }
  int fd;
  int port = 0;
};

// The frames of an H.264 capture again and again from the given sequence
// number and time on, each packet with the family's extension: 160 x 120
// and the server-time flag as given.
uint16_t SendVendorFrames(const ServerPort& from, int clientPort, uint16_t seq, uint32_t timestamp,
                          BYTE serverTime, int rounds) {
  const std::vector<depack_test::Bytes> packets =
      depack_test::ReadRtpCapture("h264_main_gst_none.rtp");
  const rtp_test::Bytes ext =
      rtp_test::ExtensionData({rtp_test::VideoInfoItem(160, 120, 20, {serverTime, 0, 0, 0, 0})});
  uint32_t frame = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const depack_test::Bytes& p : packets) {
      std::string rtp(p.begin(), p.end());
      rtp = rtp_test::WithSeq(rtp, seq++);
      // 25 frames a second on the 90 kHz clock.
      const uint32_t ts = htonl(timestamp + 3600 * frame);
      memcpy(&rtp[4], &ts, 4);
      if ((p[1] & 0x80) != 0) ++frame;
      EXPECT_TRUE(from.SendTo(clientPort, rtp_test::WithExtension(rtp, ext)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return seq;
}

// A type-18 recorder delivers compressed frames only while the extension's
// video item says the stream carries the device's time.
TEST_F(ConnectDeliveryTest, Type18BitsFramesOnceTheExtensionSetsTheServerTimeFlag) {
  ASSERT_FALSE(depack_test::ReadRtpCapture("h264_main_gst_none.rtp").empty());
  ScriptedRig rig;
  ASSERT_TRUE(rig.Start());
  ServerPort server;
  ASSERT_NE(server.port, 0);
  rig.peer.SetServerPorts({{server.port, server.port + 1}});
  LoginProps p = Props();
  p.bStreamFormat = 2;
  p.bStreamMode = 0;
  ASSERT_EQ(LoginAt(rig, &p), 1) << p.bReturnError << m_trace.Text();
  ASSERT_EQ(p.wWebServer, 18);
  ASSERT_EQ(m_obj->ZUL_Run(1), 1);
  int clientPort = 0;
  for (const RtspScriptedPeer::Request& r : rig.peer.Requests()) {
    if (r.method == "SETUP" && clientPort == 0) clientPort = ClientPort(r);
  }
  ASSERT_NE(clientPort, 0);

  // Frames at times below 100 s: decoded, never delivered compressed.
  const uint32_t later = 90 * 100000;
  uint16_t seq = SendVendorFrames(server, clientPort, 1000, 90 * 1000, 0, 1);
  ASSERT_TRUE(WaitUntil([&] { return m_pictures >= 3; })) << m_trace.Text().substr(0, 20000);
  EXPECT_TRUE(m_sink.Bits().empty());
  seq = SendVendorFrames(server, clientPort, seq, later, 1, 2);
  ASSERT_TRUE(WaitUntil([&] { return m_sink.VideoBits() >= 3; }))
      << m_sink.VideoBits() << "\n"
      << m_trace.Text().substr(0, 20000);
  for (const BitsInfoRec& r : m_sink.Bits()) {
    EXPECT_EQ(Family(r), "436");
    EXPECT_EQ(r.bServerTimeFlag, 1);
    EXPECT_EQ(r.bCodec, 8);
    EXPECT_EQ(r.wWidth, 160);
    EXPECT_EQ(r.wHeight, 120);
    EXPECT_EQ(r.bResolutionCode, 14);
    EXPECT_EQ(r.bStreamKind, p.bStreamMode == 1 ? 8 : 7) << "H.264, with audio or alone";
    EXPECT_GE(r.dwFrameTime, later / 90) << "only frames the flag came with";
  }
}

}  // namespace
