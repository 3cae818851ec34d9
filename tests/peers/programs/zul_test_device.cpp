// The test device as a program, for the main job: serves the default device
// on a free loopback port until SIGTERM or SIGINT. Firmware.cgi takes
// multipart uploads (answered "0\nOK\n"), Factory.cgi runs the device's side
// of the network test, and with --raw-upgrade UpgradeFW2.cgi connections are
// the raw upgrade of class-2 devices.
//
//   zul_test_device [--port-file FILE] [--user NAME] [--raw-upgrade]
//
// With --user, requests need Basic credentials: that user name and the
// password in the environment variable ZUL_TEST_DEVICE_PASSWORD (never on
// the command line, where any process could read it).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/peers/test_device.h"

int main(int argc, char** argv) {
  std::string portFile;
  std::string user;
  bool rawUpgrade = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--port-file") == 0 && i + 1 < argc) {
      portFile = argv[++i];
    } else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else if (strcmp(argv[i], "--raw-upgrade") == 0) {
      rawUpgrade = true;
    } else {
      fprintf(stderr, "usage: %s [--port-file FILE] [--user NAME] [--raw-upgrade]\n", argv[0]);
      return 2;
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
