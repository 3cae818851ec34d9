/*
 * Plays a scripted HTTP device on loopback for tests, can relay RTSP to a server behind it, and
 * starts real peer programs. One thread accepts connections and gives each its own worker thread,
 * which looks at the start of the request and follows one path: raw upgrade, raw block, multipart
 * upload, relay, network test or routed answer. Scripts, routes and records share one mutex;
 * workers change a record under it and then notify a condition variable, on which the Wait methods
 * sleep. Stop makes a pipe readable that the blocking waits also poll, then joins the threads
 * before it closes what they use. Modes and routes are looked up while a connection is served, so
 * a test sets them before its client connects.
 */
#include "tests/peers/test_device.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/class3_block.h"
#include "device/request_transfer.h"

// The tests' own environment, handed on unchanged to the programs ChildProcess::Start launches.
extern char** environ;

namespace testdev {

namespace {

// 1 MiB. ReadHead gives up on a head that reaches this size without a blank line, while
// RelayRequests passes such a run on unparsed.
constexpr size_t kMaxRequestHeader = 1 << 20;
// 16 MiB. A larger Content-Length is cut to this for plain and relayed requests; ServeUpload
// streams its body and does not use the limit.
constexpr size_t kMaxRequestBody = 16 << 20;
constexpr size_t kMaxRelayedFrames = 256;  // the latest client frames kept
// How long Drain waits for the client to close once the device has ended its own sending side.
// Connections that are kept open have no such limit.
constexpr int kDrainMs = 3000;

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Strips spaces and tabs only. For a blank string both indexes meet and the result is "".
std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Moves a descriptor off 0 to 2: the component's socket layer never takes
// those, and tests may run without standard input.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and sets close-on-exec on the copy,
  // which a plain dup would lose. The old descriptor is closed even when the copy fails, and the
  // caller then gets -1.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Binds to port 0, so the kernel picks a free port, and reads that number back into *port. The
// caller owns the returned descriptor; on failure the result is -1 and *port is left as it was.
int Listen(int family, uint16_t* port) {
  int fd = AboveStdio(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    // Keeps this socket to IPv6 whatever the system default is; IPv4 has its own listener on its
    // own port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  // getsockname reads len as the room in the buffer, so it has to be set back from the size used
  // for bind.
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                            : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fd;
}

// Gives the text after the first '=' of the first item with that name, without percent-decoding:
// in "a=1&b=x=y" the value of b is "x=y". A name without '=' and a name that is absent both give
// "".
std::string FormValue(const std::string& form, const std::string& name) {
  size_t p = 0;
  // After the last item amp is the size and p becomes size + 1, which ends the loop. p equal to
  // the size is still allowed and yields one empty item.
  while (p <= form.size()) {
    size_t amp = form.find('&', p);
    if (amp == std::string::npos) amp = form.size();
    const std::string item = form.substr(p, amp - p);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    if (eq == std::string::npos && item == name) return "";
    p = amp + 1;
  }
  return "";
}

// Compares whole items, so unlike FormValue it also finds a repeated name: "a=1&a=2" has a=2,
// although FormValue gives "1". The value must be written as it stands on the wire, encoding
// included.
bool FormHas(const std::string& form, const std::string& name, const std::string& value) {
  size_t p = 0;
  while (p <= form.size()) {
    size_t amp = form.find('&', p);
    if (amp == std::string::npos) amp = form.size();
    if (form.substr(p, amp - p) == name + "=" + value) return true;
    p = amp + 1;
  }
  return false;
}

Answer Status401() {
  Answer a;
  a.pieces.push_back(
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"device\"\r\n"
       "Content-Length: 0\r\n\r\n"});
  return a;
}

Answer Status404() {
  Answer a;
  a.pieces.push_back({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
  return a;
}

// Writes two digits per byte, high half first, so 0xA7 becomes "A7" and 8 bytes give 16
// characters. rand() fills in when the random device cannot be opened.
std::string RandomHex(size_t bytes) {
  std::string out;
  FILE* f = fopen("/dev/urandom", "rb");
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes; ++i) {
    int c = f ? fgetc(f) : rand();
    out += kHex[(c >> 4) & 15];
    out += kHex[c & 15];
  }
  if (f) fclose(f);
  return out;
}

}  // namespace

// ---- Answers ----------------------------------------------------------------------

HttpAnswer::HttpAnswer(int status) {
  // The status only picks the reason phrase. A code outside the table still makes a well-formed
  // line, such as "HTTP/1.1 418 Status".
  const char* reason = "OK";
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    default:
      reason = "Status";
      break;
  }
  m_statusLine = "HTTP/1.1 " + std::to_string(status) + " " + reason;
}

HttpAnswer& HttpAnswer::StatusLine(std::string line) {
  m_statusLine = std::move(line);
  return *this;
}
// Takes a full "Name: value" line without its line end, which Build adds. Lines go out in the
// order they were added and may repeat.
HttpAnswer& HttpAnswer::Header(std::string line) {
  m_headers.push_back(std::move(line));
  return *this;
}
HttpAnswer& HttpAnswer::Body(std::string body) {
  m_body = std::move(body);
  return *this;
}
HttpAnswer& HttpAnswer::NoLength() {
  m_noLength = true;
  return *this;
}
// Replaces the whole computed Content-Length line, so a test can announce a wrong length or
// another framing. NoLength wins over it.
HttpAnswer& HttpAnswer::LengthLine(std::string line) {
  m_lengthLine = std::move(line);
  return *this;
}
HttpAnswer& HttpAnswer::Gzip() {
  m_gzip = true;
  return *this;
}
HttpAnswer& HttpAnswer::Banner() { return Header("Server: BOKRIL/1.0"); }
HttpAnswer& HttpAnswer::Pieces(int count, int delayMs) {
  // Build divides by the count, so it is kept at 1 or more. With a single piece the delay has no
  // effect.
  m_pieces = count < 1 ? 1 : count;
  m_delayMs = delayMs;
  return *this;
}
HttpAnswer& HttpAnswer::CutBodyAt(size_t bytes) {
  m_cut = bytes;
  return *this;
}
HttpAnswer& HttpAnswer::KeepOpen() {
  m_keepOpen = true;
  return *this;
}

// Turns the settings into pieces for TestDevice::Write. It changes nothing in the builder, so one
// builder can be built again after further calls.
Answer HttpAnswer::Build() const {
  // Compression comes first because Content-Length has to count the bytes that are sent, not the
  // plain text.
  std::string body = m_gzip ? GzipBytes(m_body) : m_body;
  std::string head = m_statusLine + "\r\n";
  if (!m_noLength) {
    head += m_lengthLine.empty() ? "Content-Length: " + std::to_string(body.size()) : m_lengthLine;
    head += "\r\n";
  }
  if (m_gzip) head += "Content-Encoding: gzip\r\n";
  for (const std::string& h : m_headers) head += h + "\r\n";
  head += "\r\n";
  // The cut follows the head on purpose: a 100-byte body cut at 40 still announces 100, and the
  // client sees it end early.
  if (m_cut < body.size()) body.resize(m_cut);

  Answer a;
  a.keepOpen = m_keepOpen;
  if (m_pieces == 1) {
    a.pieces.push_back({head + body});
    return a;
  }
  a.pieces.push_back({head});
  // Rounds up so that nothing is left over: 10 bytes in 4 pieces go as 3, 3, 3 and 1. A short body
  // may give fewer pieces than asked, as 5 bytes in 4 go as 2, 2 and 1. An empty body gives step
  // 0, but then the loop does not run.
  const size_t step = (body.size() + m_pieces - 1) / m_pieces;
  for (size_t off = 0; off < body.size(); off += step) {
    a.pieces.push_back({body.substr(off, step), m_delayMs});
  }
  return a;
}

// Window bits of 15 + 16 ask zlib for a gzip wrapper instead of its own. The buffer is sized by
// deflateBound, so a single call with Z_FINISH takes all the input; total_out then gives the true
// length. Returns "" when the compressor cannot be set up.
std::string GzipBytes(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Zero bytes shrink about a thousandfold, so a small reply inflates to a huge one. The full plain
// text is allocated here first.
std::string GzipBomb(size_t inflated) { return GzipBytes(std::string(inflated, '\0')); }

// Builds 14 bytes: the 8-byte magic, word8 at offset 8, two zero bytes, and n at offset 12. Both
// numbers are little-endian, so n = 300 (0x012C) is stored as 2C 01.
std::string Class3Header(uint16_t n, uint16_t word8, bool goodMagic) {
  // The explicit length of 8 takes in the literal's terminating zero, which is the eighth byte of
  // the magic.
  std::string h(goodMagic ? std::string("ZUL412S", 8) : std::string("ZUL413X", 8));
  h += static_cast<char>(word8 & 0xFF);
  h += static_cast<char>(word8 >> 8);
  h += '\0';
  h += '\0';
  h += static_cast<char>(n & 0xFF);
  h += static_cast<char>(n >> 8);
  return h;
}

std::string Class3Scrambled(const std::string& plain) {
  std::string out(plain);
  for (char& c : out) c = static_cast<char>(Class3Scramble(static_cast<uint8_t>(c)));
  return out;
}

std::string Base64(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size so that texts shorter than three bytes do not wrap below zero. Three
  // bytes make 24 bits, read out as four 6-bit indexes: "Man" becomes "TWFu".
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                       static_cast<unsigned char>(text[i + 1]) << 8 |
                       static_cast<unsigned char>(text[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters and two are left it gets "==", as "M" gives "TQ==";
  // two bytes fill three characters and get one '=', as "Ma" gives "TWE=".
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    const unsigned v =
        static_cast<unsigned char>(text[i]) << 16 | static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// ---- Requests ------------------------------------------------------------------------

std::string Request::Header(const std::string& name) const {
  // The first matching line wins and lines without a colon are passed over. An empty value and a
  // missing header both give "", so use HasHeader to tell them apart.
  for (const std::string& h : headers) {
    const size_t colon = h.find(':');
    if (colon != std::string::npos && EqualNoCase(Trim(h.substr(0, colon)), name))
      return Trim(h.substr(colon + 1));
  }
  return "";
}

bool Request::HasHeader(const std::string& name) const {
  for (const std::string& h : headers) {
    const size_t colon = h.find(':');
    if (colon != std::string::npos && EqualNoCase(Trim(h.substr(0, colon)), name)) return true;
  }
  return false;
}

std::string Request::Param(const std::string& name) const {
  // The query comes before the body. An empty value in the query counts as absent here, so the
  // body is still asked.
  std::string v = FormValue(query, name);
  if (!v.empty()) return v;
  return FormValue(body, name);
}

// ---- The device ------------------------------------------------------------------------

namespace {

// The default device's login reply after its Session-ID line, in order.
std::vector<std::pair<std::string, std::string>> DefaultFacts() {
  using F = DefaultDeviceFacts;
  return {{"Product-Name", F::kProductName},
          {"Product-ID", F::kProductId},
          {"Product-ID-Minor", F::kProductIdMinor},
          {"Firmware-Version", F::kFirmware},
          {"MAC-Address", F::kMac},
          {"Host-Name", "zul-test"},
          {"OEM-Name", "ZUL"},
          {"User-Level", "SUPERVISOR"},
          {"Video-System", "PAL"},
          {"Life-Time", "INFINITE"},
          {"Device-Title", F::kTitle},
          {"Stream-Format", "H264"},
          {"Server-Language", "ENGLISH"},
          {"Product-ShortName", "V_Indep,V_Multistream"},
          {"Video-NbrOfSources", "16"},
          {"Audio-NbrOfSources", "4"},
          {"Audio-Local-NbrOfSources", "1"},
          {"Capability", "1,0,0,3"},
          {"RecordStreamSupport", "YES"},
          {"Hdd-Status", "Normal"}};
}

std::string FactsText(const std::string& sessionId,
                      const std::vector<std::pair<std::string, std::string>>& facts) {
  // The reply opens with two status lines and the session, then one key=value line per fact in the
  // order of the vector.
  std::string text = "0\nOK\nSession-ID=" + sessionId + "\n";
  for (const auto& f : facts) text += f.first + "=" + f.second + "\n";
  return text;
}

}  // namespace

// Paths without a route answer 404 until SetFallback changes that. Each device draws its own
// 16-digit session ID.
TestDevice::TestDevice()
    : m_fallback(Status404()), m_sessionId(RandomHex(8)), m_facts(DefaultFacts()) {}

// The threads use this object's members, so they have to be joined before those go away.
TestDevice::~TestDevice() { Stop(); }

// A second call on a running device does nothing and reports success. m_listen4 is the mark for
// running, which Stop checks as well.
bool TestDevice::Start() {
  if (m_listen4 >= 0) return true;
  if (pipe2(m_stopPipe, O_CLOEXEC) != 0) return false;
  m_stopPipe[0] = AboveStdio(m_stopPipe[0]);
  m_stopPipe[1] = AboveStdio(m_stopPipe[1]);
  m_listen4 = Listen(AF_INET, &m_port4);
  if (m_listen4 < 0) return false;
  // IPv6 is optional: on a host without it the port stays 0 and AcceptLoop polls the IPv4 listener
  // alone.
  m_listen6 = Listen(AF_INET6, &m_port6);
  if (m_listen6 < 0) m_port6 = 0;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void TestDevice::Stop() {
  if (m_listen4 < 0) return;
  // The order matters. The flag is set before the pipe wakes the threads, so they see it. The
  // accept thread is joined first because it is the one that adds workers, and the descriptors are
  // closed last because the threads still poll them.
  m_stopping = true;
  // Nobody reads this byte, so the pipe stays readable and wakes every thread that polls it, not
  // just the first one.
  if (write(m_stopPipe[1], "x", 1) < 0) {
  }
  if (m_acceptThread.joinable()) m_acceptThread.join();
  for (Worker& w : m_workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  m_workers.clear();
  close(m_listen4);
  if (m_listen6 >= 0) close(m_listen6);
  close(m_stopPipe[0]);
  close(m_stopPipe[1]);
  m_listen4 = m_listen6 = -1;
  // A stopped device can be started again.
  m_stopping = false;
}

// Runs on the accept thread, and Stop touches m_workers only after joining that thread, so the
// list needs no lock. A worker sets its flag as its last act, so the join here hardly waits.
void TestDevice::JoinFinishedWorkers() {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

// Without parameters the route matches every request to the path, whatever its query or body.
void TestDevice::On(const std::string& path, Answer answer) { On(path, {}, std::move(answer)); }

void TestDevice::On(const std::string& path,
                    std::vector<std::pair<std::string, std::string>> params, Answer answer) {
  // Routes are only added. Choose searches from the newest back, so a test overrides an answer by
  // adding the same path again, and a narrower route has to be added after the general one.
  std::lock_guard<std::mutex> guard(m_lock);
  m_routes.push_back({path, std::move(params), std::move(answer)});
}

void TestDevice::SetFallback(Answer answer) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_fallback = std::move(answer);
}

// Stores the whole expected header value, to be compared character by character. User "u" with
// password "p" gives "Basic dTpw".
void TestDevice::RequireBasic(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_authToken = "Basic " + Base64(user + ":" + password);
}

// From now on a connection is not parsed as HTTP: ServeRaw collects blockSize bytes and then
// answers. Only the raw upgrade check comes before it.
void TestDevice::SetRawMode(Answer answer, size_t blockSize) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_raw = true;
  m_rawAnswer = std::move(answer);
  m_rawBlockSize = blockSize;
}

std::string TestDevice::DefaultLoginReply(const std::string& sessionId) {
  return FactsText(sessionId, DefaultFacts());
}

std::string TestDevice::LoginReply() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return FactsText(m_sessionId, m_facts);
}

void TestDevice::UseDefaultDevice() {
  {
    // The lock is held for this one line only, because LoginReply and On each take m_lock
    // themselves and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> guard(m_lock);
    m_defaultDevice = true;
  }
  // A later route wins: the reply with the facts as they are now.
  On("/Login.cgi", HttpAnswer(200).Banner().Body(LoginReply()));
}

// An empty value removes the fact, a known key keeps its place in the reply, and a new key goes to
// the end.
void TestDevice::SetFact(const std::string& key, const std::string& value) {
  bool inUse = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it =
        std::find_if(m_facts.begin(), m_facts.end(),
                     [&](const std::pair<std::string, std::string>& f) { return f.first == key; });
    if (value.empty()) {
      if (it != m_facts.end()) m_facts.erase(it);
    } else if (it != m_facts.end()) {
      it->second = value;
    } else {
      m_facts.emplace_back(key, value);
    }
    // Copied out so that the login route is rebuilt after the lock is released. The route holds
    // finished text, so without the rebuild the old facts would still be served.
    inUse = m_defaultDevice;
  }
  if (inUse) UseDefaultDevice();
}

// Hands out a copy made under the lock, so a test can look through it while workers go on adding.
// The other list accessors work the same way.
std::vector<Request> TestDevice::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

std::vector<std::string> TestDevice::RawBlocks() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_rawBlocks;
}

int TestDevice::Connections() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_connections;
}

// Counts the connections whose end by the client was noticed; those the device cuts itself are not
// included.
int TestDevice::ClosedConnections() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_closed;
}

// Counts plain requests, raw blocks and raw upgrades together since the device was made, not since
// the call. Uploads are included because ServeUpload records them as requests too; relayed
// requests are not, see WaitRelayed. False means the time ran out.
bool TestDevice::WaitRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return m_requests.size() + m_rawBlocks.size() + m_rawUpgrades.size() >= count;
  });
}

