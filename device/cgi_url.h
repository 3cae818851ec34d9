// CGI command paths of the device family and the request URL builder.
#pragma once

#include "platform/win_types.h"

struct CgiCommand {
  DWORD dwId;  // equal to the row index
  const char* pszPath;
};

constexpr DWORD kCgiCommandCount = 46;
extern const CgiCommand CgiCommandTable[kCgiCommandCount];

// Builds "<path>?name=value&name=value" in a 1024-byte buffer. Host and scheme
// are added by the HTTP client.
class CgiUrl {
 public:
  static constexpr DWORD kUrlSize = 1024;

  CgiUrl();
  ~CgiUrl();
  CgiUrl(const CgiUrl&) = delete;
  CgiUrl& operator=(const CgiUrl&) = delete;

  // Replaces the buffer with the path of row `index` (0..45); 0 for another index.
  BOOL SetCommand(DWORD index);
  // Appends the parameter; 0 with the URL unchanged when the value holds a
  // control character (it would end the request line) or the URL would not fit.
  BOOL AddParam(const char* name, const char* value);
  BOOL AddParamInt(const char* name, INT value);
  // AddParam for a user name or password: a blank would end the request
  // line and a '&' begin another parameter, so both go percent-encoded;
  // every other byte stands as the device compares it.
  BOOL AddCredential(const char* name, const char* value);

  const char* Url() const { return m_pchUrl ? m_pchUrl : ""; }
  WORD ParamCount() const { return m_wParamCount; }
  BYTE Command() const { return m_bCommand; }

 private:
  BOOL Append(const char* name, const char* text);

  char* m_pchUrl;
  WORD m_wParamCount;
  BYTE m_bCommand;
};
