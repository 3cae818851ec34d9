// Compressed frames to the host: a BitsInfoRec that describes the frame and
// the device, handed to Live_GetBitsImage. The record points at the node's
// payload and lives for the call only.
#include <cstring>

#include "device/dev_types.h"
#include "live/delivery_tables.h"
#include "live/dvr_live.h"
#include "live/stream/frame_types.h"
#include "support/str_utils.h"

namespace {

constexpr DWORD kKindKey = 0x1001;
constexpr DWORD kKindOther = 0x1002;
constexpr BYTE kClassCount = 5;  // device classes 0..4

// Picture sizes a family always reports, whatever the stream says.
struct FixedSize {
  WORD wWidth1;      // resolution byte 1
  WORD wWidth;       // any other
  WORD wHeight1[2];  // resolution byte 1, by video system (0 NTSC, 1 PAL)
  WORD wHeight[2];   // any other
};

constexpr FixedSize k412E = {704, 352, {240, 288}, {240, 288}};
constexpr FixedSize k527 = {640, 320, {480, 480}, {240, 240}};
constexpr FixedSize k617J = {640, 320, {228, 276}, {228, 276}};

struct FamilyRow {
  const char* prefix;  // first four characters of the Product-ID; null: any other
  char code[4];
  const FixedSize* fixed;
  bool fixedForVideo;  // false: audio records only
};

// Class 2 goes by the Product-ID.
constexpr FamilyRow kClass2Families[] = {
    {"412E", {'4', '1', '2', 'E'}, &k412E, true},
    {"527C", {'5', '2', '7', 'C'}, &k527, true},
    {"527W", {'5', '2', '7', 'W'}, &k527, true},
    {nullptr, {'6', '1', '7', 'J'}, &k617J, false},
};

struct ClassRow {
  BYTE deviceClass;
  char code[4];
};

constexpr ClassRow kClassFamilies[] = {
    {0, {'4', '3', '6', 0}},
    {4, {'4', '8', 'X', 0}},
    {1, {'4', '1', '3', 0}},
    {3, {'4', '1', '2', 'E'}},
};

// What a video frame's codec writes besides its size and frame time: the
// codec code by device class, and for which classes the key/other frame
// kind.
struct CodecRow {
  BYTE codec;
  BYTE code[kClassCount];
  BYTE kindedClasses;  // bit k: class k; the others keep kind 0
};

constexpr BYTE kAllClasses = 0x1F;
constexpr CodecRow kCodecs[] = {
    {kCodecMpeg4, {1, 4, 0, 0, 1}, 0x13},  // kinds: classes 0, 1, 4
    {kCodecMjpeg, {2, 2, 2, 2, 2}, 0},
    {kCodecH264, {8, 8, 8, 8, 8}, kAllClasses},
    {kCodecH265, {12, 12, 12, 12, 12}, kAllClasses},
};

constexpr BYTE kAnyCodec = 0xFF;

// Stream kind by stream mode and codec; MPEG-4 of the streaming classes
// (0 and 4) apart from the others.
struct StreamKindRow {
  BYTE mode;
  BYTE codec;
  BYTE kindStreaming;  // classes 0 and 4
  BYTE kindOther;
  bool audio;  // audio frames too
};

constexpr StreamKindRow kStreamKinds[] = {
    {0, kCodecMpeg4, 1, 2, true},  {0, kCodecMjpeg, 0, 0, true},  {0, kCodecH264, 7, 7, true},
    {0, kCodecH265, 10, 10, true}, {1, kCodecMpeg4, 4, 5, true},  {1, kCodecMjpeg, 3, 3, true},
    {1, kCodecH264, 8, 8, true},   {1, kCodecH265, 11, 11, true}, {2, kCodecMpeg4, 6, 6, true},
    {2, kCodecMjpeg, 6, 6, true},  {2, kAnyCodec, 6, 6, false},
};

// Audio frame kinds by audio type.
struct AudioKindRow {
  BYTE type;
  DWORD kind;
};

constexpr AudioKindRow kAudioKinds[] = {{6, 0x8001}, {3, 0x8000}};

// Truncated toward zero; NaN and what a DWORD cannot hold would be undefined.
DWORD TruncatedKbits(float rate) {
  const double v = rate;
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<DWORD>(v);
}

BYTE StreamKind(const CompseStreamInfo* n, bool video, BYTE deviceClass) {
  for (const StreamKindRow& row : kStreamKinds) {
    if (row.mode != n->bStreamMode || (row.codec != kAnyCodec && row.codec != n->bCodec)) continue;
    if (!video && !row.audio) continue;
    return deviceClass == 0 || deviceClass == 4 ? row.kindStreaming : row.kindOther;
  }
  return 0;
}

// The family code into the record, and the family's fixed size (when it has
// one for this kind of frame, picked by the resolution byte) into the node.
void ApplyFamily(BitsInfoRec& r, CompseStreamInfo* n, BYTE deviceClass, bool video,
                 BYTE resolution) {
  if (deviceClass != 2) {
    for (const ClassRow& row : kClassFamilies) {
      if (row.deviceClass == deviceClass) memcpy(r.chFamilyCode, row.code, sizeof r.chFamilyCode);
    }
    return;
  }
  for (const FamilyRow& row : kClass2Families) {
    if (row.prefix != nullptr && strncmp(n->chProductID, row.prefix, 4) != 0) continue;
    memcpy(r.chFamilyCode, row.code, sizeof r.chFamilyCode);
    if (video && !row.fixedForVideo) return;
    const FixedSize& f = *row.fixed;
    const int system = n->bVideoSystem == 1 ? 1 : 0;
    n->wVideoWidth = resolution == 1 ? f.wWidth1 : f.wWidth;
    n->wVideoHeight = resolution == 1 ? f.wHeight1[system] : f.wHeight[system];
    return;
  }
}

// The part of the record video and audio frames share, the family's fixed
// size (picked by the resolution byte) into the node first. The device
// class, for what follows.
BYTE FillCommon(BitsInfoRec& r, CompseStreamInfo* n, bool video, const BYTE* data, DWORD length,
                BYTE resolution) {
  const BYTE deviceClass = GetDeviceClass(n->wWebServer);
  r.pData = data;
  r.dwDataLen = length;
  ApplyFamily(r, n, deviceClass, video, resolution);
  r.bVideoInfo = n->bVideoInfo;
  r.bQualityCode = n->bQualityCode;
  r.bVloss = n->bVLossOn;
  r.bMotion = n->bMotionOn;
  r.bAlarm = n->bAlarmOn;
  r.bMicrophone = n->bMicrophoneOn;
  r.bServerTimeFlag = n->bServerTimeFlag;
  r.bItem0F03 = n->bItem03On;
  r.bStreamKind = StreamKind(n, video, deviceClass);
  r.bVideoByte2 = n->bVideoInfo2;
  r.bSecondTime = n->bSecondTimeOn;
  r.wVlossMask = n->wVLossMask;
  r.wMotionMask = n->wMotionMask;
  r.wAlarmMask = n->wAlarmMask;
  r.wMicrophoneMask = n->wMicrophoneMask;
  r.stDeviceTime = n->stDeviceTime;
  memcpy(r.baItem0F03, n->baItem03, sizeof r.baItem0F03);
  CopyFieldText(r.chUsername, n->chUsername);
  if (n->bSecondTimeOn == 1) r.dwSecondStreamTime = n->dwSecondTime;
  r.dwSubChannel = static_cast<DWORD>(n->nDevcmdSubChannel);
  return deviceClass;
}

void Deliver(const CompseStreamInfo* n, const BitsInfoRec& r) {
  if (n->Live_GetBitsImage != nullptr) {
    n->Live_GetBitsImage(static_cast<int32_t>(n->dwChannel), &r, n->dwUser);
  }
}

}  // namespace

