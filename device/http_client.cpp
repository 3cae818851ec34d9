/*
 * Sends one command to a device and brings back its answer, in one of two dialects chosen by
 * device class. RequestAndRespondCmd refuses bad input, builds an HTTP POST or takes a class-3
 * block as it stands, connects, sends, and passes an Exchange to the matching reader, which fills
 * the reply and closes the connection. The socket handle lives in the media record, so a record
 * carries one exchange at a time. Results are 1 for success, 0 for a refusal or an unusable
 * answer, -24 for a connect, send or receive failure, -25 for no memory, or a code mapped from the
 * HTTP status.
 */
#include "device/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/cgi_url.h"
#include "device/dev_types.h"
#include "device/http_status.h"
#include "device/live_reader.h"
#include "support/file_stream.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

// Limit in milliseconds for one wait of a class-3 answer, loaded afresh before each wait, so a
// change also reaches an exchange under way. With 30 waits the default allows an answer 30 * 15 s
// = 450 s at worst.
std::atomic<DWORD> g_dwClass3AnswerWaitMs{15000};

namespace {

// Bounds the header loop by count, because a read may bring as little as one byte; the size of the
// work buffer bounds it in bytes.
constexpr int kMaxHeaderReads = 100;
constexpr DWORD kHeaderReadSize = 2000;
// Shared by the header and the data of one answer, not granted to each.
constexpr int kMaxClass3Waits = 30;
// Status and body-length texts longer than this are no answer of a device.
constexpr size_t kMaxFieldText = 127;

// Row indexes into CgiCommandTable. They must move with the table: a row inserted before them
// would make NoAnswerKind compare against the wrong paths.
constexpr DWORD kRebootServerRow = 7;
constexpr DWORD kRebootRow = 8;
constexpr DWORD kNetworkBkRow = 25;

// A view of the handle kept in the record. Copies refer to the same handle, and there is no
// destructor, so leaving a scope closes nothing; the request that keeps its connection open relies
// on that.
class RequestSocket {
 public:
  explicit RequestSocket(MediaDataRec* rec) : m_rec(rec) {}
  void Close() {
    // Zero stands for no connection, which lets Close run before the first connect and more than
    // once.
    if (m_rec->hRequestSocket != 0) closesocket(m_rec->hRequestSocket);
    m_rec->hRequestSocket = 0;
  }
  SOCKET Get() const { return m_rec->hRequestSocket; }

 private:
  MediaDataRec* m_rec;
};

// The temporary file of one gzip body, deleted on every path.
class TempFile {
 public:
  // An empty path tells the destructor that there is nothing to remove.
  TempFile() { m_path[0] = '\0'; }
  ~TempFile() {
    if (m_path[0] != '\0') remove(m_path);
  }
  // A copy would remove the same path a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool Create() { return CreateUniqueTempFile(m_path, sizeof m_path); }
  const char* Path() const { return m_path; }

