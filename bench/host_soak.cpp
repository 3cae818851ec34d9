// The long soak: a host that logs its channels in, runs and stops them over
// and over against GStreamer's RTSP server behind the test device, printing
// the process's handles, descriptors, threads and memory at the start, every
// so many cycles and at the end. Not a timing: the figures must stay flat.
// Both peers run as child processes, so the figures are the component's and
// the host's alone.
//
//   bench_host_soak [-v] [--cycles N] [--channels C] [--every K]   (1000, 32, 100)
// -v sends the component's debug output to stderr.
#include "tests/com/host_soak.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel.h"
#include "tests/com/host_checks.h"
#include "tests/com/host_rig.h"

namespace {

constexpr int kDeviceCycles = 100;  // of 32 channels: some 13,000 device connections

// The server's request log, which the rig keeps in this process, grows with
// every connection: printed beside the memory it takes.
void Print(const char* when, int cycle, HostRig& rig) {
  const HostFootprint f = HostFootprint::Now();
  const HostMemory m = HostMemory::Now();
  const size_t logKb = rig.server.Output().size() / 1024;
  printf(
      "%-6s cycle %5d: %4lu handles %4d descriptors %4d threads %8ld kB resident %8ld kB peak"
      " (server log %zu kB)\n",
      when, cycle, static_cast<unsigned long>(f.handles), f.descriptors, f.threads, m.rssKb,
      m.peakKb, logKb);
  fflush(stdout);
}

bool Number(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

// The port the device program writes once it listens; 0 when it does not.
uint16_t PortFrom(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    int port = 0;
    if (FILE* f = fopen(path.c_str(), "r")) {
      const bool read = fscanf(f, "%d", &port) == 1;
      fclose(f);
      if (read && port > 0 && port < 65536) return static_cast<uint16_t>(port);
    }
    usleep(50000);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 1000;
  int channels = 32;
  int every = 100;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    bool ok = more;
    if (strcmp(argv[i], "-v") == 0) {
      PlatDebugToStderr();
      ok = true;
    } else if (more && strcmp(argv[i], "--cycles") == 0) {
      ok = Number(argv[++i], 1, 1000000, &cycles);
    } else if (more && strcmp(argv[i], "--channels") == 0) {
      ok = Number(argv[++i], 1, 32, &channels);
    } else if (more && strcmp(argv[i], "--every") == 0) {
      ok = Number(argv[++i], 1, 1000000, &every);
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "usage: %s [-v] [--cycles N] [--channels 1..32] [--every K]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  testdev::TempDir dir;
  const std::string clip = MakeSoakClip(dir.Path());
  if (clip.empty()) {
    fprintf(stderr, "ffmpeg made no clip\n");
    return 1;
  }
  HostRig rig;
  std::string error = rig.StartComponent();
  if (error.empty() && !rig.server.Start({"--file", "/live/h264=" + clip, "--limit", "360000"}))
    error = "RTSP server: " + rig.server.Output();
  const std::string deviceProgram = std::string(ZUL_BINARY_DIR) + "/tests/peers/zul_test_device";
  const std::string serverPort = std::to_string(rig.server.Port());
  testdev::ChildProcess device;
  uint16_t devicePort = 0;
  // The test device keeps each connection's thread (and its stack mapping)
  // until it stops: a fresh one every so many cycles stays far below the
  // kernel's limit of mappings per process.
  auto startDevice = [&]() {
    device.Stop();
    const std::string portFile = dir.Path() + "/device.port";
    remove(portFile.c_str());
    devicePort = device.Start({deviceProgram, "--port-file", portFile, "--upstream", serverPort,
                               "--fact", "Product-ID=154", "--fact", "Stream-Format="})
                     ? PortFrom(portFile)
                     : 0;
    return devicePort != 0;
  };
  if (error.empty() && !startDevice()) error = "the test device did not start";
  if (!error.empty()) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  printf("%d cycles of ZUL_Login, ZUL_Run and ZUL_Stop on %d channels\n", cycles, channels);
  const HostFootprint start = HostFootprint::Now();
  Print("start", 0, rig);
  if (rig.Initial() != 1) {
    fprintf(stderr, "ZUL_Initial failed\n");
    return 1;
  }
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    error = cycle % kDeviceCycles == 0 && !startDevice() ? "the test device's restart"
                                                         : SoakCycle(rig, channels, devicePort);
    if (!error.empty()) {
      printf("cycle %d: %s failed\n", cycle, error.c_str());
      break;
    }
    if (cycle == 1 || cycle % every == 0) Print("run", cycle, rig);
  }
  const size_t events = rig.callbacks.Events().size();
  rig.Zul()->ZUL_Exit();
  WaitFootprint(start, 20000);  // the engine's threads end
  Print("end", cycles, rig);
  printf("host events: %zu (a stop reports none)\n", events);
  return error.empty() && events == 0 ? 0 : 1;
}
