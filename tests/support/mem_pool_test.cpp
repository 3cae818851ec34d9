/*
 * Checks CMemPool from the outside: which size class serves a request, which class grows when
 * blocks run out, what a release does, and what is traced when memory runs out. The tests build
 * their own pools with AddPool, take and return blocks, and compare pointers and m_nBlockCount
 * with expected values. ListOf ties a payload back to the class that served it. Failure tests swap
 * the allocator with SetAllocator, and its place relative to AddPool decides whether the up-front
 * blocks are affected too.
 */
#include "support/mem_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trace_capture.h"

namespace {

// The block header lies directly in front of the payload, so one header back from the payload
// gives the owning list. Pass only a non-null pointer that a pool handed out.
CMemBlockList* ListOf(void* data) { return (static_cast<MemBlockHeader*>(data) - 1)->pList; }

// The order of the fields matters, as the tables fill them by position: blocks made up front,
// payload bytes, then the block limit, where 0 means no limit. {1, 1024, 2} starts with one block
// and may grow to two.
struct ClassSpec {
  DWORD count;
  DWORD bytes;
  DWORD max;
};

TEST(CMemPool, ServesTheSmallestFittingClassAndGrowsOnlyThatOne) {
  struct Case {
    const char* name;
    std::vector<ClassSpec> classes;  // added in this order
    std::vector<DWORD> held;         // requests taken (and kept) first
    DWORD request;
    int servedBy;                   // index into classes; -1: null
    std::vector<LONG> blockCounts;  // per class, afterwards
  };
  // Free blocks are used first, from the smallest fitting class upwards; growth is tried only in
  // the smallest fitting class. With {1, 1024, 1} and {1, 8192, 0}, two requests of 100 take both
  // blocks, and the third gets null although the larger class has no limit.
  const Case cases[] = {
      {"exact fit", {{1, 1024, 0}, {1, 8192, 0}}, {}, 1024, 0, {1, 1}},
      {"one byte over", {{1, 1024, 0}, {1, 8192, 0}}, {}, 1025, 1, {1, 1}},
      {"zero bytes", {{1, 1024, 0}, {1, 8192, 0}}, {}, 0, 0, {1, 1}},
      {"small class taken, larger serves", {{1, 1024, 0}, {1, 8192, 0}}, {100}, 100, 1, {1, 1}},
      {"all taken, smallest grows", {{1, 1024, 2}, {1, 8192, 0}}, {100, 100}, 100, 0, {2, 1}},
      {"all taken, no limit grows", {{1, 1024, 0}, {1, 8192, 0}}, {100, 100}, 100, 0, {2, 1}},
      {"smallest at maximum, larger unlimited stays",
       {{1, 1024, 1}, {1, 8192, 0}},
       {100, 100},
       100,
       -1,
       {1, 1}},
      {"only the larger fits and grows", {{1, 1024, 0}, {1, 8192, 3}}, {5000}, 5000, 1, {1, 2}},
      {"larger than every class", {{1, 1024, 0}, {1, 8192, 0}}, {}, 8193, -1, {1, 1}},
      {"equal sizes: later class first", {{1, 1024, 0}, {1, 1024, 0}}, {}, 10, 1, {1, 1}},
      {"added out of order", {{1, 8192, 0}, {1, 1024, 0}}, {}, 10, 1, {1, 1}},
      {"no class", {}, {}, 10, -1, {}},
  };
  for (const Case& c : cases) {
    CMemPool pool;
    std::vector<MemSizeClass*> classes;
    for (const ClassSpec& s : c.classes)
      classes.push_back(pool.AddPool(s.count, s.bytes, s.max, 1));
    // These blocks are kept on purpose, so the request under test meets classes that are already
    // used up.
    for (DWORD n : c.held) ASSERT_NE(pool.GetMemory(n, 0), nullptr) << c.name;
    BYTE* p = pool.GetMemory(c.request, 0);
    if (c.servedBy < 0) {
      EXPECT_EQ(p, nullptr) << c.name;
    } else {
      // Must stop here on null, because ListOf reads the memory in front of the pointer.
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(ListOf(p), classes[c.servedBy]->pList) << c.name;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.name << ": payload misaligned";
      memset(p, 0x5A, classes[c.servedBy]->dwBlockSize);  // the whole block is usable
    }
    // Looks at all classes, also when null was expected, so that growth in the wrong class shows
    // up.
    for (size_t i = 0; i < classes.size(); ++i)
      EXPECT_EQ(classes[i]->pList->m_nBlockCount, c.blockCounts[i]) << c.name << " class " << i;
  }
}

TEST(CMemPool, SizeIsKilobytesUnlessBytesAreNamed) {
  CMemPool pool;
  // The fourth argument picks the unit: with 0 the size 2 becomes 2 * 1024 = 2048 bytes, with 1 it
  // stays 2.
  EXPECT_EQ(pool.AddPool(1, 2, 0, 0)->dwBlockSize, 2048u);
  EXPECT_EQ(pool.AddPool(1, 2, 0, 1)->dwBlockSize, 2u);
  // 4 GiB in kilobytes does not fit the 32-bit block size.
  EXPECT_EQ(pool.AddPool(1, 4u * 1024 * 1024, 0, 0), nullptr);
}

TEST(CMemPool, ReleasedBlockIsTheNextHandedOut) {
  CMemPool pool;
  pool.AddPool(3, 1, 0, 0);
  BYTE* a = pool.GetMemory(10, 0);
  BYTE* b = pool.GetMemory(10, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  pool.ReleaseMemory(a);
  pool.ReleaseMemory(b);
  // Free blocks act as a stack: after releasing a and then b, b comes out first, and the third,
  // unused block stays below both.
  EXPECT_EQ(pool.GetMemory(10, 0), b);
  EXPECT_EQ(pool.GetMemory(10, 0), a);
}

TEST(CMemPool, NullDoubleAndForeignReleasesAreIgnored) {
  TraceCapture capture;
  CMemPool pool;
  MemSizeClass* cls = pool.AddPool(1, 1, 1, 0);
  pool.ReleaseMemory(nullptr);
  BYTE* p = pool.GetMemory(100, 0);
  ASSERT_NE(p, nullptr);
  pool.ReleaseMemory(p);
  EXPECT_EQ(capture.Count(), 0);
  pool.ReleaseMemory(p);  // before: linked twice, so two callers got the block
  // The dot does not match a newline and regex_match needs the whole text, so this accepts exactly
  // one traced line.
  EXPECT_TRUE(std::regex_match(capture.Text(), std::regex(R"(\?\?#\d+ CMemPool: .* \n)")))
      << capture.Text();
  EXPECT_EQ(pool.GetMemory(100, 0), p);
  // The class is limited to one block, so null here proves the second release did not link it
  // again.
  EXPECT_EQ(pool.GetMemory(100, 0), nullptr);

  CMemPool other;
  other.AddPool(1, 1, 1, 0);
  BYTE* q = other.GetMemory(100, 0);
  ASSERT_NE(q, nullptr);
  pool.ReleaseMemory(q);  // not this pool's block
  // The only block of this pool is still out, so a non-null result would mean q had been taken
  // into the wrong list.
  EXPECT_EQ(pool.GetMemory(100, 0), nullptr);
  EXPECT_EQ(cls->pList->m_nBlockCount, 1);
  other.ReleaseMemory(q);
  EXPECT_EQ(other.GetMemory(100, 0), q);
}

TEST(CMemPool, ThreadsNeverShareABlockNorPassAMaximum) {
  constexpr DWORD kMax = 8;
  CMemPool pool;
  MemSizeClass* small = pool.AddPool(2, 1024, kMax, 1);
  MemSizeClass* large = pool.AddPool(2, 8192, kMax, 1);
  std::mutex heldLock;
  std::set<BYTE*> held;
  std::atomic<int> shared{0};
  std::atomic<int> served{0};
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<BYTE*> mine;
    for (int i = 0; i < 20000; ++i) {
      // Up to 5 blocks per thread: 20 wanted, 16 allowed, so some requests fail.
      if (mine.size() < 5 && (rng() & 1)) {
        DWORD n = 1 + rng() % 8192;
        BYTE* p = pool.GetMemory(n, 0);
        if (p == nullptr) continue;
        ++served;
        {
          std::lock_guard<std::mutex> guard(heldLock);
          // insert reports false when the pointer is already in the set, that is, while another
          // holder still has the block.
          if (!held.insert(p).second) ++shared;
        }
        memset(p, static_cast<int>(seed), n);
        mine.push_back(p);
      } else if (!mine.empty()) {
        size_t k = rng() % mine.size();
        BYTE* p = mine[k];
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
        {
          // Must come before ReleaseMemory: once released, the block may go to another thread at
          // once, whose insert would then count as sharing.
          std::lock_guard<std::mutex> guard(heldLock);
          held.erase(p);
        }
        pool.ReleaseMemory(p);
      }
    }
    for (BYTE* p : mine) {
      {
        std::lock_guard<std::mutex> guard(heldLock);
        held.erase(p);
      }
      pool.ReleaseMemory(p);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t <= 4; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_LE(small->pList->m_nBlockCount, static_cast<LONG>(kMax));
  EXPECT_LE(large->pList->m_nBlockCount, static_cast<LONG>(kMax));
  // Everything came back: the pool can hand out every block once more.
  std::set<BYTE*> again;
  // One-byte requests empty both classes but grow only the small one. Reaching 16 therefore also
  // relies on the threads having driven the large class to its 8 blocks.
  for (BYTE* p; (p = pool.GetMemory(1, 0)) != nullptr;) again.insert(p);
  EXPECT_EQ(again.size(), static_cast<size_t>(kMax * 2));
}

std::atomic<int> g_allocCalls{0};
void* FailingAlloc(size_t) { return nullptr; }
// Calls 0 and 2 get memory, calls 1 and 3 get null, counted from the last reset of g_allocCalls.
void* EverySecondFails(size_t n) { return (g_allocCalls++ % 2 == 1) ? nullptr : malloc(n); }

TEST(CMemPool, OutOfMemoryTracesWithTheMemoryStatusOncePerPool) {
  TraceCapture capture;
  CMemPool pool;
  pool.AddPool(1, 1, 0, 0);
  // Set after AddPool, so the up-front block exists and only growth fails.
  pool.SetAllocator(FailingAlloc);
  ASSERT_NE(pool.GetMemory(100, 7), nullptr);  // the block made up front
  EXPECT_EQ(pool.GetMemory(100, 7), nullptr);
  EXPECT_EQ(pool.GetMemory(200, 7), nullptr);
  EXPECT_EQ(pool.GetMemory(5000, 7), nullptr);  // larger than every class: no message
  const std::string text = capture.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\\?\\?\\?\\?#\\d+ CMemPool\\(LOG7\\): GetMemory\\(100\\): Malloc Fail\\. \\n"
                 "\\?\\?\\?\\?#\\d+ CMemPool\\(LOG7\\): call GlobalMemoryStatusEx: "
                 "freeRAM=(\\d+) Kbytes\\. \\n"
                 "\\?\\?\\?\\?#\\d+ CMemPool\\(LOG7\\): GetMemory\\(200\\): Malloc Fail\\. \\n")))
      << text;
  EXPECT_GT(std::stoll(m[1].str()), 0);

