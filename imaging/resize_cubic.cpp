#include <algorithm>
#include <cstring>

#include "imaging/resize_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The kernels work on tiles of destination columns: a tile's coefficients
// are computed once per call rather than once per source row, and its row
// buffers stay in the first-level cache. Every sample is computed exactly as
// it would be without tiles.
constexpr int32_t kTileSamples = 384;

// Enlarging, the columns of a tile start from fewer source positions than
// there are columns: the differences of each position are then converted to
// double once per row and shared by the columns that start there. Positions
// a span table holds: one channel, and pixels of three or four.
constexpr int32_t kSpanPositions = 192;
constexpr int32_t kSpanPixels = 48;

// u, q and r of each column of a tile, once per column for one channel
// (u[j]) and twice for three or four (u[2j] = u[2j + 1], so that a column's
// coefficients fill both lanes of a pair and two neighbours' coefficients
// are the pair at 2j + 1). With `span`, the columns start from the source
// positions lo, lo + unit, ..., position index[j] for column j.
struct TileCoeffs {
  alignas(16) double u[kTileSamples];
  alignas(16) double q[kTileSamples];
  alignas(16) double r[kTileSamples];
  int32_t index[kTileSamples];
  int32_t step = 1;
  bool span = false;
  ptrdiff_t lo = 0;
  int32_t positions = 0;

  void Fill(const float* t, const ptrdiff_t* colOffsets, int32_t n, ptrdiff_t unit,
            int32_t samples) {
    step = samples == 1 ? 1 : 2;
    for (int32_t j = 0; j < n; ++j) {
      const CubicCoeffs k = CubicCoeffsOf(t[j]);
      for (int32_t i = j * step; i < (j + 1) * step; ++i) {
        u[i] = k.u;
        q[i] = k.q;
        r[i] = k.r;
      }
    }
    span = false;
    if (n < 8) return;
    ptrdiff_t hi = colOffsets[0];
    lo = hi;
    for (int32_t j = 1; j < n; ++j) {
      lo = std::min(lo, colOffsets[j]);
      hi = std::max(hi, colOffsets[j]);
    }
    const ptrdiff_t count = (hi - lo) / unit + 1;
    if (count > (samples == 1 ? kSpanPositions : kSpanPixels) || 2 * count > n) return;
    positions = static_cast<int32_t>(count);
    for (int32_t j = 0; j < n; ++j) index[j] = static_cast<int32_t>((colOffsets[j] - lo) / unit);
    span = true;
  }
  double U(int32_t j) const { return u[j * step]; }
  double Q(int32_t j) const { return q[j * step]; }
  double R(int32_t j) const { return r[j * step]; }
};

// The cubic of one column's integer taps: their forward differences are
// small integers, exact in any order.
inline float CubicOfTaps(const TileCoeffs& k, int32_t j, int32_t a, int32_t b, int32_t c,
                         int32_t d) {
  const int32_t d1 = b - a;
  const int32_t d2 = (c - b) - d1;
  const int32_t d3 = (b - 2 * c + d) - d2;
  return static_cast<float>(((a + k.R(j) * d3) + k.Q(j) * d2) + k.U(j) * d1);
}

// Columns first .. n - 1 of a tile, `channels` samples each at pixel stride
// ps around each column's offset.
template <class T>
void HorzStrided(const uint8_t* src, int32_t first, int32_t n, ptrdiff_t ps, int channels,
                 const ptrdiff_t* colOffsets, const TileCoeffs& k, T* out) {
  for (int32_t j = first; j < n; ++j) {
    const uint8_t* p = src + colOffsets[j];
    for (int c = 0; c < channels; ++c)
      out[j * channels + c] = CubicOfTaps(k, j, p[c - ps], p[c], p[c + ps], p[c + 2 * ps]);
  }
}

#if defined(__SSE2__)

