// The streaming session the receive-path targets share: one for every
// input, its records and stream objects renewed each time.
#pragma once

#include <sys/socket.h>

#include <cstdlib>

#include "device/zul436_live_reader.h"
#include "platform/winsock.h"

namespace fuzz_stream {

// One session for every input, its records and stream objects renewed each
// time (allocating the multi-megabyte records anew would dominate the run).
inline ZUL436LiveReader* FreshSession() {
  static ZUL436LiveReader* reader = [] {
    auto* r = new ZUL436LiveReader();
    if (r->Init() != 1 || r->GetHolder()->AllocVideoDataRec() != 1 ||
        r->GetHolder()->AllocAudioDataRec() != 1)
      abort();
    return r;
  }();
  MediaRecHolder* holder = reader->GetHolder();
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  // What the records own survives the reset.
  free(rec->pbFirstSps);
  rec->pbFirstSps = nullptr;
  const HANDLE removeEvent = rec->hRemoveEvent;
  const HANDLE videoReady = rec->hVideoReadyEvent;
  CLiveReaderList* notices = rec->pIPConflictList;
  BYTE* audioBuffer = rec->pbAudioBuffer;
  holder->Reset();
  rec->hRemoveEvent = removeEvent;
  rec->hVideoReadyEvent = videoReady;
  rec->pIPConflictList = notices;
  rec->pbAudioBuffer = audioBuffer;
  *holder->m_pJpegRTP = JpegRTP();
  reader->m_pH264Tool.reset(new H264Tool());
  reader->m_pH265Tool.reset(new H265Tool());
  reader->m_pH265RTP.reset(new H265RTP());
  return reader;
}

// A connected pair: fds[0] the device's end, fds[1] the session's, which
// does not block, as the product's media sockets. Buffers large enough to
// hold a whole input.
inline void MediaPair(int type, int bufSize, int fds[2]) {
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) abort();
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  ULONG on = 1;
  ioctlsocket(static_cast<SOCKET>(fds[1]), FIONBIO, &on);
}

}  // namespace fuzz_stream
