// CH264Decoder (H.264 and H.265) against ffmpeg's decode of the same
// streams: every picture's planes, the last picture in each colour space,
// refusals, damaged units, the key-frame wait and concurrent handles.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "siblings/h264_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

#include "live/stream/frame_types.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"
#include "tests/siblings/decoder_test_util.h"

using namespace dectest;

namespace {

// Decodes stored H.264 and H.265 fixtures with CH264Decoder and compares the pictures with stored
// references. Load turns a row of kStreams into access units, hashes and a last picture; Decoder
// owns one handle and passes one unit per call into a CanaryBuffer, which shows writes past the
// capacity. I420 output is checked by hash where the source is already 8-bit 4:2:0, converted
// output by a difference of at most 1. The decoder's `state` ties the error tests together: once
// it is cleared, pictures resume only at a key frame, which KeyUnits locates.
constexpr int32_t kH264 = 0;
// These values are also an index: the output test picks its oversized fixture with big[c->codec],
// so H.264 has to stay 0 and H.265 has to stay 1.
constexpr int32_t kH265 = 1;

// The name is the stem of the fixture files: Load adds .h264 or .h265, .framemd5, .last.bgr24 and
// .last.yuv420p to it. The size is what the decoder must report for each picture.
struct StreamCase {
  const char* name;
  int32_t codec;
  uint16_t w;
  uint16_t h;
  // Load also reads no last-picture files for such a stream, because the tests never drain the
  // pictures still held after the last unit.
  bool bFrames;   // reorder depth 2
  bool plain420;  // 8-bit 4:2:0: I420 output equals the decoder's own planes
};

// The 65 x 49 row is the one with odd sides, where halving for chroma leaves a remainder. The 80 x
// 64 row differs in size from the others so that it can follow a 64 x 48 stream in one decoder.
const StreamCase kStreams[] = {
    {"h264_baseline", kH264, 64, 48, false, true}, {"h264_bf2", kH264, 64, 48, true, true},
    {"h264_422", kH264, 64, 48, false, false},     {"h264_444", kH264, 64, 48, false, false},
    {"h264_420p10", kH264, 64, 48, false, false},  {"h264_420j", kH264, 64, 48, false, true},
    {"h264_bt709", kH264, 64, 48, false, true},    {"h264_odd_444", kH264, 65, 49, false, false},
    {"h265_main", kH265, 64, 48, false, true},     {"h265_main10", kH265, 64, 48, false, false},
    {"h264_80x64", kH264, 80, 64, false, true},
};

const _COLOR_SPACE kSpaces[] = {COLOR_SPACE_BGR24, COLOR_SPACE_BGRA32, COLOR_SPACE_I420};

// The reference points into the static table, so callers may keep it for the whole test.
const StreamCase& Case(const char* name) {
  for (const StreamCase& c : kStreams) {
    if (std::string(c.name) == name) return c;
  }
  // A misspelt name ends the whole test program here instead of failing one test, as there is no
  // row to return.
  abort();
}

// Units are in decoding order and hashes in display order. The same index fits both only without
// B-frames; tests of h264_bf2 count the pictures separately.
struct Stream {
  std::vector<std::vector<uint8_t>> units;
  std::vector<std::string> md5;  // every picture, display order
  // Empty for a B-frame stream, as is lastYuv, so check bFrames before comparing with either.
  std::vector<uint8_t> lastBgr;
  std::vector<uint8_t> lastYuv;  // chroma rounded up, as ffmpeg writes it
};

// Reads everything a test needs for one row. The checks are EXPECT because an ASSERT cannot be
// used in a function that returns a value; a wrong count is reported, yet the caller goes on.
Stream Load(const StreamCase& c) {
  Stream s;
  const std::string ext = c.codec == kH264 ? ".h264" : ".h265";
  s.units = SplitAccessUnits(ReadFixture(std::string(c.name) + ext),
                             c.codec == kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  s.md5 = ReadFrameMd5(std::string(c.name) + ".framemd5");
  if (!c.bFrames) {
    s.lastBgr = ReadFixture(std::string(c.name) + ".last.bgr24");
    s.lastYuv = ReadFixture(std::string(c.name) + ".last.yuv420p");
  }
  // Tests index units up to 4 and pair units[k] with md5[k], so a fixture with another number of
  // pictures would break them.
  EXPECT_EQ(s.units.size(), 5u) << c.name;
  EXPECT_EQ(s.md5.size(), 5u) << c.name;
  return s;
}

// Units the stream probes call key frames, as the engine finds them.
std::vector<size_t> KeyUnits(const Stream& s, int32_t codec) {
  std::vector<size_t> keys;
  H265Tool tool;
  for (size_t i = 0; i < s.units.size(); ++i) {
    const BYTE* p = s.units[i].data();
    const INT n = static_cast<INT>(s.units[i].size());
    // Reset for each unit, so a unit the probe leaves unclassified cannot inherit the type of the
    // one before.
    DWORD type = kFrameNone;
    if (codec == kH264) {
      H264ClassifyFrame(p, n, &type, nullptr);
      if (IsKeyFrame(kCodecH264, static_cast<BYTE>(type))) keys.push_back(i);
    } else {
      VideoFrameInfo info{};
      tool.getH265Info(p, n, &info);
      if (IsKeyFrame(kCodecH265, static_cast<BYTE>(info.frameType))) keys.push_back(i);
    }
  }
  return keys;
}

// Owns one handle for the length of a scope, so a failed ASSERT that leaves the test early still
// deletes it. Keep one Decoder per handle, since the destructor deletes it.
class Decoder {
 public:
  explicit Decoder(int32_t codec) { EXPECT_EQ(CH264Decoder::Create(&m_handle, codec), 1); }
  ~Decoder() { CH264Decoder::Delete(&m_handle); }
  CH264Decoder* operator->() { return static_cast<CH264Decoder*>(m_handle); }

  // Returns the decoder's result unchanged: 1 for a picture, 0 for none, negative for an error.
  // Refusal tests have to bypass it, because it replaces null size pointers and changes `state`.
  int32_t Decode(_COLOR_SPACE cs, const std::vector<uint8_t>& unit, CanaryBuffer& out,
                 uint16_t* w = nullptr, uint16_t* h = nullptr) {
    uint16_t dw = 0, dh = 0;
    const int32_t rc =
        (*this)->ZUL_Decoder(cs, unit.data(), static_cast<uint32_t>(unit.size()), out.data(),
                             w ? w : &dw, h ? h : &dh, 0x0F, out.capacity());
    // As the engine does: a negative result puts the decoder out of step.
    if (rc < 0) (*this)->state = 0;
    return rc;
  }

 private:
  // Has to start as null, because Create keeps a handle that is already set and still returns 1.
  void* m_handle = nullptr;
};

// Hashes only the bytes of a w x h picture, not the whole buffer. A 64 x 48 I420 picture is 3072 +
// 2 * 768 = 4608 bytes, even when the buffer has room for 80 x 64.
std::string Md5Of(CanaryBuffer& out, _COLOR_SPACE cs, uint16_t w, uint16_t h) {
  return Md5Hex(out.data(), PictureLayoutSize(cs, w, h));
}

TEST(H26xDecoder, EveryStreamInEveryColourSpaceMatchesItsReferences) {
  for (const StreamCase& c : kStreams) {
    const Stream s = Load(c);
    for (_COLOR_SPACE cs : kSpaces) {
      SCOPED_TRACE(std::string(c.name) + " cs " + std::to_string(cs));
      Decoder dec(c.codec);
      // Exactly one picture in size, so a single byte too many already lands in the canary.
      CanaryBuffer out(PictureLayoutSize(cs, c.w, c.h));
      size_t pictures = 0;
      for (size_t k = 0; k < s.units.size(); ++k) {
        uint16_t w = 0, h = 0;
        const int32_t rc = dec.Decode(cs, s.units[k], out, &w, &h);
        // With B-frames nothing comes out until the reorder depth fills.
        ASSERT_EQ(rc, c.bFrames && k < 2 ? 0 : 1) << "unit " << k;
        if (rc != 1) continue;
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        // The hashes cover the planes in the stream's own format. For 4:2:2, 4:4:4 or 10-bit
        // sources the I420 output is a conversion and cannot match them.
        if (cs == COLOR_SPACE_I420 && c.plain420) {
          EXPECT_EQ(Md5Of(out, cs, w, h), s.md5[pictures]) << "picture " << pictures;
        }
        // Counts pictures rather than units: in h264_bf2 unit 2 gives picture 0 and unit 4 gives
        // picture 2.
        ++pictures;
      }
      EXPECT_TRUE(out.CanaryIntact());
      if (c.bFrames) continue;
      const size_t pixels = size_t{c.w} * c.h;
      // The buffer still holds the picture of the last unit, which is the one the .last files
      // describe. A difference of 1 leaves room for rounding in the conversion.
      if (cs == COLOR_SPACE_I420) {
        // The reference has its chroma rounded up, so for 65 x 49 its chroma planes are 33 x 25.
        EXPECT_LE(MaxDiffI420(out.data(), s.lastYuv.data(), c.w, c.h), 1);
      } else {
        // The reference has three bytes per pixel in both cases; only the pixel step of the output
        // changes to 4 for BGRA32.
        EXPECT_LE(
            MaxDiffPacked(out.data(), cs == COLOR_SPACE_BGRA32 ? 4 : 3, s.lastBgr.data(), pixels),
            1);
      }
    }
  }
}

TEST(H26xDecoder, SizeChangeGivesTheNewSizeWithNothingStale) {
  const Stream small = Load(Case("h264_baseline"));
  const Stream large = Load(Case("h264_80x64"));
  for (_COLOR_SPACE cs : kSpaces) {
    SCOPED_TRACE(cs);
    Decoder dec(kH264);
    // Sized for the larger picture, so the same buffer serves both parts.
    CanaryBuffer out(PictureLayoutSize(cs, 80, 64));
    // Both streams go through one decoder with no clearing of `state` between them, so the decoder
    // has to notice the new size from the stream itself.
    for (int part = 0; part < 2; ++part) {
      const Stream& s = part == 0 ? small : large;
      const uint16_t ew = part == 0 ? 64 : 80;
      const uint16_t eh = part == 0 ? 48 : 64;
      for (size_t k = 0; k < s.units.size(); ++k) {
        uint16_t w = 0, h = 0;
        // Each unit has to give a picture, including the first one after the change; none may be
        // lost or still show the old size.
        ASSERT_EQ(dec.Decode(cs, s.units[k], out, &w, &h), 1) << "part " << part << " unit " << k;
        EXPECT_EQ(w, ew);
        EXPECT_EQ(h, eh);
        if (cs == COLOR_SPACE_I420) {
          EXPECT_EQ(Md5Of(out, cs, w, h), s.md5[k]);
        }
      }
    }
    EXPECT_TRUE(out.CanaryIntact());
    if (cs != COLOR_SPACE_I420) {
      // Only the large stream's last picture is left in the buffer by now, so the packed formats
      // are compared with that one alone.
      EXPECT_LE(MaxDiffPacked(out.data(), cs == COLOR_SPACE_BGRA32 ? 4 : 3, large.lastBgr.data(),
                              80 * 64),
                1);
    }
  }
}

TEST(H26xDecoder, CapacityOneByteShortGivesZeroAndTheStreamStaysInStep) {
  for (const char* name : {"h264_baseline", "h265_main"}) {
    const StreamCase& c = Case(name);
    const Stream s = Load(c);
    for (_COLOR_SPACE cs : kSpaces) {
      SCOPED_TRACE(std::string(name) + " cs " + std::to_string(cs));
      Decoder dec(c.codec);
      const uint64_t exact = PictureLayoutSize(cs, c.w, c.h);
      CanaryBuffer shortBuf(exact - 1);
      uint16_t w = 0, h = 0;
      // The refusal still reports the size, so a caller can learn how large a buffer it needs.
      EXPECT_EQ(dec.Decode(cs, s.units[0], shortBuf, &w, &h), 0);
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
      EXPECT_TRUE(shortBuf.Untouched());
      CanaryBuffer exactBuf(exact);
      // Unit 0 must have been decoded although its picture was not delivered. In h264_baseline
      // unit 1 is not a key frame, so its hash comes out right only if the decoder kept unit 0 as
      // a reference.
      ASSERT_EQ(dec.Decode(cs, s.units[1], exactBuf, &w, &h), 1);
      EXPECT_TRUE(exactBuf.CanaryIntact());
      if (cs == COLOR_SPACE_I420) {
        EXPECT_EQ(Md5Of(exactBuf, cs, w, h), s.md5[1]);
      }
    }
  }
}

TEST(H26xDecoder, RefusedCallsWriteNothingAndLaterUnitsDecode) {
  struct Refusal {
    const char* what;
    // A plain int, so that the table can hold values that name no colour space; the cast is made
    // at the call.
    int cs;
    bool nullInput, nullOutput, nullW, nullH, zeroLength;
  };
  // The first five rows each set one flag, and the last three set none and change cs instead.
  const Refusal refusals[] = {
      {"null input", 4, true, false, false, false, false},
      {"null output", 4, false, true, false, false, false},
      {"null width", 4, false, false, true, false, false},
      {"null height", 4, false, false, false, true, false},
      {"length 0", 4, false, false, false, false, true},
      {"cs 2", 2, false, false, false, false, false},
      {"cs 3", 3, false, false, false, false, false},
      {"cs 255", 255, false, false, false, false, false},
  };
  for (const char* name : {"h264_baseline", "h265_main"}) {
    const StreamCase& c = Case(name);
    const Stream s = Load(c);
    Decoder dec(c.codec);
    CanaryBuffer out(PictureLayoutSize(COLOR_SPACE_I420, c.w, c.h));
    for (size_t k = 0; k < s.units.size(); ++k) {
      for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(name) + ": " + r.what);
        // The previous round decoded a picture into this buffer, so the fill pattern has to be
        // restored before Untouched can tell anything.
        out.Reset();
        // Two different values that are not the stream's size, so a write to either one, or a
        // swap, would show.
        uint16_t w = 7, h = 9;
        const std::vector<uint8_t>& u = s.units[k];
        EXPECT_EQ(
            dec->ZUL_Decoder(static_cast<_COLOR_SPACE>(r.cs), r.nullInput ? nullptr : u.data(),
                             r.zeroLength ? 0 : static_cast<uint32_t>(u.size()),
                             r.nullOutput ? nullptr : out.data(), r.nullW ? nullptr : &w,
                             r.nullH ? nullptr : &h, 0, out.capacity()),
            0);
        EXPECT_TRUE(out.Untouched());
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
      }
      uint16_t w = 0, h = 0;
      // The same unit that was just refused eight times now has to decode to the right picture,
      // which shows that the refusals did not disturb the decoder's place in the stream.
      ASSERT_EQ(dec.Decode(COLOR_SPACE_I420, s.units[k], out, &w, &h), 1);
      EXPECT_EQ(Md5Of(out, COLOR_SPACE_I420, w, h), s.md5[k]) << name << " unit " << k;
    }
  }
}

