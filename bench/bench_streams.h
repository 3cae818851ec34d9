// What the stream benchmarks share: bench/make_stream.sh's 1080p25 capture,
// made in the build tree on the first run, and what the runs report.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/zul436_live_reader.h"

namespace bench_streams {

inline std::string StreamsFolder() { return std::string(ZUL_BINARY_DIR) + "/bench/streams"; }

// The capture's RTP packets (RFC 4571: a 16-bit length before each); made by
// the stream maker when missing. Empty when it cannot be made.
inline std::vector<std::string> CapturePackets() {
  const std::string path = StreamsFolder() + "/h264_1080p25.rtp";
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    const std::string command = "bash '" + std::string(ZUL_SOURCE_DIR) +
                                "/bench/make_stream.sh' '" + StreamsFolder() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) return {};
  }
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> packets;
  for (size_t pos = 0; pos + 2 <= data.size();) {
    const size_t n = (static_cast<uint8_t>(data[pos]) << 8) | static_cast<uint8_t>(data[pos + 1]);
    if (pos + 2 + n > data.size()) break;
    packets.push_back(data.substr(pos + 2, n));
    pos += 2 + n;
  }
  return packets;
}

inline long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A fresh RTP session of H.264 video alone, as the receive thread holds it:
// its record, or null when it cannot be made.
inline MediaDataRec* H264Session(ZUL436LiveReader* reader, bool plainRtp) {
  if (reader->Init() != 1) return nullptr;
  MediaRecHolder* holder = reader->GetHolder();
  if (holder->AllocVideoDataRec() != 1 || holder->AllocAudioDataRec() != 1) return nullptr;
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  rec->bTransportProtocol = 1;
  rec->bStreamMode = 0;
  rec->bStreamFormat = 2;
  rec->bPlainRtp = plainRtp ? 1 : 0;
  return rec;
}

// Counts a run's frames; false, with the benchmark marked failed, when the
// run lost some.
inline bool TakeRun(benchmark::State& state, size_t* frames, size_t got, size_t expected) {
  *frames += got;
  if (got == expected) return true;
  state.SkipWithError("frames lost");
  return false;
}

// The frames the runs completed: their rate, the CPU time per frame and
// the peak memory.
inline void ReportFrames(benchmark::State& state, size_t frames) {
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["cpu_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

}  // namespace bench_streams
