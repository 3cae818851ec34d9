// Pool of fixed-size blocks for frame payloads, in size classes.
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/win_types.h"

class CMemBlockList;

// Header in front of every block's data area; callers only see the data.
// The in-use mark lets a repeated release be recognised and ignored. Aligned
// so that the data behind it keeps the heap's 16-byte alignment.
struct alignas(16) MemBlockHeader {
  void* pData;                // this block's data area
  CMemBlockList* pList;       // owning list
  MemBlockHeader* pNextAll;   // next in the all-blocks list
  MemBlockHeader* pNextFree;  // next in the free list
  UINT_PTR bInUse;            // 1 while a caller holds the block
};

// All blocks of one size class.
class CMemBlockList {
 public:
  explicit CMemBlockList(DWORD blockSize) : m_dwBlockSize(blockSize) {}

  LONG m_nBlockCount = 0;  // every block ever made for the class
  DWORD m_dwBlockSize;
  MemBlockHeader* m_pAll = nullptr;
  MemBlockHeader* m_pFree = nullptr;
};

struct MemSizeClass {
  DWORD dwBlockSize;
  DWORD dwMaxBlocks;  // 0 = no limit
  CMemBlockList* pList;
  MemSizeClass* pNext;
};

class CMemPool {
 public:
  CMemPool();
  ~CMemPool();
  CMemPool(const CMemPool&) = delete;
  CMemPool& operator=(const CMemPool&) = delete;

  // Not locked: only while the pool is being configured. size is in KiB
  // unless sizeInBytes is nonzero. Returns the new class, or null when the
  // block size does not fit 32 bits or the class cannot be allocated.
  MemSizeClass* AddPool(DWORD count, DWORD size, DWORD maxBlocks, BYTE sizeInBytes);

  // A block of at least `bytes` from the smallest fitting class with a free
  // block; only the smallest fitting class grows. Null when nothing fits.
  BYTE* GetMemory(DWORD bytes, INT logNo);

  // Gives back a block of this pool; null, foreign and repeated releases are
  // ignored.
  void ReleaseMemory(void* data);

  // Block allocation; tests replace it to exhaust the heap on demand.
  using AllocFn = void* (*)(size_t bytes);
  void SetAllocator(AllocFn alloc) { m_pfnAlloc = alloc; }

 private:
  MemBlockHeader* NewBlock(CMemBlockList* list);

  MemSizeClass* m_pClasses = nullptr;
  std::mutex m_lock;
  DWORD m_bMemReported = 0;  // the memory-status line is printed once per pool
  AllocFn m_pfnAlloc;
};
