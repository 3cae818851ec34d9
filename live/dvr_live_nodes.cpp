// The engine's compose node pools, their overload accounting, and the
// decoding buffers of the compose slots.
#include <cstdlib>

#include "device/media_data_rec.h"
#include "live/dvr_live.h"
#include "support/mem_pool.h"
#include "support/trace.h"

namespace {

// A wait for a free node of a pool: false on a stop, at the bound or on a
// failure, and the frame is dropped.
bool TakeFreeNode(HANDLE stopEvent, HANDLE freeSem, DWORD timeoutMs) {
  // The stop event stands first because the wait reports the lowest signalled index: with both
  // signalled, a stop wins and no count is taken from the semaphore.
  const HANDLE waits[2] = {stopEvent, freeSem};
  return WaitForMultipleObjects(2, waits, FALSE, timeoutMs) == WAIT_OBJECT_0 + 1;
}

}  // namespace

// Channels are numbered from 1 and dealt out in turn, so channel 1 goes to thread 0 and channel
// kComposeThreadCount + 1 is back at thread 0. Channel 0 is answered early because 0 - 1 would
// wrap around.
DWORD CDVRLive::ComposeThreadOf(DWORD channel) const {
  if (m_bOneCompose || channel == 0) return 0;
  return (channel - 1) % kComposeThreadCount;
}

// Also the common guard of the methods below: null means that the thread index is out of range or
// the slot is not made, and they then leave the slot alone.
CMemPool* CDVRLive::ComposePool(DWORD t) {
  if (t >= ComposeThreadCount() || !m_Compose[t].Made()) return nullptr;
  return m_Compose[t].pool.get();
}

const MemSizeClass* CDVRLive::ComposePoolClasses(DWORD t) const {
  return t < kComposeThreadCount ? m_pPoolClasses[t] : nullptr;
}

// Waits before taking csFree, so that a release can still get in and post the node being waited
// for. The node comes back cleared; null means the caller has to drop its frame.
CompseStreamInfo* CDVRLive::GetComposeBuf(DWORD t) {
  if (ComposePool(t) == nullptr) return nullptr;
  DvrComposeSlot& slot = m_Compose[t];
  if (!TakeFreeNode(StopEvent, slot.hFreeSem, m_Timings.dwNodeWaitMs)) return nullptr;
  CompseStreamInfo* node;
  {
    CCsGuard guard(&slot.csFree);
    node = slot.TakeFree();
    if (node != nullptr) --slot.nFree;
  }
  if (node != nullptr) ClearComposeNode(node, false);
  return node;
}

// The counterpart of PullComposeBuf. Appending and counting share one hold of csFilled, so a pull
// cannot meet the node before its bCounted is settled. The semaphore is posted last, when the node
// can already be found.
void CDVRLive::PutComposeBuf(DWORD t, CompseStreamInfo* node) {
  if (node == nullptr || ComposePool(t) == nullptr) return;
  DvrComposeSlot& slot = m_Compose[t];
  {
    CCsGuard guard(&slot.csFilled);
    slot.filled.Append(node);
    // Paced main pictures of a one-picture channel count: past the bound
    // the receive thread stops reading the channel until this thread
    // catches up.
    node->bCounted = 0;
    // The range test comes before the row is indexed with c - 1; a node with another channel
    // number is still queued, just not counted.
    const DWORD c = node->dwChannel;
    if (node->bPaced == 1 && node->nDevcmdSubChannel == 0 && c >= 1 && c <= kDvrChannelCount &&
        m_Channel[c - 1].m_nDevcmdCutMode == 0) {
      DvrChannelRow& row = m_Channel[c - 1];
      node->bCounted = 1;
      if (++row.nQueued[0] > kOverloadSetAbove) row.bOverload = 1;
    }
  }
  ReleaseSemaphore(slot.hFilledSem, 1, nullptr);
}

