/*
 * Decodes one JPEG per call into packed BGR or BGRA, or into I420. Decoder reads the header,
 * checks the size against the caller's buffer and then takes one of three paths: packed output
 * straight from TurboJPEG, planes through DecodePlanes, or RGB in the scratch that the picture
 * writer converts. The paths share one result code, which the end of Decoder turns into 1 or -1.
 * The TurboJPEG handle, the scratch and the writer live as long as the decoder and are reused from
 * call to call.
 */
#include "siblings/jpeg_decoder.h"

#include <turbojpeg.h>

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include "support/trace.h"

namespace {

// A progressive JPEG from a device can carry thousands of scans, each one a
// pass over the whole picture; TurboJPEG then stops at 500.
constexpr int kTurboFlags = TJFLAG_LIMITSCANS;

// Has to be a power of two, since AlignUp rounds with a bit mask.
constexpr size_t kPlaneAlign = 64;

// Rounds up to a multiple of 64: 1920 stays 1920, 1921 becomes 1984.
size_t AlignUp(size_t v) { return (v + kPlaneAlign - 1) & ~(kPlaneAlign - 1); }

// The YUVJ formats mark full-range samples, as JPEG has them. A sampling without a counterpart
// gives NONE, which DecodePlanes reports as -2.
int PlanarFormat(int subsamp) {
  switch (subsamp) {
    case TJSAMP_444:
      return AV_PIX_FMT_YUVJ444P;
    case TJSAMP_422:
      return AV_PIX_FMT_YUVJ422P;
    case TJSAMP_420:
      return AV_PIX_FMT_YUVJ420P;
    case TJSAMP_GRAY:
      return AV_PIX_FMT_GRAY8;
    case TJSAMP_440:
      return AV_PIX_FMT_YUVJ440P;
    case TJSAMP_411:
      return AV_PIX_FMT_YUVJ411P;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

// The second argument is ignored. *handle is set once TurboJPEG has given an instance, so a
// failure leaves it null.
int32_t CJpegDecoder::Create(void** handle, void* /*context*/) {
  if (handle == nullptr) return 0;
  if (*handle != nullptr) return 1;
  CJpegDecoder* decoder = new (std::nothrow) CJpegDecoder;
  if (decoder == nullptr) return 0;
  decoder->m_hTurbo = tjInitDecompress();
  if (decoder->m_hTurbo == nullptr) {
    // There is no instance to ask yet, so the error text is fetched with a null handle.
    TracePrintf("???#%d: CJpegDecoder.Create: %s \n", __LINE__, tjGetErrorStr2(nullptr));
    delete decoder;
    return 0;
  }
  *handle = decoder;
  return 1;
}

int32_t CJpegDecoder::Delete(void** handle) {
  if (handle == nullptr || *handle == nullptr) return 0;
  delete static_cast<CJpegDecoder*>(*handle);
  *handle = nullptr;
  return 1;
}

CJpegDecoder::~CJpegDecoder() {
  if (m_hTurbo != nullptr) tjDestroy(m_hTurbo);
  // Pairs with av_malloc in Scratch; a null pointer is accepted.
  av_free(m_pbPlanes);
}

// Grows but never shrinks, and old contents are lost on growth. The size is zeroed before
// allocating, so after a failure the next call tries again instead of returning null as a valid
// buffer.
uint8_t* CJpegDecoder::Scratch(size_t size) {
  if (size > m_nPlanesSize) {
    av_free(m_pbPlanes);
    m_nPlanesSize = 0;
    m_pbPlanes = static_cast<uint8_t*>(av_malloc(size));
    if (m_pbPlanes == nullptr) return nullptr;
    m_nPlanesSize = size;
  }
  return m_pbPlanes;
}

// I420 output. 4:2:0 and grey pictures of even size decode straight into the
// output; other samplings decode at their own sampling into the scratch and
// are converted. Returns TurboJPEG's result (0, or -1 with its error code
// set), or -2 when the conversion failed.
int CJpegDecoder::DecodePlanes(const uint8_t* input, uint32_t length, int width, int height,
                               int subsamp, uint8_t* output) {
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // With even sides TurboJPEG's planes match the I420 layout exactly. Odd sides do not fit: for a
  // width of 5 it writes 3 chroma samples per row, where the output has room for 2.
  if ((subsamp == TJSAMP_420 || subsamp == TJSAMP_GRAY) && w % 2 == 0 && h % 2 == 0) {
    // For 640x480, U starts at byte 307,200 and V at 384,000.
    unsigned char* planes[3] = {output, output + w * h, output + w * h + (w / 2) * (h / 2)};
    int strides[3] = {width, width / 2, width / 2};
    const int rc = tjDecompressToYUVPlanes(m_hTurbo, input, length, planes, width, strides, height,
                                           kTurboFlags);
    // A grey JPEG yields luma alone, so U and V, which lie one after the other, are filled
    // together with the neutral value 128.
    if (subsamp == TJSAMP_GRAY) memset(planes[1], 128, 2 * (w / 2) * (h / 2));
    return rc;
  }

  PictureSource src{};
  const int count = subsamp == TJSAMP_GRAY ? 1 : 3;
  size_t total = 0;
  size_t offsets[3] = {};
  for (int i = 0; i < count; ++i) {
    // The plane sizes TurboJPEG writes can exceed the picture: 4:2:2 at width 641 gives 642 luma
    // and 321 chroma samples per row, stored in lines of 704 and 384 bytes.
    const int pw = tjPlaneWidth(i, width, subsamp);
    const int ph = tjPlaneHeight(i, height, subsamp);
    if (pw <= 0 || ph <= 0) return -2;
    src.linesize[i] = static_cast<int>(AlignUp(static_cast<size_t>(pw)));
    offsets[i] = total;
    total += static_cast<size_t>(src.linesize[i]) * static_cast<size_t>(ph);
  }
  uint8_t* s = Scratch(total);
  if (s == nullptr) return -2;
  unsigned char* planes[3] = {};
  for (int i = 0; i < count; ++i) {
    planes[i] = s + offsets[i];
    src.data[i] = planes[i];
  }
  const int rc = tjDecompressToYUVPlanes(m_hTurbo, input, length, planes, width, src.linesize,
                                         height, kTurboFlags);
  // A warning still leaves a picture, so the conversion goes on. rc stays nonzero, and Decoder
  // looks up the error code again to tell a warning from a failure.
  if (rc != 0 && tjGetErrorCode(m_hTurbo) != TJERR_WARNING) return rc;
  src.format = PlanarFormat(subsamp);
  src.width = width;
  src.height = height;
  // JFIF uses the BT.601 matrix with full range; the writer needs both to interpret the samples.
  src.colorspace = AVCOL_SPC_BT470BG;
  src.fullRange = true;
  if (src.format == AV_PIX_FMT_NONE || !m_writer.Write(src, COLOR_SPACE_I420, output)) return -2;
  return rc;
}

int32_t CJpegDecoder::Decoder(_COLOR_SPACE cs, const uint8_t* input, uint32_t length,
                              uint8_t* output, uint16_t* w, uint16_t* h, uint8_t /*flags*/,
                              uint32_t outCapacity) {
  if (input == nullptr || output == nullptr || w == nullptr || h == nullptr || length == 0 ||
      !IsKnownColorSpace(cs)) {
    TracePrintf("??#%d: CJpegDecoder(0x%p): call refused (cs=%d, len=%u). \n", __LINE__,
                static_cast<void*>(this), static_cast<int>(cs), length);
    return 0;
  }
  int width = 0;
  int height = 0;
  int subsamp = 0;
  int colorspace = 0;
  // Reads just the header, which gives the size needed for the capacity check and the sampling and
  // colour coding that choose the path below.
  if (tjDecompressHeader3(m_hTurbo, input, length, &width, &height, &subsamp, &colorspace) != 0) {
    TracePrintf("???#%d: CJpegDecoder(0x%p): header: %s (len=%u). \n", __LINE__,
                static_cast<void*>(this), tjGetErrorStr2(m_hTurbo), length);
    return -1;
  }
  // Both sides must fit the 16-bit results; nothing has been stored in *w and *h at this point.
  if (width <= 0 || height <= 0 || width > UINT16_MAX || height > UINT16_MAX) {
    TracePrintf("???#%d: CJpegDecoder(0x%p): size %dx%d refused. \n", __LINE__,
                static_cast<void*>(this), width, height);
    return 0;
  }
  *w = static_cast<uint16_t>(width);
  *h = static_cast<uint16_t>(height);
  // The size is the device's word: check it before TurboJPEG writes a byte.
  const uint64_t need =
      PictureLayoutSize(cs, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  if (need > outCapacity) {
    TracePrintf("???#%d: CJpegDecoder(0x%p): %dx%d needs %llu bytes, buffer holds %u. \n", __LINE__,
                static_cast<void*>(this), width, height, static_cast<unsigned long long>(need),
                outCapacity);
    return 0;
  }

  int rc;
  if (cs != COLOR_SPACE_I420) {
    const int pixelFormat = cs == COLOR_SPACE_BGRA32 ? TJPF_BGRA : TJPF_BGR;
    // The pitch is exactly width times pixel size, as the output layout has no row padding: 1920
    // pixels of BGRA take 7680 bytes.
    rc = tjDecompress2(m_hTurbo, input, length, output, width, width * tjPixelSize[pixelFormat],
                       height, pixelFormat, kTurboFlags);
  } else if (colorspace == TJCS_YCbCr || colorspace == TJCS_GRAY) {
    rc = DecodePlanes(input, length, width, height, subsamp, output);
  } else {
    // An RGB-coded JPEG has no YCbCr planes: decode to RGB and convert as JFIF.
    const size_t stride = AlignUp(static_cast<size_t>(width) * 3);
    // Rows are padded to 64 bytes here: a width of 100 needs 300 bytes and gets 320. The writer
    // learns this through linesize.
    uint8_t* s = Scratch(stride * static_cast<size_t>(height));
    if (s == nullptr) {
      rc = -2;
    } else {
      rc = tjDecompress2(m_hTurbo, input, length, s, width, static_cast<int>(stride), height,
                         TJPF_RGB, kTurboFlags);
      // As in DecodePlanes, a picture decoded with a warning is still converted, and rc keeps the
      // warning for the check below.
      if (rc == 0 || tjGetErrorCode(m_hTurbo) == TJERR_WARNING) {
        PictureSource src{};
        src.data[0] = s;
        src.linesize[0] = static_cast<int>(stride);
        src.format = AV_PIX_FMT_RGB24;
        src.width = width;
        src.height = height;
        src.colorspace = AVCOL_SPC_BT470BG;
        src.fullRange = true;
        if (!m_writer.Write(src, COLOR_SPACE_I420, output)) rc = -2;
      }
    }
  }
  // Tested before the TurboJPEG codes: -2 comes from the scratch or the conversion, so the
  // handle's error text would not describe it.
  if (rc == -2) {
    TracePrintf("???#%d: CJpegDecoder(0x%p): %dx%d (sampling %d) not converted. \n", __LINE__,
                static_cast<void*>(this), width, height, subsamp);
    return -1;
  }
  if (rc != 0) {
    // A warning, such as one for a truncated file, is traced but counts as success, because the
    // output holds a picture.
    if (tjGetErrorCode(m_hTurbo) == TJERR_WARNING) {
      TracePrintf("??#%d: CJpegDecoder(0x%p): %s (len=%u). \n", __LINE__, static_cast<void*>(this),
                  tjGetErrorStr2(m_hTurbo), length);
      return 1;
    }
    TracePrintf("???#%d: CJpegDecoder(0x%p): %s (len=%u). \n", __LINE__, static_cast<void*>(this),
                tjGetErrorStr2(m_hTurbo), length);
    return -1;
  }
  return 1;
}
