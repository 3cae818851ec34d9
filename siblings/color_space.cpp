/*
 * Writes decoded pictures into a caller's buffer as tightly packed BGR24, BGRA32 or I420.
 * PictureLayoutSize gives the bytes such a picture takes, and CPictureWriter::Write fills exactly
 * that layout. Write copies planes directly where the source already fits; otherwise Convert runs
 * libswscale, either straight into the buffer or into an aligned scratch block whose rows are then
 * copied out. The writer keeps the libswscale context and the scratch block between pictures, so a
 * run of pictures of the same kind reuses both. That shared state has no lock, so one writer must
 * not be used by two threads at once.
 */
#include "siblings/color_space.h"

#include <cstring>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "support/trace.h"

namespace {

// libswscale warns (on the host's standard error) about planes or strides
// that are not 16-byte multiples, so such targets go through the scratch.
constexpr size_t kScratchAlign = 64;

// Rounds up to a multiple of 64; the mask works because 64 is a power of two. 100 gives 163 & ~63
// = 128, and 128 stays 128.
size_t AlignUp(size_t v) { return (v + kScratchAlign - 1) & ~(kScratchAlign - 1); }

// Both the start and the stride have to be multiples of 16, since only then does each row of the
// plane start on such an address.
bool Aligned16(const uint8_t* const planes[], const int strides[], int count) {
  for (int i = 0; i < count; ++i) {
    if ((reinterpret_cast<uintptr_t>(planes[i]) & 15) != 0 || (strides[i] & 15) != 0) {
      return false;
    }
  }
  return true;
}

void CopyPlane(uint8_t* dst, size_t dstStride, const uint8_t* src, int srcStride, size_t rowBytes,
               size_t rows) {
  for (size_t y = 0; y < rows; ++y) {
    // Copies rowBytes of each row and leaves out the source's padding. The row number is made
    // signed before it is multiplied, so a negative srcStride (rows stored bottom up) steps
    // backwards and does not wrap around.
    memcpy(dst + y * dstStride, src + static_cast<ptrdiff_t>(y) * srcStride, rowBytes);
  }
}

// The yuvj formats are full-range aliases that libswscale warns about; the
// range is passed explicitly instead.
AVPixelFormat PlainFormat(int format, bool* fullRange) {
  // *fullRange is written only for the yuvj formats, so the caller must set it to the stream's own
  // range beforehand.
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      *fullRange = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      *fullRange = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      *fullRange = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      *fullRange = true;
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      *fullRange = true;
      return AV_PIX_FMT_YUV411P;
    default:
      return static_cast<AVPixelFormat>(format);
  }
}

// The stream's signalled matrix; BT.601 when none (or one libswscale lacks).
int SwsMatrix(int colorspace) {
  switch (colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_ITU601;
  }
}

}  // namespace

bool IsKnownColorSpace(int32_t cs) {
  return cs == COLOR_SPACE_BGR24 || cs == COLOR_SPACE_BGRA32 || cs == COLOR_SPACE_I420;
}

// Must agree with the plane sizes in Write, which relies on the buffer having this many bytes. The
// width is widened first, because 65536 x 65536 would already overflow 32 bits.
uint64_t PictureLayoutSize(int32_t cs, uint32_t w, uint32_t h) {
  const uint64_t pixels = uint64_t{w} * h;
  switch (cs) {
    case COLOR_SPACE_BGR24:
      return pixels * 3;
    case COLOR_SPACE_BGRA32:
      return pixels * 4;
    case COLOR_SPACE_I420:
      // Chroma sizes round down: 5 x 3 gives 15 + 2 * (2 * 1) = 19 bytes.
      return pixels + 2 * (uint64_t{w / 2} * (h / 2));
    default:
      return 0;
  }
}

// The writer owns both; either may still be null, which both free functions accept.
CPictureWriter::~CPictureWriter() {
  sws_freeContext(m_pSws);
  av_free(m_pbScratch);
}

// Returns a block of at least size bytes that the writer keeps owning. It only grows, and growing
// discards the old contents and makes earlier pointers invalid.
uint8_t* CPictureWriter::Scratch(size_t size) {
  if (size > m_nScratchSize) {
    av_free(m_pbScratch);
    // Reset before the allocation, so that after a failure the next request tries again and does
    // not take the null block for a large enough one.
    m_nScratchSize = 0;
    m_pbScratch = static_cast<uint8_t*>(av_malloc(size));
    if (m_pbScratch == nullptr) {
      TracePrintf("???#%d: CPictureWriter: no scratch of %zu bytes. \n", __LINE__, size);
      return nullptr;
    }
    m_nScratchSize = size;
  }
  return m_pbScratch;
}

