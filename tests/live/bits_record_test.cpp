// Compressed-frame records as the host receives them: the family code and
// fixed sizes, the codec, frame and stream kinds, the resolution code, the
// divided frame rate, and which fields video and audio records carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "live/dvr_live.h"
#include "tests/live/engine_test_util.h"

namespace {

// One callback as the host saw it: the channel number passed beside the record, and a copy of the
// record itself.
struct Delivered {
  int32_t channel;
  BitsInfoRec rec;
};

// The user value carries the address of the fixture's vector, so a plain function can reach the
// running test. The record is copied before returning, so later checks do not depend on how long
// the engine keeps the memory behind rec.
void Collect(int32_t ch, const void* rec, uintptr_t user) {
  reinterpret_cast<std::vector<Delivered>*>(user)->push_back(
      {ch, *static_cast<const BitsInfoRec*>(rec)});
}

// The code has four bytes and "412E" fills all of them, so the length is bounded by strnlen
// instead of relying on a NUL. "436" stops at its NUL after three.
std::string Family(const BitsInfoRec& r) {
  return std::string(r.chFamilyCode, strnlen(r.chFamilyCode, 4));
}

class BitsRecord : public EngineTestBase {
 protected:
  BitsRecord() : m_engine(NewEngine(0)), m_node(new CompseStreamInfo()) {}

  // A node of channel 3 whose record goes to m_got.
  CompseStreamInfo& Fresh() {
    *m_node = CompseStreamInfo();
    // A fixed non-zero channel lets Deliver check that the callback receives the node's own
    // channel.
    m_node->dwChannel = 3;
    m_node->Live_GetBitsImage = Collect;
    // The vector is a member of the fixture, so this address stays valid for the whole test, and
    // clearing it between cases does not move it.
    m_node->dwUser = reinterpret_cast<uintptr_t>(&m_got);
    m_got.clear();
    return *m_node;
  }
  // The one record the delivery made.
  BitsInfoRec Deliver(bool video) {
    const DvrDecodeContext ctx{DvrThread::kCompose, 2, nullptr, nullptr, nullptr};
    // The same context and node serve both kinds of record; only the engine method differs, and
    // both report 1 on success.
    EXPECT_EQ(video ? m_engine->ZUL_GetBitsImage(m_node.get(), ctx)
                    : m_engine->ZUL_GetBitsAudio(m_node.get(), ctx),
              1);
    EXPECT_EQ(m_got.size(), 1u);
    // A helper that returns a value cannot use a fatal assertion, so a missing delivery yields a
    // zeroed record here rather than a read of an empty vector. The size check above has already
    // failed the test.
    if (m_got.empty()) return BitsInfoRec{};
    EXPECT_EQ(m_got[0].channel, 3);
    return m_got[0].rec;
  }

