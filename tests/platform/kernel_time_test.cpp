// Time sources, the test clock hook, the heap and the memory status.
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel.h"

namespace {

// Every test leaves the real clocks in place, whatever it asserted.
class TimeHook : public ::testing::Test {
 protected:
  void TearDown() override { PlatTimeHookClear(); }
};

ULONGLONG MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

TEST_F(TimeHook, TickCountWrapsAndSignedDifferenceStillOrders) {
  PlatTimeHookSet(0xFFFFF000ull, 0);
  const DWORD before = GetTickCount();
  EXPECT_EQ(before, 0xFFFFF000u);
  EXPECT_EQ(GetTickCount64(), 0xFFFFF000ull);

  PlatTimeHookAdvance(0x2000);
  const DWORD after = GetTickCount();
  EXPECT_EQ(after, 0x1000u);  // past 0xFFFFFFFF, as on Windows
  EXPECT_EQ(GetTickCount64(), 0x100001000ull);
  EXPECT_LT(after, before);  // a plain comparison gets it backwards
  EXPECT_GT(static_cast<LONG>(after - before), 0);
  EXPECT_EQ(static_cast<LONG>(after - before), 0x2000);
  EXPECT_LT(static_cast<LONG>(before - after), 0);

  // Steps across the wrap one at a time keep counting.
  PlatTimeHookSet(0xFFFFFFFEull, 0);
  const DWORD expected[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u};
  for (DWORD e : expected) {
    EXPECT_EQ(GetTickCount(), e);
    PlatTimeHookAdvance(1);
  }
}

TEST_F(TimeHook, PerformanceCounterRunsAt10MHzOnTheHook) {
  LARGE_INTEGER f;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10000000);
  PlatTimeHookSet(12345, 0);
  LARGE_INTEGER c;
  ASSERT_TRUE(QueryPerformanceCounter(&c));
  EXPECT_EQ(c.QuadPart, 12345LL * 10000);
  PlatTimeHookAdvance(50);
  ASSERT_TRUE(QueryPerformanceCounter(&c));
  EXPECT_EQ(c.QuadPart, 12395LL * 10000);
  EXPECT_EQ(c.QuadPart * 1000 / f.QuadPart, 12395);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

TEST_F(TimeHook, ClearedHookReadsTheMonotonicClock) {
  PlatTimeHookSet(5, 5);
  PlatTimeHookClear();
  const ULONGLONG lo = MonotonicMs();
  const ULONGLONG tick = GetTickCount64();
  LARGE_INTEGER c;
  ASSERT_TRUE(QueryPerformanceCounter(&c));
  const ULONGLONG hi = MonotonicMs();
  EXPECT_GE(tick, lo);
  EXPECT_LE(tick, hi);
  EXPECT_EQ(GetTickCount() - static_cast<DWORD>(lo) < 10000u, true);
  const ULONGLONG qpcMs = static_cast<ULONGLONG>(c.QuadPart) / 10000;
  EXPECT_GE(qpcMs, lo);
  EXPECT_LE(qpcMs, hi);
  // Never goes backwards.
  LARGE_INTEGER prev = c;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(QueryPerformanceCounter(&c));
    ASSERT_GE(c.QuadPart, prev.QuadPart);
    prev = c;
  }
}

