// The receive thread: one select over every running session's sockets, the
// sessions' stream operations, their timers and their removal. Host events
// are collected under the list lock and made, in order, once it is released,
// so that a callback may call the methods that take the lock.
#include <cstdio>
#include <cstring>

#include "device/live_reader.h"
#include "live/dvr_live.h"
#include "live/wave_in_capture.h"
#include "platform/kernel.h"
#include "platform/winsock.h"
#include "siblings/rtsp.h"
#include "support/trace.h"

namespace {

constexpr DWORD kIdleSleepMs = 200;            // both sets empty, or select failed
constexpr LONG kSelectTimeoutSec = 1;          // bounds the timers' resolution
constexpr int kRecvBufferBytes = 4 * 1048576;  // interleaved RTSP, set once
constexpr int kDrainBytes = 512;
constexpr int kCarriedCallsMax = 256;  // carried packets framed in one pass

// The event timer: Expired restarts itself, so a session that stays silent is reported about every
// ten seconds, not just once.
constexpr DWORD kNoDataMs = 10000;
constexpr DWORD kRecvTimeoutMs = 18000;
constexpr DWORD kPlaybackRecvTimeoutMs = 3600000;
constexpr DWORD kMulticastTimeoutMs = 30000;  // both timers, any multicast kind
constexpr DWORD kMulticastFrameMs = 2000;

constexpr size_t kGoLiveTextSize = sizeof(DvrLater::chText);  // 124

// Null when the session has no holder or the holder no record; the loops over the list skip such a
// session. The pointer is borrowed: the holder owns the record, and both are gone after the list's
// Remove.
MediaDataRec* RecordOf(LiveReader* session) {
  MediaRecHolder* holder = session->GetHolder();
  return holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
}

// Zero counts as no socket besides INVALID_SOCKET, because records and the RTSP properties start
// zeroed and a closed talk socket is set back to 0.
bool IsSocket(SOCKET s) { return s != 0 && s != INVALID_SOCKET; }

void Watch(SOCKET s, ws2::fd_set* set) {
  if (IsSocket(s)) FD_SET(s, set);
}

// After select a set holds just the sockets that are ready, so one that BuildSets left out reads
// as not ready here and needs no flag of its own.
bool Ready(SOCKET s, const ws2::fd_set* set) { return IsSocket(s) && FD_ISSET(s, set) != 0; }

// A stopwatch timer of the receive loop: started on its first visit and
// whenever `restart` holds; true (and restarted) once `limitMs` passed.
bool Expired(Stopwatch& sw, bool restart, DWORD limitMs) {
  if (!sw.Started() || restart) {
    sw.ElapsedMs(1);
    return false;
  }
  // The limit itself counts as passed: with 10000, a reading of 9999 returns false, while 10000
  // returns true and begins a new period.
  if (sw.ElapsedMs(0) < limitMs) return false;
  sw.ElapsedMs(1);
  return true;
}

// Marks the record and nothing more. The session stays in the list, and its pointers stay valid,
// until RemoveFlagged runs later in the same pass.
void FlagRemove(MediaDataRec* rec) {
  rec->bRemoveFlag = 1;
  TracePrintf("???#%d %lu: Fn_DVRLiveAP_Thread bRemoveFlag=true. \n", __LINE__,
              static_cast<unsigned long>(GetTickCount() / 1000));
}

// Copies the callback and the user value out of the record while the list lock is held, so the
// event can still be made when the session has since been removed.
void AddEvent(std::vector<DvrLater>& later, const MediaDataRec* rec, INT code) {
  if (rec->callbacks.SysCallback == nullptr) return;
  DvrLater event{};
  event.kind = DvrLater::kEvent;
  event.dwChannel = rec->dwChannel;
  event.nCode = code;
  event.fn = rec->callbacks.SysCallback;
  event.dwUser = rec->callbacks.dwUser;
  later.push_back(event);
}

}  // namespace

