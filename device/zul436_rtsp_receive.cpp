// RTP interleaved on the RTSP connection (RFC 2326 10.12): the '$' framing,
// the RTP header (RFC 3550) with the device family's extension, the
// depacketisers, and the rate report that stands in for RTCP.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "device/zul436_live_reader.h"
#include "live/stream/depacketiser.h"
#include "live/stream/frame_types.h"
#include "siblings/rtsp_message.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// Held bytes start this far into the receive buffer: the depacketisers write
// start codes and rebuilt JPEG headers in front of a payload.
constexpr DWORD kRecvHeadroom = 1024;
constexpr DWORD kRecvChunk = 2000;  // bytes read per call, so one session cannot hold the thread
constexpr DWORD kMinHeld = 256;     // no header is parsed before this many bytes are held
constexpr DWORD kInterleavedHeader = 4;
constexpr DWORD kRtpHeader = 12;
constexpr BYTE kMaxChannel = 5;
constexpr BYTE kKindVideo = 1;
constexpr BYTE kKindAudio = 0;
constexpr BYTE kKindOther = 0xFF;
constexpr BYTE kKindSkipped = 0xFE;
constexpr int kReportSendSec = 5;
const char kReplyStart[] = "RTSP/1.0";

MediaDataRec* RecOf(MediaRecHolder* holder) {
  return holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
}

bool Interleaved(const MediaDataRec* rec) {
  return rec->bTransportProtocol == 1 && rec->bTransStrmType == 0;
}

// What the bytes at the start of the held data make.
enum class UnitKind {
  kNeedMore,  // an incomplete '$' frame or reply, or fewer than kMinHeld bytes
  kReply,     // an RTSP reply (its header and body) to skip whole
  kPacket,    // a whole '$' frame, or bytes in front of one to skip
};

struct Unit {
  UnitKind kind;
  DWORD length;
};

// A reply at a packet boundary ("RTSP/1.0 ..."), bounded as the RTSP
// client bounds replies. kPacket for one that cannot be followed: the '$'
// rule then skips to the next frame.
Unit ReplyUnit(const BYTE* p, DWORD n) {
  const DWORD limit = n < rtsp::kMaxHeaderBytes ? n : static_cast<DWORD>(rtsp::kMaxHeaderBytes);
  int state = 0;
  DWORD headerEnd = 0;
  for (DWORD i = 0; i < limit && headerEnd == 0; ++i) {
    if (rtsp::StepHeaderEnd(&state, static_cast<char>(p[i]))) headerEnd = i + 1;
  }
  if (headerEnd == 0) {
    return n >= rtsp::kMaxHeaderBytes ? Unit{UnitKind::kPacket, 0} : Unit{UnitKind::kNeedMore, 0};
  }
  rtsp::RtspMessage reply;
  size_t body = 0;
  if (!rtsp::ParseHeaderBlock(reinterpret_cast<const char*>(p), headerEnd, &reply, &body) ||
      !reply.isReply) {
    return {UnitKind::kPacket, 0};
  }
  const DWORD total = headerEnd + static_cast<DWORD>(body);
  return n < total ? Unit{UnitKind::kNeedMore, 0} : Unit{UnitKind::kReply, total};
}

Unit NextUnit(const BYTE* p, DWORD n) {
  if (n < kMinHeld) return {UnitKind::kNeedMore, 0};
  if (memcmp(p, kReplyStart, sizeof kReplyStart - 1) == 0) {
    const Unit reply = ReplyUnit(p, n);
    if (reply.kind != UnitKind::kPacket) return reply;
  }
  if (p[0] != '$') return {UnitKind::kPacket, 0};  // the bytes before a '$' are skipped
  // A channel above 5 fails whatever its length says; any other '$' header
  // is parsed only once its whole frame is held.
  if (p[1] > kMaxChannel) return {UnitKind::kPacket, kInterleavedHeader};
  const DWORD frame = kInterleavedHeader + ReadBE16(p + 2);
  return n < frame ? Unit{UnitKind::kNeedMore, 0} : Unit{UnitKind::kPacket, frame};
}