// Coefficients of two lanes.
struct LaneCoeffs {
  __m128d u, q, r;
};
// Column j's coefficients in both lanes (three or four channels).
inline LaneCoeffs ColumnCoeffs(const TileCoeffs& k, int32_t j) {
  return {_mm_load_pd(k.u + 2 * j), _mm_load_pd(k.q + 2 * j), _mm_load_pd(k.r + 2 * j)};
}
// Columns j and j + 1, one per lane: of one channel (coefficients once per
// column) or of three or four (twice per column).
inline LaneCoeffs PairCoeffs1(const TileCoeffs& k, int32_t j) {
  return {_mm_load_pd(k.u + j), _mm_load_pd(k.q + j), _mm_load_pd(k.r + j)};
}
inline LaneCoeffs PairCoeffsN(const TileCoeffs& k, int32_t j) {
  return {_mm_loadu_pd(k.u + 2 * j + 1), _mm_loadu_pd(k.q + 2 * j + 1),
          _mm_loadu_pd(k.r + 2 * j + 1)};
}

// Two lanes of the cubic from differences in double, as a pair of floats.
inline __m128 CubicPair(__m128d a, __m128d d1, __m128d d2, __m128d d3, const LaneCoeffs& k) {
  return _mm_cvtpd_ps(_mm_add_pd(
      _mm_add_pd(_mm_add_pd(a, _mm_mul_pd(k.r, d3)), _mm_mul_pd(k.q, d2)), _mm_mul_pd(k.u, d1)));
}

// The differences of four 32-bit integer lanes of taps; exact.
struct LaneDiffs {
  __m128i a, d1, d2, d3;
  LaneDiffs(__m128i ta, __m128i tb, __m128i tc, __m128i td)
      : a(ta),
        d1(_mm_sub_epi32(tb, ta)),
        d2(_mm_sub_epi32(_mm_sub_epi32(tc, tb), d1)),
        d3(_mm_sub_epi32(_mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(tb, tc), tc), td), d2)) {}
};

inline __m128d Lo(__m128i v) { return _mm_cvtepi32_pd(v); }
inline __m128d Hi(__m128i v) { return _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)); }

// Four lanes of floats as two pairs, each in the low half of its vector.
struct Quad {
  __m128 lo, hi;
  __m128 Joined() const { return _mm_movelh_ps(lo, hi); }
};

// Four lanes of the cubic: lanes 0-1 with `lo`, lanes 2-3 with `hi`.
inline Quad CubicLanes(const LaneDiffs& t, const LaneCoeffs& lo, const LaneCoeffs& hi) {
  return {CubicPair(Lo(t.a), Lo(t.d1), Lo(t.d2), Lo(t.d3), lo),
          CubicPair(Hi(t.a), Hi(t.d1), Hi(t.d2), Hi(t.d3), hi)};
}

// Bytes 0-3, 4-7, 8-11 and 12-15 as four vectors of 32-bit lanes.
inline void Widen4(__m128i x, __m128i* a, __m128i* b, __m128i* c, __m128i* d) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(x, zero);
  const __m128i hi = _mm_unpackhi_epi8(x, zero);
  *a = _mm_unpacklo_epi16(lo, zero);
  *b = _mm_unpackhi_epi16(lo, zero);
  *c = _mm_unpacklo_epi16(hi, zero);
  *d = _mm_unpackhi_epi16(hi, zero);
}

// Bytes 0-3 as 32-bit lanes.
inline __m128i Widen(__m128i x) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(x, zero), zero);
}

inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline int32_t Load32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Horizontal results leave as floats: into a float row buffer as they
// are, into a tile's double rows widened (the same values, so that the
// vertical pass need not convert them).
inline void PutPair(float* o, __m128 f) { _mm_storel_pi(reinterpret_cast<__m64*>(o), f); }
inline void PutPair(double* o, __m128 f) { _mm_storeu_pd(o, _mm_cvtps_pd(f)); }
inline void PutQuad(float* o, __m128 f) { _mm_storeu_ps(o, f); }
inline void PutQuad(double* o, __m128 f) {
  _mm_storeu_pd(o, _mm_cvtps_pd(f));
  _mm_storeu_pd(o + 2, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
}
inline void Put(float* o, const Quad& f) { _mm_storeu_ps(o, f.Joined()); }
inline void Put(double* o, const Quad& f) {
  PutPair(o, f.lo);
  PutPair(o + 2, f.hi);
}

// One channel's span table: a, d1, d2, d3 of each position.
struct SpanC1 {
  alignas(16) double v[kSpanPositions][4];

  // Positions lo .. lo + count - 1 of a row.
  void Build(const uint8_t* src, ptrdiff_t lo, int32_t count) {
    const uint8_t* s = src + lo;
    int32_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    // Four positions from eight bytes, while the eighth is a tap of a
    // position in the table.
    for (; i + 6 <= count; i += 4) {
      const __m128i w =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i - 1)), zero);
      const LaneDiffs t(_mm_unpacklo_epi16(w, zero), _mm_unpacklo_epi16(_mm_srli_si128(w, 2), zero),
                        _mm_unpacklo_epi16(_mm_srli_si128(w, 4), zero),
                        _mm_unpacklo_epi16(_mm_srli_si128(w, 6), zero));
      for (int h = 0; h < 2; ++h) {
        const __m128d a = h ? Hi(t.a) : Lo(t.a), d1 = h ? Hi(t.d1) : Lo(t.d1);
        const __m128d d2 = h ? Hi(t.d2) : Lo(t.d2), d3 = h ? Hi(t.d3) : Lo(t.d3);
        double* p = v[i + 2 * h];
        _mm_store_pd(p, _mm_unpacklo_pd(a, d1));
        _mm_store_pd(p + 2, _mm_unpacklo_pd(d2, d3));
        _mm_store_pd(p + 4, _mm_unpackhi_pd(a, d1));
        _mm_store_pd(p + 6, _mm_unpackhi_pd(d2, d3));
      }
    }
    for (; i < count; ++i) {
      const int32_t a = s[i - 1], b = s[i], c = s[i + 1], d = s[i + 2];
      const int32_t d1 = b - a;
      const int32_t d2 = (c - b) - d1;
      v[i][0] = a;
      v[i][1] = d1;
      v[i][2] = d2;
      v[i][3] = (b - 2 * c + d) - d2;
    }
  }

  // Columns j and j + 1 as a pair of floats.
  __m128 Pair(const TileCoeffs& k, int32_t j) const {
    const double* p0 = v[k.index[j]];
    const double* p1 = v[k.index[j + 1]];
    const __m128d x0 = _mm_load_pd(p0), x1 = _mm_load_pd(p1);
    const __m128d y0 = _mm_load_pd(p0 + 2), y1 = _mm_load_pd(p1 + 2);
    return CubicPair(_mm_unpacklo_pd(x0, x1), _mm_unpackhi_pd(x0, x1), _mm_unpacklo_pd(y0, y1),
                     _mm_unpackhi_pd(y0, y1), PairCoeffs1(k, j));
  }
  float One(const TileCoeffs& k, int32_t j) const {
    const double* p = v[k.index[j]];
    return static_cast<float>(((p[0] + k.R(j) * p[3]) + k.Q(j) * p[2]) + k.U(j) * p[1]);
  }
};

// The span table of pixels of three or four channels: per position the
// four lanes of a, then d1, d2 and d3 (three channels: the fourth lane is
// of no use).
struct SpanCn {
  alignas(16) double v[kSpanPixels][16];

  void Put(int32_t i, const LaneDiffs& t) {
    double* p = v[i];
    _mm_store_pd(p, Lo(t.a));
    _mm_store_pd(p + 2, Hi(t.a));
    _mm_store_pd(p + 4, Lo(t.d1));
    _mm_store_pd(p + 6, Hi(t.d1));
    _mm_store_pd(p + 8, Lo(t.d2));
    _mm_store_pd(p + 10, Hi(t.d2));
    _mm_store_pd(p + 12, Lo(t.d3));
    _mm_store_pd(p + 14, Hi(t.d3));
  }
  // The four channels of a column as floats.
  Quad Column(const TileCoeffs& k, int32_t j) const {
    const double* p = v[k.index[j]];
    const LaneCoeffs c = ColumnCoeffs(k, j);
    return {
        CubicPair(_mm_load_pd(p), _mm_load_pd(p + 4), _mm_load_pd(p + 8), _mm_load_pd(p + 12), c),
        CubicPair(_mm_load_pd(p + 2), _mm_load_pd(p + 6), _mm_load_pd(p + 10), _mm_load_pd(p + 14),
                  c)};
  }
};

