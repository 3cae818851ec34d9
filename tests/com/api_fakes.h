// Stand-ins behind the API's seams and the fixture that installs them: an
// engine whose Add and Run the tests script, sessions that are real
// LiveReader objects with a counted destructor, short lock time-outs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "com/izul_com.h"
#include "com/zul.h"
#include "com/zul_seams.h"
#include "device/live_reader.h"
#include "live/dvr_live.h"
#include "tests/com/com_test_util.h"
#include "tests/support/trace_capture.h"

// A session of the engine's list: a LiveReader with its holder and record.
class CFakeSession : public LiveReader {
 public:
  static std::atomic<int> s_deleted;
  ~CFakeSession() override { ++s_deleted; }
  INT OpenAudioTransmit(MediaRecHolder*) override {
    ++m_nOpenCalls;
    if (m_onOpen) m_onOpen();
    return m_nOpenResult;
  }
  MediaDataRec* Rec() { return GetHolder()->m_pMediaDataRec.get(); }

  INT m_nOpenResult = 1;
  int m_nOpenCalls = 0;
  std::function<void()> m_onOpen;  // runs inside the call, under the list lock
};

// A fresh initialised session; nullptr on failure.
CFakeSession* NewFakeSession();

class CTestEngine : public CDVRLive {
 public:
  // Engines whose memory went (their last reference was released).
  static std::atomic<int> s_destroyed;
  CTestEngine(CZUL* owner, DWORD flags) : CDVRLive(owner, flags), m_dwFlags(flags) {}
  ~CTestEngine() override { ++s_destroyed; }

  INT Add(DWORD* pChannel, LoginProps* props, const CallbackBlock* callbacks) override;
  BOOL Run(DWORD channel, LiveReader** ppSession) override;

  // A running session on channel ch (list index and channel field ch).
  CFakeSession* StartSession(DWORD ch, WORD devType = 30, const char* host = "h", DWORD port = 80,
                             BYTE streamMode = 1);

  DWORD m_dwFlags;
  // Add: the result, and whether a session is parked for the channel.
  INT m_nAddResult = 1;
  bool m_bParkOnAdd = true;
  int m_nAddCalls = 0;
  DWORD m_dwAddChannel = 0;
  LoginProps m_AddProps{};
  CallbackBlock m_AddCallbacks{};
  const CallbackBlock* m_pAddCallbacks = nullptr;
  // Run: the result; 1 takes the session into the list.
  BOOL m_nRunResult = 1;
  int m_nRunCalls = 0;
};

// Engines made through the seam, most recent last.
extern std::vector<CTestEngine*> g_engines;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CIZUL_COM* Impl() { return static_cast<CIZUL_COM*>(m_obj); }
  CTestEngine* Engine() { return g_engines.empty() ? nullptr : g_engines.back(); }
  // ZUL_Initial with a zeroed SyscbProps; asserts success.
  void Initial();
  // Holds the engine's list lock on this thread (no owner: the API's waits
  // time out) until ReleaseListLock.
  void HoldListLock();
  void ReleaseListLock();

  IIZUL_COM* m_obj = nullptr;
  TraceCapture m_trace;
};

// A trace line of the form "<marker><line number><rest>".
bool HasTraceLine(const std::string& text, const std::string& marker, const std::string& rest);
