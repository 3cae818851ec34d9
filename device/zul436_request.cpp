#include "device/zul436_request.h"

#include <fcntl.h>
#include <sys/file.h>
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

// The credentials token is wiped on every path before it is freed.
struct WipeDeleter {
  void operator()(char* p) const {
    memset(p, 0, strlen(p));
    free(p);
  }
};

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

class Exchange {
 public:
  Exchange(LiveReader* session, MediaRecHolder* holder, MediaDataRec* rec, BYTE kind, BYTE action,
           BYTE* reply, DWORD capacity, DWORD* replyLength)
      : m_session(session),
        m_rec(rec),
        m_reply(replyLength != nullptr ? reply : nullptr),
        m_capacity(capacity),
        m_replyLength(replyLength),
        m_kind(kind),
        m_transfer(session, holder, kind, action) {}

  CRequestTransfer& Transfer() { return m_transfer; }
  SOCKET Socket() const { return m_rec->hRequestSocket; }
  int Channel() const { return static_cast<int>(m_rec->dwChannel); }
  bool WantsReply() const { return m_reply != nullptr; }
  DWORD Capacity() const { return m_capacity; }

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
    if (m_kind == kReqOsg || m_kind == kReqBackupLog) return;
    Deliver(text, static_cast<DWORD>(strlen(text)));
  }

  void SetLength(DWORD n) {
    if (m_replyLength != nullptr) *m_replyLength = n;
  }

  // The connection stays for the stream path, the audio channel or the
  // network test; such an exchange makes no final report.
  INT LeaveOpen(INT result) { return result; }

  INT End(INT result, bool inflateFailed = false) {
    CloseSocket();
    m_transfer.FinalReport(result, inflateFailed);
    return result;
  }

  void TraceError(int line) {
    TracePrintf("#%d ZUL CH%d: RequestAndRespondCmd, error. \n", line, Channel());
  }
  void TraceSocketError(int line) {
    TracePrintf("#%d ZUL CH%d: RequestAndRespondCmd, error=%d. \n", line, Channel(),
                WSAGetLastError());
  }

 private:
  LiveReader* m_session;
  MediaDataRec* m_rec;
  BYTE* m_reply;
  DWORD m_capacity;
  DWORD* m_replyLength;
  BYTE m_kind;
  CRequestTransfer m_transfer;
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