  // A second pool reports the memory status again, once.
  capture.Clear();
  CMemPool second;
  // With no block up front, the very first request has to allocate and fails.
  second.AddPool(0, 1, 0, 0);
  second.SetAllocator(FailingAlloc);
  EXPECT_EQ(second.GetMemory(1, 2), nullptr);
  EXPECT_EQ(second.GetMemory(1, 2), nullptr);
  const std::string secondText = capture.Text();
  EXPECT_NE(secondText.find("call GlobalMemoryStatusEx"), std::string::npos) << secondText;
  EXPECT_EQ(secondText.find("call GlobalMemoryStatusEx"),
            secondText.rfind("call GlobalMemoryStatusEx"));
}

TEST(CMemPool, FailedUpFrontAllocationsLeaveFewerBlocks) {
  CMemPool pool;
  g_allocCalls = 0;
  pool.SetAllocator(EverySecondFails);
  MemSizeClass* cls = pool.AddPool(4, 1, 0, 0);
  ASSERT_NE(cls, nullptr);
  // Of four allocations, numbers 0 and 2 succeed, and the count covers just those two.
  EXPECT_EQ(cls->pList->m_nBlockCount, 2);
  pool.SetAllocator(FailingAlloc);
  EXPECT_NE(pool.GetMemory(1, 0), nullptr);
  EXPECT_NE(pool.GetMemory(1, 0), nullptr);
  EXPECT_EQ(pool.GetMemory(1, 0), nullptr);
}

}  // namespace