bool TestDevice::WaitClosed(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_closed >= count; });
}

// Called after m_lock is released. The change was made under the lock, so a waiter either sees it
// when it checks or is asleep and gets this notice.
void TestDevice::Touch() { m_changed.notify_all(); }

// False means timeout, error or stop alike, so a caller that wants to wait on must check
// m_stopping. A hang-up or error counts as readable, which leaves it to the following recv to
// report the end. Stop wins even when data is waiting.
bool TestDevice::WaitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
  const int r = poll(fds, 2, timeoutMs);
  if (r <= 0 || (fds[1].revents & POLLIN)) return false;
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void TestDevice::AcceptLoop() {
  bool refusing = false;
  while (!m_stopping) {
    // A listener shut down refuses; poll skips it.
    pollfd fds[3] = {{m_stopPipe[0], POLLIN, 0},
                     {refusing ? -1 : m_listen4, POLLIN, 0},
                     {refusing ? -1 : m_listen6, POLLIN, 0}};
    // Without IPv6 only two entries are polled. The third keeps revents 0 from its initialiser, so
    // the loop below can still look at it.
    const int n = poll(fds, m_listen6 >= 0 ? 3 : 2, -1);
    if (n <= 0 || (fds[0].revents & POLLIN)) break;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int fd = AboveStdio(accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (fd < 0) continue;
      int id = 0;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        // Numbers start at 1 in the order of acceptance. Records carry this number as their
        // connection, and RefuseAfter compares against it.
        id = ++m_connections;
      }
      Touch();
      const bool v6 = i == 2;
      JoinFinishedWorkers();
      // The flag is shared by the thread and its list entry, so the thread does not depend on
      // where the entry is kept.
      auto done = std::make_shared<std::atomic<bool>>(false);
      m_workers.push_back({std::thread([this, fd, id, v6, done] {
                             Serve(fd, id, v6);
                             *done = true;
                           }),
                           done});
      // With RefuseAfter(2) connection 2 is still served, then both listeners are shut down and
      // later connects are refused. A value of 0 sets no limit. The break skips the other listener
      // in this round, as it is shut by now.
      const int refuseAfter = m_refuseAfter.load();
      if (!refusing && refuseAfter > 0 && id >= refuseAfter) {
        refusing = true;
        shutdown(m_listen4, SHUT_RDWR);
        if (m_listen6 >= 0) shutdown(m_listen6, SHUT_RDWR);
        break;
      }
    }
  }
}

