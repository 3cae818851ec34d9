/*
 * Moves RTSP text over one non-blocking socket, with a Deadline bounding each wait. Send and Flush
 * share the m_out queue, which holds bytes already in wire form. Read and DrainNow feed received
 * bytes to the MessageAssembler m_in and take whole units from it. In exact mode Step sizes its
 * receive by what the last Take said was lacking, so Take has to run before each Step.
 */
#include "siblings/rtsp_conn.h"

#include <algorithm>

#include "siblings/rtsp_auth.h"

namespace rtsp {

namespace {

// A socket read takes at most this much at once.
constexpr size_t kChunk = 4096;
// DrainNow gives up the thread after this many reads.
constexpr int kDrainReads = 64;

bool WaitFor(SOCKET s, const Deadline& d, bool write) {
  if (s == 0) return false;
  ws2::fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  const int ms = d.RemainingMs();
  // 1500 ms becomes 1 s and 500000 us. A passed deadline gives a zero timeout, so select still
  // reports a socket that is ready now.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n = write ? ws2::select(0, nullptr, &set, nullptr, &tv)
                      : ws2::select(0, &set, nullptr, nullptr, &tv);
  return n > 0;
}

}  // namespace

int Deadline::RemainingMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        m_end - std::chrono::steady_clock::now())
                        .count();
  // The cast drops fractions, so less than one millisecond left already counts as passed.
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(SOCKET s, const Deadline& d) { return WaitFor(s, d, false); }
bool WaitWritable(SOCKET s, const Deadline& d) { return WaitFor(s, d, true); }

bool Connection::Send(const std::string& text, const Deadline& d) {
  if (m_socket == 0) return false;
  // New text goes behind unsent bytes. After a time-out it stays queued, so a caller that sends it
  // again would put it on the wire twice.
  m_out += m_base64 ? Base64Bytes(text.data(), text.size()) : text;
  while (!m_out.empty()) {
    if (!WaitWritable(m_socket, d)) return false;
    const int n = ws2::send(m_socket, m_out.data(), static_cast<int>(m_out.size()), MSG_DONTWAIT);
    if (n < 0) {
      // The socket filled up after the wait; go back to waiting, which the deadline ends.
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      m_out.clear();  // the connection is gone; nothing queued can follow
      return false;
    }
    m_out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

bool Connection::Flush() {
  if (m_out.empty()) return true;
  if (m_socket == 0) return false;
  const int n = ws2::send(m_socket, m_out.data(), static_cast<int>(m_out.size()), MSG_DONTWAIT);
  if (n > 0) m_out.erase(0, static_cast<size_t>(n));
  if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) m_out.clear();
  return m_out.empty();
}

int Connection::ReceiveInto(size_t cap, bool peekOnly, std::string* peeked) {
  char buf[kMaxHeaderBytes];
  cap = std::min(cap, sizeof buf);
  // A receive of zero bytes would return 0 and be taken for a close by the peer.
  if (cap == 0) cap = 1;
  const int n =
      ws2::recv(m_socket, buf, static_cast<int>(cap), MSG_DONTWAIT | (peekOnly ? MSG_PEEK : 0));
  if (n <= 0) return n == 0 ? 0 : -1;
  if (peekOnly)
    peeked->assign(buf, static_cast<size_t>(n));
  else
    m_in.Append(buf, static_cast<size_t>(n));
  return n;
}

Connection::ReadResult Connection::Step(bool exact) {
  size_t want = kChunk;
  if (exact) {
    // An empty assembler asks for one byte, which shows whether a '$' frame or a header block
    // starts. A frame with 10 payload bytes is then read as 1, 3 and 10 bytes.
    want = m_in.NeedHint();
    if (want == 0) {
      // Where the header block ends is not known yet: look at what is
      // there and take only the bytes up to the block's blank line.
      std::string peeked;
      // With 8000 bytes held, at most 192 more are looked at, so the block cannot pass its limit.
      const size_t room = kMaxHeaderBytes > m_in.Held() ? kMaxHeaderBytes - m_in.Held() : 1;
      const int n = ReceiveInto(room, true, &peeked);
      if (n == 0) return kClosed;
      if (n < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? kTimeout : kClosed;
      want = HeaderBytesWanted(m_in.Bytes(), peeked.data(), peeked.size());
    }
  }
  const int n = ReceiveInto(want, false, nullptr);
  if (n == 0) return kClosed;
  if (n < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? kTimeout : kClosed;
  return kGot;
}

Connection::ReadResult Connection::Read(bool exact, const Deadline& d, RtspMessage* out) {
  if (m_socket == 0) return kClosed;
  for (;;) {
    // Held bytes come first, so a message already buffered is returned without touching the
    // socket. A partial one stays in m_in after a time-out, and the next Read goes on from there.
    const MessageAssembler::Result r = m_in.Take(out);
    if (r == MessageAssembler::kMessage) return kGot;
    if (r == MessageAssembler::kFrame) continue;
    if (r == MessageAssembler::kBad) return kMalformed;
    if (!WaitReadable(m_socket, d)) return kTimeout;
    const ReadResult step = Step(exact);
    if (step == kClosed) return kClosed;
    // A would-block after a readable wait: try again within the deadline.
    if (step == kTimeout && d.Passed()) return kTimeout;
  }
}

bool Connection::DrainNow() {
  if (m_socket == 0) return false;
  RtspMessage dropped;
  // A pass either drops one held unit or makes one receive, and both count towards the limit.
  for (int i = 0; i < kDrainReads; ++i) {
    const MessageAssembler::Result r = m_in.Take(&dropped);
    if (r == MessageAssembler::kMessage || r == MessageAssembler::kFrame) continue;
    if (r == MessageAssembler::kBad) {
      m_in.Clear();
      return false;
    }
    const int n = ReceiveInto(kChunk, false, nullptr);
    if (n == 0) return false;
    // Would-block means the socket is empty but still open, which is the normal end of a drain.
    if (n < 0) return WSAGetLastError() == WSAEWOULDBLOCK;
  }
  return true;
}

// May be called repeatedly. Both buffers are emptied so that a socket attached later does not
// inherit bytes of the old one; the Base64 setting stays.
void Connection::Close() {
  if (m_socket != 0) closesocket(m_socket);
  m_socket = 0;
  m_in.Clear();
  m_out.clear();
}

}  // namespace rtsp
