// A streaming session aimed at a loopback peer, for the request path and
// companion tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device/media_config.h"
#include "device/zul436_live_reader.h"

namespace zul436test {

// Holds a live reader whose media record points at a given host and port on channel 3, so that a
// test can send or download at once. The accessors hand out pointers into the reader, so none of
// them may outlive the session. User name and password are not set by the constructor; a test that
// needs them calls SetCredentials before its request.
class StreamSession {
 public:
  explicit StreamSession(uint16_t port, const char* host = "127.0.0.1") {
    // A constructor cannot hold a fatal assertion, so a failed Init is only recorded and the lines
    // below still run.
    EXPECT_EQ(m_reader.Init(), 1);
    snprintf(Rec()->chHost, sizeof Rec()->chHost, "%s", host);
    Rec()->dwWebPort = port;
    Rec()->dwChannel = 3;
  }

  ZUL436LiveReader& Reader() { return m_reader; }
  MediaRecHolder* Holder() { return m_reader.GetHolder(); }
  MediaDataRec* Rec() { return m_reader.GetHolder()->m_pMediaDataRec.get(); }
  ZUL436MediaConfig* Config() { return static_cast<ZUL436MediaConfig*>(m_reader.GetMediaConfig()); }

  void SetCredentials(const char* user, const char* password) {
    snprintf(Rec()->chUsername, sizeof Rec()->chUsername, "%s", user);
    snprintf(Rec()->chPassword, sizeof Rec()->chPassword, "%s", password);
  }

  // Slot 18 with short time-outs; the receive time-out may be cut further
  // with bRecvTimeout.
  INT Send(const char* url, BYTE* reply, DWORD capacity, DWORD* replyLength, WORD timeoutSec = 3) {
    return m_reader.RequestAndRespondCmd(Holder(), url, static_cast<DWORD>(strlen(url)), nullptr, 0,
                                         reply, capacity, replyLength, timeoutSec, timeoutSec,
                                         timeoutSec);
  }
  INT Download(const char* url, const std::string& file, DWORD* length, WORD timeoutSec = 3) {
    return m_reader.RequestAndDownload(Holder(), url, file.c_str(), length, timeoutSec, timeoutSec,
                                       timeoutSec);
  }

 private:
  ZUL436LiveReader m_reader;
};

}  // namespace zul436test
