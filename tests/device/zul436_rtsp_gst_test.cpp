// Interleaved reception from GStreamer's RTSP server through the RTSP
// client, over the RTSP connection and through the HTTP tunnel: the frames
// decode with the system's decoders, audio comes a frame per packet, RTCP is
// dropped and the rate report leaves the stream running.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "live/stream/frame_types.h"
#include "tests/device/frame_decode.h"
#include "tests/device/rtsp_session.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

const std::string kStartCode("\x00\x00\x00\x01", 4);

class GstReception : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    s_server = new GstRtspServer();
    s_started = s_server->Start({"--limit", "600"});
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_started) << s_server->Output(); }
  static std::string Url(const std::string& mount) { return s_server->Url(mount); }

  static GstRtspServer* s_server;
  static bool s_started;
};

GstRtspServer* GstReception::s_server = nullptr;
bool GstReception::s_started = false;

std::unique_ptr<rtsp_session::Session> Open(const std::string& url, BYTE mode, BYTE codec,
                                            int tunnel) {
  rtsp_session::Setup setup;
  setup.streamMode = mode;
  setup.codec = codec;
  setup.tunnel = tunnel;
  auto s = std::make_unique<rtsp_session::Session>(setup);
  // The connect path names the return channel; RTCP packets then name it.
  s->Rec()->dwReturnChannel = 1;
  EXPECT_TRUE(s->Open(url)) << url;
  return s;
}

// H.264 with µ-law over the RTSP connection and through the tunnel.
TEST_F(GstReception, H264AndMuLaw) {
  for (int tunnel : {0, 1}) {
    SCOPED_TRACE(tunnel ? "tunnel" : "RTSP connection");
    auto s = Open(Url("/h264_pcmu"), 1, kCodecH264, tunnel);
    // 3.5 s: long enough for RTCP and for µ-law to run past the 8,195 bytes
    // a marker-less audio frame could reach.
    ASSERT_TRUE(s->RunUntil([&]() { return s->frames.audio.size() >= 27; }, 20000));
    const auto& video = s->frames.video;
    ASSERT_GE(video.size(), 25u);
    // Frames are whole access units: every one decodes to a picture. The
    // first is a key frame, and it starts delivery.
    EXPECT_EQ(frame_decode::SiblingPictures(kCodecH264, video), video.size());
    EXPECT_TRUE(IsKeyFrame(kCodecH264, video[0].frameType)) << int(video[0].frameType);
    EXPECT_EQ(video[0].deliver, 1);
    size_t tenFps = 0;
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_EQ(video[i].data.substr(0, 4), kStartCode) << i;
      tenFps += video[i].interval == 100;
    }
    // Times come from the marker packets: 9,000 ticks a frame.
    EXPECT_GE(tenFps, video.size() - 2);
    // Every µ-law packet is one frame of its 1,024 bytes.
    for (const auto& a : s->frames.audio) EXPECT_EQ(a.data.size(), 1024u);
    const MediaDataRec* rec = s->Rec();
    EXPECT_EQ(rec->dwAudioChannelId, 2u);
    EXPECT_TRUE(rec->dwReturnChannel == 1 || rec->dwReturnChannel == 3) << rec->dwReturnChannel;
    // The rate reports went out, and the stream went on behind them.
    EXPECT_GE(s->Reports(), 2);
    const size_t before = video.size();
    ASSERT_TRUE(s->RunUntil([&]() { return s->frames.video.size() >= before + 10; }, 10000));
    EXPECT_EQ(s->Rec()->bRemoveFlag, 0);
  }
}

TEST_F(GstReception, H265AndMotionJpegDecode) {
  struct Case {
    const char* mount;
    BYTE codec;
  } cases[] = {{"/h265", kCodecH265}, {"/mjpeg", kCodecMjpeg}};
  for (const Case& c : cases) {
    for (int tunnel : {0, 1}) {
      SCOPED_TRACE(std::string(c.mount) + (tunnel ? ", tunnel" : ""));
      auto s = Open(Url(c.mount), 0, c.codec, tunnel);
      ASSERT_TRUE(s->RunUntil([&]() { return s->frames.video.size() >= 15; }, 20000));
      EXPECT_EQ(frame_decode::SiblingPictures(c.codec, s->frames.video), s->frames.video.size());
      // Motion JPEG frames are delivered, each of them.
      EXPECT_EQ(s->frames.video[0].deliver, 1);
      EXPECT_EQ(s->Rec()->bDeliverRaw, 1);
    }
  }
}

// Audio alone comes on channel 0.
TEST_F(GstReception, MuLawAloneOnChannelZero) {
  auto s = Open(Url("/pcmu"), 2, 0xFF, 0);
  ASSERT_TRUE(s->RunUntil([&]() { return s->frames.audio.size() >= 20; }, 20000));
  for (const auto& a : s->frames.audio) EXPECT_EQ(a.data.size(), 1024u);
  EXPECT_EQ(s->Rec()->dwAudioChannelId, 0u);
  EXPECT_TRUE(s->frames.video.empty());
}

// AMR packets carry no marker after the first: each is a frame.
TEST_F(GstReception, AmrFramePerPacket) {
  auto s = Open(Url("/h264_amr"), 1, kCodecH264, 0);
  ASSERT_TRUE(s->RunUntil([&]() { return s->frames.audio.size() >= 60; }, 20000));
  for (const auto& a : s->frames.audio) {
    EXPECT_GT(a.data.size(), 1u);
    EXPECT_LT(a.data.size(), 200u);
  }
  EXPECT_GE(s->frames.video.size(), 5u);
  EXPECT_EQ(s->Rec()->bRemoveFlag, 0);
}

}  // namespace
