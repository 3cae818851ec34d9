// The picture path with the real decoders: which frames of a sub-channel
// are decoded, dropped or carried compressed, black pictures, the quadrant
// zoom, large pictures, the pictures against the references, and the
// record's status and rates. The engine runs no thread of its own: the test
// calls the delivery as a compose thread does, with buffers of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "live/delivery_tables.h"
#include "live/dvr_live.h"
#include "siblings/h264_decoder.h"
#include "tests/live/engine_test_util.h"
#include "tests/live/picture_test_util.h"

namespace {

using namespace pictest;

// Each test gets a new engine, and a frame passes from a node through ZUL_GetRawImage into m_pics,
// all on the test's own thread, so a result can be checked as soon as Deliver returns. Decoder
// state lives in the engine and carries over from one frame to the next. Pixel memory lives in
// buffers that outlast the engine.
class PictureDelivery : public EngineTestBase {
 protected:
  // Attaches the collector to the node before the call, so a picture delivered during the call is
  // caught. The return value is 1 for a delivered picture and 0 for a frame that gave none, and
  // the tests compare it with the collector's count.
  INT Deliver(CompseStreamInfo& n) {
    m_pics.Attach(n);
    return m_e->ZUL_GetRawImage(&n, m_buf.Ctx());
  }
  // Channels count from 1 and the rows from 0, so Row(3) is m_Channel[2]. A channel of 0 would
  // wrap the unsigned index and must not be passed.
  DvrChannelRow& Row(DWORD ch = 1) { return m_e->m_Channel[ch - 1]; }
  // A new engine (new decoders, an empty live copy) and no pictures yet.
  void Fresh() {
    // A reference taken from Row() before this belongs to the old engine, so rows are fetched
    // again after it. The picture buffers are not cleared here: pixels of an earlier case stay
    // until something overwrites them.
    m_e = NewEngine(0);
    m_pics.Clear();
  }

