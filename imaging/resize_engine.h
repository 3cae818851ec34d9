// The interpolating engine as one template over a build policy. Every build
// (generic and processor-specific) instantiates it; they differ only in what
// the policy binds:
//   static void* AllocU32(int32_t n);   allocator of 4-byte scratch elements
//   static void LanczosWeights(const float* fractions, int32_t n, float* weights);
//   using SuperSample = ...;             the area-average build's policy
// The 2-byte allocator and the release are the same in every build, and so
// are the row kernels, which are reached through ResizeDispatchTable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/resize_internal.h"
#include "imaging/super_sample.h"

struct ResizeGenericPolicy {
  using SuperSample = SuperSampleGenericPolicy;
  static void* AllocU32(int32_t n) { return AlignedAllocU32(n); }
  static void LanczosWeights(const float* fractions, int32_t n, float* weights) {
    ::LanczosWeights(fractions, n, weights);
  }
};

// Scratch of one call: every block obtained is released on every return.
class CResizeScratch {
 public:
  CResizeScratch() = default;
  CResizeScratch(const CResizeScratch&) = delete;
  CResizeScratch& operator=(const CResizeScratch&) = delete;
  ~CResizeScratch() {
    for (int32_t i = 0; i < m_nCount; ++i) AlignedFree(m_blocks[i]);
  }

  // n elements of T from the build's 4-byte allocator; null when it fails or
  // when the size does not fit its count.
  template <class Policy, class T>
  T* Take32(size_t n) {
    static_assert(sizeof(T) % 4 == 0, "4-byte units");
    const size_t units = n * (sizeof(T) / 4);
    if (n == 0 || units / (sizeof(T) / 4) != n || units > INT32_MAX) return nullptr;
    return static_cast<T*>(Keep(Policy::AllocU32(static_cast<int32_t>(units))));
  }
  uint16_t* Take16(size_t n) {
    if (n == 0 || n > INT32_MAX) return nullptr;
    return static_cast<uint16_t*>(Keep(AlignedAllocU16(static_cast<int32_t>(n))));
  }

 private:
  void* Keep(void* p) {
    if (p != nullptr) m_blocks[m_nCount++] = p;
    return p;
  }
  void* m_blocks[12] = {};
  int32_t m_nCount = 0;
};

// Calls f(origin, destination, channels, channelsUsed) once for a packed
// image and once per plane, in plane order, for a planar one; the planes'
// pointers are known to be non-null.
template <class F>
void ResizeForEachPlane(const ResizePlan& plan, const void* pSrc, void* pDst, int32_t channels,
                        int32_t channelsUsed, F f) {
  if (plan.planes == 0) {
    f(static_cast<const uint8_t*>(pSrc) + plan.origin, static_cast<uint8_t*>(pDst), channels,
      channelsUsed);
    return;
  }
  const auto* src = static_cast<const uint8_t* const*>(pSrc);
  auto* const* dst = static_cast<uint8_t* const*>(pDst);
  for (int32_t k = 0; k < plan.planes; ++k) f(src[k] + plan.origin, dst[k], 0, 0);
}

