// The public resize entries: statuses, what a failure leaves, lowering for
// small sources and scratch failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "imaging/resize_internal.h"
#include "resize_test_image.h"

namespace {

constexpr uint8_t kSentinel = 0x5A;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The defaults form a valid call that doubles a 10 by 8 image into 20 by 16, so a status case
// needs to state only what it changes.
struct Call {
  bool nullSrc = false, nullDst = false;
  ImageSize src{10, 8};
  ImageRect roi{0, 0, 10, 8};
  ImageSize dst{20, 16};
  double fx = 2.0, fy = 2.0;
  int32_t code = kResizeLinear;
};

// The edit runs on a fresh Call. A plain function pointer is enough because the lambdas capture
// nothing.
struct StatusCase {
  const char* name;
  void (*edit)(Call&);
  ResizeStatus expected;
};

// The cases that break two rules fix the order of the checks: null pointers come first, a region
// outside the image comes before a zero destination or a bad factor, and a bad factor comes before
// a bad code. For the size limit, 1 pixel at 0.4 and 4 pixels at 0.1 both scale to 0.4 and are
// refused, while 1 pixel at 0.6 is accepted.
const StatusCase kStatusCases[] = {
    {"null source beats a zero width", [](Call& c) { c.nullSrc = true, c.src.width = 0; },
     kResizeNullPointer},
    {"null destination beats a zero region", [](Call& c) { c.nullDst = true, c.roi.width = 0; },
     kResizeNullPointer},
    {"null destination beats a bad code", [](Call& c) { c.nullDst = true, c.code = 3; },
     kResizeNullPointer},
    {"source width 0", [](Call& c) { c.src.width = 0; }, kResizeBadSize},
    {"source height -1", [](Call& c) { c.src.height = -1; }, kResizeBadSize},
    {"region x -1", [](Call& c) { c.roi.x = -1; }, kResizeBadSize},
    {"region y -1", [](Call& c) { c.roi.y = -1; }, kResizeBadSize},
    {"region width 0", [](Call& c) { c.roi.width = 0; }, kResizeBadSize},
    {"region height 0", [](Call& c) { c.roi.height = 0; }, kResizeBadSize},
    {"destination 0 x 5",
     [](Call& c) {
       c.dst = {0, 5};
     },
     kResizeBadSize},
    {"destination 5 x 0",
     [](Call& c) {
       c.dst = {5, 0};
     },
     kResizeBadSize},
    {"region x at the width", [](Call& c) { c.roi.x = 10; }, kResizeRoiOutside},
    {"region x at the width beats a zero destination",
     [](Call& c) { c.roi.x = 10, c.dst.width = 0; }, kResizeRoiOutside},
    {"region y at the height", [](Call& c) { c.roi.y = 8, c.fx = 0; }, kResizeRoiOutside},
    {"x factor 0", [](Call& c) { c.fx = 0; }, kResizeBadFactor},
    {"x factor -1", [](Call& c) { c.fx = -1; }, kResizeBadFactor},
    {"x factor NaN", [](Call& c) { c.fx = kNaN; }, kResizeBadFactor},
    {"x factor +inf", [](Call& c) { c.fx = kInf; }, kResizeBadFactor},
    {"x factor -inf", [](Call& c) { c.fx = -kInf; }, kResizeBadFactor},
    {"y factor 0", [](Call& c) { c.fy = 0; }, kResizeBadFactor},
    {"y factor -1", [](Call& c) { c.fy = -1; }, kResizeBadFactor},
    {"y factor NaN", [](Call& c) { c.fy = kNaN; }, kResizeBadFactor},
    {"y factor +inf", [](Call& c) { c.fy = kInf; }, kResizeBadFactor},
    {"bad factor beats a bad code", [](Call& c) { c.fy = kNaN, c.code = 0; }, kResizeBadFactor},
    {"code 0", [](Call& c) { c.code = 0; }, kResizeBadInterpolation},
    {"code 3", [](Call& c) { c.code = 3; }, kResizeBadInterpolation},
    {"code 8 while enlarging", [](Call& c) { c.code = 8, c.fx = 1.5, c.fy = 0.5; },
     kResizeBadInterpolation},
    {"scaled width 0.4", [](Call& c) { c.roi.width = 1, c.fx = 0.4; }, kResizeTooSmall},
    {"scaled height 0.4", [](Call& c) { c.roi.height = 4, c.fy = 0.1; }, kResizeTooSmall},
    {"scaled width 0.6", [](Call& c) { c.roi.width = 1, c.fx = 0.6; }, kResizeOk},
    {"code 2", [](Call&) {}, kResizeOk},
};

TEST(ResizeEntriesTest, StatusesLeaveTheDestinationUntouchedOnFailure) {
  std::mt19937 rng(1);
  for (int32_t ch : {1, 3, 4}) {
    for (const StatusCase& sc : kStatusCases) {
      Call c;
      sc.edit(c);
      // The buffers keep the default sizes whatever the case says, since the edited sizes go to
      // the call alone. An edit must therefore not make a successful call larger than 10 by 8 or
      // 20 by 16.
      TestImage img = RandomImage(rng, 10, 8, ch);
      Layout src = Layout::Of(img, 3, false);
      Layout dst(20, 16, ch, 5, false, kSentinel);
      const ResizeStatus st =
          ResizeByChannels(ch, c.nullSrc ? nullptr : src.origin, c.src, src.step, c.roi,
                           c.nullDst ? nullptr : dst.origin, dst.step, c.dst, c.fx, c.fy, c.code);
      EXPECT_EQ(st, sc.expected) << sc.name << ", " << ch << " channels";
      // Successful cases are left out because they do write; their pixels are checked by other
      // tests.
      if (sc.expected != kResizeOk) {
        EXPECT_TRUE(dst.Untouched(kSentinel)) << sc.name << ", " << ch << " channels";
      }
    }
  }
}

TEST(ResizeEntriesTest, ScaledLengthOfHalfAPixelGivesOneColumn) {
  TestImage img(10, 8, 1, 7);
  Layout src = Layout::Of(img, 0, false);
  Layout dst(4, 8, 1, 0, false, kSentinel);
  // The region is one column wide, so 1 * 0.6 = 0.6 is raised to one column, while 8 rows at 1.0
  // stay 8. The other three of the four allowed columns must keep the sentinel.
  EXPECT_EQ(ResizeU8C1(src.origin, {10, 8}, src.step, {0, 0, 1, 8}, dst.origin, dst.step, {4, 8},
                       0.6, 1.0, kResizeLinear),
            kResizeOk);
  EXPECT_TRUE(dst.OnlyTopLeftWritten(1, 8, kSentinel));
  EXPECT_EQ(dst.Pixel(0, 0)[0], 7);
}

// A destination larger than the scaled region is written only where the
// region lands: 100 columns at 0.5 write 50 of the 80 allowed.
TEST(ResizeEntriesTest, OnlyTheScaledRegionIsWritten) {
  std::mt19937 rng(2);
  for (int32_t ch : {1, 3, 4}) {
    for (int32_t code : {kResizeNearest, kResizeLinear, kResizeCubic}) {
      TestImage img = RandomImage(rng, 100, 10, ch);
      Layout src = Layout::Of(img, 0, false);
      Layout dst(80, 12, ch, 4, false, kSentinel);
      EXPECT_EQ(ResizeByChannels(ch, src.origin, {100, 10}, src.step, {0, 0, 100, 10}, dst.origin,
                                 dst.step, {80, 12}, 0.5, 1.0, code),
                kResizeOk);
      // The height is limited in the same way: 10 rows at 1.0 leave the last 2 of the 12 allowed
      // rows alone.
      EXPECT_TRUE(dst.OnlyTopLeftWritten(50, 10, kSentinel)) << ch << " " << code;
    }
  }
}

// Lanczos-3 needs 8 pixels, cubic 4, linear 2 in both directions; smaller
// sources give exactly the output of the method they are lowered to.
TEST(ResizeEntriesTest, SmallSourcesAreLoweredToSimplerMethods) {
  struct Case {
    ImageSize size;
    int32_t requested, equals;
  };
  // The shorter side decides, whichever axis it is on: 100 by 7 is too small for Lanczos-3
  // although its width is ample. A side of 3 drops Lanczos-3 two steps, straight to linear.
  const Case cases[] = {
      {{7, 100}, kResizeLanczos3, kResizeCubic},   {{100, 7}, kResizeLanczos3, kResizeCubic},
      {{3, 100}, kResizeLanczos3, kResizeLinear},  {{100, 3}, kResizeCubic, kResizeLinear},
      {{1, 100}, kResizeLanczos3, kResizeNearest}, {{100, 1}, kResizeLinear, kResizeNearest},
      {{1, 100}, kResizeCubic, kResizeNearest},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    for (int32_t ch : {1, 3, 4}) {
      TestImage img = RandomImage(rng, c.size.width, c.size.height, ch);
      // Integer arithmetic turns 7 into 7 * 3 / 2 + 1 = 11 and 100 into 151. Without the added 1 a
      // side of 1 would stay 1 and not be enlarged.
      const int32_t dw = c.size.width * 3 / 2 + 1, dh = c.size.height * 3 / 2 + 1;
      const double fx = static_cast<double>(dw) / c.size.width;
      const double fy = static_cast<double>(dh) / c.size.height;
      TestImage a, b;
      ASSERT_EQ(ResizeWhole(img, dw, dh, fx, fy, c.requested, &a), kResizeOk);
      // The same image and geometry are used with the simpler method, so equal pixels mean that
      // the lowering took place.
      ASSERT_EQ(ResizeWhole(img, dw, dh, fx, fy, c.equals, &b), kResizeOk);
      EXPECT_EQ(a.px, b.px) << c.size.width << "x" << c.size.height << " code " << c.requested
                            << ", " << ch << " channels";
    }
  }
}

TEST(ResizeEntriesTest, OnePixelIsRepeatedByEveryMethod) {
  for (int32_t ch : {1, 3, 4}) {
    // Area averaging is absent because it refuses to enlarge.
    for (int32_t code : {kResizeNearest, kResizeLinear, kResizeCubic, kResizeLanczos3}) {
      TestImage img(1, 1, ch);
      // A different value per channel, 200 to 203, makes a swapped or repeated channel visible.
      for (int32_t c = 0; c < ch; ++c) img.at(0, 0, c) = static_cast<uint8_t>(200 + c);
      TestImage out;
      ASSERT_EQ(ResizeWhole(img, 4, 4, 4.0, 4.0, code, &out), kResizeOk) << code;
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
          for (int32_t c = 0; c < ch; ++c) EXPECT_EQ(out.at(x, y, c), 200 + c) << code;
    }
  }
}

// Width 3 at 1/6 is raised to one column whose position (3.0) lies on the
// region's end; the exact-size source buffer shows any read past it.
TEST(ResizeEntriesTest, NearestOfALengthRaisedToOneStaysInTheImage) {
  for (int32_t ch : {1, 3, 4}) {
    TestImage img(3, 3, ch);
    // The values grow towards the bottom right, so the expected pixel tells which source position
    // was read.
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 3; ++x)
        for (int32_t c = 0; c < ch; ++c) img.at(x, y, c) = static_cast<uint8_t>(10 * y + x + c);
    Layout src = Layout::Of(img, 0, false);
    Layout dst(2, 2, ch, 0, false, kSentinel);
    EXPECT_EQ(ResizeByChannels(ch, src.origin, {3, 3}, src.step, {0, 0, 3, 3}, dst.origin, dst.step,
                               {2, 2}, 1.0 / 6, 1.0 / 6, kResizeNearest),
              kResizeOk);
    EXPECT_TRUE(dst.OnlyTopLeftWritten(1, 1, kSentinel));
    // The value 22 + c belongs to column 2, row 2, so the position 3.0 has to be held back to the
    // last pixel on both axes.
    for (int32_t c = 0; c < ch; ++c) EXPECT_EQ(dst.Pixel(0, 0)[c], 22 + c);
  }
}

