// Supersampling of 8-bit, 16-bit and float images in every build and
// layout: hand-checked windows, the window walk near whole ratios, the
// evaluation order of each build, cross-build equalities and sum limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/cpu/level_builds.h"
#include "level_fixture.h"

namespace {

using Driver = ResizeStatus (*)(const void*, ImageSize, int32_t, ImageRect, void*, int32_t,
                                ImageSize, double, double, int32_t, int32_t, int32_t, int32_t);
// The index is the level used throughout the tests: 0 is the plain build, then SSE, SSE2 and SSE3.
// The kernel tables further down keep the same order, so a level means the same build everywhere.
const Driver kDrivers[4] = {SuperSampleResize, SuperSampleResize_Sse, SuperSampleResize_Sse2,
                            SuperSampleResize_Sse3};

constexpr uint8_t kSentinel = 0xEE;
// Indexed by the type number that is also passed to the drivers: 0 is 8-bit, 1 is 16-bit and 2 is
// float.
const int32_t kSampleBytes[3] = {1, 2, 4};
// Full-scale sample per type. Float has no such limit, and the limit cases index this table with
// type 1 only.
const double kMaxOf[3] = {255.0, 65535.0, 0.0};

// channels: the pixel stride of packed images; used: samples per pixel (or
// planes when planar).
struct Shape {
  const char* name;
  int32_t channels, used, planar;
};
// Tests pick shapes by position: 0 is the single-channel reference, 1 to 3 are C3s3, C3s4 and C4.
// A new shape belongs at the end, or those tests would silently run on another layout.
const Shape kShapes[] = {{"C1", 1, 1, 0}, {"C3s3", 3, 3, 0}, {"C3s4", 4, 3, 0},
                         {"C4", 4, 4, 0}, {"P3", 1, 3, 1},   {"P4", 1, 4, 1}};

// A logical image of `n` samples per pixel, held as doubles.
struct Image {
  int32_t w = 0, h = 0, n = 1;
  std::vector<double> v;
  Image() = default;
  Image(int32_t width, int32_t height, int32_t samples, double fill = 0.0)
      : w(width), h(height), n(samples), v(static_cast<size_t>(width) * height * samples, fill) {}
  // Samples are interleaved even when the image stands for a planar one; RunDriver spreads them
  // over planes. The size_t cast keeps the index out of 32-bit arithmetic.
  double& at(int32_t x, int32_t y, int32_t c) {
    return v[(static_cast<size_t>(y) * w + x) * n + c];
  }
  double at(int32_t x, int32_t y, int32_t c) const {
    return v[(static_cast<size_t>(y) * w + x) * n + c];
  }
};

// Integer types truncate the value, so callers must pass whole numbers within the type's range; a
// double outside it has no defined conversion. memcpy lets p point at any byte address.
void Put(int32_t type, uint8_t* p, double value) {
  if (type == 0) *p = static_cast<uint8_t>(value);
  if (type == 1) {
    const auto s = static_cast<uint16_t>(value);
    std::memcpy(p, &s, 2);
  }
  if (type == 2) {
    const auto f = static_cast<float>(value);
    std::memcpy(p, &f, 4);
  }
}
// Widening to double is exact for all three types, so tests can compare results with EXPECT_EQ
// without losing bits here.
double Get(int32_t type, const uint8_t* p) {
  if (type == 0) return *p;
  if (type == 1) {
    uint16_t s;
    std::memcpy(&s, p, 2);
    return s;
  }
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// One buffer per plane (one for packed images), exactly as large as the
// rows need so that every read past them is caught. `lead` bytes before the
// first destination row set its alignment.
struct Planes {
  std::vector<std::vector<uint8_t>> bufs;
  // These point into bufs, lead bytes past each start. A copied Planes would still point into the
  // buffers of its source, so an object is used where it was built.
  std::vector<uint8_t*> ptrs;
  // step is the bytes from row to row, stride the samples from pixel to pixel, bytes the size of
  // one sample. For C3s4 floats 5 pixels wide, stride is 4 and step is 5 * 4 * 4 = 80.
  int32_t step = 0, stride = 0, bytes = 0;
  size_t lead = 0;
  Planes(const Shape& s, int32_t type, int32_t w, int32_t h, size_t leadBytes = 0)
      : lead(leadBytes) {
    bytes = kSampleBytes[type];
    stride = s.planar != 0 ? 1 : s.channels;
    step = w * stride * bytes;
    const int32_t count = s.planar != 0 ? s.used : 1;
    // Rows are packed without padding, and the buffers get their final size before the pointers
    // are taken; resizing them later would leave ptrs dangling.
    bufs.assign(count, std::vector<uint8_t>(lead + static_cast<size_t>(step) * h, kSentinel));
    for (auto& b : bufs) ptrs.push_back(b.data() + lead);
  }
  // A planar sample is found by choosing the buffer, a packed one by an offset within the pixel.
  // In a 16-bit C3s4 image, sample 2 of pixel 1 starts at byte (1 * 4 + 2) * 2 = 12 of its row.
  uint8_t* Sample(const Shape& s, int32_t x, int32_t y, int32_t c) {
    const int32_t plane = s.planar != 0 ? c : 0;
    const int32_t k = s.planar != 0 ? 0 : c;
    return ptrs[plane] + static_cast<ptrdiff_t>(y) * step +
           (static_cast<ptrdiff_t>(x) * stride + k) * bytes;
  }
  // Planar drivers take an array of plane pointers, packed ones the pixel pointer itself. The
  // array lives in this object, which must therefore outlast the driver call.
  void* Arg(const Shape& s) { return s.planar != 0 ? static_cast<void*>(ptrs.data()) : ptrs[0]; }
};

struct Outcome {
  ResizeStatus status;
  Image out;
  bool sentinelsKept = true;  // the fourth samples of a stride-4 C3 image
  bool untouched = true;      // no destination byte written at all
};

// Lays img out in the given shape, runs one build over the whole image and turns the result back
// into doubles. dst is the size of the buffer handed over and may exceed what the factors yield;
// the result's size comes from the plan, not from dst.
Outcome RunDriver(int32_t level, int32_t type, const Shape& s, const Image& img, double fx,
                  double fy, ImageSize dst, size_t lead = 0) {
  Planes src(s, type, img.w, img.h);
  for (int32_t y = 0; y < img.h; ++y)
    for (int32_t x = 0; x < img.w; ++x)
      for (int32_t c = 0; c < s.used; ++c) Put(type, src.Sample(s, x, y, c), img.at(x, y, c));
  // The unused fourth source sample is 77 rather than 0, so that a build which mixed it into a sum
  // would change the result.
  if (s.channels == 4 && s.used == 3) {
    for (int32_t y = 0; y < img.h; ++y)
      for (int32_t x = 0; x < img.w; ++x) Put(type, src.Sample(s, x, y, 3), 77.0);
  }
  Planes out(s, type, dst.width, dst.height, lead);
  Outcome r;
  std::vector<void*> srcPtrs(src.ptrs.begin(), src.ptrs.end());
  r.status = kDrivers[level](s.planar != 0 ? static_cast<void*>(srcPtrs.data()) : src.ptrs[0],
                             {img.w, img.h}, src.step, {0, 0, img.w, img.h}, out.Arg(s), out.step,
                             dst, fx, fy, s.channels, s.used, type, s.planar);
  // This covers all planes and the lead bytes too, and it must look at the raw buffers because
  // r.out holds only the settled size.
  for (const auto& b : out.bufs)
    for (uint8_t v : b) r.untouched = r.untouched && v == kSentinel;
  // Only the settled size is read back.
  SuperSamplePlan plan{};
  // The driver reports no size, so the same arguments go through the planner to learn it. If
  // planning fails, both sizes become 0 and r.out stays empty, which keeps the loops below away
  // from unwritten samples.
  if (SuperSamplePlanCall(src.ptrs[0], {img.w, img.h}, {0, 0, img.w, img.h}, src.step, out.ptrs[0],
                          dst, fx, fy, s.channels, s.used, type, s.planar, &plan) != kResizeOk) {
    plan.dw = plan.dh = 0;
  }
  r.out = Image(plan.dw, plan.dh, s.used);
  for (int32_t y = 0; y < plan.dh; ++y)
    for (int32_t x = 0; x < plan.dw; ++x) {
      for (int32_t c = 0; c < s.used; ++c) r.out.at(x, y, c) = Get(type, out.Sample(s, x, y, c));
      // Every byte of the fourth sample is compared, so a partial write to a 16-bit or float
      // sample is noticed as well.
      if (s.channels == 4 && s.used == 3) {
        const uint8_t* p = out.Sample(s, x, y, 3);
        for (int32_t b = 0; b < out.bytes; ++b)
          r.sentinelsKept = r.sentinelsKept && p[b] == kSentinel;
      }
    }
  return r;
}

// Float images also get whole numbers from 0 to 255. Tests that need inexact sums must scale them,
// as EqualitiesBetweenBuilds does.
Image Random(std::mt19937& rng, int32_t type, int32_t w, int32_t h, int32_t n) {
  Image img(w, h, n);
  std::uniform_int_distribution<int32_t> d(0, type == 1 ? 65535 : 255);
  for (double& v : img.v) v = d(rng);
  return img;
}

// The mean of every window in double precision, from the same walk rule:
// shares of 1e-7 or less are left out, a shared pixel is always stepped past.
std::vector<std::vector<std::pair<int32_t, double>>> Windows(int32_t len, double ratio,
                                                             int32_t out) {
  // Each entry is a source index and its weight. With ratio 2.5, window 0 is {0: 1, 1: 1, 2: 0.5},
  // window 1 is {2: 0.5, 3: 1, 4: 1} and window 2 starts afresh at pixel 5 with {5: 1, 6: 1, 7:
  // 0.5}.
  std::vector<std::vector<std::pair<int32_t, double>>> ws(out);
  const double whole = std::floor(ratio);
  const bool frac = ratio != whole;
  double carry = 0.0;
  int32_t next = 0;
  for (int32_t j = 0; j < out; ++j) {
    auto& w = ws[j];
    auto add = [&](int32_t i, double wt) {
      // Pixels past the end are left out instead of clamped. AreaMean then divides by the weight
      // that was really collected, so a window hanging over the edge is still a true mean.
      if (i < len) w.push_back({i, wt});
    };
    // A whole ratio never shares a pixel, so all its windows take this branch. With a fractional
    // ratio only the first one does, as it has no pixel left over from a window before it.
    if (!frac || j == 0) {
      for (int32_t k = 0; k < whole; ++k) add(next++, 1.0);
      if (frac && ratio - whole > 1e-7) add(next, ratio - whole);
      carry = ratio - whole;
      continue;
    }
    // rem is the rest of the pixel the previous window ended in, and r is what the window still
    // needs after it. Adding 1e-7 before the floor lets an r a hair under a whole number count as
    // whole; without it 92.99999999999999 would give 92 full pixels and a share of nearly 1.
    const double rem = 1.0 - carry, r = ratio - rem, n = std::floor(r + 1e-7);
    if (rem > 1e-7) add(next, rem);
    // The step is taken even when rem was too small to add. Otherwise the next full pixel would be
    // the one the previous window had already used up.
    ++next;
    for (int32_t k = 0; k < n; ++k) add(next++, 1.0);
    carry = r - n;
    if (carry > 1e-7) add(next, carry);
  }
  return ws;
}

// The reference for the builds: weights are products of a row share and a column share, and the
// sum is divided by the total weight without rounding to the sample type. Tolerances in the
// callers must allow for that rounding.
Image AreaMean(const Image& img, double fx, double fy, int32_t dw, int32_t dh) {
  const auto wx = Windows(img.w, 1.0 / fx, dw), wy = Windows(img.h, 1.0 / fy, dh);
  Image out(dw, dh, img.n);
  for (int32_t y = 0; y < dh; ++y)
    for (int32_t x = 0; x < dw; ++x)
      for (int32_t c = 0; c < img.n; ++c) {
        double sum = 0.0, weight = 0.0;
        for (auto [r, a] : wy[y])
          for (auto [k, b] : wx[x]) sum += img.at(k, r, c) * a * b, weight += a * b;
        out.at(x, y, c) = sum / weight;
      }
  return out;
}

// ------------------------------------------------- level x type x layout

struct Param {
  int32_t level, type;
  Shape shape;
};
// All combinations give 4 * 3 * 6 = 72 parameters, the planar ones 4 * 3 * 2 = 24.
std::vector<Param> AllParams(bool planarOnly = false) {
  std::vector<Param> ps;
  for (int32_t level = 0; level < 4; ++level)
    for (int32_t type = 0; type < 3; ++type)
      for (const Shape& s : kShapes) {
        if (!planarOnly || s.planar != 0) ps.push_back({level, type, s});
      }
  return ps;
}

class SuperSampleTypesTest : public CLevelFixture<::testing::TestWithParam<Param>> {
 protected:
  int32_t level() const { return GetParam().level; }
  int32_t type() const { return GetParam().type; }
  const Shape& shape() const { return GetParam().shape; }
  // Wraps RunDriver with the current parameter so that each call also checks the fourth samples.
  // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value.
  Outcome Go(const Image& img, double fx, double fy, ImageSize dst, size_t lead = 0) {
    Outcome r = RunDriver(level(), type(), shape(), img, fx, fy, dst, lead);
    EXPECT_TRUE(r.sentinelsKept) << "a stride-4 destination's fourth sample was written";
    return r;
  }
};

TEST_P(SuperSampleTypesTest, ConstantImagesStayConstant) {
  const double values[3][2] = {{255, 7}, {65535, 1000}, {1.0, 0.3}};
  // Whole, half and quarter ratios keep float sums exact.
  const double factors[][2] = {{0.5, 0.5}, {0.25, 1.0}, {1.0 / 1.5, 0.8}, {0.4, 1.0 / 1.5}};
  for (double value : values[type()])
    for (const auto& f : factors) {
      Image img(15, 11, shape().used, value);
      const Outcome r = Go(img, f[0], f[1], {15, 11});
      ASSERT_EQ(r.status, kResizeOk);
      // The stored sample has been through float, so 0.3 must be compared as the double value of
      // 0.3f. For the integer values the cast changes nothing, since 65535 is exact in float.
      for (double v : r.out.v)
        ASSERT_EQ(v, static_cast<double>(static_cast<float>(value)))
            << value << " at " << f[0] << ", " << f[1];
    }
}

TEST_P(SuperSampleTypesTest, TwoByTwoMeansRoundHalfUp) {
  struct Case {
    int32_t type;
    double px[4], want;
  };
  // The means before rounding are 2.5, 1.5, 1.25, 1000.5, 65534.75 and 1.5. The first case matters
  // most: rounding half to even would give 2, not 3. Float results are not rounded to whole
  // numbers.
  const Case cases[] = {{0, {1, 2, 3, 4}, 3},
                        {0, {1, 1, 2, 2}, 2},
                        {0, {1, 1, 1, 2}, 1},
                        {1, {1000, 1000, 1001, 1001}, 1001},
                        {1, {65535, 65535, 65535, 65534}, 65535},
                        {2, {1.0, 2.0, 1.0, 2.0}, 1.5}};
  for (const Case& c : cases) {
    if (c.type != type()) continue;
    Image img(2, 2, shape().used);
    for (int32_t i = 0; i < 4; ++i)
      for (int32_t k = 0; k < img.n; ++k) img.at(i % 2, i / 2, k) = c.px[i];
    const Outcome r = Go(img, 0.5, 0.5, {1, 1});
    ASSERT_EQ(r.status, kResizeOk);
    for (double v : r.out.v) EXPECT_EQ(v, c.want) << c.px[0] << " " << c.px[3];
  }
}

// Ratios 1.5 and 2.5 along x: windows share half pixels (a trailing share of
// 0 is not taken). Checked on an image of column indices times 8.
TEST_P(SuperSampleTypesTest, WindowsOfRatiosOneAndAHalfAndTwoAndAHalf) {
  struct Case {
    double fx;
    int32_t dw;
    std::vector<double> want;  // in column units
  };
  // Ratio 1.5 reads columns 0 to 5 and ratio 2.5 columns 0 to 9, so four windows stay within the
  // 10 columns.
  const Case cases[] = {
      {1.0 / 1.5,
       4,
       {(0 + 0.5 * 1) / 1.5, (0.5 * 1 + 2) / 1.5, (3 + 0.5 * 4) / 1.5, (0.5 * 4 + 5) / 1.5}},
      {0.4,
       4,
       {(0 + 1 + 0.5 * 2) / 2.5, (0.5 * 2 + 3 + 4) / 2.5, (5 + 6 + 0.5 * 7) / 2.5,
        (0.5 * 7 + 8 + 9) / 2.5}},
  };
  for (const Case& c : cases) {
    Image img(10, 2, shape().used);
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 10; ++x)
        for (int32_t k = 0; k < img.n; ++k) img.at(x, y, k) = 24.0 * x + k;
    const Outcome r = Go(img, c.fx, 1.0, {c.dw, 2});
    ASSERT_EQ(r.status, kResizeOk);
    for (int32_t x = 0; x < c.dw; ++x)
      for (int32_t k = 0; k < img.n; ++k) {
        const double want = 24.0 * c.want[x] + k;
        if (type() == 2) {
          EXPECT_NEAR(r.out.at(x, 1, k), want, 1e-5 * want + 1e-6) << c.fx << " window " << x;
        } else {
          EXPECT_EQ(r.out.at(x, 1, k), std::floor(want + 0.5)) << c.fx << " window " << x;
        }
      }
  }
}

// 1/(1/93) lies a hair below 93 and 1/(1/49) a hair above 49. Stepping past
// a shared pixel whose share is dropped keeps every window on its own
// pixels: 186 -> 2 covers 0-92 and 93-185 (element 92 was once counted twice
// and 185 never), and 49 -> 1 stays inside the 49 pixels (the buffers are
// exact, so a read past them fails under ASan).
TEST_P(SuperSampleTypesTest, RatiosAHairOffWholeStepPastSharedPixels) {
  const double hi = type() == 1 ? 60000 : type() == 2 ? 0.75 : 200;
  // Columns 0 to 92 stay 0 and the rest are hi, so one misplaced pixel shows: if window 1 took
  // column 92 in place of column 185, an 8-bit mean would drop to 200 * 92 / 93, about 198.
  Image halves(186, 3, shape().used);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 93; x < 186; ++x)
      for (int32_t k = 0; k < halves.n; ++k) halves.at(x, y, k) = hi;
  // The same x walk runs once with a whole and once with a fractional y ratio, because the
  // fractional one takes a different kernel mode.
  for (double fy : {1.0, 1.0 / 1.5}) {
    const Outcome r = Go(halves, 1.0 / 93, fy, {2, 2});
    ASSERT_EQ(r.status, kResizeOk);
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t k = 0; k < halves.n; ++k) {
        EXPECT_EQ(r.out.at(0, y, k), 0.0) << fy;
        // A tolerance of 0 makes this an exact comparison for the integer types.
        EXPECT_NEAR(r.out.at(1, y, k), hi, type() == 2 ? 1e-6 : 0.0) << fy;
      }
  }
  // The same step pattern turned by 90 degrees, so the row walk is held to the rule as well as the
  // column walk.
  Image tall(7, 93 * 2, shape().used);
  for (int32_t y = 93; y < 186; ++y)
    for (int32_t x = 0; x < 7; ++x)
      for (int32_t k = 0; k < tall.n; ++k) tall.at(x, y, k) = hi;
  const Outcome t = Go(tall, 1.0, 1.0 / 93, {7, 2});
  ASSERT_EQ(t.status, kResizeOk);
  EXPECT_EQ(t.out.at(3, 0, 0), 0.0);
  EXPECT_NEAR(t.out.at(3, 1, 0), hi, type() == 2 ? 1e-6 : 0.0);

  const double v = type() == 2 ? 0.5 : 99;
  // Height 1 limits the output to one row, so 1/7 averages only the first rows of the 49 while x
  // still spans the full width.
  for (double fy : {1.0 / 49, 1.0 / 7}) {
    const Outcome r = Go(Image(49, 49, shape().used, v), 1.0 / 49, fy, {1, 1});
    ASSERT_EQ(r.status, kResizeOk);
    for (double o : r.out.v) EXPECT_NEAR(o, v, type() == 2 ? 1e-6 : 0.0) << fy;
  }
  // A size raised to 1 from 0.5: the single window reaches past the region
  // and is averaged over what it covers.
  const Outcome raised = Go(Image(3, 3, shape().used, v), 1.0 / 6, 1.0 / 5.5, {1, 1});
  ASSERT_EQ(raised.status, kResizeOk);
  for (double o : raised.out.v) EXPECT_NEAR(o, v, type() == 2 ? 1e-6 : 0.0);
}

