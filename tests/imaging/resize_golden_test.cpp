// Digests of what every build writes for a table of resizes: sizes that
// enlarge, shrink and mix, rows wider than any block or tile of the kernels,
// regions cut by the image's edge, padded and bottom-up rows, destination
// rows off 16-byte alignment, and the 16-bit and float supersampling of
// every layout. The digests were recorded before the kernels were made
// faster; one changed byte or float bit anywhere in a destination buffer,
// its sentinels included, changes them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/cpu/level_builds.h"
#include "level_fixture.h"

namespace {

using ResizeGoldenTest = CLevelFixture<>;

// Destinations are filled with this before a resize, so a byte the resize leaves alone, such as
// row padding, enters the digest as 0xEE.
constexpr uint8_t kSentinel = 0xEE;

// FNV-1a, 64 bits.
struct CDigest {
  // Every recorded digest grows from this starting value, so changing it or the multiplier below
  // invalidates all the tables in this file.
  uint64_t h = 1469598103934665603ull;
  // Order matters: a byte is XORed in, then the state is multiplied and wraps modulo 2^64, so the
  // same bytes in another sequence give another digest.
  void Add(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  // Feeds the value's four bytes in the machine's own byte order.
  void Add(int32_t v) { Add(&v, sizeof v); }
};

// A buffer whose first row starts `lead` bytes past a 32-byte boundary.
struct CBuffer {
  // Owns the storage that base points into. A move carries the heap block along and base stays
  // valid, as when a vector of CBuffer grows; a copy's base would still point into the source's
  // block.
  std::vector<uint8_t> raw;
  uint8_t* base = nullptr;
  // Length of the image part only; the slack around it, kept for alignment, is not digested.
  size_t bytes = 0;
  // Aligning skips at most 31 bytes, so the 64 spare bytes leave at least 33 behind the image
  // part.
  CBuffer(size_t n, size_t lead, uint8_t fill) : raw(n + 64 + lead, fill), bytes(n) {
    const auto a = reinterpret_cast<uintptr_t>(raw.data());
    // The outer modulo turns a skip of 32 into 0 when the address is already on a boundary; an
    // address 20 bytes past one skips 12.
    base = raw.data() + (32 - a % 32) % 32 + lead;
  }
};

// Each level's digest against the recorded one.
template <class Digest>
void ExpectDigests(const uint64_t (&recorded)[4], const std::string& what, Digest digestOf) {
  // The level both indexes the recorded array and goes to digestOf, which must run that same
  // level's code.
  for (int32_t level = 0; level < 4; ++level) {
    const uint64_t got = digestOf(level);
    // A mismatch does not stop the loop, so the remaining levels report too, and the message
    // prints the digest in the hex form the tables use.
    EXPECT_EQ(got, recorded[level]) << what << " L" << level << ": 0x" << std::hex << got;
  }
}

struct Size {
  int32_t w, h, dw, dh;
};

// -------------------------------------------------------- 8-bit entries

const Size kEntrySizes[] = {
    {37, 23, 101, 67},    {101, 67, 37, 23},  {64, 40, 150, 17},   {300, 200, 200, 133},
    {200, 120, 50, 30},   {5, 5, 3, 7},       {1283, 9, 2011, 13}, {2011, 13, 1283, 9},
    {640, 36, 1920, 108}, {1920, 27, 480, 7}, {90, 70, 61, 70},    {70, 9, 70, 31},
};

// The layout of case i: padded rows, bottom-up rows, a region inside the
// image or one that the image's edge cuts.
uint64_t EntryDigest(int32_t ch, int32_t method) {
  // The level is left out of the seed, so all levels resize the same images. The standard fixes
  // the output of std::mt19937, which keeps the sources equal on every platform.
  std::mt19937 rng(static_cast<uint32_t>(ch * 131 + method));
  auto* entry = ch == 1 ? ResizeU8C1 : ch == 3 ? ResizeU8C3 : ResizeU8C4;
  CDigest digest;
  // Numbers size and variant together. With three variants and four leads, any four consecutive
  // sizes pair each variant with each lead.
  int32_t index = 0;
  for (const Size& s : kEntrySizes) {
    for (int32_t variant = 0; variant < 3; ++variant, ++index) {
      const int32_t pad = variant == 1 ? 5 : 0;
      const bool bottomUp = variant == 2;
      const int32_t row = s.w * ch + pad;
      std::vector<uint8_t> src(static_cast<size_t>(row) * s.h);
      for (uint8_t& v : src) v = static_cast<uint8_t>(rng() >> 24);
      // Bottom-up images start at their last row in memory and step backwards, so row 0 of the
      // image is the highest one in the buffer.
      const uint8_t* origin =
          bottomUp ? src.data() + static_cast<size_t>(row) * (s.h - 1) : src.data();
      const int32_t srcStep = bottomUp ? -row : row;
      ImageRect roi{0, 0, s.w, s.h};
      // For 37 x 23 the region starts at (5, 4) but keeps the full size, so it runs to column 42
      // and row 27, beyond the image.
      if (variant == 1) roi = {s.w / 7, s.h / 5, s.w, s.h};  // cut by the right and bottom edges
      // The factors relate the whole image to the destination, also when the region starts further
      // in.
      const double fx = static_cast<double>(s.dw) / s.w, fy = static_cast<double>(s.dh) / s.h;
      // Supersampling is run only where neither direction enlarges, which leaves 6 of the 12
      // sizes. The skip comes after the source is filled, so the generator has advanced as for the
      // other methods; moving it up would change later images and their digests.
      if (method == kResizeSuperSample && (fx > 1.0 || fy > 1.0)) continue;
      // The three extra bytes per row are not pixels; they show in the digest if a kernel writes
      // past the end of a row.
      const int32_t dstRow = s.dw * ch + (variant == 0 ? 0 : 3);
      // The lead cycles through 0, 4, 8 and 12 bytes, so three cases in four start off a 16-byte
      // boundary.
      CBuffer dst(static_cast<size_t>(dstRow) * s.dh, static_cast<size_t>(index % 4) * 4,
                  kSentinel);
      const ResizeStatus st =
          entry(origin, {s.w, s.h}, srcStep, roi, dst.base, dstRow, {s.dw, s.dh}, fx, fy, method);
      // ASSERT_EQ cannot be used here because the function returns a value; the status also goes
      // into the digest.
      EXPECT_EQ(st, kResizeOk) << s.w << "x" << s.h << " -> " << s.dw << "x" << s.dh;
      digest.Add(st);
      digest.Add(dst.base, dst.bytes);
    }
  }
  return digest.h;
}

struct EntryGolden {
  int32_t method, ch;
  uint64_t digest[4];  // levels 0-3
};
// Equal digests in a row mean that those levels write identical bytes. Nearest, linear and cubic
// agree at all four levels; supersampling differs between level 0 and the rest; Lanczos-3 has its
// own result at levels 0 and 1 and a shared one at 2 and 3.
const EntryGolden kEntryGoldens[] = {
    {kResizeNearest,
     1,
     {0xdbdae0a8ba87d649ull, 0xdbdae0a8ba87d649ull, 0xdbdae0a8ba87d649ull, 0xdbdae0a8ba87d649ull}},
    {kResizeNearest,
     3,
     {0x593ac0cf0206e188ull, 0x593ac0cf0206e188ull, 0x593ac0cf0206e188ull, 0x593ac0cf0206e188ull}},
    {kResizeNearest,
     4,
     {0x8349f3a62aba9ef9ull, 0x8349f3a62aba9ef9ull, 0x8349f3a62aba9ef9ull, 0x8349f3a62aba9ef9ull}},
    {kResizeLinear,
     1,
     {0xd2d880a389846833ull, 0xd2d880a389846833ull, 0xd2d880a389846833ull, 0xd2d880a389846833ull}},
    {kResizeLinear,
     3,
     {0xa06eb5cb8cca8f76ull, 0xa06eb5cb8cca8f76ull, 0xa06eb5cb8cca8f76ull, 0xa06eb5cb8cca8f76ull}},
    {kResizeLinear,
     4,
     {0x63d153b1b3b0d2d8ull, 0x63d153b1b3b0d2d8ull, 0x63d153b1b3b0d2d8ull, 0x63d153b1b3b0d2d8ull}},
    {kResizeCubic,
     1,
     {0x73511902226fd9edull, 0x73511902226fd9edull, 0x73511902226fd9edull, 0x73511902226fd9edull}},
    {kResizeCubic,
     3,
     {0xcded976acd82b1cfull, 0xcded976acd82b1cfull, 0xcded976acd82b1cfull, 0xcded976acd82b1cfull}},
    {kResizeCubic,
     4,
     {0x7d81cbff67fe4f20ull, 0x7d81cbff67fe4f20ull, 0x7d81cbff67fe4f20ull, 0x7d81cbff67fe4f20ull}},
    {kResizeSuperSample,
     1,
     {0x93b3c34c7a3ccef2ull, 0xa9a38c663094ed78ull, 0xa9a38c663094ed78ull, 0xa9a38c663094ed78ull}},
    {kResizeSuperSample,
     3,
     {0xf5ed6314d45f98fdull, 0x26c54ab683b67da8ull, 0x26c54ab683b67da8ull, 0x26c54ab683b67da8ull}},
    {kResizeSuperSample,
     4,
     {0xbfa4ae1e3d15db51ull, 0xdf3c585c34f57dc6ull, 0xdf3c585c34f57dc6ull, 0xdf3c585c34f57dc6ull}},
    {kResizeLanczos3,
     1,
     {0xbf7a1a8427d8d0eaull, 0xbfd4fdf8d0a74a12ull, 0x8fa83482bf8f5419ull, 0x8fa83482bf8f5419ull}},
    {kResizeLanczos3,
     3,
     {0xc7df2f175e7b883dull, 0x38afb9dd85bedfb6ull, 0x22fff62a501269adull, 0x22fff62a501269adull}},
    {kResizeLanczos3,
     4,
     {0xf4342e488691953eull, 0x9fc4a9598b09ac24ull, 0xbe63291877037a6cull, 0xbe63291877037a6cull}},
};

TEST_F(ResizeGoldenTest, EntriesWriteTheRecordedBytesAtEveryLevel) {
  for (const EntryGolden& g : kEntryGoldens) {
    ExpectDigests(g.digest, "method " + std::to_string(g.method) + " C" + std::to_string(g.ch),
                  [&](int32_t level) {
                    // The entry functions take no level argument; it reaches them through this
                    // global.
                    ResizeCpuLevel.store(level);
                    const uint64_t got = EntryDigest(g.ch, g.method);
                    // Set back to 0 after each digest so the level does not leak into whatever
                    // runs next.
                    ResizeCpuLevel.store(0);
                    return got;
                  });
  }
}

// ------------------------------------------- supersampling of every type

using Driver = ResizeStatus (*)(const void*, ImageSize, int32_t, ImageRect, void*, int32_t,
                                ImageSize, double, double, int32_t, int32_t, int32_t, int32_t);
// Indexed by level, in the same order as the digests. These tests call each build directly instead
// of going through ResizeCpuLevel.
const Driver kDrivers[4] = {SuperSampleResize, SuperSampleResize_Sse, SuperSampleResize_Sse2,
                            SuperSampleResize_Sse3};

// Whole and fractional ratios in each direction, ratios a hair off whole
// numbers, and rows wider than the kernels' blocks.
const Size kDeepSizes[] = {
    {1920, 20, 1280, 13}, {1920, 24, 480, 6}, {97, 61, 31, 29}, {120, 90, 40, 45},
    {120, 90, 40, 36},    {121, 90, 37, 45},  {930, 8, 10, 8},  {490, 6, 10, 3},
    {7, 5, 3, 2},         {640, 12, 213, 5},
};

struct Shape {
  const char* name;
  // channels is the number of samples from one pixel to the next in a buffer. used is passed on to
  // the driver and, for planar shapes, is also the number of planes.
  int32_t channels, used, planar;
};
// The names are the keys by which kDeepGoldens finds its shape, so they must stay unique and match
// that table.
const Shape kShapes[] = {
    {"C1", 1, 1, 0}, {"C3s3", 3, 3, 0}, {"C3s4", 4, 3, 0}, {"C4", 4, 4, 0}, {"P3", 1, 3, 1}};

// type is the base-2 logarithm of the sample size: 0 for 8 bits, 1 for 16 bits, 2 for float.
// Shifting the byte count by it gives the number of samples.
void FillSamples(std::mt19937& rng, int32_t type, std::vector<uint8_t>* buf) {
  uint8_t* p = buf->data();
  const size_t n = buf->size() >> type;
  for (size_t i = 0; i < n; ++i) {
    if (type == 0) {
      p[i] = static_cast<uint8_t>(rng() >> 24);
    } else if (type == 1) {
      const auto v = static_cast<uint16_t>(rng() >> 16);
      // Copied with memcpy because the buffer is an array of bytes, not of uint16_t.
      std::memcpy(p + 2 * i, &v, 2);
    } else {
      // Fractions, negatives and values past 16 bits, as float images hold.
      const float v = static_cast<float>(static_cast<int32_t>(rng() % 6700000) - 100000) / 97.0f;
      std::memcpy(p + 4 * i, &v, 4);
    }
  }
}

// The level only picks the driver; seed, sizes and buffers depend on type and shape alone, so the
// levels can be compared.
uint64_t DeepDigest(int32_t level, int32_t type, const Shape& shape) {
  std::mt19937 rng(static_cast<uint32_t>(type * 17 + shape.channels * 5 + shape.used));
  const int32_t bytes = 1 << type;
  const int32_t planes = shape.planar ? shape.used : 1;
  CDigest digest;
  int32_t index = 0;
  for (const Size& s : kDeepSizes) {
    for (int32_t variant = 0; variant < 2; ++variant, ++index) {
      const int32_t pixel = shape.planar ? bytes : bytes * shape.channels;
      // Padding is counted in whole samples so that each row starts on a sample boundary. Float
      // C3s4 at width 97 has source rows of 97 * 16 + 8 = 1560 bytes.
      const int32_t row = s.w * pixel + (variant == 1 ? 2 * bytes : 0);
      const int32_t dstRow = s.dw * pixel + (variant == 1 ? bytes : 0);
      std::vector<std::vector<uint8_t>> srcs;
      std::vector<CBuffer> dsts;
      std::vector<const void*> srcPtrs;
      std::vector<void*> dstPtrs;
      for (int32_t k = 0; k < planes; ++k) {
        srcs.emplace_back(static_cast<size_t>(row) * s.h);
        FillSamples(rng, type, &srcs.back());
        dsts.emplace_back(static_cast<size_t>(dstRow) * s.dh, static_cast<size_t>(index % 4) * 4,
                          kSentinel);
      }
      for (int32_t k = 0; k < planes; ++k) {
        srcPtrs.push_back(srcs[k].data());
        dstPtrs.push_back(dsts[k].base);
      }
      // The inset region starts at (1, 1) and is one smaller each way, so unlike the cut one above
      // it ends exactly at the image's edge.
      const ImageRect roi =
          variant == 1 ? ImageRect{1, 1, s.w - 1, s.h - 1} : ImageRect{0, 0, s.w, s.h};
      const double fx = static_cast<double>(s.dw) / s.w, fy = static_cast<double>(s.dh) / s.h;
      // Planar calls receive an array of plane pointers, the others the pixel buffer itself.
      const void* src = shape.planar ? static_cast<const void*>(srcPtrs.data()) : srcPtrs[0];
      void* dst = shape.planar ? static_cast<void*>(dstPtrs.data()) : dstPtrs[0];
      const ResizeStatus st =
          kDrivers[level](src, {s.w, s.h}, row, roi, dst, dstRow, {s.dw, s.dh}, fx, fy,
                          shape.channels, shape.used, type, shape.planar);
      EXPECT_EQ(st, kResizeOk) << s.w << "x" << s.h << " -> " << s.dw << "x" << s.dh;
      digest.Add(st);
      for (const CBuffer& d : dsts) digest.Add(d.base, d.bytes);
    }
  }
  return digest.h;
}

struct DeepGolden {
  int32_t type;
  const char* shape;
  uint64_t digest[4];
};
// Level 0 has its own result in every row. Levels 1 to 3 agree except for float C1 and P3, where
// each level differs, so those rows need all four digests.
const DeepGolden kDeepGoldens[] = {
    {0,
     "C1",
     {0x9fff793fcb58ea6full, 0xdfc4e7a9492fa669ull, 0xdfc4e7a9492fa669ull, 0xdfc4e7a9492fa669ull}},
    {0,
     "C3s3",
     {0xaec377844ea80737ull, 0x963e8bd27985825bull, 0x963e8bd27985825bull, 0x963e8bd27985825bull}},
    {0,
     "C3s4",
     {0xeafa772a0e5e0e8aull, 0xdbaeee291d9d905dull, 0xdbaeee291d9d905dull, 0xdbaeee291d9d905dull}},
    {0,
     "C4",
     {0xaec9c6d4cc5f78e6ull, 0xd8fd953f94b5676dull, 0xd8fd953f94b5676dull, 0xd8fd953f94b5676dull}},
    {0,
     "P3",
     {0x82edd1df9e34e2b0ull, 0xa6abe0aa9535b61ull, 0xa6abe0aa9535b61ull, 0xa6abe0aa9535b61ull}},
    {1,
     "C1",
     {0xab5f8decc3cea8b0ull, 0x7b6bcc9d4c11fe38ull, 0x7b6bcc9d4c11fe38ull, 0x7b6bcc9d4c11fe38ull}},
    {1,
     "C3s3",
     {0xa4202683fe38f310ull, 0x5b7ce3f1d0923a29ull, 0x5b7ce3f1d0923a29ull, 0x5b7ce3f1d0923a29ull}},
    {1,
     "C3s4",
     {0x87c891dcf240aceaull, 0x8ff9996479f68d2full, 0x8ff9996479f68d2full, 0x8ff9996479f68d2full}},
    {1,
     "C4",
     {0xbbb60180958d927cull, 0xc1166024541f9810ull, 0xc1166024541f9810ull, 0xc1166024541f9810ull}},
    {1,
     "P3",
     {0xc49cbbbc4414d8aeull, 0xfccb8e054dbd2ff3ull, 0xfccb8e054dbd2ff3ull, 0xfccb8e054dbd2ff3ull}},
    {2,
     "C1",
     {0x873683bdb3408e3full, 0x7cca2ede3a1a5a8bull, 0x500d4b8b7d56eccull, 0x360144b73387e70bull}},
    {2,
     "C3s3",
     {0x8cac36d77fe2a14bull, 0xffb729ac79a84fa0ull, 0xffb729ac79a84fa0ull, 0xffb729ac79a84fa0ull}},
    {2,
     "C3s4",
     {0xa324c7dacfc03ddeull, 0x3c4ca3c5f059b341ull, 0x3c4ca3c5f059b341ull, 0x3c4ca3c5f059b341ull}},
    {2,
     "C4",
     {0xfb60a59dfb316579ull, 0x56ccdf3e43310de3ull, 0x56ccdf3e43310de3ull, 0x56ccdf3e43310de3ull}},
    {2,
     "P3",
     {0xf2ac98423d9c822full, 0xaee75246307d20aull, 0xb257b007f3b523e7ull, 0xf2da4333d3da91aaull}},
};

TEST_F(ResizeGoldenTest, SuperSamplingWritesTheRecordedSamplesAtEveryLevel) {
  for (const DeepGolden& g : kDeepGoldens) {
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
      if (std::string(s.name) == g.shape) shape = &s;
    // The lambda below dereferences shape, so an unknown name must end the test here.
    ASSERT_NE(shape, nullptr) << g.shape;
    ExpectDigests(g.digest, "type " + std::to_string(g.type) + " " + g.shape,
                  [&](int32_t level) { return DeepDigest(level, g.type, *shape); });
  }
}

// ------------------------------------------- step mode, shifts and planes

using Engine = ResizeStatus (*)(const void*, ImageSize, int32_t, ImageRect, void*, int32_t,
                                ImageSize, double, double, double, double, int32_t, int32_t,
                                int32_t, int32_t, int32_t, int32_t);
const Engine kEngines[4] = {ResizeEngine, ResizeEngine_Sse, ResizeEngine_Sse2, ResizeEngine_Sse3};

struct StepCase {
  int32_t w, h, dw, dh;
  // The steps are source pixels per destination pixel, close to but not equal to the size ratio:
  // 97 to 40 would give 2.425 where the case uses 2.4.
  double xStep, yStep, xShift, yShift;
};
const StepCase kStepCases[] = {
    {40, 30, 97, 71, 0.4, 0.41, 0.0, 0.0},
    {97, 71, 40, 30, 2.4, 2.3, 0.3, -0.2},
    {700, 10, 1500, 19, 0.46, 0.5, 0.0, 0.25},
    {33, 33, 33, 33, 1.0, 1.0, 0.5, 0.5},
};

uint64_t EngineDigest(int32_t level, int32_t method) {
  std::mt19937 rng(static_cast<uint32_t>(method * 7 + 3));
  CDigest digest;
  for (const StepCase& c : kStepCases) {
    for (int32_t planar : {0, 1}) {
      const int32_t ch = planar ? 1 : 4;
      const int32_t planes = planar ? 3 : 1;
      std::vector<std::vector<uint8_t>> srcs(planes);
      std::vector<std::vector<uint8_t>> dsts(planes);
      // Room for three planes; the interleaved case sets and uses only the first entry.
      const void* sp[3];
      void* dp[3];
      for (int32_t k = 0; k < planes; ++k) {
        srcs[k].resize(static_cast<size_t>(c.w) * ch * c.h);
        for (uint8_t& v : srcs[k]) v = static_cast<uint8_t>(rng() >> 24);
        // Filled once for both calls below: the second writes over the first's output, and a byte
        // it skipped would keep the first's value. Refilling between them could change the
        // digests.
        dsts[k].assign(static_cast<size_t>(c.dw) * ch * c.dh, kSentinel);
        sp[k] = srcs[k].data();
        dp[k] = dsts[k].data();
      }
      // The flag tells the engine how to read the next two arguments: as steps when 0, as
      // destination-to-source factors when 1. For 97 to 40 that is 2.4 against about 0.412.
      for (int32_t fromFactors : {0, 1}) {
        const double fx = fromFactors ? static_cast<double>(c.dw) / c.w : c.xStep;
        const double fy = fromFactors ? static_cast<double>(c.dh) / c.h : c.yStep;
        const ResizeStatus st = kEngines[level](
            planar ? static_cast<const void*>(sp) : sp[0], {c.w, c.h}, c.w * ch, {0, 0, c.w, c.h},
            planar ? static_cast<void*>(dp) : dp[0], c.dw * ch, {c.dw, c.dh}, fx, fy, c.xShift,
            c.yShift, ch, planar ? 3 : 4, 0, planar, method, fromFactors);
        EXPECT_EQ(st, kResizeOk) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
        digest.Add(st);
        for (const auto& d : dsts) digest.Add(d.data(), d.size());
      }
    }
  }
  return digest.h;
}

struct EngineGolden {
  int32_t method;
  uint64_t digest[4];
};
const EngineGolden kEngineGoldens[] = {
    {kResizeNearest,
     {0x8101bc52d71a27daull, 0x8101bc52d71a27daull, 0x8101bc52d71a27daull, 0x8101bc52d71a27daull}},
    {kResizeLinear,
     {0x1e906cc428e8dbf6ull, 0x1e906cc428e8dbf6ull, 0x1e906cc428e8dbf6ull, 0x1e906cc428e8dbf6ull}},
    {kResizeCubic,
     {0xbfdee99b9eabfe99ull, 0xbfdee99b9eabfe99ull, 0xbfdee99b9eabfe99ull, 0xbfdee99b9eabfe99ull}},
    {kResizeLanczos3,
     {0x2a753b40ac0529b7ull, 0x4616ceaee32b1a57ull, 0x1f481420a227cff0ull, 0x1f481420a227cff0ull}},
};

TEST_F(ResizeGoldenTest, EnginesWriteTheRecordedBytesInStepModeAndPlanes) {
  for (const EngineGolden& g : kEngineGoldens) {
    ExpectDigests(g.digest, "method " + std::to_string(g.method),
                  [&](int32_t level) { return EngineDigest(level, g.method); });
  }
}

}  // namespace
