/*
 * Checks how H265Tool classifies H.265 units behind start codes and what picture size it reads
 * from a sequence parameter set, along with the byte-level routines H265NalToRbsp and
 * H265FindStartCode. Sps writes a parameter set bit by bit, Unit puts a NAL header before a body,
 * and joined units form one input. GetInfo hands that input to the tool and returns its result
 * code beside the frame info. Parsed sets stay in the tool's context after a call, so the table
 * tests build a new tool per case, while the x265 parameter set test keeps one tool across files
 * of different sizes.
 */
#include <gtest/gtest.h>

#include <string>

#include "live/stream/frame_types.h"
#include "live/stream/h265_rtp.h"
#include "tests/live/depack_test_util.h"
#include "tests/support/trace_capture.h"

using namespace depack_test;

namespace {

// Presence flags of one temporal sub-layer: profile adds an 88-bit block to the SPS, level adds
// one byte.
struct SubLayer {
  bool profile = false;
  bool level = false;
};

// Fields of a hand-made SPS; the defaults give 176 x 144, 4:2:0.
struct Sps {
  uint64_t id = 0;
  uint64_t chroma = 1;
  bool separatePlanes = false;
  uint64_t width = 176, height = 144;
  bool window = false;
  // Window offsets count chroma units, not pixels: in 4:2:0 a bottom of 4 removes 8 luma rows.
  // They are written when window is set.
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  std::vector<SubLayer> subLayers;  // sps_max_sub_layers_minus1 entries
  // Above 0, the width is replaced by an Exp-Golomb code with this many leading zeros, and the
  // width field is ignored.
  int zerosAtWidth = 0;

  Bytes Nal() const {
    BitWriter w;
    w.Bits(0, 4);
    // The count has 3 bits, so subLayers can hold at most 7 entries.
    w.Bits(subLayers.size(), 3);
    w.Bit(1);
    // profile_tier_level: Main, level 3.
    w.Bits(0, 2);
    w.Bit(0);
    w.Bits(1, 5);
    w.Bits(0x60000000, 32);
    w.Bits(0xB, 4);
    w.Bits(0, 44);
    w.Bits(90, 8);
    for (const SubLayer& s : subLayers) {
      w.Bit(s.profile);
      w.Bit(s.level);
    }
    if (!subLayers.empty()) {
      // Two padding bits stand in for each absent entry up to 8, so flags and padding come to 16
      // bits: 3 sub-layers give 6 flag bits and 10 of padding. Without sub-layers there is no
      // padding.
      for (size_t i = subLayers.size(); i < 8; ++i) w.Bits(0, 2);
    }
    for (const SubLayer& s : subLayers) {
      if (s.profile) {
        // 0x21 is profile 1 with the tier bit set, so a parser that takes the whole byte as the
        // profile would report 33 instead of 1.
        w.Bits(0x21, 8);
        w.Bits(0x60000000, 32);
        w.Bits(0xB, 4);
        w.Bits(0, 44);
      }
      if (s.level) w.Bits(60, 8);
    }
    w.UE(id);
    w.UE(chroma);
    if (chroma == 3) w.Bit(separatePlanes);
    if (zerosAtWidth > 0) {
      w.Zeros(zerosAtWidth);
      // With 33 leading zeros the code needs a marker bit and 33 more bits. These 36 ones cover
      // that, so the refusal comes from the code's length and not from data running out.
      w.Bits(0xFFFFFFFFFull, 36);
    } else {
      w.UE(width);
    }
    w.UE(height);
    w.Bit(window);
    if (window) {
      w.UE(left);
      w.UE(right);
      w.UE(top);
      w.UE(bottom);
    }
    w.UE(0);  // bit depths and the rest, not read
    w.UE(0);
    w.Trailing();
    return AnnexB({0x42, 0x01}, w.Data());
  }
};

// The unit type sits in bits 1 to 6 of the first header byte: type 19 becomes 0x26. The second
// byte, 0x01, means layer 0 and the lowest temporal layer.
Bytes Unit(int type, const Bytes& body = {0xAF, 0x11, 0x22}) {
  return AnnexB({static_cast<BYTE>(type << 1), 0x01}, body);
}

const Bytes kVps = Unit(32, {0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60});
const Bytes kPps = Unit(34, {0xC1, 0x72, 0xB4, 0x62, 0x40});

struct Info {
  INT result;
  VideoFrameInfo v;
};

Info GetInfo(H265Tool& tool, const Bytes& data) {
  PacketBuffer buf(data, 0);  // exact size: ASan sees any read past the end
  // Zeroed first, so a size the tool doesn't write reads as 0 x 0.
  Info i{};
  i.result = tool.getH265Info(buf.Payload(), buf.PayloadLength(), &i.v);
  return i;
}

}  // namespace

