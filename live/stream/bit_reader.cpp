/*
 * Takes bits from a byte buffer, highest bit first, and builds the Exp-Golomb codes on top of
 * ReadBits. Failures are kept in flags until the next Init, so callers can read several fields and
 * check once.
 */
#include "live/stream/bit_reader.h"

#include <cstdint>

void BitReader::Init(const BYTE* buffer, DWORD length) {
  pStart = buffer;
  pCurr = buffer;
  pEnd = buffer + length;
  nBitsLeft = 8;
  bOverrun = false;
  bError = false;
}

DWORD BitReader::ReadBits(INT n) {
  if (n < 0 || n > 32) {
    bError = true;
    return 0;
  }
  uint64_t value = 0;
  while (n > 0) {
    if (pCurr >= pEnd) {
      bOverrun = true;
      // The missing low bits become 0; the 64-bit value makes even a shift by 32 defined.
      value <<= n;
      break;
    }
    const INT take = n < nBitsLeft ? n : nBitsLeft;
    const DWORD bits = (static_cast<DWORD>(*pCurr) >> (nBitsLeft - take)) & ((1u << take) - 1u);
    value = (value << take) | bits;
    nBitsLeft -= take;
    n -= take;
    if (nBitsLeft == 0) {
      ++pCurr;
      nBitsLeft = 8;
    }
  }
  return static_cast<DWORD>(value);
}

DWORD BitReader::ReadUE() {
  INT zeros = 0;
  // Past the end every bit reads as 0, so the loop still stops, at 32 zeros with bError set.
  while (ReadBits(1) == 0) {
    if (bError) return 0;
    if (++zeros >= 32) {
      bError = true;
      return 0;
    }
  }
  // Three zeros and the suffix 101 give 7 + 5 = 12.
  const uint64_t value = ((uint64_t{1} << zeros) - 1u) + ReadBits(zeros);
  return static_cast<DWORD>(value);
}

INT BitReader::ReadSE() {
  const int64_t k = ReadUE();
  // Codes 1, 2, 3 and 4 become 1, -1, 2 and -2.
  const int64_t v = (k & 1) ? (k + 1) / 2 : -(k / 2);
  return static_cast<INT>(v);
}
