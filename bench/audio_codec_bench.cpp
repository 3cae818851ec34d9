// The audio codecs at the sizes they run at: one 1000-sample capture buffer
// through the u-law encoder, one 2048-byte IMA ADPCM frame through the decoder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "live/stream/audio_codec.h"

namespace {

void BM_UlawEncodeCaptureBuffer(benchmark::State& state) {
  std::vector<int16_t> samples(1000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 977 - 31000);
  std::vector<uint8_t> out(samples.size());
  int32_t n = 0;
  for (auto _ : state) {
    UlawEncode(samples.data(), static_cast<int32_t>(samples.size()), out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_UlawEncodeCaptureBuffer);

void BM_ImaAdpcmDecode2048Bytes(benchmark::State& state) {
  std::vector<uint8_t> data(2048);
  uint32_t x = 12345;
  for (uint8_t& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  std::vector<int16_t> out(2 * data.size());
  for (auto _ : state) {
    ImaAdpcmDecode(static_cast<int32_t>(data.size()), data.data(), out.data(), 40, 0);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ImaAdpcmDecode2048Bytes);

}  // namespace
