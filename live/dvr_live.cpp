/*
 * Builds, starts, stops and frees the streaming engine. The constructor makes events, pools and
 * channel rows and records in m_bMade whether they all succeeded; Run then moves a session into
 * the list under the list lock, signals m_hStartAPEvent and starts the threads. Stop signals
 * StopEvent and waits a bounded time for each thread, while memory stays until the last reference
 * is released. Each started thread holds one such reference, so a thread that ends late still
 * finds a valid engine.
 */
#include "live/dvr_live.h"

#include <cstdlib>
#include <iterator>
#include <new>

#include "device/live_reader.h"
#include "live/ipv6_search.h"
#include "live/wave_in_capture.h"
#include "platform/kernel.h"
#include "siblings/h264_decoder.h"
#include "siblings/jpeg_decoder.h"
#include "support/mem_pool.h"
#include "support/trace.h"

// 82944000 / 4 = 20736000 pixels; changing one constant without the other stops the build.
static_assert(kDvrPictureBufferSize == 4 * kH26xMaxPixels, "4 bytes for each decodable pixel");

namespace {

constexpr DWORD kKB = 1024;

struct DvrPoolClass {
  DWORD dwCount;  // blocks made at once
  DWORD dwBytes;
};

// Payload classes of a compose thread's pool when four threads share the
// channels: many small classes, so that a frame rarely takes a larger block.
constexpr DvrPoolClass kFourThreadClasses[] = {
    {20, 128},      {20, 256},      {20, 384},      {20, 512},      {20, 640},      {20, 768},
    {20, 896},      {20, 1 * kKB},  {5, 2 * kKB},   {5, 3 * kKB},   {5, 4 * kKB},   {50, 5 * kKB},
    {5, 6 * kKB},   {5, 7 * kKB},   {5, 8 * kKB},   {5, 9 * kKB},   {5, 10 * kKB},  {5, 11 * kKB},
    {5, 12 * kKB},  {5, 13 * kKB},  {5, 14 * kKB},  {5, 15 * kKB},  {5, 16 * kKB},  {5, 17 * kKB},
    {5, 18 * kKB},  {5, 19 * kKB},  {5, 20 * kKB},  {5, 25 * kKB},  {5, 30 * kKB},  {5, 35 * kKB},
    {5, 40 * kKB},  {5, 50 * kKB},  {5, 60 * kKB},  {5, 70 * kKB},  {5, 80 * kKB},  {5, 90 * kKB},
    {5, 100 * kKB}, {5, 120 * kKB}, {1, 150 * kKB}, {1, 200 * kKB}, {1, 300 * kKB}, {1, 400 * kKB},
    {1, 500 * kKB}, {1, 600 * kKB}, {1, 800 * kKB},
};

// One thread serves every channel with fewer, coarser classes.
constexpr DvrPoolClass kOneThreadClasses[] = {
    {10, 512},      {5, 1 * kKB},   {5, 2 * kKB},   {5, 4 * kKB},   {5, 8 * kKB},   {5, 15 * kKB},
    {5, 20 * kKB},  {5, 40 * kKB},  {2, 80 * kKB},  {1, 100 * kKB}, {1, 200 * kKB}, {1, 300 * kKB},
    {1, 400 * kKB}, {1, 500 * kKB}, {1, 600 * kKB}, {1, 800 * kKB},
};

// Holds the reference the engine counted for a thread it started.
class CThreadRef {
 public:
  // Takes over the reference StartThreads counted before the thread was created, so it adds none
  // itself.
  explicit CThreadRef(LPVOID engine) : m_pEngine(static_cast<CDVRLive*>(engine)) {}
  // May be the last reference, in which case the engine is deleted here, on the ending thread.
  ~CThreadRef() { m_pEngine->Release(); }
  CThreadRef(const CThreadRef&) = delete;
  CThreadRef& operator=(const CThreadRef&) = delete;
  CDVRLive* operator->() const { return m_pEngine; }

 private:
  CDVRLive* m_pEngine;
};

// Entry t must be the procedure that passes t to ComposeThread, since StartThreads files its
// handle under the same index.
constexpr LPTHREAD_START_ROUTINE kComposeProcs[kComposeThreadCount] = {
    Fn_DVRComposeAP_Thread0, Fn_DVRComposeAP_Thread1, Fn_DVRComposeAP_Thread2,
    Fn_DVRComposeAP_Thread3};

// Clearing the handle makes a second call harmless and lets StartThreads see the place as empty.
void CloseAndClear(HANDLE* h) {
  if (*h != nullptr) CloseHandle(*h);
  *h = nullptr;
}

}  // namespace

