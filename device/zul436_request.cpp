#include "device/zul436_request.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/http_client.h"
#include "device/request_transfer.h"
#include "device/zul436_live_reader.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

const RequestKindRow RequestKindTable[kRequestKindCount] = {
    {0, "/cgi-bin/guest/Video.cgi"},
    {1, "/cgi-bin/user/Serial.cgi"},
    {2, "/cgi-bin/supervisor/Firmware.cgi"},
    {3, "/cgi-bin/supervisor/System.cgi"},
    {4, "/cgi-bin/supervisor/NetworkBk.cgi"},
    {5, "/cgi-bin/supervisor/Preset.cgi"},
    {6, "/cgi-bin/supervisor/Cruise.cgi"},
    {7, "/cgi-bin/guest/Login.cgi"},
    {8, "/cgi-bin/supervisor/Audio.cgi"},
    {9, "/cgi-bin/guest/SmartMonitor.cgi"},
    {10, "/ddns_authenticate_img_final.php"},
    {11, "/cgi-bin/ddns_bokril_final.cgi"},
    {12, "/maps"},
    {13, "/osg/"},
    {14, "/cgi-bin/nobody/getversionex.cgi"},
    {15, "backup_log.dat"},
};

namespace {

constexpr DWORD kWorkSize = kHttpWorkBufferSize;
// Texts taken from an answer (the cookie) hold at most this many characters.
constexpr size_t kMaxAnswerText = 127;

constexpr char kReply401[] = "-8\nERROR: 401 Unauthorized.\n";
constexpr char kReply403[] = "-10\nERROR: 403 Forbidden.\n";
constexpr char kReplyUnknown[] = "-3\nERROR: Unknown action.\n";
constexpr char kReplyOk[] = "0\nOK\n";

// The path part of a url: after "http://" and the host, up to the query.
void PathPart(const char* url, const char** begin, size_t* length) {
  const char* p = url;
  if (BeginsNoCase(p, strlen(p), "http://")) {
    p += 7;
    p += strcspn(p, "/?");
  }
  *begin = p;
  *length = strcspn(p, "?");
}

bool PathContains(const char* url, const char* word) {
  const char* path = nullptr;
  size_t length = 0;
  PathPart(url, &path, &length);
  return FindText(path, length, word, false) != nullptr;
}

// The download target: created when missing, held by this exchange alone,
// cut to the new body.
class DownloadFile {
 public:
  ~DownloadFile() { Close(); }
  bool Open(const char* path) {
    m_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) return false;
    return flock(m_fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(m_fd, 0) == 0;
  }
  bool Write(const BYTE* data, DWORD length) {
    while (length > 0) {
      const ssize_t n = write(m_fd, data, length);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<DWORD>(n);
    }
    return true;
  }
  bool Close() {
    if (m_fd < 0) return true;
    const bool ok = close(m_fd) == 0;
    m_fd = -1;
    return ok;
  }

 private:
  int m_fd = -1;
};

// The cookie value of a kind-10 answer header, in its own letter case: up
// to ';' or the line end. False without the header or for a longer value.
bool FindCookie(const char* header, size_t length, char (&cookie)[kMaxAnswerText + 1]) {
  static const char kName[] = "SET-COOKIE: AUTHENTICATECOOKIE=";
  const char* p = FindText(header, length, kName, true);
  if (p == nullptr) return false;
  p += sizeof kName - 1;
  const char* end = header + length;
  size_t n = 0;
  while (p + n < end && p[n] != ';' && p[n] != '\r' && p[n] != '\n') ++n;
  if (n > kMaxAnswerText) return false;
  memcpy(cookie, p, n);
  cookie[n] = '\0';
  return true;
}

// How the answer's body is taken, from the kind and the url.
enum class BodyMode {
  kNone,        // the network test: no answer is read, the connection stays
  kStreamHead,  // stream openings: the header and the first stream bytes
  kEarlyEnd,    // what came with the header; the caller reads on
  kToClose,     // search lists and event logs: read until the device closes
  kToFile,      // file downloads: the body goes to the target file
  kCounted,     // the announced body length
};

BodyMode PickBodyMode(BYTE kind, const char* url) {
  if (strstr(url, "Factory.cgi?action=net_test") != nullptr) return BodyMode::kNone;
  if (kind == kReqVideo || kind == kReqSmartMonitor) return BodyMode::kStreamHead;
  if ((kind == kReqNetworkBk && strstr(url, "action=download") != nullptr) ||
      (kind == kReqFirmware &&
       strstr(url, "action=get&information=version&operate=redirect") != nullptr))
    return BodyMode::kEarlyEnd;
  if (strstr(url, "action=query&type=search_list") != nullptr ||
      strstr(url, "action=query&type=event_log") != nullptr)
    return BodyMode::kToClose;
  if (kind == kReqOsg || kind == kReqBackupLog) return BodyMode::kToFile;
  return BodyMode::kCounted;
}

// One deadline for the whole exchange, counted from the connection: no wait
// of a piece runs past it, so a device that trickles a byte a piece holds
// its caller (and the list lock that some callers hold) that long at most.
class Deadline {
 public:
  void Start(DWORD totalMs) {
    m_due = GetTickCount64() + totalMs;
    m_set = true;
  }
  bool Passed() const { return m_set && GetTickCount64() >= m_due; }
  // A piece's own wait, cut to what is left.
  DWORD Cut(DWORD pieceMs) const {
    if (!m_set) return pieceMs;
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG left = now < m_due ? m_due - now : 0;
    return left < pieceMs ? static_cast<DWORD>(left) : pieceMs;
  }

