#include "imaging/aligned_scratch.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

thread_local int32_t t_failAt = 0;
thread_local int32_t t_requests = 0;

void* AlignedAlloc(int32_t n, size_t elementSize) {
  if (n < 1) return nullptr;
  // The heap address is not stored beside the block: posix_memalign blocks go
  // straight back to free, so no pointer has to fit a 32-bit slot.
  if (static_cast<size_t>(n) > SIZE_MAX / elementSize) return nullptr;
  const size_t bytes = static_cast<size_t>(n) * elementSize;
  ++t_requests;
  if (t_failAt != 0 && t_requests == t_failAt) return nullptr;
  void* p = nullptr;
  if (posix_memalign(&p, 32, bytes) != 0) return nullptr;
  return p;
}

}  // namespace

void* AlignedAllocU32(int32_t n) { return AlignedAlloc(n, 4); }
void* AlignedAllocU16(int32_t n) { return AlignedAlloc(n, 2); }
void* AlignedAllocU8(int32_t n) { return AlignedAlloc(n, 1); }

void AlignedFree(void* p) { free(p); }

ResizeStatus ZeroBytes(void* p, int32_t n) {
  if (p == nullptr) return kResizeNullPointer;
  if (n < 1) return kResizeBadSize;
  ZeroLoop(p, n);
  return kResizeOk;
}

void* ZeroLoop(void* p, int32_t n) {
  if (n <= 0) return p;
  auto* d = static_cast<unsigned char*>(p);
  size_t left = static_cast<size_t>(n);
  while (left > 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
    *d++ = 0;
    --left;
  }
  const size_t blocks = left & ~static_cast<size_t>(31);
  memset(d, 0, blocks);  // whole 32-byte blocks of 32-bit words
  d += blocks;
  left -= blocks;
  while (left > 0) {
    *d++ = 0;
    --left;
  }
  return p;
}

void AlignedAllocFailAt(int32_t nth) {
  t_failAt = nth;
  t_requests = 0;
}

int32_t AlignedAllocRequests() { return t_requests; }