// Sends the pieces in order; false when the client is gone or the device is stopping.
bool TestDevice::Write(int fd, const Answer& answer) const {
  for (const Piece& piece : answer.pieces) {
    if (piece.delayMs > 0) {
      // The pause waits on the stop pipe instead of sleeping, so Stop can cut a long delay short.
      // Nothing else is polled, so any positive result means stop.
      pollfd stop = {m_stopPipe[0], POLLIN, 0};
      if (poll(&stop, 1, piece.delayMs) > 0) return false;
    }
    // The same bytes are sent again on each round, so a very long reply need not be held in
    // memory.
    for (int r = 0; r < piece.repeat; ++r) {
      size_t off = 0;
      // send may take less than it is given, hence the offset. MSG_NOSIGNAL turns a closed peer
      // into an error instead of a SIGPIPE that would kill the test program.
      while (off < piece.bytes.size()) {
        const ssize_t n =
            send(fd, piece.bytes.data() + off, piece.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      if (m_stopping) return false;
    }
  }
  return true;
}

// Waits for the client to end the connection after an answer, and leaves closing fd to the caller.
// What still arrives is added to that request's later field; an index of size_t(-1) matches no
// record, so the bytes are dropped.
void TestDevice::Drain(int fd, int id, size_t requestIndex, bool keepOpen) {
  (void)id;
  // Ends only the sending side, so the client sees the end of the reply. Closing at once with
  // unread bytes would make the kernel reset the connection, and the client could lose an answer
  // it has not read yet.
  if (!keepOpen) shutdown(fd, SHUT_WR);
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  bool closedByClient = false;
  while (!m_stopping) {
    // A kept-open connection waits in rounds of one second without a deadline; otherwise each wait
    // is what is left of kDrainMs.
    int wait = 1000;
    if (!keepOpen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = static_cast<int>(left.count());
    }
    if (!WaitReadable(fd, wait)) {
      if (m_stopping) break;
      continue;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closedByClient = true;
      break;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (requestIndex < m_requests.size()) m_requests[requestIndex].later.append(buf, n);
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (closedByClient) ++m_closed;
  }
  Touch();
}

// The credentials are checked before any route, so a wrong or missing header gets 401 even for an
// unknown path. Then the newest route wins whose path matches without regard to case and whose
// parameters are all found, each in the query or in the body.
Answer TestDevice::Choose(const Request& request) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_authToken.empty() && request.Header("Authorization") != m_authToken) return Status401();
  for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it) {
    if (!EqualNoCase(it->path, request.path)) continue;
    bool all = true;
    for (const auto& p : it->params) {
      if (!FormHas(request.query, p.first, p.second) && !FormHas(request.body, p.first, p.second))
        all = false;
    }
    if (all) return it->answer;
  }
  return m_fallback;
}

