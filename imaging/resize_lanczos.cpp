/*
 * Resamples 8-bit pixels in two passes: across each needed source row into a buffer of floats,
 * then down six such buffers into one destination row. The two Resize entry points wrap a
 * horizontal and a vertical kernel in lambdas and hand them to LanczosRows, which walks the
 * destination rows and decides which source rows to resample. Rounding and clamping wait for the
 * vertical pass, so the buffers carry fractions and values outside 0..255. The buffers are filled
 * before they are read, so their contents on entry do not matter.
 */
#include <algorithm>

#include "imaging/resize_internal.h"

namespace {

// The six taps of one destination pixel, summed left to right in double:
// the order fixes the last bit of the float that is kept.
template <int N>
inline void Taps6(const uint8_t* src, const ptrdiff_t* t, const float* w, float* out) {
  const double w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4], w5 = w[5];
  for (int c = 0; c < N; ++c) {
    double s = w0 * src[t[0] + c];
    s += w1 * src[t[1] + c];
    s += w2 * src[t[2] + c];
    s += w3 * src[t[3] + c];
    s += w4 * src[t[4] + c];
    s += w5 * src[t[5] + c];
    out[c] = static_cast<float>(s);
  }
}

// Columns come in three runs, since the offsets never decrease: those with a
// tap left of the image, the interior without any test per tap, and those
// with a tap right of it. An edge column clamps each tap on both sides, so
// even a region one column wide stays inside the image.
template <int N>
void HorzRow(const uint8_t* src, ptrdiff_t ps, const ptrdiff_t* colOffsets, const float* colWeights,
             float* out, int32_t dstWidth, int32_t roiX, int32_t availCols) {
  // Both bounds are sample offsets from the region's column 0, so first is zero or negative. With
  // roiX = 2, availCols = 10 and ps = 3 they are -6 and 27. Clamping whole pixel offsets keeps the
  // channel order, as Taps6 adds the channel afterwards.
  const ptrdiff_t first = -static_cast<ptrdiff_t>(roiX) * ps;
  const ptrdiff_t last = (static_cast<ptrdiff_t>(availCols) - 1) * ps;
  auto edge = [&](int32_t x) {
    ptrdiff_t t[6];
    for (int j = 0; j < 6; ++j) t[j] = std::clamp(colOffsets[x] + (j - 2) * ps, first, last);
    Taps6<N>(src, t, colWeights + 6 * static_cast<ptrdiff_t>(x),
             out + N * static_cast<ptrdiff_t>(x));
  };
  int32_t x = 0;
  // In a narrow image a column can overrun both sides. With four columns, roiX = 0 and ps = 1,
  // offset 1 has taps at -1 and 4; it is taken here and edge clamps both.
  for (; x < dstWidth && colOffsets[x] - 2 * ps < first; ++x) edge(x);
  for (; x < dstWidth && colOffsets[x] + 3 * ps <= last; ++x) {
    const ptrdiff_t o = colOffsets[x];
    const ptrdiff_t t[6] = {o - 2 * ps, o - ps, o, o + ps, o + 2 * ps, o + 3 * ps};
    Taps6<N>(src, t, colWeights + 6 * static_cast<ptrdiff_t>(x),
             out + N * static_cast<ptrdiff_t>(x));
  }
  for (; x < dstWidth; ++x) edge(x);
}

