/*
 * Turns H.264 or H.265 access units into finished pictures in the caller's buffer, one unit per
 * call. ZUL_Decoder looks for a parameter set with an undeliverable size, copies the unit into a
 * padded buffer, passes it to libavcodec and keeps the last picture that comes out; WritePicture
 * then checks that picture and hands its planes to the CPictureWriter. The bit reader and the two
 * SPS parsers serve just that early scan. Calls are linked by the state flag: when it reads 0, the
 * next decode flushes the codec and drops pictures until a key frame.
 */
#include "siblings/h264_decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "support/trace.h"

static_assert(AV_INPUT_BUFFER_PADDING_SIZE >= 64, "zeroed tail after the copied unit");

// Create deletes a half-built decoder when a step fails, so the destructor has to cope with null
// members; the FFmpeg free functions used here accept them.
struct CH264Decoder::Impl {
  ~Impl() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_frame_free(&last);
    av_packet_free(&packet);
    av_buffer_unref(&input);
  }

  int32_t codec = 0;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  // Newest picture that passed the key frame test. WritePicture takes it from here and releases it
  // on each of its exits.
  AVFrame* last = nullptr;
  AVPacket* packet = nullptr;
  AVBufferRef* input = nullptr;  // copy of the unit, zero padded, reused
  bool waitKey = false;          // after a flush: drop pictures until a key frame
  CPictureWriter writer;
};

namespace {

const char* ErrorText(int err, char (&buf)[AV_ERROR_MAX_STRING_SIZE]) {
  if (av_strerror(err, buf, sizeof buf) < 0) snprintf(buf, sizeof buf, "error %d", err);
  return buf;
}

// libavcodec's h264 decoder calls a unit without a slice ("no frame!") an
// error; for this layer it is a unit without a picture (parameter sets, SEI).
bool H264HasSlice(const uint8_t* p, uint32_t n) {
  // The bound keeps the header byte p[i + 3] inside the unit: with n = 4 just i = 0 is tried, and
  // units shorter than 4 bytes have no slice.
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      // The low five bits are the NAL type, and 1 to 5 are coded slice data: header 0x65 gives 5,
      // while 0x67 gives 7, a parameter set.
      const uint8_t type = p[i + 3] & 0x1F;
      if (type >= 1 && type <= 5) return true;
      i += 2;
    }
  }
  return false;
}

// Bit reader over a parameter set with its emulation-prevention bytes
// removed; a read past the end sets the failure flag and gives 0.
class CSpsBits {
 public:
  CSpsBits(const uint8_t* nal, size_t n) {
    int zeros = 0;
    // Bytes beyond the 1024 kept are dropped, so a parser that needs them runs into the failure
    // flag instead of reading outside the array.
    for (size_t i = 0; i < n && m_nSize < sizeof m_baBytes; ++i) {
      // After two zeros a 3 is stuffing and is left out: 00 00 03 01 is stored as 00 00 01. The
      // zero count restarts, so the bytes after it are judged afresh.
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      m_baBytes[m_nSize++] = nal[i];
    }
  }
  bool Failed() const { return m_bFailed; }
  // Reads most significant bit first, at most 32 bits. On failure the position stays at the end,
  // so later reads fail too; n = 0 gives 0, which Ue relies on for the code "1".
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (m_nPos >= m_nSize * 8) {
        m_bFailed = true;
        return 0;
      }
      v = (v << 1) | ((m_baBytes[m_nPos / 8] >> (7 - m_nPos % 8)) & 1u);
      ++m_nPos;
    }
    return v;
  }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Bits(1);
  }
  // Exp-Golomb code: count the zeros before the first 1, then read as many bits again. For 00101
  // that is two zeros and the bits 01, so 3 + 1 = 4. A failed read also returns 0, so the loop
  // must test the flag to end; 32 zeros are the limit, and that sum still fits 64 bits.
  uint64_t Ue() {
    int zeros = 0;
    while (Bits(1) == 0) {
      if (m_bFailed || ++zeros > 32) {
        m_bFailed = true;
        return 0;
      }
    }
    return ((uint64_t{1} << zeros) - 1) + Bits(zeros);
  }
  // Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2.
  int64_t Se() {
    const uint64_t v = Ue();
    return (v & 1) ? static_cast<int64_t>((v + 1) / 2) : -static_cast<int64_t>(v / 2);
  }

 private:
  uint8_t m_baBytes[1024];
  size_t m_nSize = 0;
  size_t m_nPos = 0;
  bool m_bFailed = false;
};

