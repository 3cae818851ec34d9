// The streaming engine of a context: the parked and running sessions of the
// channels, the engine's threads (receive, four or one compose, audio
// compose), the compose node pools with their payload memory, the channel
// rows (layout code, frame interval, overload, pacing and decoder state) and
// the two-way audio capture. Add (live/dvr_live_add.cpp) connects a channel
// and parks its session until Run.
//
// Lifetime: the engine counts references, the context's (held until the
// context's memory goes) and one per running engine thread. Its destruction
// has two halves: Stop (at ZUL_Exit, at once) ends the threads and every
// callback; the last Release, on whichever thread lets go, frees the
// sessions and the rest. A reference keeps only memory alive, never the
// engine running. A thread that outlives StopThreads' bound keeps its
// reference and ends at its next wait, whose first object is StopEvent.
//
// Locks, in the order taken (com/zul_locks.h holds the whole order):
//   m_hLockListEvent (the list lock): auto-reset, always waited through
//     WaitListLock, StopEvent first. Guards the session list's membership,
//     the sessions' records and the channel rows' session fields (serial).
//     Host threads and the receive thread take it; compose, audio compose
//     and worker threads never do.
//     The receive thread holds it through each of its three passes (set
//     building, processing with Render and the clock sync, removal) and
//     makes its host callbacks only after releasing it.
//   m_LiveReaderList.m_hLock: taken inside it, by the list alone.
//   Short locks, never across a wait, I/O or callback, never two at once:
//     each compose slot's csFree (free list, nFree) and csFilled (filled
//     queue and the queued counts of the channels it serves), the audio
//     pool's cs, each CMemPool's own lock, each row's liveLock, m_ThreadLock
//     (thread handles and ids).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "device/live_reader_list.h"
#include "live/compose_node.h"
#include "live/dvr_live_seams.h"
#include "live/raw_image_fill.h"
#include "live/relaxed.h"
#include "live/thread_pool.h"
#include "platform/win_types.h"
#include "zul_com.h"

class CCtrlFile;
class CMemPool;
class CZUL;
class CWaveInCapture;
class LiveReader;
struct MemSizeClass;

constexpr DWORD kDvrChannelCount = 32;  // channels 1..32 connect
constexpr DWORD kDvrSubChannels = 65;   // sub-channel 0 (main picture) and 1..64
constexpr DWORD kDvrMaxWorkers = 127;   // dwFlags bits 1..7
constexpr DWORD kDvrDefaultFrameIntervalMs = 200;
// A decoding buffer holds the decoders' largest picture at 4 bytes a pixel.
constexpr DWORD kDvrPictureBufferSize = 82944000;
constexpr DWORD kDvrAudioBufferSize = 8192;  // RAW_AUDIO_MAX_SIZE

// The AMR-NB decoder states of the channels, the audio compose thread's
// alone: one per channel, made at its first AMR frame and made again for
// each new session of the channel (told apart by the session's number, as
// an address may come back).
class CAmrDecoders {
 public:
  CAmrDecoders() = default;
  ~CAmrDecoders() { Clear(); }
  CAmrDecoders(const CAmrDecoders&) = delete;
  CAmrDecoders& operator=(const CAmrDecoders&) = delete;
  // The state of the channel for the session numbered serial; null when it
  // cannot be made.
  void* For(DWORD channel, DWORD serial);
  void Clear();

 private:
  void* m_pState[kDvrChannelCount] = {};
  DWORD m_dwSerial[kDvrChannelCount] = {};
};

// Result of a lock wait.
enum class DvrWait { kTaken, kStopped, kTimeOut, kFailed };

// Adds the payload size classes of a compose thread's pool (the tier of
// four compose threads or of one) to pool; their smallest, the others
// following through pNext, or null when a class could not be made.
const MemSizeClass* DvrAddPoolClasses(CMemPool& pool, bool oneCompose);

// What the compose, worker and audio threads read of a channel's running
// session: the picture status values of its last rendered frame and the
// session facts decoding needs, with the session's number as its identity.
// Cleared (serial 0) when the channel is reset.
struct DvrLiveCopy : RawImageSource {
  BYTE bStreamFormat;
  BYTE bPlayback;
  INT nSingleChannel;
  DWORD dwSessionSerial;
};

// Where a delivery runs: the calling thread and its decoding buffers (null
// when they could not be made; the delivery then decodes nothing).
struct DvrDecodeContext {
  DvrThread thread;
  int index;
  BYTE* pbPicture;  // kDvrPictureBufferSize bytes, zeroed when made
  BYTE* pbWork;     // the same size: resize output
  BYTE* pbAudio;    // kDvrAudioBufferSize bytes
};