TEST_P(SuperSampleTypesTest, MatchesADoublePrecisionAreaMean) {
  std::mt19937 rng(7 + type());
  // The pairs cover both ratios whole, only y fractional, only x fractional and both fractional,
  // so every kernel mode meets random data.
  const double factors[][2] = {{0.5, 0.25}, {0.5, 0.3}, {0.3, 0.5}, {0.3, 0.37}, {1.0 / 13, 0.1}};
  for (const auto& f : factors) {
    const Image img = Random(rng, type(), 41, 29, shape().used);
    // The 1e-7 keeps a product that lands just under a whole number from losing a pixel; 41 * 0.3
    // = 12.3 gives 12 columns. The size must match the planned one, since both images are compared
    // by flat index.
    const int32_t dw = static_cast<int32_t>(41 * f[0] + 1e-7);
    const int32_t dh = static_cast<int32_t>(29 * f[1] + 1e-7);
    const Outcome r = Go(img, f[0], f[1], {dw, dh});
    ASSERT_EQ(r.status, kResizeOk);
    const Image want = AreaMean(img, f[0], f[1], dw, dh);
    for (size_t i = 0; i < want.v.size(); ++i) {
      if (type() == 2) {
        ASSERT_NEAR(r.out.v[i], want.v[i], 1e-6 * want.v[i] + 1e-6) << f[0] << ", " << f[1];
      } else {
        // Half a unit comes from rounding to the sample type, as want is not rounded; the rest
        // leaves room for float arithmetic in the builds.
        ASSERT_NEAR(r.out.v[i], want.v[i], 1.0) << f[0] << ", " << f[1] << " at " << i;
      }
    }
  }
}

