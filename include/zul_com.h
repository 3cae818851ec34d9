// Public interface of the ZUL_COM component: identifiers, the dual interface
// IIZUL_COM, the records a host exchanges with it and the callback types.
//
// Records keep every specified offset in a 32-bit build. In a 64-bit build
// pointer-sized fields (addresses, callbacks, the host's user value) widen to
// 8 bytes at their natural alignment and the fields behind them move; the
// offset tables at the end of this file hold both layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel.h"
#include "platform/ole.h"
#include "platform/win_types.h"

// ---- Identifiers -------------------------------------------------------------
// {107E807E-0774-4C06-B100-B84A0A18F009}
inline constexpr CLSID CLSID_CIZUL_COM = {
    0x107E807E, 0x0774, 0x4C06, {0xB1, 0x00, 0xB8, 0x4A, 0x0A, 0x18, 0xF0, 0x09}};
// {70075481-2C56-4E2C-931D-3539DC4C6C68}
inline constexpr IID IID_IIZUL_COM = {
    0x70075481, 0x2C56, 0x4E2C, {0x93, 0x1D, 0x35, 0x39, 0xDC, 0x4C, 0x6C, 0x68}};
// {2DA2717B-F7D1-45F7-9A9E-5220E79474BB}
inline constexpr GUID LIBID_ZUL_COMLib = {
    0x2DA2717B, 0xF7D1, 0x45F7, {0x9A, 0x9E, 0x52, 0x20, 0xE7, 0x94, 0x74, 0xBB}};
// {E9FFA3A8-ABBE-41F4-A642-AEBE1039F3A8}
inline constexpr GUID APPID_ZUL_COM = {
    0xE9FFA3A8, 0xABBE, 0x41F4, {0xA6, 0x42, 0xAE, 0xBE, 0x10, 0x39, 0xF3, 0xA8}};

#define ZUL_PROGID "ZUL_COM.IZUL_COM.1"
#define ZUL_PROGID_VERSIONLESS "ZUL_COM.IZUL_COM"

// ---- Event codes of the event callback --------------------------------------------
#define ZUL_CALL_DISCONNECT (-1)
#define ZUL_CALL_TIMEOUT5S (-3)
#define ZUL_CALL_LIFETIME_EXPIRED (-4)
#define ZUL_CALL_SMARTMONITOR_DISCONNECT (-5)
#define ZUL_CALL_SMARTMONITOR_GOLIVE (-6)
#define ZUL_CALL_MULTICAST_DISCONNECT (-9)

// ---- Firmware job kinds (FwProps::bID) ----------------------------------------------
#define ZUL_UFW_ID_UPGRADE 0
#define ZUL_UFW_ID_DOWNLOAD_SYSTEM 1
#define ZUL_UFW_ID_UPGRADE_LANGUAGE 2
#define ZUL_UFW_ID_UPGRADE_LOGO 3
#define ZUL_UFW_ID_UPGRADE_SECURE_IC 4
#define ZUL_UFW_ID_UPGRADE_TITLE_FONT 5
#define ZUL_UFW_ID_UPGRADE_NOTIFY_FONT 6
#define ZUL_UFW_ID_UPGRADE_INTRO_VIDEO 7
#define ZUL_UFW_ID_UPGRADE_CAMERA 8
#define ZUL_UFW_ID_UPGRADE_BACKUP_ALERT_FONT 9

// ---- Callbacks (C calling convention, called on the component's threads) -----------
// Compressed frames, decoded audio and decoded pictures: fn(channel, record, user).
// The record is valid during the call only. A callback may call the
// component's methods, but ZUL_Stop of a channel from that channel's picture
// callback fails (0) after its whole wait: removing the channel needs the
// very thread that is making the callback.
typedef void (*ZUL_RecordCallback)(int32_t ch, const void* rec, uintptr_t user);
// Connection events: fn(channel, ZUL_CALL_* code, param, user).
typedef void (*ZUL_EventCallback)(int32_t ch, int32_t code, intptr_t param, uintptr_t user);
// Progress of long jobs: fn(0..99 working, 100 done, or a failure value, host, 0, user).
typedef void (*ZUL_ProgressCallback)(int32_t value, const char* host, intptr_t zero,
                                     uintptr_t user);

// ---- Records ----------------------------------------------------------------------
// Proxy given with a login, a request or an upgrade; used only when bEnable != 0.
typedef struct _tagZUL_PROXY {
  uint8_t bEnable;
  uint8_t bReserved1[3];
  uint16_t wPort;
  uint8_t bReserved2[2];
  char chHost[512];  // NUL-terminated
} ZUL_PROXY;

// Callbacks and flags given to ZUL_Initial.
typedef struct SyscbProps {
  ZUL_RecordCallback Live_GetBitsImage;
  ZUL_RecordCallback Live_GetRawAudio;
  ZUL_RecordCallback Live_GetRawImage;
  ZUL_EventCallback SysCallback;
  uintptr_t dwUser;
  uint32_t dwFlags;  // bit 0: one compose thread; bits 1-7: decode workers
} SyscbProps;

