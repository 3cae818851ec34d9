// Per-session records: MediaDataRec with the receive buffers VideoDataRec and
// AudioDataRec, and the upgrade job a session may carry. They are zeroed and
// copied whole, so they stay plain data.
#pragma once

#include <type_traits>

#include "platform/kernel.h"
#include "platform/win_types.h"
#include "platform/winsock.h"
#include "support/stopwatch.h"
#include "zul_com.h"

class CLiveReaderList;

constexpr DWORD kVideoFrameSize = 819200;  // a video frame never reaches this
constexpr DWORD kVideoRecvAreaSize = 1638404;
constexpr DWORD kAudioFrameSize = 8196;  // an audio frame stays below this
constexpr DWORD kAudioRecvAreaSize = 16392;
constexpr DWORD kAudioBufferSize = 8192;
constexpr DWORD kInterleavedBufferSize = 819200;
constexpr DWORD kSubChannelSlots = 65;  // sub-channels 0..64

// The device's sub-channel layout table (vendor RTP header extension item
// 0x0F0F), copied whole to the host.
struct SubChannelEntry {
  WORD waValues[4];  // of the position record
  BYTE bPositionA;
  BYTE bPositionB;
  BYTE bCounterFlag1;
  BYTE bCounterFlag2;
  DWORD dwCounter1;  // low 27 bits
  DWORD dwCounter2;
};

struct SubChannelTableRec {
  BYTE bCount;
  WORD wPositionMask;  // bit n - 1 for sub-channel n, 1..16
  WORD wCounterMask;
  SubChannelEntry entries[64];  // sub-channels 1..64
};

// The channel-list record of item 0x0F12, copied whole to the host.
struct Item12Rec {
  BYTE bPresent;
  BYTE bSecondByte;
  BYTE bFlagBits;
  BYTE baRoom[16];  // takes the session's channel list
  DWORD dwValue;    // the item's value byte, or its 32-bit value
  WORD waTime[7];   // year, month, day of week (0), day, hour, minute, second
};

static_assert(sizeof(SubChannelEntry) == 20);
static_assert(sizeof(SubChannelTableRec) == 1288);
static_assert(sizeof(Item12Rec) == 40);

// Firmware or resource job of an upload session.
struct UpgradeParamsRec {
  BYTE bID;  // job kind
  BYTE bRestore;
  WORD wCameraMask;
  char chFilePath[50][260];
  char chParam[1024];
  INT nFileCount;
};

struct VideoDataRec {
  BYTE baFrame[kVideoFrameSize];        // frame being assembled
  BYTE baRecvArea[kVideoRecvAreaSize];  // received bytes not yet framed
  INT nHeldLen;
  INT dwRecvResideLen;
  DWORD dwHeldHeaderLen;
  DWORD dwHeldPacketLen;
  DWORD dwCurrFrameLen;
  INT nRECV_PACKET_SIZE;
  BYTE bFrameOpen;
  BYTE bWaitKey;
  BYTE bHeaderParsed;
};

struct AudioDataRec {
  BYTE bPending;
  BYTE baFrame[kAudioFrameSize];
  BYTE baRecvArea[kAudioRecvAreaSize];
  INT nHeldLen;
  INT dwRecvResideLen;
  DWORD dwHeldHeaderLen;
  DWORD dwHeldPacketLen;
  DWORD dwCurrFrameLen;
  INT nRECV_PACKET_SIZE;
};

struct MediaDataRec {
  // Connection and identity.
  SOCKET hRequestSocket;  // current CGI request; 0 = none
  SOCKET hVideoSocket;
  SOCKET hAudioSocket;
  WORD wWebServer;  // device type; 0xFFFE until learnt
  BYTE bMulticast;
  BYTE bRecordStreamSupport;
  DWORD dwChannel;
  char chUsername[32];
  char chPassword[32];
  char chHost[128];
  DWORD dwWebPort;
  BYTE bTransportProtocol;  // 1 = streamed through the RTSP client
  BYTE bTransStrmType;
  BYTE bIsTunnelOverHTTP;
  BYTE bAudioChannel;
  INT nImageSupportCH;
  INT nAudioSupportCH;
  INT nAudioLocalSupportCH;
  DWORD dwVideoChannelId;
  DWORD dwAudioChannelId;
  DWORD dwReturnChannel;
  BYTE bStreamMode;
  BYTE bStreamFormat;  // 0 MPEG-4, 1 MJPEG, 2 H.264, 5 H.265, 0xFF none
  BYTE bAudioType;
  BYTE bMediaType;
  BYTE bResolutionCode;
  BYTE bQualityCode;
  BYTE bColorFormat;
  BYTE bShortNameFlags;
  char chSessionID[64];
  char chProductName[32];
  char chProductID[32];
  char chProductIDMinor[32];
  char chDeviceTitle[64];
  char chFirmwareVersion[32];
  char chServerLanguage[32];
  char chCapability[16];
  char chPropertiesOption[128];
  char chOEMName[32];
  char chHddCleanInfo[32];
  BYTE baMACAddress[6];
  BYTE bVideoSystem;
  BYTE bUserLevel;
  BYTE bDownloadMethod;
  BYTE bReqFrameRate;
  BYTE bVideoTimeStamp;
  BYTE bRecvTimeout;
  DWORD dwLifeTime;

