// RTSP (and tunnel HTTP) replies as the client reads them: bounded parsing of
// the header block, the reassembly of whole messages from a byte stream with
// '$' frames skipped, and the header values the client uses.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace rtsp {

// Limits on device input: a header block above kMaxHeaderBytes or a body above
// kMaxBodyBytes fails the exchange instead of growing a buffer.
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBodyBytes = 65536;
constexpr size_t kMaxHeaderLines = 64;

struct RtspMessage {
  bool isReply = false;  // "RTSP/x.y nnn" or "HTTP/x.y nnn" status line
  bool isHttp = false;   // the status line is HTTP's (tunnel GET)
  int status = 0;        // replies only
  std::string method;    // requests only (a server's own request)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (case ignored), or null.
  const std::string* Find(const char* name) const;
  // Every header of that name, in order.
  std::vector<std::string> FindAll(const char* name) const;
  // CSeq value, or -1 when absent or not a number.
  int CSeq() const;
};

// Parses a header block ending in "\r\n\r\n" (or "\n\n") into *out, the body
// length into *contentLength. False for a malformed status or request line,
// a line without ':', too many lines, or a Content-Length that is not a
// number or exceeds kMaxBodyBytes.
bool ParseHeaderBlock(const char* data, size_t len, RtspMessage* out, size_t* contentLength);

// Splits a byte stream into messages. Bytes go in with Append; Take removes
// one whole unit from the front.
class MessageAssembler {
 public:
  enum Result {
    kNeedMore,  // incomplete; NeedHint() tells how many bytes the unit still lacks
    kFrame,     // an interleaved '$' frame was dropped whole
    kMessage,   // *out holds a whole message
    kBad,       // malformed or over a limit: the stream cannot be followed
  };

  Result Take(RtspMessage* out);
  void Append(const char* data, size_t len) { m_buf.append(data, len); }
  size_t Held() const { return m_buf.size(); }
  const std::string& Bytes() const { return m_buf; }
  void Clear() { m_buf.clear(); }
  // After kNeedMore: the exact count of bytes the current unit lacks, or 0
  // while the end of a header block is not known yet.
  size_t NeedHint() const { return m_need; }

 private:
  std::string m_buf;
  size_t m_need = 0;
};

// One byte of a header block: true when it completes the blank line (LF,
// optional CR, LF) that ends the block. *state starts at 0.
bool StepHeaderEnd(int* state, char c);

// Bytes of `peeked` (which follow `held`) that belong to the current header
// block: up to and including its blank line, or all of them when the block
// does not end within them.
size_t HeaderBytesWanted(const std::string& held, const char* peeked, size_t len);

// One Transport header as the client reads it.
struct TransportSpec {
  bool valid = false;
  bool tcp = false;        // RTP/AVP/TCP
  bool multicast = false;  // "multicast" rather than "unicast"
  int interleaved[2] = {-1, -1};
  int clientPort[2] = {-1, -1};
  int serverPort[2] = {-1, -1};
  int port[2] = {-1, -1};  // multicast ports
  std::string destination;
};

// Reads the first transport of a Transport value (the server answers with one).
TransportSpec ParseTransport(const std::string& value);

// "id;timeout=n": the id (empty when missing, too long or holding
// characters a header cannot carry) and the time-out in seconds (0 when absent).
bool ParseSession(const std::string& value, std::string* id, int* timeoutSec);

// True when the Public header lists the method (case ignored).
bool PublicHasMethod(const std::string& value, const char* method);

// Turns an option text into a text/parameters body: an optional
// "http://host:port/" prefix is dropped, "OPTION:SET_PARAMETER&" is required,
// the rest is split at "\r\n"; "name=value" lines become "name: value",
// "name:value" lines pass unchanged; each line ends with "\r\n". False for a
// text without the prefix or without any parameter.
bool OptionTextToBody(const char* text, std::string* body);

// An empty RTCP receiver report followed by a source description that
// carries the CNAME (a compound packet as RTP receivers send it).
std::string BuildReceiverReport(unsigned ssrc, const std::string& cname);

}  // namespace rtsp
