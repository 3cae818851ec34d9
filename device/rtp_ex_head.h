// The device family's RTP header extension: the record its items are walked
// into, and the text helpers that turn event lists into channel masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "device/media_data_rec.h"
#include "platform/kernel.h"
#include "platform/win_types.h"

// What one extension said. Plain data, cleared before every extension.
struct RtpExHeadRec {
  // Video information (item 0x0F00) and the walk limit (0x0F0B).
  WORD wWalkLimit;
  WORD wVideoWidth;
  WORD wVideoHeight;
  BYTE bVideoInfo;
  BYTE bQuality;  // 10, 20, 30 or 40
  BYTE bIndepChannel;
  BYTE bVideoInfo2;
  BYTE bTimeGiven;  // the device's clock gave the stream time
  BYTE bServerTimeFlag;

  BYTE bMotionOn;
  BYTE bAlarmOn;
  BYTE bVLossOn;
  BYTE bMicrophoneOn;
  BYTE bItem03On;
  BYTE bUpgradePercentOn;
  BYTE bItem04On;
  BYTE bVCoverOn;
  BYTE bRecordOn;
  BYTE bIPConflictOn;
  BYTE bItem08On;
  BYTE bFlagsLowBits;  // the flags byte of 0x0F00 has one of its three low bits set
  BYTE bFaceOn;
  BYTE bOneWayOn;
  BYTE bSChangeOn;
  BYTE bVFenceOn;
  BYTE bStreamFormat;  // of the settings text
  BYTE bPirOn;
  BYTE bDeviceTimeOn;
  BYTE bCodecOn;
  BYTE bCodec;
  BYTE bLedLevel;
  BYTE bSecondTimeOn;
  BYTE bItem16Byte;
  BYTE bItem16State;
  BYTE bItem15Width;
  BYTE bGChangeOn;
  BYTE bDefocusOn;
  BYTE bVideoLastByte;
  BYTE bDenyChOn;
  BYTE bAlarmOutOn;
  BYTE bADetectOn;
  BYTE bFrameRateCtrlOn;
  BYTE bFrameRateCtrlValue;
  BYTE bEventTextMode;  // 2: the event lists came as texts (0x0F22)
  BYTE bNoticeOn;

  BYTE baItem15Values[10];  // five values, two bytes of room each
  SYSTEMTIME stDeviceTime;
  WORD waNoticeTime[7];  // year to second, day of week 0
  WORD wSettingsPresent;
  WORD wSettingsOn;
  WORD waItem16Values[4];
  DWORD dwStreamTime;  // ms
  DWORD dwFrameTime;
  DWORD dwSecondTime;

  char chMotion[256];
  char chAlarm[256];
  char chVLoss[256];
  char chGChange[256];
  char chDefocus[256];
  char chMicrophone[32];
  BYTE baItem03[32];
  char chUpgradePercent[64];
  char chItem04[256];
  char chItem08[256];
  char chIPConflict[64];
  char chVCover[256];
  char chRecord[256];
  char chChannel[256];
  char chFace[256];
  char chOneWay[256];
  char chSChange[256];
  char chVFence[256];
  char chPir[256];
  char chDenyCh[256];
  char chAlarmOut[256];
  char chADetect[256];

  DWORD dwFieldMode;
  DWORD dwSubChannel;  // the packet's sub-channel byte
  DWORD dwNoticeValue;
  SubChannelTableRec subChannelTable;
  Item12Rec item12;

  // Item 0x0F00 was in the extension: only then do its fields reach the
  // session, whose values stay as last learnt otherwise.
  BYTE bVideoItemOn;
};

static_assert(std::is_trivially_copyable_v<RtpExHeadRec>);

// '0'/'1' text of 1 to 16 characters: character i sets bit 15 - i. Another
// length gives the mask 0 and 0.
BOOL BitStringToMask16(const char* text, size_t length, WORD* mask);
// The last character is bit 0, the one before it bit 1, and so on; positions
// wrap after 32. 1.
BOOL BitStringToMask32(const char* text, size_t length, DWORD* mask);
// For a text of at most 5 characters or one holding ',': the numbers of its
// first 16 comma-separated tokens, one byte each (0 for a token that is no
// number). Other texts leave the list as it is.
void ParseByteList(const char* text, BYTE list[16]);
// Comma-separated channel numbers: each of 1..16 sets bit number - 1; at
// most maxTokens tokens are looked at.
WORD ParseChannelListMask(const char* text, size_t maxTokens = SIZE_MAX);

// Milliseconds of stream time for a device clock reading (seconds since 1970,
// microseconds): the distance from 2007-12-23 00:00:00 UTC, in 32 bits.
DWORD RtpExStreamTime(INT seconds, DWORD microseconds);
// UTC calendar time of seconds since 1970; day of week 0, milliseconds 0.
SYSTEMTIME RtpExCalendarTime(INT seconds);
