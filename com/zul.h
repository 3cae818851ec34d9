// The per-instance context: made by ZUL_Initial, detached and stopped by
// ZUL_Exit. It owns the engine, the key table, the network tests and the
// upgrade job, and holds one module count while it lives, so the module is
// never unloaded under its threads.
//
// Lifetime: the context counts references, the instance's (from ZUL_Initial
// to ZUL_Exit) and one per host call running on it. ZUL_Exit detaches it and
// runs Exit at once; a call still running keeps only the memory (engine,
// sessions, key table) until it returns, and finds the engine stopped. The
// last Release frees the memory on whichever thread lets go.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/win_types.h"
#include "zul_com.h"

class CCtrlFile;
class CDVRLive;
class CNetTest;
class CRtsp;
class CUpgradeFw;
class MediaRecHolder;
struct MediaDataRec;

constexpr int kZulNetTestSlots = 3;  // "mode=transmit", "mode=receive", any other text

class CZUL {
 public:
  // A new context holds its creator's reference.
  CZUL();
  CZUL(const CZUL&) = delete;
  CZUL& operator=(const CZUL&) = delete;

  void AddRef();
  void Release();

  // ZUL_Exit's work on the detached context: stops the engine (no engine
  // callback follows), then takes the network tests and the upgrade job out
  // of their slots and ends them: it waits for their threads (the tests 15 s
  // at most), also while another host call still holds a job, so no report
  // follows its return. Called from a job's own report it does not wait for
  // that job: it tells it to end, silently. No job enters a slot afterwards.
  void Exit();

  // A host request on a connection of its own. 1 success; 0 or a negative
  // result code on failure.
  INT ZUL_Request(BYTE channel, const char* credentials, RequestProps* request, BYTE* reply,
                  DWORD* replyLength);
  // A host request on the running session of a streaming device; 2 when the
  // session does not handle it.
  INT ZUL_RequestEX1(MediaRecHolder* holder, const char* credentials, RequestProps* request,
                     BYTE* reply, DWORD* replyLength);

  // A split-screen key or 36chmode value on a running session.
  INT SplitScreenKey(MediaDataRec* rec, CRtsp* rtsp, RequestProps* request, const char* text,
                     bool nat, BYTE* reply, DWORD* replyLength);

  // The job slots. Their contents move only through these, under the
  // job-slot lock; a caller works on its own reference outside the lock, so
  // two host calls never delete one job twice.
  std::shared_ptr<CUpgradeFw> UpgradeFw();
  // Puts job into the slot and hands back what it held; false (slot
  // unchanged, job still the caller's) once Exit ran.
  bool PutUpgradeFw(std::shared_ptr<CUpgradeFw> job, std::shared_ptr<CUpgradeFw>* previous);
  std::shared_ptr<CUpgradeFw> TakeUpgradeFw();
  bool PutNetTest(int slot, std::shared_ptr<CNetTest> test);
  std::shared_ptr<CNetTest> TakeNetTest(int slot);
  // Empties the slot when it still holds test.
  void RemoveNetTest(int slot, const std::shared_ptr<CNetTest>& test);
  // True once Exit ran: a job started meanwhile is no longer in a slot.
  bool JobsClosed();

  CCtrlFile* m_pCtrlFile;
  CDVRLive* m_pDVRLive;  // the context's engine reference
  std::shared_ptr<CNetTest> m_pNetTest[kZulNetTestSlots];
  std::shared_ptr<CUpgradeFw> m_pUpgradeFw;
  SyscbProps m_SyscbProps;

 private:
  // Deletes the key table and any job still held, then lets the engine go.
  ~CZUL();

  std::atomic<LONG> m_cRef{1};
  // The job-slot lock: a short lock, taken only to move a slot's content,
  // never across a wait, I/O or callback (see com/zul_locks.h).
  std::mutex m_JobSlotLock;
  bool m_bJobsClosed = false;
};

// A counted reference to a context, released when it goes out of scope.
class CZulRef {
 public:
  CZulRef() = default;
  // Takes over a reference already counted for it.
  explicit CZulRef(CZUL* zul) : m_pZul(zul) {}
  ~CZulRef() {
    if (m_pZul != nullptr) m_pZul->Release();
  }
  CZulRef(CZulRef&& other) noexcept : m_pZul(other.m_pZul) { other.m_pZul = nullptr; }
  CZulRef(const CZulRef&) = delete;
  CZulRef& operator=(const CZulRef&) = delete;
  CZulRef& operator=(CZulRef&&) = delete;

  CZUL* get() const { return m_pZul; }
  CZUL* operator->() const { return m_pZul; }
  explicit operator bool() const { return m_pZul != nullptr; }

 private:
  CZUL* m_pZul = nullptr;
};

// The resize front end of ZUL_ResizeImage: 1 when the image was copied or
// resized, else 0. Needs no context.
INT ZulResizeImage(BYTE bColor, BYTE bLevel, intptr_t pInBuff, SHORT wImageWidth,
                   SHORT wImageHeight, intptr_t pOutBuff, SHORT wScaleWidth, SHORT wScaleHeight,
                   LONG dwSrcLineStep, LONG dwDstLineStep);
