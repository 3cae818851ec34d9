/*
 * Checks H.264 probing at three levels: H264ClassifyFrame, which names a frame's type and offset,
 * H264Tool, which reads the SPS for the exact size, and the BitReader for fixed-width and
 * Exp-Golomb fields. Sps writes a parameter set field by field, so a table row can push one value
 * to its limit and the next row one step past it. GetInfo passes such data to a tool in an
 * exact-size buffer. A tool keeps the last SPS between calls, which is why most tests make a new
 * one and SliceAfterSpsAndFrameNum deliberately does not.
 */
#include <gtest/gtest.h>

#include <string>

#include "live/stream/bit_reader.h"
#include "live/stream/h264_tool.h"
#include "tests/live/depack_test_util.h"
#include "tests/support/trace_capture.h"

using namespace depack_test;

namespace {

// Fields of a hand-made SPS; the defaults give 176 x 144 baseline.
struct Sps {
  int profile = 66;
  int level = 30;
  uint64_t id = 0;
  int chroma = 1;  // written for high profiles
  bool separatePlanes = false;
  // Coded less four: a value of 4 means that frame_num takes 8 bits in each slice. The same holds
  // for log2PocLsb.
  uint64_t log2FrameNum = 0;
  uint64_t pocType = 2;
  uint64_t log2PocLsb = 0;
  uint64_t cycle = 0;  // poc type 1
  uint64_t widthMbsMinus1 = 10;
  // Counts rows of 16 lines for frame coding and of 32 lines when frameMbsOnly is false, so 8
  // means 144 or 288 lines.
  uint64_t heightMapMinus1 = 8;
  bool frameMbsOnly = true;
  bool crop = false;
  // In crop units, not pixels. The unit depends on the chroma format and, vertically, on
  // frameMbsOnly.
  uint64_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
  int zerosAtWidth = 0;  // a code of that many zeros in place of the width
  bool vui = false;
  uint64_t cpbCntMinus1 = 0;  // with the VUI: one NAL HRD

  Bytes Nal() const {
    BitWriter w;
    w.Bits(static_cast<uint64_t>(profile), 8);
    w.Bits(0, 8);
    w.Bits(static_cast<uint64_t>(level), 8);
    w.UE(id);
    // Only these profiles carry the chroma fields here. For another profile the chroma member is
    // ignored, and a reader has to assume 4:2:0.
    if (profile == 100 || profile == 244) {
      w.UE(static_cast<uint64_t>(chroma));
      if (chroma == 3) w.Bit(separatePlanes);
      w.UE(0);
      w.UE(0);
      w.Bit(0);
      w.Bit(0);
    }
    w.UE(log2FrameNum);
    w.UE(pocType);
    if (pocType == 0) w.UE(log2PocLsb);
    if (pocType == 1) {
      w.Bit(0);
      w.SE(-2);
      w.SE(3);
      w.UE(cycle);
      // The offsets run -2, -1, 0, 1, 2 and repeat. All of them are written even for a cycle that
      // is too long, so a refusal comes from the count and not from missing data.
      for (uint64_t i = 0; i < cycle; ++i) w.SE(static_cast<int64_t>(i % 5) - 2);
    }
    w.UE(1);  // num_ref_frames
    w.Bit(0);
    if (zerosAtWidth > 0) {
      w.Zeros(zerosAtWidth);
      // The first of the 36 ones ends the zero run and the next ones are the suffix. With 31 zeros
      // that is a code of 0xFFFFFFFE, and four ones are left over for the fields behind it.
      w.Bits(0xFFFFFFFFFull, 36);
    } else {
      w.UE(widthMbsMinus1);
    }
    w.UE(heightMapMinus1);
    w.Bit(frameMbsOnly);
    // The macroblock-adaptive flag exists only in field-capable streams; leaving it out would
    // shift the crop fields by one bit.
    if (!frameMbsOnly) w.Bit(0);
    w.Bit(1);
    w.Bit(crop);
    if (crop) {
      w.UE(cropL);
      w.UE(cropR);
      w.UE(cropT);
      w.UE(cropB);
    }
    w.Bit(vui);
    if (vui) {
      w.Bit(0);  // aspect ratio
      w.Bit(0);  // overscan
      w.Bit(0);  // video signal
      w.Bit(0);  // chroma location
      w.Bit(1);  // timing
      w.Bits(1, 32);
      w.Bits(50, 32);
      w.Bit(1);
      w.Bit(1);  // NAL HRD
      w.UE(cpbCntMinus1);
      // An HRD holds at most 32 entries, coded as 31. Above that the header stops after the count,
      // since a reader has to give up there.
      if (cpbCntMinus1 < 32) {
        w.Bits(4, 4);
        w.Bits(6, 4);
        for (uint64_t i = 0; i <= cpbCntMinus1; ++i) {
          w.UE(1000);
          w.UE(2000);
          w.Bit(1);
        }
        w.Bits(23, 5);
        w.Bits(23, 5);
        w.Bits(23, 5);
        w.Bits(24, 5);
        w.Bit(0);  // VCL HRD
        w.Bit(0);  // low delay
        w.Bit(0);  // pic struct
        w.Bit(0);  // bitstream restriction
      }
    }
    w.Trailing();
    return AnnexB({0x67}, w.Data());
  }
};

const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21};

