// The SOF0 size patch of large MJPEG frames, on exact-size buffers (the
// sanitizer sees any read or write past a frame): the golden 3840 x 2160
// picture of fixtures/make_jpeg_sof_fixture.sh as the device sends it, and
// small frames for the refusals.
#include "live/jpeg_sof_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes ReadFixture(const char* name) {
  std::ifstream in(std::string(ZUL_SOURCE_DIR) + "/tests/live/fixtures/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The SOF0 segment of a well-formed JPEG, found by its segment lengths.
size_t Sof0Offset(const Bytes& jpeg) {
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    if (jpeg[at + 1] == 0xC0) return at;
    at += 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
  }
  return 0;
}

void Put16(Bytes& b, size_t at, WORD v) {
  b[at] = static_cast<BYTE>(v >> 8);
  b[at + 1] = static_cast<BYTE>(v);
}

// The device's 20 bytes behind a large picture: an APP0 marker, the width
// at length - 8 and the height at length - 6.
Bytes Trailer(WORD width, WORD height, BYTE marker = 0xE0) {
  Bytes t = {0xFF, marker, 0x00, 0x12, 'S', 'I', 'Z', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(t, 12, width);
  Put16(t, 14, height);
  return t;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(JpegSofPatch, TheGoldenLargePictureGetsItsRealSizeBack) {
  const Bytes golden = ReadFixture("mjpeg_3840x2160.jpg");
  ASSERT_GT(golden.size(), 1000u);
  const size_t sof = Sof0Offset(golden);
  ASSERT_NE(sof, 0u);
  const BYTE marker[] = {0xFF, 0xC0};
  EXPECT_EQ(std::search(golden.begin(), golden.end(), std::begin(marker), std::end(marker)),
            golden.begin() + static_cast<long>(sof))
      << "the first FF C0 is the SOF0 marker";
  // The depacketiser could only write 2048 x 2048.
  Bytes sent = golden;
  Put16(sent, sof + 5, 2048);
  Put16(sent, sof + 7, 2048);
  const Bytes trailer = Trailer(3840, 2160);
  const Bytes expected = Concat(golden, trailer);

  Bytes frame = Concat(sent, trailer);
  WORD w = 2048;
  WORD h = 2048;
  EXPECT_EQ(PatchJpegSofSize(1, frame.data(), static_cast<DWORD>(frame.size()), &w, &h), 1);
  EXPECT_EQ(w, 3840);
  EXPECT_EQ(h, 2160);
  EXPECT_TRUE(frame == expected);

  frame = Concat(sent, trailer);
  w = 2048;
  h = 2048;
  EXPECT_EQ(PatchJpegSofSize(0, frame.data(), static_cast<DWORD>(frame.size()), &w, &h), 0);
  EXPECT_TRUE(frame == Concat(sent, trailer)) << "without the flag nothing changes";
  EXPECT_EQ(w, 2048);
  EXPECT_EQ(h, 2048);
}

TEST(JpegSofPatch, FramesLeftAsTheyAre) {
  const Bytes sof0 = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x08, 0x00, 0x08, 0x00, 0x03};
  const Bytes noSof = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0xC0, 0xFF};
  const Bytes plain = Trailer(640, 480);
  Bytes sofInTrailer = plain;
  sofInTrailer[16] = 0xFF;  // FF C0 four bytes before the end: its size fields lie past it
  sofInTrailer[17] = 0xC0;
  struct Case {
    const char* name;
    Bytes frame;
    BOOL result;
    WORD w;  // outputs afterwards; both start at 1
    WORD h;
  };
  const Case cases[] = {
      {"width 10001 stops", Concat(sof0, Trailer(10001, 480)), 0, 1, 1},
      {"height 10001 stops after the width", Concat(sof0, Trailer(640, 10001)), 0, 640, 1},
      {"no APP0 marker in the trailer", Concat(sof0, Trailer(640, 480, 0xE1)), 0, 1, 1},
      {"19 bytes", Bytes(plain.begin() + 1, plain.end()), 0, 1, 1},
      {"no SOF0", Concat(noSof, Trailer(640, 480)), 1, 640, 480},
      {"SOF0 size fields past the end", Concat(noSof, sofInTrailer), 1, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.frame;  // exact size
    WORD w = 1;
    WORD h = 1;
    EXPECT_EQ(PatchJpegSofSize(1, frame.data(), static_cast<DWORD>(frame.size()), &w, &h),
              c.result);
    EXPECT_TRUE(frame == c.frame);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }

  Bytes largest = Concat(sof0, Trailer(10000, 10000));
  WORD w = 0;
  WORD h = 0;
  EXPECT_EQ(PatchJpegSofSize(1, largest.data(), static_cast<DWORD>(largest.size()), &w, &h), 1);
  EXPECT_EQ(w, 10000);
  EXPECT_EQ(h, 10000);
  EXPECT_TRUE(Bytes(largest.begin() + 7, largest.begin() + 11) == (Bytes{0x27, 0x10, 0x27, 0x10}));
}

}  // namespace
