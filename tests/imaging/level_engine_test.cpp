// The interpolating engines of every build: step mode, planar images,
// degrade, positions kept in the image, refused formats and scratch failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "imaging/cpu/level_builds.h"
#include "level_fixture.h"
#include "resize_test_image.h"

namespace {

using Engine = ResizeStatus (*)(const void*, ImageSize, int32_t, ImageRect, void*, int32_t,
                                ImageSize, double, double, double, double, int32_t, int32_t,
                                int32_t, int32_t, int32_t, int32_t);
struct NamedEngine {
  const char* name;
  Engine fn;
};
// The entries are called directly through their pointers, so one run covers all four builds
// whatever ResizeCpuLevel holds.
const NamedEngine kEngines[] = {{"generic", ResizeEngine},
                                {"level 1", ResizeEngine_Sse},
                                {"level 2", ResizeEngine_Sse2},
                                {"level 3", ResizeEngine_Sse3}};
const int32_t kMethods[] = {kResizeNearest, kResizeLinear, kResizeCubic, kResizeLanczos3};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Fills destinations before a call so that an unwritten byte can be recognised; the zero-filled
// sources of the refusal tests cannot produce it.
constexpr uint8_t kSentinel = 0xEE;

using LevelEngineTest = CLevelFixture<>;

TEST_F(LevelEngineTest, StepModeSizes) {
  struct Case {
    int32_t method, regionLen;
    double step;
    int32_t allowed, expected;
  };
  // The expected counts differ by method. Nearest takes the whole steps that fit the region, 10 /
  // 3 = 3, but at least one, so 10 / 20 still gives 1. The others count the steps between the
  // first and last column plus one: floor(9 / 3) + 1 = 4, and 9 / 0.5 + 1 = 19 is cut to the
  // allowed 12. With 1e-300 the quotient is far beyond int32_t, so the limit has to apply before
  // any conversion to an integer.
  const Case cases[] = {
      {kResizeNearest, 10, 2.0, 20, 5},      {kResizeNearest, 10, 3.0, 20, 3},
      {kResizeLinear, 10, 3.0, 20, 4},       {kResizeLinear, 10, 2.0, 20, 5},
      {kResizeCubic, 10, 1.0, 20, 10},       {kResizeLinear, 10, 0.5, 12, 12},
      {kResizeNearest, 10, 10.0 / 3, 20, 3}, {kResizeNearest, 10, 1e-300, 20, 20},
      {kResizeLinear, 10, 1e-300, 20, 20},   {kResizeNearest, 10, 1e300, 20, 1},
      {kResizeLinear, 10, 100.0, 20, 1},     {kResizeNearest, 10, 9.9999999, 20, 1},
      {kResizeNearest, 10, 20.0, 20, 1},  // never -201 in step mode
  };
  uint8_t px[4] = {};
  for (const Case& c : cases) {
    EXPECT_EQ(ResizeStepLength(c.regionLen, c.step, c.method == kResizeNearest, c.allowed),
              c.expected)
        << c.method << " " << c.regionLen << " / " << c.step;
    // Region and limits are square, so both axes must come to the same length. px has four bytes
    // while the call names a 64 x 64 image, which works only as long as planning reads no pixels.
    ResizePlan p;
    ASSERT_EQ(
        ResizePlanCall(px, {64, 64}, 64, {0, 0, c.regionLen, c.regionLen}, px,
                       {c.allowed, c.allowed}, c.step, c.step, 0, 0, 1, 1, 0, 0, c.method, 0, &p),
        kResizeOk);
    EXPECT_EQ(p.x.outLen, c.expected);
    EXPECT_EQ(p.y.outLen, c.expected);
    EXPECT_EQ(p.x.step, c.step);
  }
}

TEST_F(LevelEngineTest, StepModePositionsAndEnlargementFlag) {
  // A ramp: every sample names its column.
  TestImage ramp(12, 6, 1);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 12; ++x) ramp.at(x, y, 0) = static_cast<uint8_t>(10 * x);
  Layout src = Layout::Of(ramp, 0, false);
  for (const NamedEngine& e : kEngines) {
    // Nearest, step 2: positions 1, 3, 5, ... from the first half step.
    Layout dst(6, 3, 1, 0, false, kSentinel);
    ASSERT_EQ(e.fn(src.origin, {12, 6}, src.step, {0, 0, 12, 6}, dst.origin, dst.step, {6, 3}, 2.0,
                   2.0, 0, 0, 1, 1, 0, 0, kResizeNearest, 0),
              kResizeOk);
    for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(dst.Pixel(x, 0)[0], 10 * (2 * x + 1)) << e.name;
    // Linear, step 0.5 over 4 columns: 7 outputs, the last on the last column.
    Layout lin(7, 3, 1, 0, false, kSentinel);
    // The image is declared four columns wide, so position 3 is the last one possible: 3 / 0.5 + 1
    // = 7 outputs. The limit of 20 is larger than the seven columns the buffer has, so the engine
    // must stop by its own count. Position 0.5 gives 5, the mean of 0 and 10.
    ASSERT_EQ(e.fn(src.origin, {4, 6}, src.step, {0, 0, 4, 6}, lin.origin, lin.step, {20, 3}, 0.5,
                   2.0, 0, 0, 1, 1, 0, 0, kResizeLinear, 0),
              kResizeOk);
    for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(lin.Pixel(x, 0)[0], 5 * x) << e.name;
  }
  ResizePlan p;
  uint8_t px[4] = {};
  ASSERT_EQ(ResizePlanCall(px, {64, 64}, 64, {0, 0, 16, 16}, px, {40, 40}, 1.0, 0.5, 0, 0, 1, 1, 0,
                           0, kResizeLanczos3, 0, &p),
            kResizeOk);
  EXPECT_EQ(p.vertEnlarge, 1) << "a step below one row enlarges";
  // The same 2.0 is read in opposite ways: with the last flag 0 it is two source rows per output
  // row and shrinks, with 1 it is a scale factor and enlarges.
  ASSERT_EQ(ResizePlanCall(px, {64, 64}, 64, {0, 0, 16, 16}, px, {40, 40}, 1.0, 2.0, 0, 0, 1, 1, 0,
                           0, kResizeLanczos3, 0, &p),
            kResizeOk);
  EXPECT_EQ(p.vertEnlarge, 0);
  ASSERT_EQ(ResizePlanCall(px, {64, 64}, 64, {0, 0, 16, 16}, px, {40, 40}, 1.0, 2.0, 0, 0, 1, 1, 0,
                           0, kResizeLanczos3, 1, &p),
            kResizeOk);
  EXPECT_EQ(p.vertEnlarge, 1) << "a factor of at least one enlarges";
}

