// Interleaved RTSP reception: frames from real RTP captures (plain RTP and
// the device family's extension), the parameter-set, MPEG-4 and loss rules,
// the frame and audio areas' limits, padding, stamps and the rate report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "live/stream/frame_types.h"
#include "platform/kernel.h"
#include "tests/device/frame_decode.h"
#include "tests/device/interleaved_session.h"
#include "tests/support/trace_capture.h"

namespace {

using interleaved_test::Packet;
using interleaved_test::Payload;
using interleaved_test::Session;
using interleaved_test::SessionSetup;
using rtp_test::Bytes;

const std::string kStartCode("\x00\x00\x00\x01", 4);

// Everything before it is parsed: no header is parsed before 256 bytes are held.
std::string Tail() { return Packet(1, 900, false, std::string(300, 'r')); }

// The device family's extension on every packet: the picture size and the
// sub-channel.
std::string Vendor(const std::string& rtp) {
  return rtp_test::WithExtension(
      rtp, rtp_test::ExtensionData({rtp_test::VideoInfoItem(160, 120, 20, {1, 0, 0, 0, 1})}));
}

using PacketChange = std::function<std::string(const std::string& rtp, size_t index)>;

// The RTP packets of a depacketiser fixture capture.
std::vector<std::string> CapturePackets(const std::string& name) {
  std::vector<std::string> out;
  for (const Bytes& p : depack_test::ReadRtpCapture(name)) out.emplace_back(p.begin(), p.end());
  return out;
}

// The packets of an RFC 4571 capture as '$' frames on channel 0, each through
// `change` (an empty result leaves the packet out).
std::string CaptureStream(const std::string& name, const PacketChange& change = nullptr) {
  const std::vector<std::string> packets = CapturePackets(name);
  EXPECT_FALSE(packets.empty()) << name;
  std::string out;
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string p = change ? change(packets[i], i) : packets[i];
    if (!p.empty()) out += rtp_test::Interleave(0, p);
  }
  return out + Tail();
}

std::vector<std::string> Datas(const std::vector<interleaved_test::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.data);
  return out;
}

// The NAL units of an Annex-B fixture, without their start codes.
std::vector<std::string> NalUnits(const std::string& name) {
  const Bytes fixture = depack_test::ReadFixture(name);
  const std::string d(fixture.begin(), fixture.end());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    while (end > starts[k] && d[end - 1] == 0) --end;  // the next four-byte start code
    units.push_back(d.substr(starts[k], end - starts[k]));
  }
  return units;
}

std::string RtpOf(const std::string& payload, uint16_t seq, bool marker, bool vendor,
                  uint32_t timestamp = 0) {
  const std::string rtp = interleaved_test::Rtp(seq, marker, payload, timestamp);
  return vendor ? Vendor(rtp) : rtp;
}

SessionSetup StreamOf(BYTE codec, bool plain, BYTE streamMode = 0) {
  SessionSetup s;
  s.codec = codec;
  s.plainRtp = plain ? 1 : 0;
  s.streamMode = streamMode;
  return s;
}

// ---- Real captures -------------------------------------------------------------

struct CaptureCase {
  const char* capture;
  const char* reference;
  BYTE codec;
};

const CaptureCase kCaptures[] = {
    {"h264_main_gst_none.rtp", "h264_main.framemd5", kCodecH264},
    {"h264_main_gst_zero-latency.rtp", "h264_main.framemd5", kCodecH264},
    {"h264_main_gst_max-stap.rtp", "h264_main.framemd5", kCodecH264},
    {"h264_main_ffmpeg.rtp", "h264_main.framemd5", kCodecH264},
    {"h265_main_gst_none.rtp", "h265_main.framemd5", kCodecH265},
    {"h265_main_gst_zero-latency.rtp", "h265_main.framemd5", kCodecH265},
    {"h265_main_ffmpeg.rtp", "h265_main.framemd5", kCodecH265},
    {"h265_cra_gst_none.rtp", "h265_cra.framemd5", kCodecH265},
    {"jpeg_420.rtp", "jpeg_420.djpeg.md5", kCodecMjpeg},
    {"jpeg_422.rtp", "jpeg_422.djpeg.md5", kCodecMjpeg},
    {"jpeg_restart.rtp", "jpeg_restart.djpeg.md5", kCodecMjpeg},
    {"mjpeg_ffmpeg.rtp", "mjpeg_ffmpeg.djpeg.md5", kCodecMjpeg},
};

