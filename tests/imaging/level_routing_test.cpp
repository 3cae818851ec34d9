// The public resize functions reach the build of the selected level, and
// every level gives the generic build's output where the arithmetic is
// shared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "imaging/cpu/level_builds.h"
#include "level_fixture.h"
#include "resize_test_image.h"

namespace {

using LevelRoutingTest = CLevelFixture<>;

// Rows follow the channel groups 1, 3 and 4, and columns are the levels 0 to 3. Column 0 is the
// generic build that the other columns are measured against.
const ResizeEntry kEntries[3][4] = {
    {ResizeU8C1Impl, ResizeU8C1Impl_Sse, ResizeU8C1Impl_Sse2, ResizeU8C1Impl_Sse3},
    {ResizeU8C3Impl, ResizeU8C3Impl_Sse, ResizeU8C3Impl_Sse2, ResizeU8C3Impl_Sse3},
    {ResizeU8C4Impl, ResizeU8C4Impl_Sse, ResizeU8C4Impl_Sse2, ResizeU8C4Impl_Sse3},
};

// A count other than 1 or 3 falls into row 2, so callers must pass 1, 3 or 4 and nothing else.
int32_t Group(int32_t ch) { return ch == 1 ? 0 : ch == 3 ? 1 : 2; }

TEST_F(LevelRoutingTest, EntrySlotsHoldEachLevelsEntries) {
  // The dispatch table is flat with four levels per group: group 1 at level 2 is slot 1 * 4 + 2 =
  // 6 and must hold ResizeU8C3Impl_Sse2.
  for (int32_t g = 0; g < 3; ++g)
    for (int32_t level = 0; level < 4; ++level)
      EXPECT_EQ(ResizeDispatchTable.entries[g * 4 + level], kEntries[g][level])
          << g << " " << level;
}

struct Request {
  int32_t w, h, dw, dh;
  double fx, fy;
};

// Enlarging, shrinking, mixed, odd sizes and a region clipped by the edge.
const Request kRequests[] = {
    {17, 11, 40, 30, 2.4, 2.75}, {64, 48, 20, 15, 0.3125, 0.3125},   {33, 9, 19, 23, 0.58, 2.6},
    {9, 9, 4, 4, 0.5, 0.5},      {40, 30, 13, 10, 1.0 / 3, 1.0 / 3},
};
const int32_t kMethods[] = {kResizeNearest, kResizeLinear, kResizeCubic, kResizeSuperSample,
                            kResizeLanczos3};

// Output and status of one entry on a sentinel-filled destination.
struct Result {
  ResizeStatus status;
  std::vector<uint8_t> bytes;
};

Result RunEntry(ResizeEntry entry, const TestImage& img, const Request& r, int32_t method) {
  Layout s = Layout::Of(img, 3, false);
  Layout d(r.dw, r.dh, img.ch, 5, false, 0xEE);
  // The region starts at (1, 1) but keeps the full image size, so it overruns the right and bottom
  // edges by one pixel and has to be clipped.
  const ResizeStatus st = entry(s.origin, {img.w, img.h}, s.step, {1, 1, img.w, img.h}, d.origin,
                                d.step, {r.dw, r.dh}, r.fx, r.fy, method);
  // The whole buffer is returned, sentinel bytes included, so a stray write outside the resized
  // area also shows up as a difference between two results.
  return {st, d.buf};
}

Result RunPublic(int32_t level, const TestImage& img, const Request& r, int32_t method) {
  // The level is a global that the public functions read, so it has to be stored before the call.
  // It goes back to 0 afterwards so that later code starts from the generic level.
  ResizeCpuLevel.store(level);
  auto* fn = img.ch == 1 ? ResizeU8C1 : img.ch == 3 ? ResizeU8C3 : ResizeU8C4;
  Result out = RunEntry(fn, img, r, method);
  ResizeCpuLevel.store(0);
  return out;
}

TEST_F(LevelRoutingTest, EveryLevelMatchesGenericWhereArithmeticIsShared) {
  std::mt19937 rng(11);
  for (int32_t ch : {1, 3, 4}) {
    for (const Request& r : kRequests) {
      // One image serves all methods and levels of a request, since the byte comparisons mean
      // something only on identical input.
      const TestImage img = RandomImage(rng, r.w, r.h, ch);
      for (int32_t method : kMethods) {
        // Area averaging refuses a factor above 1.0 on either axis, so the 2.4 by 2.75 and the
        // 0.58 by 2.6 requests would trip the status assertion below.
        if (method == kResizeSuperSample && (r.fx > 1.0 || r.fy > 1.0)) continue;
        const Result generic = RunEntry(kEntries[Group(ch)][0], img, r, method);
        ASSERT_EQ(generic.status, kResizeOk) << ch << " " << method << " " << r.w << " " << r.dw;
        EXPECT_EQ(RunPublic(0, img, r, method).bytes, generic.bytes) << "level 0 is generic";
        for (int32_t level = 1; level <= 3; ++level) {
          const Result mine = RunEntry(kEntries[Group(ch)][level], img, r, method);
          const Result pub = RunPublic(level, img, r, method);
          ASSERT_EQ(mine.status, kResizeOk);
          // The public call continues in the level's entry.
          EXPECT_EQ(pub.bytes, mine.bytes) << "level " << level << " method " << method;
          if (method == kResizeLanczos3) continue;  // weights rounded in the level's order
          // A factor of 0.5 gives 2 and 1.0 / 3 gives 3, so those requests must match exactly.
          // 0.3125 gives 3.2, so source pixels are split between windows and rounding may differ.
          const bool wholeRatios =
              1.0 / r.fx == std::trunc(1.0 / r.fx) && 1.0 / r.fy == std::trunc(1.0 / r.fy);
          if (method == kResizeSuperSample && !wholeRatios) {
            // Fractional windows sum in float in the level's order: within one.
            ASSERT_EQ(mine.bytes.size(), generic.bytes.size());
            for (size_t i = 0; i < mine.bytes.size(); ++i)
              EXPECT_LE(std::abs(mine.bytes[i] - generic.bytes[i]), 1)
                  << "level " << level << " " << i;
            continue;
          }
          EXPECT_EQ(mine.bytes, generic.bytes)
              << "level " << level << " method " << method << " channels " << ch << " " << r.w
              << "x" << r.h << "->" << r.dw << "x" << r.dh;
        }
      }
    }
  }
}

TEST_F(LevelRoutingTest, LanczosOfLevelsTwoAndThreeIsIdentical) {
  std::mt19937 rng(5);
  for (int32_t ch : {1, 3, 4}) {
    for (const Request& r : kRequests) {
      const TestImage img = RandomImage(rng, r.w, r.h, ch);
      // The previous test exempts Lanczos from the generic comparison; this one ties levels 2 and
      // 3 to each other instead. Only bytes are compared, as the statuses of the same requests are
      // asserted there.
      EXPECT_EQ(RunEntry(kEntries[Group(ch)][2], img, r, kResizeLanczos3).bytes,
                RunEntry(kEntries[Group(ch)][3], img, r, kResizeLanczos3).bytes);
    }
  }
}

TEST_F(LevelRoutingTest, StatusesMatchGenericAtEveryLevel) {
  struct Case {
    const char* name;
    bool nullDst;
    ImageRect roi;
    ImageSize dst;
    double fx, fy;
    int32_t method;
    ResizeStatus expected;
  };
  // Region x 8 is the first column past an 8-pixel image. A factor of 0.05 scales 8 pixels to 0.4,
  // which is under the half pixel needed, and 1.0000001 is just enough to count as enlarging.
  const Case cases[] = {
      {"null destination", true, {0, 0, 8, 8}, {4, 4}, 0.5, 0.5, kResizeCubic, kResizeNullPointer},
      {"region outside", false, {8, 0, 8, 8}, {4, 4}, 0.5, 0.5, kResizeCubic, kResizeRoiOutside},
      {"area average while enlarging",
       false,
       {0, 0, 8, 8},
       {4, 4},
       1.0000001,
       0.5,
       kResizeSuperSample,
       kResizeBadInterpolation},
      {"unknown method", false, {0, 0, 8, 8}, {4, 4}, 0.5, 0.5, 3, kResizeBadInterpolation},
      {"NaN factor", false, {0, 0, 8, 8}, {4, 4}, NAN, 0.5, kResizeLinear, kResizeBadFactor},
      {"below half a pixel",
       false,
       {0, 0, 8, 8},
       {4, 4},
       0.05,
       0.5,
       kResizeNearest,
       kResizeTooSmall},
      {"area average below half a pixel",
       false,
       {0, 0, 8, 8},
       {4, 4},
       0.05,
       0.5,
       kResizeSuperSample,
       kResizeTooSmall},
  };
  for (const Case& c : cases) {
    for (int32_t g = 0; g < 3; ++g) {
      const int32_t ch = g == 0 ? 1 : g == 1 ? 3 : 4;
      TestImage src(8, 8, ch, 3);
      Layout s = Layout::Of(src, 0, false);
      for (int32_t level = 0; level < 4; ++level) {
        // A new destination for each level keeps a write by one level from being blamed on the
        // next.
        Layout d(4, 4, ch, 0, false, 0xEE);
        EXPECT_EQ(
            kEntries[g][level](s.origin, {8, 8}, s.step, c.roi, c.nullDst ? nullptr : d.origin,
                               d.step, c.dst, c.fx, c.fy, c.method),
            c.expected)
            << c.name << " level " << level << " channels " << ch;
        EXPECT_TRUE(d.Untouched(0xEE)) << c.name << " level " << level;
      }
    }
  }
}

}  // namespace
