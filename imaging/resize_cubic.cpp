#include <algorithm>

#include "imaging/resize_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Columns are done in blocks: the taps are gathered first, then the cubic
// runs over plain arrays, where it vectorises. The forward differences of
// 8-bit samples are small integers, exact in any order.
constexpr int kBlock = 64;

struct Taps {
  int32_t a[kBlock], d1[kBlock], d2[kBlock], d3[kBlock];
  void Set(int j, int32_t a0, int32_t b, int32_t c, int32_t d) {
    const int32_t e1 = b - a0;
    const int32_t e2 = (c - b) - (b - a0);
    a[j] = a0;
    d1[j] = e1;
    d2[j] = e2;
    d3[j] = (b - 2 * c + d) - e2;
  }
};

struct Coeffs {
  double u[kBlock], q[kBlock], r[kBlock];
  void Fill(const float* t, int n) {
    for (int j = 0; j < n; ++j) {
      const CubicCoeffs k = CubicCoeffsOf(t[j]);
      u[j] = k.u;
      q[j] = k.q;
      r[j] = k.r;
    }
  }
};

// out[j * n] = ((a + r * D3) + q * D2) + u * D1, stored as float.
inline void Evaluate(const Coeffs& k, const Taps& s, int count, float* out, ptrdiff_t n) {
  for (int j = 0; j < count; ++j) {
    const double a = s.a[j], d1 = s.d1[j], d2 = s.d2[j], d3 = s.d3[j];
    out[j * n] = static_cast<float>(((a + k.r[j] * d3) + k.q[j] * d2) + k.u[j] * d1);
  }
}

// Samples of channel c at pixel stride ps around each column's offset.
void HorzStrided(const uint8_t* src, int32_t dstWidth, ptrdiff_t ps, int channels,
                 const ptrdiff_t* colOffsets, const float* colWeights, float* out) {
  Coeffs k;
  Taps s;
  for (int32_t x0 = 0; x0 < dstWidth; x0 += kBlock) {
    const int n = std::min<int32_t>(kBlock, dstWidth - x0);
    k.Fill(colWeights + x0, n);
    for (int c = 0; c < channels; ++c) {
      for (int j = 0; j < n; ++j) {
        const uint8_t* p = src + colOffsets[x0 + j] + c;
        s.Set(j, p[-ps], p[0], p[ps], p[2 * ps]);
      }
      Evaluate(k, s, n, out + static_cast<ptrdiff_t>(x0) * channels + c, channels);
    }
  }
}

// Four buffers in the roles R0..R3 (source rows iy - 1 .. iy + 2). An advance
// of one to three rows reads that many new rows and rotates the rest; four
// or more read all four; an unchanged offset reads nothing.
template <class Horz>
void CubicRows(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
               int32_t dstHeight, const ptrdiff_t* rowOffsets, const float* rowWeights, float* buf0,
               float* buf1, float* buf2, float* buf3, ptrdiff_t count, Horz horz) {
  if (dstHeight < 1) return;
  const ptrdiff_t ss = srcStep;
  const ptrdiff_t first = rowOffsets[0];
  ptrdiff_t last = ss > 0 ? first - 1 : first + 1;
  horz(pSrc + first - ss, buf1);
  horz(pSrc + first, buf2);
  horz(pSrc + first + ss, buf3);
  float* r0 = buf0;
  float* r1 = buf1;
  float* r2 = buf2;
  float* r3 = buf3;
  auto reached = [ss](ptrdiff_t off, ptrdiff_t mark) { return ss > 0 ? off >= mark : off <= mark; };
  uint8_t* d = pDst;
  for (int32_t y = 0; y < dstHeight; ++y, d += dstStep) {
    const ptrdiff_t off = rowOffsets[y];
    if (ss > 0 ? off > last : off < last) {
      float* t = r0;
      r0 = r1;
      r1 = r2;
      r2 = r3;
      r3 = t;
      horz(pSrc + off + 2 * ss, r3);
      if (reached(off, last + 2 * ss)) {
        t = r0;
        r0 = r1;
        r1 = r2;
        r2 = t;
        horz(pSrc + off + ss, r2);
        if (reached(off, last + 3 * ss)) {
          std::swap(r0, r1);
          horz(pSrc + off, r1);
          if (reached(off, last + 4 * ss)) horz(pSrc + off - ss, r0);
        }
      }
      last = off;
    }
    CubicVertU8(d, count, rowWeights[y], r0, r1, r2, r3);
  }
}

}  // namespace

