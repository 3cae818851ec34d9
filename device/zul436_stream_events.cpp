// The event-push stream of SmartMonitor.cgi (keep-alive and start messages,
// one per part) and the two-way audio upload on Audio.cgi's transmit
// connection.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "device/media_config.h"
#include "device/zul436_live_reader.h"
#include "live/stream/audio_codec.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// Splits the video record's receive area: the part being gathered lies below this offset, and
// bytes already received for the next part are parked from it onward, so the two never share
// space.
constexpr DWORD kEventFirstPart = 819204;  // a part fits here; its carry follows
constexpr INT kEventChunk = 2000;
// With fewer bytes held than this, HandleEventPush tries no header parse and waits for more.
constexpr DWORD kEventMinHeld = 63;
constexpr DWORD kFillerBytes = 1000;
constexpr DWORD kShortFillerBytes = 500;
constexpr WORD kShortFillerDevice = 23;
constexpr DWORD kChannelZero = 255;  // names channel 0

// The body's lines at "\n", empty ones left out, in [text, text + length).
struct Lines {
  // The text need not end at a NUL; length alone bounds the scan.
  const char* text;
  DWORD length;
  DWORD at = 0;
  // Yields pointers into the text, not copies. For "0\n\nOK\n" it gives "0", passes over the empty
  // line, gives "OK", then returns false. A carriage return stays in the line, so a line holding
  // just "\r" is not empty.
  bool Next(const char** line, DWORD* n) {
    while (at < length) {
      const char* start = text + at;
      const void* nl = memchr(start, '\n', length - at);
      const DWORD len =
          nl != nullptr ? static_cast<DWORD>(static_cast<const char*>(nl) - start) : length - at;
      // Advances before the empty-line test, or an empty line would loop forever. The extra 1 is
      // for a line feed actually found, which keeps at within length.
      at += len + (nl != nullptr ? 1 : 0);
      if (len == 0) continue;
      *line = start;
      *n = len;
      return true;
    }
    return false;
  }
};

// The value of a first line that is no plain 0: a number outside INT, or
// none, is 0.
INT FirstLineValue(const char* line, DWORD n) {
  // The line runs on into the rest of the body, so a terminated copy is scanned; a line past 31
  // bytes is cut.
  char copy[32];
  const DWORD k = n < sizeof copy - 1 ? n : static_cast<DWORD>(sizeof copy - 1);
  memcpy(copy, line, k);
  copy[k] = '\0';
  INT value = 0;
  return ScanDecimalInt(copy, &value) ? value : 0;
}

// A part whose body does not fit, or is not its Content-Length.
INT CheckFrameLenError(int line, const MediaDataRec* rec, DWORD current, DWORD expected) {
  // Returns 0 so that a caller can log and fail in one statement; ComposeSmartMonitor then closes
  // the stream.
  TracePrintf("???#%d ZUL CH%d: Check frame len error, dwCurrFrameLen = %lu, dwFrameLen = %lu. \n",
              line, rec->dwChannel, static_cast<unsigned long>(current),
              static_cast<unsigned long>(expected));
  return 0;
}

}  // namespace

// ---- Slot 4 ------------------------------------------------------------------

