// Row kernels of the interpolating resize, shared by every build's engine.
//
// Steps, offsets and counts are in samples (bytes for 8-bit images). The
// engine builds one offset per destination row (source row index times the
// source step, relative to the region's top-left pixel) and one per
// destination column (source column index times the pixel stride; the index
// itself for one channel), plus the weights of the method. Every source
// sample that a kernel reads lies inside the source image; the kernels have
// no failure path. Horizontally filtered source rows are kept in the row
// buffers and reused by consecutive destination rows that share them.
//
// The multi-channel linear and cubic kernels need channels == channelsUsed;
// the engine passes nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/resize.h"

using NearestKernel = void (*)(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep,
                               int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                               const ptrdiff_t* colOffsets, int32_t channels);

// rowWeights: weight of the lower row per destination row; colWeights: pairs
// (left, right) per destination column; 16384 stands for 1.0.
using LinearKernel = void (*)(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                              int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                              const ptrdiff_t* colOffsets, const uint16_t* rowWeights,
                              const uint16_t* colWeights, uint16_t* buf0, uint16_t* buf1,
                              int32_t channels, int32_t channelsUsed);

// rowWeights, colWeights: the fraction t in [-1, 2] relative to the second of
// the four taps.
using CubicKernel = void (*)(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                             int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                             const ptrdiff_t* colOffsets, const float* rowWeights,
                             const float* colWeights, float* buf0, float* buf1, float* buf2,
                             float* buf3, int32_t channels, int32_t channelsUsed);

// Six normalised weights per destination row and column; taps outside the
// image are replaced by the nearest edge sample. rowOffsets holds
// 2 * dstHeight entries: the offsets, then each row's source index (counted
// from the region's top row), so that no kernel divides by a step that may
// be 0. availCols and availRows may be as small as 1.
using LanczosKernel = void (*)(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                               int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                               const ptrdiff_t* colOffsets, const float* rowWeights,
                               const float* colWeights, float* buf0, float* buf1, float* buf2,
                               float* buf3, float* buf4, float* buf5, int32_t roiX, int32_t roiY,
                               int32_t availCols, int32_t availRows, int32_t vertEnlarge,
                               int32_t channels, int32_t channelsUsed);

// Nearest neighbour: each sample copied unchanged. The three-sample kernel
// writes three samples of every pixel at the pixel stride `channels`, so a
// fourth sample keeps its value.
void ResizeNearestU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep, int32_t dstWidth,
                       int32_t dstHeight, const ptrdiff_t* rowOffsets, const ptrdiff_t* colOffsets,
                       int32_t channels);
void ResizeNearestU8C3(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep, int32_t dstWidth,
                       int32_t dstHeight, const ptrdiff_t* rowOffsets, const ptrdiff_t* colOffsets,
                       int32_t channels);
void ResizeNearestU8C4(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep, int32_t dstWidth,
                       int32_t dstHeight, const ptrdiff_t* rowOffsets, const ptrdiff_t* colOffsets,
                       int32_t channels);

// Linear: 14-bit weights, row buffers hold v * 64.
void ResizeLinearU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                      int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                      const ptrdiff_t* colOffsets, const uint16_t* rowWeights,
                      const uint16_t* colWeights, uint16_t* buf0, uint16_t* buf1, int32_t channels,
                      int32_t channelsUsed);
void ResizeLinearU8Cn(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                      int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                      const ptrdiff_t* colOffsets, const uint16_t* rowWeights,
                      const uint16_t* colWeights, uint16_t* buf0, uint16_t* buf1, int32_t channels,
                      int32_t channelsUsed);

// out[x] = (w1 * s[o + 1] + w0 * s[o] + 128) >> 8, per channel.
void LinearHorzU8C1(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                    const uint16_t* colWeights, uint16_t* out);
void LinearHorzU8C3(const uint8_t* src, int32_t dstWidth, int32_t pixelStride,
                    const ptrdiff_t* colOffsets, const uint16_t* colWeights, uint16_t* out);
void LinearHorzU8C4(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                    const uint16_t* colWeights, uint16_t* out);
// dst[i] = (lower[i] * w + upper[i] * (16384 - w) + 524288) >> 20.
void LinearVertU8(uint8_t* dst, ptrdiff_t count, uint32_t weight, const uint16_t* upper,
                  const uint16_t* lower);

// Cubic: Newton form of the cubic through the taps at -1, 0, +1, +2.
void ResizeCubicU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                     int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                     const ptrdiff_t* colOffsets, const float* rowWeights, const float* colWeights,
                     float* buf0, float* buf1, float* buf2, float* buf3, int32_t channels,
                     int32_t channelsUsed);