// Does not wait and does not touch hFilledSem; an empty queue gives null. Set and clear use
// separate bounds, so the overload mark need not flip with each single node.
CompseStreamInfo* CDVRLive::PullComposeBuf(DWORD t) {
  if (ComposePool(t) == nullptr) return nullptr;
  DvrComposeSlot& slot = m_Compose[t];
  CCsGuard guard(&slot.csFilled);
  CompseStreamInfo* node = slot.filled.PopHead();
  const DWORD c = node != nullptr ? node->dwChannel : 0;
  if (node != nullptr && node->bCounted != 0 && c >= 1 && c <= kDvrChannelCount) {
    // Undoes what the put counted, even when a layout request changed the
    // channel's layout code meanwhile.
    node->bCounted = 0;
    DvrChannelRow& row = m_Channel[c - 1];
    if (row.nQueued[0] > 0) --row.nQueued[0];
    if (row.nQueued[0] < kOverloadClearBelow) row.bOverload = 0;
  }
  return node;
}

// Takes back the payload first and the node second: once the node is on the free list, another
// thread may take it and fill it.
void CDVRLive::ReleaseComposeBuf(DWORD t, CompseStreamInfo* node) {
  if (node == nullptr || ComposePool(t) == nullptr) return;
  DvrComposeSlot& slot = m_Compose[t];
  if (!slot.Owns(node)) {
    // Pushing it here would break both pools' counts.
    TracePrintf("???#%d ZUL(LOG%d-0x%x): ReleaseComposeBuf(%d), node 0x%x of another pool. \n",
                __LINE__, LogNo(), Low32(this), static_cast<int>(t), Low32(node));
    return;
  }
  // A reference to the node's own field, so that the null below lands in the node and a second
  // release cannot return the same memory twice. Media type 1 carries its payload in pbImageData,
  // the others in pbAudioData.
  BYTE*& payload = node->bMediaType == 1 ? node->pbImageData : node->pbAudioData;
  if (payload != nullptr) {
    slot.pool->ReleaseMemory(payload);
    payload = nullptr;
  }
  {
    CCsGuard guard(&slot.csFree);
    node->pNextSub = nullptr;
    slot.free.Push(node);
    ++slot.nFree;
  }
  ReleaseSemaphore(slot.hFreeSem, 1, nullptr);
}

// One pool serves the audio of all channels, and a single lock covers its free list, its filled
// queue and both counters. A node counts as used from here until it is released or removed.
CompseStreamInfo* CDVRLive::GetAudioComposeBuf() {
  DvrAudioPool& pool = m_AudioPool;
  if (!pool.Made() || !TakeFreeNode(StopEvent, pool.hFreeSem, m_Timings.dwNodeWaitMs)) {
    return nullptr;
  }
  CompseStreamInfo* node;
  {
    CCsGuard guard(&pool.cs);
    node = pool.TakeFree();
    if (node != nullptr) {
      --pool.nFree;
      ++pool.nUsed;
    }
  }
  if (node != nullptr) ClearComposeNode(node, true);
  return node;
}

void CDVRLive::PutAudioComposeBuf(CompseStreamInfo* node) {
  DvrAudioPool& pool = m_AudioPool;
  if (node == nullptr || !pool.Made()) return;
  {
    CCsGuard guard(&pool.cs);
    pool.filled.Append(node);
  }
  ReleaseSemaphore(pool.hFilledSem, 1, nullptr);
}

// With hold set, the channel is noted under the same lock as the pop, so a thread holding that
// lock finds the node either still queued or already marked as held.
CompseStreamInfo* CDVRLive::PullAudioComposeBuf(bool hold) {
  DvrAudioPool& pool = m_AudioPool;
  if (!pool.Made()) return nullptr;
  CCsGuard guard(&pool.cs);
  CompseStreamInfo* node = pool.filled.PopHead();
  if (hold && node != nullptr) pool.dwHeldChannel = node->dwChannel;
  return node;
}

// Unlike ReleaseComposeBuf, this leaves pbAudioData on the node, as it comes from malloc and not
// from a memory pool.
void CDVRLive::ReleaseAudioComposeBuf(CompseStreamInfo* node) {
  DvrAudioPool& pool = m_AudioPool;
  if (node == nullptr || !pool.Made()) return;
  {
    CCsGuard guard(&pool.cs);
    node->pNextSub = nullptr;
    pool.free.Push(node);
    ++pool.nFree;
    --pool.nUsed;
  }
  ReleaseSemaphore(pool.hFreeSem, 1, nullptr);
}