// Planar shapes only.
class SuperSamplePlanarTest : public SuperSampleTypesTest {};

TEST_P(SuperSamplePlanarTest, PlanarEqualsOneChannelPerPlane) {
  std::mt19937 rng(3);
  const Image img = Random(rng, type(), 23, 17, shape().used);
  // One pair has whole ratios and the other fractional ones, so both ways of walking the windows
  // are compared plane by plane.
  for (const auto& f : {std::pair{0.5, 0.5}, std::pair{0.3, 0.41}}) {
    const Outcome r = Go(img, f.first, f.second, {23, 17});
    ASSERT_EQ(r.status, kResizeOk);
    for (int32_t k = 0; k < img.n; ++k) {
      Image plane(img.w, img.h, 1);
      for (int32_t y = 0; y < img.h; ++y)
        for (int32_t x = 0; x < img.w; ++x) plane.at(x, y, 0) = img.at(x, y, k);
      // Each plane goes through the same level as a packed one-channel image, and the samples must
      // be identical, float ones included.
      const Outcome one =
          RunDriver(level(), type(), kShapes[0], plane, f.first, f.second, {23, 17});
      ASSERT_EQ(one.out.w, r.out.w);
      for (int32_t y = 0; y < r.out.h; ++y)
        for (int32_t x = 0; x < r.out.w; ++x)
          ASSERT_EQ(r.out.at(x, y, k), one.out.at(x, y, 0)) << "plane " << k;
    }
  }
}

