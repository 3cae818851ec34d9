/*
 * Debug text goes to whichever sink is installed at that moment and is dropped when there is none;
 * the last-error value is kept per thread. The sink is shared by the whole process, so each test
 * that installs one clears it again before comparing what arrived. The captured strings are locals
 * of the test, and a sink left installed would keep pointing at them after they are gone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

// Appends without a lock, so the concurrent test also relies on sink calls being serialised: two
// overlapping appends to one string would be a data race.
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

// Lines written from several threads while the sink is swapped arrive whole,
// each in exactly one sink, never interleaved.
TEST(DebugOutput, ConcurrentWritersAndSinkSwapsKeepLinesWhole) {
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  std::string a, b;
  PlatSetDebugSink(Capture, &a);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    bool toA = false;
    while (!stop) {
      // The first swap selects b, because a is already installed and toA starts false.
      PlatSetDebugSink(Capture, toA ? &a : &b);
      toA = !toA;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      // Writer 2 sends "#2 ", forty times 'c' and a newline: 43 characters before the newline,
      // with the letter naming the writer.
      const std::string line = "#" + std::to_string(w) + " " + std::string(40, 'a' + w) + "\n";
      for (int i = 0; i < kLines; ++i) OutputDebugStringA(line.c_str());
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  swapper.join();
  PlatSetDebugSink(nullptr, nullptr);

  int lines = 0;
  for (const std::string* s : {&a, &b}) {
    size_t pos = 0;
    while (pos < s->size()) {
      size_t end = s->find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      std::string line = s->substr(pos, end - pos);
      // Fatal on a wrong length, so that line[3] below exists.
      ASSERT_EQ(line.size(), 43u) << line;
      const char c = line[3];
      EXPECT_EQ(line, "#" + std::to_string(c - 'a') + " " + std::string(40, c));
      ++lines;
      pos = end + 1;
    }
  }
  EXPECT_EQ(lines, kWriters * kLines);
}

TEST(DebugOutput, StderrSinkWritesTheText) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(tmp), STDERR_FILENO), 0);
  PlatDebugToStderr();
  OutputDebugStringA("#12 to stderr \n");
  PlatSetDebugSink(nullptr, nullptr);
  OutputDebugStringA("not written\n");
  // Flushed while descriptor 2 still points at the temporary file; later, buffered text would land
  // on the real stderr.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(tmp);
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, tmp);
  std::fclose(tmp);
  EXPECT_EQ(std::string(buf, n), "#12 to stderr \n");
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Starts at 1, so the 0 expected below must come from the new thread's own read.
  DWORD seenByOther = 1;
  DWORD otherAfterSet = 0;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_TOO_MANY_POSTS);
    otherAfterSet = GetLastError();
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);  // a new thread starts clean
  EXPECT_EQ(otherAfterSet, static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A failing call on another thread does not touch ours.
  std::thread failing([] { CloseHandle(nullptr); });
  failing.join();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetLastError(), 0u);
}

}  // namespace