// A host callback the receive thread makes once it has let the list lock go.
struct DvrLater {
  enum Kind : BYTE { kEvent, kMeta } kind;
  DWORD dwChannel;
  INT nCode;
  ZUL_EventCallback fn;
  uintptr_t dwUser;
  char chText[124];  // the go-live text; param is its address when nCode is -6
};

// A channel's picture decoder state per sub-channel, at its reset values.
struct DvrDecoderState {
  BYTE bLastColorIndex = 255;  // the decoder's codec; 255 none yet
  BYTE bSecond = 0;            // 1 while frames wait for a key frame
};

// Everything the engine keeps per channel. The serving compose thread owns
// the pacing, decoder and handle fields; the rest says who writes it.
struct DvrChannelRow {
  // Layout code of the engine (0: one picture); distinct from the session's.
  CRelaxed<INT> m_nDevcmdCutMode;
  CRelaxed<DWORD> dwFrameInterval;  // ms
  CRelaxed<BYTE> bOverload;         // set by the put, cleared by the pull
  DWORD dwSessionSerial = 0;        // the running session's number; under the list lock

  LONG nQueued[kDvrSubChannels] = {};  // under the serving slot's csFilled
  LONG nPending[kDvrSubChannels] = {};
  CRelaxed<BYTE> bDue[kDvrSubChannels];
  CRelaxed<BYTE> bFirstFrame[kDvrSubChannels];
  BYTE bSkip[kDvrSubChannels] = {};  // the receive thread's
  CRelaxed<BYTE> bPacingState[kDvrSubChannels];
  NodeQueue subPending[kDvrSubChannels];  // through pNextSub

  DvrDecoderState decoder[kDvrSubChannels];
  void* hH264Decoder[kDvrSubChannels] = {};
  void* hJpegDecoder[kDvrSubChannels] = {};

  // Nodes of the channel that decode workers hold.
  std::atomic<LONG> nWorkerHeld{0};

  // The channel's current values, for paced sub-channel pictures.
  DvrLiveCopy live{};
  std::mutex liveLock;
};

class CDVRLive {
 public:
  CDVRLive(CZUL* owner, DWORD dwFlags);

  // Connects the channel *pChannel and parks its session in the channel's
  // slot; the reason of a failure goes into props->bReturnError. 1 or 0.
  virtual INT Add(DWORD* pChannel, LoginProps* props, const CallbackBlock* callbacks);
  // Takes *ppSession into the session list as channel `channel`, numbers it
  // and clears *ppSession; starts the threads. 1 when taken; 0 (stopped, list
  // lock not had, slot taken, engine not whole) leaves *ppSession to the
  // caller.
  virtual BOOL Run(DWORD channel, LiveReader** ppSession);

  CDVRLive(const CDVRLive&) = delete;
  CDVRLive& operator=(const CDVRLive&) = delete;

  // A new engine holds its creator's reference.
  void AddRef();
  void Release();
  // The stop half of the destruction, done once: its trace, StopEvent and
  // StopThreads. No callback follows its return; every later list-lock wait
  // finds the stop. Sessions, nodes and events stay until the last Release.
  void Stop();
  // Starts, in order, each of the receive, compose and audio compose threads
  // that is not running (one that ended by itself is started again). 1 when
  // all run; 0 when the engine stopped, is not whole or a start failed.
  BOOL StartThreads();
  // Sets StopEvent, then gives each thread (compose, receive, audio) the
  // thread-end bound and closes its handle; a thread past it is traced and
  // left to end. The calling engine thread is not waited for. 1.
  BOOL StopThreads();

  // The one wait for the list lock: StopEvent first, so a stop wins.
  DvrWait WaitListLock(DWORD timeoutMs);
  void ReleaseListLock();

  // The context's key table, which Add writes the channel's device list
  // into; used only under the instance lock while the context lives.
  void SetCtrlFile(CCtrlFile* ctrlFile) { m_pCtrlFile = ctrlFile; }
  CCtrlFile* CtrlFile() const { return m_pCtrlFile; }

  // True when every part was made at construction.
  bool Made() const { return m_bMade; }
  bool Stopping() const;
  // The test hook's hold point: false when the thread is to end.
  bool HoldPoint(DvrThread thread, int index);
  const DvrLiveTimings& Timings() const { return m_Timings; }
  INT LogNo() const { return m_nLogNo; }

