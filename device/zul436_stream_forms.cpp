// The stream forms besides interleaved RTP: RTP over UDP (one datagram, one
// packet) and the HTTP stream of Video.cgi (one part, with its own
// Content-Length, one frame), and the openings of the HTTP and event-push
// streams. Both forms go through the interleaved path's header parse,
// depacketisers and frame assembly.
#include <cstdio>
#include <cstring>

#include "device/zul436_live_reader.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// Slot 7 reads behind a headroom in which the depacketisers write start
// codes and rebuilt JPEG headers; the carry buffer follows the first part.
constexpr DWORD kHeadroom = 1024;
// Counts the headroom in, so 819204 - 1024 leaves 818180 bytes for a part or datagram, and the
// carry buffer begins at offset 819204 of the same area.
constexpr DWORD kVideoFirstPart = 819204;
constexpr DWORD kVideoRoom = kVideoFirstPart - kHeadroom;  // a part or datagram fits in this
constexpr INT kVideoChunk = 2000;
constexpr DWORD kAudioFirstPart = 8196;
constexpr INT kAudioChunk = 1600;
// The fixed RTP header is 12 bytes, so anything shorter cannot be parsed.
constexpr DWORD kRtpMinHeld = 12;
constexpr DWORD kHttpMinHeld = 63;
constexpr DWORD kPartHeaderLimit = 4096;  // a part header ends within this
constexpr DWORD kReplySize = 4096;
constexpr WORD kOpenTimeoutSec = 15;
constexpr BYTE kKindVideo = 1;
constexpr BYTE kKindAudio = 0;

const char kVideoPath[] = "/cgi-bin/guest/Video.cgi";
const char kSmartMonitorPath[] = "/cgi-bin/guest/SmartMonitor.cgi";

bool RtpSession(const MediaDataRec* rec) { return rec->bTransportProtocol == 1; }
// A UDP session is also an RTP session; callers use the narrower test where a short read cannot be
// completed by a later one.
bool UdpSession(const MediaDataRec* rec) {
  return rec->bTransportProtocol == 1 && rec->bTransStrmType == 1;
}

// An unknown codec yields an empty string, so the request still goes out, with a blank media
// value. The two helpers below treat unknown codes the same way.
const char* MediaName(BYTE codec) {
  switch (codec) {
    case 2:
      return "h264";
    case 5:
      return "h265";
    case 0:
      return "mpeg4";
    case 1:
      return "mjpeg";
    default:
      return "";
  }
}

const char* CompressionName(BYTE quality) {
  switch (quality) {
    case 1:
      return "25";
    case 2:
      return "15";
    case 3:
      return "5";
    default:
      return "";
  }
}

const char* ResolutionName(BYTE resolution) {
  switch (resolution) {
    case 1:
      return "4CIF";
    case 0:
      return "CIF";
    default:
      return "";
  }
}

// Bytes of a stream answer behind its header, within the delivered length.
DWORD StreamStart(const BYTE* reply, DWORD length, DWORD* count) {
  const char* text = reinterpret_cast<const char*>(reply);
  const char* end = FindText(text, length, "\r\n\r\n", false);
  // Without a blank line the offset returned equals the length and the count is 0, so the caller's
  // memcpy copies nothing.
  if (end == nullptr) {
    *count = 0;
    return length;
  }
  // Steps over the four bytes of the blank line itself: in a 150-byte answer with the match at 96,
  // the stream starts at 100 and 50 bytes are left.
  const DWORD at = static_cast<DWORD>(end - text) + 4;
  *count = length - at;
  return at;
}

}  // namespace

