// Row kernels: goldens of their arithmetic, the row caches against a
// per-pixel evaluation, and the properties of corner-aligned positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "imaging/resize_internal.h"
#include "resize_test_image.h"

namespace {

// Checks the row kernels at two levels. The first tests feed single kernels hand-picked rows,
// weights and byte offsets and compare exact results. The cache tests then run whole resizes and
// compare them with Naive, which takes its offsets and fractions from the same plan but computes
// every sample afresh, so a difference points to row reuse or kernel arithmetic rather than to the
// planned positions. Naive must run first, as it fills the plan whose output lengths are used to
// read the resized image. Destinations are prefilled with the sentinel, so a stray write shows up
// as a changed byte.
constexpr uint8_t kSentinel = 0xA7;

// ---------------------------------------------------------------- goldens

TEST(LinearKernelTest, WorkedExamples) {
  struct Case {
    uint16_t w0, w1;
    uint16_t horizontal;
    uint8_t out;
  };
  // The two weights sum to 16384 and the horizontal pass shifts by 8 after adding 128, so its
  // result is the sample times 64. First case: 8192 * 20 + 8192 * 21 + 128 = 336000, and 336000 >>
  // 8 = 1312, which is 20.5 * 64. The vertical pass then rounds 20.5 up to 21, while 1296 (20.25)
  // goes down to 20.
  const Case cases[] = {
      {8192, 8192, 1312, 21}, {12288, 4096, 1296, 20}, {16384, 0, 1280, 20}, {0, 16384, 1344, 21}};
  const uint8_t src[2] = {20, 21};
  const ptrdiff_t off = 0;
  for (const Case& c : cases) {
    const uint16_t w[2] = {c.w0, c.w1};
    uint16_t h = 0;
    LinearHorzU8C1(src, 1, &off, w, &h);
    EXPECT_EQ(h, c.horizontal);
    // On the same scale of 64 this is about 156, far from 20 or 21, so any share taken from the
    // row of weight 0 would change the result.
    const uint16_t other = 9999;
    uint8_t out = 0;
    LinearVertU8(&out, 1, 0, &h, &other);  // weight 0: the upper row alone
    EXPECT_EQ(out, c.out);
    LinearVertU8(&out, 1, 16384, &other, &h);  // full weight: the lower row alone
    EXPECT_EQ(out, c.out);
  }
}

// The vertical blend never leaves 0..255, at any width of the vector loop.
TEST(LinearKernelTest, VerticalBlendOfExtremesFitsEightBits) {
  for (ptrdiff_t n : {1, 15, 16, 17, 40}) {
    for (uint32_t w : {0u, 1u, 8192u, 16383u, 16384u}) {
      // 16320 is 255 * 64, the largest value the horizontal pass can give. Blended with itself it
      // comes to 255.5 after the rounding term, which the shift cuts to 255; a larger term could
      // reach 256 and wrap to 0 in a byte.
      std::vector<uint16_t> up(n, 16320), lo(n, 16320);
      std::vector<uint8_t> out(n, 0);
      LinearVertU8(out.data(), n, w, up.data(), lo.data());
      for (uint8_t v : out) EXPECT_EQ(v, 255) << n << " " << w;
      // With the upper row at zero the result depends on the lower weight alone. At w = 8192 the
      // sum is exactly 2^27, so 127.5 rounds up to 128.
      std::fill(up.begin(), up.end(), 0);
      LinearVertU8(out.data(), n, w, up.data(), lo.data());
      for (uint8_t v : out) EXPECT_EQ(v, (16320u * w + 524288) >> 20) << n << " " << w;
    }
  }
}

TEST(CubicKernelTest, HorizontalAndVerticalGoldens) {
  struct Case {
    uint8_t s[4];
    float t;
    float horizontal;
    uint8_t out;
  };
  // First case: the differences are d1 = 0, d2 = 255 and d3 = -510, their factors at t = 0.5 are
  // 1.5, 0.375 and -0.0625, and 95.625 + 31.875 = 127.5. The next two rows overshoot to 286.875
  // and -31.875: the horizontal result must keep such values, and only the vertical pass clamps
  // them. Fractions -1, 0, 1 and 2 return the four taps themselves.
  const Case cases[] = {
      {{0, 0, 255, 255}, 0.5f, 127.5f, 128},   {{10, 20, 30, 40}, 0.25f, 22.5f, 23},
      {{0, 255, 255, 0}, 0.5f, 286.875f, 255}, {{255, 0, 0, 255}, 0.5f, -31.875f, 0},
      {{7, 90, 130, 201}, -1.0f, 7.0f, 7},     {{7, 90, 130, 201}, 2.0f, 201.0f, 201},
      {{7, 90, 130, 201}, 0.0f, 90.0f, 90},    {{7, 90, 130, 201}, 1.0f, 130.0f, 130},
  };
  for (const Case& c : cases) {
    // The kernel reads one sample before this offset and two after it, so 1 is the smallest offset
    // that stays inside the four samples.
    const ptrdiff_t off = 1;  // the second tap
    float h = 0;
    CubicHorzU8C1(c.s, 1, &off, &c.t, &h);
    EXPECT_EQ(h, c.horizontal) << c.t;
    // Four equal rows: any fraction gives the row back, rounded and clamped.
    for (float t : {0.0f, 0.3f, -1.0f, 2.0f}) {
      // Starts at 1, which no case expects, so a kernel that writes nothing fails even where the
      // answer is 0.
      uint8_t out = 1;
      // Equal rows make all three differences exactly zero, which removes the fraction from the
      // result.
      CubicVertU8(&out, 1, t, &h, &h, &h, &h);
      EXPECT_EQ(out, c.out) << c.horizontal << " at " << t;
    }
  }
  // Vertical endpoints pick the first and the fourth row.
  const float rows[4] = {12.0f, 50.0f, 60.0f, 250.0f};
  uint8_t out = 0;
  CubicVertU8(&out, 1, -1.0f, &rows[0], &rows[1], &rows[2], &rows[3]);
  EXPECT_EQ(out, 12);
  CubicVertU8(&out, 1, 2.0f, &rows[0], &rows[1], &rows[2], &rows[3]);
  EXPECT_EQ(out, 250);
}

TEST(NearestKernelTest, ThreeSamplesAtStrideFourKeepTheFourth) {
  const uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Both destination rows read source row 0, so the same output is expected twice.
  const ptrdiff_t rows[2] = {0, 0};
  // Byte offsets of whole pixels, deliberately out of order: the kernel has to follow the table
  // and may not assume that columns advance.
  const ptrdiff_t cols[3] = {8, 0, 4};
  uint8_t dst[2 * 12];
  std::fill(std::begin(dst), std::end(dst), kSentinel);
  ResizeNearestU8C3(src, dst, 12, 3, 2, rows, cols, 4);
  const uint8_t want[12] = {9, 10, 11, kSentinel, 1, 2, 3, kSentinel, 5, 6, 7, kSentinel};
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dst[12 * y + i], want[i]) << y << " " << i;
}