// The first five values of SyscbProps, given with ZUL_Login.
typedef struct CallbackBlock {
  ZUL_RecordCallback Live_GetBitsImage;
  ZUL_RecordCallback Live_GetRawAudio;
  ZUL_RecordCallback Live_GetRawImage;
  ZUL_EventCallback SysCallback;
  uintptr_t dwUser;
} CallbackBlock;

// Remote-control addressing of one unit (aHostDev, aAttachedDev).
typedef struct DeviceEntryRec {
  uint8_t bDeviceCode;
  uint8_t bID;
  uint8_t bReserved[2];
  uint32_t dwRate;
} DeviceEntryRec;

// Per-channel connect record of ZUL_LoginInit and ZUL_Login.
typedef struct LoginProps {
  char chUsername[32];
  char chPassword[32];
  char chHost[128];
  uint16_t wWebPort;
  int16_t wWebServer;  // device type; -2 learn it at login
  uint8_t bTransStrmType;
  uint8_t bStreamFormat;
  uint8_t bStreamMode;
  uint8_t bQualityCode;
  uint8_t bResolutionCode;
  uint8_t bColorFormat;
  uint8_t bExtOption;
  uint8_t bMobilePath;
  int32_t bReturnError;  // in: log number; out: error code of a failed connect
  uint32_t dwFrameRate;
  char chResolution[32];
  uint32_t dwFamilyValue;
  uint16_t wVideoWidth;
  uint16_t wVideoHeight;
  uint8_t bUserLevel;
  uint8_t bVideoSystem;
  uint8_t bFamilyOption;
  uint8_t bReserved0FF;
  uint8_t bAudioChannel;
  uint8_t bShortNameFlags;
  uint8_t bDownloadMethod;
  uint8_t bReqFrameRate;
  uint8_t bMulticast;
  uint8_t bFullScrSeqDuration;
  uint8_t bQuadSeqDuration;
  uint8_t bMulticastTimeout;
  uint8_t bRtspOption;
  uint8_t bSubChannelRequest;
  uint8_t bRecordStreamSupport;
  uint8_t bVlossImageSupport;
  uint8_t bRtspSwitch;
  uint8_t bPlainRtp;
  uint8_t bSupportRateControlChange;
  uint8_t bFrameRateCtrl;
  uint8_t baMACAddress[6];
  uint8_t bReserved116[2];
  char chFirmwareVersion[32];
  uint32_t dwHostDevCount;
  DeviceEntryRec aHostDev[2];
  uint32_t dwAttachedDevCount;
  DeviceEntryRec aAttachedDev[16];
  char chProductID[32];
  char chProductName[32];
  char chProductIDMinor[32];
  char chDeviceTitle[64];
  int32_t nFrameInterval;
  uint32_t dwTalkOn;
  uint32_t dwTalkUnmuted;
  int32_t nImageSupportCH;
  int32_t nAudioSupportCH;
  int32_t nAudioLocalSupportCH;
  char chCapability[16];
  char chPropertiesOption[128];
  char chOEMName[32];
  int32_t nExConnectLevel;
  struct {
    int32_t nDevcmdSubChannelMode;
  } Zulllprops;
  int32_t nSequenceMode;
  uint32_t dwDecodeFlag;
  int32_t nDisplayCovert;
  int32_t nComposeFrame;
  int32_t nMulticastRecvSize;
  char chRtspURL[256];
  char chHddCleanInfo[32];
  char* pBrokenHddList;  // process heap; the host frees it with HeapFree
  _tagZUL_PROXY proxy;
  char chMulticastGroup[128];
  uint32_t dwMulticastPort;
} LoginProps;

// Request record of ZUL_Request (dwParam2).
typedef struct RequestProps {
  char* pchParam1;  // the request text
  uint8_t bWriteFlag;
  uint8_t bRecvTimeout;  // seconds; 0 keeps the client's own
  uint8_t bChannel;      // out: the channel a single-channel request chose
  uint8_t bAudioFlag;
  uint8_t bOsgRequest;
  uint8_t bVideoSource;  // 1 MOBILE, 2 RECORD
  uint8_t bReserved[2];
  _tagZUL_PROXY proxy;
} RequestProps;

// Firmware job record of ZUL_UpgradeFwRun.
typedef struct FwProps {
  uint8_t bID;  // ZUL_UFW_ID_*
  uint8_t bRestoreFlag;
  uint16_t wCameraMask;
  char chParam[1024];
  char chFilePath[50][260];
  int32_t nFileCount;
  char chTargetPath[260];
  char chUsername[32];
  char chPassword[32];
  char chHost[128];  // "NAT:" prefix marks a NAT connection
  uint16_t wPort;
  uint8_t bReserved[2];
  ZUL_ProgressCallback ProgressCallback;
  uintptr_t dwUser;
  uint16_t wDeviceType;
  _tagZUL_PROXY proxy;
} FwProps;

