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
  // Only the 8-bit kernels are built. Three samples need a stride that holds
  // them, and the kernels' rows are sized for strides of 3 and 4 only.
  // Planar images have 3 or 4 planes.
  if (sampleType != 0) return kResizeBadSize;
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
  p.origin = static_cast<ptrdiff_t>(srcRoi.y) * srcStep +
             static_cast<ptrdiff_t>(srcRoi.x) * (planar != 0 ? 1 : channels);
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

ResizeStatus SuperSampleU8C1(const uint8_t* src, uint8_t* dst, int32_t srcStep, int32_t dstStep,
                             int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X, double Y,
                             double area, int32_t mode) {
  return SuperSampleKernelT<uint8_t, SuperSampleC1, SuperSampleGenericPolicy>(
      src, dst, srcStep, dstStep, cols, dw, dh, rh, X, Y, area, 1, mode);
}

ResizeStatus SuperSampleU8C3(const uint8_t* src, uint8_t* dst, int32_t srcStep, int32_t dstStep,
                             int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X, double Y,
                             double area, int32_t channels, int32_t mode) {
  return SuperSampleKernelT<uint8_t, SuperSampleC3, SuperSampleGenericPolicy>(
      src, dst, srcStep, dstStep, cols, dw, dh, rh, X, Y, area, channels, mode);
}

ResizeStatus SuperSampleU8C4(const uint8_t* src, uint8_t* dst, int32_t srcStep, int32_t dstStep,
                             int32_t cols, int32_t dw, int32_t dh, int32_t rh, double X, double Y,
                             double area, int32_t mode) {
  return SuperSampleKernelT<uint8_t, SuperSampleC4, SuperSampleGenericPolicy>(
      src, dst, srcStep, dstStep, cols, dw, dh, rh, X, Y, area, 4, mode);
}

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
