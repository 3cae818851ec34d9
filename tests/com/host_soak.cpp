/*
 * Makes the clip that the soak runs serve, puts a rig's channels through one round of login, run
 * and stop, and samples the memory of the process.
 */
#include "tests/com/host_soak.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/com/host_rig.h"

HostMemory HostMemory::Now() {
  HostMemory m;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    // The file is read word by word; the number after a matching key is taken, and other words are
    // passed over.
    if (key == "VmRSS:") status >> m.rssKb;
    if (key == "VmHWM:") status >> m.peakKb;
  }
  return m;
}

std::string MakeSoakClip(const std::string& folder) {
  const std::string path = folder + "/soak.mkv";
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
      "-frames:v 25 -c:v libx264 -g 25 -pix_fmt yuv420p '" +
      path + "'";
  if (system(command.c_str()) != 0) return "";
  // A zero exit status is not taken as enough: the file must also open.
  std::ifstream made(path);
  return made ? path : "";
}

std::string SoakCycle(HostRig& rig, int channels, uint16_t devicePort) {
  // Separate passes, so that all channels are logged in together before the first one runs or
  // stops.
  for (int ch = 1; ch <= channels; ++ch) {
    LoginProps p = rig.Props();
    if (devicePort != 0) p.wWebPort = devicePort;
    p.bStreamFormat = 2;
    p.bStreamMode = 0;
    if (rig.Login(static_cast<DWORD>(ch), &p) != 1)
      return "ZUL_Login " + std::to_string(ch) + " (" + std::to_string(p.bReturnError) + ")";
  }
  for (int ch = 1; ch <= channels; ++ch) {
    if (rig.Zul()->ZUL_Run(static_cast<BYTE>(ch)) != 1) return "ZUL_Run " + std::to_string(ch);
  }
  for (int ch = 1; ch <= channels; ++ch) {
    if (rig.Zul()->ZUL_Stop(static_cast<BYTE>(ch)) != 1) return "ZUL_Stop " + std::to_string(ch);
  }
  return "";
}
