// The compose threads (compressed frames at once, pictures at their due
// ticks), the channel reset they do for a removal, and the audio compose
// thread.
#include <algorithm>
#include <chrono>

#include "live/dvr_live.h"
#include "platform/kernel.h"
#include "siblings/h264_decoder.h"
#include "siblings/jpeg_decoder.h"
#include "support/trace.h"

namespace {

using Link = CompseStreamInfo* CompseStreamInfo::*;

// Yields an index for the per-sub-channel arrays: 1 to 64 as they stand, anything else, negative
// values included, falls into slot 0.
DWORD SubOf(const CompseStreamInfo* node) {
  const INT s = node->nDevcmdSubChannel;
  return s >= 1 && s <= 64 ? static_cast<DWORD>(s) : 0;
}

// Sub-channel s has bit s - 1, so s = 3 tests 0x0004. Slot 0 and sub-channels above 16 have no bit
// and read as not set.
bool MaskBit(WORD mask, DWORD s) { return s >= 1 && s <= 16 && ((mask >> (s - 1)) & 1u) != 0; }

// Due ticks wrap after 49.7 days: compared by signed difference.
bool Reached(DWORD now, DWORD due) { return static_cast<INT>(now - due) >= 0; }

// Compares distances from now rather than raw ticks. An overdue tick has a negative distance and
// so wins over one still ahead.
void Earliest(DWORD due, DWORD now, DWORD* wake, bool* haveWake) {
  if (!*haveWake || static_cast<INT>(due - now) < static_cast<INT>(*wake - now)) *wake = due;
  *haveWake = true;
}

// The link chooses which chain is used: a node can sit in a pending list by pNext and in its
// sub-channel's list by pNextSub at the same time.
void AppendVia(NodeQueue& q, CompseStreamInfo* node, Link link) {
  node->*link = nullptr;
  if (q.pTail != nullptr) {
    q.pTail->*link = node;
  } else {
    q.pHead = node;
  }
  q.pTail = node;
}

// Takes the node out of the queue wherever it is; false when absent.
bool UnlinkVia(NodeQueue& q, CompseStreamInfo* node, Link link) {
  CompseStreamInfo* before = nullptr;
  for (CompseStreamInfo* n = q.pHead; n != nullptr; before = n, n = n->*link) {
    if (n != node) continue;
    if (before != nullptr) {
      before->*link = n->*link;
    } else {
      q.pHead = n->*link;
    }
    // When the last node goes, the tail falls back to the one before it, or to null if the queue
    // is now empty.
    if (q.pTail == n) q.pTail = before;
    n->*link = nullptr;
    return true;
  }
  return false;
}

// Moves the channel's nodes of q into out, the others keeping their order.
void TakeChannel(NodeQueue& q, DWORD channel, NodeQueue& out) {
  NodeQueue kept;
  while (CompseStreamInfo* n = q.PopHead()) {
    if (n->dwChannel == channel) {
      out.Append(n);
    } else {
      kept.Append(n);
    }
  }
  q = kept;
}

// The backlog d (unsigned: a re-based tail counts as far behind) moves the
// sub-channel's pacing state, which steers the next due ticks by 10 ms.
void UpdatePacing(CRelaxed<BYTE>& state, DWORD d, DWORD interval, DWORD half, DWORD far) {
  // With interval 40, half 20 and far 180: d = 10 gives 2, d = 28 to 60 gives 0, d = 200 gives 1.
  // Values in the gaps, such as 25 or 100, leave the state as it was.
  if (d <= half) {
    state = 2;
  } else if (d >= 0.7 * interval && d <= 1.5 * interval) {
    state = 0;
  } else if (d > far) {
    state = 1;
  }
}

DWORD MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped at zero because a passed deadline would otherwise turn into a huge unsigned wait; -1
  // would even be INFINITE.
  return static_cast<DWORD>(std::max<long long>(0, left.count()));
}

}  // namespace

bool CDVRLive::MayCallHost(DvrThread thread, int index) {
  // Stopping is asked again after HoldPoint, since a stop may begin while the thread is in there.
  return !Stopping() && HoldPoint(thread, index) && !Stopping();
}

DvrDecodeContext CDVRLive::ComposeContext(DWORD t, DWORD channel) {
  // The audio buffers are the audio compose thread's alone.
  return DvrDecodeContext{DvrThread::kCompose, static_cast<int>(t), GetImageBuffer(channel),
                          GetImageWorkBuffer(channel), nullptr};
}

