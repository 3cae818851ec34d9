// Picture decoder layers at 1080p against the same library work done
// directly: libavcodec (same settings) plus the same output step, or
// TurboJPEG's own calls. The bare decode (no output step) is reported too.
// Goal, measured here and not asserted: the layers at most 5 % above their
// baselines. Inputs are made at start-up: 50 frames of a moving pattern,
// encoded without B-frames by libavcodec's libx264 and libx265, and 10
// frames compressed by TurboJPEG.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "bench/decoder_inputs.h"
#include "siblings/h264_decoder.h"

namespace {

using namespace benchin;

// Runs the same encoded pictures through the decoder layer and through direct library calls, so
// the difference between two times is the cost of the layer. BM_Layer and BM_Baseline take their
// input from UnitsOf and write to one shared static buffer, which keeps input and destination
// memory equal on both sides. The registrations at the end pair them by codec and output format,
// and the bare variants show how much of a baseline is decoding alone.
constexpr uint32_t kImageBufferSize = 31104000;

// Allocated and zero-filled on the first call, then reused by the later benchmarks, so its
// contents are whatever the last picture left. A 1080p BGR24 picture takes 1920 * 1080 * 3 =
// 6,220,800 bytes of it.
std::vector<uint8_t>& ImageBuffer() {
  static std::vector<uint8_t> buffer(kImageBufferSize);
  return buffer;
}

void BM_Layer(benchmark::State& state, Codec codec, _COLOR_SPACE cs) {
  RunDecoderLayer(state, codec, cs, ImageBuffer().data(), kImageBufferSize);
}

// libavcodec with the layer's settings; step: 0 none, else the colour space's
// output step into the caller buffer.
void BM_Baseline(benchmark::State& state, Codec codec, int step) {
  // The first use of a codec encodes its input here, before the timed loop starts.
  const Units& units = UnitsOf(codec);
  // Units are empty when the encoder is missing or does not open. Returning here also keeps the
  // modulo by units.size() below from dividing by zero.
  if (units.empty()) {
    state.SkipWithError("no input");
    return;
  }
  std::vector<uint8_t>& out = ImageBuffer();
  int64_t pictures = 0;
  size_t i = 0;
  if (codec == kJpeg) {
    tjhandle tj = tjInitDecompress();
    // Scratch for the bare JPEG run, whose planes must still go somewhere: 1920 * 1080 * 3 / 2 =
    // 3,110,400 bytes.
    std::vector<uint8_t> planes(size_t{kW} * kH * 3 / 2);
    for (auto _ : state) {
      const std::vector<uint8_t>& u = units[i];
      i = (i + 1) % units.size();
      int rc;
      if (step == COLOR_SPACE_BGR24) {
        rc = tjDecompress2(tj, u.data(), u.size(), out.data(), kW, kW * 3, kH, TJPF_BGR,
                           TJFLAG_LIMITSCANS);
      } else {
        uint8_t* dst = step == COLOR_SPACE_I420 ? out.data() : planes.data();
        // I420 laid out without gaps: Y at 0, U at 2,073,600 and V at 2,592,000, with rows of
        // 1920, 960 and 960 bytes.
        unsigned char* p[3] = {dst, dst + kW * kH, dst + kW * kH + kW * kH / 4};
        int strides[3] = {kW, kW / 2, kW / 2};
        rc = tjDecompressToYUVPlanes(tj, u.data(), u.size(), p, kW, strides, kH, TJFLAG_LIMITSCANS);
      }
      // TurboJPEG returns 0 on success, so a failed picture is left out of the count.
      pictures += rc == 0;
      benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(tj);
  } else {
    const AVCodec* avc = avcodec_find_decoder_by_name(codec == kH264 ? "h264" : "hevc");
    AVCodecContext* ctx = avcodec_alloc_context3(avc);
    // With one thread there is no frame threading, which would hold pictures back by several
    // packets.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->max_pixels = kH26xMaxPixels;
    ctx->log_level_offset = kH26xLogLevelOffset;
    avcodec_open2(ctx, avc, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    SwsContext* sws = nullptr;
    for (auto _ : state) {
      const std::vector<uint8_t>& u = units[i];
      i = (i + 1) % units.size();
      // AVPacket wants a non-const pointer. The packet has no reference-counted buffer, so
      // libavcodec copies the data when it is sent, and av_packet_free leaves the vector's memory
      // alone.
      pkt->data = const_cast<uint8_t*>(u.data());
      pkt->size = static_cast<int>(u.size());
      avcodec_send_packet(ctx, pkt);
      // A packet may yield no picture or several; the loop ends when the decoder asks for more
      // input.
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++pictures;
        if (step == COLOR_SPACE_I420) {
          // Alignment 1 drops the decoder's row padding, so the planes end up packed.
          av_image_copy_to_buffer(out.data(), kImageBufferSize, frame->data, frame->linesize,
                                  AV_PIX_FMT_YUV420P, frame->width, frame->height, 1);
        } else if (step == COLOR_SPACE_BGR24) {
          // The pixel format is known once a picture has been decoded, so the scaler is made on
          // the first one and kept for the rest of the run.
          if (sws == nullptr) {
            sws = sws_getContext(frame->width, frame->height,
                                 static_cast<AVPixelFormat>(frame->format), frame->width,
                                 frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                 nullptr);
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            // BT.601 on both sides, limited range (0) in and full range (1) out. Brightness 0 and
            // 1 << 16, which is 1.0 in 16.16 fixed point, for contrast and saturation leave the
            // picture unadjusted.
            sws_setColorspaceDetails(sws, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
          }
          uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
          const int dstStride[4] = {frame->width * 3, 0, 0, 0};
          sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        }
        av_frame_unref(frame);
      }
      benchmark::DoNotOptimize(out.data());
    }
    // Accepts null, which is what the I420 and bare runs pass.
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  // A plain total, to be held against the iterations: a lower figure means that rounds ended
  // without a picture.
  state.counters["pictures"] = static_cast<double>(pictures);
  state.SetItemsProcessed(state.iterations());
}

constexpr int kBare = -1;

}  // namespace

BENCHMARK_CAPTURE(BM_Layer, h264_bgr24, kH264, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, h264_bgr24, kH264, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, h264_i420, kH264, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, h264_i420, kH264, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, h264_bare, kH264, kBare)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Layer, h265_bgr24, kH265, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, h265_bgr24, kH265, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, h265_i420, kH265, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, h265_i420, kH265, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, h265_bare, kH265, kBare)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Layer, jpeg_bgr24, kJpeg, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, jpeg_bgr24, kJpeg, COLOR_SPACE_BGR24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layer, jpeg_i420, kJpeg, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline, jpeg_i420, kJpeg, COLOR_SPACE_I420)->Unit(benchmark::kMillisecond);
// Makes the same TurboJPEG call as the jpeg_i420 baseline with another destination, so the two
// should come out close.
BENCHMARK_CAPTURE(BM_Baseline, jpeg_bare, kJpeg, kBare)->Unit(benchmark::kMillisecond);
