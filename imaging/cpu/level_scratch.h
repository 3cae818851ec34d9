// Scratch helpers of the processor-specific builds: the level-3 allocator of
// 4-byte elements and one zero fill per level. They give what the generic
// AlignedAllocU32 and ZeroBytes give; only the width and kind of the stores
// differ.
#pragma once

#include <cstdint>

#include "imaging/resize.h"

// The shared allocator under the level-3 name: null for n < 1, else a
// 32-byte aligned block of n elements, released with AlignedFree.
void* AlignedAllocU32_Sse3(int32_t n);

// kResizeNullPointer for a null p (tested first), kResizeBadSize for n < 1,
// else the n bytes from p become 0.
ResizeStatus ZeroBytes_Sse3(void* p, int32_t n);
ResizeStatus ZeroBytes_Sse2(void* p, int32_t n);
ResizeStatus ZeroBytes_Sse(void* p, int32_t n);

// Store loops for n >= 1 bytes; each writes exactly those bytes and returns p.
// 16-byte stores, streaming when more than 524288 bytes follow the first
// 16-byte boundary.
void* ZeroLoop_Sse2(void* p, int32_t n);
void* ZeroLoop_Sse2b(void* p, int32_t n);
// 8-byte stores; the large loop streams them and ends with a store fence.
void* ZeroLoop_Mmx(void* p, int32_t n);
void* ZeroLoopLarge_Mmx(void* p, int32_t n);

// Where ZeroBytes_Sse switches to the streaming loop, and the remainder above
// which the 16-byte loop streams.
constexpr int32_t kZeroStreamFrom8 = 20480;
constexpr int32_t kZeroStreamAbove16 = 524288;