// Compressed frame given to Live_GetBitsImage; valid during the call only.
typedef struct BitsInfoRec {
  uint8_t bReserved0[8];
  const uint8_t* pData;
  uint32_t dwDataLen;
  char chFamilyCode[4];
  uint8_t bVideoInfo;
  uint8_t bReserved21;
  uint8_t bQualityCode;
  uint8_t bVloss;
  uint8_t bMotion;
  uint8_t bAlarm;
  uint8_t bMicrophone;
  uint8_t bServerTimeFlag;
  uint8_t bItem0F03;
  uint8_t bCodec;  // video: codec code; audio: audio type
  uint8_t bFieldMode;
  uint8_t bStreamKind;
  uint8_t bVideoByte2;
  uint8_t bTwoField;
  uint8_t bResolutionCode;
  uint8_t bIPConflict;
  uint8_t bFlagsLow3;
  uint8_t bFace;
  uint8_t bOneway;
  uint8_t bSChange;
  uint8_t bVFence;
  uint8_t bStreamFormat;
  uint8_t bPir;
  uint8_t bLedLevel;
  uint8_t bSecondTime;
  uint8_t bItem0F16Byte8;
  uint8_t bVideoLastByte;
  uint8_t bReserved47;
  uint8_t baChannel[16];
  uint16_t wVlossMask;
  uint16_t wMotionMask;
  uint16_t wAlarmMask;
  uint16_t wMicrophoneMask;
  uint16_t wWidth;
  uint16_t wHeight;
  uint16_t wFaceMask;
  uint16_t wOnewayMask;
  uint16_t wSChangeMask;
  uint16_t wVFenceMask;
  uint16_t wPirMask;
  uint16_t wSettingsPresentMask;
  uint16_t wSettingsOnMask;
  uint8_t bReserved90[2];
  SYSTEMTIME stDeviceTime;
  uint8_t baItem0F03[32];
  char chUsername[32];
  char chIPConflict[64];
  uint32_t dwReserved236;
  uint32_t dwFrameTime;
  uint32_t dwSubFrameTime;
  uint32_t dwSecondStreamTime;
  uint32_t dwFrameKind;
  uint32_t dwDataRate;
  uint32_t dwTwoFieldFlag;
  uint32_t dwSubChannel;
  int32_t nCutMode;
  uint32_t dwReserved272;
  float fFrameRate;
  uint8_t baItem0F12[40];
} BitsInfoRec;

// Decoded audio given to Live_GetRawAudio; valid during the call only.
typedef struct RawAudioRec {
  uint8_t* pbAudioData;  // 16-bit PCM, null when nothing was decoded
  uint32_t dwAudioLen;
  // WAVEFORMATEX, 18 bytes in line
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
  uint8_t bReserved1[3];
  uint8_t bSubChannel;
  uint8_t bReserved2[2];
  uint32_t dwAudioTimeStamp;
  uint8_t bReserved3[12];
} RawAudioRec;