// The bytes the next call starts with: carried ones, else held ones.
void HeldOrCarried(const MediaDataRec* rec, const BYTE** p, DWORD* n) {
  if (rec->dwRecvResideLen > 0) {
    *p = rec->baRecvResideBuffer;
    *n = rec->dwRecvResideLen;
  } else {
    *p = rec->pbRecvPos != nullptr ? rec->pbRecvPos : rec->baRecvBuffer + kRecvHeadroom;
    *n = rec->dwHeldLen;
  }
}

// An H.264 FU-A/FU-B or H.265 FU payload (RFC 6184, RFC 7798).
bool IsFragment(BYTE codec, const BYTE* payload, INT length) {
  if (length < 1) return false;
  if (codec == kCodecH264) return (payload[0] & 0x1F) == 28 || (payload[0] & 0x1F) == 29;
  if (codec == kCodecH265) return ((payload[0] >> 1) & 0x3F) == 49;
  return false;
}

// A float rate as the report's integer: truncated, within INT.
INT ReportNumber(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 2147483647.0f) return 0x7FFFFFFF;
  return static_cast<INT>(v);
}

}  // namespace

INT ZUL436LiveReader::ProcessRtspPacket(MediaRecHolder*) { return 1; }

INT ZUL436LiveReader::ParserQTHeadOverRTSP(const BYTE* buffer, DWORD length, MediaRecHolder* holder,
                                           DWORD* packetLength) {
  MediaDataRec* rec = RecOf(holder);
  if (rec == nullptr || buffer == nullptr || packetLength == nullptr) return 0;
  const void* dollar = memchr(buffer, '$', length);
  const DWORD at =
      dollar != nullptr ? static_cast<DWORD>(static_cast<const BYTE*>(dollar) - buffer) : length;
  if (at != 0) {
    rec->bMediaType = kKindSkipped;
    rec->nPacketSize = at;
    *packetLength = at;
    TracePrintf("#%d ZUL%d: ParserQTHeadOverRTSP: skip i=%d, nPacketSize=%d. \n", __LINE__,
                rec->dwChannel, at, rec->nPacketSize);
    return 1;
  }
  if (length < kInterleavedHeader) return 0;
  const BYTE channel = buffer[1];
  if (channel > kMaxChannel) return 0;
  const BYTE mode = rec->bStreamMode;
  if (mode <= 2) {
    if (channel == 0 && mode != 2) {
      rec->dwVideoChannelId = 0;
      rec->bMediaType = kKindVideo;
    } else if ((channel == 2 && mode == 1) || (channel == 0 && mode == 2)) {
      rec->dwAudioChannelId = channel;
      rec->bMediaType = kKindAudio;
    } else {
      rec->dwReturnChannel = channel;
      rec->bMediaType = kKindOther;
    }
  }
  const DWORD n = ReadBE16(buffer + 2);
  if (n == 0) return 0;
  *packetLength = n;
  return 1;
}

