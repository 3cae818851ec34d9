// Output colour spaces of the picture decoders and the step that writes a
// decoded picture into the caller's buffer in one of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct SwsContext;

// Layouts (rows top-down, no padding between rows or planes):
//   COLOR_SPACE_BGR24   B, G, R; rows of 3w bytes (login colour format 1)
//   COLOR_SPACE_BGRA32  B, G, R, A = 0xFF; rows of 4w bytes (colour format 0)
//   COLOR_SPACE_I420    Y w x h, then U, then V, each (w/2) x (h/2) rounded
//                       down: odd sizes drop the last chroma column and row
//                       (colour format 2)
// Packed outputs are full-range RGB; I420 keeps the source's range and matrix.
enum _COLOR_SPACE : int32_t {
  COLOR_SPACE_BGR24 = 0,
  COLOR_SPACE_BGRA32 = 1,
  COLOR_SPACE_I420 = 4,
};

bool IsKnownColorSpace(int32_t cs);

// Bytes the layout of a w x h picture takes; 0 for an unknown colour space.
uint64_t PictureLayoutSize(int32_t cs, uint32_t w, uint32_t h);

// A decoded picture as libavcodec describes one: planes, line sizes, an
// AVPixelFormat, an AVColorSpace and whether the samples are full range.
struct PictureSource {
  const uint8_t* data[4];
  int linesize[4];
  int format;
  int width;
  int height;
  int colorspace;
  bool fullRange;
};

// Writes pictures into caller buffers; owns a libswscale context and an
// aligned scratch, kept between calls (one per decoder handle).
class CPictureWriter {
 public:
  CPictureWriter() = default;
  ~CPictureWriter();
  CPictureWriter(const CPictureWriter&) = delete;
  CPictureWriter& operator=(const CPictureWriter&) = delete;

  // Writes src in colour space cs at out, which holds the layout size. False
  // when libswscale cannot convert the format (nothing written then).
  bool Write(const PictureSource& src, int32_t cs, uint8_t* out);

 private:
  bool Convert(const PictureSource& src, int dstFormat, uint8_t* const dst[4],
               const int dstStride[4]);
  uint8_t* Scratch(size_t size);

  SwsContext* m_pSws = nullptr;
  int m_nSwsKey[7] = {};  // width, height, source, target, matrix, range, 1 = valid
  uint8_t* m_pbScratch = nullptr;
  size_t m_nScratchSize = 0;
};
