// CMemPool in the steady state: every class already holds enough blocks, so a
// get/release pair is a walk of the class list and a few pointer moves.
#include <benchmark/benchmark.h>

#include "live/dvr_live.h"
#include "support/mem_pool.h"

namespace {

// The size classes of one pool when four compose threads run.
void AddEngineClasses(CMemPool& pool) { DvrAddPoolClasses(pool, false); }

// One request size per run: the first class, the middle of the list, the last.
void BM_GetRelease(benchmark::State& state) {
  CMemPool pool;
  AddEngineClasses(pool);
  const DWORD bytes = static_cast<DWORD>(state.range(0));
  for (auto _ : state) {
    BYTE* p = pool.GetMemory(bytes, 0);
    benchmark::DoNotOptimize(p);
    pool.ReleaseMemory(p);
  }
}
BENCHMARK(BM_GetRelease)->Arg(100)->Arg(5000)->Arg(700 * 1024);

// A frame burst: several blocks held at once, then given back.
void BM_GetReleaseBurst(benchmark::State& state) {
  CMemPool pool;
  AddEngineClasses(pool);
  constexpr int kBurst = 16;
  BYTE* held[kBurst];
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) held[i] = pool.GetMemory(1000 + 300 * i, 0);
    for (int i = 0; i < kBurst; ++i) pool.ReleaseMemory(held[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_GetReleaseBurst);

// The receive thread and compose threads share one pool.
CMemPool* g_shared = nullptr;
void BM_SharedGetRelease(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared = new CMemPool;
    AddEngineClasses(*g_shared);
  }
  for (auto _ : state) {
    BYTE* p = g_shared->GetMemory(5000, 0);
    benchmark::DoNotOptimize(p);
    g_shared->ReleaseMemory(p);
  }
  if (state.thread_index() == 0) {
    delete g_shared;
    g_shared = nullptr;
  }
}
BENCHMARK(BM_SharedGetRelease)->Threads(1)->Threads(2)->Threads(4);

}  // namespace
