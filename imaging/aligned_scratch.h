// 32-byte aligned scratch blocks for the length of one resize call.
#pragma once

#include <cstdint>

#include "imaging/resize.h"

// Blocks of n elements of 4, 2 or 1 bytes, aligned to 32 bytes and not
// cleared. Null when n < 1 (the heap is not asked) or when the heap has no
// room. Release with AlignedFree.
void* AlignedAllocU32(int32_t n);
void* AlignedAllocU16(int32_t n);
void* AlignedAllocU8(int32_t n);

// Releases a block of the three functions above; null is ignored.
void AlignedFree(void* p);

// kResizeNullPointer for a null p, kResizeBadSize for n < 1, else clears n
// bytes from p.
ResizeStatus ZeroBytes(void* p, int32_t n);

// The clearing loop of ZeroBytes: nothing when n <= 0. Returns p.
void* ZeroLoop(void* p, int32_t n);

// Test seam, per thread: the nth heap request from now on (1 = the next one)
// fails; 0 lets every request through. Also restarts the request count.
void AlignedAllocFailAt(int32_t nth);
// Heap requests made on this thread since the last AlignedAllocFailAt.
int32_t AlignedAllocRequests();