 private:
  bool m_set = false;
  ULONGLONG m_due = 0;
};

// The request bytes carry the credentials: wiped before they are freed.
class RequestBytes {
 public:
  RequestBytes() = default;
  ~RequestBytes() { Reset(nullptr, 0); }
  RequestBytes(const RequestBytes&) = delete;
  RequestBytes& operator=(const RequestBytes&) = delete;
  void Reset(BYTE* bytes, DWORD size) {
    if (m_bytes != nullptr) {
      memset(m_bytes, 0, m_size);
      free(m_bytes);
    }
    m_bytes = bytes;
    m_size = size;
  }
  BYTE* Get() const { return m_bytes; }

 private:
  BYTE* m_bytes = nullptr;
  DWORD m_size = 0;
};

struct ExchangeArgs {
  LiveReader* session;
  MediaRecHolder* holder;
  const char* url;
  BYTE* reply;
  DWORD capacity;
  DWORD* replyLength;
  const char* target;  // download file; null for every other kind
  WORD sendSec;
  WORD recvSec;
  WORD connectSec;
};

// One exchange, run as its steps: build the request, send it, read the
// answer's head, take the body as its mode says, form the reply.
class Exchange {
 public:
  Exchange(const ExchangeArgs& a, MediaDataRec* rec, const RequestTarget& target, BYTE kind,
           BYTE action)
      : m_session(a.session),
        m_rec(rec),
        m_target(target),
        m_url(a.url),
        m_file(a.target),
        m_reply(a.replyLength != nullptr ? a.reply : nullptr),
        m_capacity(a.capacity),
        m_replyLength(a.replyLength),
        m_kind(kind),
        m_mode(PickBodyMode(kind, a.url)),
        m_upload(kind == kReqFirmware && (action == kActUpgrade || action == kActUpgradeCamera)),
        m_systemDownload(kind == kReqSystem && action == kActDownload),
        m_timeouts(PickRequestTimeouts(kind, a.sendSec, a.recvSec, a.connectSec)),
        m_recvSec(rec->bRecvTimeout != 0 ? rec->bRecvTimeout : m_timeouts.wRecv),
        m_transfer(a.session, a.holder, kind, action) {
    if (!Limited()) {
      CRequestTransfer::JobTimeouts(&m_timeouts.wSend, &m_timeouts.wRecv);
      if (rec->bRecvTimeout == 0) m_recvSec = m_timeouts.wRecv;
    }
  }

  // Each step returns true to go on, false once the exchange has its result.
  INT Run() {
    if (BuildRequest() && Send() && ReadHead() && ReadBody()) FormReply();
    return m_result;
  }

 private:
  // The upload and the System.cgi download have no piece limit (and no
  // whole deadline): the upgrade worker runs them and stops them with quit.
  bool Limited() const { return !m_upload && !m_systemDownload; }
  bool Download() const { return m_kind == kReqOsg || m_kind == kReqBackupLog; }
  char* Text() { return reinterpret_cast<char*>(m_work.get()); }
  SOCKET Socket() const { return m_rec->hRequestSocket; }
  int Channel() const { return static_cast<int>(m_rec->dwChannel); }