// On failure the classes added so far stay in the pool, so the caller has to discard the pool
// itself, as MakeComposeSlot does.
const MemSizeClass* DvrAddPoolClasses(CMemPool& pool, bool oneCompose) {
  const DvrPoolClass* classes = oneCompose ? kOneThreadClasses : kFourThreadClasses;
  const size_t count = oneCompose ? std::size(kOneThreadClasses) : std::size(kFourThreadClasses);
  const MemSizeClass* smallest = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const MemSizeClass* c = pool.AddPool(classes[i].dwCount, classes[i].dwBytes, 0, 1);
    if (c == nullptr) return nullptr;
    // Compares the block sizes the pool reports, so the result does not depend on the order of the
    // table.
    if (smallest == nullptr || c->dwBlockSize < smallest->dwBlockSize) smallest = c;
  }
  return smallest;
}

// dwFlags packs two choices: 0x0B is binary 1011, so bit 0 selects one compose thread and (0x0B >>
// 1) & 127 gives 5 workers. Zero workers means no thread pool. m_Timings copies from m_Seams,
// which therefore has to stay declared before it.
CDVRLive::CDVRLive(CZUL* owner, DWORD dwFlags)
    : m_pOwner(owner),
      m_CallbackBlock(),
      m_LiveReaderList(0),
      m_pParkedSession(),
      m_pWaveInCapture(nullptr),
      m_hLockListEvent(nullptr),
      m_hStartAPEvent(nullptr),
      StopEvent(nullptr),
      m_bOneCompose((dwFlags & 1u) != 0),
      m_dwWorkerCount((dwFlags >> 1) & kDvrMaxWorkers),
      m_bThreadPool(m_dwWorkerCount != 0),
      m_Ipv6IfIndex(-1),
      m_lIpv6RegStatus(0),
      m_hDVRLiveAP_Thread(nullptr),
      m_dwDVRLiveAP_ThreadId(0),
      m_hDVRComposeAP_Thread(),
      m_dwDVRComposeAP_ThreadId(),
      m_hDVRAudioComposeAP_Thread(nullptr),
      m_dwDVRAudioComposeAP_ThreadId(0),
      m_dwSessionSerial(0),
      m_Seams(DvrApiSeams()),
      m_Timings(m_Seams.timings) {
  m_Ipv6IfIndex = FindIpv6InterfaceIndex(&m_lIpv6RegStatus);
  TracePrintf("???#%d ZUL(LOG%d-0x%x): CDVRLive::CDVRLive() called, m_Ipv6IfIndex=%d. \n", __LINE__,
              LogNo(), Low32(this), m_Ipv6IfIndex);

  // The start and stop events are manual-reset, so one signal reaches every waiter and lasts. The
  // list lock is auto-reset and starts signalled, which means free: one wait takes it.
  m_hStartAPEvent = NewEvent(TRUE, FALSE);
  StopEvent = NewEvent(TRUE, FALSE);
  m_hLockListEvent = NewEvent(FALSE, TRUE);
  bool made = m_hStartAPEvent != nullptr && StopEvent != nullptr && m_hLockListEvent != nullptr &&
              m_LiveReaderList.m_hLock != nullptr;
  // The call stands left of && so that it runs even after an earlier failure; the pool's critical
  // section and handles are then set up either way.
  made = MakeAudioPool() && made;
  for (DWORD t = 0; t < ComposeThreadCount(); ++t) made = MakeComposeSlot(t) && made;

  for (DvrChannelRow& row : m_Channel) {
    row.dwFrameInterval = kDvrDefaultFrameIntervalMs;
    for (DWORD s = 0; s < kDvrSubChannels; ++s) {
      row.bFirstFrame[s] = 1;
      row.bSkip[s] = 1;
    }
  }
  // The trailing parentheses zero or default-initialize the nodes; without them plain fields could
  // hold garbage.
  m_pMetaNode.reset(new (std::nothrow) CompseStreamInfo[kDvrChannelCount]());
  made = m_pMetaNode != nullptr && made;

  if (m_bThreadPool) {
    TracePrintf("CDVRLive::CDVRLive: threadCount=%d\n", static_cast<int>(m_dwWorkerCount));
  }
  // Run and StartThreads refuse to work while this is false, so a partly built engine can only be
  // released.
  m_bMade = made;
}

