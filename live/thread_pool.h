// The decode workers: threads to which a compose thread hands the pictures of
// split-picture channels. Worker i serves sub-channel i + 1, worker 0 also
// sub-channel 0, so each sub-channel stays in order while the sub-channels
// of one stream decode in parallel.
#pragma once

#include <atomic>
#include <memory>

#include "platform/win_types.h"

class CDVRLive;
struct CompseStreamInfo;

constexpr INT kPoolMaxWorkers = 100;

struct PoolWorker {
  PoolWorker();
  ~PoolWorker();
  PoolWorker(const PoolWorker&) = delete;
  PoolWorker& operator=(const PoolWorker&) = delete;

  // The worker's own decoding buffers (the picture zeroed), made on first
  // use; null when that fails, tried again next time.
  BYTE* PictureBuffer();
  BYTE* WorkBuffer();

  DWORD dwThreadId = 0;
  HANDLE hThread = nullptr;
  // 1 free, 0 busy: taken by compare-exchange, so two compose threads that
  // share the worker never both claim it.
  std::atomic<DWORD> dwIdle{1};
  HANDLE hWorkEvent = nullptr;  // manual reset
  HANDLE hStopEvent = nullptr;  // manual reset
  CDVRLive* pOwner = nullptr;
  INT nIndex = 0;
  std::atomic<CompseStreamInfo*> pNode{nullptr};  // the node being decoded; null when idle
  BYTE* pbPictureBuffer = nullptr;
  BYTE* pbWorkBuffer = nullptr;
};

class CThreadPool {
 public:
  CThreadPool() = default;
  // Closes the workers' events and frees them: only once every worker has
  // ended (the engine's memory goes after its last thread).
  ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // Creates min(n, 100) workers and starts them. 1 when all started; a
  // worker that could not be made ends the creation there.
  BOOL Create(INT n, CDVRLive* owner);
  // The index of the node's worker once the caller has claimed it; -1 for a
  // sub-channel without a worker, on a stop or a shutdown.
  INT WaitIdleWorker(const CompseStreamInfo* node);
  // Hands the node to its worker, which decodes, delivers and releases it;
  // false leaves the node to the caller.
  bool Dispatch(CompseStreamInfo* node);
  // Stops the workers and gives them, together, the bound; the calling
  // worker is not waited for. Handles close; events and workers stay until
  // the pool goes. A worker past the bound is traced and left to end.
  void Shutdown(DWORD boundMs);

  INT Count() const { return m_nCount; }
  PoolWorker* Worker(INT i) const { return i >= 0 && i < m_nCount ? m_pWorkers[i].get() : nullptr; }
  bool ShutDown() const { return m_bShutDown.load(); }

 private:
  std::unique_ptr<PoolWorker> m_pWorkers[kPoolMaxWorkers];
  HANDLE m_hThreads[kPoolMaxWorkers] = {};
  INT m_nCount = 0;
  std::atomic<bool> m_bShutDown{false};
};

// The worker loop; the parameter is the worker, whose owner counted a
// reference for the thread.
DWORD Fn_PoolWorker_Thread(LPVOID worker);
