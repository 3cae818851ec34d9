/*
 * Copies 32-bit words: the entry rejects null pointers and counts below 1, then the loop goes
 * bytewise to a 4-byte aligned destination, moves the bulk with memcpy and finishes bytewise.
 */
#include <cstring>

#include "imaging/resize_internal.h"

ResizeStatus CopyWords32(const void* src, void* dst, int32_t count) {
  if (src == nullptr || dst == nullptr) return kResizeNullPointer;
  if (count < 1) return kResizeBadSize;
  CopyLoop(src, dst, static_cast<size_t>(count) * 4);
  return kResizeOk;
}

void* CopyLoop(const void* src, void* dst, size_t bytes) {
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  while (bytes > 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
    *d++ = *s++;
    --bytes;
  }
  // Rounds down to a multiple of 32: 75 bytes give 64 here and leave 11 for the last loop.
  const size_t blocks = bytes & ~static_cast<size_t>(31);
  memcpy(d, s, blocks);  // whole 32-byte blocks of eight words
  d += blocks;
  s += blocks;
  bytes -= blocks;
  while (bytes > 0) {
    *d++ = *s++;
    --bytes;
  }
  return dst;
}
