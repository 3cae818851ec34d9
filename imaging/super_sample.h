// Area-average shrinking. Every destination pixel is the mean of the source
// area it covers; rows and columns covered in part count with the covered
// fraction. One kernel template serves every sample type, layout and build:
//   T        the sample type (uint8_t here);
//   Layout   SuperSampleC1, SuperSampleC3 (three samples at a pixel stride
//            given per call) or SuperSampleC4;
//   Policy   what a build binds: the window-sum precision, how sums are
//            added and combined, the output form, the zero fill and the
//            allocators (SuperSampleGenericPolicy below).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imaging/resize_internal.h"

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

// The generic driver. channelsUsed is the layout: 1, 3 (three samples at the
// pixel stride `channels`, 3 or 4) or 4; for planar images (planar != 0) the
// number of planes, 3 or 4, each resized as one channel, and pSrc and pDst
// point to arrays of plane pointers. Only 8-bit samples are resized so far;
// other sample types give kResizeBadSize.
ResizeStatus SuperSampleResize(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                               ImageRect srcRoi, void* pDst, int32_t dstStep, ImageSize dstRoiSize,
                               double xFactor, double yFactor, int32_t channels,
                               int32_t channelsUsed, int32_t sampleType, int32_t planar);

// ----------------------------------------------------------------- kernels

// src is the region's top-left sample; steps are in bytes; rh is the number
// of region rows that may be read. 0, or kResizeNoMemory with nothing
// written.
ResizeStatus SuperSampleU8C1(const uint8_t* src, uint8_t* dst, int32_t srcStep, int32_t dstStep,
                             int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X, double Y,
                             double area, int32_t mode);
ResizeStatus SuperSampleU8C3(const uint8_t* src, uint8_t* dst, int32_t srcStep, int32_t dstStep,
                             int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X, double Y,
                             double area, int32_t channels, int32_t mode);
ResizeStatus SuperSampleU8C4(const uint8_t* src, uint8_t* dst, int32_t srcStep, int32_t dstStep,
                             int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X, double Y,
                             double area, int32_t mode);

// Adds every sample of the first n pixels of m rows (one step apart) to the
// sum at the same position.
void AccumulateRowsU8C1(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums);
void AccumulateRowsU8C3(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums,
                        int32_t stride);
void AccumulateRowsU8C4(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums);

// ------------------------------------------------------------ the template

template <class T>
struct SuperSampleSample;

template <>
struct SuperSampleSample<uint8_t> {
  using ColumnSum = uint32_t;  // a column of up to 2^24 rows fits
  static constexpr double kMax = 255.0;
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

struct SuperSampleGenericPolicy {
  // Whole-ratio window sums: 255 * ix * iy passes 2^32 from 2^24 pixels on.
  using WindowSum = uint64_t;
  // A source sample added to a float sum, weighted, in double.
  static float AddWeighted(float sum, double sample, double weight) {
    return static_cast<float>(static_cast<double>(sum) + sample * weight);
  }
  // Accumulator columns combined into a window sum, in order, in double.
  static double Combine(double sum, float column, double weight) {
    return sum + static_cast<double>(column) * weight;
  }
  // trunc(mean + 0.5), clamped to the sample range.
  template <class T>
  static T Output(double mean) {
    const double v = mean + 0.5;
    if (!(v > 0.0)) return 0;
    if (v >= SuperSampleSample<T>::kMax) return static_cast<T>(SuperSampleSample<T>::kMax);
    return static_cast<T>(static_cast<int32_t>(v));
  }
  static ResizeStatus Zero(void* p, int32_t n) { return ZeroBytes(p, n); }
  static void* AllocU8(int32_t n) { return AlignedAllocU8(n); }
  static void* AllocU32(int32_t n) { return AlignedAllocU32(n); }
};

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

template <class T>
inline const T* SuperSampleRow(const T* src, int32_t srcStep, int64_t row) {
  return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(src) +
                                    static_cast<ptrdiff_t>(row) * srcStep);
}

template <class T, class Layout>
void AccumulateRowsT(const T* src, int32_t srcStep, int32_t n, int32_t m,
                     typename SuperSampleSample<T>::ColumnSum* sums, int32_t stride) {
  constexpr int N = Layout::kSamples;
  for (int32_t r = 0; r < m; ++r) {
    const T* s = SuperSampleRow(src, srcStep, r);
    if (stride == N) {
      const ptrdiff_t count = static_cast<ptrdiff_t>(n) * N;
      for (ptrdiff_t i = 0; i < count; ++i) sums[i] += s[i];
    } else {
      for (ptrdiff_t x = 0; x < n; ++x)
        for (int c = 0; c < N; ++c) sums[x * stride + c] += s[x * stride + c];
    }
  }
}