// Decoded picture (or the undecoded frame) given to Live_GetRawImage.
// The picture's layout follows bColorSpace (the login's bColorFormat gives
// colour space 1, 0 or 4 for its values 0, 1 and 2); rows run top-down with
// no padding between rows or planes:
//   colour space 0  B, G, R; rows of 3 x width bytes
//   colour space 1  B, G, R, A (A = 0xFF); rows of 4 x width bytes
//   colour space 4  I420: Y width x height, then U, then V, each
//                   (width / 2) x (height / 2) rounded down (odd sizes drop
//                   the last chroma column and row)
// Colour spaces 0 and 1 are full-range RGB converted with the stream's
// signalled matrix (BT.601 when none). Colour space 4 keeps the source's
// range and matrix: full range for JPEG; for H.264/H.265 as the stream
// signals it, limited by default.
// The network test (ZUL_NetTestRun) reports through Live_GetRawImage too,
// once a second, as channel 1: such a record has pImage null, nDataRate the
// rate in kbit/s (a multiple of 8), bAlarm 1 once a loop-mode echo differed,
// and every other field 0.
typedef struct RawImageRec {
  uint8_t* pImage;
  uint32_t dwWidth;
  uint32_t dwHeight;
  float fFrameRate;
  float fMeasuredFrameRate;
  int32_t nDataRate;
  uint8_t bAlarm;
  uint8_t bMotion;
  uint8_t bMicrophone;
  uint8_t bServerTimeFlag;
  uint8_t bVideoSystem;
  uint8_t bResolutionCode;
  uint8_t bQualityCode;
  uint8_t bVideoInfo;
  uint8_t bVCover;
  uint8_t bRecord;
  uint8_t bVloss;
  uint8_t bUpgradePercentFlag;
  uint8_t bItem0F04Flag;
  uint8_t bItem0F08Flag;
  uint8_t bIndepChannel;
  uint8_t bVideoByte2;
  uint8_t bIPConflict;
  uint8_t bFlagsLow3;
  uint8_t bFace;
  uint8_t bOneway;
  uint8_t bSChange;
  uint8_t bVFence;
  uint8_t bPir;
  uint8_t bLedLevel;
  uint8_t bItem0F16State;
  uint8_t bStreamFormat;
  uint8_t bGChange;
  uint8_t bDefocus;
  uint8_t bItem0F15Width;
  uint8_t bAlarmOut;
  uint8_t bADetect;
  uint8_t bFrameRateCtrlEvent;
  uint8_t bFrameRateCtrlOn;
  uint8_t bEventTextMode;
  uint8_t bNoticeFlag;
  uint8_t bReserved59[3];
  uint16_t wItem0F15[5];
  uint8_t baChannel[16];
  uint16_t wAlarmMask;
  uint16_t wMotionMask;
  uint16_t wMicrophoneMask;
  uint16_t wVCoverMask;
  uint16_t wRecordMask;
  uint16_t wVlossMask;
  uint16_t wFaceMask;
  uint16_t wOnewayMask;
  uint16_t wSChangeMask;
  uint16_t wVFenceMask;
  uint16_t wPirMask;
  uint16_t wSettingsPresentMask;
  uint16_t wSettingsOnMask;
  uint16_t wDenyChMask;
  uint16_t wItem0F16[4];
  uint16_t wGChangeMask;
  uint16_t wDefocusMask;
  uint16_t wADetectMask;
  uint8_t bReserved130[2];
  uint32_t dwFrameKind;
  uint32_t dwFrameTime;
  uint32_t dwAlarmOutMask;
  SYSTEMTIME stDeviceTime;
  SYSTEMTIME stNoticeTime;
  char chUpgradePercent[64];
  char chItem0F04[256];
  char chItem0F08[256];
  uint8_t baItem0F03[32];
  char chIPConflict[64];
  char chEventText[11][256];
  uint32_t dwSubChannel;
  int32_t nCutMode;
  uint32_t dwReserved3672;
  uint32_t dwNoticeValue;
  uint8_t baSubChannelTable[1288];
  uint8_t baItem0F12[40];
  uint8_t bCompressed;
  uint8_t bCodec;
  uint8_t bColorSpace;
  uint8_t bDecodeFlags;
  uint32_t dwReserved5012;
  uint32_t dwStreamLen;
} RawImageRec;

// ---- The dual interface -----------------------------------------------------------------
// Every method answers its own 1 (success) or 0 (failure) in the HRESULT
// position: test the value for 1, not with SUCCEEDED. DISPIDs 1-22 follow the
// vtable order after IDispatch (slots 7-28). Address parameters are
// pointer-sized (intptr_t).
class IIZUL_COM : public IDispatch {
 public:
  virtual HRESULT ZUL_Initial(intptr_t pZul_syscb_props) = 0;
  virtual HRESULT ZUL_Login(intptr_t pParam1, intptr_t pParam2, intptr_t pParam3,
                            intptr_t pParam4) = 0;
  virtual HRESULT ZUL_LoginInit(BYTE bChannelNo, intptr_t pZul_login_props) = 0;
  virtual HRESULT ZUL_Run(BYTE bChannelNo) = 0;
  virtual HRESULT ZUL_Stop(BYTE bChannelNo) = 0;
  virtual HRESULT ZUL_Exit() = 0;
  virtual HRESULT ZUL_AVControl(BYTE bChannelNo, BYTE bControlStatus) = 0;
  virtual HRESULT ZUL_ExtraControl(BYTE bChannelNo, LONG pParam1, LONG pParam2, LONG pParam3,
                                   LONG pParam4) = 0;
  virtual HRESULT ZUL_SetDeviceCommand(BYTE bChannelNo, intptr_t pDeviceCommand) = 0;
  virtual HRESULT ZUL_SearchBroadcast(LONG dwParam1, LONG dwParam2, LONG dwParam3,
                                      LONG dwParam4) = 0;
  virtual HRESULT ZUL_ResizeImage(BYTE bColor, BYTE bLevel, intptr_t pInBuff, SHORT wImageWidth,
                                  SHORT wImageHeight, intptr_t pOutBuff, SHORT wScaleWidth,
                                  SHORT wScaleHeight, LONG dwSrcLineStep, LONG dwDstLineStep) = 0;
  virtual HRESULT ZUL_DebugTrace(BYTE bPowerOnFlag) = 0;
  virtual HRESULT ZUL_RemoCtrlDev(BYTE bChannelNo, intptr_t pZul_ctrl_dev) = 0;
  virtual HRESULT ZUL_GetSysCap(BYTE bChannelNo, LONG dwType, LONG dwParam, intptr_t pParam) = 0;
  virtual HRESULT ZUL_SetSysCap(BYTE bChannelNo, LONG dwType, LONG dwParam, intptr_t pParam) = 0;
  virtual HRESULT ZUL_UpgradeFwRun(intptr_t pZul_fw_props) = 0;
  virtual HRESULT ZUL_UpgradeFwStop() = 0;
  virtual HRESULT ZUL_Request(BYTE bChannelNo, intptr_t dwParam1, intptr_t dwParam2,
                              intptr_t dwParam3, intptr_t dwParam4) = 0;
  virtual HRESULT ZUL_Request_(BYTE bChannelNo, intptr_t dwParam1, intptr_t dwParam2,
                               intptr_t dwParam3, intptr_t dwParam4) = 0;
  virtual HRESULT ZUL_ConvertYUVtoBGR(BYTE bColor, BYTE* pInBuff, BYTE* pOutBuff, INT nWidth,
                                      INT nHeight) = 0;
  virtual HRESULT ZUL_GetNATSyncInfo(intptr_t pServerName, LONG lServerPort, intptr_t pNatPort) = 0;
  virtual HRESULT ZUL_NetTestRun(intptr_t pCGIPath) = 0;
};

