/*
 * Copies rates, flags, masks, times and texts into the status part of a picture record. Each value
 * comes through one of two references: n is the node that belongs to the picture, while l is the
 * channel's live copy for a paced sub-channel picture and otherwise the same node. Values guarded
 * by a flag are skipped when the flag is not set, so the record keeps there what the caller put in
 * before the call.
 */
#include "live/raw_image_fill.h"

#include <cmath>
#include <cstring>

#include "support/str_utils.h"

namespace {

constexpr uint16_t kDeviceTypeNoSubChannel = 54;

// Truncation toward zero; values no int32 holds (NaN, out of range) would be
// undefined, so they are saturated (NaN gives 0).
int32_t TruncatedRate(float rate) {
  // The limits are compared as double because a float cannot hold 2147483647 exactly. A rate of
  // 1536.9 gives 1536.
  const double v = rate;
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

void FillRawImageStatus(RawImageRec& rec, const RawImageSource& node, const RawImageSource* live) {
  const RawImageSource& n = node;
  // Paced sub-channel pictures show the channel's state at delivery time.
  const RawImageSource& l =
      (node.bPaced != 0 && node.nDevcmdSubChannel > 0 && live != nullptr) ? *live : node;

  // The two names cross between source and record: the record's fFrameRate takes the frame
  // limiter's rate, and its fMeasuredFrameRate the session's measured one.
  rec.fFrameRate = l.fMeasuredFrameRate;
  rec.fMeasuredFrameRate = l.fFrameRate;
  rec.nDataRate = TruncatedRate(l.fDataRate);

  rec.bAlarm = l.bAlarmOn;
  rec.bMotion = l.bMotionOn;
  rec.bMicrophone = l.bMicrophoneOn;
  rec.bServerTimeFlag = l.bServerTimeFlag;
  rec.bVideoSystem = n.bVideoSystem;
  rec.bQualityCode = n.bQualityCode;
  rec.bVideoInfo = l.bVideoInfo;
  rec.bVCover = l.bVCoverOn;
  rec.bRecord = l.bRecordOn;
  rec.bVloss = l.bVLossOn;
  rec.bUpgradePercentFlag = n.bUpgradePercentOn;
  rec.bItem0F04Flag = n.bItem04On;
  rec.bItem0F08Flag = n.bItem08On;
  rec.bIndepChannel = l.bIndepChannel;
  rec.bVideoByte2 = l.bVideoInfo2;
  rec.bIPConflict = n.bIPConflict;
  rec.bFlagsLow3 = n.bFlagsLowBits;
  rec.bFace = l.bFaceOn;
  rec.bOneway = l.bOneWayOn;
  rec.bSChange = l.bSChangeOn;
  rec.bVFence = l.bVFenceOn;
  rec.bPir = l.bPirOn;
  rec.bLedLevel = n.bLedLevel;
  rec.bItem0F16State = n.bItem16State;
  rec.bStreamFormat = n.bSettingsStreamFormat;
  rec.bGChange = l.bGChangeOn;
  rec.bDefocus = l.bDefocusOn;
  rec.bItem0F15Width = n.bItem15Width;
  rec.bAlarmOut = n.bAlarmOutOn;
  rec.bADetect = l.bADetectOn;
  rec.bFrameRateCtrlEvent = n.bFrameRateCtrlOn;
  // The value counts only while its flag is 1; with any other flag the record's bFrameRateCtrlOn
  // keeps its earlier content.
  if (n.bFrameRateCtrlOn == 1) rec.bFrameRateCtrlOn = n.bFrameRateCtrlValue == 1 ? 1 : 0;
  rec.bEventTextMode = n.bEventTextMode;
  rec.bNoticeFlag = n.bNoticeOn;

  // n bytes of each two-byte value; no value has more room than two.
  const size_t width = n.bItem15Width < 2 ? n.bItem15Width : 2;
  // The source holds the five values two bytes apart whatever the width. With width 1 only the
  // first byte of each entry is written and the second stays as it was; width 0 copies nothing.
  for (size_t i = 0; i < 5; ++i) memcpy(&rec.wItem0F15[i], &n.baItem15Values[2 * i], width);

  memcpy(rec.baChannel, l.baChannelList, sizeof rec.baChannel);
  // Alarm, motion, GChange and defocus masks are taken only when their flag is 1. The other masks
  // here are copied whatever their flag says.
  if (l.bAlarmOn == 1) rec.wAlarmMask = l.wAlarmMask;
  if (l.bMotionOn == 1) rec.wMotionMask = l.wMotionMask;
  rec.wMicrophoneMask = l.wMicrophoneMask;
  rec.wVCoverMask = l.wVCoverMask;
  rec.wRecordMask = l.wRecordMask;
  rec.wVlossMask = l.wVLossMask;
  rec.wFaceMask = l.wFaceMask;
  rec.wOnewayMask = l.wOneWayMask;
  rec.wSChangeMask = l.wSChangeMask;
  rec.wVFenceMask = l.wVFenceMask;
  rec.wPirMask = l.wPirMask;
  rec.wSettingsPresentMask = n.wSettingsPresent;
  rec.wSettingsOnMask = n.wSettingsOn;
  rec.wDenyChMask = l.wDenyChMask;
  if (n.bItem16State != 0) memcpy(rec.wItem0F16, n.waItem16Values, sizeof rec.wItem0F16);
  if (l.bGChangeOn == 1) rec.wGChangeMask = l.wGChangeMask;
  if (l.bDefocusOn == 1) rec.wDefocusMask = l.wDefocusMask;
  rec.wADetectMask = l.wADetectMask;

  rec.dwFrameTime = n.dwFrameTime;
  rec.dwAlarmOutMask = n.dwAlarmOutMask;
  if (l.bServerTimeFlag == 1) rec.stDeviceTime = l.stDeviceTime;
  if (n.bNoticeOn == 1) {
    rec.stNoticeTime = n.stNoticeTime;
    rec.dwNoticeValue = n.dwNoticeValue;
  }
  if (n.bUpgradePercentOn == 1) CopyFieldText(rec.chUpgradePercent, n.chUpgradePercent);
  if (n.bItem04On == 1) CopyFieldText(rec.chItem0F04, n.chItem04);
  if (n.bItem08On == 1) CopyFieldText(rec.chItem0F08, n.chItem08);
  memcpy(rec.baItem0F03, n.baItem03, sizeof rec.baItem0F03);
  CopyFieldText(rec.chIPConflict, n.chIPConflict);

  if (n.bEventTextMode == 2) {
    // The position in this table is the index in chEventText, so the order is part of the record's
    // layout: 0 is the VLoss text and 10 the alarm-out text. Pointers to whole arrays keep the
    // 256-byte size for CopyFieldText.
    const char(*const texts[11])[256] = {
        &n.chVLossList,  &n.chVCoverList, &n.chChannelList,  &n.chMotionList,
        &n.chAlarmList,  &n.chRecordList, &n.chOneWayList,   &n.chSChangeList,
        &n.chVFenceList, &n.chPirList,    &n.chAlarmOutList,
    };
    for (size_t i = 0; i < 11; ++i) {
      // An empty list does not overwrite the text that the record already has.
      if ((*texts[i])[0] != '\0') CopyFieldText(rec.chEventText[i], *texts[i]);
    }
  }

  rec.dwSubChannel =
      n.wWebServer == kDeviceTypeNoSubChannel ? 0 : static_cast<uint32_t>(n.nDevcmdSubChannel);
  rec.nCutMode = l.nDevcmdCutMode;
  // The record's fields set the byte counts here, so the source arrays must be at least as long.
  memcpy(rec.baSubChannelTable, n.subChannelTable, sizeof rec.baSubChannelTable);
  memcpy(rec.baItem0F12, l.item12Rec, sizeof rec.baItem0F12);
}