// The sum can leave 0..255 because some Lanczos weights are negative, so the range is tested
// before the cast, which is undefined for a double that does not fit. 99.5 gives 100, -3 gives 0.
inline uint8_t Saturate(double v) {
  v += 0.5000001;
  if (v >= 255.0) return 255;
  if (v <= 0.0) return 0;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

inline double Vert6(const double* w, const float* const* r, ptrdiff_t i) {
  double v = r[0][i] * w[0];
  v += r[1][i] * w[1];
  v += r[2][i] * w[2];
  v += r[3][i] * w[3];
  v += r[4][i] * w[4];
  v += r[5][i] * w[5];
  return v;
}

// Six buffers in the roles R0 .. R5 hold source rows iy - 2 .. iy + 3, each
// clamped to the image; tag[k] is the clamped row that R(k) holds. An
// advance of d < 6 rows rotates the roles by d and fills the d new bottom
// roles; a clamped row equal to its upper neighbour is copied, not
// resampled again. Rows are found by index times step, never by dividing an
// offset by the step.
template <class Horz, class Vert>
void LanczosRows(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                 int32_t dstHeight, const ptrdiff_t* rowIndex, const float* rowWeights,
                 float* const bufs[6], int32_t roiY, int32_t availRows, int32_t vertEnlarge,
                 int32_t rowWords, Horz horz, Vert vert) {
  // Without a destination row there is no rowIndex[0] to start from.
  if (dstHeight < 1) return;
  float* r[6];
  ptrdiff_t tag[6];
  // Only this local array of pointers is permuted later; the caller's bufs keep their order.
  std::copy(bufs, bufs + 6, r);
  const ptrdiff_t top = -static_cast<ptrdiff_t>(roiY);
  const ptrdiff_t bottom = static_cast<ptrdiff_t>(availRows) - 1;
  // Roles must be loaded in ascending k, because the test reads tag[k - 1]. At iy = 0 in an image
  // whose top row is 0, with at least four rows, the roles hold rows 0, 0, 0, 1, 2, 3: two copies
  // and four resamplings.
  auto load = [&](int k, ptrdiff_t iy) {
    const ptrdiff_t j = std::clamp(iy - 2 + k, top, bottom);
    if (k > 0 && tag[k - 1] == j) {
      CopyWords32(r[k - 1], r[k], rowWords);
    } else {
      horz(pSrc + j * static_cast<ptrdiff_t>(srcStep), r[k]);
    }
    tag[k] = j;
  };
  // The buffers pushed out at the top become the bottom roles, whose tags stay stale until load
  // sets them. The kept tags remain right, since role k at the new row wants the same clamped row
  // as role k + d did at the old one.
  auto rotate = [&](int d) {
    float* moved[6];
    for (int k = 0; k < 6; ++k) moved[k] = r[(k + d) % 6];
    std::copy(moved, moved + 6, r);
    for (int k = 0; k + d < 6; ++k) tag[k] = tag[k + d];
  };
  ptrdiff_t last = rowIndex[0];
  for (int k = 0; k < 6; ++k) load(k, last);
  uint8_t* d = pDst;
  for (int32_t y = 0; y < dstHeight; ++y, d += dstStep) {
    const ptrdiff_t iy = rowIndex[y];
    // Destination rows that share a source row differ only in their weights, so the buffers are
    // used again as they are.
    if (iy != last) {
      const ptrdiff_t moved = iy - last;
      // The general branch below would do the same for an advance of one, so vertEnlarge does not
      // alter the output.
      if (vertEnlarge != 0 && moved == 1) {
        rotate(1);  // enlarging moves one row at a time
        load(5, iy);
      } else if (moved > 0 && moved < 6) {
        // From iy = 10 to 13, rows 11 to 13 move up to roles 0 to 2 and rows 14 to 16 are loaded
        // into roles 3 to 5.
        rotate(static_cast<int>(moved));
        for (int k = 6 - static_cast<int>(moved); k < 6; ++k) load(k, iy);
      } else {
        // A step back, or an advance of six or more, keeps nothing.
        for (int k = 0; k < 6; ++k) load(k, iy);
      }
      last = iy;
    }
    vert(d, rowWeights + 6 * static_cast<ptrdiff_t>(y), r);
  }
}

}  // namespace

void LanczosHorzU8C1(const uint8_t* src, const ptrdiff_t* colOffsets, const float* colWeights,
                     float* out, int32_t dstWidth, int32_t roiX, int32_t availCols) {
  HorzRow<1>(src, 1, colOffsets, colWeights, out, dstWidth, roiX, availCols);
}

// The stride applies to the source only: out is packed with three floats per pixel, even when
// pixelStride is 4.
void LanczosHorzU8C3(const uint8_t* src, int32_t pixelStride, const ptrdiff_t* colOffsets,
                     const float* colWeights, float* out, int32_t dstWidth, int32_t roiX,
                     int32_t availCols) {
  HorzRow<3>(src, pixelStride, colOffsets, colWeights, out, dstWidth, roiX, availCols);
}

void LanczosHorzU8C4(const uint8_t* src, const ptrdiff_t* colOffsets, const float* colWeights,
                     float* out, int32_t dstWidth, int32_t roiX, int32_t availCols) {
  HorzRow<4>(src, 4, colOffsets, colWeights, out, dstWidth, roiX, availCols);
}