INT ZUL436LiveReader::ParserRTPHeadOverRTSP(const BYTE* buffer, DWORD length,
                                            MediaRecHolder* holder, BYTE mediaKind) {
  MediaDataRec* rec = RecOf(holder);
  if (rec == nullptr || buffer == nullptr) return 0;
  m_rtpFacts = RtpPacketFacts{};
  rec->wRtpHeaderLen = 0;
  const INT logNo = StreamLogNo(holder);
  auto headerError = [&](INT line) {
    TracePrintf("???#%d ZUL(LOG%d) CH%d: load RTPHeader error. \n", line, logNo, rec->dwChannel);
    return 0;
  };

  DWORD at = 0;
  DWORD frame = length;
  if (rec->bTransStrmType == 0) {
    DWORD packetLength = 0;
    if (ParserQTHeadOverRTSP(buffer, length, holder, &packetLength) != 1)
      return headerError(__LINE__);
    if (rec->bMediaType == kKindSkipped) {
      m_rtpFacts.dwFrameLength = packetLength;
      return 1;
    }
    frame = kInterleavedHeader + packetLength;
    rec->nPacketSize = frame;
    m_rtpFacts.dwFrameLength = frame;
    // Other channels (RTCP) are consumed whole and read no further.
    if (rec->bMediaType == kKindOther) return 1;
    at = kInterleavedHeader;
  } else {
    rec->bMediaType = mediaKind;
    m_rtpFacts.dwFrameLength = length;
  }
  // Every header byte must lie in the packet's own bytes, and be held.
  const DWORD limit = frame < length ? frame : length;
  if (limit < at + kRtpHeader) return headerError(__LINE__);
  const DWORD w = ReadBE32(buffer + at);
  if ((w >> 30) != 2) return headerError(__LINE__);
  const bool plain = rec->bPlainRtp == 1;
  const bool marker = (w & 0x00800000u) != 0;
  const DWORD timestamp = ReadBE32(buffer + at + 4);
  const DWORD ms = rec->bMediaType == kKindVideo ? timestamp / 90 : timestamp >> 3;
  DWORD header = at + kRtpHeader + 4 * ((w >> 24) & 0x0F);
  if (header > limit) return headerError(__LINE__);

  if (w & 0x10000000u) {
    if (limit - header < 4) return headerError(__LINE__);
    const DWORD extLength = 4u * ReadBE16(buffer + header + 2);
    const DWORD extData = header + 4;
    if (extLength > limit - extData) return headerError(__LINE__);
    if (!plain) {
      memset(&m_rtpExHead, 0, sizeof m_rtpExHead);
      if (ParserRTPExHeadOverRTSP(buffer + extData, extLength, &m_rtpExHead, holder) != 1) {
        TracePrintf("???#%d ZUL(LOG%d) CH%d: ParserRTPExHeadOverRTSP() error. \n", __LINE__, logNo,
                    rec->dwChannel);
        return headerError(__LINE__);
      }
      if (marker && !m_rtpExHead.bTimeGiven) m_rtpExHead.dwStreamTime = ms;
      if (marker) m_rtpExHead.dwFrameTime = ms;
      ApplyRTPExEventFlags(&m_rtpExHead, rec);
    }
    header = extData + extLength;
  }
  if (plain && marker) {
    rec->dwStreamTime = ms;
    rec->dwFrameTime = ms;
  }
  if (header > 0xFFFF) return headerError(__LINE__);

  if (w & 0x20000000u) {
    if (!plain) {
      TracePrintf("???#%d ZUL(LOG%d) CH%d: ParserRTPHeadOverRTSP() error. \n", __LINE__, logNo,
                  rec->dwChannel);
      return headerError(__LINE__);
    }
    // The count is the packet's last byte; one that does not fit its payload
    // drops the packet.
    const DWORD count = frame <= length && frame > header ? buffer[frame - 1] : 0;
    if (count == 0 || count > frame - header) {
      m_rtpFacts.bDrop = true;
    } else {
      m_rtpFacts.dwPadding = count;
    }
  }

  const DWORD payloadLength = frame - header - m_rtpFacts.dwPadding;
  if (rec->bMediaType == kKindVideo) {
    const BYTE codec = rec->bStreamFormat;
    // A payload below four bytes begins nothing.
    const bool held = payloadLength >= 4 && header + 4 <= limit;
    const DWORD first = held ? ReadBE32(buffer + header) : 0;
    if (codec == kCodecMpeg4)
      rec->bFrameBegin = held && (first & 0xFFFFFF00u) == 0x00000100u ? 1 : 0;
    if (codec == kCodecMjpeg) rec->bFrameBegin = held && (first == 0 || (first >> 16) == 0xFFD8);
  } else if (rec->bMediaType == kKindAudio) {
    rec->bFrameBegin = 1;
  }
  rec->bFrameEnd = marker ? 1 : 0;
  // Payloaders mark only a talk spurt's first audio packet (RFC 3551): in
  // plain RTP every audio packet is a frame.
  if (plain && rec->bMediaType == kKindAudio) rec->bFrameEnd = 1;
  rec->wRtpHeaderLen = static_cast<WORD>(header);
  rec->wRtpSeq = static_cast<WORD>(w & 0xFFFF);
  return 1;
}

BOOL ZUL436LiveReader::CarriesWholePacket(MediaRecHolder* holder) {
  const MediaDataRec* rec = RecOf(holder);
  if (rec == nullptr) return 0;
  if (!Interleaved(rec)) return CarriesWholePart(holder);
  if (rec->dwRecvResideLen == 0) return 0;
  const BYTE* p = nullptr;
  DWORD n = 0;
  HeldOrCarried(rec, &p, &n);
  return NextUnit(p, n).kind != UnitKind::kNeedMore ? 1 : 0;
}