// Reached through the last Release, when no engine thread holds a reference any more, so the
// members are freed without taking locks.
CDVRLive::~CDVRLive() {
  // Returns at once if the engine was stopped before.
  Stop();
  m_LiveReaderList.RemoveAll();
  // Parked sessions never entered the list, so RemoveAll did not cover them.
  for (LiveReader*& parked : m_pParkedSession) {
    delete parked;
    parked = nullptr;
  }
  delete m_pWaveInCapture;
  m_pWaveInCapture = nullptr;
  for (HANDLE* h : {&m_hStartAPEvent, &StopEvent, &m_hLockListEvent}) CloseAndClear(h);

  // A null impl marks a critical section that was not initialized.
  if (m_AudioPool.cs.impl != nullptr) DeleteCriticalSection(&m_AudioPool.cs);
  CloseAndClear(&m_AudioPool.hFreeSem);
  CloseAndClear(&m_AudioPool.hFilledSem);
  if (m_AudioPool.nodes) {
    // Node buffers are made on first use, so some may still be null, which free accepts.
    for (DWORD i = 0; i < kAudioNodeCount; ++i) free(m_AudioPool.nodes[i].pbAudioData);
  }
  // Goes over all four slots even with one compose thread; the unused ones hold nulls, which
  // FreeComposeSlot skips.
  for (DvrComposeSlot& slot : m_Compose) FreeComposeSlot(slot);

  for (DvrChannelRow& row : m_Channel) {
    for (DWORD s = 0; s < kDvrSubChannels; ++s) {
      if (row.hH264Decoder[s] != nullptr) CH264Decoder::Delete(&row.hH264Decoder[s]);
      if (row.hJpegDecoder[s] != nullptr) CJpegDecoder::Delete(&row.hJpegDecoder[s]);
    }
  }
}

// The seam can make the creation fail on demand, so that the failure paths can be exercised;
// NewSemaphore and MakeComposeSlot do the same.
HANDLE CDVRLive::NewEvent(BOOL manualReset, BOOL initialState) {
  if (m_Seams.fail && m_Seams.fail(DvrPart::kEvent)) return nullptr;
  return CreateEventA(nullptr, manualReset, initialState, nullptr);
}

HANDLE CDVRLive::NewSemaphore(LONG initial, LONG maximum) {
  if (m_Seams.fail && m_Seams.fail(DvrPart::kSemaphore)) return nullptr;
  return CreateSemaphoreA(nullptr, initial, maximum, nullptr);
}

void CDVRLive::MakeNodePool(DvrNodePool& pool, DWORD count) {
  // Every node starts free, so this count starts full and the filled one at 0. The maximum equals
  // the number of nodes, so one release too many fails instead of counting a node that does not
  // exist.
  pool.hFreeSem = NewSemaphore(static_cast<LONG>(count), static_cast<LONG>(count));
  pool.hFilledSem = NewSemaphore(0, static_cast<LONG>(count));
  pool.MakeNodes(count);
}

bool CDVRLive::MakeAudioPool() {
  InitializeCriticalSection(&m_AudioPool.cs);
  MakeNodePool(m_AudioPool, kAudioNodeCount);
  return m_AudioPool.Made();
}

// Goes on after a failed part and leaves the verdict to slot.Made(); FreeComposeSlot copes with
// whichever parts are absent.
bool CDVRLive::MakeComposeSlot(DWORD t) {
  DvrComposeSlot& slot = m_Compose[t];
  if (!(m_Seams.fail && m_Seams.fail(DvrPart::kPool))) {
    slot.pool.reset(new (std::nothrow) CMemPool());
    if (slot.pool) {
      m_pPoolClasses[t] = DvrAddPoolClasses(*slot.pool, m_bOneCompose != 0);
      // A pool lacking one of its classes is dropped whole rather than used with gaps.
      if (m_pPoolClasses[t] == nullptr) slot.pool.reset();
    }
  }
  InitializeCriticalSection(&slot.csFree);
  InitializeCriticalSection(&slot.csFilled);
  slot.hRemoveEvent = NewEvent(FALSE, FALSE);
  slot.m_hNotifyLockComposeEvent = NewEvent(FALSE, FALSE);
  MakeNodePool(slot, kComposeNodeCount);
  return slot.Made();
}