std::vector<std::string> Md5s(BYTE codec, const std::vector<std::string>& frames) {
  if (codec == kCodecMjpeg) {
    std::vector<std::string> out;
    for (const std::string& f : frames) out.push_back(frame_decode::JpegMd5(f));
    return out;
  }
  return frame_decode::AvMd5s(frames, codec == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
}

// Every frame is one whole picture: decoded alone it gives the picture the
// reference decoder made of the source. In plain RTP and with the device's
// extension, whatever the chunks.
TEST(InterleavedAssembly, RealCapturesGiveWholePictures) {
  for (const CaptureCase& c : kCaptures) {
    const std::vector<std::string> reference = frame_decode::ReferenceMd5s(c.reference);
    ASSERT_FALSE(reference.empty()) << c.reference;
    for (bool vendor : {false, true}) {
      for (size_t chunk : {size_t{0}, size_t{300}}) {
        SCOPED_TRACE(std::string(c.capture) + (vendor ? ", vendor" : ", plain") + ", chunks " +
                     std::to_string(chunk));
        Session s(StreamOf(c.codec, !vendor));
        const std::string stream = CaptureStream(
            c.capture, [&](const std::string& p, size_t) { return vendor ? Vendor(p) : p; });
        EXPECT_EQ(s.SendChunked(stream, chunk), -1);
        const std::vector<std::string> frames = Datas(s.frames.video);
        ASSERT_EQ(frames.size(), reference.size());
        EXPECT_EQ(Md5s(c.codec, frames), reference);
        if (c.codec != kCodecMjpeg) {
          EXPECT_EQ(frames[0].substr(0, 4), kStartCode);
        }
        EXPECT_EQ(s.Rec()->bDeliverBits, 1);
        EXPECT_EQ(s.Rec()->bDeliverRaw, 1);
        if (vendor) {
          EXPECT_EQ(s.Rec()->wVideoWidth, 160);
        }
      }
    }
  }
}

// The Part's case: SPS, PPS (and SEI) and the IDR slice in packets of their
// own make one frame of type 1 that starts delivery.
TEST(InterleavedAssembly, ParameterSetsCollectInFrontOfTheIdr) {
  const std::vector<std::string> nal = NalUnits("h264_main.h264");
  ASSERT_GE(nal.size(), 5u);
  for (bool vendor : {true, false}) {
    SCOPED_TRACE(vendor ? "vendor" : "plain");
    Session s(StreamOf(kCodecH264, !vendor));
    std::string stream;
    for (uint16_t i = 0; i < 4; ++i)
      stream += rtp_test::Interleave(0, RtpOf(nal[i], i, i == 3, vendor));
    EXPECT_EQ(s.SendChunked(stream + Tail(), 300), -1);
    ASSERT_EQ(s.frames.video.size(), 1u);
    EXPECT_EQ(s.frames.video[0].data, kStartCode + nal[0] + kStartCode + nal[1] + kStartCode +
                                          nal[2] + kStartCode + nal[3]);
    EXPECT_EQ(s.frames.video[0].frameType, kFrameIntra);
    EXPECT_EQ(s.Rec()->bDeliverBits, 1);
    EXPECT_EQ(s.Rec()->bDeliverRaw, 1);
  }
}

// FU-A fragments of one slice, and an STAP-A that arrives in one read with
// the packet behind it: the aggregation is rewritten within its own packet.
TEST(InterleavedAssembly, FragmentsAndAggregates) {
  const std::vector<std::string> nal = NalUnits("h264_main.h264");
  const std::string& idr = nal[3];
  for (bool vendor : {true, false}) {
    SCOPED_TRACE(vendor ? "vendor" : "plain");
    Session s(StreamOf(kCodecH264, !vendor));
    std::string stap("\x18", 1);
    for (int k : {0, 1}) {
      stap += static_cast<char>(nal[k].size() >> 8);
      stap += static_cast<char>(nal[k].size() & 0xFF);
      stap += nal[k];
    }
    std::string stream = rtp_test::Interleave(0, RtpOf(stap, 1, false, vendor));
    // The slice in FU-A fragments of 500 bytes.
    const char nri = static_cast<char>(idr[0] & 0x60);
    const char type = static_cast<char>(idr[0] & 0x1F);
    uint16_t seq = 2;
    for (size_t at = 1; at < idr.size(); at += 500, ++seq) {
      const bool first = at == 1;
      const bool last = at + 500 >= idr.size();
      std::string fu;
      fu += static_cast<char>(nri | 28);
      fu += static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
      fu += idr.substr(at, 500);
      stream += rtp_test::Interleave(0, RtpOf(fu, seq, last, vendor));
    }
    s.Send(stream + Tail());
    EXPECT_EQ(s.Pump(), -1);
    ASSERT_EQ(s.frames.video.size(), 1u);
    EXPECT_EQ(s.frames.video[0].data, kStartCode + nal[0] + kStartCode + nal[1] + kStartCode + idr);
  }
}

// ---- The areas' limits ----------------------------------------------------------

// A frame of exactly 819,199 bytes without an end mark completes; one byte
// more fails the session, and nothing is written past the frame area.
TEST(InterleavedAssembly, VideoFrameAreaLimit) {
  for (DWORD total : {819199u, 819200u, 819250u}) {
    SCOPED_TRACE(total);
    Session s(StreamOf(4, false));
    TraceCapture traces;
    std::string stream;
    uint16_t seq = 0;
    for (DWORD left = total; left > 0; ++seq) {
      const DWORD n = left < 60000 ? left : 60000;
      stream += Packet(0, seq, false, Payload('v', n));
      left -= n;
    }
    const INT r = s.SendChunked(stream + Tail(), 60000);
    if (total == 819199u) {
      EXPECT_EQ(r, -1);
      ASSERT_EQ(s.frames.video.size(), 1u);
      EXPECT_EQ(s.frames.video[0].data.size(), 819199u);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(s.frames.video.empty());
      EXPECT_NE(traces.Text().find("Check frame len error"), std::string::npos);
    }
  }
}

TEST(InterleavedAssembly, AudioFrameAreaLimit) {
  struct Case {
    std::vector<DWORD> packets;
    bool lastMarked;
    INT result;
    const char* trace;
  } cases[] = {
      {{4096, 4099}, false, -1, nullptr},  // 8,195 bytes: complete without an end mark
      {{4096, 4100}, false, 0, "Check frame len error"},
      {{4096, 4100}, true, 0, "audio frame len is overflow"},
      {{8000, 500}, true, 0, "audio frame len is overflow"},  // past the area: not copied
  };
  for (const Case& c : cases) {
    Session s(StreamOf(4, false, 1));
    TraceCapture traces;
    std::string stream;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const bool mark = c.lastMarked && i + 1 == c.packets.size();
      stream += Packet(2, static_cast<uint16_t>(i), mark, Payload('a', c.packets[i]));
    }
    EXPECT_EQ(s.SendChunked(stream + Tail(), 0), c.result);
    if (c.result == -1) {
      ASSERT_EQ(s.frames.audio.size(), 1u);
      EXPECT_EQ(s.frames.audio[0].data.size(), 8195u);
    } else {
      EXPECT_TRUE(s.frames.audio.empty());
      EXPECT_NE(traces.Text().find(c.trace), std::string::npos) << traces.Text();
    }
  }
}