 private:
  char m_path[128];
};

// One header line: [begin, end) without its CR LF.
struct Line {
  // Both pointers lead into the caller's text, which has no terminator at the line's end, so every
  // use has to carry the length.
  const char* begin;
  const char* end;
  size_t Length() const { return static_cast<size_t>(end - begin); }
};

// The value of a header line whose name is `name` (case ignored), after the
// colon and its blanks; null for another line.
const char* HeaderValue(const Line& line, const char* name) {
  const size_t n = strlen(name);
  if (!BeginsNoCase(line.begin, line.Length(), name)) return nullptr;
  const char* p = line.begin + n;
  while (p < line.end && (*p == ' ' || *p == '\t')) ++p;
  // The prefix match alone would accept longer names: "Server-Id: x" begins with "Server", but the
  // next character is '-' and not a colon, so it is turned away here.
  if (p >= line.end || *p != ':') return nullptr;
  ++p;
  while (p < line.end && (*p == ' ' || *p == '\t')) ++p;
  return p;
}

// Decimal digits with an overflow check; false for anything else.
bool ParseDecimal(const char* p, const char* end, DWORD* value) {
  if (p >= end) return false;
  unsigned long long v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // Testing after each digit keeps v small enough never to wrap in 64 bits. 4294967295 passes,
    // 4294967296 fails, and on failure *value is left as it was.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<DWORD>(v);
  return true;
}

// Takes the text between the first two blanks: "HTTP/1.1 200 OK" gives "200". With no second
// blank, as in "HTTP/1.1 200", statusOk is not set here and ReadHttpAnswer gives the answer up.
void ParseStatusLine(const Line& line, AnswerHead* head) {
  const char* first = static_cast<const char*>(memchr(line.begin, ' ', line.Length()));
  if (first == nullptr) return;
  const char* second =
      static_cast<const char*>(memchr(first + 1, ' ', static_cast<size_t>(line.end - first - 1)));
  if (second == nullptr) return;
  if (static_cast<size_t>(second - first - 1) > kMaxFieldText) return;
  head->statusOk = true;
  DWORD status = 0;
  // A status that is no number maps like any unknown status.
  if (ParseDecimal(first + 1, second, &status) && status <= 999)
    head->status = static_cast<INT>(status);
}

void ParseLength(const Line& line, const char* value, AnswerHead* head) {
  // Trailing blanks go first because ParseDecimal accepts digits only; "120 " becomes 120. A value
  // that is empty after trimming counts as bad, not as zero.
  const char* end = line.end;
  while (end > value && (end[-1] == ' ' || end[-1] == '\t')) --end;
  DWORD n = 0;
  if (static_cast<size_t>(end - value) > kMaxFieldText || !ParseDecimal(value, end, &n)) {
    head->length = LengthField::kBad;
    return;
  }
  head->length = LengthField::kValue;
  head->bodyLength = n;
}

}  // namespace

AnswerHead ParseAnswerHead(const char* text, size_t length) {
  AnswerHead head;
  // The word is looked for anywhere in the header, not under a particular field name.
  head.gzip = (FindText(text, length, "GZIP", true) != nullptr);
  const char* p = text;
  const char* end = text + length;
  bool first = true;
  while (p < end) {
    const char* crlf = p;
    while (crlf + 1 < end && !(crlf[0] == '\r' && crlf[1] == '\n')) ++crlf;
    // A last piece without CR LF is dropped and not parsed as a line.
    if (crlf + 1 >= end) break;
    const Line line{p, crlf};
    p = crlf + 2;
    if (line.Length() == 0) break;  // the blank line ends the header
    if (first) {
      ParseStatusLine(line, &head);
      first = false;
      continue;
    }
    // The first Content-Length decides, even when its value is bad; later ones are passed over.
    if (head.length == LengthField::kAbsent) {
      if (const char* v = HeaderValue(line, "Content-Length")) {
        ParseLength(line, v, &head);
        continue;
      }
    }
    if (const char* v = HeaderValue(line, "Server")) {
      if (BeginsNoCase(v, static_cast<size_t>(line.end - v), "BOKRIL")) head.banner = true;
    }
  }
  return head;
}

// Writes the compressed bytes to a temporary file as they are, then reads that file back through
// the gzip reader. On success the caller owns *text and must release it with free; maxSize bounds
// the inflated size, not the compressed one.
bool InflateGzipBody(const BYTE* body, DWORD length, DWORD maxSize, BYTE** text, DWORD* size) {
  *text = nullptr;
  *size = 0;
  TempFile file;
  // Declared after the file, so it is destroyed before the path is removed.
  CGzFile gz;
  // The order counts: writing has to be closed before the same path is opened for reading. The
  // first step that fails skips the rest.
  if (!file.Create() || !gz.OpenPlain(file.Path(), CFileStream::kModeWrite) ||
      !gz.WritePlain(body, length) || !gz.ClosePlain() ||
      !gz.Open(file.Path(), CFileStream::kModeRead)) {
    TracePrintf("???#%d ZUL: gzip body could not be stored. \n", __LINE__);
    return false;
  }
  const bool ok = gz.ReadAll(text, size, maxSize);
  gz.Close();
  return ok;
}

