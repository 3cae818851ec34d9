// The streaming session class of device classes 0 and 4.
#pragma once

#include <memory>

#include "device/live_reader.h"
#include "live/h264_tool.h"
#include "live/h265_rtp.h"

class ZUL436LiveReader : public LiveReader {
 public:
  ZUL436LiveReader() = default;
  ~ZUL436LiveReader() override;

  // Holder, companion and the three stream tools.
  BOOL Init() override;

  // Opens the HTTP video stream (in place of the login of other classes).
  INT OpenVideoCgiStream(MediaRecHolder* holder) override;

  std::unique_ptr<H264Tool> m_pH264Tool;
  std::unique_ptr<H265Tool> m_pH265Tool;
  std::unique_ptr<H265RTP> m_pH265RTP;
};
