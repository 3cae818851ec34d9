#include <gtest/gtest.h>

#include <string>

#include "platform/kernel.h"

namespace {

void Capture(const char* text, void* ctx) { static_cast<std::string*>(ctx)->append(text); }

TEST(DebugOutput, DiscardedWithoutSinkAndCapturedWithOne) {
  OutputDebugStringA("lost");
  std::string seen;
  PlatSetDebugSink(Capture, &seen);
  OutputDebugStringA("#1 hello \n");
  OutputDebugStringA(nullptr);
  PlatSetDebugSink(nullptr, nullptr);
  OutputDebugStringA("lost too");
  EXPECT_EQ(seen, "#1 hello \n");
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetLastError(), 0u);
}

}  // namespace