TEST_F(LevelEngineTest, ShiftedPositionsStayInTheImage) {
  TestImage ramp(10, 10, 1);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) ramp.at(x, y, 0) = static_cast<uint8_t>(20 * x + y);
  Layout src = Layout::Of(ramp, 0, false);
  struct Case {
    double shift;
    int32_t column;  // the column every output takes
  };
  // -50 lies before the first pixel and 1e9 far beyond the last. Step 2.0 and factor 0.5 both turn
  // 10 pixels into 5, which lets one expectation serve both modes: ramp.at(0, 0) = 0 or ramp.at(9,
  // 9) = 20 * 9 + 9 = 189. The tolerance of 1 leaves room for rounding in the weighted sums.
  for (const Case& c : {Case{-50.0, 0}, Case{1e9, 9}}) {
    for (const NamedEngine& e : kEngines) {
      for (int32_t method : kMethods) {
        for (int32_t fromFactors : {0, 1}) {
          Layout dst(5, 5, 1, 0, false, kSentinel);
          ASSERT_EQ(e.fn(src.origin, {10, 10}, src.step, {0, 0, 10, 10}, dst.origin, dst.step,
                         {5, 5}, fromFactors ? 0.5 : 2.0, fromFactors ? 0.5 : 2.0, c.shift, c.shift,
                         1, 1, 0, 0, method, fromFactors),
                    kResizeOk);
          // Clamped to one edge in both directions: a constant output.
          const uint8_t expected = ramp.at(c.column, c.column, 0);
          for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 5; ++x)
              EXPECT_NEAR(dst.Pixel(x, y)[0], expected, 1)
                  << e.name << " method " << method << " shift " << c.shift;
        }
      }
    }
  }
}

