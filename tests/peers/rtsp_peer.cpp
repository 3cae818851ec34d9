/*
 * Runs an RTSP server on a loopback port in one thread of its own, serving one client at a time.
 * Run accepts a connection and hands it to Serve, which alternates between sending the next piece
 * of the media stream (StreamStep) and handling what the client sent (TakeInput). Each request is
 * recorded, then answered by the script set for its method or, without one, by Default. The test
 * thread sets up and inspects the peer through members guarded by m_lock, while the position in
 * the stream and the held replies belong to the server thread. A stream set with SetStream starts
 * at a PLAY, so it has to be set before that request arrives.
 */
#include "tests/peers/rtsp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// The audio section needs no rtpmap line because payload type 0 is statically assigned to PCMU at
// 8000 Hz.
const char kDefaultSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=scripted\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=1\r\n";

std::string FirstLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string RtspScriptedPeer::Request::Header(const char* name) const {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const size_t colon = line.find(':');
    // The length check makes the match exact: strncasecmp compares only the characters before the
    // colon, so "CS: 1" would otherwise match the name "CSeq". The first matching line wins.
    if (colon != std::string::npos && strncasecmp(line.c_str(), name, colon) == 0 &&
        std::strlen(name) == colon) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return "";
}

RtspScriptedPeer::RtspScriptedPeer(bool ipv6) : m_ipv6(ipv6), m_sdp(kDefaultSdp) {
  m_listen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On a failure here or below no thread is started, and the destructor copes with that through
  // its joinable and m_listen checks.
  if (m_listen < 0) return;
  const int on = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  // The port was left at 0, so bind picks a free one and getsockname reads back which.
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(m_listen, 4) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(m_listen);
    m_listen = -1;
    return;
  }
  m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, because Run uses m_listen without a lock.
  m_thread = std::thread(&RtspScriptedPeer::Run, this);
}

RtspScriptedPeer::~RtspScriptedPeer() {
  // Run and Serve look at the flag between polls of at most 50 ms. The join comes before the
  // close, so the thread never polls a closed descriptor.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listen >= 0) ::close(m_listen);
}

std::string RtspScriptedPeer::Url(const std::string& path) const {
  return std::string("rtsp://") + (m_ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(m_port) +
         path;
}

void RtspScriptedPeer::On(const std::string& method, Script script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_scripts[method] = std::move(script);
}

void RtspScriptedPeer::SetSdp(const std::string& sdp) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_sdp = sdp;
}

void RtspScriptedPeer::SetAfterPlay(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_afterPlay = bytes;
}

void RtspScriptedPeer::SetServerPorts(std::vector<std::pair<int, int>> ports) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_serverPorts = std::move(ports);
}

bool RtspScriptedPeer::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The lock keeps these bytes from mixing with a write by the server thread and keeps m_conn from
  // being closed meanwhile. False when no client is connected.
  return m_conn >= 0 && WriteAll(m_conn, bytes);
}

void RtspScriptedPeer::Drop() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Only shut down, not closed: Run owns the descriptor. Serve's recv then returns 0 and the
  // connection ends the usual way.
  if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
}

std::vector<RtspScriptedPeer::Request> RtspScriptedPeer::Requests() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

int RtspScriptedPeer::Count(const std::string& method) {
  std::lock_guard<std::mutex> guard(m_lock);
  int n = 0;
  for (const Request& r : m_requests) n += r.method == method ? 1 : 0;
  return n;
}

bool RtspScriptedPeer::WaitFor(const std::string& method, int n, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (Count(method) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a request that came during the final sleep; with a timeout of 0 it is the
  // only one.
  return Count(method) >= n;
}

std::string RtspScriptedPeer::Reply(int status, int cseq, const std::string& headers,
                                    const std::string& body) {
  // Each line in headers must bring its own CRLF, since the blank line that ends the head is added
  // directly after them.
  std::string text = "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

RtspScriptedPeer::Action RtspScriptedPeer::Default(const Request& req) {
  const std::string session = "Session: 5eed1e55;timeout=60\r\n";
  if (req.method == "OPTIONS") {
    return Say(Reply(200, req.cseq,
                     "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, "
                     "SET_PARAMETER\r\n"));
  }
  if (req.method == "DESCRIBE") {
    std::string sdp;
    {
      // The lock is held only for the copy: sending the reply takes m_lock again, and the mutex is
      // not recursive.
      std::lock_guard<std::mutex> guard(m_lock);
      sdp = m_sdp;
    }
    return Say(Reply(200, req.cseq,
                     "Content-Type: application/sdp\r\nContent-Base: " + req.uri + "/\r\n", sdp));
  }
  if (req.method == "SETUP") {
    std::string transport = req.Header("Transport");
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Counts the SETUPs answered here on this connection, so the first gets the first pair of
      // server ports, the second the next. With no pair left, or for an interleaved transport, the
      // client's Transport value goes back unchanged.
      const size_t i = static_cast<size_t>(m_setups++);
      if (transport.find("client_port") != std::string::npos && i < m_serverPorts.size()) {
        transport += ";server_port=" + std::to_string(m_serverPorts[i].first) + "-" +
                     std::to_string(m_serverPorts[i].second);
      }
    }
    return Say(Reply(200, req.cseq, session + "Transport: " + transport + "\r\n"));
  }
  if (req.method == "PLAY") {
    std::string after;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      after = m_afterPlay;
    }
    // Joined to the reply as one string, so a client can receive media bytes in the same read as
    // the PLAY response.
    return Say(Reply(200, req.cseq, session + "Range: npt=0.000-\r\n") + after);
  }
  return Say(Reply(200, req.cseq, session));
}

