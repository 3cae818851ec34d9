#include "com/request_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool IsSecretKey(const std::string& key) {
  std::string lower;
  lower.reserve(key.size());
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pass", "pwd", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Characters that end a key or a value in query strings and option texts.
bool IsSeparator(char c) {
  return c == '?' || c == '&' || c == ';' || std::isspace(static_cast<unsigned char>(c));
}

// "scheme://user:password@host": the password goes.
std::string MaskUserInfo(const std::string& text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const size_t start = scheme + 3;
  const size_t end = text.find_first_of("/?", start);
  const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  const size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

}  // namespace

std::string ZulRequestTraceText(const char* text) {
  if (text == nullptr) return std::string();
  const std::string cut(text, strnlen(text, kZulRequestTraceChars));
  std::string out;
  size_t i = 0;
  while (i < cut.size()) {
    if (IsSeparator(cut[i])) {
      out += cut[i++];
      continue;
    }
    size_t end = i;
    while (end < cut.size() && !IsSeparator(cut[end])) ++end;
    const std::string part = cut.substr(i, end - i);
    const size_t eq = part.find('=');
    if (eq != std::string::npos && IsSecretKey(part.substr(0, eq))) {
      out += part.substr(0, eq + 1) + "***";
    } else {
      out += part;
    }
    i = end;
  }
  return MaskUserInfo(out);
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