  // ---- Compose nodes ----
  DWORD ComposeThreadCount() const { return m_bOneCompose ? 1 : kComposeThreadCount; }
  // Compose thread t of channel 1..32: (channel - 1) mod 4, or 0 with one.
  DWORD ComposeThreadOf(DWORD channel) const;
  // A cleared node of t's pool (callbacks and links kept); waits for a free
  // one up to the node-wait bound. Null on a stop, at the bound or for a
  // thread that does not run: the frame is dropped.
  CompseStreamInfo* GetComposeBuf(DWORD t);
  // Queues the node to t, with the overload accounting.
  void PutComposeBuf(DWORD t, CompseStreamInfo* node);
  // The head of t's filled queue, null when empty.
  CompseStreamInfo* PullComposeBuf(DWORD t);
  // Gives the node and its payload back to t's pool; t is the node's
  // nThreadNo, a node of another pool is refused.
  void ReleaseComposeBuf(DWORD t, CompseStreamInfo* node);
  // The same for the audio pool.
  CompseStreamInfo* GetAudioComposeBuf();
  void PutAudioComposeBuf(CompseStreamInfo* node);
  // hold: the audio compose thread takes the node to decode, and records its
  // channel under the pool's lock until it gives the node back.
  CompseStreamInfo* PullAudioComposeBuf(bool hold = false);
  void ReleaseAudioComposeBuf(CompseStreamInfo* node);
  // Frees every queued audio node of the channel, the others keeping their
  // order; the number freed.
  INT RemoveAudioComposeBufOfCh(DWORD channel);
  // An audio node's own frame buffer, made on first use; null on failure.
  BYTE* AudioNodeData(CompseStreamInfo* node);
  // t's memory pool for payload copies; null for a thread that does not run.
  CMemPool* ComposePool(DWORD t);
  // The smallest class of t's pool, the others through pNext.
  const MemSizeClass* ComposePoolClasses(DWORD t) const;

  // ---- Decoding buffers of the channel's compose slot, made on first use
  // (the picture buffer zeroed); null when that fails, tried again next time.
  BYTE* GetImageBuffer(DWORD channel);
  BYTE* GetImageWorkBuffer(DWORD channel);
  BYTE* GetAudioBuffer(DWORD channel);

  // The channel's live copy, under its short lock; false outside 1..32.
  bool PutLiveCopy(DWORD channel, const DvrLiveCopy& values);
  bool GetLiveCopy(DWORD channel, DvrLiveCopy* values);

  // ---- Render and compose ----
  // Runs on the receive thread for every session in every pass: a completed
  // frame goes into a compose node, due at the device's pace, queued to the
  // channel's compose thread. A metadata frame is delivered at once or, with
  // `later` given, listed there for the receive thread to deliver once it
  // let the list lock go. Always 1.
  INT Render(LiveReader* session, std::vector<DvrLater>* later = nullptr);
  // One cycle of compose thread t: -1 when the thread must end, 0 after a
  // channel reset, 1 otherwise.
  INT ComposeProcess(DWORD t);
  // One cycle of the audio compose thread: -1 when it must end, else 1.
  INT AudioComposeProcess();
  // Makes the compose thread of the channel forget it (queued and pending
  // frames, decoders, pacing) once no worker and no audio decoding holds a
  // node of it. flag 0: 0 and nothing done. -1 on a stop, 1 done, 0 past the
  // reset bound or on a failed wait.
  INT RemoveChOfCompose(DWORD channel, INT flag);

