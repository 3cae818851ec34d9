// The interleaved receiver: any bytes on the RTSP connection, read and framed
// by ComposeQTFrame as the receive thread calls it, in vendor and plain-RTP
// sessions of every codec. Nothing is read or written outside the session's
// areas (AddressSanitizer), every result is -1, 0 or 1, and the held and
// carried bytes stay within their buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "device/zul436_live_reader.h"
#include "fuzz/fuzz_buffer.h"
#include "fuzz/stream_session.h"

// The first byte: the codec (bits 0-2: 0, 1, 2, 4, 5), plain RTP (bit 3),
// the stream mode (bits 4-5), playback (bit 6); the rest is the stream.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 200000) return 0;
  static const BYTE kCodecs[] = {0, 1, 2, 4, 5, 2, 1, 4};
  int fds[2];
  fuzz_stream::MediaPair(SOCK_STREAM, 1 << 20, fds);

  ZUL436LiveReader& reader = *fuzz_stream::FreshSession();
  MediaRecHolder* holder = reader.GetHolder();
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  rec->bTransportProtocol = 1;
  rec->bTransStrmType = 0;
  rec->bStreamFormat = kCodecs[data[0] & 7];
  rec->bPlainRtp = (data[0] >> 3) & 1;
  rec->bStreamMode = static_cast<BYTE>(((data[0] >> 4) & 3) % 3);
  rec->bPlayback = (data[0] >> 6) & 1;
  rec->nImageSupportCH = 4;
  rec->hVideoSocket = static_cast<SOCKET>(fds[1]);
  size_t sent = 0;
  while (sent < size - 1) {
    const ssize_t n = ::send(fds[0], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  FuzzBuffer check(data, 0, 0);
  for (size_t calls = 0; calls < size + 64; ++calls) {
    const INT r = reader.ComposeQTFrame(holder);
    check.Require(r == -1 || r == 0 || r == 1);
    check.Require(rec->dwHeldLen <= sizeof rec->baRecvBuffer &&
                  rec->dwRecvResideLen <= sizeof rec->baRecvResideBuffer);
    if (rec->bVideoReady) check.Require(rec->dwFrameLen < kVideoFrameSize);
    if (rec->bAudioReady) check.Require(rec->dwAudioStrmLen < kAudioFrameSize);
    if (r == 0) break;
    if (r == -1 && reader.CarriesWholePacket(holder) == 0) break;
  }
  rec->hVideoSocket = 0;
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
