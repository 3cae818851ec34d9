// PasringConfigCgiToRec over a whole-configuration reply of 1 MiB: every key
// of the five groups read for "category=*", repeated, with the Network and
// NAS lines that the URL kind skips mixed in.
#include <benchmark/benchmark.h>

#include <string>

#include "device/config_parse.h"

namespace {

// Times one parse call over a synthetic reply held in memory, so no network or file work is
// measured. WholeConfigReply builds the text once before the loop, and each round hands the same
// text and the same record to the parser. Throughput is reported from the real length of the
// reply.
constexpr char kUrl[] = "/cgi-bin/user/Config.cgi?action=get&category=*";

std::string WholeConfigReply(size_t size) {
  static const char kLines[] =
      "General.TurboStep=6\n"
      "General.SupervisorCoverUnlock=ON\n"
      "DVR.Misc.VideoSystem=PAL\n"
      "DVR.Misc.Interface.BaudRate=9600\n"
      "DVR.Misc.Interface.HostID=7\n"
      "DVR.Device.CH1.DeviceType=PTZ\n"
      "DVR.Device.CH1.ID=12\n"
      "DVR.Device.CH1.Protocol=PRA284\n"
      "DVR.Device.CH1.Rate=4800\n"
      "DVR.Display.FullScrSeqDuration=5\n"
      "DVR.Display.QuadSeqDuration=10\n"
      "DVR.Display.DisplayCovert=NO\n"
      "DVR.Camera.CH2.Title=Gate\n"
      "Video.Number=2\n"
      "Video.I0.StreamFormat=H264\n"
      "Video.I0.System=NTSC\n"
      "Video.I0.Framerate=25\n"
      "Video.I0.Jpeg.Resolution=VGA\n"
      "Video.I0.Jpeg.Quality=HIGH\n"
      "Video.I0.Mpeg4.Resolution=CIF\n"
      "Video.I0.Mpeg4.Quality=NORMAL\n"
      "Video.I0.Mpeg4.RateCtrlMode=CBR\n"
      "Video.I0.Mpeg4.MaxBitrate=2048\n"
      "Video.I0.H264.Resolution=1080P\n"
      "Video.I0.H264.Quality=BEST\n"
      "Camera.System.ID=3\n"
      "Camera.System.Title=Front Door Cam\n"
      "Camera.System.Baudrate=2400\n"
      "Camera.System.TurboStep=4\n"
      "Properties.Options.InitScreenMode=3\n"
      "Network.SNTP.ServerName=pool.ntp.example\n"
      "NAS.Connection.Device1.Title=Store\n";
  // The reply opens with a status line and an OK line, ahead of the key lines.
  std::string reply = "0\nOK\n";
  while (reply.size() + sizeof kLines - 1 <= size) reply += kLines;
  // The loop appends whole blocks, so no line is cut at the end. A block is about 900 bytes, so 1
  // MiB takes some 1,150 copies and the result stops a little short of the size asked for.
  return reply;
}

void BM_PasringConfigCgiToRecWholeConfig(benchmark::State& state) {
  const std::string reply = WholeConfigReply(1 << 20);
  // Zeroed once, outside the timing; later rounds parse into the record as the previous round left
  // it.
  ConfigAllRec rec{};
  for (auto _ : state) {
    const INT r = PasringConfigCgiToRec(kUrl, reply.data(), static_cast<DWORD>(reply.size()), &rec);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_PasringConfigCgiToRecWholeConfig)->Unit(benchmark::kMillisecond);

}  // namespace
