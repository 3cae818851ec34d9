// u-law and IMA ADPCM against goldens from sox and ffmpeg (see
// fixtures/make_audio_codec_fixtures.sh) and the edge cases of the rules.
#include "live/stream/audio_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector rather than an error, so tests check the size
// before they index the result.
std::vector<uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(ZUL_SOURCE_DIR) + "/tests/live/fixtures/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Joins little-endian byte pairs: 0x34 0x12 gives 0x1234 and 0x00 0x80 gives -32768. An odd last
// byte is dropped.
std::vector<int16_t> S16(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return out;
}

TEST(Ulaw, DecodingEveryCodeMatchesSox) {
  std::vector<int16_t> sox = S16(Fixture("ulaw_decode_sox.s16"));
  ASSERT_EQ(256u, sox.size());
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(sox[c], UlawDecodeSample(static_cast<uint8_t>(c))) << "code " << c;
  }
}

TEST(Ulaw, EncodeAndDecodeEdgeCases) {
  struct Case {
    int16_t sample;
    uint8_t code;
  };
  // Samples from 32635 up share the top code 0x80, and the negative side mirrors this at 0x00.
  // -32768 has no positive counterpart in 16 bits, which makes it a case of its own. -1 falls to
  // 0x7F, the negative zero.
  const Case encode[] = {
      {0, 0xFF},     {32767, 0x80}, {-32768, 0x00}, {32635, 0x80},
      {32700, 0x80}, {-1, 0x7F},    {1, 0xFF},      {-32635, 0x00},
  };
  for (const Case& c : encode) {
    // Both start with values no case expects, so a call that failed to store its byte or its count
    // is noticed.
    uint8_t out = 0x55;
    int32_t n = -7;
    EXPECT_EQ(1, UlawEncode(&c.sample, 1, &out, &n));
    EXPECT_EQ(1, n);
    EXPECT_EQ(c.code, out) << "sample " << c.sample;
  }
  EXPECT_EQ(kUlawSilence, encode[0].code);

  const Case decode[] = {{0, 0xFF}, {0, 0x7F}, {32124, 0x80}, {-32124, 0x00}};
  for (const Case& c : decode) {
    EXPECT_EQ(c.sample, UlawDecodeSample(c.code)) << "code " << int{c.code};
  }
}

// 0x7F and 0xFF both decode to 0, and the encoder turns 0 into 0xFF, so only 0x7F cannot come
// back.
TEST(Ulaw, EncodeOfDecodeGivesTheCodeBackExceptNegativeZero) {
  for (int c = 0; c < 256; ++c) {
    int16_t sample = static_cast<int16_t>(UlawDecodeSample(static_cast<uint8_t>(c)));
    uint8_t out = 0;
    int32_t n = 0;
    UlawEncode(&sample, 1, &out, &n);
    if (c == 0x7F) {
      EXPECT_EQ(0xFF, out);  // -0 and +0 are one sample
    } else {
      EXPECT_EQ(c, out) << "code " << c;
    }
  }
}

TEST(Ulaw, EncodeWritesExactlyCountBytesAndCountBelowOneOnlyStoresIt) {
  // Exact-size heap buffers: ASan sees any byte past them.
  const int32_t count = 1000;
  std::unique_ptr<int16_t[]> samples(new int16_t[count]);
  // Runs from -30000 to 999 * 61 - 30000 = 30939, which covers both signs and stays within 16
  // bits.
  for (int32_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i * 61 - 30000);
  std::unique_ptr<uint8_t[]> out(new uint8_t[count]);
  int32_t n = 0;
  EXPECT_EQ(1, UlawEncode(samples.get(), count, out.get(), &n));
  EXPECT_EQ(count, n);
  // A long run must give the same bytes as one call per sample, so no sample may depend on its
  // neighbours.
  for (int32_t i = 0; i < count; ++i) {
    uint8_t one = 0;
    int32_t dummy = 0;
    UlawEncode(&samples[i], 1, &one, &dummy);
    ASSERT_EQ(one, out[i]) << i;
  }

  // The count is stored as given, negative ones included, and the call still returns 1. A caller
  // must not use the stored value as a size unchecked.
  for (int32_t below : {0, -1, -1000}) {
    uint8_t untouched = 0x5A;
    int32_t stored = 12345;
    EXPECT_EQ(1, UlawEncode(samples.get(), below, &untouched, &stored));
    EXPECT_EQ(below, stored);
    EXPECT_EQ(0x5A, untouched);
  }
}

