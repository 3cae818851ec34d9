// Area-average shrinking. Every destination pixel is the mean of the source
// area it covers; rows and columns covered in part count with the covered
// fraction. One kernel template serves every sample type, layout and build:
//   T        the sample type (uint8_t here);
//   Layout   SuperSampleC1, SuperSampleC3 (three samples at a pixel stride
//            given per call) or SuperSampleC4;
//   Policy   what a build binds: the window-sum precision, how sums are
//            added and combined, the output form and the allocators
//            (SuperSampleGenericPolicy below).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "imaging/resize_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ------------------------------------------------------------------ driver

// Everything the driver settles before it touches memory.
struct SuperSamplePlan {
  int32_t rw, rh;    // the region clipped to the source
  int32_t dw, dh;    // destination size written
  double X, Y;       // source columns and rows per destination pixel
  double area;       // xFactor * yFactor
  int32_t cols;      // source columns the kernel reads
  int32_t mode;      // 2 when X has a fraction, + 1 when Y has one
  int32_t planes;    // 0 packed; else 3 or 4 planes of one sample per pixel
  ptrdiff_t origin;  // bytes from pSrc (from each plane) to the region's top-left sample
};

// Checks, clipping, size, ratios, columns and mode. Reads no pixel.
ResizeStatus SuperSamplePlanCall(const void* pSrc, ImageSize srcSize, ImageRect srcRoi,
                                 int32_t srcStep, const void* pDst, ImageSize dstRoiSize,
                                 double xFactor, double yFactor, int32_t channels,
                                 int32_t channelsUsed, int32_t sampleType, int32_t planar,
                                 SuperSamplePlan* plan);

// Signature of the supersampling drivers of every build.
#define ZUL_SUPER_SAMPLE_DRIVER(name)                                                           \
  ResizeStatus name(const void* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,     \
                    void* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,          \
                    double yFactor, int32_t channels, int32_t channelsUsed, int32_t sampleType, \
                    int32_t planar)
#define ZUL_SUPER_SAMPLE_DRIVER_ARGS                                                     \
  pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, channels, \
      channelsUsed, sampleType, planar

// The generic driver. channelsUsed is the layout: 1, 3 (three samples at the
// pixel stride `channels`, 3 or 4) or 4; for planar images (planar != 0) the
// number of planes, 3 or 4, each resized as one channel, and pSrc and pDst
// point to arrays of plane pointers. Sample types 0 (8-bit), 1 (16-bit) and
// 2 (float); others give kResizeBadSize.
ZUL_SUPER_SAMPLE_DRIVER(SuperSampleResize);

// ----------------------------------------------------------------- kernels

// src is the region's top-left sample; steps are in bytes; rh is the number
// of region rows that may be read. 0 (also without work for a mode outside
// 0-3), or kResizeNoMemory with nothing written. The three-channel kernels
// take the pixel stride, 3 or 4.
#define ZUL_SUPER_SAMPLE_KERNEL(name, T)                                                  \
  ResizeStatus name(const T* src, T* dst, int32_t srcStep, int32_t dstStep, int32_t cols, \
                    int32_t dw, int32_t dh, int32_t rh, double X, double Y, double area,  \
                    int32_t mode)
#define ZUL_SUPER_SAMPLE_KERNEL_C3(name, T)                                               \
  ResizeStatus name(const T* src, T* dst, int32_t srcStep, int32_t dstStep, int32_t cols, \
                    int32_t dw, int32_t dh, int32_t rh, double X, double Y, double area,  \
                    int32_t channels, int32_t mode)
