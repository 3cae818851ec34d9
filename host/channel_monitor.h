// What the sample host keeps of one channel: counts of what its callbacks
// brought and a copy of its latest decoded picture. The callbacks run on
// the component's threads, so everything here is taken under the
// monitor's own lock, and only briefly: the picture is copied outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/contact_sheet.h"
#include "zul_com.h"

struct CChannelCounts {
  uint64_t frames = 0, keyFrames = 0, bytes = 0;  // compressed video frames; all bytes
  uint64_t audio = 0;                             // decoded audio blocks
  uint64_t pictures = 0;                          // decoded pictures
  uint32_t width = 0, height = 0;                 // of the last picture
  bool hasEvent = false;
  int lastEvent = 0;
  int eventSecond = 0;
};

// Audio records carry the audio type where video records carry a codec
// code, and the two sets do not meet.
bool HostIsAudioBits(const BitsInfoRec& rec);

class CChannelMonitor {
 public:
  // A caller-URL channel's frames reach the picture callback undecoded and
  // are counted there; a device channel's are counted as compressed frames.
  explicit CChannelMonitor(bool callerUrl) : m_callerUrl(callerUrl) {}
  CChannelMonitor(const CChannelMonitor&) = delete;
  CChannelMonitor& operator=(const CChannelMonitor&) = delete;

  void OnBits(const BitsInfoRec& rec);
  void OnAudio(const RawAudioRec& rec);
  // nowMs: a monotonic time; pictures are copied at most every copyEveryMs.
  void OnImage(const RawImageRec& rec, int64_t nowMs);
  void OnEvent(int code, int second);

  CChannelCounts Counts() const;
  // A copy of the latest picture kept; false when none was.
  bool LatestPicture(CRawPicture* out) const;

  // The sheet needs only the latest picture, and a large picture at full
  // rate would keep the engine's thread copying.
  static constexpr int64_t kCopyEveryMs = 200;

 private:
  const bool m_callerUrl;
  mutable std::mutex m_lock;  // guards everything below but m_nextCopyMs
  CChannelCounts m_counts;
  CRawPicture m_latest, m_spare;
  bool m_hasPicture = false;
  std::atomic<int64_t> m_nextCopyMs{INT64_MIN};
};
