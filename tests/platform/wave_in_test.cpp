// Waveform-audio input on real ALSA devices that need no sound card: a
// private ALSA configuration with a `file` PCM reading the committed capture
// fixture (or a FIFO that the test holds open) over a null slave.
#include "platform/wave_in.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/platform/alsa_test_devices.h"

namespace {

// 1000 samples of 16-bit mono, or 125 ms at 8000 Hz. The 20000-byte fixture divides into exactly
// ten such buffers.
constexpr DWORD kBufBytes = 2000;
constexpr auto kGuard = std::chrono::seconds(10);  // failure guard only

// An unreadable file gives an empty vector, which the size check in the calling test catches.
std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// A copy of the header's state and data as they were inside the callback. The header itself may be
// queued again and overwritten long before the test looks at it.
struct Delivery {
  UINT uMsg;
  LPWAVEHDR hdr;
  DWORD flags;
  DWORD bytesRecorded;
  std::vector<BYTE> data;
};

// Records every callback; optionally queues each returned buffer again from
// inside the callback until `requeueUntil` buffers have come back.
class Recorder {
 public:
  // Receives the messages of one open handle, with inst carrying the Recorder given to waveInOpen.
  // It takes its snapshot first, stores it under the lock, and only then makes waveIn calls on the
  // header, since those calls change the flags that were to be recorded.
  static void CALLBACK Proc(HWAVEIN hwi, UINT uMsg, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    auto* self = reinterpret_cast<Recorder*>(inst);
    auto* hdr = reinterpret_cast<LPWAVEHDR>(p1);
    Delivery d{uMsg, hdr, 0, 0, {}};
    // The first parameter is a header only for WIM_DATA, so hdr must not be followed for the open
    // and close messages.
    if (uMsg == WIM_DATA) {
      d.flags = hdr->dwFlags;
      d.bytesRecorded = hdr->dwBytesRecorded;
      d.data.assign(hdr->lpData, hdr->lpData + hdr->dwBytesRecorded);
    }
    bool requeue;
    {
      // The lock covers just the list and the count. It is released before the waveIn calls below,
      // so those never run with m_lock held.
      std::lock_guard<std::mutex> guard(self->m_lock);
      self->m_list.push_back(d);
      // The count already includes this delivery. With requeueUntil at 10, deliveries 1 to 9 queue
      // their buffer again and the tenth does not.
      requeue = uMsg == WIM_DATA && self->DataCount() < self->requeueUntil;
    }
    if (uMsg == WIM_DATA && self->unprepareOnData) {
      self->unprepareResults.push_back(waveInUnprepareHeader(hwi, hdr, sizeof(WAVEHDR)));
    }
    if (requeue) {
      // Puts the header through a full unprepare, prepare and add cycle from within the callback.
      // The results are kept for the test to check once the device is closed.
      self->requeueResults.push_back(waveInUnprepareHeader(hwi, hdr, sizeof(WAVEHDR)));
      self->requeueResults.push_back(waveInPrepareHeader(hwi, hdr, sizeof(WAVEHDR)));
      self->requeueResults.push_back(waveInAddBuffer(hwi, hdr, sizeof(WAVEHDR)));
    }
    // This also fires for open and close messages, after which WaitData merely checks its count
    // again.
    self->m_wake.notify_all();
  }

  // Waits (bounded by the failure guard) until `count` WIM_DATA have come.
  bool WaitData(size_t count) {
    // The count is evaluated with m_lock held, as DataCount needs. A timeout returns false instead
    // of hanging the test.
    std::unique_lock<std::mutex> lk(m_lock);
    return m_wake.wait_for(lk, kGuard, [&] { return DataCount() >= count; });
  }
  std::vector<Delivery> List() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_list;
  }
  // Filters a copy obtained from List. List takes m_lock itself, so this must not be called with
  // the lock held.
  std::vector<Delivery> Data() {
    std::vector<Delivery> out;
    for (const Delivery& d : List()) {
      if (d.uMsg == WIM_DATA) out.push_back(d);
    }
    return out;
  }

  // With 0 nothing is queued again, because the count is at least 1 by the time it is compared.
  size_t requeueUntil = 0;
  bool unprepareOnData = false;
  // Written on the callback thread only.
  std::vector<MMRESULT> requeueResults;
  // Neither result vector is guarded by m_lock, so tests read them only after waveInClose has
  // returned.
  std::vector<MMRESULT> unprepareResults;

 private:
  // The caller must hold m_lock.
  size_t DataCount() const {
    size_t n = 0;
    for (const Delivery& d : m_list) n += d.uMsg == WIM_DATA;
    return n;
  }
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<Delivery> m_list;
};

