// The component's trace: formatted messages to the debugger output.
#pragma once

#include <atomic>
#include <cstdint>

// Tracing switch, on by default; written by ZUL_DebugTrace, read by every thread.
extern std::atomic<uint32_t> g_bDebugTrace;

// Formats into a 3072-byte buffer and writes it to the debugger output while
// tracing is on. Outside text is passed as an argument ("%s"), never as the format.
void TracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Addresses appear in traces as their low 32 bits.
inline unsigned Low32(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
