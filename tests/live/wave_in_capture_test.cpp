// The capture object on real ALSA devices that need no sound card: a private
// ALSA configuration with `file` PCMs over a null slave, one reading the
// committed sweep, one reading a FIFO that the test holds open (a device that
// never returns a buffer until the test writes).
#include "live/wave_in_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "live/stream/audio_codec.h"
#include "tests/platform/alsa_test_devices.h"
#include "tests/support/trace_capture.h"

namespace {

constexpr DWORD kShortStopWaitMs = 200;
constexpr auto kGuard = std::chrono::seconds(10);  // failure guard only

// The u-law chunks the sweep's 2000-byte buffers should give, in order.
std::vector<std::vector<BYTE>> SweepChunks() {
  std::ifstream in(SweepPath(), std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<BYTE>> chunks;
  for (size_t off = 0; off + kWaveInBufferBytes <= raw.size(); off += kWaveInBufferBytes) {
    std::vector<int16_t> samples(kWaveInBufferBytes / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[off + 2 * i]) |
                                        (static_cast<uint8_t>(raw[off + 2 * i + 1]) << 8));
    }
    std::vector<BYTE> chunk(samples.size());
    int32_t n = 0;
    UlawEncode(samples.data(), static_cast<int32_t>(samples.size()), chunk.data(), &n);
    chunks.push_back(chunk);
  }
  return chunks;
}

// Takes the next chunk, waiting for it (bounded by the failure guard).
bool NextChunk(CWaveInCapture& capture, std::vector<BYTE>* chunk) {
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  std::vector<BYTE> frame(kWaveInBufferBytes);
  DWORD len = 0;
  while (capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(1);
  }
  chunk->assign(frame.begin(), frame.begin() + len);
  return true;
}

bool WaitForTrace(TraceCapture& trace, const char* text) {
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (trace.Text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(5);
  }
  return true;
}

TEST(WaveInCaptureDevice, RingGetsTheSweepInOrderDropsWhenFullAndResumes) {
  AlsaTestDevices devices;
  devices.Use("zul_sweep");
  std::vector<std::vector<BYTE>> sweep = SweepChunks();
  ASSERT_EQ(10u, sweep.size());

  CWaveInCapture capture;  // the default buffer-back wait: this device gives buffers back
  ASSERT_TRUE(capture.Start());
  EXPECT_TRUE(capture.IsRunning());
  // No consumer yet: the ring fills with the first five buffers, and the
  // device (not paced in real time) runs on past buffer 5 meanwhile.
  Sleep(300);
  std::vector<BYTE> chunk;
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(NextChunk(capture, &chunk)) << i;
    EXPECT_EQ(sweep[i], chunk) << "chunk " << i;
  }
  // Slots freed: the flow resumes with a later recording, not buffer 5.
  ASSERT_TRUE(NextChunk(capture, &chunk));
  EXPECT_EQ(kWaveInBufferBytes / 2, chunk.size());
  for (size_t i = 0; i <= 5; ++i) EXPECT_NE(sweep[i], chunk) << "buffer " << i;

  capture.Stop();
  EXPECT_EQ(0u, capture.QueuedCount());
  EXPECT_FALSE(capture.IsRunning());
  ASSERT_NE(nullptr, capture.Handle());
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInStart(capture.Handle()));  // closed
  EXPECT_FALSE(capture.Start());  // a stopped object never starts again
}

TEST(WaveInCaptureDevice, StartRefusals) {
  AlsaTestDevices devices;
  devices.Use("zul_sweep");
  WAVEFORMATEX mono16{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  WAVEFORMATEX bits8{WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  WAVEFORMATEX stereo{WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0};
  WAVEFORMATEX notPcm{3, 1, 8000, 32000, 4, 16, 0};

  CWaveInCapture capture(kShortStopWaitMs);
  struct Case {
    const char* what;
    const WAVEFORMATEX* format;
  };
  for (const Case& c : {Case{"8-bit", &bits8}, Case{"stereo", &stereo}, Case{"not PCM", &notPcm}}) {
    EXPECT_FALSE(capture.Start(c.format)) << c.what;
    EXPECT_EQ(nullptr, capture.Handle()) << c.what;
  }
  ASSERT_TRUE(capture.Start(&mono16));
  EXPECT_FALSE(capture.Start());
  EXPECT_FALSE(capture.Start(&mono16));
  capture.Stop();
  EXPECT_FALSE(capture.Start());
  EXPECT_EQ(0u, capture.QueuedCount());
}

TEST(WaveInCaptureDevice, FailedOpenOrStartLeavesTheObjectIdleAndStartable) {
  AlsaTestDevices devices;
  CWaveInCapture capture(kShortStopWaitMs);
  devices.Use("zul_no_such_pcm");
  EXPECT_FALSE(capture.Start());
  EXPECT_EQ(nullptr, capture.Handle());

  devices.Use("zul_sweep");
  PlatWaveInSetFaults(PLAT_WAVEIN_FAIL_START);
  EXPECT_FALSE(capture.Start());
  EXPECT_EQ(nullptr, capture.Handle());
  EXPECT_EQ(0u, capture.QueuedCount());
  EXPECT_FALSE(capture.IsRunning());

  PlatWaveInSetFaults(0);
  ASSERT_TRUE(capture.Start());
  std::vector<BYTE> chunk;
  ASSERT_TRUE(NextChunk(capture, &chunk));
  EXPECT_EQ(SweepChunks()[0], chunk);
  capture.Stop();
  EXPECT_EQ(0u, capture.QueuedCount());
}

TEST(WaveInCaptureDevice, StopOnADeviceThatNeverReturnsABufferEndsAfterTheWait) {
  AlsaTestDevices devices;
  devices.Use("zul_stalled");
  TraceCapture trace;
  auto capture = std::make_unique<CWaveInCapture>(kShortStopWaitMs);
  ASSERT_TRUE(capture->Start());
  EXPECT_EQ(kWaveInBufferCount, capture->QueuedCount());

  auto before = std::chrono::steady_clock::now();
  capture->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));  // guard
  EXPECT_NE(std::string::npos, trace.Text().find("no buffer came back within 200 ms"));
  // The reset gave every buffer back before the close.
  EXPECT_EQ(0u, capture->QueuedCount());
  EXPECT_FALSE(capture->IsRunning());
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInReset(capture->Handle()));
  capture.reset();
}

TEST(WaveInCaptureDevice, DestructionLeavesToTheDeviceWhatItStillHolds) {
  // The reset fails and the device keeps all five buffers: destruction must
  // free none of them (nor the callback's object) while it does. The buffers
  // come back after the object is gone; ASan sees any touch of freed memory.
  AlsaTestDevices devices;
  devices.Use("zul_stalled");
  TraceCapture trace;
  auto capture = std::make_unique<CWaveInCapture>(kShortStopWaitMs);
  ASSERT_TRUE(capture->Start());
  PlatWaveInSetFaults(PLAT_WAVEIN_FAIL_RESET);

  auto before = std::chrono::steady_clock::now();
  capture->Stop();
  EXPECT_TRUE(capture->IsRunning());  // the device is still open
  EXPECT_EQ(kWaveInBufferCount, capture->QueuedCount());
  capture.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));  // guard
  EXPECT_NE(std::string::npos, trace.Text().find("the device still holds 5 buffers"));

  // Now the device gives the buffers back, into the orphaned capture, which
  // closes the device and lets itself go.
  PlatWaveInSetFaults(0);
  devices.Feed(kWaveInBufferCount * kWaveInBufferBytes);
  EXPECT_TRUE(WaitForTrace(trace, "the device let go; the capture is freed"));
}

}  // namespace