TEST_F(LevelEngineTest, NonFiniteFactorsInBothModes) {
  uint8_t src[64] = {}, dst[64] = {};
  for (const NamedEngine& e : kEngines) {
    for (int32_t fromFactors : {0, 1}) {
      // Only one axis is bad in each call while the other stays at 1.0, so a check left out for
      // either axis shows up. NaN needs its own care: it fails every ordered comparison, so a test
      // like v <= 0 alone lets it through.
      for (double bad : {kNaN, kInf, -kInf, 0.0, -1.0}) {
        EXPECT_EQ(e.fn(src, {8, 8}, 8, {0, 0, 8, 8}, dst, 8, {8, 8}, bad, 1.0, 0, 0, 1, 1, 0, 0,
                       kResizeLinear, fromFactors),
                  kResizeBadFactor)
            << e.name << " x " << bad;
        EXPECT_EQ(e.fn(src, {8, 8}, 8, {0, 0, 8, 8}, dst, 8, {8, 8}, 1.0, bad, 0, 0, 1, 1, 0, 0,
                       kResizeLinear, fromFactors),
                  kResizeBadFactor)
            << e.name << " y " << bad;
      }
    }
  }
}

TEST_F(LevelEngineTest, FactorModeSizesAndDegrade) {
  std::mt19937 rng(9);
  for (const NamedEngine& e : kEngines) {
    uint8_t src[256] = {}, dst[256];
    std::fill(dst, dst + 256, kSentinel);
    // 3 x 0.1666 + 1e-7 is just below 0.5.
    EXPECT_EQ(e.fn(src, {16, 16}, 16, {0, 0, 3, 16}, dst, 16, {16, 16}, 0.4999998 / 3, 1.0, 0, 0, 1,
                   1, 0, 0, kResizeNearest, 1),
              kResizeTooSmall);
    for (uint8_t v : dst) EXPECT_EQ(v, kSentinel);
    // Degrade by the whole image's size: the level engine's Lanczos-3 output
    // equals the generic engine's lower method.
    struct Degrade {
      int32_t w, h, method;
    };
    // The smaller side of the image decides: 7, 3 and 1 pixels lead to cubic, linear and nearest
    // even though the other side is 12.
    for (const Degrade& d : {Degrade{7, 12, kResizeCubic}, Degrade{12, 3, kResizeLinear},
                             Degrade{1, 12, kResizeNearest}}) {
      const TestImage img = RandomImage(rng, d.w, d.h, 3);
      Layout s = Layout::Of(img, 0, false);
      Layout mine(9, 9, 3, 0, false, kSentinel), generic(9, 9, 3, 0, false, kSentinel);
      ASSERT_EQ(e.fn(s.origin, {d.w, d.h}, s.step, {0, 0, d.w, d.h}, mine.origin, mine.step, {9, 9},
                     1.5, 1.5, 0, 0, 3, 3, 0, 0, kResizeLanczos3, 1),
                kResizeOk);
      ASSERT_EQ(ResizeEngine(s.origin, {d.w, d.h}, s.step, {0, 0, d.w, d.h}, generic.origin,
                             generic.step, {9, 9}, 1.5, 1.5, 0, 0, 3, 3, 0, 0, d.method, 1),
                kResizeOk);
      // Whole buffers are compared, so both runs must also leave the same bytes at the sentinel.
      EXPECT_EQ(mine.buf, generic.buf) << e.name << " " << d.w << "x" << d.h;
    }
  }
}

