/*
 * Computes six normalised Lanczos weights per fraction by linear interpolation in a table of the
 * kernel sampled every 0.01. The table is filled on first use and shared by later calls.
 */
#include <cmath>

#include "imaging/resize_internal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = kPi * x;
  return std::sin(px) / px;
}

struct CLanczos3Table {
  float entries[kLanczos3TableSize];
  CLanczos3Table() {
    for (int32_t k = 0; k <= 300; ++k) {
      const double x = k / 100.0;
      const double l = Sinc(x) * Sinc(x / 3.0);
      entries[k] = static_cast<float>(std::nearbyint(l * 1e8) / 1e8);
    }
    // The zeros of the kernel, exactly; sin(pi) in double is not 0.
    entries[100] = -0.0f;
    entries[200] = 0.0f;
    for (int32_t k = 300; k < kLanczos3TableSize; ++k) entries[k] = 0.0f;
  }
};

}  // namespace

const float* Lanczos3Table() {
  static const CLanczos3Table table;  // built once, thread-safe
  return table.entries;
}

void LanczosWeights(const float* fractions, int32_t n, float* weights) {
  const float* table = Lanczos3Table();
  for (int32_t i = 0; i < n; ++i) {
    float* w = weights + 6 * static_cast<ptrdiff_t>(i);
    double sum = 0.0;
    // For fraction 0.25 the six taps lie at x = -2.25, -1.25 and so on up to 2.75.
    double x = -2.0 - static_cast<double>(fractions[i]);
    for (int j = 0; j < 6; ++j, x += 1.0) {
      double raw = 0.0;
      if (x > -3.0 && x < 3.0) {
        const double a = std::fabs(x) * 100.0;
        const int32_t m = static_cast<int32_t>(a);
        // At x = -2.125, a is 212.5, so the value lies halfway between entries 212 and 213. The
        // range test keeps m + 1 at 300 or below.
        raw = (a - m) * (static_cast<double>(table[m + 1]) - table[m]) + table[m];
      }
      w[j] = static_cast<float>(raw);
      sum += raw;
    }
    // Dividing by the sum makes the six weights add up to 1, apart from rounding.
    for (int j = 0; j < 6; ++j) w[j] = static_cast<float>(static_cast<double>(w[j]) / sum);
  }
}
