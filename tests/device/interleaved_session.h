// A streaming session reading RTP interleaved on a loopback TCP connection:
// its media socket is the platform's non-blocking end, the test writes the
// device's bytes into the other end and calls the receive slot as the
// receive thread would, collecting the frames it makes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/zul436_live_reader.h"
#include "support/socket_api.h"
#include "tests/peers/rtp_packet.h"

namespace interleaved_test {

struct Frame {
  std::string data;
  BYTE frameType = 0;
  DWORD streamTime = 0;
  DWORD frameTime = 0;
  INT interval = 0;
  BYTE deliver = 0;  // bDeliverBits once the frame was ready
};

// Reads the session's ready frames after each slot call.
class FrameCollector {
 public:
  void Take(const MediaDataRec* rec) {
    if (rec->bVideoReady) {
      Frame f;
      f.data.assign(reinterpret_cast<const char*>(rec->pbImageData), rec->dwFrameLen);
      f.frameType = rec->bFrameType;
      f.streamTime = rec->dwStreamTime;
      f.frameTime = rec->dwFrameTime;
      f.interval = rec->nImageTimeStampItva;
      f.deliver = rec->bDeliverBits;
      video.push_back(f);
    }
    if (rec->bAudioReady) {
      Frame f;
      f.data.assign(reinterpret_cast<const char*>(rec->pbAudioData), rec->dwAudioStrmLen);
      f.streamTime = rec->dwStreamTime;
      f.frameTime = rec->dwFrameTime;
      f.interval = rec->nAudioTimeStampItva;
      audio.push_back(f);
    }
  }
  std::vector<Frame> video;
  std::vector<Frame> audio;
};

struct SessionSetup {
  BYTE streamMode = 1;  // video and audio
  BYTE codec = 4;       // any packet starts a frame: no depacketiser, no probe
  BYTE plainRtp = 0;
  BYTE playback = 0;
};

class Session {
 public:
  explicit Session(const SessionSetup& setup = SessionSetup()) {
    EXPECT_EQ(m_reader.Init(), 1);
    MediaRecHolder* h = Holder();
    EXPECT_EQ(h->AllocVideoDataRec(), 1);
    EXPECT_EQ(h->AllocAudioDataRec(), 1);
    MediaDataRec* rec = Rec();
    rec->dwChannel = 5;
    rec->bTransportProtocol = 1;
    rec->bTransStrmType = 0;
    rec->bStreamMode = setup.streamMode;
    rec->bStreamFormat = setup.codec;
    rec->bPlainRtp = setup.plainRtp;
    rec->bPlayback = setup.playback;
    rec->nImageSupportCH = 4;
    Connect();
  }
  ~Session() {
    if (m_device >= 0) ::close(m_device);
    if (Rec()->hVideoSocket != 0) closesocket(Rec()->hVideoSocket);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ZUL436LiveReader& Reader() { return m_reader; }
  MediaRecHolder* Holder() { return m_reader.GetHolder(); }
  MediaDataRec* Rec() { return Holder()->m_pMediaDataRec.get(); }
  VideoDataRec* Video() { return Holder()->m_pVideoDataRec.get(); }
  AudioDataRec* Audio() { return Holder()->m_pAudioDataRec.get(); }
  int Device() const { return m_device; }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_device, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // The device closes its end: orderly, or with a reset (SO_LINGER 0).
  void CloseDevice(bool reset = false) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(m_device, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(m_device);
    m_device = -1;
  }

  // One receive slot call, as the receive thread makes it.
  INT Call() {
    const INT r = m_reader.ComposeQTFrame(Holder());
    frames.Take(Rec());
    return r;
  }
  // Calls until the socket has nothing new (-1 with nothing readable, or
  // twice: the end of the stream stays readable) or the session fails (0);
  // each call that answers 1 is followed at once, as the pass does with
  // CarriesWholePacket. Loopback bytes are readable once sent. Returns the
  // last result.
  INT Pump() {
    int idle = 0;
    for (int i = 0; i < 1000000; ++i) {
      const INT r = Call();
      if (r == 0) return 0;
      if (r == 1) {
        idle = 0;
        continue;
      }
      pollfd p{static_cast<int>(Rec()->hVideoSocket), POLLIN, 0};
      if (++idle >= 2 || ::poll(&p, 1, 0) <= 0) return -1;
    }
    ADD_FAILURE() << "the slot never ran out of work";
    return 0;
  }
  // The stream written in chunks of `chunk` bytes (0: whole), pumped after each.
  INT SendChunked(const std::string& bytes, size_t chunk) {
    if (chunk == 0) chunk = bytes.size();
    INT r = -1;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      Send(bytes.substr(at, chunk));
      r = Pump();
      if (r == 0) return 0;
    }
    return r;
  }

  FrameCollector frames;

 private:
  void Connect() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    SOCKET s = 0;
    // Non-blocking, as the RTSP client leaves its connection.
    ASSERT_EQ(SocketAPI::connect(&s, "127.0.0.1", ntohs(a.sin_port), SocketAPI::kKindTcp, 0, 3, 0),
              1);
    Rec()->hVideoSocket = s;
    m_device = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(m_device, 0);
  }

  ZUL436LiveReader m_reader;
  int m_device = -1;
};

// An RTP packet, and one on an interleaved channel.
inline std::string Rtp(uint16_t seq, bool marker, const std::string& payload,
                       uint32_t timestamp = 0) {
  rtp_test::RtpPacket p;
  p.seq = seq;
  p.marker = marker;
  p.timestamp = timestamp;
  p.payload = rtp_test::ToBytes(payload);
  return rtp_test::Build(p);
}
inline std::string Packet(uint8_t channel, uint16_t seq, bool marker, const std::string& payload,
                          uint32_t timestamp = 0) {
  return rtp_test::Interleave(channel, Rtp(seq, marker, payload, timestamp));
}

inline std::string Payload(char tag, size_t n) {
  std::string s(n, tag);
  if (n > 0) s[0] = '#';
  return s;
}

}  // namespace interleaved_test
