// The front end: same-size copies at their steps, derived steps, the planar
// layout with unrounded plane widths, level codes and failures, all on
// exact-size buffers with sentinel bytes around what may be written.
#include "imaging/resize_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/aligned_scratch.h"
#include "imaging/resize.h"
#include "resize_test_image.h"

namespace {

// Fills destinations before a call, so a byte still holding it counts as not written.
constexpr uint8_t kSentinel = 0xE1;
constexpr uint8_t kPoison = 0x99;  // row padding of sources: never copied

using Bytes = std::vector<uint8_t>;

// The defaults describe a same-size 8 x 8 call. A step of 0 asks for a derived one: width times
// pixel size, rounded up to a multiple of 4, so five 3-byte pixels give 16.
struct Call {
  uint8_t color = 0, level = 1;
  int16_t w = 8, h = 8, sw = 8, sh = 8;
  int32_t srcStep = 0, dstStep = 0;
};

// Source bytes: a pattern in the pixels, kPoison in the padding of rows
// that are `step` apart (step 0: no padding).
Bytes Source(size_t bytes, int32_t rowBytes, int32_t step) {
  Bytes b(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    // Testing step first also keeps the modulo from dividing by zero. A source with a negative or
    // derived step gets the pattern in its padding too, not kPoison.
    const bool pad = step > 0 && static_cast<int32_t>(i % step) >= rowBytes;
    // The pattern itself reaches 0x99 at i = 58, so sources checked for stray kPoison by
    // ExpectRowsCopied must not be longer than 58 bytes.
    b[i] = pad ? kPoison : static_cast<uint8_t>(i * 7 + 3);
  }
  return b;
}

int32_t CallResizeImage(const Call& c, const Bytes& src, Bytes& dst, ptrdiff_t srcAt = 0,
                        ptrdiff_t dstAt = 0) {
  // The offsets let a bottom-up image start at its last row, with a negative step leading back to
  // the start of the buffer.
  return ResizeImage(c.color, c.level, reinterpret_cast<intptr_t>(src.data() + srcAt), c.w, c.h,
                     reinterpret_cast<intptr_t>(dst.data() + dstAt), c.sw, c.sh, c.srcStep,
                     c.dstStep);
}

// The destination a packed entry call writes, in a sentinel buffer.
Bytes Direct(int32_t bpp, const Bytes& src, const Call& c, int32_t srcStep, int32_t dstStep,
             int32_t code, size_t dstBytes) {
  // Starting from sentinels lets the result be compared with a front-end destination as a whole,
  // row padding included.
  Bytes d(dstBytes, kSentinel);
  auto* fn = bpp == 4 ? ResizeU8C4 : ResizeU8C3;
  EXPECT_EQ(fn(src.data(), {c.w, c.h}, srcStep, {0, 0, c.w, c.h}, d.data(), dstStep, {c.sw, c.sh},
               static_cast<double>(c.sw) / c.w, static_cast<double>(c.sh) / c.h, code),
            kResizeOk);
  return d;
}

// Rows of rowBytes copied at the two steps; every other byte untouched.
void ExpectRowsCopied(const Bytes& src, const Bytes& dst, int32_t rowBytes, int32_t rows,
                      ptrdiff_t srcAt, int32_t srcStep, ptrdiff_t dstAt, int32_t dstStep) {
  // The expected buffer starts as all sentinels, so the comparison below also catches bytes
  // written between rows or after the last one.
  Bytes want(dst.size(), kSentinel);
  for (int32_t r = 0; r < rows; ++r) {
    // With dstAt 16 and step -16, row 0 goes to offset 16 and row 1 to offset 0.
    const ptrdiff_t to = dstAt + static_cast<ptrdiff_t>(r) * dstStep;
    const ptrdiff_t from = srcAt + static_cast<ptrdiff_t>(r) * srcStep;
    // Checks the case's own offsets and sizes before copy_n uses them, since a wrong table entry
    // would otherwise run outside the vectors.
    ASSERT_TRUE(to >= 0 && to + rowBytes <= static_cast<ptrdiff_t>(want.size()) && from >= 0 &&
                from + rowBytes <= static_cast<ptrdiff_t>(src.size()))
        << "row " << r << " outside the buffers";
    std::copy_n(src.begin() + from, rowBytes, want.begin() + to);
  }
  EXPECT_EQ(dst, want);
  for (uint8_t v : dst) ASSERT_NE(v, kPoison);
}

struct EdgeCase {
  const char* name;
  Call call;
  size_t srcBytes, dstBytes;
  ptrdiff_t srcAt, dstAt;  // the images' first rows within the buffers
  // What ResizeImage returns: 1 for success, 0 for a refusal.
  int32_t result;
  // Runs after refused calls as well, to check what they left in the destination.
  std::function<void(const Bytes& src, const Bytes& dst)> check;
};

// The unused source parameter gives it the signature of EdgeCase::check.
void ExpectUntouched(const Bytes&, const Bytes& dst) {
  for (uint8_t v : dst) ASSERT_EQ(v, kSentinel);
}

std::vector<EdgeCase> EdgeCases() {
  std::vector<EdgeCase> v;
  {
    Call c{1, 4, 5, 3, 5, 3, 0, 0};  // level 4 is never consulted for a copy
    // The source ends with the last pixel of row 3, 16 * 2 + 15 = 47 bytes, while the destination
    // holds the full 48, whose last padding byte must stay a sentinel.
    v.push_back(
        {"same size, level 4, derived steps 16", c, 16 * 2 + 15, 16 * 3, 0, 0, 1,
         [](const Bytes& s, const Bytes& d) { ExpectRowsCopied(s, d, 15, 3, 0, 16, 0, 16); }});
  }
  {
    Call c{1, 1, 5, 3, 5, 3, 16, 20};
    v.push_back(
        {"same size, width 5 at step 16 into step 20", c, 16 * 2 + 15, 20 * 2 + 15, 0, 0, 1,
         [](const Bytes& s, const Bytes& d) { ExpectRowsCopied(s, d, 15, 3, 0, 16, 0, 20); }});
  }
  {
    // The source rows are read from offsets 36, 24, 12 and 0, so the copy comes out flipped.
    Call c{0, 1, 3, 4, 3, 4, -12, 0};  // bottom-up source; destination step derived: 12
    v.push_back(
        {"same size, negative step beside a derived one", c, 48, 48, 36, 0, 1,
         [](const Bytes& s, const Bytes& d) { ExpectRowsCopied(s, d, 12, 4, 36, -12, 0, 12); }});
  }
  {
    // Row 0 lands at offset 16 and row 1 at 0; the four bytes from 12 to 15 lie between them and
    // must keep their sentinels.
    Call c{0, 1, 3, 2, 3, 2, 0, -16};
    v.push_back(
        {"same size, destination bottom-up, source step derived", c, 24, 16 + 12, 0, 16, 1,
         [](const Bytes& s, const Bytes& d) { ExpectRowsCopied(s, d, 12, 2, 0, 12, 16, -16); }});
  }
  {
    Call c{2, 1, 5, 3, 5, 3, 0, 0};  // 15 + 2 * 2 * 1 = 19 bytes, not trunc(22.5)
    // The destination has the 22 bytes that 5 * 3 * 1.5 truncates to, so a copy of that length
    // would overwrite the last three sentinels.
    v.push_back({"same size planar 5 x 3 copies 19 bytes", c, 19, 22, 0, 0, 1,
                 [](const Bytes& s, const Bytes& d) {
                   for (int i = 0; i < 19; ++i) ASSERT_EQ(d[i], s[i]) << i;
                   for (int i = 19; i < 22; ++i) ASSERT_EQ(d[i], kSentinel) << i;
                 }});
  }
  // An unknown colour is refused for equal sizes too, so the copy must not come before the colour
  // check.
  for (bool same : {false, true}) {
    Call c{3, 1, 4, 4, static_cast<int16_t>(same ? 4 : 8), static_cast<int16_t>(same ? 4 : 8),
           0, 0};
    v.push_back({same ? "colour 3, same size" : "colour 3", c, 64, 256, 0, 0, 0, ExpectUntouched});
  }
  {
    // Planar images take no steps, because each plane's rows are its own width apart; a nonzero
    // one gives 0.
    Call c{2, 1, 16, 8, 32, 16, 0, 640};
    v.push_back(
        {"planar with a step given", c, 16 * 8 * 3 / 2, 32 * 16 * 3 / 2, 0, 0, 0, ExpectUntouched});
  }
  {
    Call c{2, 1, 1, 4, 2, 8, 0, 0};  // chroma planes 0 x 2: refused
    // The first plane is resized before the chroma planes are refused, so here a result of 0 comes
    // with 16 bytes already written. Byte i lies in destination row i / 2, which nearest takes
    // from source row i / 4.
    v.push_back(
        {"planar width 1", c, 4, 16 + 2 * 1 * 4, 0, 0, 0, [](const Bytes& s, const Bytes& d) {
           for (int i = 0; i < 16; ++i) ASSERT_EQ(d[i], s[i / 4]) << i;  // nearest
           for (size_t i = 16; i < d.size(); ++i) ASSERT_EQ(d[i], kSentinel) << i;
         }});
  }
  // Level 8 is refused as soon as one direction enlarges, even if the other shrinks; only 16 x 16
  // to 8 x 12 goes through.
  for (const auto& [w, h, sw, sh, result] :
       std::vector<std::tuple<int16_t, int16_t, int16_t, int16_t, int32_t>>{
           {16, 16, 20, 8, 0}, {16, 16, 8, 20, 0}, {16, 16, 20, 20, 0}, {16, 16, 8, 12, 1}}) {
    Call c{0, 8, w, h, sw, sh, 0, 0};
    v.push_back({result ? "level 8 shrinking" : "level 8 enlarging", c,
                 static_cast<size_t>(w) * h * 4, static_cast<size_t>(sw) * sh * 4, 0, 0, result,
                 // Structured bindings are captured by copy explicitly (C++17).
                 [c, result = result, w = w, sw = sw](const Bytes& s, const Bytes& d) {
                   if (result == 0) return ExpectUntouched(s, d);
                   EXPECT_EQ(d, Direct(4, s, c, w * 4, sw * 4, kResizeSuperSample, d.size()));
                 }});
  }
  // These levels have no method. Level 4 fails here although the equal-size case above succeeds
  // with it, because now a resize is really needed.
  for (uint8_t level : {0, 4, 5, 7}) {
    Call c{1, level, 10, 10, 12, 12, 0, 0};
    v.push_back({"refused level", c, 10 * 32, 12 * 36, 0, 0, 0, ExpectUntouched});
  }
  {
    Call c{0, 3, 3, 3, 7, 5, 0, 0};  // Lanczos-3 on 3 x 3 runs linear
    v.push_back({"3 x 3 at level 3 equals linear", c, 36, 7 * 5 * 4, 0, 0, 1,
                 [=](const Bytes& s, const Bytes& d) {
                   EXPECT_EQ(d, Direct(4, s, c, 12, 28, kResizeLinear, d.size()));
                 }});
  }
  {
    // The derived steps are 15 rounded up to 16 and 30 rounded up to 32. Both buffers stop at the
    // last pixel of the last row, without its padding.
    Call c{1, 1, 5, 4, 10, 8, 0, 0};
    v.push_back({"width 5, derived source step 16", c, 16 * 3 + 15, 32 * 7 + 30, 0, 0, 1,
                 [=](const Bytes& s, const Bytes& d) {
                   EXPECT_EQ(d, Direct(3, s, c, 16, 32, kResizeNearest, d.size()));
                 }});
  }
  {
    Call c{0, 1, 10, 10, 20, 20, 0, 0};
    v.push_back({"10 x 10 to 20 x 20 at steps 40 and 80", c, 400, 1600, 0, 0, 1,
                 [=](const Bytes& s, const Bytes& d) {
                   EXPECT_EQ(d, Direct(4, s, c, 40, 80, kResizeNearest, d.size()));
                 }});
  }
  for (uint8_t level : {2, 3, 16}) {
    // Destination rows are 13 * 4 = 52 bytes of pixels plus 8 of padding, while the source step is
    // still derived, as 36.
    Call c{0, level, 9, 11, 13, 7, 0, 52 + 8};  // only the destination step given
    // Levels 3 and 16 both select Lanczos-3.
    const int32_t code = level == 2 ? kResizeCubic : kResizeLanczos3;
    v.push_back({"only the destination step given", c, 9 * 11 * 4, 60 * 6 + 52, 0, 0, 1,
                 [=](const Bytes& s, const Bytes& d) {
                   EXPECT_EQ(d, Direct(4, s, c, 36, 60, code, d.size()));
                 }});
  }
  return v;
}

TEST(ResizeImageTest, EdgeCases) {
  for (const EdgeCase& e : EdgeCases()) {
    // Only used to tell pixels from padding in the source, which matters just for the cases with a
    // positive source step.
    const int32_t bpp = e.call.color == 0 ? 4 : e.call.color == 1 ? 3 : 1;
    const Bytes src = Source(e.srcBytes, e.call.w * bpp, e.call.srcStep);
    Bytes dst(e.dstBytes, kSentinel);
    EXPECT_EQ(CallResizeImage(e.call, src, dst, e.srcAt, e.dstAt), e.result) << e.name;
    SCOPED_TRACE(e.name);
    e.check(src, dst);
  }
}

// Null buffers and sizes below 1 are refused before anything is read, also
// where the sizes are equal and a copy would follow.
TEST(ResizeImageTest, NullBuffersAndSizesBelowOneGiveZero) {
  struct Case {
    const char* name;
    bool nullSrc, nullDst;
    int16_t w, h, sw, sh;
  };
  // The sizes below 1 include equal pairs, which would otherwise take the copy path, and the
  // lowest int16_t, whose negation does not fit that type.
  const Case cases[] = {
      {"null source", true, false, 4, 4, 4, 4},
      {"null destination", false, true, 4, 4, 8, 8},
      {"width 0 copied to 0", false, false, 0, 4, 0, 4},
      {"height -3 copied", false, false, 4, -3, 4, -3},
      {"width -32768", false, false, -32768, 4, 4, 4},
      {"scale width 0", false, false, 4, 4, 0, 4},
      {"scale height -1", false, false, 4, 4, 4, -1},
  };
  for (uint8_t color : {0, 1, 2}) {
    for (const Case& c : cases) {
      // 256 bytes hold the largest valid image among the cases, 8 x 8 at four bytes per pixel.
      Bytes src(256, 5), dst(256, kSentinel);
      EXPECT_EQ(
          ResizeImage(color, 1, c.nullSrc ? 0 : reinterpret_cast<intptr_t>(src.data()), c.w, c.h,
                      c.nullDst ? 0 : reinterpret_cast<intptr_t>(dst.data()), c.sw, c.sh, 0, 0),
          0)
          << c.name << ", colour " << int{color};
      ExpectUntouched(src, dst);
    }
  }
}

// Planes of any width: each plane's rows are its own width apart, and the
// three planes equal direct calls with those steps.
TEST(ResizeImageTest, PlanarPlanesAtTheirExactOffsets) {
  struct Case {
    int16_t w, h, sw, sh;
    uint8_t level;
  };
  const Case cases[] = {{10, 6, 14, 8, 1}, {10, 6, 14, 8, 2},  {16, 8, 32, 16, 2},
                        {22, 14, 9, 7, 3}, {20, 12, 10, 6, 8}, {7, 9, 12, 11, 16}};
  std::mt19937 rng(51);
  for (const Case& c : cases) {
    const size_t w = c.w, h = c.h, sw = c.sw, sh = c.sh;
    // Chroma sizes are halved and rounded down separately: 7 x 9 gives 63 + 2 * 3 * 4 = 87 bytes,
    // and its 12 x 11 destination 132 + 2 * 6 * 5 = 192.
    const size_t inBytes = w * h + 2 * (w / 2) * (h / 2);
    const size_t outBytes = sw * sh + 2 * (sw / 2) * (sh / 2);
    Bytes src(inBytes);
    for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
    Bytes dst(outBytes, kSentinel);  // exact size: ASan shows any write past it
    ASSERT_EQ(ResizeImage(2, c.level, reinterpret_cast<intptr_t>(src.data()), c.w, c.h,
                          reinterpret_cast<intptr_t>(dst.data()), c.sw, c.sh, 0, 0),
              1)
        << c.w << "x" << c.h;
    // Levels 1 to 3 are translated to method codes; 8 and 16 are handed to ResizeU8C1 as they are.
    const int32_t code = c.level == 1   ? int32_t{kResizeNearest}
                         : c.level == 2 ? int32_t{kResizeCubic}
                         : c.level == 3 ? int32_t{kResizeLanczos3}
                                        : int32_t{c.level};
    Bytes want(outBytes, kSentinel);
    struct Plane {
      size_t in, out;
      int32_t w, h, sw, sh;
    };
    const int32_t hw = c.w / 2, hh = c.h / 2, hsw = c.sw / 2, hsh = c.sh / 2;
    // For 10 x 6 to 14 x 8 the planes start at 0, 60 and 75 in the source and at 0, 112 and 140 in
    // the destination.
    const Plane planes[3] = {
        {0, 0, c.w, c.h, c.sw, c.sh},
        {w * h, sw * sh, hw, hh, hsw, hsh},
        {w * h + (w / 2) * (h / 2), sw * sh + (sw / 2) * (sh / 2), hw, hh, hsw, hsh}};
    for (const Plane& p : planes) {
      // The factors come from each plane's own rounded sizes. From width 7 to 12 the first plane
      // scales by about 1.714, but the chroma planes by 6 / 3 = 2.
      ASSERT_EQ(ResizeU8C1(src.data() + p.in, {p.w, p.h}, p.w, {0, 0, p.w, p.h},
                           want.data() + p.out, p.sw, {p.sw, p.sh}, static_cast<double>(p.sw) / p.w,
                           static_cast<double>(p.sh) / p.h, code),
                kResizeOk);
    }
    EXPECT_EQ(dst, want) << c.w << "x" << c.h << " to " << c.sw << "x" << c.sh;
  }
}

// A distinct constant per plane makes a wrong offset visible as a neighbour's value, and a flat
// image must come through the filters unchanged.
TEST(ResizeImageTest, ConstantPlanesStayConstant) {
  const int16_t w = 10, h = 6, sw = 14, sh = 8;
  Bytes src(w * h + 2 * 5 * 3);
  std::fill(src.begin(), src.begin() + w * h, 50);
  std::fill(src.begin() + w * h, src.begin() + w * h + 15, 100);
  std::fill(src.begin() + w * h + 15, src.end(), 200);
  for (uint8_t level : {1, 2, 3}) {
    Bytes dst(sw * sh + 2 * 7 * 4, kSentinel);
    ASSERT_EQ(ResizeImage(2, level, reinterpret_cast<intptr_t>(src.data()), w, h,
                          reinterpret_cast<intptr_t>(dst.data()), sw, sh, 0, 0),
              1);
    for (size_t i = 0; i < dst.size(); ++i) {
      // The first plane ends at 14 * 8 = 112 and each chroma plane adds 7 * 4 = 28 bytes.
      const uint8_t want = i < 112 ? 50 : i < 112 + 28 ? 100 : 200;
      ASSERT_EQ(dst[i], want) << "level " << int{level} << " byte " << i;
    }
  }
}

class ResizeImageMemoryTest : public ::testing::Test {
 protected:
  // The failure setting outlives a single test, so it is cleared here, also when an ASSERT has
  // left the test early.
  void TearDown() override { AlignedAllocFailAt(0); }
};

// Any scratch failure turns into 0 with the packed destination untouched.
TEST_F(ResizeImageMemoryTest, ScratchFailureGivesZero) {
  // The image shrinks both ways, 16 x 12 to 10 x 8, so that level 8 is accepted too.
  for (uint8_t level : {1, 2, 3, 8}) {
    const Bytes src = Source(16 * 12 * 3, 48, 0);
    Bytes dst(32 * 7 + 30, kSentinel);  // rows of 30 bytes at the derived step 32
    auto run = [&] {
      return ResizeImage(1, level, reinterpret_cast<intptr_t>(src.data()), 16, 12,
                         reinterpret_cast<intptr_t>(dst.data()), 10, 8, 0, 0);
    };
    // The first run lets every allocation succeed and yields the number of requests; the loop then
    // fails them one at a time, counting from 1.
    AlignedAllocFailAt(0);
    ASSERT_EQ(run(), 1);
    const int32_t requests = AlignedAllocRequests();
    // With no requests the loop below would check nothing and still pass.
    ASSERT_GT(requests, 0);
    for (int32_t nth = 1; nth <= requests; ++nth) {
      // The successful run has written pixels here, so the sentinels are restored before each
      // failing run.
      dst.assign(dst.size(), kSentinel);
      AlignedAllocFailAt(nth);
      EXPECT_EQ(run(), 0) << "level " << int{level} << " request " << nth;
      // Holds only if all scratch is obtained before the first destination byte is written; an
      // allocation moved after that point would fail here.
      ExpectUntouched(src, dst);
    }
  }
}

}  // namespace