// Filled by BuildSets, narrowed in place by select and read by ProcessSession, all within one
// pass. pbAudioOut points into the capture ring's buffer and is good until the next BuildSets
// takes a new chunk.
struct CDVRLive::RecvPass {
  ws2::fd_set readSet;
  ws2::fd_set writeSet;
  bool audioOutReady;
  const BYTE* pbAudioOut;  // the chunk every talking session is sent
  DWORD dwAudioOutLen;
  bool carried;  // a session holds a whole packet: select does not wait
};

// Each pass takes the list lock three times: to build the sets, to process the sessions and to
// remove the flagged ones. The select and the host callbacks run between these, without the lock.
DWORD CDVRLive::ReceiveThread() {
  if (!HoldPoint(DvrThread::kReceive, 0)) return 0;
  auto stopped = [this] {
    TracePrintf("?#%d ZUL(LOG%d-0x%x): Fn_DVRLiveAP_Thread Wait StopEvent ok. \n", __LINE__,
                LogNo(), Low32(this));
  };
  std::vector<DvrLater> later;
  later.reserve(2 * kDvrChannelCount);
  RecvPass pass{};
  for (;;) {
    if (m_LiveReaderList.m_dwTotal == 0) {
      // The stop event stands first because WaitForMultipleObjects reports the lowest signalled
      // index: when a stop and a start are both pending, the stop wins.
      const HANDLE waits[2] = {StopEvent, m_hStartAPEvent};
      switch (WaitForMultipleObjects(2, waits, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
          stopped();
          return 0;
        case WAIT_OBJECT_0 + 1:
          // Reset by hand so that the wait blocks again when the list is next empty. If the list
          // is still empty now, the pass finds empty sets and merely sleeps.
          ResetEvent(m_hStartAPEvent);
          break;
        default:
          TracePrintf("???#%d ZUL(LOG%d-0x%x): Fn_DVRLiveAP_Thread wait ahStartAPControl error. \n",
                      __LINE__, LogNo(), Low32(this));
          return 0;
      }
    }
    // A poll without waiting, once per pass. The idle sleeps below wait on the same event but
    // ignore the result; they only end early, and the stop is acted on here or in LockForPass.
    switch (WaitForSingleObject(StopEvent, 0)) {
      case WAIT_TIMEOUT:
        break;
      case WAIT_OBJECT_0:
        stopped();
        return 1;
      default:
        TracePrintf("???#%d ZUL(LOG%d-0x%x): Fn_DVRLiveAP_Thread Wait CloseEvent error. \n",
                    __LINE__, LogNo(), Low32(this));
        return 1;
    }

    if (!LockForPass()) return 1;
    BuildSets(pass);
    // Released before select, which may wait a whole second, so that host requests need not wait
    // with it. Sessions can come and go meanwhile, which is why ProcessSessions walks the list
    // afresh.
    ReleaseListLock();

    // Winsock's select fails when all its sets are empty, so such a pass sleeps on the stop event
    // instead, or goes straight on when a carried packet is waiting.
    if (pass.readSet.fd_count == 0 && pass.writeSet.fd_count == 0) {
      if (!pass.carried) WaitForSingleObject(StopEvent, kIdleSleepMs);
    } else {
      // With a carried packet the timeout is zero and select merely polls; otherwise a packet
      // already in memory could wait up to a second for unrelated network traffic.
      const timeval timeout{pass.carried ? 0 : kSelectTimeoutSec, 0};
      if (ws2::select(64, &pass.readSet, &pass.writeSet, nullptr, &timeout) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error != 0) {
          TracePrintf("?#%d ZUL(LOG%d-0x%x): WSAGetLastError is %d\n", __LINE__, LogNo(),
                      Low32(this), error);
        }
        // Nothing is ready; a lasting error must not spin on the lock.
        FD_ZERO(&pass.readSet);
        FD_ZERO(&pass.writeSet);
        WaitForSingleObject(StopEvent, kIdleSleepMs);
      }
    }

    if (!LockForPass()) return 1;
    later.clear();
    ProcessSessions(pass, later);
    ReleaseListLock();
    CallLater(later);

    // Removal follows the delivery of this pass's events, so a session that timed out reports the
    // time-out first and its disconnect second.
    if (!LockForPass()) return 1;
    later.clear();
    RemoveFlagged(later);
    ReleaseListLock();
    CallLater(later);
  }
}

