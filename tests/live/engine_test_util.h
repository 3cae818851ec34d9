// Engines and sessions for the engine's tests: a real CDVRLive whose memory
// going is counted, sessions that are real LiveReader objects with a counted
// destructor, and a hold point that records and holds the engine's threads.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "device/live_reader.h"
#include "live/dvr_live.h"
#include "platform/kernel.h"
#include "support/trace.h"
#include "tests/live/test_util.h"
#include "tests/support/trace_capture.h"

class CCountedEngine : public CDVRLive {
 public:
  static std::atomic<int> s_destroyed;
  using CDVRLive::CDVRLive;

 protected:
  ~CCountedEngine() override { ++s_destroyed; }
};

// As the context lets its engine go: the stop, then its reference.
struct EngineRelease {
  void operator()(CDVRLive* engine) const {
    engine->Stop();
    engine->Release();
  }
};
using EnginePtr = std::unique_ptr<CDVRLive, EngineRelease>;

inline EnginePtr NewEngine(DWORD flags) { return EnginePtr(new CCountedEngine(nullptr, flags)); }

class CCountedSession : public LiveReader {
 public:
  static std::atomic<int> s_deleted;
  ~CCountedSession() override { ++s_deleted; }
};

// An initialised session; nullptr on failure.
inline CCountedSession* NewSession() {
  auto* s = new CCountedSession();
  if (s->Init() != 1) {
    delete s;
    return nullptr;
  }
  // What a connect leaves for Run to put into the channel's row.
  s->GetHolder()->m_pMediaDataRec->nEngineFrameInterval = kDvrDefaultFrameIntervalMs;
  return s;
}

// Installed as the engine hold point: counts each thread's arrivals and
// holds those in `held` until Release. A thread in `endOnce` ends at its
// first arrival, as on a failed wait.
class CThreadHold {
 public:
  // Thread kinds by index: 0 receive, 1..4 compose 0..3, 5 audio compose.
  static int Slot(DvrThread thread, int index) {
    switch (thread) {
      case DvrThread::kReceive:
        return 0;
      case DvrThread::kCompose:
        return 1 + index;
      default:
        return 5;
    }
  }

  CThreadHold() : m_hRelease(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~CThreadHold() {
    Release();
    CloseHandle(m_hRelease);
  }
  CThreadHold(const CThreadHold&) = delete;
  CThreadHold& operator=(const CThreadHold&) = delete;

  // Into the record of the seams in force.
  void Install() {
    DvrApiSeams().hold = [this](CDVRLive* engine, DvrThread thread, int index) {
      return Arrive(engine, thread, index);
    };
  }

  bool Arrive(CDVRLive* engine, DvrThread thread, int index) {
    const int slot = Slot(thread, index);
    const int arrival = ++m_arrivals[slot];
    if (m_onArrive) m_onArrive(engine, slot);
    if (m_endOnce[slot] && arrival == 1) return false;
    if (m_held[slot]) {
      ++m_holding;
      // Guarded so that a failing test cannot leave the thread behind.
      WaitForSingleObject(m_hRelease, 30000);
      m_stoppedAfterHold[slot] = engine->Stopping();
      --m_holding;
    }
    return true;
  }

  void Release() { SetEvent(m_hRelease); }

  std::array<std::atomic<int>, 6> m_arrivals{};
  std::array<bool, 6> m_held{};
  std::array<bool, 6> m_endOnce{};
  std::array<std::atomic<bool>, 6> m_stoppedAfterHold{};
  std::atomic<int> m_holding{0};
  std::function<void(CDVRLive*, int slot)> m_onArrive;

 private:
  HANDLE m_hRelease;
};

// The engine tests' fixture: the seams back to their defaults, the counters
// cleared, traces on and captured, the handle count at the start.
class EngineTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    DvrResetApiSeams();
    CCountedEngine::s_destroyed = 0;
    CCountedSession::s_deleted = 0;
    g_bDebugTrace = 1;
    m_handles = PlatLiveHandleCount();
  }
  void TearDown() override { DvrResetApiSeams(); }

  TraceCapture m_trace;
  DWORD m_handles = 0;
};

// A node of t's pool for channel ch and sub-channel sub, as Render leaves a
// video frame's; null when none is free.
inline CompseStreamInfo* NewNode(CDVRLive* e, DWORD t, DWORD ch, INT sub) {
  CompseStreamInfo* n = e->GetComposeBuf(t);
  if (n == nullptr) return nullptr;
  n->dwChannel = ch;
  n->nThreadNo = t;
  n->nDevcmdSubChannel = sub;
  n->bMediaType = 1;
  return n;
}

// The free nodes of t's pool, read under its lock.
inline LONG FreeNodes(CDVRLive* e, DWORD t) {
  CCsGuard guard(&e->m_Compose[t].csFree);
  return e->m_Compose[t].nFree;
}
