// CJpegDecoder against libjpeg-turbo's djpeg and ffmpeg's JPEG decode of the
// same files, and its refusals of damaged or oversized input.
#include "siblings/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/siblings/decoder_test_util.h"
#include "tests/support/trace_capture.h"

using namespace dectest;

namespace {

// Decodes JPEG fixtures with CJpegDecoder into each of three colour spaces and compares the pixels
// with stored references, allowing a difference of 1. The fixture class gives each test its own
// handle, and its Decode passes a length apart from the data, so a test can cut the input short.
// PnmAsBgr brings the RGB or grey references into the decoder's byte order. The other tests patch,
// cut or scramble a good file and check the result, the reported size and the canary around the
// output.
struct JpegCase {
  const char* name;
  uint16_t w;
  uint16_t h;
  bool grey;
};

// The 65 x 49 rows cover sizes that the chroma subsampling does not divide evenly.
const JpegCase kJpegs[] = {
    {"jpeg_420", 64, 48, false},         {"jpeg_422", 64, 48, false},
    {"jpeg_444", 64, 48, false},         {"jpeg_gray", 64, 48, true},
    {"jpeg_progressive", 64, 48, false}, {"jpeg_odd_420", 65, 49, false},
    {"jpeg_odd_422", 65, 49, false},
};

const _COLOR_SPACE kSpaces[] = {COLOR_SPACE_BGR24, COLOR_SPACE_BGRA32, COLOR_SPACE_I420};

// djpeg's PPM (or PGM) as BGR24.
std::vector<uint8_t> PnmAsBgr(const std::vector<uint8_t>& pnm, size_t pixels) {
  // Header: magic, width, height, maxval, each followed by one white space.
  size_t pos = 0;
  int fields = 0;
  // Each round skips white space and then one word. For "P6 64 48 255" and a line end, pos stops
  // at 12, just after the last digit. A comment in the header would be counted as fields, so the
  // references must have none.
  while (fields < 4 && pos < pnm.size()) {
    while (pos < pnm.size() && isspace(pnm[pos])) ++pos;
    while (pos < pnm.size() && !isspace(pnm[pos])) ++pos;
    ++fields;
  }
  // Steps over exactly one byte, giving 13 in that example. Skipping all white space would be
  // wrong, since the first pixel may have such a value.
  ++pos;
  // "P5" is the grey form with one byte per pixel; anything else is read as three bytes in RGB
  // order.
  const bool grey = pnm.size() > 1 && pnm[1] == '5';
  std::vector<uint8_t> bgr(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    if (grey) {
      // The at() calls throw on a reference that is too short, so the test fails instead of
      // reading past the end.
      bgr[i * 3] = bgr[i * 3 + 1] = bgr[i * 3 + 2] = pnm.at(pos + i);
    } else {
      bgr[i * 3] = pnm.at(pos + i * 3 + 2);
      bgr[i * 3 + 1] = pnm.at(pos + i * 3 + 1);
      bgr[i * 3 + 2] = pnm.at(pos + i * 3);
    }
  }
  return bgr;
}

class JpegDecoderTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor because ASSERT needs a function returning void; if it
  // fails, the test body is not run.
  void SetUp() override { ASSERT_EQ(CJpegDecoder::Create(&m_handle, nullptr), 1); }
  void TearDown() override { CJpegDecoder::Delete(&m_handle); }
  CJpegDecoder* Dec() { return static_cast<CJpegDecoder*>(m_handle); }

  // The length must not exceed jpeg.size(), as it is passed on unchecked; a smaller one hands the
  // decoder a cut file without a copy.
  int32_t Decode(_COLOR_SPACE cs, const std::vector<uint8_t>& jpeg, size_t length,
                 CanaryBuffer& out, uint16_t* w, uint16_t* h) {
    return Dec()->Decoder(cs, jpeg.data(), static_cast<uint32_t>(length), out.data(), w, h, 0x0F,
                          out.capacity());
  }

