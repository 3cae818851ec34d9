// The streaming engine of a context: the parked and running sessions of the
// channels, the locks host calls take against the engine's threads, and the
// two-way audio capture. Connecting and streaming are not built in yet: Add
// and Run refuse, the events, slots and the empty session list are real.
#pragma once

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
  // Stops the threads, then deletes every session, the parked ones and the
  // capture object.
  virtual ~CDVRLive();

  CDVRLive(const CDVRLive&) = delete;
  CDVRLive& operator=(const CDVRLive&) = delete;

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
};
