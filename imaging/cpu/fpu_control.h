// Floating-point control helpers beside the processor probes. Nothing in the
// resize builds calls them: resizing leaves MXCSR and the x87 control word
// as the caller set them.
//
// x87 words are returned in the low 16 bits. Abstract control and status
// words use one layout for both units' settings:
//   0x10 invalid, 0x08 zero divide, 0x04 overflow, 0x02 underflow,
//   0x01 precision, 0x80000 denormal (masks or flags), 0x40000 infinity
//   control, rounding 0x000 nearest / 0x100 down / 0x200 up / 0x300 toward
//   zero, precision 0x00000 64-bit / 0x10000 53-bit / 0x20000 24-bit.
#pragma once

#include <cstdint>

// The MXCSR mask field of an FXSAVE image (0 when the processor leaves it
// empty).
uint32_t FxsaveMxcsrMask();
// The bits MXCSR accepts: the mask field, or 0xFFBF when that is 0. Loads
// drop every other bit, since a reserved bit would fault.
uint32_t MxcsrWritableBits();

// Loads 0x1F80 (all exceptions masked, round to nearest, flags clear);
// returns the previous MXCSR.
uint32_t MxcsrReset();
// MXCSR = (old & ~mask) | (value & mask), writable bits only; returns old.
uint32_t MxcsrSet(uint32_t value, uint32_t mask);
uint32_t MxcsrGet();
// Loads the rounding control (bits 13-14 of value; other bits are ignored)
// when it differs; returns the previous MXCSR.
uint32_t MxcsrSetRounding(uint32_t value);
// Loads the writable bits of value.
void MxcsrLoad(uint32_t value);

// Control word = (old & ~mask) | (value & mask); returns the old word.
uint32_t FpuSetControlWord(uint32_t value, uint32_t mask);
uint32_t FpuGetControlWord();
// The status word without waiting for pending exceptions.
uint32_t FpuGetStatusWord();
// The status word, then the exception flags cleared; returns the word read.
uint32_t FpuGetClearStatusWord();
// When (control & mask) != value, loads (control & ~mask) | value; returns
// the previous word.
uint32_t FpuSetControlBits(uint32_t value, uint32_t mask);
void FpuLoadControlWord(uint32_t word);

// Control word in abstract form: abstract = (abstract & ~mask) | (value &
// mask), loaded; returns the new abstract word.
uint32_t FpuControl(uint32_t value, uint32_t mask);
uint32_t FpuControlToAbstract(uint32_t controlWord);
uint32_t FpuControlFromAbstract(uint32_t abstract);
// The status word (after waiting) in abstract form.
uint32_t FpuStatus();
uint32_t FpuStatusToAbstract(uint32_t statusWord);
// The status in abstract form, read before the flags are cleared.
uint32_t FpuClearStatus();

// 1 for a quiet or signalling NaN; IsFiniteF64 0 for infinities and NaNs.
int32_t IsNanF64(double v);
int32_t IsFiniteF64(double v);
