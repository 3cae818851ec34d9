// The sample host's own pieces: bounded texts and URLs without user-info,
// the progress bar's two forms, and the contact sheet written with libpng
// and read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/contact_sheet.h"
#include "host/host_text.h"
#include "host/progress_view.h"
#include "tests/host/png_read.h"
#include "tests/peers/test_device.h"

namespace {

TEST(HostText, UrlsLoseTheirUserInfo) {
  struct Row {
    const char* url;
    bool ok;
    const char* bare;
    const char* user;
    bool password;
  };
  const Row rows[] = {
      {"rtsp://cam:554/live/h264", true, "rtsp://cam:554/live/h264", "", false},
      {"rtsp://admin@cam/live", true, "rtsp://cam/live", "admin", false},
      {"rtsp://admin:s3cret@cam:554/x", true, "rtsp://cam:554/x", "admin", true},
      // A password may hold '@' and '/': the user-info ends at the last '@'
      // of the authority, the authority at the first '/'.
      {"RTSP://u:p@ss@[::1]:8554/a@b", true, "RTSP://[::1]:8554/a@b", "u", true},
      {"rtsp://:pw@host", true, "rtsp://host", "", true},
      {"rtsp://host?x=1", true, "rtsp://host?x=1", "", false},
      {"rtsp://user@", false, "", "", false},
      {"rtsp://", false, "", "", false},
      {"http://user:pw@host/", false, "", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    HostUrl u;
    ASSERT_EQ(HostSplitUrl(r.url, &u), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(u.bare, r.bare);
    EXPECT_EQ(u.user, r.user);
    EXPECT_EQ(u.hasPassword, r.password);
    EXPECT_EQ(HostUrlForDisplay(r.url), r.bare);
  }
  // What is not a URL is shown without anything before its '@'.
  EXPECT_EQ(HostUrlForDisplay("http://user:pw@host/"), "host/");
}

TEST(HostText, OutsideTextsAreBoundedAndPrintable) {
  const char field[8] = {'a', '\n', 'b', '\x1b', 'c', '\xff', 'd', 'e'};  // no NUL
  EXPECT_EQ(HostPrintable(field, sizeof field), "a.b.c.de");
  EXPECT_EQ(HostPrintable(field, sizeof field, 3), "a.b...");
  EXPECT_EQ(HostPrintable(std::string("abc\0def", 7)), "abc");
  EXPECT_EQ(HostPrintable(std::string(300, 'x')).size(), 80u + 3);
  EXPECT_EQ(HostUrlForDisplay("rtsp://u:p@h/" + std::string(500, 'p')).size(), 120u + 3);
}

TEST(HostProgress, TerminalBarAndPlainLines) {
  struct Row {
    int value;
    bool terminal;
    const char* text;
  };
  const Row rows[] = {
      {0, false, "upgrade: 0%\n"},
      {42, false, "upgrade: 42%\n"},
      {100, false, "upgrade: 100%\n"},
      {130, false, "upgrade: 100%\n"},
      {-1, false, "upgrade: failed (-1)\n"},
      {0, true, "\rupgrade [------------------------------]   0%"},
      {50, true, "\rupgrade [###############---------------]  50%"},
      {100, true, "\rupgrade [##############################] 100%\n"},
      {-2, true, "\rupgrade: failed (-2)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(HostProgressText("upgrade", r.value, r.terminal), r.text);
  }
}

TEST(HostProgress, ViewShowsEachStepOnceAndEndsTheBarLine) {
  for (bool terminal : {false, true}) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
      CProgressView view(out, "up", terminal);
      for (int v : {0, 0, 10, 10, 55}) view.Show(v);
      view.End();
    }
    fclose(out);
    const std::string got(text, size);
    free(text);
    if (terminal) {
      EXPECT_EQ(
          got,
          "\rup [------------------------------]   0%\rup [###---------------------------]  10%"
          "\rup [################--------------]  55%\n");
    } else {
      EXPECT_EQ(got, "up: 0%\nup: 10%\nup: 55%\n");
    }
  }
}

// ---- Contact sheet ----------------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};

// A picture whose top half is `top` and bottom half `bottom`, in the
// record's layout for the colour space.
std::vector<uint8_t> TwoHalves(uint8_t space, uint32_t w, uint32_t h, Rgb top, Rgb bottom) {
  std::vector<uint8_t> b(HostPictureBytes(space, w, h));
  const size_t step = space == kHostBgr ? 3 : 4;
  for (uint32_t y = 0; y < h; ++y) {
    const Rgb c = y < h / 2 ? top : bottom;
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = b.data() + (size_t(y) * w + x) * step;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      if (step == 4) p[3] = 0xFF;
    }
  }
  return b;
}

// I420 whose luma is `topY` above the middle and `bottomY` below, chroma
// neutral except U = `u` in the bottom chroma rows.
std::vector<uint8_t> I420Halves(uint32_t w, uint32_t h, uint8_t topY, uint8_t bottomY, uint8_t u) {
  std::vector<uint8_t> b(HostPictureBytes(kHostI420, w, h), 128);
  for (uint32_t y = 0; y < h; ++y) memset(b.data() + size_t(y) * w, y < h / 2 ? topY : bottomY, w);
  const uint32_t cw = w / 2, ch = h / 2;
  uint8_t* uPlane = b.data() + size_t(w) * h;
  for (uint32_t y = ch / 2; y < ch; ++y) memset(uPlane + size_t(y) * cw, u, cw);
  return b;
}

RawImageRec Record(std::vector<uint8_t>& bytes, uint8_t space, uint32_t w, uint32_t h) {
  RawImageRec rec;
  memset(&rec, 0, sizeof rec);
  rec.pImage = bytes.data();
  rec.dwWidth = w;
  rec.dwHeight = h;
  rec.bColorSpace = space;
  return rec;
}

void ExpectNear(const uint8_t* got, Rgb want, const char* where) {
  SCOPED_TRACE(where);
  EXPECT_NEAR(got[0], want.r, 2);
  EXPECT_NEAR(got[1], want.g, 2);
  EXPECT_NEAR(got[2], want.b, 2);
}

TEST(ContactSheet, EveryColourSpaceComesOutUprightInRgb) {
  struct Row {
    const char* what;
    uint8_t space;
    uint32_t w, h;
    bool fullRange;
    std::vector<uint8_t> bytes;
    Rgb top, bottom;
  };
  const Rgb red{220, 20, 30}, blue{10, 40, 230};
  std::vector<Row> rows;
  rows.push_back(
      {"BGR", kHostBgr, 320, 240, false, TwoHalves(kHostBgr, 320, 240, red, blue), red, blue});
  rows.push_back(
      {"BGRA", kHostBgra, 320, 240, false, TwoHalves(kHostBgra, 320, 240, red, blue), red, blue});
  // Limited range: 235 is white, 16 black; U 255 in the bottom turns it blue.
  rows.push_back({"I420 limited",
                  kHostI420,
                  320,
                  240,
                  false,
                  I420Halves(320, 240, 235, 16, 128),
                  {255, 255, 255},
                  {0, 0, 0}});
  // Full range (JPEG): 128 grey stays 128; the odd size drops the last
  // chroma column and row, which take their neighbours'.
  rows.push_back({"I420 full, odd size",
                  kHostI420,
                  321,
                  241,
                  true,
                  I420Halves(321, 241, 128, 128, 128),
                  {128, 128, 128},
                  {128, 128, 128}});

  testdev::TempDir dir;
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    RawImageRec rec = Record(r.bytes, r.space, r.w, r.h);
    CRawPicture pic;
    ASSERT_TRUE(HostCopyPicture(rec, &pic));
    // The copy is the host's own: the record's buffer may change at once.
    std::fill(r.bytes.begin(), r.bytes.end(), 0);
    const std::string path = dir.Path() + "/one.png";
    CSheetSize size;
    std::string error;
    ASSERT_TRUE(HostWriteSheet(path, {CSheetTile{7, &pic, r.fullRange}}, &size, &error)) << error;
    const CDecodedPng png = ReadPng(path);
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, r.w + 2 * kSheetGap);
    EXPECT_EQ(png.height, r.h + 2 * kSheetGap);
    EXPECT_EQ(size.width, png.width);
    const uint32_t cx = kSheetGap + r.w - 10;
    ExpectNear(png.At(cx, kSheetGap + 2), r.top, "top row");
    ExpectNear(png.At(cx, kSheetGap + r.h - 1), r.bottom, "bottom row");
    ExpectNear(png.At(kSheetGap + r.w - 1, kSheetGap + r.h / 4), r.top, "last column");
  }
}