INT ZUL436LiveReader::ReadForm(const MediaDataRec* rec, SOCKET s, BYTE* at, DWORD room,
                               const BYTE* carry, INT* carried, INT chunk, INT* count) {
  // Puts the carried bytes at the target first and receives behind them, so stream order is kept.
  // Returns 1 with the total in count, -1 when there is nothing to work on yet, 0 when the session
  // must end, or kDatagramDropped for a cut datagram. The carry length is cleared only on the way
  // to 1.
  const DWORD c = *carried > 0 ? static_cast<DWORD>(*carried) : 0;
  if (c > room) return 0;  // never: bytes are carried only once nothing is held
  if (c > 0) memcpy(at, carry, c);
  // The chunk covers carried and new bytes together: with a chunk of 2000 and 500 carried, 1500
  // are asked for. A carry of a whole chunk or more skips the socket, so handling it never waits
  // on the peer.
  DWORD want = chunk > static_cast<INT>(c) ? static_cast<DWORD>(chunk) - c : 0;
  if (want > room - c) want = room - c;
  INT received = 0;
  if (want > 0) {
    received = ws2::recv(s, reinterpret_cast<char*>(at + c), static_cast<int>(want), 0);
    if (received <= 0) {
      const int error = received < 0 ? WSAGetLastError() : 0;
      const bool nothingNew = error == 0 || error == WSAEWOULDBLOCK;
      // Carried bytes are worked on whatever the socket says.
      // A datagram longer than the read asked for is cut by the socket: it
      // is no packet, and it does not end the session (the gap it leaves
      // is a lost packet).
      if (error == WSAEMSGSIZE && c == 0) {
        TracePrintf("?#%d ZUL(LOG%d) CH%lu: datagram beyond %d bytes dropped. \n", __LINE__, 0,
                    static_cast<unsigned long>(rec->dwChannel), static_cast<int>(want));
        return kDatagramDropped;
      }
      // Leaves when there are no carried bytes to fall back on, or when the socket reports a real
      // error; would-block with bytes carried goes on to return 1.
      if (c == 0 || !nothingNew) {
        if (error != WSAEWOULDBLOCK)
          TracePrintf("?#%d ZUL(LOG%d) CH%lu: RecvLen = %d. \n", __LINE__, 0,
                      static_cast<unsigned long>(rec->dwChannel), received);
        if (nothingNew) return -1;
        TracePrintf("?#%d ZUL(LOG%d): WSAGetLastError is %lu. \n", __LINE__, 0,
                    static_cast<unsigned long>(error));
        return 0;
      }
      // A negative recv result must not reach the sum below, which would then report fewer bytes
      // than were copied from the carry.
      received = 0;
    }
  }
  *carried = 0;
  *count = received + static_cast<INT>(c);
  return 1;
}

// ---- Slot 3 ------------------------------------------------------------------

INT ZUL436LiveReader::OpenVideoCgiStream(MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  BYTE reply[kReplySize];
  char url[256];

  // The video and audio requests share one reply buffer, so it is cleared and the length reset
  // before each.
  auto request = [&](const char* u, DWORD* length) {
    memset(reply, 0, sizeof reply);
    *length = 0;
    return RequestAndRespondCmd(holder, u, static_cast<DWORD>(strlen(u)), nullptr, 0, reply,
                                sizeof reply, length, kOpenTimeoutSec, kOpenTimeoutSec,
                                kOpenTimeoutSec) == 1;
  };
  // The request's connection becomes the stream's.
  auto takeOver = [&](SOCKET* target) {
    *target = rec->hRequestSocket;
    // Zeroing the request handle leaves the socket with one owner, and lets a second request in
    // mode 1 use a connection of its own.
    rec->hRequestSocket = 0;
  };

  DWORD length = 0;
  if (rec->nExConnectLevel == 1) {
    if (video == nullptr || !request(kSmartMonitorPath, &length)) return 0;
    takeOver(&rec->hVideoSocket);
    memcpy(video->baRecvArea, reply, length);
    video->nHeldLen = static_cast<INT>(length);
    return 1;
  }
  // Mode 0 opens video, 2 opens audio and 1 opens video and then audio, each on its own socket.
  const BYTE mode = rec->bStreamMode;
  if (mode == 0 || mode == 1) {
    snprintf(url, sizeof url,
             "%s?media=%s&showlength=1&camera=1&des_fps=30&compression=%s&resolution=%s",
             kVideoPath, MediaName(rec->bStreamFormat), CompressionName(rec->bQualityCode),
             ResolutionName(rec->bResolutionCode));
    if (video == nullptr || !request(url, &length)) return 0;
    takeOver(&rec->hVideoSocket);
    DWORD count = 0;
    const DWORD at = StreamStart(reply, length, &count);
    // Stream bytes that arrived with the answer are stored where ReadVideoForm expects held data,
    // and nHeldLen makes its first read append behind them. Dropping them would lose the start of
    // the first part.
    memcpy(video->baRecvArea + kHeadroom, reply + at, count);
    video->nHeldLen = static_cast<INT>(count);
  }
  if (mode == 1 || mode == 2) {
    snprintf(url, sizeof url, "%s?media=%s&showlength=1&camera=1&des_fps=30", kVideoPath, "dvi4");
    if (audio == nullptr || !request(url, &length)) return 0;
    takeOver(&rec->hAudioSocket);
    DWORD count = 0;
    const DWORD at = StreamStart(reply, length, &count);
    memcpy(audio->baRecvArea, reply + at, count);
    audio->nHeldLen = static_cast<INT>(count);
  }
  return 1;
}