// Tables, buffers and the row-kernel calls of a planned resize (one, or one
// per plane with the same tables). Steps are in samples (bytes, 8-bit only).
template <class Policy>
ResizeStatus ResizeRun(const ResizePlan& plan, const void* pSrc, void* pDst, int32_t srcStep,
                       int32_t dstStep, int32_t channels, int32_t channelsUsed) {
  const int32_t dw = plan.x.outLen;
  const int32_t dh = plan.y.outLen;
  const bool oneSample = plan.planes != 0 || channelsUsed == 1;
  const ptrdiff_t colMult = oneSample ? 1 : channels;
  // One destination row and four pixels of headroom, as every build sizes it.
  const size_t bufLen =
      (static_cast<size_t>(dw) + 4) * static_cast<size_t>(oneSample ? 1 : channelsUsed);
  auto forEach = [&](auto f) { ResizeForEachPlane(plan, pSrc, pDst, channels, channelsUsed, f); };

  CResizeScratch scratch;
  // Lanczos-3 keeps each row's source index beside its offset.
  const size_t rowEntries = static_cast<size_t>(dh) * (plan.method == kResizeLanczos3 ? 2 : 1);
  auto* rowOffsets = scratch.Take32<Policy, ptrdiff_t>(rowEntries);
  if (rowOffsets == nullptr) return kResizeNoMemory;
  auto* colOffsets = scratch.Take32<Policy, ptrdiff_t>(static_cast<size_t>(dw));
  if (colOffsets == nullptr) return kResizeNoMemory;

  switch (plan.method) {
    case kResizeNearest: {
      PlanNearestAxis(plan.y, srcStep, rowOffsets);
      PlanNearestAxis(plan.x, colMult, colOffsets);
      forEach([&](const uint8_t* origin, uint8_t* dst, int32_t c, int32_t) {
        ResizeDispatchTable.nearest[plan.slot - kSlotNearest](origin, dst, dstStep, dw, dh,
                                                              rowOffsets, colOffsets, c);
      });
      return kResizeOk;
    }
    case kResizeLinear: {
      uint16_t* rowWeights = scratch.Take16(static_cast<size_t>(dh));
      uint16_t* colWeights = rowWeights ? scratch.Take16(2 * static_cast<size_t>(dw)) : nullptr;
      uint16_t* buf0 = colWeights ? scratch.Take16(bufLen) : nullptr;
      uint16_t* buf1 = buf0 ? scratch.Take16(bufLen) : nullptr;
      if (buf1 == nullptr) return kResizeNoMemory;
      PlanLinearAxis(plan.y, srcStep, rowOffsets, rowWeights, false);
      PlanLinearAxis(plan.x, colMult, colOffsets, colWeights, true);
      forEach([&](const uint8_t* origin, uint8_t* dst, int32_t c, int32_t cu) {
        ResizeDispatchTable.linear[plan.slot - kSlotLinear](origin, dst, srcStep, dstStep, dw, dh,
                                                            rowOffsets, colOffsets, rowWeights,
                                                            colWeights, buf0, buf1, c, cu);
      });
      return kResizeOk;
    }
    case kResizeCubic: {
      float* rowFractions = scratch.Take32<Policy, float>(static_cast<size_t>(dh));
      float* colFractions =
          rowFractions ? scratch.Take32<Policy, float>(static_cast<size_t>(dw)) : nullptr;
      float* bufs[4] = {};
      bool ok = colFractions != nullptr;
      for (float*& b : bufs) ok = ok && (b = scratch.Take32<Policy, float>(bufLen)) != nullptr;
      if (!ok) return kResizeNoMemory;
      PlanCubicAxis(plan.y, srcStep, rowOffsets, rowFractions);
      PlanCubicAxis(plan.x, colMult, colOffsets, colFractions);
      forEach([&](const uint8_t* origin, uint8_t* dst, int32_t c, int32_t cu) {
        ResizeDispatchTable.cubic[plan.slot - kSlotCubic](
            origin, dst, srcStep, dstStep, dw, dh, rowOffsets, colOffsets, rowFractions,
            colFractions, bufs[0], bufs[1], bufs[2], bufs[3], c, cu);
      });
      return kResizeOk;
    }
    default: {
      float* rowFractions = scratch.Take32<Policy, float>(static_cast<size_t>(dh));
      float* colFractions =
          rowFractions ? scratch.Take32<Policy, float>(static_cast<size_t>(dw)) : nullptr;
      float* colWeights =
          colFractions ? scratch.Take32<Policy, float>(6 * static_cast<size_t>(dw)) : nullptr;
      float* rowWeights =
          colWeights ? scratch.Take32<Policy, float>(6 * static_cast<size_t>(dh)) : nullptr;
      float* bufs[6] = {};
      bool ok = rowWeights != nullptr;
      for (float*& b : bufs) ok = ok && (b = scratch.Take32<Policy, float>(bufLen)) != nullptr;
      if (!ok) return kResizeNoMemory;
      PlanLanczosAxis(plan.y, srcStep, rowOffsets, rowFractions, rowOffsets + dh);
      PlanLanczosAxis(plan.x, colMult, colOffsets, colFractions, nullptr);
      Policy::LanczosWeights(colFractions, dw, colWeights);
      Policy::LanczosWeights(rowFractions, dh, rowWeights);
      forEach([&](const uint8_t* origin, uint8_t* dst, int32_t c, int32_t cu) {
        ResizeDispatchTable.lanczos[plan.slot - kSlotLanczos](
            origin, dst, srcStep, dstStep, dw, dh, rowOffsets, colOffsets, rowWeights, colWeights,
            bufs[0], bufs[1], bufs[2], bufs[3], bufs[4], bufs[5], plan.x.origin, plan.y.origin,
            plan.x.imageLen - plan.x.origin, plan.y.imageLen - plan.y.origin, plan.vertEnlarge, c,
            cu);
      });
      return kResizeOk;
    }
  }
}