void CubicHorzU8C1(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                   const float* colWeights, float* out) {
  Coeffs k;
  Taps s;
  for (int32_t x0 = 0; x0 < dstWidth; x0 += kBlock) {
    const int n = std::min<int32_t>(kBlock, dstWidth - x0);
    k.Fill(colWeights + x0, n);
    for (int j = 0; j < n; ++j) {
      const uint8_t* p = src + colOffsets[x0 + j];
      s.Set(j, p[-1], p[0], p[1], p[2]);
    }
    Evaluate(k, s, n, out + x0, 1);
  }
}

#if defined(__SSE2__)
namespace {

// One column of up to four channels whose taps a, b, c, d are given as
// 32-bit lanes: the differences are exact integers, the cubic runs in
// double as the scalar code computes it, and the four lanes leave as floats.
inline __m128 CubicLanes(__m128i a, __m128i b, __m128i c, __m128i d, const CubicCoeffs& k) {
  const __m128i d1 = _mm_sub_epi32(b, a);
  const __m128i d2 = _mm_sub_epi32(_mm_sub_epi32(c, b), d1);
  const __m128i d3 = _mm_sub_epi32(_mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(b, c), c), d), d2);
  const __m128d u = _mm_set1_pd(k.u), q = _mm_set1_pd(k.q), r = _mm_set1_pd(k.r);
  auto half = [&](int hi) {
    auto cvt = [hi](__m128i v) { return _mm_cvtepi32_pd(hi ? _mm_shuffle_epi32(v, 0xEE) : v); };
    return _mm_cvtpd_ps(
        _mm_add_pd(_mm_add_pd(_mm_add_pd(cvt(a), _mm_mul_pd(r, cvt(d3))), _mm_mul_pd(q, cvt(d2))),
                   _mm_mul_pd(u, cvt(d1))));
  };
  return _mm_movelh_ps(half(0), half(1));
}

inline __m128i Widen(__m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
}

}  // namespace
#endif

void CubicHorzU8C3(const uint8_t* src, int32_t dstWidth, int32_t pixelStride,
                   const ptrdiff_t* colOffsets, const float* colWeights, float* out) {
  int32_t x = 0;
#if defined(__SSE2__)
  if (pixelStride == 3 && dstWidth > 0) {
    // The twelve tap bytes of a column are loaded as sixteen: only columns
    // whose sixteen bytes end within the last column's taps take this path,
    // so the last column never does. The fourth lane lands in the next
    // column's slot, which that column then overwrites.
    const ptrdiff_t end = colOffsets[dstWidth - 1] + 9;
    int32_t wide = dstWidth;
    while (wide > 0 && colOffsets[wide - 1] + 13 > end) --wide;
    for (; x < wide; ++x) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + colOffsets[x] - 3));
      const __m128 f =
          CubicLanes(Widen(v), Widen(_mm_srli_si128(v, 3)), Widen(_mm_srli_si128(v, 6)),
                     Widen(_mm_srli_si128(v, 9)), CubicCoeffsOf(colWeights[x]));
      _mm_storeu_ps(out + 3 * static_cast<ptrdiff_t>(x), f);
    }
  }
#endif
  if (x < dstWidth) {
    HorzStrided(src, dstWidth - x, pixelStride, 3, colOffsets + x, colWeights + x,
                out + 3 * static_cast<ptrdiff_t>(x));
  }
}

void CubicHorzU8C4(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                   const float* colWeights, float* out) {
#if defined(__SSE2__)
  // The sixteen tap bytes of a column are consecutive.
  for (int32_t x = 0; x < dstWidth; ++x) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + colOffsets[x] - 4));
    const __m128 f = CubicLanes(Widen(v), Widen(_mm_srli_si128(v, 4)), Widen(_mm_srli_si128(v, 8)),
                                Widen(_mm_srli_si128(v, 12)), CubicCoeffsOf(colWeights[x]));
    _mm_storeu_ps(out + 4 * static_cast<ptrdiff_t>(x), f);
  }
