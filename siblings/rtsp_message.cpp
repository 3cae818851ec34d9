/*
 * Turns received bytes into RtspMessage values and reads or builds the texts that go with them.
 * MessageAssembler::Take finds the end of a header block with StepHeaderEnd, has ParseHeaderBlock
 * read it, and waits for the body length that it reports. HeaderBytesWanted uses the same step
 * function on bytes not yet taken from the socket, so both agree on where a block ends. The
 * remaining functions work on single values: Transport, Session and Public headers, option texts,
 * and an RTCP report.
 */
#include "siblings/rtsp_message.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "siblings/rtsp_text.h"

namespace rtsp {

namespace {

bool IsDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A decimal number of at most nine digits, or -1.
long ToNumber(const std::string& s) {
  // Nine digits fit a 32-bit long, so strtol cannot overflow. Signs, blanks and empty text give -1
  // as well.
  if (!IsDigits(s) || s.size() > 9) return -1;
  return std::strtol(s.c_str(), nullptr, 10);
}

// "RTSP/1.0" or "HTTP/1.1": the protocol name and a digit.digit version.
bool ParseVersion(const std::string& token, bool* http) {
  const char* names[] = {"RTSP/", "HTTP/"};
  for (int i = 0; i < 2; ++i) {
    if (token.compare(0, 5, names[i]) == 0) {
      const std::string v = token.substr(5);
      // Exactly three characters are taken: "1.0" passes, "1.10" does not.
      if (v.size() == 3 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' &&
          v[2] <= '9') {
        *http = i == 1;
        return true;
      }
      return false;
    }
  }
  return false;
}

bool ParseFirstLine(const std::string& line, RtspMessage* out) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return false;
  const std::string first = line.substr(0, sp1);
  bool http = false;
  if (ParseVersion(first, &http)) {
    // The reason phrase may be missing. In "RTSP/1.0 200 OK" the spaces are at 8 and 12, so the
    // code is the three characters from 9.
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string code =
        line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    if (code.size() != 3 || !IsDigits(code)) return false;
    out->isReply = true;
    out->isHttp = http;
    out->status = std::atoi(code.c_str());
    return out->status >= 100;
  }
  // A request of the server's own: "METHOD uri RTSP/1.0".
  const size_t sp2 = line.rfind(' ');
  // When the first and last space are the same, the line has only two words and cannot be a
  // request.
  if (sp2 == sp1 || !ParseVersion(line.substr(sp2 + 1), &http)) return false;
  for (char c : first) {
    if (!((c >= 'A' && c <= 'Z') || c == '_' || c == '-')) return false;
  }
  out->isReply = false;
  out->method = first;
  // A line that starts with a space leaves an empty method, which the loop above lets through.
  return !first.empty();
}

// Pairs "a-b" or a single "a" of port or channel numbers.
void ParsePair(const std::string& text, int out[2]) {
  const size_t dash = text.find('-');
  const long a = ToNumber(text.substr(0, dash));
  // A bad first number leaves the pair as it was, which for a new TransportSpec means -1 and -1.
  if (a < 0 || a > 65535) return;
  out[0] = static_cast<int>(a);
  if (dash == std::string::npos) {
    out[1] = -1;
    return;
  }
  const long b = ToNumber(text.substr(dash + 1));
  // A bad second number does not cost the first: "5000-x" gives 5000 and -1.
  out[1] = b >= 0 && b <= 65535 ? static_cast<int>(b) : -1;
}

bool HeaderSafe(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7F || c == ';' || c == ',') return false;
  }
  return true;
}

}  // namespace

// State 1 means a line has just ended, 2 that a CR followed it, and 0 anything else. "\r\n\r\n"
// runs through 0, 1, 2 and then returns true. The state is not reset on true, so a new block needs
// a new state.
bool StepHeaderEnd(int* state, char c) {
  if (c == '\n') {
    if (*state >= 1) return true;
    *state = 1;
  } else if (c == '\r') {
    *state = *state == 1 ? 2 : 0;
  } else {
    *state = 0;
  }
  return false;
}