// The derived fields have to agree with each other: 1 channel of 16 bits gives a block of 2 bytes,
// and 8000 blocks a second give 16000 bytes.
WAVEFORMATEX Pcm16Mono() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.nAvgBytesPerSec = 16000;
  f.nBlockAlign = 2;
  f.wBitsPerSample = 16;
  return f;
}

// Owns the sample memory and the headers that point into it. Both vectors get their full size at
// construction and must not grow later, because the device holds header addresses while they are
// queued and the tests compare deliveries by address.
struct Buffers {
  explicit Buffers(size_t n, DWORD bytes = kBufBytes) : data(n, std::vector<CHAR>(bytes)), hdr(n) {
    for (size_t i = 0; i < n; ++i) {
      // Cleared flags mean that the header starts out neither prepared nor queued.
      hdr[i] = WAVEHDR{};
      hdr[i].lpData = data[i].data();
      hdr[i].dwBufferLength = bytes;
    }
  }
  std::vector<std::vector<CHAR>> data;
  std::vector<WAVEHDR> hdr;
};

// rec is handed over as a bare pointer, so it must outlive the handle, up to and including the
// WIM_CLOSE message.
MMRESULT OpenWith(HWAVEIN* h, Recorder* rec) {
  WAVEFORMATEX f = Pcm16Mono();
  return waveInOpen(h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&Recorder::Proc),
                    reinterpret_cast<DWORD_PTR>(rec), CALLBACK_FUNCTION);
}

TEST(WaveIn, DataBuffersCarryTheFixtureInOrder) {
  AlsaTestDevices devices;
  devices.Use("zul_sweep");
  std::vector<BYTE> sweep = ReadFile(SweepPath());
  ASSERT_EQ(20000u, sweep.size());
  const size_t wanted = sweep.size() / kBufBytes;

  Recorder rec;
  rec.requeueUntil = wanted;  // three headers cycle through the ten buffers
  HWAVEIN h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, OpenWith(&h, &rec));
  Buffers bufs(3);
  for (WAVEHDR& hdr : bufs.hdr) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, &hdr, sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(h, &hdr, sizeof(WAVEHDR)));
  }
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(h));
  ASSERT_TRUE(rec.WaitData(wanted));
  // Two headers can still be queued after the tenth delivery, and waveInClose refuses while
  // buffers are queued, so they are called back first.
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));

  std::vector<Delivery> all = rec.List();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(WIM_OPEN, all.front().uMsg);
  EXPECT_EQ(WIM_CLOSE, all.back().uMsg);
  std::vector<Delivery> data = rec.Data();
  // At least, not exactly: the headers still queued at the reset are delivered as well.
  ASSERT_GE(data.size(), wanted);
  for (size_t i = 0; i < wanted; ++i) {
    SCOPED_TRACE(i);
    // Buffers return in the order they were queued, so the three headers take turns. Delivery 4 is
    // header 1 again and must hold fixture bytes 8000 to 9999.
    EXPECT_EQ(&bufs.hdr[i % 3], data[i].hdr);
    EXPECT_EQ(kBufBytes, data[i].bytesRecorded);
    EXPECT_TRUE(data[i].flags & WHDR_DONE);
    EXPECT_FALSE(data[i].flags & WHDR_INQUEUE);
    std::vector<BYTE> expected(sweep.begin() + i * kBufBytes, sweep.begin() + (i + 1) * kBufBytes);
    EXPECT_EQ(expected, data[i].data);
  }
  for (MMRESULT r : rec.requeueResults) EXPECT_EQ(MMSYSERR_NOERROR, r);
}

// The four buffers hold 3000 bytes each and only 2000 bytes are ever fed, so no buffer can fill up
// and the reset has to return all of them.
TEST(WaveIn, ResetReturnsEveryQueuedBufferInOrderWithWhatWasRecorded) {
  AlsaTestDevices devices;
  devices.Use("zul_stalled");
  Recorder rec;
  HWAVEIN h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, OpenWith(&h, &rec));
  // Buffers of one and a half periods: one period arrives, then the device
  // stalls in the middle of the first buffer.
  Buffers bufs(4, kBufBytes * 3 / 2);
  for (WAVEHDR& hdr : bufs.hdr) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, &hdr, sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(h, &hdr, sizeof(WAVEHDR)));
  }
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(h));
  std::vector<BYTE> period(kBufBytes);
  // The value changes from byte to byte and wraps at 256, 1, 8, 15 and so on, with index 37 giving
  // 260, stored as 4. Shifted or silent data would not match it.
  for (size_t i = 0; i < period.size(); ++i) period[i] = static_cast<BYTE>(i * 7 + 1);
  devices.Feed(period.data(), period.size());
  // The layer gives no synchronised view of a buffer being filled; half a
  // second is ample for one period to reach the first buffer.
  Sleep(500);
  // The first buffer is only two thirds full, and a partly filled buffer is not delivered by
  // itself.
  EXPECT_TRUE(rec.Data().empty());

  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
  ASSERT_TRUE(rec.WaitData(bufs.hdr.size()));
  std::vector<Delivery> data = rec.Data();
  ASSERT_EQ(bufs.hdr.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(&bufs.hdr[i], data[i].hdr);
    // The queued flag is gone but the prepared flag stays until the header is unprepared.
    EXPECT_EQ(WHDR_DONE | WHDR_PREPARED, data[i].flags);
    // Only the first buffer received data; the other three come back with a length of 0.
    EXPECT_EQ(i == 0 ? period.size() : 0u, data[i].bytesRecorded);
  }
  EXPECT_EQ(period, data[0].data);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));
}