  // ---- Delivery of a node to the host, on the calling engine thread with
  // no engine lock held. Each is skipped once the engine stops. 1 delivered.
  INT ZUL_GetBitsImage(CompseStreamInfo* node, const DvrDecodeContext& ctx);
  INT ZUL_GetBitsAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx);
  INT ZUL_GetRawImage(CompseStreamInfo* node, const DvrDecodeContext& ctx);
  INT ZUL_GetRawAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx);

  // The calling compose thread's decoding context: the picture buffers of
  // its slot (the audio buffers are the audio compose thread's).
  DvrDecodeContext ComposeContext(DWORD t, DWORD channel);
  // Whether a node may go to the host now: not after the stop, and past the
  // test hook's hold point.
  bool MayCallHost(DvrThread thread, int index);
  // Waits (in polls on StopEvent) until no worker holds a node of the
  // channel; false on a stop.
  bool WaitWorkersLetGo(DWORD channel);
  // Called by a worker once it gave a node of the channel back.
  void WorkerLetGo(DWORD channel);

  // ---- Thread bodies (run by the Fn_ procedures) ----
  DWORD ReceiveThread();
  DWORD ComposeThread(DWORD t);
  DWORD AudioComposeThread();

  CZUL* m_pOwner;
  CallbackBlock m_CallbackBlock;  // the host callbacks in force for new sessions
  CLiveReaderList m_LiveReaderList;
  LiveReader* m_pParkedSession[kDvrChannelCount];  // row c - 1 for channel c
  CWaveInCapture* m_pWaveInCapture;                // created on first need
  HANDLE m_hLockListEvent;                         // auto-reset, signalled: the list lock
  HANDLE m_hStartAPEvent;                          // manual-reset: the list holds a session
  HANDLE StopEvent;                                // manual-reset; set once, never reset
  BOOL m_bOneCompose;                              // dwFlags bit 0
  DWORD m_dwWorkerCount;                           // dwFlags bits 1..7
  BOOL m_bThreadPool;
  CRelaxed<INT> m_nLogNo;  // LOG%d of the traces
  INT m_Ipv6IfIndex;       // scope of IPv6 device addresses; -1 none
  LONG m_lIpv6RegStatus;   // status of the last failed adapter-key open; 0 none

  // Threads; handles and ids under m_ThreadLock.
  HANDLE m_hDVRLiveAP_Thread;
  DWORD m_dwDVRLiveAP_ThreadId;
  HANDLE m_hDVRComposeAP_Thread[kComposeThreadCount];
  DWORD m_dwDVRComposeAP_ThreadId[kComposeThreadCount];
  HANDLE m_hDVRAudioComposeAP_Thread;
  DWORD m_dwDVRAudioComposeAP_ThreadId;

  DvrComposeSlot m_Compose[kComposeThreadCount];
  DvrAudioPool m_AudioPool;
  // Codec 4, never queued: one per channel (row c - 1), each delivered by the
  // receive thread after its list lock.
  std::unique_ptr<CompseStreamInfo[]> m_pMetaNode;
  DvrChannelRow m_Channel[kDvrChannelCount];  // row c - 1 for channel c
  CRelaxed<DWORD> m_dwRemoveChannel;          // the channel last reset
  DWORD m_dwSessionSerial;                    // last number given; under the list lock
  CThreadPool m_ThreadPool;                   // started with the other threads
  CAmrDecoders m_AmrDecoders;                 // the audio compose thread's; freed as it ends

 protected:
  // The rest of the destruction (Stop first, when nobody ran it): deletes
  // every session, the parked ones and the capture object, then the pools,
  // buffers, decoders and events.
  virtual ~CDVRLive();

 private:
  HANDLE NewEvent(BOOL manualReset, BOOL initialState);
  HANDLE NewSemaphore(LONG initial, LONG maximum);
  void MakeNodePool(DvrNodePool& pool, DWORD count);
  bool MakeAudioPool();
  bool MakeComposeSlot(DWORD t);
  void FreeComposeSlot(DvrComposeSlot& slot);
  BYTE* SlotBuffer(DWORD channel, BYTE* DvrComposeSlot::*buffer, DWORD bytes, bool zeroed);
  // Gives the thread its bound (unless it is the caller) and closes its
  // handle; true when it had not ended.
  bool EndThread(HANDLE handle, DWORD id);
  // Receive thread steps.
  struct RecvPass;
  bool LockForPass();
  void BuildSets(RecvPass& pass);
  void ProcessSessions(RecvPass& pass, std::vector<DvrLater>& later);
  void ProcessSession(RecvPass& pass, LiveReader* session, std::vector<DvrLater>& later);
  void RunTimers(LiveReader* session, bool data, std::vector<DvrLater>& later);
  void RemoveFlagged(std::vector<DvrLater>& later);
  void CallLater(std::vector<DvrLater>& later);
  // Compose steps.
  void PullFilled(DWORD t);
  void Pace(DWORD t);
  bool PaceSplit(DWORD t, DWORD k, CompseStreamInfo* head, DWORD rate, DWORD* wake, bool* haveWake);
  void Finish(DWORD t, CompseStreamInfo* node, bool split);
  bool ResetChannels(DWORD t);
  bool ResetChannel(DWORD t, DWORD channel);
  void DeliverMeta(DWORD channel);

  // The test hook's view of a delivery; false when there is nothing to
  // deliver (no node, or the engine stops).
  bool SeeDelivery(DvrDelivery kind, CompseStreamInfo* node, const DvrDecodeContext& ctx);

  DvrLiveSeams m_Seams;
  DvrLiveTimings m_Timings;
  CCtrlFile* m_pCtrlFile = nullptr;
  bool m_bMade = false;
  const MemSizeClass* m_pPoolClasses[kComposeThreadCount] = {};
  std::mutex m_ThreadLock;
  std::atomic<LONG> m_cRef{1};
  std::atomic<bool> m_bStopped{false};
};

// Thread procedures; the parameter is the engine, which counted a reference
// for the thread when it started it. Each releases it as it ends.
DWORD Fn_DVRLiveAP_Thread(LPVOID engine);
DWORD Fn_DVRComposeAP_Thread0(LPVOID engine);
DWORD Fn_DVRComposeAP_Thread1(LPVOID engine);
DWORD Fn_DVRComposeAP_Thread2(LPVOID engine);
DWORD Fn_DVRComposeAP_Thread3(LPVOID engine);
DWORD Fn_DVRAudioComposeAP_Thread(LPVOID engine);
