// The streaming family's request path (ZUL436LiveReader::RequestAndRespondCmd,
// RequestAndDownload and GetContentLength): request kinds, their actions and
// time-outs, and the limits the exchange works within.
#pragma once

#include "platform/win_types.h"

// Request kinds: the row index of RequestKindTable.
enum : BYTE {
  kReqVideo = 0,
  kReqSerial = 1,
  kReqFirmware = 2,
  kReqSystem = 3,
  kReqNetworkBk = 4,
  kReqPreset = 5,
  kReqCruise = 6,
  kReqLogin = 7,
  kReqAudio = 8,
  kReqSmartMonitor = 9,
  kReqDdnsImage = 10,
  kReqDdnsCheck = 11,
  kReqMaps = 12,
  kReqOsg = 13,
  kReqVersionEx = 14,
  kReqBackupLog = 15,
  kReqNone = 255,
};

// Actions found in the url.
enum : BYTE {
  kActUpgrade = 0,
  kActDownload = 1,
  kActUpgradeCamera = 2,
  kActNone = 255,
};

struct RequestKindRow {
  DWORD dwKind;  // equal to the row index
  const char* pszPath;
};

constexpr DWORD kRequestKindCount = 16;
extern const RequestKindRow RequestKindTable[kRequestKindCount];

// The request text of a POST or GET form, NUL included.
constexpr DWORD kRequestTextSize = 52224;
// Sends and answer-header reads of one exchange; the upload forms have none.
constexpr DWORD kRequestPieceLimit = 500;
constexpr DWORD kRequestPieceSize = 1400;
// A streamed part never exceeds the session's frame area.
constexpr DWORD kStreamPartLimit = 819200;

// True when the path part of a url (after "http://" and the host, before
// the query) names a file download: "/osg/" or "backup_log.dat" in it.
bool IsFileDownloadUrl(const char* url);

// Kind of a url (a path with an optional query): the first table row the
// url begins with (case ignored); else a download path ("/osg/" 13,
// "backup_log.dat" 15); else 13 with the session's "/osg/" form flag; else 255.
BYTE GetRequestKind(const char* url, BYTE bOsgRequest);
// upgrade_camera, then upgrade, then download, anywhere in the url.
BYTE GetRequestAction(const char* url);

struct RequestTimeouts {
  WORD wSend;
  WORD wRecv;
  WORD wConnect;
};
// Firmware, System and NetworkBk requests take 30 s to send and receive and
// 15 s to connect, whatever the caller gave; other kinds keep the caller's.
RequestTimeouts PickRequestTimeouts(BYTE kind, WORD sendSec, WORD recvSec, WORD connectSec);

// The result a device reply carries: its first line's decimal value, or 1
// for "0" followed by a line beginning "OK" (case ignored). 0 for an empty
// reply, a "0" without that line, or a first line that is no number.
INT ReplyResult(const char* reply, DWORD length);
