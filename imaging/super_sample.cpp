/*
 * Turns the arguments of an area-average shrink into a plan without reading a pixel, and defines
 * the generic kernels that carry such a plan out. The plan is built in a local and copied out only
 * on success, so a failed call leaves the caller's plan as it was. The row accumulators bind
 * sample type and layout to one shared template and add to sums in place, so the caller must set
 * the sums beforehand.
 */
#include "imaging/super_sample.h"

#include <cmath>

ResizeStatus SuperSamplePlanCall(const void* pSrc, ImageSize srcSize, ImageRect srcRoi,
                                 int32_t srcStep, const void* pDst, ImageSize dstRoiSize,
                                 double xFactor, double yFactor, int32_t channels,
                                 int32_t channelsUsed, int32_t sampleType, int32_t planar,
                                 SuperSamplePlan* plan) {
  ImageSize region;
  const ResizeStatus checked =
      ResizeCheckCall(pSrc, srcSize, srcRoi, pDst, dstRoiSize, xFactor, yFactor, &region);
  if (checked != kResizeOk) return checked;
  // A factor above 1 would enlarge.
  if (xFactor > 1.0 || yFactor > 1.0) return kResizeBadInterpolation;
  // Three samples need a stride that holds them, and the kernels' rows are
  // sized for strides of 3 and 4 only.
  if (sampleType < 0 || sampleType > 2 || !ResizeLayoutFits(channels, channelsUsed, planar, true)) {
    return kResizeBadSize;
  }

  SuperSamplePlan p{};
  p.rw = region.width;
  p.rh = region.height;
  double scaled = 0.0;
  if (!ResizeSettleLength(p.rw, xFactor, dstRoiSize.width, &scaled, &p.dw) ||
      !ResizeSettleLength(p.rh, yFactor, dstRoiSize.height, &scaled, &p.dh)) {
    return kResizeTooSmall;
  }
  p.X = 1.0 / xFactor;
  p.Y = 1.0 / yFactor;
  // Turns an uncut window's sum into its mean: at 0.5 by 0.5, four samples of 100 give 400 * 0.25
  // = 100.
  p.area = xFactor * yFactor;
  // At least half a pixel survives, so X <= 2 * rw and this stays small.
  const double reach = std::trunc((p.dw + 1.0) * p.X) + 1.0;
  // Bounds the column sums when the destination is narrow: 100 columns at 0.5 into width 2 give
  // trunc(3 * 2) + 1 = 7, not 100.
  p.cols = reach < p.rw ? static_cast<int32_t>(reach) : p.rw;
  // Factors 0.5 and 0.4 give ratios 2 and 2.5, so mode 1; only mode 0 lets integer samples keep
  // integer sums.
  p.mode = (p.X != std::trunc(p.X) ? 2 : 0) + (p.Y != std::trunc(p.Y) ? 1 : 0);
  p.planes = planar != 0 ? channelsUsed : 0;
  const ptrdiff_t sampleBytes = ptrdiff_t{1} << sampleType;  // 1, 2, 4
  p.origin = ResizeRegionOrigin(srcRoi, srcStep, (planar != 0 ? 1 : channels) * sampleBytes);
  *plan = p;
  return kResizeOk;
}

// The generic kernels; its driver is defined with the generic entries.
ZUL_SUPER_SAMPLE_KERNELS_OF(, SuperSampleGenericPolicy)

void AccumulateRowsU8C1(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m, uint32_t* sums) {
  AccumulateRowsT<uint8_t, SuperSampleC1>(src, srcStep, n, m, sums, 1);
}

// With stride 4, every fourth sum is left untouched.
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
