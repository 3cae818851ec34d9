// Locked list of up to 256 elements with a 1-based slot table: the engine's
// sessions, or the IP-conflict notices a session has passed on.
#pragma once

#include <atomic>

#include "platform/win_types.h"
#include "support/stopwatch.h"

class LiveReader;

constexpr DWORD kConflictTextSize = 64;  // the device's text, maybe without a NUL

// A notice element.
struct IPConflictRec {
  DWORD dwConflict;  // low byte: the session's conflict byte
  char chText[68];   // up to 64 bytes of text and a NUL
  Stopwatch sw;
  IPConflictRec* pPrev;
  IPConflictRec* pNext;
};

class CLiveReaderList {
 public:
  static constexpr DWORD kMaxElements = 256;

  explicit CLiveReaderList(BYTE kind);
  ~CLiveReaderList();
  CLiveReaderList(const CLiveReaderList&) = delete;
  CLiveReaderList& operator=(const CLiveReaderList&) = delete;

  // ---- Session elements ----
  // Links the session right after the head and stores it in the slot of its
  // index (index 0: the lowest free one, written back). 0 when the list is
  // full, the index is above 256 or its slot is taken.
  BOOL Add(LiveReader* session);
  // Writes the first free index into *pIndex; 0 when none is free or
  // *pIndex is outside 0..256.
  BOOL ReserveIndex(DWORD* pIndex);
  // Unlinks the session and deletes it; 0 when it is not the element held in
  // the slot of its index.
  BOOL Remove(LiveReader* session);
  // Deletes every session in the slot table; 1.
  BOOL RemoveAll();
  // The element with index 1..256, read under the list's own lock; null for
  // an empty slot or an index outside that range.
  LiveReader* GetAt(DWORD index);
  // Start of a walk that goes on through LiveReader::m_pNext; membership
  // changes only under the engine's list lock, which the walker holds.
  LiveReader* Head() const { return static_cast<LiveReader*>(m_pHead); }

  // ---- Notice elements ----
  // Links a copy of the record (its flag and the first 64 bytes of its
  // text, then a NUL) after the head, in the next slot; 0 when full.
  BOOL AddRecord(const IPConflictRec& record);
  // 1 when a record holds this text: the first 64 bytes, up to a NUL.
  BOOL FindRecord(const char* text);
  // Frees every notice record; 1.
  BOOL RemoveAllRecords();

  BYTE m_bKind;  // stored, not read
  // Changes under the list's own lock; read without it (the receive
  // thread's empty-list test).
  std::atomic<DWORD> m_dwTotal;
  void* m_pHead;
  DWORD m_dwSlot0;  // where slot 0 would be: index 0 never finds an element
  void* m_pSlot[kMaxElements];
  HANDLE m_hLock;  // auto-reset, created signalled

 private:
  void Lock();
  void Unlock();
  // Links the element right after the head (or as the head); prev and next
  // name its links.
  template <typename T>
  void LinkAfterHead(T* element, T* T::*prev, T* T::*next);
};
