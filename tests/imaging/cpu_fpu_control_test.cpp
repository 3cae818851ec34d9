// The floating-point control helpers: abstract word conversions, set and
// restore round trips, x87 exception flags and MXCSR loads that must never
// fault.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/cpu/cpu_detect.h"
#include "imaging/cpu/fpu_control.h"
#include "level_fixture.h"

namespace {

using FpuControlTest = CLevelFixture<>;

// 1.0 / 0.0 on the x87 unit; zero divide is masked by default, so only the
// flag is raised.
void X87DivideByZero() {
  const double zero = 0.0;
  asm volatile("fld1\n\tfdivl %0\n\tfstp %%st(0)" : : "m"(zero));
}

TEST_F(FpuControlTest, ControlWordsBothWays) {
  struct Case {
    uint32_t x87, abstract;
  };
  // Precision control 0x300 (64-bit) is abstract 0, so these rows are exact
  // both ways.
  const Case cases[] = {
      {0x0301, 0x10},    {0x0304, 0x08},    {0x0308, 0x04},    {0x0310, 0x02},
      {0x0320, 0x01},    {0x0302, 0x80000}, {0x1300, 0x40000}, {0x0300, 0x00000},
      {0x0700, 0x100},   {0x0B00, 0x200},   {0x0F00, 0x300},   {0x0200, 0x10000},
      {0x0000, 0x20000}, {0x033F, 0x8001F}, {0x1E3F, 0xD031F}, {0x0C00, 0x20300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FpuControlToAbstract(c.x87), c.abstract) << std::hex << c.x87;
    EXPECT_EQ(FpuControlFromAbstract(c.abstract), c.x87) << std::hex << c.abstract;
  }
  // One way only.
  EXPECT_EQ(FpuControlToAbstract(0x0100), 0x00000u);  // precision 0x100 reads as 64-bit
  EXPECT_EQ(FpuControlToAbstract(0x037F), 0x8001Fu);  // reserved bit 6 ignored
  EXPECT_EQ(FpuControlFromAbstract(0x30000), 0x000u);
}

TEST_F(FpuControlTest, StatusWordsToAbstract) {
  struct Case {
    uint32_t x87, abstract;
  };
  const Case cases[] = {
      {0x0001, 0x10},    {0x0004, 0x08},    {0x0008, 0x04}, {0x0010, 0x02},
      {0x0020, 0x01},    {0x0002, 0x80000}, {0x0040, 0},    {0xB880, 0},  // stack fault, top, busy
      {0x003F, 0x8001F},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FpuStatusToAbstract(c.x87), c.abstract) << std::hex << c.x87;
}

TEST_F(FpuControlTest, SetAndRestoreRoundTrips) {
  const uint32_t cw = FpuGetControlWord();
  EXPECT_EQ(cw >> 16, 0u);

  EXPECT_EQ(FpuSetControlWord(0x0C00, 0x0C00), cw);
  EXPECT_EQ(FpuGetControlWord(), cw | 0x0C00);
  EXPECT_EQ(FpuSetControlWord(cw, 0xFFFF), cw | 0x0C00);
  EXPECT_EQ(FpuGetControlWord(), cw);

  // Abstract rounding toward zero and 24-bit precision.
  const uint32_t a = FpuControl(0x20300, 0x30300);
  EXPECT_EQ(a & 0x30300, 0x20300u);
  EXPECT_EQ(FpuGetControlWord() & 0x0F00, 0x0C00u);
  EXPECT_EQ(a, FpuControlToAbstract(FpuGetControlWord()));
  FpuLoadControlWord(cw);
  EXPECT_EQ(FpuGetControlWord(), cw);

  // Loads only when the bits differ; returns the word before.
  EXPECT_EQ(FpuSetControlBits(0x0400, 0x0C00), cw);
  EXPECT_EQ(FpuGetControlWord() & 0x0C00, 0x0400u);
  EXPECT_EQ(FpuSetControlBits(0x0400, 0x0C00), (cw & ~0x0C00u) | 0x0400u);
  FpuLoadControlWord(cw);

  const uint32_t csr = MxcsrGet();
  EXPECT_EQ(MxcsrSet(0x6000, 0x6000), csr);
  EXPECT_EQ(MxcsrGet(), csr | 0x6000);
  EXPECT_EQ(MxcsrSet(csr, 0xFFFFFFFF), csr | 0x6000);
  EXPECT_EQ(MxcsrGet(), csr);

  // Only bits 13-14 of the argument count.
  EXPECT_EQ(MxcsrSetRounding(0xFFFF2000), csr);
  EXPECT_EQ(MxcsrGet(), (csr & ~0x6000u) | 0x2000u);
  EXPECT_EQ(MxcsrSetRounding(csr), (csr & ~0x6000u) | 0x2000u);
  EXPECT_EQ(MxcsrGet(), csr);

  MxcsrLoad(0x1F80 | 0x4000);
  EXPECT_EQ(MxcsrReset(), 0x1F80u | 0x4000u);
  EXPECT_EQ(MxcsrGet(), 0x1F80u);
  MxcsrLoad(csr);
  EXPECT_EQ(MxcsrGet(), csr);
}

TEST_F(FpuControlTest, ReservedMxcsrBitsAreDroppedNotLoaded) {
  const uint32_t csr = MxcsrGet();
  const uint32_t writable = MxcsrWritableBits();
  // No processor accepts all of bits 16-31: loading them whole would fault.
  EXPECT_NE(writable & 0xFFFF0000u, 0xFFFF0000u);
  MxcsrLoad(0xFFFFFFFF);
  EXPECT_EQ(MxcsrGet(), writable);
  MxcsrLoad(csr);
  MxcsrSet(0xFFFF0000, 0xFFFF0000);
  EXPECT_EQ(MxcsrGet(), csr | (writable & 0xFFFF0000u));
  MxcsrLoad(csr);
  MxcsrSetRounding(0xFFFFFFFF);
  EXPECT_EQ(MxcsrGet(), csr | 0x6000u);
  MxcsrLoad(csr);
  EXPECT_EQ(MxcsrGet(), csr);
  const uint32_t field = FxsaveMxcsrMask();
  EXPECT_EQ(writable, field != 0 ? field : 0xFFBFu);
  EXPECT_EQ(CpuHasDaz(), field != 0 && (field & 0x40) != 0 ? 1 : 0);
}

TEST_F(FpuControlTest, X87ZeroDivideFlagIsReadAndCleared) {
  FpuGetClearStatusWord();
  EXPECT_EQ(FpuGetStatusWord() & 0x3F, 0u);
  X87DivideByZero();
  EXPECT_NE(FpuGetStatusWord() & 0x0004, 0u);
  EXPECT_EQ(FpuStatus() & 0x08, 0x08u);
  const uint32_t sw = FpuGetClearStatusWord();
  EXPECT_NE(sw & 0x0004, 0u);
  EXPECT_EQ(sw >> 16, 0u);
  EXPECT_EQ(FpuGetStatusWord() & 0x3F, 0u);

  X87DivideByZero();
  EXPECT_EQ(FpuClearStatus() & 0x08, 0x08u);
  EXPECT_EQ(FpuStatus(), 0u);
}

TEST_F(FpuControlTest, NanAndFiniteTests) {
  struct Case {
    const char* name;
    uint64_t bits;
    int32_t nan, finite;
  };
  const Case cases[] = {
      {"+inf", 0x7FF0000000000000ull, 0, 0},
      {"-inf", 0xFFF0000000000000ull, 0, 0},
      {"quiet NaN", 0x7FF8000000000000ull, 1, 0},
      {"negative quiet NaN", 0xFFF8000000000001ull, 1, 0},
      {"signalling NaN", 0x7FF0000000000001ull, 1, 0},
      {"+0", 0x0000000000000000ull, 0, 1},
      {"-0", 0x8000000000000000ull, 0, 1},
      {"DBL_MAX", 0x7FEFFFFFFFFFFFFFull, 0, 1},
      {"smallest denormal", 0x0000000000000001ull, 0, 1},
      {"largest denormal", 0x000FFFFFFFFFFFFFull, 0, 1},
  };
  for (const Case& c : cases) {
    double v;
    memcpy(&v, &c.bits, 8);
    EXPECT_EQ(IsNanF64(v), c.nan) << c.name;
    EXPECT_EQ(IsFiniteF64(v), c.finite) << c.name;
  }
}

}  // namespace