// A destination height of 0 and a failed allocation write nothing.
TEST_P(SuperSampleTypesTest, NothingWrittenWithoutWork) {
  const Image img(8, 8, shape().used, 1.0);
  AlignedAllocFailAt(1);
  const Outcome failed = Go(img, 0.5, 0.3, {4, 4});
  // The setting outlives the call, so it is put back to 0 before any check runs; otherwise the
  // later run could fail for want of memory rather than for its height.
  AlignedAllocFailAt(0);
  EXPECT_EQ(failed.status, kResizeNoMemory);
  // Planar images go on with the later planes and report the failure.
  if (shape().planar == 0) {
    EXPECT_TRUE(failed.untouched);
  }
  const Outcome none = Go(img, 0.5, 0.5, {4, 0});
  // Only a failure is required here; which status reports a height of 0 is left open.
  EXPECT_NE(none.status, kResizeOk);
  EXPECT_TRUE(none.untouched);
}

// GoogleTest needs unique names made of letters, digits and underscores. Level 2, 16-bit, C3s4
// becomes L2_u16_C3s4.
std::string ParamName(const ::testing::TestParamInfo<Param>& i) {
  static const char* const kTypes[] = {"u8", "u16", "f32"};
  return "L" + std::to_string(i.param.level) + "_" + kTypes[i.param.type] + "_" +
         i.param.shape.name;
}
INSTANTIATE_TEST_SUITE_P(All, SuperSampleTypesTest, ::testing::ValuesIn(AllParams()), ParamName);
// The planar suite runs only its own TEST_P; deriving from SuperSampleTypesTest shares the helpers
// but does not repeat the base suite's tests.
INSTANTIATE_TEST_SUITE_P(All, SuperSamplePlanarTest, ::testing::ValuesIn(AllParams(true)),
                         ParamName);

