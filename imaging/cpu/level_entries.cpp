// The level builds' entries, engines and drivers: each names its policy.
#include "imaging/cpu/level_builds.h"

ResizeStatus ResizeU8C1Impl_Sse(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                ImageSize dstRoiSize, double xFactor, double yFactor,
                                int32_t interpolation) {
  return ResizeEntryT<ResizeSsePolicy, 1>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize,
                                          xFactor, yFactor, interpolation);
}

ResizeStatus ResizeU8C3Impl_Sse(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                ImageSize dstRoiSize, double xFactor, double yFactor,
                                int32_t interpolation) {
  return ResizeEntryT<ResizeSsePolicy, 3>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize,
                                          xFactor, yFactor, interpolation);
}

ResizeStatus ResizeU8C4Impl_Sse(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                ImageSize dstRoiSize, double xFactor, double yFactor,
                                int32_t interpolation) {
  return ResizeEntryT<ResizeSsePolicy, 4>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize,
                                          xFactor, yFactor, interpolation);
}

ResizeStatus ResizeEngine_Sse(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                              ImageRect srcRoi, void* pDst, int32_t dstStep, ImageSize dstRoiSize,
                              double xFactor, double yFactor, double xShift, double yShift,
                              int32_t channels, int32_t channelsUsed, int32_t sampleType,
                              int32_t planar, int32_t interpolation, int32_t sizeFromFactors) {
  return ResizeEngineT<ResizeSsePolicy>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize,
                                        xFactor, yFactor, xShift, yShift, channels, channelsUsed,
                                        sampleType, planar, interpolation, sizeFromFactors);
}

ResizeStatus SuperSampleResize_Sse(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                                   ImageRect srcRoi, void* pDst, int32_t dstStep,
                                   ImageSize dstRoiSize, double xFactor, double yFactor,
                                   int32_t channels, int32_t channelsUsed, int32_t sampleType,
                                   int32_t planar) {
  return SuperSampleResizeT<ResizeSsePolicy::SuperSample>(
      pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, channels,
      channelsUsed, sampleType, planar);
}

ResizeStatus ResizeU8C1Impl_Sse2(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                 ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                 ImageSize dstRoiSize, double xFactor, double yFactor,
                                 int32_t interpolation) {
  return ResizeEntryT<ResizeSse2Policy, 1>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                           dstRoiSize, xFactor, yFactor, interpolation);
}

ResizeStatus ResizeU8C3Impl_Sse2(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                 ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                 ImageSize dstRoiSize, double xFactor, double yFactor,
                                 int32_t interpolation) {
  return ResizeEntryT<ResizeSse2Policy, 3>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                           dstRoiSize, xFactor, yFactor, interpolation);
}

ResizeStatus ResizeU8C4Impl_Sse2(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                 ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                 ImageSize dstRoiSize, double xFactor, double yFactor,
                                 int32_t interpolation) {
  return ResizeEntryT<ResizeSse2Policy, 4>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                           dstRoiSize, xFactor, yFactor, interpolation);
}

ResizeStatus ResizeEngine_Sse2(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                               ImageRect srcRoi, void* pDst, int32_t dstStep, ImageSize dstRoiSize,
                               double xFactor, double yFactor, double xShift, double yShift,
                               int32_t channels, int32_t channelsUsed, int32_t sampleType,
                               int32_t planar, int32_t interpolation, int32_t sizeFromFactors) {
  return ResizeEngineT<ResizeSse2Policy>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize,
                                         xFactor, yFactor, xShift, yShift, channels, channelsUsed,
                                         sampleType, planar, interpolation, sizeFromFactors);
}

ResizeStatus SuperSampleResize_Sse2(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                                    ImageRect srcRoi, void* pDst, int32_t dstStep,
                                    ImageSize dstRoiSize, double xFactor, double yFactor,
                                    int32_t channels, int32_t channelsUsed, int32_t sampleType,
                                    int32_t planar) {
  return SuperSampleResizeT<ResizeSse2Policy::SuperSample>(
      pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, channels,
      channelsUsed, sampleType, planar);
}

ResizeStatus ResizeU8C1Impl_Sse3(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                 ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                 ImageSize dstRoiSize, double xFactor, double yFactor,
                                 int32_t interpolation) {
  return ResizeEntryT<ResizeSse3Policy, 1>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                           dstRoiSize, xFactor, yFactor, interpolation);
}

ResizeStatus ResizeU8C3Impl_Sse3(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                 ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                 ImageSize dstRoiSize, double xFactor, double yFactor,
                                 int32_t interpolation) {
  return ResizeEntryT<ResizeSse3Policy, 3>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                           dstRoiSize, xFactor, yFactor, interpolation);
}

ResizeStatus ResizeU8C4Impl_Sse3(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                 ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                 ImageSize dstRoiSize, double xFactor, double yFactor,
                                 int32_t interpolation) {
  return ResizeEntryT<ResizeSse3Policy, 4>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                           dstRoiSize, xFactor, yFactor, interpolation);
}

ResizeStatus ResizeEngine_Sse3(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                               ImageRect srcRoi, void* pDst, int32_t dstStep, ImageSize dstRoiSize,
                               double xFactor, double yFactor, double xShift, double yShift,
                               int32_t channels, int32_t channelsUsed, int32_t sampleType,
                               int32_t planar, int32_t interpolation, int32_t sizeFromFactors) {
  return ResizeEngineT<ResizeSse3Policy>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize,
                                         xFactor, yFactor, xShift, yShift, channels, channelsUsed,
                                         sampleType, planar, interpolation, sizeFromFactors);
}

ResizeStatus SuperSampleResize_Sse3(const void* pSrc, ImageSize srcSize, int32_t srcStep,
                                    ImageRect srcRoi, void* pDst, int32_t dstStep,
                                    ImageSize dstRoiSize, double xFactor, double yFactor,
                                    int32_t channels, int32_t channelsUsed, int32_t sampleType,
                                    int32_t planar) {
  return SuperSampleResizeT<ResizeSse3Policy::SuperSample>(
      pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, channels,
      channelsUsed, sampleType, planar);
}