bool CPictureWriter::Convert(const PictureSource& src, int dstFormat, uint8_t* const dst[4],
                             const int dstStride[4]) {
  bool fullRange = src.fullRange;
  const AVPixelFormat srcFormat = PlainFormat(src.format, &fullRange);
  const int matrix = SwsMatrix(src.colorspace);
  // Holds everything the context depends on. A yuvj420p picture and a full-range yuv420p one give
  // the same key and share a context. The last element marks a stored key as valid.
  const int key[7] = {src.width, src.height, srcFormat, dstFormat, matrix, fullRange ? 1 : 0, 1};
  if (m_pSws == nullptr || memcmp(key, m_nSwsKey, sizeof key) != 0) {
    sws_freeContext(m_pSws);
    // With the mark at 0 the stored key can't equal a new one until the rebuild has succeeded and
    // copied the key in.
    m_nSwsKey[6] = 0;
    // SWS_BICUBIC is what the ffmpeg command line uses, so pictures match it.
    m_pSws = sws_getContext(src.width, src.height, srcFormat, src.width, src.height,
                            static_cast<AVPixelFormat>(dstFormat), SWS_BICUBIC, nullptr, nullptr,
                            nullptr);
    if (m_pSws == nullptr) {
      TracePrintf("???#%d: CPictureWriter: no conversion from format %d to %d (%dx%d). \n",
                  __LINE__, src.format, dstFormat, src.width, src.height);
      return false;
    }
    // Packed RGB is full range; a YUV target keeps the source's range.
    const bool dstFull = dstFormat == AV_PIX_FMT_YUV420P ? fullRange : true;
    const int* coefficients = sws_getCoefficients(matrix);
    // The same matrix serves both sides, so only the range can differ. Brightness 0 with contrast
    // and saturation 1 << 16, which is 1.0 in 16.16 fixed point, leaves the picture unadjusted.
    sws_setColorspaceDetails(m_pSws, coefficients, fullRange ? 1 : 0, coefficients, dstFull ? 1 : 0,
                             0, 1 << 16, 1 << 16);
    memcpy(m_nSwsKey, key, sizeof key);
  }
  // Passes the whole picture as one slice; source and target have the same height, so a full
  // conversion returns that number of rows.
  const int rows = sws_scale(m_pSws, src.data, src.linesize, 0, src.height, dst, dstStride);
  if (rows != src.height) {
    TracePrintf("???#%d: CPictureWriter: conversion gave %d of %d rows. \n", __LINE__, rows,
                src.height);
    return false;
  }
  return true;
}

bool CPictureWriter::Write(const PictureSource& src, int32_t cs, uint8_t* out) {
  const size_t w = static_cast<size_t>(src.width);
  const size_t h = static_cast<size_t>(src.height);
  if (cs == COLOR_SPACE_I420) {
    const size_t cw = w / 2;
    const size_t ch = h / 2;
    uint8_t* y = out;
    // The planes follow each other without gaps. For 6 x 4, U starts at 24 and V at 24 + 3 * 2 =
    // 30, and the picture ends at 36.
    uint8_t* u = out + w * h;
    uint8_t* v = u + cw * ch;
    // No conversion is needed, only removal of padding. With odd sizes the source's last chroma
    // column or row is left out.
    if (src.format == AV_PIX_FMT_YUV420P || src.format == AV_PIX_FMT_YUVJ420P) {
      CopyPlane(y, w, src.data[0], src.linesize[0], w, h);
      CopyPlane(u, cw, src.data[1], src.linesize[1], cw, ch);
      CopyPlane(v, cw, src.data[2], src.linesize[2], cw, ch);
      return true;
    }
    if (src.format == AV_PIX_FMT_GRAY8) {
      CopyPlane(y, w, src.data[0], src.linesize[0], w, h);
      // 128 is neutral chroma, so the picture stays grey. One call fills both planes because V
      // directly follows U.
      memset(u, 128, 2 * cw * ch);
      return true;
    }
    uint8_t* direct[4] = {y, u, v, nullptr};
    const int directStride[4] = {static_cast<int>(w), static_cast<int>(cw), static_cast<int>(cw),
                                 0};
    // Odd sizes can't go direct even when aligned: for a height of 5 libswscale produces 3 chroma
    // rows, while the layout has room for 2.
    if (w % 2 == 0 && h % 2 == 0 && Aligned16(direct, directStride, 3)) {
      return Convert(src, AV_PIX_FMT_YUV420P, direct, directStride);
    }
    // libswscale rounds chroma sizes up; convert aside and keep the rounded-down grid.
    const size_t sy = AlignUp(w);
    // For 101 x 51 the strides are 128 and 64 with 26 chroma rows, so the scratch takes 128 * 51 +
    // 2 * 64 * 26 = 9856 bytes. Of that chroma, 50 x 25 per plane is copied out.
    const size_t sc = AlignUp((w + 1) / 2);
    const size_t rc = (h + 1) / 2;
    uint8_t* s = Scratch(sy * h + 2 * sc * rc);
    if (s == nullptr) return false;
    uint8_t* planes[4] = {s, s + sy * h, s + sy * h + sc * rc, nullptr};
    const int strides[4] = {static_cast<int>(sy), static_cast<int>(sc), static_cast<int>(sc), 0};
    if (!Convert(src, AV_PIX_FMT_YUV420P, planes, strides)) return false;
    CopyPlane(y, w, planes[0], strides[0], w, h);
    CopyPlane(u, cw, planes[1], strides[1], cw, ch);
    CopyPlane(v, cw, planes[2], strides[2], cw, ch);
    return true;
  }

  // Values other than I420 and BGRA32 are written as BGR24, so the caller has to check the color
  // space first.
  const size_t bpp = cs == COLOR_SPACE_BGRA32 ? 4 : 3;
  const int dstFormat = bpp == 4 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
  uint8_t* direct[4] = {out, nullptr, nullptr, nullptr};
  const int directStride[4] = {static_cast<int>(w * bpp), 0, 0, 0};
  if (Aligned16(direct, directStride, 1)) {
    return Convert(src, dstFormat, direct, directStride);
  }
  // A BGR24 row of 100 pixels has 300 bytes, not a multiple of 16, so it is converted with a
  // stride of 320 and the 20 bytes of padding are dropped in the copy. At 640 pixels the row has
  // 1920 bytes and goes direct if out is aligned.
  const size_t stride = AlignUp(w * bpp);
  uint8_t* s = Scratch(stride * h);
  if (s == nullptr) return false;
  uint8_t* planes[4] = {s, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  if (!Convert(src, dstFormat, planes, strides)) return false;
  CopyPlane(out, w * bpp, s, strides[0], w * bpp, h);
  return true;
}