// count is in samples, not pixels, so one loop serves any packed channel count.
void LanczosVertU8(uint8_t* dst, ptrdiff_t count, const float* weights, const float* r0,
                   const float* r1, const float* r2, const float* r3, const float* r4,
                   const float* r5) {
  const double w[6] = {weights[0], weights[1], weights[2], weights[3], weights[4], weights[5]};
  const float* const r[6] = {r0, r1, r2, r3, r4, r5};
  for (ptrdiff_t i = 0; i < count; ++i) dst[i] = Saturate(Vert6(w, r, i));
}

void LanczosVertU8AC4(uint8_t* dst, ptrdiff_t pixels, const float* weights, const float* r0,
                      const float* r1, const float* r2, const float* r3, const float* r4,
                      const float* r5) {
  const double w[6] = {weights[0], weights[1], weights[2], weights[3], weights[4], weights[5]};
  const float* const r[6] = {r0, r1, r2, r3, r4, r5};
  // The float rows advance by three and the destination by four: pixel 2 reads floats 6 to 8,
  // writes bytes 8 to 10 and leaves byte 11 alone.
  for (ptrdiff_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) dst[4 * p + c] = Saturate(Vert6(w, r, 3 * p + c));
}

void ResizeLanczosU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                       int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                       const ptrdiff_t* colOffsets, const float* rowWeights,
                       const float* colWeights, float* buf0, float* buf1, float* buf2, float* buf3,
                       float* buf4, float* buf5, int32_t roiX, int32_t roiY, int32_t availCols,
                       int32_t availRows, int32_t vertEnlarge, int32_t /*channels*/,
                       int32_t /*channelsUsed*/) {
  float* const bufs[6] = {buf0, buf1, buf2, buf3, buf4, buf5};
  // The second half of rowOffsets is passed, since LanczosRows works with row indices and not
  // offsets.
  LanczosRows(
      pSrc, pDst, srcStep, dstStep, dstHeight, rowOffsets + dstHeight, rowWeights, bufs, roiY,
      availRows, vertEnlarge, dstWidth,
      [=](const uint8_t* row, float* out) {
        LanczosHorzU8C1(row, colOffsets, colWeights, out, dstWidth, roiX, availCols);
      },
      [=](uint8_t* d, const float* w, float* const* r) {
        LanczosVertU8(d, dstWidth, w, r[0], r[1], r[2], r[3], r[4], r[5]);
      });
}

void ResizeLanczosU8Cn(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                       int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                       const ptrdiff_t* colOffsets, const float* rowWeights,
                       const float* colWeights, float* buf0, float* buf1, float* buf2, float* buf3,
                       float* buf4, float* buf5, int32_t roiX, int32_t roiY, int32_t availCols,
                       int32_t availRows, int32_t vertEnlarge, int32_t channels,
                       int32_t channelsUsed) {
  float* const bufs[6] = {buf0, buf1, buf2, buf3, buf4, buf5};
  // Values per buffered row, which is also the number of 32-bit words to copy when a clamped row
  // repeats.
  const ptrdiff_t count = static_cast<ptrdiff_t>(dstWidth) * channelsUsed;
  auto vert = [=](uint8_t* d, const float* w, float* const* r) {
    if (channels == channelsUsed) {
      LanczosVertU8(d, count, w, r[0], r[1], r[2], r[3], r[4], r[5]);
    } else {
      LanczosVertU8AC4(d, dstWidth, w, r[0], r[1], r[2], r[3], r[4], r[5]);
    }
  };
  const ptrdiff_t* rowIndex = rowOffsets + dstHeight;
  const int32_t words = static_cast<int32_t>(count);
  if (channelsUsed == 3) {
    LanczosRows(
        pSrc, pDst, srcStep, dstStep, dstHeight, rowIndex, rowWeights, bufs, roiY, availRows,
        vertEnlarge, words,
        [=](const uint8_t* row, float* out) {
          LanczosHorzU8C3(row, channels, colOffsets, colWeights, out, dstWidth, roiX, availCols);
        },
        vert);
  } else {
    // This branch relies on channelsUsed being 4: the horizontal pass writes four floats per
    // pixel, while the copy and the vertical pass cover channelsUsed per pixel.
    LanczosRows(
        pSrc, pDst, srcStep, dstStep, dstHeight, rowIndex, rowWeights, bufs, roiY, availRows,
        vertEnlarge, words,
        [=](const uint8_t* row, float* out) {
          LanczosHorzU8C4(row, colOffsets, colWeights, out, dstWidth, roiX, availCols);
        },
        vert);
  }
}