#endif

template <class T>
void HorzTileC1(const uint8_t* src, int32_t n, const ptrdiff_t* colOffsets, const TileCoeffs& k,
                T* out) {
  int32_t j = 0;
#if defined(__SSE2__)
  if (k.span) {
    SpanC1 t;
    t.Build(src, k.lo, k.positions);
    for (; j + 4 <= n; j += 4) Put(out + j, Quad{t.Pair(k, j), t.Pair(k, j + 2)});
    for (; j < n; ++j) out[j] = t.One(k, j);
    return;
  }
  // Four columns at once. The four taps of a column are consecutive bytes;
  // a0 b0 c0 d0 a1 .. d3 is transposed to a0 a1 a2 a3 b0 .. d3.
  for (; j + 4 <= n; j += 4) {
    const __m128i x =
        _mm_setr_epi32(Load32(src + colOffsets[j] - 1), Load32(src + colOffsets[j + 1] - 1),
                       Load32(src + colOffsets[j + 2] - 1), Load32(src + colOffsets[j + 3] - 1));
    const __m128i t = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8));  // a0 a2 b0 b2 .. a1 a3 ..
    __m128i a, b, c, d;
    Widen4(_mm_unpacklo_epi8(t, _mm_srli_si128(t, 8)), &a, &b, &c, &d);
    Put(out + j, CubicLanes(LaneDiffs(a, b, c, d), PairCoeffs1(k, j), PairCoeffs1(k, j + 2)));
  }
#endif
  for (; j < n; ++j) {
    const uint8_t* p = src + colOffsets[j];
    out[j] = CubicOfTaps(k, j, p[-1], p[0], p[1], p[2]);
  }
}