// Recording is never started, so nothing but the reset can take the buffer out of the queue and
// the refusals do not depend on timing.
TEST(WaveIn, QueuedBuffersBlockUnprepareAndCloseUntilReset) {
  AlsaTestDevices devices;
  devices.Use("zul_sweep");
  Recorder rec;
  HWAVEIN h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, OpenWith(&h, &rec));
  Buffers bufs(2);
  WAVEHDR& queued = bufs.hdr[0];
  WAVEHDR& loose = bufs.hdr[1];
  const UINT cb = sizeof(WAVEHDR);

  struct Case {
    const char* what;
    MMRESULT (*call)(HWAVEIN, LPWAVEHDR, UINT);
    LPWAVEHDR hdr;
    UINT cb;
    MMRESULT expected;
  };
  // Not started: the queued buffer stays queued throughout.
  const Case before[] = {
      {"add unprepared", waveInAddBuffer, &loose, cb, WAVERR_UNPREPARED},
      {"prepare", waveInPrepareHeader, &queued, cb, MMSYSERR_NOERROR},
      {"add", waveInAddBuffer, &queued, cb, MMSYSERR_NOERROR},
      {"add again", waveInAddBuffer, &queued, cb, WAVERR_STILLPLAYING},
      {"prepare queued", waveInPrepareHeader, &queued, cb, WAVERR_STILLPLAYING},
      {"unprepare queued", waveInUnprepareHeader, &queued, cb, WAVERR_STILLPLAYING},
      {"null header", waveInAddBuffer, nullptr, cb, MMSYSERR_INVALPARAM},
      {"short size", waveInPrepareHeader, &loose, cb - 1, MMSYSERR_INVALPARAM},
  };
  // The rows run in order on shared headers: the queued one has to be prepared and added before
  // the later rows can be refused for it, while the loose one stays unprepared throughout.
  for (const Case& c : before) {
    EXPECT_EQ(c.expected, c.call(h, c.hdr, c.cb)) << c.what;
  }
  EXPECT_EQ(DWORD{WHDR_PREPARED | WHDR_INQUEUE}, queued.dwFlags);
  // A refused close leaves the handle open, as the reset and the second close below require.
  EXPECT_EQ(WAVERR_STILLPLAYING, waveInClose(h));

  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
  ASSERT_TRUE(rec.WaitData(1));
  EXPECT_EQ(MMSYSERR_NOERROR, waveInUnprepareHeader(h, &queued, cb));
  // Unprepare clears only the prepared flag; the done flag remains.
  EXPECT_EQ(DWORD{WHDR_DONE}, queued.dwFlags);
  EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(h));

  // The handle is gone: every call on it fails cleanly.
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInClose(h));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInStart(h));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInReset(h));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInPrepareHeader(h, &loose, cb));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInAddBuffer(h, &queued, cb));
  std::vector<Delivery> all = rec.List();
  // Exactly one open, one data and one close message: none of the refused calls reached the
  // callback.
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(WIM_OPEN, all[0].uMsg);
  EXPECT_EQ(WIM_DATA, all[1].uMsg);
  EXPECT_EQ(WIM_CLOSE, all[2].uMsg);
}