// A host request may hold the list lock through a whole exchange: a time-out
// is traced and waited out again; only a stop or a failed wait ends the thread.
bool CDVRLive::LockForPass() {
  // A true result means that the caller now holds the list lock and must release it; on false it
  // is not held and the thread returns.
  for (;;) {
    switch (WaitListLock(m_Timings.dwListLockMs)) {
      case DvrWait::kTaken:
        return true;
      case DvrWait::kStopped:
        TracePrintf("?#%d ZUL(LOG%d-0x%x): Fn_DVRLiveAP_Thread Wait StopEvent ok. \n", __LINE__,
                    LogNo(), Low32(this));
        return false;
      case DvrWait::kTimeOut:
        TracePrintf("???#%d ZUL(LOG%d-0x%x): Fn_DVRLiveAP_Thread Lock list error. \n", __LINE__,
                    LogNo(), Low32(this));
        break;
      default:
        TracePrintf("???#%d ZUL(LOG%d-0x%x): Fn_DVRLiveAP_Thread Lock list error. \n", __LINE__,
                    LogNo(), Low32(this));
        return false;
    }
  }
}

// Needs the list lock. It also refreshes the socket handles in the records from the RTSP client,
// and ProcessSession later tests those same fields.
void CDVRLive::BuildSets(RecvPass& pass) {
  FD_ZERO(&pass.readSet);
  FD_ZERO(&pass.writeSet);
  pass.audioOutReady = false;
  pass.pbAudioOut = nullptr;
  pass.dwAudioOutLen = 0;
  pass.carried = false;

  // One chunk of the microphone per pass, for every talking session.
  AudioOutDataRec* ring = m_pWaveInCapture != nullptr ? m_pWaveInCapture->Ring() : nullptr;
  if (ring != nullptr) {
    ring->dwStrmFrameLen = 0;
    bool talker = false;
    // The capture is asked for a chunk only if some session is talking; the search ends at the
    // first one. The chunk is taken once and shared, since a take per session would split the
    // sound between them.
    for (LiveReader* s = m_LiveReaderList.Head(); s != nullptr && !talker; s = s->m_pNext) {
      const MediaDataRec* rec = RecordOf(s);
      talker = rec != nullptr && rec->bTalkOn == 1;
    }
    if (talker && m_pWaveInCapture->TakeChunk(ring->baStrmFrameBuff, sizeof ring->baStrmFrameBuff,
                                              &ring->dwStrmFrameLen) == 1) {
      pass.audioOutReady = true;
      pass.pbAudioOut = ring->baStrmFrameBuff;
      pass.dwAudioOutLen = ring->dwStrmFrameLen;
    }
  }

  for (LiveReader* s = m_LiveReaderList.Head(); s != nullptr; s = s->m_pNext) {
    MediaRecHolder* holder = s->GetHolder();
    MediaDataRec* rec = RecordOf(s);
    if (rec == nullptr) continue;
    const DWORD ch = rec->dwChannel;
    // An overloaded channel is not read until its compose thread catches up.
    const bool overloaded = ch >= 1 && ch <= kDvrChannelCount && m_Channel[ch - 1].bOverload != 0;
    // Holds back the reading side alone: talk audio further down is still sent for an overloaded
    // channel. Unread bytes stay in the socket's buffer.
    if (!overloaded) {
      // Mode 0 is video alone, 1 is video and audio, 2 is audio alone, as the buffers and sockets
      // chosen below show.
      const BYTE mode = rec->bStreamMode;
      if (rec->bTransportProtocol == 1) {
        // Zeroed first, so that without an RTSP client the handles below come out as 0 and Watch
        // ignores them.
        _tagNOTIFY_RTSP_PROPERTIES props{};
        props.pReadSet = &pass.readSet;
        if (holder->m_pRtsp) holder->m_pRtsp->notifyRTSP(&props);
        if (mode != 2) holder->AllocVideoDataRec();
        if (mode != 0) holder->AllocAudioDataRec();
        // Here one connection carries everything, and it is kept in hVideoSocket whatever the
        // mode, even for audio alone. ProcessSession tests just that field on this path.
        if (rec->bTransStrmType == 0) {
          rec->hVideoSocket = mode == 1 ? props.hSocket3 : props.hSocket1;
          // A connection closed by the peer stays readable, so leaving it in the set would make
          // each select return at once. The comparison is by handle: a connection with another
          // handle is watched again.
          if (IsSocket(rec->hVideoSocket) && rec->hVideoSocket == rec->hClosedSocket) {
            // Neither read nor written again; the client put it into the set as well.
            FD_CLR(rec->hVideoSocket, &pass.readSet);
          } else {
            Watch(rec->hVideoSocket, &pass.readSet);
            // The rate report goes out on the connection once it is due.
            if (rec->bRateReportDue != 0) Watch(rec->hVideoSocket, &pass.writeSet);
          }
        } else if (rec->bMulticast == 2) {
          if (mode == 0 || mode == 1) Watch(rec->hVideoSocket, &pass.readSet);
        } else {
          if (mode == 2) {
            rec->hAudioSocket = props.hSocket1;
            Watch(rec->hAudioSocket, &pass.readSet);
          } else if (mode == 1) {
            // With both streams the client's first socket is audio and the second video; with a
            // single stream the first socket is that stream's.
            rec->hAudioSocket = props.hSocket1;
            rec->hVideoSocket = props.hSocket2;
            Watch(rec->hAudioSocket, &pass.readSet);
            Watch(rec->hVideoSocket, &pass.readSet);
          } else if (mode == 0) {
            rec->hVideoSocket = props.hSocket1;
            Watch(rec->hVideoSocket, &pass.readSet);
          }
          if (rec->bMulticast == 1) {
            rec->hDrainSocket = props.hRtcpSocket;
            Watch(rec->hDrainSocket, &pass.readSet);
          }
        }
      } else if (mode == 2) {
        Watch(rec->hAudioSocket, &pass.readSet);
      } else if (mode == 1) {
        Watch(rec->hVideoSocket, &pass.readSet);
        Watch(rec->hAudioSocket, &pass.readSet);
      } else if (mode == 0) {
        Watch(rec->hVideoSocket, &pass.readSet);
      }
      // Select knows nothing of bytes already read into the session, so these have to be announced
      // separately. An overloaded channel is not asked, or its packet would turn the loop into a
      // busy one.
      if (s->CarriesWholePacket(holder) == 1) pass.carried = true;
    }

    if (rec->bTalkOn == 1) {
      // The same caution about writability: the talk socket joins the set only in a pass that has
      // a chunk to send.
      if (pass.audioOutReady) Watch(rec->hAudioOutSocket, &pass.writeSet);
    } else if (IsSocket(rec->hAudioOutSocket)) {
      TracePrintf(
          "#%d ZUL CH%d: Fn_DVRLiveAP_Thread, SAFE_CLOSESOCKET(pMediaDataRec->hAudioOutSocket). \n",
          __LINE__, static_cast<int>(ch));
      ws2::shutdown(rec->hAudioOutSocket, SD_BOTH);
      closesocket(rec->hAudioOutSocket);
      // Zeroing the handle makes the close happen once and keeps ProcessSession from writing to a
      // closed socket in this pass.
      rec->hAudioOutSocket = 0;
    }
  }
}

