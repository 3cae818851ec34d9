// Small stateless helpers shared by the component: tokenizer, big-endian
// readers, Base64, hex text to bytes, date-time text, tick comparison and
// the text fields of fixed-width records.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/kernel.h"
#include "platform/win_types.h"

// Owner of a block from the C heap (malloc, calloc, strdup).
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// Reentrant strtok: text, or null to continue from *savePtr. Consecutive
// delimiters never give an empty token; null when no token is left.
char* StrTokR(char* text, const char* delims, char** savePtr);

// Most significant byte first; the caller holds at least 4 / 2 bytes.
DWORD ReadBE32(const BYTE* p);
WORD ReadBE16(const BYTE* p);

// RFC 4648 Base64 of a NUL-terminated text, "=" padded, no line breaks.
// Null for an empty text or one holding a byte >= 0x80. Free with free().
char* Base64Encode(const char* text);

// Hex pairs ("00:1a:2B:...") into out[0..outSize); a character equal to
// separator is skipped. Stops at the end of the text, at an incomplete pair or
// after outSize bytes; bytes not written stay 0. Returns 1.
BOOL HexStringToBytes(const char* text, BYTE* out, DWORD outSize, char separator);

// "year/month/day hour:minute:second" into the date and time fields of st
// (wDayOfWeek and wMilliseconds untouched). 1 on success; 0 at a missing
// separator, with the fields before it already stored. Ranges are not checked.
BOOL ParseDateTime(const char* text, SYSTEMTIME* st);

// Wrap-safe tick arithmetic for GetTickCount values: the signed distance from
// `from` to `to`, correct across the 32-bit wrap while the two lie less than
// 2^31 ms apart.
inline LONG TickDiff(DWORD to, DWORD from) { return static_cast<LONG>(to - from); }

// True once `now` has reached `due`; every due-time test uses this.
inline bool TickReached(DWORD now, DWORD due) { return TickDiff(now, due) >= 0; }

// Letter case ignored: does the NUL-terminated text begin with word?
bool BeginsNoCase(const char* text, const char* word);
// The same for a text of `length` bytes, which need not end in a NUL.
bool BeginsNoCase(const char* text, size_t length, const char* word);
// First place of word in [text, text + length), letter case ignored or not;
// null when it is not there.
const char* FindText(const char* text, size_t length, const char* word, bool ignoreCase);
// True when [text, text + length) holds a control character (below 0x20, or 0x7F).
bool HasControlChar(const char* text, size_t length);

// A decimal integer as "%d" reads it (leading blanks, an optional sign, at
// least one digit), refused when it does not fit INT. *end, when given, gets
// the first character after the digits.
bool ScanDecimalInt(const char* text, INT* value, const char** end = nullptr);

// A blank as "%s" and "%d" skip it: space, tab, line ends, form feed, vertical tab.
bool IsBlank(char c);

// ---- Text fields of fixed-width records ------------------------------------------
// A record's text field may fill its whole array without a NUL.

// Length of the text in the field, never past its array.
template <size_t N>
size_t FieldLength(const char (&field)[N]) {
  return strnlen(field, N);
}

// The field as a C string in an array one byte wider.
template <size_t N>
void FieldText(const char (&field)[N], char (&out)[N + 1]) {
  const size_t n = FieldLength(field);
  memcpy(out, field, n);
  out[n] = '\0';
}

// A value into the field: cut to N - 1 characters, NUL-terminated, the rest
// of the field zeroed.
template <size_t N>
void CopyField(char (&field)[N], const char* value) {
  const size_t n = strnlen(value, N - 1);
  memcpy(field, value, n);
  memset(field + n, 0, N - n);
}

// A record's text field into a narrower or equal one, the same way; the
// source, however full, is read within its own width.
template <size_t N, size_t M>
void CopyFieldText(char (&field)[N], const char (&value)[M]) {
  static_assert(N <= M, "source field at least as wide");
  CopyField(field, value);
}

// A word and the value it stands for, in tables read by LookupPrefix.
struct PrefixWord {
  const char* word;
  DWORD value;
};

// The value of the first word the text begins with, case ignored.
template <size_t N>
bool LookupPrefix(const char* text, const PrefixWord (&words)[N], DWORD* value) {
  for (const PrefixWord& w : words) {
    if (BeginsNoCase(text, w.word)) {
      *value = w.value;
      return true;
    }
  }
  return false;
}