// ---- Losses and dropped packets -------------------------------------------------

// The middle FU-A fragment of the capture's second frame.
size_t MiddleFragmentOfSecondFrame(const std::vector<std::string>& packets) {
  int frame = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const rtp_test::RtpHeaderView h = rtp_test::ParseHeader(packets[i]);
    const auto* payload = reinterpret_cast<const uint8_t*>(packets[i].data() + h.headerLength);
    if (frame == 1 && (payload[0] & 0x1F) == 28 && (payload[1] & 0xC0) == 0) return i;
    if (h.marker) ++frame;
  }
  return packets.size();
}

TEST(InterleavedAssembly, SequenceGaps) {
  const std::string name = "h264_main_gst_none.rtp";
  const std::vector<std::string> packets = CapturePackets(name);
  const size_t lost = MiddleFragmentOfSecondFrame(packets);
  ASSERT_LT(lost, packets.size());
  size_t firstOfSecond = 0;
  while (!rtp_test::ParseHeader(packets[firstOfSecond]).marker) ++firstOfSecond;
  ++firstOfSecond;
  struct Case {
    const char* name;
    bool vendor;
    PacketChange change;
    size_t frames;
  } cases[] = {
      // The frame goes, and every later one until a key frame (there is none).
      {"a gap in a frame, plain RTP", false,
       [&](const std::string& p, size_t i) { return i == lost ? std::string() : p; }, 1},
      // Numbers jump between two frames, nothing is missing: unnoticed.
      {"a gap between frames, plain RTP", false,
       [&](const std::string& p, size_t i) {
         const rtp_test::RtpHeaderView h = rtp_test::ParseHeader(p);
         return i >= firstOfSecond ? rtp_test::WithSeq(p, static_cast<uint16_t>(h.seq + 5)) : p;
       },
       5},
      // The device's own streams keep no loss rule.
      {"a gap in a frame, vendor", true,
       [&](const std::string& p, size_t i) { return i == lost ? std::string() : Vendor(p); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(StreamOf(kCodecH264, !c.vendor));
    EXPECT_EQ(s.SendChunked(CaptureStream(name, c.change), 0), -1);
    EXPECT_EQ(s.frames.video.size(), c.frames);
    EXPECT_EQ(s.Rec()->bRemoveFlag, 0);
  }

  // After the loss, a parameter set (a key frame) ends the wait.
  Session s(StreamOf(kCodecH264, true));
  std::string again;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i != lost) again += rtp_test::Interleave(0, packets[i]);
  }
  // The capture once more, numbered on.
  for (size_t i = 0; i < packets.size(); ++i) {
    const rtp_test::RtpHeaderView h = rtp_test::ParseHeader(packets[i]);
    again += rtp_test::Interleave(
        0, rtp_test::WithSeq(packets[i], static_cast<uint16_t>(h.seq + packets.size())));
  }
  EXPECT_EQ(s.SendChunked(again + Tail(), 0), -1);
  EXPECT_EQ(s.frames.video.size(), 1u + 5u);
}

