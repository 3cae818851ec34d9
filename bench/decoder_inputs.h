// The 1080p inputs of the picture benchmarks, made at start-up: 50 frames
// of a moving pattern encoded without B-frames by libavcodec's libx264 and
// libx265, and 10 frames compressed by TurboJPEG; and the decoder layer's
// loop over them.
#pragma once

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "siblings/h264_decoder.h"
#include "siblings/jpeg_decoder.h"

namespace benchin {

// Builds compressed test pictures in memory and drives the decoder layer over them. EncodeStream
// and CompressJpegs draw a synthetic picture per frame and store the output as a list of byte
// vectors, one per packet or JPEG. The lists are built on first use and kept for the life of the
// process, so benchmarks that go through UnitsOf share identical input. An empty list means that
// the input could not be made, and RunDecoderLayer then marks the benchmark as failed.
constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kFrames = 50;
using Units = std::vector<std::vector<uint8_t>>;

// A checkerboard of 64-pixel squares that moves 24 pixels left and 8 up per frame, with a gradient
// inside the squares. At t = 0 the point (0, 0) lies in an even square and gives 200, while (64,
// 0) lies in an odd one and gives 40 + 64 = 104. Values stay within 40 to 200, so the cast loses
// nothing.
inline uint8_t PatternLuma(int x, int y, int t) {
  const int bx = (x + 24 * t) / 64;
  const int by = (y + 8 * t) / 64;
  return static_cast<uint8_t>(((bx + by) & 1) ? 40 + ((x + y + 5 * t) & 127) : 200 - (x & 63));
}

inline Units EncodeStream(const char* encoder) {
  // The encoders' statistics would bury the results; the layers print nothing.
  av_log_set_level(AV_LOG_ERROR);
  Units units;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (codec == nullptr) {
    fprintf(stderr, "encoder %s missing from libavcodec\n", encoder);
    return units;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kW;
  ctx->height = kH;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  // A key frame at least every 25 frames, so the 50 frames hold two or more.
  ctx->gop_size = 25;
  // Without B-frames the decoding order is the display order, and a decoder need not wait for a
  // later packet to output a picture.
  ctx->max_b_frames = 0;
  ctx->bit_rate = 4000000;
  // The presets live in the encoder's private options, and x265 takes further settings through a
  // string of its own.
  if (strcmp(encoder, "libx264") == 0) {
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  } else {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "x265-params", "bframes=0:log-level=error", 0);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    fprintf(stderr, "encoder %s does not open\n", encoder);
    avcodec_free_context(&ctx);
    return units;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = kW;
  frame->height = kH;
  frame->format = AV_PIX_FMT_YUV420P;
  // Allocates from the width, height and format, which must be set first.
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  // Copies out the packets that are ready and stops when the encoder wants another frame or has
  // been flushed.
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      units.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int t = 0; t < kFrames; ++t) {
    // The encoder may still hold a reference to the previous picture; this gives the frame a
    // buffer of its own before it is drawn over.
    av_frame_make_writable(frame);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x)
        frame->data[0][y * frame->linesize[0] + x] = PatternLuma(x, y, t);
    }
    // 4:2:0 chroma has half the width and half the height; both planes stay within 64 to 191.
    for (int y = 0; y < kH / 2; ++y) {
      for (int x = 0; x < kW / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(64 + ((x + t) & 127));
        frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(64 + ((y + 2 * t) & 127));
      }
    }
    // Counted in units of the 1/25 s time base, so frame 25 is at one second.
    frame->pts = t;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  // A null frame starts the flush. Without it the frames still held in the encoder's lookahead
  // would be missing from the end.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return units;
}

inline Units CompressJpegs() {
  Units units;
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> bgr(size_t{kW} * kH * 3);
  for (int t = 0; t < 10; ++t) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // Three bytes per pixel in rows without padding: x = 2, y = 1 starts at (1920 + 2) * 3 =
        // 5766.
        uint8_t* p = &bgr[(size_t{static_cast<size_t>(y)} * kW + x) * 3];
        p[0] = PatternLuma(x, y, t);
        p[1] = static_cast<uint8_t>((x + 3 * t) & 255);
        p[2] = static_cast<uint8_t>((y + 7 * t) & 255);
      }
    }
    // A null pointer makes TurboJPEG allocate the output, which must go back through tjFree once
    // the bytes are copied.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, bgr.data(), kW, kW * 3, kH, TJPF_BGR, &jpeg, &size, TJSAMP_420, 85, 0) ==
        0) {
      units.emplace_back(jpeg, jpeg + size);
    }
    tjFree(jpeg);
  }
  tjDestroy(tj);
  return units;
}

// The static is initialised by the first caller; later calls return the same list.
inline const Units& H264Units() {
  static const Units units = EncodeStream("libx264");
  return units;
}
inline const Units& H265Units() {
  static const Units units = EncodeStream("libx265");
  return units;
}
inline const Units& JpegUnits() {
  static const Units units = CompressJpegs();
  return units;
}

enum Codec { kH264, kH265, kJpeg };

inline const Units& UnitsOf(Codec c) {
  return c == kH264 ? H264Units() : c == kH265 ? H265Units() : JpegUnits();
}

// The decoder layer alone on the codec's pictures, one a round, into out
// with the given capacity.
inline void RunDecoderLayer(benchmark::State& state, Codec codec, _COLOR_SPACE cs, uint8_t* out,
                            uint32_t capacity) {
  const Units& units = UnitsOf(codec);
  if (units.empty()) {
    state.SkipWithError("no input");
    return;
  }
  void* handle = nullptr;
  if (codec == kJpeg) {
    CJpegDecoder::Create(&handle, nullptr);
  } else {
    // The second argument picks the codec: 0 for H.264, 1 for H.265.
    CH264Decoder::Create(&handle, codec == kH264 ? 0 : 1);
  }
  size_t i = 0;
  int64_t pictures = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& u = units[i];
    // After the last unit the stream starts again at its first key frame, with the same decoder
    // still open.
    i = (i + 1) % units.size();
    uint16_t w = 0, h = 0;
    int32_t rc;
    if (codec == kJpeg) {
      rc = static_cast<CJpegDecoder*>(handle)->Decoder(
          cs, u.data(), static_cast<uint32_t>(u.size()), out, &w, &h, 0, capacity);
    } else {
      rc = static_cast<CH264Decoder*>(handle)->ZUL_Decoder(
          cs, u.data(), static_cast<uint32_t>(u.size()), out, &w, &h, 0, capacity);
    }
    // The layer's calls count as a picture when they return 1, unlike TurboJPEG's 0.
    pictures += rc == 1;
    benchmark::DoNotOptimize(out);
  }
  // The handle is an untyped pointer, so it must be deleted through the class that created it.
  if (codec == kJpeg) {
    CJpegDecoder::Delete(&handle);
  } else {
    CH264Decoder::Delete(&handle);
  }
  state.counters["pictures"] = static_cast<double>(pictures);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace benchin
