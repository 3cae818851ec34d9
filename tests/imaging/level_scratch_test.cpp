// Zero fills and the level-3 allocator of the processor-specific builds.
#include "imaging/cpu/level_scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging/aligned_scratch.h"
#include "level_fixture.h"

namespace {

using LevelScratchTest = CLevelFixture<>;

constexpr uint8_t kGuard = 0xA5;
// Guard bytes kept on both sides of the filled range, so that a store running over either end is
// caught.
constexpr size_t kMargin = 64;

// The routines return either a status or the start pointer. Captureless lambdas convert to one
// plain function pointer type and check the return value on the way.
struct Filler {
  const char* name;
  void (*fill)(void* p, int32_t n);
};

const Filler kFillers[] = {
    {"ZeroBytes_Sse3", [](void* p, int32_t n) { EXPECT_EQ(ZeroBytes_Sse3(p, n), kResizeOk); }},
    {"ZeroBytes_Sse2", [](void* p, int32_t n) { EXPECT_EQ(ZeroBytes_Sse2(p, n), kResizeOk); }},
    {"ZeroBytes_Sse", [](void* p, int32_t n) { EXPECT_EQ(ZeroBytes_Sse(p, n), kResizeOk); }},
    {"ZeroLoop_Sse2", [](void* p, int32_t n) { EXPECT_EQ(ZeroLoop_Sse2(p, n), p); }},
    {"ZeroLoop_Sse2b", [](void* p, int32_t n) { EXPECT_EQ(ZeroLoop_Sse2b(p, n), p); }},
    {"ZeroLoop_Mmx", [](void* p, int32_t n) { EXPECT_EQ(ZeroLoop_Mmx(p, n), p); }},
    {"ZeroLoopLarge_Mmx", [](void* p, int32_t n) { EXPECT_EQ(ZeroLoopLarge_Mmx(p, n), p); }},
};

// Counts around every store width and both switches to streaming stores.
std::vector<int32_t> Counts() {
  std::vector<int32_t> v;
  for (int32_t n = 1; n <= 65; ++n) v.push_back(n);
  for (int32_t n : {127, 128, 129, kZeroStreamFrom8 - 1, kZeroStreamFrom8, kZeroStreamAbove16 + 16,
                    kZeroStreamAbove16 + 17})
    v.push_back(n);
  return v;
}

TEST_F(LevelScratchTest, ExactlyNBytesAtEveryStartOffset) {
  const std::vector<int32_t> counts = Counts();
  // The last count sizes the storage, so Counts() must end with its largest value. The extra 16
  // covers the start offsets 0 to 15.
  const size_t cap = static_cast<size_t>(counts.back()) + 16 + 2 * kMargin;
  std::vector<uint8_t> storage(cap + 32);
  // A 32-byte aligned base, so that offset k is k bytes past a 16-byte boundary.
  uint8_t* base = storage.data() + (32 - reinterpret_cast<uintptr_t>(storage.data()) % 32);
  for (const Filler& f : kFillers) {
    for (int32_t n : counts) {
      for (size_t offset = 0; offset < 16; ++offset) {
        const size_t used = static_cast<size_t>(n) + offset + 2 * kMargin;
        // The previous fill left zeros behind, which would hide bytes that this one misses.
        std::fill(base, base + used, kGuard);
        uint8_t* p = base + kMargin + offset;
        f.fill(p, n);
        size_t wrong = 0;
        // With n 3 and offset 5, p is base + 69: bytes 69 to 71 must be zero and the rest of the
        // 136 must keep the guard value. Mismatches are counted so that a failure gives one
        // message and not one per byte.
        for (size_t i = 0; i < used; ++i) {
          const bool inside = base + i >= p && base + i < p + n;
          wrong += base[i] != (inside ? 0 : kGuard);
        }
        ASSERT_EQ(wrong, 0u) << f.name << " n " << n << " offset " << offset;
      }
    }
  }
}

TEST_F(LevelScratchTest, NullBeforeCountAndNothingWritten) {
  struct Routine {
    const char* name;
    ResizeStatus (*zero)(void*, int32_t);
  };
  const Routine routines[] = {
      {"Sse3", ZeroBytes_Sse3}, {"Sse2", ZeroBytes_Sse2}, {"Sse", ZeroBytes_Sse}};
  for (const Routine& r : routines) {
    // A null pointer with a count of 0 is wrong in both ways; the pointer must be reported first.
    EXPECT_EQ(r.zero(nullptr, 0), kResizeNullPointer) << r.name;
    EXPECT_EQ(r.zero(nullptr, -5), kResizeNullPointer) << r.name;
    EXPECT_EQ(r.zero(nullptr, 16), kResizeNullPointer) << r.name;
    uint8_t buf[16];
    std::fill(buf, buf + 16, kGuard);
    EXPECT_EQ(r.zero(buf, 0), kResizeBadSize) << r.name;
    EXPECT_EQ(r.zero(buf, -5), kResizeBadSize) << r.name;
    // INT32_MIN has no positive counterpart in int32_t, so it catches a check that negates the
    // count.
    EXPECT_EQ(r.zero(buf, INT32_MIN), kResizeBadSize) << r.name;
    for (uint8_t v : buf) EXPECT_EQ(v, kGuard) << r.name;
  }
}

TEST_F(LevelScratchTest, AllocatorGivesAlignedBlocksAndAsksNothingForNoElements) {
  for (int32_t n : {0, -1, INT32_MIN}) {
    // Disarms the failure hook and restarts the request count, which the expected 0 below depends
    // on.
    AlignedAllocFailAt(0);
    EXPECT_EQ(AlignedAllocU32_Sse3(n), nullptr) << n;
    EXPECT_EQ(AlignedAllocRequests(), 0) << n;
  }
  // Three elements are 12 bytes, not a multiple of 32, yet the block must still start on a 32-byte
  // boundary.
  for (int32_t n : {1, 3, 8, 1000, 1 << 20}) {
    auto* p = static_cast<uint32_t*>(AlignedAllocU32_Sse3(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u) << n;
    p[0] = 1;
    p[n - 1] = 2;  // the whole block is usable
    AlignedFree(p);
  }
  // The failure hook reaches it: the engine's level-3 scratch can be failed.
  AlignedAllocFailAt(1);
  EXPECT_EQ(AlignedAllocU32_Sse3(4), nullptr);
  // The hook is shared state and has to be disarmed before other tests allocate.
  AlignedAllocFailAt(0);
}

}  // namespace