void ResizeCubicU8Cn(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                     int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                     const ptrdiff_t* colOffsets, const float* rowWeights, const float* colWeights,
                     float* buf0, float* buf1, float* buf2, float* buf3, int32_t channels,
                     int32_t channelsUsed);

// Unrounded, unclamped float rows.
void CubicHorzU8C1(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                   const float* colWeights, float* out);
void CubicHorzU8C3(const uint8_t* src, int32_t dstWidth, int32_t pixelStride,
                   const ptrdiff_t* colOffsets, const float* colWeights, float* out);
void CubicHorzU8C4(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                   const float* colWeights, float* out);
// Rows -1, 0, +1, +2; + 0.5000001, truncated, clamped to 0..255.
void CubicVertU8(uint8_t* dst, ptrdiff_t count, float t, const float* r0, const float* r1,
                 const float* r2, const float* r3);

// The cubic of the kernels for one set of samples, in double precision:
// u = 1 + t, q = t * u * 0.5, r = (t - 1) * q / 3 and
// ((a + r * D3) + q * D2) + u * D1 with the forward differences D1..D3.
struct CubicCoeffs {
  double u, q, r;
};
inline CubicCoeffs CubicCoeffsOf(double t) {
  const double u = 1.0 + t;
  const double q = t * u * 0.5;
  return {u, q, (t - 1.0) * q / 3.0};
}
inline double CubicValue(const CubicCoeffs& k, double a, double b, double c, double d) {
  const double d1 = b - a;
  const double d2 = (c - b) - (b - a);
  const double d3 = (b - 2.0 * c + d) - d2;
  return ((a + k.r * d3) + k.q * d2) + k.u * d1;
}

// Lanczos-3: six taps per direction, ix - 2 .. ix + 3, summed left to right
// in double. Taps outside columns -roiX .. availCols - 1 (rows -roiY ..
// availRows - 1) read the nearest edge column (row).
void ResizeLanczosU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                       int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                       const ptrdiff_t* colOffsets, const float* rowWeights,
                       const float* colWeights, float* buf0, float* buf1, float* buf2, float* buf3,
                       float* buf4, float* buf5, int32_t roiX, int32_t roiY, int32_t availCols,
                       int32_t availRows, int32_t vertEnlarge, int32_t channels,
                       int32_t channelsUsed);
void ResizeLanczosU8Cn(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                       int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                       const ptrdiff_t* colOffsets, const float* rowWeights,
                       const float* colWeights, float* buf0, float* buf1, float* buf2, float* buf3,
                       float* buf4, float* buf5, int32_t roiX, int32_t roiY, int32_t availCols,
                       int32_t availRows, int32_t vertEnlarge, int32_t channels,
                       int32_t channelsUsed);

// Unrounded, unclamped float rows; src is the region's column 0 of one row.
void LanczosHorzU8C1(const uint8_t* src, const ptrdiff_t* colOffsets, const float* colWeights,
                     float* out, int32_t dstWidth, int32_t roiX, int32_t availCols);
void LanczosHorzU8C3(const uint8_t* src, int32_t pixelStride, const ptrdiff_t* colOffsets,
                     const float* colWeights, float* out, int32_t dstWidth, int32_t roiX,
                     int32_t availCols);
void LanczosHorzU8C4(const uint8_t* src, const ptrdiff_t* colOffsets, const float* colWeights,
                     float* out, int32_t dstWidth, int32_t roiX, int32_t availCols);
// Rows -2 .. +3; + 0.5000001, truncated, clamped to 0..255.
void LanczosVertU8(uint8_t* dst, ptrdiff_t count, const float* weights, const float* r0,
                   const float* r1, const float* r2, const float* r3, const float* r4,
                   const float* r5);
// Three values per pixel into the first three samples of 4-sample pixels.
void LanczosVertU8AC4(uint8_t* dst, ptrdiff_t pixels, const float* weights, const float* r0,
                      const float* r1, const float* r2, const float* r3, const float* r4,
                      const float* r5);

// Copies count 32-bit words: kResizeNullPointer for a null pointer,
// kResizeBadSize for count < 1, else 0.
ResizeStatus CopyWords32(const void* src, void* dst, int32_t count);
// Copies bytes singly until dst is 4-byte aligned, then 32-byte blocks, then
// the tail. The blocks do not overlap. Returns dst.
void* CopyLoop(const void* src, void* dst, size_t bytes);
