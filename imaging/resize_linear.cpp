#include <cstring>
#include <utility>

#include "imaging/resize_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline uint16_t Blend(uint32_t w0, uint32_t p0, uint32_t w1, uint32_t p1) {
  return static_cast<uint16_t>((w1 * p1 + w0 * p0 + 128) >> 8);
}

// Two row buffers in the roles upper (the destination row's source row) and
// lower (the row below it). A position that advances by one row reuses the
// old lower row as the new upper row; an unchanged position reads nothing.
// horz(rows, outs, n) resamples n rows (1 or 2) in one pass over the
// columns.
template <class Horz>
void LinearRows(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                int32_t dstHeight, const ptrdiff_t* rowOffsets, const uint16_t* rowWeights,
                uint16_t* buf0, uint16_t* buf1, ptrdiff_t count, Horz horz) {
  if (dstHeight < 1) return;
  const ptrdiff_t ss = srcStep;
  const ptrdiff_t first = rowOffsets[0];
  ptrdiff_t last = ss > 0 ? first - 1 : first + 1;
  uint16_t* upper = buf0;
  uint16_t* lower = buf1;
  // The first row's own source row, which is the region's top row whenever
  // the first offset is 0 and stays right when an edge moved it up.
  const uint8_t* top = pSrc + first;
  horz(&top, &lower, 1);
  uint8_t* d = pDst;
  for (int32_t y = 0; y < dstHeight; ++y, d += dstStep) {
    const ptrdiff_t off = rowOffsets[y];
    if (ss > 0 ? off > last : off < last) {
      std::swap(upper, lower);
      const uint8_t* rows[2] = {pSrc + off, pSrc + off + ss};
      uint16_t* outs[2] = {upper, lower};
      if (ss > 0 ? off > last + ss : off < last + ss) {
        horz(rows, outs, 2);  // both rows are new
      } else {
        horz(rows + 1, outs + 1, 1);
      }
      last = off;
    }
    LinearVertU8(d, count, rowWeights[y], upper, lower);
  }
}

#if defined(__SSE2__)
inline int32_t Load32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline int Pair(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
#endif

}  // namespace

namespace {

// The horizontal passes take R rows at once: each column's offset and
// weights are read once for all of them, and the rows' loads overlap.
template <int R>
void LinearHorzC1Rows(const uint8_t* const* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                      const uint16_t* colWeights, uint16_t* const* out) {
  int32_t x = 0;
#if defined(__SSE2__)
  // Eight neighbour pairs gathered as words, then one multiply-add per pair
  // with the (w0, w1) pairs as the table holds them.
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(128);
  for (; x + 8 <= dstWidth; x += 8) {
    const auto* w = reinterpret_cast<const __m128i*>(colWeights + 2 * static_cast<ptrdiff_t>(x));
    const __m128i wlo = _mm_loadu_si128(w), whi = _mm_loadu_si128(w + 1);
    for (int k = 0; k < R; ++k) {
      const uint8_t* s = src[k];
      __m128i pairs = _mm_setzero_si128();
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x]), 0);
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x + 1]), 1);
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x + 2]), 2);
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x + 3]), 3);
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x + 4]), 4);
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x + 5]), 5);
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x + 6]), 6);
      pairs = _mm_insert_epi16(pairs, Pair(s + colOffsets[x + 7]), 7);
      const __m128i a = _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), wlo);
      const __m128i b = _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), whi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + x),
                       _mm_packs_epi32(_mm_srli_epi32(_mm_add_epi32(a, round), 8),
                                       _mm_srli_epi32(_mm_add_epi32(b, round), 8)));
    }
  }
#endif
  for (; x < dstWidth; ++x) {
    for (int k = 0; k < R; ++k) {
      const uint8_t* p = src[k] + colOffsets[x];
      out[k][x] = Blend(colWeights[2 * x], p[0], colWeights[2 * x + 1], p[1]);
    }
  }
}