TEST_F(LevelEngineTest, RefusedFormatsInBothModes) {
  struct Case {
    int32_t channels, channelsUsed, sampleType, planar;
  };
  // The rows cover sample types other than 0, packed counts of 2 and 5, four packed channels with
  // only three used, and planar calls with 1, 2 or 5 planes. In planar calls channelsUsed is the
  // number of planes.
  const Case cases[] = {
      {1, 1, 1, 0}, {1, 1, 2, 0}, {1, 1, 7, 0}, {1, 1, -1, 0}, {2, 2, 0, 0}, {5, 5, 0, 0},
      {4, 3, 0, 0}, {0, 1, 2, 1}, {1, 1, 0, 1}, {2, 2, 0, 1},  {5, 5, 0, 1}, {3, 3, 1, 1},
  };
  uint8_t src[256] = {}, dst[256];
  // Five valid pointers, enough for the largest case, so a refusal cannot be due to a missing
  // plane.
  const void* planes[5] = {src, src, src, src, src};
  void* dplanes[5] = {dst, dst, dst, dst, dst};
  for (const NamedEngine& e : kEngines) {
    for (const Case& c : cases) {
      for (int32_t fromFactors : {0, 1}) {
        std::fill(dst, dst + 256, kSentinel);
        AlignedAllocFailAt(0);
        EXPECT_EQ(
            e.fn(c.planar ? static_cast<const void*>(planes) : src, {4, 4}, 16, {0, 0, 4, 4},
                 c.planar ? static_cast<void*>(dplanes) : dst, 16, {4, 4}, 1.0, 1.0, 0, 0,
                 c.channels, c.channelsUsed, c.sampleType, c.planar, kResizeLinear, fromFactors),
            kResizeBadSize)
            << e.name << " " << c.channels << " " << c.channelsUsed << " " << c.sampleType << " "
            << c.planar;
        EXPECT_EQ(AlignedAllocRequests(), 0) << "refused before allocating";
        for (uint8_t v : dst) EXPECT_EQ(v, kSentinel);
      }
    }
  }
}

// Planar images through the engine: each plane as a packed one-channel call.
TEST_F(LevelEngineTest, PlanarEqualsOneChannelPerPlane) {
  std::mt19937 rng(21);
  for (int32_t planes : {3, 4}) {
    std::vector<TestImage> images;
    std::vector<Layout> srcs;
    for (int32_t k = 0; k < planes; ++k) {
      // Each plane gets its own random pixels, so swapped planes do not pass. All share one layout
      // because the engine takes a single row step for all source planes and another for the
      // destinations.
      images.push_back(RandomImage(rng, 19, 14, 1));
      srcs.push_back(Layout::Of(images.back(), 5, false));
    }
    std::vector<const uint8_t*> srcPlanes;
    // The origins are collected only after srcs has stopped growing, because push_back may move
    // its elements. dsts is handled the same way below.
    for (Layout& l : srcs) srcPlanes.push_back(l.origin);
    const ImageRect roi{3, 2, 16, 12};
    for (const NamedEngine& e : kEngines) {
      for (int32_t method : kMethods) {
        for (int32_t fromFactors : {0, 1}) {
          // Both modes enlarge across and shrink down: factors 1.7 and 0.8, or steps of 0.6 and
          // 1.3 source pixels.
          const double fx = fromFactors ? 1.7 : 0.6, fy = fromFactors ? 0.8 : 1.3;
          std::vector<Layout> dsts;
          std::vector<uint8_t*> dstPlanes;
          for (int32_t k = 0; k < planes; ++k)
            dsts.push_back(Layout(30, 20, 1, 3, false, kSentinel));
          for (Layout& l : dsts) dstPlanes.push_back(l.origin);
          ASSERT_EQ(
              e.fn(srcPlanes.data(), {19, 14}, srcs[0].step, roi, dstPlanes.data(), dsts[0].step,
                   {30, 20}, fx, fy, 0, 0, 1, planes, 0, 1, method, fromFactors),
              kResizeOk);
          for (int32_t k = 0; k < planes; ++k) {
            Layout one(30, 20, 1, 3, false, kSentinel);
            ASSERT_EQ(e.fn(srcs[k].origin, {19, 14}, srcs[k].step, roi, one.origin, one.step,
                           {30, 20}, fx, fy, 0, 0, 1, 1, 0, 0, method, fromFactors),
                      kResizeOk);
            EXPECT_EQ(dsts[k].buf, one.buf)
                << e.name << " method " << method << " plane " << k << " of " << planes
                << (fromFactors ? " factor" : " step") << " mode";
          }
        }
      }
    }
  }
  // A missing plane pointer is refused before anything is taken or written.
  uint8_t px[64] = {}, out[64];
  std::fill(out, out + 64, kSentinel);
  // Only the last plane is missing, so checking the first pointer is not enough; the sentinel
  // shows that the two complete planes were not resized first.
  const uint8_t* src3[3] = {px, px, nullptr};
  uint8_t* dst3[3] = {out, out, out};
  for (const NamedEngine& e : kEngines) {
    EXPECT_EQ(e.fn(src3, {8, 8}, 8, {0, 0, 8, 8}, dst3, 8, {8, 8}, 1.0, 1.0, 0, 0, 1, 3, 0, 1,
                   kResizeCubic, 1),
              kResizeNullPointer);
    for (uint8_t v : out) EXPECT_EQ(v, kSentinel);
  }
}