// ---- The part reader ---------------------------------------------------------

ZUL436LiveReader::PartHeader ZUL436LiveReader::ReadPartHeader(MediaRecHolder* holder,
                                                              const BYTE* held, DWORD length,
                                                              DWORD room) {
  const char* text = reinterpret_cast<const char*>(held);
  // Limits the search to the first 4096 bytes, so a stream that never sends a blank line is
  // refused once that much is held, instead of filling the whole area.
  const DWORD scan = length < kPartHeaderLimit ? length : kPartHeaderLimit;
  const char* blank = FindText(text, scan, "\r\n\r\n", false);
  if (blank == nullptr)
    return length >= kPartHeaderLimit ? PartHeader::kRefused : PartHeader::kWait;
  const DWORD headerEnd = static_cast<DWORD>(blank - text) + 4;
  // On success this leaves the header length, content length and whole part size in the session
  // record, where the callers pick them up.
  if (GetContentLength(text, headerEnd, holder) != 1) return PartHeader::kRefused;
  // Checked before the part is awaited: one larger than the room could never become complete, and
  // the reader would wait for it forever.
  if (holder->m_pMediaDataRec->nPacketSize > room) return PartHeader::kTooLarge;
  return PartHeader::kWhole;
}

// Tells whether the carry buffer already holds enough for slot 7 to make progress without new
// socket data. It parses the carried header with ReadPartHeader and then puts back the three
// record fields which that overwrites.
BOOL ZUL436LiveReader::CarriesWholePart(MediaRecHolder* holder) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  // A datagram is never carried; a part is, behind the one before it.
  if (RtpSession(rec) || video == nullptr || video->dwRecvResideLen <= 0) return 0;
  const BYTE* carried = video->baRecvArea + kVideoFirstPart;
  const DWORD n = static_cast<DWORD>(video->dwRecvResideLen);
  // Only a look: the part's facts are the slot's to set.
  const WORD headerLength = rec->wRtpHeaderLen;
  const DWORD packetSize = rec->nPacketSize;
  const DWORD contentLength = rec->dwContentLength;
  const PartHeader h = ReadPartHeader(holder, carried, n, kVideoRoom);
  // A refused or oversized header also counts as whole, because more bytes would not change the
  // verdict and slot 7 has to run to report it. A 30120-byte part with 30000 bytes carried gives
  // 0.
  const bool whole = h == PartHeader::kWhole ? rec->nPacketSize <= n : h != PartHeader::kWait;
  rec->wRtpHeaderLen = headerLength;
  rec->nPacketSize = packetSize;
  rec->dwContentLength = contentLength;
  return whole ? 1 : 0;
}

// ---- Slot 7 ------------------------------------------------------------------

