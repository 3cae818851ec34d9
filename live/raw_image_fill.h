// The status part of the decoded picture record: rates, the device's event
// and status values for the channel, and texts.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "zul_com.h"

// The compose-node values that the record takes, under the node's names. A
// compose node embeds one; the engine also keeps one per channel, refreshed
// from the session when a frame is rendered, for paced sub-channel pictures.
struct RawImageSource {
  int32_t nDevcmdCutMode;
  uint32_t dwNoticeValue;
  uint8_t bVideoSystem;
  uint8_t bQualityCode;
  uint8_t bIndepChannel;
  uint8_t bVideoInfo2;
  uint8_t bUpgradePercentOn;
  uint8_t bVideoInfo;
  uint8_t bIPConflict;
  uint8_t bMotionOn;
  uint8_t bAlarmOn;
  uint8_t bServerTimeFlag;
  uint8_t bMicrophoneOn;
  uint8_t bVLossOn;
  uint8_t bVCoverOn;
  uint8_t bRecordOn;
  uint8_t bItem08On;
  uint8_t bItem04On;
  uint8_t bFlagsLowBits;
  uint8_t bFaceOn;
  uint8_t bOneWayOn;
  uint8_t bSChangeOn;
  uint8_t bVFenceOn;
  uint8_t bPirOn;
  uint8_t bSettingsStreamFormat;
  uint8_t bPaced;  // counted for overload: paced sub-channel pictures use the live copy
  uint8_t bLedLevel;
  uint8_t bItem16State;
  uint8_t bItem15Width;
  uint8_t bGChangeOn;
  uint8_t bDefocusOn;
  uint8_t bAlarmOutOn;
  uint8_t bADetectOn;
  uint8_t bFrameRateCtrlOn;
  uint8_t bFrameRateCtrlValue;
  uint8_t bEventTextMode;
  uint8_t bNoticeOn;
  uint8_t baItem15Values[10];
  uint8_t baChannelList[16];
  uint16_t wWebServer;
  uint16_t wAlarmMask;
  uint16_t wMotionMask;
  uint16_t wMicrophoneMask;
  uint16_t wVCoverMask;
  uint16_t wRecordMask;
  uint16_t wVLossMask;
  uint16_t wFaceMask;
  uint16_t wOneWayMask;
  uint16_t wSChangeMask;
  uint16_t wVFenceMask;
  uint16_t wSettingsPresent;
  uint16_t wSettingsOn;
  uint16_t wPirMask;
  uint16_t waItem16Values[4];
  uint16_t wGChangeMask;
  uint16_t wDefocusMask;
  uint16_t wDenyChMask;
  uint16_t wADetectMask;
  uint32_t dwFrameTime;
  uint32_t dwAlarmOutMask;
  SYSTEMTIME stDeviceTime;
  SYSTEMTIME stNoticeTime;
  float fFrameRate;          // measured frame rate of the session
  float fMeasuredFrameRate;  // frame rate measured by the session's frame limiter
  float fDataRate;           // kbit/s
  uint8_t baItem03[32];
  char chUpgradePercent[64];
  char chItem04[256];
  char chItem08[256];
  char chIPConflict[64];
  char chVLossList[256];
  char chVCoverList[256];
  char chChannelList[256];
  char chMotionList[256];
  char chAlarmList[256];
  char chRecordList[256];
  char chOneWayList[256];
  char chSChangeList[256];
  char chVFenceList[256];
  char chPirList[256];
  char chAlarmOutList[256];
  uint8_t subChannelTable[1288];
  uint8_t item12Rec[40];
  int32_t nDevcmdSubChannel;
};

// Writes the record's status fields from the node. When the node is paced,
// its sub-channel is above 0 and live is given, the rates, the event flags
// and masks of the live table, the device time, the cut mode and the 0x0F12
// record come from live (the channel's current values) instead. Guarded
// fields are written only when their flag, from the same source, says so;
// texts are cut to their field with a NUL. Clears nothing: the picture,
// compressed-frame, frame-kind, resolution and rate adjustments are the
// caller's.
void FillRawImageStatus(RawImageRec& rec, const RawImageSource& node, const RawImageSource* live);