RequestTarget::RequestTarget(const MediaDataRec* rec)
    : devicePort(rec->dwWebPort), proxyPort(rec->proxy.wPort) {
  FieldText(rec->chHost, host);
  FieldText(rec->proxy.chHost, proxyHost);
  // A proxy needs all three: the switch, a host and a port. If one is missing, the request goes
  // straight to the device.
  viaProxy = rec->proxy.bEnable != 0 && proxyHost[0] != '\0' && proxyPort > 0;
}

// The proxy host is checked only when it will be used, so a leftover bad entry does not block a
// direct request.
bool RequestTarget::HasControlChar() const {
  return ::HasControlChar(host, strlen(host)) ||
         (viaProxy && ::HasControlChar(proxyHost, strlen(proxyHost)));
}

bool RequestTarget::RequestUrl(const char* path, char* out, size_t outSize) const {
  const bool v6 = strchr(host, ':') != nullptr;
  const int n = viaProxy ? snprintf(out, outSize, v6 ? "http://[%s]:%u%s" : "http://%s:%u%s", host,
                                    devicePort, path)
                         : snprintf(out, outSize, "%s", path);
  // snprintf returns the length it wanted to write, so a result equal to outSize already means the
  // text was cut.
  return n >= 0 && static_cast<size_t>(n) < outSize;
}

// True with an empty token means that the user name or the password is empty; the caller then
// sends a fixed text in its place. False means that credentials exist but cannot be encoded, and
// the request is given up.
bool MakeBasicToken(const MediaDataRec* rec, SecretText* token) {
  token->reset();
  const size_t userLength = FieldLength(rec->chUsername);
  const size_t passLength = FieldLength(rec->chPassword);
  if (userLength == 0 || passLength == 0) return true;
  // The two extra bytes hold the colon and the terminator when both fields are full.
  char joined[sizeof rec->chUsername + sizeof rec->chPassword + 2];
  memcpy(joined, rec->chUsername, userLength);
  joined[userLength] = ':';
  memcpy(joined + userLength + 1, rec->chPassword, passLength);
  joined[userLength + 1 + passLength] = '\0';
  token->reset(Base64Encode(joined));
  // The plain credentials are wiped before either return below.
  memset(joined, 0, sizeof joined);
  if (*token) return true;
  TracePrintf("???#%d ZUL CH%u: credentials cannot be sent (byte above 127). \n", __LINE__,
              rec->dwChannel);
  return false;
}

// Returns the bytes read, or 0 for a time-out, a closed connection, an error or unusable arguments
// alike; a caller cannot tell these apart.
int RecvWithin(SOCKET sock, BYTE* dst, DWORD cap, DWORD waitMs) {
  if (dst == nullptr || cap == 0 || cap > 0x7FFFFFFFu) return 0;
  ws2::fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(sock, &readSet);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>((waitMs % 1000) * 1000)};
  if (ws2::select(64, &readSet, nullptr, nullptr, &tv) <= 0) return 0;
  // The select above does the waiting; the flag keeps recv from blocking if the data is no longer
  // there.
  const int n = ws2::recv(sock, reinterpret_cast<char*>(dst), static_cast<int>(cap), MSG_DONTWAIT);
  return n > 0 ? n : 0;
}

namespace {

// Requests after which the device answers nothing: 1 closes the
// connection, 2 leaves it open for the caller.
int NoAnswerKind(const char* url) {
  const size_t length = strlen(url);
  for (DWORD row : {kRebootServerRow, kRebootRow}) {
    // Comparing only the beginning lets a url with a query after the path match too.
    if (BeginsNoCase(url, length, CgiCommandTable[row].pszPath)) return 1;
  }
  if (BeginsNoCase(url, length, CgiCommandTable[kNetworkBkRow].pszPath)) return 2;
  return 0;
}

// The low byte comes first: 0x34 0x12 reads as 0x1234.
WORD ReadLE16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// The path of a url, without its query: a login query carries the password.
void PathForTrace(const char* url, char* out, size_t outSize) {
  size_t n = strcspn(url, "?");
  // A long path is cut to leave room for the terminator, so outSize must be at least 1.
  if (n >= outSize) n = outSize - 1;
  memcpy(out, url, n);
  out[n] = '\0';
}

// What the answer readers need for one request. The pointers are borrowed: RequestAndRespondCmd
// owns the work buffer and the caller owns the reply, and both must outlast the exchange.
struct Exchange {
  MediaDataRec* rec;
  RequestSocket sock;
  BYTE* work;
  BYTE* reply;
  DWORD replyCapacity;
  DWORD* replyLength;