  // ---- Building the request ----
  bool BuildRequest() {
    const char* q = strchr(m_url, '?');
    const size_t pathLength = q != nullptr ? static_cast<size_t>(q - m_url) : strlen(m_url);
    const char* query = q != nullptr ? q + 1 : nullptr;
    std::unique_ptr<char, FreeDeleter> path(strndup(m_url, pathLength));
    std::unique_ptr<char, FreeDeleter> requestUrl(static_cast<char*>(malloc(kRequestTextSize)));
    m_work.reset(static_cast<BYTE*>(calloc(kWorkSize, 1)));
    if (!path || !requestUrl || !m_work) return Fail(__LINE__);
    SecretText token;
    if (!MakeBasicToken(m_rec, &token)) return End(0);
    const char* tokenText = token ? token.get() : "Og==";
    if (!RequestUrl(path.get(), query, requestUrl.get())) return Fail(__LINE__);
    if (m_upload) {
      BYTE* bytes = nullptr;
      DWORD length = 0;
      const BOOL built =
          m_transfer.BuildUpload(requestUrl.get(), query, tokenText, &bytes, &length);
      m_request.Reset(bytes, length);
      m_requestLength = length;
      if (built != 1 || bytes == nullptr) return Fail(__LINE__);
      return true;
    }
    if (m_systemDownload && m_transfer.HasDownloadJob() != 1) return Fail(__LINE__);
    return BuildForm(requestUrl.get(), query, tokenText);
  }

  // The path, or its absolute form through the proxy; the audio GET keeps
  // its query.
  bool RequestUrl(const char* path, const char* query, char* out) const {
    if (!m_target.RequestUrl(path, out, kRequestTextSize)) return false;
    if (m_kind != kReqAudio || query == nullptr) return true;
    const size_t used = strlen(out);
    const int m = snprintf(out + used, kRequestTextSize - used, "?%s", query);
    return m >= 0 && used + static_cast<size_t>(m) < kRequestTextSize;
  }

  // The POST or GET form of every request but the upload.
  bool BuildForm(const char* ru, const char* query, const char* token) {
    BYTE* bytes = static_cast<BYTE*>(calloc(kRequestTextSize, 1));
    if (bytes == nullptr) return Fail(__LINE__);
    m_request.Reset(bytes, kRequestTextSize);
    char* text = reinterpret_cast<char*>(bytes);
    const char* host = m_target.host;
    const DWORD port = m_target.devicePort;
    int n = 0;
    if (m_kind == kReqMaps) {
      n = query != nullptr ? snprintf(text, kRequestTextSize,
                                      "GET %s?%s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive"
                                      "\r\n\r\n",
                                      ru, query, host)
                           : snprintf(text, kRequestTextSize,
                                      "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive"
                                      "\r\n\r\n",
                                      ru, host);
    } else if (Download() || m_kind == kReqAudio) {
      n = snprintf(text, kRequestTextSize,
                   "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\n"
                   "Authorization: Basic %s\r\n\r\n",
                   ru, host, token);
    } else if (query != nullptr) {
      n = snprintf(text, kRequestTextSize,
                   "POST %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
                   "User-Agent: BOKRIL/1.0\r\nHost: %s:%u\r\nContent-Length: %zu\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nConnection: Keep-Alive\r\n"
                   "Authorization: Basic %s\r\n\r\n%s",
                   ru, host, port, strlen(query), token, query);
    } else {
      n = snprintf(text, kRequestTextSize,
                   "POST %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
                   "User-Agent: BOKRIL/1.0\r\nHost: %s:%u\r\nContent-Length: 0\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nConnection: Keep-Alive\r\n"
                   "Authorization: Basic %s\r\n\r\n",
                   ru, host, port, token);
    }
    if (n < 0 || static_cast<DWORD>(n) >= kRequestTextSize) {
      TracePrintf("???#%d ZUL CH%d: request does not fit its buffer of %u. \n", __LINE__, Channel(),
                  kRequestTextSize);
      return Fail(__LINE__);
    }
    m_requestLength = static_cast<DWORD>(n);
    return true;
  }