INT ZUL436LiveReader::PostRTCP(MediaRecHolder* holder) {
  MediaDataRec* rec = RecOf(holder);
  if (rec == nullptr) return 0;
  char text[128];
  const int written =
      snprintf(text, sizeof text, "FR:%d;DR:%dkbps;", ReportNumber(rec->ftImgTC_FrameRate),
               ReportNumber(rec->ftImgTC_BitRate));
  if (written < 0 || static_cast<size_t>(written) >= sizeof text) return 0;
  const WORD n = static_cast<WORD>(written + 1);  // with its NUL
  char out[kInterleavedHeader + sizeof text];
  int size = 0;
  if (rec->bTransStrmType == 0) {
    out[0] = '$';
    out[1] = static_cast<char>(rec->dwReturnChannel);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n & 0xFF);
    size = kInterleavedHeader;
  }
  memcpy(out + size, text, n);
  size += n;
  if (SocketAPI::sendTimeout(rec->hVideoSocket, out, size, kReportSendSec) != size) return 0;
  rec->bRateReportDue = 0;
  return 1;
}

// ---- ComposeQTFrame and its steps ------------------------------------------------

INT ZUL436LiveReader::ComposeQTFrame(MediaRecHolder* holder) {
  MediaDataRec* rec = RecOf(holder);
  if (rec == nullptr) return 0;
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  rec->bVideoReady = 0;
  rec->bAudioReady = 0;
  rec->pbImageData = video != nullptr ? video->baFrame : nullptr;
  rec->pbAudioData = audio != nullptr ? audio->baFrame : nullptr;
  if (!rec->bPacketOpen) rec->pbRecvPos = rec->baRecvBuffer + kRecvHeadroom;

  INT count = 0;
  INT result = ReadInterleaved(holder, &count);
  if (result == 1) result = HandleInterleavedUnit(holder, count);

  LiveReader::UpdateRateStats(holder);
  if (result == 0) {
    TracePrintf("???#%d ZUL CH%d: ComposeQTFrame bRemoveFlag=TRUE. \n", __LINE__, rec->dwChannel);
    rec->bRemoveFlag = 1;
    rec->bDisconnectFlag = 1;
  }
  return result;
}

INT ZUL436LiveReader::ReadInterleaved(MediaRecHolder* holder, INT* count) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  BYTE* const end = rec->baRecvBuffer + sizeof rec->baRecvBuffer;
  BYTE* at = rec->pbRecvPos + rec->dwHeldLen;
  const DWORD carried = rec->dwRecvResideLen;
  // Held and carried bytes are never both there: a packet's rest is carried
  // only once nothing is held.
  if (carried > static_cast<DWORD>(end - at)) return 0;
  if (carried > 0) memcpy(at, rec->baRecvResideBuffer, carried);
  at += carried;

  INT received = 0;
  if (carried < kRecvChunk) {
    const DWORD room = static_cast<DWORD>(end - at);
    const DWORD want = kRecvChunk - carried < room ? kRecvChunk - carried : room;
    received = ws2::recv(rec->hVideoSocket, reinterpret_cast<char*>(at), static_cast<int>(want), 0);
    if (received <= 0) {
      const int error = received < 0 ? WSAGetLastError() : 0;
      // Nothing new, or the end of the stream: what is carried goes first.
      const bool nothingNew = received == 0 || error == WSAEWOULDBLOCK;
      if (nothingNew && CarriesWholePacket(holder)) {
        received = 0;
      } else {
        if (carried > 0 && error != WSAEWOULDBLOCK)
          TracePrintf("?#%d ZUL CH%d: RecvLen = %d. \n", __LINE__, rec->dwChannel, received);
        if (error == 0 || error == WSAEWOULDBLOCK) return -1;
        TracePrintf("?#%d ZUL CH%d: WSAGetLastError is %lu\n", __LINE__, rec->dwChannel,
                    static_cast<unsigned long>(error));
        return 0;
      }
    }
  }
  *count = received + static_cast<INT>(carried);
  rec->dwRecvResideLen = 0;
  rec->dwHeldLen += static_cast<DWORD>(*count);
  return 1;
}