INT ZUL436LiveReader::ComposeImageFrame(MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  // Cleared before anything can fail, so a frame from an earlier call is not taken for a new one.
  rec->bVideoReady = 0;
  INT result = 0;
  if (video == nullptr) {
    TracePrintf("???#%d ZUL(LOG%d) CH%d: pVideoDataRec == NULL. \n", __LINE__, StreamLogNo(holder),
                rec->dwChannel);
  } else {
    rec->pbImageData = video->baFrame;
    result = ReadVideoForm(holder);
    if (result == 1) result = HandleVideoForm(holder);
    // The dropped-datagram code stays inside the class; to the caller it is an ordinary call that
    // completed no frame.
    if (result == kDatagramDropped) result = 1;
  }
  LiveReader::UpdateRateStats(holder);
  // Only 0 marks the session for removal. A -1 from ReadForm passes through with the flags
  // untouched, so the caller can try again.
  if (result == 0) {
    TracePrintf("???#%d %lu: ComposeImageFrame: bRemoveFlag=true. \n", __LINE__,
                static_cast<unsigned long>(GetTickCount() / 1000));
    rec->bRemoveFlag = 1;
    rec->bDisconnectFlag = 1;
  }
  return result;
}

// Appends the next bytes behind those already held and updates nHeldLen. An HTTP part may take
// many calls to fill; a datagram is complete after one.
INT ZUL436LiveReader::ReadVideoForm(MediaRecHolder* holder) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  BYTE* const pos = video->baRecvArea + kHeadroom;
  rec->pbRecvPos = pos;
  // The read size is chosen again only when no bytes are carried or none was set, so it stays the
  // same while a carry is pending.
  if (video->dwRecvResideLen <= 0 || video->nRECV_PACKET_SIZE <= 0) {
    INT size = kVideoChunk;
    if (rec->bMulticast != 0) {
      // The host's size, within the area a datagram must fit in.
      size = rec->dwMulticastRecvSize > kVideoRoom ? static_cast<INT>(kVideoRoom)
                                                   : static_cast<INT>(rec->dwMulticastRecvSize);
    }
    video->nRECV_PACKET_SIZE = size;
  }
  const DWORD held = video->nHeldLen > 0 ? static_cast<DWORD>(video->nHeldLen) : 0;
  // Needed before the subtraction below, which is unsigned and would wrap to a huge room.
  if (held > kVideoRoom) return 0;
  INT count = 0;
  const INT r = ReadForm(rec, rec->hVideoSocket, pos + held, kVideoRoom - held,
                         video->baRecvArea + kVideoFirstPart, &video->dwRecvResideLen,
                         video->nRECV_PACKET_SIZE, &count);
  if (r != 1) return r;
  video->nHeldLen = static_cast<INT>(held + static_cast<DWORD>(count));
  return 1;
}