// The pointer refers into headers and is good only until that list changes or the message goes
// away.
const std::string* RtspMessage::Find(const char* name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name) == 0) return &h.second;
  }
  return nullptr;
}

std::vector<std::string> RtspMessage::FindAll(const char* name) const {
  std::vector<std::string> all;
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name) == 0) all.push_back(h.second);
  }
  return all;
}

int RtspMessage::CSeq() const {
  const std::string* v = Find("CSeq");
  if (v == nullptr) return -1;
  return static_cast<int>(ToNumber(*v));
}

bool ParseHeaderBlock(const char* data, size_t len, RtspMessage* out, size_t* contentLength) {
  *out = RtspMessage();
  *contentLength = 0;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < len) {
    const void* nl = std::memchr(data + pos, '\n', len - pos);
    const size_t end = nl == nullptr ? len : static_cast<const char*>(nl) - data;
    size_t lineEnd = end;
    if (lineEnd > pos && data[lineEnd - 1] == '\r') --lineEnd;
    if (lineEnd == pos) break;  // the blank line that ends the block
    // The first line and folded lines count too: one first line and 64 more pass, and the 66th
    // line fails.
    if (lines.size() > kMaxHeaderLines) return false;
    lines.emplace_back(data + pos, lineEnd - pos);
    pos = end + 1;
  }
  if (lines.empty() || !ParseFirstLine(lines[0], out)) return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Stored lines are not empty, so line[0] exists. A folded line before any header has nothing
    // to join and must pass the colon check instead.
    if ((line[0] == ' ' || line[0] == '\t') && !out->headers.empty()) {
      out->headers.back().second += " " + Trim(line);  // folded continuation
      continue;
    }
    // The split is at the first colon, so the value may hold more of them.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    out->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  if (const std::string* cl = out->Find("Content-Length")) {
    const long n = ToNumber(*cl);
    // The length is checked before anything waits for the body, so a reply cannot make the buffer
    // grow past the limit.
    if (n < 0 || static_cast<size_t>(n) > kMaxBodyBytes) return false;
    *contentLength = static_cast<size_t>(n);
  }
  return true;
}

size_t HeaderBytesWanted(const std::string& held, const char* peeked, size_t len) {
  int state = 0;
  // Replaying the held bytes finds a blank line that is split between the two parts: with "\r\n\r"
  // held and "\n$" peeked, the result is 1 and the '$' stays on the socket.
  for (char c : held) StepHeaderEnd(&state, c);
  for (size_t i = 0; i < len; ++i) {
    if (StepHeaderEnd(&state, peeked[i])) return i + 1;
  }
  return len;
}