// The nine kernels of a build by name suffix (empty for the generic build).
#define ZUL_SUPER_SAMPLE_KERNELS(suffix)                          \
  ZUL_SUPER_SAMPLE_KERNEL(SuperSampleU8C1##suffix, uint8_t);      \
  ZUL_SUPER_SAMPLE_KERNEL_C3(SuperSampleU8C3##suffix, uint8_t);   \
  ZUL_SUPER_SAMPLE_KERNEL(SuperSampleU8C4##suffix, uint8_t);      \
  ZUL_SUPER_SAMPLE_KERNEL(SuperSampleU16C1##suffix, uint16_t);    \
  ZUL_SUPER_SAMPLE_KERNEL_C3(SuperSampleU16C3##suffix, uint16_t); \
  ZUL_SUPER_SAMPLE_KERNEL(SuperSampleU16C4##suffix, uint16_t);    \
  ZUL_SUPER_SAMPLE_KERNEL(SuperSampleF32C1##suffix, float);       \
  ZUL_SUPER_SAMPLE_KERNEL_C3(SuperSampleF32C3##suffix, float);    \
  ZUL_SUPER_SAMPLE_KERNEL(SuperSampleF32C4##suffix, float)
ZUL_SUPER_SAMPLE_KERNELS();

// Adds every sample of the first n pixels of m rows (one step apart) to the
// sum at the same position; float sums are rounded after each row.
void AccumulateRowsU8C1(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums);
void AccumulateRowsU8C3(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums,
                        int32_t stride);
void AccumulateRowsU8C4(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums);
void AccumulateRowsU16C3(const uint16_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums,
                         int32_t stride);

// ------------------------------------------------------------ the template

template <class T>
struct SuperSampleSample;

// Integer column sums of whole rows (mode 0) are 32-bit while they cannot
// pass 2^32 - 1; float samples sum in float in every mode.
template <>
struct SuperSampleSample<uint8_t> {
  using ColumnSum = uint32_t;  // a column of up to 2^24 rows fits
  static constexpr bool kInteger = true;
  static constexpr double kMax = 255.0;
  static constexpr int64_t kRowsIn32Bits = 16843009;
};
template <>
struct SuperSampleSample<uint16_t> {
  using ColumnSum = uint32_t;
  static constexpr bool kInteger = true;
  static constexpr double kMax = 65535.0;
  static constexpr int64_t kRowsIn32Bits = 65537;  // 65535 * 65537 = 2^32 - 1
};
template <>
struct SuperSampleSample<float> {
  using ColumnSum = float;
  static constexpr bool kInteger = false;
  static constexpr double kMax = 0.0;
  static constexpr int64_t kRowsIn32Bits = INT64_MAX;
};

struct SuperSampleC1 {
  static constexpr int kSamples = 1;
  static int32_t Stride(int32_t) { return 1; }
};
struct SuperSampleC3 {
  static constexpr int kSamples = 3;
  static int32_t Stride(int32_t channels) { return channels; }
};
struct SuperSampleC4 {
  static constexpr int kSamples = 4;
  static int32_t Stride(int32_t) { return 4; }
};

// The generic build: weighted adds rounded once, window sums in double until
// stored. The level builds (kLevel 1-3) round every product to float before
// adding it and keep float running sums; see SuperSampleKernelT.
struct SuperSampleGenericPolicy {
  static constexpr int kLevel = 0;
  // Whole-ratio window sums: 255 * ix * iy passes 2^32 from 2^24 pixels on.
  using WindowSum = uint64_t;
  static void* AllocU8(int32_t n) { return AlignedAllocU8(n); }
  static void* AllocU32(int32_t n) { return AlignedAllocU32(n); }
};

// trunc(mean + 0.5) clamped to the sample range for integers (a float sum a
// hair above full scale would otherwise wrap); floats as they are.
template <class T>
inline T SuperSampleOutput(double mean) {
  if constexpr (SuperSampleSample<T>::kInteger) {
    const double v = mean + 0.5;
    if (!(v > 0.0)) return 0;
    if (v >= SuperSampleSample<T>::kMax) return static_cast<T>(SuperSampleSample<T>::kMax);
    return static_cast<T>(static_cast<int32_t>(v));
  } else {
    return static_cast<float>(mean);
  }
}

// One axis of the window walk. Whole ratios take exactly `whole` indices per
// window. Fractional ones take the rest of the index shared with the
// previous window, whole indices, and a share of the next index, which the
// next window finishes; shares of 1e-7 or less are left out, and a shared
// index is always stepped past. Indices at or beyond `limit` are left out
// and mark the window clipped.
struct SuperSampleAxis {
  double ratio;
  bool fractional;
  int64_t whole;  // floor(ratio)
  double frac;    // ratio - whole
  int64_t limit;
  int64_t next = 0;
  double carry = 0.0;
  bool started = false;

  SuperSampleAxis(double r, bool isFractional, int64_t lim)
      : ratio(r),
        fractional(isFractional),
        whole(static_cast<int64_t>(std::floor(r))),
        frac(r - std::floor(r)),
        limit(lim) {}

  // run(first, count) for whole indices (count may be 0), part(index,
  // weight) for shares, in the order they are summed. Returns the weight taken.
  template <class Run, class Part>
  double Next(Run run, Part part, bool* clipped) {
    constexpr double kEps = 1e-7;
    double taken = 0.0;
    auto runOf = [&](int64_t first, int64_t count) {
      int64_t n = limit - first < count ? limit - first : count;
      if (n < 0) n = 0;
      if (n < count) *clipped = true;
      run(first, n);  // also when empty: it separates the head from the tail
      taken += static_cast<double>(n);
    };
    auto partOf = [&](int64_t index, double weight) {
      if (index >= limit) {
        *clipped = true;
        return;
      }
      part(index, weight);
      taken += weight;
    };
    if (!fractional) {
      runOf(next, whole);
      next += whole;
      return taken;
    }
    if (!started) {
      started = true;
      runOf(next, whole);
      next += whole;
      if (frac > kEps) partOf(next, frac);
      carry = frac;
      return taken;
    }
    const double rem = 1.0 - carry;
    const double r = ratio - rem;
    const double kf = std::floor(r + kEps);
    const int64_t k = static_cast<int64_t>(kf);
    const double c = r - kf;
    if (rem > kEps) partOf(next, rem);
    ++next;
    runOf(next, k);
    next += k;
    if (c > kEps) partOf(next, c);
    carry = c;
    return taken;
  }
};

// One destination column's window, the same for every row: a share of the
// column before the run (head), the run of whole columns, a share of the
// column after it (tail), in the order they are summed.
struct SuperSampleSpan {
  int64_t head;  // -1: none
  int64_t first, count;
  int64_t tail;  // -1: none
  double headWeight, tailWeight;
  double covered;   // the weight inside the region
  int32_t clipped;  // 1 when the region's edge cut the window
};

// The next window of an axis as a span; the weight inside the region is
// returned.
inline void SuperSampleNextSpan(SuperSampleAxis* axis, SuperSampleSpan* sp) {
  sp->head = sp->tail = -1;
  sp->first = sp->count = 0;
  sp->headWeight = sp->tailWeight = 0.0;
  bool clipped = false, inRun = false;
  sp->covered = axis->Next(
      [&](int64_t first, int64_t count) {
        sp->first = first;
        sp->count = count;
        inRun = true;
      },
      [&](int64_t index, double weight) {
        if (inRun) {
          sp->tail = index;
          sp->tailWeight = weight;
        } else {
          sp->head = index;
          sp->headWeight = weight;
        }
      },
      &clipped);
  sp->clipped = clipped ? 1 : 0;
}

template <class T>
inline const T* SuperSampleRow(const T* src, int32_t srcStep, int64_t row) {
  return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(src) +
                                    static_cast<ptrdiff_t>(row) * srcStep);
}

// Vector/scalar split of a run of n 4-byte elements written at `written`:
// [*lo, *hi) takes the vector form. Short runs, overlapping arrays and
// arrays off 4-byte alignment are scalar throughout; otherwise the scalar
// head reaches the 16-byte boundary and the vector part is whole steps of 8.
inline void SuperSampleVectorSpan(const void* written, const void* read, size_t readBytes, size_t n,
                                  size_t* lo, size_t* hi) {
  *lo = *hi = 0;
  const auto w = reinterpret_cast<uintptr_t>(written);
  const auto r = reinterpret_cast<uintptr_t>(read);
  const bool overlap = w < r + readBytes && r < w + n * 4;
  if (n < 11 || overlap || w % 4 != 0) return;
  const size_t q = ((16 - w % 16) % 16) / 4;
  if (q > n) return;
  *lo = q;
  *hi = q + (n - q) / 8 * 8;
}

// Every sample of the first n pixels of m rows (one step apart) added to the
// sum at the same position, row after row; nothing for m < 1. Float sums
// are rounded after each row.
template <class T, class Layout, class Sum>
void AccumulateRowsT(const T* src, int32_t srcStep, int32_t n, int32_t m, Sum* sums,
                     int32_t stride) {
  constexpr int N = Layout::kSamples;
  for (int32_t r = 0; r < m; ++r) {
    const T* s = SuperSampleRow(src, srcStep, r);
    if (stride == N) {
      const ptrdiff_t count = static_cast<ptrdiff_t>(n) * N;
      for (ptrdiff_t i = 0; i < count; ++i) sums[i] += static_cast<Sum>(s[i]);
    } else {
      for (ptrdiff_t x = 0; x < n; ++x)
        for (int c = 0; c < N; ++c) sums[x * stride + c] += static_cast<Sum>(s[x * stride + c]);
    }
  }
}

// The float one-channel row sums of levels 2 and 3: strips of 16 columns in
// float, the last n mod 16 columns summed in double and rounded once.
inline void AccumulateRowsStripsF32(const float* src, int32_t srcStep, int32_t n, int32_t m,
                                    float* sums) {
  if (n < 1 || m < 1) return;
  const ptrdiff_t strips = static_cast<ptrdiff_t>(n) / 16 * 16;
  AccumulateRowsT<float, SuperSampleC1>(src, srcStep, static_cast<int32_t>(strips), m, sums, 1);
  for (ptrdiff_t i = strips; i < n; ++i) {
    double d = sums[i];
    for (int32_t r = 0; r < m; ++r) d += SuperSampleRow(src, srcStep, r)[i];
    sums[i] = static_cast<float>(d);
  }
}

// A float run e[s .. s + len) added to r. From 11 elements on, the level
// builds add in four lanes from the first multiple-of-4 slot, eight
// elements per step, and combine the lanes in the level's order: that order
// decides the last bit.
template <int Level>
inline float SuperSampleRunSum(float r, const float* e, int64_t s, int64_t len) {
  int64_t i = s;
  const int64_t end = s + len;
  if (len >= 11) {
    for (; i % 4 != 0; ++i) r += e[i];
    float l0 = r, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
    for (; i + 8 <= end; i += 8) {
      l0 += e[i], l1 += e[i + 1], l2 += e[i + 2], l3 += e[i + 3];
      l0 += e[i + 4], l1 += e[i + 5], l2 += e[i + 6], l3 += e[i + 7];
    }
    r = Level == 3 ? (l0 + l1) + (l2 + l3) : (l0 + l2) + (l1 + l3);
  }
  for (; i < end; ++i) r += e[i];
  return r;
}

// Element-wise row operations of the vertical pass, over n elements.
// v[i] += s[i]: exact for integer sums, one float rounding for floats.
template <class Acc, class T>
inline void SuperSampleAddRow(Acc* __restrict v, const T* __restrict s, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] += static_cast<Acc>(s[i]);
}
// Four rows, added in row order.
template <class Acc, class T>
inline void SuperSampleAddRows4(Acc* __restrict v, const T* __restrict s0, const T* __restrict s1,
                                const T* __restrict s2, const T* __restrict s3, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Acc a = v[i];
    a += static_cast<Acc>(s0[i]);
    a += static_cast<Acc>(s1[i]);
    a += static_cast<Acc>(s2[i]);
    a += static_cast<Acc>(s3[i]);
    v[i] = a;
  }
}
// The same for the samples of channels below n of a pixel stride; element
// first is the block's first (the pixel position of v[0]).
template <class Acc, class T>
inline void SuperSampleAddRowStrided(Acc* v, const T* s, size_t n, size_t first, int stride,
                                     int channels) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<int>((first + i) % stride) < channels) v[i] += static_cast<Acc>(s[i]);
}
// Generic weighted add: the double product added in double, rounded once.
template <class T>
inline void SuperSampleAddWeighted(float* __restrict v, const T* __restrict s, size_t n,
                                   double weight) {
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(static_cast<double>(v[i]) + static_cast<double>(s[i]) * weight);
}
// Level builds' weighted adds: the double product rounded to float, then
// added (scalar form); or formed in float from the weight in float (vector
// form).
template <class T>
inline void SuperSampleAddRounded(float* __restrict v, const T* __restrict s, size_t n,
                                  double weight) {
  for (size_t i = 0; i < n; ++i)
    v[i] = v[i] + static_cast<float>(static_cast<double>(s[i]) * weight);
}
template <class T>
inline void SuperSampleAddVectorForm(float* __restrict v, const T* __restrict s, size_t n,
                                     double weight) {
  const float wf = static_cast<float>(weight);
  for (size_t i = 0; i < n; ++i) v[i] = v[i] + static_cast<float>(s[i]) * wf;
}
// Weighted adds at a pixel stride (three channels): the generic or the
// scalar form.
template <int Level, class T>
inline void SuperSampleAddWeightedStrided(float* v, const T* s, size_t n, size_t first, int stride,
                                          int channels, double weight) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<int>((first + i) % stride) >= channels) continue;
    if constexpr (Level == 0) {
      v[i] = static_cast<float>(static_cast<double>(v[i]) + static_cast<double>(s[i]) * weight);
    } else {
      v[i] = v[i] + static_cast<float>(static_cast<double>(s[i]) * weight);
    }
  }
}

#if defined(__SSE2__)

// The horizontal pass of pixels of three or four samples with one channel
// per lane: each lane sums its channel's columns in the order, and with the
// roundings, of the one-at-a-time code, so the lanes give the same bits.
// Three-sample pixels load three lanes and store three.
template <int N>
struct SuperSampleLanes {
  static __m128 Load(const float* p) {
    if constexpr (N == 4) {
      return _mm_loadu_ps(p);
    } else {
      return _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                           _mm_load_ss(p + 2));
    }
  }
  static __m128i Load(const uint32_t* p) {
    if constexpr (N == 4) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                _mm_cvtsi32_si128(static_cast<int32_t>(p[2])));
    }
  }
  static __m128d Lo(__m128 v) { return _mm_cvtps_pd(v); }
  static __m128d Hi(__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
  static __m128 Floats(__m128d lo, __m128d hi) {
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  }

  // Float sums in double: 0 + head share + columns + tail share, each add
  // in double; then stored once as float (generic build).
  static __m128 SumDouble(const float* acc, int32_t stride, const SuperSampleSpan& sp) {
    __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
    auto share = [&](int64_t x, double w) {
      const __m128 v = Load(acc + x * stride);
      const __m128d wd = _mm_set1_pd(w);
      lo = _mm_add_pd(lo, _mm_mul_pd(Lo(v), wd));
      hi = _mm_add_pd(hi, _mm_mul_pd(Hi(v), wd));
    };
    if (sp.head >= 0) share(sp.head, sp.headWeight);
    for (int64_t x = sp.first; x < sp.first + sp.count; ++x) {
      const __m128 v = Load(acc + x * stride);
      lo = _mm_add_pd(lo, Lo(v));
      hi = _mm_add_pd(hi, Hi(v));
    }
    if (sp.tail >= 0) share(sp.tail, sp.tailWeight);
    return Floats(lo, hi);
  }

  // Float running sums of the level builds: the head share (a double
  // product rounded to float) or 0, the columns, the tail share.
  static __m128 SumFloat(const float* acc, int32_t stride, const SuperSampleSpan& sp) {
    auto share = [&](int64_t x, double w) {
      const __m128 v = Load(acc + x * stride);
      const __m128d wd = _mm_set1_pd(w);
      return Floats(_mm_mul_pd(Lo(v), wd), _mm_mul_pd(Hi(v), wd));
    };
    __m128 part = sp.head >= 0 ? share(sp.head, sp.headWeight) : _mm_setzero_ps();
    for (int64_t x = sp.first; x < sp.first + sp.count; ++x)
      part = _mm_add_ps(part, Load(acc + x * stride));
    if (sp.tail >= 0) part = _mm_add_ps(part, share(sp.tail, sp.tailWeight));
    return part;
  }

  // Whole-ratio integer sums (columns of 32-bit sums) in 64-bit lanes, then
  // as doubles: exact while below 2^52, which the caller makes sure of.
  static void SumWhole(const uint32_t* acc, int32_t stride, const SuperSampleSpan& sp, __m128d* lo,
                       __m128d* hi) {
    __m128i l = _mm_setzero_si128(), h = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (int64_t x = sp.first; x < sp.first + sp.count; ++x) {
      const __m128i v = Load(acc + x * stride);
      l = _mm_add_epi64(l, _mm_unpacklo_epi32(v, zero));
      h = _mm_add_epi64(h, _mm_unpackhi_epi32(v, zero));
    }
    const __m128i magic = _mm_set1_epi64x(0x4330000000000000LL);
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    *lo = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(l, magic)), two52);
    *hi = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(h, magic)), two52);
  }

  // trunc(mean + 0.5) clamped to 0 .. kMax, as SuperSampleOutput forms it.
  template <class T>
  static void StoreInteger(__m128d lo, __m128d hi, double scale, T* o) {
    const __m128d sc = _mm_set1_pd(scale), half = _mm_set1_pd(0.5);
    const __m128d top = _mm_set1_pd(SuperSampleSample<T>::kMax), zero = _mm_setzero_pd();
    auto round = [&](__m128d v) {
      return _mm_cvttpd_epi32(
          _mm_min_pd(_mm_max_pd(_mm_add_pd(_mm_mul_pd(v, sc), half), zero), top));
    };
    const __m128i i = _mm_unpacklo_epi64(round(lo), round(hi));
    alignas(16) int32_t v[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), i);
    for (int c = 0; c < N; ++c) o[c] = static_cast<T>(v[c]);
  }
  static void StoreFloat(__m128 v, float* o) {
    if constexpr (N == 4) {
      _mm_storeu_ps(o, v);
    } else {
      _mm_storel_pi(reinterpret_cast<__m64*>(o), v);
      _mm_store_ss(o + 2, _mm_movehl_ps(v, v));
    }
  }

  // Float sums times the factor as destination samples: integers as
  // SuperSampleOutput rounds them; floats in the scalar form (a double
  // product), or with kVectorForms in the vector form (a float product) for
  // the lanes whose flat index, flat0 on, lies in vectorFrom .. vectorTo - 1.
  template <bool kVectorForms, class T>
  static void Store(__m128 part, double scale, int32_t flat0, int32_t vectorFrom, int32_t vectorTo,
                    T* o) {
    const __m128d sc = _mm_set1_pd(scale);
    const __m128d lo = _mm_mul_pd(Lo(part), sc), hi = _mm_mul_pd(Hi(part), sc);
    if constexpr (SuperSampleSample<T>::kInteger) {
      StoreInteger(lo, hi, 1.0, o);
    } else {
      __m128 v = Floats(lo, hi);
      if constexpr (kVectorForms) {
        const __m128i flat = _mm_add_epi32(_mm_set1_epi32(flat0), _mm_setr_epi32(0, 1, 2, 3));
        const __m128 mask =
            _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(flat, _mm_set1_epi32(vectorFrom - 1)),
                                           _mm_cmplt_epi32(flat, _mm_set1_epi32(vectorTo))));
        const __m128 vf = _mm_mul_ps(part, _mm_set1_ps(static_cast<float>(scale)));
        v = _mm_or_ps(_mm_and_ps(mask, vf), _mm_andnot_ps(mask, v));
      }
      StoreFloat(v, o);
    }
  }
};