bool RtspScriptedPeer::WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. The loop covers partial sends.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RtspScriptedPeer::Run() {
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++m_accepted;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_conn = fd;
      // The server port pairs are handed out from the start again for each new client.
      m_setups = 0;
    }
    Serve(fd);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Cleared before the close, so SendRaw and Drop cannot reach a descriptor number that has
      // since been reused.
      m_conn = -1;
    }
    ::close(fd);
  }
}

void RtspScriptedPeer::SetStream(std::vector<StreamUnit> units, size_t chunkSize,
                                 int chunkPauseMs) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_stream = std::move(units);
  m_chunkSize = chunkSize;
  m_chunkPauseMs = chunkPauseMs;
  // The flag becomes true once the units run out or one with closeAfter has been sent. An empty
  // list starts no stream at PLAY, so the flag stays false then.
  m_streamDone = false;
}

bool RtspScriptedPeer::StreamDone() { return m_streamDone.load(); }

bool RtspScriptedPeer::WaitStreamDone(int timeoutMs) {
  const long long end = SteadyMs() + timeoutMs;
  while (SteadyMs() < end && !m_streamDone.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return m_streamDone.load();
}

std::vector<RtspScriptedPeer::ClientFrame> RtspScriptedPeer::ClientFrames() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_clientFrames;
}

bool RtspScriptedPeer::WaitForClientFrames(size_t n, int timeoutMs) {
  const long long end = SteadyMs() + timeoutMs;
  while (SteadyMs() < end && ClientFrames().size() < n)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ClientFrames().size() >= n;
}

std::vector<RtspScriptedPeer::StreamUnit> RtspScriptedPeer::SplitInterleaved(
    const std::string& capture) {
  std::vector<StreamUnit> units;
  size_t pos = 0;
  while (pos < capture.size()) {
    size_t n = 0;
    // A frame is its 4-byte header plus the 16-bit length: 01 2C in bytes 2 and 3 gives 4 + 300 =
    // 304. If the capture ends inside a frame, substr cuts the unit short and the loop ends.
    if (capture[pos] == '$' && pos + 4 <= capture.size()) {
      n = 4 + ((static_cast<unsigned char>(capture[pos + 2]) << 8) |
               static_cast<unsigned char>(capture[pos + 3]));
    } else {
      const size_t next = capture.find('$', pos + 1);
      n = (next == std::string::npos ? capture.size() : next) - pos;
      // Bytes outside a frame stick to the unit before them, so joining all units gives the
      // capture back; at the very start they form a unit of their own.
      if (!units.empty()) {
        units.back().bytes += capture.substr(pos, n);
        pos += n;
        continue;
      }
    }
    StreamUnit u;
    u.bytes = capture.substr(pos, n);
    units.push_back(u);
    pos += n;
  }
  return units;
}

bool RtspScriptedPeer::WriteReply(int fd, const Action& action) {
  // A reply cannot go into the middle of a frame.
  if (m_streaming && m_offset > 0) {
    // Joined and kept until StreamStep finishes the current unit; the pauses between the chunks
    // are dropped in that case.
    std::string all;
    for (const std::string& c : action.chunks) all += c;
    m_heldReplies.push_back(all);
    return true;
  }
  for (size_t i = 0; i < action.chunks.size(); ++i) {
    if (i > 0 && action.pauseMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(action.pauseMs));
    // Locked for each chunk and not across the pauses, so other threads can use the peer while a
    // slow reply is going out.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!WriteAll(fd, action.chunks[i])) return false;
  }
  return true;
}