// Reads at most blockSize bytes, waiting up to 10 seconds for each further read. Anything beyond
// the block is left to Drain, which drops it.
void TestDevice::ServeRaw(int fd, int id) {
  size_t blockSize = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    blockSize = m_rawBlockSize;
  }
  std::string block;
  char buf[4096];
  while (block.size() < blockSize && WaitReadable(fd, 10000)) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, blockSize - block.size()), 0);
    if (n <= 0) break;
    block.append(buf, n);
  }
  Answer answer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A short block is recorded too, so a test can see how much came, but only a full one is
    // answered.
    m_rawBlocks.push_back(block);
    answer = m_rawAnswer;
  }
  Touch();
  if (block.size() == blockSize) Write(fd, answer);
  Drain(fd, id, static_cast<size_t>(-1), answer.keepOpen);
}

// Reads up to the blank line and splits the head. req->raw ends with that blank line and *rest
// takes what was read beyond it, which the caller must use before reading on. On false, req->raw
// still holds what came.
bool TestDevice::ReadHead(int fd, Request* req, std::string* rest) {
  char buf[65536];
  size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos && req->raw.size() < kMaxRequestHeader) {
    if (!WaitReadable(fd, 10000)) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req->raw.append(buf, n);
    // Searches the whole buffer again because the blank line may be split between two reads.
    headerEnd = req->raw.find("\r\n\r\n");
  }
  if (headerEnd == std::string::npos) return false;
  req->headerComplete = true;
  const std::string head = req->raw.substr(0, headerEnd);
  size_t p = 0;
  bool first = true;
  while (p <= head.size()) {
    size_t e = head.find("\r\n", p);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(p, e - p);
    if (first) {
      req->requestLine = line;
      first = false;
    } else {
      req->headers.push_back(line);
    }
    p = e + 2;
  }
  const size_t s1 = req->requestLine.find(' ');
  // Without a second space the target is the rest of the line; without any space method and target
  // stay empty.
  const size_t s2 = req->requestLine.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
  if (s1 != std::string::npos) {
    req->method = req->requestLine.substr(0, s1);
    req->target =
        req->requestLine.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
  }
  std::string path = req->target;
  if (path.compare(0, 7, "http://") == 0) {
    const size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  const size_t q = path.find('?');
  req->path = path.substr(0, q);
  if (q != std::string::npos) req->query = path.substr(q + 1);
  *rest = req->raw.substr(headerEnd + 4);
  req->raw.resize(headerEnd + 4);
  return true;
}

void TestDevice::Serve(int fd, int id, bool v6) {
  bool raw = false;
  bool rawUpgrade = false;
  bool netTest = false;
  NetTestScript netScript;
  std::string authToken;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    raw = m_raw;
    rawUpgrade = m_rawUpgrade;
    netTest = m_netTestOn;
    netScript = m_netTestScript;
    authToken = m_authToken;
  }
  // Must come before anything reads from the socket. IsRawUpgrade only peeks, so when it says no,
  // all bytes are still there for raw mode or ReadHead.
  if (rawUpgrade && IsRawUpgrade(fd)) {
    ServeRawUpgrade(fd, id);
    return;
  }
  if (raw) {
    ServeRaw(fd, id);
    close(fd);
    return;
  }
  Request req;
  req.connection = id;
  req.v6 = v6;
  std::string rest;
  size_t index = 0;
  if (ReadHead(fd, &req, &rest)) {
    UploadScript upload;
    // Decided on the head alone, before the body is read, so that ServeUpload can take the body at
    // the script's pace.
    if (FindUpload(req, &upload)) {
      ServeUpload(fd, id, std::move(req), std::move(rest), upload);
      return;
    }
    uint16_t upstream = 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      upstream = m_upstream;
    }
    // RTSP shows in the last eight characters of the request line, a tunnel in its cookie header
    // on GET or POST. Without an upstream port both are handled as ordinary HTTP.
    const std::string& line = req.requestLine;
    const bool rtsp = line.size() >= 8 && line.compare(line.size() - 8, 8, "RTSP/1.0") == 0;
    const bool tunnel =
        (req.method == "GET" || req.method == "POST") && req.HasHeader("x-sessioncookie");
    if (upstream != 0 && (rtsp || tunnel)) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_relayedConnections;
        // Only a tunnel's head is recorded here. Plain RTSP requests are recorded by RelayRequests
        // as they pass, and would otherwise appear twice.
        if (tunnel) {
          // The head up to its last line's end (req.raw ends with the blank line).
          m_relayed.push_back(RelayedRequest{id, req.method, req.target,
                                             req.raw.substr(0, req.raw.size() - 2), ""});
        }
      }
      Touch();
      // Head and rest are joined again, since ReadHead has already taken them off the socket and
      // the upstream needs every byte.
      Relay(fd, id, req.raw + rest, rtsp);
      close(fd);
      return;
    }
    char buf[65536];
    req.raw += rest;
    size_t length = 0;
    const std::string lengthText = req.Header("Content-Length");
    if (!lengthText.empty()) length = strtoul(lengthText.c_str(), nullptr, 10);
    if (length > kMaxRequestBody) length = kMaxRequestBody;
    // raw now ends with rest, so the difference is the length of the head: 150 bytes with 30 early
    // body bytes put the body at 120.
    const size_t bodyStart = req.raw.size() - rest.size();
    while (req.raw.size() < bodyStart + length && WaitReadable(fd, 10000)) {
      const size_t want = std::min(sizeof buf, bodyStart + length - req.raw.size());
      const ssize_t n = recv(fd, buf, want, 0);
      if (n <= 0) break;
      req.raw.append(buf, n);
    }
    req.body = req.raw.substr(bodyStart, length);
    // Bytes beyond the announced body are kept apart in later, so that raw is exactly one request.
    // ServeNetTest picks its early test bytes up from there.
    if (req.raw.size() > bodyStart + length) {
      req.later = req.raw.substr(bodyStart + length);
      req.raw.resize(bodyStart + length);
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A request whose head never completed is recorded as well, but gets no answer. Records are
    // added at the end, so the index still points at this one when Drain adds late bytes.
    index = m_requests.size();
    m_requests.push_back(req);
  }
  Touch();
  Answer answer;
  if (req.headerComplete) {
    answer = Choose(req);
    const bool authorised = authToken.empty() || req.Header("Authorization") == authToken;
    // The network test takes the place of the routed answer only with the right credentials;
    // otherwise the 401 that Choose returned is sent below.
    if (netTest && authorised && EqualNoCase(req.path, "/cgi-bin/supervisor/Factory.cgi") &&
        req.Param("action") == "net_test") {
      ServeNetTest(fd, index, netScript);
      close(fd);
      return;
    }
    Write(fd, answer);
  }
  Drain(fd, id, index, answer.keepOpen);
  close(fd);
}

// ---- Uploads, the network test and the raw upgrade -----------------------------------

UploadScript::UploadScript() : answer(HttpAnswer(200).Body("0\nOK\n")) {}

UploadScript UploadScript::SlowReader() {
  // At most 8192 bytes after each 10 ms pause is roughly 800 KB a second. The small receive buffer
  // fills soon, so the client's own sends are held up.
  UploadScript slow;
  slow.readDelayMs = 10;
  slow.readPiece = 8192;
  slow.receiveBuffer = 32768;
  return slow;
}

// Feeding one call's result into the next gives the same value as a single call over the joined
// data, so a body can be summed piece by piece, however it was cut.
uint64_t Digest(const void* data, size_t n, uint64_t digest) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    digest ^= p[i];
    digest *= 0x100000001b3ull;
  }
  return digest;
}

void TestDevice::OnUpload(const std::string& path, UploadScript script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_uploadRoutes.emplace_back(path, std::move(script));
}