INT ZUL436LiveReader::OpenAudioTransmit(MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  MediaConfig* config = GetMediaConfig();
  if (rec == nullptr || config == nullptr) return 0;
  // The record's field is the host's signed channel.
  INT channel = static_cast<INT>(rec->dwAudioOutChannel);
  // Taken before 255 is mapped to 0, so the URL still names that channel: 255 gives "&channel=0",
  // while 0 or a negative value leaves the parameter out.
  const bool named = channel > 0;
  if (channel == static_cast<INT>(kChannelZero)) {
    channel = 0;
    rec->dwAudioOutChannel = 0;
  }
  // The precision stops the read at the field's size, so a host that fills chHost without a NUL is
  // still read within bounds.
  char host[sizeof rec->chHost + 1];
  snprintf(host, sizeof host, "%.*s", static_cast<int>(sizeof rec->chHost), rec->chHost);
  char url[512];
  const int port = static_cast<int>(rec->dwWebPort);
  const int written =
      named ? snprintf(url, sizeof url,
                       "http://%s:%d/cgi-bin/supervisor/Audio.cgi?action=transmit&mode=mono"
                       "&sample_bits=8&sample_rate=8000&channel=%d",
                       host, port, channel)
            : snprintf(url, sizeof url,
                       "http://%s:%d/cgi-bin/supervisor/Audio.cgi?action=transmit&mode=mono"
                       "&sample_bits=8&sample_rate=8000",
                       host, port);
  // A URL that was cut short is never requested.
  if (written < 0 || static_cast<size_t>(written) >= sizeof url) return 0;
  const INT result = config->Request(holder, 1, url, nullptr, nullptr);
  if (result == 1) {
    // The transmit socket moves to its own field and the request field is cleared, leaving one
    // owner for the handle.
    rec->hAudioOutSocket = rec->hRequestSocket;
    rec->hRequestSocket = 0;
    // The filler holds the level of what was sent; before anything, silence.
    rec->bAudioOutLastByte = kUlawSilence;
  }
  return result;
}

// ---- Slot 9 ------------------------------------------------------------------

INT ZUL436LiveReader::ComposeAudioOutFrame(MediaRecHolder* holder, const BYTE* data, INT length) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  if (data == nullptr) {
    TracePrintf("???#%d ZUL CH%d: pAudioOutDataRec == NULL. \n", __LINE__, rec->dwChannel);
    return 0;
  }
  // Both branches leave their byte count in sent, which decides the result: 1 when something went
  // out, even in part, -1 when nothing could be sent now, 0 on a socket error.
  int sent = 0;
  if (rec->bIsDisAudioOutFlag != 1 && length > 0) {
    sent = ws2::send(rec->hAudioOutSocket, reinterpret_cast<const char*>(data), length, 0);
    // Indexed by what the socket took, not by length: if 100 of 160 bytes go out, data[99] is kept
    // for the next filler.
    if (sent > 0) rec->bAudioOutLastByte = data[sent - 1];
    TracePrintf("#%d ZUL CH%d: ComposeAudioOutFrame, RecvLen=%d. \n", __LINE__, rec->dwChannel,
                sent);
  } else {
    BYTE filler[kFillerBytes];
    const DWORD n = rec->wWebServer == kShortFillerDevice ? kShortFillerBytes : kFillerBytes;
    // Repeating the last sample sent keeps the waveform level, where another value would make a
    // step in the sound.
    memset(filler, rec->bAudioOutLastByte, n);
    sent = ws2::send(rec->hAudioOutSocket, reinterpret_cast<const char*>(filler),
                     static_cast<int>(n), 0);
    TracePrintf(
        "#%d ZUL CH%d: bIsDisAudioOutFlag = FALSE, ComposeAudioOutFrame, nSendLen=%d, "
        "RecvLen=%d. \n",
        __LINE__, rec->dwChannel, static_cast<int>(n), sent);
  }
  if (sent > 0) return 1;
  const int error = sent < 0 ? WSAGetLastError() : 0;
  if (error == 0 || error == WSAEWOULDBLOCK) return -1;
  TracePrintf("?#%d ZUL: WSAGetLastError is %lu. \n", __LINE__, static_cast<unsigned long>(error));
  return 0;
}

// ---- Slot 11 -----------------------------------------------------------------