// Sleeps on StopEvent between looks at the count, so a stop ends the wait early. False means the
// workers may still hold the channel, and the caller must leave its decoders alone.
bool CDVRLive::WaitWorkersLetGo(DWORD channel) {
  if (channel < 1 || channel > kDvrChannelCount) return true;
  while (m_Channel[channel - 1].nWorkerHeld.load() > 0) {
    if (WaitForSingleObject(StopEvent, m_Timings.dwWorkerPollMs) != WAIT_TIMEOUT) return false;
  }
  return true;
}

// Must follow the worker's last use of the channel's decoders: once the count is zero, the compose
// thread may reset or delete them.
void CDVRLive::WorkerLetGo(DWORD channel) {
  if (channel >= 1 && channel <= kDvrChannelCount) --m_Channel[channel - 1].nWorkerHeld;
}

DWORD CDVRLive::ComposeThread(DWORD t) {
  if (!HoldPoint(DvrThread::kCompose, static_cast<int>(t))) return 1;
  while (ComposeProcess(t) != -1) {
  }
  return 1;
}

DWORD CDVRLive::AudioComposeThread() {
  if (!HoldPoint(DvrThread::kAudioCompose, 0)) return 1;
  while (AudioComposeProcess() != -1) {
  }
  // The loop has ended, so this thread can no longer be decoding with one of these states.
  m_AmrDecoders.Clear();
  return 1;
}

// Returns -1 to end the thread; 0 (channels reset) and 1 (a normal pass) both continue it. When
// several handles are signalled the lowest index wins, so a stop goes before a removal and a
// removal before new frames. A timeout means that a pending frame has come due.
INT CDVRLive::ComposeProcess(DWORD t) {
  if (t >= ComposeThreadCount() || !m_Compose[t].Made()) return -1;
  DvrComposeSlot& slot = m_Compose[t];
  const HANDLE waits[3] = {StopEvent, slot.hRemoveEvent, slot.hFilledSem};
  switch (WaitForMultipleObjects(3, waits, FALSE, slot.dwWaitMs)) {
    case WAIT_OBJECT_0:
      TracePrintf("?#%d ZUL(LOG%d-0x%x): ComposeProcess%d Wait StopEvent ok. \n", __LINE__, LogNo(),
                  Low32(this), static_cast<int>(t));
      return -1;
    case WAIT_OBJECT_0 + 1:
      return ResetChannels(t) ? 0 : -1;
    case WAIT_OBJECT_0 + 2:
      PullFilled(t);
      break;
    case WAIT_TIMEOUT:
      break;
    default:
      TracePrintf("???#%d ZUL(LOG%d-0x%x): ComposeProcess%d, Wait PullStreamControl error. \n",
                  __LINE__, LogNo(), Low32(this), static_cast<int>(t));
      return -1;
  }
  Pace(t);
  return 1;
}

void CDVRLive::PullFilled(DWORD t) {
  DvrComposeSlot& slot = m_Compose[t];
  while (CompseStreamInfo* n = PullComposeBuf(t)) {
    const DWORD ch = n->dwChannel;
    if (ch < 1 || ch > kDvrChannelCount) {
      ReleaseComposeBuf(t, n);
      continue;
    }
    const DvrDecodeContext bits{DvrThread::kCompose, static_cast<int>(t), nullptr, nullptr,
                                nullptr};
    // Whatever is not video ends here: it is delivered compressed if wanted, released, and never
    // enters the pending lists or their counts.
    if (n->bMediaType != 1) {
      if (n->bDeliverBits == 1 && n->bCallerUrlSession == 0 &&
          MayCallHost(DvrThread::kCompose, static_cast<int>(t))) {
        ZUL_GetBitsAudio(n, bits);
      }
      ReleaseComposeBuf(t, n);
      continue;
    }
    const DWORD s = SubOf(n);
    // A covered sub-channel shows nothing unless its video is lost.
    const bool covered =
        n->wVCoverMask != 0 && MaskBit(n->wVCoverMask, s) && !MaskBit(n->wVLossMask, s);
    // MayCallHost stands last so that its hold point is reached only for a frame that would really
    // be delivered.
    if (n->bVideoReady == 1 && n->bDeliverBits == 1 && n->bCallerUrlSession == 0 && !covered &&
        MayCallHost(DvrThread::kCompose, static_cast<int>(t))) {
      ZUL_GetBitsImage(n, bits);
    }
    DvrChannelRow& row = m_Channel[ch - 1];
    // Channels 1 to kComposeThreadCount use list 0, the next as many list 1, and so on. Pace walks
    // the same number of lists.
    const DWORD k = m_bOneCompose ? 0 : (ch - 1) / kComposeThreadCount;
    slot.pending[k].Append(n);
    ++row.nPending[s];
    n->bInSubList = 0;
    // The cut mode is read once per frame and its outcome kept in bInSubList, so a later change of
    // mode does not hide which lists the node must be taken out of.
    if (row.m_nDevcmdCutMode != 0) {
      AppendVia(row.subPending[s], n, &CompseStreamInfo::pNextSub);
      n->bInSubList = 1;
    }
  }
}

