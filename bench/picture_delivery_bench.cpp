// A picture's whole way to the host (CDVRLive::ZUL_GetRawImage: the live
// copy, the codec check, the decode into the thread's buffers, the record's
// status, rates and resolution, the callback) per 1080p H.264 and Motion
// JPEG frame, beside the decoder layer alone on the same frames and the
// same buffer. What the path adds is the difference of the two.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bench/decoder_inputs.h"
#include "live/dvr_live.h"
#include "live/stream/frame_types.h"

namespace {

using namespace benchin;

// The two buffers of a decoding thread.
struct Buffers {
  Buffers()
      : picture(static_cast<BYTE*>(calloc(kDvrPictureBufferSize, 1))),
        work(static_cast<BYTE*>(calloc(kDvrPictureBufferSize, 1))) {}
  ~Buffers() {
    free(picture);
    free(work);
  }
  BYTE* picture;
  BYTE* work;
};

Buffers& TheBuffers() {
  static Buffers* b = new Buffers();
  return *b;
}

void Host(int32_t, const void* rec, uintptr_t) { benchmark::DoNotOptimize(rec); }

// colorIndex: the login's colour format (0 BGRA, 1 BGR, 2 I420).
void BM_Delivery(benchmark::State& state, Codec codec, BYTE colorIndex) {
  const Units& units = UnitsOf(codec);
  if (units.empty()) {
    state.SkipWithError("no input");
    return;
  }
  CDVRLive* engine = new CDVRLive(nullptr, 0);
  std::unique_ptr<CompseStreamInfo> node(new CompseStreamInfo());
  node->dwChannel = 1;
  node->bMediaType = 1;
  node->bCodec = codec == kJpeg ? kCodecMjpeg : kCodecH264;
  node->bColorIndex = colorIndex;
  node->wWebServer = 22;
  node->Live_GetRawImage = &Host;
  const DvrDecodeContext ctx{DvrThread::kCompose, 0, TheBuffers().picture, TheBuffers().work,
                             nullptr};
  size_t i = 0;
  int64_t pictures = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& u = units[i];
    node->bFrameType = codec == kJpeg ? 0 : i == 0 ? kFrameSps : kFrameInter;
    node->pbImageData = const_cast<BYTE*>(u.data());
    node->dwImageStrmLen = static_cast<DWORD>(u.size());
    i = (i + 1) % units.size();
    pictures += engine->ZUL_GetRawImage(node.get(), ctx);
  }
  engine->Stop();
  engine->Release();
  state.counters["pictures"] = static_cast<double>(pictures);
  state.SetItemsProcessed(state.iterations());
}

void BM_Layer(benchmark::State& state, Codec codec, _COLOR_SPACE cs) {
  RunDecoderLayer(state, codec, cs, TheBuffers().picture, kDvrPictureBufferSize);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Delivery, h264_bgr24, kH264, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, h264_bgr24, kH264, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Delivery, h264_bgra32, kH264, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, h264_bgra32, kH264, COLOR_SPACE_BGRA32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Delivery, h264_i420, kH264, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, h264_i420, kH264, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Delivery, jpeg_bgr24, kJpeg, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, jpeg_bgr24, kJpeg, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Delivery, jpeg_bgra32, kJpeg, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, jpeg_bgra32, kJpeg, COLOR_SPACE_BGRA32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Delivery, jpeg_i420, kJpeg, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, jpeg_i420, kJpeg, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);
