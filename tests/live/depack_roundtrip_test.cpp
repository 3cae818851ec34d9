// Real captures, depacketised and concatenated, decode with libavcodec to the
// frames ffmpeg decoded from the source stream.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include <string>

#include "device/media_rec_holder.h"
#include "device/parser_bits_head.h"
#include "live/stream/h264_rtp.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"
#include "tests/live/depack_test_util.h"

using namespace depack_test;

namespace {

// Room in front of each payload, where the depacketiser can write a start code or a rebuilt header
// without leaving the allocation.
constexpr size_t kHeadroom = 1024;

std::string FrameMd5(const AVFrame* f) {
  // Alignment 1, here and in the copy, packs the rows without linesize padding, so the sum covers
  // picture bytes only.
  const int size =
      av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
  std::vector<uint8_t> packed(static_cast<size_t>(size));
  av_image_copy_to_buffer(packed.data(), size, f->data, f->linesize,
                          static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
  uint8_t sum[16];
  av_md5_sum(sum, packed.data(), static_cast<size_t>(size));
  char hex[33];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one lands in hex[32], hence 33 bytes.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// Decodes an Annex-B stream; the MD5 of every frame in output order.
std::vector<std::string> Decode(const Bytes& stream, AVCodecID id) {
  std::vector<std::string> out;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (codec == nullptr || parser == nullptr || ctx == nullptr ||
      avcodec_open2(ctx, codec, nullptr) < 0) {
    ADD_FAILURE() << "no decoder";
    return out;
  }
  // One packet can yield no frame or several, so frames are taken until the decoder has none
  // ready.
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, frame) == 0) out.push_back(FrameMd5(frame));
  };
  const uint8_t* data = stream.data();
  int left = static_cast<int>(stream.size());
  while (left > 0) {
    // The parser cuts the byte stream into whole frames. It may consume input and still leave
    // pkt->size at 0, because a frame ends only where the next one is seen to start.
    const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    data += used;
    left -= used;
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
  }
  // Empty input tells the parser that the stream has ended, so it gives out the last frame, which
  // no later start code closes.
  av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                   0);
  if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
  // A null packet puts the decoder into draining mode. Without it, frames held back for reordering
  // would be missing from the end of the list.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return out;
}

struct Capture {
  const char* rtp;
  const char* reference;
  BYTE codec;
};

}  // namespace

TEST(DepackRoundTrip, CapturesDecodeToTheSourceFrames) {
  // Captures of one source share a reference: however the stream was split into packets, the
  // decoded frames must be the same.
  const Capture captures[] = {
      {"h264_main_gst_none.rtp", "h264_main.framemd5", 2},
      {"h264_main_gst_zero-latency.rtp", "h264_main.framemd5", 2},
      {"h264_main_gst_max-stap.rtp", "h264_main.framemd5", 2},
      {"h264_main_ffmpeg.rtp", "h264_main.framemd5", 2},
      {"h265_main_gst_none.rtp", "h265_main.framemd5", 5},
      {"h265_main_gst_zero-latency.rtp", "h265_main.framemd5", 5},
      {"h265_main_ffmpeg.rtp", "h265_main.framemd5", 5},
      {"h265_cra_gst_none.rtp", "h265_cra.framemd5", 5},
  };
  for (const Capture& c : captures) {
    SCOPED_TRACE(c.rtp);
    const std::vector<Bytes> packets = ReadRtpCapture(c.rtp);
    const std::vector<std::string> reference = FrameMd5s(c.reference);
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(reference.size(), 5u);

    MediaRecHolder holder;
    ASSERT_EQ(holder.Allocate(), 1);
    MediaDataRec* rec = holder.m_pMediaDataRec.get();
    rec->bStreamFormat = c.codec;
    rec->bPlainRtp = 1;
    H264Tool h264;
    H265Tool h265Tool;
    // Lives for the whole capture, because processHeader is called on an object and a NAL unit can
    // span several packets. The H.264 function needs no object.
    H265RTP h265;
    VideoInfoTool* tool = c.codec == 2 ? static_cast<VideoInfoTool*>(&h264) : &h265Tool;

    Bytes stream;
    int keyFrames = 0;
    for (const Bytes& packet : packets) {
      const size_t rtpLen = RtpHeaderLength(packet);
      // The RTP header is cut off and its length added to the headroom, as if its bytes could be
      // overwritten. Each packet gets its own exact-size allocation.
      PacketBuffer buf(Bytes(packet.begin() + static_cast<long>(rtpLen), packet.end()),
                       kHeadroom + rtpLen);
      BYTE* p = buf.Payload();
      INT len = buf.PayloadLength();
      BYTE begin = 0, end = 0;
      if (c.codec == 2) {
        ASSERT_EQ(H264RTP::processSpecialHeader(&p, &len, buf.Headroom(), &begin, &end), 1);
      } else {
        ASSERT_EQ(h265.processHeader(&p, &len, buf.Headroom(), &begin, &end), 1);
      }
      ASSERT_TRUE(buf.Inside(p));
      // The start may move either way, but the kept bytes must still end where the packet ends.
      ASSERT_EQ(p + len, buf.End());
      // A continuation piece starts in the middle of a NAL unit, so its first bytes are no header
      // to parse.
      if (begin) {
        // Every piece that starts a NAL unit is a possible frame start.
        ASSERT_EQ(ParserBitsHead(p, len, &holder, tool), 1);
        if (IsKeyFrame(c.codec, rec->bFrameType)) ++keyFrames;
      }
      // Nothing is added between the pieces, so the start codes that Decode relies on must come
      // from the depacketiser.
      stream.insert(stream.end(), p, p + len);
    }
    EXPECT_GT(keyFrames, 0);
    EXPECT_EQ(rec->wVideoWidth, 160);
    EXPECT_EQ(rec->wVideoHeight, 120);
    EXPECT_EQ(Decode(stream, c.codec == 2 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC), reference);
  }
}
