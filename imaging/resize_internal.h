// Internals of the resize library, shared by every build and by the tests:
// the dispatch tables, the processor level, the engine's plan and the
// Lanczos-3 weights.
#pragma once

#include <atomic>
#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "imaging/aligned_scratch.h"
#include "imaging/resize.h"
#include "imaging/resize_kernels.h"

// Results are specified to the last bit: no excess precision anywhere.
static_assert(FLT_EVAL_METHOD == 0, "float and double must be evaluated in their own precision");

// Signatures of the 8-bit entries (slots 0-11) and of the interpolating
// engines; every build declares and defines its own with them.
#define ZUL_RESIZE_ENTRY(name)                                                                 \
  ResizeStatus name(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi, \
                    uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,      \
                    double yFactor, int32_t interpolation)
#define ZUL_RESIZE_ENTRY_ARGS \
  pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, interpolation
#define ZUL_RESIZE_ENGINE(name)                                                             \
  ResizeStatus name(const void* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi, \
                    void* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,      \
                    double yFactor, double xShift, double yShift, int32_t channels,         \
                    int32_t channelsUsed, int32_t sampleType, int32_t planar,               \
                    int32_t interpolation, int32_t sizeFromFactors)
#define ZUL_RESIZE_ENGINE_ARGS                                                                 \
  pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, xShift, yShift, \
      channels, channelsUsed, sampleType, planar, interpolation, sizeFromFactors

using ResizeEntry = ResizeStatus (*)(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep,
                                     ImageRect srcRoi, uint8_t* pDst, int32_t dstStep,
                                     ImageSize dstRoiSize, double xFactor, double yFactor,
                                     int32_t interpolation);

// Slot numbers of the entries and row kernels.
enum : int32_t {
  kSlotEntryC1 = 0,  // + level
  kSlotEntryC3 = 4,
  kSlotEntryC4 = 8,
  kSlotNearest = 12,
  kSlotLinear = 21,
  kSlotCubic = 27,
  kSlotLanczos = 33,
  kSlotCount = 39,
};

// One typed table per family, in slot order. The 16-bit and float row
// kernels are not built; their slots stay null.
struct ResizeDispatch {
  ResizeEntry entries[12];   // slots 0-11: 1, 3, 4 channels by level 0-3
  NearestKernel nearest[9];  // slots 12-20
  LinearKernel linear[6];    // slots 21-26
  CubicKernel cubic[6];      // slots 27-32
  LanczosKernel lanczos[6];  // slots 33-38
};
extern const ResizeDispatch ResizeDispatchTable;

// Row-kernel slot of a method (after lowering), sample type and channel count.
int32_t ResizeKernelSlot(int32_t interpolation, int32_t sampleType, int32_t channelsUsed);

// Selects the build within each group of entry slots: 0 generic, 1-3 the
// processor-specific builds. Read once per public call; only 0-3 are stored.
extern std::atomic<int32_t> ResizeCpuLevel;

// Generic entries, slots 0, 4 and 8.
ZUL_RESIZE_ENTRY(ResizeU8C1Impl);
ZUL_RESIZE_ENTRY(ResizeU8C3Impl);
ZUL_RESIZE_ENTRY(ResizeU8C4Impl);

// The generic interpolating engine. pSrc and pDst point to samples.
ZUL_RESIZE_ENGINE(ResizeEngine);

// One direction of a planned resize.
struct ResizeAxis {
  int32_t imageLen;   // W or H of the whole source image
  int32_t origin;     // region x or y
  int32_t regionLen;  // the region clipped to the image
  int32_t outLen;     // settled destination width or height
  double scaled;      // regionLen * factor, unrounded
  double start;       // first position, shift included
  double step;        // added to reach each next position
};