TEST(ContactSheet, I420ChromaFollowsTheBt601Matrix) {
  // Y 128 with U 255: blue rises, red stays (limited-range matrix).
  std::vector<uint8_t> b = I420Halves(16, 16, 128, 128, 255);
  CRawPicture pic;
  ASSERT_TRUE(HostCopyPicture(Record(b, kHostI420, 16, 16), &pic));
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(HostPictureToRgb(pic, false, &rgb));
  const uint8_t* bottom = rgb.data() + (15 * 16 + 3) * 3;
  EXPECT_NEAR(bottom[0], 130, 2);  // 1.164 * 112
  EXPECT_NEAR(bottom[1], 80, 2);   // 130 - 0.392 * 127
  EXPECT_EQ(bottom[2], 255);       // 130 + 2.017 * 127, clamped
  const uint8_t* top = rgb.data() + 3 * 3;
  EXPECT_NEAR(top[0], 130, 2);
  EXPECT_NEAR(top[2], 130, 2);
}

TEST(ContactSheet, RecordsWithoutAUsablePictureAreRefused) {
  std::vector<uint8_t> b(64 * 64 * 4, 1);
  struct Row {
    const char* what;
    void (*change)(RawImageRec&);
  };
  const Row rows[] = {
      {"compressed frame", [](RawImageRec& r) { r.bCompressed = 1; }},
      {"no pointer", [](RawImageRec& r) { r.pImage = nullptr; }},
      {"colour space 2", [](RawImageRec& r) { r.bColorSpace = 2; }},
      {"width 0", [](RawImageRec& r) { r.dwWidth = 0; }},
      {"beyond the image buffer", [](RawImageRec& r) { r.dwWidth = r.dwHeight = 4000; }},
      {"side beyond 8192", [](RawImageRec& r) { r.dwWidth = 9000, r.dwHeight = 1; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RawImageRec rec = Record(b, kHostBgra, 64, 64);
    r.change(rec);
    CRawPicture pic;
    pic.width = 5;
    EXPECT_FALSE(HostCopyPicture(rec, &pic));
    EXPECT_EQ(pic.width, 5u) << "left unchanged";
  }
  EXPECT_EQ(HostPictureBytes(kHostI420, 5, 3), 15u + 2 * 2 * 1);
  EXPECT_EQ(HostPictureBytes(kHostI420, 1, 1), 1u);
  EXPECT_EQ(HostPictureBytes(kHostBgr, 3840, 2160), 3840u * 2160 * 3);
  EXPECT_EQ(HostPictureBytes(kHostBgra, 3840, 2160), 0u) << "more than the component's buffer";
}

// A pixel of the label's glyph dot (col, row) of digit i in a tile at x, y.
const uint8_t* LabelDot(const CDecodedPng& png, uint32_t x, uint32_t y, uint32_t i, uint32_t col,
                        uint32_t row) {
  const uint32_t s = kLabelScale;
  return png.At(x + kLabelMargin + s + i * 4 * s + col * s + s / 2,
                y + kLabelMargin + s + row * s + s / 2);
}

TEST(ContactSheet, GridOfTilesEachWithItsChannelNumber) {
  const Rgb green{20, 200, 40};
  std::vector<uint8_t> a = TwoHalves(kHostBgr, 320, 240, green, green);
  std::vector<uint8_t> big = TwoHalves(kHostBgr, 1280, 720, green, green);
  CRawPicture p1, p2;
  ASSERT_TRUE(HostCopyPicture(Record(a, kHostBgr, 320, 240), &p1));
  ASSERT_TRUE(HostCopyPicture(Record(big, kHostBgr, 1280, 720), &p2));
  // Channel 12 has no picture yet: a black tile with its number.
  const std::vector<CSheetTile> tiles = {{1, &p1, false}, {2, &p2, false}, {12, nullptr, false}};
  testdev::TempDir dir;
  const std::string path = dir.Path() + "/sheet.png";
  CSheetSize size;
  std::string error;
  ASSERT_TRUE(HostWriteSheet(path, tiles, &size, &error)) << error;
  EXPECT_EQ(size.columns, 2u);
  EXPECT_EQ(size.rows, 2u);
  EXPECT_EQ(size.tileWidth, 640u) << "the largest picture, at most 640 x 480";
  EXPECT_EQ(size.tileHeight, 480u);
  const CDecodedPng png = ReadPng(path);
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_EQ(png.width, 2 * 640 + 3 * kSheetGap);
  EXPECT_EQ(png.height, 2 * 480 + 3 * kSheetGap);

  const uint32_t x0 = kSheetGap, x1 = 2 * kSheetGap + 640, y1 = 2 * kSheetGap + 480;
  // Tile 1: 320 x 240 centred in 640 x 480; tile 2: 1280 x 720 shrunk to 640 x 360.
  ExpectNear(png.At(x0 + 320, kSheetGap + 240), green, "tile 1 centre");
  ExpectNear(png.At(x0 + 100, kSheetGap + 240), {0, 0, 0}, "tile 1 margin");
  ExpectNear(png.At(x1 + 600, kSheetGap + 61), green, "tile 2 top of the picture");
  ExpectNear(png.At(x1 + 600, kSheetGap + 59), {0, 0, 0}, "tile 2 above it");
  ExpectNear(png.At(x0 + 320, y1 + 240), {0, 0, 0}, "tile 3 empty");
  ExpectNear(png.At(1, 1), {40, 40, 40}, "the gap");
  // "1": the glyph's top row has only its middle dot; "2": all three.
  ExpectNear(LabelDot(png, x0, kSheetGap, 0, 1, 0), {255, 255, 255}, "1 top middle");
  ExpectNear(LabelDot(png, x0, kSheetGap, 0, 0, 0), {0, 0, 0}, "1 top left");
  ExpectNear(LabelDot(png, x1, kSheetGap, 0, 0, 0), {255, 255, 255}, "2 top left");
  ExpectNear(LabelDot(png, x1, kSheetGap, 0, 0, 3), {255, 255, 255}, "2 lower left");
  ExpectNear(LabelDot(png, x1, kSheetGap, 0, 2, 3), {0, 0, 0}, "2 lower right");
  ExpectNear(LabelDot(png, x0, y1, 0, 1, 1), {255, 255, 255}, "12: the 1");
  ExpectNear(LabelDot(png, x0, y1, 1, 0, 3), {255, 255, 255}, "12: the 2");
}

TEST(ContactSheet, ASymbolicLinkIsNotFollowed) {
  testdev::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("target", "keep"));
  const std::string link = dir.Path() + "/sheet.png";
  ASSERT_EQ(symlink((dir.Path() + "/target").c_str(), link.c_str()), 0);
  std::string error;
  EXPECT_FALSE(HostWriteSheet(link, {CSheetTile{1, nullptr, false}}, nullptr, &error));
  EXPECT_FALSE(error.empty());
  std::ifstream in(dir.Path() + "/target");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(HostWriteSheet(dir.Path() + "/no/such/dir.png", {CSheetTile{1, nullptr, false}},
                              nullptr, &error));
}

}  // namespace