void CDVRLive::ProcessSessions(RecvPass& pass, std::vector<DvrLater>& later) {
  for (LiveReader* s = m_LiveReaderList.Head(); s != nullptr; s = s->m_pNext) {
    if (RecordOf(s) != nullptr) ProcessSession(pass, s, later);
  }
}

void CDVRLive::ProcessSession(RecvPass& pass, LiveReader* s, std::vector<DvrLater>& later) {
  MediaRecHolder* holder = s->GetHolder();
  MediaDataRec* rec = RecordOf(s);
  const BYTE mode = rec->bStreamMode;
  const DWORD ch = rec->dwChannel;
  // Tells RunTimers whether the stream showed life. In the video branches a ready socket is not
  // enough: the compose call must also return 1, otherwise the silence clocks run on.
  bool data = false;

  if (rec->bTransportProtocol == 1 && rec->bTransStrmType == 0) {
    if (Ready(rec->hVideoSocket, &pass.writeSet)) s->PostRTCP(holder);
    if (mode <= 2) {
      // Cleared before framing, so that the framing loop, the timers and Render see only a frame
      // completed in this pass.
      rec->bVideoReady = 0;
      rec->bAudioReady = 0;
      // An overloaded channel frames nothing, carried packets neither.
      const bool overloaded = ch >= 1 && ch <= kDvrChannelCount && m_Channel[ch - 1].bOverload != 0;
      if (Ready(rec->hVideoSocket, &pass.readSet) ||
          (!overloaded && s->CarriesWholePacket(holder) == 1)) {
        if (rec->bRecvBufSet == 0 && IsSocket(rec->hVideoSocket)) {
          const int bytes = kRecvBufferBytes;
          ws2::setsockopt(rec->hVideoSocket, SOL_SOCKET, SO_RCVBUF,
                          reinterpret_cast<const char*>(&bytes), sizeof bytes);
          rec->bRecvBufSet = 1;
        }
        data = true;
        INT result = s->ComposeQTFrame(holder);
        // Packets already received are framed without waiting for new
        // bytes, up to the first completed frame (Render takes one a pass).
        for (int i = 0; i < kCarriedCallsMax && result == 1 && rec->bVideoReady == 0 &&
                        rec->bAudioReady == 0 && s->CarriesWholePacket(holder) == 1;
             ++i) {
          result = s->ComposeQTFrame(holder);
        }
        // The last call decides: three good packets followed by a failing fourth leave data false.
        if (result != 1) data = false;
        // Nothing without an error: the peer closed the connection.
        if (result == -1 && Ready(rec->hVideoSocket, &pass.readSet))
          rec->hClosedSocket = rec->hVideoSocket;
      }
    }
  } else {
    if (rec->bTransportProtocol == 1 && rec->bTransStrmType == 1 && holder->m_pRtsp) {
      holder->m_pRtsp->postRTCP();
    }
    if (rec->nExConnectLevel == 1) {
      rec->bVideoReady = 0;
      data = Ready(rec->hVideoSocket, &pass.readSet);
      // Called in each pass, with 0 when nothing has arrived, so it also gets its turn during
      // silence.
      if (s->ComposeSmartMonitor(holder, data ? 1 : 0) != 1) data = false;
    } else if (mode == 2) {
      rec->bAudioReady = 0;
      if (Ready(rec->hAudioSocket, &pass.readSet)) {
        data = true;
        if (s->ComposeAudioFrame(holder) == 0) data = false;
      }
    } else if (mode == 1) {
      rec->bVideoReady = 0;
      rec->bAudioReady = 0;
      // The audio result is not looked at: in this mode only video counts as data, and audio
      // arriving alone does not hold off the time-outs.
      if (Ready(rec->hAudioSocket, &pass.readSet)) s->ComposeAudioFrame(holder);
      if (Ready(rec->hVideoSocket, &pass.readSet)) {
        data = true;
        if (s->ComposeImageFrame(holder) != 1) data = false;
      }
    } else if (mode == 0) {
      rec->bVideoReady = 0;
      if (Ready(rec->hVideoSocket, &pass.readSet)) {
        data = true;
        if (s->ComposeImageFrame(holder) != 1) data = false;
      }
    }
  }

  // A talking session whose socket is not writable now misses this chunk; it is not kept for the
  // next pass.
  if (Ready(rec->hAudioOutSocket, &pass.writeSet) && pass.dwAudioOutLen != 0) {
    s->ComposeAudioOutFrame(holder, pass.pbAudioOut, static_cast<INT>(pass.dwAudioOutLen));
  }
  // The content is thrown away. Reading it merely keeps the socket from staying ready and waking
  // each select.
  if (rec->bMulticast == 1 && Ready(rec->hDrainSocket, &pass.readSet)) {
    char drained[kDrainBytes];
    ws2::recv(rec->hDrainSocket, drained, sizeof drained, 0);
  }
  s->UpdateRateStats(holder);
  RunTimers(s, data, later);
  // Comes after RunTimers on purpose: a session flagged a moment ago is neither rendered nor
  // sequenced again.
  if (rec->nExConnectLevel != 1 && rec->bRemoveFlag == 0) {
    Render(s, &later);
    s->SequenceProcess(holder);
  }
}

