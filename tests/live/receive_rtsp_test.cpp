// The receive thread with real RTSP sessions: GStreamer's RTSP server, the
// RTSP client and the streaming session's own receive slots, interleaved
// and over UDP in each stream mode, in a private network namespace. The
// thread takes the sockets notifyRTSP names for the transport and mode, and
// frames reach the compose threads' deliveries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "device/zul436_live_reader.h"
#include "live/dvr_live.h"
#include "tests/live/stand_in_session.h"
#include "tests/live/test_util.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

// The UDP receive slots are not built yet: these read one datagram a call
// from the socket the thread chose and note its RTP payload type.
class CUdpSlots : public ZUL436LiveReader {
 public:
  INT ComposeImageFrame(MediaRecHolder* holder) override {
    return Take(holder->m_pMediaDataRec->hVideoSocket, &m_nVideo, &m_nVideoType);
  }
  INT ComposeAudioFrame(MediaRecHolder* holder) override {
    return Take(holder->m_pMediaDataRec->hAudioSocket, &m_nAudio, &m_nAudioType);
  }
  std::atomic<int> m_nVideo{0};
  std::atomic<int> m_nAudio{0};
  std::atomic<int> m_nVideoType{-1};
  std::atomic<int> m_nAudioType{-1};

 private:
  static INT Take(SOCKET s, std::atomic<int>* count, std::atomic<int>* type) {
    char packet[2048];
    const int n = ws2::recv(s, packet, sizeof packet, 0);
    if (n < 12) return 0;
    *type = packet[1] & 0x7F;
    ++*count;
    return 1;
  }
};

struct Stream {
  const char* mount;
  BYTE transport;  // 0 interleaved, 1 UDP
  BYTE mode;       // 0 video, 1 video and audio, 2 audio
};

class ReceiveRtsp : public EngineTestBase {
 protected:
  void SetUp() override {
    EngineTestBase::SetUp();
    signal(SIGPIPE, SIG_IGN);
    // CI runs as root; without it the test fails rather than pass unseen.
    ASSERT_EQ(geteuid(), 0u) << "needs root for a network namespace";
    std::string error;
    ASSERT_TRUE(EnterPrivateNetwork(&error)) << error;
    ASSERT_TRUE(m_server.Start({"--limit", "600"})) << m_server.Output();
    m_log.Install();
  }

  // A streaming session opened at the server, as the connect leaves it.
  ZUL436LiveReader* Open(const Stream& s) {
    ZUL436LiveReader* reader = s.transport == 0 ? new ZUL436LiveReader() : new CUdpSlots();
    MediaRecHolder* h = nullptr;
    if (reader->Init() == 1) h = reader->GetHolder();
    if (h == nullptr || h->AllocVideoDataRec() != 1 || h->AllocAudioDataRec() != 1 ||
        h->CreateRtsp() != 1) {
      delete reader;
      return nullptr;
    }
    MediaDataRec* rec = h->m_pMediaDataRec.get();
    rec->bTransportProtocol = 1;
    rec->bTransStrmType = s.transport;
    rec->bStreamMode = s.mode;
    rec->bStreamFormat = 2;
    rec->bPlainRtp = 1;
    rec->bServerTimeFlag = 1;  // compressed frames are delivered
    rec->nImageSupportCH = 1;
    rec->dwReturnChannel = 1;
    INT status = 0;
    if (h->m_pRtsp->openRTSP(1, "", "", m_server.Url(s.mount).c_str(), 0, 0, s.transport, nullptr,
                             0, status, nullptr, 0, 10, 0, -1, 0, "") != 1) {
      delete reader;
      return nullptr;
    }
    return reader;
  }

  // Opens the session and runs it as channel 1 of the engine, which owns it
  // then; null on failure.
  ZUL436LiveReader* OpenAndRun(CDVRLive* e, const Stream& s) {
    ZUL436LiveReader* reader = Open(s);
    if (reader == nullptr) {
      ADD_FAILURE() << m_server.Output();
      return nullptr;
    }
    LiveReader* handed = reader;
    if (e->Run(1, &handed) != 1) {
      ADD_FAILURE() << "not run";
      delete reader;
      return nullptr;
    }
    return reader;
  }

  GstRtspServer m_server;
  CDeliveryLog m_log;
};

