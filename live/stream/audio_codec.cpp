/*
 * Converts between 16-bit samples and u-law bytes one sample at a time, and expands IMA ADPCM
 * codes into samples. The ADPCM entry points check the caller's step index first, because
 * DecodeNibble indexes the tables without a check. From then on its clamp keeps the index valid
 * for the next code.
 */
#include "live/stream/audio_codec.h"

namespace {

constexpr int32_t kUlawBias = 132;
constexpr int32_t kUlawClip = 32767;

constexpr int32_t kImaStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr int32_t kImaIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int32_t kImaMaxIndex = 88;

// The bias puts the highest set bit at bit 7 or above, and its distance from bit 7 is the
// exponent. For 1000: m is 1132, e is 3, the mantissa is 1, and 0x31 inverted gives 0xCE.
// UlawDecodeSample turns that into 988.
uint8_t UlawEncodeOne(int32_t x) {
  int32_t m;
  int32_t mask;
  if (x < 0) {
    m = kUlawBias - x;
    mask = 0x7F;
  } else {
    m = x + kUlawBias;
    mask = 0xFF;
  }
  // Clipping after the bias is added keeps e at 7 or below, so it fits its three bits.
  if (m > kUlawClip) m = kUlawClip;
  int32_t e = 0;
  for (int32_t top = m >> 7; top > 1; top >>= 1) ++e;
  int32_t mantissa = (m >> (e + 3)) & 0x0F;
  return static_cast<uint8_t>(((e << 4) | mantissa) ^ mask);
}

// The caller has checked code and state.
int32_t DecodeNibble(int32_t code, ImaAdpcmState* s) {
  int32_t step = kImaStepTable[s->stepIndex];
  int32_t index = s->stepIndex + kImaIndexTable[code];
  s->stepIndex = index < 0 ? 0 : (index > kImaMaxIndex ? kImaMaxIndex : index);
  // The step in use is the one from before the index moved. From index 0 and predictor 0, code 7
  // gives (15 * 7) >> 3 = 13, and the index becomes 8.
  int32_t diff = ((2 * (code & 7) + 1) * step) >> 3;
  int32_t p = (code & 8) ? s->predictor - diff : s->predictor + diff;
  s->predictor = p < -32768 ? -32768 : (p > 32767 ? 32767 : p);
  return s->predictor;
}

}  // namespace

int32_t UlawEncode(const int16_t* samples, int32_t count, uint8_t* out, int32_t* outCount) {
  for (int32_t i = 0; i < count; ++i) out[i] = UlawEncodeOne(samples[i]);
  *outCount = count;
  return 1;
}

int32_t UlawDecodeSample(uint8_t code) {
  int32_t u = static_cast<uint8_t>(~code);
  // The bias added here must match the encoder's; it is taken off again below, so 0xFF decodes to
  // 0.
  int32_t t = (((u & 0x0F) << 3) + kUlawBias) << ((u >> 4) & 7);
  return (u & 0x80) ? kUlawBias - t : t - kUlawBias;
}

int32_t ImaAdpcmDecodeNibble(int32_t code, ImaAdpcmState* state) {
  if (state == nullptr || code < 0 || code > 15) return 0;
  if (state->stepIndex < 0 || state->stepIndex > kImaMaxIndex) return 0;
  return DecodeNibble(code, state);
}

int32_t ImaAdpcmDecode(int32_t byteCount, const uint8_t* data, int16_t* out, int32_t stepIndex,
                       int32_t predictor) {
  if (stepIndex < 0 || stepIndex > kImaMaxIndex) return -1;
  ImaAdpcmState state{stepIndex, predictor};
  for (int32_t i = 0; i < byteCount; ++i) {
    out[2 * i] = static_cast<int16_t>(DecodeNibble(data[i] & 0x0F, &state));
    out[2 * i + 1] = static_cast<int16_t>(DecodeNibble(data[i] >> 4, &state));
  }
  return 0;
}
