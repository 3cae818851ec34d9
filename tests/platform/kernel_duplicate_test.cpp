// Second handles to one object and the count of open handles.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel.h"

namespace {

// A failed duplication is recorded but does not stop the test; the caller then gets null.
HANDLE Duplicate(HANDLE h) {
  HANDLE copy = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  return copy;
}

TEST(DuplicateHandle, CopyIsTheSameObjectAndOutlivesTheOriginal) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  HANDLE copy = Duplicate(ev);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, ev) << "a handle of its own";
  // A set through one handle is consumed through the other.
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "auto-reset: taken once";
  // Closing the original leaves the object alive behind the copy.
  EXPECT_TRUE(CloseHandle(ev));
  // The closed value is dead even though its object lives on behind the copy.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_TRUE(SetEvent(copy));
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_FALSE(CloseHandle(copy)) << "each handle closes once";
}

TEST(DuplicateHandle, WaiterOnTheCopyIsWokenThroughTheOriginalAfterItWasClosed) {
  // Manual-reset, so the set stays: the waiter passes whether it starts to wait before or after
  // SetEvent.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = Duplicate(ev);
  // A start value that is no success code, so the final check can pass only through the wait's own
  // result.
  DWORD result = 12345;
  std::thread waiter([&] { result = WaitForSingleObject(copy, 10000); });
  // Taken before the original is closed, since a closed handle can no longer be duplicated.
  HANDLE setter = Duplicate(ev);
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_TRUE(SetEvent(setter));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(setter));
  EXPECT_TRUE(CloseHandle(copy));
}

TEST(DuplicateHandle, RefusalsTable) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  // A marker value, never used as a handle; it shows whether a refused call wrote to its target.
  HANDLE out = reinterpret_cast<HANDLE>(1);
  // Each row spoils one argument. For the process arguments that is an event handle or null in
  // place of the current-process pseudo handle.
  struct Case {
    const char* what;
    HANDLE sourceProcess, source, targetProcess;
    PHANDLE target;
    DWORD error;
  } cases[] = {
      {"closed source", GetCurrentProcess(), closed, GetCurrentProcess(), &out,
       ERROR_INVALID_HANDLE},
      {"null source", GetCurrentProcess(), nullptr, GetCurrentProcess(), &out,
       ERROR_INVALID_HANDLE},
      {"no target address", GetCurrentProcess(), ev, GetCurrentProcess(), nullptr,
       ERROR_INVALID_PARAMETER},
      {"another source process", ev, ev, GetCurrentProcess(), &out, ERROR_INVALID_PARAMETER},
      {"another target process", GetCurrentProcess(), ev, nullptr, &out, ERROR_INVALID_PARAMETER},
  };
  // Counted after the setup, so a refused call that still made a handle, or closed the source,
  // would show as a difference.
  const DWORD before = PlatLiveHandleCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, so the code read below must come from this call and not from an earlier row.
    SetLastError(0);
    EXPECT_FALSE(DuplicateHandle(c.sourceProcess, c.source, c.targetProcess, c.target, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(out, reinterpret_cast<HANDLE>(1)) << "target untouched";
    EXPECT_EQ(PlatLiveHandleCount(), before);
  }
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT)
      << "the process pseudo handle is no table handle, and the process is running";
  CloseHandle(ev);
}

TEST(DuplicateHandle, CloseSourceMovesTheHandle) {
  // Created already set, so the wait on the moved handle succeeds only if the state stayed with
  // the object.
  HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  const DWORD before = PlatLiveHandleCount();
  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &moved, 0, FALSE,
                              DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
  // One handle was added and the source was closed, so the total is unchanged.
  EXPECT_EQ(PlatLiveHandleCount(), before);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0) << "the state came along";
  CloseHandle(moved);
}

TEST(LiveHandleCount, FollowsCreateDuplicateAndClose) {
  // Counts are compared with this start value, since handles may already be open elsewhere in the
  // process.
  const DWORD start = PlatLiveHandleCount();
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  EXPECT_EQ(PlatLiveHandleCount(), start + 2);
  HANDLE copy = Duplicate(ev);
  // A duplicate counts as a handle of its own although no new object was made: event, semaphore
  // and copy give three.
  EXPECT_EQ(PlatLiveHandleCount(), start + 3);
  CloseHandle(ev);
  EXPECT_FALSE(CloseHandle(ev));
  EXPECT_EQ(PlatLiveHandleCount(), start + 2) << "a failed close counts nothing";
  CloseHandle(copy);
  CloseHandle(sem);
  // Back at the start value, so nothing opened here is left over.
  EXPECT_EQ(PlatLiveHandleCount(), start);
  // Pseudo handles are never counted.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  // Closing a pseudo handle succeeds without releasing anything, so the count must not drop below
  // the start.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_EQ(PlatLiveHandleCount(), start);
}

}  // namespace
