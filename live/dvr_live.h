// The streaming engine of a context: the parked and running sessions of the
// channels, the locks host calls take against the engine's threads, and the
// two-way audio capture. Connecting and streaming are not built in yet: Add
// and Run refuse, the events, slots and the empty session list are real.
//
// Lifetime: the engine counts references, the context's (held until the
// context's memory goes) and, once engine threads run, one per thread. Its
// destruction has two halves: Stop (at ZUL_Exit, at once) ends the threads and
// every callback; the last Release, on whichever thread lets go, frees the
// sessions and the rest. A reference keeps only memory alive, never the
// engine running.
#pragma once

#include <atomic>

#include "device/live_reader_list.h"
#include "platform/win_types.h"
#include "zul_com.h"

class CZUL;
class CWaveInCapture;
class LiveReader;

constexpr DWORD kDvrChannelCount = 32;  // channels 1..32 connect

class CDVRLive {
 public:
  CDVRLive(CZUL* owner, DWORD dwFlags);

  // Connects the channel *pChannel and parks its session in the channel's
  // slot; the reason of a failure goes into props->bReturnError. 1 or 0.
  virtual INT Add(DWORD* pChannel, LoginProps* props, const CallbackBlock* callbacks);
  // Takes *ppSession into the session list and clears *ppSession; 1 when
  // taken, 0 otherwise (the caller then still owns the session).
  virtual BOOL Run(DWORD channel, LiveReader** ppSession);

  CDVRLive(const CDVRLive&) = delete;
  CDVRLive& operator=(const CDVRLive&) = delete;

  // A new engine holds its creator's reference.
  void AddRef();
  void Release();
  // The stop half of the destruction, done once: its trace, StopEvent and
  // StopThreads. No callback follows its return; every later list-lock wait
  // finds the stop. Sessions and events stay until the last Release.
  void Stop();
  // Sets StopEvent; no engine thread runs yet. 1.
  BOOL StopThreads();

  CZUL* m_pOwner;
  CallbackBlock m_CallbackBlock;  // the host callbacks in force for new sessions
  CLiveReaderList m_LiveReaderList;
  LiveReader* m_pParkedSession[kDvrChannelCount];  // row c - 1 for channel c
  CWaveInCapture* m_pWaveInCapture;                // created on first need
  HANDLE m_hLockListEvent;                         // auto-reset, signalled: the list lock
  HANDLE m_hStartAPEvent;                          // manual-reset
  HANDLE StopEvent;                                // manual-reset; set once, never reset
  BOOL m_bOneCompose;                              // dwFlags bit 0
  DWORD m_dwWorkerCount;                           // dwFlags bits 1..7
  BOOL m_bThreadPool;
  INT m_nLogNo;  // LOG%d of the traces
  INT m_Ipv6IfIndex;

 protected:
  // The rest of the destruction (Stop first, when nobody ran it): deletes
  // every session, the parked ones and the capture object, closes the events.
  virtual ~CDVRLive();

 private:
  std::atomic<LONG> m_cRef{1};
  std::atomic<bool> m_bStopped{false};
};