#endif

#if defined(__SSE2__)

// Four one-channel windows that are plain runs of the same short length
// (no shares, none cut by the region's edge): their sums can be formed side
// by side in the lanes of one vector. Runs of 11 or more would take the
// level builds' lane sums.
inline bool SuperSampleRuns4(const SuperSampleSpan* sp) {
  for (int l = 0; l < 4; ++l)
    if (sp[l].head >= 0 || sp[l].tail >= 0 || sp[l].clipped != 0 || sp[l].count != sp[0].count)
      return false;
  return sp[0].count >= 1 && sp[0].count < 11;
}
// Column x of each of the four runs.
inline __m128 SuperSampleRunColumn(const float* acc, const SuperSampleSpan* sp, int64_t x) {
  return _mm_setr_ps(acc[sp[0].first + x], acc[sp[1].first + x], acc[sp[2].first + x],
                     acc[sp[3].first + x]);
}
// Float running sums from 0, column after column (level builds).
inline __m128 SuperSampleRuns4Float(const float* acc, const SuperSampleSpan* sp) {
  __m128 part = _mm_setzero_ps();
  for (int64_t x = 0; x < sp[0].count; ++x)
    part = _mm_add_ps(part, SuperSampleRunColumn(acc, sp, x));
  return part;
}
// Double sums from 0, stored once as float (generic build).
inline __m128 SuperSampleRuns4Double(const float* acc, const SuperSampleSpan* sp) {
  __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
  for (int64_t x = 0; x < sp[0].count; ++x) {
    const __m128 v = SuperSampleRunColumn(acc, sp, x);
    lo = _mm_add_pd(lo, _mm_cvtps_pd(v));
    hi = _mm_add_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
  }
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

#endif

// The kernel over one accumulator element type: Acc is float (fractional
// modes, and float samples in every mode) or the 32- or 64-bit integer
// column sum of whole-ratio integer images.
template <class T, class Layout, class Policy, class Acc>
ResizeStatus SuperSampleRunT(const T* src, T* dst, int32_t srcStep, int32_t dstStep, int32_t cols,
                             int32_t dw, int32_t dh, int32_t rh, double X, double Y, double area,
                             int32_t channels, int32_t mode) {
  constexpr int N = Layout::kSamples;
  constexpr int kLevel = Policy::kLevel;
  constexpr bool kFloatAcc = std::is_same<Acc, float>::value;
  // Level builds' vector forms: float samples in one or four channels (a
  // flat run of samples); three channels use double shares throughout.
  constexpr bool kVectorForms = kLevel > 0 && std::is_same<T, float>::value && (N == 1 || N == 4);
  const int32_t stride = Layout::Stride(channels);
  const bool exact = mode == 0;
  const size_t elements = static_cast<size_t>(cols) * static_cast<size_t>(stride);
  const size_t bytes = elements * sizeof(Acc);
  if (cols < 1 || bytes / sizeof(Acc) != elements || bytes > INT32_MAX) return kResizeNoMemory;
  const size_t spanBytes = static_cast<size_t>(dw) * sizeof(SuperSampleSpan);
  if (dw < 1 || spanBytes > INT32_MAX) return kResizeNoMemory;
  void* block = exact || sizeof(Acc) != 4 ? Policy::AllocU8(static_cast<int32_t>(bytes))
                                          : Policy::AllocU32(static_cast<int32_t>(elements));
  if (block == nullptr) return kResizeNoMemory;
  auto* spans = static_cast<SuperSampleSpan*>(Policy::AllocU8(static_cast<int32_t>(spanBytes)));
  if (spans == nullptr) {
    AlignedFree(block);
    return kResizeNoMemory;
  }
  auto* acc = static_cast<Acc*>(block);

  SuperSampleAxis rows(Y, (mode & 1) != 0, rh);
  SuperSampleAxis columns(X, (mode & 2) != 0, cols);
  for (int32_t j = 0; j < dw; ++j) SuperSampleNextSpan(&columns, &spans[j]);

  // Weighted adds of float sums. Generic: the double product added in
  // double, rounded once. Levels: the product rounded to float first
  // (scalar), or formed in float from the weight in float (vector, elements
  // lo .. hi - 1); the split follows the accumulator's address.
  size_t lo = 0, hi = 0;
  if constexpr (kVectorForms) SuperSampleVectorSpan(acc, nullptr, 0, elements, &lo, &hi);
  // The float one-channel row sums of levels 2 and 3 keep the last
  // elements mod 16 in double while a whole-ratio window is summed.
  constexpr bool kStrips = std::is_same<T, float>::value && N == 1 && kLevel >= 2;
  const size_t strips = kStrips && exact ? elements / 16 * 16 : elements;
  // Whole-ratio integer window sums convert to double exactly below 2^52.
  const bool wholeInDouble =
      std::floor(X) * std::floor(Y) * SuperSampleSample<T>::kMax < 4503599627370496.0;

  // One destination row's window of source rows summed into acc, element by
  // element in the order of the rows (the share of the row before the run,
  // the run, the share of the row after it), a block of elements at a time,
  // so that the block's sums stay in the first-level cache while the rows
  // are added to them. Every sum starts at 0 here: no separate clearing
  // pass. Samples a stride leaves out stay 0.
  constexpr size_t kBlock = 512;
  auto accumulate = [&](const SuperSampleSpan& w) {
    for (size_t i0 = 0; i0 < elements; i0 += kBlock) {
      const size_t n = elements - i0 < kBlock ? elements - i0 : kBlock;
      Acc* v = acc + i0;
      std::fill(v, v + n, Acc{});
      auto row = [&](int64_t r) { return SuperSampleRow(src, srcStep, r) + i0; };
      auto weighted = [&](int64_t r, double weight) {
        if constexpr (kFloatAcc) {
          if (stride != N) {
            SuperSampleAddWeightedStrided<kLevel>(v, row(r), n, i0, stride, N, weight);
          } else if constexpr (kLevel == 0) {
            SuperSampleAddWeighted(v, row(r), n, weight);
          } else {
            // Vector form for elements lo .. hi - 1, rounded products elsewhere.
            const size_t a = lo > i0 ? (lo - i0 < n ? lo - i0 : n) : 0;
            const size_t b = hi > i0 ? (hi - i0 < n ? hi - i0 : n) : 0;
            SuperSampleAddRounded(v, row(r), a, weight);
            if (b > a) SuperSampleAddVectorForm(v + a, row(r) + a, b - a, weight);
            SuperSampleAddRounded(v + (b > a ? b : a), row(r) + (b > a ? b : a),
                                  n - (b > a ? b : a), weight);
          }
        }
      };
      if (w.head >= 0) weighted(w.head, w.headWeight);
      if (stride == N) {
        // Up to four rows per pass: each sum is loaded and stored once.
        int64_t r = w.first;
        for (; r + 4 <= w.first + w.count; r += 4)
          SuperSampleAddRows4(v, row(r), row(r + 1), row(r + 2), row(r + 3), n);
        for (; r < w.first + w.count; ++r) SuperSampleAddRow(v, row(r), n);
      } else {
        for (int64_t r = w.first; r < w.first + w.count; ++r)
          SuperSampleAddRowStrided(v, row(r), n, i0, stride, N);
      }
      if (w.tail >= 0) weighted(w.tail, w.tailWeight);
    }
    for (size_t i = strips; i < elements; ++i) {
      double sum = 0.0;
      for (int64_t r = w.first; r < w.first + w.count; ++r)
        sum += SuperSampleRow(src, srcStep, r)[i];
      acc[i] = static_cast<float>(sum);
    }
  };

  auto* d = reinterpret_cast<uint8_t*>(dst);
  for (int32_t y = 0; y < dh; ++y, d += dstStep) {
    SuperSampleSpan window;
    SuperSampleNextSpan(&rows, &window);
    const bool clippedY = window.clipped != 0;
    const double coveredY = window.covered;
    accumulate(window);

    T* out = reinterpret_cast<T*>(d);
    // Float output in the level builds: the vector form multiplies by the
    // factor in float; the split follows the destination row's address.
    size_t outLo = 0, outHi = 0;
    if constexpr (kVectorForms)
      SuperSampleVectorSpan(out, acc, bytes, static_cast<size_t>(dw) * N, &outLo, &outHi);
    const int32_t vectorFrom = static_cast<int32_t>(outLo), vectorTo = static_cast<int32_t>(outHi);
    int32_t j = 0;
#if defined(__SSE2__)
    if constexpr (N == 1 && kFloatAcc) {
      // Whole-ratio columns: four windows of whole columns side by side, one
      // per lane, up to the windows the region's edge cuts.
      if (!clippedY && (mode & 2) == 0) {
        for (; j + 4 <= dw && SuperSampleRuns4(spans + j); j += 4) {
          const __m128 part = kLevel == 0 ? SuperSampleRuns4Double(acc, spans + j)
                                          : SuperSampleRuns4Float(acc, spans + j);
          SuperSampleLanes<4>::Store<kVectorForms>(part, area, j, vectorFrom, vectorTo, out + j);
        }
      }
    }
#endif
    for (; j < dw; ++j) {
      const SuperSampleSpan& sp = spans[j];
      const bool clipped = clippedY || sp.clipped != 0;
      // A window cut by the region's edge is divided by what it covers, so
      // it stays a mean; every other one uses the fixed area factor.
      const double covered = coveredY * sp.covered;
      T* o = out + static_cast<ptrdiff_t>(j) * stride;
      if (clipped && !(covered > 0.0)) {
        for (int c = 0; c < N; ++c) o[c] = T{};
        continue;
      }
      const double scale = clipped ? 1.0 / covered : area;
#if defined(__SSE2__)
      if constexpr (N > 1 && (kFloatAcc || std::is_same<Acc, uint32_t>::value)) {
        using Lanes = SuperSampleLanes<N>;
        if constexpr (!kFloatAcc) {
          if (wholeInDouble) {
            __m128d lo, hi;
            Lanes::SumWhole(acc, stride, sp, &lo, &hi);
            Lanes::StoreInteger(lo, hi, scale, o);
            continue;
          }
        } else {
          const __m128 part =
              kLevel == 0 ? Lanes::SumDouble(acc, stride, sp) : Lanes::SumFloat(acc, stride, sp);
          Lanes::template Store<kVectorForms>(part, scale, j * N, vectorFrom, vectorTo, o);
          continue;
        }
      }
#endif
      for (int c = 0; c < N; ++c) {
        double sum;
        if constexpr (!kFloatAcc) {
          typename Policy::WindowSum whole = 0;
          for (int64_t x = sp.first; x < sp.first + sp.count; ++x) whole += acc[x * stride + c];
          sum = static_cast<double>(whole);
        } else if constexpr (kLevel == 0) {
          double part = 0.0;
          if (sp.head >= 0) part += static_cast<double>(acc[sp.head * stride + c]) * sp.headWeight;
          for (int64_t x = sp.first; x < sp.first + sp.count; ++x)
            part += static_cast<double>(acc[x * stride + c]);
          if (sp.tail >= 0) part += static_cast<double>(acc[sp.tail * stride + c]) * sp.tailWeight;
          sum = static_cast<double>(static_cast<float>(part));  // stored once as float
        } else {
          // Float running sums; shares are double products rounded to float.
          float part = 0.0f;
          if (sp.head >= 0)
            part =
                static_cast<float>(static_cast<double>(acc[sp.head * stride + c]) * sp.headWeight);
          if (N == 1) {
            part = SuperSampleRunSum<kLevel>(part, acc, sp.first, sp.count);
          } else {
            for (int64_t x = sp.first; x < sp.first + sp.count; ++x) part += acc[x * stride + c];
          }
          if (sp.tail >= 0)
            part +=
                static_cast<float>(static_cast<double>(acc[sp.tail * stride + c]) * sp.tailWeight);
          sum = static_cast<double>(part);
        }
        const size_t flat = static_cast<size_t>(j) * N + c;
        if (kVectorForms && flat >= outLo && flat < outHi) {
          o[c] = static_cast<T>(static_cast<float>(sum) * static_cast<float>(scale));
        } else {
          o[c] = SuperSampleOutput<T>(sum * scale);
        }
      }
    }
  }
  AlignedFree(spans);
  AlignedFree(block);
  return kResizeOk;
}

// src is the region's top-left sample; steps are in bytes; rh is the number
// of region rows that may be read. 0 without work for a mode outside 0-3;
// kResizeNoMemory with nothing written.
template <class T, class Layout, class Policy>
ResizeStatus SuperSampleKernelT(const T* src, T* dst, int32_t srcStep, int32_t dstStep,
                                int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X,
                                double Y, double area, int32_t channels, int32_t mode) {
  using Info = SuperSampleSample<T>;
  if (mode < 0 || mode > 3) return kResizeOk;
  if constexpr (Info::kInteger) {
    // Whole rows of full-scale samples pass 32 bits beyond this many rows.
    if (mode == 0 && static_cast<int64_t>(Y) > Info::kRowsIn32Bits) {
      return SuperSampleRunT<T, Layout, Policy, uint64_t>(src, dst, srcStep, dstStep, cols, dw, dh,
                                                          rh, X, Y, area, channels, mode);
    }
    if (mode == 0) {
      return SuperSampleRunT<T, Layout, Policy, uint32_t>(src, dst, srcStep, dstStep, cols, dw, dh,
                                                          rh, X, Y, area, channels, mode);
    }
  }
  return SuperSampleRunT<T, Layout, Policy, float>(src, dst, srcStep, dstStep, cols, dw, dh, rh, X,
                                                   Y, area, channels, mode);
}

// A kernel with its sample type erased, as the driver's table holds it.
using SuperSampleKernel = ResizeStatus (*)(const void* src, void* dst, int32_t srcStep,
                                           int32_t dstStep, int32_t cols, int32_t dw, int32_t dh,
                                           int32_t rh, double X, double Y, double area,
                                           int32_t channels, int32_t mode);

template <class T, class Layout, class Policy>
ResizeStatus SuperSampleKernelOf(const void* src, void* dst, int32_t srcStep, int32_t dstStep,
                                 int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X,
                                 double Y, double area, int32_t channels, int32_t mode) {
  return SuperSampleKernelT<T, Layout, Policy>(static_cast<const T*>(src), static_cast<T*>(dst),
                                               srcStep, dstStep, cols, dw, dh, rh, X, Y, area,
                                               channels, mode);
}

// The kernels of a build by sample type (rows: 8-bit, 16-bit, float) and
// layout (columns: one, three, four channels).
template <class Policy>
struct SuperSampleKernels {
  static constexpr SuperSampleKernel kTable[3][3] = {
      {SuperSampleKernelOf<uint8_t, SuperSampleC1, Policy>,
       SuperSampleKernelOf<uint8_t, SuperSampleC3, Policy>,
       SuperSampleKernelOf<uint8_t, SuperSampleC4, Policy>},
      {SuperSampleKernelOf<uint16_t, SuperSampleC1, Policy>,
       SuperSampleKernelOf<uint16_t, SuperSampleC3, Policy>,
       SuperSampleKernelOf<uint16_t, SuperSampleC4, Policy>},
      {SuperSampleKernelOf<float, SuperSampleC1, Policy>,
       SuperSampleKernelOf<float, SuperSampleC3, Policy>,
       SuperSampleKernelOf<float, SuperSampleC4, Policy>},
  };
};

// The driver over a build's policy: the plan, then the kernel of the sample
// type and layout, once per plane for planar images.
template <class Policy>
ResizeStatus SuperSampleResizeT(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                                ImageRect srcRoi, void* pDst, int32_t dstStep, ImageSize dstRoiSize,
                                double xFactor, double yFactor, int32_t channels,
                                int32_t channelsUsed, int32_t sampleType, int32_t planar) {
  SuperSamplePlan p;
  const ResizeStatus status =
      SuperSamplePlanCall(pSrc, srcSize, srcRoi, srcStep, pDst, dstRoiSize, xFactor, yFactor,
                          channels, channelsUsed, sampleType, planar, &p);
  if (status != kResizeOk) return status;
  if (sampleType < 0 || sampleType > 2) return kResizeBadSize;
  const int32_t layout = p.planes != 0 ? 0 : channelsUsed == 1 ? 0 : channelsUsed == 4 ? 2 : 1;
  const SuperSampleKernel kernel = SuperSampleKernels<Policy>::kTable[sampleType][layout];
  if (kernel == nullptr) return kResizeBadSize;
  if (p.planes == 0) {
    return kernel(static_cast<const uint8_t*>(pSrc) + p.origin, pDst, srcStep, dstStep, p.cols,
                  p.dw, p.dh, p.rh, p.X, p.Y, p.area, layout == 1 ? channels : channelsUsed,
                  p.mode);
  }
  const auto* src = static_cast<const uint8_t* const*>(pSrc);
  auto* const* dst = static_cast<void* const*>(pDst);
  for (int32_t k = 0; k < p.planes; ++k)
    if (src[k] == nullptr || dst[k] == nullptr) return kResizeNullPointer;
  // Every plane runs; the first failure is the call's status, so a plane
  // left unwritten is never reported as success.
  ResizeStatus first = kResizeOk;
  for (int32_t k = 0; k < p.planes; ++k) {
    const ResizeStatus st = kernel(src[k] + p.origin, dst[k], srcStep, dstStep, p.cols, p.dw, p.dh,
                                   p.rh, p.X, p.Y, p.area, 1, p.mode);
    if (first == kResizeOk) first = st;
  }
  return first;
}

// Definitions of a build's nine kernels: the template over its policy.
#define ZUL_SUPER_SAMPLE_KERNEL_OF(name, T, Layout, Policy)                                       \
  ZUL_SUPER_SAMPLE_KERNEL(name, T) {                                                              \
    return SuperSampleKernelT<T, Layout, Policy>(src, dst, srcStep, dstStep, cols, dw, dh, rh, X, \
                                                 Y, area, Layout::kSamples, mode);                \
  }
#define ZUL_SUPER_SAMPLE_KERNEL_C3_OF(name, T, Policy)                                            \
  ZUL_SUPER_SAMPLE_KERNEL_C3(name, T) {                                                           \
    return SuperSampleKernelT<T, SuperSampleC3, Policy>(src, dst, srcStep, dstStep, cols, dw, dh, \
                                                        rh, X, Y, area, channels, mode);          \
  }
#define ZUL_SUPER_SAMPLE_KERNELS_OF(suffix, Policy)                                     \
  ZUL_SUPER_SAMPLE_KERNEL_OF(SuperSampleU8C1##suffix, uint8_t, SuperSampleC1, Policy)   \
  ZUL_SUPER_SAMPLE_KERNEL_C3_OF(SuperSampleU8C3##suffix, uint8_t, Policy)               \
  ZUL_SUPER_SAMPLE_KERNEL_OF(SuperSampleU8C4##suffix, uint8_t, SuperSampleC4, Policy)   \
  ZUL_SUPER_SAMPLE_KERNEL_OF(SuperSampleU16C1##suffix, uint16_t, SuperSampleC1, Policy) \
  ZUL_SUPER_SAMPLE_KERNEL_C3_OF(SuperSampleU16C3##suffix, uint16_t, Policy)             \
  ZUL_SUPER_SAMPLE_KERNEL_OF(SuperSampleU16C4##suffix, uint16_t, SuperSampleC4, Policy) \
  ZUL_SUPER_SAMPLE_KERNEL_OF(SuperSampleF32C1##suffix, float, SuperSampleC1, Policy)    \
  ZUL_SUPER_SAMPLE_KERNEL_C3_OF(SuperSampleF32C3##suffix, float, Policy)                \
  ZUL_SUPER_SAMPLE_KERNEL_OF(SuperSampleF32C4##suffix, float, SuperSampleC4, Policy)
