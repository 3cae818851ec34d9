#include "imaging/aligned_scratch.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "imaging/resize_kernels.h"

namespace {

class AlignedScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { AlignedAllocFailAt(0); }
  void TearDown() override { AlignedAllocFailAt(0); }
};

using AllocFn = void* (*)(int32_t);
struct Allocator {
  const char* name;
  AllocFn fn;
  size_t elementSize;
};
const Allocator kAllocators[] = {
    {"U32", AlignedAllocU32, 4}, {"U16", AlignedAllocU16, 2}, {"U8", AlignedAllocU8, 1}};

TEST_F(AlignedScratchTest, CountsBelowOneGiveNullWithoutAskingTheHeap) {
  for (const Allocator& a : kAllocators) {
    for (int32_t n : {0, -5, INT_MIN}) {
      AlignedAllocFailAt(0);
      EXPECT_EQ(a.fn(n), nullptr) << a.name << " " << n;
      EXPECT_EQ(AlignedAllocRequests(), 0) << a.name << " " << n;
    }
  }
}

TEST_F(AlignedScratchTest, BlocksAreAlignedAndHoldTheirBytes) {
  for (const Allocator& a : kAllocators) {
    for (int32_t n : {1, 7, 1000}) {
      auto* p = static_cast<unsigned char*>(a.fn(n));
      ASSERT_NE(p, nullptr) << a.name << " " << n;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u) << a.name << " " << n;
      // Every byte of n elements is writable (ASan reports otherwise).
      memset(p, 0xA5, n * a.elementSize);
      EXPECT_EQ(p[n * a.elementSize - 1], 0xA5);
      AlignedFree(p);
    }
  }
}

// Releasing null is no heap request and leaves live blocks and the request
// count alone.
TEST_F(AlignedScratchTest, FreeingNullDoesNothing) {
  AlignedAllocFailAt(0);
  auto* live = static_cast<unsigned char*>(AlignedAllocU8(16));
  ASSERT_NE(live, nullptr);
  memset(live, 0x5A, 16);
  AlignedFree(nullptr);
  EXPECT_EQ(AlignedAllocRequests(), 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(live[i], 0x5A) << i;
  AlignedFree(live);
  EXPECT_EQ(AlignedAllocRequests(), 1);
}

TEST_F(AlignedScratchTest, FailureHookFailsOnlyTheNthRequest) {
  AlignedAllocFailAt(2);
  void* a = AlignedAllocU8(4);
  void* b = AlignedAllocU16(4);
  void* c = AlignedAllocU32(4);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(AlignedAllocRequests(), 3);
  AlignedFree(a);
  AlignedFree(c);
}

TEST_F(AlignedScratchTest, ZeroBytesChecksBeforeWriting) {
  unsigned char buf[8];
  memset(buf, 0x77, sizeof buf);
  EXPECT_EQ(ZeroBytes(nullptr, 0), kResizeNullPointer);
  EXPECT_EQ(ZeroBytes(nullptr, 5), kResizeNullPointer);
  EXPECT_EQ(ZeroBytes(buf, 0), kResizeBadSize);
  EXPECT_EQ(ZeroBytes(buf, -5), kResizeBadSize);
  for (unsigned char v : buf) EXPECT_EQ(v, 0x77);
}

// Clears exactly the asked bytes, whatever the start's alignment, with the
// bytes on both sides left alone.
TEST_F(AlignedScratchTest, ZeroBytesClearsExactlyTheRange) {
  struct Case {
    size_t misalign;  // bytes past a 4-byte boundary
    int32_t n;
  };
  const Case cases[] = {{1, 37}, {0, 1}, {3, 2}, {2, 31}, {0, 32}, {1, 64}, {3, 100}, {0, 4097}};
  for (const Case& c : cases) {
    std::vector<unsigned char> buf(c.n + 64, 0xEE);
    unsigned char* base = buf.data() + 16;
    base += (4 - reinterpret_cast<uintptr_t>(base) % 4) % 4 + c.misalign;
    EXPECT_EQ(ZeroBytes(base, c.n), kResizeOk);
    for (size_t i = 0; i < buf.size(); ++i) {
      const bool inside = buf.data() + i >= base && buf.data() + i < base + c.n;
      ASSERT_EQ(buf[i], inside ? 0 : 0xEE)
          << "misalign " << c.misalign << " n " << c.n << " i " << i;
    }
  }
  unsigned char one = 9;
  EXPECT_EQ(ZeroLoop(&one, 0), &one);
  EXPECT_EQ(one, 9);
}

TEST_F(AlignedScratchTest, CopyWordsChecksBeforeCopying) {
  uint32_t src[4] = {1, 2, 3, 4};
  uint32_t dst[4] = {9, 9, 9, 9};
  EXPECT_EQ(CopyWords32(nullptr, dst, 4), kResizeNullPointer);
  EXPECT_EQ(CopyWords32(src, nullptr, 4), kResizeNullPointer);
  EXPECT_EQ(CopyWords32(nullptr, nullptr, 0), kResizeNullPointer);
  EXPECT_EQ(CopyWords32(src, dst, 0), kResizeBadSize);
  EXPECT_EQ(CopyWords32(src, dst, -1), kResizeBadSize);
  for (uint32_t v : dst) EXPECT_EQ(v, 9u);
}

TEST_F(AlignedScratchTest, CopyWordsEqualsMemcpyAtAnyDestinationAlignment) {
  for (int32_t count : {1, 7, 8, 9, 33}) {
    for (size_t misalign = 0; misalign < 4; ++misalign) {
      std::vector<unsigned char> src(count * 4), dst(count * 4 + 16, 0xEE), want;
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
      unsigned char* d = dst.data() + 4;
      d += (4 - reinterpret_cast<uintptr_t>(d) % 4) % 4 + misalign;
      want = dst;
      memcpy(want.data() + (d - dst.data()), src.data(), src.size());
      EXPECT_EQ(CopyWords32(src.data(), d, count), kResizeOk);
      EXPECT_EQ(dst, want) << count << " " << misalign;
    }
  }
}

}  // namespace