// lastOffset: the offset of the last column of the whole row. The sixteen
// bytes loaded for a column's twelve taps must end within that column's
// taps, so the row's last column never takes a path that loads them.
template <class T>
void HorzTileC3(const uint8_t* src, int32_t n, int32_t pixelStride, const ptrdiff_t* colOffsets,
                ptrdiff_t lastOffset, const TileCoeffs& k, T* out) {
  int32_t j = 0;
#if defined(__SSE2__)
  if (pixelStride == 3) {
    auto safe = [lastOffset](ptrdiff_t o) { return o + 13 <= lastOffset + 9; };
    auto taps = [&](ptrdiff_t o) {
      const __m128i v = Load16(src + o - 3);
      return LaneDiffs(Widen(v), Widen(_mm_srli_si128(v, 3)), Widen(_mm_srli_si128(v, 6)),
                       Widen(_mm_srli_si128(v, 9)));
    };
    if (k.span) {
      SpanCn t;
      for (int32_t i = 0; i < k.positions; ++i) {
        const ptrdiff_t o = k.lo + 3 * static_cast<ptrdiff_t>(i);
        if (safe(o)) {
          t.Put(i, taps(o));
        } else {
          const uint8_t* p = src + o;
          auto lane = [p](int c) { return static_cast<int32_t>(p[c]); };
          auto tap = [&](int s) { return _mm_setr_epi32(lane(s), lane(s + 1), lane(s + 2), 0); };
          t.Put(i, LaneDiffs(tap(-3), tap(0), tap(3), tap(6)));
        }
      }
      // The fourth lane of a column lands in the next column's slot, which
      // that column then overwrites; the tile's last column stores three.
      for (; j + 1 < n; ++j) Put(out + 3 * static_cast<ptrdiff_t>(j), t.Column(k, j));
      const Quad last = t.Column(k, j);
      T* o = out + 3 * static_cast<ptrdiff_t>(j);
      PutPair(o, last.lo);
      o[2] = _mm_cvtss_f32(last.hi);
      return;
    }
    int32_t wide = n;
    while (wide > 0 && !safe(colOffsets[wide - 1])) --wide;
    // Four columns at once: bytes k of the four columns' loads side by side
    // (tap k / 3, channel k % 3), so that each channel fills four lanes.
    for (; j + 4 <= wide; j += 4) {
      const __m128i v0 = Load16(src + colOffsets[j] - 3), v1 = Load16(src + colOffsets[j + 1] - 3);
      const __m128i v2 = Load16(src + colOffsets[j + 2] - 3),
                    v3 = Load16(src + colOffsets[j + 3] - 3);
      const __m128i p = _mm_unpacklo_epi8(v0, v1), q = _mm_unpackhi_epi8(v0, v1);
      const __m128i r = _mm_unpacklo_epi8(v2, v3), s = _mm_unpackhi_epi8(v2, v3);
      __m128i a0, a1, a2, b0, b1, b2, c0, c1, c2, d0, d1, d2;
      Widen4(_mm_unpacklo_epi16(p, r), &a0, &a1, &a2, &b0);
      Widen4(_mm_unpackhi_epi16(p, r), &b1, &b2, &c0, &c1);
      Widen4(_mm_unpacklo_epi16(q, s), &c2, &d0, &d1, &d2);
      const LaneCoeffs lo = PairCoeffsN(k, j), hi = PairCoeffsN(k, j + 2);
      const __m128 f0 = CubicLanes(LaneDiffs(a0, b0, c0, d0), lo, hi).Joined();
      const __m128 f1 = CubicLanes(LaneDiffs(a1, b1, c1, d1), lo, hi).Joined();
      const __m128 f2 = CubicLanes(LaneDiffs(a2, b2, c2, d2), lo, hi).Joined();
      // Channel vectors back to pixels: f0[0] f1[0] f2[0] f0[1] | f1[1] ..
      const __m128 t01 = _mm_unpacklo_ps(f0, f1), t23 = _mm_unpackhi_ps(f0, f1);
      const __m128 y0 = _mm_shuffle_ps(f2, f0, _MM_SHUFFLE(1, 1, 0, 0));
      const __m128 y1 = _mm_shuffle_ps(f1, f2, _MM_SHUFFLE(1, 1, 1, 1));
      const __m128 y2 = _mm_shuffle_ps(f2, t23, _MM_SHUFFLE(3, 2, 3, 2));
      T* o = out + 3 * static_cast<ptrdiff_t>(j);
      PutQuad(o, _mm_shuffle_ps(t01, y0, _MM_SHUFFLE(2, 0, 1, 0)));
      PutQuad(o + 4, _mm_shuffle_ps(y1, t23, _MM_SHUFFLE(1, 0, 2, 0)));
      PutQuad(o + 8, _mm_shuffle_ps(y2, y2, _MM_SHUFFLE(1, 3, 2, 0)));
    }
    // One column: three channels in four lanes; the fourth lands in the next
    // column's slot, which that column then overwrites.
    for (; j < wide; ++j) {
      const LaneCoeffs c = ColumnCoeffs(k, j);
      Put(out + 3 * static_cast<ptrdiff_t>(j), CubicLanes(taps(colOffsets[j]), c, c));
    }
  }
#endif
  HorzStrided(src, j, n, pixelStride, 3, colOffsets, k, out);
}

template <class T>
void HorzTileC4(const uint8_t* src, int32_t n, const ptrdiff_t* colOffsets, const TileCoeffs& k,
                T* out) {
#if defined(__SSE2__)
  // The sixteen tap bytes of a column are consecutive: one channel per lane.
  auto taps = [src](ptrdiff_t o) {
    __m128i a, b, c, d;
    Widen4(Load16(src + o - 4), &a, &b, &c, &d);
    return LaneDiffs(a, b, c, d);
  };
  if (k.span) {
    SpanCn t;
    for (int32_t i = 0; i < k.positions; ++i) t.Put(i, taps(k.lo + 4 * static_cast<ptrdiff_t>(i)));
    for (int32_t j = 0; j < n; ++j) Put(out + 4 * static_cast<ptrdiff_t>(j), t.Column(k, j));
    return;
  }
  for (int32_t j = 0; j < n; ++j) {
    const LaneCoeffs c = ColumnCoeffs(k, j);
    Put(out + 4 * static_cast<ptrdiff_t>(j), CubicLanes(taps(colOffsets[j]), c, c));
  }
#else
  HorzStrided(src, 0, n, 4, 4, colOffsets, k, out);
#endif
}

