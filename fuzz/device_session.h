// A session record aimed at the fuzz targets' loopback peer, and the checks
// every device exchange is held to.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "device/http_client.h"
#include "device/live_reader.h"
#include "fuzz/loopback_peer.h"

// The peer of the whole run; class-3 answers never wait long (the peer
// closes once its bytes are out, so no wait runs out anyway).
inline LoopbackPeer* DevicePeer() {
  static LoopbackPeer* peer = [] {
    g_dwClass3AnswerWaitMs = 2000;
    return new LoopbackPeer();
  }();
  return peer;
}

// The credentials the sessions send, the Basic token they make and the
// session identifier: none may reach a trace (fuzz/secret_watch.h).
constexpr char kFuzzUser[] = "admin";
constexpr char kFuzzPassword[] = "Fz-l0gin-Pw";
constexpr char kFuzzToken[] = "YWRtaW46RnotbDBnaW4tUHc=";  // Base64 of user:password
constexpr char kFuzzSessionId[] = "Fz-S3ss-1d";

inline void SetCredentials(MediaDataRec* rec, bool withPassword) {
  snprintf(rec->chUsername, sizeof rec->chUsername, "%s", kFuzzUser);
  snprintf(rec->chPassword, sizeof rec->chPassword, "%s", withPassword ? kFuzzPassword : "");
}

// A session kept for the whole run (a fresh record means megabytes to zero
// for every input): Reset puts its record back as Init left it, but for the
// receive buffers, which no exchange here touches. Of what the record owns,
// only the broken-disk list of a login reply is made by these exchanges.
class PeerSession {
 public:
  explicit PeerSession(LiveReader* reader) : m_reader(reader) {
    if (m_reader->Init() != 1) abort();
    m_pristine.reset(new MediaDataRec(*Rec()));
  }
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  LiveReader& Reader() { return *m_reader; }
  MediaRecHolder* Holder() { return m_reader->GetHolder(); }
  MediaDataRec* Rec() { return m_reader->GetHolder()->m_pMediaDataRec.get(); }

  // The record as after Init, aimed at the peer as a device of the type.
  MediaDataRec* Reset(WORD type) {
    MediaDataRec* rec = Rec();
    free(rec->pBrokenHddList);
    Restore(0, offsetof(MediaDataRec, baRecvBuffer));
    Restore(offsetof(MediaDataRec, pbRecvPos), offsetof(MediaDataRec, baRecvResideBuffer));
    Restore(offsetof(MediaDataRec, dwHeldLen), sizeof(MediaDataRec));
    snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
    rec->dwWebPort = DevicePeer()->Port();
    rec->dwChannel = 1;
    rec->wWebServer = type;
    return rec;
  }

 private:
  void Restore(size_t from, size_t to) {
    memcpy(reinterpret_cast<BYTE*>(Rec()) + from,
           reinterpret_cast<const BYTE*>(m_pristine.get()) + from, to - from);
  }

  std::unique_ptr<LiveReader> m_reader;
  std::unique_ptr<MediaDataRec> m_pristine;
};

// Every answer path closes the exchange's connection.
inline void RequireClosed(const MediaDataRec* rec) {
  if (rec->hRequestSocket != 0) abort();
}

// A result RequestAndRespondCmd can give: 1, 0, -24 (no answer), -25 (out
// of memory) or the error of an HTTP status.
inline bool IsExchangeResult(INT r) {
  return r == 1 || r == 0 || (r <= -1 && r >= -25) || r == -100;
}

// The reply as FrameReply carries it: all of it, or for class 3 its first
// 65,535 bytes.
inline std::string FrameBody(const uint8_t* reply, size_t size, bool class3) {
  return std::string(reinterpret_cast<const char*>(reply), class3 && size > 0xFFFF ? 0xFFFF : size);
}

// The answer that carries a reply, as the device sends it: an HTTP 200 with
// the reply as its body (the banner marks the "0\nOK\n" dialect), or for
// class 3 an answer block with a good header and at most 65,535 data bytes.
inline std::string FrameReply(const uint8_t* reply, size_t size, bool class3, bool banner) {
  const std::string text = FrameBody(reply, size, class3);
  if (class3) {
    std::string block(kClass3Magic, sizeof kClass3Magic);
    block.append(4, '\0');
    block.push_back(static_cast<char>(text.size() & 0xFF));
    block.push_back(static_cast<char>(text.size() >> 8));
    return block + text;
  }
  return "HTTP/1.1 200 OK\r\n" + std::string(banner ? "Server: BOKRIL/1.0\r\n" : "") +
         "Content-Length: " + std::to_string(size) + "\r\n\r\n" + text;
}
