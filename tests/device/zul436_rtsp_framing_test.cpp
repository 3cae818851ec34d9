// Interleaved RTSP reception: the '$' framing, replies in the stream, the
// header bounds, and the socket's results, over a real loopback connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/device/interleaved_session.h"
#include "tests/support/trace_capture.h"

namespace {

using interleaved_test::Packet;
using interleaved_test::Payload;
using interleaved_test::Session;
using interleaved_test::SessionSetup;

std::string Reply(const std::string& body = "") {
  std::string r = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 5eed1e55\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// An RTCP sender report with padding (RFC 3550 6.4.1): P bit, packet type
// 200, which as RTP reads as the marker bit and payload type 72.
std::string PaddedSenderReport() {
  std::string sr("\xA0\xC8\x00\x07", 4);
  sr += std::string("\x12\x34\x56\x78", 4);  // SSRC
  sr += std::string(20, '\x11');             // NTP, RTP time stamp, counts
  sr += std::string("\x00\x00\x00\x04", 4);  // padding, its count last
  return sr;
}

// Behind every stream: an RTCP packet long enough that everything before it
// is parsed (no header is parsed before 256 bytes are held).
std::string Tail() { return Packet(1, 900, false, std::string(300, 'r')); }

struct FramingCase {
  const char* name;
  SessionSetup setup;
  std::string stream;
  INT result;                      // of the last call: 0 failed, -1 all read
  std::vector<std::string> video;  // payloads of the frames, in order
  std::vector<std::string> audio;
  DWORD returnChannel;
};

std::vector<FramingCase> Cases() {
  const std::string v1 = Payload('a', 40);
  const std::string v2 = Payload('b', 1500);
  const std::string v3 = Payload('c', 3000);
  const std::string a1 = Payload('u', 160);
  const std::string base = Packet(0, 1, true, v1) + Packet(2, 1, true, a1) +
                           Packet(0, 2, false, v2) + Packet(0, 3, true, v3);
  SessionSetup live;
  SessionSetup playback;
  playback.playback = 1;
  SessionSetup videoOnly;
  videoOnly.streamMode = 0;
  const char kDollarBody[] = "a=$\x00\x10$$ $\r\n";
  const std::string dollarBody(kDollarBody, sizeof kDollarBody - 1);
  // Six CSRCs announced, none there: the header runs past the frame.
  rtp_test::RtpPacket shortPacket;
  shortPacket.payload = {1, 2};
  std::string longHeader = rtp_test::Build(shortPacket);
  longHeader[0] = static_cast<char>(longHeader[0] | 0x06);
  rtp_test::RtpPacket longExtension;
  longExtension.extension = true;
  longExtension.extensionWordsOverride = 40;
  longExtension.payload = rtp_test::Bytes(100, 7);
  const std::string bigAudio = Payload('A', 17000);
  return {
      {"plain stream", live, base + Tail(), -1, {v1, v2 + v3}, {a1}, 1},
      {"junk holding a '$' of channel 'x' (above 5) fails",
       live,
       std::string(700, 'j') + "R$x" + base + Tail(),
       0,
       {},
       {},
       0},
      {"junk in front, then a frame",
       live,
       std::string(700, 'j') + base + Tail(),
       -1,
       {v1, v2 + v3},
       {a1},
       1},
      {"a reply between packets",
       live,
       Packet(0, 1, true, v1) + Reply() + Packet(2, 1, true, a1) + Reply() + Tail(),
       -1,
       {v1},
       {a1},
       1},
      {"a reply with '$' in its body",
       live,
       Packet(0, 1, true, v1) + Reply(dollarBody) + Packet(0, 2, true, v2) + Tail(),
       -1,
       {v1, v2},
       {},
       1},
      {"another byte there fails a live session",
       live,
       Packet(0, 1, true, v1) + "X" + Packet(0, 2, true, v2) + Tail(),
       0,
       {},
       {},
       0},
      {"another byte there: playback goes on",
       playback,
       Packet(0, 1, true, v1) + "XYZ" + Packet(0, 2, true, v2) + Tail(),
       -1,
       {v1, v2},
       {},
       1},
      {"RTCP on 1 and 3 is dropped",
       live,
       Packet(1, 5, true, Payload('r', 60)) + Packet(0, 1, true, v1) +
           Packet(3, 6, true, Payload('s', 60)) + Tail(),
       -1,
       {v1},
       {},
       1},
      {"channel 2 in mode 0 is dropped",
       videoOnly,
       Packet(0, 1, true, v1) + Packet(2, 1, true, a1) + Packet(0, 2, true, v2) +
           rtp_test::Interleave(4, std::string(300, '\0')),
       -1,
       {v1, v2},
       {},
       4},
      {"channel 6 fails",
       live,
       Packet(0, 1, true, v1) + Packet(6, 1, true, v2) + Tail(),
       0,
       {v1},
       {},
       0},
      {"length 0 fails",
       live,
       Packet(0, 1, true, v1) + std::string("$\x00\x00\x00", 4) + Tail(),
       0,
       {v1},
       {},
       0},
      {"a header longer than its frame fails",
       live,
       Packet(0, 1, true, v1) + rtp_test::Interleave(0, longHeader) + Tail(),
       0,
       {v1},
       {},
       0},
      {"an extension longer than its frame fails",
       live,
       rtp_test::Interleave(0, rtp_test::Build(longExtension)) + Tail(),
       0,
       {},
       {},
       0},
      {"RTCP is no RTP: a padded report on 3 passes a vendor session",
       live,
       Packet(0, 1, true, v1) + rtp_test::Interleave(3, PaddedSenderReport()) + Tail(),
       -1,
       {v1},
       {},
       1},
      {"oversized audio drops the frame it falls in",
       live,
       Packet(2, 1, false, a1) + Packet(2, 2, true, bigAudio) + Packet(2, 3, true, a1) + Tail(),
       -1,
       {},
       {a1},
       1},
      {"oversized audio is skipped",
       live,
       Packet(2, 1, true, a1) + Packet(2, 2, true, bigAudio) + Packet(2, 3, true, a1) + Tail(),
       -1,
       {},
       {a1, a1},
       1},
  };
}

// Each case gives one result whatever the chunks the device writes.
TEST(InterleavedFraming, OneResultForEveryChunking) {
  for (const FramingCase& c : Cases()) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{300}, size_t{2000}, size_t{0}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      Session s(c.setup);
      TraceCapture traces;
      EXPECT_EQ(s.SendChunked(c.stream, chunk), c.result);
      std::vector<std::string> video;
      std::vector<std::string> audio;
      for (const auto& f : s.frames.video) video.push_back(f.data);
      for (const auto& f : s.frames.audio) audio.push_back(f.data);
      EXPECT_EQ(video, c.video);
      EXPECT_EQ(audio, c.audio);
      if (c.result == 0) {
        EXPECT_EQ(s.Rec()->bRemoveFlag, 1);
        EXPECT_EQ(s.Rec()->bDisconnectFlag, 1);
        EXPECT_NE(traces.Text().find("ComposeQTFrame bRemoveFlag=TRUE"), std::string::npos);
      } else {
        EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
        EXPECT_EQ(s.Rec()->dwReturnChannel, c.returnChannel);
      }
    }
  }
}

