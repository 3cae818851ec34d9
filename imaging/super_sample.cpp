#include "imaging/super_sample.h"

#include <cmath>

ResizeStatus SuperSamplePlanCall(const void* pSrc, ImageSize srcSize, ImageRect srcRoi,
                                 int32_t srcStep, const void* pDst, ImageSize dstRoiSize,
                                 double xFactor, double yFactor, int32_t channels,
                                 int32_t channelsUsed, int32_t sampleType, int32_t planar,
                                 SuperSamplePlan* plan) {
  if (pSrc == nullptr || pDst == nullptr) return kResizeNullPointer;
  if (srcSize.width < 1 || srcSize.height < 1 || srcRoi.x < 0 || srcRoi.y < 0 || srcRoi.width < 1 ||
      srcRoi.height < 1) {
    return kResizeBadSize;
  }
  if (srcRoi.x >= srcSize.width || srcRoi.y >= srcSize.height) return kResizeRoiOutside;
  if (dstRoiSize.width < 1 || dstRoiSize.height < 1) return kResizeBadSize;
  // Both tested in double before anything is converted: NaN and infinity
  // would pass a plain "<= 0", and a factor above 1 would enlarge.
  if (!std::isfinite(xFactor) || !std::isfinite(yFactor) || xFactor <= 0.0 || yFactor <= 0.0) {
    return kResizeBadFactor;
  }
  if (xFactor > 1.0 || yFactor > 1.0) return kResizeBadInterpolation;
  // Three samples need a stride that holds them, and the kernels' rows are
  // sized for strides of 3 and 4 only. Planar images have 3 or 4 planes.
  if (sampleType < 0 || sampleType > 2) return kResizeBadSize;
  if (planar != 0) {
    if (channelsUsed != 3 && channelsUsed != 4) return kResizeBadSize;
  } else if (channelsUsed == 1 || channelsUsed == 4) {
    if (channels != channelsUsed) return kResizeBadSize;
  } else if (channelsUsed != 3 || (channels != 3 && channels != 4)) {
    return kResizeBadSize;
  }

  SuperSamplePlan p{};
  p.rw = srcRoi.width < srcSize.width - srcRoi.x ? srcRoi.width : srcSize.width - srcRoi.x;
  p.rh = srcRoi.height < srcSize.height - srcRoi.y ? srcRoi.height : srcSize.height - srcRoi.y;
  double scaled = 0.0;
  if (!ResizeSettleLength(p.rw, xFactor, dstRoiSize.width, &scaled, &p.dw) ||
      !ResizeSettleLength(p.rh, yFactor, dstRoiSize.height, &scaled, &p.dh)) {
    return kResizeTooSmall;
  }
  p.X = 1.0 / xFactor;
  p.Y = 1.0 / yFactor;
  p.area = xFactor * yFactor;
  // At least half a pixel survives, so X <= 2 * rw and this stays small.
  const double reach = std::trunc((p.dw + 1.0) * p.X) + 1.0;
  p.cols = reach < p.rw ? static_cast<int32_t>(reach) : p.rw;
  p.mode = (p.X != std::trunc(p.X) ? 2 : 0) + (p.Y != std::trunc(p.Y) ? 1 : 0);
  p.planes = planar != 0 ? channelsUsed : 0;
  const ptrdiff_t sampleBytes = ptrdiff_t{1} << sampleType;  // 1, 2, 4
  p.origin = static_cast<ptrdiff_t>(srcRoi.y) * srcStep +
             static_cast<ptrdiff_t>(srcRoi.x) * (planar != 0 ? 1 : channels) * sampleBytes;
  *plan = p;
  return kResizeOk;
}

ResizeStatus SuperSampleResize(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                               ImageRect srcRoi, void* pDst, int32_t dstStep, ImageSize dstRoiSize,
                               double xFactor, double yFactor, int32_t channels,
                               int32_t channelsUsed, int32_t sampleType, int32_t planar) {
  return SuperSampleResizeT<SuperSampleGenericPolicy>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                                      dstRoiSize, xFactor, yFactor, channels,
                                                      channelsUsed, sampleType, planar);
}

// The generic kernels: the template over the generic policy.
#define ZUL_GENERIC_KERNEL(name, T, Layout)                                                \
  ZUL_SUPER_SAMPLE_KERNEL(name, T) {                                                       \
    return SuperSampleKernelT<T, Layout, SuperSampleGenericPolicy>(                        \
        src, dst, srcStep, dstStep, cols, dw, dh, rh, X, Y, area, Layout::kSamples, mode); \
  }
#define ZUL_GENERIC_KERNEL_C3(name, T)                                             \
  ZUL_SUPER_SAMPLE_KERNEL_C3(name, T) {                                            \
    return SuperSampleKernelT<T, SuperSampleC3, SuperSampleGenericPolicy>(         \
        src, dst, srcStep, dstStep, cols, dw, dh, rh, X, Y, area, channels, mode); \
  }
ZUL_GENERIC_KERNEL(SuperSampleU8C1, uint8_t, SuperSampleC1)
ZUL_GENERIC_KERNEL_C3(SuperSampleU8C3, uint8_t)
ZUL_GENERIC_KERNEL(SuperSampleU8C4, uint8_t, SuperSampleC4)
ZUL_GENERIC_KERNEL(SuperSampleU16C1, uint16_t, SuperSampleC1)
ZUL_GENERIC_KERNEL_C3(SuperSampleU16C3, uint16_t)
ZUL_GENERIC_KERNEL(SuperSampleU16C4, uint16_t, SuperSampleC4)
ZUL_GENERIC_KERNEL(SuperSampleF32C1, float, SuperSampleC1)
ZUL_GENERIC_KERNEL_C3(SuperSampleF32C3, float)
ZUL_GENERIC_KERNEL(SuperSampleF32C4, float, SuperSampleC4)
#undef ZUL_GENERIC_KERNEL
#undef ZUL_GENERIC_KERNEL_C3

void AccumulateRowsU8C1(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums) {
  AccumulateRowsT<uint8_t, SuperSampleC1>(src, srcStep, n, m, sums, 1);
}

void AccumulateRowsU8C3(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums,
                        int32_t stride) {
  AccumulateRowsT<uint8_t, SuperSampleC3>(src, srcStep, n, m, sums, stride);
}

void AccumulateRowsU8C4(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums) {
  AccumulateRowsT<uint8_t, SuperSampleC4>(src, srcStep, n, m, sums, 4);
}

void AccumulateRowsU16C3(const uint16_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums,
                         int32_t stride) {
  AccumulateRowsT<uint16_t, SuperSampleC3>(src, srcStep, n, m, sums, stride);
}
