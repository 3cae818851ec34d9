// The HTTP stream and RTP over UDP: slot 3 opening streams at the test
// device, slots 7 and 8 called as the receive thread calls them, on the
// sockets the opening took over or on loopback datagram sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/zul436_live_reader.h"
#include "tests/device/frame_decode.h"
#include "tests/device/interleaved_session.h"
#include "tests/peers/rtp_packet.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

namespace {

using interleaved_test::FrameCollector;
using testdev::Answer;
using testdev::HttpAnswer;
using testdev::Piece;
using testdev::TestDevice;

constexpr DWORD kReadPosition = 1024;

// An MPEG-4 frame start of n bytes: an I-VOP, or a P-VOP.
std::string Vop(size_t n, bool intra = true, char fill = 'v') {
  std::string s(n, fill);
  s[0] = 0;
  s[1] = 0;
  s[2] = 1;
  s[3] = static_cast<char>(0xB6);
  s[4] = intra ? 0x00 : 0x40;
  return s;
}

std::string Part(const std::string& body) {
  return "--b\r\nContent-Type: video/mp4v\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";

bool Readable(SOCKET s, int timeoutMs) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

class FormSession {
 public:
  explicit FormSession(uint16_t port = 0) {
    EXPECT_EQ(m_reader.Init(), 1);
    EXPECT_EQ(Holder()->AllocVideoDataRec(), 1);
    EXPECT_EQ(Holder()->AllocAudioDataRec(), 1);
    snprintf(Rec()->chHost, sizeof Rec()->chHost, "127.0.0.1");
    Rec()->dwWebPort = port;
    Rec()->dwChannel = 3;
    Rec()->bStreamFormat = kCodecMpeg4;
  }
  ZUL436LiveReader& Reader() { return m_reader; }
  MediaRecHolder* Holder() { return m_reader.GetHolder(); }
  MediaDataRec* Rec() { return Holder()->m_pMediaDataRec.get(); }
  VideoDataRec* Video() { return Holder()->m_pVideoDataRec.get(); }
  AudioDataRec* Audio() { return Holder()->m_pAudioDataRec.get(); }

  INT Video7() {
    const INT r = m_reader.ComposeImageFrame(Holder());
    frames.Take(Rec());
    return r;
  }
  INT Audio8() {
    const INT r = m_reader.ComposeAudioFrame(Holder());
    frames.Take(Rec());
    return r;
  }
  // Slot 7 once the video socket is readable (or the wait is over).
  INT VideoWhenReadable(int timeoutMs = 2000) {
    Readable(Rec()->hVideoSocket, timeoutMs);
    return Video7();
  }
  // Calls as the receive pass does, the carried parts included, until the
  // socket has nothing new or the session fails.
  INT Pump() {
    for (int i = 0; i < 100000; ++i) {
      const INT r = Video7();
      if (r == 1) continue;
      if (r == 0) return 0;
      if (!Readable(Rec()->hVideoSocket, 300)) return -1;
    }
    return 0;
  }
  FrameCollector frames;

 private:
  ZUL436LiveReader m_reader;
};

class HttpForm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(device.Start()); }
  // Opens the video stream (mode 0) on an answer of these pieces, kept open.
  void Open(std::vector<Piece> pieces) {
    session.reset(new FormSession(device.Port()));
    device.On("/cgi-bin/guest/Video.cgi", Answer{std::move(pieces), true});
    session->Rec()->bStreamMode = 0;
    ASSERT_EQ(session->Reader().OpenVideoCgiStream(session->Holder()), 1);
    ASSERT_NE(session->Rec()->hVideoSocket, 0u);
  }
  // Bytes on the wire for the stream's pieces, given time to arrive.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
  TestDevice device;
  std::unique_ptr<FormSession> session;
};

// ---- Slot 3 ------------------------------------------------------------------