  // Null at the start, since Create leaves a handle that is already set as it is.
  void* m_handle = nullptr;
};

TEST_F(JpegDecoderTest, EveryFixtureInEveryColourSpaceMatchesItsReference) {
  for (const JpegCase& c : kJpegs) {
    const std::vector<uint8_t> jpeg = ReadFixture(std::string(c.name) + ".jpg");
    const size_t pixels = size_t{c.w} * c.h;
    const std::vector<uint8_t> bgr = PnmAsBgr(ReadFixture(std::string(c.name) + ".pnm"), pixels);
    const std::vector<uint8_t> yuv = ReadFixture(std::string(c.name) + ".yuv");
    for (_COLOR_SPACE cs : kSpaces) {
      SCOPED_TRACE(std::string(c.name) + " cs " + std::to_string(cs));
      CanaryBuffer out(PictureLayoutSize(cs, c.w, c.h));
      uint16_t w = 0, h = 0;
      // One decoder takes all files in turn, so sizes, subsampling and grey or colour change
      // between calls.
      ASSERT_EQ(Decode(cs, jpeg, jpeg.size(), out, &w, &h), 1);
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
      EXPECT_TRUE(out.CanaryIntact());
      if (cs == COLOR_SPACE_I420) {
        EXPECT_LE(MaxDiffI420(out.data(), yuv.data(), c.w, c.h), 1);
        if (c.grey) {
          // A grey picture must have neutral chroma of exactly 128, with no tolerance. For 64 x 48
          // that is 2 * 32 * 24 = 1536 bytes, starting after the 3072 luma bytes.
          const size_t chroma = 2 * size_t{c.w / 2u} * (c.h / 2u);
          EXPECT_EQ(MaxDiff(out.data() + pixels, std::vector<uint8_t>(chroma, 128).data(), chroma),
                    0);
        }
      } else {
        EXPECT_LE(MaxDiffPacked(out.data(), cs == COLOR_SPACE_BGRA32 ? 4 : 3, bgr.data(), pixels),
                  1);
      }
    }
  }
}