// Everything the engine decides before it touches memory.
struct ResizePlan {
  int32_t method;  // interpolation after lowering for small sources
  int32_t slot;    // row-kernel slot
  ResizeAxis x, y;
  int32_t vertEnlarge;  // 1 when the rows are enlarged
  int32_t planes;       // 0 packed; else 3 or 4 planes of one sample per pixel
  ptrdiff_t origin;     // bytes from pSrc (from each plane) to the region's top-left sample
};

// The checks that open the engine and the supersampling driver, in order:
// pointers, sizes and region, region outside the source (a warning),
// destination size, factors finite and positive. kResizeOk gives the region
// clipped to the image.
ResizeStatus ResizeCheckCall(const void* pSrc, ImageSize srcSize, ImageRect srcRoi,
                             const void* pDst, ImageSize dstRoiSize, double xFactor, double yFactor,
                             ImageSize* region);
// Packed pixels of 1, 3 or 4 samples at a stride of as many samples (3 also
// at a stride of 4 when threeInFour), or 3 or 4 planes.
bool ResizeLayoutFits(int32_t channels, int32_t channelsUsed, int32_t planar, bool threeInFour);
// Bytes from an image's start (each plane's) to the region's top-left sample.
ptrdiff_t ResizeRegionOrigin(ImageRect srcRoi, int32_t srcStep, ptrdiff_t pixelBytes);

// Checks, lowering, clipping, sizes and positions. Reads no pixel; the
// pointers are only tested for null. kResizeOk fills *plan.
//
// Factor mode (sizeFromFactors != 0): the factors scale the region. Step
// mode: they are the source distance between neighbouring destination
// columns and rows. Planar images (planar != 0) have channelsUsed planes,
// 3 or 4; pSrc and pDst then point to arrays of plane pointers. Only 8-bit
// samples have row kernels.
ResizeStatus ResizePlanCall(const void* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                            const void* pDst, ImageSize dstRoiSize, double xFactor, double yFactor,
                            double xShift, double yShift, int32_t channels, int32_t channelsUsed,
                            int32_t sampleType, int32_t planar, int32_t interpolation,
                            int32_t sizeFromFactors, ResizePlan* plan);

// Destination length along one axis from the clipped region, the factor and
// the allowed length; false when the scaled region is below half a pixel.
// The factor must be finite and positive.
bool ResizeSettleLength(int32_t regionLen, double factor, int32_t allowed, double* scaled,
                        int32_t* out);

// Step mode's destination length: the positions that the step leaves inside
// the region (trunc(U + 1e-7), plus 1 where the first and last positions are
// both sampled), capped at the allowed length and at least 1. The step must
// be finite and positive.
int32_t ResizeStepLength(int32_t regionLen, double step, bool nearest, int32_t allowed);

// Per-axis tables, outLen entries each. An offset is the tap's source index,
// relative to the region, times mult (the source step for rows, the pixel
// stride for columns).
void PlanNearestAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets);
// The weight of the second tap (16384 = 1.0); with pairs, (16384 - w, w) per
// position.
void PlanLinearAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets, uint16_t* weights,
                    bool pairs);
// The fraction relative to the second of four taps, taps shifted inward at
// the image's edges.
void PlanCubicAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets, float* fractions);
// The fraction relative to the third of six taps, no edge adjustment; the
// tap's index itself into indices when that is not null.
void PlanLanczosAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets, float* fractions,
                     ptrdiff_t* indices);

// L(k / 100) for k = 0..300, L(x) = sinc(x) sinc(x / 3), rounded to 8
// decimals; entry 100 is -0.0, entries 200 and 300 to 306 are 0.0, so that a
// builder that reads one entry past 300 finds 0.
constexpr int32_t kLanczos3TableSize = 307;
const float* Lanczos3Table();

// Six normalised weights per fraction t, for the taps k - 2 .. k + 3. Raw
// weights are interpolated in the table in double precision and stored as
// float while the sum takes the unrounded values; each stored weight is then
// divided by the sum and rounded again.
void LanczosWeights(const float* fractions, int32_t n, float* weights);
