// Loading the built-in remote-control key table and binding its device
// types, as ZUL_Initial does for every context.
#include <benchmark/benchmark.h>

#include "device/ctrl_file.h"

namespace {

void BM_LoadAndBindBuiltIn(benchmark::State& state) {
  size_t length = 0;
  CtrlFileBuiltInText(&length);  // made once per process, outside the timing
  for (auto _ : state) {
    CCtrlFile table(nullptr);
    benchmark::DoNotOptimize(table.LoadCtrlFile());
    benchmark::DoNotOptimize(table.BindDeviceTypes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}
BENCHMARK(BM_LoadAndBindBuiltIn)->Unit(benchmark::kMicrosecond);

}  // namespace
