// Lanczos-3 kernels against a per-pixel evaluation with replicated edges:
// regions at every distance from the image's edges, both row caches,
// bottom-up and zero steps, and the properties of the weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/resize_internal.h"
#include "resize_test_image.h"

namespace {

constexpr uint8_t kSentinel = 0xA7;

// Every destination sample on its own, from the plan's fractions and the
// same weights: taps clamped into the whole image, horizontal sums left to
// right in double kept as float, the vertical sum in double, + 0.5000001,
// truncated and clamped.
ResizeStatus NaiveLanczos(const TestImage& src, ImageRect roi, ImageSize allowed, double fx,
                          double fy, ResizePlan* plan, TestImage* out) {
  const uint8_t any = 0;
  const ResizeStatus st =
      ResizePlanCall(&any, {src.w, src.h}, src.w * src.ch, roi, &any, allowed, fx, fy, 0, 0, src.ch,
                     src.ch, 0, 0, kResizeLanczos3, 1, plan);
  if (st != kResizeOk) return st;
  EXPECT_EQ(plan->method, kResizeLanczos3);
  const int32_t dw = plan->x.outLen, dh = plan->y.outLen;
  std::vector<ptrdiff_t> kx(dw), ky(dh);
  std::vector<float> tx(dw), ty(dh), wx(6 * dw), wy(6 * dh);
  PlanLanczosAxis(plan->x, 1, kx.data(), tx.data(), nullptr);
  PlanLanczosAxis(plan->y, 1, ky.data(), ty.data(), nullptr);
  LanczosWeights(tx.data(), dw, wx.data());
  LanczosWeights(ty.data(), dh, wy.data());
  auto s = [&](ptrdiff_t x, ptrdiff_t y, int32_t c) -> double {
    const ptrdiff_t ix = std::clamp<ptrdiff_t>(roi.x + x, 0, src.w - 1);
    const ptrdiff_t iy = std::clamp<ptrdiff_t>(roi.y + y, 0, src.h - 1);
    return src.at(static_cast<int32_t>(ix), static_cast<int32_t>(iy), c);
  };
  *out = TestImage(dw, dh, src.ch);
  for (int32_t i = 0; i < dh; ++i) {
    for (int32_t j = 0; j < dw; ++j) {
      for (int32_t c = 0; c < src.ch; ++c) {
        auto h = [&](ptrdiff_t r) {
          double sum = 0.0;
          for (int k = 0; k < 6; ++k)
            sum += static_cast<double>(wx[6 * j + k]) * s(kx[j] - 2 + k, r, c);
          return static_cast<float>(sum);
        };
        double v = 0.0;
        for (int k = 0; k < 6; ++k) v += static_cast<double>(h(ky[i] - 2 + k)) * wy[6 * i + k];
        v += 0.5000001;
        out->at(j, i, c) = static_cast<uint8_t>(v >= 255.0 ? 255
                                                : v <= 0.0 ? 0
                                                           : static_cast<int32_t>(v));
      }
    }
  }
  return kResizeOk;
}

struct Factors {
  double fx, fy;
  const char* what;
};

// Enlarging vertically takes the one-row cache path; 0.13 moves more than
// six rows per destination row, so every row reloads all six buffers.
const Factors kFactors[] = {
    {2.3, 1.7, "enlarging both ways"},    {1.0, 1.0, "factor 1"},
    {0.9, 1.0, "shrinking across only"},  {0.6, 0.45, "shrinking both ways"},
    {1.4, 0.13, "shrinking by 7.7 rows"}, {0.13, 2.9, "shrinking by 7.7 columns"},
};

std::string Describe(const TestImage& img, ImageRect roi, const Factors& f, int32_t layout) {
  return std::to_string(img.w) + "x" + std::to_string(img.h) + "x" + std::to_string(img.ch) +
         " region " + std::to_string(roi.x) + "," + std::to_string(roi.y) + " " +
         std::to_string(roi.width) + "x" + std::to_string(roi.height) + ", " + f.what +
         ", layout " + std::to_string(layout);
}

// Regions starting 0, 1 and 2 or more pixels from the top-left, and ending
// 1 to 6 pixels from the bottom-right, so that availCols and availRows run
// from 1 up; the exact-size buffers show any read outside the image.
TEST(LanczosKernelTest, RegionsNearEveryEdgeEqualPerPixelEvaluation) {
  std::mt19937 rng(31);
  const int32_t w = 23, h = 61;
  int mismatches = 0;
  for (int32_t ch : {1, 3, 4}) {
    TestImage img = RandomImage(rng, w, h, ch);
    std::vector<int32_t> xs = {0, 1, 2, 5}, ys = {0, 1, 2, 9};
    for (int32_t a = 1; a <= 6; ++a) xs.push_back(w - a), ys.push_back(h - a);
    for (int32_t rx : xs) {
      for (int32_t ry : ys) {
        for (const Factors& f : kFactors) {
          const int32_t layout = (rx + ry) % 3;  // tight, padded, bottom-up padded
          const ImageRect roi{rx, ry, w, h};     // reaches past the image, clipped
          const ImageSize allowed{50, 200};      // cuts the widest results
          ResizePlan plan;
          TestImage want;
          const ResizeStatus expected = NaiveLanczos(img, roi, allowed, f.fx, f.fy, &plan, &want);
          Layout src = Layout::Of(img, layout == 0 ? 0 : 3, layout == 2);
          Layout dst(allowed.width, allowed.height, ch, layout == 0 ? 0 : 5, layout == 1,
                     kSentinel);
          const ResizeStatus st =
              ResizeByChannels(ch, src.origin, {w, h}, src.step, roi, dst.origin, dst.step, allowed,
                               f.fx, f.fy, kResizeLanczos3);
          const std::string what = Describe(img, roi, f, layout);
          ASSERT_EQ(st, expected) << what;
          if (st != kResizeOk) {
            EXPECT_TRUE(dst.Untouched(kSentinel)) << what;
            continue;
          }
          const TestImage got = dst.Read(plan.x.outLen, plan.y.outLen);
          EXPECT_EQ(got.px, want.px) << what;
          EXPECT_TRUE(dst.OnlyTopLeftWritten(plan.x.outLen, plan.y.outLen, kSentinel)) << what;
          if (got.px != want.px && ++mismatches > 5) return;
        }
      }
    }
  }
}

// Seeded sizes from the smallest that keeps Lanczos-3 (8 x 8) up, random
// factors, regions and layouts.
TEST(LanczosKernelTest, RandomCallsEqualPerPixelEvaluation) {
  std::mt19937 rng(20240612);
  std::uniform_int_distribution<int32_t> sizeDist(8, 48);
  std::uniform_real_distribution<double> factorDist(0.1, 3.5);
  int mismatches = 0;
  for (int trial = 0; trial < 300 && mismatches < 5; ++trial) {
    const int32_t ch = trial % 3 == 0 ? 1 : trial % 3 == 1 ? 3 : 4;
    const int32_t w = sizeDist(rng), h = sizeDist(rng);
    TestImage img = RandomImage(rng, w, h, ch);
    ImageRect roi{0, 0, w, h};
    if (trial % 2 == 1) {
      roi.x = std::uniform_int_distribution<int32_t>(0, w - 1)(rng);
      roi.y = std::uniform_int_distribution<int32_t>(0, h - 1)(rng);
      roi.width = std::uniform_int_distribution<int32_t>(1, w)(rng);
      roi.height = std::uniform_int_distribution<int32_t>(1, h)(rng);
    }
    const Factors f{factorDist(rng), factorDist(rng), "random"};
    const ImageSize allowed{trial % 5 == 0 ? 7 : 180, trial % 7 == 0 ? 5 : 180};
    ResizePlan plan;
    TestImage want;
    const ResizeStatus expected = NaiveLanczos(img, roi, allowed, f.fx, f.fy, &plan, &want);
    const int32_t layout = trial % 3;
    Layout src = Layout::Of(img, layout == 0 ? 0 : 7, layout == 2);
    Layout dst(allowed.width, allowed.height, ch, layout == 0 ? 0 : 2, trial % 4 == 1, kSentinel);
    const ResizeStatus st = ResizeByChannels(ch, src.origin, {w, h}, src.step, roi, dst.origin,
                                             dst.step, allowed, f.fx, f.fy, kResizeLanczos3);
    const std::string what = "trial " + std::to_string(trial) + ": " +
                             Describe(img, roi, f, layout) + " factors " + std::to_string(f.fx) +
                             ", " + std::to_string(f.fy);
    ASSERT_EQ(st, expected) << what;
    if (st != kResizeOk) continue;
    const TestImage got = dst.Read(plan.x.outLen, plan.y.outLen);
    if (got.px != want.px) ++mismatches;
    EXPECT_EQ(got.px, want.px) << what;
    EXPECT_TRUE(dst.OnlyTopLeftWritten(plan.x.outLen, plan.y.outLen, kSentinel)) << what;
  }
}

// A bottom-up image (negative step) gives what its top-down twin gives.
TEST(LanczosKernelTest, NegativeStepEqualsTheFlippedLayout) {
  std::mt19937 rng(32);
  for (int32_t ch : {1, 3, 4}) {
    for (const Factors& f : kFactors) {
      TestImage img = RandomImage(rng, 30, 40, ch);
      const ImageRect roi{1, 2, 30, 40};
      const ImageSize allowed{120, 120};
      Layout down = Layout::Of(img, 1, false), up = Layout::Of(img, 1, true);
      Layout a(120, 120, ch, 0, false, 0), b(120, 120, ch, 0, false, 0);
      ASSERT_EQ(ResizeByChannels(ch, down.origin, {30, 40}, down.step, roi, a.origin, a.step,
                                 allowed, f.fx, f.fy, kResizeLanczos3),
                kResizeOk);
      ASSERT_EQ(ResizeByChannels(ch, up.origin, {30, 40}, up.step, roi, b.origin, b.step, allowed,
                                 f.fx, f.fy, kResizeLanczos3),
                kResizeOk);
      EXPECT_EQ(a.buf, b.buf) << ch << " " << f.what;
    }
  }
}

// A source step of 0 puts every row on the first: the result is that of an
// image whose rows all equal it, and nothing divides by the step.
TEST(LanczosKernelTest, ZeroSourceStepRepeatsTheFirstRow) {
  std::mt19937 rng(33);
  for (int32_t ch : {1, 3, 4}) {
    for (const Factors& f : kFactors) {
      TestImage row = RandomImage(rng, 17, 1, ch);
      TestImage tall(17, 12, ch);
      for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 17; ++x)
          for (int32_t c = 0; c < ch; ++c) tall.at(x, y, c) = row.at(x, 0, c);
      Layout a(60, 60, ch, 0, false, kSentinel), b(60, 60, ch, 0, false, kSentinel);
      ASSERT_EQ(ResizeByChannels(ch, row.px.data(), {17, 12}, 0, {0, 0, 17, 12}, a.origin, a.step,
                                 {60, 60}, f.fx, f.fy, kResizeLanczos3),
                kResizeOk);
      Layout t = Layout::Of(tall, 0, false);
      ASSERT_EQ(ResizeByChannels(ch, t.origin, {17, 12}, t.step, {0, 0, 17, 12}, b.origin, b.step,
                                 {60, 60}, f.fx, f.fy, kResizeLanczos3),
                kResizeOk);
      EXPECT_EQ(a.buf, b.buf) << ch << " " << f.what;
    }
  }
}