// Handles at most one packet per call: parse the header once, wait until the packet is whole, move
// the surplus to the carry buffer, then assemble. It relies on ReadVideoForm having just set
// pbRecvPos and nHeldLen.
INT ZUL436LiveReader::HandleVideoForm(MediaRecHolder* holder) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  const INT logNo = StreamLogNo(holder);
  const bool rtp = RtpSession(rec);
  if (rtp) rec->bRtpMode = 1;
  DWORD held = static_cast<DWORD>(video->nHeldLen);
  if (held < (rtp ? kRtpMinHeld : kHttpMinHeld)) {
    // Over HTTP the bytes stay held and the next read adds to them. A datagram cannot grow, so it
    // is discarded and the 0 ends the session.
    if (!UdpSession(rec)) return 1;
    TracePrintf("???#%d ZUL(LOG%d) CH%d: RTP head len is error for RTSP/UDP. \n", __LINE__, logNo,
                rec->dwChannel);
    video->nHeldLen = 0;
    return 0;
  }
  auto headerError = [&](INT line) {
    TracePrintf("???#%d ZUL(LOG%d) CH%d: load RTPHeader error. \n", line, logNo, rec->dwChannel);
    return 0;
  };
  // Back to waiting for a packet's bytes.
  auto handled = [&]() {
    // Leaves the carry length alone, since the surplus saved there belongs to the next packet.
    video->bHeaderParsed = 0;
    video->dwHeldHeaderLen = 0;
    video->dwHeldPacketLen = 0;
    video->nHeldLen = 0;
  };

  BYTE* start = rec->pbRecvPos;
  bool drop = false;
  // Kept because held is replaced by the depacketised length further down, while the assembly is
  // also given the size as received.
  const DWORD datagram = held;
  // For an HTTP part this runs once; later calls that only add bytes skip it and use the lengths
  // stored in the video record.
  if (!video->bHeaderParsed) {
    if (!rtp) {
      switch (ReadPartHeader(holder, start, held, kVideoRoom)) {
        case PartHeader::kWait:
          return 1;
        case PartHeader::kRefused:
          return headerError(__LINE__);
        case PartHeader::kTooLarge:
          TracePrintf("???#%d ZUL(LOG%d) CH%d: frame len is overflow, dwFrameLen = %lu. \n",
                      __LINE__, logNo, rec->dwChannel,
                      static_cast<unsigned long>(rec->dwContentLength));
          return 0;
        case PartHeader::kWhole:
          break;
      }
      rec->dwFrameLen = rec->dwContentLength;
      video->dwHeldHeaderLen = rec->wRtpHeaderLen;
      video->dwHeldPacketLen = rec->nPacketSize;
    } else {
      if (ParserRTPHeadOverRTSP(start, held, holder, kKindVideo) != 1) {
        handled();
        return headerError(__LINE__);
      }
      // Moves on for dropped packets too, since they did arrive under their own sequence number.
      rec->wVideoPrevSeq = rec->wVideoCurrSeq;
      rec->wVideoCurrSeq = rec->wRtpSeq;
      drop = m_rtpFacts.bDrop;
      if (!drop) {
        // The depacketiser may write into the headroom in front of the payload and move pbRecvPos,
        // so start has to be read again afterwards.
        const INT r = DepacketiseHeld(holder, start, held, &drop, video->baRecvArea);
        if (r != 1) {
          handled();
          return r;
        }
      }
      // One datagram is one packet, wherever the depacketiser left it.
      start = rec->pbRecvPos;
      video->dwHeldHeaderLen = rec->dwHeldHeaderLen;
      video->dwHeldPacketLen = rec->dwHeldPacketLen;
      // Makes the rest below 0, so an RTP datagram is never waited for and leaves nothing in the
      // carry buffer.
      held = video->dwHeldPacketLen;
    }
    video->bHeaderParsed = 1;
  }
  if (held < video->dwHeldPacketLen) return 1;

  const DWORD packetLength = video->dwHeldPacketLen;
  const DWORD headerLength = video->dwHeldHeaderLen;
  // Bytes past the packet open the next one: with 50000 held and a 48120-byte part, 1880 go to the
  // carry buffer and ReadForm puts them first on the next call.
  const DWORD rest = held - packetLength;
  video->dwRecvResideLen = static_cast<INT>(rest);
  if (rest > 0) memmove(video->baRecvArea + kVideoFirstPart, start + packetLength, rest);
  // Runs after the lengths are copied to locals, because it zeroes them. From here each return
  // leaves the reader ready for a new packet.
  handled();

  if (drop) {
    // A datagram without a usable payload is a lost packet.
    if (video->bFrameOpen) DropVideoFrame(holder, true);
    return 1;
  }
  const BYTE* payload = start + headerLength;
  // The packet length includes its header, so a 30120-byte part with a 120-byte header hands on
  // 30000 bytes.
  const DWORD length = packetLength - headerLength;
  if (rtp) {
    const FrameAssemblyRules rules{false, true};
    return AssembleVideoPacket(holder, payload, length, datagram, m_rtpFacts.bUnitEnd, rules);
  }
  // A part is a whole frame: it starts and ends here, and collects no
  // parameter sets in front of another.
  rec->bFrameEnd = 1;
  // Clears any frame left open or partly filled, so this part is not appended to it.
  video->bFrameOpen = 0;
  video->dwCurrFrameLen = 0;
  const FrameAssemblyRules rules{false, false};
  return AssembleVideoPacket(holder, payload, length, packetLength, false, rules);
}

// ---- Slot 8 ------------------------------------------------------------------