// ---- Module entry points ------------------------------------------------------------------
// Sets the defaults that ZUL_LoginInit writes and ZUL_Login fills in: the
// credential (user name and password; shipped "pelvo") and the device
// address. A null argument keeps that value; a value too long for its record
// field refuses the call and changes nothing. Returns 1 or 0.
// These are the module's only exported names (look them up with dlsym).
#define ZUL_EXPORT __attribute__((visibility("default")))
extern "C" ZUL_EXPORT BOOL ZUL_SetLoginDefaults(const char* pchCredential, const char* pchHost);
typedef BOOL (*PFN_ZUL_SetLoginDefaults)(const char* pchCredential, const char* pchHost);

extern "C" ZUL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
extern "C" ZUL_EXPORT HRESULT DllCanUnloadNow(void);
extern "C" ZUL_EXPORT HRESULT DllRegisterServer(void);
extern "C" ZUL_EXPORT HRESULT DllUnregisterServer(void);

// ---- Layout tables ---------------------------------------------------------------------
#define ZUL_AT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)

static_assert(sizeof(_tagZUL_PROXY) == 520 && alignof(_tagZUL_PROXY) == 2, "proxy record");
ZUL_AT(_tagZUL_PROXY, bEnable, 0);
ZUL_AT(_tagZUL_PROXY, wPort, 4);
ZUL_AT(_tagZUL_PROXY, chHost, 8);

static_assert(sizeof(DeviceEntryRec) == 8, "device entry");
ZUL_AT(DeviceEntryRec, bID, 1);
ZUL_AT(DeviceEntryRec, dwRate, 4);

// Fields that do not move between the ABIs (all before the first pointer).
ZUL_AT(LoginProps, chPassword, 0x020);
ZUL_AT(LoginProps, chHost, 0x040);
ZUL_AT(LoginProps, wWebPort, 0x0C0);
ZUL_AT(LoginProps, wWebServer, 0x0C2);
ZUL_AT(LoginProps, bTransStrmType, 0x0C4);
ZUL_AT(LoginProps, bColorFormat, 0x0C9);
ZUL_AT(LoginProps, bMobilePath, 0x0CB);
ZUL_AT(LoginProps, bReturnError, 0x0CC);
ZUL_AT(LoginProps, dwFrameRate, 0x0D0);
ZUL_AT(LoginProps, chResolution, 0x0D4);
ZUL_AT(LoginProps, dwFamilyValue, 0x0F4);
ZUL_AT(LoginProps, wVideoWidth, 0x0F8);
ZUL_AT(LoginProps, bUserLevel, 0x0FC);
ZUL_AT(LoginProps, bReserved0FF, 0x0FF);
ZUL_AT(LoginProps, bAudioChannel, 0x100);
ZUL_AT(LoginProps, bReqFrameRate, 0x103);
ZUL_AT(LoginProps, bMulticast, 0x104);
ZUL_AT(LoginProps, bRtspOption, 0x108);
ZUL_AT(LoginProps, bFrameRateCtrl, 0x10F);
ZUL_AT(LoginProps, baMACAddress, 0x110);
ZUL_AT(LoginProps, chFirmwareVersion, 0x118);
ZUL_AT(LoginProps, dwHostDevCount, 0x138);
ZUL_AT(LoginProps, aHostDev, 0x13C);
ZUL_AT(LoginProps, dwAttachedDevCount, 0x14C);
ZUL_AT(LoginProps, aAttachedDev, 0x150);
ZUL_AT(LoginProps, chProductID, 0x1D0);
ZUL_AT(LoginProps, chProductName, 0x1F0);
ZUL_AT(LoginProps, chProductIDMinor, 0x210);
ZUL_AT(LoginProps, chDeviceTitle, 0x230);
ZUL_AT(LoginProps, nFrameInterval, 0x270);
ZUL_AT(LoginProps, dwTalkOn, 0x274);
ZUL_AT(LoginProps, dwTalkUnmuted, 0x278);
ZUL_AT(LoginProps, nImageSupportCH, 0x27C);
ZUL_AT(LoginProps, nAudioSupportCH, 0x280);
ZUL_AT(LoginProps, nAudioLocalSupportCH, 0x284);
ZUL_AT(LoginProps, chCapability, 0x288);
ZUL_AT(LoginProps, chPropertiesOption, 0x298);
ZUL_AT(LoginProps, chOEMName, 0x318);
ZUL_AT(LoginProps, nExConnectLevel, 0x338);
ZUL_AT(LoginProps, Zulllprops.nDevcmdSubChannelMode, 0x33C);
ZUL_AT(LoginProps, nSequenceMode, 0x340);
ZUL_AT(LoginProps, dwDecodeFlag, 0x344);
ZUL_AT(LoginProps, nDisplayCovert, 0x348);
ZUL_AT(LoginProps, nComposeFrame, 0x34C);
ZUL_AT(LoginProps, nMulticastRecvSize, 0x350);
ZUL_AT(LoginProps, chRtspURL, 0x354);
ZUL_AT(LoginProps, chHddCleanInfo, 0x454);