INT ZUL436LiveReader::ComposeSmartMonitor(MediaRecHolder* holder, BYTE readable) {
  // Runs one read and one parse step per call. A result of 0 from either ends the stream, a
  // negative one means nothing to do yet, and a missing video record counts as failure because
  // result starts at 0.
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  rec->bVideoReady = 0;
  INT result = 0;
  if (video == nullptr) {
    TracePrintf("???#%d ZUL CH%d: pVideoDataRec == NULL. \n", __LINE__, rec->dwChannel);
  } else {
    rec->pbImageData = video->baFrame;
    result = ReadEventPush(holder, readable);
    if (result == 1) result = HandleEventPush(holder);
  }
  LiveReader::UpdateRateStats(holder);
  if (result == 0) {
    if (rec->hVideoSocket != 0) closesocket(rec->hVideoSocket);
    rec->hVideoSocket = 0;
    rec->bRemoveFlag = 1;
    rec->bDisconnectFlag = 1;
    TracePrintf("???#%d %lu: ComposeSmartMonitor: bRemoveFlag=true. \n", __LINE__,
                static_cast<unsigned long>(GetTickCount() / 1000));
    return 0;
  }
  // StartMessage may hand back any number from the device, so positive ones are folded into 1.
  return result > 0 ? 1 : result;
}

// Appends new or carried bytes behind those already held. With a carry it goes on even when the
// socket is not readable, so a part received together with the previous one does not wait for more
// traffic.
INT ZUL436LiveReader::ReadEventPush(MediaRecHolder* holder, BYTE readable) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  BYTE* const pos = video->baRecvArea;
  rec->pbRecvPos = pos;
  const INT carried = video->dwRecvResideLen > 0 ? video->dwRecvResideLen : 0;
  if (carried == 0) {
    video->nRECV_PACKET_SIZE = kEventChunk;
    if (readable != 1) return -1;
  }
  const DWORD held = video->nHeldLen > 0 ? static_cast<DWORD>(video->nHeldLen) : 0;
  // Keeps the unsigned subtraction below from wrapping; with 100 bytes held, 819104 remain for the
  // read.
  if (held > kEventFirstPart) return 0;
  // Not readable: only the carried bytes.
  const INT chunk = readable == 1 ? video->nRECV_PACKET_SIZE : carried;
  INT count = 0;
  const INT r =
      ReadForm(rec, rec->hVideoSocket, pos + held, kEventFirstPart - held,
               video->baRecvArea + kEventFirstPart, &video->dwRecvResideLen, chunk, &count);
  if (r != 1) return r;
  video->nHeldLen = static_cast<INT>(held + static_cast<DWORD>(count));
  return 1;
}

