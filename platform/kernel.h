// Kernel objects, time, heap, memory status, debug output and the per-thread
// error code, in the form the Windows kernel gives them.
//
// HANDLE values index a table of reference-counted objects: a wait keeps its
// objects alive while another thread closes them, and a closed or stale
// handle fails (WAIT_FAILED / FALSE with ERROR_INVALID_HANDLE) instead of
// touching freed memory. Handles are never 0 and never all-ones.
#pragma once

#include "platform/win_types.h"

// ---- Error codes and wait results -----------------------------------------
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_TIMEOUT 1460L

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u

#define CREATE_SUSPENDED 0x00000004u

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define HEAP_ZERO_MEMORY 0x00000008u

// ---- Records -----------------------------------------------------------------
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;

// Recursive lock; the record only carries the platform's object.
typedef struct _CRITICAL_SECTION {
  void* impl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID param);

// ---- Handles -------------------------------------------------------------------
BOOL CloseHandle(HANDLE h);
// A second handle to the same object, which lives until both are closed.
// Only the current process exists; access and inheritance are ignored.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, PHANDLE target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);
// The pseudo handle of the current process (all-ones, never a table handle).
HANDLE GetCurrentProcess(void);

// ---- Events and semaphores (security attributes are ignored) -------------------
// Names are ignored: every object is private to its creator, never shared.
HANDLE CreateEventA(LPVOID attrs, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
HANDLE CreateSemaphoreA(LPVOID attrs, LONG initialCount, LONG maximumCount, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount);

// ---- Threads ---------------------------------------------------------------------
// The thread handle signals when the thread ends. Closing it does not stop the
// thread. There is no TerminateThread: threads end on their own stop events.
// A stack size is a minimum; a smaller one than the system default is raised.
HANDLE CreateThread(LPVOID attrs, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE h);
BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode);
DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);
// Pins nothing (the clocks need no pinning); returns the process's processor
// set as the nonzero previous mask, 0 for a zero mask or a bad handle.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
HANDLE GetCurrentThread(void);

// ---- Waits -----------------------------------------------------------------------
// Wait-any returns the lowest signalled index and consumes only that object;
// wait-all takes every object at once or none. Any count >= 1 is accepted.
// The pseudo handles of GetCurrentThread and GetCurrentProcess never signal
// (the thread and process they name are running): a wait on them times out.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
void Sleep(DWORD milliseconds);

// ---- Critical sections (recursive) ---------------------------------------------
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// ---- Time ------------------------------------------------------------------------
// Milliseconds of a monotonic clock; the 32-bit form wraps as on Windows.
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);
// The performance counter runs at 10 MHz.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTime(LPSYSTEMTIME st);
void GetLocalTime(LPSYSTEMTIME st);

// ---- Heap and memory status --------------------------------------------------
HANDLE GetProcessHeap(void);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// With HEAP_ZERO_MEMORY, a grown block reads zero from its old requested size.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

// ---- Debug output and errors --------------------------------------------------
void OutputDebugStringA(LPCSTR text);
DWORD GetLastError(void);
void SetLastError(DWORD code);

// ---- Platform controls (no Windows counterpart) --------------------------------
// Debug output goes to one process-wide sink; without one it is discarded, as
// on Windows without a debugger. Safe to call from any thread.
typedef void (*PlatDebugSink)(const char* text, void* context);
void PlatSetDebugSink(PlatDebugSink sink, void* context);
// Sends debug output to standard error (the sample host's -v).
void PlatDebugToStderr(void);

// Test clock: while set, GetTickCount(64), QueryPerformanceCounter and
// GetSystemTime/GetLocalTime read these values instead of the system clocks.
// Waits and Sleep keep the real monotonic clock.
void PlatTimeHookSet(ULONGLONG monotonicMs, LONGLONG unixMs);
void PlatTimeHookAdvance(ULONGLONG ms);
void PlatTimeHookClear(void);

// Number of open handles in the table (tests look for leaks with it).
DWORD PlatLiveHandleCount(void);
