// The capability and configuration replies of streaming devices (key=value
// lines after "0" and "OK") and the plain records they fill. Each record
// type has its own entry, which reads only a reply of its own URL kind.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

constexpr DWORD kConfigDvrChannels = 16;
constexpr DWORD kConfigNasDevices = 16;
constexpr DWORD kCapabilityProfiles = 33;
constexpr DWORD kConfigTitleSize = 128;

// "Config.cgi?action=get&category=Network".
struct ConfigNetworkRec {
  INT nGMT;
  INT nGMTOffset;     // minutes
  DWORD nSntpMethod;  // 0 AUTOMATIC, 1 MANUAL
  char chSntpServer[128];
};

struct ConfigVideoRec {
  INT nVideoNumber;
  INT nVideoSystem;  // 0 NTSC, 1 PAL
  INT nFrameRate;
  INT nStreamFormat;  // 0 MPEG4, 1 MJPG, 2 H264, 3 MULTI
  INT nJpegResolution;
  INT nJpegQuality;
  INT nMpeg4Resolution;
  INT nMpeg4Quality;
  INT nH264Resolution;
  INT nH264Quality;
};

struct ConfigDvrDeviceEntry {
  DWORD nDeviceType;  // 0 CAMERA, 1 PTZ
  INT nID;
  BYTE bProtocol;  // P-D 0, NORMAL 1, PRA284 2, P-P 3, S-E 4, S-T 5
  DWORD nRate;
};

struct ConfigDvrRec {
  DWORD nBaudRate;
  DWORD nHostID;
  BYTE bVideoSystem;                                // 0 NTSC, 1 PAL
  ConfigDvrDeviceEntry device[kConfigDvrChannels];  // channels 1..16
  char chTitle[kConfigDvrChannels][kConfigTitleSize];
  INT nFullScrSeqDuration;  // seconds
  INT nQuadSeqDuration;     // seconds
  DWORD nDisplayCovert;     // 1 YES, 0 NO; preset to 1 by the parser
};

struct ConfigCameraRec {
  INT nCameraID;
  char chCameraTitle[64];
  INT nCameraBaudrate;
  INT nCameraTurboStep;
};

struct ConfigGeneralRec {
  INT nTurboStep;
  DWORD nSupervisorCoverUnlock;  // 1 when the value begins with ON
};

struct ConfigNasRec {
  char chTitle[kConfigNasDevices][kConfigTitleSize];  // devices 1..16
};

struct ConfigPropertiesRec {
  INT nInitScreenMode;
};

// "Config.cgi?action=get&category=*": Network and NAS are not read.
struct ConfigAllRec {
  ConfigGeneralRec general;
  ConfigDvrRec dvr;
  ConfigVideoRec video;
  ConfigCameraRec camera;
  ConfigPropertiesRec properties;
};

// "Machine.cgi?action=get_capability".
struct MachineCapsRec {
  char chProductType[32];
  INT nReserved;  // preset to -1; no key writes it
  INT nVideoInputNum;
  INT nVideoStreamNum;
  INT nVideoOutputNum;
  char chVideoFormat[32];  // comma list
  char chVideoFormatDefault[16];
  char chVideoResolution[32];
  char chVideoQuality[32];
  INT nAudioInputNum;
  INT nAudioOutputNum;
  INT nAudioFormat;  // 0 ADPCM, 1 ULAW, 2 PCM
};

struct VideoProfileEntry {
  BYTE bFormat;  // 2 H.264, 0 MPEG-4, 1 other
  BYTE bResolution;
  BYTE bQuality;
  BYTE bReserved;
  WORD wWidth;
  WORD wHeight;
};

// "Capability.cgi?action=get".
struct CapabilityRec {
  WORD wNetworkDeviceType;
  BYTE bTimeStamp;
  BYTE bProfileFunction;
  BYTE bProfileCount;                              // 0..33
  BYTE bAudioAmr;                                  // 0xFF when the audio formats name AMR
  VideoProfileEntry profile[kCapabilityProfiles];  // profiles 1..33
};

static_assert(sizeof(ConfigDvrRec) == 2328, "DVR record layout");
static_assert(sizeof(ConfigAllRec) == 2456, "whole configuration record layout");
static_assert(offsetof(CapabilityRec, profile) == 6, "profiles follow the header bytes");
static_assert(sizeof(CapabilityRec) == 6 + 33 * 8, "capability record layout");

// URL kinds, chosen by the first of their texts that the URL contains.
enum class ConfigUrlKind : BYTE {
  kNone,
  kMachine,
  kDvr,
  kAll,
  kNetwork,
  kVideo,
  kCamera,
  kGeneral,
  kNas,
  kProperties,
  kCapability,
};
ConfigUrlKind GetConfigUrlKind(const char* url);

// Resolution code of a profile from its size; 255 for a size without one.
BYTE ProfileResolutionCode(INT width, INT height);

// Fills the record from the reply when the URL is of the record's kind.
// 1 read; a first line other than "0": its decimal value (0 when it is no
// number), nothing read; a second line other than "OK": 0 with a trace. A
// URL of another kind: 0 with the record untouched.
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigNetworkRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigVideoRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigDvrRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigCameraRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigGeneralRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigNasRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length,
                          ConfigPropertiesRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigAllRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, MachineCapsRec* rec);
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, CapabilityRec* rec);
