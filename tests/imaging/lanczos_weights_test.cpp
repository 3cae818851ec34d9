/*
 * Checks the tabulated Lanczos-3 kernel and the generic builder that turns each fraction into six
 * weights. The table is compared with a kernel computed here in double precision, one entry per
 * hundredth of distance. The builder is then held to known weights, unit sums and mirror symmetry,
 * and to writing nothing for counts below one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "imaging/resize_internal.h"

namespace {

// The limit 1 at v == 0 avoids 0 / 0. Callers stay within distance 3, since no cut-off to zero is
// applied beyond it.
double L(double x) {
  const double pi = 3.14159265358979323846;
  auto sinc = [pi](double v) { return v == 0.0 ? 1.0 : std::sin(pi * v) / (pi * v); };
  return sinc(x) * sinc(x / 3.0);
}

TEST(Lanczos3TableTest, EntriesFollowTheKernel) {
  const float* t = Lanczos3Table();
  for (int k = 0; k <= 300; ++k) EXPECT_LE(std::fabs(t[k] - L(k / 100.0)), 1e-7) << k;
  EXPECT_EQ(t[0], 1.0f);
}

// The zeros are exact, and the entries past 300 let a builder read one entry
// beyond the last distance.
TEST(Lanczos3TableTest, FixedEntries) {
  const float* t = Lanczos3Table();
  EXPECT_EQ(t[100], 0.0f);
  EXPECT_TRUE(std::signbit(t[100]));
  for (int k : {200, 300, 301, 302, 303, 304, 305, 306}) {
    EXPECT_EQ(t[k], 0.0f) << k;
    EXPECT_FALSE(std::signbit(t[k])) << k;
  }
  EXPECT_EQ(kLanczos3TableSize, 307);
  EXPECT_EQ(Lanczos3Table(), t);  // one table for every caller
}

TEST(LanczosWeightsTest, KnownFractions) {
  struct Case {
    float t;
    float w[6];
  };
  // At 0.5 the taps lie 2.5, 1.5, 0.5, 0.5, 1.5 and 2.5 away, so the weights read the same from
  // both ends.
  const Case cases[] = {
      {0.0f, {0, 0, 1, 0, 0, 0}},
      {0.5f, {0.024456527f, -0.13586956f, 0.61141306f, 0.61141306f, -0.13586956f, 0.024456527f}},
  };
  for (const Case& c : cases) {
    float w[6];
    LanczosWeights(&c.t, 1, w);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(w[j], c.w[j], 1e-7) << c.t << " tap " << j;
  }
  float w[6];
  const float half = 0.5f;
  LanczosWeights(&half, 1, w);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(w[j], w[5 - j]) << j;
}

TEST(LanczosWeightsTest, WeightsAreNormalisedAndMirrored) {
  std::vector<float> t;
  for (int i = 0; i <= 1000; ++i) t.push_back(static_cast<float>(i / 1000.0));
  // Rounding can leave a fraction just outside 0 to 1; at -1e-7 the last tap is slightly more than
  // 3 away.
  t.push_back(-1e-7f);
  t.push_back(0.99999994f);
  std::vector<float> w(6 * t.size()), m(6 * t.size());
  std::vector<float> mirrored(t.size());
  for (size_t i = 0; i < t.size(); ++i) mirrored[i] = 1.0f - t[i];
  LanczosWeights(t.data(), static_cast<int32_t>(t.size()), w.data());
  LanczosWeights(mirrored.data(), static_cast<int32_t>(t.size()), m.data());
  for (size_t i = 0; i < t.size(); ++i) {
    double sum = 0;
    for (int j = 0; j < 6; ++j) sum += w[6 * i + j];
    EXPECT_NEAR(sum, 1.0, 1e-6) << t[i];
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR(w[6 * i + j], m[6 * i + 5 - j], 1e-6) << t[i] << " " << j;
  }
}

TEST(LanczosWeightsTest, NoFractionsWriteNothing) {
  float w[6] = {7, 7, 7, 7, 7, 7};
  const float t = 0.25f;
  LanczosWeights(&t, 0, w);
  LanczosWeights(&t, -3, w);
  for (float v : w) EXPECT_EQ(v, 7.0f);
}

}  // namespace
