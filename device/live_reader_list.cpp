#include "device/live_reader_list.h"

#include "device/live_reader.h"
#include "platform/kernel.h"

CLiveReaderList::CLiveReaderList(BYTE kind)
    : m_bKind(kind),
      m_dwTotal(0),
      m_pHead(nullptr),
      m_dwSlot0(0),
      m_pSlot(),
      m_hLock(CreateEventA(nullptr, FALSE, TRUE, nullptr)) {}

// Notice lists are emptied by their record holder first; the engine empties
// its session list itself, so the destructor only closes the lock.
CLiveReaderList::~CLiveReaderList() {
  if (m_hLock) CloseHandle(m_hLock);
}

void CLiveReaderList::Lock() { WaitForSingleObject(m_hLock, INFINITE); }

void CLiveReaderList::Unlock() { SetEvent(m_hLock); }

BOOL CLiveReaderList::Add(LiveReader* session) {
  if (session == nullptr) return 0;
  Lock();
  DWORD index = session->m_dwListIndex;
  DWORD slot = kMaxElements;
  if (m_dwTotal < kMaxElements && index <= kMaxElements) {
    if (index == 0) {
      for (DWORD s = 0; s < kMaxElements; ++s) {
        if (m_pSlot[s] == nullptr) {
          slot = s;
          break;
        }
      }
    } else if (m_pSlot[index - 1] == nullptr) {
      slot = index - 1;
    }
  }
  if (slot == kMaxElements) {
    Unlock();
    return 0;
  }
  LiveReader* head = Head();
  if (head == nullptr) {
    session->m_pPrev = nullptr;
    session->m_pNext = nullptr;
    m_pHead = session;
  } else {
    // Each new element follows the head; the head stays.
    session->m_pPrev = head;
    session->m_pNext = head->m_pNext;
    if (head->m_pNext != nullptr) head->m_pNext->m_pPrev = session;
    head->m_pNext = session;
  }
  session->m_dwListIndex = slot + 1;
  m_pSlot[slot] = session;
  ++m_dwTotal;
  Unlock();
  return 1;
}

BOOL CLiveReaderList::ReserveIndex(DWORD* pIndex) {
  if (pIndex == nullptr || *pIndex > kMaxElements) return 0;
  Lock();
  BOOL found = 0;
  for (DWORD s = 0; s < kMaxElements; ++s) {
    if (m_pSlot[s] == nullptr) {
      *pIndex = s + 1;
      found = 1;
      break;
    }
  }
  Unlock();
  return found;
}

BOOL CLiveReaderList::Remove(LiveReader* session) {
  if (session == nullptr) return 0;
  Lock();
  const DWORD index = session->m_dwListIndex;
  // Only the element its slot holds can be unlinked safely.
  if (index == 0 || index > kMaxElements || m_pSlot[index - 1] != session) {
    Unlock();
    return 0;
  }
  if (m_pHead == session) {
    m_pHead = session->m_pNext;
    if (session->m_pNext != nullptr) session->m_pNext->m_pPrev = nullptr;
  } else {
    if (session->m_pNext != nullptr) session->m_pNext->m_pPrev = session->m_pPrev;
    if (session->m_pPrev != nullptr) session->m_pPrev->m_pNext = session->m_pNext;
  }
  m_pSlot[index - 1] = nullptr;
  --m_dwTotal;
  Unlock();
  delete session;
  return 1;
}

BOOL CLiveReaderList::RemoveAll() {
  Lock();
  LiveReader* doomed[kMaxElements];
  DWORD count = 0;
  for (void*& slot : m_pSlot) {
    if (slot != nullptr) doomed[count++] = static_cast<LiveReader*>(slot);
    slot = nullptr;
  }
  m_pHead = nullptr;
  m_dwTotal = 0;
  Unlock();
  // Deleted outside the list's own lock: a session's teardown may read the list.
  for (DWORD i = 0; i < count; ++i) delete doomed[i];
  return 1;
}

LiveReader* CLiveReaderList::GetAt(DWORD index) {
  if (index == 0 || index > kMaxElements) return nullptr;
  Lock();
  auto* session = static_cast<LiveReader*>(m_pSlot[index - 1]);
  Unlock();
  return session;
}

BOOL CLiveReaderList::RemoveAllRecords() {
  Lock();
  for (void*& slot : m_pSlot) {
    delete static_cast<IPConflictRec*>(slot);
    slot = nullptr;
  }
  m_pHead = nullptr;
  m_dwTotal = 0;
  Unlock();
  return 1;
}