struct Info {
  INT result;
  VideoFrameInfo v;
};

Info GetInfo(H264Tool& tool, const Bytes& data) {
  // Exact-size copy: ASan sees any read past the end.
  PacketBuffer buf(data, 0);
  // Zeroed first, so the 0 x 0 expected for a refused SPS means that no size was delivered.
  Info i{};
  i.result = tool.getH264Info(buf.Payload(), buf.PayloadLength(), &i.v);
  return i;
}

}  // namespace

TEST(H264ClassifyFrame, FrameTypesAndOffsets) {
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0xFF, 0x80};
  const Bytes slice = {0, 0, 1, 0x41, 0x9A, 0x02, 0x03, 0x04};
  const Bytes sps = Sps{}.Nal();
  struct Case {
    const char* name;
    Bytes data;
    BOOL result;
    DWORD type;
    INT offset;
  } cases[] = {
      {"AUD, SEI, IDR", Concat({aud, sei, kIdr}), 1, 1, 15},
      {"SPS first", Concat({sps, kPps, kIdr}), 1, 3, 0},
      {"SPS behind an AUD", Concat({aud, sps}), 1, 3, 6},
      {"PPS alone", kPps, 1, 4, 0},
      {"SEI alone", sei, 1, 4, 0},
      {"non-IDR slice with a 3-byte start code", slice, 1, 2, 0},
      {"AUD alone", aud, 1, 6, 0},
      {"no start code", {0x65, 0x88, 0x84, 0x00, 0x21, 0x00}, 0, 6, 0},
      {"start code in the last 4 bytes", {0x11, 0x22, 0, 0, 1, 0x65}, 0, 6, 0},
      {"4-byte start code in the last 4 bytes", {0x11, 0x22, 0, 0, 0, 1}, 0, 6, 0},
      {"start code 5 bytes before the end", {0x11, 0, 0, 1, 0x65, 0x88}, 1, 1, 1},
      {"4-byte start code 5 bytes before the end", {0x11, 0, 0, 0, 1, 0x65}, 1, 1, 1},
      {"empty", {}, 0, 6, 0},
  };
  // The offset is that of the start code of the NAL unit that set the type: 6 bytes of AUD and 9
  // of SEI put the IDR at 15. An SPS wins over the IDR behind it and gives 3. A start code needs
  // at least 5 bytes from its first zero to the end, so {0, 0, 1, 0x65} at the tail is not found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer buf(c.data, 0);
    // Preset to 99 because both outputs must be written even on failure, as type 6 and offset 0.
    DWORD type = 99;
    INT offset = 99;
    EXPECT_EQ(H264ClassifyFrame(buf.Payload(), buf.PayloadLength(), &type, &offset), c.result);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(H264ToolSps, X264StreamsGiveTheirExactSize) {
  struct Case {
    const char* file;
    DWORD width, height, type;
    DWORD chroma, profile;
  } cases[] = {
      {"h264_main.h264", 160, 120, 5, 1, 100},
      {"h264_baseline.h264", 160, 120, 5, 1, 66},
      // Before: High 4:4:4 was not in the profile list and read 16 x 160.
      {"h264_yuv444.h264", 160, 120, 5, 3, 244},
      // Before: field coding cropped in 2-line units and read 124 lines.
      {"h264_interlaced.h264", 160, 120, 5, 1, 100},
      {"h264_hrd_cbr.h264", 160, 120, 5, 1, 100},
      {"h264_1080p_params.h264", 1920, 1080, 3, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    H264Tool tool;
    const Bytes data = ReadFixture(c.file);
    ASSERT_FALSE(data.empty());
    const Info i = GetInfo(tool, data);
    EXPECT_EQ(i.result, 1);
    EXPECT_EQ(i.v.width, c.width);
    EXPECT_EQ(i.v.height, c.height);
    EXPECT_EQ(i.v.frameType, c.type);
    // A baseline SPS does not carry this field, so the 1 expected for h264_baseline.h264 has to be
    // filled in by the reader.
    EXPECT_EQ(tool.m_pContext->sps.chroma_format_idc, c.chroma);
    EXPECT_EQ(tool.m_pContext->sps.profile_idc, c.profile);
  }
  H264Tool tool;
  ASSERT_EQ(GetInfo(tool, ReadFixture("h264_hrd_cbr.h264")).result, 1);
  const H264SpsRec& s = tool.m_pContext->sps;
  EXPECT_EQ(s.nal_hrd_parameters_present_flag, 1u);
  EXPECT_EQ(s.hrd.cbr_flag[0], 1u);
  EXPECT_EQ(s.timing_info_present_flag, 1u);
  // The same tool reads a second stream, so the flag must come from the new SPS and not from the
  // one before.
  ASSERT_EQ(GetInfo(tool, ReadFixture("h264_interlaced.h264")).result, 1);
  EXPECT_EQ(tool.m_pContext->sps.frame_mbs_only_flag, 0u);
}

TEST(H264ToolSps, HandMadeFieldsAndLimits) {
  auto with = [](auto change) {
    Sps s;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    Sps sps;
    INT result;
    DWORD width, height;
  } cases[] = {
      {"defaults", Sps{}, 1, 176, 144},
      {"1080p: 120 x 68 macroblocks, bottom crop 4", with([](Sps& s) {
         s.widthMbsMinus1 = 119;
         s.heightMapMinus1 = 67;
         s.crop = true;
         // 68 * 16 = 1088 lines; in 4:2:0 frames a vertical crop unit is 2 lines, so 1088 - 4 * 2
         // = 1080.
         s.cropB = 4;
       }),
       1, 1920, 1080},
      {"4:2:2 crops whole lines", with([](Sps& s) {
         s.profile = 100;
         s.chroma = 2;
         s.crop = true;
         // 4:2:2 halves the chroma horizontally only: 176 - 1 * 2 = 174, but 144 - 3 * 1 = 141.
         s.cropR = 1;
         s.cropB = 3;
       }),
       1, 174, 141},
      {"4:4:4 crops single pixels", with([](Sps& s) {
         s.profile = 244;
         s.chroma = 3;
         s.crop = true;
         s.cropL = 1;
         s.cropT = 1;
       }),
       1, 175, 143},
      {"separate colour planes crop like monochrome", with([](Sps& s) {
         s.profile = 244;
         s.chroma = 3;
         // Each plane is then coded as a picture without chroma, so the crop unit is one pixel
         // both ways: 176 - 3 and 144 - 2.
         s.separatePlanes = true;
         s.crop = true;
         s.cropR = 3;
         s.cropB = 2;
       }),
       1, 173, 142},
      {"monochrome", with([](Sps& s) {
         s.profile = 100;
         s.chroma = 0;
         s.crop = true;
         s.cropB = 2;
       }),
       1, 176, 142},
      {"fields: crop unit of 4 lines", with([](Sps& s) {
         s.frameMbsOnly = false;
         // 4 map units of 32 lines are 128. The unit doubles for fields to 4 lines, so 128 - 2 * 4
         // = 120.
         s.heightMapMinus1 = 3;
         s.crop = true;
         s.cropB = 2;
       }),
       1, 176, 120},
      {"picture-order cycle of 256", with([](Sps& s) {
         s.pocType = 1;
         s.cycle = 256;
       }),
       1, 176, 144},
      {"picture-order cycle of 257", with([](Sps& s) {
         s.pocType = 1;
         s.cycle = 257;
       }),
       0, 0, 0},
      {"poc type 0 with lsb 12", with([](Sps& s) {
         s.pocType = 0;
         // The largest value accepted: 12 + 4 = 16 bits.
         s.log2PocLsb = 12;
       }),
       1, 176, 144},
      // Refused: out-of-range fields that reach shifts, host records and
      // decoder buffers.
      {"poc lsb 13", with([](Sps& s) {
         s.pocType = 0;
         s.log2PocLsb = 13;
       }),
       0, 0, 0},
      {"frame_num 12", with([](Sps& s) { s.log2FrameNum = 12; }), 1, 176, 144},
      {"frame_num 13", with([](Sps& s) { s.log2FrameNum = 13; }), 0, 0, 0},
      {"poc type 3", with([](Sps& s) { s.pocType = 3; }), 0, 0, 0},
      {"16384 wide", with([](Sps& s) { s.widthMbsMinus1 = 1023; }), 1, 16384, 144},
      {"16400 wide", with([](Sps& s) { s.widthMbsMinus1 = 1024; }), 0, 0, 0},
      {"16400 high", with([](Sps& s) { s.heightMapMinus1 = 1024; }), 0, 0, 0},
      {"fields 16416 high", with([](Sps& s) {
         s.frameMbsOnly = false;
         // 513 * 2 * 16 = 16416. The limit of 16384 applies to the doubled height, not to the
         // coded number, which alone would give 8208.
         s.heightMapMinus1 = 512;
       }),
       0, 0, 0},
      {"crop leaves 2 pixels", with([](Sps& s) {
         s.crop = true;
         s.cropL = 40;
         // (40 + 47) * 2 = 174 leaves 2 of the 176 pixels. The next row crops one unit more,
         // leaves nothing and is refused.
         s.cropR = 47;
       }),
       1, 2, 144},
      {"crop covers the width", with([](Sps& s) {
         s.crop = true;
         s.cropL = 40;
         s.cropR = 48;
       }),
       0, 0, 0},
      {"crop covers the height", with([](Sps& s) {
         s.crop = true;
         s.cropT = 72;
       }),
       0, 0, 0},
      {"huge crop offsets", with([](Sps& s) {
         s.crop = true;
         // In 32-bit arithmetic 176 - 2 * (L + R) would wrap round to 184 and look like a valid
         // width, so the check has to hold for offsets of this size.
         s.cropL = 0xFFFFFFFEull;
         s.cropR = 0xFFFFFFFEull;
       }),
       0, 0, 0},
      {"31 leading zeros: a width far too large", with([](Sps& s) { s.zerosAtWidth = 31; }), 0, 0,
       0},
      {"32 leading zeros", with([](Sps& s) { s.zerosAtWidth = 32; }), 0, 0, 0},
      {"33 leading zeros", with([](Sps& s) { s.zerosAtWidth = 33; }), 0, 0, 0},
      // The VUI adds nothing to the size: its failure does not fail the SPS.
      {"VUI with NAL HRD", with([](Sps& s) { s.vui = true; }), 1, 176, 144},
      {"VUI with a 32-entry HRD", with([](Sps& s) {
         s.vui = true;
         s.cpbCntMinus1 = 31;
       }),
       1, 176, 144},
      {"VUI failing at a 33-entry HRD", with([](Sps& s) {
         s.vui = true;
         // One entry too many, 32 + 1. The VUI cannot be read on, but the size stands before it
         // and stays valid.
         s.cpbCntMinus1 = 32;
       }),
       1, 176, 144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Tool tool;
    // Has to exist before the call below, or the messages of a refused SPS would be missed.
    TraceCapture trace;
    const Info i = GetInfo(tool, Concat({c.sps.Nal(), kPps}));
    EXPECT_EQ(i.result, c.result);
    EXPECT_EQ(i.v.width, c.width);
    EXPECT_EQ(i.v.height, c.height);
    if (c.result == 1) {
      // No slice follows the parameter sets, so the type stays at 3 rather than 5.
      EXPECT_EQ(i.v.frameType, 3u);
    } else {
      EXPECT_NE(trace.Text().find("H264Tool.ReadSps: error."), std::string::npos);
      EXPECT_NE(trace.Text().find("H264Tool::getH264Info: uid=0, error."), std::string::npos);
    }
  }
}

// Before: the SPS was read with its emulation-prevention bytes in place.
TEST(H264ToolSps, EmulationPreventionBeforeTheWidthIsReadThrough) {
  Sps s;
  s.level = 0;  // 00 00 ...
  s.id = 64;    // ... then 0000001 0000 01: a 0x03 goes in before the width
  const Bytes nal = s.Nal();
  // Skips the 4-byte start code, the NAL header and the profile, which leaves the constraint byte,
  // the level, the inserted 0x03 and the first byte of the id. Without this check the test could
  // pass on data that holds no inserted byte.
  ASSERT_EQ(Bytes(nal.begin() + 6, nal.begin() + 10), (Bytes{0x00, 0x00, 0x03, 0x02}));
  H264Tool tool;
  const Info i = GetInfo(tool, nal);
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.v.width, 176u);
  EXPECT_EQ(i.v.height, 144u);
  EXPECT_EQ(tool.m_pContext->sps.seq_parameter_set_id, 64u);
}

TEST(H264ToolInfo, NalUnitTypes) {
  for (int type = 0; type < 32; ++type) {
    SCOPED_TRACE(type);
    // 0x60 sets the reference bits to 3 and leaves the forbidden bit clear, so only the low five
    // bits, the NAL type, vary.
    const Bytes data = {0, 0, 0, 1, static_cast<BYTE>(0x60 | type), 0x88, 0x84, 0x21, 0x10};
    H264Tool tool;
    const Info i = GetInfo(tool, data);
    // Leaves 0 to 13 and 19 as accepted types.
    const bool forbidden = (type >= 14 && type <= 18) || type >= 20;
    // The fixed bytes do not make a meaningful SPS, so neither result is expected of them.
    if (type == 7) continue;  // an SPS, read above
    EXPECT_EQ(i.result, forbidden ? 0 : 1);
    // Type 6 stands for a unit that decides nothing. An SEI stays at 6 here, although
    // H264ClassifyFrame gives 4 for a lone SEI.
    DWORD expected = 6;
    if (type == 1) expected = 2;
    if (type == 5) expected = 1;
    if (type == 8) expected = 4;
    if (!forbidden) {
      EXPECT_EQ(i.v.frameType, expected);
    }
  }
}

TEST(H264ToolInfo, SliceAfterSpsAndFrameNum) {
  Sps s;
  s.log2FrameNum = 4;  // frame_num in 8 bits
  // first_mb 0, slice_type 7 (0001000), pps 0, frame_num 0xA5.
  BitWriter w;
  w.UE(0);
  w.UE(7);
  w.UE(0);
  w.Bits(0xA5, 8);
  w.Trailing();
  const Bytes idr = AnnexB({0x65}, w.Data());
  // Same payload as the IDR with another header, so both must yield the same frame_num.
  const Bytes slice = AnnexB({0x41}, w.Data());
  H264Tool tool;
  Info i = GetInfo(tool, Concat({s.Nal(), kPps, idr}));
  EXPECT_EQ(i.result, 1);
  // 5 means an SPS with an IDR behind it in the same data; H264ClassifyFrame reports such a frame
  // as 3.
  EXPECT_EQ(i.v.frameType, 5u);
  EXPECT_EQ(i.v.frameNum, 0xA5u);
  EXPECT_EQ(i.v.size, 0u);  // the SPS position: kept for type 5
  // The SPS stays in the record: a later slice reads 8 bits of frame_num.
  i = GetInfo(tool, Concat({{0x00}, slice}));
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.v.frameType, 2u);
  EXPECT_EQ(i.v.frameNum, 0xA5u);
  // The offset of the slice's start code, behind the one zero byte put in front.
  EXPECT_EQ(i.v.size, 1u);
  i = GetInfo(tool, Concat({kPps, idr}));
  // 1 and not 5: the tool still holds the SPS, but only an SPS in the same data counts for type 5.
  EXPECT_EQ(i.v.frameType, 1u);
  EXPECT_EQ(i.v.size, 4u);  // from the last search, which began at the PPS
  EXPECT_EQ(GetInfo(tool, {0x65, 0x88, 0x84, 0x21, 0x10}).result, 0) << "no start code";
}

