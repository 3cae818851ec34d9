// H.264 and H.265 picture decoder of the sibling library, over libavcodec's
// h264 and hevc decoders and libswscale.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "siblings/color_space.h"

// Pictures above this many pixels are refused by libavcodec before it
// allocates reference frames for them: the image buffer's 31,104,000 bytes at
// 1.5 bytes per pixel.
constexpr int64_t kH26xMaxPixels = 20736000;

// Added to the level of every libavcodec message of a decoder, so that even
// AV_LOG_FATAL (8) lands above AV_LOG_TRACE (56) and nothing reaches the
// host's standard error. FFmpeg keeps only the low 8 bits of a level, so the
// sum must stay below 256 for the highest level, TRACE.
constexpr int kH26xLogLevelOffset = 64;

// The engine writes `state` and `channel` by name, at fixed offsets, so the
// object is standard layout and every data member is public.
// One handle is used by one thread at a time (the compose thread may clear
// `state` meanwhile); handles run concurrently.
class CH264Decoder {
 public:
  struct Impl;

  // codec 0 H.264, 1 H.265. Makes a decoder when *handle is null and returns
  // 1; a live handle is kept (1). 0 for a null handle pointer, an unknown
  // codec or a failure (*handle stays null).
  static int32_t Create(void** handle, int32_t codec);
  // Frees the decoder (held pictures are dropped) and nulls *handle (1); 0
  // when there is none.
  static int32_t Delete(void** handle);

  // Decodes one Annex-B access unit and writes its picture into output in
  // colour space cs (see color_space.h).
  // 1: a picture was written, *w and *h hold its size. 0: nothing written:
  // a refused call (null pointer, length 0, unknown cs), a unit that gives
  // no picture yet (parameter sets, reordering, waiting for a key frame), or
  // a picture whose layout exceeds outCapacity bytes (its size is still
  // reported; the unit is decoded all the same, so the stream stays in step).
  // -1: decode error. Flag bits 0-3 are accepted and ignored.
  int32_t ZUL_Decoder(_COLOR_SPACE cs, const uint8_t* input, uint32_t length, uint8_t* output,
                      uint16_t* w, uint16_t* h, uint8_t flags, uint32_t outCapacity);

  Impl* m_pImpl;
  uint8_t m_baReserved[16 - sizeof(Impl*)];
  // 1 = in step (set by Create). The engine clears it after a negative result
  // and while video is off; the next decode then flushes the decoder and
  // gives 0 until a key frame arrives.
  std::atomic<uint8_t> state;
  // Channel number, used in traces only.
  uint32_t channel;

 private:
  CH264Decoder();
  ~CH264Decoder();
  CH264Decoder(const CH264Decoder&) = delete;
  CH264Decoder& operator=(const CH264Decoder&) = delete;

  int32_t WritePicture(_COLOR_SPACE cs, uint8_t* output, uint16_t* w, uint16_t* h,
                       uint32_t outCapacity);
};

static_assert(std::is_standard_layout<CH264Decoder>::value, "engine writes fields by offset");
static_assert(offsetof(CH264Decoder, state) == 16, "state at byte 16");
static_assert(offsetof(CH264Decoder, channel) == 20, "channel at byte 20");
static_assert(sizeof(std::atomic<uint8_t>) == 1, "state is one byte");