  // Pacing.
  DWORD dwFrameRate;  // 0 means 30
  DWORD dwPaceRefTime;
  DWORD dwPaceLastTime;
  DWORD dwCapability;
  float fPaceFrameCount;
  float fMeasuredFrameRate;
  Stopwatch swPace;
  DWORD nPacketSize;

  // Vendor RTP header extension and the current packet.
  BYTE bVideoInfo;
  BYTE bFieldMode;
  BYTE bUpgradePercentOn;
  BYTE bItem04On;
  BYTE bFrameEnd;
  BYTE bFrameBegin;
  BYTE bIndepChannel;
  BYTE bVideoInfo2;
  BYTE bIPConflictOn;
  BYTE bMotionOn;
  BYTE bAlarmOn;
  BYTE bVLossOn;
  BYTE bMicrophoneOn;
  BYTE bVCoverOn;
  BYTE bRecordOn;
  BYTE bServerTimeFlag;
  BYTE bItem03On;
  BYTE bItem08On;
  BYTE bFlagsLowBits;
  BYTE bFaceOn;
  BYTE bOneWayOn;
  BYTE bSChangeOn;
  BYTE bVFenceOn;
  BYTE bPirOn;
  BYTE bSettingsStreamFormat;
  BYTE bLedLevel;
  BYTE bItem16State;
  BYTE bItem15Width;
  BYTE bSecondTimeOn;
  BYTE bItem16Byte;
  BYTE bGChangeOn;
  BYTE bDefocusOn;
  BYTE baItem15Values[10];
  BYTE baChannelList[16];
  BYTE bVideoLastByte;
  BYTE bDenyChOn;
  BYTE bAlarmOutOn;
  BYTE bADetectOn;
  BYTE bFrameRateCtrlOn;
  BYTE bFrameRateCtrlValue;
  BYTE bEventTextMode;
  BYTE bNoticeOn;
  WORD wMotionMask;
  WORD wAlarmMask;
  WORD wVLossMask;
  WORD wMicrophoneMask;
  WORD wVCoverMask;
  WORD wRecordMask;
  WORD wFaceMask;
  WORD wOneWayMask;
  WORD wSChangeMask;
  WORD wVFenceMask;
  WORD wPirMask;
  WORD wRtpSeq;
  WORD wRtpHeaderLen;
  WORD wSettingsPresent;
  WORD wSettingsOn;
  WORD waItem16Values[4];
  WORD wGChangeMask;
  WORD wDefocusMask;
  WORD wDenyChMask;
  WORD wADetectMask;
  WORD wChannelMask;
  DWORD dwContentLength;
  DWORD dwStreamTime;
  DWORD dwFrameTime;
  DWORD dwSecondTime;
  DWORD dwAlarmOutMask;
  DWORD nSubChannel;
  DWORD dwNoticeValue;
  SYSTEMTIME stDeviceTime;
  SYSTEMTIME stNoticeTime;
  BYTE baItem03[32];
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
  SubChannelTableRec subChannelTable;
  Item12Rec item12Rec;

  // Session control.
  DWORD dwExtraOption;
  BYTE bOkReplyDialect;
  BYTE bRemoveFlag;
  BYTE bLifeTimeOut;
  BYTE bDisconnectFlag;
  BYTE bRtpMode;
  HANDLE hRemoveEvent;  // auto-reset; set once the session has been removed
  INT nExConnectLevel;
  DWORD dwGoLive;
  char chSmartMonitorText[132];
  INT nIsNeedCompose2Field;
  INT nIsNATConn;
  Stopwatch swRecvTimeout;
  Stopwatch swNoData;
  Stopwatch swMulticastFrame;
  Stopwatch swLifeTime;
  Stopwatch swSingleRotate;
  Stopwatch swGroupRotate;
  Stopwatch swClockSync;
  Stopwatch swFrameGap;
  BYTE bExtraOption0;
  BYTE bExtraOption1;
  BYTE bDecodeFlag;
  BYTE bSingleRotate;
  BYTE bGroupRotate;
  BYTE bSubChannelTableSeen;
  BYTE bProfilePath;
  BYTE bExtraOption6;
  BYTE bVlossImageSupport;
  BYTE bOsgRequest;
  BYTE bVideoSource;
  BYTE bHddStatus;
  BYTE bClockSyncCount;
  BYTE bPlainRtp;
  BYTE bSupportRateControlChange;
  BYTE bPlayback;
  INT nDevcmdCutMode;
  INT nSingleChannel;
  DWORD dwSingleRotatePeriod;
  DWORD dwGroupRotatePeriod;
  INT nDisplayCovert;
  DWORD dwRotateChannel;
  INT nInitScreenMode;
  CLiveReaderList* pIPConflictList;  // created by the holder's Allocate
  CallbackBlock callbacks;           // the host's callbacks, copied at connect