void CDVRLive::FreeComposeSlot(DvrComposeSlot& slot) {
  // Payload blocks still held by queued or pending nodes go with the pool.
  slot.pool.reset();
  if (slot.csFree.impl != nullptr) DeleteCriticalSection(&slot.csFree);
  if (slot.csFilled.impl != nullptr) DeleteCriticalSection(&slot.csFilled);
  for (HANDLE* h :
       {&slot.hRemoveEvent, &slot.m_hNotifyLockComposeEvent, &slot.hFreeSem, &slot.hFilledSem}) {
    CloseAndClear(h);
  }
  for (BYTE** buffer : {&slot.pbImageBuffer, &slot.pbImageWorkBuffer, &slot.pbAudioBuffer}) {
    free(*buffer);
    *buffer = nullptr;
  }
}

BOOL CDVRLive::Run(DWORD channel, LiveReader** ppSession) {
  TracePrintf("???#%d ZUL(LOG%d-0x%x): CDVRLive::Run() called. \n", __LINE__, LogNo(), Low32(this));
  // These checks come before the lock and leave *ppSession alone, so the caller still owns the
  // session.
  if (!m_bMade || ppSession == nullptr || *ppSession == nullptr || channel < 1 ||
      channel > kDvrChannelCount) {
    return 0;
  }
  // Only kTaken holds the lock; the other results must return without releasing it, or a second
  // thread could enter while the real holder is inside.
  switch (WaitListLock(m_Timings.dwListLockMs)) {
    case DvrWait::kTaken:
      break;
    case DvrWait::kStopped:
      return 0;
    default:
      TracePrintf("???#%d ZUL(LOG%d-0x%x) CH%d: Run() Lock list error. \n", __LINE__, LogNo(),
                  Low32(this), static_cast<int>(channel));
      return 0;
  }
  LiveReader* session = *ppSession;
  // Kept so that a refused session goes back to the caller with its old index. The new index has
  // to be set before Add, which is handed nothing but the session.
  const DWORD index = session->m_dwListIndex;
  session->m_dwListIndex = channel;
  if (m_LiveReaderList.Add(session) != 1) {
    // The slot holds a running session (or the list is full): the caller
    // keeps this one and deletes it.
    session->m_dwListIndex = index;
    ReleaseListLock();
    TracePrintf("???#%d ZUL(LOG%d-0x%x) CH%d: Run() list refused the session. \n", __LINE__,
                LogNo(), Low32(this), static_cast<int>(channel));
    return 0;
  }
  MediaRecHolder* holder = session->GetHolder();
  DvrChannelRow& row = m_Channel[channel - 1];
  if (holder != nullptr && holder->m_pMediaDataRec) {
    MediaDataRec* rec = holder->m_pMediaDataRec.get();
    rec->dwChannel = channel;
    // The connect's choices reach the row only now: until here the channel's
    // previous session may still be running on it.
    row.dwFrameInterval = static_cast<DWORD>(rec->nEngineFrameInterval);
    row.m_nDevcmdCutMode = rec->nEngineCutMode;
  }
  // Unsigned wrap-around: after 0xFFFFFFFF the increment gives 0, which is replaced by 1.
  if (++m_dwSessionSerial == 0) m_dwSessionSerial = 1;  // 0 names no session
  row.dwSessionSerial = m_dwSessionSerial;
  *ppSession = nullptr;
  // Read while the lock is held, since the total may change once it is released.
  const bool listed = m_LiveReaderList.m_dwTotal != 0;
  ReleaseListLock();
  // Signalled after the release, so that a receive thread woken by it does not run straight into a
  // lock still held here.
  if (listed) SetEvent(m_hStartAPEvent);
  // The result is not passed on: the list owns the session by now, so Run reports it as taken. A
  // later Run tries again to start whatever is not running.
  StartThreads();
  return 1;
}

// Relaxed order is enough because the caller already holds a reference, so the count cannot reach
// 0 meanwhile.
void CDVRLive::AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }

