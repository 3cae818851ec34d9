#include "com/request_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool IsBlankOrControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' || u == 0x7F;
}

// The path ends where parameters begin: a query, a parameter list or an
// option text after a blank.
bool EndsPath(char c) { return c == '?' || c == '&' || c == '=' || IsBlankOrControl(c); }

// A value runs to the next parameter or line: blanks and ';' may be part of
// it (a cookie list, a password), so they never end it.
bool EndsValue(char c) { return c == '&' || c == '\r' || c == '\n'; }

bool IsNameChar(char c) {
  return !IsBlankOrControl(c) && c != '?' && c != '&' && c != ';' && c != '=';
}

// "scheme://user:password@host" or "NAT:user:password@host": the user part
// goes whole. The authority runs to the first '/', so no character a password
// may hold ends it early; a text without one hides more, never less.
std::string WithoutUserInfo(const std::string& text) {
  const size_t pathEnd = std::find_if(text.begin(), text.end(), EndsPath) - text.begin();
  size_t start = text.find("://");
  if (start != std::string::npos && start < pathEnd) {
    start += 3;
  } else {
    start = text.find("NAT:");
    if (start == std::string::npos || start >= pathEnd) return text;
    start += 4;
  }
  const size_t end = text.find('/', start);
  const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

}  // namespace

std::string ZulRequestTraceText(const char* text) {
  if (text == nullptr) return std::string();
  const std::string t = WithoutUserInfo(text);
  const size_t pathEnd = std::find_if(t.begin(), t.end(), EndsPath) - t.begin();
  std::string out = t.substr(0, pathEnd);
  // A name is the run of name characters just before an '=' (blanks may stand
  // between) that begins a parameter: after the path, a separator, a value or
  // a header word ending in ':'. A run after another bare word is no name
  // ("Basic dXNlcjpwdw=="). Everything else after the path is left out.
  char joint = '?';
  bool canName = true;
  size_t runStart = std::string::npos;
  size_t runEnd = 0;
  bool runIsName = false;
  size_t i = pathEnd;
  while (i < t.size() && out.size() < kZulRequestTraceChars) {
    const char c = t[i];
    if (c == '=') {
      if (runStart != std::string::npos && runIsName) {
        out += joint;
        out.append(t, runStart, runEnd - runStart);
        joint = '&';
      }
      runStart = std::string::npos;
      canName = true;
      ++i;
      while (i < t.size() && !EndsValue(t[i])) ++i;
      continue;
    }
    if (IsNameChar(c)) {
      if (runStart == std::string::npos || runEnd != i) {
        if (runStart != std::string::npos) canName = t[runEnd - 1] == ':';
        runStart = i;
        runIsName = canName;
      }
      runEnd = i + 1;
    } else if (c != ' ' && c != '\t') {
      runStart = std::string::npos;
      canName = true;
    }
    ++i;
  }
  if (out.size() > kZulRequestTraceChars) out.resize(kZulRequestTraceChars);
  return out;
}

int ZulParseUrlHostPort(const char* text, char (&host)[kZulUrlHostChars + 1], INT* port) {
  static const char kPrefix[] = "http://";
  if (text == nullptr || strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* p = text + sizeof kPrefix - 1;
  const size_t len = strcspn(p, ":/");
  if (len == 0 || len > kZulUrlHostChars) return 0;
  memcpy(host, p, len);
  host[len] = '\0';
  p += len;
  if (*p != ':') return 1;
  // As %d: leading blanks, a sign, digits.
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(p + 1, &end, 10);
  if (end == p + 1) return 1;
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    *port = -1;
  } else {
    *port = static_cast<INT>(value);
  }
  return 2;
}