TEST(ImaAdpcm, NibbleTable) {
  struct Case {
    const char* what;
    int32_t code;
    ImaAdpcmState before;
    int32_t sample;
    ImaAdpcmState after;
  };
  // States are {step index, predictor}. In the row for index 88, 15 * 24623 >> 3 = 46168, so the
  // predictor moves from -30000 to 16168, while the index 85 + 8 = 93 is held at 88. A code
  // outside 0 to 15 or an index outside 0 to 88 returns 0 and leaves the state alone; as 0 is also
  // a valid sample, it does not identify an error.
  const Case cases[] = {
      // Product form: (2k+1)*step >> 3 = 15*7 >> 3 = 13 (the bit-by-bit sum gives 11).
      {"step 7, k 7", 7, {0, 0}, 13, {8, 13}},
      {"code 8 subtracts step>>3", 8, {10, 100}, 98, {9, 98}},  // step 19
      {"code 0 adds step>>3", 0, {10, 100}, 102, {9, 102}},
      {"clamps at 32767", 7, {88, 32000}, 32767, {88, 32767}},
      {"clamps at -32768", 15, {88, -32000}, -32768, {88, -32768}},
      {"index clamps at 0", 3, {0, -5}, -5 + ((7 * 7) >> 3), {0, 1}},
      {"index clamps at 88", 7, {85, -30000}, -30000 + ((15 * 24623) >> 3), {88, 16168}},
      {"code 16", 16, {40, 1234}, 0, {40, 1234}},
      {"code -1", -1, {40, 1234}, 0, {40, 1234}},
      {"step index 89", 5, {89, 1234}, 0, {89, 1234}},
      {"step index -1", 5, {-1, 1234}, 0, {-1, 1234}},
  };
  for (const Case& c : cases) {
    ImaAdpcmState s = c.before;
    EXPECT_EQ(c.sample, ImaAdpcmDecodeNibble(c.code, &s)) << c.what;
    EXPECT_EQ(c.after.stepIndex, s.stepIndex) << c.what;
    EXPECT_EQ(c.after.predictor, s.predictor) << c.what;
  }
  EXPECT_EQ(0, ImaAdpcmDecodeNibble(7, nullptr));
}

struct AdpcmBlock {
  int32_t predictor;
  int32_t stepIndex;
  std::vector<uint8_t> data;
};

// The fixture has a 4-byte header, a little-endian signed predictor and the step index followed by
// a byte not used here, then 256 data bytes. Any other length returns an empty block, which the
// size check in the first test reports.
AdpcmBlock FfmpegBlock() {
  std::vector<uint8_t> raw = Fixture("ima_adpcm_block.bin");
  AdpcmBlock b{0, 0, {}};
  if (raw.size() != 4 + 256) return b;
  b.predictor = static_cast<int16_t>(raw[0] | (raw[1] << 8));
  b.stepIndex = raw[2];
  b.data.assign(raw.begin() + 4, raw.end());
  return b;
}

TEST(ImaAdpcm, BlockDecodesToFfmpegSamples) {
  AdpcmBlock b = FfmpegBlock();
  std::vector<int16_t> golden = S16(Fixture("ima_adpcm_block_ffmpeg.s16"));
  ASSERT_EQ(256u, b.data.size());
  ASSERT_EQ(512u, golden.size());
  std::vector<int16_t> out(512);
  // The step index comes before the predictor in this call. Each byte holds two codes, so 256
  // bytes give 512 samples.
  EXPECT_EQ(0, ImaAdpcmDecode(256, b.data.data(), out.data(), b.stepIndex, b.predictor));
  EXPECT_EQ(golden, out);
}

TEST(ImaAdpcm, OddCountDecodesExactlyItsBytes) {
  // Whole groups of 8 used to be decoded: 9 bytes read 16 and wrote 32
  // samples. Exact-size heap buffers put ASan right behind both ends.
  AdpcmBlock b = FfmpegBlock();
  std::vector<int16_t> golden = S16(Fixture("ima_adpcm_block_ffmpeg.s16"));
  ASSERT_EQ(512u, golden.size());
  for (int32_t count : {1, 7, 9, 15, 17}) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[count]);
    std::copy(b.data.begin(), b.data.begin() + count, in.get());
    std::unique_ptr<int16_t[]> out(new int16_t[2 * count]);
    EXPECT_EQ(0, ImaAdpcmDecode(count, in.get(), out.get(), b.stepIndex, b.predictor));
    // A sample depends only on the codes before it and its own, so a shorter input must yield a
    // prefix of the full result: 9 bytes give the first 18 samples.
    EXPECT_EQ(std::vector<int16_t>(golden.begin(), golden.begin() + 2 * count),
              std::vector<int16_t>(out.get(), out.get() + 2 * count))
        << count << " bytes";
  }
}

TEST(ImaAdpcm, StartIndexOutsideTheTableIsRefusedAndCountBelowOneDecodesNothing) {
  const uint8_t data[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  struct Case {
    int32_t byteCount;
    int32_t stepIndex;
    int32_t result;
  };
  // 255 is the largest index a header byte can carry. A count below 1 with a valid index returns
  // 0, the same as success.
  const Case cases[] = {{8, -1, -1}, {8, 89, -1}, {8, 255, -1}, {0, 10, 0}, {-3, 10, 0}};
  for (const Case& c : cases) {
    std::vector<int16_t> out(16, 0x5A5A);
    EXPECT_EQ(c.result, ImaAdpcmDecode(c.byteCount, data, out.data(), c.stepIndex, 0))
        << "index " << c.stepIndex << " count " << c.byteCount;
    EXPECT_EQ(std::vector<int16_t>(16, 0x5A5A), out)
        << "index " << c.stepIndex << " count " << c.byteCount;
  }
  // Both ends of the table are valid starts. The result is checked against the single-code
  // decoder, which carries its state from sample to sample as the block decoder must.
  for (int32_t edge : {0, 88}) {
    std::vector<int16_t> out(16, 0x5A5A);
    EXPECT_EQ(0, ImaAdpcmDecode(8, data, out.data(), edge, 0)) << edge;
    ImaAdpcmState s{edge, 0};
    for (int i = 0; i < 16; ++i) {
      // The low half of a byte comes first: 0x12 gives code 2, then code 1.
      int32_t code = i % 2 == 0 ? data[i / 2] & 0x0F : data[i / 2] >> 4;
      EXPECT_EQ(ImaAdpcmDecodeNibble(code, &s), out[i]) << edge << " sample " << i;
    }
  }
}

}  // namespace