// Factors whose scaled length exceeds any integer settle on the allowed size.
TEST(ResizeEntriesTest, HugeFactorsGiveTheAllowedSize) {
  std::mt19937 rng(4);
  TestImage img = RandomImage(rng, 9, 9, 1);
  // Nine times the largest double overflows to infinity. The length has to be limited while it is
  // still a double, because converting an out-of-range double to an integer is undefined.
  for (double f : {1e12, 1e300, std::numeric_limits<double>::max()}) {
    for (int32_t code : {kResizeNearest, kResizeLinear, kResizeCubic}) {
      Layout src = Layout::Of(img, 0, false);
      Layout dst(6, 5, 1, 0, false, kSentinel);
      EXPECT_EQ(ResizeU8C1(src.origin, {9, 9}, src.step, {0, 0, 9, 9}, dst.origin, dst.step, {6, 5},
                           f, f, code),
                kResizeOk)
          << f << " " << code;
      // Every position collapses onto the first pixel.
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(dst.Pixel(x, y)[0], img.at(0, 0, 0));
    }
  }
}

class ResizeScratchFailureTest : public ::testing::Test {
 protected:
  // TearDown runs even when an ASSERT leaves the test early, so an armed failure cannot leak into
  // the next test.
  void TearDown() override { AlignedAllocFailAt(0); }
};