TEST(WaveIn, CloseDeliversEveryReturnedBufferFirstWithTheHandleStillUsable) {
  // Callers count their buffers in the callback and free them after the
  // close: every WIM_DATA must have run by then, and could unprepare.
  AlsaTestDevices devices;
  devices.Use("zul_sweep");
  Recorder rec;
  rec.unprepareOnData = true;
  HWAVEIN h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, OpenWith(&h, &rec));
  Buffers bufs(5);
  for (WAVEHDR& hdr : bufs.hdr) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, &hdr, sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(h, &hdr, sizeof(WAVEHDR)));
  }
  // There is deliberately no WaitData after this. The list is read straight after the close, so
  // the close may not return before the callbacks have run.
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));

  std::vector<Delivery> all = rec.List();
  // One open, five data and one close message.
  ASSERT_EQ(7u, all.size());
  EXPECT_EQ(WIM_OPEN, all.front().uMsg);
  for (size_t i = 0; i < bufs.hdr.size(); ++i) {
    EXPECT_EQ(WIM_DATA, all[i + 1].uMsg);
    EXPECT_EQ(&bufs.hdr[i], all[i + 1].hdr);
    // This checks the live header rather than the snapshot: the prepared flag is missing because
    // the callback itself unprepared it.
    EXPECT_EQ(DWORD{WHDR_DONE}, bufs.hdr[i].dwFlags);
  }
  EXPECT_EQ(WIM_CLOSE, all.back().uMsg);
  EXPECT_EQ(std::vector<MMRESULT>(bufs.hdr.size(), MMSYSERR_NOERROR), rec.unprepareResults);
}

// In each case the caller's handle stays as it was and the callback is not run. That includes the
// last one, a format query, which succeeds without opening a device.
TEST(WaveIn, OpenFailsCleanly) {
  AlsaTestDevices devices;
  const WAVEFORMATEX good = Pcm16Mono();
  // Two channels of 8 bits also make a 2-byte block, so the byte rate copied from the good format
  // still holds.
  WAVEFORMATEX stereo8 = good;
  stereo8.nChannels = 2;
  stereo8.wBitsPerSample = 8;
  stereo8.nBlockAlign = 2;
  WAVEFORMATEX float32 = good;
  float32.wFormatTag = 3;
  float32.wBitsPerSample = 32;
  float32.nBlockAlign = 4;
  WAVEFORMATEX bits24 = good;
  bits24.wBitsPerSample = 24;
  bits24.nBlockAlign = 3;
  // 16-bit mono needs a block of 2, so 4 contradicts the other fields.
  WAVEFORMATEX badAlign = good;
  badAlign.nBlockAlign = 4;
  const std::string missingConfig = devices.Config() + ".missing";

  struct Case {
    const char* what;
    const char* device;
    const char* config;
    UINT deviceId;
    const WAVEFORMATEX* format;
    DWORD flags;
    MMRESULT expected;
  };
  const Case cases[] = {
      {"unknown device name", "zul_no_such_pcm", devices.Config().c_str(), WAVE_MAPPER, &good,
       CALLBACK_FUNCTION, MMSYSERR_BADDEVICEID},
      {"configuration missing", "zul_sweep", missingConfig.c_str(), WAVE_MAPPER, &good,
       CALLBACK_FUNCTION, MMSYSERR_NODRIVER},
      {"device id 1", "zul_sweep", devices.Config().c_str(), 1, &good, CALLBACK_FUNCTION,
       MMSYSERR_BADDEVICEID},
      {"no format", "zul_sweep", devices.Config().c_str(), WAVE_MAPPER, nullptr, CALLBACK_FUNCTION,
       MMSYSERR_INVALPARAM},
      {"float format", "zul_sweep", devices.Config().c_str(), WAVE_MAPPER, &float32,
       CALLBACK_FUNCTION, WAVERR_BADFORMAT},
      {"24 bits", "zul_sweep", devices.Config().c_str(), WAVE_MAPPER, &bits24, CALLBACK_FUNCTION,
       WAVERR_BADFORMAT},
      {"block alignment", "zul_sweep", devices.Config().c_str(), WAVE_MAPPER, &badAlign,
       CALLBACK_FUNCTION, WAVERR_BADFORMAT},
      {"window callback", "zul_sweep", devices.Config().c_str(), WAVE_MAPPER, &good, 0x00010000u,
       MMSYSERR_NOTSUPPORTED},
      {"query 8-bit stereo", "zul_sweep", devices.Config().c_str(), WAVE_MAPPER, &stereo8,
       WAVE_FORMAT_QUERY, MMSYSERR_NOERROR},
  };
  // A recognisable value that the call must leave in place, which a null handle could not show if
  // the call cleared it.
  HWAVEIN const untouched = reinterpret_cast<HWAVEIN>(0x5A5A);
  for (const Case& c : cases) {
    // The device and configuration are set anew for each case, so a case does not depend on the
    // one before it.
    PlatWaveInSetDevice(c.device, c.config);
    Recorder rec;
    HWAVEIN h = untouched;
    EXPECT_EQ(c.expected,
              waveInOpen(&h, c.deviceId, c.format, reinterpret_cast<DWORD_PTR>(&Recorder::Proc),
                         reinterpret_cast<DWORD_PTR>(&rec), c.flags))
        << c.what;
    EXPECT_EQ(untouched, h) << c.what;
    EXPECT_TRUE(rec.List().empty()) << c.what;
  }
}

}  // namespace