void CDVRLive::RunTimers(LiveReader* s, bool data, std::vector<DvrLater>& later) {
  MediaDataRec* rec = RecordOf(s);
  const bool multicast = rec->bMulticast != 0;
  // Judges completed video frames, not bytes: packets that keep arriving without completing a
  // frame still end the session after two seconds. For other kinds the stopwatch is not even
  // started.
  if (rec->bMulticast == 2 &&
      Expired(rec->swMulticastFrame, rec->bVideoReady != 0, kMulticastFrameMs)) {
    rec->bDisconnectFlag = 1;
    FlagRemove(rec);
  }
  if (Expired(rec->swNoData, data, multicast ? kMulticastTimeoutMs : kNoDataMs)) {
    AddEvent(later, rec, ZUL_CALL_TIMEOUT5S);
    // A UDP stream that never gave a frame will not start.
    if (rec->bTransStrmType == 1 && !(rec->ftImgTC_FrameRate > 0.0f)) {
      rec->bDisconnectFlag = 1;
      FlagRemove(rec);
    }
  }
  // Format 4, the pass-through one, has no receive time-out; its silence is still reported by the
  // event above.
  if (rec->bStreamFormat != 4) {
    // A silent live session gets its event after about 10 seconds and is flagged after about 18.
    // Playback may stay silent for an hour while the events repeat. The multicast limit replaces
    // either, so multicast playback gets 30 seconds.
    DWORD limit = rec->bPlayback != 0 ? kPlaybackRecvTimeoutMs : kRecvTimeoutMs;
    if (multicast) limit = kMulticastTimeoutMs;
    if (Expired(rec->swRecvTimeout, data, limit)) {
      rec->bDisconnectFlag = 1;
      FlagRemove(rec);
    }
  }
  // Zero means no limit. Restart is always false here, so arriving data does not extend the
  // lifetime.
  if (rec->dwLifeTime != 0 && Expired(rec->swLifeTime, false, rec->dwLifeTime)) {
    rec->bLifeTimeOut = 1;
    FlagRemove(rec);
  }
}

