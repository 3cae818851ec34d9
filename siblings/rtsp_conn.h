// One TCP connection of the RTSP client: whole sends that never split a
// request on the wire, and reads of whole replies that either take exactly
// the reply's bytes (so the media that follows stays on the socket for the
// receive thread) or take what is there (a connection the client owns).
#pragma once

#include <chrono>
#include <string>

#include "platform/winsock.h"
#include "siblings/rtsp_message.h"

namespace rtsp {

// A point in monotonic time. Kept apart from GetTickCount, whose test hook
// may hold the tick still while exchanges wait for a real peer.
class Deadline {
 public:
  explicit Deadline(int ms)
      : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms)) {}
  static Deadline Now() { return Deadline(0); }
  // Milliseconds left, 0 once passed.
  int RemainingMs() const;
  bool Passed() const { return RemainingMs() == 0; }

 private:
  std::chrono::steady_clock::time_point m_end;
};

// Waits until the socket is readable (writable) or the deadline passes.
bool WaitReadable(SOCKET s, const Deadline& d);
bool WaitWritable(SOCKET s, const Deadline& d);

class Connection {
 public:
  enum ReadResult { kTimeout = 0, kGot = 1, kClosed = -1, kMalformed = -2 };

  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Attach(SOCKET s) {
    Close();
    m_socket = s;
  }
  SOCKET Socket() const { return m_socket; }
  bool Open() const { return m_socket != 0; }
  // Requests go out in Base64 (the POST half of an HTTP tunnel).
  void SetBase64(bool on) { m_base64 = on; }

  // Sends the text whole. Bytes the deadline leaves unsent stay queued and
  // go out first with the next send or Flush, so the peer never sees a
  // request cut short by a later one. True when nothing is left queued.
  bool Send(const std::string& text, const Deadline& d);
  // Sends what is queued without waiting; true when the queue is empty.
  bool Flush();
  bool HasQueued() const { return !m_out.empty(); }

  // Reads until one whole message is held, dropping '$' frames whole. With
  // `exact` no byte past that message is taken from the socket.
  ReadResult Read(bool exact, const Deadline& d, RtspMessage* out);

  // Takes and drops whatever the socket holds now, without waiting: whole
  // replies are dropped, a partial one is kept for the next read. False
  // once the peer closed or sent what cannot be followed.
  bool DrainNow();

  void Close();

 private:
  // One receive of at most `cap` bytes, appended; its count, 0 for an
  // orderly close, -1 for an error or nothing there.
  int ReceiveInto(size_t cap, bool peekOnly, std::string* peeked);
  ReadResult Step(bool exact);

  SOCKET m_socket = 0;
  bool m_base64 = false;
  std::string m_out;
  MessageAssembler m_in;
};

}  // namespace rtsp