// Drops the queued audio of one channel and returns how many nodes went. The queue is emptied into
// a second one, which keeps the other channels' nodes in their order. A node already pulled is not
// reached.
INT CDVRLive::RemoveAudioComposeBufOfCh(DWORD channel) {
  DvrAudioPool& pool = m_AudioPool;
  if (!pool.Made()) return 0;
  LONG removed = 0;
  {
    CCsGuard guard(&pool.cs);
    NodeQueue kept;
    while (CompseStreamInfo* node = pool.filled.PopHead()) {
      if (node->dwChannel != channel) {
        kept.Append(node);
        continue;
      }
      pool.free.Push(node);
      ++pool.nFree;
      --pool.nUsed;
      ++removed;
    }
    pool.filled = kept;
  }
  if (removed == 0) return 0;
  // One free count for each node pushed back: three removed nodes let three waiting takers
  // through.
  ReleaseSemaphore(pool.hFreeSem, removed, nullptr);
  // The audio thread takes one node per wake: the filled count follows the
  // queue where it can, and a wake that finds nothing pulls null.
  for (LONG i = 0; i < removed; ++i) {
    if (WaitForSingleObject(pool.hFilledSem, 0) != WAIT_OBJECT_0) break;
  }
  return removed;
}

// The buffer is made at the first request. After a failed allocation the field is still null, so
// the next call tries again.
BYTE* CDVRLive::AudioNodeData(CompseStreamInfo* node) {
  DvrAudioPool& pool = m_AudioPool;
  if (node == nullptr || !pool.Owns(node)) return nullptr;
  if (node->pbAudioData == nullptr && !(m_Seams.fail && m_Seams.fail(DvrPart::kBuffer))) {
    node->pbAudioData = static_cast<BYTE*>(malloc(kAudioFrameSize));
  }
  return node->pbAudioData;
}

// The member pointer picks which of the slot's buffers is meant. Size and zeroing count only for
// the first call, which allocates; later calls return the same memory with its old contents.
// Channels of one compose thread share it, so nothing in it may be expected to survive another
// channel's turn.
BYTE* CDVRLive::SlotBuffer(DWORD channel, BYTE* DvrComposeSlot::*buffer, DWORD bytes, bool zeroed) {
  if (channel < 1 || channel > kDvrChannelCount) return nullptr;
  // The slot of the compose thread that decodes the channel: no other thread
  // writes it (workers decode into their own).
  BYTE*& held = m_Compose[ComposeThreadOf(channel)].*buffer;
  if (held == nullptr && !(m_Seams.fail && m_Seams.fail(DvrPart::kBuffer))) {
    held = static_cast<BYTE*>(zeroed ? calloc(bytes, 1) : malloc(bytes));
  }
  return held;
}

BYTE* CDVRLive::GetImageBuffer(DWORD channel) {
  return SlotBuffer(channel, &DvrComposeSlot::pbImageBuffer, kDvrPictureBufferSize, true);
}

BYTE* CDVRLive::GetImageWorkBuffer(DWORD channel) {
  return SlotBuffer(channel, &DvrComposeSlot::pbImageWorkBuffer, kDvrPictureBufferSize, false);
}

BYTE* CDVRLive::GetAudioBuffer(DWORD channel) {
  return SlotBuffer(channel, &DvrComposeSlot::pbAudioBuffer, kDvrAudioBufferSize, false);
}

// The whole structure is copied under the row's lock, here and in GetLiveCopy, so a reader gets
// one complete set of values and no mix of two writes.
bool CDVRLive::PutLiveCopy(DWORD channel, const DvrLiveCopy& values) {
  if (channel < 1 || channel > kDvrChannelCount) return false;
  DvrChannelRow& row = m_Channel[channel - 1];
  std::lock_guard<std::mutex> guard(row.liveLock);
  row.live = values;
  return true;
}

bool CDVRLive::GetLiveCopy(DWORD channel, DvrLiveCopy* values) {
  if (channel < 1 || channel > kDvrChannelCount || values == nullptr) return false;
  DvrChannelRow& row = m_Channel[channel - 1];
  std::lock_guard<std::mutex> guard(row.liveLock);
  *values = row.live;
  return true;
}
