// Reference decodes of delivered frames: libavcodec for H.264 and H.265 (one
// frame, one packet) and TurboJPEG for JPEG, as MD5s of the pictures, to
// compare with the ffmpeg and djpeg references of the stream fixtures.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "live/stream/frame_types.h"
#include "siblings/h264_decoder.h"
#include "siblings/jpeg_decoder.h"
#include "tests/device/interleaved_session.h"
#include "tests/live/depack_test_util.h"
#include "tests/siblings/decoder_test_util.h"

namespace frame_decode {

using dectest::Md5Hex;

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
inline std::string DepackFixture(const std::string& name) { return depack_test::FixturePath(name); }

// The references of a depacketiser fixture: an ffmpeg framemd5 file, or a
// list of MD5s a line.
inline std::vector<std::string> ReferenceMd5s(const std::string& name) {
  const bool framemd5 = name.size() > 9 && name.compare(name.size() - 9, 9, ".framemd5") == 0;
  return framemd5 ? depack_test::FrameMd5s(name) : depack_test::ReadLines(name);
}

// Decodes every frame with the component's own picture decoders (the
// siblings): the number that gave a whole 320 x 240 picture, as GStreamer's
// test sources make them.
inline size_t SiblingPictures(BYTE codec, const std::vector<interleaved_test::Frame>& frames) {
  std::vector<uint8_t> out(1920 * 1080 * 2);
  void* handle = nullptr;
  const bool jpeg = codec == kCodecMjpeg;
  const int32_t made = jpeg ? CJpegDecoder::Create(&handle, nullptr)
                            : CH264Decoder::Create(&handle, codec == kCodecH265 ? 1 : 0);
  if (made != 1) return 0;
  size_t pictures = 0;
  for (const auto& f : frames) {
    const auto* data = reinterpret_cast<const uint8_t*>(f.data.data());
    const auto size = static_cast<uint32_t>(f.data.size());
    const auto cap = static_cast<uint32_t>(out.size());
    uint16_t w = 0, h = 0;
    const int32_t r = jpeg ? static_cast<CJpegDecoder*>(handle)->Decoder(
                                 COLOR_SPACE_I420, data, size, out.data(), &w, &h, 0, cap)
                           : static_cast<CH264Decoder*>(handle)->ZUL_Decoder(
                                 COLOR_SPACE_I420, data, size, out.data(), &w, &h, 0, cap);
    pictures += r == 1 && w == 320 && h == 240;
  }
  if (jpeg) {
    CJpegDecoder::Delete(&handle);
  } else {
    CH264Decoder::Delete(&handle);
  }
  return pictures;
}

}  // namespace frame_decode
