// Depacketising the real captures with the frame-start probe, as the stream
// paths do for every packet, and the H.265 probe on a large key frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/media_rec_holder.h"
#include "device/parser_bits_head.h"
#include "live/stream/h264_rtp.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"

namespace {

using Bytes = std::vector<BYTE>;

// Replays captured RTP payloads through the H.264 or H.265 depacketiser and runs the frame probe
// where a frame begins; a second benchmark gives the H.265 probe one large synthetic frame.
// Payloads reads a capture and strips the RTP headers before timing, so the loop covers the copy,
// the header processing and the probe. Fixtures are found relative to this source file's path, and
// a missing one marks the benchmark as failed.
std::string FixtureDir() {
  std::string here = __FILE__;  // .../bench/depack_bench.cpp
  here.erase(here.rfind('/'));
  return here + "/../tests/live/fixtures/depack/";
}

// A file that cannot be opened gives an empty result, which the callers turn into a skipped
// benchmark.
Bytes ReadFile(const std::string& name) {
  Bytes data;
  FILE* f = fopen((FixtureDir() + name).c_str(), "rb");
  if (f == nullptr) return data;
  BYTE chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

// RTP payloads of an RFC 4571 capture.
std::vector<Bytes> Payloads(const std::string& name) {
  const Bytes data = ReadFile(name);
  std::vector<Bytes> out;
  size_t pos = 0;
  while (pos + 2 <= data.size()) {
    // The length is big-endian: bytes 0x05 0xDC give 1500.
    const size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    // Stops at a cut-off packet or one shorter than the 12-byte fixed RTP header, keeping the
    // payloads read so far.
    if (pos + n > data.size() || n < 12) break;
    const BYTE* p = data.data() + pos;
    // The low four bits count the 4-byte CSRC entries: two of them make a 20-byte header.
    size_t hl = 12 + 4 * (p[0] & 15);
    // The extension has a 4-byte head whose last two bytes give its length in 32-bit words; with
    // no CSRC and a length of 1, the payload starts at 12 + 4 + 4 = 20.
    if (p[0] & 0x10) hl += 4 + 4 * ((size_t{p[hl + 2]} << 8) | p[hl + 3]);
    out.emplace_back(p + hl, p + n);
    pos += n;
  }
  return out;
}

constexpr size_t kHeadroom = 1024;

void Depacketise(benchmark::State& state, const char* capture, BYTE codec) {
  const std::vector<Bytes> payloads = Payloads(capture);
  if (payloads.empty()) {
    state.SkipWithError("capture missing");
    return;
  }
  MediaRecHolder holder;
  holder.Allocate();
  MediaDataRec* rec = holder.m_pMediaDataRec.get();
  rec->bStreamFormat = codec;
  rec->bPlainRtp = 1;
  H264Tool h264;
  H265Tool h265Tool;
  H265RTP h265;
  // The cast gives both branches of the conditional a common base pointer type.
  VideoInfoTool* tool = codec == 2 ? static_cast<VideoInfoTool*>(&h264) : &h265Tool;
  std::vector<BYTE> area(kHeadroom + 2048);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const Bytes& payload : payloads) {
      // The depacketisers take a writable pointer and may move it, so each pass starts from a
      // fresh copy at the same offset.
      memcpy(area.data() + kHeadroom, payload.data(), payload.size());
      BYTE* p = area.data() + kHeadroom;
      INT len = static_cast<INT>(payload.size());
      BYTE begin = 0, end = 0;
      if (codec == 2) {
        H264RTP::processSpecialHeader(&p, &len, kHeadroom, &begin, &end);
      } else {
        // One H265RTP object serves the whole run, so what it keeps carries over from packet to
        // packet.
        h265.processHeader(&p, &len, kHeadroom, &begin, &end);
      }
      if (begin) benchmark::DoNotOptimize(ParserBitsHead(p, len, &holder, tool));
      bytes += payload.size();
    }
  }
  // The bytes were summed over the rounds, so there is no multiplication by the iterations; RTP
  // headers are not included.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(Depacketise, h264_gst_zero_latency, "h264_main_gst_zero-latency.rtp", 2);
BENCHMARK_CAPTURE(Depacketise, h264_ffmpeg, "h264_main_ffmpeg.rtp", 2);
BENCHMARK_CAPTURE(Depacketise, h265_gst_zero_latency, "h265_main_gst_zero-latency.rtp", 5);
BENCHMARK_CAPTURE(Depacketise, h265_ffmpeg, "h265_main_ffmpeg.rtp", 5);

// x265's 1080p parameter sets and a CRA slice of the given size: a CRA is
// copied without emulation prevention up to the next start code.
void H265InfoLargeKeyFrame(benchmark::State& state) {
  Bytes frame = ReadFile("h265_1080p_params.h265");
  if (frame.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  // A four-byte start code and the NAL header 0x2A 0x01, whose type is (0x2A >> 1) & 63 = 21, a
  // CRA picture.
  frame.insert(frame.end(), {0, 0, 0, 1, 0x2A, 0x01});
  uint32_t x = 12345;
  for (int64_t i = 0; i < state.range(0); ++i) {
    x = x * 1103515245u + 12345u;
    // Setting bit 4 keeps the filler from forming a start code, so the slice runs to the end of
    // the buffer.
    frame.push_back(static_cast<BYTE>((x >> 16) | 0x10));  // no zero bytes
  }
  H265Tool tool;
  for (auto _ : state) {
    VideoFrameInfo info{};
    benchmark::DoNotOptimize(tool.getH265Info(frame.data(), static_cast<INT>(frame.size()), &info));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}

// The sizes are those of the filler; the parameter sets and the slice header come on top.
BENCHMARK(H265InfoLargeKeyFrame)->Arg(64 * 1024)->Arg(512 * 1024);

}  // namespace