// ------------------------------------------------------- direct kernels

using F32Kernel = ResizeStatus (*)(const float*, float*, int32_t, int32_t, int32_t, int32_t,
                                   int32_t, int32_t, double, double, double, int32_t);
// Arguments after the pointers are source and destination step in bytes, source width, destination
// width and height, source height, x and y ratio, the factor applied to each sum, and the mode.
// The factor is not derived from the ratios, so a test can pass 1.0 to see raw sums.
const F32Kernel kF32C1[4] = {SuperSampleF32C1, SuperSampleF32C1_Sse, SuperSampleF32C1_Sse2,
                             SuperSampleF32C1_Sse3};
const F32Kernel kF32C4[4] = {SuperSampleF32C4, SuperSampleF32C4_Sse, SuperSampleF32C4_Sse2,
                             SuperSampleF32C4_Sse3};

using SuperSampleKernelTest = CLevelFixture<>;

// A float destination row placed `lead` bytes past a 16-byte boundary.
struct FloatRow {
  std::vector<float> store;
  float* p;
  // Eight spare floats make room for the rounding up and the lead. lead must be a multiple of 4 to
  // keep p aligned for float.
  FloatRow(size_t n, size_t lead) : store(n + 8, -1.0f) {
    auto a = reinterpret_cast<uintptr_t>(store.data());
    p = reinterpret_cast<float*>(((a + 15) & ~uintptr_t{15}) + lead);
  }
};

TEST_F(SuperSampleKernelTest, ModeZeroRowSumsOfFloatColumns) {
  // y ratio 3, each column {2^24, 1, 1}: float rows give 2^24, the last W mod
  // 16 columns of levels 2 and 3 sum in double and give 2^24 + 2.
  const int32_t W = 20;
  std::vector<float> src(3 * W);
  // Float has 24 significant bits, so 2^24 + 1 rounds back to 2^24 and a second 1 is lost the same
  // way. A double keeps both, and 2^24 + 2 is again exact in float.
  for (int32_t x = 0; x < W; ++x) src[x] = 16777216.0f, src[W + x] = 1, src[2 * W + x] = 1;
  for (int32_t level = 0; level < 4; ++level) {
    FloatRow out(W, 4);
    ASSERT_EQ(kF32C1[level](src.data(), out.p, W * 4, W * 4, W, W, 1, 3, 1.0, 3.0, 1.0, 0),
              kResizeOk);
    for (int32_t x = 0; x < W; ++x) {
      // The factor is 1.0, so the sums arrive undivided. Of 20 columns, 0 to 15 form one vector
      // step and 16 to 19 are the tail.
      const float want = level >= 2 && x >= 16 ? 16777218.0f : 16777216.0f;
      EXPECT_EQ(out.p[x], want) << "level " << level << " column " << x;
    }
  }
}