void TestDevice::SetNetTest(NetTestScript script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_netTestOn = true;
  m_netTestScript = script;
}

void TestDevice::SetRawUpgradeMode(RawUpgradeScript script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_rawUpgrade = true;
  m_rawUpgradeScript = std::move(script);
}

void TestDevice::RefuseAfter(int connections) { m_refuseAfter = connections; }

std::vector<Upload> TestDevice::Uploads() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_uploads;
}

std::vector<NetTest> TestDevice::NetTests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_netTests;
}

std::vector<RawUpgrade> TestDevice::RawUpgrades() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_rawUpgrades;
}

// index follows the order in which uploads began, from 0. The count grows with each piece read, so
// a test can act in the middle of an upload.
bool TestDevice::WaitUploadBytes(size_t index, size_t bytes, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return index < m_uploads.size() && m_uploads[index].bodyBytes >= bytes;
  });
}

// Useful for the modes that read from the client; while the device is the sender, only the sent
// count moves.
bool TestDevice::WaitNetTestCount(size_t index, size_t bytes, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return index < m_netTests.size() && m_netTests[index].counted >= bytes;
  });
}

// Needs a multipart content type as well as the path, so another request to the same path goes to
// the ordinary routes. The newest script for a path wins, and the query is not looked at.
bool TestDevice::FindUpload(const Request& req, UploadScript* script) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (Lower(req.Header("Content-Type")).find("multipart/form-data") == std::string::npos)
    return false;
  for (auto it = m_uploadRoutes.rbegin(); it != m_uploadRoutes.rend(); ++it) {
    if (EqualNoCase(it->first, req.path)) {
      *script = it->second;
      return true;
    }
  }
  return false;
}

// Ends the connection as the script says and closes fd on every path, so the caller must not use
// fd afterwards. kSilent reads and drops whatever comes, without a reply, until the client closes.
void TestDevice::EndConnection(int fd, int id, ConnectionEnd end, const Answer& answer) {
  switch (end) {
    case ConnectionEnd::kClose:
      CloseAbruptly(fd, false);
      return;
    case ConnectionEnd::kReset:
      CloseAbruptly(fd, true);
      return;
    case ConnectionEnd::kStopReading:
      HoldUnread(fd);
      return;
    case ConnectionEnd::kSilent:
      Drain(fd, id, static_cast<size_t>(-1), true);
      break;
    case ConnectionEnd::kAnswer:
      Write(fd, answer);
      Drain(fd, id, static_cast<size_t>(-1), answer.keepOpen);
      break;
  }
  close(fd);
}

void TestDevice::CloseAbruptly(int fd, bool reset) {
  if (reset) {
    // Lingering for zero seconds makes close send a reset and throw away unsent data. A plain
    // close ends the stream in the ordinary way, unless unread bytes are still waiting.
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
}

void TestDevice::HoldUnread(int fd) {
  // Nothing is read here, so the receive buffer fills and the client's sends stall until it gives
  // up or the device stops.
  bool closedByClient = false;
  while (!m_stopping) {
    // POLLRDHUP alone: unread data does not wake the wait.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {m_stopPipe[0], POLLIN, 0}};
    const int r = poll(fds, 2, 1000);
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      closedByClient = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (closedByClient) ++m_closed;
  }
  Touch();
  close(fd);
}

namespace {

// The multipart form as it streams in: part headers, data up to the next
// boundary, the closing boundary.
class FormParser {
 public:
  // The line end before a boundary belongs to the delimiter and not to the part, so part sizes and
  // digests come out without it.
  FormParser(std::string boundary, bool unscramble)
      : m_delimiter("\r\n--" + boundary), m_unscramble(unscramble) {
    // The first boundary has no line end before it.
    m_pending = "\r\n";
  }

  // Takes the body in pieces cut at any byte; m_pending carries over what cannot be decided yet. A
  // return inside the loop means that more input is needed or that the form is over.
  void Feed(const char* p, size_t n, Upload* upload) {
    if (m_state == State::kEnded || m_state == State::kBad) {
      if (n > 0) m_trailing = true;
      return;
    }
    m_pending.append(p, n);
    for (;;) {
      switch (m_state) {
        case State::kData: {
          const size_t at = m_pending.find(m_delimiter);
          if (at == std::string::npos) {
            // Keep what may be the start of the delimiter.
            const size_t keep = std::min(m_pending.size(), m_delimiter.size() - 1);
            Data(m_pending.data(), m_pending.size() - keep, upload);
            m_pending.erase(0, m_pending.size() - keep);
            return;
          }
          Data(m_pending.data(), at, upload);
          m_pending.erase(0, at + m_delimiter.size());
          m_state = State::kAfterBoundary;
          break;
        }
        // The body has to open with the boundary; text in front of it makes the form malformed.
        case State::kStart:
          if (m_pending.size() < m_delimiter.size()) return;
          if (m_pending.compare(0, m_delimiter.size(), m_delimiter) != 0) return Bad(upload);
          m_pending.erase(0, m_delimiter.size());
          m_state = State::kAfterBoundary;
          break;
        case State::kAfterBoundary:
          // Two bytes show whether another part follows (a line end). For the closing boundary
          // four are needed, so "--" alone keeps waiting and the form does not count as ended.
          if (m_pending.size() < 2) return;
          if (m_pending.compare(0, 2, "\r\n") == 0) {
            m_pending.erase(0, 2);
            m_state = State::kHeaders;
            break;
          }
          if (m_pending.size() < 4) return;
          if (m_pending.compare(0, 4, "--\r\n") != 0) return Bad(upload);
          m_pending.erase(0, 4);
          m_state = State::kEnded;
          upload->formEnded = true;
          if (!m_pending.empty()) m_trailing = true;
          return;
        case State::kHeaders: {
          const size_t end = m_pending.find("\r\n\r\n");
          if (end == std::string::npos) {
            // Stops collecting when part headers do not end within 8 KB.
            if (m_pending.size() > 8192) return Bad(upload);
            return;
          }
          UploadPart part;
          const std::string head = m_pending.substr(0, end);
          part.name = Quoted(head, "name=\"");
          part.fileName = Quoted(head, "filename=\"");
          if (Lower(head).find("content-disposition: form-data;") == std::string::npos)
            return Bad(upload);
          upload->parts.push_back(part);
          m_pending.erase(0, end + 4);
          m_state = State::kData;
          break;
        }
        default:
          return;
      }
    }
  }
  bool Trailing() const { return m_trailing; }

 private:
  enum class State { kStart, kAfterBoundary, kHeaders, kData, kEnded, kBad };

  static std::string Quoted(const std::string& head, const std::string& key) {
    // Reads up to the next quote, with no escapes; a missing key or closing quote gives "". In
    // `filename="a.bin"; name="fw"` the first hit for name= follows an 'e' and is skipped, so the
    // result is "fw".
    size_t at = 0;
    // "name=" also ends "filename=": take the one that starts a parameter.
    while ((at = head.find(key, at)) != std::string::npos) {
      if (at == 0 || head[at - 1] == ' ' || head[at - 1] == ';') break;
      at += key.size();
    }
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    const size_t to = head.find('"', from);
    return to == std::string::npos ? "" : head.substr(from, to - from);
  }

  void Data(const char* p, size_t n, Upload* upload) {
    if (n == 0 || upload->parts.empty()) return;
    UploadPart& part = upload->parts.back();
    std::string plain(p, n);
    // Unscrambled before head and digest are taken, so both can be compared with the plain file.
    // The size is the same either way.
    if (m_unscramble) {
      for (char& c : plain) c = static_cast<char>(c ^ kFirmwareScrambleByte);
    }
    // Collects the part's first 64 bytes, however small the pieces they arrive in.
    if (part.head.size() < 64) part.head += plain.substr(0, 64 - part.head.size());
    part.digest = Digest(plain.data(), plain.size(), part.digest);
    part.size += n;
  }

  void Bad(Upload* upload) {
    m_state = State::kBad;
    upload->malformed = true;
  }

  std::string m_delimiter;
  bool m_unscramble;
  State m_state = State::kStart;
  std::string m_pending;
  bool m_trailing = false;
};

std::string BoundaryOf(const std::string& contentType) {
  // Takes everything after "boundary=", so the client has to send the boundary unquoted and as the
  // last parameter.
  const size_t at = contentType.find("boundary=");
  return at == std::string::npos ? "" : contentType.substr(at + 9);
}

}  // namespace

// Records the upload before its first body byte, reads the body at the script's pace, then ends
// the connection as scripted and closes fd. Wrong credentials change only the final answer; the
// body is read all the same.
void TestDevice::ServeUpload(int fd, int id, Request req, std::string rest,
                             const UploadScript& script) {
  if (script.receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &script.receiveBuffer, sizeof script.receiveBuffer);
  }
  const size_t length = strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
  bool authorised = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    authorised = m_authToken.empty() || req.Header("Authorization") == m_authToken;
  }
  // The query decides whether the part data is unscrambled as it is read.
  FormParser form(BoundaryOf(req.Header("Content-Type")),
                  req.query.find("action=upgrade_secure_ic") != std::string::npos);
  size_t index = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    index = m_uploads.size();
    Upload upload;
    upload.request = req;
    upload.contentLength = length;
    m_uploads.push_back(upload);
    // Added to the plain requests too, so that Requests and WaitRequests see it; the body is not
    // stored there.
    m_requests.push_back(req);
  }
  Touch();
  // Bytes read so far, fed to the form under the lock (tests read it live).
  auto take = [&](const char* p, size_t n) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Looked up afresh on each call, because another connection may have added an upload and moved
    // the elements.
    Upload& upload = m_uploads[index];
    form.Feed(p, n, &upload);
    upload.bodyBytes += n;
    // Needs the closing boundary, a count equal to Content-Length and nothing after the form. It
    // is worked out again for every piece, so it can turn true only at the end.
    upload.lengthMatches =
        upload.formEnded && upload.bodyBytes == upload.contentLength && !form.Trailing();
  };
  // With endAfter 1000 and a 5000-byte body reading stops at 1000. The body is then not whole, and
  // only the close, reset and stop-reading endings can follow; the other two just close.
  const size_t stopAt = std::min(script.endAfter, length);
  size_t have = std::min(rest.size(), stopAt);
  take(rest.data(), have);
  Touch();
  std::vector<char> buf(std::max<size_t>(script.readPiece, 1));
  bool gone = false;
  while (have < stopAt && !m_stopping) {
    if (script.readDelayMs > 0) {
      pollfd stop = {m_stopPipe[0], POLLIN, 0};
      if (poll(&stop, 1, script.readDelayMs) > 0) break;
    }
    if (!WaitReadable(fd, 10000)) break;
    const ssize_t n = recv(fd, buf.data(), std::min(buf.size(), stopAt - have), 0);
    if (n <= 0) {
      gone = true;
      break;
    }
    have += static_cast<size_t>(n);
    take(buf.data(), static_cast<size_t>(n));
    Touch();
  }
  const bool whole = have == length && !gone;
  // The answer and the silence come only after the whole body.
  if ((script.end == ConnectionEnd::kAnswer || script.end == ConnectionEnd::kSilent) && !whole) {
    close(fd);
    return;
  }
  EndConnection(fd, id, script.end, authorised ? script.answer : Status401());
}

