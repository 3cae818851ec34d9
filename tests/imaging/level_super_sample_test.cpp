// The supersampling drivers of every build: checks and sizes, the kernel
// routing by sample type and layout, and planar images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "imaging/cpu/level_builds.h"
#include "level_fixture.h"
#include "resize_test_image.h"

namespace {

using Driver = ResizeStatus (*)(const void*, ImageSize, int32_t, ImageRect, void*, int32_t,
                                ImageSize, double, double, int32_t, int32_t, int32_t, int32_t);
// All builds share one signature, so the tests below can run the same case through each driver and
// name the one that fails.
struct NamedDriver {
  const char* name;
  Driver fn;
};
const NamedDriver kDrivers[] = {{"generic", SuperSampleResize},
                                {"level 1", SuperSampleResize_Sse},
                                {"level 2", SuperSampleResize_Sse2},
                                {"level 3", SuperSampleResize_Sse3}};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint8_t kSentinel = 0xEE;

using LevelSuperSampleTest = CLevelFixture<>;

// One call together with what it must give. The sizes, column count and mode at the end are
// compared only when the expected status is kResizeOk.
struct DriverCase {
  const char* name;
  ImageSize src;
  ImageRect roi;
  ImageSize dst;
  double fx, fy;
  // Here layout is the number of samples handled per pixel and channels the stride between pixels,
  // as the refused pairs of 3 at stride 2 and 3 at stride 5 show. In planar calls layout carries
  // the number of planes.
  int32_t channels = 1, layout = 1, sampleType = 0;
  bool nullDst = false;
  ResizeStatus expected = kResizeOk;
  int32_t dw = 0, dh = 0, cols = 0, mode = 0;  // when kResizeOk
};

DriverCase Ok(const char* name, ImageSize src, ImageRect roi, ImageSize dst, double fx, double fy,
              int32_t dw, int32_t dh, int32_t cols, int32_t mode) {
  // Members not listed keep their default initializers, so such a case is one channel, one sample,
  // with a valid destination.
  DriverCase c{name, src, roi, dst, fx, fy};
  c.dw = dw, c.dh = dh, c.cols = cols, c.mode = mode;
  return c;
}

DriverCase Fails(const char* name, ResizeStatus st, void (*edit)(DriverCase&)) {
  // Starts from a request that would succeed, so the expected status can be traced to what the
  // edit changed.
  DriverCase c{name, {10, 8}, {0, 0, 10, 8}, {10, 8}, 0.5, 0.5};
  c.expected = st;
  edit(c);
  return c;
}

// The mode tells which axes have a fractional ratio: 1 / 0.3 is not whole, which adds 1 for y and
// 2 for x, so 0.3 on both axes gives mode 3. Width 3 at 0.17 scales to 0.51 and is kept as one
// column, while 0.16 gives 0.48 and is refused. The region {6, 2, 10, 10} is clipped to 4 by 6 in
// a 10 by 8 image before 0.5 makes it 2 by 3.
const DriverCase kCases[] = {
    Ok("factors 1.0 and 0.5", {10, 8}, {0, 0, 10, 8}, {10, 8}, 1.0, 0.5, 10, 4, 10, 0),
    Fails("x factor 1.0000001", kResizeBadInterpolation, [](DriverCase& c) { c.fx = 1.0000001; }),
    Fails("region at x = 10 of 10", kResizeRoiOutside, [](DriverCase& c) { c.roi.x = 10; }),
    Fails("outside with a null destination", kResizeNullPointer,
          [](DriverCase& c) { c.roi.x = 10, c.nullDst = true; }),
    Ok("width 3 at 0.17", {3, 8}, {0, 0, 3, 8}, {5, 4}, 0.17, 0.5, 1, 4, 3, 2),
    Fails("width 3 at 0.16", kResizeTooSmall,
          [](DriverCase& c) {
            c.src = {3, 8}, c.roi = {0, 0, 3, 8}, c.fx = 0.16;
          }),
    Ok("width 100 into 60", {100, 4}, {0, 0, 100, 4}, {60, 2}, 0.5, 0.5, 50, 2, 100, 0),
    Ok("width 100 into 40", {100, 4}, {0, 0, 100, 4}, {40, 2}, 0.5, 0.5, 40, 2, 83, 0),
    Ok("mode 0", {20, 20}, {0, 0, 20, 20}, {20, 20}, 0.5, 0.25, 10, 5, 20, 0),
    Ok("mode 1", {20, 20}, {0, 0, 20, 20}, {20, 20}, 0.5, 0.3, 10, 6, 20, 1),
    Ok("mode 2", {20, 20}, {0, 0, 20, 20}, {20, 20}, 0.3, 0.5, 6, 10, 20, 2),
    Ok("mode 3", {20, 20}, {0, 0, 20, 20}, {20, 20}, 0.3, 0.3, 6, 6, 20, 3),
    Ok("region clipped before sizing", {10, 8}, {6, 2, 10, 10}, {10, 8}, 0.5, 0.5, 2, 3, 4, 0),
    Fails("x factor NaN", kResizeBadFactor, [](DriverCase& c) { c.fx = kNaN; }),
    Fails("y factor +inf", kResizeBadFactor, [](DriverCase& c) { c.fy = kInf; }),
    Fails("x factor -inf", kResizeBadFactor, [](DriverCase& c) { c.fx = -kInf; }),
    Fails("sample type 7", kResizeBadSize, [](DriverCase& c) { c.sampleType = 7; }),
    Fails("sample type -1", kResizeBadSize, [](DriverCase& c) { c.sampleType = -1; }),
    Fails("three samples at stride 2", kResizeBadSize,
          [](DriverCase& c) { c.layout = 3, c.channels = 2; }),
    Fails("three samples at stride 5", kResizeBadSize,
          [](DriverCase& c) { c.layout = 3, c.channels = 5; }),
    Fails("layout 2", kResizeBadSize, [](DriverCase& c) { c.layout = 2, c.channels = 2; }),
};

TEST_F(LevelSuperSampleTest, PlanStatusesAndUntouchedDestinations) {
  for (const DriverCase& c : kCases) {
    const int32_t ch = std::max(c.channels, 1);
    TestImage img(c.src.width, c.src.height, ch, 9);
    Layout src = Layout::Of(img, 0, false);
    if (c.expected == kResizeOk) {
      SuperSamplePlan p;
      // The plan is checked on its own, so a wrong size or mode shows up apart from the averaging.
      // The source origin also fills the destination argument, which only has to be non-null here.
      ASSERT_EQ(SuperSamplePlanCall(src.origin, c.src, c.roi, src.step, src.origin, c.dst, c.fx,
                                    c.fy, c.channels, c.layout, c.sampleType, 0, &p),
                kResizeOk)
          << c.name;
      EXPECT_EQ(p.dw, c.dw) << c.name;
      EXPECT_EQ(p.dh, c.dh) << c.name;
      EXPECT_EQ(p.cols, c.cols) << c.name;
      EXPECT_EQ(p.mode, c.mode) << c.name;
    }
    for (const NamedDriver& d : kDrivers) {
      // Allocated anew for each driver, so the sentinel checks see the writes of that driver
      // alone.
      Layout dst(c.dst.width, c.dst.height, ch, 0, false, kSentinel);
      EXPECT_EQ(d.fn(src.origin, c.src, src.step, c.roi, c.nullDst ? nullptr : dst.origin, dst.step,
                     c.dst, c.fx, c.fy, c.channels, c.layout, c.sampleType, 0),
                c.expected)
          << c.name << " " << d.name;
      if (c.expected != kResizeOk) {
        EXPECT_TRUE(dst.Untouched(kSentinel)) << c.name << " " << d.name;
      } else {
        // A constant image stays constant, and only the settled size is written.
        EXPECT_TRUE(dst.OnlyTopLeftWritten(c.dw, c.dh, kSentinel)) << c.name << " " << d.name;
        // The last settled pixel is the one whose window reaches the end of the region. Its
        // weights must still add up to one, or the 9 would come out darker or brighter.
        EXPECT_EQ(dst.Pixel(c.dw - 1, c.dh - 1)[0], 9) << c.name << " " << d.name;
      }
    }
  }
}

// Planes of one sample per pixel, each with its own buffer at a shared step.
struct Planes {
  std::vector<Layout> layouts;
  std::vector<const uint8_t*> src;
  std::vector<uint8_t*> dst;
};

// A planar call must give the same bytes as separate one-channel calls on its planes, with the
// same region, steps and factors.
TEST_F(LevelSuperSampleTest, PlanarEqualsOneChannelPerPlane) {
  std::mt19937 rng(3);
  struct Request {
    double fx, fy;
  };
  for (int32_t planes : {3, 4}) {
    // The factors cover whole ratios, fractional ratios on both axes, and an x axis that is not
    // shrunk at all.
    for (const Request& r : {Request{0.5, 0.5}, Request{0.3, 0.45}, Request{1.0, 0.25}}) {
      std::vector<TestImage> images;
      std::vector<Layout> srcs, dsts;
      for (int32_t k = 0; k < planes; ++k) {
        images.push_back(RandomImage(rng, 23, 17, 1));
        srcs.push_back(Layout::Of(images.back(), 4, false));
        dsts.push_back(Layout(12, 9, 1, 4, false, kSentinel));
      }
      std::vector<const uint8_t*> srcPlanes;
      std::vector<uint8_t*> dstPlanes;
      // Pointers are gathered in a second pass, once the vectors have stopped growing, because
      // growth moves the Layout objects.
      for (int32_t k = 0; k < planes; ++k) {
        srcPlanes.push_back(srcs[k].origin);
        dstPlanes.push_back(dsts[k].origin);
      }
      // The region ends at column 22 of 23 and at row 17 of 17, so it touches the bottom edge
      // without being clipped.
      const ImageRect roi{2, 3, 20, 14};
      for (const NamedDriver& d : kDrivers) {
        // The final argument 1 marks a planar call, where source and destination are arrays of
        // plane pointers. A single step serves all planes, so their buffers need equal row
        // lengths; the one-channel call below passes 0 and plain pixel pointers.
        ASSERT_EQ(d.fn(srcPlanes.data(), {23, 17}, srcs[0].step, roi, dstPlanes.data(),
                       dsts[0].step, {12, 9}, r.fx, r.fy, 1, planes, 0, 1),
                  kResizeOk)
            << d.name;
        for (int32_t k = 0; k < planes; ++k) {
          Layout one(12, 9, 1, 4, false, kSentinel);
          ASSERT_EQ(d.fn(srcs[k].origin, {23, 17}, srcs[k].step, roi, one.origin, one.step, {12, 9},
                         r.fx, r.fy, 1, 1, 0, 0),
                    kResizeOk);
          // Whole buffers are compared, so the untouched sentinel bytes have to agree as well.
          EXPECT_EQ(dsts[k].buf, one.buf) << d.name << " plane " << k << " of " << planes;
        }
      }
    }
  }
}

TEST_F(LevelSuperSampleTest, PlanarFailuresAreReported) {
  TestImage img(16, 16, 1, 7);
  Layout a = Layout::Of(img, 0, false), b = Layout::Of(img, 0, false),
         c = Layout::Of(img, 0, false);
  for (const NamedDriver& d : kDrivers) {
    Layout da(8, 8, 1, 0, false, kSentinel), db(8, 8, 1, 0, false, kSentinel),
        dc(8, 8, 1, 0, false, kSentinel);
    const uint8_t* src[3] = {a.origin, b.origin, c.origin};
    uint8_t* dst[3] = {da.origin, db.origin, dc.origin};
    // The first plane's scratch fails, the later planes succeed: the call
    // still fails, and the plane left unwritten shows it.
    AlignedAllocFailAt(1);
    EXPECT_EQ(d.fn(src, {16, 16}, 16, {0, 0, 16, 16}, dst, 8, {8, 8}, 0.5, 0.5, 1, 3, 0, 1),
              kResizeNoMemory)
        << d.name;
    // Disarmed before the next calls, which must not run into a failure left over from this one.
    AlignedAllocFailAt(0);
    EXPECT_TRUE(da.Untouched(kSentinel)) << d.name;
    EXPECT_EQ(dc.Pixel(7, 7)[0], 7) << d.name << ": later planes still run";

    Layout fresh(8, 8, 1, 0, false, kSentinel);
    // One buffer stands at both ends of the list, so it shows whether the plane before or after
    // the null one was written. Unlike a failed allocation, a null plane must stop the call before
    // any plane is processed.
    uint8_t* withNull[3] = {fresh.origin, nullptr, fresh.origin};
    EXPECT_EQ(d.fn(src, {16, 16}, 16, {0, 0, 16, 16}, withNull, 8, {8, 8}, 0.5, 0.5, 1, 3, 0, 1),
              kResizeNullPointer)
        << d.name;
    EXPECT_TRUE(fresh.Untouched(kSentinel)) << d.name;
    // Planar calls take 3 or 4 planes; the counts just outside that range and a single plane are
    // refused.
    for (int32_t layout : {1, 2, 5}) {
      EXPECT_EQ(d.fn(src, {16, 16}, 16, {0, 0, 16, 16}, dst, 8, {8, 8}, 0.5, 0.5, 1, layout, 0, 1),
                kResizeBadSize)
          << d.name << " planar layout " << layout;
    }
  }
}

}  // namespace
