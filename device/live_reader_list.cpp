#include "device/live_reader_list.h"

#include <cstring>
#include <new>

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

template <typename T>
void CLiveReaderList::LinkAfterHead(T* element, T* T::*prev, T* T::*next) {
  T* head = static_cast<T*>(m_pHead);
  if (head == nullptr) {
    element->*prev = nullptr;
    element->*next = nullptr;
    m_pHead = element;
    return;
  }
  // Each new element follows the head; the head stays.
  element->*prev = head;
  element->*next = head->*next;
  if (head->*next != nullptr) (head->*next)->*prev = element;
  head->*next = element;
}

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
  LinkAfterHead(session, &LiveReader::m_pPrev, &LiveReader::m_pNext);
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

BOOL CLiveReaderList::AddRecord(const IPConflictRec& record) {
  auto* copy = new (std::nothrow) IPConflictRec();
  if (copy == nullptr) return 0;
  copy->dwConflict = record.dwConflict;
  // The device's text fills its 64 bytes without a NUL at times: all of it
  // is kept, and the record's own NUL ends it.
  memcpy(copy->chText, record.chText, kConflictTextSize);
  copy->chText[kConflictTextSize] = '\0';
  Lock();
  DWORD slot = kMaxElements;
  if (m_dwTotal < kMaxElements) {
    // Records leave all at once, so the slots fill in arrival order.
    for (DWORD s = m_dwTotal; s < kMaxElements; ++s) {
      if (m_pSlot[s] == nullptr) {
        slot = s;
        break;
      }
    }
  }
  if (slot == kMaxElements) {
    Unlock();
    delete copy;
    return 0;
  }
  LinkAfterHead(copy, &IPConflictRec::pPrev, &IPConflictRec::pNext);
  m_pSlot[slot] = copy;
  ++m_dwTotal;
  Unlock();
  return 1;
}

BOOL CLiveReaderList::FindRecord(const char* text) {
  if (text == nullptr) return 0;
  Lock();
  BOOL found = 0;
  for (auto* r = static_cast<IPConflictRec*>(m_pHead); r != nullptr; r = r->pNext) {
    if (strncmp(r->chText, text, kConflictTextSize) == 0) {
      found = 1;
      break;
    }
  }
  Unlock();
  return found;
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