// True when every plane pointer of a planar image is set.
inline bool ResizePlanesPresent(const void* planes, int32_t count) {
  const auto* p = static_cast<const void* const*>(planes);
  for (int32_t k = 0; k < count; ++k)
    if (p[k] == nullptr) return false;
  return true;
}

template <class Policy>
ResizeStatus ResizeEngineT(const void* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                           void* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                           double yFactor, double xShift, double yShift, int32_t channels,
                           int32_t channelsUsed, int32_t sampleType, int32_t planar,
                           int32_t interpolation, int32_t sizeFromFactors) {
  ResizePlan plan;
  const ResizeStatus status = ResizePlanCall(
      pSrc, srcSize, srcStep, srcRoi, pDst, dstRoiSize, xFactor, yFactor, xShift, yShift, channels,
      channelsUsed, sampleType, planar, interpolation, sizeFromFactors, &plan);
  if (status != kResizeOk) return status;
  if (plan.planes != 0 &&
      (!ResizePlanesPresent(pSrc, plan.planes) || !ResizePlanesPresent(pDst, plan.planes))) {
    return kResizeNullPointer;
  }
  return ResizeRun<Policy>(plan, pSrc, pDst, srcStep, dstStep, channels, channelsUsed);
}

// An entry for n-channel 8-bit images.
template <class Policy, int32_t N>
ResizeStatus ResizeEntryT(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                          uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                          double yFactor, int32_t interpolation) {
  // Area averaging only shrinks; code 8 with a factor above 1 (or NaN) goes
  // on to the engine, which refuses it.
  if (interpolation == kResizeSuperSample && xFactor <= 1.0 && yFactor <= 1.0) {
    return SuperSampleResizeT<typename Policy::SuperSample>(
        pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, N, N, 0, 0);
  }
  return ResizeEngineT<Policy>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor,
                               yFactor, 0.0, 0.0, N, N, 0, 0, interpolation, 1);
}

// One build's functions, each the shared template over the build's policy:
// the 1-, 3- and 4-channel entries, the engine and the supersampling driver.
// The suffix names the build (empty for the generic one).
#define ZUL_RESIZE_BUILD(suffix, Policy)                                          \
  ZUL_RESIZE_ENTRY(ResizeU8C1Impl##suffix) {                                      \
    return ResizeEntryT<Policy, 1>(ZUL_RESIZE_ENTRY_ARGS);                        \
  }                                                                               \
  ZUL_RESIZE_ENTRY(ResizeU8C3Impl##suffix) {                                      \
    return ResizeEntryT<Policy, 3>(ZUL_RESIZE_ENTRY_ARGS);                        \
  }                                                                               \
  ZUL_RESIZE_ENTRY(ResizeU8C4Impl##suffix) {                                      \
    return ResizeEntryT<Policy, 4>(ZUL_RESIZE_ENTRY_ARGS);                        \
  }                                                                               \
  ZUL_RESIZE_ENGINE(ResizeEngine##suffix) {                                       \
    return ResizeEngineT<Policy>(ZUL_RESIZE_ENGINE_ARGS);                         \
  }                                                                               \
  ZUL_SUPER_SAMPLE_DRIVER(SuperSampleResize##suffix) {                            \
    return SuperSampleResizeT<Policy::SuperSample>(ZUL_SUPER_SAMPLE_DRIVER_ARGS); \
  }