// A refused RTP/JPEG fragment drops its picture only.
TEST(InterleavedAssembly, JpegRefusalDropsItsPicture) {
  const std::string name = "jpeg_420.rtp";
  const std::vector<std::string> packets = CapturePackets(name);
  const std::vector<std::string> refs = frame_decode::ReferenceMd5s("jpeg_420.djpeg.md5");
  ASSERT_EQ(refs.size(), 3u);
  // A packet of the second picture, cut to a JPEG header of 4 bytes.
  int picture = 0;
  size_t cut = packets.size();
  for (size_t i = 0; i < packets.size() && cut == packets.size(); ++i) {
    const rtp_test::RtpHeaderView h = rtp_test::ParseHeader(packets[i]);
    if (picture == 1 && !h.marker && i > 0 && !rtp_test::ParseHeader(packets[i - 1]).marker)
      cut = i;
    if (h.marker) ++picture;
  }
  ASSERT_LT(cut, packets.size());
  for (bool vendor : {false, true}) {
    SCOPED_TRACE(vendor ? "vendor" : "plain");
    Session s(StreamOf(kCodecMjpeg, !vendor));
    const std::string stream = CaptureStream(name, [&](const std::string& p, size_t i) {
      std::string q = i == cut ? p.substr(0, rtp_test::ParseHeader(p).headerLength + 4) : p;
      return vendor ? Vendor(q) : q;
    });
    EXPECT_EQ(s.SendChunked(stream, 0), -1);
    ASSERT_EQ(s.frames.video.size(), 2u);
    EXPECT_EQ(frame_decode::JpegMd5(s.frames.video[0].data), refs[0]);
    EXPECT_EQ(frame_decode::JpegMd5(s.frames.video[1].data), refs[2]);
  }
}

// ---- MPEG-4 rules of the interleaved path ---------------------------------------