TEST(H265ToolInfo, FrameTypesAndSizes) {
  Sps big;
  big.width = 1920;
  big.height = 1088;
  big.window = true;
  big.bottom = 4;
  // Expected types: 1 is an IRAP slice alone, 10 one with an SPS before it, 2 another slice, 7, 8
  // and 9 a VPS, SPS and PPS without a slice, 6 none of these. The size is kept apart from the
  // type, so an SPS followed by TRAIL_R gives type 2 and still 176 x 144. Filler data ends the
  // scan with result 0 and the type found so far.
  struct Case {
    const char* name;
    Bytes data;
    INT result;
    DWORD type, width, height;
  } cases[] = {
      {"VPS, SPS, PPS, IDR_W_RADL", Concat({kVps, Sps{}.Nal(), kPps, Unit(19)}), 1, 10, 176, 144},
      {"IDR_W_RADL alone", Unit(19), 1, 1, 0, 0},
      // Before: IDR_N_LP and CRA were type 2 and no key frame ever came.
      {"VPS, SPS, PPS, IDR_N_LP", Concat({kVps, Sps{}.Nal(), kPps, Unit(20)}), 1, 10, 176, 144},
      {"CRA alone", Unit(21), 1, 1, 0, 0},
      {"BLA_W_LP", Unit(16), 1, 1, 0, 0},
      {"reserved IRAP 23 is no slice", Concat({Unit(23), kPps}), 1, 9, 0, 0},
      {"TRAIL_R", Unit(1), 1, 2, 0, 0},
      {"RASL_N", Unit(8), 1, 2, 0, 0},
      {"SPS then TRAIL_R", Concat({Sps{}.Nal(), Unit(1)}), 1, 2, 176, 144},
      {"PPS alone", kPps, 1, 9, 0, 0},
      {"VPS alone", kVps, 1, 7, 0, 0},
      {"SPS alone", Sps{}.Nal(), 1, 8, 176, 144},
      {"AUD and SEI", Concat({Unit(35, {0x50}), Unit(39, {0x05, 0x01, 0x80})}), 1, 6, 0, 0},
      {"1920 x 1088 with bottom offset 4", big.Nal(), 1, 8, 1920, 1080},
      {"filler data before the slice", Concat({kVps, Unit(38, {0xFF, 0xFF, 0x80}), Unit(19)}), 0, 7,
       0, 0},
      {"no start code", {0x26, 0x01, 0xAF, 0x11, 0x22, 0x33}, 0, 6, 0, 0},
      {"start code in the last 4 bytes", {0x11, 0x22, 0, 0, 1, 0x26}, 0, 6, 0, 0},
      // A 0x03 after two zeros must be followed by a byte of 3 or less.
      {"malformed emulation prevention", Concat({{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 3, 4, 0x80}}),
       -1, 6, 0, 0},
      {"read in place: an IDR_W_RADL is not checked",
       {0, 0, 0, 1, 0x26, 0x01, 0, 0, 3, 4, 0x80},
       1,
       1,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H265Tool tool;
    const Info i = GetInfo(tool, c.data);
    EXPECT_EQ(i.result, c.result);
    EXPECT_EQ(i.v.frameType, c.type);
    EXPECT_EQ(i.v.width, c.width);
    EXPECT_EQ(i.v.height, c.height);
  }
}

TEST(H265ToolSps, ChromaFormatsAndConformanceWindow) {
  // Each offset of 1 is scaled by the chroma subsampling. In 4:2:0 both directions scale by 2, so
  // 176 - 2 * (1 + 1) = 172 and 144 - 4 = 140; 4:2:2 scales the width alone.
  struct Case {
    const char* name;
    uint64_t chroma;
    bool planes;
    DWORD width, height;  // after a window of 1 on every side
  } cases[] = {
      {"monochrome", 0, false, 174, 142},
      {"4:2:0", 1, false, 172, 140},
      {"4:2:2", 2, false, 172, 142},
      {"4:4:4", 3, false, 174, 142},
      {"4:4:4 separate planes", 3, true, 174, 142},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sps s;
    s.chroma = c.chroma;
    s.separatePlanes = c.planes;
    s.window = true;
    s.left = s.right = s.top = s.bottom = 1;
    H265Tool tool;
    const Info i = GetInfo(tool, s.Nal());
    EXPECT_EQ(i.result, 1);
    EXPECT_EQ(i.v.width, c.width);
    EXPECT_EQ(i.v.height, c.height);
    // The context keeps the coded value: separate planes leave it at 3.
    EXPECT_EQ(tool.m_pContext->picture.chroma_format_idc, c.chroma);
  }
}

TEST(H265ToolSps, IgnoredParameterSets) {
  // Starts from the default SPS, so a row states just what differs.
  auto with = [](auto change) {
    Sps s;
    change(s);
    return s;
  };
  // The rows sit on both sides of each limit: ids end at 31, and width and height at 16384. A
  // right offset of 87 leaves 176 - 174 = 2 pixels, while 44 on both sides removes all 176 and the
  // set is ignored.
  struct Case {
    const char* name;
    Sps sps;
    bool used;
    DWORD width, height;
  } cases[] = {
      {"id 31", with([](Sps& s) { s.id = 31; }), true, 176, 144},
      {"id 32", with([](Sps& s) { s.id = 32; }), false, 0, 0},
      {"id 1000", with([](Sps& s) { s.id = 1000; }), false, 0, 0},
      {"sub-layers with profile and level", with([](Sps& s) {
         s.subLayers = {{true, true}, {false, true}, {true, false}};
       }),
       true, 176, 144},
      {"seven sub-layers", with([](Sps& s) {
         s.subLayers.assign(7, SubLayer{true, true});
       }),
       true, 176, 144},
      {"width 0", with([](Sps& s) { s.width = 0; }), false, 0, 0},
      {"16384 wide", with([](Sps& s) { s.width = 16384; }), true, 16384, 144},
      {"16385 wide", with([](Sps& s) { s.width = 16385; }), false, 0, 0},
      {"16385 high", with([](Sps& s) { s.height = 16385; }), false, 0, 0},
      {"window leaves 2 pixels", with([](Sps& s) {
         s.window = true;
         s.right = 87;
       }),
       true, 2, 144},
      {"window covers the width", with([](Sps& s) {
         s.window = true;
         s.left = 44;
         s.right = 44;
       }),
       false, 0, 0},
      {"window covers the height", with([](Sps& s) {
         s.window = true;
         s.bottom = 72;
       }),
       false, 0, 0},
      {"33 leading zeros", with([](Sps& s) { s.zerosAtWidth = 33; }), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H265Tool tool;
    // The refused sets with the default id 0 would land in this slot, so the odd width shows
    // whether anything was written over it.
    tool.m_pContext->sps[0].pic_width_in_luma_samples = 4321;  // a slot in use
    const Info i = GetInfo(tool, Concat({c.sps.Nal(), Unit(19)}));
    // A refused SPS doesn't fail the call: the scan goes on to the IDR slice behind it.
    EXPECT_EQ(i.result, 1);
    // The unit is an SPS whatever its content: the frame type says so.
    EXPECT_EQ(i.v.frameType, 10u);
    EXPECT_EQ(i.v.width, c.width);
    EXPECT_EQ(i.v.height, c.height);
    if (!c.used) {
      EXPECT_EQ(tool.m_pContext->pCurrSps, &tool.m_pContext->sps[0]);
      EXPECT_EQ(tool.m_pContext->sps[0].pic_width_in_luma_samples, 4321u);
    } else {
      EXPECT_EQ(tool.m_pContext->pCurrSps, &tool.m_pContext->sps[c.sps.id]);
      EXPECT_EQ(tool.m_pContext->pCurrSps->ptl.general_level_idc, 90u);
      // A sub-layer whose flag is clear must read 0, not its neighbour's value: the second entry
      // {false, true} gives profile 0 and level 60.
      for (size_t k = 0; k < c.sps.subLayers.size(); ++k) {
        EXPECT_EQ(tool.m_pContext->pCurrSps->ptl.sub_layer_level_idc[k],
                  c.sps.subLayers[k].level ? 60u : 0u);
        EXPECT_EQ(tool.m_pContext->pCurrSps->ptl.sub_layer_profile_idc[k],
                  c.sps.subLayers[k].profile ? 1u : 0u);
      }
    }
  }
}

TEST(H265ToolSps, X265ParameterSets) {
  H265Tool tool;
  const Info i = GetInfo(tool, ReadFixture("h265_1080p_params.h265"));
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.v.width, 1920u);
  EXPECT_EQ(i.v.height, 1080u);
  EXPECT_EQ(i.v.frameType, 8u);
  // The tool still holds the 1080p set here, so 160 x 120 shows that each stream's own SPS takes
  // over.
  for (const char* f :
       {"h265_main.h265", "h265_radl.h265", "h265_closed_gop.h265", "h265_cra.h265"}) {
    SCOPED_TRACE(f);
    const Info s = GetInfo(tool, ReadFixture(f));
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.v.width, 160u);
    EXPECT_EQ(s.v.height, 120u);
    EXPECT_EQ(s.v.frameType, 10u);
  }
}