// The rounding points decide the last bit: the horizontal pass keeps r in
// double, the vertical pass rounds r to float first (each case below gives
// another result with the other choice).
TEST(CubicKernelTest, RoundingPointsOfTheCoefficients) {
  const uint8_t s[4] = {210, 77, 10, 150};
  const float t = 0.8005953431129456f;
  const ptrdiff_t off = 1;
  float h = 0;
  CubicHorzU8C1(s, 1, &off, &t, &h);
  // The float is widened to double for this comparison, so even a neighbouring float value fails.
  EXPECT_EQ(h, 11.33680248260498f);

  // These rows put the sum right beside 218.5, where the rounding of r decides between 218 and
  // 219.
  const float rows[4] = {85.69802856445312f, 1.677016258239746f, 224.5679473876953f,
                         22.8634090423584f};
  for (ptrdiff_t n : {1, 16, 21}) {  // scalar and vector loops
    std::vector<float> r[4];
    for (int k = 0; k < 4; ++k) r[k].assign(n, rows[k]);
    std::vector<uint8_t> out(n, 0);
    CubicVertU8(out.data(), n, 0.9570857882499695f, r[0].data(), r[1].data(), r[2].data(),
                r[3].data());
    for (uint8_t v : out) EXPECT_EQ(v, 219) << n;
  }
}

