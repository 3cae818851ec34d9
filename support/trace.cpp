#include "support/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"

std::atomic<uint32_t> g_bDebugTrace{1};

namespace {
constexpr size_t kTraceBufferSize = 3072;
}

void TracePrintf(const char* format, ...) {
  if (g_bDebugTrace.load(std::memory_order_relaxed) == 0 || format == nullptr) return;
  if (strnlen(format, kTraceBufferSize + 1) > kTraceBufferSize) return;
  char buffer[kTraceBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  OutputDebugStringA(buffer);
}