template <class T, class Layout, class Policy>
ResizeStatus SuperSampleKernelT(const T* src, T* dst, int32_t srcStep, int32_t dstStep,
                                int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X,
                                double Y, double area, int32_t channels, int32_t mode) {
  using ColumnSum = typename SuperSampleSample<T>::ColumnSum;
  using WindowSum = typename Policy::WindowSum;
  constexpr int N = Layout::kSamples;
  const int32_t stride = Layout::Stride(channels);
  const bool exact = mode == 0;
  const size_t elements = static_cast<size_t>(cols) * static_cast<size_t>(stride);
  const size_t bytes = elements * 4;
  if (cols < 1 || bytes / 4 != elements || bytes > INT32_MAX) return kResizeNoMemory;
  static_assert(sizeof(ColumnSum) == 4 && sizeof(float) == 4, "4-byte accumulator elements");
  const size_t spanBytes = static_cast<size_t>(dw) * sizeof(SuperSampleSpan);
  if (dw < 1 || spanBytes > INT32_MAX) return kResizeNoMemory;
  void* block = exact ? Policy::AllocU8(static_cast<int32_t>(bytes))
                      : Policy::AllocU32(static_cast<int32_t>(elements));
  if (block == nullptr) return kResizeNoMemory;
  auto* spans = static_cast<SuperSampleSpan*>(Policy::AllocU8(static_cast<int32_t>(spanBytes)));
  if (spans == nullptr) {
    AlignedFree(block);
    return kResizeNoMemory;
  }
  auto* sums = static_cast<ColumnSum*>(block);
  auto* acc = static_cast<float*>(block);

  SuperSampleAxis rows(Y, (mode & 1) != 0, rh);
  SuperSampleAxis columns(X, (mode & 2) != 0, cols);
  for (int32_t j = 0; j < dw; ++j) {
    SuperSampleSpan& sp = spans[j];
    sp.head = sp.tail = -1;
    sp.first = sp.count = 0;
    sp.headWeight = sp.tailWeight = 0.0;
    bool clipped = false, inRun = false;
    sp.covered = columns.Next(
        [&](int64_t first, int64_t count) {
          sp.first = first;
          sp.count = count;
          inRun = true;
        },
        [&](int64_t index, double weight) {
          if (inRun) {
            sp.tail = index;
            sp.tailWeight = weight;
          } else {
            sp.head = index;
            sp.headWeight = weight;
          }
        },
        &clipped);
    sp.clipped = clipped ? 1 : 0;
  }

  // Float sums: every source row added in double and stored back as float.
  auto addRow = [&](const T* s, double weight) {
    if (stride == N) {
      for (size_t i = 0; i < elements; ++i) acc[i] = Policy::AddWeighted(acc[i], s[i], weight);
    } else {
      for (size_t x = 0; x < static_cast<size_t>(cols); ++x)
        for (int c = 0; c < N; ++c) {
          const size_t i = x * stride + c;
          acc[i] = Policy::AddWeighted(acc[i], s[i], weight);
        }
    }
  };

  auto* d = reinterpret_cast<uint8_t*>(dst);
  for (int32_t y = 0; y < dh; ++y, d += dstStep) {
    Policy::Zero(block, static_cast<int32_t>(bytes));
    bool clippedY = false;
    const double coveredY = rows.Next(
        [&](int64_t first, int64_t count) {
          if (count == 0) return;
          if (exact) {
            AccumulateRowsT<T, Layout>(SuperSampleRow(src, srcStep, first), srcStep, cols,
                                       static_cast<int32_t>(count), sums, stride);
          } else {
            for (int64_t r = first; r < first + count; ++r)
              addRow(SuperSampleRow(src, srcStep, r), 1.0);
          }
        },
        [&](int64_t index, double weight) { addRow(SuperSampleRow(src, srcStep, index), weight); },
        &clippedY);

    T* out = reinterpret_cast<T*>(d);
    for (int32_t j = 0; j < dw; ++j) {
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
      for (int c = 0; c < N; ++c) {
        double sum;
        if (exact) {
          WindowSum whole = 0;
          for (int64_t x = sp.first; x < sp.first + sp.count; ++x) whole += sums[x * stride + c];
          sum = static_cast<double>(whole);
        } else {
          double part = 0.0;
          if (sp.head >= 0) part = Policy::Combine(part, acc[sp.head * stride + c], sp.headWeight);
          for (int64_t x = sp.first; x < sp.first + sp.count; ++x)
            part = Policy::Combine(part, acc[x * stride + c], 1.0);
          if (sp.tail >= 0) part = Policy::Combine(part, acc[sp.tail * stride + c], sp.tailWeight);
          sum = static_cast<double>(static_cast<float>(part));  // stored once as float
        }
        o[c] = Policy::template Output<T>(sum * scale);
      }
    }
  }
  AlignedFree(spans);
  AlignedFree(block);
  return kResizeOk;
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
// layout (columns: one, three, four channels). Null where no kernel is built.
template <class Policy>
struct SuperSampleKernels {
  static constexpr SuperSampleKernel kTable[3][3] = {
      {SuperSampleKernelOf<uint8_t, SuperSampleC1, Policy>,
       SuperSampleKernelOf<uint8_t, SuperSampleC3, Policy>,
       SuperSampleKernelOf<uint8_t, SuperSampleC4, Policy>},
      {nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr},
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