void CDVRLive::Release() {
  // Acquire-release order makes the writes of the other holders visible to the thread that
  // deletes. The object must not be touched after this line.
  if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CDVRLive::Stop() {
  // The first caller does the work; a concurrent second one returns at once, without waiting for
  // the threads to end.
  if (m_bStopped.exchange(true)) return;
  TracePrintf("???#%d ZUL(LOG%d-0x%x): CDVRLive::~CDVRLive() called. \n", __LINE__, LogNo(),
              Low32(this));
  {
    // Every thread stops calling the host at once; no worker starts after.
    std::lock_guard<std::mutex> guard(m_ThreadLock);
    if (StopEvent != nullptr) SetEvent(StopEvent);
  }
  // The workers are shut down outside m_ThreadLock, which StopThreads takes next for the handles;
  // a std::mutex must not be locked twice by one thread.
  m_ThreadPool.Shutdown(m_Timings.dwThreadEndMs);
  StopThreads();
}

bool CDVRLive::Stopping() const {
  // A missing event or a failed wait also counts as stopping, so a doubtful state keeps threads
  // from starting.
  return StopEvent == nullptr || WaitForSingleObject(StopEvent, 0) != WAIT_TIMEOUT;
}

DvrWait CDVRLive::WaitListLock(DWORD timeoutMs) {
  // When both are signalled the wait reports the lowest index, so the stop wins. The auto-reset
  // lock event is then not consumed, and the lock is not taken.
  const HANDLE waits[2] = {StopEvent, m_hLockListEvent};
  switch (WaitForMultipleObjects(2, waits, FALSE, timeoutMs)) {
    case WAIT_OBJECT_0:
      return DvrWait::kStopped;
    case WAIT_OBJECT_0 + 1:
      return DvrWait::kTaken;
    case WAIT_TIMEOUT:
      return DvrWait::kTimeOut;
    default:
      return DvrWait::kFailed;
  }
}

// Only for the thread whose WaitListLock returned kTaken. Setting an auto-reset event lets a
// single waiter through, or stays signalled for the next one.
void CDVRLive::ReleaseListLock() { SetEvent(m_hLockListEvent); }

bool CDVRLive::HoldPoint(DvrThread thread, int index) {
  // Without a hook the thread always goes on.
  return !m_Seams.hold || m_Seams.hold(this, thread, index);
}

BOOL CDVRLive::StartThreads() {
  if (!m_bMade) return 0;
  std::lock_guard<std::mutex> guard(m_ThreadLock);
  // StopThreads sets the stop under this lock: nothing starts after it.
  if (Stopping()) return 0;
  struct Start {
    HANDLE* handle;
    DWORD* id;
    LPTHREAD_START_ROUTINE proc;
  };
  // Room for the receive and audio threads plus the most compose threads; with one compose thread
  // only three entries are filled.
  Start order[2 + kComposeThreadCount];
  DWORD count = 0;
  order[count++] = {&m_hDVRLiveAP_Thread, &m_dwDVRLiveAP_ThreadId, Fn_DVRLiveAP_Thread};
  for (DWORD t = 0; t < ComposeThreadCount(); ++t) {
    order[count++] = {&m_hDVRComposeAP_Thread[t], &m_dwDVRComposeAP_ThreadId[t], kComposeProcs[t]};
  }
  order[count++] = {&m_hDVRAudioComposeAP_Thread, &m_dwDVRAudioComposeAP_ThreadId,
                    Fn_DVRAudioComposeAP_Thread};
  // The decode workers start with the first run, so that an engine that
  // never ran has no thread holding it; before the compose threads, which
  // read the pool.
  if (m_bThreadPool && m_ThreadPool.Count() == 0 && !m_ThreadPool.ShutDown()) {
    m_ThreadPool.Create(static_cast<INT>(m_dwWorkerCount), this);
  }
  for (DWORD i = 0; i < count; ++i) {
    const Start& s = order[i];
    if (*s.handle != nullptr) {
      // A thread handle becomes signalled when its thread ends, so a zero wait tells a running
      // thread from an ended one without blocking.
      if (WaitForSingleObject(*s.handle, 0) != WAIT_OBJECT_0) continue;  // running
      // It ended by itself (a failed wait): a new session needs it again.
      CloseAndClear(s.handle);
      *s.id = 0;
    }
    // Counted before the creation because the new thread may run to its end, and release, before
    // CreateThread returns.
    AddRef();  // the thread's, released as it ends
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, s.proc, this, 0, &id);
    // Threads started earlier in this loop keep running, and their handles stay stored for
    // StopThreads.
    if (h == nullptr) {
      Release();  // never the last: the caller holds one
      return 0;
    }
    *s.handle = h;
    *s.id = id;
  }
  return 1;
}