ZUL_AT(RequestProps, pchParam1, 0);
ZUL_AT(FwProps, bRestoreFlag, 1);
ZUL_AT(FwProps, wCameraMask, 2);
ZUL_AT(FwProps, chParam, 4);
ZUL_AT(FwProps, chFilePath, 1028);
ZUL_AT(FwProps, nFileCount, 14028);
ZUL_AT(FwProps, chTargetPath, 14032);
ZUL_AT(FwProps, chUsername, 14292);
ZUL_AT(FwProps, chPassword, 14324);
ZUL_AT(FwProps, chHost, 14356);
ZUL_AT(FwProps, wPort, 14484);
ZUL_AT(FwProps, ProgressCallback, 14488);
ZUL_AT(BitsInfoRec, pData, 8);
ZUL_AT(RawAudioRec, pbAudioData, 0);
ZUL_AT(RawImageRec, pImage, 0);

// Offsets behind the first pointer: the specified ones on 32-bit, the
// widened ones on 64-bit.
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ZUL_AT2(rec, field, off32, off64) ZUL_AT(rec, field, off32)
#else
#define ZUL_AT2(rec, field, off32, off64) ZUL_AT(rec, field, off64)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SyscbProps) == 24 && sizeof(CallbackBlock) == 20, "callback records");
static_assert(sizeof(LoginProps) == 1796, "LoginProps");
static_assert(sizeof(RequestProps) == 532, "RequestProps");
static_assert(sizeof(BitsInfoRec) == 320, "BitsInfoRec");
static_assert(sizeof(RawAudioRec) == 48, "RawAudioRec");
static_assert(sizeof(RawImageRec) == 5020, "RawImageRec");
// 15018 bytes are not a multiple of the alignment: the last field ends there.
static_assert(offsetof(FwProps, proxy) + sizeof(_tagZUL_PROXY) == 15018, "FwProps end");
#else
static_assert(sizeof(SyscbProps) == 48 && sizeof(CallbackBlock) == 40, "callback records");
static_assert(sizeof(LoginProps) == 1808, "LoginProps");
static_assert(sizeof(RequestProps) == 536, "RequestProps");
static_assert(sizeof(BitsInfoRec) == 328, "BitsInfoRec");
static_assert(sizeof(RawAudioRec) == 56, "RawAudioRec");
static_assert(sizeof(RawImageRec) == 5024, "RawImageRec");
static_assert(offsetof(FwProps, proxy) + sizeof(_tagZUL_PROXY) == 15026, "FwProps end");
#endif

ZUL_AT2(SyscbProps, Live_GetRawAudio, 4, 8);
ZUL_AT2(SyscbProps, Live_GetRawImage, 8, 16);
ZUL_AT2(SyscbProps, SysCallback, 12, 24);
ZUL_AT2(SyscbProps, dwUser, 16, 32);
ZUL_AT2(SyscbProps, dwFlags, 20, 40);
ZUL_AT2(CallbackBlock, Live_GetRawAudio, 4, 8);
ZUL_AT2(CallbackBlock, Live_GetRawImage, 8, 16);
ZUL_AT2(CallbackBlock, SysCallback, 12, 24);
ZUL_AT2(CallbackBlock, dwUser, 16, 32);

ZUL_AT2(LoginProps, pBrokenHddList, 0x474, 0x478);
ZUL_AT2(LoginProps, proxy, 0x478, 0x480);
ZUL_AT2(LoginProps, chMulticastGroup, 0x680, 0x688);
ZUL_AT2(LoginProps, dwMulticastPort, 0x700, 0x708);