TEST_F(SuperSampleKernelTest, LanesOfLongRunsCombineInTheLevelsOrder) {
  // x ratio 12: {2^24, 1, 0, 1, 0 x 8}. Level 3 adds 2^24 + 1 first (which
  // rounds back to 2^24); levels 1 and 2 and the double sum keep 2^24 + 2.
  std::vector<float> src(12, 0.0f);
  // The ones sit in lanes 1 and 3 of the first vector. Adding neighbours gives (2^24 + 1) + (0 +
  // 1), which loses both; adding lanes 1 and 3 to each other first gives 2, which survives.
  src[0] = 16777216.0f, src[1] = 1, src[3] = 1;
  for (int32_t level = 0; level < 4; ++level) {
    float out = 0;
    ASSERT_EQ(kF32C1[level](src.data(), &out, 48, 4, 12, 1, 1, 1, 12.0, 1.0, 1.0, 0), kResizeOk);
    EXPECT_EQ(out, level == 3 ? 16777216.0f : 16777218.0f) << "level " << level;
  }
}

TEST_F(SuperSampleKernelTest, OutputFormFollowsTheDestinationAddress) {
  // x ratio 10 (area 0.1), windows summing to 13: scalar 13 * 0.1 in double
  // rounds to 1.2999999523162842, vector 13 * float(0.1) to 1.3000000715255737.
  const int32_t DW = 20, W = 200;
  std::vector<float> src(W, 1.3f);
  for (int32_t j = 0; j < DW; ++j) {
    // Each window holds 4, 4, 4, 1 and six zeros. All partial sums are small whole numbers, so
    // only the final multiplication can tell the two forms apart.
    for (int32_t k = 0; k < 10; ++k) src[j * 10 + k] = k < 3 ? 4.0f : k < 4 ? 1.0f : 0.0f;
  }
  const float scalar = 1.2999999523162842f, vector = 1.3000000715255737f;
  ASSERT_NE(scalar, vector);
  for (int32_t level = 0; level < 4; ++level) {
    FloatRow out(DW, 4);
    ASSERT_EQ(kF32C1[level](src.data(), out.p, W * 4, DW * 4, W, DW, 1, 1, 10.0, 1.0, 0.1, 0),
              kResizeOk);
    for (int32_t j = 0; j < DW; ++j) {
      // The row starts 4 bytes past a boundary, so 3 floats are done singly to reach the next one.
      // The remaining 17 make four vectors, columns 3 to 18, and leave column 19 to the scalar
      // form.
      const bool vec = level > 0 && j >= 3 && j <= 18;
      EXPECT_EQ(out.p[j], vec ? vector : scalar) << "level " << level << " column " << j;
    }
  }
}

TEST_F(SuperSampleKernelTest, WeightedRowAddsTakeTheVectorFormInWholeSteps) {
  // W 20, y ratio 1.1: the second destination row starts with row 1 at share
  // 0.9 (not exact in float). Columns 0-15 multiply by float(0.9) in float,
  // 16-19 form the double product.
  const int32_t W = 20;
  std::vector<float> src(3 * W, 0.0f);
  const float s = static_cast<float>(9.0 / 7);
  for (int32_t x = 0; x < W; ++x) src[W + x] = s;
  // Spelled like the walk, which subtracts the carried share from 1. The result is one double step
  // below the literal 0.9, and the exact comparison needs the same bits.
  const double w0 = 1.0 - (1.1 - 1.0);
  const float vec = s * static_cast<float>(w0);
  const float sca = static_cast<float>(static_cast<double>(s) * w0);
  // If both forms rounded to one value, the test could not see which was used; this guards the
  // choice of 9/7 for s.
  ASSERT_NE(vec, sca);
  for (int32_t level = 1; level < 4; ++level) {
    std::vector<float> out(2 * W);
    ASSERT_EQ(kF32C1[level](src.data(), out.data(), W * 4, W * 4, W, W, 2, 3, 1.0, 1.1, 1.0, 1),
              kResizeOk);
    for (int32_t x = 0; x < W; ++x) {
      // Row 1 of the destination: share w0 of row 1, then 0.2 of row 2 (0).
      EXPECT_EQ(out[W + x], x < 16 ? vec : sca) << "level " << level << " column " << x;
    }
  }
}