// The weights sum to 1 only up to float rounding; the 0.5000001 offset turns
// a sum just below the value back into it.
TEST(LanczosKernelTest, UniformImagesKeepTheirValue) {
  for (int32_t ch : {1, 3, 4}) {
    for (uint8_t v : {0, 1, 17, 127, 128, 254, 255}) {
      for (const Factors& f : kFactors) {
        TestImage img(19, 27, ch, v);
        TestImage out;
        const int32_t dw = static_cast<int32_t>(19 * f.fx), dh = static_cast<int32_t>(27 * f.fy);
        ASSERT_EQ(ResizeWhole(img, dw, dh, f.fx, f.fy, kResizeLanczos3, &out), kResizeOk);
        for (uint8_t got : out.px) ASSERT_EQ(got, v) << ch << " " << f.what;
      }
    }
  }
}

// Positions fall on whole pixels every second column and row, where the
// weights are (0, 0, 1, 0, 0, 0).
TEST(LanczosKernelTest, DoublingMinusOneKeepsEveryEvenPixel) {
  std::mt19937 rng(34);
  for (int32_t ch : {1, 3, 4}) {
    for (int32_t w : {8, 13, 40}) {
      const int32_t h = w + 3;
      TestImage img = RandomImage(rng, w, h, ch);
      TestImage out;
      ASSERT_EQ(ResizeWhole(img, 2 * w - 1, 2 * h - 1, (2.0 * w - 1) / w, (2.0 * h - 1) / h,
                            kResizeLanczos3, &out),
                kResizeOk);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          for (int32_t c = 0; c < ch; ++c)
            ASSERT_EQ(out.at(2 * x, 2 * y, c), img.at(x, y, c))
                << ch << " " << w << " at " << x << "," << y;
    }
  }
}