  bool WantsReply() const { return reply != nullptr && replyLength != nullptr; }
  // Every answer path ends here: the connection closes with its result.
  INT Done(INT result) {
    sock.Close();
    return result;
  }
};

// Reads the answer on to `upTo` bytes in all, each read asking only for what
// is missing, within the waits the whole answer has. False, traced, when a
// wait or a read fails or the waits run out first.
bool ReadClass3Bytes(Exchange& ex, DWORD upTo, DWORD* held, int* waits) {
  const DWORD channel = ex.rec->dwChannel;
  // held and waits belong to the caller and carry over from the header call to the data call, so
  // the second continues where the first stopped, with the waits that are left.
  while (*held < upTo) {
    if (*waits == kMaxClass3Waits) {
      TracePrintf("???#%d ZUL CH%u: command answer incomplete, %u of %u bytes after %d waits. \n",
                  __LINE__, channel, *held, upTo, kMaxClass3Waits);
      return false;
    }
    ++*waits;
    // Each wait takes at most the class-3 wait, whatever the caller's time-outs.
    const int got =
        RecvWithin(ex.sock.Get(), ex.work + *held, upTo - *held, g_dwClass3AnswerWaitMs.load());
    if (got <= 0) {
      TracePrintf("???#%d ZUL CH%u: command answer, receive failed. \n", __LINE__, channel);
      return false;
    }
    *held += static_cast<DWORD>(got);
  }
  return true;
}

// Only a whole answer with a good header is delivered; every other path
// leaves the reply length 0, so no caller reads a length it set itself.
INT ReadClass3Answer(Exchange& ex) {
  const DWORD channel = ex.rec->dwChannel;
  if (ex.replyLength != nullptr) *ex.replyLength = 0;
  DWORD held = 0;
  int waits = 0;
  if (!ReadClass3Bytes(ex, kClass3HeaderSize, &held, &waits)) return ex.Done(-24);
  const WORD n = ReadLE16(ex.work + 12);
  // An answer without data passes whatever its header says.
  if (n == 0) return ex.Done(1);
  // The two-byte value at offset 8 must have its top bit clear, and the magic must match, before
  // the data length is relied on.
  if (memcmp(ex.work, kClass3Magic, sizeof kClass3Magic) != 0 || ReadLE16(ex.work + 8) >= 0x8000) {
    TracePrintf("???#%d ZUL CH%u: command answer header rejected. \n", __LINE__, channel);
    return ex.Done(0);
  }
  // Checked before the data is read, so an answer too big for the caller costs no further waiting.
  if (ex.reply != nullptr && n > ex.replyCapacity) {
    TracePrintf("???#%d ZUL CH%u: command answer of %u bytes exceeds the buffer of %u. \n",
                __LINE__, channel, static_cast<unsigned>(n), ex.replyCapacity);
    return ex.Done(0);
  }
  // The target counts from the start of the answer: for 100 data bytes it is the header size plus
  // 100, of which the header is already held.
  if (!ReadClass3Bytes(ex, kClass3HeaderSize + n, &held, &waits)) return ex.Done(-24);
  if (ex.WantsReply()) {
    memcpy(ex.reply, ex.work + kClass3HeaderSize, n);
    *ex.replyLength = n;
  }
  return ex.Done(1);
}

// Inflates the body held at the start of the work buffer into the reply.
INT DeliverGzip(Exchange& ex, DWORD bodyLength) {
  const DWORD channel = ex.rec->dwChannel;
  BYTE* text = nullptr;
  DWORD size = 0;
  // Without a reply buffer the body is still inflated, up to the work buffer's size, so a damaged
  // body fails even when nobody wants the text.
  const DWORD cap = ex.WantsReply() ? ex.replyCapacity : kHttpWorkBufferSize;
  const bool ok = InflateGzipBody(ex.work, bodyLength, cap, &text, &size);
  // Takes ownership before the result is tested, so both outcomes release the text.
  std::unique_ptr<BYTE, FreeDeleter> owned(text);
  if (!ok) {
    TracePrintf("???#%d ZUL CH%u: gzip body not inflated within %u bytes. \n", __LINE__, channel,
                cap);
    return ex.Done(0);
  }
  if (ex.WantsReply()) {
    memcpy(ex.reply, text, size);
    *ex.replyLength = size;
  } else if (ex.replyLength != nullptr) {
    *ex.replyLength = 0;
  }
  return ex.Done(1);
}

INT ReadHttpAnswer(Exchange& ex, int recvTimeoutSec) {
  MediaDataRec* rec = ex.rec;
  const DWORD channel = rec->dwChannel;
  char* text = reinterpret_cast<char*>(ex.work);
  DWORD held = 0;
  DWORD headerEnd = 0;
  for (int reads = 0; headerEnd == 0; ++reads) {
    const DWORD room = kHttpWorkBufferSize - held;
    if (reads == kMaxHeaderReads || room == 0) {
      TracePrintf("???#%d ZUL CH%u: answer header does not end. \n", __LINE__, channel);
      return ex.Done(0);
    }
    const DWORD ask = room < kHeaderReadSize ? room : kHeaderReadSize;
    const int n =
        SocketAPI::recvTimeout(ex.sock.Get(), text + held, static_cast<int>(ask), recvTimeoutSec);
    if (n <= 0) {
      TracePrintf("???#%d ZUL CH%u: answer not received. \n", __LINE__, channel);
      return ex.Done(-24);
    }
    // The blank line may be split between two reads, so the search steps back three bytes. If 100
    // bytes are held and end in CR LF CR, and the next read brings LF, the search starts at 97,
    // matches there and sets headerEnd to 101.
    const DWORD from = held >= 3 ? held - 3 : 0;
    held += static_cast<DWORD>(n);
    for (DWORD i = from; i + 4 <= held; ++i) {
      if (memcmp(text + i, "\r\n\r\n", 4) == 0) {
        headerEnd = i + 4;
        break;
      }
    }
  }

  const AnswerHead head = ParseAnswerHead(text, headerEnd);
  if (!head.statusOk) {
    TracePrintf("???#%d ZUL CH%u: answer without a status line. \n", __LINE__, channel);
    return ex.Done(0);
  }
  // Any status but 200 ends the exchange without reading its body.
  if (head.status != 200) {
    TracePrintf("?#%d ZUL CH%u: answer status %d. \n", __LINE__, channel, head.status);
    return ex.Done(HttpStatusToError(head.status));
  }
  if (head.length == LengthField::kBad) {
    TracePrintf("???#%d ZUL CH%u: answer with an unreadable body length. \n", __LINE__, channel);
    return ex.Done(0);
  }
  // A missing length is taken as no body, so nothing further is read and the result is success.
  if (head.length == LengthField::kAbsent || head.bodyLength == 0) {
    if (ex.replyLength != nullptr) *ex.replyLength = 0;
    return ex.Done(1);
  }
  // Set only by a 200 answer that announces a body, and not cleared here when a later answer lacks
  // the banner.
  if (head.banner) rec->bOkReplyDialect = 1;

  const DWORD bodyLength = head.bodyLength;
  // A gzip body is spared the reply check because its announced length is the compressed one;
  // DeliverGzip applies the reply capacity to the inflated size.
  if (bodyLength > kHttpWorkBufferSize ||
      (!head.gzip && ex.reply != nullptr && bodyLength > ex.replyCapacity)) {
    TracePrintf("???#%d ZUL CH%u: answer body of %u bytes does not fit. \n", __LINE__, channel,
                bodyLength);
    return ex.Done(0);
  }
  // The reads that found the header may have brought body bytes as well: 1500 held with a header
  // of 200 leaves 1300. They move to the front of the buffer, over the header text, so that the
  // full body length fits; the ranges can overlap, hence memmove.
  DWORD have = held - headerEnd;
  memmove(ex.work, ex.work + headerEnd, have);
  if (have > bodyLength) {
    // Class-2 devices announce lengths that do not match what they send.
    if (GetDeviceClass(rec->wWebServer) != 2) {
      TracePrintf("???#%d ZUL CH%u: answer body longer than announced. \n", __LINE__, channel);
      return ex.Done(0);
    }
    // The surplus is dropped and the announced length stands.
    have = bodyLength;
  }
  while (have < bodyLength) {
    // Asking only for the missing bytes keeps the total from passing the announced length.
    const int n = SocketAPI::recvTimeout(ex.sock.Get(), text + have,
                                         static_cast<int>(bodyLength - have), recvTimeoutSec);
    if (n <= 0) {
      TracePrintf("???#%d ZUL CH%u: answer body not received. \n", __LINE__, channel);
      return ex.Done(-24);
    }
    have += static_cast<DWORD>(n);
  }

  if (head.gzip) return DeliverGzip(ex, bodyLength);
  if (ex.WantsReply()) {
    memcpy(ex.reply, ex.work, bodyLength);
    *ex.replyLength = bodyLength;
  } else if (ex.replyLength != nullptr) {
    *ex.replyLength = 0;
  }
  return ex.Done(1);
}

}  // namespace