// No rows: nothing written. No columns: rows are visited, nothing written.
TEST(RowKernelTest, EmptyDestinationsWriteNothing) {
  uint8_t src[64];
  for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i);
  const ptrdiff_t rows[2] = {8, 16};
  const ptrdiff_t cols[2] = {1, 2};
  const uint16_t lw[4] = {8192, 8192, 8192, 8192};
  const float cw[2] = {0.5f, 0.5f};
  uint16_t lb[2][16];
  float cb[4][16];
  for (int32_t width : {0, 2}) {
    for (int32_t height : {0, 2}) {
      // Leaves the sizes 0 x 0, 0 x 2 and 2 x 0; 2 x 2 would rightly write pixels.
      if (width != 0 && height != 0) continue;
      uint8_t dst[32];
      std::fill(std::begin(dst), std::end(dst), kSentinel);
      ResizeNearestU8C1(src, dst, 8, width, height, rows, cols, 1);
      ResizeNearestU8C4(src, dst, 8, width, height, rows, cols, 4);
      ResizeLinearU8C1(src, dst, 8, 8, width, height, rows, cols, lw, lw, lb[0], lb[1], 1, 1);
      ResizeLinearU8Cn(src, dst, 8, 8, width, height, rows, cols, lw, lw, lb[0], lb[1], 4, 4);
      ResizeCubicU8C1(src, dst, 8, 8, width, height, rows, cols, cw, cw, cb[0], cb[1], cb[2], cb[3],
                      1, 1);
      ResizeCubicU8Cn(src, dst, 8, 8, width, height, rows, cols, cw, cw, cb[0], cb[1], cb[2], cb[3],
                      3, 3);
      for (uint8_t v : dst) EXPECT_EQ(v, kSentinel) << width << " x " << height;
    }
  }
}

// -------------------------------------------- per-pixel evaluation, no cache

double Cubic(double t, double a, double b, double c, double d, bool roundR) {
  // Newton's forward-difference form of the cubic through a, b, c, d at t = -1, 0, 1, 2. With u =
  // t + 1 the factors are u, t * u / 2 and (t - 1) * t * u / 6. The results are compared bit for
  // bit, so the order of the operations matters: regrouping the terms can change the last bit.
  const double u = 1.0 + t;
  const double q = t * u * 0.5;
  double r = (t - 1.0) * q / 3.0;
  // Matches the vertical pass, which uses r as a float; the horizontal pass keeps the double.
  if (roundR) r = static_cast<float>(r);
  const double d1 = b - a;
  const double d2 = (c - b) - (b - a);
  const double d3 = (b - 2.0 * c + d) - d2;
  return ((a + r * d3) + q * d2) + u * d1;
}