TEST_F(SuperSampleKernelTest, FourChannelFloatSplitsAtTheDestinationAndOddWidth) {
  // Destination 8 bytes past a boundary: samples 0-1 scalar, then vector.
  const int32_t DW = 5, W = 50;
  std::vector<float> src(4 * W);
  for (int32_t i = 0; i < 4 * W; ++i)
    src[i] = (i / 4) % 10 < 3 ? 4.0f : (i / 4) % 10 < 4 ? 1.0f : 0.0f;
  for (int32_t level = 1; level < 4; ++level) {
    FloatRow out(4 * DW, 8);
    ASSERT_EQ(kF32C4[level](src.data(), out.p, W * 16, DW * 16, W, DW, 1, 1, 10.0, 1.0, 0.1, 0),
              kResizeOk);
    for (int32_t i = 0; i < 4 * DW; ++i) {
      // Two samples lead up to the boundary, 16 follow as four vectors, and samples 18 and 19 are
      // left for the scalar form.
      const bool vec = i >= 2 && i < 2 + 16;
      EXPECT_EQ(out.p[i], vec ? 1.3000000715255737f : 1.2999999523162842f)
          << "level " << level << " sample " << i;
    }
  }
  // Odd W = 3 in mode 1: the last pixel's weighted adds take double shares.
  std::vector<float> rows(4 * 3 * 3, 0.0f);
  // Only the middle of the three rows is non-zero, so output row 1 is that row times its share w0
  // and nothing else.
  for (int32_t i = 0; i < 12; ++i) rows[12 + i] = 1.1f;
  const double w0 = 1.0 - (1.1 - 1.0);
  const float vec = 1.1f * static_cast<float>(w0);
  const float sca2 = static_cast<float>(static_cast<double>(1.1f) * w0);
  for (int32_t level = 1; level < 4; ++level) {
    std::vector<float> out(2 * 12);
    ASSERT_EQ(kF32C4[level](rows.data(), out.data(), 48, 48, 3, 3, 2, 3, 1.0, 1.1, 1.0, 1),
              kResizeOk);
    for (int32_t i = 0; i < 12; ++i)
      EXPECT_EQ(out[12 + i], i < 8 ? vec : sca2) << "level " << level << " sample " << i;
  }
}

TEST_F(SuperSampleKernelTest, ModeOutsideRangeWritesNothing) {
  std::vector<float> src(16, 1.0f);
  for (int32_t level = 0; level < 4; ++level)
    for (int32_t mode : {-1, 4}) {
      std::vector<float> out(4, -5.0f);
      EXPECT_EQ(kF32C1[level](src.data(), out.data(), 16, 8, 4, 2, 2, 4, 2.0, 2.0, 0.25, mode),
                kResizeOk);
      for (float v : out) EXPECT_EQ(v, -5.0f);
    }
  uint16_t s16[16] = {}, d16[4] = {9, 9, 9, 9};
  // This kernel takes one more argument, 3, before the mode, which is 7 here and thus out of
  // range.
  EXPECT_EQ(SuperSampleU16C3_Sse2(s16, d16, 8, 8, 1, 1, 1, 2, 1.0, 1.0, 1.0, 3, 7), kResizeOk);
  for (uint16_t v : d16) EXPECT_EQ(v, 9);
  uint8_t s8[4] = {}, d8[1] = {9};
  EXPECT_EQ(SuperSampleU8C1(s8, d8, 2, 1, 2, 1, 0, 2, 2.0, 2.0, 0.25, 0), kResizeOk);
  EXPECT_EQ(d8[0], 9) << "destination height 0";
}

// ------------------------------------------------ cross-build equalities

TEST(SuperSampleBuildsTest, EqualitiesBetweenBuilds) {
  std::mt19937 rng(99);
  const double factors[][2] = {{0.5, 0.25}, {1.0 / 12, 0.5},    {0.5, 0.3},
                               {0.3, 0.37}, {1.0 / 13.5, 0.45}, {0.11, 1.0 / 3.3}};
  for (int32_t type = 0; type < 3; ++type)
    for (const Shape& s : kShapes)
      for (const auto& f : factors) {
        Image img = Random(rng, type, 97, 23, s.used);
        // Dividing by 7 makes the float sums inexact, so a different order of addition shows up in
        // the bits. Whole numbers would add up exactly in any order and hide it.
        if (type == 2)
          for (double& v : img.v) v = v / 7.0 + 0.001;
        const int32_t dw = static_cast<int32_t>(97 * f[0] + 1e-7);
        const int32_t dh = static_cast<int32_t>(23 * f[1] + 1e-7);
        Outcome r[4];
        for (int32_t level = 0; level < 4; ++level) {
          r[level] = RunDriver(level, type, s, img, f[0], f[1], {dw, dh});
          ASSERT_EQ(r[level].status, kResizeOk);
        }
        const double X = 1.0 / f[0], Y = 1.0 / f[1];
        const bool mode0 = X == std::trunc(X) && Y == std::trunc(Y);
        // Ratios 2, 3.33 and 9.09 count as short, 12 and 13.5 as long. One packed channel is
        // compared between levels 2 and 3 on short runs only, because level 3 combines the lanes
        // of long runs in another order.
        const bool shortRuns = X < 10;
        const std::string at = std::string(s.name) + " type " + std::to_string(type) + " " +
                               std::to_string(f[0]) + " " + std::to_string(f[1]);
        if (type != 2) {
          EXPECT_EQ(r[1].out.v, r[2].out.v) << "levels 1 and 2, " << at;
          // With whole ratios all weights are 1 and integer sums are exact, so the order of
          // addition cannot matter and all four builds must agree.
          if (mode0) {
            for (int32_t level = 1; level < 4; ++level)
              EXPECT_EQ(r[level].out.v, r[0].out.v) << "mode 0, level " << level << ", " << at;
          }
        }
        if (shortRuns || s.used != 1 || s.planar != 0) {
          if (s.used == 1 && s.planar == 0) {
            EXPECT_EQ(r[2].out.v, r[3].out.v) << "levels 2 and 3, " << at;
          }
        }
        if (type == 2 && s.used == 3 && s.planar == 0) {
          EXPECT_EQ(r[1].out.v, r[2].out.v) << "float C3, " << at;
          EXPECT_EQ(r[2].out.v, r[3].out.v) << "float C3, " << at;
        }
      }
}