// Looks at the head of each pending list, finishes what is due and leaves in dwWaitMs how long
// ComposeProcess may sleep. The pass is repeated, with the wake tick found anew, while finishing a
// node has left another already due.
void CDVRLive::Pace(DWORD t) {
  DvrComposeSlot& slot = m_Compose[t];
  const DWORD lists = m_bOneCompose ? 1 : kDvrChannelCount / kComposeThreadCount;
  DWORD rate = 500;
  DWORD wake = 0;
  bool haveWake = false;
  bool again = true;
  while (again) {
    again = false;
    wake = 0;
    haveWake = false;
    for (DWORD k = 0; k < lists; ++k) {
      NodeQueue& list = slot.pending[k];
      CompseStreamInfo* n = list.pHead;
      if (n == nullptr) continue;
      const DWORD now = GetTickCount();
      bool finished = false;
      if (n->bPaced == 0) {
        // An unpaced node ignores its due tick. It has to leave both lists before Finish, which
        // gives the node away.
        list.PopHead();
        if (n->bInSubList != 0) {
          UnlinkVia(m_Channel[n->dwChannel - 1].subPending[SubOf(n)], n,
                    &CompseStreamInfo::pNextSub);
          n->bInSubList = 0;
        }
        Finish(t, n, false);
        finished = true;
      } else {
        if (n->bRequestedFrameRate != 0) {
          rate = n->bRequestedFrameRate;
        } else if (n->wWebServer != 98 && n->bHybrid == 0) {
          rate = 30;
        }
        if (n->bInSubList != 0) {
          finished = PaceSplit(t, k, n, rate, &wake, &haveWake);
        } else {
          DvrChannelRow& row = m_Channel[n->dwChannel - 1];
          const DWORD interval = row.dwFrameInterval;
          // Interval 40 gives half 20 and far 180; interval 300 gives half 100 and far 600, as the
          // extra 100 applies only up to a doubled interval of 400.
          const DWORD half = std::min<DWORD>(interval / 2, 100);
          const DWORD far = 2 * interval + (2 * interval <= 400 ? 100 : 0);
          const DWORD s = SubOf(n);
          const DWORD r = n->wWebServer != 98 ? 30 : rate;
          // Frames of a sub-channel with lost video are not held back for their due tick.
          if (MaskBit(n->wVLossMask, s)) {
            row.bDue[s] = 1;
            list.PopHead();
            Finish(t, n, false);
            finished = true;
          } else {
            // A backlog of R frames makes the oldest due at once.
            if (row.nPending[s] >= static_cast<LONG>(r) && !Reached(now, n->dwDueTick - interval)) {
              // Only a tick more than one interval ahead is pulled in. With interval 40 and now
              // 1000, a frame due at 1100 becomes due at 1000, while one due at 1030 keeps its
              // tick.
              n->dwDueTick = now;
              row.bDue[s] = 1;
            }
            UpdatePacing(row.bPacingState[s], list.pTail->dwDueTick - n->dwDueTick, interval, half,
                         far);
            if (Reached(now, n->dwDueTick)) {
              list.PopHead();
              Finish(t, n, false);
              finished = true;
            } else {
              Earliest(n->dwDueTick, now, &wake, &haveWake);
            }
          }
        }
      }
      if (finished && list.pHead != nullptr) {
        Earliest(list.pHead->dwDueTick, now, &wake, &haveWake);
        // The clock is read afresh because Finish may have spent time decoding since now was
        // taken.
        if (Reached(GetTickCount(), wake)) again = true;
      }
    }
  }
  if (!haveWake) {
    // Nothing is pending, so only a stop, a removal or a new frame needs to wake the thread.
    slot.dwWaitMs = INFINITE;
  } else {
    const DWORD now = GetTickCount();
    // A wake tick already passed must give 0: with wake 990 and now 1000 the subtraction would
    // wrap to a wait of weeks.
    slot.dwWaitMs = Reached(now, wake) ? 0 : wake - now;
  }
}

