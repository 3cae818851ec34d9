// Kernel objects, time, heap and debug output over POSIX threads and clocks.
#include "platform/kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

thread_local DWORD t_lastError = 0;

std::mutex g_sinkLock;
PlatDebugSink g_sink = nullptr;
void* g_sinkContext = nullptr;

void StderrSink(const char* text, void*) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(g_sinkLock);
  if (g_sink != nullptr) g_sink(text, g_sinkContext);
}

void PlatSetDebugSink(PlatDebugSink sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_sink = sink;
  g_sinkContext = context;
}

void PlatDebugToStderr(void) { PlatSetDebugSink(StderrSink, nullptr); }

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