TEST_F(LevelEngineTest, EveryScratchFailureGivesNoMemory) {
  std::mt19937 rng(4);
  const TestImage img = RandomImage(rng, 12, 10, 4);
  Layout s = Layout::Of(img, 0, false);
  const uint8_t* planes[4] = {s.origin, s.origin, s.origin, s.origin};
  for (const NamedEngine& e : kEngines) {
    for (int32_t method : kMethods) {
      for (int32_t planar : {0, 1}) {
        for (int32_t fromFactors : {0, 1}) {
          // Each round lets one more allocation succeed: with three requests, rounds 1 to 3 fail
          // and round 4 finishes, leaving nth at 4. So nth ends one above the number of
          // allocations in the call.
          int32_t nth = 1;
          for (;; ++nth) {
            // A fresh destination for each attempt, so Untouched judges this attempt alone. In the
            // planar runs the four planes share one buffer, which does not matter since no pixel
            // values are compared.
            Layout d(24, 20, 4, 0, false, kSentinel);
            uint8_t* dplanes[4] = {d.origin, d.origin, d.origin, d.origin};
            AlignedAllocFailAt(nth);
            const ResizeStatus st =
                e.fn(planar ? static_cast<const void*>(planes) : s.origin, {12, 10}, s.step,
                     {0, 0, 12, 10}, planar ? static_cast<void*>(dplanes) : d.origin, d.step,
                     {24, 20}, fromFactors ? 2.0 : 0.5, fromFactors ? 2.0 : 0.5, 0, 0, 4, 4, 0,
                     planar, method, fromFactors);
            // Must come before the break: when the call succeeds, the nth request was never
            // reached and the failure would stay armed for a later call.
            AlignedAllocFailAt(0);
            if (st == kResizeOk) break;
            EXPECT_EQ(st, kResizeNoMemory) << e.name << " method " << method << " at " << nth;
            EXPECT_TRUE(d.Untouched(kSentinel)) << e.name << " method " << method << " at " << nth;
            // Ends the loop if the call never succeeds; nth is then 21 and fails the upper bound
            // below.
            if (nth > 20) break;
          }
          EXPECT_GT(nth, 2) << e.name << " method " << method << ": tables come from the heap";
          EXPECT_LE(nth, 20);
        }
      }
    }
  }
}

}  // namespace