#else
  HorzStrided(src, dstWidth, 4, 4, colOffsets, colWeights, out);
#endif
}

void CubicVertU8(uint8_t* dst, ptrdiff_t count, float t, const float* r0, const float* r1,
                 const float* r2, const float* r3) {
  CubicCoeffs k = CubicCoeffsOf(t);
  k.r = static_cast<float>(k.r);  // the vertical pass rounds r, not u and q
  ptrdiff_t i = 0;
#if defined(__SSE2__)
  // Two doubles per lane group, as the scalar loop computes them; the
  // saturating packs are the clamp to 0..255 (every sum fits 32 bits).
  const __m128d u = _mm_set1_pd(k.u), q = _mm_set1_pd(k.q), r = _mm_set1_pd(k.r);
  const __m128d two = _mm_set1_pd(2.0), half = _mm_set1_pd(0.5000001);
  auto half4 = [&](const float* p0, const float* p1, const float* p2, const float* p3, int hi) {
    auto load = [hi](const float* p) {
      const __m128 v = _mm_loadu_ps(p);
      return _mm_cvtps_pd(hi ? _mm_movehl_ps(v, v) : v);
    };
    const __m128d a = load(p0), b = load(p1), c = load(p2), e = load(p3);
    const __m128d d1 = _mm_sub_pd(b, a);
    const __m128d d2 = _mm_sub_pd(_mm_sub_pd(c, b), d1);
    const __m128d d3 = _mm_sub_pd(_mm_add_pd(_mm_sub_pd(b, _mm_mul_pd(two, c)), e), d2);
    const __m128d v = _mm_add_pd(_mm_add_pd(_mm_add_pd(a, _mm_mul_pd(r, d3)), _mm_mul_pd(q, d2)),
                                 _mm_mul_pd(u, d1));
    return _mm_cvttpd_epi32(_mm_add_pd(v, half));
  };
  auto four = [&](ptrdiff_t j) {
    const __m128i lo = half4(r0 + j, r1 + j, r2 + j, r3 + j, 0);
    const __m128i hi = half4(r0 + j, r1 + j, r2 + j, r3 + j, 1);
    return _mm_unpacklo_epi64(lo, hi);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_packs_epi32(four(i), four(i + 4));
    const __m128i b = _mm_packs_epi32(four(i + 8), four(i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < count; ++i) {
    const int32_t v = static_cast<int32_t>(CubicValue(k, r0[i], r1[i], r2[i], r3[i]) + 0.5000001);
    dst[i] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
  }
}

void ResizeCubicU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                     int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                     const ptrdiff_t* colOffsets, const float* rowWeights, const float* colWeights,
                     float* buf0, float* buf1, float* buf2, float* buf3, int32_t /*channels*/,
                     int32_t /*channelsUsed*/) {
  CubicRows(pSrc, pDst, srcStep, dstStep, dstHeight, rowOffsets, rowWeights, buf0, buf1, buf2, buf3,
            dstWidth, [=](const uint8_t* row, float* out) {
              CubicHorzU8C1(row, dstWidth, colOffsets, colWeights, out);
            });
}

void ResizeCubicU8Cn(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                     int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                     const ptrdiff_t* colOffsets, const float* rowWeights, const float* colWeights,
                     float* buf0, float* buf1, float* buf2, float* buf3, int32_t channels,
                     int32_t channelsUsed) {
  const ptrdiff_t count = static_cast<ptrdiff_t>(dstWidth) * channelsUsed;
  if (channelsUsed == 3) {
    CubicRows(pSrc, pDst, srcStep, dstStep, dstHeight, rowOffsets, rowWeights, buf0, buf1, buf2,
              buf3, count, [=](const uint8_t* row, float* out) {
                CubicHorzU8C3(row, dstWidth, channels, colOffsets, colWeights, out);
              });
  } else {
    CubicRows(pSrc, pDst, srcStep, dstStep, dstHeight, rowOffsets, rowWeights, buf0, buf1, buf2,
              buf3, count, [=](const uint8_t* row, float* out) {
                CubicHorzU8C4(row, dstWidth, colOffsets, colWeights, out);
              });
  }
}
