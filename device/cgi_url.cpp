/*
 * Builds a request path with its query string in one fixed buffer. SetCommand must come first,
 * because it overwrites the buffer and restarts the parameter count. The Add methods check or
 * encode their value and then go through Append, which alone writes parameters and counts them.
 * Failures come back as 0 and leave the URL as it was.
 */
#include "device/cgi_url.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// SetCommand uses the index as the subscript, so a row must stay at the position its dwId gives.
// Rows 30 and 32 share one path, so a path does not identify its row.
const CgiCommand CgiCommandTable[kCgiCommandCount] = {
    {0, "/Login.cgi"},
    {1, "/RequestStream.cgi"},
    {2, "/GetSysCfg.cgi"},
    {3, "/SetSysCfg.cgi"},
    {4, "/GetOnlineUser.cgi"},
    {5, "/RS485Cmd.cgi"},
    {6, "/SetPenta.cgi"},
    {7, "/RebootServer.cgi"},
    {8, "/Reboot.cgi"},
    {9, "/GetLog.cgi"},
    {10, "/Getlog.cgi"},
    {11, "/SyncServerTime.cgi"},
    {12, "/SyncTime.cgi"},
    {13, "/UpgradeFirmware.cgi"},
    {14, "/UpgradeFirmwareNew.cgi"},
    {15, "/UpgradeFW.cgi"},
    {16, "/SetChannel.cgi"},
    {17, "/Setresolution.cgi"},
    {18, "/Setquality.cgi"},
    {19, "/Setbrcssa.cgi"},
    {20, "/Periodcommand.cgi"},
    {21, "/Getvideo.cgi"},
    {22, "/Getdeviceinfo.cgi"},
    {23, "/SetRetr.cgi"},
    {24, "/GetDvrHDD.cgi"},
    {25, "/NetworkBk.cgi"},
    {26, "/PTZReset.cgi"},
    {27, "/GetColor.cgi"},
    {28, "/SetColor.cgi"},
    {29, "/GetSearchList.cgi"},
    {30, "/GetVersion.cgi"},
    {31, "/CancelNB.cgi"},
    {32, "/GetVersion.cgi"},
    {33, "/GetDvrName.cgi"},
    {34, "/getDefaultLang.cgi"},
    {35, "/getIndexLang.cgi"},
    {36, "/GetCameraCfg.cgi"},
    {37, "/SetCameraCfg.cgi"},
    {38, "/GetCameraInfo.cgi"},
    {39, "/SetCameraInfo.cgi"},
    {40, "/SetSelChannel.cgi"},
    {41, "/SearchPlayBack.cgi"},
    {42, "/GetDvrDate.cgi"},
    {43, "/SetDvrDate.cgi"},
    {44, "/GetRecordSetting.cgi"},
    {45, "/SetRecordSetting.cgi"},
};

// The buffer is zeroed, so the URL reads as empty before SetCommand. If the allocation fails the
// pointer stays null and SetCommand and Append return 0.
CgiUrl::CgiUrl() : m_pchUrl(new (std::nothrow) char[kUrlSize]()), m_wParamCount(0), m_bCommand(0) {}

CgiUrl::~CgiUrl() { delete[] m_pchUrl; }

BOOL CgiUrl::SetCommand(DWORD index) {
  if (m_pchUrl == nullptr || index >= kCgiCommandCount) return 0;
  snprintf(m_pchUrl, kUrlSize, "%s", CgiCommandTable[index].pszPath);
  m_bCommand = static_cast<BYTE>(index);
  m_wParamCount = 0;
  return 1;
}

BOOL CgiUrl::Append(const char* name, const char* text) {
  if (m_pchUrl == nullptr || name == nullptr || text == nullptr) return 0;
  const size_t used = strlen(m_pchUrl);
  // Measures without writing. The separator is one character whether '?' or '&', so the length
  // holds for both: with 1000 characters used, 23 more fit beside the NUL and 24 are refused.
  const int added = snprintf(nullptr, 0, "%c%s=%s", '&', name, text);
  // The URL keeps its terminating NUL inside the buffer.
  if (added < 0 || used + static_cast<size_t>(added) >= kUrlSize) return 0;
  snprintf(m_pchUrl + used, kUrlSize - used, "%c%s=%s", m_wParamCount == 0 ? '?' : '&', name, text);
  m_wParamCount++;
  return 1;
}

BOOL CgiUrl::AddParam(const char* name, const char* value) {
  if (value == nullptr) return 0;
  // Values come from the host and from devices: a CR or LF would add header lines.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return 0;
  }
  return Append(name, value);
}

BOOL CgiUrl::AddCredential(const char* name, const char* value) {
  if (value == nullptr) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
    // A blank (0x20) becomes %20 and '&' (0x26) becomes %26, one hex digit from each half of the
    // byte.
    if (*p == ' ' || *p == '&') {
      text += '%';
      text += kHex[*p >> 4];
      text += kHex[*p & 0x0F];
    } else {
      text += static_cast<char>(*p);
    }
  }
  const BOOL added = AddParam(name, text.c_str());
  std::fill(text.begin(), text.end(), '\0');  // a password: not left in freed memory
  return added;
}

BOOL CgiUrl::AddParamInt(const char* name, INT value) {
  // The longest value, -2147483648, takes 11 characters and the NUL. Digits and a minus sign need
  // no control character check, so this goes straight to Append.
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return Append(name, text);
}
