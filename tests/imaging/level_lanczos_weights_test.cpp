// Lanczos-3 weights of the level builds against each other and against the
// generic builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/cpu/level_builds.h"
#include "level_fixture.h"

namespace {

using LevelLanczosWeightsTest = CLevelFixture<>;

struct Builder {
  const char* name;
  void (*build)(const float* fractions, int32_t n, float* weights);
};

// The order matters: BuildsAgreeAsTheirOrdersAllow picks entries by index. Levels 2 and 3 take the
// table as a fourth argument, so captureless lambdas, which convert to plain function pointers,
// fit them to build.
const Builder kBuilders[] = {
    {"generic", LanczosWeights},
    {"level 1", LanczosWeights_Sse},
    {"level 2",
     [](const float* f, int32_t n, float* w) { LanczosWeights_Sse2(f, n, w, Lanczos3Table()); }},
    {"level 3",
     [](const float* f, int32_t n, float* w) { LanczosWeights_Sse3(f, n, w, Lanczos3Table()); }},
};

std::vector<float> Build(const Builder& b, const std::vector<float>& fractions) {
  std::vector<float> w(6 * fractions.size());
  b.build(fractions.data(), static_cast<int32_t>(fractions.size()), w.data());
  return w;
}

// Units in the last place between two floats of the same sign.
int64_t UlpDistance(float a, float b) {
  int32_t ia, ib;
  memcpy(&ia, &a, 4);
  memcpy(&ib, &b, 4);
  // Negative floats sort backwards as integers, so they are reflected: -0.0 is INT32_MIN and
  // becomes 0, the next value below it becomes -1. A difference of 1 then means adjacent floats,
  // even across zero.
  if (ia < 0) ia = INT32_MIN - ia;
  if (ib < 0) ib = INT32_MIN - ib;
  // The subtraction is widened first, since two int32_t values can differ by more than int32_t
  // holds.
  return std::llabs(static_cast<int64_t>(ia) - ib);
}

TEST_F(LevelLanczosWeightsTest, FractionZeroAndOneHalfInEveryBuild) {
  const float half[6] = {0.024456527f, -0.13586956f, 0.61141306f,
                         0.61141306f,  -0.13586956f, 0.024456527f};
  for (const Builder& b : kBuilders) {
    const std::vector<float> w = Build(b, {0.0f, 0.5f});
    // Zeros may carry a sign; == treats both alike.
    const float zero[6] = {0, 0, 1, 0, 0, 0};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(w[j], zero[j]) << b.name << " tap " << j;
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(w[6 + j], half[j], 1e-7) << b.name << " tap " << j;
  }
}

TEST_F(LevelLanczosWeightsTest, BuildsAgreeAsTheirOrdersAllow) {
  // The first three fractions lie at or just outside the ends of the range, where a tap is 3 or
  // slightly more away.
  std::vector<float> fractions = {-1e-7f, -5e-8f, 1.0f};
  for (int k = 0; k <= 20000; ++k) fractions.push_back(static_cast<float>(k / 20000.0));
  const std::vector<float> generic = Build(kBuilders[0], fractions);
  const std::vector<float> l1 = Build(kBuilders[1], fractions);
  const std::vector<float> l2 = Build(kBuilders[2], fractions);
  const std::vector<float> l3 = Build(kBuilders[3], fractions);
  ASSERT_EQ(memcmp(l2.data(), l3.data(), l2.size() * sizeof(float)), 0)
      << "levels 2 and 3 are one routine";
  size_t differ = 0;
  for (size_t i = 0; i < l2.size(); ++i) {
    // Zeros of opposite sign compare equal here and are not counted, unlike in the memcmp above,
    // which compares bits.
    if (l1[i] != l2[i]) {
      ++differ;
      EXPECT_LE(UlpDistance(l1[i], l2[i]), 3) << "weight " << i;
    }
    EXPECT_NEAR(generic[i], l2[i], 4e-7) << "weight " << i;
    EXPECT_NEAR(generic[i], l1[i], 4e-7) << "weight " << i;
  }
  // The level-1 sum runs in tap order, the others in lane order: somewhere
  // that shows in the last bit.
  EXPECT_GT(differ, 0u);
}

TEST_F(LevelLanczosWeightsTest, CountBelowOneWritesNothing) {
  const float fractions[1] = {0.25f};
  for (const Builder& b : kBuilders) {
    for (int32_t n : {0, -1}) {
      float w[6] = {7, 7, 7, 7, 7, 7};
      // Called directly because Build takes its count from a vector and cannot pass -1. A computed
      // weight never reaches 7, so a surviving 7 means no write.
      b.build(fractions, n, w);
      for (float v : w) EXPECT_EQ(v, 7.0f) << b.name << " count " << n;
    }
  }
}

}  // namespace
