#include "live/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

#include "live/dvr_live.h"
#include "platform/kernel.h"
#include "support/trace.h"

namespace {

void CloseAndClear(HANDLE* h) {
  if (*h != nullptr) CloseHandle(*h);
  *h = nullptr;
}

// Holds the reference the owner counted for the worker's thread.
class CWorkerRef {
 public:
  explicit CWorkerRef(CDVRLive* owner) : m_pOwner(owner) {}
  ~CWorkerRef() { m_pOwner->Release(); }
  CWorkerRef(const CWorkerRef&) = delete;
  CWorkerRef& operator=(const CWorkerRef&) = delete;

 private:
  CDVRLive* m_pOwner;
};

// Gives a node back to the compose thread that owns it, decoded or not.
void GiveBack(PoolWorker* w, CompseStreamInfo* node) {
  const DWORD channel = node->dwChannel;
  w->pOwner->ReleaseComposeBuf(node->nThreadNo, node);
  w->pOwner->WorkerLetGo(channel);
}

}  // namespace

PoolWorker::PoolWorker() = default;

PoolWorker::~PoolWorker() {
  CloseAndClear(&hThread);
  CloseAndClear(&hWorkEvent);
  CloseAndClear(&hStopEvent);
  free(pbPictureBuffer);
  free(pbWorkBuffer);
}

BYTE* PoolWorker::PictureBuffer() {
  if (pbPictureBuffer == nullptr) {
    pbPictureBuffer = static_cast<BYTE*>(calloc(kDvrPictureBufferSize, 1));
  }
  return pbPictureBuffer;
}

BYTE* PoolWorker::WorkBuffer() {
  if (pbWorkBuffer == nullptr) pbWorkBuffer = static_cast<BYTE*>(malloc(kDvrPictureBufferSize));
  return pbWorkBuffer;
}

CThreadPool::~CThreadPool() {
  // The owner's memory goes after its last thread, workers included: every
  // worker has ended here.
  for (INT i = 0; i < m_nCount; ++i) m_pWorkers[i].reset();
}

BOOL CThreadPool::Create(INT n, CDVRLive* owner) {
  if (owner == nullptr || m_nCount != 0) return 0;
  const INT count = std::min(n, kPoolMaxWorkers);
  for (INT i = 0; i < count; ++i) {
    std::unique_ptr<PoolWorker> w(new (std::nothrow) PoolWorker());
    if (!w) return 0;
    w->pOwner = owner;
    w->nIndex = i;
    w->hWorkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    w->hStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (w->hWorkEvent == nullptr || w->hStopEvent == nullptr) return 0;
    owner->AddRef();  // the thread's, released as it ends
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, Fn_PoolWorker_Thread, w.get(), 0, &id);
    if (h == nullptr) {
      owner->Release();  // never the last: the caller holds one
      return 0;
    }
    w->hThread = h;
    w->dwThreadId = id;
    m_hThreads[i] = h;
    m_pWorkers[i] = std::move(w);
    m_nCount = i + 1;
  }
  m_bShutDown = false;
  return 1;
}

INT CThreadPool::WaitIdleWorker(const CompseStreamInfo* node) {
  if (node == nullptr || m_nCount == 0) return -1;
  const INT s = node->nDevcmdSubChannel;
  if (s < 0 || s > m_nCount) return -1;
  const INT index = s == 0 ? 0 : s - 1;
  PoolWorker* w = m_pWorkers[index].get();
  CDVRLive* owner = w->pOwner;
  for (;;) {
    if (m_bShutDown || owner->Stopping()) return -1;
    DWORD idle = 1;
    if (w->dwIdle.compare_exchange_strong(idle, 0)) {
      if (!m_bShutDown) return index;
      w->dwIdle = 1;
      return -1;
    }
    // A busy worker: look again, giving way to a stop at once.
    if (WaitForSingleObject(owner->StopEvent, owner->Timings().dwWorkerPollMs) != WAIT_TIMEOUT) {
      return -1;
    }
  }
}

bool CThreadPool::Dispatch(CompseStreamInfo* node) {
  const INT index = WaitIdleWorker(node);
  if (index < 0) return false;
  PoolWorker* w = m_pWorkers[index].get();
  const DWORD channel = node->dwChannel;
  if (channel >= 1 && channel <= kDvrChannelCount) ++w->pOwner->m_Channel[channel - 1].nWorkerHeld;
  w->pNode = node;
  SetEvent(w->hWorkEvent);
  return true;
}

void CThreadPool::Shutdown(DWORD boundMs) {
  m_bShutDown = true;
  if (m_nCount == 0) return;
  for (INT i = 0; i < m_nCount; ++i) SetEvent(m_pWorkers[i]->hStopEvent);

  // One bound for all, in waits of at most 64 handles; ZUL_Exit from a
  // worker's callback does not wait for that worker.
  const DWORD self = GetCurrentThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  HANDLE waits[MAXIMUM_WAIT_OBJECTS];
  INT i = 0;
  while (i < m_nCount) {
    DWORD count = 0;
    for (; i < m_nCount && count < MAXIMUM_WAIT_OBJECTS; ++i) {
      if (m_pWorkers[i]->dwThreadId != self) waits[count++] = m_hThreads[i];
    }
    if (count == 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    WaitForMultipleObjects(count, waits, TRUE,
                           static_cast<DWORD>(std::max<long long>(0, left.count())));
  }
  for (i = 0; i < m_nCount; ++i) {
    PoolWorker* w = m_pWorkers[i].get();
    if (w->dwThreadId != self && WaitForSingleObject(m_hThreads[i], 0) != WAIT_OBJECT_0) {
      // Stuck in a host callback: it keeps the owner's memory and ends at
      // its next wait.
      TracePrintf("???#%d ZUL(LOG%d-0x%x): PoolWorker %d id:%d is exit with code 31. \n", __LINE__,
                  w->pOwner->LogNo(), Low32(w->pOwner), static_cast<int>(i),
                  static_cast<int>(w->dwThreadId));
    }
    m_hThreads[i] = nullptr;
    CloseAndClear(&w->hThread);
  }
}

DWORD Fn_PoolWorker_Thread(LPVOID param) {
  auto* w = static_cast<PoolWorker*>(param);
  CDVRLive* owner = w->pOwner;
  const CWorkerRef ref(owner);
  for (;;) {
    // The stops first: work that comes with a stop is given back undecoded.
    const HANDLE waits[3] = {owner->StopEvent, w->hStopEvent, w->hWorkEvent};
    const DWORD result = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 + 2) {
      CompseStreamInfo* node = w->pNode.load();
      if (node != nullptr) {
        DvrDecodeContext ctx{DvrThread::kWorker, w->nIndex, nullptr, nullptr, nullptr};
        if (owner->MayCallHost(DvrThread::kWorker, w->nIndex)) {
          ctx.pbPicture = w->PictureBuffer();
          ctx.pbWork = w->WorkBuffer();
          owner->ZUL_GetRawImage(node, ctx);
        }
        w->pNode = nullptr;
        GiveBack(w, node);
      }
      ResetEvent(w->hWorkEvent);
      w->dwIdle = 1;
      continue;
    }
    // A stop, or a wait that failed (it would fail again at once).
    CompseStreamInfo* node = w->pNode.exchange(nullptr);
    if (node != nullptr) GiveBack(w, node);
    break;
  }
  TracePrintf("???#%d Thread%d: bShutDown called. \n", __LINE__,
              static_cast<int>(GetCurrentThreadId()));
  return 0;
}
