// Base for the tests of the processor-specific builds: every test must leave
// MXCSR's controls and the x87 control word as it found them, and the build
// level at 0. MXCSR's exception flags (bits 0-5) are sticky status that any
// inexact operation sets, so they are not compared.
#pragma once

#include <gtest/gtest.h>

#include "imaging/cpu/fpu_control.h"
#include "imaging/resize_internal.h"

template <class Base = ::testing::Test>
class CLevelFixture : public Base {
 protected:
  void SetUp() override {
    m_mxcsr = MxcsrGet();
    m_controlWord = FpuGetControlWord();
    ResizeCpuLevel.store(0);
  }
  void TearDown() override {
    EXPECT_EQ(MxcsrGet() & ~kFlags, m_mxcsr & ~kFlags) << "MXCSR controls changed";
    EXPECT_EQ(FpuGetControlWord(), m_controlWord) << "x87 control word changed";
    ResizeCpuLevel.store(0);
  }

 private:
  static constexpr uint32_t kFlags = 0x3F;
  uint32_t m_mxcsr = 0;
  uint32_t m_controlWord = 0;
};