TEST(H26xDecoder, FreshDecoderGivenAPUnitFailsThenDecodesTheKeyFrame) {
  const Stream s = Load(Case("h264_baseline"));
  const std::vector<size_t> keys = KeyUnits(s, kH264);
  // Pins the fixture's layout, on which the unit numbers below depend: 1 is not a key frame, 3 is
  // one, and 4 follows it.
  ASSERT_EQ(keys, (std::vector<size_t>{0, 3}));
  Decoder dec(kH264);
  CanaryBuffer out(PictureLayoutSize(COLOR_SPACE_I420, 64, 48));
  // The negative result makes Decode clear `state`, so the decoder is waiting for a key frame when
  // unit 3 arrives.
  EXPECT_LT(dec.Decode(COLOR_SPACE_I420, s.units[1], out), 0);
  EXPECT_TRUE(out.Untouched());
  uint16_t w = 0, h = 0;
  ASSERT_EQ(dec.Decode(COLOR_SPACE_I420, s.units[3], out, &w, &h), 1);
  EXPECT_EQ(Md5Of(out, COLOR_SPACE_I420, w, h), s.md5[3]);
  // Unit 4 is not a key frame, so this checks that decoding goes on from unit 3 and does not
  // merely deliver one picture.
  ASSERT_EQ(dec.Decode(COLOR_SPACE_I420, s.units[4], out, &w, &h), 1);
  EXPECT_EQ(Md5Of(out, COLOR_SPACE_I420, w, h), s.md5[4]);
}