inline CubicCoeffs VertCoeffs(float t) {
  CubicCoeffs k = CubicCoeffsOf(t);
  k.r = static_cast<float>(k.r);  // the vertical pass rounds r, not u and q
  return k;
}

inline uint8_t VertByte(double v) {
  const int32_t i = static_cast<int32_t>(v + 0.5000001);
  return static_cast<uint8_t>(std::min(255, std::max(0, i)));
}

#if defined(__SSE2__)

struct VertLanes {
  __m128d u, q, r;
  VertLanes() = default;
  explicit VertLanes(const CubicCoeffs& k)
      : u(_mm_set1_pd(k.u)), q(_mm_set1_pd(k.q)), r(_mm_set1_pd(k.r)) {}
  // Two samples, + 0.5000001 and truncated, in the low two 32-bit lanes.
  __m128i Round(__m128d a, __m128d d1, __m128d d2, __m128d d3) const {
    const __m128d v = _mm_add_pd(_mm_add_pd(_mm_add_pd(a, _mm_mul_pd(r, d3)), _mm_mul_pd(q, d2)),
                                 _mm_mul_pd(u, d1));
    return _mm_cvttpd_epi32(_mm_add_pd(v, _mm_set1_pd(0.5000001)));
  }
};

inline __m128d Load2(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline __m128d Load2(const double* p) { return _mm_load_pd(p); }

// The differences of two samples of four rows, as the scalar code forms them.
struct VertPair {
  __m128d a, d1, d2, d3;
  VertPair() = default;
  template <class T>
  VertPair(const T* r0, const T* r1, const T* r2, const T* r3) {
    a = Load2(r0);
    const __m128d b = Load2(r1), c = Load2(r2), e = Load2(r3);
    d1 = _mm_sub_pd(b, a);
    d2 = _mm_sub_pd(_mm_sub_pd(c, b), d1);
    d3 = _mm_sub_pd(_mm_add_pd(_mm_sub_pd(b, _mm_mul_pd(_mm_set1_pd(2.0), c)), e), d2);
  }
};

// Eight bytes from four pairs of rounded samples; the saturating packs are
// the clamp to 0..255 (every sum fits 32 bits).
inline void Store8(uint8_t* dst, __m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  const __m128i w = _mm_packs_epi32(_mm_unpacklo_epi64(p0, p1), _mm_unpacklo_epi64(p2, p3));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(w, w));
}

#endif

// The vertical pass of m consecutive destination rows (dst, dst + dstStep,
// ...) that share one window of four source rows, as in an enlargement: the
// differences of each sample are formed once and serve every row. Rows of
// floats (the row buffers) or of the same values in double (a tile's rows).
constexpr int32_t kVertGroup = 4;

template <class T>
void CubicVertRows(uint8_t* dst, int32_t dstStep, int32_t m, const float* t, ptrdiff_t count,
                   const T* r0, const T* r1, const T* r2, const T* r3) {
  CubicCoeffs k[kVertGroup];
  for (int32_t g = 0; g < m; ++g) k[g] = VertCoeffs(t[g]);
  ptrdiff_t i = 0;
#if defined(__SSE2__)
  VertLanes lanes[kVertGroup];
  for (int32_t g = 0; g < m; ++g) lanes[g] = VertLanes(k[g]);
  for (; i + 16 <= count; i += 16) {
    VertPair p[8];
    for (int j = 0; j < 8; ++j)
      p[j] = VertPair(r0 + i + 2 * j, r1 + i + 2 * j, r2 + i + 2 * j, r3 + i + 2 * j);
    uint8_t* d = dst + i;
    for (int32_t g = 0; g < m; ++g, d += dstStep) {
      const VertLanes& l = lanes[g];
      __m128i w[8];
      for (int j = 0; j < 8; ++j) w[j] = l.Round(p[j].a, p[j].d1, p[j].d2, p[j].d3);
      Store8(d, w[0], w[1], w[2], w[3]);
      Store8(d + 8, w[4], w[5], w[6], w[7]);
    }
  }
#endif
  for (; i < count; ++i) {
    uint8_t* d = dst + i;
    for (int32_t g = 0; g < m; ++g, d += dstStep)
      *d = VertByte(CubicValue(k[g], r0[i], r1[i], r2[i], r3[i]));
  }
}