  EnginePtr m_e = NewEngine(0);
  CPictures m_pics;
  // One set of buffers serves every test of the fixture. It is made on first use and not freed, so
  // its contents carry over between tests, and a test that depends on them must fill them itself
  // first.
  static CBuffers& Buffers() {
    static CBuffers* b = new CBuffers();
    return *b;
  }
  CBuffers& m_buf = Buffers();
};

// Black depends on the layout: zeros for BGR, zeros with an opaque alpha for BGRA, zero luma with
// neutral chroma for I420. At 64x48 in I420, bytes 0 to 3071 must be 0 and the 1536 after them
// 128.
bool IsBlack(const Bytes& b, BYTE colorIndex, DWORD w, DWORD h) {
  const size_t pixels = size_t{w} * h;
  for (size_t i = 0; i < b.size(); ++i) {
    BYTE want = 0;
    if (colorIndex == kBgra && i % 4 == 3) want = 0xFF;
    if (colorIndex == kI420 && i >= pixels) want = 128;
    if (b[i] != want) return false;
  }
  // The loop accepts an empty or short buffer, as it finds no wrong byte in it; this size check is
  // what rejects one.
  return b.size() == PictureLayoutSize(SpaceOf(colorIndex), w, h);
}

// What one frame of a sequence must give.
enum class Out { kPicture, kNone, kCompressed, kBlack };

// The data is held by pointer, so the fixture or local behind it must outlive the step. A step
// checks the decoder state or the trace only where it gives a value for them.
struct Step {
  const char* what;
  BYTE codec;
  BYTE frameType;
  const Bytes* data;
  Out out;
  int h26xState = -1;  // the H.264/H.265 decoder's state byte afterwards; -1 any
  BYTE filler = 0;
  const char* trace = nullptr;  // a text the step traces
};

// The steps of a case run in order on one engine, each one starting from the decoder state the
// step before it left, so they cannot be reordered or run alone.
struct SequenceCase {
  const char* name;
  WORD deviceType;
  BYTE callerUrl;
  std::vector<Step> steps;
};

TEST_F(PictureDelivery, EachFrameOfASubChannelIsDecodedDroppedOrCarriedAsItsCodecAndTypeSay) {
  const Fixtures& f = Load();
  // These bytes are no real MPEG-4 stream. They serve because the frames are carried on undecoded,
  // and the checks compare just the pointer and the length.
  const Bytes mpeg4(300, 0x11);
  const std::vector<SequenceCase> cases = {
      {"a new sub-channel decodes its first frame whatever its type",
       22,
       0,
       {{"an H.264 key unit typed inter", kCodecH264, kFrameInter, &f.h264[0], Out::kPicture},
        {"the next unit", kCodecH264, kFrameInter, &f.h264[1], Out::kPicture}}},
      {"H.264 to H.265 drops until a key frame, then decodes with an H.265 decoder",
       22,
       0,
       {{"H.264 key", kCodecH264, kFrameSps, &f.h264[0], Out::kPicture},
        {"H.265 inter: dropped", kCodecH265, kFrameInter, &f.h265[1], Out::kNone, -1, 0,
         "cancel return. "},
        {"H.265 inter again", kCodecH265, kFrameInter, &f.h265[2], Out::kNone},
        {"H.265 key", kCodecH265, kFrameVps, &f.h265[0], Out::kPicture},
        {"H.265 inter", kCodecH265, kFrameInter, &f.h265[1], Out::kPicture}}},
      {"Motion JPEG never waits; back to H.264 waits for its key frame",
       22,
       0,
       {{"H.264 key", kCodecH264, kFrameSps, &f.h264[0], Out::kPicture},
        {"JPEG after H.264", kCodecMjpeg, 0, &f.jpeg, Out::kPicture},
        {"JPEG", kCodecMjpeg, 0, &f.jpeg, Out::kPicture},
        {"H.264 inter: dropped", kCodecH264, kFrameInter, &f.h264[1], Out::kNone},
        {"H.264 key", kCodecH264, kFrameSps, &f.h264[0], Out::kPicture}}},
      {"a decode error clears the decoder's state: it waits for the next key frame",
       22,
       0,
       {{"H.264 key", kCodecH264, kFrameSps, &f.h264[0], Out::kPicture, 1},
        {"a parameter set above the limit", kCodecH264, kFrameSps, &f.oversized, Out::kNone, 0, 0,
         "(subchannel=0): H264 decoder(0x"},
        {"inter after the error", kCodecH264, kFrameInter, &f.h264[1], Out::kNone, 1},
        {"the next key frame", kCodecH264, kFrameIntra, &f.h264[3], Out::kPicture, 1},
        {"inter", kCodecH264, kFrameInter, &f.h264[4], Out::kPicture, 1}}},
      {"a device type above 82 gets every frame compressed",
       83,
       0,
       {{"H.264", kCodecH264, kFrameSps, &f.h264[0], Out::kCompressed},
        {"H.265", kCodecH265, kFrameVps, &f.h265[0], Out::kCompressed},
        {"JPEG", kCodecMjpeg, 0, &f.jpeg, Out::kCompressed}}},
      {"a caller-URL session gets every frame compressed",
       22,
       1,
       {{"H.264", kCodecH264, kFrameSps, &f.h264[0], Out::kCompressed},
        {"JPEG", kCodecMjpeg, 0, &f.jpeg, Out::kCompressed}}},
      {"MPEG-4 is carried compressed; its filler frame is a black picture",
       22,
       0,
       {{"I-VOP", kCodecMpeg4, kFrameIntra, &mpeg4, Out::kCompressed},
        {"P-VOP", kCodecMpeg4, kFrameInter, &mpeg4, Out::kCompressed},
        {"filler", kCodecMpeg4, kFrameInter, &mpeg4, Out::kBlack, -1, 1}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is renewed for each case and not for each step: the drop and wait rules depend on
    // what the sub-channel decoded before.
    Fresh();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      auto n = MakeNode(1, 0, step.codec, step.frameType, *step.data, kI420, c.deviceType);
      n->bCallerUrlSession = c.callerUrl;
      n->bUserDataFrame = step.filler;
      // A black picture has no decoded size to report, so its record takes the node's. The values
      // match the 64x48 of the fixture streams, which lets one size check serve every outcome.
      n->wVideoWidth = 64;
      n->wVideoHeight = 48;
      // Pictures pile up over the steps of a case, so a step is judged by the growth of the count.
      // Clearing the trace likewise ties a text found later to this step.
      const size_t before = m_pics.Count();
      m_trace.Clear();
      const INT delivered = Deliver(*n);
      if (step.out == Out::kNone) {
        EXPECT_EQ(delivered, 0);
        EXPECT_EQ(m_pics.Count(), before);
      } else {
        // These two stop the test on failure, since Last() would otherwise return the picture of
        // an earlier step or have none to return.
        ASSERT_EQ(delivered, 1);
        ASSERT_EQ(m_pics.Count(), before + 1);
        const Got g = m_pics.Last();
        EXPECT_EQ(g.channel, 1);
        EXPECT_EQ(g.rec.dwWidth, 64u);
        EXPECT_EQ(g.rec.dwHeight, 48u);
        EXPECT_EQ(g.rec.bColorSpace, COLOR_SPACE_I420);
        const bool compressed = step.out == Out::kCompressed;
        EXPECT_EQ(g.rec.bCompressed, compressed ? 1 : 0);
        if (compressed) {
          EXPECT_EQ(g.rec.bCodec, step.codec);
          // The same address, and not just equal bytes, shows that a compressed frame is handed on
          // without a copy. The record then points into the sender's data and not into the
          // thread's picture buffer.
          EXPECT_EQ(g.rec.pImage, step.data->data());
          EXPECT_EQ(g.rec.dwStreamLen, step.data->size());
        } else {
          EXPECT_EQ(g.rec.pImage, m_buf.Picture());
          // The comparison works both ways: a filler frame must be black, and a decoded one must
          // not be, which catches a picture buffer that was reported but left black.
          EXPECT_EQ(step.out == Out::kBlack, IsBlack(g.bytes, kI420, 64, 48));
        }
        // The kind follows the type byte and not the stream's content. In the first case a real
        // key unit typed kFrameInter is decoded, yet its record says 0x1002.
        const DWORD kind = step.codec == kCodecMjpeg                ? 0
                           : IsKeyFrame(step.codec, step.frameType) ? 0x1001u
                                                                    : 0x1002u;
        if (step.filler == 0) {
          EXPECT_EQ(g.rec.dwFrameKind, kind);
        }
        EXPECT_EQ(g.rec.bResolutionCode, DvrResolutionCode(64, 48));
      }
      if (step.trace != nullptr) {
        EXPECT_NE(m_trace.Text().find(step.trace), std::string::npos) << m_trace.Text();
      }
      // This runs after dropped frames too. In the decode error case the state goes 1, 0, 1, 1, 1:
      // the dropped inter frame already leaves 1, so the state byte alone does not tell whether a
      // step gave a picture. The decoder is looked up at each step because a codec change can
      // replace it.
      if (step.h26xState >= 0) {
        auto* decoder = static_cast<CH264Decoder*>(Row().hH264Decoder[0]);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->state.load(), step.h26xState);
      }
    }
    // Checked after the whole sequence, so neither the first frame nor a later change of codec may
    // have made a decoder. Type 83 is the first one above the limit.
    if (c.deviceType > 82 || c.callerUrl != 0) {
      EXPECT_EQ(Row().hH264Decoder[0], nullptr) << "no decoder made";
      EXPECT_EQ(Row().hJpegDecoder[0], nullptr);
    }
  }
}

// The channel's live copy decides before anything else: a codec-4 session
// passes frames through untouched, and a live session in one-picture mode
// shows its selected sub-channel only.
TEST_F(PictureDelivery, TheLiveCopyPassesFramesThroughOrHidesOtherSubChannels) {
  const Fixtures& f = Load();
  struct Case {
    const char* name;
    BYTE liveCodec;
    BYTE playback;
    INT cutMode;
    INT single;
    BYTE nodeCodec;
    INT sub;
    Out out;
  };
  const Case cases[] = {
      {"a codec-4 session: pass-through", 4, 0, 0, 0, kCodecH264, 0, Out::kCompressed},
      {"a codec-4 node: pass-through", 2, 0, 0, 0, 4, 0, Out::kCompressed},
      {"cut mode 0 showing 2: sub-channel 3 gets nothing", 2, 0, 0, 2, kCodecH264, 3, Out::kNone},
      {"cut mode 0 showing 2: sub-channel 2 decodes", 2, 0, 0, 2, kCodecH264, 2, Out::kPicture},
      {"cut mode 0 showing 2: the main picture decodes", 2, 0, 0, 2, kCodecH264, 0, Out::kPicture},
      {"a playback session shows every sub-channel", 2, 1, 0, 2, kCodecH264, 3, Out::kPicture},
      {"a layout shows every sub-channel", 2, 0, 4, 2, kCodecH264, 3, Out::kPicture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The copy starts zeroed and goes in after Fresh(), as a new engine's live copy is empty. The
    // serial must not be 0, which stands for a channel without a session.
    DvrLiveCopy copy{};
    copy.bStreamFormat = c.liveCodec;
    copy.bPlayback = c.playback;
    copy.nDevcmdCutMode = c.cutMode;
    copy.nSingleChannel = c.single;
    copy.dwSessionSerial = 7;
    ASSERT_TRUE(m_e->PutLiveCopy(3, copy));
    // A key frame type rules out waiting for a key frame as the cause of a missing picture, so a
    // kNone result comes from the choice of sub-channel.
    auto n = MakeNode(3, c.sub, c.nodeCodec, kFrameSps, f.h264[0], kBgr);
    Deliver(*n);
    if (c.out == Out::kNone) {
      EXPECT_EQ(m_pics.Count(), 0u);
      continue;
    }
    ASSERT_EQ(m_pics.Count(), 1u);
    const Got g = m_pics.Last();
    EXPECT_EQ(g.channel, 3);
    EXPECT_EQ(g.rec.dwSubChannel, static_cast<DWORD>(c.sub));
    if (c.out == Out::kCompressed) {
      EXPECT_EQ(g.rec.bCompressed, 1);
      // The record says 4 even in the first case, where the node itself says kCodecH264: the
      // session's codec is enough to mark the frame.
      EXPECT_EQ(g.rec.bCodec, 4);
      EXPECT_EQ(g.rec.pImage, f.h264[0].data());
      EXPECT_EQ(g.rec.dwStreamLen, f.h264[0].size());
      // Pass-through touches no decoder state.
      EXPECT_EQ(Row(3).decoder[c.sub].bLastColorIndex, 0xFF);
      EXPECT_EQ(Row(3).hH264Decoder[c.sub], nullptr);
    } else {
      EXPECT_EQ(g.rec.bCompressed, 0);
      EXPECT_EQ(g.rec.dwWidth, 64u);
    }
  }
}

// A covered sub-channel (or a filler frame) is a black picture of the
// record's size in the layout of its colour format: only that layout is
// cleared. One whose layout exceeds the buffer is not delivered.
TEST_F(PictureDelivery, AHiddenChannelIsBlackInEachColourFormat) {
  const Fixtures& f = Load();
  struct Case {
    const char* name;
    BYTE color;
    BYTE filler;
    WORD vloss;
    BYTE option6;
    WORD w, h;
    bool black;
  };
  const Case cases[] = {
      {"covered, BGRA", kBgra, 0, 0, 0, 64, 48, true},
      {"covered, BGR", kBgr, 0, 0, 0, 64, 48, true},
      {"covered, I420", kI420, 0, 0, 0, 64, 48, true},
      {"covered, odd size, I420", kI420, 0, 0, 0, 65, 49, true},
      {"filler, BGRA", kBgra, 1, 0, 0, 64, 48, true},
      {"covered but its video lost: decoded", kBgr, 0, 0x0002, 0, 64, 48, false},
      {"covered with picture option 6: decoded, still black", kBgr, 0, 0, 1, 64, 48, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The fill makes a stray write visible. At 64x48 the layout ends at byte 12288 for BGRA, 9216
    // for BGR and 4608 for I420, and the byte at that offset must still be 0x5A. It is repeated
    // for each case because the buffer is shared.
    memset(m_buf.Picture(), 0x5A, 4 * 1024 * 1024);
    auto n = MakeNode(1, 2, kCodecH264, kFrameSps, f.h264[0], c.color);
    n->wVideoWidth = c.w;
    n->wVideoHeight = c.h;
    n->bUserDataFrame = c.filler;
    n->bVCoverOn = 1;
    // Sub-channel n has bit n - 1, so 2 gives 0x0002. The same bit in the loss mask lifts the
    // cover, and the frame is then decoded.
    n->wVCoverMask = 0x0002;  // sub-channel 2
    n->wVLossMask = c.vloss;
    n->bExtraOption6 = c.option6;
    ASSERT_EQ(Deliver(*n), 1);
    const Got g = m_pics.Last();
    // Picture option 6 still ends in a black picture but goes through the decoder first, so its
    // size comes from the stream. The 65x49 case shows the other path: the stream is 64x48, yet
    // the black picture has the node's size.
    const bool decoded = !c.black || c.option6 != 0;
    const DWORD w = decoded ? 64 : c.w, h = decoded ? 48 : c.h;
    EXPECT_EQ(g.rec.dwWidth, w);
    EXPECT_EQ(g.rec.dwHeight, h);
    EXPECT_EQ(IsBlack(g.bytes, c.color, w, h), c.black);
    const size_t layout = PictureLayoutSize(SpaceOf(c.color), w, h);
    EXPECT_EQ(m_buf.Picture()[layout], 0x5A) << "nothing past the layout";
    EXPECT_EQ(Row().decoder[2].bLastColorIndex, decoded ? kCodecH264 : 0xFF)
        << "a hidden frame skips the decoding";
  }

  m_pics.Clear();
  m_trace.Clear();
  auto n = MakeNode(1, 2, kCodecH264, kFrameSps, f.h264[0], kBgra);
  // At 4 bytes a pixel this needs 256,000,000 bytes. The filler flag asks for a black picture
  // without decoding, so the refusal comes from the layout's size and not from the stream.
  n->wVideoWidth = 8000;
  n->wVideoHeight = 8000;
  n->bUserDataFrame = 1;
  EXPECT_EQ(Deliver(*n), 0);
  EXPECT_EQ(m_pics.Count(), 0u);
  EXPECT_NE(m_trace.Text().find("no room for a 8000x8000 black picture"), std::string::npos);
}

// Device type 31 zooms the host's quadrant 1..4 (1 the top-left quarter) to
// the whole picture in the work buffer, for both packed formats.
TEST_F(PictureDelivery, AQuadrantOfAFourColourPictureFillsTheZoomedPicture) {
  constexpr int kW = 320, kH = 240;
  const Rgb colours[4] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 220}};
  const Bytes jpeg = MakeJpeg(FourColours(kW, kH, colours), kW, kH);
  for (BYTE color : {kBgra, kBgr}) {
    for (DWORD q = 1; q <= 4; ++q) {
      SCOPED_TRACE("format " + std::to_string(color) + " quadrant " + std::to_string(q));
      m_pics.Clear();
      auto n = MakeNode(1, 0, kCodecMjpeg, 0, jpeg, color, 31);
      n->dwExtraOption = q;
      ASSERT_EQ(Deliver(*n), 1);
      const Got g = m_pics.Last();
      // The address tells the two paths apart: a zoomed picture lies in the work buffer, an
      // unzoomed one in the picture buffer. Its size stays that of the whole picture.
      EXPECT_EQ(g.rec.pImage, m_buf.Work());
      ASSERT_EQ(g.rec.dwWidth, static_cast<DWORD>(kW));
      ASSERT_EQ(g.rec.dwHeight, static_cast<DWORD>(kH));
      const size_t bpp = color == kBgra ? 4 : 3;
      // Points well inside the quarter (quadrants 1 and 3 reach 10 columns
      // past the middle).
      for (const auto& at : {std::pair<int, int>{kW / 4, kH / 2}, {kW / 2, kH / 4}, {8, 8}}) {
        // Rows run from the top without padding, so the point 160,60 lies at (60 * 320 + 160) * 4
        // = 77440 in BGRA and at 58080 in BGR. The tolerance of 12 allows for JPEG loss.
        const BYTE* p = &g.bytes[(static_cast<size_t>(at.second) * kW + at.first) * bpp];
        const Rgb& want = colours[q - 1];
        EXPECT_NEAR(p[0], want.b, 12) << at.first << "," << at.second;
        EXPECT_NEAR(p[1], want.g, 12);
        EXPECT_NEAR(p[2], want.r, 12);
      }
    }
  }

  // Planar pictures are not zoomed; nor is one whose quadrant the resize
  // refuses (24 wide: quadrant 2 is 0 columns).
  struct Whole {
    const char* name;
    BYTE color;
    int w, h;
  };
  for (const Whole& c : {Whole{"I420", kI420, kW, kH}, Whole{"failed resize", kBgr, 24, 16}}) {
    SCOPED_TRACE(c.name);
    const Bytes small = MakeJpeg(FourColours(c.w, c.h, colours), c.w, c.h);
    m_pics.Clear();
    auto n = MakeNode(1, 0, kCodecMjpeg, 0, small, c.color, 31);
    n->dwExtraOption = 2;
    ASSERT_EQ(Deliver(*n), 1);
    const Got g = m_pics.Last();
    // A resize that fails does not cost the picture: it is still delivered, from the picture
    // buffer and at its decoded size.
    EXPECT_EQ(g.rec.pImage, m_buf.Picture());
    EXPECT_EQ(g.rec.dwWidth, static_cast<DWORD>(c.w));
    if (c.color == kBgr) {
      const BYTE* topLeft = g.bytes.data();
      // Red tells the quarters apart here: the top-left one has 200, while a zoom to quadrant 2
      // would put 30 at this pixel.
      EXPECT_NEAR(topLeft[2], colours[0].r, 12) << "the unzoomed picture";
    }
  }
}

// 3840 x 2160 at 4 bytes a pixel is above 31,104,000 bytes: the decoders
// get the buffer's own capacity.
TEST_F(PictureDelivery, A3840x2160PictureIsDeliveredWholeAtFourBytesAPixel) {
  const Fixtures& f = Load();
  struct Case {
    const char* name;
    BYTE codec;
    BYTE frameType;
    const Bytes* data;
  };
  const Case cases[] = {
      {"JPEG", kCodecMjpeg, 0, &f.jpeg4k},
      {"H.264", kCodecH264, kFrameSps, &f.h264At4k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_pics.Clear();
    // An empty stream would fail in the decoder for a reason that has nothing to do with the
    // picture's size.
    ASSERT_FALSE(c.data->empty());
    auto n = MakeNode(1, 0, c.codec, c.frameType, *c.data, kBgra);
    ASSERT_EQ(Deliver(*n), 1);
    const Got g = m_pics.Last();
    ASSERT_EQ(g.rec.dwWidth, 3840u);
    ASSERT_EQ(g.rec.dwHeight, 2160u);
    EXPECT_EQ(g.rec.bResolutionCode, 25);
    EXPECT_EQ(n->bResolutionCode, 25) << "the node keeps the code";
    ASSERT_EQ(g.bytes.size(), size_t{3840} * 2160 * 4);
    // The colour 0x336699 at the first and the last pixel.
    for (size_t at : {size_t{0}, g.bytes.size() - 4}) {
      EXPECT_NEAR(g.bytes[at], 0x99, 3);
      EXPECT_NEAR(g.bytes[at + 1], 0x66, 3);
      EXPECT_NEAR(g.bytes[at + 2], 0x33, 3);
      EXPECT_EQ(g.bytes[at + 3], 0xFF);
    }
  }
}

Bytes PnmAsBgr(const Bytes& pnm) {
  // "P6\n<w> <h>\n255\n" then RGB.
  size_t at = 0;
  // Four separators end the header: after P6, the width, the height and 255. The loop still steps
  // past the fourth, so for "P6\n64 48\n255\n" it stops at 13, the first pixel byte. Stopping
  // there matters, as pixel bytes may equal a space or a line feed. A header with a comment line
  // would be miscounted.
  for (int fields = 0; fields < 4 && at < pnm.size(); ++at) {
    if (pnm[at] == '\n' || pnm[at] == ' ') ++fields;
  }
  Bytes bgr(pnm.begin() + static_cast<ptrdiff_t>(at), pnm.end());
  // Swaps red and blue in place. The bound leaves an incomplete last triple untouched, and an
  // empty input gives an empty result.
  for (size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  return bgr;
}

// The last picture of each stream (and the JPEG) equals its reference in
// colour spaces 0, 1 and 4.
TEST_F(PictureDelivery, PicturesEqualTheirReferencesInEveryColourSpace) {
  const Fixtures& f = Load();
  struct Case {
    const char* name;
    BYTE codec;
    const std::vector<Bytes>* units;
    const char* bgr;
    const char* yuv;
  };
  // Wraps the single JPEG in a list so that it runs through the same loop as the streams. The
  // cases point to this list, so it must outlive them.
  const std::vector<Bytes> jpegs = {f.jpeg};
  const Case cases[] = {
      {"H.264", kCodecH264, &f.h264, "h264_baseline.last.bgr24", "h264_baseline.last.yuv420p"},
      {"H.265", kCodecH265, &f.h265, "h265_main.last.bgr24", "h265_main.last.yuv420p"},
      {"JPEG", kCodecMjpeg, &jpegs, nullptr, "jpeg_420.yuv"},
  };
  for (const Case& c : cases) {
    const Bytes bgr = c.bgr != nullptr ? dectest::ReadFixture(c.bgr)
                                       : PnmAsBgr(dectest::ReadFixture("jpeg_420.pnm"));
    const Bytes yuv = dectest::ReadFixture(c.yuv);
    for (BYTE color : {kBgra, kBgr, kI420}) {
      SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(color));
      Fresh();
      for (size_t k = 0; k < c.units->size(); ++k) {
        // Units 0, 3, 6 and so on are the key frames of the streams, and their type must say so.
        // Each unit has to give a picture at once, so a decoder that holds pictures back fails at
        // the unit concerned.
        const BYTE type = c.codec == kCodecMjpeg ? 0 : k % 3 == 0 ? kFrameIntra : kFrameInter;
        auto n = MakeNode(1, 0, c.codec, type, (*c.units)[k], color);
        ASSERT_EQ(Deliver(*n), 1) << "unit " << k;
      }
      const Got g = m_pics.Last();
      ASSERT_EQ(g.rec.dwWidth, 64u);
      ASSERT_EQ(g.rec.dwHeight, 48u);
      EXPECT_EQ(g.rec.bColorSpace, SpaceOf(color));
      if (color == kI420) {
        // One step of difference per sample is allowed, which leaves room for rounding but not for
        // a wrong matrix or swapped planes.
        EXPECT_LE(dectest::MaxDiffI420(g.bytes.data(), yuv.data(), 64, 48), 1);
      } else {
        EXPECT_LE(
            dectest::MaxDiffPacked(g.bytes.data(), color == kBgra ? 4 : 3, bgr.data(), 64 * 48), 1);
      }
    }
  }
}

// Paced sub-channel pictures show the channel's values at delivery time;
// the main picture, and a channel without a session, the node's.
TEST_F(PictureDelivery, PacedSubChannelPicturesTakeTheLiveCopysValues) {
  const Fixtures& f = Load();
  struct Case {
    const char* name;
    INT sub;
    DWORD serial;
    bool fromLive;
  };
  const Case cases[] = {
      {"sub-channel 2", 2, 5, true},
      {"the main picture", 0, 5, false},
      {"no session", 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    DvrLiveCopy live{};
    live.bMotionOn = 1;
    live.wMotionMask = 0x0005;
    live.bAlarmOn = 0;
    live.wAlarmMask = 0x0003;  // its flag is 0: the mask stays 0
    live.fFrameRate = 25.0f;
    // Does two jobs: it lets sub-channel 2 through, which one-picture mode could hide, and it sets
    // the quarter share in the expected rate, 25 * 0.25 + 0.5 = 6.75. With the node's values the
    // rate is 12 + 0.5 = 12.5.
    live.nDevcmdCutMode = 4;
    live.bStreamFormat = kCodecH264;
    live.dwSessionSerial = c.serial;
    ASSERT_TRUE(m_e->PutLiveCopy(1, live));
    auto n = MakeNode(1, c.sub, kCodecH264, kFrameSps, f.h264[0], kBgr);
    // Pacing alone does not select the live values: the frame must also belong to a sub-channel
    // above 0 and the session serial must not be 0. The other two cases each break one of these.
    n->bPaced = 1;
    n->bAlarmOn = 1;
    n->wAlarmMask = 0x0040;
    n->fFrameRate = 12.0f;
    ASSERT_EQ(Deliver(*n), 1);
    const RawImageRec r = m_pics.Last().rec;
    EXPECT_EQ(r.wMotionMask, c.fromLive ? 0x0005 : 0);
    EXPECT_EQ(r.wAlarmMask, c.fromLive ? 0 : 0x0040);
    EXPECT_EQ(r.nCutMode, c.fromLive ? 4 : 0);
    EXPECT_FLOAT_EQ(r.fMeasuredFrameRate, c.fromLive ? 25.0f * 0.25f + 0.5f : 12.5f);
  }
}

// The picture's rate: the layout's share, plus 0.5, at most 30; type 98's
// twelve-way layouts keep their quotient as it is. The nominal rate is
// capped too.
TEST_F(PictureDelivery, TheRecordsRatesFollowTheLayout) {
  const Fixtures& f = Load();
  struct Case {
    const char* name;
    float rate;
    float nominal;
    INT cut;
    WORD type;
    WORD vloss;
    float want;
    float wantNominal;
  };
  // With cut 11, two of six lost leave four, so 25 / 4 = 6.25 with no 0.5 added. With all six lost
  // there is nothing to divide by, and the plain rule gives 20 + 0.5. Cut 23 gives 24 / 12 = 2.
  // For 29.6 the cap comes after the addition: 30.1 becomes 30.
  const Case cases[] = {
      {"one picture", 25.2f, 25.0f, 0, 22, 0, 25.7f, 25.0f},
      {"four-way", 25.2f, 25.0f, 4, 22, 0, 25.2f * 0.25f + 0.5f, 25.0f},
      {"40 fps", 40.0f, 60.0f, 0, 22, 0, 30.0f, 30.0f},
      {"29.6 fps", 29.6f, 25.0f, 0, 22, 0, 30.0f, 25.0f},
      {"type 98, cut 11, two lost", 25.0f, 25.0f, 11, 98, 0x0003, 6.25f, 25.0f},
      {"type 98, cut 11, every one lost", 20.0f, 25.0f, 11, 98, 0x003F, 20.5f, 25.0f},
      {"type 98, cut 23: the quotient as it is", 24.0f, 25.0f, 23, 98, 0, 2.0f, 25.0f},
      {"type 98, cut 23, more lost than the rate", 1.0f, 25.0f, 23, 98, 0x0007, 0.0f, 25.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_pics.Clear();
    auto n = MakeNode(1, 0, kCodecMjpeg, 0, f.jpeg, kBgr, c.type);
    // The two rates cross over on the way: the node's fFrameRate becomes the record's
    // fMeasuredFrameRate, and the node's fMeasuredFrameRate becomes the record's fFrameRate.
    n->fFrameRate = c.rate;
    n->fMeasuredFrameRate = c.nominal;
    n->nDevcmdCutMode = c.cut;
    n->wVLossMask = c.vloss;
    ASSERT_EQ(Deliver(*n), 1);
    const RawImageRec r = m_pics.Last().rec;
    // Guards the case where every picture is lost, in which a division by the remaining count
    // would give infinity or NaN.
    EXPECT_TRUE(std::isfinite(r.fMeasuredFrameRate));
    EXPECT_NEAR(r.fMeasuredFrameRate, c.want, 1e-5);
    EXPECT_FLOAT_EQ(r.fFrameRate, c.wantNominal);
  }
}

// Decoder flags: bit 0 one field of two (option 0, field mode 3, composed
// fields), bit 1 option 1, bit 2 composed fields (H.264/H.265 only), bit 3
// option 5. Compressed records carry them too.
TEST_F(PictureDelivery, TheDecoderFlagsFollowTheOptionsAndTheFields) {
  const Fixtures& f = Load();
  struct Case {
    const char* name;
    BYTE codec;
    BYTE option0, option1, option5, fieldMode;
    DWORD twoFields;
    BYTE flags;
  };
  // The bits add up: composed fields give 1 + 4 = 0x5, and options 1 and 5 give 2 + 8 = 0xA. In
  // the first JPEG row the 0x1 comes from option 0 alone, as two fields count for nothing there.
  const Case cases[] = {
      {"none", kCodecH264, 0, 0, 0, 0, 0, 0x0},
      {"option 0", kCodecH264, 1, 0, 0, 0, 0, 0x1},
      {"field mode 3", kCodecH264, 0, 0, 0, 3, 0, 0x1},
      {"two fields composed", kCodecH264, 0, 0, 0, 0, 1, 0x5},
      {"options 1 and 5", kCodecH265, 0, 1, 1, 0, 0, 0xA},
      {"JPEG: option 0 and two fields", kCodecMjpeg, 1, 0, 0, 0, 1, 0x1},
      {"JPEG: field mode 3, option 5", kCodecMjpeg, 0, 0, 1, 3, 0, 0x9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type 22 decodes the frame and type 83 carries it compressed, so each row checks that both
    // paths give the same flags.
    for (WORD type : {WORD{22}, WORD{83}}) {
      Fresh();
      const Bytes& data = c.codec == kCodecMjpeg  ? f.jpeg
                          : c.codec == kCodecH265 ? f.h265[0]
                                                  : f.h264[0];
      auto n = MakeNode(1, 0, c.codec, kFrameIntra, data, kBgr, type);
      n->bExtraOption0 = c.option0;
      n->bExtraOption1 = c.option1;
      n->bExtraOption5 = c.option5;
      n->bFieldMode = c.fieldMode;
      n->nIsNeedCompose2Field = c.twoFields;
      ASSERT_EQ(Deliver(*n), 1);
      const RawImageRec r = m_pics.Last().rec;
      EXPECT_EQ(r.bCompressed, type == 83 ? 1 : 0);
      EXPECT_EQ(r.bDecodeFlags, c.flags) << "type " << type;
    }
  }
}

// A thread whose buffers could not be made decodes nothing, and a stopped
// engine delivers nothing.
TEST_F(PictureDelivery, NoBuffersOrAStopMeanNoPicture) {
  const Fixtures& f = Load();
  auto n = MakeNode(1, 0, kCodecH264, kFrameSps, f.h264[0], kBgr);
  m_pics.Attach(*n);
  // The node is a valid key frame with a collector attached, so the missing buffers are the one
  // reason for it to give nothing. The null pointers must lead to a return of 0 and not be written
  // through.
  const DvrDecodeContext none{DvrThread::kCompose, 0, nullptr, nullptr, nullptr};
  EXPECT_EQ(m_e->ZUL_GetRawImage(n.get(), none), 0);
  EXPECT_EQ(m_pics.Count(), 0u);
  // Comes last because the engine is not started again. The next call has good buffers and the
  // same key frame, so its 0 is due to the stop.
  m_e->Stop();
  EXPECT_EQ(Deliver(*n), 0);
  EXPECT_EQ(m_pics.Count(), 0u);
}

}  // namespace