TEST(BitReader, ReadsOfZeroTo32BitsAndExpGolombLimits) {
  const Bytes ones(8, 0xFF);
  for (int n = 0; n <= 32; ++n) {
    SCOPED_TRACE(n);
    BitReader r;
    r.Init(ones.data(), 8);
    // 32 needs its own case because shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(r.ReadBits(n), n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
    EXPECT_FALSE(r.Failed());
  }
  BitReader r;
  r.Init(ones.data(), 8);
  EXPECT_EQ(r.ReadBits(33), 0u);
  EXPECT_TRUE(r.bError);
  // Past the end: zeros, and the overrun is noted.
  r.Init(ones.data(), 1);
  // Eight ones from the data and four zeros for the missing bits: 1111 1111 0000.
  EXPECT_EQ(r.ReadBits(12), 0xFF0u);
  EXPECT_TRUE(r.bOverrun);
  struct Case {
    int zeros;
    bool ok;
    DWORD value;
  } cases[] = {{0, true, 0}, {1, true, 2}, {31, true, 0xFFFFFFFEu}, {32, false, 0}, {33, false, 0}};
  // A code of z zeros is worth 2^z - 1 plus its z-bit suffix: z = 1 gives 1 + 1 = 2, z = 31 gives
  // 0x7FFFFFFF + 0x7FFFFFFF = 0xFFFFFFFE. From 32 zeros on the value no longer fits and the read
  // fails with 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zeros);
    BitWriter w;
    w.Zeros(c.zeros);
    w.Bit(1);
    w.Bits(0xFFFFFFFFFull, 36);  // the suffix: all ones
    // One reader serves all rows and the reads above, so Init has to clear the error left by an
    // earlier one.
    r.Init(w.Data().data(), static_cast<DWORD>(w.Data().size()));
    const DWORD v = r.ReadUE();
    EXPECT_EQ(!r.bError, c.ok);
    EXPECT_EQ(v, c.value);
  }
  // se(v) of the largest code stays in range.
  BitWriter w;
  w.Zeros(31);
  w.Bit(1);
  w.Bits(0x7FFFFFFF, 31);
  r.Init(w.Data().data(), static_cast<DWORD>(w.Data().size()));
  // The code is 0xFFFFFFFE. Even codes map to minus half their value, which gives -0x7FFFFFFF and
  // still fits a signed 32-bit number.
  EXPECT_EQ(r.ReadSE(), -0x7FFFFFFF);
}
