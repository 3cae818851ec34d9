/*
 * Owns a session's records, the system objects their fields refer to, and the RTSP client. The
 * main record is plain data without a destructor, so its sockets, events and malloc'd blocks are
 * released by hand before it is freed. Allocate must succeed before the video and audio records
 * can be added, because each of those also stores an event or a buffer in the main record.
 * CopyFrom takes over another holder's session by copying the main record and moving the rest.
 */
#include "device/media_rec_holder.h"

#include <opencore-amrnb/interf_dec.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device/live_reader_list.h"
#include "platform/kernel.h"
#include "platform/winsock.h"
#include "support/trace.h"

namespace {

// Works on the field itself and leaves 0, the mark for no socket, so a repeated call does nothing.
void CloseSocket(SOCKET& s) {
  if (s != 0) {
    closesocket(s);
    s = 0;
  }
}

void CloseEvent(HANDLE& h) {
  if (h != nullptr) {
    CloseHandle(h);
    h = nullptr;
  }
}

template <typename T>
void FreeBlock(T*& p) {
  free(p);
  p = nullptr;
}

void DeleteNoticeList(CLiveReaderList*& list) {
  if (list != nullptr) {
    list->RemoveAllRecords();
    delete list;  // closes the list's lock
    list = nullptr;
  }
}

}  // namespace

MediaRecHolder::MediaRecHolder() : m_pOwner(nullptr), m_pJpegRTP(new (std::nothrow) JpegRTP()) {}

// The main record goes first and leaves the RTSP client's sockets open; CloseRtsp then ends that
// client.
MediaRecHolder::~MediaRecHolder() {
  ReleaseMediaDataRec();
  m_pVideoDataRec.reset();
  m_pAudioDataRec.reset();
  CloseRtsp();
  m_pJpegRTP.reset();
}

void MediaRecHolder::ReleaseMediaDataRec() {
  MediaDataRec* rec = m_pMediaDataRec.get();
  if (rec == nullptr) return;
  CloseSocket(rec->hRequestSocket);
  // The session's own connections (HTTP stream, event push, plain multicast)
  // close here; those of the RTSP client stay with it.
  if (rec->bTransportProtocol != 1 || rec->bMulticast == 2) {
    // With bTransportProtocol 1 and bMulticast 0 both sockets stay open here; with bMulticast 2
    // they are closed even under protocol 1.
    CloseSocket(rec->hVideoSocket);
    CloseSocket(rec->hAudioSocket);
  }
  CloseSocket(rec->hAudioOutSocket);
  CloseEvent(rec->hRemoveEvent);
  DeleteNoticeList(rec->pIPConflictList);
  CloseEvent(rec->hVideoReadyEvent);
  FreeBlock(rec->pbAudioBuffer);
  FreeBlock(rec->pUpgradeParams);
  FreeBlock(rec->pbFirstSps);
  FreeBlock(rec->pBrokenHddList);
  // The decoder library allocated this state, so its own exit call must release it, not free().
  if (rec->pAmrDecoderState != nullptr) {
    Decoder_Interface_exit(rec->pAmrDecoderState);
    rec->pAmrDecoderState = nullptr;
  }
  m_pMediaDataRec.reset();
}

void MediaRecHolder::CloseRtsp() {
  if (!m_pRtsp) return;
  TracePrintf("#%d ZUL: closeRTSP(). \n", __LINE__);
  m_pRtsp->closeRTSP();
  m_pRtsp.reset();
}

BOOL MediaRecHolder::Reset() {
  // The records are plain data; memset avoids a multi-megabyte temporary.
  if (m_pMediaDataRec) memset(m_pMediaDataRec.get(), 0, sizeof(MediaDataRec));
  if (m_pVideoDataRec) memset(m_pVideoDataRec.get(), 0, sizeof(VideoDataRec));
  if (m_pAudioDataRec) memset(m_pAudioDataRec.get(), 0, sizeof(AudioDataRec));
  return 1;
}