// Paces each sub-channel by its own queue, finishing at most one frame of each per call, so a
// frame behind the list's head can go first. The head itself may be given away in the loop; what
// is needed from it is read before, and the caller must not touch it afterwards.
bool CDVRLive::PaceSplit(DWORD t, DWORD k, CompseStreamInfo* head, DWORD rate, DWORD* wake,
                         bool* haveWake) {
  DvrComposeSlot& slot = m_Compose[t];
  DvrChannelRow& row = m_Channel[head->dwChannel - 1];
  const DWORD interval = row.dwFrameInterval;
  const DWORD half = std::min<DWORD>(interval / 2, 100);
  const DWORD far = 2 * interval + (2 * interval <= 400 ? 100 : 0);
  LONG total = 0;
  if (head->wWebServer != 98) {
    // The backlog is summed over the sub-channels and held against twice the rate: at rate 30, 60
    // frames. For wWebServer 98 the total stays 0 and the rule never applies.
    for (DWORD s = 0; s < kDvrSubChannels; ++s) total += row.nPending[s];
  }
  // The head's own sub-channel too, so that it cannot block the list when
  // it lies beyond the session's source count.
  const INT most = std::max(std::min(head->nMaxSubChannel, 64), static_cast<INT>(SubOf(head)));
  bool finished = false;
  for (INT i = 0; i <= most; ++i) {
    const DWORD s = static_cast<DWORD>(i);
    NodeQueue& sub = row.subPending[s];
    CompseStreamInfo* m = sub.pHead;
    if (m == nullptr) continue;
    const DWORD now = GetTickCount();
    bool due;
    if (m->bEventTextMode < 2 && s >= 1 && MaskBit(m->wVLossMask, s)) {
      row.bDue[s] = 1;
      due = true;
    } else {
      if (total >= 2 * static_cast<LONG>(rate) && !Reached(now, m->dwDueTick - interval)) {
        m->dwDueTick = now;
        row.bDue[s] = 1;
      }
      UpdatePacing(row.bPacingState[s], sub.pTail->dwDueTick - m->dwDueTick, interval, half, far);
      due = Reached(now, m->dwDueTick);
      if (!due) Earliest(m->dwDueTick, now, wake, haveWake);
    }
    if (!due) continue;
    // The node need not be the list's head, so it is searched for. It must be out of both lists
    // before Finish gives it away.
    if (!UnlinkVia(slot.pending[k], m, &CompseStreamInfo::pNext)) {
      TracePrintf("???#%d CDVRLive:ComposeProcess error. \n", __LINE__);
    }
    UnlinkVia(sub, m, &CompseStreamInfo::pNextSub);
    m->bInSubList = 0;
    Finish(t, m, true);
    finished = true;
  }
  return finished;
}

// Ends the compose thread's hold on a node: it is either handed to a worker or released here,
// exactly once. The caller must have unlinked it from the lists and may not use it afterwards.
void CDVRLive::Finish(DWORD t, CompseStreamInfo* node, bool split) {
  const DWORD ch = node->dwChannel;
  DvrChannelRow& row = m_Channel[ch - 1];
  const DWORD s = SubOf(node);
  if (node->bVideoReady == 1) {
    if (node->bVideoOff != 0) {
      node->bVideoReady = 0;
      // The same byte a decoding error clears; no worker may decode the
      // channel meanwhile.
      if (WaitWorkersLetGo(ch)) {
        // Covers the decoders of all the channel's sub-channels, not just the node's. If a stop
        // cut the wait short, they are left untouched.
        for (void* decoder : row.hH264Decoder) {
          if (decoder != nullptr) static_cast<CH264Decoder*>(decoder)->state = 0;
        }
      }
    } else if (node->bDeliverRaw == 1 || node->bUserDataFrame == 1) {
      if (split && m_ThreadPool.Count() > 0) {
        // Counted off before the dispatch, after which the node may belong to a worker. The return
        // below keeps it from being counted off and released a second time.
        if (row.nPending[s] > 0) --row.nPending[s];
        // A worker decodes, delivers and releases it; without one it is
        // released undecoded.
        if (!m_ThreadPool.Dispatch(node)) ReleaseComposeBuf(t, node);
        return;
      }
      if (MayCallHost(DvrThread::kCompose, static_cast<int>(t))) {
        ZUL_GetRawImage(node, ComposeContext(t, ch));
      }
    }
  }
  if (row.nPending[s] > 0) --row.nPending[s];
  ReleaseComposeBuf(t, node);
}

