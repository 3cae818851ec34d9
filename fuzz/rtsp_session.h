// The RTSP session the rtsp_reply target opens, shared with the seed program
// so that the recorded seeds answer exactly the requests the target sends.
// The first input byte chooses how the session goes:
//   bit 0: UDP transport, else interleaved
//   bit 1: tunnel over HTTP (interleaved only)
//   bit 2: a setup text, so SET_PARAMETER is part of the open
//   bit 3: credentials, so a 401 challenge is answered
//   bit 4: a SET_PARAMETER on the open session before notifyRTSP
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "siblings/rtsp.h"

namespace fuzzrtsp {

constexpr uint8_t kUdp = 1;
constexpr uint8_t kTunnel = 2;
constexpr uint8_t kSetupText = 4;
constexpr uint8_t kCredentials = 8;
constexpr uint8_t kSetParameter = 16;
constexpr char kPassword[] = "Fz-rtsp-Pw";

// openRTSP to the server on 127.0.0.1:port as the flags say: its result,
// the status in *status.
inline INT Open(CRtsp& client, uint16_t port, uint8_t flags, INT* status) {
  char url[64];
  snprintf(url, sizeof url, "rtsp://127.0.0.1:%u/live/h264", static_cast<unsigned>(port));
  const bool creds = (flags & kCredentials) != 0;
  *status = -7;
  return client.openRTSP(1, creds ? "admin" : "", creds ? kPassword : "", url, 0,
                         (flags & kTunnel) ? 1 : 0, (flags & kUdp) ? 1 : 0,
                         (flags & kSetupText) ? "OPTION:SET_PARAMETER&profile=1" : nullptr, 0,
                         *status, nullptr, 0, 2, 0, -1, 0, "");
}

// What the engine does with an open session before the receive thread
// reads it: 1, or 0 when notifyRTSP names no socket.
inline INT AfterOpen(CRtsp& client, uint8_t flags) {
  if (flags & kSetParameter) client.setparamRTSP("OPTION:SET_PARAMETER&zoom=2");
  _tagNOTIFY_RTSP_PROPERTIES props{};
  return client.notifyRTSP(&props) == 1 && props.hSocket1 != 0 ? 1 : 0;
}

namespace detail {

inline bool OneOf(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (word == w) return true;
  }
  return false;
}

inline bool PlainText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace detail

// Whatever the server answered, what the client sent it is whole requests of
// its own: a request line of a method it sends, a URI without blanks or
// control characters and "RTSP/1.0", then header lines of the names it
// writes. A last request may be cut short where a send ran out of time.
inline bool RequestsWellFormed(const std::string& sent) {
  size_t pos = 0;
  while (pos < sent.size()) {
    const size_t end = sent.find("\r\n\r\n", pos);
    const std::string head = sent.substr(pos, end == std::string::npos ? end : end + 2 - pos);
    size_t bodyLength = 0;
    bool firstLine = true;
    for (size_t at = 0; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      if (eol == std::string::npos) break;  // cut short
      const std::string line = head.substr(at, eol - at);
      at = eol + 2;
      if (!detail::PlainText(line)) return false;
      if (firstLine) {
        firstLine = false;
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return false;
        const std::string method = line.substr(0, sp1);
        const std::string uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (!detail::OneOf(method, {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "SET_PARAMETER",
                                    "GET_PARAMETER", "TEARDOWN"}) ||
            uri.empty() || uri.find(' ') != std::string::npos || line.substr(sp2 + 1) != "RTSP/1.0")
          return false;
        continue;
      }
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) return false;
      const std::string name = line.substr(0, colon);
      if (!detail::OneOf(name, {"CSeq", "User-Agent", "Authorization", "Session", "Transport",
                                "Accept", "Range", "Content-Type", "Content-Length"}))
        return false;
      if (name == "Content-Length") bodyLength = strtoul(line.c_str() + colon + 2, nullptr, 10);
    }
    if (end == std::string::npos) break;
    pos = end + 4 + bodyLength;
  }
  return true;
}

}  // namespace fuzzrtsp
