/*
 * Hands out fixed-size memory blocks and takes them back for reuse. Size classes form a list in
 * ascending block size, and each class keeps all its blocks in one chain and the free ones in
 * another. AddPool builds the classes without the lock, so it must finish before other threads use
 * the pool; GetMemory and ReleaseMemory then move blocks in and out of the free chains under
 * m_lock. Blocks return to the heap only when the pool is destroyed.
 */
#include "support/mem_pool.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/kernel.h"
#include "support/trace.h"

CMemPool::CMemPool() : m_pfnAlloc(malloc) {}

// Walks the chain of all blocks, which includes those callers still hold, so no block may be used
// after the pool is gone. Blocks go to free, so a replacement allocator must return memory that
// free accepts.
CMemPool::~CMemPool() {
  MemSizeClass* c = m_pClasses;
  while (c != nullptr) {
    MemBlockHeader* b = c->pList->m_pAll;
    while (b != nullptr) {
      MemBlockHeader* next = b->pNextAll;
      free(b);
      b = next;
    }
    delete c->pList;
    MemSizeClass* next = c->pNext;
    delete c;
    c = next;
  }
}

// Links the block into the chain of all blocks but not into the free chain; the caller either does
// that or hands the block out. Changes the list without locking, so the caller holds m_lock or is
// still configuring.
MemBlockHeader* CMemPool::NewBlock(CMemBlockList* list) {
  void* raw = m_pfnAlloc(sizeof(MemBlockHeader) + list->m_dwBlockSize);
  if (raw == nullptr) return nullptr;
  MemBlockHeader* b = static_cast<MemBlockHeader*>(raw);
  // The data begins right behind the header, which is how ReleaseMemory finds its way back.
  b->pData = b + 1;
  b->pList = list;
  b->pNextAll = list->m_pAll;
  b->pNextFree = nullptr;
  b->bInUse = 0;
  list->m_pAll = b;
  ++list->m_nBlockCount;
  return b;
}

MemSizeClass* CMemPool::AddPool(DWORD count, DWORD size, DWORD maxBlocks, BYTE sizeInBytes) {
  // Widened before multiplying: 4194304 KiB is exactly 2^32 bytes, which would wrap to 0 in 32
  // bits and is refused below.
  uint64_t blockSize = sizeInBytes != 0 ? size : static_cast<uint64_t>(size) * 1024u;
  if (blockSize > UINT32_MAX) return nullptr;  // a wrapped size would hand out short blocks
  CMemBlockList* list = new (std::nothrow) CMemBlockList(static_cast<DWORD>(blockSize));
  MemSizeClass* cls =
      new (std::nothrow) MemSizeClass{static_cast<DWORD>(blockSize), maxBlocks, list, nullptr};
  if (list == nullptr || cls == nullptr) {
    delete list;
    delete cls;
    return nullptr;
  }
  // These blocks count towards maxBlocks, but the limit is not applied here; it only stops later
  // growth.
  for (DWORD i = 0; i < count; ++i) {
    MemBlockHeader* b = NewBlock(list);  // a failed allocation leaves the class smaller
    if (b != nullptr) {
      b->pNextFree = list->m_pFree;
      list->m_pFree = b;
    }
  }
  // In front of the first class of greater or equal size: a later class of the
  // same size is served first.
  MemSizeClass** link = &m_pClasses;
  while (*link != nullptr && (*link)->dwBlockSize < cls->dwBlockSize) link = &(*link)->pNext;
  cls->pNext = *link;
  *link = cls;
  return cls;
}

BYTE* CMemPool::GetMemory(DWORD bytes, INT logNo) {
  std::lock_guard<std::mutex> guard(m_lock);
  MemSizeClass* fitting = nullptr;
  MemBlockHeader* block = nullptr;
  for (MemSizeClass* c = m_pClasses; c != nullptr; c = c->pNext) {
    if (c->dwBlockSize < bytes) continue;
    // The list ascends, so the first class that is large enough is also the smallest.
    if (fitting == nullptr) fitting = c;
    CMemBlockList* list = c->pList;
    // A free block of a larger class is preferred to growing the smaller one. With classes of 1024
    // and 4096 bytes, a request for 1000 takes a free 4096 block if the 1024 class has none; only
    // when both are empty does the 1024 class grow.
    if (list->m_pFree != nullptr) {
      block = list->m_pFree;
      list->m_pFree = block->pNextFree;
      break;
    }
  }
  if (block == nullptr && fitting != nullptr) {
    CMemBlockList* list = fitting->pList;
    // Blocks are not removed from a class, so the count covers free and used ones alike.
    if (fitting->dwMaxBlocks == 0 ||
        static_cast<DWORD>(list->m_nBlockCount) < fitting->dwMaxBlocks) {
      block = NewBlock(list);
      if (block == nullptr) {
        TracePrintf("????#%d CMemPool(LOG%d): GetMemory(%d): Malloc Fail. \n", __LINE__, logNo,
                    static_cast<int>(bytes));
        if (m_bMemReported == 0) {
          m_bMemReported = 1;
          MEMORYSTATUSEX status{};
          status.dwLength = sizeof status;
          GlobalMemoryStatusEx(&status);
          TracePrintf("????#%d CMemPool(LOG%d): call GlobalMemoryStatusEx: freeRAM=%lld Kbytes. \n",
                      __LINE__, logNo, static_cast<long long>(status.ullAvailPhys >> 10));
        }
      }
    }
  }
  // Reached when no class is large enough, when the class is at its limit, or after a failed
  // allocation; only the last leaves a trace line.
  if (block == nullptr) return nullptr;
  block->pNextFree = nullptr;
  block->bInUse = 1;
  return static_cast<BYTE*>(block->pData);
}

void CMemPool::ReleaseMemory(void* data) {
  if (data == nullptr) return;
  // Steps back over one header, so data must be the exact pointer GetMemory returned.
  MemBlockHeader* block = static_cast<MemBlockHeader*>(data) - 1;
  std::lock_guard<std::mutex> guard(m_lock);
  for (MemSizeClass* c = m_pClasses; c != nullptr; c = c->pNext) {
    CMemBlockList* list = c->pList;
    // The block is accepted only if its list belongs to one of this pool's classes.
    if (list != block->pList) continue;
    if (block->pData != data) return;
    // Linking a block twice would hand it to two callers.
    if (block->bInUse == 0) {
      TracePrintf("??#%d CMemPool: ReleaseMemory(0x%x): block is not in use. \n", __LINE__,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
      return;
    }
    block->bInUse = 0;
    // Pushed to the front, so the block released last is the next one handed out from this class.
    block->pNextFree = list->m_pFree;
    list->m_pFree = block;
    return;
  }
}