TEST_F(HttpForm, OpeningAsksForTheStreamAndTakesTheConnections) {
  struct Case {
    BYTE codec, quality, resolution, mode;
    std::vector<std::string> queries;
  };
  const std::vector<Case> cases = {
      {2, 2, 1, 0, {"media=h264&showlength=1&camera=1&des_fps=30&compression=15&resolution=4CIF"}},
      {1, 0, 2, 0, {"media=mjpeg&showlength=1&camera=1&des_fps=30&compression=&resolution="}},
      {5,
       1,
       0,
       1,
       {"media=h265&showlength=1&camera=1&des_fps=30&compression=25&resolution=CIF",
        "media=dvi4&showlength=1&camera=1&des_fps=30"}},
      {9, 3, 0, 2, {"media=dvi4&showlength=1&camera=1&des_fps=30"}},
      {0, 0, 0, 3, {}},
  };
  const std::string stream(500, 's');
  device.On("/cgi-bin/guest/Video.cgi", Answer{{Piece{kHead + stream}}, true});
  device.On("/cgi-bin/guest/Video.cgi", {{"media", "dvi4"}}, Answer{{Piece{kHead + "aud"}}, true});
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queries.empty() ? "none" : c.queries[0]);
    FormSession s(device.Port());
    MediaDataRec* rec = s.Rec();
    rec->bStreamFormat = c.codec;
    rec->bQualityCode = c.quality;
    rec->bResolutionCode = c.resolution;
    rec->bStreamMode = c.mode;
    ASSERT_EQ(s.Reader().OpenVideoCgiStream(s.Holder()), 1);
    ASSERT_TRUE(device.WaitRequests(seen + c.queries.size(), 2000));
    const std::vector<testdev::Request> reqs = device.Requests();
    ASSERT_EQ(reqs.size(), seen + c.queries.size());
    for (size_t i = 0; i < c.queries.size(); ++i) {
      EXPECT_EQ(reqs[seen + i].path, "/cgi-bin/guest/Video.cgi");
      // The request path sends the query as a form body.
      const testdev::Request& r = reqs[seen + i];
      EXPECT_EQ(r.query.empty() ? r.body : r.query, c.queries[i]);
    }
    seen = reqs.size();
    EXPECT_EQ(rec->hRequestSocket, 0u);
    const bool video = c.mode <= 1;
    const bool audio = c.mode == 1 || c.mode == 2;
    EXPECT_EQ(rec->hVideoSocket != 0, video);
    EXPECT_EQ(rec->hAudioSocket != 0, audio);
    if (video) {
      ASSERT_EQ(s.Video()->nHeldLen, 500);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(s.Video()->baRecvArea + kReadPosition), 500),
                stream);
    }
    if (audio) {
      ASSERT_EQ(s.Audio()->nHeldLen, 3);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(s.Audio()->baRecvArea), 3), "aud");
    }
  }
}

TEST_F(HttpForm, TheFirstCallFindsTheOpeningsBytesFollowedByWhatItReads) {
  const std::string body = Vop(900);
  const std::string part = Part(body);
  // 500 bytes come with the header, the rest later.
  Open({Piece{kHead + part.substr(0, 500)}, Piece{part.substr(500), 100}});
  ASSERT_EQ(session->Video()->nHeldLen, 500);
  Settle();
  EXPECT_EQ(session->VideoWhenReadable(), 1);
  ASSERT_EQ(session->frames.video.size(), 1u);
  EXPECT_EQ(session->frames.video[0].data, body);
}

TEST_F(HttpForm, EventPushCopiesTheWholeReply) {
  FormSession s(device.Port());
  const std::string reply = std::string(kHead) + "--b\r\nContent-Length: 2\r\n\r\n1\n";
  device.On("/cgi-bin/guest/SmartMonitor.cgi", Answer{{Piece{reply}}, true});
  s.Rec()->nExConnectLevel = 1;
  s.Rec()->bStreamMode = 1;
  ASSERT_EQ(s.Reader().OpenVideoCgiStream(s.Holder()), 1);
  ASSERT_TRUE(device.WaitRequests(1, 2000));
  EXPECT_EQ(device.Requests()[0].target, "/cgi-bin/guest/SmartMonitor.cgi");
  EXPECT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(s.Rec()->hRequestSocket, 0u);
  EXPECT_NE(s.Rec()->hVideoSocket, 0u);
  EXPECT_EQ(s.Rec()->hAudioSocket, 0u);
  ASSERT_EQ(s.Video()->nHeldLen, static_cast<INT>(reply.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.Video()->baRecvArea), reply.size()), reply);
}

TEST_F(HttpForm, AnOverlongAnswerGivesNothingAndIsClosed) {
  FormSession s(device.Port());
  // The header alone is longer than the reply buffer.
  device.On(
      "/cgi-bin/guest/Video.cgi",
      Answer{{Piece{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(4100, 'x') + "\r\n\r\n"}}, true});
  s.Rec()->bStreamMode = 0;
  EXPECT_EQ(s.Reader().OpenVideoCgiStream(s.Holder()), 0);
  EXPECT_EQ(s.Rec()->hVideoSocket, 0u);
  EXPECT_EQ(s.Rec()->hRequestSocket, 0u);
  EXPECT_TRUE(device.WaitClosed(1, 2000));
}