// Every scratch request may fail: the call then returns -9, frees what it
// had (LSan checks) and writes nothing.
TEST_F(ResizeScratchFailureTest, EveryAllocationFailureGivesNoMemory) {
  std::mt19937 rng(5);
  for (int32_t ch : {1, 3, 4}) {
    for (int32_t code : {kResizeNearest, kResizeLinear, kResizeCubic, kResizeLanczos3}) {
      TestImage img = RandomImage(rng, 12, 9, ch);
      Layout src = Layout::Of(img, 0, false);
      Layout dst(17, 11, ch, 0, false, kSentinel);
      // The lambda works on the same buffers each time, so the runs differ only in the allocation
      // that fails. 12 * 1.4 = 16.8 and 9 * 1.2 = 10.8 round to the full 17 by 11 destination.
      auto run = [&] {
        return ResizeByChannels(ch, src.origin, {12, 9}, src.step, {0, 0, 12, 9}, dst.origin,
                                dst.step, {17, 11}, 1.4, 1.2, code);
      };
      // Clears a failure armed by the previous method and restarts the count, so that requests
      // covers this one run.
      AlignedAllocFailAt(0);
      ASSERT_EQ(run(), kResizeOk);
      const int32_t requests = AlignedAllocRequests();
      // Lanczos-3: offsets, fractions and weights of both axes, six rows.
      const int32_t expected = code == kResizeNearest  ? 2
                               : code == kResizeLinear ? 6
                               : code == kResizeCubic  ? 8
                                                       : 12;
      // For Lanczos-3 that is three tables for each of two axes plus six rows, 3 * 2 + 6 = 12. A
      // change in how a method allocates has to be matched here.
      EXPECT_EQ(requests, expected);
      // The counting run has filled the destination, so the sentinel must be restored before
      // Untouched can prove anything.
      dst.buf.assign(dst.buf.size(), kSentinel);
      // Failing the requests one by one reaches each partly allocated state, from nothing held yet
      // to all but the last block held.
      for (int32_t nth = 1; nth <= requests; ++nth) {
        AlignedAllocFailAt(nth);
        EXPECT_EQ(run(), kResizeNoMemory) << ch << " " << code << " request " << nth;
        EXPECT_TRUE(dst.Untouched(kSentinel)) << ch << " " << code << " request " << nth;
      }
    }
  }
}

