// Most-significant-first bit reader over a byte buffer, with the Exp-Golomb
// codes of H.264 and H.265.
#pragma once

#include "platform/win_types.h"

struct BitReader {
  const BYTE* pStart;
  const BYTE* pCurr;  // byte holding the next bit
  const BYTE* pEnd;   // one past the last byte
  INT nBitsLeft;      // unread bits of *pCurr, 8 at the start
  bool bOverrun;      // a read went past the end (those bits read as 0)
  bool bError;        // a read was invalid: more than 32 bits, or an
                      // Exp-Golomb code with 32 or more leading zeros

  void Init(const BYTE* buffer, DWORD length);
  // n from 0 to 32; anything else sets bError and reads nothing.
  DWORD ReadBits(INT n);
  DWORD ReadBit() { return ReadBits(1); }
  BYTE ReadByte() { return static_cast<BYTE>(ReadBits(8)); }
  // ue(v). 32 or more leading zeros set bError and give 0: the value would
  // not fit 32 bits.
  DWORD ReadUE();
  // se(v), from ReadUE.
  INT ReadSE();
  bool ByteAligned() const { return nBitsLeft == 8; }
  // Offset of the byte holding the next bit.
  DWORD BytePos() const { return static_cast<DWORD>(pCurr - pStart); }
  bool Failed() const { return bError || bOverrun; }
};