// Evaluates every destination sample on its own from the plan's tables.
TestImage Naive(const TestImage& src, ImageRect roi, ImageSize allowed, double fx, double fy,
                int32_t code, ResizePlan* plan) {
  // One byte serves as both image pointers, because only the plan is wanted from this call;
  // samples are read later through src.at.
  const uint8_t any = 0;
  EXPECT_EQ(ResizePlanCall(&any, {src.w, src.h}, src.w * src.ch, roi, &any, allowed, fx, fy, 0, 0,
                           src.ch, src.ch, 0, 0, code, 1, plan),
            kResizeOk);
  const int32_t dw = plan->x.outLen, dh = plan->y.outLen;
  std::vector<ptrdiff_t> kx(dw), ky(dh);
  // Each column has a pair of weights, left then right. Each row has only the lower one, and the
  // upper is 16384 minus it.
  std::vector<uint16_t> wx(2 * dw), wy(dh);
  std::vector<float> tx(dw), ty(dh);
  // Follows the method recorded in the plan, not the requested code, so that the tables filled
  // here are the ones read in the loop below.
  switch (plan->method) {
    case kResizeNearest:
      // A stride of 1 gives positions in pixels instead of byte offsets; they count from the
      // region's corner.
      PlanNearestAxis(plan->x, 1, kx.data());
      PlanNearestAxis(plan->y, 1, ky.data());
      break;
    case kResizeLinear:
      PlanLinearAxis(plan->x, 1, kx.data(), wx.data(), true);
      PlanLinearAxis(plan->y, 1, ky.data(), wy.data(), false);
      break;
    default:
      PlanCubicAxis(plan->x, 1, kx.data(), tx.data());
      PlanCubicAxis(plan->y, 1, ky.data(), ty.data());
      break;
  }
  // Taps are limited by the image, not by the region, so they may read pixels just outside the
  // region. A position outside the image is reported as a failure instead of being clamped.
  auto s = [&](ptrdiff_t x, ptrdiff_t y, int32_t c) -> int32_t {
    const ptrdiff_t ix = roi.x + x, iy = roi.y + y;
    EXPECT_TRUE(ix >= 0 && ix < src.w && iy >= 0 && iy < src.h) << ix << "," << iy;
    return src.at(static_cast<int32_t>(ix), static_cast<int32_t>(iy), c);
  };
  TestImage out(dw, dh, src.ch);
  for (int32_t i = 0; i < dh; ++i) {
    for (int32_t j = 0; j < dw; ++j) {
      for (int32_t c = 0; c < src.ch; ++c) {
        const ptrdiff_t x = kx[j], y = ky[i];
        int32_t v = 0;
        if (plan->method == kResizeNearest) {
          v = s(x, y, c);
        } else if (plan->method == kResizeLinear) {
          // Adding 128 rounds the shift by 8 to nearest. The result is at most 16320, so the
          // vertical sum below peaks near 268 million and fits in 32 bits.
          auto h = [&](ptrdiff_t r) {
            return (wx[2 * j + 1] * s(x + 1, r, c) + wx[2 * j] * s(x, r, c) + 128) >> 8;
          };
          v = (h(y + 1) * wy[i] + h(y) * (16384 - wy[i]) + 524288) >> 20;
        } else {
          // Computed in double but narrowed to float, as in the float row buffers of the cubic
          // kernels; without the narrowing the last bit could differ.
          auto h = [&](ptrdiff_t r) {
            return static_cast<double>(static_cast<float>(
                Cubic(tx[j], s(x - 1, r, c), s(x, r, c), s(x + 1, r, c), s(x + 2, r, c), false)));
          };
          const double sum = Cubic(ty[i], h(y - 1), h(y), h(y + 1), h(y + 2), true);
          // Truncation comes before the clamp: 286.875 becomes 287 and then 255, and -31.875
          // becomes -31 and then 0.
          v = std::min(255, std::max(0, static_cast<int32_t>(sum + 0.5000001)));
        }
        out.at(j, i, c) = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

// Seeded random images, regions, factors, methods and layouts: tight,
// padded and bottom-up rows for the source and the destination. Shrinking
// by up to 7.7 and enlarging by up to 3.7 exercises every advance of the row
// caches (none, 1, 2, 3, 4 and more rows).
TEST(RowCacheTest, CachedKernelsEqualPerPixelEvaluation) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int32_t> sizeDist(1, 40);
  std::uniform_real_distribution<double> factorDist(0.13, 3.7);
  const int32_t codes[] = {kResizeNearest, kResizeLinear, kResizeCubic};
  int mismatches = 0;
  // Stops after five differing trials, so that a broken kernel doesn't flood the log with whole
  // images.
  for (int trial = 0; trial < 600 && mismatches < 5; ++trial) {
    const int32_t ch = (trial % 3 == 0) ? 1 : (trial % 3 == 1) ? 3 : 4;
    // The code changes every third trial while the channel count changes on each one, so nine
    // trials in a row cover all nine pairs.
    const int32_t code = codes[(trial / 3) % 3];
    const int32_t w = sizeDist(rng), h = sizeDist(rng);
    TestImage img = RandomImage(rng, w, h, ch);
    ImageRect roi{0, 0, w, h};
    if (trial % 4 == 3) {  // a region, sometimes reaching past the image
      // The origin is inside the image, so at least one pixel remains after the region is clipped.
      roi.x = std::uniform_int_distribution<int32_t>(0, w - 1)(rng);
      roi.y = std::uniform_int_distribution<int32_t>(0, h - 1)(rng);
      roi.width = std::uniform_int_distribution<int32_t>(1, w + 3)(rng);
      roi.height = std::uniform_int_distribution<int32_t>(1, h + 3)(rng);
    }
    const double fx = factorDist(rng), fy = factorDist(rng);
    ResizePlan plan;
    const int32_t rw = std::min(roi.width, w - roi.x), rh = std::min(roi.height, h - roi.y);
    // Skips calls whose scaled length would round to zero: 3 pixels at 0.13 give 0.39 and are
    // skipped, 4 give 0.52 and stay. The region is clipped first, since only its part inside the
    // image is scaled.
    if (rw * fx + 1e-7 < 0.5 || rh * fy + 1e-7 < 0.5) continue;
    // Sometimes the allowed size cuts the scaled region.
    const int32_t aw = trial % 5 == 0 ? 1 + static_cast<int32_t>(rw * fx / 2) : 150;
    // 150 exceeds the largest possible result, 40 * 3.7 = 148, and so cuts nothing. The other
    // branch keeps roughly half: 20 rows at factor 1 are allowed 11.
    const int32_t ah = trial % 7 == 0 ? 1 + static_cast<int32_t>(rh * fy / 2) : 150;
    TestImage want = Naive(img, roi, {aw, ah}, fx, fy, code, &plan);
    const int32_t layout = trial % 3;  // tight, padded, bottom-up padded
    Layout src = Layout::Of(img, layout == 0 ? 0 : 5, layout == 2);
    // The buffer has the allowed size, which can be larger than the result; the rest must still
    // hold the sentinel at the end.
    Layout dst(aw, ah, ch, layout == 0 ? 0 : 3, (trial / 2) % 2 == 1, kSentinel);
    const ResizeStatus st = ResizeByChannels(ch, src.origin, {w, h}, src.step, roi, dst.origin,
                                             dst.step, {aw, ah}, fx, fy, code);
    const std::string what = "trial " + std::to_string(trial) + ": " + std::to_string(w) + "x" +
                             std::to_string(h) + "x" + std::to_string(ch) + " code " +
                             std::to_string(code) + " method " + std::to_string(plan.method) +
                             " factors " + std::to_string(fx) + ", " + std::to_string(fy);
    // Stops the test here, as after a failed call there is no result worth comparing.
    ASSERT_EQ(st, kResizeOk) << what;
    const TestImage got = dst.Read(plan.x.outLen, plan.y.outLen);
    if (got.px != want.px) ++mismatches;
    EXPECT_EQ(got.px, want.px) << what;
    EXPECT_TRUE(dst.OnlyTopLeftWritten(plan.x.outLen, plan.y.outLen, kSentinel)) << what;
  }
}

// Wide rows pass through the vector loops and their tails.
TEST(RowCacheTest, WideRowsEqualPerPixelEvaluation) {
  std::mt19937 rng(7);
  for (int32_t ch : {1, 3, 4}) {
    for (int32_t code : {kResizeNearest, kResizeLinear, kResizeCubic}) {
      for (int32_t w : {61, 64, 67}) {
        TestImage img = RandomImage(rng, w, 9, ch);
        ResizePlan plan;
        const double fx = 1.77, fy = 0.71;
        // Must precede the resize, which takes its output size from this plan. The allowed 400 x
        // 400 is never reached: 67 columns at 1.77 give under 119.
        TestImage want = Naive(img, {0, 0, w, 9}, {400, 400}, fx, fy, code, &plan);
        TestImage got;
        ASSERT_EQ(ResizeWhole(img, plan.x.outLen, plan.y.outLen, fx, fy, code, &got), kResizeOk);
        EXPECT_EQ(got.px, want.px) << ch << " " << code << " " << w;
      }
    }
  }
}

// ------------------------------------------------ corner-aligned positions

TEST(CornerAlignedTest, EdgeRowsAndColumnsAreTheSources) {
  std::mt19937 rng(11);
  for (int32_t code : {kResizeLinear, kResizeCubic}) {
    for (int32_t ch : {1, 3, 4}) {
      for (int trial = 0; trial < 8; ++trial) {
        // At least 4 pixels each way, enough for the cubic's four taps.
        const int32_t w = std::uniform_int_distribution<int32_t>(4, 30)(rng);
        const int32_t h = std::uniform_int_distribution<int32_t>(4, 30)(rng);
        // At least 2, because positions are spaced by (w - 1) / (dw - 1), which has no meaning for
        // a single column.
        const int32_t dw = std::uniform_int_distribution<int32_t>(2, 60)(rng);
        const int32_t dh = std::uniform_int_distribution<int32_t>(2, 60)(rng);
        TestImage img = RandomImage(rng, w, h, ch);
        TestImage wide, tall;
        // Along an axis with factor 1 every position is a source row.
        ASSERT_EQ(ResizeWhole(img, dw, h, static_cast<double>(dw) / w, 1.0, code, &wide),
                  kResizeOk);
        ASSERT_EQ(ResizeWhole(img, w, dh, 1.0, static_cast<double>(dh) / h, code, &tall),
                  kResizeOk);
        for (int32_t c = 0; c < ch; ++c) {
          for (int32_t y = 0; y < h; ++y) {
            // Column 0 maps to source column 0 and column dw - 1 to w - 1, both with no fraction,
            // so the copies are exact and not merely close.
            EXPECT_EQ(wide.at(0, y, c), img.at(0, y, c));
            EXPECT_EQ(wide.at(dw - 1, y, c), img.at(w - 1, y, c));
          }
          for (int32_t x = 0; x < w; ++x) {
            EXPECT_EQ(tall.at(x, 0, c), img.at(x, 0, c));
            EXPECT_EQ(tall.at(x, dh - 1, c), img.at(x, h - 1, c));
          }
        }
        // With both axes scaled only the four corners are sure to fall on whole source pixels.
        TestImage both;
        ASSERT_EQ(ResizeWhole(img, dw, dh, static_cast<double>(dw) / w, static_cast<double>(dh) / h,
                              code, &both),
                  kResizeOk);
        for (int32_t c = 0; c < ch; ++c) {
          EXPECT_EQ(both.at(0, 0, c), img.at(0, 0, c));
          EXPECT_EQ(both.at(dw - 1, 0, c), img.at(w - 1, 0, c));
          EXPECT_EQ(both.at(0, dh - 1, c), img.at(0, h - 1, c));
          EXPECT_EQ(both.at(dw - 1, dh - 1, c), img.at(w - 1, h - 1, c));
        }
      }
    }
  }
}

TEST(CornerAlignedTest, DoublingMinusOneKeepsEveryEvenPixel) {
  std::mt19937 rng(12);
  for (int32_t code : {kResizeLinear, kResizeCubic}) {
    for (int32_t ch : {1, 3, 4}) {
      for (int32_t w : {4, 9, 37}) {
        const int32_t h = w + 1;
        TestImage img = RandomImage(rng, w, h, ch);
        TestImage out;
        // The spacing becomes (w - 1) / (2w - 2) = 0.5, so column 2x lands exactly on x. For w = 4
        // the seven positions are 0, 0.5, 1 and so on up to 3.
        ASSERT_EQ(ResizeWhole(img, 2 * w - 1, 2 * h - 1, (2.0 * w - 1) / w, (2.0 * h - 1) / h, code,
                              &out),
                  kResizeOk);
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < ch; ++c)
              ASSERT_EQ(out.at(2 * x, 2 * y, c), img.at(x, y, c))
                  << code << " " << ch << " " << w << " at " << x << "," << y;
      }
    }
  }
}

// The cubic through any four samples of a cubic polynomial is that
// polynomial, so the taps shifted at the edges still reproduce it.
TEST(CornerAlignedTest, CubicReproducesACubicPolynomial) {
  const int32_t w = 12, h = 10;
  // f and g are chosen so that their sum stays between about 72 and 155 over the image, so no
  // clamp can bend the polynomial.
  auto f = [](double x) { return 128.0 + (x - 1) * (x - 6) * (x - 11) / 2.0; };
  auto g = [](double y) { return (y - 2) * (y - 5) * (y - 9) / 4.0; };
  TestImage img(w, h, 1);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) img.at(x, y, 0) = static_cast<uint8_t>(f(x) + g(y));
  // 5 x 3 shrinks the 12 x 10 image; 23 x 21 and 31 x 29 enlarge it.
  for (int32_t d : {5, 23, 31}) {
    TestImage out;
    const int32_t dw = d, dh = d - 2;
    ASSERT_EQ(ResizeWhole(img, dw, dh, static_cast<double>(dw) / w, static_cast<double>(dh) / h,
                          kResizeCubic, &out),
              kResizeOk);
    for (int32_t i = 0; i < dh; ++i) {
      for (int32_t j = 0; j < dw; ++j) {
        // The corner-aligned position of the output pixel in the source. For d = 23, px = j * 11 /
        // 22, half a pixel per column, and py = i * 9 / 20.
        const double px = j * (w - 1.0) / (dw - 1.0), py = i * (h - 1.0) / (dh - 1.0);
        // Storing f + g as a byte drops at most 0.5, and rounding the output adds up to another
        // 0.5; the tolerance makes room for both.
        EXPECT_NEAR(out.at(j, i, 0), f(px) + g(py), 1.0) << d << " at " << j << "," << i;
      }
    }
  }
}

}  // namespace
