#include "host/host_text.h"

#include <strings.h>

#include <cstring>

std::string HostPrintable(const char* text, size_t size, size_t max) {
  std::string out;
  if (text == nullptr) return out;
  size_t i = 0;
  for (; i < size && text[i] != '\0' && out.size() < max; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c > 0x7E) ? '.' : static_cast<char>(c);
  }
  if (i < size && text[i] != '\0') out += "...";
  return out;
}

std::string HostPrintable(const std::string& text, size_t max) {
  return HostPrintable(text.data(), text.size(), max);
}

bool HostSplitUrl(const std::string& url, HostUrl* out) {
  static const char kScheme[] = "rtsp://";
  const size_t schemeLen = sizeof kScheme - 1;
  if (url.size() <= schemeLen || strncasecmp(url.c_str(), kScheme, schemeLen) != 0) return false;
  // The authority ends at the first '/', '?' or '#'; its user-info at its
  // last '@' (a user name may not hold one, a password may).
  const size_t end = url.find_first_of("/?#", schemeLen);
  const size_t authorityEnd = end == std::string::npos ? url.size() : end;
  const std::string authority = url.substr(schemeLen, authorityEnd - schemeLen);
  const size_t at = authority.rfind('@');
  HostUrl u;
  std::string hostPart = authority;
  if (at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    u.hasUserInfo = true;
    const size_t colon = info.find(':');
    u.hasPassword = colon != std::string::npos;
    u.user = info.substr(0, colon);
    hostPart = authority.substr(at + 1);
  }
  if (hostPart.empty() || hostPart[0] == ':') return false;
  u.bare = url.substr(0, schemeLen) + hostPart + url.substr(authorityEnd);
  *out = u;
  return true;
}

std::string HostUrlForDisplay(const std::string& url, size_t max) {
  HostUrl u;
  if (HostSplitUrl(url, &u)) return HostPrintable(u.bare, max);
  // Not a URL we understand: whatever stands before an '@' may be
  // credentials.
  const size_t at = url.rfind('@');
  return HostPrintable(at == std::string::npos ? url : url.substr(at + 1), max);
}
