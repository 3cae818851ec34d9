// Record holders: own a session's MediaDataRec, its receive buffers, the RTSP
// client object and the RTP/JPEG state, and release all of them when the
// session ends.
#pragma once

#include <memory>

#include "device/media_data_rec.h"
#include "live/stream/jpeg_rtp.h"
#include "platform/win_types.h"
#include "siblings/rtsp.h"

class LiveReader;

class MediaRecHolder {
 public:
  MediaRecHolder();
  virtual ~MediaRecHolder();
  MediaRecHolder(const MediaRecHolder&) = delete;
  MediaRecHolder& operator=(const MediaRecHolder&) = delete;

  // Forgets everything after a transfer: zeroes the records, closes nothing.
  virtual BOOL Reset();
  // Creates the zeroed MediaDataRec with its remove event and notice list
  // when it does not exist yet; an existing record is kept as it is.
  virtual BOOL Allocate();

  BOOL AllocVideoDataRec();
  BOOL AllocAudioDataRec();
  BOOL CreateRtsp();

  // Takes over the source's records. Sockets, events, heap blocks and the
  // RTSP client then belong to this holder; the caller resets the source
  // before the source is destroyed.
  BOOL CopyFrom(MediaRecHolder* source);

  LiveReader* m_pOwner;  // set by the session's Init; not owned
  std::unique_ptr<MediaDataRec> m_pMediaDataRec;
  std::unique_ptr<VideoDataRec> m_pVideoDataRec;
  std::unique_ptr<AudioDataRec> m_pAudioDataRec;
  std::unique_ptr<CRtsp> m_pRtsp;
  std::unique_ptr<JpegRTP> m_pJpegRTP;

 private:
  void ReleaseMediaDataRec();
  void CloseRtsp();
};

// Holders of the device families add a record of their own, which they
// allocate, zero and free. The connect reads the remote-control units of the
// command-only families from them; they stay zero unless set.
struct FamilyRecCat0 {};
struct FamilyRecCat1 {
  BYTE bOption;  // the host's bFamilyOption, handed back after the connect
  DeviceEntryRec host;
};
struct FamilyRecCat2 {
  DWORD dwHostCount;
  DeviceEntryRec host[2];
  DWORD dwAttachedCount;
  DeviceEntryRec attached[16];
};
struct FamilyRecCat3 {
  DeviceEntryRec unit[2];  // the device itself, then its one attached unit
};

template <typename FamilyRec>
class FamilyRecHolder : public MediaRecHolder {
 public:
  BOOL Reset() override {
    MediaRecHolder::Reset();
    if (m_pFamilyRec) *m_pFamilyRec = FamilyRec{};
    return 1;
  }

  BOOL Allocate() override {
    if (MediaRecHolder::Allocate() != 1) return 0;
    if (!m_pFamilyRec) m_pFamilyRec.reset(new (std::nothrow) FamilyRec());
    return m_pFamilyRec ? 1 : 0;
  }

  // Destroyed before the base releases the shared records.
  std::unique_ptr<FamilyRec> m_pFamilyRec;
};

class MediaRecHolderCat0 : public FamilyRecHolder<FamilyRecCat0> {};
class MediaRecHolderCat1 : public FamilyRecHolder<FamilyRecCat1> {};
class MediaRecHolderCat2 : public FamilyRecHolder<FamilyRecCat2> {};
class MediaRecHolderCat3 : public FamilyRecHolder<FamilyRecCat3> {};
