// Compose nodes: one frame on its way from the receive thread to a compose
// thread (or the audio compose thread), and the pools that hold them.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>

#include "live/raw_image_fill.h"
#include "platform/kernel.h"
#include "platform/win_types.h"
#include "zul_com.h"

class CMemPool;

constexpr DWORD kComposeThreadCount = 4;
constexpr DWORD kComposeNodeCount = 500;  // per compose thread
constexpr DWORD kAudioNodeCount = 10;
constexpr DWORD kPendingListCount = 32;  // per compose thread; k = (channel - 1) / 4 uses 0..7
constexpr LONG kOverloadSetAbove = 60;   // queued main pictures that stop the channel's reading
constexpr LONG kOverloadClearBelow = 31;

// One queued frame. The fields that the decoded picture's status takes come
// from RawImageSource; the rest of the node follows.
struct CompseStreamInfo : RawImageSource {
  DWORD dwChannel;      // 1..32
  DWORD dwExtraOption;  // the quadrant choice of picture delivery
  BYTE bFieldMode;
  BYTE bResolutionCode;
  BYTE bStreamMode;  // 0 video, 1 video and audio, 2 audio
  BYTE bVideoReady;
  BYTE bDeliverRaw;
  BYTE bDeliverBits;
  BYTE bAudioReady;
  BYTE bVideoOff;
  BYTE bAudioOff;
  BYTE bItem03On;
  BYTE bRequestedFrameRate;  // fps asked for at login; 0 none
  BYTE bSecondTimeOn;
  BYTE bMediaType;  // 1 video, 0 audio
  BYTE bItem16Byte;
  BYTE bExtraOption6;
  BYTE bSupervisorCoverUnlock;
  BYTE bCallerUrlSession;
  BYTE bVideoLastByte;
  BYTE bHybrid;
  BYTE bCodec;  // 0 MPEG-4, 1 MJPEG, 2 H.264, 4 metadata, 5 H.265
  BYTE bColorIndex;
  BYTE bFrameType;
  BYTE bExtraOption0;
  BYTE bExtraOption1;
  BYTE bAudioType;
  BYTE bExtraOption5;
  DWORD dwAudioCurrStamp;
  DWORD dwVideoTime;
  DWORD dwAudioTime;
  DWORD dwSecondTime;
  char chUsername[32];
  char chHost[128];
  char chProductID[32];
  DWORD dwFieldMode;
  DWORD bUserDataFrame;
  DWORD dwImageStrmLen;
  BYTE* pbImageData;  // a block of nThreadNo's pool (metadata: the session's frame)
  WORD wVideoWidth;
  WORD wVideoHeight;
  DWORD nIsNeedCompose2Field;
  DWORD dwAudioStrmLen;
  BYTE* pbAudioData;  // audio node: its own buffer; compose node: a pool block
  DWORD nThreadNo;    // compose thread whose pool owns the node
  DWORD dwDueTick;
  INT nMaxSubChannel;
  ZUL_RecordCallback Live_GetBitsImage;
  ZUL_RecordCallback Live_GetRawAudio;
  ZUL_RecordCallback Live_GetRawImage;
  uintptr_t dwUser;
  CompseStreamInfo* pNext;     // free list, filled queue or pending list
  CompseStreamInfo* pNextSub;  // pending list of (channel, sub-channel)
  // Set by the put when the node counted for its channel's overload, so
  // that the pull undoes exactly that whatever the layout became meanwhile.
  BYTE bCounted;
  // Set while the node is in its (channel, sub-channel) pending list, so the
  // pacing finishes it there even when a layout request changed the
  // channel's layout code meanwhile.
  BYTE bInSubList;
};

// Zeroes the node except its callbacks and links (and, when keepAudioData,
// the audio node's own buffer).
void ClearComposeNode(CompseStreamInfo* node, bool keepAudioData);

