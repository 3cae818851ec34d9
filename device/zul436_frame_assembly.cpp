// Video and audio frames from depacketised packets, for every receive path of
// the streaming session: the frame start test, the parameter-set rule, the
// frame and audio areas' limits, the stamps and the loss rule of plain RTP.
#include <cstring>

#include "device/parser_bits_head.h"
#include "device/zul436_live_reader.h"
#include "live/stream/frame_types.h"
#include "support/trace.h"

namespace {

constexpr DWORD kOpenFrameLen = kVideoFrameSize - 1;  // no end of frame known yet
constexpr DWORD kOpenAudioLen = kAudioFrameSize - 1;
constexpr DWORD kShortMpeg4Packet = 32;
constexpr BYTE kCodecAnyStart = 4;  // every packet may start a frame
constexpr BYTE kWaitKey = 0xFF;

// An MPEG-4 user-data packet that carries nothing: 00 00 01 B2 and eight zeros.
bool IsUserDataFiller(const BYTE* p, DWORD n) {
  static const BYTE kFiller[12] = {0, 0, 1, 0xB2, 0, 0, 0, 0, 0, 0, 0, 0};
  return n >= sizeof kFiller && memcmp(p, kFiller, sizeof kFiller) == 0;
}

// wVCoverMask has a bit for sub-channels 1..16 only.
bool CoverBitSet(const MediaDataRec* rec) {
  const DWORD n = rec->nSubChannel;
  return n >= 1 && n <= 16 && (rec->wVCoverMask >> (n - 1)) & 1u;
}

// Index into the 65-entry sub-channel tables.
DWORD SubChannelIndex(DWORD n) { return n >= 1 && n < kSubChannelSlots ? n : 0; }

bool SequenceGap(WORD previous, WORD current) { return static_cast<WORD>(previous + 1) != current; }

// Frames that only collect parameter sets in front of the next frame.
bool IsParameterSetFrame(BYTE codec, BYTE type) {
  if (codec == kCodecH264) return type == kFrameSps || type == kFrameSeiPps || type == kFrameNone;
  if (codec == kCodecH265) {
    return type == kFrameVps || type == kFrameHevcSps || type == kFrameHevcPps ||
           type == kFrameNone;
  }
  return false;
}

// A completed frame from which the host may be handed frames: every Motion
// JPEG frame, and the key frames of the other codecs.
bool StartsDelivery(BYTE codec, BYTE type) {
  switch (codec) {
    case kCodecH264:
      return type == kFrameSps || type == kFrameIntra;
    case kCodecH265:
      return type == kFrameVps || type == kFrameIntra;
    case kCodecMpeg4:
      return type == kFrameIntra;
    case kCodecMjpeg:
      return true;
    default:
      return false;
  }
}

// Codecs whose frames need the ones before them: after a loss they wait for
// a key frame.
bool WaitsForKey(BYTE codec) {
  return codec == kCodecMpeg4 || codec == kCodecH264 || codec == kCodecH265;
}

void AdvanceStamps(DWORD* previous, DWORD* current, DWORD stamp) {
  if (*current == 0) {
    *previous = stamp;
  } else {
    *previous = *current;
  }
  *current = stamp;
}

// The distance between two stamps, across the 32-bit wrap.
INT StampInterval(DWORD previous, DWORD current) {
  const DWORD forward = current - previous;
  const DWORD back = previous - current;
  const DWORD d = forward < back ? forward : back;
  return d > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<INT>(d);
}

// A frame longer than its end says, or one that would outgrow its area.
INT FrameLengthError(const MediaDataRec* rec, DWORD current, DWORD expected) {
  TracePrintf("???#%d ZUL CH%d: Check frame len error, dwCurrFrameLen = %lu, dwFrameLen = %lu. \n",
              __LINE__, rec->dwChannel, static_cast<unsigned long>(current),
              static_cast<unsigned long>(expected));
  return 0;
}

}  // namespace

void ZUL436LiveReader::DropVideoFrame(MediaRecHolder* holder, bool lost) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  if (rec == nullptr || video == nullptr) return;
  video->dwCurrFrameLen = 0;
  video->bFrameOpen = 0;
  if (lost && WaitsForKey(rec->bStreamFormat)) video->bWaitKey = kWaitKey;
}

void ZUL436LiveReader::DropAudioFrame(MediaRecHolder* holder) {
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  if (audio == nullptr) return;
  audio->dwCurrFrameLen = 0;
  audio->bPending = 0;
}