bool CDVRLive::EndThread(HANDLE handle, DWORD id) {
  // Covers threads that were never started and handles an earlier stop already took.
  if (handle == nullptr) return false;
  bool late = false;
  // A stop made on an engine thread (ZUL_Exit from a callback) cannot wait
  // for itself; the thread ends when it returns to its wait.
  if (id != GetCurrentThreadId()) {
    // Stays false for the calling thread itself, so a stop from a callback is not traced as late.
    late = WaitForSingleObject(handle, m_Timings.dwThreadEndMs) != WAIT_OBJECT_0;
  }
  // Closing the handle does not end the thread; it only gives up the means to wait for it.
  CloseHandle(handle);
  return late;
}

// Moves handles and ids into locals under the lock and clears the members, so a repeated or
// concurrent call finds nulls and each handle is closed once. The waits then run one after
// another: with four compose threads the worst case is 4 + 2 = 6 times dwThreadEndMs.
BOOL CDVRLive::StopThreads() {
  HANDLE compose[kComposeThreadCount];
  DWORD composeId[kComposeThreadCount];
  HANDLE receive;
  DWORD receiveId;
  HANDLE audio;
  DWORD audioId;
  {
    std::lock_guard<std::mutex> guard(m_ThreadLock);
    // Set again for callers that come here without Stop; on an event already signalled it changes
    // nothing.
    if (StopEvent != nullptr) SetEvent(StopEvent);
    for (DWORD t = 0; t < kComposeThreadCount; ++t) {
      compose[t] = m_hDVRComposeAP_Thread[t];
      composeId[t] = m_dwDVRComposeAP_ThreadId[t];
      m_hDVRComposeAP_Thread[t] = nullptr;
      m_dwDVRComposeAP_ThreadId[t] = 0;
    }
    receive = m_hDVRLiveAP_Thread;
    receiveId = m_dwDVRLiveAP_ThreadId;
    m_hDVRLiveAP_Thread = nullptr;
    m_dwDVRLiveAP_ThreadId = 0;
    audio = m_hDVRAudioComposeAP_Thread;
    audioId = m_dwDVRAudioComposeAP_ThreadId;
    m_hDVRAudioComposeAP_Thread = nullptr;
    m_dwDVRAudioComposeAP_ThreadId = 0;
  }
  // Outside the lock: the waits are long. A thread past its bound keeps its
  // reference and ends at its next wait.
  for (DWORD t = 0; t < kComposeThreadCount; ++t) {
    // EndThread has closed the handle by the time of the trace, which prints it as a plain number.
    if (EndThread(compose[t], composeId[t])) {
      TracePrintf(
          "???#%d ZUL(LOG%d-0x%x): m_hDVRComposeAP_Thread %#x id:%d is exit with code 31. \n",
          __LINE__, LogNo(), Low32(this), Low32(compose[t]), static_cast<int>(composeId[t]));
    }
  }
  if (EndThread(receive, receiveId)) {
    TracePrintf("???#%d ZUL(LOG%d-0x%x): m_hDVRLiveAP_Thread %#x id:%d is exit with code 31. \n",
                __LINE__, LogNo(), Low32(this), Low32(receive), static_cast<int>(receiveId));
  }
  // A late audio thread is left to end like the others, but without a trace.
  EndThread(audio, audioId);
  return 1;
}

DWORD Fn_DVRLiveAP_Thread(LPVOID engine) {
  const CThreadRef self(engine);
  // The return value is computed before self is destroyed, so the reference lasts through the
  // whole thread body.
  return self->ReceiveThread();
}

namespace {

// CreateThread passes a single parameter, which carries the engine; the index t therefore comes
// from which of the four procedures below was started.
DWORD ComposeThreadProc(LPVOID engine, DWORD t) {
  const CThreadRef self(engine);
  return self->ComposeThread(t);
}

}  // namespace

DWORD Fn_DVRComposeAP_Thread0(LPVOID engine) { return ComposeThreadProc(engine, 0); }
DWORD Fn_DVRComposeAP_Thread1(LPVOID engine) { return ComposeThreadProc(engine, 1); }
DWORD Fn_DVRComposeAP_Thread2(LPVOID engine) { return ComposeThreadProc(engine, 2); }
DWORD Fn_DVRComposeAP_Thread3(LPVOID engine) { return ComposeThreadProc(engine, 3); }

DWORD Fn_DVRAudioComposeAP_Thread(LPVOID engine) {
  const CThreadRef self(engine);
  return self->AudioComposeThread();
}
