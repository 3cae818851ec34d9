// The multipart firmware upload of the streaming request path: a 64 MiB file
// to the test device on loopback. Reports the rate and the peak memory the
// upload added, in file sizes (the form is built in one buffer).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/request_transfer.h"
#include "device/zul436_live_reader.h"
#include "tests/peers/test_device.h"

namespace {

constexpr char kUrl[] = "/cgi-bin/supervisor/Firmware.cgi?action=upgrade&from=AP";
constexpr size_t kFileSize = 64u << 20;

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
long long StatusBytes(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    // Callers pass the name with its colon, so the match covers the whole label. atoll skips the
    // padding and stops at the unit: "VmRSS:   2048 kB" gives 2048, returned as 2,097,152. A
    // failed open or a missing field comes back negative.
    if (strncmp(line, field, strlen(field)) == 0) kb = atoll(line + strlen(field));
  }
  fclose(f);
  return kb * 1024;
}

// The peak resident size starts again from the current one.
void ResetPeak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  // Linux takes 5 as the request to reset VmHWM. If the open above fails, the old peak stays and
  // the next reading also covers earlier work.
  fputs("5", f);
  fclose(f);
}

void BM_Upload64MiB(benchmark::State& state) {
  testdev::TestDevice device;
  device.OnUpload("/cgi-bin/supervisor/Firmware.cgi", testdev::UploadScript());
  testdev::TempDir dir;
  std::string bytes(kFileSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  if (!device.Start() || dir.Path().empty() || !dir.WriteFile("fw.bin", bytes)) {
    state.SkipWithError("no test device or file");
    return;
  }
  // clear alone keeps the capacity; shrink_to_fit asks for the 64 MiB to be given back before a
  // baseline is read.
  bytes.clear();
  bytes.shrink_to_fit();

  ZUL436LiveReader reader;
  if (reader.Init() != 1) {
    state.SkipWithError("no session");
    return;
  }
  MediaDataRec* rec = reader.GetHolder()->m_pMediaDataRec.get();
  snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
  rec->dwWebPort = device.Port();
  snprintf(rec->chUsername, sizeof rec->chUsername, "%s", "admin");
  snprintf(rec->chPassword, sizeof rec->chPassword, "%s", "bench");
  rec->pUpgradeParams = static_cast<UpgradeParamsRec*>(calloc(1, sizeof(UpgradeParamsRec)));
  if (rec->pUpgradeParams == nullptr) {
    state.SkipWithError("no job record");
    return;
  }
  rec->pUpgradeParams->nFileCount = 1;
  snprintf(rec->pUpgradeParams->chFilePath[0], sizeof rec->pUpgradeParams->chFilePath[0],
           "%s/fw.bin", dir.Path().c_str());

  std::vector<BYTE> reply(4096);
  double peakOver = 0;
  for (auto _ : state) {
    // The reset comes before the baseline, so that the high-water mark read after the call belongs
    // to this iteration.
    ResetPeak();
    const long long before = StatusBytes("VmRSS:");
    DWORD length = 0;
    const INT result = reader.RequestAndRespondCmd(
        reader.GetHolder(), kUrl, sizeof kUrl - 1, nullptr, 0, reply.data(),
        static_cast<DWORD>(reply.size()), &length, 30, 30, 15);
    const long long peak = StatusBytes("VmHWM:");
    if (result != 1) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("the upload failed");
      break;
    }
    // A baseline of 100 MiB and a peak of 228 MiB give 128 / 64 = 2.0; the largest ratio of the
    // iterations is reported.
    const double over = static_cast<double>(peak - before) / static_cast<double>(kFileSize);
    if (over > peakOver) peakOver = over;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFileSize));
  state.counters["peak_over_file"] = peakOver;
}
// The rate uses wall-clock time, since the calling thread's CPU time leaves out its waits on the
// socket. Five iterations send 320 MiB.
BENCHMARK(BM_Upload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