TEST(InterleavedAssembly, Mpeg4ShortPacketsAndUserData) {
  const std::string ivop = std::string("\x00\x00\x01\xB6\x10", 5) + std::string(35, 'i');
  const std::string shortVop = std::string("\x00\x00\x01\xB6\x10", 5) + std::string(26, 's');
  const std::string filler = std::string("\x00\x00\x01\xB2", 4) + std::string(8, '\0');
  struct Case {
    const char* name;
    bool plain;
    DWORD subChannel;
    WORD coverMask;
    std::vector<std::string> frames;
  } cases[] = {
      {"31 bytes are ignored", false, 3, 0x0000, {ivop, filler}},
      {"unless the sub-channel's cover bit is set", false, 3, 0x0004, {ivop, shortVop, filler}},
      {"sub-channel 0 has no cover bit", false, 0, 0xFFFF, {ivop, filler}},
      {"sub-channel 17 has no cover bit", false, 17, 0xFFFF, {ivop, filler}},
      {"plain RTP takes short packets", true, 0, 0x0000, {ivop, shortVop, filler}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(StreamOf(kCodecMpeg4, c.plain));
    s.Rec()->nSubChannel = c.subChannel;
    s.Rec()->wVCoverMask = c.coverMask;
    const std::string stream = Packet(0, 1, true, ivop) + Packet(0, 2, true, shortVop) +
                               Packet(0, 3, true, filler) + Tail();
    EXPECT_EQ(s.SendChunked(stream, 0), -1);
    EXPECT_EQ(Datas(s.frames.video), c.frames);
    EXPECT_EQ(s.Rec()->bUserDataFrame, 1);
  }
}

// ---- Padding --------------------------------------------------------------------

TEST(InterleavedAssembly, Padding) {
  rtp_test::RtpPacket padded;
  padded.seq = 2;
  padded.marker = true;
  padded.payload = rtp_test::ToBytes(Payload('p', 100));
  padded.padding = 4;
  rtp_test::RtpPacket badCount = padded;
  badCount.paddingCountOverride = 200;
  const std::string first = Packet(0, 1, false, Payload('f', 50));
  const std::string next = Packet(0, 3, true, Payload('n', 60));
  // Plain RTP: the padding is no payload.
  {
    Session s(StreamOf(4, true));
    EXPECT_EQ(
        s.SendChunked(first + rtp_test::Interleave(0, rtp_test::Build(padded)) + next + Tail(), 0),
        -1);
    EXPECT_EQ(Datas(s.frames.video),
              (std::vector<std::string>{Payload('f', 50) + Payload('p', 100), Payload('n', 60)}));
  }
  // A count that does not fit drops the packet and the frame it belonged to.
  {
    Session s(StreamOf(4, true));
    EXPECT_EQ(s.SendChunked(
                  first + rtp_test::Interleave(0, rtp_test::Build(badCount)) + next + Tail(), 0),
              -1);
    EXPECT_EQ(Datas(s.frames.video), (std::vector<std::string>{Payload('n', 60)}));
  }
  // The device's own streams are never padded: the session fails.
  {
    Session s(StreamOf(4, false));
    TraceCapture traces;
    EXPECT_EQ(s.SendChunked(first + rtp_test::Interleave(0, rtp_test::Build(padded)) + Tail(), 0),
              0);
    EXPECT_NE(traces.Text().find("ParserRTPHeadOverRTSP() error"), std::string::npos);
  }
}

// ---- Times and stamps ------------------------------------------------------------

TEST(InterleavedAssembly, TimesOnlyFromMarkerPackets) {
  Session s(StreamOf(4, true, 1));
  s.Send(Packet(0, 1, false, Payload('a', 300), 90000));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.Rec()->dwStreamTime, 0u);
  s.Send(Packet(0, 2, true, Payload('b', 300), 180000));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.Rec()->dwStreamTime, 2000u);  // ts / 90
  EXPECT_EQ(s.Rec()->dwFrameTime, 2000u);
  s.Send(Packet(2, 1, true, Payload('u', 300), 24000));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.Rec()->dwStreamTime, 3000u);  // ts >> 3
  // Plain audio packets are frames each; one without the marker keeps the times.
  s.Send(Packet(2, 2, false, Payload('w', 300), 32000));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.Rec()->dwStreamTime, 3000u);
  s.Send(Tail());
  EXPECT_EQ(s.Pump(), -1);
  ASSERT_EQ(s.frames.video.size(), 1u);
  EXPECT_EQ(s.frames.video[0].streamTime, 2000u);
  ASSERT_EQ(s.frames.audio.size(), 2u);
  EXPECT_EQ(s.frames.audio[0].data.size(), 300u);
  EXPECT_EQ(s.frames.audio[1].streamTime, 3000u);
}

