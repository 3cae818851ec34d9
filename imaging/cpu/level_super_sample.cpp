// The level builds' supersampling kernels and row sums: the shared template
// with each level's policy.
#include "imaging/cpu/level_builds.h"

namespace {

// Levels 2 and 3 store their sums rather than add to them.
template <class T, class Layout, class Sum>
void ReplaceRowSums(const T* src, int32_t srcStep, int32_t n, int32_t m, Sum* sums,
                    int32_t stride) {
  // Tested before the clearing loop, so an empty request leaves sums as they were instead of
  // zeroed, and a negative n never reaches the size_t cast, where it would become a huge count.
  if (n < 1 || m < 1) return;
  // Only the kSamples values of each pixel are cleared; slots that the stride skips keep their
  // contents. With kSamples 3 and stride 4, x = 2 clears sums[8] to sums[10] and leaves sums[11].
  for (size_t x = 0; x < static_cast<size_t>(n); ++x)
    for (int c = 0; c < Layout::kSamples; ++c) sums[x * stride + c] = Sum{};
  if constexpr (std::is_same<T, float>::value && Layout::kSamples == 1) {
    // This call takes no stride, so it relies on single-sample sums being packed, which holds
    // because the one-channel functions below pass kSamples as the stride.
    AccumulateRowsStripsF32(src, srcStep, n, m, sums);
  } else {
    AccumulateRowsT<T, Layout>(src, srcStep, n, m, sums, stride);
  }
}

}  // namespace

// The stride is fixed at kSamples, so the sums of neighbouring pixels must be packed.
#define ZUL_LEVEL_ROW_SUM(name, suffix, T, Sum, Layout, replace)                      \
  void name##suffix(const T* src, int32_t srcStep, int32_t n, int32_t m, Sum* sums) { \
    if (replace) {                                                                    \
      ReplaceRowSums<T, Layout>(src, srcStep, n, m, sums, Layout::kSamples);          \
    } else {                                                                          \
      AccumulateRowsT<T, Layout>(src, srcStep, n, m, sums, Layout::kSamples);         \
    }                                                                                 \
  }
// Here the caller chooses the stride, so the three sums can sit in wider pixel slots.
#define ZUL_LEVEL_ROW_SUM_C3(name, suffix, T, Sum, replace)                         \
  void name##suffix(const T* src, int32_t srcStep, int32_t n, int32_t m, Sum* sums, \
                    int32_t stride) {                                               \
    if (replace) {                                                                  \
      ReplaceRowSums<T, SuperSampleC3>(src, srcStep, n, m, sums, stride);           \
    } else {                                                                        \
      AccumulateRowsT<T, SuperSampleC3>(src, srcStep, n, m, sums, stride);          \
    }                                                                               \
  }
#define ZUL_LEVEL(suffix, Policy, replace)                                                   \
  ZUL_SUPER_SAMPLE_KERNELS_OF(suffix, Policy)                                                \
  ZUL_LEVEL_ROW_SUM(AccumulateRowsU8C1, suffix, uint8_t, uint32_t, SuperSampleC1, replace)   \
  ZUL_LEVEL_ROW_SUM_C3(AccumulateRowsU8C3, suffix, uint8_t, uint32_t, replace)               \
  ZUL_LEVEL_ROW_SUM(AccumulateRowsU8C4, suffix, uint8_t, uint32_t, SuperSampleC4, replace)   \
  ZUL_LEVEL_ROW_SUM(AccumulateRowsU16C1, suffix, uint16_t, uint32_t, SuperSampleC1, replace) \
  ZUL_LEVEL_ROW_SUM_C3(AccumulateRowsU16C3, suffix, uint16_t, uint32_t, replace)             \
  ZUL_LEVEL_ROW_SUM(AccumulateRowsU16C4, suffix, uint16_t, uint32_t, SuperSampleC4, replace) \
  ZUL_LEVEL_ROW_SUM(AccumulateRowsF32C1, suffix, float, float, SuperSampleC1, replace)       \
  ZUL_LEVEL_ROW_SUM_C3(AccumulateRowsF32C3, suffix, float, float, replace)                   \
  ZUL_LEVEL_ROW_SUM(AccumulateRowsF32C4, suffix, float, float, SuperSampleC4, replace)

// The same call differs by level: where a sum holds 10 and the rows add 5, _Sse gives 15 while
// _Sse2 and _Sse3 give 5. Callers of _Sse must therefore clear sums before a new total.
ZUL_LEVEL(_Sse, SuperSampleSsePolicy, false)
ZUL_LEVEL(_Sse2, SuperSampleSse2Policy, true)
ZUL_LEVEL(_Sse3, SuperSampleSse3Policy, true)
