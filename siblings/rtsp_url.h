// RTSP URL handling of the RTSP client: splitting a stream URL, building the
// Request-URI without user-info, and resolving the session description's
// control attributes.
#pragma once

#include <string>

namespace rtsp {

struct RtspUrl {
  std::string host;      // without brackets for IPv6
  bool ipv6 = false;     // the host was written in brackets
  int port = 0;          // 0 when the URL gives none
  std::string path;      // from the first '/' after the authority, "/" when absent
  std::string user;      // percent-decoded user-info, empty when absent
  std::string password;  // percent-decoded
  bool hasUserInfo = false;
  // "rtsp://host[:port]/path" as written, user-info left out: the form every
  // request line and every trace carries.
  std::string requestUri;
};

// True when the text holds a byte below 0x20 or 0x7F: such a text would end
// or split a request line.
bool HasControlChars(const std::string& text);

// Splits an "rtsp://" URL (scheme case ignored). False for another scheme, an
// empty host, a bad port, an unclosed IPv6 bracket or control characters.
bool ParseRtspUrl(const char* url, RtspUrl* out);

// The URL with any "user[:password]@" removed; other texts unchanged.
std::string StripUserInfo(const std::string& url);

// The URL a session description's control attribute names: an absolute
// "rtsp://" URL (user-info removed), the base itself for "*" or an empty
// control, or the base joined with a relative control.
std::string ResolveControl(const std::string& base, const std::string& control);

}  // namespace rtsp