void CDVRLive::RemoveFlagged(std::vector<DvrLater>& later) {
  LiveReader* next = nullptr;
  for (LiveReader* s = m_LiveReaderList.Head(); s != nullptr; s = next) {
    // Read before the body, because Remove takes s out of the list and its link can no longer be
    // followed.
    next = s->m_pNext;
    MediaDataRec* rec = RecordOf(s);
    if (rec == nullptr || rec->bRemoveFlag != 1) continue;
    const DWORD ch = rec->dwChannel;
    TracePrintf("??#%d ZUL(LOG%d-0x%x) CH%d: Have removed. \n", __LINE__, LogNo(), Low32(this),
                static_cast<int>(ch));
    RemoveChOfCompose(ch, 1);

    // Everything the report needs is copied here, before the session is removed: the callback runs
    // only after the lock is released, when the record no longer exists.
    DvrLater report{};
    report.kind = DvrLater::kEvent;
    report.dwChannel = ch;
    report.fn = rec->callbacks.SysCallback;
    report.dwUser = rec->callbacks.dwUser;
    const bool smart = rec->nExConnectLevel == 1;
    const bool goLive = rec->dwGoLive == 1;
    char text[kGoLiveTextSize] = {};
    if (goLive) {
      // The device's text may fill its field without a NUL.
      const size_t n = strnlen(rec->chSmartMonitorText, sizeof rec->chSmartMonitorText);
      // At most 123 bytes go into the zeroed 124, so the copy always ends in a NUL.
      memcpy(text, rec->chSmartMonitorText, n < sizeof text - 1 ? n : sizeof text - 1);
    }
    // A disconnect outranks an expired lifetime when both flags are set. With neither, the code
    // stays 0 and the session leaves without an event.
    if (rec->bDisconnectFlag == 1) {
      if (smart) {
        report.nCode = goLive ? ZUL_CALL_SMARTMONITOR_GOLIVE : ZUL_CALL_SMARTMONITOR_DISCONNECT;
      } else {
        report.nCode = rec->bMulticast == 2 ? ZUL_CALL_MULTICAST_DISCONNECT : ZUL_CALL_DISCONNECT;
      }
    } else if (rec->bLifeTimeOut == 1) {
      report.nCode = ZUL_CALL_LIFETIME_EXPIRED;
    }
    if (report.nCode == ZUL_CALL_SMARTMONITOR_GOLIVE) {
      // Cut to the buffer: what fits after the prefix, 123 characters in all.
      static constexpr char kPrefix[] = "Status=normal\n";
      // The prefix has 14 characters and its sizeof is 15 with the NUL, so 124 - 15 = 109
      // characters of the device's text fit: 14 + 109 + 1 fills the buffer exactly.
      snprintf(report.chText, sizeof report.chText, "%s%.*s", kPrefix,
               static_cast<int>(sizeof report.chText - sizeof kPrefix), text);
    }

    // ZUL_Stop waits on a duplicate of the record's event: set once the
    // session and its sockets are gone. The record closes its own.
    HANDLE removed = nullptr;
    if (rec->bStopWaiter != 0 && rec->hRemoveEvent != nullptr &&
        !DuplicateHandle(GetCurrentProcess(), rec->hRemoveEvent, GetCurrentProcess(), &removed, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
      removed = nullptr;
    }
    if (ch >= 1 && ch <= kDvrChannelCount) m_Channel[ch - 1].dwSessionSerial = 0;
    m_LiveReaderList.Remove(s);
    if (removed != nullptr) {
      SetEvent(removed);
      CloseHandle(removed);
    }
    if (report.nCode != 0 && report.fn != nullptr) later.push_back(report);
  }
}

// Must be called without the list lock. The calls are made in the order in which they were queued.
void CDVRLive::CallLater(std::vector<DvrLater>& later) {
  for (DvrLater& call : later) {
    if (call.kind == DvrLater::kMeta) {
      DeliverMeta(call.dwChannel);
      continue;
    }
    // Asked anew before each event, since a stop may come during an earlier callback; an event
    // refused here is dropped, not kept for later.
    if (!MayCallHost(DvrThread::kReceive, 0)) continue;
    intptr_t param = 0;
    if (call.nCode == ZUL_CALL_SMARTMONITOR_GOLIVE) {
      TracePrintf("#%d ZUL CH%d: ZUL_CALL_SMARTMONITOR_GOLIVE in._ _ ", __LINE__,
                  static_cast<int>(call.dwChannel));
      // Points into the queued entry itself, so the text lasts only as long as the callback; a
      // host that needs it longer has to copy it.
      param = reinterpret_cast<intptr_t>(call.chText);
    }
    call.fn(static_cast<int32_t>(call.dwChannel), call.nCode, param, call.dwUser);
  }
  later.clear();
}
