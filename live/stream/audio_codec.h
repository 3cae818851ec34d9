// G.711 u-law encoder and decoder, IMA ADPCM block decoder: pure functions
// over caller buffers, no state of their own, no allocation.
#pragma once

#include <cstdint>

// The u-law code of a zero sample. Code 0x00 decodes to -32124, so a filler
// that starts from 0 would be a full-scale click; fillers start from this.
constexpr uint8_t kUlawSilence = 0xFF;

// Encodes count samples into count bytes and stores count in *outCount; with
// count below 1 it only stores count. Returns 1.
int32_t UlawEncode(const int16_t* samples, int32_t count, uint8_t* out, int32_t* outCount);

int32_t UlawDecodeSample(uint8_t code);

struct ImaAdpcmState {
  int32_t stepIndex;  // 0 to 88
  int32_t predictor;  // -32768 to 32767
};

// Decodes one 4-bit code and updates the state. Returns 0 and leaves the
// state unchanged for a code outside 0..15, a null state, or a state whose
// step index is outside 0..88.
int32_t ImaAdpcmDecodeNibble(int32_t code, ImaAdpcmState* state);

// Decodes exactly byteCount bytes into 2 * byteCount samples, low nibble of
// each byte first; the state runs on from (stepIndex, predictor) across the
// whole call. Returns 0; -1 with nothing written when stepIndex is outside
// 0..88 (a device's header byte). A count below 1 decodes nothing.
int32_t ImaAdpcmDecode(int32_t byteCount, const uint8_t* data, int16_t* out, int32_t stepIndex,
                       int32_t predictor);