INT ZUL436LiveReader::AssembleVideoPacket(MediaRecHolder* holder, const BYTE* payload, DWORD length,
                                          DWORD packetLength, bool unitEnd,
                                          const FrameAssemblyRules& rules) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  if (rec == nullptr || video == nullptr) return 0;
  const BYTE codec = rec->bStreamFormat;
  rec->dwStatBytes += packetLength;

  bool userData = false;
  if (rules.bInterleavedRules) {
    userData = IsUserDataFiller(payload, length);
    rec->bUserDataFrame = userData ? 1 : 0;
    if (!userData && !CoverBitSet(rec) && rec->bPlainRtp == 0 && codec == kCodecMpeg4 &&
        length < kShortMpeg4Packet) {
      TracePrintf("?#%d ZUL CH%d: nCurrFrameLen is too small, %#x. \n", __LINE__, rec->dwChannel,
                  video->dwCurrFrameLen);
      return 1;
    }
  }

  // Appends within the frame area; a frame that would outgrow it fails.
  auto append = [&]() -> bool {
    if (length > kVideoFrameSize - video->dwCurrFrameLen) {
      return FrameLengthError(rec, video->dwCurrFrameLen + length, rec->dwFrameLen) != 0;
    }
    memcpy(video->baFrame + video->dwCurrFrameLen, payload, length);
    video->dwCurrFrameLen += length;
    return true;
  };

  // Parameter sets (and SEI) collect in front of the next frame: once such a
  // unit is whole, the frame closes again keeping what was appended. A unit
  // in fragments keeps the frame open until its last one.
  auto collectParameterSets = [&]() {
    if (unitEnd && IsParameterSetFrame(codec, rec->bFrameType)) {
      rec->bFrameEnd = 0;
      video->bFrameOpen = 0;
    }
  };

  if (video->bFrameOpen) {
    if (rules.bLossRule && SequenceGap(rec->wVideoPrevSeq, rec->wVideoCurrSeq)) {
      DropVideoFrame(holder, true);
    } else {
      if (!append()) return 0;
      collectParameterSets();
    }
  } else if ((rules.bInterleavedRules && codec == kCodecAnyStart) ||
             IsFrameHeader(payload, length)) {
    if (!userData) {
      VideoInfoTool* tool = nullptr;
      if (codec == kCodecH264) tool = m_pH264Tool.get();
      if (codec == kCodecH265) tool = m_pH265Tool.get();
      if (ParserBitsHead(payload, static_cast<INT>(length), holder, tool) != 1) {
        TracePrintf("???#%d ZUL CH%d: ParserBitsHead error. \n", __LINE__, rec->dwChannel);
        return 0;
      }
    }
    if (video->bWaitKey == kWaitKey && WaitsForKey(codec) && !IsKeyFrame(codec, rec->bFrameType)) {
      video->dwCurrFrameLen = 0;  // what was collected belongs to a frame we cannot decode
    } else {
      video->bWaitKey = 0;
      if (rec->bFrameType != kFrameNone && !append()) return 0;
      video->bFrameOpen = 1;
      collectParameterSets();
    }
  } else {
    video->dwCurrFrameLen = 0;
  }

  // End mark.
  if (rec->bFrameEnd) {
    rec->dwFrameLen = video->dwCurrFrameLen;
    const DWORD s = SubChannelIndex(rec->nSubChannel);
    AdvanceStamps(&rec->dwSubChPrevStamp[s], &rec->dwSubChCurrStamp[s], rec->dwFrameTime);
  } else {
    rec->dwFrameLen = kOpenFrameLen;
  }
  if (rec->dwFrameLen >= kVideoFrameSize) {
    TracePrintf("???#%d ZUL CH%d: image frame len is overflow, dwFrameLen = %lu. \n", __LINE__,
                rec->dwChannel, static_cast<unsigned long>(rec->dwFrameLen));
    return 0;
  }
  if (!video->bFrameOpen || video->dwCurrFrameLen < rec->dwFrameLen) return 1;
  if (video->dwCurrFrameLen > rec->dwFrameLen) {
    return FrameLengthError(rec, video->dwCurrFrameLen, rec->dwFrameLen);
  }

  // Complete.
  ++rec->dwStatFrames;
  rec->pbImageData = video->baFrame;
  rec->bVideoReady = 1;
  if (StartsDelivery(codec, rec->bFrameType)) {
    rec->bDeliverBits = 1;
    rec->bDeliverRaw = 1;
  }
  video->bFrameOpen = 0;
  video->dwCurrFrameLen = 0;
  AdvanceStamps(&rec->dwImagePrevStamp, &rec->dwImageCurrStamp, rec->dwStreamTime);
  rec->nImageTimeStampItva = StampInterval(rec->dwImagePrevStamp, rec->dwImageCurrStamp);
  return 1;
}

INT ZUL436LiveReader::AssembleAudioPacket(MediaRecHolder* holder, const BYTE* payload,
                                          DWORD length) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  if (rec == nullptr || audio == nullptr) return 0;
  if (length > kAudioFrameSize - audio->dwCurrFrameLen) {
    TracePrintf("???#%d ZUL CH%d: audio frame len is overflow, dwFrameLen = %lu. \n", __LINE__,
                rec->dwChannel, static_cast<unsigned long>(audio->dwCurrFrameLen + length));
    return 0;
  }
  memcpy(audio->baFrame + audio->dwCurrFrameLen, payload, length);
  audio->dwCurrFrameLen += length;
  audio->bPending = 1;

  if (rec->bFrameEnd) {
    rec->dwAudioStrmLen = audio->dwCurrFrameLen;
    AdvanceStamps(&rec->dwAudioPrevMarkStamp, &rec->dwAudioCurrMarkStamp, rec->dwFrameTime);
  } else {
    rec->dwAudioStrmLen = kOpenAudioLen;
  }
  if (rec->dwAudioStrmLen >= kAudioFrameSize) {
    TracePrintf("???#%d ZUL CH%d: audio frame len is overflow, dwFrameLen = %lu. \n", __LINE__,
                rec->dwChannel, static_cast<unsigned long>(rec->dwAudioStrmLen));
    return 0;
  }
  if (audio->dwCurrFrameLen < rec->dwAudioStrmLen) return 1;
  if (audio->dwCurrFrameLen > rec->dwAudioStrmLen) {
    return FrameLengthError(rec, audio->dwCurrFrameLen, rec->dwAudioStrmLen);
  }
  rec->pbAudioData = audio->baFrame;
  rec->bAudioReady = 1;
  audio->bPending = 0;
  audio->dwCurrFrameLen = 0;
  AdvanceStamps(&rec->dwAudioPrevStamp, &rec->dwAudioCurrStamp, rec->dwStreamTime);
  rec->nAudioTimeStampItva = StampInterval(rec->dwAudioPrevStamp, rec->dwAudioCurrStamp);
  return 1;
}