// An existing record is kept as it is. A new one stays local until its event and list both exist,
// so a failure leaves the holder without a half-built record.
BOOL MediaRecHolder::Allocate() {
  if (!m_pJpegRTP) m_pJpegRTP.reset(new (std::nothrow) JpegRTP());
  if (!m_pJpegRTP) return 0;
  if (m_pMediaDataRec) return 1;
  std::unique_ptr<MediaDataRec> rec(new (std::nothrow) MediaDataRec());  // zeroed
  if (!rec) return 0;
  rec->hRemoveEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  rec->pIPConflictList = new (std::nothrow) CLiveReaderList(0);
  if (rec->hRemoveEvent == nullptr || rec->pIPConflictList == nullptr) {
    CloseEvent(rec->hRemoveEvent);
    DeleteNoticeList(rec->pIPConflictList);
    return 0;
  }
  rec->ftImgTC_FrameRate = 1.0f;
  m_pMediaDataRec = std::move(rec);
  return 1;
}

BOOL MediaRecHolder::AllocVideoDataRec() {
  if (!m_pMediaDataRec) return 0;
  if (m_pVideoDataRec) return 1;
  std::unique_ptr<VideoDataRec> video(new (std::nothrow) VideoDataRec());
  if (!video) return 0;
  // Created before the old event is closed, so a failure here leaves both the record and the
  // holder unchanged.
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (ready == nullptr) return 0;
  CloseEvent(m_pMediaDataRec->hVideoReadyEvent);
  m_pMediaDataRec->hVideoReadyEvent = ready;
  m_pVideoDataRec = std::move(video);
  return 1;
}

BOOL MediaRecHolder::AllocAudioDataRec() {
  if (!m_pMediaDataRec) return 0;
  if (!m_pAudioDataRec) m_pAudioDataRec.reset(new (std::nothrow) AudioDataRec());
  if (!m_pAudioDataRec) return 0;
  // Checked apart from the AudioDataRec: if malloc fails, that record stays, and a later call
  // tries only the buffer again.
  if (m_pMediaDataRec->pbAudioBuffer == nullptr) {
    m_pMediaDataRec->pbAudioBuffer = static_cast<BYTE*>(malloc(kAudioBufferSize));
    if (m_pMediaDataRec->pbAudioBuffer == nullptr) return 0;
  }
  return 1;
}

BOOL MediaRecHolder::CreateRtsp() {
  if (!m_pRtsp) m_pRtsp.reset(new (std::nothrow) CRtsp());
  return m_pRtsp ? 1 : 0;
}

// Also returns 1 when there is nothing to take over (null, itself, or a source without a record);
// this holder then keeps its own data.
BOOL MediaRecHolder::CopyFrom(MediaRecHolder* source) {
  if (Allocate() != 1) return 0;
  if (source == nullptr || source == this || !source->m_pMediaDataRec) return 1;
  MediaDataRec* rec = m_pMediaDataRec.get();
  const MediaDataRec* src = source->m_pMediaDataRec.get();

  // What this record owns itself would be lost under the copy.
  CloseEvent(rec->hRemoveEvent);
  DeleteNoticeList(rec->pIPConflictList);
  CloseEvent(rec->hVideoReadyEvent);
  FreeBlock(rec->pbAudioBuffer);
  memcpy(rec, src, sizeof(MediaDataRec));
  // Positions inside the record's own buffers must point into the copy.
  const uintptr_t from = reinterpret_cast<uintptr_t>(src);
  // A pointer 100 bytes into the source record becomes one 100 bytes into this record. Null and
  // pointers to other blocks, such as a frame in the VideoDataRec, stay unchanged.
  for (BYTE** p : {&rec->pbRecvPos, &rec->pbImageData, &rec->pbAudioData}) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(*p);
    if (*p != nullptr && at >= from && at - from <= sizeof(MediaDataRec)) {
      *p = reinterpret_cast<BYTE*>(rec) + (at - from);
    }
  }

  // Buffers and the RTSP client move; the frame pointers in the record stay
  // valid because the blocks themselves move.
  m_pVideoDataRec = std::move(source->m_pVideoDataRec);
  m_pAudioDataRec = std::move(source->m_pAudioDataRec);
  // Ends this holder's own client through closeRTSP() first; the move assignment alone would
  // delete it without that call.
  CloseRtsp();
  m_pRtsp = std::move(source->m_pRtsp);
  return 1;
}