TEST_F(HttpForm, ARefusedAudioRequestKeepsTheVideoConnectionInTheRecord) {
  auto s = std::make_unique<FormSession>(device.Port());
  device.On("/cgi-bin/guest/Video.cgi", Answer{{Piece{kHead}}, true});
  device.On("/cgi-bin/guest/Video.cgi", {{"media", "dvi4"}}, HttpAnswer(403).Body("no"));
  s->Rec()->bStreamMode = 1;
  EXPECT_EQ(s->Reader().OpenVideoCgiStream(s->Holder()), 0);
  EXPECT_NE(s->Rec()->hVideoSocket, 0u);
  EXPECT_EQ(s->Rec()->hAudioSocket, 0u);
  EXPECT_EQ(s->Rec()->hRequestSocket, 0u);
  ASSERT_TRUE(device.WaitClosed(1, 2000));  // the refused request's own
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.ClosedConnections(), 1);
  // The record's connections close with it.
  s.reset();
  EXPECT_TRUE(device.WaitClosed(2, 2000));
}

// ---- Slot 7, HTTP ------------------------------------------------------------

TEST_F(HttpForm, APartOverThreeCallsWithTheNextOneCarried) {
  const std::string big = Vop(5000);
  const std::string next = Vop(100, false, 'n');
  Open({Piece{kHead}, Piece{Part(big) + Part(next), 100}});
  Settle();
  EXPECT_EQ(session->VideoWhenReadable(), 1);
  EXPECT_EQ(session->VideoWhenReadable(), 1);
  EXPECT_TRUE(session->frames.video.empty());
  EXPECT_EQ(session->VideoWhenReadable(), 1);
  ASSERT_EQ(session->frames.video.size(), 1u);
  EXPECT_EQ(session->frames.video[0].data, big);
  // The next part is carried whole: the pass calls again without new bytes.
  EXPECT_EQ(session->Reader().CarriesWholePacket(session->Holder()), 1);
  EXPECT_EQ(session->Video7(), 1);
  ASSERT_EQ(session->frames.video.size(), 2u);
  EXPECT_EQ(session->frames.video[1].data, next);
  EXPECT_EQ(session->Reader().CarriesWholePacket(session->Holder()), 0);
  EXPECT_EQ(session->Video7(), -1);  // nothing new, nothing done
  EXPECT_EQ(session->Rec()->bRemoveFlag, 0);
}

