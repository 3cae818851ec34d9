// Our resize against independent references: OpenCV's nearest neighbour
// and area average, and a bilinear evaluation in double written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "imaging/resize.h"
#include "resize_test_image.h"

namespace {

struct SizePair {
  int32_t w, h, dw, dh;
};

std::string Name(const SizePair& s, int32_t ch) {
  return std::to_string(s.w) + "x" + std::to_string(s.h) + " to " + std::to_string(s.dw) + "x" +
         std::to_string(s.dh) + ", " + std::to_string(ch) + " channels";
}

// Ours into a tight destination of exactly dw x dh.
TestImage Ours(const TestImage& src, const SizePair& s, int32_t code) {
  TestImage out;
  EXPECT_EQ(ResizeWhole(src, s.dw, s.dh, static_cast<double>(s.dw) / s.w,
                        static_cast<double>(s.dh) / s.h, code, &out),
            kResizeOk)
      << code;
  return out;
}

TestImage Theirs(const TestImage& src, const SizePair& s, int interpolation) {
  const cv::Mat in(src.h, src.w, CV_8UC(src.ch), const_cast<uint8_t*>(src.px.data()));
  TestImage out(s.dw, s.dh, src.ch);
  cv::Mat dst(s.dh, s.dw, CV_8UC(src.ch), out.px.data());
  cv::resize(in, dst, cv::Size(s.dw, s.dh), 0, 0, interpolation);
  EXPECT_EQ(dst.data, out.px.data());  // written in place
  return out;
}

int MaxDifference(const TestImage& a, const TestImage& b) {
  int d = 0;
  for (size_t i = 0; i < a.px.size(); ++i) d = std::max(d, std::abs(a.px[i] - b.px[i]));
  return d;
}

class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override { cv::setNumThreads(1); }
};

// The source index OpenCV picks for each destination index along one axis:
// a row of indices resized the same way.
std::vector<int32_t> TheirIndices(int32_t n, int32_t dn) {
  cv::Mat in(1, n, CV_32SC1), out;
  for (int32_t i = 0; i < n; ++i) in.at<int32_t>(0, i) = i;
  cv::resize(in, out, cv::Size(dn, 1), 0, 0, cv::INTER_NEAREST_EXACT);
  return std::vector<int32_t>(out.ptr<int32_t>(0), out.ptr<int32_t>(0) + dn);
}

// floor((i + 0.5) * n / dn) in integers: the centre of destination pixel i.
// An odd n never puts a centre on a pixel boundary.
int32_t ExactIndex(int32_t i, int32_t n, int32_t dn) {
  return static_cast<int32_t>((2 * static_cast<int64_t>(i) + 1) * n /
                              (2 * static_cast<int64_t>(dn)));
}

// Nearest picks the source pixel under each destination pixel's centre,
// exactly. OpenCV's NEAREST_EXACT agrees wherever its 16-bit fixed-point
// step finds the same pixel; on 1920-pixel rows its rounded step misplaces
// a few centres that lie within a thousandth of a pixel of a boundary.
TEST_F(ReferenceTest, NearestEqualsNearestExactOnOddSizes) {
  const SizePair sizes[] = {{97, 61, 13, 7}, {97, 61, 301, 187},      {33, 17, 100, 50},
                            {31, 41, 7, 5},  {1921, 1081, 1280, 720}, {641, 361, 1920, 1080},
                            {15, 9, 45, 27}, {101, 3, 11, 9},         {255, 255, 511, 511}};
  std::mt19937 rng(61);
  for (const SizePair& s : sizes) {
    const std::vector<int32_t> cx = TheirIndices(s.w, s.dw), cy = TheirIndices(s.h, s.dh);
    int32_t offX = 0, offY = 0;
    for (int32_t j = 0; j < s.dw; ++j) offX += cx[j] != ExactIndex(j, s.w, s.dw);
    for (int32_t i = 0; i < s.dh; ++i) offY += cy[i] != ExactIndex(i, s.h, s.dh);
    // The comparison with OpenCV stays meaningful only while it is exact
    // almost everywhere; below 400 pixels it is exact everywhere.
    EXPECT_LE(offX * 100, s.dw) << s.w << " to " << s.dw;
    EXPECT_LE(offY * 100, s.dh) << s.h << " to " << s.dh;
    if (s.dw < 400 && s.dh < 400) {
      EXPECT_EQ(offX + offY, 0) << Name(s, 1);
    }
    for (int32_t ch : {1, 3, 4}) {
      const TestImage img = RandomImage(rng, s.w, s.h, ch);
      const TestImage ours = Ours(img, s, kResizeNearest);
      const TestImage theirs = Theirs(img, s, cv::INTER_NEAREST_EXACT);
      int64_t offExact = 0, offTheirs = 0;
      for (int32_t i = 0; i < s.dh; ++i) {
        for (int32_t j = 0; j < s.dw; ++j) {
          const bool theirsExact =
              cx[j] == ExactIndex(j, s.w, s.dw) && cy[i] == ExactIndex(i, s.h, s.dh);
          for (int32_t c = 0; c < ch; ++c) {
            const uint8_t v = ours.at(j, i, c);
            offExact += v != img.at(ExactIndex(j, s.w, s.dw), ExactIndex(i, s.h, s.dh), c);
            offTheirs += theirsExact && v != theirs.at(j, i, c);
          }
        }
      }
      EXPECT_EQ(offExact, 0) << Name(s, ch);
      EXPECT_EQ(offTheirs, 0) << Name(s, ch);
      if (offX + offY == 0) {
        EXPECT_EQ(ours.px, theirs.px) << Name(s, ch);
      }
    }
  }
}