  EnginePtr m_engine;
  std::unique_ptr<CompseStreamInfo> m_node;
  std::vector<Delivered> m_got;
};

// The node fields both kinds of record go by.
struct Device {
  WORD type;
  // Matters for the class 2 types, where the beginning decides: "412E-100" gives family 412E and
  // "527W01" gives 527W, while "412" falls through to 617J.
  const char* productId;
  BYTE codec;
  // 1 is a stream with audio and 2 is audio only. Together with the codec it picks the stream
  // kind: H.264 gives 7, 8 and 6 for modes 0, 1 and 2 in a video record.
  BYTE streamMode;
  // 1 selects the PAL height and 0 the NTSC height where a family has fixed sizes, as in 704 x 288
  // against 704 x 240 for 412E.
  BYTE videoSystem;
};

// Expects a node that Fresh has just reset. The copy leaves the last byte of chProductID alone, so
// the terminator is the one the reset put there.
void Prepare(CompseStreamInfo& n, const Device& d) {
  n.wWebServer = d.type;
  strncpy(n.chProductID, d.productId, sizeof n.chProductID - 1);
  n.bCodec = d.codec;
  n.bStreamMode = d.streamMode;
  n.bVideoSystem = d.videoSystem;
}

// Device types by class: 18 → 0, 1 → 1, 2 and 8 → 2, 3 → 3, 39 → 4; 98 is
// class 0.
TEST_F(BitsRecord, VideoRecordsByDeviceCodecSizeAndLayout) {
  struct Frame {
    BYTE frameType;
    WORD width, height;
    // The layout in force. 4 divides the rate by four; 11 and 23 go by the number of pictures
    // still present, but only on type 98.
    INT cutMode;
    // One bit for each lost input: 0x0003 is two lost, 0x003F six and 0x0FFE eleven.
    WORD vloss;
    float rate;
  };
  struct Want {
    const char* family;
    // Not the node's own codec number: 2 becomes 8, 5 becomes 12 and 1 becomes 2. Codec 0 depends
    // on the device class: 1 on class 4, 4 on class 1, and nothing on class 3.
    BYTE codecCode;
    // 0x1001 is expected for key pictures and the parameter sets ahead of them (types 1, 3, 5, 7,
    // 8 and 10 here), 0x1002 for type 2. It is 0 where the codec has no kind, whatever the frame
    // type.
    DWORD kind;
    // Found from the size the frame really has, before a family's fixed size replaces it: 1280 x
    // 720 on a 527W keeps code 5 though the record says 320 x 240. 255 marks a size with no code,
    // such as 2560 x 1440.
    BYTE resolution;
    WORD width, height;  // 0: not written
    BYTE streamKind;
    // The divided rate plus one half, capped at 30: 25.2 gives 25.7, 25.2 / 4 + 0.5 gives 6.8, and
    // 29.6 would give 30.1 and so becomes 30.
    float rate;
  };
  struct Case {
    const char* name;
    Device device;
    Frame frame;
    Want want;
  };
  const Device h264{18, "", 2, 0, 0};
  const Device h264Audio{18, "", 2, 1, 0};
  const Device h265{18, "", 5, 0, 0};
  const Device type98{98, "", 2, 0, 0};
  // The counted layouts show the arithmetic best. With two of six lost at 25 fps, (25 - 2) / (6 -
  // 2) + 0.5 is 6.25. With all six lost the divisor would be 0, so the rate stays whole at 25.5.
  // With eleven lost at 3 fps the difference would be negative, and only the half remains, 0.5.
  const Case cases[] = {
      {"1080p H.264 key frame",
       h264,
       {1, 1920, 1080, 0, 0, 25.2f},
       {"436", 8, 0x1001, 12, 1920, 1080, 7, 25.7f}},
      {"four-way layout",
       h264,
       {1, 1920, 1080, 4, 0, 25.2f},
       {"436", 8, 0x1001, 12, 1920, 1080, 7, 6.8f}},
      {"counted layout on type 98, two lost",
       type98,
       {2, 1920, 1080, 11, 0x0003, 25.0f},
       {"436", 8, 0x1002, 12, 1920, 1080, 7, 6.25f}},
      {"counted layout on type 98, all six lost: rate unchanged",
       type98,
       {2, 1920, 1080, 11, 0x003F, 25.0f},
       {"436", 8, 0x1002, 12, 1920, 1080, 7, 25.5f}},
      {"counted layout on type 98, more lost than the rate",
       type98,
       {2, 1920, 1080, 23, 0x0FFE, 3.0f},
       {"436", 8, 0x1002, 12, 1920, 1080, 7, 0.5f}},
      {"counted layout on another type: unchanged",
       h264,
       {2, 1920, 1080, 11, 0x0003, 25.0f},
       {"436", 8, 0x1002, 12, 1920, 1080, 7, 25.5f}},
      {"40 fps: the ceiling",
       h264,
       {2, 1920, 1080, 0, 0, 40.0f},
       {"436", 8, 0x1002, 12, 1920, 1080, 7, 30.0f}},
      {"29.6 fps: the ceiling",
       h264,
       {2, 1920, 1080, 0, 0, 29.6f},
       {"436", 8, 0x1002, 12, 1920, 1080, 7, 30.0f}},
      {"29.4 fps",
       h264,
       {2, 1920, 1080, 0, 0, 29.4f},
       {"436", 8, 0x1002, 12, 1920, 1080, 7, 29.9f}},
      {"2592 x 1520, an SPS",
       h264Audio,
       {3, 2592, 1520, 0, 0, 10.0f},
       {"436", 8, 0x1001, 18, 2592, 1520, 8, 10.5f}},
      {"2560 x 1440: no code; SPS then IDR",
       h264Audio,
       {5, 2560, 1440, 0, 0, 10.0f},
       {"436", 8, 0x1001, 255, 2560, 1440, 8, 10.5f}},
      {"H.265 IRAP", h265, {1, 640, 480, 0, 0, 10.0f}, {"436", 12, 0x1001, 1, 640, 480, 10, 10.5f}},
      {"H.265 VPS",
       {18, "", 5, 1, 0},
       {7, 640, 480, 0, 0, 10.0f},
       {"436", 12, 0x1001, 1, 640, 480, 11, 10.5f}},
      {"H.265 SPS", h265, {8, 640, 480, 0, 0, 10.0f}, {"436", 12, 0x1001, 1, 640, 480, 10, 10.5f}},
      {"H.265 SPS then IRAP",
       h265,
       {10, 640, 480, 0, 0, 10.0f},
       {"436", 12, 0x1001, 1, 640, 480, 10, 10.5f}},
      {"H.265 other picture",
       h265,
       {2, 640, 480, 0, 0, 10.0f},
       {"436", 12, 0x1002, 1, 640, 480, 10, 10.5f}},
      {"MJPEG: kind 0 whatever the frame type",
       {18, "", 1, 1, 0},
       {1, 320, 240, 0, 0, 10.0f},
       {"436", 2, 0, 0, 320, 240, 3, 10.5f}},
      {"MPEG-4 on class 4",
       {39, "", 0, 1, 0},
       {1, 352, 240, 0, 0, 10.0f},
       {"48X", 1, 0x1001, 2, 352, 240, 4, 10.5f}},
      {"MPEG-4 on class 1",
       {1, "", 0, 0, 0},
       {2, 352, 240, 0, 0, 10.0f},
       {"413", 4, 0x1002, 2, 352, 240, 2, 10.5f}},
      {"MPEG-4 on class 3: no code, no kind, the size",
       {3, "", 0, 1, 0},
       {1, 352, 240, 0, 0, 10.0f},
       {"412E", 0, 0, 2, 352, 240, 5, 10.5f}},
      {"audio-only stream mode",
       {18, "", 2, 2, 0},
       {1, 320, 240, 0, 0, 10.0f},
       {"436", 8, 0x1001, 0, 320, 240, 6, 10.5f}},
      {"metadata codec: nothing of the codec",
       {18, "", 4, 0, 0},
       {1, 320, 240, 0, 0, 10.0f},
       {"436", 0, 0, 0, 0, 0, 0, 10.5f}},
      {"class 2 \"412E\", code 1, PAL",
       {2, "412E-100", 2, 0, 1},
       {1, 640, 480, 0, 0, 10.0f},
       {"412E", 8, 0x1001, 1, 704, 288, 7, 10.5f}},
      {"class 2 \"412E\", another code, NTSC",
       {2, "412E", 2, 0, 0},
       {1, 176, 144, 0, 0, 10.0f},
       {"412E", 8, 0x1001, 4, 352, 240, 7, 10.5f}},
      {"class 2 \"527W\", code 5 keeps its code",
       {8, "527W01", 2, 0, 1},
       {1, 1280, 720, 0, 0, 10.0f},
       {"527W", 8, 0x1001, 5, 320, 240, 7, 10.5f}},
      {"class 2 \"527C\", code 9",
       {8, "527C", 1, 1, 0},
       {1, 640, 400, 0, 0, 10.0f},
       {"527C", 2, 0, 9, 320, 240, 3, 10.5f}},
      {"class 2 \"527C\", code 1 is 640 x 480",
       {8, "527C", 1, 1, 0},
       {1, 640, 300, 0, 0, 10.0f},
       {"527C", 2, 0, 1, 640, 480, 3, 10.5f}},
      {"class 2 other Product-ID: no fixed size for video",
       {2, "412", 2, 0, 1},
       {1, 640, 480, 0, 0, 10.0f},
       {"617J", 8, 0x1001, 1, 640, 480, 7, 10.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset node and an empty list, so neither the resolution code written
    // back by the case before nor its record can leak into this one.
    CompseStreamInfo& n = Fresh();
    Prepare(n, c.device);
    n.bFrameType = c.frame.frameType;
    n.wVideoWidth = c.frame.width;
    n.wVideoHeight = c.frame.height;
    n.nDevcmdCutMode = c.frame.cutMode;
    n.wVLossMask = c.frame.vloss;
    n.fFrameRate = c.frame.rate;
    // Any non-zero value works; it shows whether the time was written at all. In the metadata case
    // neither the size nor the time is, and both stay 0.
    n.dwFrameTime = 4242;
    const BitsInfoRec r = Deliver(true);
    const Want& w = c.want;
    EXPECT_EQ(Family(r), w.family);
    EXPECT_EQ(r.bCodec, w.codecCode);
    EXPECT_EQ(r.dwFrameKind, w.kind);
    EXPECT_EQ(r.bResolutionCode, w.resolution);
    EXPECT_EQ(n.bResolutionCode, w.resolution) << "written back into the node";
    EXPECT_EQ(r.wWidth, w.width);
    EXPECT_EQ(r.wHeight, w.height);
    EXPECT_EQ(r.dwFrameTime, w.width != 0 ? 4242u : 0u) << "written with the size";
    EXPECT_EQ(r.bStreamKind, w.streamKind);
    // Checked apart from the value because the counted layouts divide by the number of pictures
    // left, which can reach 0.
    EXPECT_TRUE(std::isfinite(r.fFrameRate));
    EXPECT_FLOAT_EQ(r.fFrameRate, w.rate);
    // The layout is passed on unchanged even where it divided the rate.
    EXPECT_EQ(r.nCutMode, c.frame.cutMode);
  }
}

// Audio records: the family's fixed size by the session's resolution
// selection (617J only for audio), the audio type and its frame kind.
TEST_F(BitsRecord, AudioRecordsByTypeAndFamily) {
  struct Case {
    const char* name;
    Device device;
    BYTE audioType;
    // Put into the node's bResolutionCode, which is an input for audio: selection 1 takes the
    // larger fixed size of the family, another value the smaller one.
    BYTE selection;
    // Expected.
    const char* family;
    DWORD kind;
    // 800 x 600 is the node's own size and comes through for families without a fixed one. The
    // class 2 families replace it, so 617J with selection 1 on PAL must give 640 x 276.
    WORD width, height;
    BYTE streamKind;
  };
  // Types 6 and 3 have frame kinds, 0x8001 and 0x8000; types 0xFF and 7 have none and give 0.
  // Audio-only mode gives stream kind 6 with MJPEG but 0 with H.264, whereas a video record of
  // that H.264 device gives 6.
  const Case cases[] = {
      {"u-law", {18, "", 2, 1, 0}, 6, 0, "436", 0x8001, 800, 600, 8},
      {"IMA ADPCM", {39, "", 0, 1, 0}, 3, 0, "48X", 0x8000, 800, 600, 4},
      {"AMR", {18, "", 5, 1, 0}, 0xFF, 0, "436", 0, 800, 600, 11},
      {"PCM, audio only with MJPEG", {1, "", 1, 2, 0}, 7, 0, "413", 0, 800, 600, 6},
      {"audio only with H.264: no stream kind",
       {18, "", 2, 2, 0},
       6,
       0,
       "436",
       0x8001,
       800,
       600,
       0},
      {"617J, selection 1, PAL", {2, "617J", 2, 1, 1}, 6, 1, "617J", 0x8001, 640, 276, 8},
      {"617J, other selection, NTSC", {2, "", 2, 1, 0}, 6, 3, "617J", 0x8001, 320, 228, 8},
      {"412E, selection 1", {2, "412E", 2, 1, 0}, 6, 1, "412E", 0x8001, 704, 240, 8},
      {"527W, selection 0", {2, "527W", 2, 1, 1}, 6, 0, "527W", 0x8001, 320, 240, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompseStreamInfo& n = Fresh();
    Prepare(n, c.device);
    n.bAudioType = c.audioType;
    n.bResolutionCode = c.selection;
    // A size that matches no fixed size in the table, so a replaced size cannot be mistaken for
    // one passed through.
    n.wVideoWidth = 800;
    n.wVideoHeight = 600;
    const BitsInfoRec r = Deliver(false);
    EXPECT_EQ(Family(r), c.family);
    EXPECT_EQ(r.bCodec, c.audioType);
    EXPECT_EQ(r.dwFrameKind, c.kind);
    EXPECT_EQ(r.wWidth, c.width);
    EXPECT_EQ(r.wHeight, c.height);
    EXPECT_EQ(r.bStreamKind, c.streamKind);
    // The node holds selection 1 or 3 in some cases, so a copy of it into the record would show
    // here.
    EXPECT_EQ(r.bResolutionCode, 0) << "video only";
  }
}

// A node with a distinct value in every field the record takes.
void FillAll(CompseStreamInfo& n) {
  n.wWebServer = 18;
  n.bCodec = 2;
  n.bFrameType = 1;
  n.wVideoWidth = 704;
  n.wVideoHeight = 480;
  n.bVideoInfo = 11;
  n.bQualityCode = 3;
  // On/off fields all get 1, which lets the checks add up a group of them and compare the sum with
  // the group's size.
  n.bVLossOn = 1;
  n.bMotionOn = 1;
  n.bAlarmOn = 1;
  n.bMicrophoneOn = 1;
  n.bServerTimeFlag = 1;
  n.bItem03On = 1;
  n.bFieldMode = 3;
  n.bVideoInfo2 = 12;
  n.bIPConflict = 1;
  n.bFlagsLowBits = 1;
  n.bFaceOn = 1;
  n.bOneWayOn = 1;
  n.bSChangeOn = 1;
  n.bVFenceOn = 1;
  n.bSettingsStreamFormat = 2;
  n.bPirOn = 1;
  n.bLedLevel = 7;
  n.bSecondTimeOn = 1;
  n.dwSecondTime = 901;
  n.bItem16State = 1;
  n.bItem16Byte = 13;
  n.bVideoLastByte = 14;
  // Values 1 to 16, so the last entry, 16, is wrong if the list is cut short or shifted by one.
  for (BYTE i = 0; i < 16; ++i) n.baChannelList[i] = static_cast<BYTE>(i + 1);
  n.wVLossMask = 0x0101;
  n.wMotionMask = 0x0202;
  n.wAlarmMask = 0x0303;
  n.wMicrophoneMask = 0x0404;
  n.wFaceMask = 0x0505;
  n.wOneWayMask = 0x0606;
  n.wSChangeMask = 0x0707;
  n.wVFenceMask = 0x0808;
  n.wPirMask = 0x0909;
  n.wSettingsPresent = 0x0A0A;
  n.wSettingsOn = 0x0B0B;
  n.stDeviceTime = SYSTEMTIME{2026, 12, 0, 27, 21, 38, 5, 7};
  for (BYTE i = 0; i < 32; ++i) n.baItem03[i] = static_cast<BYTE>(0x40 + i);
  // Filling the arrays to the last byte makes the engine end the text itself: the record must hold
  // 31 and 63 characters, each followed by a NUL.
  memset(n.chUsername, 'u', sizeof n.chUsername);  // no NUL
  memset(n.chIPConflict, 'c', sizeof n.chIPConflict);
  n.dwFrameTime = 501;
  n.dwVideoTime = 502;
  n.dwAudioCurrStamp = 601;
  n.dwAudioTime = 602;
  // The fraction shows that the rate is cut and not rounded: 812.9 must arrive as 812.
  n.fDataRate = 812.9f;
  n.nIsNeedCompose2Field = 1;
  n.nDevcmdSubChannel = 5;
  n.nDevcmdCutMode = 0;
  n.fFrameRate = 12.0f;
  for (BYTE i = 0; i < 40; ++i) n.item12Rec[i] = static_cast<BYTE>(0x80 + i);
  // Static because the node keeps pointers into it after this function returns. The audio data
  // starts one byte further on, so mixing up the two pointers or their lengths is visible.
  static BYTE payload[3] = {1, 2, 3};
  n.pbImageData = payload;
  n.dwImageStrmLen = 3;
  n.pbAudioData = payload + 1;
  n.dwAudioStrmLen = 2;
}

TEST_F(BitsRecord, EveryFieldOfAVideoRecordComesFromItsNodeValue) {
  CompseStreamInfo& n = Fresh();
  FillAll(n);
  const BitsInfoRec r = Deliver(true);
  struct Field {
    // Both sides are widened to one type so that pointers' comparison results, bytes, words and
    // text lengths fit one table, and a failure names its field.
    const char* name;
    long long got;
    long long want;
  };
  const Field fields[] = {
      {"pData", r.pData == n.pbImageData, 1},
      {"dwDataLen", r.dwDataLen, 3},
      {"bVideoInfo", r.bVideoInfo, 11},
      {"bQualityCode", r.bQualityCode, 3},
      {"event flags", r.bVloss + r.bMotion + r.bAlarm + r.bMicrophone, 4},
      {"bServerTimeFlag", r.bServerTimeFlag, 1},
      {"bItem0F03", r.bItem0F03, 1},
      {"bFieldMode", r.bFieldMode, 3},
      {"bVideoByte2", r.bVideoByte2, 12},
      {"bTwoField", r.bTwoField, 1},
      {"bIPConflict", r.bIPConflict, 1},
      {"bFlagsLow3", r.bFlagsLow3, 1},
      {"video event flags", r.bFace + r.bOneway + r.bSChange + r.bVFence + r.bPir, 5},
      {"bStreamFormat", r.bStreamFormat, 2},
      {"bLedLevel", r.bLedLevel, 7},
      {"bSecondTime", r.bSecondTime, 1},
      {"bItem0F16Byte8", r.bItem0F16Byte8, 13},
      {"bVideoLastByte", r.bVideoLastByte, 14},
      {"baChannel[15]", r.baChannel[15], 16},
      {"wVlossMask", r.wVlossMask, 0x0101},
      {"wMotionMask", r.wMotionMask, 0x0202},
      {"wAlarmMask", r.wAlarmMask, 0x0303},
      {"wMicrophoneMask", r.wMicrophoneMask, 0x0404},
      {"wFaceMask", r.wFaceMask, 0x0505},
      {"wOnewayMask", r.wOnewayMask, 0x0606},
      {"wSChangeMask", r.wSChangeMask, 0x0707},
      {"wVFenceMask", r.wVFenceMask, 0x0808},
      {"wPirMask", r.wPirMask, 0x0909},
      {"wSettingsPresentMask", r.wSettingsPresentMask, 0x0A0A},
      {"wSettingsOnMask", r.wSettingsOnMask, 0x0B0B},
      {"stDeviceTime.wMilliseconds", r.stDeviceTime.wMilliseconds, 7},
      {"baItem0F03[31]", r.baItem0F03[31], 0x5F},
      {"chUsername: 31 bytes and a NUL", static_cast<long long>(strnlen(r.chUsername, 32)), 31},
      {"chIPConflict: 63 bytes and a NUL", static_cast<long long>(strnlen(r.chIPConflict, 64)), 63},
      {"dwFrameTime", r.dwFrameTime, 501},
      {"dwSubFrameTime", r.dwSubFrameTime, 502},
      {"dwSecondStreamTime", r.dwSecondStreamTime, 901},
      {"dwFrameKind", r.dwFrameKind, 0x1001},
      {"dwDataRate", r.dwDataRate, 812},
      {"dwTwoFieldFlag", r.dwTwoFieldFlag, 1},
      {"dwSubChannel", r.dwSubChannel, 5},
      {"baItem0F12[39]", r.baItem0F12[39], 0x80 + 39},
      {"bResolutionCode", r.bResolutionCode, 3},
  };
  for (const Field& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
  // What no node field fills stays 0.
  const auto* bytes = reinterpret_cast<const BYTE*>(&r);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // Bytes are unsigned and are added as int, so the sum is 0 only if every one of them is.
  EXPECT_EQ(r.bReserved21 + r.bReserved47 + r.bReserved90[0] + r.bReserved90[1], 0);
  EXPECT_EQ(r.dwReserved236 + r.dwReserved272, 0u);
}

TEST_F(BitsRecord, AnAudioRecordLeavesTheVideoFieldsZero) {
  CompseStreamInfo& n = Fresh();
  FillAll(n);
  // FillAll leaves the audio type unset, so it is chosen here, after the fill.
  n.bAudioType = 6;
  const BitsInfoRec r = Deliver(false);
  EXPECT_EQ(r.pData, n.pbAudioData);
  EXPECT_EQ(r.dwDataLen, 2u);
  EXPECT_EQ(r.bCodec, 6);
  EXPECT_EQ(r.dwFrameTime, 601u) << "the audio time stamp";
  EXPECT_EQ(r.dwSubFrameTime, 602u) << "the time of the last audio frame";
  EXPECT_EQ(r.dwSecondStreamTime, 901u);
  EXPECT_EQ(r.dwFrameKind, 0x8001u);
  EXPECT_EQ(r.dwSubChannel, 5u);
  // The mask of lost inputs belongs to both kinds of record, unlike the face, one-way and later
  // masks checked below.
  EXPECT_EQ(r.wVlossMask, 0x0101);
  EXPECT_EQ(strnlen(r.chUsername, 32), 31u);
  const auto* bytes = reinterpret_cast<const BYTE*>(&r);
  struct Range {
    const char* name;
    size_t from, to;
  };
  // Half-open byte ranges, each running from a video-only field up to the next field that audio
  // carries too. Going by offset also covers fields not named here, but moving a member of the
  // record can change what a range spans.
  const Range zero[] = {
      {"field mode", offsetof(BitsInfoRec, bFieldMode), offsetof(BitsInfoRec, bStreamKind)},
      {"two-field .. PIR, LED, ...", offsetof(BitsInfoRec, bTwoField),
       offsetof(BitsInfoRec, bSecondTime)},
      {"0x0F16 byte .. channel list", offsetof(BitsInfoRec, bItem0F16Byte8),
       offsetof(BitsInfoRec, wVlossMask)},
      {"video masks", offsetof(BitsInfoRec, wFaceMask), offsetof(BitsInfoRec, stDeviceTime)},
      {"IP-conflict text", offsetof(BitsInfoRec, chIPConflict), offsetof(BitsInfoRec, dwFrameTime)},
      {"data rate, two-field flag", offsetof(BitsInfoRec, dwDataRate),
       offsetof(BitsInfoRec, dwSubChannel)},
      {"cut mode to the end", offsetof(BitsInfoRec, nCutMode), sizeof(BitsInfoRec)},
  };
  for (const Range& z : zero) {
    for (size_t i = z.from; i < z.to; ++i) EXPECT_EQ(bytes[i], 0) << z.name << " at " << i;
  }
}

TEST_F(BitsRecord, WithoutACallbackNothingIsCalledAndTheResultIsOne) {
  CompseStreamInfo& n = Fresh();
  FillAll(n);
  // Cleared after Fresh, which installs Collect. The node stays otherwise full, so the missing
  // callback is the only reason for no delivery.
  n.Live_GetBitsImage = nullptr;
  const DvrDecodeContext ctx{DvrThread::kCompose, 0, nullptr, nullptr, nullptr};
  EXPECT_EQ(m_engine->ZUL_GetBitsImage(&n, ctx), 1);
  EXPECT_EQ(m_engine->ZUL_GetBitsAudio(&n, ctx), 1);
  EXPECT_TRUE(m_got.empty());
  // A null node is the failing case and returns 0, while a node without a callback counts as done.
  EXPECT_EQ(m_engine->ZUL_GetBitsImage(nullptr, ctx), 0);
}

}  // namespace
