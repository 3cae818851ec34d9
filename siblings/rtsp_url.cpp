/*
 * Splits stream URLs and builds the ones that requests carry. ParseRtspUrl cuts the text from left
 * to right into user-info, authority and path, then joins the request URI from the pieces without
 * the user-info. StripUserInfo finds user-info through the same UserInfoEnd helper, and
 * ResolveControl uses it on absolute control URLs.
 */
#include "siblings/rtsp_url.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace rtsp {

namespace {

const char kScheme[] = "rtsp://";
// Leaves out the terminating null, so this is 7, the offset where the authority begins.
constexpr size_t kSchemeLen = sizeof kScheme - 1;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" sequences become their byte; a malformed one stays as written.
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Position of the '@' that ends the user-info of the authority beginning at
// `from`, or npos. The authority ends at the first '/' (or the end).
size_t UserInfoEnd(const std::string& url, size_t from) {
  const size_t slash = url.find('/', from);
  const size_t end = slash == std::string::npos ? url.size() : slash;
  // Searches backwards from the end of the authority, so a password may itself hold an '@': in
  // "u:p@x@host" the second one counts. An '@' in the path lies behind the slash and is not
  // considered.
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < from) return std::string::npos;
  return at;
}

}  // namespace

bool HasControlChars(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Works on a local record, so *out keeps its old content whenever the result is false.
bool ParseRtspUrl(const char* url, RtspUrl* out) {
  if (url == nullptr || out == nullptr) return false;
  const std::string text(url);
  if (HasControlChars(text) || !StartsWithNoCase(text, kScheme)) return false;
  RtspUrl r;
  size_t pos = kSchemeLen;
  const size_t at = UserInfoEnd(text, pos);
  if (at != std::string::npos) {
    const std::string info = text.substr(pos, at - pos);
    // The first colon splits the two, so later colons belong to the password. Splitting comes
    // before decoding, which lets a user name carry a colon as "%3A".
    const size_t colon = info.find(':');
    r.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string::npos) r.password = PercentDecode(info.substr(colon + 1));
    r.hasUserInfo = true;
    pos = at + 1;
  }
  const size_t slash = text.find('/', pos);
  const std::string authority =
      text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
  r.path = slash == std::string::npos ? "/" : text.substr(slash);

  std::string portText;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:554" gives host "::1" and port 554.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    r.host = authority.substr(1, close - 1);
    r.ipv6 = true;
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    r.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (r.host.empty()) return false;
  // A bare "host:" is accepted like a URL without a port, and port stays 0.
  if (!portText.empty()) {
    // Five digits at most keep atoi from overflowing; 99999 gets through here and fails the range
    // check.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const int port = std::atoi(portText.c_str());
    if (port <= 0 || port > 65535) return false;
    r.port = port;
  }
  r.requestUri =
      text.substr(0, kSchemeLen) + authority + (slash == std::string::npos ? "" : r.path);
  *out = r;
  return true;
}

// Works for any scheme; text without "://" comes back unchanged.
std::string StripUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t from = scheme + 3;
  const size_t at = UserInfoEnd(url, from);
  if (at == std::string::npos) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

std::string ResolveControl(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  if (StartsWithNoCase(control, kScheme)) return StripUserInfo(control);
  if (!base.empty() && base.back() == '/') return base + control;
  return base + "/" + control;
}

}  // namespace rtsp