// Sends at most one chunk and returns how many milliseconds may pass before the next step is due,
// or -1 to end the connection.
int RtspScriptedPeer::StreamStep(int fd) {
  const long long now = SteadyMs();
  if (now < m_nextDueMs) return static_cast<int>(m_nextDueMs - now);
  if (m_unit >= m_serving.size()) {
    m_streaming = false;
    m_streamDone = true;
    return 50;
  }
  const StreamUnit& u = m_serving[m_unit];
  // The first visit only sets the due time and marks the pause as taken; without the mark, the
  // visit after the pause would start it again.
  if (m_offset == 0 && u.pauseBeforeMs > 0 && !m_pauseTaken) {
    m_pauseTaken = true;
    m_nextDueMs = now + u.pauseBeforeMs;
    return u.pauseBeforeMs;
  }
  const size_t rest = u.bytes.size() - m_offset;
  // A chunk size of 0 sends the whole unit at once. With 10 bytes and a chunk size of 4 the writes
  // are 4, 4 and 2, and replies are held while m_offset is 4 or 8.
  const size_t n = m_chunkSize == 0 || m_chunkSize > rest ? rest : m_chunkSize;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!WriteAll(fd, u.bytes.substr(m_offset, n))) return -1;
  }
  m_offset += n;
  if (m_offset >= u.bytes.size()) {
    const bool close = u.closeAfter;
    ++m_unit;
    m_offset = 0;
    m_pauseTaken = false;
    std::vector<std::string> held;
    // The unit is complete, so the held replies go out here, between two units and ahead of any
    // close.
    held.swap(m_heldReplies);
    for (const std::string& r : held) {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!WriteAll(fd, r)) return -1;
    }
    if (close) {
      m_streamDone = true;
      return -1;
    }
  }
  m_nextDueMs = now + m_chunkPauseMs;
  return m_chunkPauseMs;
}

// Consumes every complete frame and request at the front of the buffer and leaves a partial one
// for the next call. True means carry on reading; false means the connection is to end.
bool RtspScriptedPeer::TakeInput(int fd, std::string* in) {
  for (;;) {
    if (in->empty()) return true;
    // A client can put interleaved frames between its requests, so each round decides by the first
    // byte which of the two it has.
    if ((*in)[0] == '$') {
      if (in->size() < 4) return true;
      const size_t n =
          (static_cast<unsigned char>((*in)[2]) << 8) | static_cast<unsigned char>((*in)[3]);
      if (in->size() < 4 + n) return true;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_clientFrames.push_back(
            ClientFrame{static_cast<unsigned char>((*in)[1]), in->substr(4, n)});
      }
      in->erase(0, 4 + n);
      continue;
    }
    const size_t end = in->find("\r\n\r\n");
    if (end == std::string::npos) return true;
    Request req;
    // Keeps the CRLF of the last header line but not the blank line after it.
    req.head = in->substr(0, end + 2);
    const std::string line = FirstLine(req.head);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    if (sp1 != std::string::npos)
      req.uri = line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    const std::string cseq = req.Header("CSeq");
    req.cseq = cseq.empty() ? -1 : std::atoi(cseq.c_str());
    const std::string cl = req.Header("Content-Length");
    const size_t bodyLen = cl.empty() ? 0 : static_cast<size_t>(std::atoi(cl.c_str()));
    // Nothing has been erased yet, so a request whose body is still on its way is parsed afresh
    // when more bytes arrive.
    if (in->size() < end + 4 + bodyLen) return true;
    req.body = in->substr(end + 4, bodyLen);
    in->erase(0, end + 4 + bodyLen);

    Script script;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Recorded before it is answered, so a test that has seen the reply also finds the request
      // in Requests.
      m_requests.push_back(req);
      auto it = m_scripts.find(req.method);
      if (it != m_scripts.end()) script = it->second;
    }
    // Called on a copy and without the lock, so a script may itself call locking members such as
    // On or Count.
    const Action action = script ? script(req) : Default(req);
    if (!WriteReply(fd, action)) return false;
    if (action.close) return false;
    // Starts after the reply has been written, so the response comes before the first unit. A PLAY
    // during a stream does not restart it; one after its end plays the current list from the
    // beginning.
    if (req.method == "PLAY" && !m_streaming) {
      std::lock_guard<std::mutex> guard(m_lock);
      // A copy, so a later SetStream cannot swap the units under a running stream.
      m_serving = m_stream;
      m_unit = 0;
      m_offset = 0;
      m_pauseTaken = false;
      m_nextDueMs = 0;
      m_streaming = !m_serving.empty();
    }
  }
}

void RtspScriptedPeer::Serve(int fd) {
  std::string in;
  // A connection that ended in the middle of a unit leaves both of these set, and its replies must
  // not reach the next client.
  m_streaming = false;
  m_heldReplies.clear();
  while (!m_stop) {
    int wait = 50;
    if (m_streaming) {
      const int due = StreamStep(fd);
      if (due < 0) return;
      // Polls only until the next chunk is due, and for 50 ms at most so that m_stop is noticed.
      // With a chunk pause of 0 the poll does not block, but input is still read between chunks.
      if (due < wait) wait = due;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0) return;
    if (ready > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    if (!TakeInput(fd, &in)) return;
  }
}
