// The test device as a program, for the main job: serves the default device
// on a free loopback port until SIGTERM or SIGINT. Firmware.cgi takes
// multipart uploads (answered "0\nOK\n"), Factory.cgi runs the device's side
// of the network test, and with --raw-upgrade UpgradeFW2.cgi connections are
// the raw upgrade of class-2 devices.
//
//   zul_test_device [--port-file FILE] [--user NAME] [--raw-upgrade] [--upstream PORT]
//                   [--fact KEY=VALUE]... [--answer PATH FILE]...
//
// With --user, requests need Basic credentials: that user name and the
// password in the environment variable ZUL_TEST_DEVICE_PASSWORD (never on
// the command line, where any process could read it). --upstream relays
// RTSP on the HTTP port to GStreamer's RTSP server (tests/peers/
// rtsp_server.py) on 127.0.0.1:PORT. --fact sets a line of the login reply
// (an empty value drops it), e.g. --fact Product-ID=154 --fact
// Stream-Format= for a type-22 camera; --answer serves the file's bytes as
// the 200 answer to the CGI path.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/test_device.h"

namespace {

bool ReadFile(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

int Usage(const char* name) {
  fprintf(stderr,
          "usage: %s [--port-file FILE] [--user NAME] [--raw-upgrade] [--upstream PORT] [--fact KEY=VALUE]... "
          "[--answer PATH FILE]...\n",
          name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile;
  std::string user;
  bool rawUpgrade = false;
  long upstream = 0;
  std::vector<std::pair<std::string, std::string>> facts;
  std::vector<std::pair<std::string, std::string>> answers;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--port-file") == 0 && i + 1 < argc) {
      portFile = argv[++i];
    } else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else if (strcmp(argv[i], "--raw-upgrade") == 0) {
      rawUpgrade = true;
    } else if (strcmp(argv[i], "--upstream") == 0 && i + 1 < argc) {
      char* end = nullptr;
      upstream = strtol(argv[++i], &end, 10);
      if (*end != '\0' || upstream < 1 || upstream > 65535) return Usage(argv[0]);
    } else if (strcmp(argv[i], "--fact") == 0 && i + 1 < argc) {
      const std::string fact = argv[++i];
      const size_t eq = fact.find('=');
      if (eq == std::string::npos || eq == 0) return Usage(argv[0]);
      facts.emplace_back(fact.substr(0, eq), fact.substr(eq + 1));
    } else if (strcmp(argv[i], "--answer") == 0 && i + 2 < argc) {
      std::string body;
      if (!ReadFile(argv[i + 2], &body)) {
        fprintf(stderr, "zul_test_device: cannot read %s\n", argv[i + 2]);
        return 1;
      }
      answers.emplace_back(argv[i + 1], body);
      i += 2;
    } else {
      return Usage(argv[0]);
    }
  }
  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testdev::TestDevice device;
  device.UseDefaultDevice();
  device.OnUpload("/cgi-bin/supervisor/Firmware.cgi", testdev::UploadScript());
  device.SetNetTest(testdev::NetTestScript());
  if (rawUpgrade) device.SetRawUpgradeMode(testdev::RawUpgradeScript());
  for (const auto& f : facts) device.SetFact(f.first, f.second);
  for (const auto& a : answers) device.On(a.first, testdev::HttpAnswer(200).Body(a.second));
  if (upstream != 0) {
    device.SetUpstream(static_cast<uint16_t>(upstream), testdev::RelayMode::kRtspServer);
  }
  if (!user.empty()) {
    const char* password = getenv("ZUL_TEST_DEVICE_PASSWORD");
    device.RequireBasic(user, password != nullptr ? password : "");
  }
  if (!device.Start()) {
    fprintf(stderr, "zul_test_device: cannot listen on 127.0.0.1\n");
    return 1;
  }
  if (!portFile.empty()) {
    const std::string tmp = portFile + ".part";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr || fprintf(f, "%u\n", static_cast<unsigned>(device.Port())) < 0 ||
        fclose(f) != 0 || rename(tmp.c_str(), portFile.c_str()) != 0) {
      fprintf(stderr, "zul_test_device: cannot write %s\n", portFile.c_str());
      return 1;
    }
  }
  printf("zul_test_device: default device on 127.0.0.1:%u\n", static_cast<unsigned>(device.Port()));
  fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  device.Stop();
  printf(
      "zul_test_device: stopped after %d connections, %zu uploads, %zu network tests, %zu raw "
      "upgrade files\n",
      device.Connections(), device.Uploads().size(), device.NetTests().size(),
      device.RawUpgrades().size());
  return 0;
}
