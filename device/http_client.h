// The device HTTP client behind LiveReader::RequestAndRespondCmd: limits the
// exchange works within and the class-3 answer header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/media_data_rec.h"
#include "platform/win_types.h"

// One exchange holds its request and then its answer in this many bytes; an
// answer header with a body that cannot fit is refused.
constexpr DWORD kHttpWorkBufferSize = 1048576;

// Sizes of the request pieces: the first carries the header and at most
// this much of the body, every further one at most kHttpLaterPiece bytes.
constexpr DWORD kHttpFirstBodyPiece = 900;
constexpr DWORD kHttpLaterPiece = 1400;

// Answer header of a class-3 command block.
constexpr DWORD kClass3HeaderSize = 14;
constexpr char kClass3Magic[8] = {'Z', 'U', 'L', '4', '1', '2', 'S', '\0'};

// Wait for each piece of a class-3 answer (15 s); tests lower it.
extern std::atomic<DWORD> g_dwClass3AnswerWaitMs;

// What the header of an HTTP answer says; the streaming-family request path
// reads its answers with the same rules.
enum class LengthField { kAbsent, kBad, kValue };

struct AnswerHead {
  bool statusOk = false;  // a status line with two blanks and a short status text
  INT status = -1;        // -1: not a number
  bool gzip = false;
  LengthField length = LengthField::kAbsent;
  DWORD bodyLength = 0;
  bool banner = false;
};

// Reads the answer header held in [text, text + length), the final blank
// line included.
AnswerHead ParseAnswerHead(const char* text, size_t length);

// A gzip body inflated through a temporary file of this exchange alone
// (deleted on every path), at most maxSize bytes: the text in one malloc'd
// buffer that the caller frees. False, with *text null, when it cannot be
// stored, is corrupt or inflates past maxSize.
bool InflateGzipBody(const BYTE* body, DWORD length, DWORD maxSize, BYTE** text, DWORD* size);

// ---- Shared with the streaming-family request path ------------------------------

// Where an exchange connects: the device, or the HTTP proxy the host
// configured (enabled, with a host text and a port above 0).
struct RequestTarget {
  explicit RequestTarget(const MediaDataRec* rec);
  // A line end in the device's or the proxy's host text would add lines to
  // the request.
  bool HasControlChar() const;
  const char* ConnectHost() const { return viaProxy ? proxyHost : host; }
  WORD ConnectPort() const { return viaProxy ? proxyPort : static_cast<WORD>(devicePort); }
  // The request line's URL: path itself, or through the proxy the absolute
  // form with the device's host and port. False when it does not fit.
  bool RequestUrl(const char* path, char* out, size_t outSize) const;

  char host[sizeof(MediaDataRec::chHost) + 1];
  char proxyHost[sizeof(_tagZUL_PROXY::chHost) + 1];
  bool viaProxy;
  DWORD devicePort;
  WORD proxyPort;
};

// A text with a secret in it, wiped before it is freed.
struct WipeFree {
  void operator()(char* p) const {
    memset(p, 0, strlen(p));
    free(p);
  }
};
using SecretText = std::unique_ptr<char, WipeFree>;

// The Basic token of the record's user name and password when both are
// given; with either empty *token stays null and the request carries "Og=="
// (":" alone). False, traced, when a credential holds a byte above 127,
// which Base64Encode does not take: such a request is not sent.
bool MakeBasicToken(const MediaDataRec* rec, SecretText* token);

// One receive of at most cap bytes after waiting at most waitMs for data:
// the count, or 0 for a time-out, a closed connection or an error.
int RecvWithin(SOCKET sock, BYTE* dst, DWORD cap, DWORD waitMs);