// Four-sample pixels with three resized: the first three samples equal the
// four-channel result and the fourth keeps its value.
TEST(LanczosKernelTest, ThreeOfFourChannelsLeaveTheFourthUntouched) {
  std::mt19937 rng(35);
  TestImage img = RandomImage(rng, 14, 11, 4);
  for (const Factors& f : kFactors) {
    ResizePlan plan;
    TestImage want;
    ASSERT_EQ(NaiveLanczos(img, {0, 0, 14, 11}, {100, 100}, f.fx, f.fy, &plan, &want), kResizeOk);
    const int32_t dw = plan.x.outLen, dh = plan.y.outLen;
    std::vector<ptrdiff_t> rows(2 * dh), cols(dw);
    std::vector<float> ty(dh), tx(dw), wy(6 * dh), wx(6 * dw);
    PlanLanczosAxis(plan.y, 14 * 4, rows.data(), ty.data(), rows.data() + dh);
    PlanLanczosAxis(plan.x, 4, cols.data(), tx.data(), nullptr);
    LanczosWeights(ty.data(), dh, wy.data());
    LanczosWeights(tx.data(), dw, wx.data());
    std::vector<std::vector<float>> bufs(6, std::vector<float>(3 * dw));
    std::vector<uint8_t> dst(4 * static_cast<size_t>(dw) * dh, kSentinel);
    ResizeLanczosU8Cn(img.px.data(), dst.data(), 14 * 4, 4 * dw, dw, dh, rows.data(), cols.data(),
                      wy.data(), wx.data(), bufs[0].data(), bufs[1].data(), bufs[2].data(),
                      bufs[3].data(), bufs[4].data(), bufs[5].data(), 0, 0, 14, 11,
                      f.fy >= 1.0 ? 1 : 0, 4, 3);
    for (size_t p = 0; p < dst.size() / 4; ++p) {
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(dst[4 * p + c], want.px[4 * p + c]) << f.what << " " << p;
      ASSERT_EQ(dst[4 * p + 3], kSentinel) << f.what << " " << p;
    }
  }
}