// GetSystemTime must agree with gmtime field by field, day of week too.
TEST_F(TimeHook, SystemTimeAgreesWithGmtime) {
  struct Case {
    LONGLONG unixMs;
    WORD year, month, dayOfWeek, day, hour, minute, second, ms;
  };
  const Case cases[] = {
      {0, 1970, 1, 4, 1, 0, 0, 0, 0},                // a Thursday
      {951782400000LL, 2000, 2, 2, 29, 0, 0, 0, 0},  // leap day, Tuesday
      {1700000000123LL, 2023, 11, 2, 14, 22, 13, 20, 123},
      {4102444799999LL, 2099, 12, 4, 31, 23, 59, 59, 999},
      {4107542400000LL, 2100, 3, 1, 1, 0, 0, 0, 0},    // 2100 is no leap year
      {-1, 1969, 12, 3, 31, 23, 59, 59, 999},          // before 1970
      {2147483648000LL, 2038, 1, 2, 19, 3, 14, 8, 0},  // past 32-bit time_t
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.unixMs));
    PlatTimeHookSet(0, c.unixMs);
    SYSTEMTIME st;
    std::memset(&st, 0xAB, sizeof(st));
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, c.year);
    EXPECT_EQ(st.wMonth, c.month);
    EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek);
    EXPECT_EQ(st.wDay, c.day);
    EXPECT_EQ(st.wHour, c.hour);
    EXPECT_EQ(st.wMinute, c.minute);
    EXPECT_EQ(st.wSecond, c.second);
    EXPECT_EQ(st.wMilliseconds, c.ms);

    time_t secs = static_cast<time_t>(c.unixMs >= 0 ? c.unixMs / 1000 : (c.unixMs - 999) / 1000);
    tm g{};
    ASSERT_NE(gmtime_r(&secs, &g), nullptr);
    EXPECT_EQ(st.wYear, g.tm_year + 1900);
    EXPECT_EQ(st.wMonth, g.tm_mon + 1);
    EXPECT_EQ(st.wDayOfWeek, g.tm_wday);
    EXPECT_EQ(st.wDay, g.tm_mday);
    EXPECT_EQ(st.wHour, g.tm_hour);
    EXPECT_EQ(st.wMinute, g.tm_min);
    EXPECT_EQ(st.wSecond, g.tm_sec);

    // Local time follows localtime for the same instant.
    tm l{};
    ASSERT_NE(localtime_r(&secs, &l), nullptr);
    GetLocalTime(&st);
    EXPECT_EQ(st.wYear, l.tm_year + 1900);
    EXPECT_EQ(st.wDayOfWeek, l.tm_wday);
    EXPECT_EQ(st.wHour, l.tm_hour);
    EXPECT_EQ(st.wMilliseconds, c.ms);
  }
  // Advancing the hook moves the wall clock with the ticks.
  PlatTimeHookSet(100, 86399500LL);  // 1970-01-01 23:59:59.500
  PlatTimeHookAdvance(700);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wDay, 2);
  EXPECT_EQ(st.wDayOfWeek, 5);
  EXPECT_EQ(st.wHour, 0);
  EXPECT_EQ(st.wMilliseconds, 200);
  EXPECT_EQ(GetTickCount(), 800u);
}

TEST_F(TimeHook, SystemTimeWithoutHookIsTheRealClock) {
  // Retried once in case the minute turns between the two readings.
  bool same = false;
  for (int attempt = 0; attempt < 2 && !same; ++attempt) {
    SYSTEMTIME st;
    GetSystemTime(&st);
    time_t now = time(nullptr);
    tm g{};
    gmtime_r(&now, &g);
    same = st.wYear == g.tm_year + 1900 && st.wMonth == g.tm_mon + 1 && st.wDay == g.tm_mday &&
           st.wDayOfWeek == g.tm_wday && st.wHour == g.tm_hour && st.wMinute == g.tm_min;
  }
  EXPECT_TRUE(same);
}

// ---- Heap ------------------------------------------------------------------------------

TEST(Heap, AllocZeroReallocFree) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);

  auto* z = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0) << i;
  std::memset(z, 0x5A, 4096);
  // Growing with HEAP_ZERO_MEMORY keeps the old bytes and zeroes the new ones.
  z = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, z, 100000));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0x5A) << i;
  for (int i = 4096; i < 100000; ++i) ASSERT_EQ(z[i], 0) << i;
  z = static_cast<unsigned char*>(HeapReAlloc(heap, 0, z, 10));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[9], 0x5A);
  EXPECT_TRUE(HeapFree(heap, 0, z));

  void* empty = HeapAlloc(heap, 0, 0);
  EXPECT_NE(empty, nullptr);  // zero bytes still give a freeable block
  void* other = HeapAlloc(heap, 0, 0);
  EXPECT_NE(other, empty);
  EXPECT_TRUE(HeapFree(heap, 0, empty));
  EXPECT_TRUE(HeapFree(heap, 0, other));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 10), nullptr);

  // A text handed across (the host frees it with HeapFree).
  char* text = static_cast<char*>(HeapAlloc(heap, 0, 6));
  ASSERT_NE(text, nullptr);
  std::memcpy(text, "hello", 6);
  EXPECT_STREQ(text, "hello");
  EXPECT_TRUE(HeapFree(heap, 0, text));

  EXPECT_FALSE(CloseHandle(heap));  // not a kernel object
}