INT ZUL436LiveReader::HandleInterleavedUnit(MediaRecHolder* holder, INT count) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  const Unit unit = NextUnit(rec->pbRecvPos, rec->dwHeldLen);
  if (unit.kind == UnitKind::kNeedMore) return 1;

  BYTE* const start = rec->pbRecvPos;
  DWORD consumed = unit.length;
  if (unit.kind == UnitKind::kReply) {
    rec->bMediaType = kKindSkipped;  // a reply to a keep-alive or SET_PARAMETER
    rec->nPacketSize = consumed;
  } else {
    if (ParserRTPHeadOverRTSP(start, rec->dwHeldLen, holder, 0) != 1) {
      TracePrintf("???#%d ZUL CH%d: load RTPHeader error. \n", __LINE__, rec->dwChannel);
      return 0;
    }
    consumed = m_rtpFacts.dwFrameLength;
  }

  const BYTE kind = rec->bMediaType;
  const bool media = kind == kKindVideo || kind == kKindAudio;
  if (kind == kKindVideo) {
    rec->wVideoPrevSeq = rec->wVideoCurrSeq;
    rec->wVideoCurrSeq = rec->wRtpSeq;
  } else if (kind == kKindAudio) {
    rec->wAudioPrevSeq = rec->wAudioCurrSeq;
    rec->wAudioCurrSeq = rec->wRtpSeq;
  }
  bool drop = media && m_rtpFacts.bDrop;
  if (media && !drop) {
    const INT r = DepacketiseHeld(holder, start, consumed, &drop, rec->baRecvBuffer);
    if (r != 1) return r;
  }
  rec->bPacketOpen = 1;

  // The bytes behind the packet are carried to the next call; they begin
  // with the next '$' frame or an RTSP reply.
  const DWORD rest = rec->dwHeldLen - consumed;
  rec->dwRecvResideLen = rest;
  if (rest > 0) {
    const BYTE* next = start + consumed;
    memcpy(rec->baRecvResideBuffer, next, rest);
    if (next[0] != '$' && next[0] != 'R') {
      BYTE b[4] = {0, 0, 0, 0};
      memcpy(b, next, rest < 4 ? rest : 4);
      TracePrintf(
          "???#%d %lu: RTSP TCP pMediaDataRec->baRecvResideBuffer[0] != 0x24, 0x%x, 0x%x, 0x%x, "
          "0x%x, nRecvLen=%d. \n",
          __LINE__, static_cast<unsigned long>(GetTickCount() / 1000), b[0], b[1], b[2], b[3],
          count);
      if (rec->bPlayback != 1) return 0;
    }
  }

  const DWORD headerLength = rec->dwHeldHeaderLen;
  const DWORD packetLength = rec->dwHeldPacketLen;
  rec->bPacketOpen = 0;
  rec->dwHeldHeaderLen = 0;
  rec->dwHeldPacketLen = 0;
  rec->dwHeldLen = 0;
  if (!media) return 1;  // RTCP, other channels, skipped bytes: dropped
  if (kind == kKindVideo) return AssembleHeldVideo(holder, headerLength, packetLength, drop);
  return AssembleHeldAudio(holder, headerLength, packetLength, drop);
}