// A tile's four source rows, resampled horizontally, in double: the float
// results widened once, not once per window that uses them. Room for a
// three-channel column's fourth lane past the tile.
struct TileRows {
  alignas(16) double row[4][kTileSamples + 4];
};

// Four buffers in the roles R0..R3 (source rows iy - 1 .. iy + 2). An advance
// of one to three rows reads that many new rows and rotates the rest; four
// or more read all four; an unchanged offset reads nothing. count samples of
// each row (one tile).
template <class Horz>
void CubicRows(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
               int32_t dstHeight, const ptrdiff_t* rowOffsets, const float* rowWeights,
               TileRows* rows, ptrdiff_t count, Horz horz) {
  if (dstHeight < 1) return;
  const ptrdiff_t ss = srcStep;
  const ptrdiff_t first = rowOffsets[0];
  ptrdiff_t last = ss > 0 ? first - 1 : first + 1;
  double* r0 = rows->row[0];
  double* r1 = rows->row[1];
  double* r2 = rows->row[2];
  double* r3 = rows->row[3];
  horz(pSrc + first - ss, r1);
  horz(pSrc + first, r2);
  horz(pSrc + first + ss, r3);
  auto reached = [ss](ptrdiff_t off, ptrdiff_t mark) { return ss > 0 ? off >= mark : off <= mark; };
  auto past = [ss](ptrdiff_t off, ptrdiff_t mark) { return ss > 0 ? off > mark : off < mark; };
  uint8_t* d = pDst;
  for (int32_t y = 0; y < dstHeight;) {
    const ptrdiff_t off = rowOffsets[y];
    if (past(off, last)) {
      double* t = r0;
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
    // The following rows that do not advance share these four rows.
    int32_t m = 1;
    while (m < kVertGroup && y + m < dstHeight && !past(rowOffsets[y + m], last)) ++m;
    CubicVertRows(d, dstStep, m, rowWeights + y, count, r0, r1, r2, r3);
    y += m;
    d += static_cast<ptrdiff_t>(m) * dstStep;
  }
}

// The whole destination, tile by tile: `samples` values per pixel, offsets
// in units of `unit` samples, and horzTile(row, x0, n, coefficients, out)
// for columns x0 .. x0 + n - 1.
template <class HorzTile>
void CubicTiles(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                const ptrdiff_t* colOffsets, const float* rowWeights, const float* colWeights,
                int32_t samples, ptrdiff_t unit, HorzTile horzTile) {
  if (dstHeight < 1) return;
  const int32_t tileCols = kTileSamples / samples;
  TileCoeffs k;
  TileRows rows;
  for (int32_t x0 = 0; x0 < dstWidth; x0 += tileCols) {
    const int32_t n = std::min(tileCols, dstWidth - x0);
    k.Fill(colWeights + x0, colOffsets + x0, n, unit, samples);
    CubicRows(pSrc, pDst + static_cast<ptrdiff_t>(x0) * samples, srcStep, dstStep, dstHeight,
              rowOffsets, rowWeights, &rows, static_cast<ptrdiff_t>(n) * samples,
              [&](const uint8_t* row, double* out) { horzTile(row, x0, n, k, out); });
  }
}

// A whole row of floats through a tile pass.
template <class HorzTile>
void CubicHorzRow(int32_t dstWidth, const ptrdiff_t* colOffsets, const float* colWeights,
                  int32_t samples, ptrdiff_t unit, float* out, HorzTile horzTile) {
  const int32_t tileCols = kTileSamples / samples;
  TileCoeffs k;
  for (int32_t x0 = 0; x0 < dstWidth; x0 += tileCols) {
    const int32_t n = std::min(tileCols, dstWidth - x0);
    k.Fill(colWeights + x0, colOffsets + x0, n, unit, samples);
    horzTile(x0, n, k, out + static_cast<ptrdiff_t>(x0) * samples);
  }
}

}  // namespace