// A free list: last in, first out through pNext.
struct NodeStack {
  CompseStreamInfo* pHead = nullptr;
  void Push(CompseStreamInfo* node);
  CompseStreamInfo* Pop();
};

// A queue through pNext: appended at the tail, taken at the head.
struct NodeQueue {
  CompseStreamInfo* pHead = nullptr;
  CompseStreamInfo* pTail = nullptr;
  void Append(CompseStreamInfo* node);
  CompseStreamInfo* PopHead();
};

// Enter in the constructor, leave in the destructor.
class CCsGuard {
 public:
  explicit CCsGuard(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~CCsGuard() { LeaveCriticalSection(m_cs); }
  CCsGuard(const CCsGuard&) = delete;
  CCsGuard& operator=(const CCsGuard&) = delete;

 private:
  CRITICAL_SECTION* m_cs;
};

// Zeroed node memory straight from the system: pages of nodes never used
// are never touched, so an idle pool costs address space, not memory.
struct NodeMemoryFree {
  void operator()(CompseStreamInfo* nodes) const { free(nodes); }
};

// Nodes made once, a free list and a filled queue, and the two semaphores
// that count them.
struct DvrNodePool {
  bool Owns(const CompseStreamInfo* node) const {
    return nodes && node >= &nodes[0] && node < &nodes[0] + dwCount;
  }
  // Makes count zeroed nodes; false when the memory is not there.
  bool MakeNodes(DWORD count);
  // A free node: the last one given back, else the next never used (in
  // array order); null when none is free. Under the free list's lock.
  CompseStreamInfo* TakeFree();

  HANDLE hFreeSem = nullptr;    // initial and maximum: the node count
  HANDLE hFilledSem = nullptr;  // initial 0, the same maximum
  std::unique_ptr<CompseStreamInfo[], NodeMemoryFree> nodes;
  DWORD dwCount = 0;
  DWORD dwNeverUsed = 0;  // nodes[dwNeverUsed..] have not been handed out
  NodeStack free;
  LONG nFree = 0;
  NodeQueue filled;
};

// The per-thread part of the engine: one compose thread's node pool (free
// list and nFree under csFree; the filled queue, with the queued counts of
// the channels the thread serves, under csFilled), its payload memory, its
// reset events, its pacing lists and its decoding buffers. Only the slots
// of running compose threads are made.
struct DvrComposeSlot : DvrNodePool {
  bool Made() const;

  CRITICAL_SECTION csFree{};
  CRITICAL_SECTION csFilled{};
  std::unique_ptr<CMemPool> pool;              // payload copies
  HANDLE hRemoveEvent = nullptr;               // auto-reset: reset a channel
  HANDLE m_hNotifyLockComposeEvent = nullptr;  // auto-reset: the reset is done

  // Pacing (the compose thread's own).
  NodeQueue pending[kPendingListCount];
  DWORD dwWaitMs = INFINITE;  // time-out of the thread's next wait

  // Channel resets asked of the thread: the channels (bit c - 1), then the
  // request's number; the thread answers with the number it had read
  // before it took the channels, so a late answer never ends a newer wait.
  std::atomic<DWORD> dwResetMask{0};
  std::atomic<DWORD> dwResetSeq{0};
  std::atomic<DWORD> dwDoneSeq{0};

  // Decoding buffers of the thread, made on first use.
  BYTE* pbImageBuffer = nullptr;      // zeroed
  BYTE* pbImageWorkBuffer = nullptr;  // resize output
  BYTE* pbAudioBuffer = nullptr;
};

// The audio compose thread's pool, every part under one lock.
struct DvrAudioPool : DvrNodePool {
  bool Made() const { return hFreeSem && hFilledSem && nodes && cs.impl; }

  LONG nUsed = 0;
  CRITICAL_SECTION cs{};
  // Channel of the node the audio compose thread holds (0 none); set by the
  // pull under cs, so a removal that took cs after it sees it.
  std::atomic<DWORD> dwHeldChannel{0};
};
