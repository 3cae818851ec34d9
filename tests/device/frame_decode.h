// Reference decodes of delivered frames: libavcodec for H.264 and H.265 (one
// frame, one packet) and TurboJPEG for JPEG, as MD5s of the pictures, to
// compare with the ffmpeg and djpeg references of the stream fixtures.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}
#include <turbojpeg.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace frame_decode {

inline std::string Md5Hex(const uint8_t* data, size_t len) {
  uint8_t sum[16];
  av_md5_sum(sum, data, len);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// Each frame is sent as one packet: a frame that is not a whole access unit
// decodes to a wrong picture or none. MD5s in output order; "error" for a
// refused packet.
inline std::vector<std::string> AvMd5s(const std::vector<std::string>& frames, AVCodecID id) {
  std::vector<std::string> out;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (codec == nullptr || ctx == nullptr || avcodec_open2(ctx, codec, nullptr) < 0) return out;
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const auto fmt = static_cast<AVPixelFormat>(frame->format);
      const int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
      std::vector<uint8_t> packed(static_cast<size_t>(size));
      av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, fmt, frame->width,
                              frame->height, 1);
      out.push_back(Md5Hex(packed.data(), packed.size()));
    }
  };
  for (const std::string& f : frames) {
    pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(f.data()));
    pkt->size = static_cast<int>(f.size());
    if (avcodec_send_packet(ctx, pkt) < 0) out.push_back("error");
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// TurboJPEG's RGB decode with djpeg's defaults (accurate DCT, smooth upsampling).
inline std::string JpegMd5(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  std::string result = "not a JPEG";
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(tj, data, size, &w, &h, &sub, &space) == 0) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(tj, data, size, rgb.data(), w, 0, h, TJPF_RGB, 0) == 0 ||
        tjGetErrorCode(tj) == TJERR_WARNING) {
      result = Md5Hex(rgb.data(), rgb.size());
    } else {
      result = "decode error";
    }
  }
  tjDestroy(tj);
  return result;
}

// The fixtures of the depacketiser tests.
inline std::string DepackFixture(const std::string& name) {
  return std::string(ZUL_SOURCE_DIR) + "/tests/live/fixtures/depack/" + name;
}

// The hash column of an ffmpeg framemd5 file, or the lines of a .md5 list.
inline std::vector<std::string> ReferenceMd5s(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    std::string hash = comma == std::string::npos ? line : line.substr(comma + 1);
    const size_t start = hash.find_first_not_of(' ');
    out.push_back(start == std::string::npos ? hash : hash.substr(start));
  }
  return out;
}

}  // namespace frame_decode
