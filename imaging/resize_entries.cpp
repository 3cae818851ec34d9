/*
 * Builds the generic functions, the dispatch table and the public 8-bit calls. A public call hands
 * its channel group's first slot to Dispatch, which adds the processor level and jumps through the
 * table. The generic entry then runs the area-average driver or the interpolating engine, and the
 * engine returns to the same table for its row kernel.
 */
#include "imaging/cpu/level_builds.h"
#include "imaging/resize_engine.h"

// Starting at 0 means that calls made before a level is stored run the generic build.
std::atomic<int32_t> ResizeCpuLevel{0};

// The generic build: entries of slots 0, 4 and 8, engine and driver.
ZUL_RESIZE_BUILD(, ResizeGenericPolicy)

const ResizeDispatch ResizeDispatchTable = {
    {ResizeU8C1Impl, ResizeU8C1Impl_Sse, ResizeU8C1Impl_Sse2, ResizeU8C1Impl_Sse3,  //
     ResizeU8C3Impl, ResizeU8C3Impl_Sse, ResizeU8C3Impl_Sse2, ResizeU8C3Impl_Sse3,  //
     ResizeU8C4Impl, ResizeU8C4Impl_Sse, ResizeU8C4Impl_Sse2, ResizeU8C4Impl_Sse3},
    {ResizeNearestU8C3, nullptr, nullptr, ResizeNearestU8C1, nullptr, nullptr, ResizeNearestU8C4,
     nullptr, nullptr},
    {ResizeLinearU8Cn, nullptr, nullptr, ResizeLinearU8C1, nullptr, nullptr},
    {ResizeCubicU8Cn, nullptr, nullptr, ResizeCubicU8C1, nullptr, nullptr},
    {ResizeLanczosU8Cn, nullptr, nullptr, ResizeLanczosU8C1, nullptr, nullptr},
};

namespace {

// group is a channel count's first slot and indexes entries directly, because that array begins at
// slot 0: kSlotEntryC3 at level 2 gives 4 + 2 = 6, ResizeU8C3Impl_Sse2.
ResizeStatus Dispatch(int32_t group, const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                      ImageRect srcRoi, uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize,
                      double xFactor, double yFactor, int32_t interpolation) {
  // One read per call: a call runs wholly in the build it found.
  const int32_t level = ResizeCpuLevel.load(std::memory_order_relaxed) & 3;
  // The mask holds level to 0-3, so the index cannot leave its group; the highest is 8 + 3 = 11,
  // the last of the 12 entries.
  return ResizeDispatchTable.entries[group + level](pSrc, srcSize, srcStep, srcRoi, pDst, dstStep,
                                                    dstRoiSize, xFactor, yFactor, interpolation);
}

}  // namespace

ResizeStatus ResizeU8C1(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                        uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                        double yFactor, int32_t interpolation) {
  return Dispatch(kSlotEntryC1, pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor,
                  yFactor, interpolation);
}

ResizeStatus ResizeU8C3(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                        uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                        double yFactor, int32_t interpolation) {
  return Dispatch(kSlotEntryC3, pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor,
                  yFactor, interpolation);
}

ResizeStatus ResizeU8C4(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                        uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                        double yFactor, int32_t interpolation) {
  // The generic entry passes 4 as both channels and channelsUsed, so the fourth sample is resized
  // like the others.
  return Dispatch(kSlotEntryC4, pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor,
                  yFactor, interpolation);
}
