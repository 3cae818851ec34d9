#include "host/channel_monitor.h"

#include <utility>

namespace {
constexpr uint32_t kKeyFrame = 0x1001;
}

bool HostIsAudioBits(const BitsInfoRec& r) {
  if (r.dwFrameKind == 0x8000 || r.dwFrameKind == 0x8001) return true;
  return r.bCodec == 3 || r.bCodec == 6 || r.bCodec == 7 || r.bCodec == 0xFF;
}

void CChannelMonitor::OnBits(const BitsInfoRec& r) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_counts.bytes += r.dwDataLen;
  if (HostIsAudioBits(r)) return;
  ++m_counts.frames;
  if (r.dwFrameKind == kKeyFrame) ++m_counts.keyFrames;
}

void CChannelMonitor::OnAudio(const RawAudioRec& r) {
  if (r.pbAudioData == nullptr || r.dwAudioLen == 0) return;
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_counts.audio;
}

void CChannelMonitor::OnImage(const RawImageRec& r, int64_t nowMs) {
  if (r.bCompressed != 0) {
    if (!m_callerUrl) return;
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts.frames;
    m_counts.bytes += r.dwStreamLen;
    if (r.dwFrameKind == kKeyFrame) ++m_counts.keyFrames;
    return;
  }
  // The network test's reports carry no picture.
  if (r.pImage == nullptr) return;
  int64_t due = m_nextCopyMs.load(std::memory_order_relaxed);
  // One thread wins a due copy; the others only count.
  const bool attempt = nowMs >= due && m_nextCopyMs.compare_exchange_strong(
                                           due, nowMs + kCopyEveryMs, std::memory_order_relaxed);
  bool copied = false;
  CRawPicture pic;
  if (attempt) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      pic = std::move(m_spare);
    }
    copied = HostCopyPicture(r, &pic);
  }
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_counts.pictures;
  m_counts.width = r.dwWidth;
  m_counts.height = r.dwHeight;
  if (copied) {
    std::swap(m_latest, pic);
    m_hasPicture = true;
  }
  // The buffer taken (or the one it replaced) is the next copy's.
  if (attempt) m_spare = std::move(pic);
}

void CChannelMonitor::OnEvent(int code, int second) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_counts.hasEvent = true;
  m_counts.lastEvent = code;
  m_counts.eventSecond = second;
}

CChannelCounts CChannelMonitor::Counts() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_counts;
}

bool CChannelMonitor::LatestPicture(CRawPicture* out) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_hasPicture) return false;
  *out = m_latest;
  return true;
}