TEST_F(ReceiveRtsp, InterleavedEachModeDeliversItsMediaAndRaisesTheReceiveBufferOnce) {
  const Stream streams[] = {{"/h264", 0, 0}, {"/h264_pcmu", 0, 1}, {"/pcmu", 0, 2}};
  // A TCP socket's receive buffer before the thread raises it.
  peer::Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
  int defaultBuffer = 0;
  socklen_t size = sizeof defaultBuffer;
  ASSERT_EQ(::getsockopt(probe.Get(), SOL_SOCKET, SO_RCVBUF, &defaultBuffer, &size), 0);

  for (const Stream& s : streams) {
    SCOPED_TRACE(std::string(s.mount) + (s.transport == 0 ? " interleaved" : " UDP") + " mode " +
                 std::to_string(s.mode));
    m_log.Clear();
    EnginePtr e = NewEngine(0);
    ZUL436LiveReader* reader = OpenAndRun(e.get(), s);
    ASSERT_NE(reader, nullptr);
    MediaDataRec* rec = reader->GetHolder()->m_pMediaDataRec.get();
    const bool video = s.mode != 2;
    const bool audio = s.mode != 0;
    ASSERT_TRUE(WaitUntil([&] {
      return (!video || (m_log.Count(DvrDelivery::kBitsImage) >= 5 &&
                         m_log.Count(DvrDelivery::kRawImage) >= 3)) &&
             (!audio || m_log.Count(DvrDelivery::kRawAudio) >= 5);
    })) << m_log.Count(DvrDelivery::kBitsImage)
        << " " << m_log.Count(DvrDelivery::kRawImage) << " " << m_log.Count(DvrDelivery::kRawAudio);
    e->Stop();
    // The threads have ended: the session is the test's to read.
    EXPECT_EQ(rec->bRemoveFlag, 0);
    if (!video) {
      EXPECT_EQ(m_log.Count(DvrDelivery::kBitsImage), 0u);
      EXPECT_EQ(m_log.Count(DvrDelivery::kRawImage), 0u);
    }
    if (!audio) {
      EXPECT_EQ(m_log.Count(DvrDelivery::kRawAudio), 0u);
    }
    EXPECT_EQ(rec->bRecvBufSet, 1);
    int raised = 0;
    size = sizeof raised;
    ASSERT_EQ(
        ::getsockopt(static_cast<int>(rec->hVideoSocket), SOL_SOCKET, SO_RCVBUF, &raised, &size),
        0);
    EXPECT_GT(raised, defaultBuffer);
    for (const auto& d : m_log.Of(DvrDelivery::kBitsImage)) EXPECT_EQ(d.channel, 1u);
  }
}

// Over UDP the thread reads the socket of each track: audio on the first
// one notifyRTSP names, video on the second (or the first when alone).
TEST_F(ReceiveRtsp, UdpEachModeReadsTheSocketOfEachTrack) {
  const Stream streams[] = {{"/h264", 1, 0}, {"/h264_pcmu", 1, 1}, {"/pcmu", 1, 2}};
  for (const Stream& s : streams) {
    SCOPED_TRACE(std::string(s.mount) + " mode " + std::to_string(s.mode));
    EnginePtr e = NewEngine(0);
    auto* reader = static_cast<CUdpSlots*>(OpenAndRun(e.get(), s));
    ASSERT_NE(reader, nullptr);
    MediaDataRec* rec = reader->GetHolder()->m_pMediaDataRec.get();
    const bool video = s.mode != 2;
    const bool audio = s.mode != 0;
    ASSERT_TRUE(WaitUntil(
        [&] { return (!video || reader->m_nVideo >= 5) && (!audio || reader->m_nAudio >= 5); }));
    e->Stop();
    EXPECT_EQ(rec->bRemoveFlag, 0);
    EXPECT_EQ(rec->bRecvBufSet, 0) << "only the interleaved connection";
    if (video) {
      EXPECT_EQ(reader->m_nVideoType, 96);
    } else {
      EXPECT_EQ(reader->m_nVideo, 0);
    }
    if (audio) {
      EXPECT_EQ(reader->m_nAudioType, 0) << "PCMU";
    } else {
      EXPECT_EQ(reader->m_nAudio, 0);
    }
    if (s.mode == 1) {
      EXPECT_NE(rec->hAudioSocket, rec->hVideoSocket);
    }
  }
}

}  // namespace