  // Video.
  BYTE* pbFirstSps;  // malloc'd copy of the first H.264 SPS
  DWORD dwFirstSpsLen;
  BYTE bUserDataFrame;
  BYTE bFrameFieldMode;
  BYTE bFrameType;
  BYTE bVideoReady;
  BYTE bVideoOff;
  HANDLE hVideoReadyEvent;  // auto-reset; created with the VideoDataRec
  WORD wVideoWidth;
  WORD wVideoHeight;
  BYTE* pbImageData;
  DWORD dwFrameLen;
  WORD wChannelMaskSeen;
  INT dwJpegHeaderSize;
  INT nImageTimeStampItva;
  DWORD dwImagePrevStamp;
  DWORD dwImageCurrStamp;  // ms; read by the pacing
  DWORD dwStatBytes;
  float ftImgTC_BitRate;
  DWORD dwStatFrames;
  float ftImgTC_FrameRate;
  WORD wVideoPrevSeq;
  WORD wVideoCurrSeq;
  Stopwatch swRateStats;
  // Set when UpdateRateStats computes new rates; PostRTCP clears it once it
  // has reported them, so the report goes out once per rate interval.
  BYTE bRateReportDue;
  BYTE bDeliverBits;
  BYTE bDeliverRaw;
  BYTE bCallerUrl;

  // Audio.
  BYTE bAudioReady;
  BYTE bAudioOff;
  BYTE bIsDisAudioOutFlag;
  BYTE bRecvBufSet;
  BYTE* pbAudioData;
  DWORD dwAudioStrmLen;
  BYTE* pbAudioBuffer;  // kAudioBufferSize bytes, malloc'd with the AudioDataRec
  INT nAudioTimeStampItva;
  DWORD dwAudioPrevStamp;
  DWORD dwAudioCurrStamp;
  WORD wAudioPrevSeq;
  WORD wAudioCurrSeq;
  UpgradeParamsRec* pUpgradeParams;  // calloc'd by the upgrade job
  SOCKET hAudioOutSocket;
  SOCKET hDrainSocket;  // multicast RTSP: the client's RTCP socket, read and dropped; not owned
  BYTE bTalkOn;
  BYTE bAudioOutLastByte;
  BYTE bPacketOpen;
  BYTE bSupervisorCoverUnlock;
  BYTE bStopWaiter;

  // Interleaved receive.
  BYTE baRecvBuffer[kInterleavedBufferSize];
  BYTE* pbRecvPos;  // start of the held bytes in baRecvBuffer
  BYTE baRecvResideBuffer[kInterleavedBufferSize];
  DWORD dwHeldLen;
  DWORD dwRecvResideLen;
  DWORD dwHeldHeaderLen;
  DWORD dwHeldPacketLen;
  DWORD dwMulticastRecvSize;
  DWORD dwSubChLastDueTick[kSubChannelSlots];
  DWORD dwSubChPrevStamp[kSubChannelSlots];
  DWORD dwSubChCurrStamp[kSubChannelSlots];
  DWORD dwAudioPrevMarkStamp;
  DWORD dwAudioCurrMarkStamp;

  _tagZUL_PROXY proxy;     // zeroed when the host's enable byte is 0
  void* pAmrDecoderState;  // opencore-amr state; null = none
  char* pBrokenHddList;    // malloc'd; whoever frees or hands it on clears it
  DWORD dwIpv6ScopeId;
  DWORD dwAudioOutChannel;

  // The channel row values the connect chose; Run copies them into the
  // engine's row, so a running session of the channel keeps its own.
  INT nEngineFrameInterval;  // ms
  INT nEngineCutMode;        // the engine's layout code of the channel

  // The interleaved connection whose peer closed it: it stays readable for
  // good, so the receive thread stops watching it and the timers end the
  // session. 0 = none.
  SOCKET hClosedSocket;
};

static_assert(std::is_trivially_copyable_v<MediaDataRec>);
static_assert(std::is_trivially_copyable_v<VideoDataRec>);
static_assert(std::is_trivially_copyable_v<AudioDataRec>);