struct SpsSize {
  uint64_t w;
  uint64_t h;
};

// Picture size of an H.264 SPS (NAL header excluded), cropped; false when
// the set is too short or malformed to tell.
bool H264SpsSize(CSpsBits& b, SpsSize* size) {
  const uint32_t profile = b.Bits(8);
  b.Skip(16);
  b.Ue();
  // Profiles outside the list below carry no chroma field; 1 stands for 4:2:0, which they imply.
  uint64_t chroma = 1;
  bool separate = false;
  static const uint32_t kChromaProfiles[] = {100, 110, 122, 244, 44,  83,  86,
                                             118, 128, 138, 139, 134, 135, 144};
  if (std::find(std::begin(kChromaProfiles), std::end(kChromaProfiles), profile) !=
      std::end(kChromaProfiles)) {
    chroma = b.Ue();
    if (chroma == 3) separate = b.Bits(1) != 0;
    b.Ue();
    b.Ue();
    b.Skip(1);
    if (b.Bits(1) != 0) {
      // The scaling lists have no use here, but their length varies, so they must be walked to
      // find the fields behind them. Both loops stop once the reader has failed.
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.Failed(); ++i) {
        if (b.Bits(1) == 0) continue;
        int64_t last = 8, next = 8;
        for (int j = 0; j < (i < 6 ? 16 : 64) && !b.Failed(); ++j) {
          // Each entry is a signed step from the one before, modulo 256; adding 256 before the
          // second remainder keeps it from going negative: 8 - 10 gives 254. Once next is 0, the
          // rest of the list has no bits in the stream.
          if (next != 0) next = ((last + b.Se()) % 256 + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  b.Ue();
  const uint64_t pocType = b.Ue();
  if (pocType == 0) {
    b.Ue();
  } else if (pocType == 1) {
    b.Skip(1);
    b.Se();
    b.Se();
    const uint64_t cycle = b.Ue();
    // Bounds the loop below. Returning false makes the scan pass over this set, which leaves the
    // verdict to libavcodec.
    if (cycle > 255) return false;
    for (uint64_t i = 0; i < cycle; ++i) b.Se();
  }
  b.Ue();
  b.Skip(1);
  // The stream stores both dimensions less one, in macroblocks of 16 samples: 119 means 120
  // macroblocks, or 1920 samples.
  const uint64_t wMbs = b.Ue() + 1;
  const uint64_t hMaps = b.Ue() + 1;
  const uint64_t frameMbsOnly = b.Bits(1);
  if (frameMbsOnly == 0) b.Skip(1);
  b.Skip(1);
  uint64_t crop[4] = {};
  if (b.Bits(1) != 0) {
    for (uint64_t& c : crop) c = b.Ue();
  }
  // One test after the last read is enough, because the flag is never cleared and reads after a
  // failure just give 0.
  if (b.Failed()) return false;
  const uint64_t unitX = (chroma == 0 || separate || chroma == 3) ? 1 : 2;
  // Crop offsets count chroma samples, and frame lines in pairs when the set allows field coding.
  // For 1080 lines in 4:2:0: 68 rows x 16 = 1088, and a bottom offset of 4 x 2 = 8 comes off.
  const uint64_t unitY = ((chroma == 0 || separate || chroma != 1) ? 1 : 2) * (2 - frameMbsOnly);
  const uint64_t w = wMbs * 16;
  const uint64_t h = hMaps * 16 * (2 - frameMbsOnly);
  const uint64_t cw = (crop[0] + crop[1]) * unitX;
  const uint64_t ch = (crop[2] + crop[3]) * unitY;
  // Cropping away the whole side gives 0 instead of wrapping around, and the caller refuses a size
  // of 0.
  size->w = cw < w ? w - cw : 0;
  size->h = ch < h ? h - ch : 0;
  return true;
}

// The same for an H.265 SPS (after its two-byte NAL header).
bool H265SpsSize(CSpsBits& b, SpsSize* size) {
  b.Skip(4);
  const int subLayers = static_cast<int>(b.Bits(3));
  b.Skip(1);
  b.Skip(88 + 8);  // general profile, tier and level
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (int i = 0; i < subLayers; ++i) {
    profilePresent[i] = b.Bits(1) != 0;
    levelPresent[i] = b.Bits(1) != 0;
  }
  // With sub-layers present, the flag pairs are filled up to eight: for 2 sub-layers, 4 flag bits
  // and 12 skipped bits. Without this the size fields would be read from the wrong position.
  if (subLayers > 0) b.Skip(2 * (8 - subLayers));
  for (int i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) b.Skip(88);
    if (levelPresent[i]) b.Skip(8);
  }
  b.Ue();
  const uint64_t chroma = b.Ue();
  bool separate = false;
  if (chroma == 3) separate = b.Bits(1) != 0;
  // H.265 stores the size directly in luma samples, so there is no macroblock scaling; just the
  // window offsets below need chroma units.
  const uint64_t w = b.Ue();
  const uint64_t h = b.Ue();
  uint64_t window[4] = {};
  if (b.Bits(1) != 0) {
    for (uint64_t& c : window) c = b.Ue();
  }
  if (b.Failed()) return false;
  const uint64_t unitX = (chroma == 1 || chroma == 2) && !separate ? 2 : 1;
  const uint64_t unitY = chroma == 1 && !separate ? 2 : 1;
  const uint64_t cw = (window[0] + window[1]) * unitX;
  const uint64_t ch = (window[2] + window[3]) * unitY;
  size->w = cw < w ? w - cw : 0;
  size->h = ch < h ? h - ch : 0;
  return true;
}

// A sequence parameter set of the unit whose picture size this layer cannot
// deliver: a side of 0 or above 65535, or more than kH26xMaxPixels pixels.
// libavcodec refuses those too, but reports them through a log context of
// its own that no offset quietens, on the host's standard error.
bool FindOversizedSps(int32_t codec, const uint8_t* p, uint32_t n, SpsSize* size) {
  // Walks the start codes and stops at the first slice. Sets that cannot be parsed are passed
  // over, so true means that a size was read and is out of range.
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint32_t nal = i + 3;
    // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits above the
    // lowest (0x42 gives 33).
    const uint8_t type = codec == 0 ? (p[nal] & 0x1F) : ((p[nal] >> 1) & 0x3F);
    const uint32_t header = codec == 0 ? 1 : 2;
    i += 2;
    // Parameter sets come before the first slice of the unit.
    if (codec == 0 ? (type >= 1 && type <= 5) : type < 32) break;
    if ((codec == 0 && type != 7) || (codec != 0 && type != 33) || nal + header >= n) continue;
    CSpsBits bits(p + nal + header, n - nal - header);
    SpsSize s{};
    if (!(codec == 0 ? H264SpsSize(bits, &s) : H265SpsSize(bits, &s))) continue;
    // The side limits come first, so the product is formed from two values of at most 65535 and
    // cannot overflow.
    if (s.w == 0 || s.h == 0 || s.w > UINT16_MAX || s.h > UINT16_MAX ||
        s.w * s.h > static_cast<uint64_t>(kH26xMaxPixels)) {
      *size = s;
      return true;
    }
  }
  return false;
}

}  // namespace

CH264Decoder::CH264Decoder() : m_pImpl(nullptr), m_baReserved(), state(1), channel(0) {}

CH264Decoder::~CH264Decoder() { delete m_pImpl; }

// A live handle is accepted before the codec is looked at, so it keeps the codec it was made with.
// *handle is set as the last step, after the codec has opened.
int32_t CH264Decoder::Create(void** handle, int32_t codec) {
  if (handle == nullptr) return 0;
  if (*handle != nullptr) return 1;
  if (codec != 0 && codec != 1) {
    TracePrintf("???#%d: CH264Decoder.Create: unknown codec %d. \n", __LINE__, codec);
    return 0;
  }
  CH264Decoder* decoder = new (std::nothrow) CH264Decoder;
  if (decoder == nullptr) return 0;
  decoder->m_pImpl = new (std::nothrow) Impl;
  Impl* d = decoder->m_pImpl;
  const AVCodec* avc = avcodec_find_decoder_by_name(codec == 0 ? "h264" : "hevc");
  // Stops at the first allocation that fails; deleting the decoder then frees what was made so
  // far.
  if (d == nullptr || avc == nullptr || (d->ctx = avcodec_alloc_context3(avc)) == nullptr ||
      (d->frame = av_frame_alloc()) == nullptr || (d->last = av_frame_alloc()) == nullptr ||
      (d->packet = av_packet_alloc()) == nullptr) {
    TracePrintf("???#%d: CH264Decoder.Create: no decoder for codec %d. \n", __LINE__, codec);
    delete decoder;
    return 0;
  }
  d->codec = codec;
  // Without B-frames one access unit gives one picture, on the caller's thread.
  d->ctx->thread_count = 1;
  d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->ctx->max_pixels = kH26xMaxPixels;
  d->ctx->log_level_offset = kH26xLogLevelOffset;
  const int rc = avcodec_open2(d->ctx, avc, nullptr);
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    TracePrintf("???#%d: CH264Decoder.Create: %s \n", __LINE__, ErrorText(rc, text));
    delete decoder;
    return 0;
  }
  *handle = decoder;
  return 1;
}

