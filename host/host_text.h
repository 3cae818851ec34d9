// Texts the sample host prints that come from outside: device replies and
// the command line's addresses and URLs. Every such text is shown bounded
// and with control characters replaced, and a URL never with its user-info.
#pragma once

#include <cstddef>
#include <string>

// At most `max` characters of the text (stopping at its NUL or at `size`),
// control characters and bytes above 0x7E shown as '.', and "..." when it
// was cut.
std::string HostPrintable(const char* text, size_t size, size_t max = 80);
std::string HostPrintable(const std::string& text, size_t max = 80);

// A device text field (a NUL-terminated array), bounded by its size.
template <size_t N>
std::string HostField(const char (&field)[N], size_t max = 80) {
  return HostPrintable(field, N, max);
}

// An RTSP URL split at its user-info: "rtsp://user:pass@host:port/path"
// gives bare "rtsp://host:port/path", user "user" and hasPassword true.
struct HostUrl {
  std::string bare;
  std::string user;
  bool hasUserInfo = false;
  bool hasPassword = false;
};
// False when the text is not an rtsp:// URL with a host.
bool HostSplitUrl(const std::string& url, HostUrl* out);

// The URL as the host prints it: user-info stripped, bounded.
std::string HostUrlForDisplay(const std::string& url, size_t max = 120);