// Fewer than 256 bytes, or a '$' whose header or frame is not all there:
// the call waits, whatever stale bytes lie behind the held ones.
TEST(InterleavedFraming, WaitsForWholeFrames) {
  const std::string v1 = Payload('a', 40);
  const std::string frame = Packet(0, 1, true, v1);
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + std::string(300, 'x');
  struct Case {
    const char* name;
    std::string first;
    DWORD left;  // bytes held or carried afterwards
  } cases[] = {
      {"'$' alone", "$", 1},
      {"'$' in the last three bytes", std::string(200, 'j') + std::string("$\x00\x01", 3), 203},
      // The junk in front is skipped; the '$' waits for its header.
      {"'$' in the last three bytes, past 256", std::string(400, 'j') + std::string("$\x00", 2), 2},
      {"a frame under 256 bytes", frame, static_cast<DWORD>(frame.size())},
      {"a reply without its end", reply, static_cast<DWORD>(reply.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Stale bytes behind the held ones that read as a length of 0.
    memset(s.Rec()->baRecvBuffer, 0, sizeof s.Rec()->baRecvBuffer);
    s.Send(c.first);
    EXPECT_EQ(s.Pump(), -1);
    EXPECT_TRUE(s.frames.video.empty());
    EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
    EXPECT_EQ(s.Rec()->dwHeldLen + s.Rec()->dwRecvResideLen, c.left);
  }
}

// In plain RTP an RTCP packet's type bit would read as the marker and its
// SSRC as the time stamp: other channels set nothing but the return channel.
TEST(InterleavedFraming, RtcpSetsNoTimes) {
  SessionSetup plain;
  plain.plainRtp = 1;
  Session s(plain);
  s.Send(Packet(0, 1, true, Payload('a', 300), 9000));
  EXPECT_EQ(s.Pump(), -1);
  ASSERT_EQ(s.Rec()->dwStreamTime, 100u);
  s.Send(rtp_test::Interleave(1, PaddedSenderReport()) + Tail());
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.Rec()->dwStreamTime, 100u);
  EXPECT_EQ(s.Rec()->dwFrameTime, 100u);
  EXPECT_EQ(s.Rec()->wRtpSeq, 1u);
  EXPECT_EQ(s.Rec()->dwReturnChannel, 1u);
}

TEST(InterleavedFraming, AReplyIsSkippedOnlyWhole) {
  Session s;
  const std::string v1 = Payload('a', 300);
  const std::string body = std::string("$\x00\x00\x10", 4) + std::string(500, '$');
  const std::string stream = Packet(0, 1, true, v1) + Reply(body) + Packet(0, 2, true, v1) + Tail();
  // The reply's body arrives after the rest of its header: no frame is read out of it.
  const size_t cut = stream.find("\r\n\r\n") + 4 + 10;
  s.Send(stream.substr(0, cut));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.frames.video.size(), 1u);
  s.Send(stream.substr(cut));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.frames.video.size(), 2u);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
}