int32_t CH264Decoder::Delete(void** handle) {
  if (handle == nullptr || *handle == nullptr) return 0;
  delete static_cast<CH264Decoder*>(*handle);
  *handle = nullptr;
  return 1;
}

// The order matters: a pending flush comes first, then the size scan, so that a refused unit never
// reaches the codec, then copy, send and receive. The picture is written after the packet has been
// released.
int32_t CH264Decoder::ZUL_Decoder(_COLOR_SPACE cs, const uint8_t* input, uint32_t length,
                                  uint8_t* output, uint16_t* w, uint16_t* h, uint8_t /*flags*/,
                                  uint32_t outCapacity) {
  // Length 0 must never reach libavcodec: an empty packet means end of
  // stream, after which every decode fails.
  if (input == nullptr || output == nullptr || w == nullptr || h == nullptr || length == 0 ||
      !IsKnownColorSpace(cs)) {
    TracePrintf("??#%d: CH264Decoder(0x%p) CH%u: call refused (cs=%d, len=%u). \n", __LINE__,
                static_cast<void*>(this), channel, static_cast<int>(cs), length);
    return 0;
  }
  Impl& d = *m_pImpl;
  if (state.load() == 0) {
    // Out of step: the held references are stale. H.265 would otherwise
    // deliver pictures built on missing references.
    avcodec_flush_buffers(d.ctx);
    av_frame_unref(d.last);
    d.waitKey = true;
    state.store(1);
  }

  SpsSize claimed{};
  if (FindOversizedSps(d.codec, input, length, &claimed)) {
    TracePrintf("???#%d: CH264Decoder(0x%p) CH%u: parameter set of %llux%llu refused. \n", __LINE__,
                static_cast<void*>(this), channel, static_cast<unsigned long long>(claimed.w),
                static_cast<unsigned long long>(claimed.h));
    return -1;
  }

  // Keeps the padded size below within the range of int.
  if (length > static_cast<uint32_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    TracePrintf("???#%d: CH264Decoder(0x%p) CH%u: unit of %u bytes refused. \n", __LINE__,
                static_cast<void*>(this), channel, length);
    return 0;
  }
  const int size = static_cast<int>(length) + AV_INPUT_BUFFER_PADDING_SIZE;
  // The codec may still hold a reference to the previous unit's buffer. It is then not writable,
  // and a new one is taken rather than changing bytes under the codec.
  if (d.input == nullptr || d.input->size < static_cast<size_t>(size) ||
      !av_buffer_is_writable(d.input)) {
    av_buffer_unref(&d.input);
    // Room to spare, so that units of varying size do not reallocate each time.
    d.input = av_buffer_alloc(static_cast<size_t>(size) + static_cast<size_t>(size) / 2);
    if (d.input == nullptr) {
      TracePrintf("???#%d: CH264Decoder(0x%p) CH%u: no buffer for %u bytes. \n", __LINE__,
                  static_cast<void*>(this), channel, length);
      return -1;
    }
  }
  memcpy(d.input->data, input, length);
  // The buffer is reused, so old bytes may follow the unit; libavcodec may read past the end of
  // the data and needs zeros there.
  memset(d.input->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  // The packet gets a reference of its own, so libavcodec can hold on to the data without copying
  // it; av_packet_unref below drops this one again.
  d.packet->buf = av_buffer_ref(d.input);
  if (d.packet->buf == nullptr) return -1;
  d.packet->data = d.input->data;
  d.packet->size = static_cast<int>(length);

  char text[AV_ERROR_MAX_STRING_SIZE];
  int sent = avcodec_send_packet(d.ctx, d.packet);
  bool got = false;
  int failure = 0;
  // Send can answer EAGAIN while finished pictures wait to be collected. The first round then
  // drains them, the packet is sent again, and the second round collects what it gives.
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      const int rc = avcodec_receive_frame(d.ctx, d.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        failure = rc;
        break;
      }
      // After a flush, pictures may depend on references that are gone, so they are dropped until
      // a key frame clears waitKey.
      if (d.waitKey && !d.frame->key_frame) {
        av_frame_unref(d.frame);
        continue;
      }
      d.waitKey = false;
      // Several pictures from one unit: the last one is written.
      av_frame_unref(d.last);
      av_frame_move_ref(d.last, d.frame);
      got = true;
    }
    if (sent != AVERROR(EAGAIN) || failure != 0) break;
    sent = avcodec_send_packet(d.ctx, d.packet);
  }
  av_packet_unref(d.packet);

  // An error from receiving takes precedence over one from sending. If a picture came out as well,
  // the error is passed over and the picture is delivered.
  if (sent < 0 && failure == 0) failure = sent;
  if (failure != 0 && !got) {
    if (d.codec == 0 && !H264HasSlice(input, length)) return 0;
    TracePrintf("???#%d: CH264Decoder(0x%p) CH%u: %s (len=%u). \n", __LINE__,
                static_cast<void*>(this), channel, ErrorText(failure, text), length);
    return -1;
  }
  if (!got) return 0;
  return WritePicture(cs, output, w, h, outCapacity);
}

