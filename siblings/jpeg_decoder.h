// JPEG picture decoder of the sibling library, over TurboJPEG.
#pragma once

#include <cstdint>

#include "siblings/color_space.h"

// One handle is used by one thread at a time; handles run concurrently.
class CJpegDecoder {
 public:
  // Makes a decoder when *handle is null and returns 1; a live handle is kept
  // (1). 0 when handle is null or the decoder cannot be made (*handle null).
  // The context is not used.
  static int32_t Create(void** handle, void* context);
  // Frees the decoder and nulls *handle (1); 0 when there is none.
  static int32_t Delete(void** handle);

  // Decodes one JPEG into output in colour space cs (see color_space.h).
  // 1: a picture was written and *w, *h hold its size. 0: nothing written
  // (null pointer, length 0, unknown cs, or a picture whose layout exceeds
  // outCapacity bytes, whose size is still reported). -1: not decodable.
  // A damaged scan still gives 1 (its rest is grey) with a trace. Flag bits
  // 0-3 are accepted and ignored.
  int32_t Decoder(_COLOR_SPACE cs, const uint8_t* input, uint32_t length, uint8_t* output,
                  uint16_t* w, uint16_t* h, uint8_t flags, uint32_t outCapacity);

 private:
  CJpegDecoder() = default;
  ~CJpegDecoder();
  CJpegDecoder(const CJpegDecoder&) = delete;
  CJpegDecoder& operator=(const CJpegDecoder&) = delete;

  int DecodePlanes(const uint8_t* input, uint32_t length, int width, int height, int subsamp,
                   uint8_t* output);
  uint8_t* Scratch(size_t size);

  void* m_hTurbo = nullptr;
  CPictureWriter m_writer;
  uint8_t* m_pbPlanes = nullptr;
  size_t m_nPlanesSize = 0;
};