// A destination too wide for the scratch counts is refused as missing
// memory without asking the heap for the impossible block.
TEST_F(ResizeScratchFailureTest, TablesTooLargeToCountGiveNoMemory) {
  TestImage img(10, 2, 1, 3);
  Layout src = Layout::Of(img, 0, false);
  // Only four bytes back a destination declared INT32_MAX wide. That works because the call has to
  // fail before it writes a pixel.
  uint8_t dst[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  AlignedAllocFailAt(0);
  // The scaled width 10 * 1e9 exceeds INT32_MAX, so the allowed width decides the size of the
  // column table. The height is 2 * 0.5 = 1 row, which keeps the row table tiny.
  EXPECT_EQ(ResizeU8C1(src.origin, {10, 2}, src.step, {0, 0, 10, 2}, dst, 4, {INT32_MAX, 1}, 1e9,
                       0.5, kResizeNearest),
            kResizeNoMemory);
  // A second request would mean that the oversized column table had reached the allocator and not
  // been refused by its count.
  EXPECT_EQ(AlignedAllocRequests(), 1);  // the row offsets only
  for (uint8_t v : dst) EXPECT_EQ(v, kSentinel);
}

TEST(ResizeEntriesTest, EntriesRouteThroughTheirGroupAtTheCurrentLevel) {
  // The slots below are the generic ones, so the level must be 0 here; a test that raises it has
  // to put it back.
  EXPECT_EQ(ResizeCpuLevel.load(), 0);
  EXPECT_EQ(ResizeDispatchTable.entries[kSlotEntryC1], ResizeU8C1Impl);
  EXPECT_EQ(ResizeDispatchTable.entries[kSlotEntryC3], ResizeU8C3Impl);
  EXPECT_EQ(ResizeDispatchTable.entries[kSlotEntryC4], ResizeU8C4Impl);
  // Three channel groups at four levels make 12 slots, and a null one would crash the first call
  // routed to it.
  for (int32_t s = 0; s < 12; ++s) EXPECT_NE(ResizeDispatchTable.entries[s], nullptr) << s;
}

}  // namespace
