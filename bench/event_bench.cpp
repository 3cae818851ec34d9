// Kernel event costs: a set/wait round trip between two threads (the hand-off
// the engine's queues make per frame) and the uncontended set/poll pair.
#include <benchmark/benchmark.h>

#include "platform/kernel.h"

namespace {

struct PingPong {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;

  static DWORD Echo(LPVOID arg) {
    auto* self = static_cast<PingPong*>(arg);
    HANDLE list[] = {self->stop, self->ping};
    while (WaitForMultipleObjects(2, list, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      SetEvent(self->pong);
    }
    return 0;
  }

  PingPong() { thread = CreateThread(nullptr, 0, Echo, this, 0, nullptr); }
  ~PingPong() {
    SetEvent(stop);
    WaitForSingleObject(thread, INFINITE);
    for (HANDLE h : {thread, ping, pong, stop}) CloseHandle(h);
  }
};

// One iteration: set an auto-reset event, the other thread wakes (waiting on
// {stop, ping}) and sets the reply, we wake on it.
void BM_EventRoundTrip(benchmark::State& state) {
  PingPong pp;
  for (auto _ : state) {
    SetEvent(pp.ping);
    if (WaitForSingleObject(pp.pong, INFINITE) != WAIT_OBJECT_0) {
      state.SkipWithError("wait failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

void BM_EventSetPoll(benchmark::State& state) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(ev);
    benchmark::DoNotOptimize(WaitForSingleObject(ev, 0));
  }
  CloseHandle(ev);
}
BENCHMARK(BM_EventSetPoll);

}  // namespace
