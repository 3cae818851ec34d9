// Kernel objects, time, heap and debug output over POSIX threads and clocks.
#include "platform/kernel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

thread_local DWORD t_lastError = 0;

std::mutex g_sinkLock;
PlatDebugSink g_sink = nullptr;
void* g_sinkContext = nullptr;

void StderrSink(const char* text, void*) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// ---- Kernel objects ----------------------------------------------------------------
// Every object state, the handle table and the waiter lists are guarded by one
// process-wide lock, which makes wait-all atomic and rules out lost wake-ups:
// a waiter checks and registers under the same lock a signaller takes.
std::mutex g_lock;

// One blocked wait; it sleeps on its own condition so that a signal wakes
// only the waits that involve the signalled object.
struct Waiter {
  std::condition_variable cv;
};

enum class Kind { kEvent, kSemaphore, kThread };

struct KObject {
  explicit KObject(Kind k) : kind(k) {}
  virtual ~KObject() = default;
  virtual bool Signalled() const = 0;
  // Takes what a satisfied wait takes: an auto-reset event's state, one
  // semaphore unit; nothing for manual events and threads.
  virtual void Acquire() = 0;

  void WakeWaiters() {
    for (Waiter* w : waiters) w->cv.notify_one();
  }

  const Kind kind;
  std::vector<Waiter*> waiters;
};

struct EventObj final : KObject {
  EventObj(bool manual_, bool state_) : KObject(Kind::kEvent), manual(manual_), state(state_) {}
  bool Signalled() const override { return state; }
  void Acquire() override {
    if (!manual) state = false;
  }
  const bool manual;
  bool state;
};

struct SemaphoreObj final : KObject {
  SemaphoreObj(LONG count_, LONG max_) : KObject(Kind::kSemaphore), count(count_), max(max_) {}
  bool Signalled() const override { return count > 0; }
  void Acquire() override { --count; }
  LONG count;
  const LONG max;
};

struct ThreadObj final : KObject {
  ThreadObj() : KObject(Kind::kThread) {}
  bool Signalled() const override { return done; }
  void Acquire() override {}
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID param = nullptr;
  size_t stackSize = 0;
  DWORD id = 0;
  DWORD exitCode = STILL_ACTIVE;
  bool suspended = false;
  bool done = false;
};

// Handle layout: (generation << kIndexBits) | (slot index + 1). The top bit is
// never set, so a handle is never 0, never all-ones, and never one of the
// pseudo handles (-2 for the current thread).
constexpr unsigned kPtrBits = sizeof(uintptr_t) * 8;
constexpr unsigned kIndexBits = kPtrBits == 64 ? 32 : 20;
constexpr uintptr_t kIndexMask = (uintptr_t(1) << kIndexBits) - 1;
constexpr uintptr_t kGenMask = (uintptr_t(1) << (kPtrBits - kIndexBits - 1)) - 1;
// The last index value is left unused so index + 1 always fits.
constexpr size_t kMaxSlots = kIndexMask - 1;

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

struct Slot {
  std::shared_ptr<KObject> obj;
  uintptr_t gen = 1;
};

// Never destroyed: detached threads may still close handles during exit.
struct Table {
  std::vector<Slot> slots;
  std::vector<size_t> freeSlots;
};
Table& Tab() {
  static Table* table = new Table();
  return *table;
}

// Caller holds g_lock.
HANDLE InsertLocked(std::shared_ptr<KObject> obj) {
  std::vector<Slot>& slots = Tab().slots;
  std::vector<size_t>& freeSlots = Tab().freeSlots;
  size_t index;
  if (!freeSlots.empty()) {
    index = freeSlots.back();
    freeSlots.pop_back();
  } else {
    if (slots.size() >= kMaxSlots) return nullptr;
    slots.emplace_back();
    index = slots.size() - 1;
  }
  Slot& slot = slots[index];
  slot.obj = std::move(obj);
  uintptr_t value = (slot.gen << kIndexBits) | (static_cast<uintptr_t>(index) + 1);
  return reinterpret_cast<HANDLE>(value);
}

HANDLE Insert(std::shared_ptr<KObject> obj) {
  HANDLE h;
  try {
    std::lock_guard<std::mutex> lock(g_lock);
    h = InsertLocked(std::move(obj));
  } catch (const std::bad_alloc&) {
    h = nullptr;
  }
  if (h == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    SetLastError(ERROR_SUCCESS);
  }
  return h;
}