INT CDVRLive::ZUL_GetBitsImage(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  if (!SeeDelivery(DvrDelivery::kBitsImage, node, ctx)) return 0;
  CompseStreamInfo* n = node;
  BitsInfoRec r{};
  // The code of the stream's own size picks the fixed size and stays.
  const BYTE resolution = DvrResolutionCode(n->wVideoWidth, n->wVideoHeight);
  n->bResolutionCode = resolution;
  const BYTE deviceClass = FillCommon(r, n, true, n->pbImageData, n->dwImageStrmLen, resolution);

  for (const CodecRow& row : kCodecs) {
    if (row.codec != n->bCodec || deviceClass >= kClassCount) continue;
    r.bCodec = row.code[deviceClass];
    r.wWidth = n->wVideoWidth;
    r.wHeight = n->wVideoHeight;
    r.dwFrameTime = n->dwFrameTime;
    if (((row.kindedClasses >> deviceClass) & 1u) != 0) {
      r.dwFrameKind = IsKeyFrame(n->bCodec, n->bFrameType) ? kKindKey : kKindOther;
    }
  }
  r.bFieldMode = n->bFieldMode;
  r.bTwoField = n->bFieldMode == 3 || n->nIsNeedCompose2Field != 0 ? 1 : 0;
  r.bResolutionCode = resolution;
  r.bIPConflict = n->bIPConflict;
  r.bFlagsLow3 = n->bFlagsLowBits;
  r.bFace = n->bFaceOn;
  r.bOneway = n->bOneWayOn;
  r.bSChange = n->bSChangeOn;
  r.bVFence = n->bVFenceOn;
  r.bStreamFormat = n->bSettingsStreamFormat;
  r.bPir = n->bPirOn;
  r.bLedLevel = n->bLedLevel;
  if (n->bItem16State != 0) r.bItem0F16Byte8 = n->bItem16Byte;
  r.bVideoLastByte = n->bVideoLastByte;
  memcpy(r.baChannel, n->baChannelList, sizeof r.baChannel);
  r.wFaceMask = n->wFaceMask;
  r.wOnewayMask = n->wOneWayMask;
  r.wSChangeMask = n->wSChangeMask;
  r.wVFenceMask = n->wVFenceMask;
  r.wPirMask = n->wPirMask;
  r.wSettingsPresentMask = n->wSettingsPresent;
  r.wSettingsOnMask = n->wSettingsOn;
  CopyFieldText(r.chIPConflict, n->chIPConflict);
  r.dwSubFrameTime = n->dwVideoTime;
  r.dwDataRate = TruncatedKbits(n->fDataRate);
  r.dwTwoFieldFlag = n->nIsNeedCompose2Field;
  r.nCutMode = n->nDevcmdCutMode;
  r.fFrameRate = DvrBitsFrameRate(n->fFrameRate, n->nDevcmdCutMode, n->wWebServer, n->wVLossMask);
  static_assert(sizeof r.baItem0F12 == sizeof n->item12Rec, "copied whole");
  memcpy(r.baItem0F12, n->item12Rec, sizeof r.baItem0F12);
  Deliver(n, r);
  return 1;
}

INT CDVRLive::ZUL_GetBitsAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  if (!SeeDelivery(DvrDelivery::kBitsAudio, node, ctx)) return 0;
  CompseStreamInfo* n = node;
  BitsInfoRec r{};
  // Audio goes by the session's resolution selection.
  FillCommon(r, n, false, n->pbAudioData, n->dwAudioStrmLen, n->bResolutionCode);
  r.bCodec = n->bAudioType;
  r.wWidth = n->wVideoWidth;
  r.wHeight = n->wVideoHeight;
  r.dwFrameTime = n->dwAudioCurrStamp;
  r.dwSubFrameTime = n->dwAudioTime;
  for (const AudioKindRow& row : kAudioKinds) {
    if (row.type == n->bAudioType) r.dwFrameKind = row.kind;
  }
  Deliver(n, r);
  return 1;
}