TEST_F(JpegDecoderTest, CapacityIsCheckedBeforeAnyByteIsWritten) {
  const std::vector<uint8_t> jpeg = ReadFixture("jpeg_420.jpg");
  for (_COLOR_SPACE cs : kSpaces) {
    SCOPED_TRACE(cs);
    const uint64_t exact = PictureLayoutSize(cs, 64, 48);
    CanaryBuffer shortBuf(exact - 1);
    uint16_t w = 0, h = 0;
    // Too small a buffer gives 0 but still reports the size, so the caller can tell how much room
    // is needed.
    EXPECT_EQ(Decode(cs, jpeg, jpeg.size(), shortBuf, &w, &h), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_TRUE(shortBuf.Untouched());
    CanaryBuffer exactBuf(exact);
    EXPECT_EQ(Decode(cs, jpeg, jpeg.size(), exactBuf, &w, &h), 1);
    EXPECT_TRUE(exactBuf.CanaryIntact());
  }
}

// A device can claim any size in SOF0; 10000 x 10000 would need far more
// than the image buffer holds.
TEST_F(JpegDecoderTest, HugeSofSizeIsRefusedBeforeDecoding) {
  std::vector<uint8_t> jpeg = ReadFixture("jpeg_420.jpg");
  size_t sof = 0;
  // The bound of i + 8 keeps the furthest byte patched below, sof + 8, inside the file.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  }
  // 0 can mean "not found" because a JPEG begins with its FF D8 marker, so SOF0 is never at the
  // start.
  ASSERT_NE(sof, 0u);
  // After the marker come two length bytes and one precision byte, then height at 5 and 6 and
  // width at 7 and 8, high byte first. 10000 is 0x2710, so each pair becomes 0x27, 0x10.
  jpeg[sof + 5] = 10000 >> 8;
  jpeg[sof + 6] = 10000 & 0xFF;
  jpeg[sof + 7] = 10000 >> 8;
  jpeg[sof + 8] = 10000 & 0xFF;
  for (_COLOR_SPACE cs : kSpaces) {
    CanaryBuffer out(PictureLayoutSize(cs, 64, 48));
    uint16_t w = 0, h = 0;
    EXPECT_EQ(Decode(cs, jpeg, jpeg.size(), out, &w, &h), 0);
    // The claimed size is reported even though the picture is refused.
    EXPECT_EQ(w, 10000);
    EXPECT_EQ(h, 10000);
    EXPECT_TRUE(out.Untouched());
  }
}

TEST_F(JpegDecoderTest, RefusedCallsWriteNothingAndTheNextCallIsRight) {
  const std::vector<uint8_t> jpeg = ReadFixture("jpeg_420.jpg");
  const std::vector<uint8_t> bgr = PnmAsBgr(ReadFixture("jpeg_420.pnm"), 64 * 48);
  CanaryBuffer out(64 * 48 * 4);
  // Values that differ from each other and from 64 x 48; they must survive each refused call.
  uint16_t w = 7, h = 9;
  struct Refusal {
    const char* what;
    int cs;
    bool nullInput, nullOutput, nullW, nullH;
    uint32_t length;
  };
  const uint32_t n = static_cast<uint32_t>(jpeg.size());
  const Refusal refusals[] = {
      {"null input", 0, true, false, false, false, n},
      {"null output", 0, false, true, false, false, n},
      {"null width", 0, false, false, true, false, n},
      {"null height", 0, false, false, false, true, n},
      {"length 0", 0, false, false, false, false, 0},
      {"cs 2", 2, false, false, false, false, n},
      {"cs 3", 3, false, false, false, false, n},
      {"cs 5", 5, false, false, false, false, n},
      {"cs -1", -1, false, false, false, false, n},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Dec()->Decoder(static_cast<_COLOR_SPACE>(r.cs), r.nullInput ? nullptr : jpeg.data(),
                             r.length, r.nullOutput ? nullptr : out.data(), r.nullW ? nullptr : &w,
                             r.nullH ? nullptr : &h, 0, out.capacity()),
              0);
    // No reset is needed between rows, because nothing may have written to the buffer before the
    // good decode at the end.
    EXPECT_TRUE(out.Untouched());
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 9);
  }
  ASSERT_EQ(Decode(COLOR_SPACE_BGR24, jpeg, jpeg.size(), out, &w, &h), 1);
  EXPECT_LE(MaxDiffPacked(out.data(), 3, bgr.data(), 64 * 48), 1);
}