// Caller holds g_lock. Null for a closed, stale or foreign handle.
KObject* LookupLocked(HANDLE h) {
  uintptr_t value = reinterpret_cast<uintptr_t>(h);
  uintptr_t low = value & kIndexMask;
  if (low == 0) return nullptr;
  size_t index = low - 1;
  uintptr_t gen = value >> kIndexBits;
  const std::vector<Slot>& slots = Tab().slots;
  if (index >= slots.size()) return nullptr;
  const Slot& slot = slots[index];
  if (slot.gen != gen || !slot.obj) return nullptr;
  return slot.obj.get();
}

template <typename T>
T* LookupKindLocked(HANDLE h, Kind kind) {
  KObject* obj = LookupLocked(h);
  if (obj == nullptr || obj->kind != kind) return nullptr;
  return static_cast<T*>(obj);
}

std::shared_ptr<KObject> SharedLocked(HANDLE h) {
  if (LookupLocked(h) == nullptr) return nullptr;
  uintptr_t value = reinterpret_cast<uintptr_t>(h);
  return Tab().slots[(value & kIndexMask) - 1].obj;
}

// What the pseudo handles stand for in a wait: the calling thread and its
// process are running while they wait, so neither ever signals and a wait on
// it times out, as on Windows.
struct RunningObj final : KObject {
  RunningObj() : KObject(Kind::kThread) {}
  bool Signalled() const override { return false; }
  void Acquire() override {}
};

// Caller holds g_lock. The object a wait uses for h; null as SharedLocked.
std::shared_ptr<KObject> WaitableLocked(HANDLE h) {
  // Never destroyed, like the table: a detached thread may wait at exit. The
  // shared pointers own nothing.
  static RunningObj* const thread = new (std::nothrow) RunningObj();
  static RunningObj* const process = new (std::nothrow) RunningObj();
  if (h == kCurrentThread) return std::shared_ptr<KObject>(std::shared_ptr<KObject>(), thread);
  if (h == kCurrentProcess) return std::shared_ptr<KObject>(std::shared_ptr<KObject>(), process);
  return SharedLocked(h);
}

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadObj> self(std::move(*static_cast<std::shared_ptr<ThreadObj>*>(arg)));
  delete static_cast<std::shared_ptr<ThreadObj>*>(arg);
  t_threadId = self->id;
  DWORD code = self->start(self->param);
  std::lock_guard<std::mutex> lock(g_lock);
  self->exitCode = code;
  self->done = true;
  self->WakeWaiters();
  return nullptr;
}

// Starts the thread detached; the thread keeps its object alive on its own.
bool StartThread(const std::shared_ptr<ThreadObj>& obj) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A Windows stack size is the initial commit; the reserve grows to cover it.
  // So a size is only ever a minimum here, never a shrink of the default.
  size_t defaultSize = 0;
  pthread_attr_getstacksize(&attr, &defaultSize);
  if (obj->stackSize > defaultSize) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = (obj->stackSize + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  auto* arg = new (std::nothrow) std::shared_ptr<ThreadObj>(obj);
  bool ok = false;
  if (arg != nullptr) {
    pthread_t tid;
    ok = pthread_create(&tid, &attr, ThreadMain, arg) == 0;
    if (!ok) delete arg;
  }
  pthread_attr_destroy(&attr);
  return ok;
}

// ---- Time ----------------------------------------------------------------------------
std::atomic<bool> g_hookOn{false};
std::atomic<ULONGLONG> g_hookMonoMs{0};
std::atomic<LONGLONG> g_hookUnixMs{0};

ULONGLONG MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000000000ull + static_cast<ULONGLONG>(ts.tv_nsec);
}