template <int R>
void LinearHorzC3Rows(const uint8_t* const* src, int32_t dstWidth, int32_t pixelStride,
                      const ptrdiff_t* colOffsets, const uint16_t* colWeights,
                      uint16_t* const* out) {
  const ptrdiff_t ps = pixelStride;
  int32_t x = 0;
#if defined(__SSE2__)
  if (ps == 3 && dstWidth > 0) {
    // Both pixels of a column are six consecutive bytes, loaded as eight:
    // only columns whose eight bytes end within the last column's pixels
    // take this path, so the last column never does. Each writes a fourth
    // value into the next column's slot, which that column then overwrites.
    const ptrdiff_t end = colOffsets[dstWidth - 1] + 6;
    int32_t wide = dstWidth;
    while (wide > 0 && colOffsets[wide - 1] + 8 > end) --wide;
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(128);
    // Two columns per step: the three samples of each pixel come from a
    // 32-bit load (the fourth byte is of no use), interleaved with those of
    // the pixel's right neighbour, and the weight pairs in one load.
    for (; x + 2 <= wide; x += 2) {
      const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(colWeights + 2 * x));
      const __m128i w0 = _mm_shuffle_epi32(w, 0x00), w1 = _mm_shuffle_epi32(w, 0x55);
      const ptrdiff_t o0 = colOffsets[x], o1 = colOffsets[x + 1];
      for (int k = 0; k < R; ++k) {
        const uint8_t* s = src[k];
        const __m128i left = _mm_unpacklo_epi32(_mm_cvtsi32_si128(Load32(s + o0)),
                                                _mm_cvtsi32_si128(Load32(s + o1)));
        const __m128i right = _mm_unpacklo_epi32(_mm_cvtsi32_si128(Load32(s + o0 + 3)),
                                                 _mm_cvtsi32_si128(Load32(s + o1 + 3)));
        const __m128i pairs = _mm_unpacklo_epi8(left, right);
        const __m128i v0 = _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), w0);
        const __m128i v1 = _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), w1);
        const __m128i v = _mm_packs_epi32(_mm_srli_epi32(_mm_add_epi32(v0, round), 8),
                                          _mm_srli_epi32(_mm_add_epi32(v1, round), 8));
        uint16_t* o = out[k] + 3 * static_cast<ptrdiff_t>(x);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), v);
        _mm_storeh_pi(reinterpret_cast<__m64*>(o + 3), _mm_castsi128_ps(v));
      }
    }
    for (; x < wide; ++x) {
      int32_t wv;
      memcpy(&wv, colWeights + 2 * static_cast<ptrdiff_t>(x), 4);
      const __m128i w = _mm_set1_epi32(wv);
      for (int k = 0; k < R; ++k) {
        const __m128i words = _mm_unpacklo_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src[k] + colOffsets[x])), zero);
        const __m128i pairs = _mm_unpacklo_epi16(words, _mm_srli_si128(words, 6));
        const __m128i v = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, w), round), 8);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out[k] + 3 * static_cast<ptrdiff_t>(x)),
                         _mm_packs_epi32(v, v));
      }
    }
  }
#endif
  for (; x < dstWidth; ++x) {
    const uint32_t w0 = colWeights[2 * x];
    const uint32_t w1 = colWeights[2 * x + 1];
    for (int k = 0; k < R; ++k) {
      const uint8_t* p = src[k] + colOffsets[x];
      uint16_t* o = out[k] + 3 * static_cast<ptrdiff_t>(x);
      o[0] = Blend(w0, p[0], w1, p[ps]);
      o[1] = Blend(w0, p[1], w1, p[ps + 1]);
      o[2] = Blend(w0, p[2], w1, p[ps + 2]);
    }
  }
}

template <int R>
void LinearHorzC4Rows(const uint8_t* const* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                      const uint16_t* colWeights, uint16_t* const* out) {
  int32_t x = 0;
#if defined(__SSE2__)
  // Both pixels of a pair are 8 consecutive bytes; the weights and samples
  // fit signed 16 bits, so one multiply-add per lane gives w0 * p0 + w1 * p1.
  // Two columns per step: their pixels a, b and c, d are interleaved to
  // a0 b0 a1 b1 .. and c0 d0 .., and their weight pairs come in one load.
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(128);
  for (; x + 2 <= dstWidth; x += 2) {
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(colWeights + 2 * x));
    const __m128i w0 = _mm_shuffle_epi32(w, 0x00), w1 = _mm_shuffle_epi32(w, 0x55);
    const ptrdiff_t o0 = colOffsets[x], o1 = colOffsets[x + 1];
    for (int k = 0; k < R; ++k) {
      const __m128i ac = _mm_unpacklo_epi32(_mm_cvtsi32_si128(Load32(src[k] + o0)),
                                            _mm_cvtsi32_si128(Load32(src[k] + o1)));
      const __m128i bd = _mm_unpacklo_epi32(_mm_cvtsi32_si128(Load32(src[k] + o0 + 4)),
                                            _mm_cvtsi32_si128(Load32(src[k] + o1 + 4)));
      const __m128i pairs = _mm_unpacklo_epi8(ac, bd);
      const __m128i s0 = _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), w0);
      const __m128i s1 = _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), w1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + 4 * static_cast<ptrdiff_t>(x)),
                       _mm_packs_epi32(_mm_srli_epi32(_mm_add_epi32(s0, round), 8),
                                       _mm_srli_epi32(_mm_add_epi32(s1, round), 8)));
    }
  }