TEST_F(HttpForm, AHeaderIsReadOnlyOnceItsBlankLineIsHeld) {
  const std::string body = Vop(300);
  const std::string part = "--b\r\nContent-Type: video/mp4v\r\nX-Frame: " + std::string(80, 'f') +
                           "\r\nContent-Length: 300\r\n\r\n" + body;
  const size_t blank = part.find("\r\n\r\n");
  ASSERT_GT(blank, 62u);
  Open({Piece{kHead}, Piece{part.substr(0, 62), 100}, Piece{part.substr(62, blank - 62), 300},
        Piece{part.substr(blank), 300}});
  Settle();
  EXPECT_EQ(session->VideoWhenReadable(), 1);  // 62 bytes
  EXPECT_EQ(session->Video()->nHeldLen, 62);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(session->VideoWhenReadable(), 1);  // the header without its end
  EXPECT_TRUE(session->frames.video.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(session->VideoWhenReadable(), 1);
  ASSERT_EQ(session->frames.video.size(), 1u);
  EXPECT_EQ(session->frames.video[0].data, body);
}

TEST_F(HttpForm, PartHeadersThatCannotBeTakenFailTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* trace;
  };
  const std::vector<Case> cases = {
      {"no length", "--b\r\nContent-Type: video/mp4v\r\n\r\n" + Vop(100), "load RTPHeader error."},
      {"wrong length", "--b\r\nContent-Length: 12x\r\n\r\n" + Vop(100), "load RTPHeader error."},
      {"never ends", "--b\r\nX: " + std::string(5000, 'h'), "load RTPHeader error."},
      // Fits GetContentLength's limit but not the room behind the headroom.
      {"beyond the area", "--b\r\nContent-Length: 818200\r\n\r\n" + Vop(1500),
       "frame len is overflow"},
      {"beyond any frame", "--b\r\nContent-Length: 900000\r\n\r\n" + Vop(1500),
       "load RTPHeader error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open({Piece{kHead}, Piece{c.bytes, 100}});
    Settle();
    TraceCapture trace;
    EXPECT_EQ(session->Pump(), 0);
    EXPECT_TRUE(session->frames.video.empty());
    EXPECT_EQ(session->Rec()->bRemoveFlag, 1);
    EXPECT_EQ(session->Rec()->bDisconnectFlag, 1);
    EXPECT_NE(trace.Text().find(c.trace), std::string::npos) << trace.Text();
  }
}

TEST_F(HttpForm, SmallPartsCarriedPastTheReadSizeKeepTheSession) {
  std::string parts;
  std::vector<std::string> bodies;
  for (int i = 0; i < 120; ++i) {
    bodies.push_back(
        Vop(40 + static_cast<size_t>(i % 7), i % 5 == 0, static_cast<char>('a' + i % 26)));
    parts += Part(bodies.back());
  }
  // Up to 4 KB come with the opening (the header read in pieces of 1,400
  // bytes): with what the first call reads, more than it may take.
  const std::string pad = "X-Pad: " + std::string(1330, 'p') + "\r\n\r\n";
  const std::string head = kHead.substr(0, kHead.size() - 2) + pad;
  const size_t first = 4200 - head.size();
  Open({Piece{head + parts.substr(0, first)}, Piece{parts.substr(first), 100}});
  EXPECT_GT(session->Video()->nHeldLen, 1000);
  Settle();
  EXPECT_EQ(session->Pump(), -1);
  ASSERT_EQ(session->frames.video.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(session->frames.video[i].data, bodies[i]);
  EXPECT_EQ(session->Rec()->bRemoveFlag, 0);
}

TEST_F(HttpForm, APartCutByACloseGivesNoFrame) {
  const std::string part = Part(Vop(1000));
  session.reset(new FormSession(device.Port()));
  device.On("/cgi-bin/guest/Video.cgi", Answer{{Piece{kHead}, Piece{part.substr(0, 600), 100}}});
  session->Rec()->bStreamMode = 0;
  ASSERT_EQ(session->Reader().OpenVideoCgiStream(session->Holder()), 1);
  Settle();
  EXPECT_EQ(session->VideoWhenReadable(), 1);
  EXPECT_EQ(session->VideoWhenReadable(), -1);  // the end of the stream
  EXPECT_TRUE(session->frames.video.empty());
}

TEST_F(HttpForm, AudioOnTheHttpStreamFailsAtItsFirst63Bytes) {
  session.reset(new FormSession(device.Port()));
  device.On("/cgi-bin/guest/Video.cgi", Answer{{Piece{kHead}}, true});
  device.On("/cgi-bin/guest/Video.cgi", {{"media", "dvi4"}},
            Answer{{Piece{kHead + std::string(62, 'a')}, Piece{"b", 200}}, true});
  session->Rec()->bStreamMode = 2;
  ASSERT_EQ(session->Reader().OpenVideoCgiStream(session->Holder()), 1);
  ASSERT_EQ(session->Audio()->nHeldLen, 62);
  TraceCapture trace;
  EXPECT_EQ(session->Audio8(), -1);  // nothing new yet
  Readable(session->Rec()->hAudioSocket, 2000);
  EXPECT_EQ(session->Audio8(), 0);
  EXPECT_NE(trace.Text().find("load bTransportProtocol error."), std::string::npos);
  EXPECT_EQ(session->Rec()->bRemoveFlag, 1);
}

// ---- Slots 7 and 8, RTP over UDP ---------------------------------------------

// A datagram socket pair on loopback: the session's end non-blocking.
class UdpForm : public ::testing::Test {
 protected:
  void SetUp() override {
    recvFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sendFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(recvFd, 3);
    ASSERT_GE(sendFd, 3);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(recvFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(recvFd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(::connect(sendFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Attach(&s);
  }
  void TearDown() override {
    Detach(&s);
    ::close(recvFd);
    ::close(sendFd);
  }
  // A session of RTP over UDP reading the pair's receiving end.
  void Attach(FormSession* f) {
    MediaDataRec* rec = f->Rec();
    rec->bTransportProtocol = 1;
    rec->bTransStrmType = 1;
    rec->bStreamMode = 1;
    rec->hVideoSocket = static_cast<SOCKET>(recvFd);
    rec->hAudioSocket = static_cast<SOCKET>(recvFd);
  }
  // The pair's socket is the fixture's to close.
  static void Detach(FormSession* f) {
    f->Rec()->hVideoSocket = 0;
    f->Rec()->hAudioSocket = 0;
  }
  void Send(const std::string& d) {
    ASSERT_EQ(::send(sendFd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    ASSERT_TRUE(Readable(static_cast<SOCKET>(recvFd), 2000));
  }
  static std::string Rtp(uint16_t seq, bool marker, const std::string& payload) {
    return interleaved_test::Rtp(seq, marker, payload);
  }
  // One datagram, one slot 7 call.
  INT Video(uint16_t seq, bool marker, const std::string& payload) {
    Send(Rtp(seq, marker, payload));
    return s.Video7();
  }
  FormSession s;
  int recvFd = -1;
  int sendFd = -1;
};

TEST_F(UdpForm, ShortDatagramsFailAndNothingNewIsNothingDone) {
  EXPECT_EQ(s.Video7(), -1);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
  TraceCapture trace;
  Send(std::string(11, '\x80'));
  EXPECT_EQ(s.Video7(), 0);
  EXPECT_NE(trace.Text().find("RTP head len is error for RTSP/UDP."), std::string::npos);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 1);
  FormSession audio;
  audio.Rec()->bTransportProtocol = 1;
  audio.Rec()->bTransStrmType = 1;
  audio.Rec()->hAudioSocket = static_cast<SOCKET>(recvFd);
  Send(std::string(11, '\x80'));
  EXPECT_EQ(audio.Audio8(), 0);
  audio.Rec()->hAudioSocket = 0;
}

TEST_F(UdpForm, ALossInAFrameWaitsForAKeyFrameAndAGapBetweenFramesPasses) {
  const std::string i1 = Vop(600, true, 'a');
  EXPECT_EQ(Video(7, false, i1), 1);
  EXPECT_EQ(Video(8, true, "tail"), 1);
  ASSERT_EQ(s.frames.video.size(), 1u);
  EXPECT_EQ(s.frames.video[0].data, i1 + "tail");
  // 7 then 9 inside a frame: the frame goes, and P frames after it.
  EXPECT_EQ(Video(9, false, Vop(300, false)), 1);
  EXPECT_EQ(Video(11, true, "lost"), 1);
  EXPECT_EQ(Video(12, true, Vop(200, false)), 1);
  EXPECT_EQ(s.frames.video.size(), 1u);
  const std::string i2 = Vop(400, true, 'k');
  EXPECT_EQ(Video(13, true, i2), 1);
  ASSERT_EQ(s.frames.video.size(), 2u);
  EXPECT_EQ(s.frames.video[1].data, i2);
  // A gap between two frames is not noticed.
  const std::string p1 = Vop(100, false, 'p');
  EXPECT_EQ(Video(40, true, p1), 1);
  ASSERT_EQ(s.frames.video.size(), 3u);
  // 0xFFFF then 0 is no loss.
  EXPECT_EQ(Video(0xFFFF, false, Vop(100, false, 'w')), 1);
  EXPECT_EQ(Video(0, true, "wrap"), 1);
  ASSERT_EQ(s.frames.video.size(), 4u);
  EXPECT_EQ(s.frames.video[3].data, Vop(100, false, 'w') + "wrap");
  EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
}

TEST_F(UdpForm, AMulticastSizeBeyondTheAreaIsClamped) {
  s.Rec()->bMulticast = 1;
  s.Rec()->dwMulticastRecvSize = 5000000;
  const std::string big = Vop(30000);
  EXPECT_EQ(Video(1, true, big), 1);
  EXPECT_EQ(s.Video()->nRECV_PACKET_SIZE, 818180);
  ASSERT_EQ(s.frames.video.size(), 1u);
  EXPECT_EQ(s.frames.video[0].data, big);
}

TEST_F(UdpForm, AudioDatagramsAreFramesByTheirMarker) {
  const std::string a1(1024, 'u');
  const std::string a2(1024, 'w');
  Send(Rtp(1, false, a1));
  EXPECT_EQ(s.Audio8(), 1);
  EXPECT_TRUE(s.frames.audio.empty());
  Send(Rtp(2, true, a2));
  EXPECT_EQ(s.Audio8(), 1);
  ASSERT_EQ(s.frames.audio.size(), 1u);
  EXPECT_EQ(s.frames.audio[0].data, a1 + a2);
  // Plain RTP: every packet is a frame.
  s.Rec()->bPlainRtp = 1;
  for (uint16_t q = 3; q < 8; ++q) {
    Send(Rtp(q, false, a1));
    EXPECT_EQ(s.Audio8(), 1);
  }
  EXPECT_EQ(s.frames.audio.size(), 6u);
  EXPECT_EQ(s.Audio8(), -1);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
}

// A datagram is one packet: the loss rule reads the sequence numbers as on
// the connection. A Motion JPEG picture that lost a packet goes, and the next
// picture's start is taken at once; a gap between pictures is no loss.
TEST_F(UdpForm, MotionJpegLossDropsItsPictureOnly) {
  std::vector<std::string> packets;
  for (const rtp_test::Bytes& p : depack_test::ReadRtpCapture("jpeg_420.rtp")) {
    packets.emplace_back(p.begin(), p.end());
  }
  const std::vector<std::string> refs = frame_decode::ReferenceMd5s("jpeg_420.djpeg.md5");
  ASSERT_EQ(refs.size(), 3u);
  // Packet i's picture, and whether it is the first of its picture.
  std::vector<int> picture;
  std::vector<bool> first;
  int n = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    picture.push_back(n);
    first.push_back(i == 0 || rtp_test::ParseHeader(packets[i - 1]).marker);
    if (rtp_test::ParseHeader(packets[i]).marker) ++n;
  }
  ASSERT_EQ(n, 3);
  // The second picture's second packet.
  size_t inside = 0;
  while (inside < packets.size() && (picture[inside] != 1 || first[inside])) ++inside;
  ASSERT_LT(inside, packets.size());
  struct Case {
    const char* name;
    size_t lost;           // the packet left out; packets.size(): none
    uint16_t gapAtSecond;  // sequence numbers skipped in front of the second picture
    std::vector<size_t> pictures;
  };
  const std::vector<Case> cases = {
      {"lost inside a picture", inside, 0, {0, 2}},
      {"gap between pictures", packets.size(), 40, {0, 1, 2}},
      {"whole", packets.size(), 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormSession f;
    Attach(&f);
    f.Rec()->bStreamFormat = kCodecMjpeg;
    f.Rec()->bPlainRtp = 1;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i == c.lost) continue;
      const uint16_t seq = rtp_test::ParseHeader(packets[i]).seq;
      Send(rtp_test::WithSeq(packets[i], picture[i] >= 1 ? seq + c.gapAtSecond : seq));
      ASSERT_EQ(f.Video7(), 1) << i;
    }
    ASSERT_EQ(f.frames.video.size(), c.pictures.size());
    for (size_t k = 0; k < c.pictures.size(); ++k) {
      EXPECT_EQ(frame_decode::JpegMd5(f.frames.video[k].data), refs[c.pictures[k]]) << k;
    }
    EXPECT_EQ(f.Rec()->bDeliverRaw, 1);
    Detach(&f);
  }
}

// A datagram longer than the receive size (2,000 bytes of video, 1,600 of
// audio) is cut by the socket: it is dropped with a trace and the session
// goes on; the gap it leaves drops the frame it belonged to.
TEST_F(UdpForm, OversizedDatagramsAreDroppedAndTheSessionGoesOn) {
  TraceCapture trace;
  EXPECT_EQ(Video(1, false, Vop(600, true, 'a')), 1);
  EXPECT_EQ(Video(2, false, std::string(2100, 'o')), 1);
  EXPECT_NE(trace.Text().find("datagram beyond 2000 bytes dropped."), std::string::npos)
      << trace.Text();
  EXPECT_EQ(Video(3, true, "tail"), 1);
  EXPECT_TRUE(s.frames.video.empty());
  const std::string key = Vop(300, true, 'k');
  EXPECT_EQ(Video(4, true, key), 1);
  ASSERT_EQ(s.frames.video.size(), 1u);
  EXPECT_EQ(s.frames.video[0].data, key);
  // Just within the size is a packet.
  const std::string full = Vop(2000 - 12, true, 'f');
  EXPECT_EQ(Video(5, true, full), 1);
  ASSERT_EQ(s.frames.video.size(), 2u);
  EXPECT_EQ(s.frames.video[1].data, full);

  Send(Rtp(6, true, std::string(1700, 'u')));
  EXPECT_EQ(s.Audio8(), 1);
  EXPECT_NE(trace.Text().find("datagram beyond 1600 bytes dropped."), std::string::npos);
  EXPECT_TRUE(s.frames.audio.empty());
  const std::string a(1024, 'w');
  Send(Rtp(7, true, a));
  EXPECT_EQ(s.Audio8(), 1);
  ASSERT_EQ(s.frames.audio.size(), 1u);
  EXPECT_EQ(s.frames.audio[0].data, a);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
}

}  // namespace