LONGLONG UnixMs() {
  if (g_hookOn.load(std::memory_order_acquire)) return g_hookUnixMs.load();
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<LONGLONG>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void FillSystemTime(LPSYSTEMTIME st, bool local) {
  LONGLONG ms = UnixMs();
  // Floor division, so times before 1970 keep a non-negative millisecond part.
  LONGLONG secs = ms / 1000;
  LONGLONG rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  tm parts{};
  if (local) {
    localtime_r(&t, &parts);
  } else {
    gmtime_r(&t, &parts);
  }
  st->wYear = static_cast<WORD>(parts.tm_year + 1900);
  st->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  st->wDay = static_cast<WORD>(parts.tm_mday);
  st->wHour = static_cast<WORD>(parts.tm_hour);
  st->wMinute = static_cast<WORD>(parts.tm_min);
  st->wSecond = static_cast<WORD>(parts.tm_sec);
  st->wMilliseconds = static_cast<WORD>(rem);
}

// ---- Heap ------------------------------------------------------------------------------
// The process heap handle is the address of a private object: it is never a
// table handle, so CloseHandle and the waits refuse it.
char g_processHeap;

// Each heap block starts with the size it was asked for, which HeapReAlloc
// needs to know where HEAP_ZERO_MEMORY begins; the head keeps the data at the
// allocator's alignment.
struct alignas(std::max_align_t) HeapBlockHead {
  size_t requested;
};
constexpr size_t kMaxHeapBlock = SIZE_MAX - sizeof(HeapBlockHead);

void* HeapBlockData(void* base) { return static_cast<HeapBlockHead*>(base) + 1; }
HeapBlockHead* HeapBlockOf(void* data) { return static_cast<HeapBlockHead*>(data) - 1; }

}  // namespace

// ---- Handles ---------------------------------------------------------------------
BOOL CloseHandle(HANDLE h) {
  if (h == kCurrentThread || h == kCurrentProcess) return TRUE;
  std::shared_ptr<KObject> released;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (LookupLocked(h) == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    size_t index = (reinterpret_cast<uintptr_t>(h) & kIndexMask) - 1;
    Slot& slot = Tab().slots[index];
    released = std::move(slot.obj);
    slot.obj.reset();
    slot.gen = (slot.gen + 1) & kGenMask;
    if (slot.gen == 0) slot.gen = 1;
    Tab().freeSlots.push_back(index);
  }
  // Waits still holding the object keep it; it goes when the last one ends.
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, PHANDLE target,
                     DWORD, BOOL, DWORD options) {
  if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE copy = nullptr;
  bool found = false;
  try {
    std::lock_guard<std::mutex> lock(g_lock);
    std::shared_ptr<KObject> obj = SharedLocked(source);
    found = obj != nullptr;
    if (found) copy = InsertLocked(std::move(obj));
  } catch (const std::bad_alloc&) {
    copy = nullptr;
  }
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // As on Windows, the source is closed even when the copy could not be made.
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(source);
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *target = copy;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE GetCurrentProcess(void) { return kCurrentProcess; }

DWORD PlatLiveHandleCount(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  return static_cast<DWORD>(Tab().slots.size() - Tab().freeSlots.size());
}

// ---- Events and semaphores ---------------------------------------------------------
HANDLE CreateEventA(LPVOID, BOOL manualReset, BOOL initialState, LPCSTR) {
  std::shared_ptr<KObject> obj(new (std::nothrow)
                                   EventObj(manualReset != FALSE, initialState != FALSE));
  if (!obj) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return Insert(std::move(obj));
}

BOOL SetEvent(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_lock);
  EventObj* ev = LookupKindLocked<EventObj>(h, Kind::kEvent);
  if (ev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!ev->state) {
    ev->state = true;
    ev->WakeWaiters();
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_lock);
  EventObj* ev = LookupKindLocked<EventObj>(h, Kind::kEvent);
  if (ev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ev->state = false;
  return TRUE;
}

HANDLE CreateSemaphoreA(LPVOID, LONG initialCount, LONG maximumCount, LPCSTR) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<KObject> obj(new (std::nothrow) SemaphoreObj(initialCount, maximumCount));
  if (!obj) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return Insert(std::move(obj));
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
  std::lock_guard<std::mutex> lock(g_lock);
  SemaphoreObj* sem = LookupKindLocked<SemaphoreObj>(h, Kind::kSemaphore);
  if (sem == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // In 64 bits, so a huge release cannot wrap past the maximum.
  if (static_cast<LONGLONG>(sem->count) + releaseCount > sem->max) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount != nullptr) *previousCount = sem->count;
  sem->count += releaseCount;
  sem->WakeWaiters();
  return TRUE;
}

// ---- Threads ---------------------------------------------------------------------
HANDLE CreateThread(LPVOID, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ThreadObj> obj(new (std::nothrow) ThreadObj());
  if (!obj) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  obj->start = start;
  obj->param = param;
  obj->stackSize = stackSize;
  obj->id = g_nextThreadId.fetch_add(1);
  const bool suspended = (flags & CREATE_SUSPENDED) != 0;
  obj->suspended = suspended;
  HANDLE h = Insert(obj);
  if (h == nullptr) return nullptr;
  // A suspended thread is created by ResumeThread; until then nothing runs.
  if (!suspended && !StartThread(obj)) {
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId != nullptr) *threadId = obj->id;
  SetLastError(ERROR_SUCCESS);
  return h;
}