TEST(InterleavedAssembly, DeviceTimeAndTheWrap) {
  Session s(StreamOf(4, false));
  auto framed = [](uint16_t seq, uint32_t ts, const std::vector<rtp_test::ExtItem>& items) {
    rtp_test::RtpPacket p;
    p.seq = seq;
    p.marker = true;
    p.timestamp = ts;
    p.extension = true;
    p.extensionData = rtp_test::ExtensionData(items);
    p.payload = rtp_test::ToBytes(Payload('d', 300));
    return rtp_test::Interleave(0, rtp_test::Build(p));
  };
  const int32_t base = 1198368000 + 4294967;  // 4,294,967,000 ms of stream time
  // Without a device time: the marker packet's own (ts / 90).
  s.Send(framed(1, 900, {rtp_test::VideoInfoItem(320, 240)}));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.Rec()->dwStreamTime, 10u);
  EXPECT_EQ(s.Rec()->dwFrameTime, 10u);
  // The device's clock gives the stream time; the frame time stays the packet's.
  s.Send(framed(2, 1800, {rtp_test::DeviceTimeItem(base, 96000)}));
  EXPECT_EQ(s.Pump(), -1);
  EXPECT_EQ(s.Rec()->dwStreamTime, 0xFFFFFF38u);
  EXPECT_EQ(s.Rec()->dwFrameTime, 20u);
  s.Send(framed(3, 2700, {rtp_test::DeviceTimeItem(base, 400000)}) + Tail());
  EXPECT_EQ(s.Pump(), -1);
  ASSERT_EQ(s.frames.video.size(), 3u);
  EXPECT_EQ(s.frames.video[2].streamTime, 104u);  // past the 32-bit wrap
  EXPECT_EQ(s.frames.video[2].interval, 304);
}

// ---- The rate report -------------------------------------------------------------

class TimeHook {
 public:
  TimeHook() { PlatTimeHookSet(5000000, 0); }
  ~TimeHook() { PlatTimeHookClear(); }
  void Advance(ULONGLONG ms) { PlatTimeHookAdvance(ms); }
};

std::string ReadExactly(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[256];
    const ssize_t r = ::recv(fd, buf, n - out.size() < sizeof buf ? n - out.size() : sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(InterleavedRateReport, OncePerRateInterval) {
  Session s;
  TimeHook clock;
  MediaDataRec* rec = s.Rec();
  rec->dwReturnChannel = 1;
  rec->dwStatBytes = 125000;
  rec->dwStatFrames = 25;
  s.Reader().UpdateRateStats(s.Holder());  // starts the interval
  EXPECT_EQ(rec->bRateReportDue, 0);
  clock.Advance(1000);
  s.Reader().UpdateRateStats(s.Holder());
  EXPECT_EQ(rec->bRateReportDue, 1);
  EXPECT_EQ(rec->ftImgTC_FrameRate, 25.0f);
  EXPECT_EQ(rec->ftImgTC_BitRate, 976.0f);
  ASSERT_EQ(s.Reader().PostRTCP(s.Holder()), 1);
  EXPECT_EQ(rec->bRateReportDue, 0);
  EXPECT_EQ(ReadExactly(s.Device(), 22), std::string("$\x01\x00\x12"
                                                     "FR:25;DR:976kbps;\0",
                                                     22));
  clock.Advance(500);
  s.Reader().UpdateRateStats(s.Holder());
  EXPECT_EQ(rec->bRateReportDue, 0);
  clock.Advance(500);
  s.Reader().UpdateRateStats(s.Holder());
  EXPECT_EQ(rec->bRateReportDue, 1);
}

TEST(InterleavedRateReport, TheFormat) {
  struct Case {
    float frameRate;
    float bitRate;
    BYTE transport;
    std::string sent;
  } cases[] = {
      {25.0f, 976.5f, 0,
       std::string("$\x03\x00\x12"
                   "FR:25;DR:976kbps;\0",
                   22)},
      {0.0f, 0.0f, 0,
       std::string("$\x03\x00\x0F"
                   "FR:0;DR:0kbps;\0",
                   19)},
      {9.99f, 4e12f, 0,
       std::string("$\x03\x00\x18"
                   "FR:9;DR:2147483647kbps;\0",
                   28)},
      {25.0f, 976.5f, 1, std::string("FR:25;DR:976kbps;\0", 18)},  // datagram: the text alone
  };
  for (const Case& c : cases) {
    Session s;
    s.Rec()->dwReturnChannel = 3;
    s.Rec()->bTransStrmType = c.transport;
    s.Rec()->ftImgTC_FrameRate = c.frameRate;
    s.Rec()->ftImgTC_BitRate = c.bitRate;
    ASSERT_EQ(s.Reader().PostRTCP(s.Holder()), 1);
    EXPECT_EQ(ReadExactly(s.Device(), c.sent.size()), c.sent);
  }
  // A closed connection: 0, and the report stays due.
  Session s;
  s.Rec()->bRateReportDue = 1;
  s.CloseDevice(true);
  usleep(20000);
  EXPECT_EQ(s.Reader().PostRTCP(s.Holder()), 0);
  EXPECT_EQ(s.Rec()->bRateReportDue, 1);
  EXPECT_EQ(s.Reader().ProcessRtspPacket(s.Holder()), 1);
}

}  // namespace