ZUL_AT2(RequestProps, bWriteFlag, 4, 8);
ZUL_AT2(RequestProps, bRecvTimeout, 5, 9);
ZUL_AT2(RequestProps, bChannel, 6, 10);
ZUL_AT2(RequestProps, bAudioFlag, 7, 11);
ZUL_AT2(RequestProps, bOsgRequest, 8, 12);
ZUL_AT2(RequestProps, bVideoSource, 9, 13);
ZUL_AT2(RequestProps, proxy, 12, 16);

ZUL_AT2(FwProps, dwUser, 14492, 14496);
ZUL_AT2(FwProps, wDeviceType, 14496, 14504);
ZUL_AT2(FwProps, proxy, 14498, 14506);

ZUL_AT2(BitsInfoRec, dwDataLen, 12, 16);
ZUL_AT2(BitsInfoRec, chFamilyCode, 16, 20);
ZUL_AT2(BitsInfoRec, bVideoInfo, 20, 24);
ZUL_AT2(BitsInfoRec, bQualityCode, 22, 26);
ZUL_AT2(BitsInfoRec, bVloss, 23, 27);
ZUL_AT2(BitsInfoRec, bMicrophone, 26, 30);
ZUL_AT2(BitsInfoRec, bServerTimeFlag, 27, 31);
ZUL_AT2(BitsInfoRec, bItem0F03, 28, 32);
ZUL_AT2(BitsInfoRec, bCodec, 29, 33);
ZUL_AT2(BitsInfoRec, bFieldMode, 30, 34);
ZUL_AT2(BitsInfoRec, bStreamKind, 31, 35);
ZUL_AT2(BitsInfoRec, bVideoByte2, 32, 36);
ZUL_AT2(BitsInfoRec, bTwoField, 33, 37);
ZUL_AT2(BitsInfoRec, bResolutionCode, 34, 38);
ZUL_AT2(BitsInfoRec, bIPConflict, 35, 39);
ZUL_AT2(BitsInfoRec, bFlagsLow3, 36, 40);
ZUL_AT2(BitsInfoRec, bFace, 37, 41);
ZUL_AT2(BitsInfoRec, bVFence, 40, 44);
ZUL_AT2(BitsInfoRec, bStreamFormat, 41, 45);
ZUL_AT2(BitsInfoRec, bPir, 42, 46);
ZUL_AT2(BitsInfoRec, bLedLevel, 43, 47);
ZUL_AT2(BitsInfoRec, bSecondTime, 44, 48);
ZUL_AT2(BitsInfoRec, bItem0F16Byte8, 45, 49);
ZUL_AT2(BitsInfoRec, bVideoLastByte, 46, 50);
ZUL_AT2(BitsInfoRec, baChannel, 48, 52);
ZUL_AT2(BitsInfoRec, wVlossMask, 64, 68);
ZUL_AT2(BitsInfoRec, wMicrophoneMask, 70, 74);
ZUL_AT2(BitsInfoRec, wWidth, 72, 76);
ZUL_AT2(BitsInfoRec, wHeight, 74, 78);
ZUL_AT2(BitsInfoRec, wFaceMask, 76, 80);
ZUL_AT2(BitsInfoRec, wPirMask, 84, 88);
ZUL_AT2(BitsInfoRec, wSettingsPresentMask, 86, 90);
ZUL_AT2(BitsInfoRec, wSettingsOnMask, 88, 92);
ZUL_AT2(BitsInfoRec, stDeviceTime, 92, 96);
ZUL_AT2(BitsInfoRec, baItem0F03, 108, 112);
ZUL_AT2(BitsInfoRec, chUsername, 140, 144);
ZUL_AT2(BitsInfoRec, chIPConflict, 172, 176);
ZUL_AT2(BitsInfoRec, dwReserved236, 236, 240);
ZUL_AT2(BitsInfoRec, dwFrameTime, 240, 244);
ZUL_AT2(BitsInfoRec, dwSubFrameTime, 244, 248);
ZUL_AT2(BitsInfoRec, dwSecondStreamTime, 248, 252);
ZUL_AT2(BitsInfoRec, dwFrameKind, 252, 256);
ZUL_AT2(BitsInfoRec, dwDataRate, 256, 260);
ZUL_AT2(BitsInfoRec, dwTwoFieldFlag, 260, 264);
ZUL_AT2(BitsInfoRec, dwSubChannel, 264, 268);
ZUL_AT2(BitsInfoRec, nCutMode, 268, 272);
ZUL_AT2(BitsInfoRec, fFrameRate, 276, 280);
ZUL_AT2(BitsInfoRec, baItem0F12, 280, 284);

ZUL_AT2(RawAudioRec, dwAudioLen, 4, 8);
ZUL_AT2(RawAudioRec, wFormatTag, 8, 12);
ZUL_AT2(RawAudioRec, nChannels, 10, 14);
ZUL_AT2(RawAudioRec, nSamplesPerSec, 12, 16);
ZUL_AT2(RawAudioRec, nAvgBytesPerSec, 16, 20);
ZUL_AT2(RawAudioRec, nBlockAlign, 20, 24);
ZUL_AT2(RawAudioRec, wBitsPerSample, 22, 26);
ZUL_AT2(RawAudioRec, cbSize, 24, 28);
ZUL_AT2(RawAudioRec, bSubChannel, 29, 33);
ZUL_AT2(RawAudioRec, dwAudioTimeStamp, 32, 36);