DWORD ResumeThread(HANDLE h) {
  std::shared_ptr<ThreadObj> obj;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (LookupKindLocked<ThreadObj>(h, Kind::kThread) == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return static_cast<DWORD>(-1);
    }
    obj = std::static_pointer_cast<ThreadObj>(SharedLocked(h));
    if (!obj->suspended) return 0;
    obj->suspended = false;
  }
  if (!StartThread(obj)) {
    std::lock_guard<std::mutex> lock(g_lock);
    obj->suspended = true;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<DWORD>(-1);
  }
  return 1;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (h == kCurrentThread) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  ThreadObj* t = LookupKindLocked<ThreadObj>(h, Kind::kThread);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = t->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId(void) {
  // Threads not made by CreateThread (the main thread, std::thread) draw their
  // id on first use from the same counter, so ids never collide.
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
  return t_threadId;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  // Pinning is left out on purpose: the monotonic clock reads the same on every
  // processor, and pinning would migrate engine threads (and fails outside
  // the process's cpuset). The previous mask reported is the process's set.
  if (mask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (thread != kCurrentThread) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (LookupKindLocked<ThreadObj>(thread, Kind::kThread) == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  DWORD_PTR current = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8 && cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) current |= DWORD_PTR(1) << cpu;
    }
  }
  return current != 0 ? current : 1;
}

HANDLE GetCurrentThread(void) { return kCurrentThread; }

// ---- Waits -----------------------------------------------------------------------
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KObject>> objs;
  try {
    objs.reserve(count);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(g_lock);
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<KObject> obj = WaitableLocked(handles[i]);
    if (!obj) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(std::move(obj));
  }
  if (waitAll && count > 1) {
    // Taking one object twice cannot be done atomically; Windows refuses it too.
    bool duplicate = false;
    try {
      std::vector<KObject*> sorted;
      sorted.reserve(count);
      for (const auto& o : objs) sorted.push_back(o.get());
      std::sort(sorted.begin(), sorted.end());
      duplicate = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    if (duplicate) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }

  Waiter waiter;
  bool registered = false;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    bool satisfied = false;
    if (waitAll) {
      satisfied = std::all_of(objs.begin(), objs.end(),
                              [](const std::shared_ptr<KObject>& o) { return o->Signalled(); });
      if (satisfied) {
        for (auto& o : objs) o->Acquire();
        result = WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (objs[i]->Signalled()) {
          objs[i]->Acquire();
          result = WAIT_OBJECT_0 + i;
          satisfied = true;
          break;
        }
      }
    }
    if (satisfied || milliseconds == 0) break;
    if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) break;
    if (!registered) {
      registered = true;
      try {
        for (auto& o : objs) o->waiters.push_back(&waiter);
      } catch (const std::bad_alloc&) {
        result = WAIT_FAILED;
        break;
      }
    }
    if (milliseconds == INFINITE) {
      waiter.cv.wait(lock);
    } else {
      waiter.cv.wait_until(lock, deadline);
    }
  }
  if (registered) {
    for (auto& o : objs) {
      auto& list = o->waiters;
      auto it = std::find(list.begin(), list.end(), &waiter);
      if (it != list.end()) list.erase(it);
    }
  }
  if (result == WAIT_FAILED) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  lock.unlock();
  // Objects whose handles were closed meanwhile are freed here, outside the lock.
  objs.clear();
  return result;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---- Critical sections -------------------------------------------------------------
void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex(); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  static_cast<std::recursive_mutex*>(cs->impl)->lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}

// ---- Time ------------------------------------------------------------------------
ULONGLONG GetTickCount64(void) {
  if (g_hookOn.load(std::memory_order_acquire)) return g_hookMonoMs.load();
  return MonotonicNs() / 1000000ull;
}

DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (g_hookOn.load(std::memory_order_acquire)) {
    count->QuadPart = static_cast<LONGLONG>(g_hookMonoMs.load() * 10000ull);
  } else {
    count->QuadPart = static_cast<LONGLONG>(MonotonicNs() / 100ull);
  }
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = 10000000;
  return TRUE;
}

