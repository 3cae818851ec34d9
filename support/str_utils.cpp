#include "support/str_utils.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

char* StrTokR(char* text, const char* delims, char** savePtr) {
  if (savePtr == nullptr || delims == nullptr) return nullptr;
  char* p = text != nullptr ? text : *savePtr;
  if (p == nullptr) return nullptr;
  p += strspn(p, delims);
  if (*p == '\0') {
    *savePtr = nullptr;
    return nullptr;
  }
  char* end = p + strcspn(p, delims);
  if (*end == '\0') {
    *savePtr = nullptr;
  } else {
    *end = '\0';
    *savePtr = end + 1;
  }
  return p;
}

DWORD ReadBE32(const BYTE* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
         (static_cast<DWORD>(p[2]) << 8) | static_cast<DWORD>(p[3]);
}

WORD ReadBE16(const BYTE* p) {
  return static_cast<WORD>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

char* Base64Encode(const char* text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text == nullptr || text[0] == '\0') return nullptr;
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (static_cast<unsigned char>(text[length]) >= 0x80) return nullptr;
  }
  size_t outLength = 4 * ((length + 2) / 3);
  char* out = static_cast<char*>(malloc(outLength + 1));
  if (out == nullptr) return nullptr;
  memset(out, '=', outLength);
  out[outLength] = '\0';
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= length; i += 3, o += 4) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  size_t rest = length - i;
  if (rest > 0) {
    unsigned v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {
// Characters below 'A' count from '0', the rest from 'A' (non-hex characters
// give whatever that yields, as the devices' MAC texts were always read).
int HexDigit(char c) {
  int u = toupper(static_cast<unsigned char>(c));
  return u < 'A' ? u - '0' : u - 'A' + 10;
}
}  // namespace

BOOL HexStringToBytes(const char* text, BYTE* out, DWORD outSize, char separator) {
  if (out != nullptr && outSize > 0) memset(out, 0, outSize);
  if (text == nullptr || out == nullptr) return 1;
  DWORD written = 0;
  size_t i = 0;
  while (text[i] != '\0' && written < outSize) {
    if (text[i] == separator) {
      ++i;
      continue;
    }
    if (text[i + 1] == '\0') break;  // an incomplete pair writes nothing
    out[written++] = static_cast<BYTE>(16 * HexDigit(text[i]) + HexDigit(text[i + 1]));
    i += 2;
  }
  return 1;
}

namespace {
// Leading decimal digits of at most 99 characters of the field; none gives 0.
WORD FieldValue(const char* field, size_t length) {
  if (length > 99) length = 99;
  unsigned value = 0;
  for (size_t i = 0; i < length && field[i] >= '0' && field[i] <= '9'; ++i)
    value = value * 10u + static_cast<unsigned>(field[i] - '0');
  return static_cast<WORD>(value);
}
}  // namespace

BOOL ParseDateTime(const char* text, SYSTEMTIME* st) {
  if (text == nullptr || st == nullptr) return 0;
  struct Field {
    char separator;  // '\0': the field runs to the end of the text
    WORD SYSTEMTIME::*target;
  };
  static const Field kFields[] = {
      {'/', &SYSTEMTIME::wYear}, {'/', &SYSTEMTIME::wMonth},  {' ', &SYSTEMTIME::wDay},
      {':', &SYSTEMTIME::wHour}, {':', &SYSTEMTIME::wMinute}, {'\0', &SYSTEMTIME::wSecond},
  };
  const char* p = text;
  for (const Field& f : kFields) {
    const char* end = f.separator != '\0' ? strchr(p, f.separator) : p + strlen(p);
    if (end == nullptr) return 0;
    st->*f.target = FieldValue(p, static_cast<size_t>(end - p));
    p = f.separator != '\0' ? end + 1 : end;
  }
  return 1;
}

namespace {
// ASCII only, whatever locale the host set.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool BeginsNoCase(const char* text, const char* word) {
  for (; *word != '\0'; ++text, ++word) {
    if (AsciiUpper(*text) != AsciiUpper(*word)) return false;
  }
  return true;
}

bool BeginsNoCase(const char* text, size_t length, const char* word) {
  const size_t n = strlen(word);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiUpper(text[i]) != AsciiUpper(word[i])) return false;
  }
  return true;
}

const char* FindText(const char* text, size_t length, const char* word, bool ignoreCase) {
  const size_t n = strlen(word);
  for (size_t i = 0; i + n <= length; ++i) {
    if (ignoreCase ? BeginsNoCase(text + i, length - i, word) : memcmp(text + i, word, n) == 0)
      return text + i;
  }
  return nullptr;
}

bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

bool HasControlChar(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool ScanDecimalInt(const char* p, INT* value, const char** end) {
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return false;
  *value = static_cast<INT>(v);
  if (end != nullptr) *end = p;
  return true;
}
