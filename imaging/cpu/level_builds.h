// The processor-specific resize builds: level 1 (SSE), 2 (SSE2) and 3 (SSE3).
// Each is the shared engine, supersampling driver and kernels instantiated
// with the level's policy; the names below are thin wrappers for the
// dispatch table and the tests. A level build computes what the generic
// build computes, except for its Lanczos-3 weights, which are formed in
// single precision in the level's own order.
#pragma once

#include <cstdint>

#include "imaging/cpu/level_scratch.h"
#include "imaging/resize_engine.h"
#include "imaging/super_sample.h"

// Lanczos-3 weights in single precision, six per fraction, as the generic
// LanczosWeights lays them out; nothing for count < 1.
//
// Levels 2 and 3 (one routine): taps 0-3 and 4-5 each as one group, the
// distance clamped to 3 so that far taps read the zero entries at the end of
// the table, the sum formed as ((((r0 + r1) + r3) + r2) + r4) + r5.
void LanczosWeights_Sse2(const float* fractions, int32_t count, float* weights, const float* table);
void LanczosWeights_Sse3(const float* fractions, int32_t count, float* weights, const float* table);
// Level 1: tap by tap from Lanczos3Table, the sum in tap order; differs from
// level 2 by at most 3 units in the last place where the order matters.
void LanczosWeights_Sse(const float* fractions, int32_t count, float* weights);

// Supersampling policies: the level decides the evaluation order (float
// products rounded before they are added, float running sums, the lane
// order of long runs), and level 3 binds its allocator.
struct SuperSampleSsePolicy : SuperSampleGenericPolicy {
  static constexpr int kLevel = 1;
};
struct SuperSampleSse2Policy : SuperSampleGenericPolicy {
  static constexpr int kLevel = 2;
};
struct SuperSampleSse3Policy : SuperSampleGenericPolicy {
  static constexpr int kLevel = 3;
  static void* AllocU32(int32_t n) { return AlignedAllocU32_Sse3(n); }
};

// Supersampling kernels of the level builds; arguments as the generic
// SuperSampleU8C1 and SuperSampleU8C3 (which take the pixel stride).
ZUL_SUPER_SAMPLE_KERNELS(_Sse);
ZUL_SUPER_SAMPLE_KERNELS(_Sse2);
ZUL_SUPER_SAMPLE_KERNELS(_Sse3);

// Whole-row sums of the first n pixels of m rows. Level 1 adds to the sums;
// levels 2 and 3 replace them (nothing for n < 1 or m < 1). The float
// one-channel routine of levels 2 and 3 sums strips of 16 columns in float
// and the last n mod 16 columns in double, rounded once.
#define ZUL_LEVEL_ROW_SUMS(suffix)                                                             \
  void AccumulateRowsU8C1##suffix(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m,   \
                                  uint32_t* sums);                                             \
  void AccumulateRowsU8C3##suffix(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m,   \
                                  uint32_t* sums, int32_t stride);                             \
  void AccumulateRowsU8C4##suffix(const uint8_t* src, int32_t srcStep, int32_t n, int32_t m,   \
                                  uint32_t* sums);                                             \
  void AccumulateRowsU16C1##suffix(const uint16_t* src, int32_t srcStep, int32_t n, int32_t m, \
                                   uint32_t* sums);                                            \
  void AccumulateRowsU16C3##suffix(const uint16_t* src, int32_t srcStep, int32_t n, int32_t m, \
                                   uint32_t* sums, int32_t stride);                            \
  void AccumulateRowsU16C4##suffix(const uint16_t* src, int32_t srcStep, int32_t n, int32_t m, \
                                   uint32_t* sums);                                            \
  void AccumulateRowsF32C1##suffix(const float* src, int32_t srcStep, int32_t n, int32_t m,    \
                                   float* sums);                                               \
  void AccumulateRowsF32C3##suffix(const float* src, int32_t srcStep, int32_t n, int32_t m,    \
                                   float* sums, int32_t stride);                               \
  void AccumulateRowsF32C4##suffix(const float* src, int32_t srcStep, int32_t n, int32_t m,    \
                                   float* sums)
ZUL_LEVEL_ROW_SUMS(_Sse);
ZUL_LEVEL_ROW_SUMS(_Sse2);
ZUL_LEVEL_ROW_SUMS(_Sse3);
#undef ZUL_LEVEL_ROW_SUMS

// Engine policies: the 4-byte allocator and the Lanczos-3 weight builder.
struct ResizeSsePolicy {
  using SuperSample = SuperSampleSsePolicy;
  static void* AllocU32(int32_t n) { return AlignedAllocU32(n); }
  static void LanczosWeights(const float* fractions, int32_t n, float* weights) {
    LanczosWeights_Sse(fractions, n, weights);
  }
};
struct ResizeSse2Policy {
  using SuperSample = SuperSampleSse2Policy;
  static void* AllocU32(int32_t n) { return AlignedAllocU32(n); }
  static void LanczosWeights(const float* fractions, int32_t n, float* weights) {
    LanczosWeights_Sse2(fractions, n, weights, Lanczos3Table());
  }
};
struct ResizeSse3Policy {
  using SuperSample = SuperSampleSse3Policy;
  static void* AllocU32(int32_t n) { return AlignedAllocU32_Sse3(n); }
  static void LanczosWeights(const float* fractions, int32_t n, float* weights) {
    LanczosWeights_Sse3(fractions, n, weights, Lanczos3Table());
  }
};

// Entries of the level slots 1-3, 5-7 and 9-11 (arguments as ResizeU8C1),
// engines (as ResizeEngine) and supersampling drivers (as
// SuperSampleResize), defined by ZUL_RESIZE_BUILD.
#define ZUL_LEVEL_FUNCTIONS(suffix)         \
  ZUL_RESIZE_ENTRY(ResizeU8C1Impl##suffix); \
  ZUL_RESIZE_ENTRY(ResizeU8C3Impl##suffix); \
  ZUL_RESIZE_ENTRY(ResizeU8C4Impl##suffix); \
  ZUL_RESIZE_ENGINE(ResizeEngine##suffix);  \
  ZUL_SUPER_SAMPLE_DRIVER(SuperSampleResize##suffix)
ZUL_LEVEL_FUNCTIONS(_Sse);
ZUL_LEVEL_FUNCTIONS(_Sse2);
ZUL_LEVEL_FUNCTIONS(_Sse3);
#undef ZUL_LEVEL_FUNCTIONS
