#include "support/stopwatch.h"

#include "platform/kernel.h"

DWORD Stopwatch::ElapsedMs(BYTE reset) {
  // Readings are taken on one processor; the previous mask is restored after.
  HANDLE self = GetCurrentThread();
  DWORD_PTR previous = SetThreadAffinityMask(self, 1);
  LARGE_INTEGER value;
  DWORD result = 1;
  if (reset != 0 || llStart == 0) {
    QueryPerformanceFrequency(&value);
    llFrequency = value.QuadPart;
    QueryPerformanceCounter(&value);
    llStart = value.QuadPart;
  }
  if (reset == 0) {
    QueryPerformanceCounter(&value);
    llLast = value.QuadPart;
    // A zeroed frequency can only come from a damaged record; never divide by it.
    result = llFrequency > 0 ? static_cast<DWORD>((llLast - llStart) * 1000 / llFrequency) : 0;
  }
  if (previous != 0) SetThreadAffinityMask(self, previous);
  return result;
}