void GetSystemTime(LPSYSTEMTIME st) { FillSystemTime(st, false); }

void GetLocalTime(LPSYSTEMTIME st) { FillSystemTime(st, true); }

void PlatTimeHookSet(ULONGLONG monotonicMs, LONGLONG unixMs) {
  g_hookMonoMs.store(monotonicMs);
  g_hookUnixMs.store(unixMs);
  g_hookOn.store(true, std::memory_order_release);
}

void PlatTimeHookAdvance(ULONGLONG ms) {
  g_hookMonoMs.fetch_add(ms);
  g_hookUnixMs.fetch_add(static_cast<LONGLONG>(ms));
}

void PlatTimeHookClear(void) { g_hookOn.store(false, std::memory_order_release); }

// ---- Heap and memory status ----------------------------------------------------------
HANDLE GetProcessHeap(void) { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bytes > kMaxHeapBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A zero-byte block is still a distinct, freeable pointer, as on Windows.
  const size_t total = sizeof(HeapBlockHead) + bytes;
  void* base = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, total) : std::malloc(total);
  if (base == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  static_cast<HeapBlockHead*>(base)->requested = bytes;
  return HeapBlockData(base);
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes) {
  if (heap == nullptr || mem == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes > kMaxHeapBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The allocator's usable size may run past what was asked for; the bytes
  // beyond the old request are stale, so zeroing starts at the request.
  const size_t old = HeapBlockOf(mem)->requested;
  void* base = std::realloc(HeapBlockOf(mem), sizeof(HeapBlockHead) + bytes);
  if (base == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  static_cast<HeapBlockHead*>(base)->requested = bytes;
  char* data = static_cast<char*>(HeapBlockData(base));
  if ((flags & HEAP_ZERO_MEMORY) != 0 && bytes > old) std::memset(data + old, 0, bytes - old);
  return data;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem) {
  if (heap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (mem != nullptr) std::free(HeapBlockOf(mem));
  return TRUE;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  unsigned long long total = 0, avail = 0, freeKb = 0, buffers = 0, cached = 0;
  unsigned long long swapTotal = 0, swapFree = 0;
  bool haveAvail = false;
  struct Field {
    const char* name;
    unsigned long long* value;
  };
  const Field fields[] = {{"MemTotal:", &total},   {"MemAvailable:", &avail},
                          {"MemFree:", &freeKb},   {"Buffers:", &buffers},
                          {"Cached:", &cached},    {"SwapTotal:", &swapTotal},
                          {"SwapFree:", &swapFree}};
  char line[256];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    for (const Field& field : fields) {
      size_t n = std::strlen(field.name);
      if (std::strncmp(line, field.name, n) == 0) {
        *field.value = std::strtoull(line + n, nullptr, 10);
        if (field.value == &avail) haveAvail = true;
      }
    }
  }
  std::fclose(f);
  if (total == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Kernels before 3.14 have no MemAvailable; estimate it as they would.
  if (!haveAvail) avail = freeKb + buffers + cached;
  if (avail > total) avail = total;
  status->ullTotalPhys = total * 1024;
  status->ullAvailPhys = avail * 1024;
  status->dwMemoryLoad = static_cast<DWORD>((total - avail) * 100 / total);
  status->ullTotalPageFile = (total + swapTotal) * 1024;
  status->ullAvailPageFile = (avail + swapFree) * 1024;
  // The user address space: 47 bits on x86-64 Linux, 3 GiB on a 32-bit one.
  const DWORDLONG totalVirtual = sizeof(void*) == 8 ? (DWORDLONG(1) << 47) : (DWORDLONG(3) << 30);
  DWORDLONG used = 0;
  if (FILE* sm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long pages = 0;
    if (std::fscanf(sm, "%llu", &pages) == 1) {
      used = pages * static_cast<DWORDLONG>(sysconf(_SC_PAGESIZE));
    }
    std::fclose(sm);
  }
  status->ullTotalVirtual = totalVirtual;
  status->ullAvailVirtual = used < totalVirtual ? totalVirtual - used : 0;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

// ---- Debug output and errors ------------------------------------------------------
void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(g_sinkLock);
  if (g_sink != nullptr) g_sink(text, g_sinkContext);
}

void PlatSetDebugSink(PlatDebugSink sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_sink = sink;
  g_sinkContext = context;
}

void PlatDebugToStderr(void) { PlatSetDebugSink(StderrSink, nullptr); }

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
