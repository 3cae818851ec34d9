// Frames through the engine's own steps: Render (node, payload copy, due
// tick, snapshot), the compose cycle (pull, compressed delivery, pacing,
// decoded delivery, release) and the delivery hook, for one channel per
// compose thread with one or four compose threads; and the decode pool's
// dispatch round trip (a node to a worker and back).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "device/live_reader.h"
#include "live/dvr_live.h"
#include "platform/kernel.h"

namespace {

struct EngineFree {
  void operator()(CDVRLive* e) const {
    e->Stop();
    e->Release();
  }
};
using Engine = std::unique_ptr<CDVRLive, EngineFree>;

std::atomic<long> g_delivered{0};

Engine NewEngine(DWORD flags) {
  DvrResetApiSeams();
  DvrApiSeams().deliver = [](CDVRLive*, const DvrDeliveryCall&) { ++g_delivered; };
  Engine e(new CDVRLive(nullptr, flags));
  DvrResetApiSeams();
  return e;
}

// A session of channel ch whose frame is always ready. Its sub-channel 1
// has lost its video, so each picture is due at once: the cycle runs whole.
std::unique_ptr<LiveReader> NewSession(DWORD ch, std::vector<BYTE>* frame) {
  std::unique_ptr<LiveReader> s(new LiveReader());
  if (s->Init() != 1) return nullptr;
  MediaDataRec* rec = s->GetHolder()->m_pMediaDataRec.get();
  rec->dwChannel = ch;
  rec->bServerTimeFlag = 1;
  rec->bStreamFormat = 2;
  rec->bMediaType = 1;
  rec->nSubChannel = 1;
  rec->wVLossMask = 1;
  rec->bDeliverBits = 1;
  rec->bDeliverRaw = 1;
  rec->pbImageData = frame->data();
  rec->dwFrameLen = static_cast<DWORD>(frame->size());
  return s;
}

// Args: payload bytes, compose threads (1 or 4).
void BM_RenderComposeDeliver(benchmark::State& state) {
  const bool one = state.range(1) == 1;
  Engine e = NewEngine(one ? 1 : 0);
  std::vector<BYTE> frame(static_cast<size_t>(state.range(0)), 0x5A);
  std::unique_ptr<LiveReader> sessions[kComposeThreadCount];
  for (DWORD ch = 1; ch <= kComposeThreadCount; ++ch) {
    sessions[ch - 1] = NewSession(ch, &frame);
    if (!sessions[ch - 1]) {
      state.SkipWithError("no session");
      return;
    }
  }
  DWORD time = 1000;
  auto round = [&] {
    time += 100;
    for (auto& s : sessions) {
      MediaDataRec* rec = s->GetHolder()->m_pMediaDataRec.get();
      rec->bVideoReady = 1;
      rec->dwFrameTime = time;
      rec->dwSubChPrevStamp[1] = time - 100;
      rec->dwSubChCurrStamp[1] = time;
      e->Render(s.get());
    }
    for (DWORD t = 0; t < e->ComposeThreadCount(); ++t) {
      e->m_Compose[t].dwWaitMs = 0;
      e->ComposeProcess(t);
    }
  };
  round();  // the compose slots make their decoding buffers once
  const long before = g_delivered;
  for (auto _ : state) round();
  const long frames = static_cast<long>(state.iterations()) * kComposeThreadCount;
  if (g_delivered - before != 2 * frames) state.SkipWithError("a frame was not delivered");
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * state.range(0));
}
BENCHMARK(BM_RenderComposeDeliver)
    ->ArgNames({"bytes", "compose"})
    ->ArgsProduct({{4 * 1024, 64 * 1024, 800 * 1024}, {1, 4}});

// A node handed to worker 0 and given back once it was delivered.
void BM_PoolDispatchRoundTrip(benchmark::State& state) {
  Engine e = NewEngine(1u << 1);
  if (e->StartThreads() != 1 || e->m_ThreadPool.Count() != 1) {
    state.SkipWithError("no worker");
    return;
  }
  const LONG all = static_cast<LONG>(kComposeNodeCount);
  auto freeNodes = [&] {
    CCsGuard guard(&e->m_Compose[0].csFree);
    return e->m_Compose[0].nFree;
  };
  for (auto _ : state) {
    CompseStreamInfo* n = e->GetComposeBuf(0);
    n->dwChannel = 1;
    n->nThreadNo = 0;
    n->bMediaType = 1;
    if (!e->m_ThreadPool.Dispatch(n)) {
      state.SkipWithError("dispatch refused");
      break;
    }
    while (freeNodes() != all || e->m_ThreadPool.Worker(0)->dwIdle.load() != 1) {
    }
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations()));
}
BENCHMARK(BM_PoolDispatchRoundTrip)->UseRealTime();

}  // namespace
