// Pictures to the host: one video node decoded into the calling thread's
// buffers (or carried compressed) and handed to the picture callback in a
// record of the call's own.
//
// Who touches a channel's decoder row [c][s]: the compose thread serving c,
// or, for the split pictures it dispatches, the one worker of sub-channel s
// (worker 0 takes 0 and 1; a worker takes one node at a time). A compose
// thread decodes c itself only once no worker holds a node of c (a layout
// change can leave one behind), and it resets the row only after the same
// wait. Pass-through frames, the receive thread's, touch no decoder state.
#include <cstring>

#include "imaging/resize_image.h"
#include "live/delivery_tables.h"
#include "live/dvr_live.h"
#include "live/stream/frame_types.h"
#include "platform/kernel.h"
#include "siblings/h264_decoder.h"
#include "siblings/jpeg_decoder.h"
#include "support/trace.h"

namespace {

constexpr BYTE kNoDecoder = 0xFF;
constexpr BYTE kCodecMeta = 4;  // pass-through sessions
constexpr WORD kLastDecodedType = 82;
constexpr WORD kQuadrantType = 31;
constexpr DWORD kFrameKindKey = 0x1001;
constexpr DWORD kFrameKindOther = 0x1002;
constexpr uint8_t kResizeCubicLevel = 2;
constexpr float kMaxRate = 30.0f;

// The login's colour format: the decoders' colour space and the pixel size
// of the packed forms (0 for the planar one).
struct ColorForm {
  _COLOR_SPACE cs;
  DWORD bpp;
};
constexpr ColorForm kColorForms[] = {
    {COLOR_SPACE_BGRA32, 4},
    {COLOR_SPACE_BGR24, 3},
    {COLOR_SPACE_I420, 0},
};

const ColorForm* FormOf(BYTE colorIndex) {
  return colorIndex < sizeof kColorForms / sizeof kColorForms[0] ? &kColorForms[colorIndex]
                                                                 : nullptr;
}

// Bit s - 1 of a 16-bit mask: sub-channels 1..16 only.
bool MaskBit(WORD mask, DWORD s) { return s >= 1 && s <= 16 && ((mask >> (s - 1)) & 1u) != 0; }

// The quarter of a w x h picture that the host's quadrant 1..4 shows: rows
// run top-down, so quadrants 1 and 2 are the upper half.
struct Quadrant {
  DWORD row;
  DWORD column;
  INT width;
  INT height;
};

Quadrant QuadrantOf(DWORD choice, DWORD w, DWORD h) {
  const bool left = choice == 1 || choice == 3;
  const INT half = static_cast<INT>(w / 2);
  return Quadrant{choice <= 2 ? 0 : h / 2, left ? 5 : w / 2 + 12, left ? half + 5 : half - 12,
                  static_cast<INT>(h / 2)};
}

// A black picture in the layout's own terms: zero samples, opaque in BGRA,
// neutral chroma in I420.
void FillBlack(BYTE* out, _COLOR_SPACE cs, DWORD w, DWORD h, size_t bytes) {
  memset(out, 0, bytes);
  if (cs == COLOR_SPACE_I420) {
    const size_t luma = static_cast<size_t>(w) * h;
    memset(out + luma, 128, bytes - luma);
  } else if (cs == COLOR_SPACE_BGRA32) {
    for (size_t i = 3; i < bytes; i += 4) out[i] = 0xFF;
  }
}

// One call of the picture path: its record, the channel's live copy and the
// steps that fill them.
class CPictureCall {
 public:
  CPictureCall(CDVRLive& engine, CompseStreamInfo& node, const DvrDecodeContext& ctx)
      : m_e(engine),
        m_n(node),
        m_ctx(ctx),
        m_row(engine.m_Channel[node.dwChannel - 1]),
        m_s(node.nDevcmdSubChannel >= 1 && node.nDevcmdSubChannel <= 64
                ? static_cast<DWORD>(node.nDevcmdSubChannel)
                : 0),
        m_form(FormOf(node.bColorIndex)) {}

  INT Run();

 private:
  enum class Shown { kPicture, kPassThrough, kNot };
  Shown ReadLiveCopy();
  bool LetWorkersGo();
  bool Covered() const;
  bool Hidden();
  bool CheckCodec();
  bool CancelWaiting();
  void DeleteDecoder(BYTE codec);
  void SetKindAndFlags();
  bool DecodeOrCarry();
  void Carry(BYTE codec);
  bool DecodeH26x();
  bool DecodeJpeg();
  bool Cancel();
  bool PointAtPicture(bool hidden);
  void Zoom();
  bool Blank();
  void FillStatus();
  void FillRates();
  INT Call();