TEST_F(ReferenceTest, SuperSamplingWithinOneOfArea) {
  const SizePair sizes[] = {{1920, 1080, 1280, 720}, {1920, 1080, 480, 270}, {97, 61, 13, 7},
                            {1000, 10, 3, 1},        {640, 480, 320, 240},   {100, 75, 33, 29},
                            {37, 23, 36, 22}};
  std::mt19937 rng(62);
  for (const SizePair& s : sizes) {
    for (int32_t ch : {1, 3, 4}) {
      const TestImage img = RandomImage(rng, s.w, s.h, ch);
      const TestImage ours = Ours(img, s, kResizeSuperSample);
      const TestImage theirs = Theirs(img, s, cv::INTER_AREA);
      EXPECT_LE(MaxDifference(ours, theirs), 1) << Name(s, ch);
    }
  }
}

// Corner-aligned positions: a running sum of (r - 1) / (s - 1) in double,
// s being the scaled length; the last source row or column is never the
// first of the two taps.
std::vector<double> Positions(int32_t r, double factor, int32_t n) {
  const double s = r * factor;
  const double step = s > 1.0 ? (r - 1.0) / (s - 1.0) : 0.0;
  std::vector<double> p(n);
  double v = 0.0;
  for (int32_t i = 0; i < n; ++i, v += step) p[i] = std::min(v, r - 1.0);
  return p;
}

TEST_F(ReferenceTest, LinearWithinOneOfBilinearInDouble) {
  const SizePair sizes[] = {{97, 61, 13, 7}, {97, 61, 301, 187},      {640, 360, 1920, 1080},
                            {2, 2, 9, 5},    {1920, 1080, 1280, 720}, {10, 10, 19, 19},
                            {50, 3, 7, 40}};
  std::mt19937 rng(63);
  for (const SizePair& s : sizes) {
    for (int32_t ch : {1, 3, 4}) {
      const TestImage img = RandomImage(rng, s.w, s.h, ch);
      const double fx = static_cast<double>(s.dw) / s.w, fy = static_cast<double>(s.dh) / s.h;
      const TestImage ours = Ours(img, s, kResizeLinear);
      const std::vector<double> px = Positions(s.w, fx, s.dw), py = Positions(s.h, fy, s.dh);
      int worst = 0;
      for (int32_t i = 0; i < s.dh; ++i) {
        const int32_t y0 = std::min(static_cast<int32_t>(py[i] + 1e-7), s.h - 2);
        const double ty = py[i] - y0;
        for (int32_t j = 0; j < s.dw; ++j) {
          const int32_t x0 = std::min(static_cast<int32_t>(px[j] + 1e-7), s.w - 2);
          const double tx = px[j] - x0;
          for (int32_t c = 0; c < ch; ++c) {
            auto at = [&](int32_t x, int32_t y) { return static_cast<double>(img.at(x, y, c)); };
            const double top = at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx;
            const double bottom = at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx;
            const double v = top * (1 - ty) + bottom * ty;
            worst = std::max(worst, static_cast<int>(std::fabs(ours.at(j, i, c) - v) + 0.5));
          }
        }
      }
      EXPECT_LE(worst, 1) << Name(s, ch);
    }
  }
}

TEST_F(ReferenceTest, ThreadsAreLimitedToOne) { EXPECT_EQ(cv::getNumThreads(), 1); }

}  // namespace
