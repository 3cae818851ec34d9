// Millisecond stopwatch over the performance counter.
#pragma once

#include "platform/win_types.h"

// Plain data: it lives inside records that are zeroed and copied whole, so it
// stays trivially copyable. All zero means "never started".
struct Stopwatch {
  LONGLONG llFrequency;  // performance-counter frequency
  LONGLONG llStart;      // start count; 0 = never started
  LONGLONG llLast;       // count at the last reading

  // reset 1: (re)start now and return 1. reset 0: milliseconds since the start
  // (a stopwatch that never ran starts now and reports about 0).
  DWORD ElapsedMs(BYTE reset);

  bool Started() const { return llStart != 0; }
};