  CDVRLive& m_e;
  CompseStreamInfo& m_n;
  const DvrDecodeContext& m_ctx;
  DvrChannelRow& m_row;
  const DWORD m_s;
  const ColorForm* m_form;
  DvrLiveCopy m_copy{};
  RawImageRec m_rec{};
};

INT CPictureCall::Run() {
  const Shown shown = ReadLiveCopy();
  if (shown == Shown::kNot) return 0;
  if (shown == Shown::kPassThrough) {
    Carry(kCodecMeta);
  } else {
    if (!LetWorkersGo()) return 0;
    m_rec.bColorSpace = m_form != nullptr ? static_cast<BYTE>(m_form->cs) : 0;
    const bool hidden = Hidden();
    if (!hidden && (!CheckCodec() || !DecodeOrCarry())) return 0;
    if (m_rec.bCompressed == 0 && !PointAtPicture(hidden)) return 0;
  }
  FillStatus();
  FillRates();
  m_rec.bResolutionCode = m_n.bResolutionCode = DvrResolutionCode(m_rec.dwWidth, m_rec.dwHeight);
  return Call();
}

// The session's facts come from the channel's live copy, never a session:
// the receive thread may be deleting it.
CPictureCall::Shown CPictureCall::ReadLiveCopy() {
  m_e.GetLiveCopy(m_n.dwChannel, &m_copy);
  if (m_n.bCodec == kCodecMeta || m_copy.bStreamFormat == kCodecMeta) return Shown::kPassThrough;
  // A live session in one-picture mode shows its selected sub-channel only.
  if (m_copy.bPlayback == 0 && m_copy.nDevcmdCutMode == 0 && m_copy.nSingleChannel > 0 && m_s > 0 &&
      static_cast<DWORD>(m_copy.nSingleChannel) != m_s) {
    return Shown::kNot;
  }
  return Shown::kPicture;
}

bool CPictureCall::LetWorkersGo() {
  if (m_ctx.thread != DvrThread::kCompose || m_row.nWorkerHeld.load() == 0) return true;
  return m_e.WaitWorkersLetGo(m_n.dwChannel);
}

// The device covers the sub-channel and its video is not lost.
bool CPictureCall::Covered() const {
  return m_n.bVCoverOn == 1 && m_n.bEventTextMode < 2 && MaskBit(m_n.wVCoverMask, m_s) &&
         !MaskBit(m_n.wVLossMask, m_s);
}

bool CPictureCall::Hidden() {
  if (m_n.bCallerUrlSession != 0) return false;
  const bool hidden = m_n.bUserDataFrame == 1 ||
                      (Covered() && m_n.bExtraOption6 == 0 && m_n.bSupervisorCoverUnlock == 0);
  if (hidden) {
    TracePrintf("??#%d: ZUL_GetRawImage(LOG%d-0x%x) cancel return. \n", __LINE__, m_e.LogNo(),
                Low32(&m_e));
  }
  return hidden;
}

// The first frame of a sub-channel decodes whatever its type; after a codec
// change frames wait for a key frame (never for Motion JPEG).
bool CPictureCall::CheckCodec() {
  DvrDecoderState& st = m_row.decoder[m_s];
  const BYTE codec = m_n.bCodec;
  const bool starts = codec == kCodecMjpeg || IsKeyFrame(codec, m_n.bFrameType);
  if (st.bLastColorIndex == kNoDecoder) {
    st.bLastColorIndex = codec;
    st.bSecond = 0;
    return true;
  }
  if (st.bLastColorIndex != codec) {
    DeleteDecoder(st.bLastColorIndex);
    st.bLastColorIndex = codec;
    st.bSecond = 1;
  }
  if (starts) st.bSecond = 0;
  return st.bSecond == 0 || CancelWaiting();
}

bool CPictureCall::CancelWaiting() {
  TracePrintf("??#%d: ZUL_GetRawImage(LOG%d-0x%x) cancel return. %u\n", __LINE__, m_e.LogNo(),
              Low32(&m_e), static_cast<unsigned>(GetTickCount() / 1000));
  return false;
}

void CPictureCall::DeleteDecoder(BYTE codec) {
  if (codec == kCodecH264 || codec == kCodecH265) CH264Decoder::Delete(&m_row.hH264Decoder[m_s]);
  if (codec == kCodecMjpeg) CJpegDecoder::Delete(&m_row.hJpegDecoder[m_s]);
}

// Frame kind and decoder flags: bit 0 one field of two (the option, field
// mode 3 or composed fields), bit 1 option 1, bit 2 composed fields (H.26x
// only), bit 3 option 5.
void CPictureCall::SetKindAndFlags() {
  const BYTE codec = m_n.bCodec;
  const bool h26x = codec == kCodecH264 || codec == kCodecH265;
  const bool twoFields = h26x && m_n.nIsNeedCompose2Field != 0;
  BYTE flags = 0;
  if (m_n.bExtraOption0 != 0 || m_n.bFieldMode == 3 || twoFields) flags |= 1;
  if (m_n.bExtraOption1 != 0) flags |= 2;
  if (twoFields) flags |= 4;
  if (m_n.bExtraOption5 != 0) flags |= 8;
  m_rec.bDecodeFlags = flags;
  if (codec == kCodecMjpeg) {
    m_rec.dwFrameKind = 0;
  } else if (h26x || codec == kCodecMpeg4) {
    m_rec.dwFrameKind = IsKeyFrame(codec, m_n.bFrameType) ? kFrameKindKey : kFrameKindOther;
  }
}

// Devices above type 82 and caller-URL sessions are not decoded, nor is
// MPEG-4: the host gets the frame itself.
bool CPictureCall::DecodeOrCarry() {
  SetKindAndFlags();
  const BYTE codec = m_n.bCodec;
  const bool wanted = m_n.wWebServer <= kLastDecodedType && m_n.bCallerUrlSession == 0;
  if (wanted && (codec == kCodecH264 || codec == kCodecH265)) return DecodeH26x();
  if (wanted && codec == kCodecMjpeg) return DecodeJpeg();
  Carry(codec);
  return true;
}

void CPictureCall::Carry(BYTE codec) {
  m_rec.bCompressed = 1;
  m_rec.bCodec = codec;
  m_rec.pImage = m_n.pbImageData;
  m_rec.dwStreamLen = m_n.dwImageStrmLen;
  m_rec.dwWidth = m_n.wVideoWidth;
  m_rec.dwHeight = m_n.wVideoHeight;
}

bool CPictureCall::DecodeH26x() {
  void*& handle = m_row.hH264Decoder[m_s];
  if (m_ctx.pbPicture == nullptr || m_form == nullptr ||
      CH264Decoder::Create(&handle, m_n.bCodec == kCodecH265 ? 1 : 0) != 1) {
    return Cancel();
  }
  auto* decoder = static_cast<CH264Decoder*>(handle);
  decoder->channel = m_n.dwChannel;
  const int32_t result = decoder->ZUL_Decoder(m_form->cs, m_n.pbImageData, m_n.dwImageStrmLen,
                                              m_ctx.pbPicture, &m_n.wVideoWidth, &m_n.wVideoHeight,
                                              m_rec.bDecodeFlags, kDvrPictureBufferSize);
  if (result < 0) {
    TracePrintf(
        "??#%d ZUL(LOG%d-0x%x) CH%d(subchannel=%d): H264 decoder(0x%x) error=%d, "
        "imageStreamLen=%d. \n",
        __LINE__, m_e.LogNo(), Low32(&m_e), static_cast<int>(m_n.dwChannel), static_cast<int>(m_s),
        Low32(decoder), static_cast<int>(result), static_cast<int>(m_n.dwImageStrmLen));
    // Out of step: the decoder starts again at the next key frame.
    decoder->state = 0;
  }
  return result == 1 || Cancel();
}

bool CPictureCall::DecodeJpeg() {
  void*& handle = m_row.hJpegDecoder[m_s];
  if (m_ctx.pbPicture == nullptr || m_form == nullptr ||
      CJpegDecoder::Create(&handle, nullptr) != 1) {
    return Cancel();
  }
  const int32_t result = static_cast<CJpegDecoder*>(handle)->Decoder(
      m_form->cs, m_n.pbImageData, m_n.dwImageStrmLen, m_ctx.pbPicture, &m_n.wVideoWidth,
      &m_n.wVideoHeight, m_rec.bDecodeFlags, kDvrPictureBufferSize);
  if (result < 1) {
    TracePrintf("??#%d ZUL(LOG%d-0x%x) CH%d: JPEG decoder error is %d. \n", __LINE__, m_e.LogNo(),
                Low32(&m_e), static_cast<int>(m_n.dwChannel), static_cast<int>(result));
  }
  return result == 1 || Cancel();
}

bool CPictureCall::Cancel() {
  TracePrintf("??#%d: ZUL_GetRawImage(LOG%d-0x%x) cancel return. \n", __LINE__, m_e.LogNo(),
              Low32(&m_e));
  return false;
}

bool CPictureCall::PointAtPicture(bool hidden) {
  m_rec.pImage = m_ctx.pbPicture;
  m_rec.dwWidth = m_n.wVideoWidth;
  m_rec.dwHeight = m_n.wVideoHeight;
  if (hidden || m_n.bUserDataFrame == 1 || Covered()) return Blank();
  if (m_n.wWebServer == kQuadrantType && m_n.dwExtraOption >= 1 && m_n.dwExtraOption <= 4) Zoom();
  return true;
}

// One quadrant scaled to the whole picture into the work buffer; planar
// pictures stay whole, and so does the picture when the resize fails.
void CPictureCall::Zoom() {
  const DWORD w = m_rec.dwWidth, h = m_rec.dwHeight;
  if (m_form == nullptr || m_form->bpp == 0 || m_ctx.pbWork == nullptr || w > 0x7FFF ||
      h > 0x7FFF) {
    return;
  }
  const Quadrant q = QuadrantOf(m_n.dwExtraOption, w, h);
  if (q.width > 0 && q.column + static_cast<DWORD>(q.width) > w) return;
  const DWORD step = w * m_form->bpp;
  const BYTE* from = m_ctx.pbPicture + static_cast<size_t>(q.row) * step + q.column * m_form->bpp;
  if (ResizeImage(m_n.bColorIndex, kResizeCubicLevel, reinterpret_cast<intptr_t>(from),
                  static_cast<int16_t>(q.width), static_cast<int16_t>(q.height),
                  reinterpret_cast<intptr_t>(m_ctx.pbWork), static_cast<int16_t>(w),
                  static_cast<int16_t>(h), static_cast<int32_t>(step),
                  static_cast<int32_t>(step)) == 1) {
    m_rec.pImage = m_ctx.pbWork;
  }
}

// A filler frame or a covered sub-channel: a black picture of the record's
// size, or nothing when its layout does not fit the buffer.
bool CPictureCall::Blank() {
  const uint64_t bytes =
      m_form != nullptr ? PictureLayoutSize(m_form->cs, m_rec.dwWidth, m_rec.dwHeight) : 0;
  if (m_rec.pImage == nullptr || m_form == nullptr || bytes > kDvrPictureBufferSize) {
    TracePrintf(
        "??#%d ZUL(LOG%d-0x%x) CH%d(subchannel=%d): ZUL_GetRawImage no room for a %ux%u black "
        "picture in colour format %d. \n",
        __LINE__, m_e.LogNo(), Low32(&m_e), static_cast<int>(m_n.dwChannel), static_cast<int>(m_s),
        static_cast<unsigned>(m_rec.dwWidth), static_cast<unsigned>(m_rec.dwHeight),
        static_cast<int>(m_n.bColorIndex));
    return false;
  }
  FillBlack(m_rec.pImage, m_form->cs, m_rec.dwWidth, m_rec.dwHeight, static_cast<size_t>(bytes));
  return true;
}

// Paced sub-channel pictures show the channel's values at delivery time.
void CPictureCall::FillStatus() {
  FillRawImageStatus(m_rec, m_n, m_copy.dwSessionSerial != 0 ? &m_copy : nullptr);
}

// One picture's share of the layout's rate, rounded and capped; types 98's
// twelve-way layouts keep the quotient as it is.
void CPictureCall::FillRates() {
  bool stored = false;
  float rate = DvrCutModeRate(m_rec.fMeasuredFrameRate, m_rec.nCutMode, m_n.wWebServer,
                              m_rec.wVlossMask, &stored);
  if (!stored) {
    rate += 0.5f;
    if (rate > kMaxRate) rate = kMaxRate;
  }
  m_rec.fMeasuredFrameRate = rate;
  if (m_rec.fFrameRate > kMaxRate) m_rec.fFrameRate = kMaxRate;
}

// No engine lock is held here; a stop meanwhile ends the delivery.
INT CPictureCall::Call() {
  if (m_n.Live_GetRawImage == nullptr || m_e.Stopping()) return 0;
  m_n.Live_GetRawImage(static_cast<int32_t>(m_n.dwChannel), &m_rec, m_n.dwUser);
  return 1;
}

}  // namespace

INT CDVRLive::ZUL_GetRawImage(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  if (!SeeDelivery(DvrDelivery::kRawImage, node, ctx)) return 0;
  if (node->dwChannel < 1 || node->dwChannel > kDvrChannelCount) return 0;
  return CPictureCall(*this, *node, ctx).Run();
}
