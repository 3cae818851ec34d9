// The HTTP and UDP stream forms and the event-push stream: any bytes on the
// session's socket, read by ComposeImageFrame, ComposeAudioFrame or
// ComposeSmartMonitor as the receive thread calls them. Nothing is read or
// written outside the session's areas (AddressSanitizer), every result is
// one the slot may give, and held and carried bytes stay within their areas.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "device/zul436_live_reader.h"
#include "fuzz/fuzz_buffer.h"
#include "fuzz/stream_session.h"

// The first byte: the form (bits 0-1: HTTP video, UDP video, UDP audio,
// event push), the codec (bits 2-4), plain RTP (bit 5), multicast (bit 6).
// UDP inputs are datagrams, each behind its 16-bit length.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 200000) return 0;
  static const BYTE kCodecs[] = {0, 1, 2, 5, 0, 1, 2, 5};
  const int form = data[0] & 3;
  const bool udp = form == 1 || form == 2;
  int fds[2];
  fuzz_stream::MediaPair((udp ? SOCK_DGRAM : SOCK_STREAM), 1 << 21, fds);

  ZUL436LiveReader& reader = *fuzz_stream::FreshSession();
  MediaRecHolder* holder = reader.GetHolder();
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  VideoDataRec* video = holder->m_pVideoDataRec.get();
  AudioDataRec* audio = holder->m_pAudioDataRec.get();
  rec->bTransportProtocol = udp ? 1 : 0;
  rec->bTransStrmType = udp ? 1 : 0;
  rec->bStreamFormat = kCodecs[(data[0] >> 2) & 7];
  rec->bPlainRtp = (data[0] >> 5) & 1;
  rec->bMulticast = (data[0] >> 6) & 1;
  rec->dwMulticastRecvSize = 0xFFFFFFFFu;
  rec->bStreamMode = 1;
  rec->nExConnectLevel = form == 3 ? 1 : 0;
  rec->hVideoSocket = static_cast<SOCKET>(fds[1]);
  rec->hAudioSocket = static_cast<SOCKET>(fds[1]);

  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left > 0) {
    size_t n = left;
    if (udp) {
      if (left < 2) break;
      n = static_cast<size_t>(p[0] << 8 | p[1]);
      p += 2;
      left -= 2;
      if (n > left) n = left;
    }
    const ssize_t s = ::send(fds[0], p, n, MSG_NOSIGNAL);
    if (s < 0) break;
    p += n;
    left -= n;
  }
  ::shutdown(fds[0], SHUT_WR);

  FuzzBuffer check(data, 0, 0);
  for (size_t calls = 0; calls < size + 64; ++calls) {
    INT r = 0;
    if (form == 2) {
      r = reader.ComposeAudioFrame(holder);
    } else if (form == 3) {
      r = reader.ComposeSmartMonitor(holder, calls % 3 != 2 ? 1 : 0);
    } else {
      r = reader.ComposeImageFrame(holder);
    }
    check.Require(r <= 1);
    check.Require(video->nHeldLen >= 0 && video->nHeldLen <= 819204);
    check.Require(video->dwRecvResideLen >= 0 && video->dwRecvResideLen <= 819200);
    check.Require(audio->nHeldLen >= 0 && audio->nHeldLen <= 8196);
    if (rec->bVideoReady && form != 3) check.Require(rec->dwFrameLen < kVideoFrameSize);
    if (rec->bAudioReady) check.Require(rec->dwAudioStrmLen < kAudioFrameSize);
    if (r == 0) break;
    if (r < 0 && reader.CarriesWholePacket(holder) == 0 && form != 3) break;
    if (r < 0 && form == 3 && video->dwRecvResideLen == 0 && calls % 3 != 2) break;
  }
  // A failed event push closes its socket itself.
  const bool closed = rec->hVideoSocket == 0;
  rec->hVideoSocket = 0;
  rec->hAudioSocket = 0;
  ::close(fds[0]);
  if (!closed) ::close(fds[1]);
  return 0;
}
