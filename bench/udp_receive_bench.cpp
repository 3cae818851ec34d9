// CPU time per frame of slot 7 over RTP on UDP (one datagram, one packet:
// RTP header, H.264 depacketiser, loss rule, frame assembly) on the 1080p25
// 8 Mbit/s stream of bench/make_stream.sh, its packets sent as datagrams over
// loopback. The sender keeps a window of packets ahead of the receiver, so the
// socket never drops one and every frame is counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_streams.h"

namespace {

constexpr size_t kWindow = 32;  // datagrams in flight: well within the socket's buffer

void BM_UdpReceive(benchmark::State& state) {
  static const std::vector<std::string> packets = bench_streams::CapturePackets();
  if (packets.empty()) {
    state.SkipWithError("no stream: bench/make_stream.sh failed");
    return;
  }
  size_t expected = 0;
  for (const std::string& p : packets) expected += (static_cast<uint8_t>(p[1]) & 0x80) != 0;
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ZUL436LiveReader reader;
    MediaDataRec* rec = bench_streams::H264Session(&reader, true);
    if (rec == nullptr) {
      state.SkipWithError("no session");
      return;
    }
    MediaRecHolder* holder = reader.GetHolder();
    rec->bTransStrmType = 1;
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(in, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(in, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("no datagram pair");
      return;
    }
    rec->hVideoSocket = static_cast<SOCKET>(in);
    std::atomic<size_t> taken{0};
    std::thread sender([&]() {
      for (size_t i = 0; i < packets.size(); ++i) {
        while (i >= taken.load(std::memory_order_acquire) + kWindow) std::this_thread::yield();
        ::send(out, packets[i].data(), packets[i].size(), 0);
      }
    });
    size_t got = 0;
    state.ResumeTiming();

    // The receive thread's way: wait for the socket, one call per datagram.
    while (taken.load(std::memory_order_relaxed) < packets.size()) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      const INT r = reader.ComposeImageFrame(holder);
      if (r == 0) break;
      if (r == 1) {
        got += rec->bVideoReady;
        taken.fetch_add(1, std::memory_order_release);
      }
    }

    state.PauseTiming();
    sender.join();
    rec->hVideoSocket = 0;
    ::close(in);
    ::close(out);
    if (!bench_streams::TakeRun(state, &frames, got, expected)) return;
    state.ResumeTiming();
  }
  bench_streams::ReportFrames(state, frames);
}

BENCHMARK(BM_UdpReceive)->Unit(benchmark::kMillisecond);

}  // namespace
