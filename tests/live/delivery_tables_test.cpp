/*
 * Checks three table functions by comparing their results with rows of fixed inputs. A picture
 * size maps to a one-byte code, while a frame rate is cut down by cut mode, stream type and the
 * mask of lost channels. The functions are called without any object, so rows do not depend on
 * each other.
 */
#include "live/delivery_tables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DeliveryTables, ResolutionCodes) {
  struct Case {
    DWORD w, h;
    BYTE code;
  };
  const Case cases[] = {
      {160, 120, 14},   {160, 100, 255},  {176, 144, 4},    {320, 240, 0},     {320, 228, 0},
      {320, 200, 10},   {320, 180, 255},  {352, 288, 2},    {640, 400, 9},     {640, 360, 20},
      {640, 480, 1},    {704, 576, 3},    {720, 480, 11},   {800, 600, 21},    {800, 480, 255},
      {944, 1, 17},     {976, 1, 17},     {1024, 768, 22},  {1280, 720, 5},    {1280, 960, 6},
      {1280, 1024, 7},  {1280, 800, 8},   {1280, 600, 255}, {1600, 1200, 13},  {1920, 1080, 12},
      {2048, 1536, 15}, {2304, 1296, 26}, {2560, 1920, 19}, {2560, 1440, 255}, {2592, 1944, 16},
      {2592, 1520, 18}, {3032, 2008, 23}, {3264, 2448, 24}, {3840, 2160, 25},  {0, 0, 255},
  };
  for (const Case& c : cases) {
    // 255 is the answer for a size without a code. Both sides count: 1280x720 gives 5, but
    // 1280x600 gives 255.
    EXPECT_EQ(DvrResolutionCode(c.w, c.h), c.code) << c.w << "x" << c.h;
  }
}

TEST(DeliveryTables, BitsFrameRates) {
  struct Case {
    float rate;
    INT cut;
    WORD type;
    WORD vloss;
    float expected;
  };
  // Cut 11 counts six channels on type 98, so mask 0x0003 leaves 6 - 2 = 4 as divisor. The 0.5 is
  // added last and the sum is capped at 30: 29.6 + 0.5 gives 30.0.
  const Case cases[] = {
      {25.2f, 0, 22, 0, 25.7f},        // unchanged
      {25.2f, 4, 22, 0, 6.8f},         // four-way
      {25.0f, 11, 98, 0x0003, 6.25f},  // (25 - 2) / 4 + 0.5
      {25.0f, 11, 22, 0x0003, 25.5f},  // counted only on type 98
      {25.0f, 11, 98, 0x003F, 25.5f},  // every counted channel lost: rate unchanged
      {3.0f, 11, 98, 0x000F, 0.5f},    // below the count: 0, then +0.5
      {25.0f, 23, 98, 0x0FFF, 25.5f}, {40.0f, 0, 22, 0, 30.0f},  {29.6f, 0, 22, 0, 30.0f},
      {29.4f, 0, 22, 0, 29.9f},       {18.0f, 18, 40, 0, 2.75f},  // an eighth
      {18.0f, 18, 22, 0, 2.5f},       {16.0f, 28, 22, 0, 1.5f},  {24.0f, 31, 22, 0, 1.5f},
      {25.0f, 32, 22, 0, 1.5f},       {16.0f, 46, 22, 0, 2.5f},  {25.0f, 60, 22, 0, 25.5f},
  };
  for (const Case& c : cases) {
    const float got = DvrBitsFrameRate(c.rate, c.cut, c.type, c.vloss);
    // With all six channels lost the divisor would be 6 - 6 = 0.
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_NEAR(got, c.expected, 1e-4) << c.rate << " cut " << c.cut << " type " << c.type;
  }
}

TEST(DeliveryTables, CountedTwelveIsStoredAtOnce) {
  bool stored = false;
  // One of twelve channels is lost: (25 - 1) / (12 - 1), without the added 0.5.
  EXPECT_NEAR(DvrCutModeRate(25.0f, 24, 98, 0x0001, &stored), 24.0f / 11.0f, 1e-5);
  EXPECT_TRUE(stored);
  // The flag is still true here, so the function has to write false itself.
  DvrCutModeRate(25.0f, 24, 22, 0x0001, &stored);
  EXPECT_FALSE(stored);
  DvrCutModeRate(25.0f, 11, 98, 0x0001, &stored);
  EXPECT_FALSE(stored);
}

}  // namespace
