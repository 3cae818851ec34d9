// Real ALSA capture devices that need no sound card, for the waveform-audio
// tests: a private ALSA configuration in a temporary folder with two `file`
// PCMs over a null slave. "zul_sweep" plays the committed capture fixture;
// "zul_stalled" reads a FIFO that this object holds open for writing, so a
// read blocks until the test feeds it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/wave_in.h"
#include "platform/win_types.h"

inline std::string SweepPath() {
  return std::string(ZUL_SOURCE_DIR) + "/tests/platform/fixtures/capture_sweep.s16";
}

class AlsaTestDevices {
 public:
  AlsaTestDevices() {
    char dirTemplate[] = "/tmp/zul_alsa_XXXXXX";
    m_dir = mkdtemp(dirTemplate);
    m_fifo = m_dir + "/stall.fifo";
    mkfifo(m_fifo.c_str(), 0600);
    // Read-write: the FIFO has a writer, so ALSA's open does not block.
    m_fifoFd = open(m_fifo.c_str(), O_RDWR | O_NONBLOCK);
    m_config = m_dir + "/asound.conf";
    std::ofstream conf(m_config);
    for (auto [name, infile] :
         {std::pair<const char*, std::string>{"zul_sweep", SweepPath()}, {"zul_stalled", m_fifo}}) {
      conf << "pcm." << name << " {\n  type file\n  slave.pcm { type null }\n"
           << "  file \"/dev/null\"\n  infile \"" << infile << "\"\n  format \"raw\"\n}\n";
    }
  }
  ~AlsaTestDevices() {
    PlatWaveInSetDevice(nullptr, nullptr);
    PlatWaveInSetFaults(0);
    if (m_fifoFd >= 0) close(m_fifoFd);
    unlink(m_fifo.c_str());
    unlink(m_config.c_str());
    rmdir(m_dir.c_str());
  }
  AlsaTestDevices(const AlsaTestDevices&) = delete;
  AlsaTestDevices& operator=(const AlsaTestDevices&) = delete;

  void Use(const char* name) { PlatWaveInSetDevice(name, m_config.c_str()); }
  void Feed(const void* data, size_t n) {
    ASSERT_EQ(static_cast<ssize_t>(n), write(m_fifoFd, data, n));
  }
  // n bytes of filler into the stalled device.
  void Feed(size_t n) {
    std::vector<BYTE> data(n, 0x11);
    Feed(data.data(), n);
  }
  const std::string& Config() const { return m_config; }

 private:
  std::string m_dir, m_fifo, m_config;
  int m_fifoFd = -1;
};