INT ZUL436LiveReader::ComposeAudioFrame(MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  rec->bAudioReady = 0;
  INT result = 0;
  if (audio == nullptr) {
    TracePrintf("???#%d ZUL CH%d: pAudioDataRec == NULL. \n", __LINE__, rec->dwChannel);
  } else {
    rec->pbAudioData = audio->baFrame;
    // Follows the video rule for keeping the read size while bytes are carried, but with a fixed
    // 1600-byte chunk and no multicast size.
    if (audio->dwRecvResideLen <= 0 || audio->nRECV_PACKET_SIZE <= 0)
      audio->nRECV_PACKET_SIZE = kAudioChunk;
    const DWORD held = audio->nHeldLen > 0 ? static_cast<DWORD>(audio->nHeldLen) : 0;
    INT count = 0;
    // The guard keeps the unsigned room from wrapping; held equal to the full 8196 still passes,
    // with a room of 0.
    result = held > kAudioFirstPart
                 ? 0
                 : ReadForm(rec, rec->hAudioSocket, audio->baRecvArea + held,
                            kAudioFirstPart - held, audio->baRecvArea + kAudioFirstPart,
                            &audio->dwRecvResideLen, audio->nRECV_PACKET_SIZE, &count);
    if (result == 1) {
      audio->nHeldLen = static_cast<INT>(held + static_cast<DWORD>(count));
      result = HandleAudioForm(holder);
    }
    if (result == kDatagramDropped) result = 1;
  }
  // Same contract as the video slot: 0 flags the session for removal, -1 leaves it running.
  if (result == 0) {
    TracePrintf("???#%d %lu: ComposeAudioFrame: bRemoveFlag=true. \n", __LINE__,
                static_cast<unsigned long>(GetTickCount() / 1000));
    rec->bRemoveFlag = 1;
    rec->bDisconnectFlag = 1;
  }
  return result;
}

INT ZUL436LiveReader::HandleAudioForm(MediaRecHolder* holder) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  const bool rtp = RtpSession(rec);
  if (rtp) rec->bRtpMode = 1;
  const DWORD held = static_cast<DWORD>(audio->nHeldLen);
  if (held < (rtp ? kRtpMinHeld : kHttpMinHeld)) {
    TracePrintf("? ZUL CH%d: recv no MAX_RTP_LEN, len=%d. \n", rec->dwChannel, audio->nHeldLen);
    if (!UdpSession(rec)) return 1;
    TracePrintf("???#%d ZUL CH%d: RTP head len is error for RTSP/UDP. \n", __LINE__,
                rec->dwChannel);
    audio->nHeldLen = 0;
    return 0;
  }
  if (!rtp) {
    TracePrintf("???#%d ZUL CH%d: load bTransportProtocol error. \n", __LINE__, rec->dwChannel);
    return 0;
  }
  // Reset before the parse, so that no exit below leaves old bytes for the next datagram to be
  // appended to.
  audio->nHeldLen = 0;
  audio->dwHeldHeaderLen = 0;
  audio->dwHeldPacketLen = 0;
  if (ParserRTPHeadOverRTSP(audio->baRecvArea, held, holder, kKindAudio) != 1) {
    TracePrintf("???#%d ZUL CH%d: load RTPHeader error. \n", __LINE__, rec->dwChannel);
    return 0;
  }
  rec->wAudioPrevSeq = rec->wAudioCurrSeq;
  rec->wAudioCurrSeq = rec->wRtpSeq;
  // Counts the datagram as received, header and padding included, and does so before the drop
  // test, so dropped ones are counted as well.
  rec->dwStatBytes += held;
  if (m_rtpFacts.bDrop) {
    DropAudioFrame(holder);
    return 1;
  }
  const DWORD header = rec->wRtpHeaderLen;
  // Trailing padding is cut off along with the header: 176 bytes held, a 12-byte header and 4
  // bytes of padding give 160 bytes of audio.
  return AssembleAudioPacket(holder, audio->baRecvArea + header,
                             held - header - m_rtpFacts.dwPadding);
}