MessageAssembler::Result MessageAssembler::Take(RtspMessage* out) {
  // Stays 0 if the header block turns out to be unfinished, which tells Connection::Step to peek.
  m_need = 0;
  // Line ends between messages carry nothing.
  size_t skip = 0;
  while (skip < m_buf.size() && (m_buf[skip] == '\r' || m_buf[skip] == '\n')) ++skip;
  if (skip > 0) m_buf.erase(0, skip);
  if (m_buf.empty()) {
    m_need = 1;
    return kNeedMore;
  }
  if (m_buf[0] == '$') {
    if (m_buf.size() < 4) {
      m_need = 4 - m_buf.size();
      return kNeedMore;
    }
    // The frame is '$', a channel byte, a 16-bit big-endian length and the payload. Length bytes
    // 0x05 0xB4 mean 1460, so the total is 1464. The casts keep bytes from 0x80 up from turning
    // negative.
    const size_t total =
        4 + ((static_cast<unsigned char>(m_buf[2]) << 8) | static_cast<unsigned char>(m_buf[3]));
    if (m_buf.size() < total) {
      m_need = total - m_buf.size();
      return kNeedMore;
    }
    m_buf.erase(0, total);
    return kFrame;
  }
  size_t headerEnd = std::string::npos;
  int state = 0;
  for (size_t i = 0; i < m_buf.size() && i < kMaxHeaderBytes; ++i) {
    if (StepHeaderEnd(&state, m_buf[i])) {
      headerEnd = i + 1;
      break;
    }
  }
  if (headerEnd == std::string::npos) {
    // A block must end within the first kMaxHeaderBytes. kBad leaves the bytes in place, so
    // further calls fail the same way until Clear.
    if (m_buf.size() >= kMaxHeaderBytes) return kBad;
    return kNeedMore;
  }
  if (headerEnd > kMaxHeaderBytes) return kBad;
  size_t bodyLen = 0;
  RtspMessage msg;
  // Parsing goes into a local message, so *out changes only once the body is complete. Until then
  // the header block is parsed again on each call.
  if (!ParseHeaderBlock(m_buf.data(), headerEnd, &msg, &bodyLen)) return kBad;
  if (m_buf.size() < headerEnd + bodyLen) {
    m_need = headerEnd + bodyLen - m_buf.size();
    return kNeedMore;
  }
  msg.body = m_buf.substr(headerEnd, bodyLen);
  // Bytes after the body stay for the next Take.
  m_buf.erase(0, headerEnd + bodyLen);
  *out = std::move(msg);
  return kMessage;
}