// Every IRAP picture x265 codes is a key frame, with or without its
// parameter sets in front.
TEST(H265ToolInfo, X265KeyFramesAreKeyFrames) {
  struct Case {
    const char* file;
    int irapType;
    int count;
  } cases[] = {{"h265_main.h265", 20, 1}, {"h265_radl.h265", 19, 1}, {"h265_cra.h265", 21, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes stream = ReadFixture(c.file);
    int found = 0;
    int frames = 0;
    for (size_t p = 0; p + 4 < stream.size(); ++p) {
      // A four-byte start code matches too, one byte later, at its last three bytes.
      if (stream[p] != 0 || stream[p + 1] != 0 || stream[p + 2] != 1) continue;
      const int type = (stream[p + 3] >> 1) & 63;
      if (type >= 32) continue;
      H265Tool tool;
      // The input starts at this slice and runs to the end of the stream, so later pictures follow
      // it. The answer must describe the first slice: a plain picture ahead of a CRA is still no
      // key frame.
      const Info i = GetInfo(tool, Bytes(stream.begin() + static_cast<long>(p), stream.end()));
      ASSERT_EQ(i.result, 1);
      const bool key = IsKeyFrame(kCodecH265, static_cast<BYTE>(i.v.frameType));
      EXPECT_EQ(key, type >= 16 && type <= 21) << "type " << type;
      if (type == c.irapType) ++found;
      ++frames;
    }
    EXPECT_EQ(found, c.count);
    // Keeps the test from passing on a scan that found no slices.
    EXPECT_EQ(frames, 5);
  }
}

// Before: these notices went to the standard output, which is the host's.
TEST(H265ToolInfo, ReservedUnitNoticesGoToTheTrace) {
  TraceCapture trace;
  H265Tool tool;
  testing::internal::CaptureStdout();
  // Types 10 and 22 are reserved slice types, 41 is reserved outside the slices, 48 and 63 are
  // unspecified. None of them stops the scan, so the TRAIL_R at the end still sets type 2.
  const Info i =
      GetInfo(tool, Concat({Unit(10), Unit(22), Unit(41), Unit(48), Unit(63), kPps, Unit(1)}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.v.frameType, 2u);
  EXPECT_EQ(out, "");
  const std::string text = trace.Text();
  auto count = [&](const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Note: found reserved VCL NAL unit.\n"), 2);
  EXPECT_EQ(count("Note: found reserved NAL unit.\n"), 1);
  EXPECT_EQ(count("Note: found unspecified NAL unit.\n"), 2);
}

TEST(H265NalToRbsp, EmulationPreventionRules) {
  // A 0x03 after two zeros is dropped and the zero count starts again, so 00 00 03 00 00 03 03
  // loses two bytes and keeps the last 03 as data.
  struct Case {
    const char* name;
    Bytes in;
    INT capacity;
    INT result;
    Bytes out;
  } cases[] = {
      {"plain", {1, 2, 3}, 8, 3, {1, 2, 3}},
      {"00 00 03 01", {0, 0, 3, 1}, 8, 3, {0, 0, 1}},
      {"00 00 03 00 00 03 03", {0, 0, 3, 0, 0, 3, 3}, 8, 5, {0, 0, 0, 0, 3}},
      {"a 0x03 last ends the copy", {5, 0, 0, 3}, 8, 3, {5, 0, 0}},
      {"00 00 03 04", {0, 0, 3, 4}, 8, -1, {}},
      {"0x03 after one zero stays", {0, 3, 4}, 8, 3, {0, 3, 4}},
      {"exactly the capacity", {1, 2, 3}, 3, 3, {1, 2, 3}},
      {"over the capacity", {1, 2, 3}, 2, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized to the capacity, so a write past it shows under ASan.
    Bytes dst(static_cast<size_t>(c.capacity));
    INT end = static_cast<INT>(c.in.size());
    INT cap = c.capacity;
    const INT r = H265NalToRbsp(c.in.data(), 0, &end, dst.data(), &cap);
    EXPECT_EQ(r, c.result);
    if (r >= 0) {
      EXPECT_EQ(Bytes(dst.begin(), dst.begin() + r), c.out);
      // The capacity goes in by pointer and comes back as the number of bytes written, so it must
      // be set again before each call.
      EXPECT_EQ(cap, r);
    }
  }
}

TEST(H265FindStartCode, BytesFromTheUnitToTheEnd) {
  INT nal = 0, code = 0;
  const Bytes four = {9, 0, 0, 0, 1, 0x26, 0x01, 0xAF};
  // The unit starts at 5, behind the start code at 1 to 4, which leaves 8 - 5 = 3 bytes. The last
  // argument receives 1 for a four-byte start code and 0 for a three-byte one.
  EXPECT_EQ(H265FindStartCode(four.data(), 8, &nal, &code), 3);
  EXPECT_EQ(nal, 5);
  EXPECT_EQ(code, 1);
  const Bytes three = {0, 0, 1, 0x26, 0x01};
  EXPECT_EQ(H265FindStartCode(three.data(), 5, &nal, &code), 2);
  EXPECT_EQ(code, 0);
  const Bytes late = {9, 9, 0, 0, 1, 0x26};
  // The start code leaves a single byte, less than the two-byte NAL header, and the result is 0.
  // The array before it leaves exactly two and is accepted.
  EXPECT_EQ(H265FindStartCode(late.data(), 6, &nal, &code), 0);
}
