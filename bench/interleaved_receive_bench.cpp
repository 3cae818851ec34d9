// CPU time per frame of the interleaved RTSP receiver (ComposeQTFrame: '$'
// framing, RTP header, H.264 depacketiser, frame assembly) on a 1080p25
// 8 Mbit/s stream that arrives as '$' frames over a loopback TCP connection,
// in plain RTP and with the device family's header extension on every
// packet. The stream is bench/make_stream.sh's RFC 4571 capture, made in the
// build tree on the first run.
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
#include "support/socket_api.h"

namespace {

// The family's extension: item 0x0F00 (picture size, sub-channel 1) and
// item 0x0F01 (the device clock).
std::string WithVendorExtension(const std::string& rtp, uint32_t frame) {
  const uint8_t cc = static_cast<uint8_t>(rtp[0]) & 0x0F;
  const size_t at = 12 + 4 * cc;
  std::string ext;
  auto be16 = [&](uint16_t v) {
    ext += static_cast<char>(v >> 8);
    ext += static_cast<char>(v & 0xFF);
  };
  auto be32 = [&](uint32_t v) {
    be16(static_cast<uint16_t>(v >> 16));
    be16(static_cast<uint16_t>(v));
  };
  be16(0xFFFE);
  be16(4 + 12);
  be16(0x0F00);
  ext += std::string("\x01\x07\x80\x04\x38\x14\x01\x00\x00\x00\x01\x00", 12);
  be16(0xFFFE);
  be16(4 + 8);
  be16(0x0F01);
  be32(1199145600 + frame / 25);
  be32((frame % 25) * 40000);
  while (ext.size() % 4 != 0) ext += '\0';
  std::string out = rtp.substr(0, at);
  out[0] = static_cast<char>(out[0] | 0x10);
  out += std::string("\x00\x00", 2);
  out += static_cast<char>((ext.size() / 4) >> 8);
  out += static_cast<char>((ext.size() / 4) & 0xFF);
  return out + ext + rtp.substr(at);
}

std::string Interleaved(const std::vector<std::string>& packets, bool vendor, size_t* frames) {
  std::string out;
  uint32_t frame = 0;
  for (const std::string& p : packets) {
    const std::string rtp = vendor ? WithVendorExtension(p, frame) : p;
    out += '$';
    out += '\0';
    out += static_cast<char>(rtp.size() >> 8);
    out += static_cast<char>(rtp.size() & 0xFF);
    out += rtp;
    if (static_cast<uint8_t>(p[1]) & 0x80) ++frame;
  }
  // Behind the last frame enough bytes that it is parsed.
  out += std::string("$\x01\x01\x2C", 4) + std::string(300, '\0');
  *frames = frame;
  return out;
}

void InterleavedReceive(benchmark::State& state, bool vendor) {
  static const std::vector<std::string> packets = bench_streams::CapturePackets();
  if (packets.empty()) {
    state.SkipWithError("no stream: bench/make_stream.sh failed");
    return;
  }
  size_t expected = 0;
  const std::string stream = Interleaved(packets, vendor, &expected);
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ZUL436LiveReader reader;
    MediaDataRec* rec = bench_streams::H264Session(&reader, !vendor);
    if (rec == nullptr) {
      state.SkipWithError("no session");
      return;
    }
    MediaRecHolder* holder = reader.GetHolder();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    SOCKET sock = 0;
    if (SocketAPI::connect(&sock, "127.0.0.1", ntohs(a.sin_port), SocketAPI::kKindTcp, 0, 3, 0) !=
        1) {
      state.SkipWithError("no connection");
      return;
    }
    const int device = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    rec->hVideoSocket = sock;
    std::atomic<bool> written{false};
    std::thread writer([&]() {
      for (size_t done = 0; done < stream.size();) {
        const ssize_t n = ::send(device, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::shutdown(device, SHUT_WR);
      written = true;
    });
    size_t got = 0;
    state.ResumeTiming();

    // The receive thread's way: wait for the socket, call the slot, and
    // again while carried packets are whole.
    for (;;) {
      pollfd p{static_cast<int>(sock), POLLIN, 0};
      ::poll(&p, 1, 1000);
      INT r;
      do {
        r = reader.ComposeQTFrame(holder);
        got += rec->bVideoReady;
      } while (r == 1 && reader.CarriesWholePacket(holder) == 1);
      // Once everything was written, nothing new means the stream is over.
      if (r == 0 || got >= expected || (r == -1 && written.load())) break;
    }

    state.PauseTiming();
    writer.join();
    ::close(device);
    closesocket(sock);
    if (!bench_streams::TakeRun(state, &frames, got, expected)) return;
    state.ResumeTiming();
  }
  bench_streams::ReportFrames(state, frames);
}

void BM_InterleavedReceivePlainRtp(benchmark::State& state) { InterleavedReceive(state, false); }
void BM_InterleavedReceiveVendor(benchmark::State& state) { InterleavedReceive(state, true); }

BENCHMARK(BM_InterleavedReceivePlainRtp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterleavedReceiveVendor)->Unit(benchmark::kMillisecond);

}  // namespace