INT ZUL436LiveReader::DepacketiseHeld(MediaRecHolder* holder, BYTE* start, DWORD frame, bool* drop,
                                      const BYTE* area) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  const DWORD header = rec->wRtpHeaderLen;
  BYTE* payload = start + header;
  m_rtpFacts.bUnitEnd = rec->bFrameEnd != 0;
  // Only the packet's own payload: its padding and the bytes behind it stay.
  INT length = static_cast<INT>(frame - header - m_rtpFacts.dwPadding);
  const Depacketiser* d =
      rec->bMediaType == kKindVideo ? FindDepacketiser(rec->bStreamFormat) : nullptr;
  if (d == nullptr) {
    rec->dwHeldHeaderLen = header;
    rec->dwHeldPacketLen = header + static_cast<DWORD>(length);
    rec->nPacketSize = rec->dwHeldPacketLen;
  } else {
    const DepackState state{m_pH265RTP.get(), holder->m_pJpegRTP.get()};
    BYTE* p = payload;
    INT n = length;
    BYTE begin = 0;
    BYTE end = 0;
    // Read before the depacketiser writes over the payload header.
    const bool fragment = IsFragment(rec->bStreamFormat, payload, length);
    if (d->process(state, &p, &n, static_cast<INT>(payload - area), &begin, &end) != 1) {
      if (d->refusal == DepackRefusal::kDropPacket) {
        *drop = true;
        return 1;
      }
      const BYTE b0 = length > 0 ? payload[0] : 0;
      const BYTE b1 = length > 1 ? payload[1] : 0;
      if (rec->bStreamFormat == kCodecH264) {
        TracePrintf(
            "???#%d ZUL CH%d(subCH=%d): Image processSpecialHeader, bufferlen=%d, byte=0x%x "
            "0x%x. \n",
            __LINE__, rec->dwChannel, rec->nSubChannel, length, b0, b1);
      } else {
        TracePrintf("???#%d ZUL CH%d: Image processSpecialHeader, bufferlen=%d, byte=0x%x 0x%x. \n",
                    __LINE__, rec->dwChannel, length, b0, b1);
      }
      return 0;
    }
    if (rec->bStreamFormat == kCodecMjpeg) rec->dwJpegHeaderSize = static_cast<INT>(p - payload);
    // Single and aggregation packets hold whole NAL units; a fragment ends
    // one only where the depacketiser says so.
    m_rtpFacts.bUnitEnd = end != 0 || !fragment;
    if (d->bTakesFlags) {
      rec->bFrameBegin = begin;
      // A plain RTP access unit may hold several slices, each a NAL unit the
      // depacketiser ends: there the marker bit ends the frame (RFC 6184 and
      // 7798), as the header parse set it.
      if (rec->bPlainRtp != 1) rec->bFrameEnd = end;
    }
    rec->pbRecvPos = p;
    rec->wRtpHeaderLen = 0;
    rec->dwHeldHeaderLen = 0;
    rec->dwHeldPacketLen = static_cast<DWORD>(n);
    rec->nPacketSize = static_cast<DWORD>(n);
  }
  return 1;
}

namespace {

// The held packet in a record's packet area for the frame assembly, its
// lengths recorded there while it runs.
template <typename Rec, typename Assemble>
INT ThroughPacketArea(Rec* area, const BYTE* packet, DWORD headerLength, DWORD packetLength,
                      Assemble assemble) {
  memcpy(area->baRecvArea, packet, packetLength);
  area->dwHeldHeaderLen = headerLength;
  area->dwHeldPacketLen = packetLength;
  const INT r = assemble(area->baRecvArea + headerLength, packetLength - headerLength);
  area->dwHeldHeaderLen = 0;
  area->dwHeldPacketLen = 0;
  return r;
}

}  // namespace

INT ZUL436LiveReader::AssembleHeldVideo(MediaRecHolder* holder, DWORD headerLength,
                                        DWORD packetLength, bool drop) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  if (video == nullptr) {
    TracePrintf("???#%d ZUL CH%d: pVideoDataRec == NULL. \n", __LINE__, rec->dwChannel);
    return 0;
  }
  const bool plain = rec->bPlainRtp == 1;
  if (drop) {
    // A frame without one of its packets is no frame.
    if (video->bFrameOpen) DropVideoFrame(holder, plain);
    return 1;
  }
  const FrameAssemblyRules rules{true, plain};
  return ThroughPacketArea(video, rec->pbRecvPos, headerLength, packetLength,
                           [&](const BYTE* payload, DWORD length) {
                             return AssembleVideoPacket(holder, payload, length, packetLength,
                                                        m_rtpFacts.bUnitEnd, rules);
                           });
}

INT ZUL436LiveReader::AssembleHeldAudio(MediaRecHolder* holder, DWORD headerLength,
                                        DWORD packetLength, bool drop) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  if (audio == nullptr) {
    TracePrintf("???#%d ZUL CH%d: pAudioDataRec == NULL. \n", __LINE__, rec->dwChannel);
    return 0;
  }
  if (!drop && packetLength > sizeof audio->baRecvArea) {
    TracePrintf("???#%d ZUL CH%d: audio packet of %lu bytes skipped. \n", __LINE__, rec->dwChannel,
                static_cast<unsigned long>(packetLength));
    drop = true;
  }
  if (drop) {
    DropAudioFrame(holder);
    return 1;
  }
  return ThroughPacketArea(audio, rec->pbRecvPos, headerLength, packetLength,
                           [&](const BYTE* payload, DWORD length) {
                             return AssembleAudioPacket(holder, payload, length);
                           });
}
