#include <cmath>
#include <cstddef>

#include "imaging/cpu/level_builds.h"

namespace {

// The raw weight at distance |x| <= 3, interpolated in the table as
// frac * (T[m + 1] - T[m]) + T[m], every step rounded to single precision.
inline float RawAt(float a, const float* table) {
  const int32_t m = static_cast<int32_t>(a);
  return (a - static_cast<float>(m)) * (table[m + 1] - table[m]) + table[m];
}

void LanczosWeightsGrouped(const float* fractions, int32_t count, float* weights,
                           const float* table) {
  for (int32_t i = 0; i < count; ++i) {
    const float x0 = -fractions[i] - 2.0f;
    float raw[6];
    for (int j = 0; j < 6; ++j) {
      const float d = std::fabs(x0 + static_cast<float>(j));
      // Clamped, not branched: from 3 on the zero entries 300 and 301 are
      // read. A NaN distance is taken as 3 as well.
      raw[j] = RawAt((d < 3.0f ? d : 3.0f) * 100.0f, table);
    }
    // The order of the four-lane and two-lane sums.
    float sum = 0.0f;
    sum += raw[0];
    sum += raw[1];
    sum += raw[3];
    sum += raw[2];
    sum += raw[4];
    sum += raw[5];
    float* w = weights + 6 * static_cast<ptrdiff_t>(i);
    for (int j = 0; j < 6; ++j) w[j] = raw[j] / sum;
  }
}

}  // namespace

void LanczosWeights_Sse2(const float* fractions, int32_t count, float* weights,
                         const float* table) {
  LanczosWeightsGrouped(fractions, count, weights, table);
}

void LanczosWeights_Sse3(const float* fractions, int32_t count, float* weights,
                         const float* table) {
  LanczosWeightsGrouped(fractions, count, weights, table);
}

void LanczosWeights_Sse(const float* fractions, int32_t count, float* weights) {
  const float* table = Lanczos3Table();
  for (int32_t i = 0; i < count; ++i) {
    float raw[6];
    float sum = 0.0f;
    float x = -2.0f - fractions[i];
    for (int j = 0; j < 6; ++j, x += 1.0f) {
      raw[j] = 0.0f;
      if (x > -3.0f && x < 3.0f) {  // false for NaN as well
        const float a = std::fabs(x) * 100.0f;
        const int32_t m = static_cast<int32_t>(a);
        raw[j] = (table[m + 1] - table[m]) * (a - static_cast<float>(m)) + table[m];
      }
      sum += raw[j];
    }
    float* w = weights + 6 * static_cast<ptrdiff_t>(i);
    for (int j = 0; j < 6; ++j) w[j] = raw[j] / sum;
  }
}
