// The device HTTP client behind LiveReader::RequestAndRespondCmd: limits the
// exchange works within and the class-3 answer header.
#pragma once

#include <atomic>
#include <cstddef>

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