// Plays the device's side of a network test. The test bytes travel on the request's own
// connection, with no HTTP reply in front of them.
void TestDevice::ServeNetTest(int fd, size_t requestIndex, const NetTestScript& script) {
  Request req;
  size_t index = 0;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    req = m_requests[requestIndex];
    index = m_netTests.size();
    NetTest test;
    test.request = req;
    test.mode = req.Param("mode");
    // A size that is missing, zero, negative or not a number falls back to 1048576 bytes.
    const long long asked = strtoll(req.Param("size").c_str(), nullptr, 10);
    test.size = size = asked > 0 ? static_cast<size_t>(asked) : 1048576;
    m_netTests.push_back(test);
  }
  Touch();
  if (script.stall) {
    HoldUnread(fd);
    return;
  }
  const std::string mode = req.Param("mode");
  // Changes the record under the lock and notifies after it is released. The record is found by
  // index each time, since a new test may move the elements.
  auto note = [&](auto change) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      change(m_netTests[index]);
    }
    Touch();
  };
  auto sendAll = [&](const char* p, size_t n) {
    size_t off = 0;
    while (off < n && !m_stopping) {
      // Waits for room together with the stop pipe and then sends without blocking, so a client
      // that does not read cannot hold this thread past Stop. After 10 seconds without room it
      // gives up.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {m_stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, 10000) <= 0 || (fds[1].revents & POLLIN)) return false;
      const ssize_t w = send(fd, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The room may be gone again between poll and send; go back and wait.
      if (w < 0 && errno == EAGAIN) continue;
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return off == n;
  };
  if (mode == "receive") {
    // The device sends; paced over paceMs in 16 pieces.
    const std::string data(size, '\x55');
    const size_t pieces = script.paceMs > 0 ? 16 : 1;
    // Rounded up so that all bytes go out: 100 bytes paced give a step of 7, which makes 14 pieces
    // of 7 and one of 2. With paceMs 1600 there are 100 ms before each piece but the first.
    const size_t step = (size + pieces - 1) / pieces;
    for (size_t off = 0; off < size; off += step) {
      if (script.paceMs > 0 && off > 0) {
        pollfd stop = {m_stopPipe[0], POLLIN, 0};
        if (poll(&stop, 1, script.paceMs / static_cast<int>(pieces)) > 0) break;
      }
      const size_t n = std::min(step, size - off);
      if (!sendAll(data.data() + off, n)) break;
      note([n](NetTest& t) { t.sent += n; });
    }
    Drain(fd, 0, static_cast<size_t>(-1), true);
    note([](NetTest& t) { t.closedByClient = true; });
    return;
  }
  // transmit and loop: count what comes (test bytes may have come with the
  // request); loop echoes it.
  const bool loop = mode != "transmit";
  char buf[65536];
  long long offset = 0;
  // Serve had already read these bytes, so they go through the loop before anything new from the
  // socket. That keeps the count complete and the echo in order.
  std::string early = req.later;
  while (!m_stopping) {
    ssize_t n = 0;
    if (!early.empty()) {
      n = static_cast<ssize_t>(std::min(early.size(), sizeof buf));
      memcpy(buf, early.data(), static_cast<size_t>(n));
      early.erase(0, static_cast<size_t>(n));
    } else {
      // Silence is no error here: the loop goes round until the client closes or the device stops.
      if (!WaitReadable(fd, 1000)) continue;
      n = recv(fd, buf, sizeof buf, 0);
    }
    if (n <= 0) {
      note([this](NetTest& t) {
        t.closedByClient = true;
        ++m_closed;
      });
      break;
    }
    // Checked before the flip below, so it describes what the client sent and not what is echoed.
    bool all55 = true;
    for (ssize_t i = 0; i < n; ++i) all55 = all55 && buf[i] == '\x55';
    if (loop) {
      // flipAt is a position in the whole echoed stream. With 4096 bytes echoed before, 4096 in
      // the buffer and flipAt 5000, byte 904 gets its lowest bit changed, so 0x55 goes back as
      // 0x54.
      if (script.flipAt >= offset && script.flipAt < offset + n) buf[script.flipAt - offset] ^= 1;
      offset += n;
      if (!sendAll(buf, static_cast<size_t>(n))) break;
    }
    note([n, all55, loop](NetTest& t) {
      t.counted += static_cast<size_t>(n);
      t.all55 = t.all55 && all55;
      if (loop) t.sent += static_cast<size_t>(n);
    });
  }
}

bool TestDevice::IsRawUpgrade(int fd) {
  char line[1024];
  // Peeked bytes stay readable, so the wait returns at once while the line is incomplete and the
  // sleep below sets the pace: 100 tries of 10 ms, about a second.
  for (int tries = 0; tries < 100 && WaitReadable(fd, 10000); ++tries) {
    const ssize_t n = recv(fd, line, sizeof line - 1, MSG_PEEK);
    if (n <= 0) return false;
    line[n] = '\0';
    const char* end = strstr(line, "\r\n");
    // A line that fills the buffer is judged by its first 1023 bytes.
    if (end != nullptr || n == static_cast<ssize_t>(sizeof line - 1)) {
      const std::string first(line, end != nullptr ? static_cast<size_t>(end - line) : n);
      return first.find("/UpgradeFW2.cgi") != std::string::npos;
    }
    usleep(10000);  // more of the first line is on its way
  }
  return false;
}

// Expects a 1024-byte block, a text header filled up with zeros, and then as many file bytes as
// FILESIZE names. The record is made first and filled in as these arrive.
void TestDevice::ServeRawUpgrade(int fd, int id) {
  RawUpgradeScript script;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    script = m_rawUpgradeScript;
    index = m_rawUpgrades.size();
    RawUpgrade upgrade;
    upgrade.connection = id;
    m_rawUpgrades.push_back(upgrade);
  }
  if (script.receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &script.receiveBuffer, sizeof script.receiveBuffer);
  }
  Touch();
  std::string block;
  char buf[4096];
  while (block.size() < 1024 && WaitReadable(fd, 10000)) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, 1024 - block.size()), 0);
    if (n <= 0) break;
    block.append(buf, n);
  }
  const size_t nul = block.find('\0');
  const std::string header = block.substr(0, nul);
  // True only for a full block that holds nothing but zeros from the first one to its end.
  const bool padded = block.size() == 1024 && nul != std::string::npos &&
                      std::all_of(block.begin() + static_cast<long>(nul), block.end(),
                                  [](char c) { return c == 0; });
  // Gives -1 for a missing key. strtoll stops at the first character that is no digit, so
  // "FILESIZE=5000&Type=2" yields 5000 and 2.
  auto number = [&header](const char* key) {
    const size_t at = header.find(key);
    return at == std::string::npos ? -1LL : strtoll(header.c_str() + at + strlen(key), nullptr, 10);
  };
  const long long fileSize = number("FILESIZE=");
  {
    std::lock_guard<std::mutex> guard(m_lock);
    RawUpgrade& u = m_rawUpgrades[index];
    u.header = header;
    u.zeroPadded = padded;
    u.fileSize = fileSize > 0 ? static_cast<size_t>(fileSize) : 0;
    u.type = static_cast<int>(number("&Type="));
  }
  Touch();
  // onConnection counts upgrade connections from 1, and 0 means all of them. With 2 only the
  // second one (index 1) follows the script; the others read the whole file and get the reply.
  const bool scripted =
      script.onConnection == 0 || script.onConnection == static_cast<int>(index) + 1;
  const ConnectionEnd end = scripted ? script.end : ConnectionEnd::kAnswer;
  const size_t want = fileSize > 0 ? static_cast<size_t>(fileSize) : 0;
  const size_t stopAt = scripted ? std::min(script.endAfter, want) : want;
  size_t have = 0;
  // After a short header block no file data is read. Otherwise reading ends at stopAt, on 10
  // seconds of silence or when the client closes.
  while (block.size() == 1024 && have < stopAt && WaitReadable(fd, 10000)) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, stopAt - have), 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    std::lock_guard<std::mutex> guard(m_lock);
    RawUpgrade& u = m_rawUpgrades[index];
    u.received = have;
    u.digest = Digest(buf, static_cast<size_t>(n), u.digest);
  }
  Touch();
  Answer reply;
  reply.pieces.push_back({script.reply.substr(0, 512)});
  // Unlike in ServeUpload, the kAnswer ending sends its reply even when the file came short.
  EndConnection(fd, id, end, reply);
}