INT RunExchange(const ExchangeArgs& a) {
  MediaDataRec* rec = a.holder != nullptr ? a.holder->m_pMediaDataRec.get() : nullptr;
  if (a.replyLength != nullptr) *a.replyLength = 0;
  if (rec == nullptr || a.url == nullptr || a.session == nullptr) return 0;
  const int channel = static_cast<int>(rec->dwChannel);
  const char* url = a.url;
  const size_t urlLength = strlen(url);

  char host[sizeof rec->chHost + 1];
  FieldText(rec->chHost, host);
  char proxyHost[sizeof rec->proxy.chHost + 1];
  FieldText(rec->proxy.chHost, proxyHost);
  const bool viaProxy = rec->proxy.bEnable != 0 && proxyHost[0] != '\0' && rec->proxy.wPort > 0;
  // A line end in any of these would add lines to the request.
  if (HasControlChar(url, urlLength) || HasControlChar(host, strlen(host)) ||
      (viaProxy && HasControlChar(proxyHost, strlen(proxyHost)))) {
    TracePrintf("???#%d ZUL CH%d: request refused, control character in url or host. \n", __LINE__,
                channel);
    return 0;
  }

  const BYTE kind = GetRequestKind(url, rec->bOsgRequest);
  const BYTE action = GetRequestAction(url);
  const bool download = kind == kReqOsg || kind == kReqBackupLog;
  if (download != (a.target != nullptr)) {
    TracePrintf(
        "???#%d ZUL CH%d: request refused, a download needs its target file and only a "
        "download takes one. \n",
        __LINE__, channel);
    return 0;
  }
  const RequestTimeouts timeouts = PickRequestTimeouts(kind, a.sendSec, a.recvSec, a.connectSec);
  Exchange ex(a.session, a.holder, rec, kind, action, a.reply, a.capacity, a.replyLength);

  const char* q = strchr(url, '?');
  const size_t pathLength = q != nullptr ? static_cast<size_t>(q - url) : urlLength;
  const char* query = q != nullptr ? q + 1 : nullptr;
  std::unique_ptr<char, FreeDeleter> path(strndup(url, pathLength));
  std::unique_ptr<char, FreeDeleter> requestUrl(static_cast<char*>(malloc(kRequestTextSize)));
  std::unique_ptr<BYTE, FreeDeleter> work(static_cast<BYTE*>(calloc(kWorkSize, 1)));
  if (!path || !requestUrl || !work) {
    ex.TraceError(__LINE__);
    return ex.End(0);
  }

  // Credentials token.
  std::unique_ptr<char, WipeDeleter> token;
  {
    char user[sizeof rec->chUsername + 1];
    char pass[sizeof rec->chPassword + 1];
    FieldText(rec->chUsername, user);
    FieldText(rec->chPassword, pass);
    if (user[0] != '\0' && pass[0] != '\0') {
      char joined[sizeof user + sizeof pass + 1];
      snprintf(joined, sizeof joined, "%s:%s", user, pass);
      token.reset(Base64Encode(joined));
      memset(joined, 0, sizeof joined);
      memset(pass, 0, sizeof pass);
      if (!token) {
        // Base64Encode takes no byte of 128 or more.
        TracePrintf("???#%d ZUL CH%d: credentials cannot be sent (byte above 127). \n", __LINE__,
                    channel);
        return ex.End(0);
      }
    }
  }
  const char* tokenText = token ? token.get() : "Og==";

  int n = viaProxy ? snprintf(requestUrl.get(), kRequestTextSize,
                              strchr(host, ':') != nullptr ? "http://[%s]:%u%s" : "http://%s:%u%s",
                              host, rec->dwWebPort, path.get())
                   : snprintf(requestUrl.get(), kRequestTextSize, "%s", path.get());
  if (n >= 0 && kind == kReqAudio && query != nullptr) {
    const size_t used = static_cast<size_t>(n);
    const int m = used < kRequestTextSize
                      ? snprintf(requestUrl.get() + used, kRequestTextSize - used, "?%s", query)
                      : -1;
    n = m < 0 ? -1 : n + m;
  }
  if (n < 0 || static_cast<DWORD>(n) >= kRequestTextSize) {
    ex.TraceError(__LINE__);
    return ex.End(0);
  }

  // The request.
  const bool upload =
      kind == kReqFirmware && (action == kActUpgrade || action == kActUpgradeCamera);
  const bool systemDownload = kind == kReqSystem && action == kActDownload;
  const bool limited = !upload && !systemDownload;
  BYTE* requestBytes = nullptr;
  DWORD requestLength = 0;
  if (upload) {
    if (ex.Transfer().BuildUpload(requestUrl.get(), query, tokenText, &requestBytes,
                                  &requestLength) != 1 ||
        requestBytes == nullptr) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
  } else {
    if (systemDownload && ex.Transfer().HasDownloadJob() != 1) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    requestBytes = static_cast<BYTE*>(calloc(kRequestTextSize, 1));
    if (requestBytes == nullptr) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    char* text = reinterpret_cast<char*>(requestBytes);
    const char* ru = requestUrl.get();
    if (kind == kReqMaps) {
      n = query != nullptr ? snprintf(text, kRequestTextSize,
                                      "GET %s?%s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive"
                                      "\r\n\r\n",
                                      ru, query, host)
                           : snprintf(text, kRequestTextSize,
                                      "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive"
                                      "\r\n\r\n",
                                      ru, host);
    } else if (download || kind == kReqAudio) {
      n = snprintf(text, kRequestTextSize,
                   "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\n"
                   "Authorization: Basic %s\r\n\r\n",
                   ru, host, tokenText);
    } else if (query != nullptr) {
      n = snprintf(text, kRequestTextSize,
                   "POST %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
                   "User-Agent: BOKRIL/1.0\r\nHost: %s:%u\r\nContent-Length: %zu\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nConnection: Keep-Alive\r\n"
                   "Authorization: Basic %s\r\n\r\n%s",
                   ru, host, rec->dwWebPort, strlen(query), tokenText, query);
    } else {
      n = snprintf(text, kRequestTextSize,
                   "POST %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
                   "User-Agent: BOKRIL/1.0\r\nHost: %s:%u\r\nContent-Length: 0\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nConnection: Keep-Alive\r\n"
                   "Authorization: Basic %s\r\n\r\n",
                   ru, host, rec->dwWebPort, tokenText);
    }
    if (n < 0 || static_cast<DWORD>(n) >= kRequestTextSize) {
      memset(requestBytes, 0, kRequestTextSize);
      free(requestBytes);
      TracePrintf("???#%d ZUL CH%d: request does not fit its buffer of %u. \n", __LINE__, channel,
                  kRequestTextSize);
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    requestLength = static_cast<DWORD>(n);
  }
  // The request carries the credentials: wiped before it is freed.
  struct Wipe {
    BYTE* p;
    DWORD n;
    ~Wipe() {
      memset(p, 0, n);
      free(p);
    }
  } request{requestBytes, requestLength};

  // Sending.
  ex.CloseSocket();  // a connection left by an earlier exchange is not this one's
  const char* targetHost = viaProxy ? proxyHost : host;
  const WORD targetPort = viaProxy ? rec->proxy.wPort : static_cast<WORD>(rec->dwWebPort);
  if (SocketAPI::connect(&rec->hRequestSocket, targetHost, targetPort, SocketAPI::kKindTcp,
                         static_cast<int>(rec->dwIpv6ScopeId), timeouts.wConnect, 0) != 1) {
    ex.TraceSocketError(__LINE__);
    return ex.End(0);
  }
  DWORD sent = 0;
  DWORD sends = 0;
  while (sent < requestLength) {
    const DWORD piece =
        requestLength - sent < kRequestPieceSize ? requestLength - sent : kRequestPieceSize;
    if (SocketAPI::sendTimeout(ex.Socket(), reinterpret_cast<const char*>(requestBytes + sent),
                               static_cast<int>(piece), timeouts.wSend) == 0) {
      ex.TraceSocketError(__LINE__);
      return ex.End(0);
    }
    sent += piece;
    ++sends;
    ex.Transfer().OnSent(sent, requestLength);
    if (ex.QuitPosted()) return ex.End(0);
    if (limited && sends >= kRequestPieceLimit) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
  }
  if (strstr(url, "Factory.cgi?action=net_test") != nullptr) return ex.LeaveOpen(1);

  // The answer header.
  const int recvSec = rec->bRecvTimeout != 0 ? rec->bRecvTimeout : timeouts.wRecv;
  char* text = reinterpret_cast<char*>(work.get());
  DWORD held = 0;
  DWORD headerEnd = 0;
  for (DWORD reads = 0; headerEnd == 0; ++reads) {
    const DWORD room = kWorkSize - held;
    if ((limited && reads >= kRequestPieceLimit) || room == 0) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    const DWORD ask = room < kRequestPieceSize ? room : kRequestPieceSize;
    const int got =
        SocketAPI::recvTimeout(ex.Socket(), text + held, static_cast<int>(ask), recvSec);
    if (got <= 0) {
      ex.TraceSocketError(__LINE__);
      // What came before the connection ended tells why.
      if (FindText(text, held, "401 Unauthorized", false) != nullptr) {
        ex.Compose(kReply401);
        return ex.End(-8);
      }
      if (FindText(text, held, "403 Forbidden", false) != nullptr) {
        ex.Compose(kReply403);
        return ex.End(-10);
      }
      ex.Compose(kReplyUnknown);
      return ex.End(-3);
    }
    const DWORD from = held >= 3 ? held - 3 : 0;
    held += static_cast<DWORD>(got);
    if (const char* end = FindText(text + from, held - from, "\r\n\r\n", false))
      headerEnd = static_cast<DWORD>(end - text) + 4;
    if (ex.QuitPosted()) return ex.End(0);
  }

  const AnswerHead head = ParseAnswerHead(text, headerEnd);
  if (!head.statusOk || head.status != 200) {
    TracePrintf("?#%d ZUL CH%d: answer status %d. \n", __LINE__, channel, head.status);
    ex.Compose(kReplyUnknown);
    return ex.End(-3);
  }
  if (kind == kReqVideo || kind == kReqSmartMonitor) {
    // The stream path goes on from the header and the first stream bytes.
    if (!ex.Deliver(text, held)) return ex.End(0);
    return ex.LeaveOpen(1);
  }

  // The body.
  if (head.length != LengthField::kValue) {
    ex.TraceError(__LINE__);
    return ex.End(0);
  }
  const DWORD bodyLength = head.bodyLength;
  char cookie[kMaxAnswerText + 1] = "";
  if (kind == kReqDdnsImage && !FindCookie(text, headerEnd, cookie)) {
    ex.TraceError(__LINE__);
    return ex.End(0);
  }
  DWORD have = held - headerEnd;
  memmove(work.get(), work.get() + headerEnd, have);
  memset(work.get() + have, 0, held - have);

  if ((kind == kReqNetworkBk && strstr(url, "action=download") != nullptr) ||
      (kind == kReqFirmware &&
       strstr(url, "action=get&information=version&operate=redirect") != nullptr)) {
    if (!ex.Deliver(work.get(), have)) return ex.End(0);
    return ex.LeaveOpen(1);
  }

  const BYTE* body = work.get();
  if (strstr(url, "action=query&type=search_list") != nullptr ||
      strstr(url, "action=query&type=event_log") != nullptr) {
    // These lists end with the connection.
    while (have < kWorkSize) {
      const int got = SocketAPI::recvTimeout(ex.Socket(), text + have,
                                             static_cast<int>(kWorkSize - have), recvSec);
      if (got <= 0) break;
      have += static_cast<DWORD>(got);
      if (ex.QuitPosted()) return ex.End(0);
    }
    ex.Transfer().OnReadToClose();
  } else if (download) {
    DownloadFile file;
    if (have > bodyLength || !file.Open(a.target) || !file.Write(work.get(), have)) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    DWORD received = have;
    while (received < bodyLength) {
      // Each piece goes through the start of the buffer into the file.
      const DWORD missing = bodyLength - received;
      const DWORD ask = missing < kWorkSize ? missing : kWorkSize;
      const int got = SocketAPI::recvTimeout(ex.Socket(), text, static_cast<int>(ask), recvSec);
      if (got <= 0) {
        ex.TraceSocketError(__LINE__);
        return ex.End(0);
      }
      if (!file.Write(work.get(), static_cast<DWORD>(got))) {
        ex.TraceError(__LINE__);
        return ex.End(0);
      }
      received += static_cast<DWORD>(got);
      ex.Transfer().OnReceived(received, bodyLength);
      if (ex.QuitPosted()) return ex.End(0);
    }
    if (!file.Close()) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    ex.SetLength(bodyLength);
    return ex.End(1);
  } else {
    if (bodyLength > kWorkSize || have > bodyLength) {
      TracePrintf("???#%d ZUL CH%d: answer body of %u bytes does not fit or overruns. \n", __LINE__,
                  channel, bodyLength);
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    while (have < bodyLength) {
      const int got = SocketAPI::recvTimeout(ex.Socket(), text + have,
                                             static_cast<int>(bodyLength - have), recvSec);
      if (got <= 0) {
        ex.TraceSocketError(__LINE__);
        return ex.End(0);
      }
      have += static_cast<DWORD>(got);
      ex.Transfer().OnReceived(have, bodyLength);
      if (ex.QuitPosted()) return ex.End(0);
    }
  }

  // The reply.
  INT result = 0;
  const BYTE* replyText = body;
  DWORD replyTextLength = have;
  std::unique_ptr<BYTE, FreeDeleter> inflated;
  if (kind == kReqDdnsImage) {
    char imageHead[kMaxAnswerText + 64];
    const int hn = snprintf(imageHead, sizeof imageHead,
                            "0\nOK\nCookie=%s\nImage.Length=%u\nImage.Buffer=", cookie, have);
    if (hn < 0 || static_cast<size_t>(hn) >= sizeof imageHead ||
        !ex.Deliver(imageHead, static_cast<DWORD>(hn), body, have))
      return ex.End(0);
    result = ReplyResult(imageHead, static_cast<DWORD>(hn));
  } else if (kind == kReqDdnsCheck) {
    const bool success = FindText(text, have, "success", false) != nullptr;
    if (success) {
      if (!ex.Deliver(kReplyOk, sizeof kReplyOk - 1)) return ex.End(0);
      result = 1;
    } else {
      ex.Compose(kReplyUnknown);
      result = -3;
    }
  } else {
    if (head.gzip) {
      BYTE* out = nullptr;
      DWORD size = 0;
      const DWORD cap = ex.WantsReply() ? ex.Capacity() : kWorkSize;
      if (!InflateGzipBody(body, have, cap, &out, &size)) {
        TracePrintf("???#%d ZUL CH%d: gzip body not inflated within %u bytes. \n", __LINE__,
                    channel, cap);
        return ex.End(0, true);
      }
      inflated.reset(out);
      replyText = out;
      replyTextLength = size;
    }
    if (!ex.Deliver(replyText, replyTextLength)) return ex.End(0);
    result =
        systemDownload ? 1 : ReplyResult(reinterpret_cast<const char*>(replyText), replyTextLength);
  }

  if (result > 0) {
    if (systemDownload && ex.Transfer().SaveDownload(replyText, replyTextLength) != 1) {
      ex.TraceError(__LINE__);
      return ex.End(0);
    }
    // The two-way audio channel sends on this connection.
    if (kind == kReqAudio) return ex.LeaveOpen(result);
  }
  return ex.End(result);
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
