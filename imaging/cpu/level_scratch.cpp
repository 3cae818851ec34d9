/*
 * Clears memory for the level builds with loops that differ in store width and in whether they
 * bypass the cache. The ZeroBytes entries check pointer and count in ZeroWith, then run the
 * 16-byte loop for _Sse2 and _Sse3, or an 8-byte loop chosen by size for _Sse. Longer blocks are
 * aligned first, cleared in bulk and finished with smaller stores. The loops do not check their
 * arguments: a negative count would become a huge size_t.
 */
#include "imaging/cpu/level_scratch.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "imaging/aligned_scratch.h"

namespace {

// Unaligned plain stores of 8 and 4 zero bytes.
inline void Store8(unsigned char* d) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_setzero_si128());
}
inline void Store4(unsigned char* d) {
  const uint32_t z = 0;
  memcpy(d, &z, 4);
}
inline void Stream8(unsigned char* d) { _mm_stream_si64(reinterpret_cast<long long*>(d), 0); }

// Fewer than 16 bytes: two overlapping stores of the widest size that fits.
void ZeroShort(unsigned char* d, size_t n) {
  // With n = 13 the stores cover bytes 0-7 and 5-12. At exactly 8 the second store alone covers
  // everything.
  if (n >= 8) {
    if (n > 8) Store8(d);
    Store8(d + n - 8);
  } else if (n >= 4) {
    if (n > 4) Store4(d);
    Store4(d + n - 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = 0;
  }
}

void* ZeroLoop16(void* p, int32_t count) {
  auto* d = static_cast<unsigned char*>(p);
  size_t n = static_cast<size_t>(count);
  if (n < 16) {
    ZeroShort(d, n);
    return p;
  }
  // These 16 bytes cover whatever the skip below passes over, which is why shorter blocks have
  // already returned.
  Store8(d);
  Store8(d + 8);
  // On to the first 16-byte boundary above the start; those bytes are done.
  const size_t skip = 16 - (reinterpret_cast<uintptr_t>(d) & 15);
  d += skip;
  n -= skip;
  const __m128i z = _mm_setzero_si128();
  // The count left after the skip is compared, not the original one.
  if (n > static_cast<size_t>(kZeroStreamAbove16)) {
    // Large clears bypass the cache instead of displacing it.
    for (; n >= 16; n -= 16, d += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(d), z);
    // Streaming stores are weakly ordered; the fence makes them visible before any later store.
    _mm_sfence();
  } else {
    for (; n >= 64; n -= 64, d += 64) {
      _mm_store_si128(reinterpret_cast<__m128i*>(d), z);
      _mm_store_si128(reinterpret_cast<__m128i*>(d + 16), z);
      _mm_store_si128(reinterpret_cast<__m128i*>(d + 32), z);
      _mm_store_si128(reinterpret_cast<__m128i*>(d + 48), z);
    }
  }
  // Runs at most three times after the 64-byte loop and not at all after streaming.
  for (; n >= 16; n -= 16, d += 16) _mm_store_si128(reinterpret_cast<__m128i*>(d), z);
  ZeroShort(d, n);
  return p;
}

// Steps of 32, 16 and 8 bytes with the given 8-byte store, then 4 and 1
// with plain ones.
template <void (*Store)(unsigned char*)>
void ZeroCascade(unsigned char* d, size_t n) {
  // Expects n below 64, so each step is needed at most once: 63 splits into 32, 16, 8, 4 and 3
  // single bytes.
  if (n >= 32) {
    for (int i = 0; i < 4; ++i) Store(d + 8 * i);
    d += 32;
    n -= 32;
  }
  if (n >= 16) {
    Store(d);
    Store(d + 8);
    d += 16;
    n -= 16;
  }
  if (n >= 8) {
    Store(d);
    d += 8;
    n -= 8;
  }
  if (n >= 4) {
    Store4(d);
    d += 4;
    n -= 4;
  }
  for (size_t i = 0; i < n; ++i) d[i] = 0;
}

// One plain 8-byte store at the start, then on from the next multiple of 8.
inline void AlignTo8(unsigned char** d, size_t* n) {
  // Needs at least 8 bytes. A start 5 past a multiple of 8 is stored in full but advances by only
  // 3, so the next stores overlap it.
  const size_t mis = reinterpret_cast<uintptr_t>(*d) & 7;
  if (mis == 0) return;
  Store8(*d);
  *d += 8 - mis;
  *n -= 8 - mis;
}

}  // namespace

// Forwards to the shared allocator, so its request count and forced failure apply here too.
void* AlignedAllocU32_Sse3(int32_t n) { return AlignedAllocU32(n); }

void* ZeroLoop_Sse2(void* p, int32_t n) { return ZeroLoop16(p, n); }
void* ZeroLoop_Sse2b(void* p, int32_t n) { return ZeroLoop16(p, n); }

void* ZeroLoop_Mmx(void* p, int32_t count) {
  auto* d = static_cast<unsigned char*>(p);
  size_t n = static_cast<size_t>(count);
  // Alignment can take n below 64 again; the bulk loop then does nothing and the cascade clears
  // the rest.
  if (n >= 64) {
    AlignTo8(&d, &n);
    for (; n >= 64; n -= 64, d += 64)
      for (int i = 0; i < 8; ++i) Store8(d + 8 * i);
  }
  ZeroCascade<Store8>(d, n);
  return p;
}

void* ZeroLoopLarge_Mmx(void* p, int32_t count) {
  auto* d = static_cast<unsigned char*>(p);
  size_t n = static_cast<size_t>(count);
  // Returns early because AlignTo8 may write 8 bytes at the start.
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) d[i] = 0;
    return p;
  }
  AlignTo8(&d, &n);
  for (; n >= 64; n -= 64, d += 64)
    for (int i = 0; i < 8; ++i) Stream8(d + 8 * i);
  ZeroCascade<Stream8>(d, n);
  _mm_sfence();
  return p;
}

namespace {

template <void* (*Loop)(void*, int32_t)>
ResizeStatus ZeroWith(void* p, int32_t n) {
  if (p == nullptr) return kResizeNullPointer;
  if (n < 1) return kResizeBadSize;
  Loop(p, n);
  return kResizeOk;
}

void* ZeroLoopBySize8(void* p, int32_t n) {
  // The limit is inclusive: a count equal to kZeroStreamFrom8 already streams.
  return n < kZeroStreamFrom8 ? ZeroLoop_Mmx(p, n) : ZeroLoopLarge_Mmx(p, n);
}

}  // namespace

ResizeStatus ZeroBytes_Sse3(void* p, int32_t n) { return ZeroWith<ZeroLoop_Sse2>(p, n); }
ResizeStatus ZeroBytes_Sse2(void* p, int32_t n) { return ZeroWith<ZeroLoop_Sse2b>(p, n); }
ResizeStatus ZeroBytes_Sse(void* p, int32_t n) { return ZeroWith<ZeroLoopBySize8>(p, n); }
