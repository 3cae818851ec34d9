/*
 * Binds the shared engine template to the generic policy: planning, null checks, scratch and
 * row-kernel calls happen in ResizeEngineT, while the policy supplies AlignedAllocU32 for 4-byte
 * scratch and the plain LanczosWeights.
 */
#include "imaging/resize_engine.h"

ResizeStatus ResizeEngine(const void* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                          void* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                          double yFactor, double xShift, double yShift, int32_t channels,
                          int32_t channelsUsed, int32_t sampleType, int32_t planar,
                          int32_t interpolation, int32_t sizeFromFactors) {
  return ResizeEngineT<ResizeGenericPolicy>(
      pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, xShift, yShift,
      channels, channelsUsed, sampleType, planar, interpolation, sizeFromFactors);
}