// Returns 1 both for a handled part and for one still incomplete; in the latter case nHeldLen is
// left alone and the next read appends to it.
INT ZUL436LiveReader::HandleEventPush(MediaRecHolder* holder) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  const DWORD held = static_cast<DWORD>(video->nHeldLen);
  if (held < kEventMinHeld) {
    TracePrintf("? ZUL CH%d: recv no MAX_RTP_LEN, len=%d. \n", rec->dwChannel, video->nHeldLen);
    if (rec->bTransStrmType != 1) return 1;
    TracePrintf("???#%d ZUL CH%d: RTP head len is error for RTSP/UDP. \n", __LINE__,
                rec->dwChannel);
    return 0;
  }
  BYTE* const start = rec->pbRecvPos;
  // The header is parsed once per part. Later calls for the same part rely on the lengths saved
  // below.
  if (!video->bHeaderParsed) {
    switch (ReadPartHeader(holder, start, held, kEventFirstPart)) {
      case PartHeader::kWait:
        return 1;
      case PartHeader::kRefused:
        TracePrintf("???#%d ZUL CH%d: load RTPHeader error. \n", __LINE__, rec->dwChannel);
        return 0;
      case PartHeader::kTooLarge:
        return CheckFrameLenError(__LINE__, rec, video->dwCurrFrameLen, rec->dwContentLength);
      case PartHeader::kWhole:
        break;
    }
    // A body and its NUL fill the frame area at most.
    if (rec->dwContentLength >= kVideoFrameSize) {
      return CheckFrameLenError(__LINE__, rec, video->dwCurrFrameLen, rec->dwContentLength);
    }
    rec->dwFrameLen = rec->dwContentLength;
    video->dwHeldHeaderLen = rec->wRtpHeaderLen;
    video->dwHeldPacketLen = rec->nPacketSize;
    video->bHeaderParsed = 1;
  }
  if (held < video->dwHeldPacketLen) return 1;

  const DWORD packetLength = video->dwHeldPacketLen;
  // With a 100-byte header, a 180-byte packet and 250 bytes held, the body is 80 bytes and 70 are
  // carried.
  const DWORD rest = held - packetLength;
  video->dwRecvResideLen = static_cast<INT>(rest);
  // Must happen before the held length is reset, since the next read starts again at the front of
  // the area.
  if (rest > 0) memmove(video->baRecvArea + kEventFirstPart, start + packetLength, rest);
  rec->dwStatBytes += packetLength;
  const DWORD body = packetLength - video->dwHeldHeaderLen;
  // Makes the record ready for the next part. The failing return below skips it because the stream
  // ends there.
  auto reset = [&]() {
    video->bHeaderParsed = 0;
    video->dwHeldHeaderLen = 0;
    video->dwHeldPacketLen = 0;
    video->nHeldLen = 0;
  };
  // Each part is a message of its own.
  video->dwCurrFrameLen = 0;
  memcpy(video->baFrame, start + video->dwHeldHeaderLen, body);
  video->baFrame[body] = 0;
  video->dwCurrFrameLen = body;
  // The body must match the announced length exactly, checked before the part is counted or its
  // text read.
  if (video->dwCurrFrameLen != rec->dwFrameLen) {
    return CheckFrameLenError(__LINE__, rec, video->dwCurrFrameLen, rec->dwFrameLen);
  }
  ++rec->dwStatFrames;
  rec->bVideoReady = 1;
  const char* text = reinterpret_cast<const char*>(video->baFrame);
  INT result = 1;
  // A part with neither text is still counted and marked ready, but changes nothing else.
  if (FindText(text, body, "SmartMonitor=Alive", false) != nullptr) {
    rec->nExConnectLevel = 1;
  } else if (FindText(text, body, "SmartMonitor=Start", false) != nullptr) {
    result = StartMessage(holder, text, body);
  }
  video->dwCurrFrameLen = 0;
  reset();
  return result;
}

// Reads a start message: a first line beginning with 0, a line beginning with OK, then the text to
// keep. Any other first line supplies the result as a number.
INT ZUL436LiveReader::StartMessage(MediaRecHolder* holder, const char* body, DWORD length) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  Lines lines{body, length};
  const char* line = nullptr;
  DWORD n = 0;
  INT result = 1;
  if (!lines.Next(&line, &n)) {
    result = 0;
  } else if (line[0] != '0') {
    // A value of 5 leaves the stream running, while 0, also given for text that is no number, ends
    // it.
    result = FirstLineValue(line, n);
  } else if (!lines.Next(&line, &n) || n < 2 || !BeginsNoCase(line, n, "OK")) {
    TracePrintf("?#%d ZUL: PasringConfigCgiToRec error. \n", __LINE__);
    result = 0;
  } else {
    // The lines behind OK, each with its line feed, cut where the field ends.
    char* out = rec->chSmartMonitorText;
    // One byte is held back, and the clearing of the whole field makes it the terminating NUL.
    const size_t room = sizeof rec->chSmartMonitorText - 1;
    memset(out, 0, sizeof rec->chSmartMonitorText);
    size_t used = 0;
    while (lines.Next(&line, &n) && used < room) {
      const size_t take = n < room - used ? n : room - used;
      memcpy(out + used, line, take);
      used += take;
      // The line feed goes in only if space is left. With room for 10, "abcdef" and "ghijk" become
      // "abcdef\nghi".
      if (used < room) out[used++] = '\n';
    }
  }
  // Success also returns 0, so ComposeSmartMonitor closes the event socket and flags the record
  // for removal; dwGoLive is what sets this ending apart from a failure.
  if (result == 1) {
    rec->dwGoLive = 1;
    return 0;
  }
  return result;
}