// Integer C3 and C4 sum their samples alike: on the same three samples they
// agree at every level in every mode. (Float C4 takes vector forms that C3
// does not.)
TEST(SuperSampleBuildsTest, ThreeAndFourChannelsAgree) {
  std::mt19937 rng(5);
  const double factors[][2] = {{0.5, 0.25}, {0.5, 0.3}, {0.3, 0.5}, {0.3, 0.37}};
  for (int32_t type = 0; type < 2; ++type)
    for (const auto& f : factors)
      for (int32_t level = 0; level < 4; ++level) {
        const Image img4 = Random(rng, type, 31, 19, 4);
        Image img3(31, 19, 3);
        for (int32_t y = 0; y < 19; ++y)
          for (int32_t x = 0; x < 31; ++x)
            for (int32_t c = 0; c < 3; ++c) img3.at(x, y, c) = img4.at(x, y, c);
        // Shape 2 stores three samples at a pixel stride of 4, so both runs see the same memory
        // layout and differ only in whether the fourth sample takes part.
        const Outcome a = RunDriver(level, type, kShapes[2], img3, f[0], f[1], {31, 19});
        const Outcome b = RunDriver(level, type, kShapes[3], img4, f[0], f[1], {31, 19});
        ASSERT_EQ(a.status, kResizeOk);
        for (int32_t y = 0; y < a.out.h; ++y)
          for (int32_t x = 0; x < a.out.w; ++x)
            for (int32_t c = 0; c < 3; ++c)
              ASSERT_EQ(a.out.at(x, y, c), b.out.at(x, y, c)) << "level " << level;
      }
}

TEST(SuperSampleBuildsTest, FloatOneChannelLevelsOneAndTwoDifferInRowSumTailsOnly) {
  std::mt19937 rng(17);
  const int32_t W = 53;  // 53 mod 16 = 5 tail columns
  Image img(W, 6, 1);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  for (double& v : img.v) v = d(rng);
  for (const auto& f : {std::pair{1.0, 1.0 / 3}, std::pair{1.0 / 1.5, 1.0 / 1.5}}) {
    const Outcome a = RunDriver(1, 2, kShapes[0], img, f.first, f.second, {W, 2});
    const Outcome b = RunDriver(2, 2, kShapes[0], img, f.first, f.second, {W, 2});
    const bool mode0 = f.first == 1.0;
    const int32_t dw = a.out.w;
    for (int32_t y = 0; y < a.out.h; ++y)
      for (int32_t x = 0; x < dw; ++x) {
        // With a whole y ratio, columns 48 to 52 are summed in float by level 1 and in double by
        // level 2. They may differ but need not, so they are skipped rather than expected to be
        // unequal.
        if (!mode0 || x < 48) {
          EXPECT_EQ(a.out.at(x, y, 0), b.out.at(x, y, 0)) << x;
        }
      }
  }
}

// ------------------------------------------------------------- limits

TEST(SuperSampleLimitsTest, FullScaleSumsBeyond32Bits) {
  struct Case {
    const char* name;
    int32_t type, w, h;
    double fx, fy;
    const Shape* shape;
  };
  // 65537 * 65535 is exactly 2^32 - 1, so adding half the area for rounding would already overflow
  // an unsigned 32-bit sum. The 300 x 300 window reaches 5898150000, and 65538 rows pass 2^32 in a
  // single column.
  const Case cases[] = {
      {"u16 X*Y = 65537", 1, 65537, 1, 1.0 / 65537, 1.0, &kShapes[0]},
      {"u16 300 x 300 window", 1, 300, 300, 1.0 / 300, 1.0 / 300, &kShapes[0]},
      {"u16 256 x 256 windows", 1, 512, 256, 1.0 / 256, 1.0 / 256, &kShapes[3]},
      {"u16 column of 65538 rows", 1, 2, 65538, 0.5, 1.0 / 65538, &kShapes[0]},
      {"u16 C3 at 1/1000.3", 1, 1001, 1001, 1.0 / 1000.3, 1.0 / 1000.3, &kShapes[1]},
  };
  for (const Case& c : cases) {
    const double full = kMaxOf[c.type];
    for (int32_t level = 0; level < 4; ++level) {
      const Outcome r = RunDriver(level, c.type, *c.shape, Image(c.w, c.h, c.shape->used, full),
                                  c.fx, c.fy, {c.w, c.h});
      ASSERT_EQ(r.status, kResizeOk) << c.name;
      // The mean of a constant image is that constant, so a sum that wrapped or lost low bits
      // shows as any other value.
      for (double v : r.out.v) ASSERT_EQ(v, full) << c.name << " level " << level;
    }
  }
}

// 4096 x 8192 samples of 255 make a window sum of 255 * 2^25.
TEST(SuperSampleLimitsTest, EightBitWindowOfTwoToTheTwentyFivePixels) {
  using U8Kernel = ResizeStatus (*)(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t, double, double, double, int32_t);
  const U8Kernel kernels[4] = {SuperSampleU8C1, SuperSampleU8C1_Sse, SuperSampleU8C1_Sse2,
                               SuperSampleU8C1_Sse3};
  std::vector<uint8_t> src(size_t{4096} * 8192, 255);
  for (U8Kernel k : kernels) {
    uint8_t out = 0;
    // The sum is 8556380160, about twice what 32 bits hold. The factor is 2^-25, exact in double,
    // so scaling adds no error of its own and 255 must come out exactly.
    ASSERT_EQ(k(src.data(), &out, 4096, 1, 4096, 1, 1, 8192, 4096.0, 8192.0, 1.0 / 4096 / 8192, 0),
              kResizeOk);
    EXPECT_EQ(out, 255);
  }
}

}  // namespace