TransportSpec ParseTransport(const std::string& value) {
  TransportSpec t;
  const std::string first = value.substr(0, value.find(','));
  size_t pos = 0;
  bool head = true;
  // Position size() is still visited, as an empty item after a trailing ';'; size() + 1, set after
  // the last item, ends the loop.
  while (pos <= first.size()) {
    const size_t semi = first.find(';', pos);
    const std::string item =
        Trim(first.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    pos = semi == std::string::npos ? first.size() + 1 : semi + 1;
    if (head) {
      head = false;
      // The first item must name the protocol; otherwise the result keeps its defaults with valid
      // false. "RTP/AVP/TCP;unicast;interleaved=0-1" gives tcp true and interleaved {0, 1}.
      if (strncasecmp(item.c_str(), "RTP/AVP", 7) != 0) return t;
      t.tcp = strcasecmp(item.c_str(), "RTP/AVP/TCP") == 0;
      t.valid = true;
      continue;
    }
    const size_t eq = item.find('=');
    // An item without '=' is a key as a whole, such as "unicast". Unknown keys are passed over.
    const std::string key = item.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
      val = val.substr(1, val.size() - 2);
    if (strcasecmp(key.c_str(), "multicast") == 0) {
      t.multicast = true;
    } else if (strcasecmp(key.c_str(), "unicast") == 0) {
      t.multicast = false;
    } else if (strcasecmp(key.c_str(), "interleaved") == 0) {
      ParsePair(val, t.interleaved);
    } else if (strcasecmp(key.c_str(), "client_port") == 0) {
      ParsePair(val, t.clientPort);
    } else if (strcasecmp(key.c_str(), "server_port") == 0) {
      ParsePair(val, t.serverPort);
    } else if (strcasecmp(key.c_str(), "port") == 0) {
      ParsePair(val, t.port);
    } else if (strcasecmp(key.c_str(), "destination") == 0) {
      t.destination = val;
    }
  }
  return t;
}

bool ParseSession(const std::string& value, std::string* id, int* timeoutSec) {
  id->clear();
  *timeoutSec = 0;
  const size_t semi = value.find(';');
  const std::string sid = Trim(value.substr(0, semi));
  // On failure *id stays empty, because it is set only at the end.
  if (sid.empty() || sid.size() > 255 || !HeaderSafe(sid)) return false;
  if (semi != std::string::npos) {
    std::string rest = value.substr(semi + 1);
    const size_t at = rest.find("timeout=");
    if (at != std::string::npos) {
      std::string digits;
      for (size_t i = at + 8; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
        digits.push_back(rest[i]);
      const long t = ToNumber(digits);
      // Values from 1 to 86399 are taken. Others leave 0, as if no time-out were given, and the id
      // still counts.
      if (t > 0 && t < 86400) *timeoutSec = static_cast<int>(t);
    }
  }
  *id = sid;
  return true;
}

bool PublicHasMethod(const std::string& value, const char* method) {
  size_t pos = 0;
  while (pos <= value.size()) {
    const size_t comma = value.find(',', pos);
    const std::string item =
        Trim(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    // Whole items are compared, so a method name inside a longer one does not match.
    if (strcasecmp(item.c_str(), method) == 0) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

bool OptionTextToBody(const char* text, std::string* body) {
  static const char kPrefix[] = "OPTION:SET_PARAMETER&";
  if (text == nullptr) return false;
  const char* p = text;
  // The host and port of the prefix are not used: the text always goes on
  // the open session.
  if (strncasecmp(p, "http://", 7) == 0) {
    const char* slash = std::strchr(p + 7, '/');
    if (slash == nullptr) return false;
    p = slash + 1;
  }
  if (std::strncmp(p, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const std::string rest(p + sizeof kPrefix - 1);
  body->clear();
  size_t pos = 0;
  while (pos < rest.size()) {
    const size_t crlf = rest.find("\r\n", pos);
    const std::string line =
        rest.substr(pos, crlf == std::string::npos ? std::string::npos : crlf - pos);
    pos = crlf == std::string::npos ? rest.size() : crlf + 2;
    // Empty lines are dropped, so a text of nothing but line ends gives an empty body and false.
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    const size_t colon = line.find(':');
    // Whichever separator comes first decides: "a=b:c" becomes "a: b:c", while "a:b=c" stays as it
    // is.
    if (eq != std::string::npos && (colon == std::string::npos || eq < colon)) {
      *body += line.substr(0, eq) + ": " + line.substr(eq + 1);
    } else {
      *body += line;
    }
    *body += "\r\n";
  }
  return !body->empty();
}

namespace {

void PutBE16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

void PutBE32(std::string* out, unsigned v) {
  PutBE16(out, v >> 16);
  PutBE16(out, v & 0xFFFF);
}

}  // namespace

std::string BuildReceiverReport(unsigned ssrc, const std::string& cname) {
  std::string out;
  out.push_back(static_cast<char>(0x80));  // version 2, no report blocks
  out.push_back(static_cast<char>(201));   // RR
  // RTCP lengths count 32-bit words minus one: this header and SSRC are two words, so 1.
  PutBE16(&out, 1);
  PutBE32(&out, ssrc);
  // The item's length field is a single byte, so the name is cut to 255 bytes.
  const std::string name = cname.substr(0, 255);
  // SSRC, CNAME item, end item, padded to a 32-bit boundary.
  size_t chunk = 4 + 2 + name.size() + 1;
  // Rounds up to whole words: a 6-byte name needs 4 + 2 + 6 + 1 = 13 bytes, so the chunk is 16.
  chunk = (chunk + 3) / 4 * 4;
  out.push_back(static_cast<char>(0x81));  // version 2, one chunk
  out.push_back(static_cast<char>(202));   // SDES
  // The 4-byte header is the word that the length leaves out, so the chunk's words alone are the
  // value: 16 / 4 = 4.
  PutBE16(&out, static_cast<unsigned>(chunk / 4));
  PutBE32(&out, ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<char>(name.size()));
  out += name;
  // At least 1, since the end item was counted in. With the 6-byte name it is 16 - 12 = 4 zero
  // bytes, the first of which ends the item list.
  const size_t pad = chunk - (4 + 2 + name.size());
  out.append(pad, '\0');
  return out;
}

}  // namespace rtsp