TEST(LanczosKernelTest, EmptyDestinationsWriteNothing) {
  uint8_t src[64 * 8] = {};
  const ptrdiff_t rows[4] = {0, 0, 0, 0};
  const ptrdiff_t cols[2] = {2, 3};
  float w[12] = {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  float b[6][16];
  for (int32_t width : {0, 2}) {
    for (int32_t height : {0, 2}) {
      if (width != 0 && height != 0) continue;
      uint8_t dst[64];
      std::fill(std::begin(dst), std::end(dst), kSentinel);
      ResizeLanczosU8C1(src, dst, 8, 8, width, height, rows, cols, w, w, b[0], b[1], b[2], b[3],
                        b[4], b[5], 0, 0, 8, 8, 0, 1, 1);
      ResizeLanczosU8Cn(src, dst, 32, 8, width, height, rows, cols, w, w, b[0], b[1], b[2], b[3],
                        b[4], b[5], 0, 0, 8, 8, 1, 4, 4);
      for (uint8_t v : dst) EXPECT_EQ(v, kSentinel) << width << " x " << height;
    }
  }
}

TEST(LanczosKernelTest, RoundingAndClampOfTheVerticalPass) {
  struct Case {
    float value;  // all six rows
    float w[6];
    uint8_t out;
  };
  const Case cases[] = {
      {99.9999f, {0, 0, 1, 0, 0, 0}, 100},  // 0.5000001 lifts a sum just below the value
      {99.4f, {0, 0, 1, 0, 0, 0}, 99},
      {255.6f, {0, 0, 1, 0, 0, 0}, 255},
      {300.0f, {0.1f, 0.1f, 0.3f, 0.3f, 0.1f, 0.1f}, 255},
      {-7.0f, {0, 0, 1, 0, 0, 0}, 0},
      {-0.6f, {0, 0, 1, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    for (ptrdiff_t n : {1, 7, 33}) {
      std::vector<float> r(n, c.value);
      std::vector<uint8_t> out(n, 1);
      LanczosVertU8(out.data(), n, c.w, r.data(), r.data(), r.data(), r.data(), r.data(), r.data());
      for (uint8_t v : out) EXPECT_EQ(v, c.out) << c.value << " " << n;
    }
  }
}

}  // namespace
