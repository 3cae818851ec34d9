// Area-average shrinking: the driver's plan and statuses, the windows of
// whole and fractional ratios, windows cut by the region's edge, sums that
// outgrow 32 bits or round upward, and the routing of code 8.
#include "imaging/super_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "resize_test_image.h"

namespace {

// Exercises area-average shrinking at three levels: the plan, whole resizes, and the kernels that
// add source rows into an accumulator. Plans supply the mode and output size that several later
// checks depend on. Resizes run through the public entries or straight through the driver, and
// their pixels are compared with sums worked out in the test, with a cropped image's result or
// with known constants. Destinations are prefilled with this sentinel, so a stray write, or a
// write made by a refused call, shows up. The allocation test arms a failure setting that outlives
// a call, which its fixture resets.
constexpr uint8_t kSentinel = 0x3C;
// NaN compares false with everything, so a plain "factor <= 0" check would let it pass; the tables
// below therefore include it beside infinity.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------------- plan

struct PlanCall {
  // The defaults describe a valid call, the whole 10 x 8 image halved to 5 x 4. Each table row
  // changes only what it needs, so the expected status follows from that change.
  bool nullSrc = false, nullDst = false;
  ImageSize src{10, 8};
  ImageRect roi{0, 0, 10, 8};
  ImageSize dst{5, 4};
  double fx = 0.5, fy = 0.5;
  int32_t channels = 1, channelsUsed = 1, sampleType = 0, planar = 0;
};

// The edit is a plain function pointer, so the lambdas in the table can't capture; they change
// just the PlanCall they are handed.
struct PlanStatusCase {
  const char* name;
  void (*edit)(PlanCall&);
  ResizeStatus expected;
};

// Rows that break two arguments at once fix the order of the checks. Null pointers come before
// sizes, a region outside the image before the destination size, the destination size before the
// factors, a non-finite factor before enlarging, and enlarging before the sample format. A region
// at y = 8 in an 8-row image has no rows left. A height of 4 at 0.1 scales to 0.4, under the half
// pixel that is needed.
const PlanStatusCase kPlanStatusCases[] = {
    {"null source beats a zero width", [](PlanCall& c) { c.nullSrc = true, c.src.width = 0; },
     kResizeNullPointer},
    {"null destination", [](PlanCall& c) { c.nullDst = true; }, kResizeNullPointer},
    {"source height 0", [](PlanCall& c) { c.src.height = 0; }, kResizeBadSize},
    {"region x -1", [](PlanCall& c) { c.roi.x = -1; }, kResizeBadSize},
    {"region height 0", [](PlanCall& c) { c.roi.height = 0; }, kResizeBadSize},
    {"region y at the height", [](PlanCall& c) { c.roi.y = 8, c.dst.width = 0; },
     kResizeRoiOutside},
    {"destination width 0", [](PlanCall& c) { c.dst.width = 0, c.fx = kNaN; }, kResizeBadSize},
    {"x factor 0", [](PlanCall& c) { c.fx = 0; }, kResizeBadFactor},
    {"y factor -0.5", [](PlanCall& c) { c.fy = -0.5; }, kResizeBadFactor},
    {"x factor NaN", [](PlanCall& c) { c.fx = kNaN; }, kResizeBadFactor},
    {"y factor +inf", [](PlanCall& c) { c.fy = kInf; }, kResizeBadFactor},
    {"non-finite beats enlarging", [](PlanCall& c) { c.fx = 1.5, c.fy = kNaN; }, kResizeBadFactor},
    {"x factor 1.5 enlarges", [](PlanCall& c) { c.fx = 1.5; }, kResizeBadInterpolation},
    {"y factor just above 1", [](PlanCall& c) { c.fy = std::nextafter(1.0, 2.0); },
     kResizeBadInterpolation},
    {"enlarging beats a bad sample type", [](PlanCall& c) { c.fx = 2, c.sampleType = 9; },
     kResizeBadInterpolation},
    {"sample type 3", [](PlanCall& c) { c.sampleType = 3; }, kResizeBadSize},
    {"sample type -1", [](PlanCall& c) { c.sampleType = -1; }, kResizeBadSize},
    {"planar", [](PlanCall& c) { c.planar = 1; }, kResizeBadSize},
    {"three samples at stride 2", [](PlanCall& c) { c.channels = 2, c.channelsUsed = 3; },
     kResizeBadSize},
    {"one channel at stride 3", [](PlanCall& c) { c.channels = 3; }, kResizeBadSize},
    {"two channels used", [](PlanCall& c) { c.channels = 2, c.channelsUsed = 2; }, kResizeBadSize},
    {"scaled height below half a pixel", [](PlanCall& c) { c.roi.height = 4, c.fy = 0.1; },
     kResizeTooSmall},
    {"factors 1 and 0.5", [](PlanCall& c) { c.fx = 1.0; }, kResizeOk},
    {"three samples at stride 4", [](PlanCall& c) { c.channels = 4, c.channelsUsed = 3; },
     kResizeOk},
};

TEST(SuperSamplePlanTest, ChecksInOrderAndNothingWrittenOnFailure) {
  for (const PlanStatusCase& pc : kPlanStatusCases) {
    PlanCall c;
    pc.edit(c);
    // Read after the edit, so that the buffers match the changed channel count. Their width and
    // height stay at the defaults even when the edit passes a bad size.
    const int32_t ch = c.channels;
    TestImage img(10, 8, ch, 9);
    Layout src = Layout::Of(img, 0, false);
    Layout dst(5, 4, ch, 0, false, kSentinel);
    SuperSamplePlan plan;
    EXPECT_EQ(SuperSamplePlanCall(c.nullSrc ? nullptr : src.origin, c.src, c.roi, src.step,
                                  c.nullDst ? nullptr : dst.origin, c.dst, c.fx, c.fy, ch,
                                  c.channelsUsed, c.sampleType, c.planar, &plan),
              pc.expected)
        << pc.name;
    EXPECT_EQ(SuperSampleResize(c.nullSrc ? nullptr : src.origin, c.src, src.step, c.roi,
                                c.nullDst ? nullptr : dst.origin, dst.step, c.dst, c.fx, c.fy, ch,
                                c.channelsUsed, c.sampleType, c.planar),
              pc.expected)
        << pc.name;
    if (pc.expected != kResizeOk) {
      EXPECT_TRUE(dst.Untouched(kSentinel)) << pc.name;
    }
  }
}

TEST(SuperSamplePlanTest, RatiosColumnsAndMode) {
  struct Case {
    ImageSize src;
    ImageRect roi;
    ImageSize dst;
    double fx, fy;
    int32_t dw, dh, cols, mode;
  };
  // Mode 0 has whole ratios on both axes, 1 a fractional row ratio, 2 a fractional column ratio,
  // and 3 both. The ratio is judged as computed in double: 1 / (1.0 / 49) does not come back as
  // exactly 49, so the 49 x 49 case is mode 3. cols is the number of source columns needed,
  // limited by the clipped region.
  const Case cases[] = {
      {{4, 4}, {0, 0, 4, 4}, {2, 2}, 0.5, 0.5, 2, 2, 4, 0},
      {{5, 1}, {0, 0, 5, 1}, {2, 1}, 0.4, 1.0, 2, 1, 5, 2},
      {{4, 10}, {0, 0, 4, 10}, {4, 3}, 1.0, 0.3, 4, 3, 4, 1},
      {{49, 49}, {0, 0, 49, 49}, {1, 1}, 1.0 / 49, 1.0 / 49, 1, 1, 49, 3},
      {{186, 1}, {0, 0, 186, 1}, {2, 1}, 2.0 / 186, 1.0, 2, 1, 186, 2},
      {{98, 1}, {0, 0, 98, 1}, {2, 1}, 2.0 / 98, 1.0, 2, 1, 98, 2},
      // cols stops at (dw + 1) * X + 1 inside a wider region: 3 * 4 + 1.
      {{100, 6}, {0, 0, 100, 6}, {2, 3}, 0.25, 0.5, 2, 3, 13, 0},
      // The region is clipped first; the destination allows more.
      {{40, 20}, {30, 10, 40, 40}, {9, 9}, 0.5, 0.5, 5, 5, 10, 0},
      // Raised to one pixel: 3 at 0.17 is 0.51.
      {{3, 3}, {0, 0, 3, 3}, {1, 1}, 0.17, 0.17, 1, 1, 3, 3},
  };
  for (const Case& c : cases) {
    // One byte can stand for both images because the plan works from addresses and sizes. The step
    // of 1000 keeps row and column apart in the origin: the region at (30, 10) gives 10030.
    const uint8_t any = 0;
    SuperSamplePlan p;
    ASSERT_EQ(
        SuperSamplePlanCall(&any, c.src, c.roi, 1000, &any, c.dst, c.fx, c.fy, 1, 1, 0, 0, &p),
        kResizeOk);
    const std::string what = std::to_string(c.src.width) + "x" + std::to_string(c.src.height);
    EXPECT_EQ(p.dw, c.dw) << what;
    EXPECT_EQ(p.dh, c.dh) << what;
    EXPECT_EQ(p.cols, c.cols) << what;
    EXPECT_EQ(p.mode, c.mode) << what;
    // Compared exactly, since a difference in the last bit could turn a whole ratio into a
    // fractional one and change the mode.
    EXPECT_EQ(p.X, 1.0 / c.fx) << what;
    EXPECT_EQ(p.Y, 1.0 / c.fy) << what;
    EXPECT_EQ(p.area, c.fx * c.fy) << what;
    EXPECT_EQ(p.origin, static_cast<ptrdiff_t>(c.roi.y) * 1000 + c.roi.x) << what;
  }
}

// ---------------------------------------------------------------- windows

// A source whose rows and columns all differ, so a window one pixel off
// shows.
TestImage Distinct(int32_t w, int32_t h, int32_t ch) {
  TestImage img(w, h, ch);
  // The x * y term makes the difference between neighbouring columns change from row to row, so a
  // shifted window is not hidden by a constant slope. Values wrap at 256.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < ch; ++c)
        img.at(x, y, c) = static_cast<uint8_t>((x * 37 + y * 101 + x * y * 3 + c * 59 + 11) & 255);
  return img;
}

// The weight is the share of that source row or column lying inside the window, 1 when it is fully
// covered.
struct Tap {
  int32_t index;
  double weight;
};
using Window = std::vector<Tap>;

// Both ends are included, so Span(0, 0) is a single full tap.
Window Span(int32_t first, int32_t last) {
  Window w;
  for (int32_t i = first; i <= last; ++i) w.push_back({i, 1.0});
  return w;
}
// Joins the lists without merging equal indices; a partly covered edge is written as its own tap
// beside a Span.
Window operator+(Window a, const Window& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// cols needs one window for each destination column and rows one for each destination row, because
// the test indexes them by position. A window's weights add up to the ratio: 1 + 1 + 0.5 = 2.5 for
// a factor of 0.4.
struct WindowCase {
  const char* name;
  ImageSize src, dst;
  double fx, fy;
  std::vector<Window> cols, rows;  // per destination column and row
};

// Each destination sample is trunc(sum of the covered samples, weighted by
// the covered share, times the area factor + 0.5).
TEST(SuperSampleWindowTest, WindowsOfWholeAndFractionalRatios) {
  // Ten rows into three make windows 3.333 rows long. The first ends a third of the way into row
  // 3, the second takes the other two thirds and runs to 6.667, and the last starts with the
  // remaining third of row 6.
  const double third = 1.0 / 3, twoThirds = 2.0 / 3;
  // The ratios 49 and 93 are whole on paper but not exactly so in double. Their expected windows
  // are still made of full taps, so a tiny remainder must neither shift a window nor add a read
  // past the last column.
  const WindowCase cases[] = {
      {"4x4 to 2x2", {4, 4}, {2, 2}, 0.5, 0.5, {Span(0, 1), Span(2, 3)}, {Span(0, 1), Span(2, 3)}},
      {"5x1 to 2x1",
       {5, 1},
       {2, 1},
       0.4,
       1.0,
       {Span(0, 1) + Window{{2, 0.5}}, Window{{2, 0.5}} + Span(3, 4)},
       {Span(0, 0)}},
      {"4x10 to 4x3",
       {4, 10},
       {4, 3},
       1.0,
       0.3,
       {Span(0, 0), Span(1, 1), Span(2, 2), Span(3, 3)},
       {Span(0, 2) + Window{{3, third}},
        Window{{3, twoThirds}} + Span(4, 5) + Window{{6, twoThirds}},
        Window{{6, third}} + Span(7, 9)}},
      {"49x49 to 1x1", {49, 49}, {1, 1}, 1.0 / 49, 1.0 / 49, {Span(0, 48)}, {Span(0, 48)}},
      {"186x1 to 2x1",
       {186, 1},
       {2, 1},
       2.0 / 186,
       1.0,
       {Span(0, 92), Span(93, 185)},
       {Span(0, 0)}},
      {"98x1 to 2x1", {98, 1}, {2, 1}, 2.0 / 98, 1.0, {Span(0, 48), Span(49, 97)}, {Span(0, 0)}},
  };
  for (const WindowCase& wc : cases) {
    for (int32_t ch : {1, 3, 4}) {
      TestImage img = Distinct(wc.src.width, wc.src.height, ch);
      Layout src = Layout::Of(img, 0, false);  // exact size: no read past it
      Layout dst(wc.dst.width, wc.dst.height, ch, 0, false, kSentinel);
      ASSERT_EQ(
          ResizeByChannels(ch, src.origin, wc.src, src.step, {0, 0, wc.src.width, wc.src.height},
                           dst.origin, dst.step, wc.dst, wc.fx, wc.fy, kResizeSuperSample),
          kResizeOk)
          << wc.name;
      for (int32_t i = 0; i < wc.dst.height; ++i) {
        for (int32_t j = 0; j < wc.dst.width; ++j) {
          for (int32_t c = 0; c < ch; ++c) {
            // The reference is summed in double straight from the taps, so it shares no rounding
            // with the code under test.
            double sum = 0.0;
            for (const Tap& r : wc.rows[i])
              for (const Tap& k : wc.cols[j])
                sum += r.weight * k.weight * img.at(k.index, r.index, c);
            const double mean = sum * wc.fx * wc.fy;
            const int32_t want = static_cast<int32_t>(mean + 0.5);
            const int32_t got = dst.Pixel(j, i)[c];
            // Thirds times 0.3 give means of n / 10, half of them on a tie
            // that float sums may break either way.
            const bool tie = std::fabs(mean - std::floor(mean) - 0.5) < 1e-6;
            const int32_t below = static_cast<int32_t>(std::floor(mean));
            // For a mean of 100.5 both 100 and 101 are accepted. Any other result falls through to
            // the exact comparison and fails there.
            if (tie && (got == below || got == below + 1)) continue;
            EXPECT_EQ(got, want) << wc.name << ", " << ch << " channels, at " << j << "," << i
                                 << " sample " << c;
          }
        }
      }
    }
  }
}

// The block 1, 2, 2, 2 has a mean of 1.75; cutting it without the added half would give 1.
TEST(SuperSampleWindowTest, HalfUpRoundingOfAWholeBlock) {
  const uint8_t src[4 * 4] = {1, 2, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t dst[4] = {};
  ASSERT_EQ(ResizeU8C1(src, {4, 4}, 4, {0, 0, 4, 4}, dst, 2, {2, 2}, 0.5, 0.5, kResizeSuperSample),
            kResizeOk);
  EXPECT_EQ(dst[0], 2);  // 7 * 0.25 + 0.5 = 2.25
}

struct ModeFactors {
  double fx, fy;
  int32_t mode;
};
// One pair of factors for each mode. The ratios are 2 and 4, 2 and 3.33, 2.5 and 2, then 1.43 and
// 3.33.
const ModeFactors kModes[] = {{0.5, 0.25, 0}, {0.5, 0.3, 1}, {0.4, 0.5, 2}, {0.7, 0.3, 3}};

TEST(SuperSampleWindowTest, UniformImagesStayUniformInEveryMode) {
  struct Pixels {
    int32_t channels, channelsUsed;
  };
  // The 4/3 layout has a fourth sample that takes no part. The test calls the driver directly
  // because that is where the used count can be passed separately.
  const Pixels layouts[] = {{1, 1}, {3, 3}, {4, 4}, {4, 3}};
  for (const ModeFactors& m : kModes) {
    for (const Pixels& px : layouts) {
      for (uint8_t v : {0, 1, 128, 255}) {
        const int32_t w = 37, h = 29;
        TestImage img(w, h, px.channels, v);
        if (px.channels != px.channelsUsed) {
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) img.at(x, y, 3) = 77;  // never read, never written
        }
        Layout src = Layout::Of(img, 2, false);
        // The destination is as large as the source, so the factors alone set the output size, and
        // the plan is asked for dw and dh to know which pixels to check.
        Layout dst(w, h, px.channels, 1, false, kSentinel);
        SuperSamplePlan plan;
        ASSERT_EQ(
            SuperSamplePlanCall(src.origin, {w, h}, {0, 0, w, h}, src.step, dst.origin, {w, h},
                                m.fx, m.fy, px.channels, px.channelsUsed, 0, 0, &plan),
            kResizeOk);
        EXPECT_EQ(plan.mode, m.mode);
        ASSERT_EQ(
            SuperSampleResize(src.origin, {w, h}, src.step, {0, 0, w, h}, dst.origin, dst.step,
                              {w, h}, m.fx, m.fy, px.channels, px.channelsUsed, 0, 0),
            kResizeOk);
        EXPECT_TRUE(dst.OnlyTopLeftWritten(plan.dw, plan.dh, kSentinel));
        for (int32_t y = 0; y < plan.dh; ++y)
          for (int32_t x = 0; x < plan.dw; ++x)
            for (int32_t c = 0; c < px.channels; ++c) {
              const uint8_t want = c < px.channelsUsed ? v : kSentinel;
              ASSERT_EQ(dst.Pixel(x, y)[c], want) << "mode " << m.mode << ", " << px.channels << "/"
                                                  << px.channelsUsed << ", value " << int{v};
            }
      }
    }
  }
}

// A size raised to one pixel asks for more rows and columns than the region
// has: each window keeps only what lies inside and stays a mean of it.
TEST(SuperSampleWindowTest, WindowsCutByTheRegionStayMeans) {
  struct Case {
    ImageSize src;
    double fx, fy;
    ImageSize out;
    int32_t rowsPer, colsPer;  // covered source rows and columns per pixel
  };
  // Dividing by the nominal area would darken these pixels: nine samples times 0.17 * 0.17 add up
  // to a weight of only 0.26. The expected mean therefore divides by the rows and columns really
  // covered. Each small side scales to between 0.5 and 1 and is raised to one pixel, as with 3 *
  // 0.2 = 0.6.
  const Case cases[] = {
      {{3, 3}, 0.17, 0.17, {1, 1}, 3, 3},  // 5.88 rows and columns from 3, mode 3
      {{3, 3}, 0.25, 0.25, {1, 1}, 3, 3},  // 4 from 3, mode 0
      {{3, 8}, 0.2, 0.5, {1, 4}, 2, 3},    // 5 columns from 3, whole rows
      {{8, 2}, 0.5, 0.3, {4, 1}, 2, 2},    // 3.33 rows from 2, mode 1
  };
  for (const Case& c : cases) {
    for (int32_t ch : {1, 3, 4}) {
      TestImage img = Distinct(c.src.width, c.src.height, ch);
      Layout src = Layout::Of(img, 0, false);  // exact size: ASan shows a read past it
      Layout dst(c.out.width, c.out.height, ch, 0, false, kSentinel);
      ASSERT_EQ(ResizeByChannels(ch, src.origin, c.src, src.step, {0, 0, c.src.width, c.src.height},
                                 dst.origin, dst.step, c.out, c.fx, c.fy, kResizeSuperSample),
                kResizeOk);
      for (int32_t i = 0; i < c.out.height; ++i)
        for (int32_t j = 0; j < c.out.width; ++j)
          for (int32_t k = 0; k < ch; ++k) {
            int32_t sum = 0;
            for (int32_t y = i * c.rowsPer; y < (i + 1) * c.rowsPer; ++y)
              for (int32_t x = j * c.colsPer; x < (j + 1) * c.colsPer; ++x) sum += img.at(x, y, k);
            const int32_t n = c.rowsPer * c.colsPer;
            // Rounds half up in integers: a sum of 7 over 4 samples gives (14 + 4) / 8 = 2.
            EXPECT_EQ(dst.Pixel(j, i)[k], (2 * sum + n) / (2 * n))
                << c.src.width << "x" << c.src.height << " at " << c.fx << ", " << c.fy << ", "
                << ch << " channels";
          }
    }
  }
}

// A region inside the image reads only its own pixels; a bottom-up layout
// gives what the top-down one gives.
TEST(SuperSampleWindowTest, RegionsAndBottomUpRowsEqualACroppedImage) {
  std::mt19937 rng(41);
  for (const ModeFactors& m : kModes) {
    for (int32_t ch : {1, 3, 4}) {
      TestImage img = RandomImage(rng, 50, 40, ch);
      const ImageRect roi{7, 5, 31, 60};  // clipped to 31 x 35
      TestImage crop(31, 35, ch);
      for (int32_t y = 0; y < 35; ++y)
        for (int32_t x = 0; x < 31; ++x)
          for (int32_t c = 0; c < ch; ++c) crop.at(x, y, c) = img.at(roi.x + x, roi.y + y, c);
      // This plan is only a way to learn the output size. Nothing is written through it, so the
      // crop can serve as both source and destination.
      SuperSamplePlan plan;
      ASSERT_EQ(SuperSamplePlanCall(crop.px.data(), {31, 35}, {0, 0, 31, 35}, 31 * ch,
                                    crop.px.data(), {40, 40}, m.fx, m.fy, ch, ch, 0, 0, &plan),
                kResizeOk);
      TestImage want;
      ASSERT_EQ(ResizeWhole(crop, plan.dw, plan.dh, m.fx, m.fy, kResizeSuperSample, &want),
                kResizeOk);
      // Bottom-up applies to source and destination together: each origin still points at row 0,
      // and the negative step walks back through the buffer.
      for (bool bottomUp : {false, true}) {
        Layout src = Layout::Of(img, 3, bottomUp);
        Layout dst(40, 40, ch, 0, bottomUp, kSentinel);
        ASSERT_EQ(ResizeByChannels(ch, src.origin, {50, 40}, src.step, roi, dst.origin, dst.step,
                                   {40, 40}, m.fx, m.fy, kResizeSuperSample),
                  kResizeOk);
        EXPECT_EQ(dst.Read(want.w, want.h).px, want.px) << "mode " << m.mode << " " << ch;
        EXPECT_TRUE(dst.OnlyTopLeftWritten(want.w, want.h, kSentinel));
      }
    }
  }
}

// ------------------------------------------------------------ large sums

// 255 * 4096 * 8192 passes 2^32: a 32-bit window sum would wrap.
TEST(SuperSampleSumTest, WholeRatioWindowBeyond32Bits) {
  // The sum is 255 * 2^25, almost twice 2^32. Wrapped to 32 bits it would leave 127 * 2^25 and a
  // mean of 127. Both factors are exact powers of two, so the ratios stay whole.
  const int32_t w = 4096, h = 8192;
  std::vector<uint8_t> src(static_cast<size_t>(w) * h, 255);
  uint8_t dst = 0;
  ASSERT_EQ(ResizeU8C1(src.data(), {w, h}, w, {0, 0, w, h}, &dst, 1, {1, 1}, 1.0 / w, 1.0 / h,
                       kResizeSuperSample),
            kResizeOk);
  EXPECT_EQ(dst, 255);
}

// Float sums of a long column of 255 round upward once past 2^25, so the
// mean ends above 255.5; its low eight bits would be 0.
TEST(SuperSampleSumTest, FloatSumsRoundingUpwardClampTo255) {
  // Between 2^25 and 2^26 neighbouring floats are 4 apart, so adding 255 raises the sum by 256,
  // and the error grows with every row. The h - 0.5 in the factor makes the row ratio fractional
  // while still giving one output row.
  const int32_t h = 500000;
  std::vector<uint8_t> src(h, 255);
  uint8_t dst = 0;
  SuperSamplePlan plan;
  ASSERT_EQ(SuperSamplePlanCall(src.data(), {1, h}, {0, 0, 1, h}, 1, &dst, {1, 1}, 1.0,
                                1.0 / (h - 0.5), 1, 1, 0, 0, &plan),
            kResizeOk);
  // Without this check a change in how modes are chosen could move the case away from the
  // fractional-row path, and the test would still pass.
  ASSERT_EQ(plan.mode, 1);
  ASSERT_EQ(ResizeU8C1(src.data(), {1, h}, 1, {0, 0, 1, h}, &dst, 1, {1, 1}, 1.0, 1.0 / (h - 0.5),
                       kResizeSuperSample),
            kResizeOk);
  EXPECT_EQ(dst, 255);
}

// ---------------------------------------------------- routing and memory

TEST(SuperSampleRoutingTest, CodeEightShrinksOnlyThroughTheDriver) {
  struct Case {
    double fx, fy;
    ResizeStatus expected;
  };
  // Factors of exactly 1 count as shrinking, even on both axes. One factor above 1 is enough to be
  // refused, whatever the other is.
  const Case cases[] = {
      {1.0, 0.5, kResizeOk},
      {0.5, 1.0, kResizeOk},
      {1.0, 1.0, kResizeOk},
      {0.3, 0.7, kResizeOk},
      {1.5, 0.5, kResizeBadInterpolation},  // reaches the engine, which refuses code 8
      {0.5, 1.01, kResizeBadInterpolation},
      {kNaN, 0.5, kResizeBadFactor},
      {0.0, 0.5, kResizeBadFactor},
  };
  std::mt19937 rng(42);
  for (const Case& c : cases) {
    for (int32_t ch : {1, 3, 4}) {
      TestImage img = RandomImage(rng, 20, 16, ch);
      Layout src = Layout::Of(img, 1, false);
      // Both destinations have the same size and fill, so whole buffers can be compared, including
      // the bytes neither call should write.
      Layout viaEntry(20, 16, ch, 0, false, kSentinel), direct(20, 16, ch, 0, false, kSentinel);
      EXPECT_EQ(
          ResizeByChannels(ch, src.origin, {20, 16}, src.step, {0, 0, 20, 16}, viaEntry.origin,
                           viaEntry.step, {20, 16}, c.fx, c.fy, kResizeSuperSample),
          c.expected)
          << c.fx << ", " << c.fy;
      if (c.expected != kResizeOk) {
        EXPECT_TRUE(viaEntry.Untouched(kSentinel));
        continue;
      }
      ASSERT_EQ(SuperSampleResize(src.origin, {20, 16}, src.step, {0, 0, 20, 16}, direct.origin,
                                  direct.step, {20, 16}, c.fx, c.fy, ch, ch, 0, 0),
                kResizeOk);
      EXPECT_EQ(viaEntry.buf, direct.buf) << c.fx << ", " << c.fy;
    }
  }
}

class SuperSampleMemoryTest : public ::testing::Test {
 protected:
  // Zero turns the forced failure off. A failed ASSERT leaves the test body early, so resetting
  // here keeps an armed failure from reaching the next test.
  void TearDown() override { AlignedAllocFailAt(0); }
};

// The accumulator and the table of column windows are the only scratch:
// without either nothing is written, and nothing is left behind (LSan).
TEST_F(SuperSampleMemoryTest, AccumulatorFailureGivesNoMemory) {
  std::mt19937 rng(43);
  for (const ModeFactors& m : kModes) {
    for (int32_t ch : {1, 3, 4}) {
      TestImage img = RandomImage(rng, 23, 19, ch);
      Layout src = Layout::Of(img, 0, false);
      Layout dst(23, 19, ch, 0, false, kSentinel);
      auto run = [&] {
        return ResizeByChannels(ch, src.origin, {23, 19}, src.step, {0, 0, 23, 19}, dst.origin,
                                dst.step, {23, 19}, m.fx, m.fy, kResizeSuperSample);
      };
      AlignedAllocFailAt(0);
      ASSERT_EQ(run(), kResizeOk);
      // Expecting two on every pass relies on the request count starting afresh for each run. It
      // also fixes the range of the loop below, which fails each request in turn.
      EXPECT_EQ(AlignedAllocRequests(), 2);
      for (int32_t nth = 1; nth <= 2; ++nth) {
        // The size is unchanged, so the vector keeps its storage and dst.origin, which the lambda
        // passes on, stays valid.
        dst.buf.assign(dst.buf.size(), kSentinel);
        AlignedAllocFailAt(nth);
        EXPECT_EQ(run(), kResizeNoMemory) << "mode " << m.mode << " " << ch << " request " << nth;
        EXPECT_TRUE(dst.Untouched(kSentinel));
      }
    }
  }
}

TEST(SuperSampleKernelTest, AccumulateRowsAddsEverySampleOfEveryRow) {
  const uint8_t src[3 * 8] = {1,   2,   3,   4,   5,   6,   7,   8,   //
                              10,  20,  30,  40,  50,  60,  70,  80,  //
                              100, 100, 100, 100, 100, 100, 100, 100};
  // The first entry starts at 1000 to show that the kernel adds to the accumulator and does not
  // clear it: 1000 + 1 + 10 + 100 = 1111.
  uint32_t c1[8] = {1000, 0, 0, 0, 0, 0, 0, 0};
  AccumulateRowsU8C1(src, 8, 7, 3, c1);
  EXPECT_EQ(c1[0], 1111u);
  EXPECT_EQ(c1[6], 177u);
  EXPECT_EQ(c1[7], 0u);  // beyond n pixels
  uint32_t c3[8] = {};
  // The three-channel kernel takes the pixel stride as its last argument. Entries 3 and 7 stay 0
  // because the fourth sample of each pixel is skipped.
  AccumulateRowsU8C3(src, 8, 2, 2, c3, 4);  // two pixels at stride 4, bottom row left out
  const uint32_t want3[8] = {11, 22, 33, 0, 55, 66, 77, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c3[i], want3[i]) << i;
  uint32_t c4[8] = {};
  // The count is in pixels, so 2 covers all eight samples of a row. With a step of -8 the rows are
  // visited from last to first, and entry 0 becomes 100 + 10 + 1 = 111.
  AccumulateRowsU8C4(src + 16, -8, 2, 3, c4);  // upward from the bottom row
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c4[i], 100u + 11u * (i + 1)) << i;
}

}  // namespace