  // ---- Sending ----
  bool Send() {
    CloseSocket();  // a connection left by an earlier exchange is not this one's
    if (SocketAPI::connect(&m_rec->hRequestSocket, m_target.ConnectHost(), m_target.ConnectPort(),
                           SocketAPI::kKindTcp, static_cast<int>(m_rec->dwIpv6ScopeId),
                           m_timeouts.wConnect, 0) != 1)
      return SocketFail(__LINE__);
    if (Limited()) m_deadline.Start((DWORD{m_timeouts.wSend} + DWORD{m_recvSec}) * 1000u);
    const BYTE* bytes = m_request.Get();
    DWORD sent = 0;
    DWORD sends = 0;
    while (sent < m_requestLength) {
      const DWORD piece =
          m_requestLength - sent < kRequestPieceSize ? m_requestLength - sent : kRequestPieceSize;
      if (!SendAll(bytes + sent, piece)) return SocketFail(__LINE__);
      sent += piece;
      ++sends;
      // The upload is all sent once the device has taken it, not once it
      // sits in the send queue.
      if (m_upload && sent == m_requestLength && !WaitDrained()) return false;
      m_transfer.OnSent(sent, m_requestLength);
      if (QuitPosted()) return End(0);
      if (Limited() && sends >= kRequestPieceLimit) return Fail(__LINE__);
    }
    // The network test takes the connection over.
    if (m_mode == BodyMode::kNone) return LeaveOpen(1);
    return true;
  }

