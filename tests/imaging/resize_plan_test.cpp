// The engine's plan: sizes, positions, edge taps and slots, read without
// pixel buffers.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/resize_internal.h"

namespace {

// Checks what the resize planner decides before pixels are touched. The tests request a plan,
// usually through the Plan helper, and compare its status, output lengths, steps and start
// positions with worked values. Some then pass one axis of that plan to the linear, nearest or
// cubic axis function, which fills arrays of offsets and of weights or fractions. That call
// depends on the plan having succeeded, since the arrays must hold an entry for each output
// position. The last tests cover refused formats and the slot numbers that select a kernel.
const uint8_t kAny = 0;  // the plan only tests the pointers for null

// Rows are tight, so the source step is width times channels, and the same count is passed for
// stored and used channels. The fixed arguments mean sample type 0, not planar, and sizes taken
// from the factors.
ResizeStatus Plan(ImageSize src, ImageRect roi, ImageSize dst, double fx, double fy, int32_t code,
                  ResizePlan* plan, int32_t channels = 1, double xShift = 0, double yShift = 0) {
  return ResizePlanCall(&kAny, src, src.width * channels, roi, &kAny, dst, fx, fy, xShift, yShift,
                        channels, channels, 0, 0, code, 1, plan);
}

// The step is (10 - 1) / (20 - 1), so column 19 lands exactly on source column 9. A pair starting
// there would need column 10, so the pair starts at 8 and the second tap takes the whole weight.
// Weights come in pairs per column and add up to 16384.
TEST(ResizePlanTest, LinearEndsOnTheLastColumnWithFullWeightOnTheSecondTap) {
  ResizePlan p;
  ASSERT_EQ(Plan({10, 4}, {0, 0, 10, 4}, {20, 4}, 2.0, 1.0, kResizeLinear, &p), kResizeOk);
  EXPECT_EQ(p.method, kResizeLinear);
  EXPECT_EQ(p.x.outLen, 20);
  EXPECT_DOUBLE_EQ(p.x.step, 9.0 / 19.0);
  std::vector<ptrdiff_t> off(20);
  std::vector<uint16_t> w(40);
  PlanLinearAxis(p.x, 1, off.data(), w.data(), true);
  EXPECT_EQ(off[19], 8);
  EXPECT_EQ(w[38], 0);
  EXPECT_EQ(w[39], 16384);
  EXPECT_EQ(off[0], 0);
  EXPECT_EQ(w[0], 16384);
  EXPECT_EQ(w[1], 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(w[2 * i] + w[2 * i + 1], 16384) << i;
}

TEST(ResizePlanTest, ShrinkingByHalfSettlesOnTheScaledWidth) {
  ResizePlan p;
  ASSERT_EQ(Plan({100, 4}, {0, 0, 100, 4}, {80, 4}, 0.5, 1.0, kResizeLinear, &p), kResizeOk);
  EXPECT_EQ(p.x.outLen, 50);
  EXPECT_DOUBLE_EQ(p.x.step, 99.0 / 49.0);
  EXPECT_EQ(p.x.start, 0.0);
  std::vector<ptrdiff_t> off(50);
  std::vector<uint16_t> w(100);
  PlanLinearAxis(p.x, 3, off.data(), w.data(), true);
  EXPECT_EQ(off[1], 2 * 3);  // position 2.0204...
  // The second weight of column 1 is the fraction 1/49 in units of 1/16384: 334.37, cut to 334.
  EXPECT_EQ(w[3], static_cast<uint16_t>((99.0 / 49.0 - 2) * 16384 + 1e-7));
  EXPECT_EQ(off[49], 98 * 3);  // the last column moved back one, full weight
  EXPECT_EQ(w[99], 16384);
}

TEST(ResizePlanTest, SizeRule) {
  struct Case {
    int32_t regionLen;
    double factor;
    int32_t allowed;
    ResizeStatus status;
    int32_t outLen;
  };
  // The scaled length is truncated, then capped by the allowed size: 19.999 gives 19, and 20 is
  // cut to 15. A result from 0.5 up to 1 is raised to one pixel. A small tolerance applies: 0.5 -
  // 5e-8 still passes while 0.5 - 2e-7 does not, and 19.99999995 counts as 20. The huge factors
  // need the cap before any conversion to a 32-bit integer.
  const Case cases[] = {
      {1, 0.6, 10, kResizeOk, 1},
      {1, 0.4, 10, kResizeTooSmall, 0},
      {1, 0.5, 10, kResizeOk, 1},
      {1, 0.5 - 2e-7, 10, kResizeTooSmall, 0},
      {1, 0.5 - 5e-8, 10, kResizeOk, 1},
      {3, 1.0 / 6, 10, kResizeOk, 1},
      {10, 2.0, 15, kResizeOk, 15},
      {10, 2.0, 20, kResizeOk, 20},
      {10, 2.0, 25, kResizeOk, 20},
      {10, 1.999999995, 25, kResizeOk, 20},
      {10, 1.9999, 25, kResizeOk, 19},
      {100, 1e300, 7, kResizeOk, 7},
      {100, 1e10, INT32_MAX, kResizeOk, INT32_MAX},
  };
  for (const Case& c : cases) {
    ResizePlan p;
    ASSERT_EQ(Plan({c.regionLen, 4}, {0, 0, c.regionLen, 4}, {c.allowed, 4}, c.factor, 1.0,
                   kResizeNearest, &p),
              c.status)
        << c.regionLen << " x " << c.factor;
    // A refused plan has no length to compare, so the 0 in those rows goes unused.
    if (c.status == kResizeOk) {
      EXPECT_EQ(p.x.outLen, c.outLen) << c.regionLen << " x " << c.factor;
    }
  }
}

// From column 6 and row 7 only 4 x 3 pixels remain, which scale to 8 x 9. Sizing the unclipped 50
// columns would have given 100.
TEST(ResizePlanTest, RegionIsClippedToTheImageBeforeSizing) {
  ResizePlan p;
  ASSERT_EQ(Plan({10, 10}, {6, 7, 50, 50}, {100, 100}, 2.0, 3.0, kResizeCubic, &p), kResizeOk);
  EXPECT_EQ(p.x.regionLen, 4);
  EXPECT_EQ(p.y.regionLen, 3);
  EXPECT_EQ(p.x.outLen, 8);
  EXPECT_EQ(p.y.outLen, 9);
  EXPECT_EQ(p.origin, 7 * 10 + 6);
}

// Positions run 0.25, 0.75, 1.25 and so on; their whole parts 0, 0, 1 are multiplied by the 4
// samples per pixel.
TEST(ResizePlanTest, NearestPositionsStartHalfAStepIn) {
  ResizePlan p;
  ASSERT_EQ(Plan({5, 5}, {0, 0, 5, 5}, {10, 10}, 2.0, 2.0, kResizeNearest, &p, 4), kResizeOk);
  EXPECT_EQ(p.x.step, 0.5);
  EXPECT_EQ(p.x.start, 0.25);
  std::vector<ptrdiff_t> off(10);
  PlanNearestAxis(p.x, 4, off.data());
  const ptrdiff_t want[] = {0, 0, 4, 4, 8, 8, 12, 12, 16, 16};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(off[i], want[i]) << i;
}

// 3 / 6 is 0.5, raised to one pixel. Half of the step 6 puts the start at 3, one past the last
// index, so the index has to be limited to 2.
TEST(ResizePlanTest, NearestIndexOfALengthRaisedToOneStaysInTheRegion) {
  ResizePlan p;
  ASSERT_EQ(Plan({3, 3}, {0, 0, 3, 3}, {5, 5}, 1.0 / 6, 1.0 / 6, kResizeNearest, &p), kResizeOk);
  EXPECT_EQ(p.x.outLen, 1);
  EXPECT_EQ(p.x.start, 3.0);
  ptrdiff_t off = -1;
  PlanNearestAxis(p.x, 1, &off);
  EXPECT_EQ(off, 2);
}

// With a single output pixel the end-aligned step would be 9 / 0, so step and start are both fixed
// at 0.
TEST(ResizePlanTest, ScaledLengthOfOneOrLessSamplesPositionZero) {
  for (int32_t code : {kResizeLinear, kResizeCubic, kResizeLanczos3}) {
    ResizePlan p;
    ASSERT_EQ(Plan({10, 10}, {0, 0, 10, 10}, {5, 5}, 0.1, 0.1, code, &p), kResizeOk);
    EXPECT_EQ(p.x.outLen, 1);
    EXPECT_EQ(p.x.step, 0.0);
    EXPECT_EQ(p.x.start, 0.0);
  }
}

// The four cubic taps are shifted inward at the image's edges; the fraction
// follows the shifted taps.
TEST(ResizePlanTest, CubicTapsAtTheEdges) {
  ResizePlan p;
  const int32_t h = 12;
  // The offset names the second of four taps, which span offset - 1 to offset + 2. Position 0.3
  // would start at row -1, so the offset moves from 0 to 1 and the fraction becomes 0.3 - 1.
  ASSERT_EQ(Plan({6, h}, {0, 0, 6, h}, {6, 20}, 1.0, 20.0 / h, kResizeCubic, &p, 1, 0, 0.3),
            kResizeOk);
  std::vector<ptrdiff_t> off(p.y.outLen);
  std::vector<float> t(p.y.outLen);
  PlanCubicAxis(p.y, 1, off.data(), t.data());
  EXPECT_EQ(off[0], 1);  // position 0.3 on the top row
  EXPECT_FLOAT_EQ(t[0], -0.7f);

  // 23 rows from 12 give a step of 11 / 22 = 0.5. The last position, 11, uses offset 9 and
  // fraction 2, so its taps are rows 8 to 11.
  ASSERT_EQ(Plan({6, h}, {0, 0, 6, h}, {6, 2 * h - 1}, 1.0, (2.0 * h - 1) / h, kResizeCubic, &p),
            kResizeOk);
  off.resize(p.y.outLen);
  t.resize(p.y.outLen);
  PlanCubicAxis(p.y, 1, off.data(), t.data());
  EXPECT_EQ(off[0], 1);  // position 0
  EXPECT_EQ(t[0], -1.0f);
  EXPECT_EQ(off.back(), h - 3);  // position on the last row
  EXPECT_EQ(t.back(), 2.0f);
  EXPECT_EQ(off[off.size() - 3], h - 3);  // position on the second-last row
  EXPECT_NEAR(t[t.size() - 3], 1.0f, 1e-6);
  // These bounds keep offset - 1 at row 0 or later and offset + 2 at row h - 1 or earlier.
  for (size_t i = 0; i < off.size(); ++i) {
    EXPECT_GE(off[i], 1) << i;
    EXPECT_LE(off[i], h - 3) << i;
    EXPECT_GE(t[i], -1.0f) << i;
    EXPECT_LE(t[i], 2.0f) << i;
  }
}

// Inside a region that does not touch the image's edges the taps are not
// shifted: they read the image beyond the region instead.
TEST(ResizePlanTest, CubicEdgesAreTheImagesNotTheRegions) {
  // Offsets count from the region's corner. Offset 0 reads image columns 4 to 7 and offset 5 reads
  // 9 to 12, all inside the 20 columns.
  ResizePlan p;
  ASSERT_EQ(Plan({20, 20}, {5, 5, 6, 6}, {11, 11}, 11.0 / 6, 11.0 / 6, kResizeCubic, &p),
            kResizeOk);
  std::vector<ptrdiff_t> off(p.x.outLen);
  std::vector<float> t(p.x.outLen);
  PlanCubicAxis(p.x, 1, off.data(), t.data());
  EXPECT_EQ(off[0], 0);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(off.back(), 5);
}

TEST(ResizePlanTest, LoweringIsJudgedOnTheWholeImage) {
  struct Case {
    ImageSize size;
    int32_t requested, method;
  };
  // The shorter image side decides: below 8 Lanczos drops to cubic, below 4 cubic drops to linear,
  // and at 1 linear drops to nearest.
  const Case cases[] = {
      {{7, 100}, kResizeLanczos3, kResizeCubic},   {{100, 7}, kResizeLanczos3, kResizeCubic},
      {{8, 8}, kResizeLanczos3, kResizeLanczos3},  {{3, 100}, kResizeLanczos3, kResizeLinear},
      {{4, 4}, kResizeCubic, kResizeCubic},        {{100, 3}, kResizeCubic, kResizeLinear},
      {{1, 100}, kResizeLanczos3, kResizeNearest}, {{2, 2}, kResizeCubic, kResizeLinear},
      {{100, 1}, kResizeLinear, kResizeNearest},   {{3, 3}, kResizeNearest, kResizeNearest},
  };
  for (const Case& c : cases) {
    ResizePlan p;
    // A small region of a large image is not lowered.
    ASSERT_EQ(Plan(c.size, {0, 0, 1, 1}, {4, 4}, 2.0, 2.0, c.requested, &p), kResizeOk);
    EXPECT_EQ(p.method, c.method) << c.size.width << "x" << c.size.height << " " << c.requested;
  }
}

TEST(ResizePlanTest, FormatsWithoutRowKernelsAreRefused) {
  struct Case {
    int32_t channels, channelsUsed, sampleType, planar, sizeFromFactors;
  };
  const Case cases[] = {
      {1, 1, 1, 0, 1}, {1, 1, 2, 0, 1}, {1, 1, 7, 0, 1}, {1, 1, 0, 1, 1}, {2, 2, 0, 0, 1},
      {5, 5, 0, 0, 1}, {4, 3, 0, 0, 1}, {3, 1, 0, 0, 1}, {0, 0, 0, 0, 1},
  };
  // The engine call gets real buffers, four rows of 16 bytes, and must return the same status as
  // the plan.
  uint8_t src[64] = {}, dst[64] = {};
  for (const Case& c : cases) {
    ResizePlan p;
    EXPECT_EQ(ResizePlanCall(src, {4, 4}, 16, {0, 0, 4, 4}, dst, {4, 4}, 1.0, 1.0, 0, 0, c.channels,
                             c.channelsUsed, c.sampleType, c.planar, kResizeLinear,
                             c.sizeFromFactors, &p),
              kResizeBadSize)
        << c.channels << " " << c.channelsUsed << " " << c.sampleType << " " << c.planar << " "
        << c.sizeFromFactors;
    EXPECT_EQ(
        ResizeEngine(src, {4, 4}, 16, {0, 0, 4, 4}, dst, 16, {4, 4}, 1.0, 1.0, 0, 0, c.channels,
                     c.channelsUsed, c.sampleType, c.planar, kResizeLinear, c.sizeFromFactors),
        kResizeBadSize);
  }
}

TEST(ResizePlanTest, KernelSlots) {
  struct Case {
    int32_t method, sampleType, channelsUsed, slot;
  };
  // Within a method, slots advance by 3 per channel group and by 1 per sample type. Nearest has
  // separate groups for 3, 1 and 4 channels, so type 1 with 4 channels is 12 + 6 + 1 = 19. The
  // other methods share one group for 3 and 4.
  const Case cases[] = {
      {kResizeNearest, 0, 3, 12},  {kResizeNearest, 0, 1, 15},  {kResizeNearest, 0, 4, 18},
      {kResizeNearest, 1, 4, 19},  {kResizeNearest, 2, 1, 17},  {kResizeLinear, 0, 3, 21},
      {kResizeLinear, 0, 4, 21},   {kResizeLinear, 0, 1, 24},   {kResizeLinear, 2, 1, 26},
      {kResizeCubic, 0, 3, 27},    {kResizeCubic, 0, 4, 27},    {kResizeCubic, 0, 1, 30},
      {kResizeLanczos3, 0, 4, 33}, {kResizeLanczos3, 0, 1, 36}, {kResizeLanczos3, 2, 1, 38},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResizeKernelSlot(c.method, c.sampleType, c.channelsUsed), c.slot)
        << c.method << " " << c.sampleType << " " << c.channelsUsed;
  }
  // The table has an array per method, so the method's base is subtracted from the slot.
  EXPECT_EQ(ResizeDispatchTable.nearest[12 - kSlotNearest], ResizeNearestU8C3);
  EXPECT_EQ(ResizeDispatchTable.nearest[15 - kSlotNearest], ResizeNearestU8C1);
  EXPECT_EQ(ResizeDispatchTable.nearest[18 - kSlotNearest], ResizeNearestU8C4);
  EXPECT_EQ(ResizeDispatchTable.linear[21 - kSlotLinear], ResizeLinearU8Cn);
  EXPECT_EQ(ResizeDispatchTable.linear[24 - kSlotLinear], ResizeLinearU8C1);
  EXPECT_EQ(ResizeDispatchTable.cubic[27 - kSlotCubic], ResizeCubicU8Cn);
  EXPECT_EQ(ResizeDispatchTable.cubic[30 - kSlotCubic], ResizeCubicU8C1);
}

}  // namespace
