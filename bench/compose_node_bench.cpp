// A frame's way through a compose thread's node pool in the steady state: a
// node taken, the payload copied into a block of the thread's memory pool,
// the node queued, the compose thread's wake consumed, pulled and released.
// One frame at a time, and bursts of frames queued before the thread pulls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "live/dvr_live.h"
#include "platform/kernel.h"
#include "support/mem_pool.h"

namespace {

struct EngineFree {
  void operator()(CDVRLive* e) const {
    e->Stop();
    e->Release();
  }
};

// The receive thread's part: a node of thread 0 with a copy of the frame.
CompseStreamInfo* Render(CDVRLive* e, CMemPool* pool, const std::vector<BYTE>& frame) {
  CompseStreamInfo* n = e->GetComposeBuf(0);
  n->dwChannel = 1;
  n->bMediaType = 1;
  n->bPaced = 1;
  n->nThreadNo = 0;
  n->dwImageStrmLen = static_cast<DWORD>(frame.size());
  n->pbImageData = pool->GetMemory(n->dwImageStrmLen, 0);
  memcpy(n->pbImageData, frame.data(), frame.size());
  e->PutComposeBuf(0, n);
  return n;
}

// The compose thread's part: its wake, the pull and the release.
void Compose(CDVRLive* e) {
  WaitForSingleObject(e->m_Compose[0].hFilledSem, 0);
  CompseStreamInfo* n = e->PullComposeBuf(0);
  benchmark::DoNotOptimize(n->pbImageData[0]);
  e->ReleaseComposeBuf(n->nThreadNo, n);
}

// Args: payload bytes, then 1 for the pools of one compose thread.
void BM_NodeCycle(benchmark::State& state) {
  const std::vector<BYTE> frame(static_cast<size_t>(state.range(0)), 0x5A);
  std::unique_ptr<CDVRLive, EngineFree> e(
      new CDVRLive(nullptr, static_cast<DWORD>(state.range(1))));
  CMemPool* pool = e->ComposePool(0);
  for (auto _ : state) {
    Render(e.get(), pool, frame);
    Compose(e.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NodeCycle)
    ->ArgsProduct({{4 * 1024, 64 * 1024, 800 * 1024}, {0, 1}})
    ->ArgNames({"bytes", "one"});

// A burst that arrived while the compose thread was busy: the pool's classes
// of the size run out and larger ones serve (the 800 KB class has one block,
// so its bursts are a single frame).
void BM_NodeBurst(benchmark::State& state) {
  const std::vector<BYTE> frame(static_cast<size_t>(state.range(0)), 0x5A);
  const int burst = static_cast<int>(state.range(1));
  std::unique_ptr<CDVRLive, EngineFree> e(new CDVRLive(nullptr, 0));
  CMemPool* pool = e->ComposePool(0);
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) Render(e.get(), pool, frame);
    for (int i = 0; i < burst; ++i) Compose(e.get());
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.SetBytesProcessed(state.iterations() * burst * state.range(0));
}
BENCHMARK(BM_NodeBurst)
    ->Args({4 * 1024, 30})
    ->Args({64 * 1024, 5})
    ->Args({800 * 1024, 1})
    ->ArgNames({"bytes", "burst"});

}  // namespace