// HEAP_ZERO_MEMORY zeroes from the size the block was asked for. The zeroing
// once began at the allocator's usable size, which runs past a request (10
// bytes in a 24-byte chunk) and stays there when a block shrinks in place, so
// stale bytes showed in the grown block.
TEST(Heap, GrowingWithZeroMemoryZeroesFromTheOldRequestedSize) {
  HANDLE heap = GetProcessHeap();
  struct Case {
    const char* what;
    SIZE_T first;   // allocated and filled with 0xAA
    SIZE_T shrink;  // 0: no shrink
    SIZE_T grow;
  } cases[] = {
      {"10 bytes grown to 200", 10, 0, 200},
      {"100 bytes shrunk to 10, grown to 100", 100, 10, 100},
      {"4000 bytes shrunk to 1, grown to 5000", 4000, 1, 5000},
      {"0 bytes grown to 64", 0, 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* p = static_cast<unsigned char*>(HeapAlloc(heap, 0, c.first));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAA, c.first);
    SIZE_T kept = c.first;
    if (c.shrink != 0) {
      p = static_cast<unsigned char*>(HeapReAlloc(heap, 0, p, c.shrink));
      ASSERT_NE(p, nullptr);
      kept = c.shrink;
    }
    p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, c.grow));
    ASSERT_NE(p, nullptr);
    for (SIZE_T i = 0; i < kept; ++i) ASSERT_EQ(p[i], 0xAA) << i;
    for (SIZE_T i = kept; i < c.grow; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_TRUE(HeapFree(heap, 0, p));
  }
  // A size no block can have fails and leaves the block as it was.
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, 0, 4));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x11, 4);
  SetLastError(0);
  EXPECT_EQ(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, SIZE_MAX), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(p[3], 0x11);
  EXPECT_EQ(HeapAlloc(heap, 0, SIZE_MAX), nullptr);
  EXPECT_TRUE(HeapFree(heap, 0, p));
}

// ---- Memory status ----------------------------------------------------------------

unsigned long long MeminfoKb(const char* key) {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long v = 0;
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':')
      v = std::strtoull(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return v;
}

TEST(MemoryStatus, ReadsMeminfoInBytes) {
  MEMORYSTATUSEX ms;
  std::memset(&ms, 0, sizeof(ms));
  ms.dwLength = sizeof(ms);
  ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
  const unsigned long long totalKb = MeminfoKb("MemTotal");
  ASSERT_GT(totalKb, 0u);
  EXPECT_EQ(ms.ullTotalPhys, totalKb * 1024);
  EXPECT_GT(ms.ullAvailPhys, 0u);
  EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
  // Available memory moves; it must be near what meminfo says right after.
  const unsigned long long availKb = MeminfoKb("MemAvailable");
  const unsigned long long availBytes = availKb * 1024;
  const unsigned long long slack = ms.ullTotalPhys / 10;
  EXPECT_LE(ms.ullAvailPhys, availBytes + slack);
  EXPECT_GE(ms.ullAvailPhys + slack, availBytes);
  EXPECT_LE(ms.dwMemoryLoad, 100u);
  EXPECT_GE(ms.ullTotalPageFile, ms.ullTotalPhys);
  EXPECT_GT(ms.ullTotalVirtual, 0u);
  EXPECT_LE(ms.ullAvailVirtual, ms.ullTotalVirtual);
  // The pool's trace shows kilobytes: bytes shifted right by 10.
  EXPECT_EQ(ms.ullTotalPhys >> 10, totalKb);
}

TEST(MemoryStatus, RefusesARecordWithoutItsLength) {
  MEMORYSTATUSEX ms;
  std::memset(&ms, 0, sizeof(ms));
  SetLastError(0);
  EXPECT_FALSE(GlobalMemoryStatusEx(&ms));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GlobalMemoryStatusEx(nullptr));
}

}  // namespace
