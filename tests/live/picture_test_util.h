// Pictures for the picture path's tests: the decoder fixtures, JPEGs made
// at test time, nodes as Render leaves them, and a recorder for the host's
// picture callback.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/dvr_live.h"
#include "live/stream/frame_types.h"
#include "siblings/color_space.h"
#include "tests/siblings/decoder_test_util.h"

namespace pictest {

using Bytes = std::vector<BYTE>;

constexpr BYTE kBgra = 0, kBgr = 1, kI420 = 2;  // login colour formats

// The decoder fixtures: access units of the 64 x 48 streams (units 0 and 3
// are key frames), the 80 x 64 stream, a JPEG with its references.
struct Fixtures {
  std::vector<Bytes> h264;
  std::vector<Bytes> h265;
  std::vector<Bytes> h264Large;  // 80 x 64
  Bytes oversized;               // an H.264 parameter set of 5120 x 4096: a decoder error
  Bytes jpeg;                    // 64 x 48, 4:2:0
  Bytes jpeg4k;                  // 3840 x 2160 of one colour
  Bytes h264At4k;                // the same as one H.264 intra picture
};

inline Bytes LiveFixture(const std::string& name) {
  std::ifstream in(std::string(ZUL_SOURCE_DIR) + "/tests/live/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const Fixtures& Load() {
  static const Fixtures* f = [] {
    auto* x = new Fixtures();
    x->h264 =
        dectest::SplitAccessUnits(dectest::ReadFixture("h264_baseline.h264"), AV_CODEC_ID_H264);
    x->h265 = dectest::SplitAccessUnits(dectest::ReadFixture("h265_main.h265"), AV_CODEC_ID_HEVC);
    x->h264Large =
        dectest::SplitAccessUnits(dectest::ReadFixture("h264_80x64.h264"), AV_CODEC_ID_H264);
    x->oversized = dectest::ReadFixture("h264_5120x4096.h264");
    x->jpeg = dectest::ReadFixture("jpeg_420.jpg");
    x->jpeg4k = LiveFixture("mjpeg_3840x2160.jpg");
    x->h264At4k = LiveFixture("h264_3840x2160.h264");
    return x;
  }();
  return *f;
}

// A 4:4:4 JPEG of quality 100 from packed RGB rows.
inline Bytes MakeJpeg(const Bytes& rgb, int w, int h) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 100, 0);
  Bytes jpeg;
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  EXPECT_EQ(rc, 0) << "JPEG made";
  return jpeg;
}

struct Rgb {
  BYTE r, g, b;
};

// The four quarters of a w x h picture in four colours: top-left, top-right,
// bottom-left, bottom-right.
inline Bytes FourColours(int w, int h, const Rgb (&c)[4]) {
  Bytes rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb& p = c[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      BYTE* o = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      o[0] = p.r;
      o[1] = p.g;
      o[2] = p.b;
    }
  }
  return rgb;
}

// Two decoding buffers of the engine's size, as a thread of the engine has.
class CBuffers {
 public:
  CBuffers()
      : m_picture(static_cast<BYTE*>(calloc(kDvrPictureBufferSize, 1))),
        m_work(static_cast<BYTE*>(calloc(kDvrPictureBufferSize, 1))) {}
  ~CBuffers() {
    free(m_picture);
    free(m_work);
  }
  CBuffers(const CBuffers&) = delete;
  CBuffers& operator=(const CBuffers&) = delete;
  DvrDecodeContext Ctx(DvrThread thread = DvrThread::kCompose, int index = 0) const {
    return DvrDecodeContext{thread, index, m_picture, m_work, nullptr};
  }
  BYTE* Picture() const { return m_picture; }
  BYTE* Work() const { return m_work; }

 private:
  BYTE* m_picture;
  BYTE* m_work;
};

// What the picture callback received: the record and a copy of what it
// points to (the picture's layout, or the compressed frame).
struct Got {
  int32_t channel;
  RawImageRec rec;
  Bytes bytes;
  std::thread::id thread;
};

class CPictures {
 public:
  static void Callback(int32_t ch, const void* record, uintptr_t user) {
    auto* self = reinterpret_cast<CPictures*>(user);
    const auto& rec = *static_cast<const RawImageRec*>(record);
    Got g{ch, rec, {}, std::this_thread::get_id()};
    const uint64_t size = rec.bCompressed != 0
                              ? rec.dwStreamLen
                              : PictureLayoutSize(rec.bColorSpace, rec.dwWidth, rec.dwHeight);
    if (rec.pImage != nullptr && size <= kDvrPictureBufferSize) {
      g.bytes.assign(rec.pImage, rec.pImage + size);
    }
    if (self->m_onPicture) self->m_onPicture(ch, rec);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_got.push_back(std::move(g));
  }
  void Attach(CompseStreamInfo& n) {
    n.Live_GetRawImage = &CPictures::Callback;
    n.dwUser = reinterpret_cast<uintptr_t>(this);
  }
  std::vector<Got> All() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_got;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_got.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_got.clear();
  }
  Got Last() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_got.empty() ? Got{} : m_got.back();
  }
  // Runs inside the callback, on the delivering thread.
  std::function<void(int32_t ch, const RawImageRec& rec)> m_onPicture;

 private:
  std::mutex m_lock;
  std::vector<Got> m_got;
};

// A video node as Render leaves one, pointing at data (which it does not
// own); not from a pool.
inline std::unique_ptr<CompseStreamInfo> MakeNode(DWORD ch, INT sub, BYTE codec, BYTE frameType,
                                                  const Bytes& data, BYTE colorIndex,
                                                  WORD deviceType = 22) {
  std::unique_ptr<CompseStreamInfo> n(new CompseStreamInfo());
  n->dwChannel = ch;
  n->nDevcmdSubChannel = sub;
  n->bMediaType = 1;
  n->bVideoReady = 1;
  n->bDeliverRaw = 1;
  n->bCodec = codec;
  n->bFrameType = frameType;
  n->bColorIndex = colorIndex;
  n->wWebServer = deviceType;
  n->pbImageData = const_cast<BYTE*>(data.data());
  n->dwImageStrmLen = static_cast<DWORD>(data.size());
  return n;
}

// The colour space a login colour format decodes to.
inline _COLOR_SPACE SpaceOf(BYTE colorIndex) {
  static constexpr _COLOR_SPACE kSpaces[] = {COLOR_SPACE_BGRA32, COLOR_SPACE_BGR24,
                                             COLOR_SPACE_I420};
  return kSpaces[colorIndex];
}

}  // namespace pictest