void CubicHorzU8C1(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                   const float* colWeights, float* out) {
  CubicHorzRow(dstWidth, colOffsets, colWeights, 1, 1, out,
               [&](int32_t x0, int32_t n, const TileCoeffs& k, float* o) {
                 HorzTileC1(src, n, colOffsets + x0, k, o);
               });
}

void CubicHorzU8C3(const uint8_t* src, int32_t dstWidth, int32_t pixelStride,
                   const ptrdiff_t* colOffsets, const float* colWeights, float* out) {
  if (dstWidth < 1) return;
  const ptrdiff_t lastOffset = colOffsets[dstWidth - 1];
  CubicHorzRow(dstWidth, colOffsets, colWeights, 3, pixelStride, out,
               [&](int32_t x0, int32_t n, const TileCoeffs& k, float* o) {
                 HorzTileC3(src, n, pixelStride, colOffsets + x0, lastOffset, k, o);
               });
}

void CubicHorzU8C4(const uint8_t* src, int32_t dstWidth, const ptrdiff_t* colOffsets,
                   const float* colWeights, float* out) {
  CubicHorzRow(dstWidth, colOffsets, colWeights, 4, 4, out,
               [&](int32_t x0, int32_t n, const TileCoeffs& k, float* o) {
                 HorzTileC4(src, n, colOffsets + x0, k, o);
               });
}

void CubicVertU8(uint8_t* dst, ptrdiff_t count, float t, const float* r0, const float* r1,
                 const float* r2, const float* r3) {
  CubicVertRows(dst, 0, 1, &t, count, r0, r1, r2, r3);
}

// The row buffers are not used: each tile keeps its rows in double.
void ResizeCubicU8C1(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                     int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                     const ptrdiff_t* colOffsets, const float* rowWeights, const float* colWeights,
                     float* /*buf0*/, float* /*buf1*/, float* /*buf2*/, float* /*buf3*/,
                     int32_t /*channels*/, int32_t /*channelsUsed*/) {
  CubicTiles(pSrc, pDst, srcStep, dstStep, dstWidth, dstHeight, rowOffsets, colOffsets, rowWeights,
             colWeights, 1, 1,
             [=](const uint8_t* row, int32_t x0, int32_t n, const TileCoeffs& k, double* out) {
               HorzTileC1(row, n, colOffsets + x0, k, out);
             });
}

void ResizeCubicU8Cn(const uint8_t* pSrc, uint8_t* pDst, int32_t srcStep, int32_t dstStep,
                     int32_t dstWidth, int32_t dstHeight, const ptrdiff_t* rowOffsets,
                     const ptrdiff_t* colOffsets, const float* rowWeights, const float* colWeights,
                     float* /*buf0*/, float* /*buf1*/, float* /*buf2*/, float* /*buf3*/,
                     int32_t channels, int32_t channelsUsed) {
  if (channelsUsed == 3) {
    if (dstWidth < 1) return;
    const ptrdiff_t lastOffset = colOffsets[dstWidth - 1];
    CubicTiles(pSrc, pDst, srcStep, dstStep, dstWidth, dstHeight, rowOffsets, colOffsets,
               rowWeights, colWeights, 3, channels,
               [=](const uint8_t* row, int32_t x0, int32_t n, const TileCoeffs& k, double* out) {
                 HorzTileC3(row, n, channels, colOffsets + x0, lastOffset, k, out);
               });
  } else {
    CubicTiles(pSrc, pDst, srcStep, dstStep, dstWidth, dstHeight, rowOffsets, colOffsets,
               rowWeights, colWeights, 4, 4,
               [=](const uint8_t* row, int32_t x0, int32_t n, const TileCoeffs& k, double* out) {
                 HorzTileC4(row, n, colOffsets + x0, k, out);
               });
  }
}
