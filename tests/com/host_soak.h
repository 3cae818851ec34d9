// Login, Run and Stop of several channels over and over, as a host that
// keeps reconnecting does; used by the soak test and the long soak program.
#pragma once

#include <cstdint>
#include <string>

#include "tests/com/host_checks.h"

class HostRig;

// Peak and present resident memory of this process, kB.
struct HostMemory {
  long rssKb = 0;
  long peakKb = 0;
  static HostMemory Now();
};

// A short clip (Matroska H.264, 176x144, 25 frames at 25 fps) made with
// ffmpeg into the folder; its path, or "" when ffmpeg failed. Served by the
// RTSP server's --file option it costs no encoder per connection.
std::string MakeSoakClip(const std::string& folder);

// One cycle on channels 1..channels: ZUL_Login of each (to the device on
// that port; 0: the rig's), ZUL_Run of each, then ZUL_Stop of each. Empty on
// success, else the call that failed.
std::string SoakCycle(HostRig& rig, int channels, uint16_t devicePort = 0);
