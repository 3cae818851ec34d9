#include <cstring>

#include "imaging/resize_internal.h"

namespace {

// A destination row whose source row equals the previous one is a copy of the
// previous destination row, when rows do not overlap and every byte of the
// row is written by the kernel.
bool RowsApart(ptrdiff_t dstStep, ptrdiff_t rowBytes) {
  return dstStep >= rowBytes || -dstStep >= rowBytes;
}

template <class Row>
void NearestRows(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep, int32_t dstWidth,
                 int32_t dstHeight, const ptrdiff_t* rowOffsets, const ptrdiff_t* colOffsets,
                 ptrdiff_t rowBytes, Row row) {
  const ptrdiff_t step = dstStep;
  const bool copyRows = rowBytes > 0 && RowsApart(step, rowBytes);
  uint8_t* d = pDst;
  for (int32_t y = 0; y < dstHeight; ++y, d += step) {
    if (copyRows && y > 0 && rowOffsets[y] == rowOffsets[y - 1]) {
      memcpy(d, d - step, static_cast<size_t>(rowBytes));
      continue;
    }
    row(d, dstWidth, pSrc + rowOffsets[y], colOffsets);
  }
}

}  // namespace

void ResizeNearestU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep, int32_t dstWidth,
                       int32_t dstHeight, const ptrdiff_t* rowOffsets, const ptrdiff_t* colOffsets,
                       int32_t /*channels*/) {
  NearestRows(pSrc, pDst, dstStep, dstWidth, dstHeight, rowOffsets, colOffsets,
              static_cast<ptrdiff_t>(dstWidth),
              [](uint8_t* d, int32_t width, const uint8_t* s, const ptrdiff_t* cols) {
                int32_t x = 0;
                // Eight gathered bytes leave as one store.
                for (; x + 8 <= width; x += 8) {
                  const ptrdiff_t* o = cols + x;
                  uint64_t v = 0;
                  for (int k = 7; k >= 0; --k) v = (v << 8) | s[o[k]];
                  memcpy(d + x, &v, 8);
                }
                for (; x < width; ++x) d[x] = s[cols[x]];
              });
}

void ResizeNearestU8C3(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep, int32_t dstWidth,
                       int32_t dstHeight, const ptrdiff_t* rowOffsets, const ptrdiff_t* colOffsets,
                       int32_t channels) {
  const ptrdiff_t stride = channels;
  // With a stride above 3 the other samples of a pixel stay as they were, so
  // rows are never copied whole.
  const ptrdiff_t rowBytes = stride == 3 ? 3 * static_cast<ptrdiff_t>(dstWidth) : 0;
  NearestRows(pSrc, pDst, dstStep, dstWidth, dstHeight, rowOffsets, colOffsets, rowBytes,
              [stride](uint8_t* d, int32_t width, const uint8_t* s, const ptrdiff_t* cols) {
                for (int32_t x = 0; x < width; ++x) {
                  const uint8_t* q = s + cols[x];
                  uint8_t* p = d + x * stride;
                  p[0] = q[0];
                  p[1] = q[1];
                  p[2] = q[2];
                }
              });
}

void ResizeNearestU8C4(const uint8_t* pSrc, uint8_t* pDst, int32_t dstStep, int32_t dstWidth,
                       int32_t dstHeight, const ptrdiff_t* rowOffsets, const ptrdiff_t* colOffsets,
                       int32_t /*channels*/) {
  NearestRows(pSrc, pDst, dstStep, dstWidth, dstHeight, rowOffsets, colOffsets,
              4 * static_cast<ptrdiff_t>(dstWidth),
              [](uint8_t* d, int32_t width, const uint8_t* s, const ptrdiff_t* cols) {
                int32_t x = 0;
                // Two gathered pixels leave as one 8-byte store.
                for (; x + 2 <= width; x += 2) {
                  uint32_t a, b;
                  memcpy(&a, s + cols[x], 4);
                  memcpy(&b, s + cols[x + 1], 4);
                  const uint64_t v = a | static_cast<uint64_t>(b) << 32;
                  memcpy(d + 4 * static_cast<ptrdiff_t>(x), &v, 8);
                }
                for (; x < width; ++x) memcpy(d + 4 * static_cast<ptrdiff_t>(x), s + cols[x], 4);
              });
}
