/*
 * Reads and sets the floating-point state of the calling thread: MXCSR for SSE and the control and
 * status words of the x87 unit. MXCSR values supplied by a caller pass through MxcsrWritableBits
 * before loading, and x87 changes go through FpuLoadControlWord. Setters that return the previous
 * word let a caller restore it later, while FpuControl returns the new abstract word. Separate bit
 * tests classify doubles.
 */
#include "imaging/cpu/fpu_control.h"

#include <xmmintrin.h>

#include <cstring>

namespace {

// Exception bits shared by the x87 control and status words.
struct CBitPair {
  uint32_t abstract, x87;
};
constexpr CBitPair kExceptionBits[] = {
    {0x10, 0x0001}, {0x08, 0x0004}, {0x04, 0x0008},
    {0x02, 0x0010}, {0x01, 0x0020}, {0x80000, 0x0002},
};
constexpr uint32_t kInfinityAbstract = 0x40000, kInfinityX87 = 0x1000;
// Rounding, by abstract value / 0x100.
constexpr uint32_t kRoundingX87[] = {0x000, 0x400, 0x800, 0xC00};
// Precision, by abstract value / 0x10000; 0x30000 is taken as 24-bit.
constexpr uint32_t kPrecisionX87[] = {0x300, 0x200, 0x000, 0x000};

constexpr uint32_t kMxcsrRounding = 0x6000;

uint32_t ExceptionsToAbstract(uint32_t word) {
  uint32_t a = 0;
  for (const CBitPair& b : kExceptionBits)
    if (word & b.x87) a |= b.abstract;
  return a;
}

}  // namespace

uint32_t FxsaveMxcsrMask() {
  // FXSAVE writes 512 bytes and faults unless the operand is aligned to 16. The mask is the four
  // bytes at offset 28 of the image.
  alignas(16) unsigned char area[512] = {};
  asm volatile("fxsave %0" : "=m"(area));
  uint32_t mask;
  memcpy(&mask, area + 28, 4);
  return mask;
}

uint32_t MxcsrWritableBits() {
  const uint32_t mask = FxsaveMxcsrMask();
  // The fallback is 0xFFFF without bit 6, so denormals-are-zero is not loaded on a processor that
  // reports no mask.
  return mask != 0 ? mask : 0xFFBF;
}

uint32_t MxcsrReset() {
  const uint32_t old = _mm_getcsr();
  _mm_setcsr(0x1F80);
  return old;
}

uint32_t MxcsrSet(uint32_t value, uint32_t mask) {
  const uint32_t old = _mm_getcsr();
  _mm_setcsr(((old & ~mask) | (value & mask)) & MxcsrWritableBits());
  return old;
}

uint32_t MxcsrGet() { return _mm_getcsr(); }

uint32_t MxcsrSetRounding(uint32_t value) {
  const uint32_t old = _mm_getcsr();
  const uint32_t rounding = value & kMxcsrRounding;
  if ((old & kMxcsrRounding) != rounding)
    _mm_setcsr(((old & ~kMxcsrRounding) | rounding) & MxcsrWritableBits());
  return old;
}

void MxcsrLoad(uint32_t value) { _mm_setcsr(value & MxcsrWritableBits()); }

uint32_t FpuGetControlWord() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void FpuLoadControlWord(uint32_t word) {
  const uint16_t cw = static_cast<uint16_t>(word);
  asm volatile("fldcw %0" : : "m"(cw));
}

uint32_t FpuSetControlWord(uint32_t value, uint32_t mask) {
  const uint32_t old = FpuGetControlWord();
  FpuLoadControlWord((old & ~mask) | (value & mask));
  return old;
}

uint32_t FpuSetControlBits(uint32_t value, uint32_t mask) {
  const uint32_t old = FpuGetControlWord();
  // Here value is not masked: a bit outside mask makes the comparison differ and is loaded too, so
  // value must lie within mask.
  if ((old & mask) != value) FpuLoadControlWord((old & ~mask) | value);
  return old;
}

uint32_t FpuGetStatusWord() {
  uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw;
}

uint32_t FpuGetClearStatusWord() {
  uint16_t sw;
  // One asm statement keeps the read and the clear adjacent, so compiled code cannot raise a flag
  // between them that would be lost.
  asm volatile("fnstsw %0\n\tfnclex" : "=m"(sw));
  return sw;
}

// For example 0x027F becomes 0x9001F: the six exception masks give 0x8001F, rounding to nearest
// adds nothing and 53-bit precision adds 0x10000.
uint32_t FpuControlToAbstract(uint32_t cw) {
  uint32_t a = ExceptionsToAbstract(cw);
  if (cw & kInfinityX87) a |= kInfinityAbstract;
  a |= ((cw >> 10) & 3) << 8;
  const uint32_t pc = cw & 0x300;
  a |= pc == 0x200 ? 0x10000 : pc == 0x000 ? 0x20000 : 0;  // 0x100 reads as 0x300
  return a;
}

// Builds the word from zero, so bits without an abstract counterpart are not carried over: 0x9001F
// gives 0x023F.
uint32_t FpuControlFromAbstract(uint32_t a) {
  uint32_t cw = 0;
  for (const CBitPair& b : kExceptionBits)
    if (a & b.abstract) cw |= b.x87;
  if (a & kInfinityAbstract) cw |= kInfinityX87;
  cw |= kRoundingX87[(a >> 8) & 3];
  cw |= kPrecisionX87[(a >> 16) & 3];
  return cw;
}

uint32_t FpuControl(uint32_t value, uint32_t mask) {
  const uint32_t a = (FpuControlToAbstract(FpuGetControlWord()) & ~mask) | (value & mask);
  FpuLoadControlWord(FpuControlFromAbstract(a));
  return a;
}

uint32_t FpuStatusToAbstract(uint32_t sw) { return ExceptionsToAbstract(sw); }

uint32_t FpuStatus() {
  uint16_t sw;
  // Unlike fnstsw, fstsw first waits, so a pending unmasked exception is raised before the word is
  // read.
  asm volatile("fstsw %0" : "=m"(sw));
  return FpuStatusToAbstract(sw);
}

uint32_t FpuClearStatus() { return FpuStatusToAbstract(FpuGetClearStatusWord()); }

// An exponent of all ones is shared with the infinities, so the fraction decides:
// 0x7FF0000000000000 gives 0 and 0x7FF0000000000001 gives 1.
int32_t IsNanF64(double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull &&
                 (bits & 0x000FFFFFFFFFFFFFull) != 0
             ? 1
             : 0;
}

int32_t IsFiniteF64(double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull ? 0 : 1;
}