// A cut scan is a warning: the picture is written (its rest grey) and traced.
TEST_F(JpegDecoderTest, CutScanGivesAPictureAndATrace) {
  for (const char* name : {"jpeg_420.jpg", "jpeg_progressive.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = ReadFixture(name);
    // Has to exist before the decode call, as the warning is traced during it.
    TraceCapture trace;
    CanaryBuffer out(64 * 48 * 3);
    uint16_t w = 0, h = 0;
    // Dropping the last 300 bytes leaves the header whole and cuts into the scan data.
    EXPECT_EQ(Decode(COLOR_SPACE_BGR24, jpeg, jpeg.size() - 300, out, &w, &h), 1);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_TRUE(out.CanaryIntact());
    EXPECT_NE(trace.Text().find("??#"), std::string::npos);
  }
}

// Every cut inside the header (before the first scan) fails, and no cut or
// garbage writes past the buffer.
TEST_F(JpegDecoderTest, CutHeadersAndGarbageFail) {
  const std::vector<uint8_t> jpeg = ReadFixture("jpeg_420.jpg");
  size_t sos = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  // Also catches a marker that was not found, which would leave sos at 0 and the loop of cuts
  // below empty.
  ASSERT_GT(sos, 100u);
  for (_COLOR_SPACE cs : kSpaces) {
    CanaryBuffer out(PictureLayoutSize(cs, 64, 48));
    // The longest cut ends just before the SOS marker, so the decoder sees a complete header but
    // no scan.
    for (size_t cut = 1; cut <= sos; ++cut) {
      uint16_t w = 0, h = 0;
      ASSERT_LT(Decode(cs, jpeg, cut, out, &w, &h), 1) << "cut " << cut << " cs " << cs;
      ASSERT_TRUE(out.CanaryIntact());
    }
    // Seeded again for each colour space, so all three get the same garbage.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> garbage(jpeg);
      // Keep the header, scramble the scan.
      for (size_t i = sos + 14; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(rng());
      uint16_t w = 0, h = 0;
      const int32_t rc = Decode(cs, garbage, garbage.size(), out, &w, &h);
      // A scrambled scan may still decode to some picture, so 1 is allowed here; pure noise below
      // has no header and must fail.
      EXPECT_TRUE(rc == -1 || rc == 0 || rc == 1) << rc;
      ASSERT_TRUE(out.CanaryIntact());
      std::vector<uint8_t> noise(500);
      for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
      EXPECT_LT(Decode(cs, noise, noise.size(), out, &w, &h), 1);
      ASSERT_TRUE(out.CanaryIntact());
    }
  }
}

TEST(JpegDecoderHandle, CreateKeepsLiveHandlesAndDeleteNullsThem) {
  EXPECT_EQ(CJpegDecoder::Create(nullptr, nullptr), 0);
  void* handle = nullptr;
  ASSERT_EQ(CJpegDecoder::Create(&handle, nullptr), 1);
  ASSERT_NE(handle, nullptr);
  void* const first = handle;
  // A second Create returns 1 and leaves the live decoder in place, so nothing is leaked.
  EXPECT_EQ(CJpegDecoder::Create(&handle, nullptr), 1);
  EXPECT_EQ(handle, first);
  EXPECT_EQ(CJpegDecoder::Delete(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(CJpegDecoder::Delete(&handle), 0);
  EXPECT_EQ(CJpegDecoder::Delete(nullptr), 0);
  EXPECT_EQ(handle, nullptr);
}

// TurboJPEG's warnings and errors go to the trace only, never to the host's
// standard output or error.
TEST(JpegDecoderOutput, NothingReachesStandardOutputOrError) {
  std::vector<std::vector<uint8_t>> inputs;
  for (const JpegCase& c : kJpegs) inputs.push_back(ReadFixture(std::string(c.name) + ".jpg"));
  std::vector<uint8_t> cut = inputs[0];
  cut.resize(cut.size() - 300);
  inputs.push_back(cut);
  // The first 200 bytes only; this input has to fail, which the count at the end relies on.
  inputs.push_back(std::vector<uint8_t>(inputs[0].begin(), inputs[0].begin() + 200));
  // Room for the largest fixture in the widest format: 65 * 49 * 4 = 12740 bytes.
  std::vector<uint8_t> buffer(65 * 49 * 4);
  int decoded = 0;
  // Started before Create and stopped after Delete, so output from setting up and tearing down the
  // decoder would be caught as well.
  StdCapture capture;
  void* handle = nullptr;
  CJpegDecoder::Create(&handle, nullptr);
  for (const std::vector<uint8_t>& in : inputs) {
    for (_COLOR_SPACE cs : kSpaces) {
      uint16_t w = 0, h = 0;
      decoded += static_cast<CJpegDecoder*>(handle)->Decoder(
                     cs, in.data(), static_cast<uint32_t>(in.size()), buffer.data(), &w, &h, 0,
                     static_cast<uint32_t>(buffer.size())) == 1;
    }
  }
  CJpegDecoder::Delete(&handle);
  const std::string text = capture.Stop();
  EXPECT_EQ(text, "");
  // Seven whole files and the one with a cut scan decode in three colour spaces, which makes 24;
  // the 200-byte piece adds nothing.
  EXPECT_EQ(decoded, 3 * 8);
}

}  // namespace
