// Stand-in sessions for the engine's threads: real LiveReader objects whose
// stream operations read length-prefixed frames with device times from
// loopback sockets, and recorders for the host events and the deliveries.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "live/dvr_live.h"
#include "tests/live/engine_test_util.h"
#include "tests/platform/winsock_peer.h"

// On the wire: {u32 length, u32 device time in ms, u8 sub-channel, u8 media
// type (1 video, 0 audio)}, little-endian, then the payload.
constexpr size_t kStandInHead = 10;
bool SendFrame(int fd, DWORD deviceTime, BYTE sub, BYTE media, const std::vector<BYTE>& payload);

class CStandInSession : public CCountedSession {
 public:
  CStandInSession();

  MediaDataRec* Rec() { return GetHolder()->m_pMediaDataRec.get(); }
  // A loopback connection as the session's video (or audio) socket; the
  // other end is returned to the test.
  peer::Fd Connect(SOCKET MediaDataRec::*socket);
  peer::Fd ConnectVideo() { return Connect(&MediaDataRec::hVideoSocket); }
  peer::Fd ConnectAudio() { return Connect(&MediaDataRec::hAudioSocket); }
  // Packets the session holds already received: each framing call takes
  // one, the last completes a video frame of this device time.
  void Carry(int packets, DWORD deviceTime, const std::vector<BYTE>& payload);
  // A frame completed as the reception path completes one (stamps, ready
  // and delivery flags), for tests that call Render themselves.
  void Produce(DWORD deviceTime, BYTE sub, BYTE media, const std::vector<BYTE>& payload);

  INT ComposeImageFrame(MediaRecHolder* holder) override;
  INT ComposeAudioFrame(MediaRecHolder* holder) override;
  INT ComposeQTFrame(MediaRecHolder* holder) override;
  BOOL CarriesWholePacket(MediaRecHolder* holder) override;
  INT ComposeAudioOutFrame(MediaRecHolder* holder, const BYTE* data, INT length) override;
  INT ComposeSmartMonitor(MediaRecHolder* holder, BYTE readable) override;
  INT SequenceProcess(MediaRecHolder* holder) override;

  // Passes of the receive thread that reached the session.
  std::atomic<int> m_nPasses{0};
  std::atomic<int> m_nImageCalls{0};
  std::atomic<int> m_nAudioCalls{0};
  std::atomic<int> m_nQTCalls{0};
  std::atomic<int> m_nQTCallsSocketless{0};
  std::atomic<int> m_nFrames{0};
  // Two-way audio chunks sent to this session.
  std::mutex m_lock;
  std::vector<std::vector<BYTE>> m_audioOut;

 private:
  INT ReadFrame(MediaRecHolder* holder, SOCKET s);
  void Complete(MediaDataRec* rec, DWORD deviceTime, BYTE sub, BYTE media, DWORD length);

  std::vector<BYTE> m_video;
  std::vector<BYTE> m_audio;
  std::deque<std::vector<BYTE>> m_carried;
  DWORD m_dwCarriedTime = 0;
};

// An initialised stand-in; nullptr on failure.
CStandInSession* NewStandIn(BYTE streamMode = 0);

// Host events in arrival order; its Callback goes into a session's
// callbacks with the log as dwUser.
class CEventLog {
 public:
  struct Event {
    int32_t channel;
    int32_t code;
    std::string text;  // the -6 text
  };
  static void Callback(int32_t ch, int32_t code, intptr_t param, uintptr_t user);
  void Attach(MediaDataRec* rec);
  std::vector<Event> Events();
  std::vector<int32_t> Codes();
  size_t Count();

  // Runs inside the callback, on the receive thread.
  std::function<void(int32_t ch, int32_t code)> m_onEvent;

 private:
  std::mutex m_lock;
  std::vector<Event> m_events;
};

// Deliveries the engine's threads make, through the engine's test hook.
class CDeliveryLog {
 public:
  struct Delivery {
    DvrDelivery kind;
    DvrThread thread;
    int index;
    DWORD channel;
    INT sub;
    DWORD length;
    DWORD dueTick;
    DWORD tick;  // GetTickCount at the delivery
    WORD width;
    WORD height;
    BYTE bIPConflict;
    std::string ipConflict;
    std::vector<BYTE> head;  // the payload's first bytes
  };
  // Into the record of the seams in force.
  void Install();
  std::vector<Delivery> Of(DvrDelivery kind);
  size_t Count(DvrDelivery kind);
  void Clear();

  // Runs inside the delivery, on the delivering thread.
  std::function<void(CDVRLive* engine, const DvrDeliveryCall& call)> m_onDeliver;

 private:
  std::mutex m_lock;
  std::vector<Delivery> m_all;
};

// The test clock for the receive thread's timers and the pacing.
class CTestClock {
 public:
  explicit CTestClock(ULONGLONG startMs = 1000000) : m_now(startMs) {
    PlatTimeHookSet(startMs, 1700000000000LL);
  }
  ~CTestClock() { PlatTimeHookClear(); }
  CTestClock(const CTestClock&) = delete;
  CTestClock& operator=(const CTestClock&) = delete;
  void Advance(ULONGLONG ms) {
    m_now += ms;
    PlatTimeHookAdvance(ms);
  }
  ULONGLONG Now() const { return m_now; }

 private:
  ULONGLONG m_now;
};

// Waits until the session has seen n more passes of the receive thread.
bool WaitPasses(CStandInSession* s, int n);