// Damaged input gives -1, 0 or 1 (a cut unit may still decode), never a
// write past the capacity, and the next key frame decodes cleanly.
TEST(H26xDecoder, GarbageAndCutUnitsNeverHarmAndTheNextKeyFrameIsClean) {
  for (const char* name : {"h264_baseline", "h265_main"}) {
    const StreamCase& c = Case(name);
    const Stream s = Load(c);
    const std::vector<size_t> keys = KeyUnits(s, c.codec);
    ASSERT_EQ(keys.size(), 2u) << name;
    // A fixed seed gives the same damage on each run, so the index in a failure message can be
    // reproduced.
    std::mt19937 rng(11);
    auto noise = [&rng](size_t n) {
      std::vector<uint8_t> v(n);
      for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
      return v;
    };
    const std::vector<uint8_t>& p = s.units[1];
    std::vector<std::vector<uint8_t>> damaged;
    damaged.push_back(noise(300));
    // The multiplication comes before the division because 3 / 4 alone is 0 in integers. A unit of
    // 200 bytes would be cut to 50, 100 and 150.
    for (size_t n : {p.size() / 4, p.size() / 2, p.size() * 3 / 4}) {
      damaged.emplace_back(p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
    }
    std::vector<uint8_t> scrambled = p;
    // Changes bytes 12, 15, 18 and so on. The first 12 bytes and two of every three after them
    // stay, so the unit still looks like a real one to the parser.
    for (size_t i = 12; i < scrambled.size(); i += 3) scrambled[i] = static_cast<uint8_t>(rng());
    damaged.push_back(scrambled);
    // A start code and a slice header followed by noise.
    std::vector<uint8_t> slice = {0, 0, 0, 1};
    if (c.codec == kH264) {
      // An H.264 NAL header is one byte, with the type in the low five bits: 0x41 & 0x1F = 1, a
      // non-IDR slice. The H.265 header below takes two bytes, with the type at 0x02 >> 1 = 1.
      slice.push_back(0x41);
    } else {
      slice.push_back(0x02);
      slice.push_back(0x01);
    }
    const std::vector<uint8_t> tail = noise(400);
    slice.insert(slice.end(), tail.begin(), tail.end());
    damaged.push_back(slice);
    // The last three inputs are the degenerate ones: a start code with nothing after it, a single
    // byte, and zeros with no start code at all.
    damaged.push_back({0, 0, 1});
    damaged.push_back({0});
    damaged.push_back(std::vector<uint8_t>(100, 0));

    for (_COLOR_SPACE cs : kSpaces) {
      SCOPED_TRACE(std::string(name) + " cs " + std::to_string(cs));
      Decoder dec(c.codec);
      CanaryBuffer out(PictureLayoutSize(cs, c.w, c.h));
      // One good picture first, so the damage meets a decoder that already has references and a
      // picture size.
      ASSERT_EQ(dec.Decode(cs, s.units[0], out), 1);
      for (size_t i = 0; i < damaged.size(); ++i) {
        // One decoder takes all nine inputs in turn. After a negative result Decode clears
        // `state`, so the inputs that follow also exercise the wait for a key frame.
        const int32_t rc = dec.Decode(cs, damaged[i], out);
        EXPECT_TRUE(rc == -1 || rc == 0 || rc == 1) << "damaged " << i << ": " << rc;
        // Stops at the first overrun, since results after it would mean nothing.
        ASSERT_TRUE(out.CanaryIntact()) << "damaged " << i;
      }
      // Resumes at the second key frame, not at the unit after the damage, because units in
      // between refer to pictures the decoder may have lost.
      for (size_t k = keys[1]; k < s.units.size(); ++k) {
        uint16_t w = 0, h = 0;
        ASSERT_EQ(dec.Decode(cs, s.units[k], out, &w, &h), 1) << "unit " << k;
        if (cs == COLOR_SPACE_I420) {
          EXPECT_EQ(Md5Of(out, cs, w, h), s.md5[k]) << "unit " << k;
        }
      }
    }
  }
}

// The engine clears `state` (after an error, or while video is off): the
// decoder then drops everything until the next key frame.
TEST(H26xDecoder, ClearedStateWaitsForTheNextKeyFrame) {
  for (const char* name : {"h264_baseline", "h265_main"}) {
    SCOPED_TRACE(name);
    const StreamCase& c = Case(name);
    const Stream s = Load(c);
    const std::vector<size_t> keys = KeyUnits(s, c.codec);
    ASSERT_EQ(keys.size(), 2u);
    Decoder dec(c.codec);
    CanaryBuffer out(PictureLayoutSize(COLOR_SPACE_I420, c.w, c.h));
    ASSERT_EQ(dec.Decode(COLOR_SPACE_I420, s.units[0], out), 1);
    dec->state = 0;
    // In a stream with key units 0 and 3, these are units 1 and 2.
    for (size_t k = 1; k < keys[1]; ++k) {
      out.Reset();
      EXPECT_EQ(dec.Decode(COLOR_SPACE_I420, s.units[k], out), 0) << "unit " << k;
      EXPECT_TRUE(out.Untouched());
      // The decoder sets `state` back to 1 on the first dropped unit and yet goes on dropping, so
      // a value of 1 does not mean that the wait is over.
      EXPECT_EQ(dec->state.load(), 1);
    }
    for (size_t k = keys[1]; k < s.units.size(); ++k) {
      uint16_t w = 0, h = 0;
      ASSERT_EQ(dec.Decode(COLOR_SPACE_I420, s.units[k], out, &w, &h), 1) << "unit " << k;
      EXPECT_EQ(Md5Of(out, COLOR_SPACE_I420, w, h), s.md5[k]) << "unit " << k;
    }
  }
}

// Pictures held for reordering belong to the old position in the stream: a
// flush drops them, so a restart gives the restart's pictures.
TEST(H26xDecoder, FlushDropsHeldPictures) {
  const Stream s = Load(Case("h264_bf2"));
  Decoder dec(kH264);
  CanaryBuffer out(PictureLayoutSize(COLOR_SPACE_I420, 64, 48));
  // Five units give three pictures, which leaves two held inside the decoder when the stream ends.
  for (const std::vector<uint8_t>& u : s.units) dec.Decode(COLOR_SPACE_I420, u, out);
  dec->state = 0;
  size_t pictures = 0;
  for (size_t k = 0; k < s.units.size(); ++k) {
    const int32_t rc = dec.Decode(COLOR_SPACE_I420, s.units[k], out);
    // The first two units have to give 0 again. A held picture that survived the flush would come
    // out here, ahead of the restarted stream.
    ASSERT_EQ(rc, k < 2 ? 0 : 1) << "unit " << k;
    if (rc == 1) {
      EXPECT_EQ(Md5Of(out, COLOR_SPACE_I420, 64, 48), s.md5[pictures]) << "picture " << pictures;
      ++pictures;
    }
  }
}

// A stream can claim any size; 5120 x 4096 is above the pixel limit and is
// refused before libavcodec allocates pictures for it (and before it prints
// its own complaint on the standard error).
TEST(H26xDecoder, PictureAboveThePixelLimitIsRefused) {
  // The product is 20971520 pixels. If the limit were raised to that or more, the two large
  // fixtures would no longer test it.
  ASSERT_GT(5120 * 4096, kH26xMaxPixels);
  struct BigCase {
    const char* big;
    const char* stream;
  };
  for (const BigCase& c : {BigCase{"h264_5120x4096.h264", "h264_baseline"},
                           BigCase{"h265_5120x4096.h265", "h265_main"}}) {
    SCOPED_TRACE(c.big);
    const std::vector<uint8_t> big = ReadFixture(c.big);
    const StreamCase& sc = Case(c.stream);
    const Stream s = Load(sc);
    Decoder dec(sc.codec);
    // Only large enough for the small stream that follows, as the large one must not deliver a
    // picture.
    CanaryBuffer out(PictureLayoutSize(COLOR_SPACE_I420, 64, 48));
    uint16_t w = 0, h = 0;
    // The refusal is an error, not 0, so Decode clears `state`; the small stream then starts with
    // a key frame and gives all its pictures from the same decoder.
    EXPECT_LT(dec.Decode(COLOR_SPACE_I420, big, out, &w, &h), 0);
    EXPECT_TRUE(out.Untouched());
    for (size_t k = 0; k < s.units.size(); ++k) {
      ASSERT_EQ(dec.Decode(COLOR_SPACE_I420, s.units[k], out, &w, &h), 1) << "unit " << k;
      EXPECT_EQ(Md5Of(out, COLOR_SPACE_I420, w, h), s.md5[k]);
    }
  }
}

TEST(H26xDecoderHandle, CreateKeepsLiveHandlesAndDeleteNullsThem) {
  EXPECT_EQ(CH264Decoder::Create(nullptr, kH264), 0);
  void* handle = nullptr;
  EXPECT_EQ(CH264Decoder::Create(&handle, 2), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(CH264Decoder::Create(&handle, -1), 0);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(CH264Decoder::Create(&handle, kH264), 1);
  ASSERT_NE(handle, nullptr);
  auto* dec = static_cast<CH264Decoder*>(handle);
  // A new decoder does not start in the cleared state. That fits the fresh-decoder test, where a P
  // unit gives an error and not the 0 of a dropped unit.
  EXPECT_EQ(dec->state.load(), 1);
  void* const first = handle;
  // Another codec does not replace the live decoder, although the result is 1. To change codec,
  // call Delete first.
  EXPECT_EQ(CH264Decoder::Create(&handle, kH265), 1);
  EXPECT_EQ(handle, first);
  EXPECT_EQ(CH264Decoder::Delete(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  // The first Delete set the handle to null, so deleting twice is a harmless 0 and not a second
  // release.
  EXPECT_EQ(CH264Decoder::Delete(&handle), 0);
  EXPECT_EQ(CH264Decoder::Delete(nullptr), 0);
}

TEST(H26xDecoderHandle, H264DeletedThenH265CreatedDecodesH265) {
  const Stream h264 = Load(Case("h264_baseline"));
  const Stream h265 = Load(Case("h265_main"));
  CanaryBuffer out(PictureLayoutSize(COLOR_SPACE_I420, 64, 48));
  void* handle = nullptr;
  uint16_t w = 0, h = 0;
  ASSERT_EQ(CH264Decoder::Create(&handle, kH264), 1);
  // Takes `handle` by reference, so after Delete and Create it calls the new decoder. The Decoder
  // class does not fit here because it keeps one handle for life.
  auto decode = [&](const std::vector<uint8_t>& u) {
    return static_cast<CH264Decoder*>(handle)->ZUL_Decoder(COLOR_SPACE_I420, u.data(),
                                                           static_cast<uint32_t>(u.size()),
                                                           out.data(), &w, &h, 0, out.capacity());
  };
  // Gives the first decoder real H.264 content, so anything that outlived Delete could disturb the
  // H.265 pictures.
  ASSERT_EQ(decode(h264.units[0]), 1);
  ASSERT_EQ(CH264Decoder::Delete(&handle), 1);
  ASSERT_EQ(CH264Decoder::Create(&handle, kH265), 1);
  for (size_t k = 0; k < h265.units.size(); ++k) {
    ASSERT_EQ(decode(h265.units[k]), 1) << "unit " << k;
    EXPECT_EQ(Md5Of(out, COLOR_SPACE_I420, w, h), h265.md5[k]);
  }
  CH264Decoder::Delete(&handle);
}

// Every picture of a stream decoded in a colour space, as hashes.
std::vector<std::string> DecodeAll(const StreamCase& c, const Stream& s, _COLOR_SPACE cs,
                                   int repeats) {
  std::vector<std::string> hashes;
  Decoder dec(c.codec);
  CanaryBuffer out(PictureLayoutSize(cs, c.w, c.h));
  for (int r = 0; r < repeats; ++r) {
    for (const std::vector<uint8_t>& u : s.units) {
      uint16_t w = 0, h = 0;
      const int32_t rc = dec.Decode(cs, u, out, &w, &h);
      // A call without a picture is recorded too, so the list keeps one entry per unit. The prefix
      // cannot be mistaken for a hash, as 'r' is not a hex digit.
      hashes.push_back(rc == 1 ? Md5Of(out, cs, w, h) : "rc " + std::to_string(rc));
    }
  }
  return hashes;
}

TEST(H26xDecoderHandle, TwoHandlesOnTwoThreadsGiveTheSamePicturesAsInTurn) {
  const StreamCase& a = Case("h264_422");
  const StreamCase& b = Case("h265_main10");
  const Stream sa = Load(a);
  const Stream sb = Load(b);
  constexpr int kRepeats = 8;
  // Worked out before the threads start, so these runs have no other decoder beside them.
  const std::vector<std::string> alone[2] = {DecodeAll(a, sa, COLOR_SPACE_BGR24, kRepeats),
                                             DecodeAll(b, sb, COLOR_SPACE_I420, kRepeats)};
  std::vector<std::string> together[2];
  std::atomic<int> ready{0};
  auto run = [&](int i) {
    // Each thread reports in and then spins until the other has done so; otherwise the first could
    // finish before the second starts and nothing would overlap.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    // Each thread writes only its own element and only reads the streams, so no lock is needed;
    // the joins come before the results are read.
    together[i] = i == 0 ? DecodeAll(a, sa, COLOR_SPACE_BGR24, kRepeats)
                         : DecodeAll(b, sb, COLOR_SPACE_I420, kRepeats);
  };
  std::thread t0(run, 0);
  std::thread t1(run, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(together[0], alone[0]);
  EXPECT_EQ(together[1], alone[1]);
  for (const std::vector<std::string>& hashes : alone) {
    // Two runs that failed in the same way would compare equal, so the reference runs must also be
    // free of "rc " entries.
    EXPECT_EQ(std::count_if(hashes.begin(), hashes.end(),
                            [](const std::string& x) { return x.rfind("rc ", 0) == 0; }),
              0);
  }
}

// libavcodec and libswscale messages never reach the host's standard output
// or error, whatever the input.
TEST(H26xDecoderOutput, NothingReachesStandardOutputOrError) {
  // Fixtures are loaded before the capture starts, so that only output made during decoding is
  // caught.
  std::vector<std::pair<const StreamCase*, Stream>> streams;
  for (const StreamCase& c : kStreams) streams.emplace_back(&c, Load(c));
  const std::vector<uint8_t> big[2] = {ReadFixture("h264_5120x4096.h264"),
                                       ReadFixture("h265_5120x4096.h265")};
  std::mt19937 rng(5);
  std::vector<uint8_t> junk = {0, 0, 0, 1, 0x41};
  for (int i = 0; i < 300; ++i) junk.push_back(static_cast<uint8_t>(rng()));
  int pictures = 0;
  // No assertions run until Stop: their failure messages go to standard output and would be
  // captured along with the decoder's.
  StdCapture capture;
  for (auto& [c, s] : streams) {
    for (_COLOR_SPACE cs : kSpaces) {
      Decoder dec(c->codec);
      CanaryBuffer out(PictureLayoutSize(cs, c->w, c->h));
      // Out of order first: a P unit on a fresh decoder, then the stream.
      dec.Decode(cs, s.units[1], out);
      dec.Decode(cs, junk, out);
      dec.Decode(cs, big[c->codec], out);
      // The comparison binds tighter than +=, so this adds 1 for each picture and 0 for anything
      // else.
      for (const std::vector<uint8_t>& u : s.units) pictures += dec.Decode(cs, u, out) == 1;
      const std::vector<uint8_t>& cut = s.units[2];
      dec.Decode(cs, std::vector<uint8_t>(cut.begin(), cut.begin() + cut.size() / 2), out);
    }
  }
  const std::string text = capture.Stop();
  EXPECT_EQ(text, "");
  // Silence would prove nothing if each call had been refused, so at least one picture must have
  // come out.
  EXPECT_GT(pictures, 0);
}

// FFmpeg keeps only the low 8 bits of a message level: the offset must lift
// every level above AV_LOG_TRACE without wrapping past 255.
TEST(H26xDecoderOutput, LogLevelOffsetLiftsEveryLevelWithoutWrapping) {
  for (int level = AV_LOG_FATAL; level <= AV_LOG_TRACE; level += 8) {
    // Levels run from 8 to 56 in steps of 8, which allows offsets from 49 to 199. With 48, level 8
    // becomes 56 and is not above trace; with 200, level 56 becomes 256, whose low 8 bits are 0.
    EXPECT_GT((level + kH26xLogLevelOffset) & 0xFF, AV_LOG_TRACE) << level;
    EXPECT_EQ((level + kH26xLogLevelOffset) & 0xFF, level + kH26xLogLevelOffset) << level;
  }
  // Even with the process printing every level (the host may ask for that),
  // the decoders' own messages stay quiet.
  const Stream h264 = Load(Case("h264_baseline"));
  const Stream h265 = Load(Case("h265_main"));
  // The level belongs to the whole process, so it is put back below for the tests that run after
  // this one.
  const int saved = av_log_get_level();
  av_log_set_level(AV_LOG_TRACE);
  int pictures = 0;
  {
    StdCapture capture;
    for (int32_t codec : {kH264, kH265}) {
      const Stream& s = codec == kH264 ? h264 : h265;
      Decoder dec(codec);
      CanaryBuffer out(PictureLayoutSize(COLOR_SPACE_I420, 64, 48));
      dec.Decode(COLOR_SPACE_I420, s.units[1], out);
      for (const std::vector<uint8_t>& u : s.units) {
        pictures += dec.Decode(COLOR_SPACE_I420, u, out) == 1;
      }
    }
    const std::string text = capture.Stop();
    av_log_set_level(saved);
    EXPECT_EQ(text, "");
  }
  // Five pictures from each of the two streams; the result of the early P unit is not counted.
  EXPECT_EQ(pictures, 10);
}

}  // namespace