ZUL_AT2(RawImageRec, dwWidth, 4, 8);
ZUL_AT2(RawImageRec, dwHeight, 8, 12);
ZUL_AT2(RawImageRec, fFrameRate, 12, 16);
ZUL_AT2(RawImageRec, fMeasuredFrameRate, 16, 20);
ZUL_AT2(RawImageRec, nDataRate, 20, 24);
ZUL_AT2(RawImageRec, bAlarm, 24, 28);
ZUL_AT2(RawImageRec, bServerTimeFlag, 27, 31);
ZUL_AT2(RawImageRec, bVideoSystem, 28, 32);
ZUL_AT2(RawImageRec, bVideoInfo, 31, 35);
ZUL_AT2(RawImageRec, bVCover, 32, 36);
ZUL_AT2(RawImageRec, bVloss, 34, 38);
ZUL_AT2(RawImageRec, bUpgradePercentFlag, 35, 39);
ZUL_AT2(RawImageRec, bItem0F08Flag, 37, 41);
ZUL_AT2(RawImageRec, bIndepChannel, 38, 42);
ZUL_AT2(RawImageRec, bIPConflict, 40, 44);
ZUL_AT2(RawImageRec, bFace, 42, 46);
ZUL_AT2(RawImageRec, bPir, 46, 50);
ZUL_AT2(RawImageRec, bLedLevel, 47, 51);
ZUL_AT2(RawImageRec, bItem0F16State, 48, 52);
ZUL_AT2(RawImageRec, bStreamFormat, 49, 53);
ZUL_AT2(RawImageRec, bItem0F15Width, 52, 56);
ZUL_AT2(RawImageRec, bFrameRateCtrlEvent, 55, 59);
ZUL_AT2(RawImageRec, bFrameRateCtrlOn, 56, 60);
ZUL_AT2(RawImageRec, bEventTextMode, 57, 61);
ZUL_AT2(RawImageRec, bNoticeFlag, 58, 62);
ZUL_AT2(RawImageRec, wItem0F15, 62, 66);
ZUL_AT2(RawImageRec, baChannel, 72, 76);
ZUL_AT2(RawImageRec, wAlarmMask, 88, 92);
ZUL_AT2(RawImageRec, wVlossMask, 98, 102);
ZUL_AT2(RawImageRec, wFaceMask, 100, 104);
ZUL_AT2(RawImageRec, wPirMask, 108, 112);
ZUL_AT2(RawImageRec, wSettingsPresentMask, 110, 114);
ZUL_AT2(RawImageRec, wSettingsOnMask, 112, 116);
ZUL_AT2(RawImageRec, wDenyChMask, 114, 118);
ZUL_AT2(RawImageRec, wItem0F16, 116, 120);
ZUL_AT2(RawImageRec, wGChangeMask, 124, 128);
ZUL_AT2(RawImageRec, wDefocusMask, 126, 130);
ZUL_AT2(RawImageRec, wADetectMask, 128, 132);
ZUL_AT2(RawImageRec, dwFrameKind, 132, 136);
ZUL_AT2(RawImageRec, dwFrameTime, 136, 140);
ZUL_AT2(RawImageRec, dwAlarmOutMask, 140, 144);
ZUL_AT2(RawImageRec, stDeviceTime, 144, 148);
ZUL_AT2(RawImageRec, stNoticeTime, 160, 164);
ZUL_AT2(RawImageRec, chUpgradePercent, 176, 180);
ZUL_AT2(RawImageRec, chItem0F04, 240, 244);
ZUL_AT2(RawImageRec, chItem0F08, 496, 500);
ZUL_AT2(RawImageRec, baItem0F03, 752, 756);
ZUL_AT2(RawImageRec, chIPConflict, 784, 788);
ZUL_AT2(RawImageRec, chEventText, 848, 852);
ZUL_AT2(RawImageRec, dwSubChannel, 3664, 3668);
ZUL_AT2(RawImageRec, nCutMode, 3668, 3672);
ZUL_AT2(RawImageRec, dwNoticeValue, 3676, 3680);
ZUL_AT2(RawImageRec, baSubChannelTable, 3680, 3684);
ZUL_AT2(RawImageRec, baItem0F12, 4968, 4972);
ZUL_AT2(RawImageRec, bCompressed, 5008, 5012);
ZUL_AT2(RawImageRec, bCodec, 5009, 5013);
ZUL_AT2(RawImageRec, bColorSpace, 5010, 5014);
ZUL_AT2(RawImageRec, bDecodeFlags, 5011, 5015);
ZUL_AT2(RawImageRec, dwStreamLen, 5016, 5020);

#undef ZUL_AT2
#undef ZUL_AT