bool CDVRLive::ResetChannels(DWORD t) {
  DvrComposeSlot& slot = m_Compose[t];
  // The number first: every request up to it had set its channel before.
  const DWORD seq = slot.dwResetSeq.load();
  // Takes all requests at once. A request whose bit is seen here but whose number came after the
  // load above is reset now and confirmed by the next pass, which its own event brings about.
  const DWORD mask = slot.dwResetMask.exchange(0);
  for (DWORD c = 1; c <= kDvrChannelCount; ++c) {
    // On a stop no number is published; the requesters leave through StopEvent instead.
    if ((mask & (1u << (c - 1))) != 0 && !ResetChannel(t, c)) return false;
  }
  // Stored before the event is set, because a woken requester reads this number to decide whether
  // it is done.
  slot.dwDoneSeq = seq;
  SetEvent(slot.m_hNotifyLockComposeEvent);
  return true;
}

bool CDVRLive::ResetChannel(DWORD t, DWORD c) {
  TracePrintf(
      "#%d CDVRLive.cpp:ComposeProcess(%d) Reset Channel Buffer and Wait "
      "m_hNotifyLockComposeEvent ok. \n",
      __LINE__, static_cast<int>(c));
  m_dwRemoveChannel = c;
  // Workers decode with the channel's decoders: they let go first.
  if (!WaitWorkersLetGo(c)) return false;
  DvrComposeSlot& slot = m_Compose[t];
  DvrChannelRow& row = m_Channel[c - 1];
  NodeQueue gone;
  {
    // The lock covers the filled queue and its counters. The pending lists below are worked by
    // this thread without it, and the collected nodes are released after the guard is gone.
    CCsGuard guard(&slot.csFilled);
    TakeChannel(slot.filled, c, gone);
    for (LONG& queued : row.nQueued) queued = 0;
    row.bOverload = 0;
  }
  for (NodeQueue& list : slot.pending) TakeChannel(list, c, gone);
  while (CompseStreamInfo* n = gone.PopHead()) ReleaseComposeBuf(t, n);

  for (DWORD s = 0; s < kDvrSubChannels; ++s) {
    // Comes after both the wait for the workers and the release of the channel's nodes, so no
    // queued frame is left to be decoded with a deleted decoder.
    if (row.hH264Decoder[s] != nullptr) CH264Decoder::Delete(&row.hH264Decoder[s]);
    if (row.hJpegDecoder[s] != nullptr) CJpegDecoder::Delete(&row.hJpegDecoder[s]);
    row.hH264Decoder[s] = nullptr;
    row.hJpegDecoder[s] = nullptr;
    row.decoder[s] = DvrDecoderState();
    row.nPending[s] = 0;
    row.bDue[s] = 0;
    row.bPacingState[s] = 0;
    row.bFirstFrame[s] = 1;
    // Only the list's ends are dropped: its nodes were also in a pending list and have been
    // released from there.
    row.subPending[s] = NodeQueue();
  }
  PutLiveCopy(c, DvrLiveCopy{});
  return true;
}