#endif
  for (; x < dstWidth; ++x) {
    const uint32_t w0 = colWeights[2 * x];
    const uint32_t w1 = colWeights[2 * x + 1];
    for (int k = 0; k < R; ++k) {
      const uint8_t* p = src[k] + colOffsets[x];
      uint16_t* o = out[k] + 4 * static_cast<ptrdiff_t>(x);
      for (int c = 0; c < 4; ++c) o[c] = Blend(w0, p[c], w1, p[4 + c]);
    }
  }
}

}  // namespace

void LinearHorzU8C1(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                    const uint16_t* colWeights, uint16_t* out) {
  LinearHorzC1Rows<1>(&src, dstWidth, colOffsets, colWeights, &out);
}

void LinearHorzU8C3(const uint8_t* src, int32_t dstWidth, int32_t pixelStride,
                    const ptrdiff_t* colOffsets, const uint16_t* colWeights, uint16_t* out) {
  LinearHorzC3Rows<1>(&src, dstWidth, pixelStride, colOffsets, colWeights, &out);
}

void LinearHorzU8C4(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                    const uint16_t* colWeights, uint16_t* out) {
  LinearHorzC4Rows<1>(&src, dstWidth, colOffsets, colWeights, &out);
}

void LinearVertU8(uint8_t* dst, ptrdiff_t count, uint32_t weight, const uint16_t* upper,
                  const uint16_t* lower) {
  const uint32_t wu = 16384 - weight;
  ptrdiff_t i = 0;
#if defined(__SSE2__)
  // Buffer values stay below 16384 and both weights at most 16384: signed
  // 16-bit multiply-adds of (upper, lower) pairs are exact.
  const __m128i w = _mm_set1_epi32(static_cast<int32_t>((weight << 16) | wu));
  const __m128i round = _mm_set1_epi32(524288);
  for (; i + 16 <= count; i += 16) {
    __m128i out[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + i + 8 * k));
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + i + 8 * k));
      const __m128i a =
          _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(up, lo), w), round), 20);
      const __m128i b =
          _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(up, lo), w), round), 20);
      out[k] = _mm_packs_epi32(a, b);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(out[0], out[1]));
  }
#endif
  for (; i < count; ++i) {
    dst[i] = static_cast<uint8_t>((lower[i] * weight + upper[i] * wu + 524288) >> 20);
  }
}

void ResizeLinearU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                      int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                      const ptrdiff_t* colOffsets, const uint16_t* rowWeights,
                      const uint16_t* colWeights, uint16_t* buf0, uint16_t* buf1,
                      int32_t /*channels*/, int32_t /*channelsUsed*/) {
  LinearRows(pSrc, pDst, srcStep, dstStep, dstHeight, rowOffsets, rowWeights, buf0, buf1, dstWidth,
             [=](const uint8_t* const* rows, uint16_t* const* outs, int n) {
               if (n == 2) {
                 LinearHorzC1Rows<2>(rows, dstWidth, colOffsets, colWeights, outs);
               } else {
                 LinearHorzC1Rows<1>(rows, dstWidth, colOffsets, colWeights, outs);
               }
             });
}

void ResizeLinearU8Cn(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                      int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                      const ptrdiff_t* colOffsets, const uint16_t* rowWeights,
                      const uint16_t* colWeights, uint16_t* buf0, uint16_t* buf1, int32_t channels,
                      int32_t channelsUsed) {
  const ptrdiff_t count = static_cast<ptrdiff_t>(dstWidth) * channelsUsed;
  if (channelsUsed == 3) {
    LinearRows(pSrc, pDst, srcStep, dstStep, dstHeight, rowOffsets, rowWeights, buf0, buf1, count,
               [=](const uint8_t* const* rows, uint16_t* const* outs, int n) {
                 if (n == 2) {
                   LinearHorzC3Rows<2>(rows, dstWidth, channels, colOffsets, colWeights, outs);
                 } else {
                   LinearHorzC3Rows<1>(rows, dstWidth, channels, colOffsets, colWeights, outs);
                 }
               });
  } else {
    LinearRows(pSrc, pDst, srcStep, dstStep, dstHeight, rowOffsets, rowWeights, buf0, buf1, count,
               [=](const uint8_t* const* rows, uint16_t* const* outs, int n) {
                 if (n == 2) {
                   LinearHorzC4Rows<2>(rows, dstWidth, colOffsets, colWeights, outs);
                 } else {
                   LinearHorzC4Rows<1>(rows, dstWidth, colOffsets, colWeights, outs);
                 }
               });
  }
}