// For class 3, url is a block of urlLength bytes sent unchanged, and body is not sent. For the
// other classes url is terminated text and urlLength is not used.
INT LiveReader::RequestAndRespondCmd(MediaRecHolder* holder, const char* url, DWORD urlLength,
                                     const BYTE* body, DWORD bodyLength, BYTE* reply,
                                     DWORD replyCapacity, DWORD* replyLength, WORD sendTimeoutSec,
                                     WORD recvTimeoutSec, WORD connectTimeoutSec) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr || url == nullptr) return 0;
  const DWORD channel = rec->dwChannel;
  const bool raw = GetDeviceClass(rec->wWebServer) == 3;
  // A command block delivers a whole answer or nothing: no failure before
  // the answer leaves the caller's length either.
  if (raw && replyLength != nullptr) *replyLength = 0;
  if (body == nullptr) bodyLength = 0;

  const RequestTarget target(rec);

  char path[64];
  if (!raw) {
    // A line end in any of these would add lines to the request.
    if (HasControlChar(url, strlen(url)) || target.HasControlChar()) {
      TracePrintf("???#%d ZUL CH%u: request refused, control character in url or host. \n",
                  __LINE__, channel);
      return 0;
    }
    PathForTrace(url, path, sizeof path);
  }

  std::unique_ptr<BYTE, FreeDeleter> work(static_cast<BYTE*>(calloc(kHttpWorkBufferSize, 1)));
  if (!work) {
    TracePrintf("???#%d ZUL CH%u: malloc faild, ::GetLastError()=%u. \n", __LINE__, channel,
                GetLastError());
    if (replyLength != nullptr) *replyLength = 0;
    return -25;
  }

  DWORD firstPiece = 0;  // header and the first body bytes, in the work buffer
  DWORD bodyPart = 0;    // body bytes of the first piece
  if (!raw) {
    SecretText token;
    if (!MakeBasicToken(rec, &token)) return 0;
    char absolute[sizeof target.proxyHost + 1024];
    const char* requestUrl = url;
    if (target.viaProxy) {
      // A url too long for the proxy form ends the call before a connection is opened.
      if (!target.RequestUrl(url, absolute, sizeof absolute)) return 0;
      requestUrl = absolute;
    }
    char length[96] = "";
    if (body != nullptr) {
      snprintf(length, sizeof length,
               "Content-Length: %u\r\nContent-Type: application/x-www-form-urlencoded\r\n",
               bodyLength);
    } else {
      snprintf(length, sizeof length, "%s", "Content-Length: 0\r\n");
    }
    char* header = reinterpret_cast<char*>(work.get());
    // The header is built in the buffer that later receives the answer. Host names the device even
    // when the connection goes to a proxy.
    const int n = snprintf(header, kHttpWorkBufferSize,
                           "POST %s HTTP/1.1\r\nAccept: */* \r\nAccept-Language: zh-tw\r\n%s"
                           "User-Agent: BOKRIL/1.0\r\nHost: %s\r\nConnection: Keep-Alive\r\n"
                           "Authorization: Basic %s\r\n\r\n",
                           requestUrl, length, target.host, token ? token.get() : "Og==");
    // The beginning of the body travels in the same send as the header; the loop further down
    // sends the rest straight from the caller's memory.
    bodyPart = bodyLength < kHttpFirstBodyPiece ? bodyLength : kHttpFirstBodyPiece;
    // As n is the length wanted, this catches a cut header as well as a body piece that would not
    // fit behind it.
    if (n < 0 || static_cast<DWORD>(n) + bodyPart >= kHttpWorkBufferSize) {
      TracePrintf("???#%d ZUL CH%u: request %s does not fit. \n", __LINE__, channel, path);
      memset(header, 0, kHttpWorkBufferSize);
      return 0;
    }
    if (bodyPart > 0) memcpy(header + n, body, bodyPart);
    firstPiece = static_cast<DWORD>(n) + bodyPart;
  }

  // Its socket view looks at the same record field that connect fills below, so the new handle is
  // seen without being passed on.
  Exchange ex{rec, RequestSocket(rec), work.get(), reply, replyCapacity, replyLength};
  // A connection left open by an earlier exchange is not this request's.
  ex.sock.Close();
  const char* targetHost = target.ConnectHost();
  const WORD targetPort = target.ConnectPort();
  if (SocketAPI::connect(&rec->hRequestSocket, targetHost, targetPort, SocketAPI::kKindTcp,
                         static_cast<int>(rec->dwIpv6ScopeId), connectTimeoutSec, 0) != 1) {
    TracePrintf("???#%d ZUL CH%u: connect to %s port %u failed. \n", __LINE__, channel, targetHost,
                static_cast<unsigned>(targetPort));
    // firstPiece is 0 for a class-3 block, which never enters the work buffer, so nothing is
    // cleared then.
    memset(work.get(), 0, firstPiece);
    return ex.Done(-24);
  }

  if (raw) {
    if (urlLength > 0x7FFFFFFFu ||
        SocketAPI::sendTimeout(ex.sock.Get(), url, static_cast<int>(urlLength), sendTimeoutSec) ==
            0) {
      TracePrintf("???#%d ZUL CH%u: command block not sent. \n", __LINE__, channel);
      return ex.Done(-24);
    }
    return ReadClass3Answer(ex);
  }

  bool sent = SocketAPI::sendTimeout(ex.sock.Get(), reinterpret_cast<const char*>(work.get()),
                                     static_cast<int>(firstPiece), sendTimeoutSec) != 0;
  // The request with its credentials does not stay in the buffer.
  memset(work.get(), 0, firstPiece);
  // Starts behind the bytes sent with the header; a body that fitted there whole skips the loop. A
  // failed send ends it through sent.
  for (DWORD off = bodyPart; sent && off < bodyLength;) {
    const DWORD piece = bodyLength - off < kHttpLaterPiece ? bodyLength - off : kHttpLaterPiece;
    sent = SocketAPI::sendTimeout(ex.sock.Get(), reinterpret_cast<const char*>(body + off),
                                  static_cast<int>(piece), sendTimeoutSec) != 0;
    off += piece;
  }
  if (!sent) {
    TracePrintf("???#%d ZUL CH%u: request %s not sent. \n", __LINE__, channel, path);
    return ex.Done(-24);
  }

  // Decided only after the whole request has gone out, since these commands count as done once
  // they are sent.
  switch (NoAnswerKind(url)) {
    case 1:
      return ex.Done(1);
    case 2:
      // The handle stays in the record; the next request on the same record closes it before
      // connecting.
      return 1;  // the caller goes on using the connection
    default:
      break;
  }
  // A time-out set in the record takes precedence over the caller's, and zero means none is set.
  const int recvTimeout = rec->bRecvTimeout != 0 ? rec->bRecvTimeout : recvTimeoutSec;
  return ReadHttpAnswer(ex, recvTimeout);
}