int32_t CH264Decoder::WritePicture(_COLOR_SPACE cs, uint8_t* output, uint16_t* w, uint16_t* h,
                                   uint32_t outCapacity) {
  Impl& d = *m_pImpl;
  AVFrame* f = d.last;
  const int fw = f->width;
  const int fh = f->height;
  // Must precede the casts to uint16_t, which would cut a larger size short.
  if (fw <= 0 || fh <= 0 || fw > UINT16_MAX || fh > UINT16_MAX) {
    TracePrintf("???#%d: CH264Decoder(0x%p) CH%u: picture size %dx%d refused. \n", __LINE__,
                static_cast<void*>(this), channel, fw, fh);
    av_frame_unref(f);
    return 0;
  }
  *w = static_cast<uint16_t>(fw);
  *h = static_cast<uint16_t>(fh);
  const uint64_t need = PictureLayoutSize(cs, static_cast<uint32_t>(fw), static_cast<uint32_t>(fh));
  // 1920x1080 needs 3,110,400 bytes as I420 and 8,294,400 as BGRA32. *w and *h are already set, so
  // the caller learns the size even when the buffer is too small.
  if (need > outCapacity) {
    TracePrintf("???#%d: CH264Decoder(0x%p) CH%u: %dx%d needs %llu bytes, buffer holds %u. \n",
                __LINE__, static_cast<void*>(this), channel, fw, fh,
                static_cast<unsigned long long>(need), outCapacity);
    av_frame_unref(f);
    return 0;
  }
  PictureSource src{};
  for (int i = 0; i < 4; ++i) {
    src.data[i] = f->data[i];
    src.linesize[i] = f->linesize[i];
  }
  src.format = f->format;
  src.width = fw;
  src.height = fh;
  src.colorspace = f->colorspace;
  // A stream that does not state its range counts as limited range.
  src.fullRange = f->color_range == AVCOL_RANGE_JPEG;
  const bool written = d.writer.Write(src, cs, output);
  // Released after the write, because src borrows the frame's plane pointers.
  av_frame_unref(f);
  if (!written) {
    TracePrintf("???#%d: CH264Decoder(0x%p) CH%u: format %d not converted. \n", __LINE__,
                static_cast<void*>(this), channel, src.format);
    return -1;
  }
  return 1;
}