// ---- RTSP relay ------------------------------------------------------------------------

namespace {

// Blocks until everything is handed over; false when the connection is broken, without raising
// SIGPIPE.
bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The value of a header line in an RTSP head; "" when none.
std::string HeadValue(const std::string& head, const std::string& name) {
  // Starting at the first line end skips the request line. The size check stops at the line end
  // that closes the head.
  size_t p = head.find("\r\n");
  while (p != std::string::npos && p + 2 < head.size()) {
    const size_t start = p + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && EqualNoCase(Trim(line.substr(0, colon)), name))
      return Trim(line.substr(colon + 1));
    p = end;
  }
  return "";
}

// A SET_PARAMETER as GStreamer's server takes it: the same request without
// its body, as GET_PARAMETER.
std::string WithoutOptionBody(const std::string& head) {
  std::string out = "GET_PARAMETER" + head.substr(strlen("SET_PARAMETER"),
                                                  head.find("\r\n") - strlen("SET_PARAMETER"));
  size_t p = head.find("\r\n");
  while (p != std::string::npos && p + 2 < head.size()) {
    const size_t start = p + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const std::string name = Lower(Trim(line.substr(0, line.find(':'))));
    // Both headers describe the body that is left out. If the length stayed, the server would take
    // the next request's bytes for that body.
    if (name != "content-length" && name != "content-type") out += "\r\n" + line;
    p = end;
  }
  return out + "\r\n\r\n";
}

}  // namespace

std::string RelayedRequest::Header(const std::string& name) const { return HeadValue(head, name); }

// The upstream is reached on IPv4 loopback; port 0 switches the relay off.
void TestDevice::SetUpstream(uint16_t port, RelayMode mode) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_upstream = port;
  m_relayMode = mode;
}

std::vector<RelayedRequest> TestDevice::Relayed() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_relayed;
}

std::vector<RelayedFrame> TestDevice::RelayedFrames() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_relayedFrames;
}

int TestDevice::RelayedConnections() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_relayedConnections;
}

// Counts every relayed request of that method so far, not just those after the call, and compares
// the name with its case. A tunnel's GET and POST count too.
bool TestDevice::WaitRelayed(const std::string& method, int count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (const RelayedRequest& r : m_relayed) n += r.method == method ? 1 : 0;
    return n >= count;
  });
}

