/*
 * Feeds hand-built streams and recorded fixtures to ParserBitsHead and checks its result together
 * with the frame type and picture size it leaves in the session record. Session fills the record
 * with marks (type 99, size 11 x 22) before the first probe, so a table row with those numbers
 * means the field was not written. The plain flag is the other axis of the tables: for MPEG-4,
 * H.264 and Motion JPEG the size is stored in plain RTP mode only, for H.265 in both modes. The
 * last tests call GetMpeg4VolSize, GetJpegSize and IsKeyFrame directly, without a session.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/media_rec_holder.h"
#include "device/parser_bits_head.h"
#include "live/stream/frame_types.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"
#include "live/stream/stream_probe.h"
#include "tests/live/depack_test_util.h"

using namespace depack_test;

namespace {

// MPEG-4 video_object_layer header.
struct Vol {
  // Decides whether Build writes a size at all: width and height go into the header for shape 0
  // only.
  int shape = 0;  // 0 rectangular, 1 binary, 3 grayscale
  bool identifier = false;
  // Counts only with identifier set. Without it Build treats the layer as verid 1, so the default
  // of 2 changes nothing.
  int verid = 2;
  int aspect = 1;
  bool control = false;
  bool vbv = false;
  int resolution = 30;
  bool fixedRate = true;
  int width = 320, height = 240;

  Bytes Build() const {
    BitWriter w;
    w.Bits(0x00000120, 32);
    w.Bit(0);
    w.Bits(1, 8);
    w.Bit(identifier);
    if (identifier) {
      w.Bits(static_cast<uint64_t>(verid), 4);
      w.Bits(1, 3);
    }
    w.Bits(static_cast<uint64_t>(aspect), 4);
    // Aspect 15 announces an explicit pixel ratio, 16 more bits that a reader has to step over to
    // stay aligned with the size.
    if (aspect == 15) w.Bits(0x0B0B, 16);
    w.Bit(control);
    if (control) {
      w.Bits(1, 2);
      w.Bit(1);
      w.Bit(vbv);
      if (vbv) {
        // 79 bits in all: the fields of one bit are markers and must be 1, the others carry an
        // arbitrary pattern. A reader that skips a wrong count lands on wrong width bits.
        for (int bits : {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1}) w.Bits(bits == 1 ? 1 : 0x5A5, bits);
      }
    }
    w.Bits(static_cast<uint64_t>(shape), 2);
    // A grayscale layer has four extra bits unless its verid is 1, and a layer without an
    // identifier counts as verid 1.
    if (shape == 3 && (identifier ? verid : 1) != 1) w.Bits(0, 4);
    w.Bit(1);
    w.Bits(static_cast<uint64_t>(resolution), 16);
    w.Bit(1);
    w.Bit(fixedRate);
    if (fixedRate) {
      // The increment takes as many bits as resolution - 1 needs, but at least one: 30 gives 29,
      // binary 11101, so 5 bits; 65535 gives 16; 1 gives 0 and still takes 1 bit.
      int bits = 1;
      while (((resolution - 1) >> bits) != 0) ++bits;
      w.Bits(1, bits);
    }
    if (shape == 0) {
      w.Bit(1);
      w.Bits(static_cast<uint64_t>(width), 13);
      w.Bit(1);
      w.Bits(static_cast<uint64_t>(height), 13);
      w.Bit(1);
    }
    w.Trailing();
    return w.Data();
  }
};

// The top two bits of codingByte are the coding type: 0x50 is 01 (P), 0x3F and 0x10 are 00 (I),
// 0x80 is 10 (B). The lower bits vary to show that they do not count.
Bytes Vop(BYTE codingByte) { return {0, 0, 1, 0xB6, codingByte, 0x12, 0x34}; }

class Session {
 public:
  explicit Session(BYTE codec, BYTE plain = 1) {
    EXPECT_EQ(m_holder.Allocate(), 1);
    rec = m_holder.m_pMediaDataRec.get();
    rec->bStreamFormat = codec;
    rec->bPlainRtp = plain;
    // These marks differ from the types and sizes the tests expect from a successful read.
    rec->bFrameType = 99;
    rec->wVideoWidth = 11;
    rec->wVideoHeight = 22;
  }
  BOOL Probe(const Bytes& data) {
    PacketBuffer buf(data, 0);  // exact size
    // Codecs other than H.264 and H.265 are probed with a null tool. The two tools live as long as
    // the session, so what they learn in one Probe is there for the next.
    VideoInfoTool* tool = nullptr;
    if (rec->bStreamFormat == kCodecH264) tool = &m_h264;
    if (rec->bStreamFormat == kCodecH265) tool = &m_h265;
    return ParserBitsHead(buf.Payload(), buf.PayloadLength(), &m_holder, tool);
  }
  // Points into the record that m_holder owns, so it must not be used after the session ends.
  MediaDataRec* rec;

 private:
  MediaRecHolder m_holder;
  H264Tool m_h264;
  H265Tool m_h265;
};

// Baseline SPS for 176 x 144 (pic_order_cnt_type 2, no VUI).
Bytes Sps176(BYTE pocType = 2) {
  BitWriter w;
  w.Bits(66, 8);
  w.Bits(0, 8);
  w.Bits(30, 8);
  w.UE(0);
  w.UE(0);
  w.UE(pocType);
  w.UE(1);
  w.Bit(0);
  // Sizes are coded in macroblocks less one: (10 + 1) * 16 = 176 wide, and (8 + 1) * 16 = 144 high
  // on the next line.
  w.UE(10);
  w.UE(8);
  w.Bit(1);
  w.Bit(1);
  w.Bit(0);
  w.Bit(0);
  w.Trailing();
  return AnnexB({0x67}, w.Data());
}

}  // namespace

TEST(ParserBitsHead, Mpeg4) {
  const Bytes vol = Vol{}.Build();
  struct Case {
    const char* name;
    Bytes data;
    BYTE plain;
    BOOL result;
    BYTE type;
    WORD width, height;
  } cases[] = {
      {"P-VOP 0x50", Vop(0x50), 1, 1, 2, 11, 22},
      {"I-VOP 0x3F", Vop(0x3F), 1, 1, 1, 11, 22},
      {"B-VOP 0x80", Vop(0x80), 1, 1, 2, 11, 22},
      {"VOL only", vol, 1, 0, 99, 11, 22},
      {"VOP start code without its coding type", {0x11, 0, 0, 1, 0xB6}, 1, 0, 99, 11, 22},
      {"VOL then VOP, plain RTP", Concat({vol, Vop(0x10)}), 1, 1, 1, 320, 240},
      {"VOL then VOP, vendor mode", Concat({vol, Vop(0x10)}), 0, 1, 1, 11, 22},
      {"no start code", {0xB6, 0x10, 0x00}, 1, 0, 99, 11, 22},
  };
  // The size is written only when a VOP follows: a VOL alone returns 0 and leaves 11 x 22 in place
  // even in plain mode. Both P and B pictures are recorded as type 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kCodecMpeg4, c.plain);
    EXPECT_EQ(s.Probe(c.data), c.result);
    EXPECT_EQ(s.rec->bFrameType, c.type);
    EXPECT_EQ(s.rec->wVideoWidth, c.width);
    EXPECT_EQ(s.rec->wVideoHeight, c.height);
  }
  for (auto [file, w, h] :
       {std::tuple{"mpeg4_352x288.m4v", 352, 288}, {"mpeg4_176x144.m4v", 176, 144}}) {
    SCOPED_TRACE(file);
    Session s(kCodecMpeg4);
    EXPECT_EQ(s.Probe(ReadFixture(file)), 1);
    EXPECT_EQ(s.rec->bFrameType, 1);
    EXPECT_EQ(s.rec->wVideoWidth, w);
    EXPECT_EQ(s.rec->wVideoHeight, h);
  }
}

TEST(ParserBitsHead, MotionJpegRecordsOnlyTheSize) {
  const Bytes jpeg = ReadFixture("cjpeg_q75.jpg");
  struct Case {
    const char* name;
    Bytes data;
    BYTE plain;
    WORD width, height;
  } cases[] = {
      {"plain RTP", jpeg, 1, 160, 120},
      {"vendor mode", jpeg, 0, 11, 22},
      {"progressive", ReadFixture("cjpeg_progressive.jpg"), 1, 11, 22},
      {"not a JPEG", {1, 2, 3, 4, 5, 6}, 1, 11, 22},
  };
  // Each row returns 1, even for data that is no JPEG, so the result says nothing about the
  // picture. A failed size search shows only in the size left at 11 x 22, and the type stays 99
  // throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kCodecMjpeg, c.plain);
    EXPECT_EQ(s.Probe(c.data), 1);
    EXPECT_EQ(s.rec->bFrameType, 99);
    EXPECT_EQ(s.rec->wVideoWidth, c.width);
    EXPECT_EQ(s.rec->wVideoHeight, c.height);
  }
}

TEST(ParserBitsHead, H264) {
  const Bytes sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0xFF, 0x80};
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0, 0x00};
  const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  struct Case {
    const char* name;
    Bytes data;
    BYTE plain;
    BOOL result;
    BYTE type;
    WORD width, height;
  } cases[] = {
      {"SEI, vendor mode", sei, 0, 1, 4, 11, 22},
      {"AUD, vendor mode", aud, 0, 1, 6, 11, 22},
      {"no start code", {0x65, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, 0, 99, 11, 22},
      {"SPS, plain RTP", Concat({Sps176(), pps}), 1, 1, 3, 176, 144},
      {"SPS, vendor mode", Concat({Sps176(), pps}), 0, 1, 3, 11, 22},
      {"refused SPS, plain RTP", Concat({Sps176(3), pps}), 1, 0, 3, 11, 22},
      {"refused SPS, vendor mode", Concat({Sps176(3), pps}), 0, 1, 3, 11, 22},
      {"forbidden NAL type, plain RTP", Concat({{0, 0, 0, 1, 0x74, 0x11, 0x22}, pps}), 1, 0, 4, 11,
       22},
  };
  // The type is recorded even when the call fails: a refused SPS (picture-order type 3) returns 0
  // in plain mode but still leaves type 3. Vendor mode does not read the SPS fields, so the same
  // bytes return 1. Header 0x74 is NAL type 20, which plain mode refuses although type 4 is
  // recorded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kCodecH264, c.plain);
    EXPECT_EQ(s.Probe(c.data), c.result);
    EXPECT_EQ(s.rec->bFrameType, c.type);
    EXPECT_EQ(s.rec->wVideoWidth, c.width);
    EXPECT_EQ(s.rec->wVideoHeight, c.height);
  }
}

TEST(ParserBitsHead, FirstH264SpsFrameIsCopiedOnce) {
  Session s(kCodecH264, 0);
  EXPECT_EQ(s.Probe({0, 0, 0, 1, 0x41, 0x9A, 0x02}), 1);  // a slice: no copy
  EXPECT_EQ(s.rec->pbFirstSps, nullptr);
  // The PPS makes this frame longer than the bare SPS probed later. The copy is expected to hold
  // the whole frame, not just the SPS.
  const Bytes first = Concat({Sps176(), {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}});
  EXPECT_EQ(s.Probe(first), 1);
  ASSERT_NE(s.rec->pbFirstSps, nullptr);
  ASSERT_EQ(s.rec->dwFirstSpsLen, first.size());
  EXPECT_EQ(memcmp(s.rec->pbFirstSps, first.data(), first.size()), 0);
  const BYTE* copy = s.rec->pbFirstSps;
  // A second SPS must not replace the copy. The pointer check alone could miss a new copy placed
  // at the same address, but its shorter length would show.
  EXPECT_EQ(s.Probe(Sps176()), 1);
  EXPECT_EQ(s.rec->pbFirstSps, copy);
  EXPECT_EQ(s.rec->dwFirstSpsLen, first.size());
}

TEST(ParserBitsHead, H265ReadsParameterSetsInEveryMode) {
  const Bytes params = ReadFixture("h265_1080p_params.h265");
  // Unlike the other codecs, H.265 yields its size in vendor mode (0) as well as in plain mode
  // (1).
  for (BYTE plain : {0, 1}) {
    SCOPED_TRACE(plain);
    Session s(kCodecH265, plain);
    EXPECT_EQ(s.Probe(params), 1);
    EXPECT_EQ(s.rec->bFrameType, 8);
    EXPECT_EQ(s.rec->wVideoWidth, 1920);
    EXPECT_EQ(s.rec->wVideoHeight, 1080);
    // A slice alone changes the type, not the size.
    EXPECT_EQ(s.Probe({0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x11}), 1);
    EXPECT_EQ(s.rec->bFrameType, 2);
    EXPECT_EQ(s.rec->wVideoWidth, 1920);
    // Filler data in front of the slice fails the frame start.
    EXPECT_EQ(s.Probe({0, 0, 0, 1, 0x4C, 0x01, 0xFF, 0x80, 0, 0, 0, 1, 0x26, 0x01, 0xAF}), 0);
    // The size is already known from the earlier call, yet data without a start code still fails.
    EXPECT_EQ(s.Probe({0x26, 0x01, 0xAF, 0x11, 0x22}), 0) << "no start code";
  }
}

TEST(ParserBitsHead, OtherCodecsPassUntouched) {
  // Codec 3 has no probe: the bytes are a well-formed H.264 IDR start, but the call returns 1
  // without looking at them.
  Session s(3);
  EXPECT_EQ(s.Probe({0, 0, 0, 1, 0x65, 0x11}), 1);
  EXPECT_EQ(s.rec->bFrameType, 99);
  EXPECT_EQ(s.rec->wVideoWidth, 11);
}

TEST(GetMpeg4VolSize, LayerHeaders) {
  // Builds a header that differs from the default Vol in just the fields the lambda changes.
  auto with = [](auto change) {
    Vol v;
    change(v);
    return v.Build();
  };
  const Bytes rect = Vol{}.Build();
  const Bytes binary = with([](Vol& v) { v.shape = 1; });
  struct Case {
    const char* name;
    Bytes data;
    bool found;
    DWORD width, height;
  } cases[] = {
      {"rectangular", rect, true, 320, 240},
      {"identifier, PAR 15, VBV", with([](Vol& v) {
         // Turns on the optional parts in front of the size at once, so 704 x 576 comes out only
         // if each is skipped by its exact length.
         v.identifier = true;
         v.aspect = 15;
         v.control = true;
         v.vbv = true;
         v.width = 704;
         v.height = 576;
       }),
       true, 704, 576},
      {"no fixed rate, resolution 1", with([](Vol& v) {
         v.fixedRate = false;
         v.resolution = 1;
       }),
       true, 320, 240},
      {"resolution 65535 takes 16 increment bits", with([](Vol& v) { v.resolution = 65535; }), true,
       320, 240},
      {"binary shape, then a rectangular layer", Concat({binary, with([](Vol& v) {
                                                           // A size other than the default 320 x 240 shows that
                                                           // the answer came from the second layer; the binary
                                                           // one carries none.
                                                           v.width = 640;
                                                           v.height = 480;
                                                         })}),
       true, 640, 480},
      {"grayscale shape with verid 2, then rectangular",
       Concat({with([](Vol& v) {
                 // With the identifier present, verid 2 counts, so this header holds the four
                 // extra shape bits.
                 v.shape = 3;
                 v.identifier = true;
               }),
               rect}),
       true, 320, 240},
      {"binary shape only", binary, false, 0, 0},
      {"cut before the height", Bytes(rect.begin(), rect.end() - 3), false, 0, 0},
      {"start code only", {0, 0, 1, 0x25}, false, 0, 0},
      {"after a VOP", Concat({Vop(0x10), rect}), true, 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer buf(c.data, 0);
    DWORD w = 7, h = 8;
    EXPECT_EQ(GetMpeg4VolSize(buf.Payload(), buf.PayloadLength(), &w, &h), c.found);
    // On failure both outputs must keep what the caller put in, here 7 and 8, rather than be set
    // to zero.
    EXPECT_EQ(w, c.found ? c.width : 7u);
    EXPECT_EQ(h, c.found ? c.height : 8u);
  }
}

TEST(GetJpegSize, Sof0Search) {
  // Behind the marker come length 17 and precision 8, then the height before the width: 0x01E0 =
  // 480, 0x0280 = 640.
  const Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03};
  struct Case {
    const char* name;
    Bytes data;
    INT result;
    DWORD width, height;
  } cases[] = {
      {"SOF0 at an even offset", Concat({{0xFF, 0xD8}, sof}), 1, 640, 480},
      {"SOF0 at an odd offset", Concat({{0xFF, 0xD8, 0x00}, sof}), 1, 640, 480},
      {"cjpeg baseline", ReadFixture("cjpeg_q50.jpg"), 1, 160, 120},
      {"progressive", ReadFixture("cjpeg_progressive.jpg"), -2, 0, 0},
      {"SOF0 cut before the width", Concat({{0xFF, 0xD8}, Bytes(sof.begin(), sof.begin() + 8)}), -2,
       0, 0},
      {"SOF0 marker last", {0xFF, 0xD8, 0x00, 0xFF, 0xC0}, -2, 0, 0},
      {"not a JPEG", Concat({{0xFF, 0xD9}, sof}), -3, 0, 0},
      {"4 bytes", {0xFF, 0xD8, 0xFF, 0xC0}, -2, 0, 0},
      {"1 byte", {0xFF}, -2, 0, 0},
  };
  // -3 means two bytes are there but are not FF D8; -2 means no complete SOF0 was found, which
  // covers progressive files, since they use another marker, and input as short as one byte. The
  // cut row keeps only the first byte of the width.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer buf(c.data, 0);
    DWORD w = 0, h = 0;
    EXPECT_EQ(GetJpegSize(buf.Payload(), buf.PayloadLength(), &w, &h), c.result);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

TEST(IsKeyFrame, CodecsAndTypes) {
  struct Case {
    BYTE codec;
    std::vector<BYTE> keys;
  } cases[] = {
      {kCodecMpeg4, {1}},
      {kCodecH264, {1, 3, 5}},
      {kCodecH265, {1, 7, 8, 10}},
      {kCodecMjpeg, {}},
      {3, {}},
      {0xFF, {}},
  };
  for (const auto& c : cases) {
    // Runs past the highest listed key type, 10, so that neighbouring types are shown not to
    // count. For H.264 a parameter set (3) counts as key but a lone PPS (4) does not.
    for (int type = 0; type <= 12; ++type) {
      const bool key = std::find(c.keys.begin(), c.keys.end(), type) != c.keys.end();
      EXPECT_EQ(IsKeyFrame(c.codec, static_cast<BYTE>(type)), key)
          << "codec " << int(c.codec) << " type " << type;
    }
  }
}
