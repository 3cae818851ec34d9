// A plain session aimed at a loopback peer, for the HTTP client and login
// tests, and the check that no secret reached the trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/live_reader.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

namespace httptest {

// A session record aimed at a loopback peer, with the credentials it sends.
inline void AimAt(MediaDataRec* rec, uint16_t port, const char* user = "",
                  const char* password = "", const char* host = "127.0.0.1") {
  snprintf(rec->chHost, sizeof rec->chHost, "%s", host);
  rec->dwWebPort = port;
  snprintf(rec->chUsername, sizeof rec->chUsername, "%s", user);
  snprintf(rec->chPassword, sizeof rec->chPassword, "%s", password);
}

class Session {
 public:
  explicit Session(uint16_t port, const char* host = "127.0.0.1") {
    EXPECT_EQ(m_reader.Init(), 1);
    AimAt(Rec(), port, "", "", host);
    Rec()->dwChannel = 1;
  }

  LiveReader& Reader() { return m_reader; }
  MediaRecHolder* Holder() { return m_reader.GetHolder(); }
  MediaDataRec* Rec() { return m_reader.GetHolder()->m_pMediaDataRec.get(); }

  void SetCredentials(const char* user, const char* password) {
    snprintf(Rec()->chUsername, sizeof Rec()->chUsername, "%s", user);
    snprintf(Rec()->chPassword, sizeof Rec()->chPassword, "%s", password);
  }

  // One exchange with short time-outs; reply and its length are the caller's.
  INT Send(const char* url, BYTE* reply, DWORD capacity, DWORD* replyLength,
           const std::string* body = nullptr, WORD recvTimeoutSec = 3) {
    const BYTE* b = body ? reinterpret_cast<const BYTE*>(body->data()) : nullptr;
    const DWORD bl = body ? static_cast<DWORD>(body->size()) : 0;
    return m_reader.RequestAndRespondCmd(Holder(), url, static_cast<DWORD>(strlen(url)), b, bl,
                                         reply, capacity, replyLength, 3, recvTimeoutSec, 3);
  }

 private:
  LiveReader m_reader;
};

// A reply buffer with a guard byte after its capacity.
struct GuardedReply {
  static constexpr BYTE kGuard = 0xA5;
  explicit GuardedReply(DWORD capacity) : bytes(capacity + 1, 0), cap(capacity) {
    bytes[capacity] = kGuard;
  }
  BYTE* Data() { return bytes.data(); }
  bool GuardIntact() const { return bytes[cap] == kGuard; }
  std::string Text(DWORD length) const {
    return std::string(reinterpret_cast<const char*>(bytes.data()), length);
  }
  std::vector<BYTE> bytes;
  DWORD cap;
};

// Fails when the captured trace holds any of the secrets.
inline void ExpectNoSecrets(TraceCapture& trace, const std::vector<std::string>& secrets) {
  const std::string text = trace.Text();
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    EXPECT_EQ(text.find(s), std::string::npos) << "the trace carries a secret";
  }
}

}  // namespace httptest