  // The device has acknowledged every byte (the send queue is empty) within
  // the send time-out; a reset, the time-out or a quit ends the exchange.
  bool WaitDrained() {
    constexpr DWORD kPollMs = 2;
    const ULONGLONG due = GetTickCount64() + DWORD{m_timeouts.wSend} * 1000u;
    const int fd = static_cast<int>(Socket());
    for (;;) {
      // The platform's sockets are descriptors; SIOCOUTQ has no Windows name.
      int queued = 0;
      if (ioctl(fd, SIOCOUTQ, &queued) != 0) return Fail(__LINE__);
      if (queued == 0) return true;
      int error = 0;
      int size = sizeof error;
      if (ws2::getsockopt(Socket(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
              0 ||
          error != 0) {
        TracePrintf("#%d ZUL CH%d: RequestAndRespondCmd, connection lost with %d bytes untaken. \n",
                    __LINE__, Channel(), queued);
        return End(0);
      }
      if (GetTickCount64() >= due) {
        TracePrintf("#%d ZUL CH%d: RequestAndRespondCmd, %d bytes not taken in %u s. \n", __LINE__,
                    Channel(), queued, static_cast<unsigned>(m_timeouts.wSend));
        return End(0);
      }
      if (QuitPosted()) return End(0);
      Sleep(kPollMs);
    }
  }

  // ---- The answer's head ----
  bool ReadHead() {
    char* text = Text();
    for (DWORD reads = 0; m_headerEnd == 0; ++reads) {
      const DWORD room = kWorkSize - m_held;
      if ((Limited() && reads >= kRequestPieceLimit) || room == 0) return Fail(__LINE__);
      const DWORD ask = room < kRequestPieceSize ? room : kRequestPieceSize;
      const int got = Recv(text + m_held, ask);
      if (got <= 0) return HeadCut();
      const DWORD from = m_held >= 3 ? m_held - 3 : 0;
      m_held += static_cast<DWORD>(got);
      if (const char* end = FindText(text + from, m_held - from, "\r\n\r\n", false))
        m_headerEnd = static_cast<DWORD>(end - text) + 4;
      if (QuitPosted()) return End(0);
    }
    m_head = ParseAnswerHead(text, m_headerEnd);
    if (!m_head.statusOk || m_head.status != 200) {
      TracePrintf("?#%d ZUL CH%d: answer status %d. \n", __LINE__, Channel(), m_head.status);
      m_transfer.OnRefused();
      Compose(kReplyUnknown);
      return End(-3);
    }
    return true;
  }

  // The connection ended before the head did: what came tells why.
  bool HeadCut() {
    TraceSocketError(__LINE__);
    if (FindText(Text(), m_held, "401 Unauthorized", false) != nullptr) {
      m_transfer.OnRefused();
      Compose(kReply401);
      return End(-8);
    }
    if (FindText(Text(), m_held, "403 Forbidden", false) != nullptr) {
      m_transfer.OnRefused();
      Compose(kReply403);
      return End(-10);
    }
    Compose(kReplyUnknown);
    return End(-3);
  }

  // ---- The body, by mode ----
  bool ReadBody() {
    if (m_mode == BodyMode::kStreamHead) {
      // The stream path goes on from the header and the first stream bytes.
      if (!Deliver(Text(), m_held)) return End(0);
      return LeaveOpen(1);
    }
    if (m_head.length != LengthField::kValue) return Fail(__LINE__);
    if (m_kind == kReqDdnsImage && !FindCookie(Text(), m_headerEnd, m_cookie))
      return Fail(__LINE__);
    // Body bytes that came with the head go to the start of the buffer.
    m_have = m_held - m_headerEnd;
    memmove(m_work.get(), m_work.get() + m_headerEnd, m_have);
    memset(m_work.get() + m_have, 0, m_held - m_have);
    switch (m_mode) {
      case BodyMode::kEarlyEnd:
        if (!Deliver(m_work.get(), m_have)) return End(0);
        return LeaveOpen(1);
      case BodyMode::kToClose:
        return ReadToClose();
      case BodyMode::kToFile:
        return ReadToFile();
      default:
        return ReadCounted();
    }
  }

  // These lists end with the connection; their announced length is not theirs.
  bool ReadToClose() {
    while (m_have < kWorkSize) {
      const int got = Recv(Text() + m_have, kWorkSize - m_have);
      if (got <= 0) break;
      m_have += static_cast<DWORD>(got);
      if (QuitPosted()) return End(0);
    }
    m_transfer.OnReadToClose();
    return true;
  }

  bool ReadToFile() {
    const DWORD bodyLength = m_head.bodyLength;
    DownloadFile file;
    if (m_have > bodyLength || !file.Open(m_file) || !file.Write(m_work.get(), m_have))
      return Fail(__LINE__);
    DWORD received = m_have;
    if (received > 0 || bodyLength == 0) m_transfer.OnReceived(received, bodyLength);
    while (received < bodyLength) {
      // Each piece goes through the start of the buffer into the file.
      const DWORD missing = bodyLength - received;
      const int got = Recv(Text(), missing < kWorkSize ? missing : kWorkSize);
      if (got <= 0) return SocketFail(__LINE__);
      if (!file.Write(m_work.get(), static_cast<DWORD>(got))) return Fail(__LINE__);
      received += static_cast<DWORD>(got);
      m_transfer.OnReceived(received, bodyLength);
      if (QuitPosted()) return End(0);
    }
    if (!file.Close()) return Fail(__LINE__);
    return true;
  }

  bool ReadCounted() {
    const DWORD bodyLength = m_head.bodyLength;
    if (bodyLength > kWorkSize || m_have > bodyLength) {
      TracePrintf("???#%d ZUL CH%d: answer body of %u bytes does not fit or overruns. \n", __LINE__,
                  Channel(), bodyLength);
      return Fail(__LINE__);
    }
    // What came with the head is the first piece: a body that came whole
    // with it is all received, too.
    if (m_have > 0 || bodyLength == 0) m_transfer.OnReceived(m_have, bodyLength);
    while (m_have < bodyLength) {
      const int got = Recv(Text() + m_have, bodyLength - m_have);
      if (got <= 0) return SocketFail(__LINE__);
      m_have += static_cast<DWORD>(got);
      m_transfer.OnReceived(m_have, bodyLength);
      if (QuitPosted()) return End(0);
    }
    return true;
  }

  // ---- Forming the reply ----
  bool FormReply() {
    if (m_mode == BodyMode::kToFile) {
      // The data went to the file; a gzip body is saved as it came.
      SetLength(m_head.bodyLength);
      return End(1);
    }
    if (m_kind == kReqDdnsImage) return ImageReply();
    if (m_kind == kReqDdnsCheck) return CheckReply();
    return BodyReply();
  }

  bool ImageReply() {
    char head[kMaxAnswerText + 64];
    const int n = snprintf(head, sizeof head,
                           "0\nOK\nCookie=%s\nImage.Length=%u\nImage.Buffer=", m_cookie, m_have);
    if (n < 0 || static_cast<size_t>(n) >= sizeof head ||
        !Deliver(head, static_cast<DWORD>(n), m_work.get(), m_have))
      return End(0);
    return Finish(ReplyResult(head, static_cast<DWORD>(n)));
  }

  bool CheckReply() {
    if (FindText(Text(), m_have, "success", false) == nullptr) {
      Compose(kReplyUnknown);
      return Finish(-3);
    }
    if (!Deliver(kReplyOk, sizeof kReplyOk - 1)) return End(0);
    return Finish(1);
  }

  bool BodyReply() {
    const BYTE* text = m_work.get();
    DWORD length = m_have;
    std::unique_ptr<BYTE, FreeDeleter> inflated;
    if (m_head.gzip) {
      BYTE* out = nullptr;
      DWORD size = 0;
      const DWORD cap = m_reply != nullptr ? m_capacity : kWorkSize;
      if (!InflateGzipBody(text, length, cap, &out, &size)) {
        TracePrintf("???#%d ZUL CH%d: gzip body not inflated within %u bytes. \n", __LINE__,
                    Channel(), cap);
        return End(0, true);
      }
      inflated.reset(out);
      text = out;
      length = size;
    }
    if (!Deliver(text, length)) return End(0);
    const INT result =
        m_systemDownload ? 1 : ReplyResult(reinterpret_cast<const char*>(text), length);
    if (result <= 0 && length > 0) m_transfer.OnRefused();
    if (result > 0 && m_systemDownload && m_transfer.SaveDownload(text, length) != 1)
      return Fail(__LINE__);
    return Finish(result);
  }

  // A formed reply's end: the two-way audio channel sends on its connection.
  bool Finish(INT result) {
    if (result > 0 && m_kind == kReqAudio) return LeaveOpen(result);
    return End(result);
  }

  // ---- Pieces under the deadline ----
  // The wait a piece may take: its own time-out, cut to the deadline. False
  // once the deadline has passed.
  bool PieceWait(WORD pieceSec, DWORD* ms) {
    if (NoteDeadline()) return false;
    *ms = m_deadline.Cut(DWORD{pieceSec} * 1000u);
    return true;
  }

  // True (traced once) when the deadline has passed.
  bool NoteDeadline() {
    if (!m_deadline.Passed()) return false;
    if (!m_deadlineTraced) {
      TracePrintf("#%d ZUL CH%d: RequestAndRespondCmd, deadline of %u s passed. \n", __LINE__,
                  Channel(), static_cast<unsigned>(m_timeouts.wSend + m_recvSec));
      m_deadlineTraced = true;
    }
    return true;
  }

  // Sends all n bytes; each wait for room takes at most the send time-out.
  bool SendAll(const BYTE* data, DWORD n) {
    DWORD off = 0;
    while (off < n) {
      DWORD ms = 0;
      if (!PieceWait(m_timeouts.wSend, &ms)) return false;
      ws2::fd_set writeSet;
      FD_ZERO(&writeSet);
      FD_SET(Socket(), &writeSet);
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      if (ws2::select(64, nullptr, &writeSet, nullptr, &tv) <= 0) {
        NoteDeadline();
        return false;
      }
      const int sent = ws2::send(Socket(), reinterpret_cast<const char*>(data + off),
                                 static_cast<int>(n - off), MSG_DONTWAIT);
      if (sent < 0) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return false;
      }
      off += static_cast<DWORD>(sent);
    }
    return true;
  }

  // One read of at most cap bytes: the count, or 0 for a time-out (the
  // piece's or the deadline's), a closed connection or an error.
  int Recv(char* dst, DWORD cap) {
    DWORD ms = 0;
    if (!PieceWait(m_recvSec, &ms)) return 0;
    const int got = RecvWithin(Socket(), reinterpret_cast<BYTE*>(dst), cap, ms);
    if (got <= 0) NoteDeadline();
    return got;
  }

  // ---- Ends ----
  void CloseSocket() {
    if (m_rec->hRequestSocket != 0) closesocket(m_rec->hRequestSocket);
    m_rec->hRequestSocket = 0;
  }

  // The upgrade worker's controller stops a transfer through the quit message.
  bool QuitPosted() {
    UINT msg = 0;
    return m_session->PeekMessage(&msg) == 1 && msg == kMsgQuit;
  }

  // The reply is written only when it fits whole; false: it does not.
  bool Deliver(const void* a, DWORD na, const void* b = nullptr, DWORD nb = 0) {
    if (m_replyLength == nullptr) return true;
    if (m_reply == nullptr) return true;  // read and discarded
    if (na > m_capacity || nb > m_capacity - na) {
      TracePrintf("???#%d ZUL CH%d: reply of %u bytes exceeds the buffer of %u. \n", __LINE__,
                  Channel(), na + nb, m_capacity);
      return false;
    }
    if (na > 0) memcpy(m_reply, a, na);
    if (nb > 0) memcpy(m_reply + na, b, nb);
    *m_replyLength = na + nb;
    return true;
  }

  // A reply the component writes itself; left out when it does not fit, its
  // result stands. Downloads have no reply buffer.
  void Compose(const char* text) {
    if (Download()) return;
    Deliver(text, static_cast<DWORD>(strlen(text)));
  }

  void SetLength(DWORD n) {
    if (m_replyLength != nullptr) *m_replyLength = n;
  }

  // The connection stays for the stream path, the audio channel or the
  // network test; such an exchange makes no final report.
  bool LeaveOpen(INT result) {
    m_result = result;
    return false;
  }

  bool End(INT result, bool inflateFailed = false) {
    CloseSocket();
    m_transfer.FinalReport(result, inflateFailed);
    m_result = result;
    return false;
  }

  // The exchange fails with 0: the error message, then the end.
  bool Fail(int line) {
    TracePrintf("#%d ZUL CH%d: RequestAndRespondCmd, error. \n", line, Channel());
    return End(0);
  }
  bool SocketFail(int line) {
    TraceSocketError(line);
    return End(0);
  }
  void TraceSocketError(int line) {
    TracePrintf("#%d ZUL CH%d: RequestAndRespondCmd, error=%d. \n", line, Channel(),
                WSAGetLastError());
  }

  LiveReader* m_session;
  MediaDataRec* m_rec;
  const RequestTarget& m_target;
  const char* m_url;
  const char* m_file;
  BYTE* m_reply;
  DWORD m_capacity;
  DWORD* m_replyLength;
  BYTE m_kind;
  BodyMode m_mode;
  bool m_upload;
  bool m_systemDownload;
  RequestTimeouts m_timeouts;
  WORD m_recvSec;
  CRequestTransfer m_transfer;

  std::unique_ptr<BYTE, FreeDeleter> m_work;  // the answer
  RequestBytes m_request;
  DWORD m_requestLength = 0;
  Deadline m_deadline;
  bool m_deadlineTraced = false;
  DWORD m_held = 0;       // answer bytes in the work buffer
  DWORD m_headerEnd = 0;  // past the head's blank line; 0 until it came
  AnswerHead m_head;
  char m_cookie[kMaxAnswerText + 1] = "";
  DWORD m_have = 0;  // body bytes at the start of the work buffer
  INT m_result = 0;
};

INT RunExchange(const ExchangeArgs& a) {
  MediaDataRec* rec = a.holder != nullptr ? a.holder->m_pMediaDataRec.get() : nullptr;
  if (a.replyLength != nullptr) *a.replyLength = 0;
  if (rec == nullptr || a.url == nullptr || a.session == nullptr) return 0;
  const int channel = static_cast<int>(rec->dwChannel);
  const RequestTarget target(rec);
  const BYTE kind = GetRequestKind(a.url, rec->bOsgRequest);
  // A line end in any of these would add lines to the request.
  if (HasControlChar(a.url, strlen(a.url)) || target.HasControlChar()) {
    TracePrintf("???#%d ZUL CH%d: request refused, control character in url or host. \n", __LINE__,
                channel);
    // An upgrade job still ends with its one report.
    CRequestTransfer(a.session, a.holder, kind, GetRequestAction(a.url)).FinalReport(0, false);
    return 0;
  }
  const bool download = kind == kReqOsg || kind == kReqBackupLog;
  if (download != (a.target != nullptr)) {
    TracePrintf(
        "???#%d ZUL CH%d: request refused, a download needs its target file and only a "
        "download takes one. \n",
        __LINE__, channel);
    return 0;
  }
  Exchange ex(a, rec, target, kind, GetRequestAction(a.url));
  return ex.Run();
}

}  // namespace

bool IsFileDownloadUrl(const char* url) {
  if (url == nullptr) return false;
  return PathContains(url, "/osg/") || PathContains(url, "backup_log.dat");
}

BYTE GetRequestKind(const char* url, BYTE bOsgRequest) {
  if (url == nullptr) return kReqNone;
  const size_t length = strlen(url);
  for (const RequestKindRow& row : RequestKindTable) {
    if (BeginsNoCase(url, length, row.pszPath)) return static_cast<BYTE>(row.dwKind);
  }
  if (PathContains(url, "/osg/")) return kReqOsg;
  if (PathContains(url, "backup_log.dat")) return kReqBackupLog;
  if (bOsgRequest != 0) return kReqOsg;
  return kReqNone;
}

BYTE GetRequestAction(const char* url) {
  if (url == nullptr) return kActNone;
  if (strstr(url, "action=upgrade_camera") != nullptr) return kActUpgradeCamera;
  if (strstr(url, "action=upgrade") != nullptr) return kActUpgrade;
  if (strstr(url, "action=download") != nullptr) return kActDownload;
  return kActNone;
}

RequestTimeouts PickRequestTimeouts(BYTE kind, WORD sendSec, WORD recvSec, WORD connectSec) {
  if (kind == kReqFirmware || kind == kReqSystem || kind == kReqNetworkBk) return {30, 30, 15};
  return {sendSec, recvSec, connectSec};
}

INT ReplyResult(const char* reply, DWORD length) {
  if (reply == nullptr || length == 0) return 0;
  const char* end = reply + length;
  const char* lineEnd = static_cast<const char*>(memchr(reply, '\n', length));
  if (reply[0] == '0') {
    if (lineEnd == nullptr) return 0;
    const char* second = lineEnd + 1;
    return BeginsNoCase(second, static_cast<size_t>(end - second), "OK") ? 1 : 0;
  }
  // The device's own result code, within range; anything else is no number.
  const char* p = reply;
  const char* stop = lineEnd != nullptr ? lineEnd : end;
  while (p < stop && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p >= stop || *p < '0' || *p > '9') return 0;
  long long v = 0;
  for (; p < stop && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return 0;
  return static_cast<INT>(v);
}

INT ZUL436LiveReader::RequestAndRespondCmd(MediaRecHolder* holder, const char* url, DWORD,
                                           const BYTE* body, DWORD bodyLength, BYTE* reply,
                                           DWORD replyCapacity, DWORD* replyLength,
                                           WORD sendTimeoutSec, WORD recvTimeoutSec,
                                           WORD connectTimeoutSec) {
  if (replyLength != nullptr) *replyLength = 0;
  if (body != nullptr || bodyLength != 0) {
    // No request of this family carries a body of its own.
    const MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
    TracePrintf("???#%d ZUL CH%d: request with a body refused. \n", __LINE__,
                rec != nullptr ? static_cast<int>(rec->dwChannel) : 0);
    return 0;
  }
  return RunExchange({this, holder, url, reply, replyCapacity, replyLength, nullptr, sendTimeoutSec,
                      recvTimeoutSec, connectTimeoutSec});
}

INT ZUL436LiveReader::RequestAndDownload(MediaRecHolder* holder, const char* url,
                                         const char* targetFile, DWORD* bodyLength,
                                         WORD sendTimeoutSec, WORD recvTimeoutSec,
                                         WORD connectTimeoutSec) {
  if (bodyLength != nullptr) *bodyLength = 0;
  if (targetFile == nullptr || targetFile[0] == '\0') return 0;
  return RunExchange({this, holder, url, nullptr, 0, bodyLength, targetFile, sendTimeoutSec,
                      recvTimeoutSec, connectTimeoutSec});
}

INT ZUL436LiveReader::GetContentLength(const char* text, DWORD length, MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  rec->wRtpHeaderLen = 0;
  if (text == nullptr) return 0;
  const char* blank = FindText(text, length, "\r\n\r\n", false);
  if (blank == nullptr) return 0;
  const size_t headerLength = static_cast<size_t>(blank - text) + 4;
  const char* name = FindText(text, headerLength, "CONTENT-LENGTH", true);
  if (name == nullptr) return 0;
  const char* end = text + headerLength;
  const char* p = name + strlen("CONTENT-LENGTH");
  if (p >= end || *p != ':') return 0;
  ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p >= end || *p < '0' || *p > '9') return 0;
  unsigned long long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > kStreamPartLimit) return 0;
  }
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p + 1 >= end || p[0] != '\r' || p[1] != '\n') return 0;
  // The part's header and body go into the frame area whole.
  if (value + headerLength > kStreamPartLimit || headerLength > 0xFFFF) return 0;
  rec->wRtpHeaderLen = static_cast<WORD>(headerLength);
  rec->nPacketSize = static_cast<DWORD>(value + headerLength);
  rec->dwContentLength = static_cast<DWORD>(value);
  return 1;
}