// Takes whole messages off the front of *pending, records each and sends it to up. An incomplete
// one stays for the next call, which must append to the same string. False means that the upstream
// can no longer be written to.
bool TestDevice::RelayRequests(int up, int id, std::string* pending) {
  RelayMode mode;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    mode = m_relayMode;
  }
  while (!pending->empty()) {
    if ((*pending)[0] == '$') {  // an interleaved frame (RTCP) from the client
      if (pending->size() < 4) return true;
      // The header is '$', the channel and a two-byte length, high byte first: 01 2C is 300 bytes
      // of data and 304 in all.
      const size_t total = 4 + (static_cast<unsigned char>((*pending)[2]) << 8 |
                                static_cast<unsigned char>((*pending)[3]));
      if (pending->size() < total) return true;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        // At the limit the oldest frame makes room, so a long stream keeps the latest ones.
        if (m_relayedFrames.size() == kMaxRelayedFrames)
          m_relayedFrames.erase(m_relayedFrames.begin());
        m_relayedFrames.push_back(
            {id, static_cast<unsigned char>((*pending)[1]), pending->substr(4, total - 4)});
      }
      Touch();
      if (!SendAll(up, pending->data(), total)) return false;
      pending->erase(0, total);
      continue;
    }
    const size_t end = pending->find("\r\n\r\n");
    if (end == std::string::npos) {
      // Without a blank line it waits for more, but past the limit the bytes are sent on unparsed
      // and dropped, so the buffer cannot grow for ever.
      if (pending->size() <= kMaxRequestHeader) return true;
      const bool ok = SendAll(up, pending->data(), pending->size());
      pending->clear();
      return ok;
    }
    // Includes the last header's line end but not the blank line, the same form in which Serve
    // records a tunnel's head.
    const std::string head = pending->substr(0, end + 2);
    const size_t length = strtoul(HeadValue(head, "Content-Length").c_str(), nullptr, 10);
    const size_t total = end + 4 + std::min(length, kMaxRequestBody);
    if (pending->size() < total) return true;
    RelayedRequest r;
    r.connection = id;
    r.head = head;
    r.body = pending->substr(end + 4, total - end - 4);
    const size_t s1 = head.find(' ');
    const size_t s2 = head.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
    r.method = head.substr(0, s1);
    if (s1 != std::string::npos && s2 != std::string::npos)
      r.uri = head.substr(s1 + 1, s2 - s1 - 1);
    // Only what goes upstream is rewritten; the record keeps the request as the client sent it.
    // This reads r.method, so it has to come before r is moved into the list.
    const bool rewrite = mode == RelayMode::kRtspServer && r.method == "SET_PARAMETER";
    const std::string out = rewrite ? WithoutOptionBody(head) : pending->substr(0, total);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_relayed.push_back(std::move(r));
    }
    Touch();
    if (!SendAll(up, out.data(), out.size())) return false;
    // Takes off the full original request with its body, even when a shorter one was sent in its
    // place.
    pending->erase(0, total);
  }
  return true;
}

// Carries bytes both ways until one side closes, a send fails or the device stops. Client bytes
// are split into requests only for plain RTSP; a tunnel's bytes and the server's replies pass
// untouched. It closes the upstream socket and leaves fd to Serve. If the upstream cannot be
// reached, the client just sees its connection close.
void TestDevice::Relay(int fd, int id, std::string first, bool rtsp) {
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    port = m_upstream;
  }
  const int up = AboveStdio(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) close(up);
    return;
  }
  std::string pending = std::move(first);
  // What Serve has already read goes first, before the loop takes anything new from the client.
  bool ok = rtsp ? RelayRequests(up, id, &pending) : SendAll(up, pending.data(), pending.size());
  if (!rtsp) pending.clear();
  char buf[65536];
  bool closedByClient = false;
  while (ok && !m_stopping) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    if (poll(fds, 3, 1000) < 0 || (fds[2].revents & POLLIN)) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByClient = true;
        break;
      }
      if (rtsp) {
        pending.append(buf, static_cast<size_t>(n));
        ok = RelayRequests(up, id, &pending);
      } else {
        ok = SendAll(up, buf, static_cast<size_t>(n));
      }
    }
    if (ok && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = recv(up, buf, sizeof buf, 0);
      if (n <= 0) break;
      ok = SendAll(fd, buf, static_cast<size_t>(n));
    }
  }
  close(up);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (closedByClient) ++m_closed;
  }
  Touch();
}

// ---- Real peer programs ---------------------------------------------------------------

uint16_t FreeLoopbackPort() {
  // Lets the kernel choose a port and gives it up again. Nothing holds it after that, so the
  // caller should start its program right away. 0 means that none was found.
  uint16_t port = 0;
  const int fd = Listen(AF_INET, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

// Tries a real connection every 20 ms, so the program sees one or more clients that connect and
// leave at once. False when the time runs out.
bool WaitForPort(uint16_t port, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = AboveStdio(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(20000);
  }
  return false;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  // One object owns at most one process, so an earlier child is ended first.
  Stop();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = logPath.empty() ? "/dev/null" : logPath;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so a program started again adds to the same log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after the open above, because stderr becomes a copy of what stdout is at that moment.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return false;
  m_pid = pid;
  return true;
}

// Asks with SIGTERM, waits up to 100 times 20 ms (about 2 seconds), then kills. waitpid also
// collects the child, so no zombie is left. m_pid goes back to -1, which makes a second call
// harmless.
void ChildProcess::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    usleep(20000);
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array. On failure
  // m_path stays empty and the destructor has nothing to remove.
  char path[] = "/tmp/zul_peer_XXXXXX";
  if (mkdtemp(path) != nullptr) m_path = path;
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  // FTW_DEPTH visits a directory after its contents, so it is empty when its turn to be removed
  // comes. FTW_PHYS removes symbolic links themselves and does not follow them out of the tree.
  nftw(
      m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

bool TempDir::WriteFile(const std::string& name, const std::string& content, int mode) const {
  const std::string path = m_path + "/" + name;
  // Makes each parent in turn: "www/cgi-bin/a.cgi" creates www and then www/cgi-bin. A directory
  // that already exists is no problem, and a real failure shows when the file is opened.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    mkdir((m_path + "/" + name.substr(0, slash)).c_str(), 0755);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  fclose(f);
  // Sets the mode exactly, whatever the umask took away; a script needs its execute bits.
  chmod(path.c_str(), static_cast<mode_t>(mode));
  return ok;
}

std::string StartBusyboxHttpd(ChildProcess& httpd, const TempDir& dir, const std::string& user,
                              const std::string& password, uint16_t* port) {
  // The first line asks for this user and password on the whole tree, the second runs .cgi files
  // through the shell.
  if (!dir.WriteFile("httpd.conf", "/:" + user + ":" + password + "\n*.cgi:/bin/sh\n"))
    return "cannot write the httpd configuration";
  *port = FreeLoopbackPort();
  if (*port == 0) return "no free loopback port";
  // With -f the server stays in the foreground, so the child's process number is the server's own
  // and ChildProcess::Stop reaches it. Pages are served from www inside dir, which the test fills,
  // and dir has to outlive the server.
  if (!httpd.Start({"busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(*port), "-h",
                    dir.Path() + "/www", "-c", dir.Path() + "/httpd.conf"},
                   dir.Path() + "/httpd.log"))
    return "busybox is missing";
  if (!WaitForPort(*port, 5000)) return "busybox httpd did not start";
  return "";
}

std::string StartTinyproxy(ChildProcess& proxy, const TempDir& dir, uint16_t* port) {
  *port = FreeLoopbackPort();
  // Returns "" on success and otherwise the reason as text, the same as StartBusyboxHttpd. The
  // port must be known before the configuration is written, because it is part of it.
  if (*port == 0) return "no free loopback port";
  if (!dir.WriteFile("tinyproxy.conf", "Port " + std::to_string(*port) +
                                           "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                           "Timeout 30\nLogLevel Connect\n"
                                           "LogFile \"" +
                                           dir.Path() + "/proxy.log\"\n"))
    return "cannot write the tinyproxy configuration";
  // -d keeps the proxy in the foreground, so that Stop ends the process that really listens.
  if (!proxy.Start({"tinyproxy", "-d", "-c", dir.Path() + "/tinyproxy.conf"},
                   dir.Path() + "/proxy.out"))
    return "tinyproxy is missing";
  if (!WaitForPort(*port, 5000)) return "tinyproxy did not start";
  return "";
}

}  // namespace testdev