// ---- The socket's results -----------------------------------------------------------

TEST(InterleavedSocket, OrderlyCloseGivesMinusOneWithoutFlags) {
  Session s;
  s.Send(Packet(0, 1, true, Payload('a', 300)));
  s.CloseDevice();
  TraceCapture traces;
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.frames.video.size(), 1u);
  EXPECT_EQ(s.Call(), -1);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
  EXPECT_EQ(s.Rec()->bDisconnectFlag, 0);
  EXPECT_EQ(traces.Text().find("WSAGetLastError"), std::string::npos);
}

TEST(InterleavedSocket, ResetGivesZeroWithBothFlags) {
  Session s;
  s.Send(Packet(0, 1, true, Payload('a', 100)));
  ASSERT_EQ(s.Call(), 1);  // held, waiting for 256 bytes
  s.CloseDevice(true);
  TraceCapture traces;
  for (int i = 0; i < 100 && s.Call() != 0; ++i) usleep(10000);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 1);
  EXPECT_EQ(s.Rec()->bDisconnectFlag, 1);
  EXPECT_NE(traces.Text().find("WSAGetLastError is 10054"), std::string::npos) << traces.Text();
}

TEST(InterleavedSocket, NothingNewChangesNothing) {
  Session s;
  s.Send(std::string(100, 'j'));
  ASSERT_EQ(s.Call(), 1);
  const MediaDataRec before = *s.Rec();
  TraceCapture traces;
  EXPECT_EQ(s.Call(), -1);
  EXPECT_EQ(s.Rec()->dwHeldLen, before.dwHeldLen);
  EXPECT_EQ(s.Rec()->dwRecvResideLen, before.dwRecvResideLen);
  EXPECT_EQ(s.Rec()->pbRecvPos, before.pbRecvPos);
  EXPECT_EQ(s.Rec()->bPacketOpen, before.bPacketOpen);
  EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
  EXPECT_EQ(traces.Count(), 0);
}

// Packets carried in the buffer are handled without new bytes: the slot
// answers 1 for each, and CarriesWholePacket says so exactly while one is.
TEST(InterleavedSocket, CarriedPacketsNeedNoNewBytes) {
  Session s;
  std::string stream;
  std::vector<std::string> sent;
  for (uint16_t i = 0; i < 12; ++i) {
    sent.push_back(Payload(static_cast<char>('a' + i), 290));
    stream += Packet(0, i, true, sent.back());
  }
  s.Send(stream);
  usleep(20000);
  ASSERT_EQ(s.Call(), 1);
  ASSERT_EQ(s.frames.video.size(), 1u);
  // 2,000 bytes read, one packet of 306 handled: the rest carried.
  EXPECT_EQ(s.Rec()->dwRecvResideLen, 2000u - 306u);
  size_t calls = 1;
  while (s.Reader().CarriesWholePacket(s.Holder()) == 1) {
    ASSERT_EQ(s.Call(), 1);
    ++calls;
  }
  // One packet per call, every one of them, nothing left over.
  EXPECT_EQ(s.frames.video.size(), calls);
  ASSERT_EQ(s.frames.video.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(s.frames.video[i].data, sent[i]);
  EXPECT_EQ(s.Rec()->dwRecvResideLen, 0u);
  EXPECT_EQ(s.Call(), -1);

  // With the socket empty, a carried packet is handled: 1; then -1.
  Session t;
  t.Send(Packet(0, 1, true, Payload('x', 290)) + Packet(0, 2, true, Payload('y', 290)));
  usleep(20000);
  ASSERT_EQ(t.Call(), 1);
  ASSERT_EQ(t.Reader().CarriesWholePacket(t.Holder()), 1);
  EXPECT_EQ(t.Call(), 1);
  EXPECT_EQ(t.frames.video.size(), 2u);
  EXPECT_EQ(t.Reader().CarriesWholePacket(t.Holder()), 0);
  EXPECT_EQ(t.Call(), -1);
}

TEST(InterleavedSocket, OnlyInterleavedSessionsCarry) {
  Session s;
  s.Send(Packet(0, 1, true, Payload('x', 290)) + Packet(0, 2, true, Payload('y', 290)));
  usleep(20000);
  ASSERT_EQ(s.Call(), 1);
  ASSERT_EQ(s.Reader().CarriesWholePacket(s.Holder()), 1);
  s.Rec()->bTransStrmType = 1;  // datagrams carry nothing
  EXPECT_EQ(s.Reader().CarriesWholePacket(s.Holder()), 0);
  LiveReader plain;
  ASSERT_EQ(plain.Init(), 1);
  EXPECT_EQ(plain.CarriesWholePacket(plain.GetHolder()), 0);
}

}  // namespace