// Has the channel's compose thread do the reset and waits for it. Returns 1 when done, -1 on a
// stop, and 0 for a zero flag, a bad channel, a slot not made, a timeout or a failed wait. Called
// on that compose thread itself, it would wait for its own answer until the timeout.
INT CDVRLive::RemoveChOfCompose(DWORD channel, INT flag) {
  if (flag == 0 || channel < 1 || channel > kDvrChannelCount) return 0;
  RemoveAudioComposeBufOfCh(channel);
  DvrComposeSlot& slot = m_Compose[ComposeThreadOf(channel)];
  if (!slot.Made()) return 0;
  // The order is bit, number, event: a pass that reads the new number is then sure to find the bit
  // too.
  slot.dwResetMask.fetch_or(1u << (channel - 1));
  const DWORD seq = slot.dwResetSeq.fetch_add(1) + 1;
  SetEvent(slot.hRemoveEvent);

  auto timedOut = [&] {
    TracePrintf("???#%d ZUL(LOG%d-0x%x) CH%d: RemoveChOfCompose, timeout error. \n", __LINE__,
                LogNo(), Low32(this), static_cast<int>(channel));
    return 0;
  };
  // One deadline serves both waits below, so wakes meant for other requests do not prolong the
  // call.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_Timings.dwChannelResetMs);
  const HANDLE waits[2] = {StopEvent, slot.m_hNotifyLockComposeEvent};
  // A late answer to an earlier reset that timed out does not end this one.
  while (static_cast<INT>(slot.dwDoneSeq.load() - seq) < 0) {
    switch (WaitForMultipleObjects(2, waits, FALSE, MsLeft(deadline))) {
      case WAIT_OBJECT_0:
        return -1;
      case WAIT_OBJECT_0 + 1:
        // The event alone proves nothing, as it may answer another channel's reset; the loop
        // compares the numbers again, by signed difference so that they may wrap.
        break;
      case WAIT_TIMEOUT:
        return timedOut();
      default:
        TracePrintf("???#%d ZUL(LOG%d-0x%x) CH%d: RemoveChOfCompose, error. \n", __LINE__, LogNo(),
                    Low32(this), static_cast<int>(channel));
        return 0;
    }
  }
  // The audio compose thread may still decode a node it pulled before.
  while (m_AudioPool.dwHeldChannel.load() == channel) {
    const DWORD left = MsLeft(deadline);
    if (left == 0) return timedOut();
    // No event tells when the audio node is let go, so the held channel is polled, with StopEvent
    // as the sleep and never past the deadline.
    if (WaitForSingleObject(StopEvent, std::min(left, m_Timings.dwWorkerPollMs)) != WAIT_TIMEOUT) {
      return -1;
    }
  }
  return 1;
}

INT CDVRLive::AudioComposeProcess() {
  DvrAudioPool& pool = m_AudioPool;
  if (!pool.Made()) return -1;
  const HANDLE waits[2] = {StopEvent, pool.hFilledSem};
  switch (WaitForMultipleObjects(2, waits, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
      TracePrintf("?#%d ZUL(LOG%d-0x%x): AudioComposeProcess Wait StopEvent ok. \n", __LINE__,
                  LogNo(), Low32(this));
      return -1;
    case WAIT_OBJECT_0 + 1:
      break;
    default:
      TracePrintf("???#%d ZUL(LOG%d-0x%x): AudioComposeProcess, Wait PullStreamControl error. \n",
                  __LINE__, LogNo(), Low32(this));
      return -1;
  }
  CompseStreamInfo* node = PullAudioComposeBuf(true);
  // An empty pull is no error: the thread goes on to its next wait.
  if (node == nullptr) return 1;
  // A node that fails these tests is not decoded but is still released below.
  if (node->bAudioReady == 1 && node->bAudioOff != 1 && MayCallHost(DvrThread::kAudioCompose, 0)) {
    const DvrDecodeContext ctx{DvrThread::kAudioCompose, 0, nullptr, nullptr,
                               GetAudioBuffer(node->dwChannel)};
    ZUL_GetRawAudio(node, ctx);
  }
  ReleaseAudioComposeBuf(node);
  // Cleared only after the decode and the release, since RemoveChOfCompose takes the change as
  // proof that this thread is done with the channel's node.
  pool.dwHeldChannel = 0;
  return 1;
}

// Sends the channel's own meta node straight from the receive thread, past queues and pacing. The
// context carries no buffers, and the node is not released afterwards.
void CDVRLive::DeliverMeta(DWORD channel) {
  if (channel < 1 || channel > kDvrChannelCount || !MayCallHost(DvrThread::kReceive, 0)) return;
  const DvrDecodeContext ctx{DvrThread::kReceive, 0, nullptr, nullptr, nullptr};
  ZUL_GetRawImage(&m_pMetaNode[channel - 1], ctx);
}
