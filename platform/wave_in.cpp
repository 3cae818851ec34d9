/*
 * Records PCM audio into buffers the caller owns and reports each filled one to a callback. A
 * handle is looked up in one process-wide table, giving a shared Device that both its threads also
 * hold. A client prepares a header, queues it and starts; CaptureLoop reads ALSA into the front
 * buffer and posts a message, which CallbackLoop delivers with no lock held. Closing is refused
 * until the queue is empty, so a reset normally comes first. The table lock may be held while
 * taking a device lock, but not the reverse.
 */
#include "platform/wave_in.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

// A close waits this long for the capture thread (a read ends within one
// period on a working device); a stalled device keeps the thread, which then
// owns the ALSA handle and closes it when its read ends.
constexpr auto kCaptureEndWait = std::chrono::milliseconds(500);

// One pending callback: uMsg is a WIM_ code, and dwParam1 is the header's address for WIM_DATA and
// 0 for WIM_OPEN and WIM_CLOSE.
struct Message {
  UINT uMsg;
  DWORD_PTR dwParam1;
};

// Shared by the table, both threads and any call in progress; the last holder to let go runs the
// destructor. The lock guards the fields declared below it except the thread objects, and also the
// flags and byte counts of queued headers.
struct Device {
  // Fixed after the open.
  HWAVEIN handle = nullptr;
  PlatWaveInProc callback = nullptr;
  DWORD_PTR instance = 0;
  // Bytes of one sample across all channels. CheckFormat makes it at least 1, so CaptureLoop can
  // divide by it.
  DWORD frameBytes = 0;
  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_t* pcm = nullptr;
  snd_config_t* config = nullptr;  // private configuration, kept while the PCM lives

  std::mutex lock;
  std::condition_variable captureWake;
  std::condition_variable messageWake;
  std::condition_variable captureEnd;
  // Caller-owned headers, oldest first. An entry has WHDR_INQUEUE set, and at least one whole
  // frame of room whenever CaptureLoop picks it up.
  std::deque<LPWAVEHDR> queue;
  std::deque<Message> messages;
  bool started = false;
  bool closing = false;
  bool captureEnded = false;
  // Changed by each reset, so that a read that was under way is discarded.
  ULONGLONG generation = 0;
  std::thread captureThread;
  std::thread callbackThread;

  // The PCM goes first because it may still use the private configuration. This also closes the
  // device after a format query, where no thread was ever started.
  ~Device() {
    if (pcm != nullptr) snd_pcm_close(pcm);
    if (config != nullptr) snd_config_delete(config);
  }

  // Caller holds the lock.
  void Post(UINT uMsg, DWORD_PTR param1) {
    messages.push_back(Message{uMsg, param1});
    messageWake.notify_one();
  }
  // Flags change before the message is posted, so the callback sees the buffer as done and may
  // unprepare or requeue it. Taking the header off the queue is left to the caller.
  void ReturnBuffer(LPWAVEHDR hdr) {
    hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    Post(WIM_DATA, reinterpret_cast<DWORD_PTR>(hdr));
  }
};

// Never destroyed: a device left open at exit keeps its threads, and their
// std::thread objects must not be destroyed while joinable.
struct Table {
  std::mutex lock;
  std::map<UINT_PTR, std::shared_ptr<Device>> devices;
  // Handles count up from 1 and are not reused, so a null handle is not found and a closed one
  // does not reach a newer device.
  UINT_PTR next = 1;
  std::string deviceName = "default";
  std::string configFile;
};
Table& Tab() {
  static Table* table = new Table;
  return *table;
}

// PLAT_WAVEIN_FAIL_ bits, read by waveInStart and waveInReset after the handle look-up, so a bad
// handle still reports MMSYSERR_INVALHANDLE.
std::atomic<DWORD> g_faults{0};

// Returns a counted reference, so the device outlives a close on another thread that erases it
// from the table. Callers must still check closing under the device lock where it matters.
std::shared_ptr<Device> Lookup(HWAVEIN hwi) {
  Table& t = Tab();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.devices.find(reinterpret_cast<UINT_PTR>(hwi));
  return it == t.devices.end() ? nullptr : it->second;
}

// ALSA reports to standard error by default; its lines go to the debug output.
// ALSA's own format strings arrive in fmt.
void AlsaErrorToDebugOutput(const char* file, int line, const char* function, int err,
                            const char* fmt, ...) __attribute__((format(printf, 5, 6)));
void AlsaErrorToDebugOutput(const char* file, int line, const char* function, int err,
                            const char* fmt, ...) {
  char text[512];
  int used = snprintf(text, sizeof(text), "ALSA %s:%d (%s) err %d: ", file, line, function, err);
  // If the prefix failed or filled the buffer, the message itself overwrites it, which keeps the
  // size passed to vsnprintf from wrapping.
  if (used < 0 || used >= static_cast<int>(sizeof(text))) used = 0;
  va_list args;
  va_start(args, fmt);
  vsnprintf(text + used, sizeof(text) - used, fmt, args);
  va_end(args);
  size_t len = strlen(text);
  // The newline needs one spare byte: a text of 510 characters gets it, a truncated one of 511
  // goes out without.
  if (len + 1 < sizeof(text)) {
    text[len] = '\n';
    text[len + 1] = '\0';
  }
  OutputDebugStringA(text);
}

// The ALSA handler is process-wide, so it is installed once, before the first configuration or PCM
// call can report anything.
void SilenceAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&AlsaErrorToDebugOutput); });
}

MMRESULT CheckFormat(LPCWAVEFORMATEX f) {
  if (f->wFormatTag != WAVE_FORMAT_PCM) return WAVERR_BADFORMAT;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return WAVERR_BADFORMAT;
  if (f->nChannels < 1 || f->nChannels > 8) return WAVERR_BADFORMAT;
  if (f->nSamplesPerSec < 1000 || f->nSamplesPerSec > 192000) return WAVERR_BADFORMAT;
  // The frame size must agree with the other fields, since buffer arithmetic relies on it: 2
  // channels of 16 bits need nBlockAlign 2 * 16 / 8 = 4.
  if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return WAVERR_BADFORMAT;
  return MMSYSERR_NOERROR;
}

// Opens and sets up the capture PCM; on success the device owns both.
MMRESULT OpenPcm(LPCWAVEFORMATEX f, snd_pcm_t** pcmOut, snd_config_t** configOut,
                 snd_pcm_uframes_t* periodOut) {
  std::string name, configFile;
  {
    // The names are copied so that the table lock is not held during the device open, which can be
    // slow and would stall every handle look-up.
    Table& t = Tab();
    std::lock_guard<std::mutex> guard(t.lock);
    name = t.deviceName;
    configFile = t.configFile;
  }
  SilenceAlsa();
  snd_config_t* config = nullptr;
  snd_pcm_t* pcm = nullptr;
  int err;
  if (!configFile.empty()) {
    snd_input_t* in = nullptr;
    // Starts from an empty tree, so nothing of the system's configuration is mixed in. A file that
    // can't be opened or parsed gives MMSYSERR_NODRIVER.
    if (snd_config_top(&config) < 0) return MMSYSERR_NOMEM;
    err = snd_input_stdio_open(&in, configFile.c_str(), "r");
    if (err >= 0) {
      err = snd_config_load(config, in);
      snd_input_close(in);
    }
    if (err < 0) {
      snd_config_delete(config);
      return MMSYSERR_NODRIVER;
    }
    err = snd_pcm_open_lconf(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0, config);
  } else {
    err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0);
  }
  if (err < 0) {
    if (config != nullptr) snd_config_delete(config);
    return err == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_BADDEVICEID;
  }

  // One period per eighth of a second: 1000 frames at 8000 Hz.
  snd_pcm_uframes_t period = std::max<DWORD>(f->nSamplesPerSec / 8, 1);
  // Eight periods hold about one second, which gives the capture thread time to catch up. At 44100
  // Hz the request is 5512 frames a period and 44096 in the buffer.
  snd_pcm_uframes_t buffer = period * 8;
  int dir = 0;
  snd_pcm_hw_params_t* hw = nullptr;
  err = snd_pcm_hw_params_malloc(&hw);
  if (err >= 0) err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) {
    err = snd_pcm_hw_params_set_format(
        pcm, hw, f->wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE);
  }
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, f->nChannels);
  // Channels and rate must match exactly, otherwise the open fails with WAVERR_BADFORMAT. The
  // period and buffer sizes below may be adjusted, and the period obtained is what the caller
  // receives.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, f->nSamplesPerSec, 0);
  if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
  if (hw != nullptr) snd_pcm_hw_params_free(hw);
  if (err < 0) {
    snd_pcm_close(pcm);
    if (config != nullptr) snd_config_delete(config);
    return WAVERR_BADFORMAT;
  }
  *pcmOut = pcm;
  *configOut = config;
  *periodOut = period;
  return MMSYSERR_NOERROR;
}

// Fills the queued buffers in order while started. Only this thread touches
// the PCM after the open.
void CaptureLoop(std::shared_ptr<Device> d) {
  // Reads land here and not in the caller's buffer, because a reset can hand that buffer back
  // while the read is still blocked.
  std::vector<BYTE> staging(d->periodFrames * d->frameBytes);
  bool pcmActive = false;
  std::unique_lock<std::mutex> lk(d->lock);
  for (;;) {
    if (!d->closing && !d->started && pcmActive) {
      // Stopped or reset: drop what the device holds so a restart begins fresh.
      lk.unlock();
      snd_pcm_drop(d->pcm);
      snd_pcm_prepare(d->pcm);
      lk.lock();
      pcmActive = false;
      // The state may have changed while the lock was released, so it is judged afresh.
      continue;
    }
    // Wakes to end, to read when started with a buffer queued, or to drop a running PCM after a
    // reset. Started with an empty queue, it sleeps.
    d->captureWake.wait(lk, [&] {
      return d->closing || (d->started && !d->queue.empty()) || (!d->started && pcmActive);
    });
    if (d->closing) break;
    if (!d->started) continue;
    LPWAVEHDR hdr = d->queue.front();
    DWORD room = hdr->dwBufferLength - hdr->dwBytesRecorded;
    // Reads at most one period, so a close or reset is noticed soon. With 1-byte frames and a
    // period of 1000, a 2500-byte buffer takes reads of up to 1000, 1000 and 500 frames.
    snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>(room / d->frameBytes, d->periodFrames);
    ULONGLONG generation = d->generation;
    lk.unlock();
    snd_pcm_sframes_t got = snd_pcm_readi(d->pcm, staging.data(), frames);
    // A successful recovery, such as after an overrun, returns 0: no data arrived, so the same
    // buffer is tried again after the pause below.
    if (got < 0) got = snd_pcm_recover(d->pcm, static_cast<int>(got), 1);
    lk.lock();
    pcmActive = true;
    if (d->closing) break;
    if (got <= 0) {
      // A device that keeps failing is not read in a tight loop.
      d->captureWake.wait_for(lk, std::chrono::milliseconds(20), [&] { return d->closing; });
      continue;
    }
    // The generation is needed besides the pointer: after a reset the caller may have queued the
    // same header again, and old audio must not go into it.
    if (generation != d->generation || d->queue.empty() || d->queue.front() != hdr) {
      continue;  // reset while reading: the buffer went back already
    }
    DWORD bytes = static_cast<DWORD>(got) * d->frameBytes;
    memcpy(hdr->lpData + hdr->dwBytesRecorded, staging.data(), bytes);
    hdr->dwBytesRecorded += bytes;
    // A buffer counts as full when no whole frame fits. With 4-byte frames, 4002 bytes are
    // returned with 4000 recorded.
    if (hdr->dwBufferLength - hdr->dwBytesRecorded < d->frameBytes) {
      d->queue.pop_front();
      d->ReturnBuffer(hdr);
    }
  }
  d->captureEnded = true;
  d->captureEnd.notify_all();
}

void CallbackLoop(std::shared_ptr<Device> d) {
  std::unique_lock<std::mutex> lk(d->lock);
  for (;;) {
    d->messageWake.wait(lk, [&] { return !d->messages.empty(); });
    Message m = d->messages.front();
    d->messages.pop_front();
    // Released so that the callback can call waveIn functions, which take this same lock.
    lk.unlock();
    if (d->callback != nullptr) d->callback(d->handle, m.uMsg, d->instance, m.dwParam1, 0);
    lk.lock();
    // WIM_CLOSE is the last message: closing requires an empty queue and waveInAddBuffer then
    // refuses more, so nothing is left undelivered.
    if (m.uMsg == WIM_CLOSE) break;
  }
}

MMRESULT CheckHeader(LPWAVEHDR pwh, UINT cbwh) {
  if (pwh == nullptr || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

}  // namespace

void PlatWaveInSetDevice(const char* deviceName, const char* configFile) {
  Table& t = Tab();
  std::lock_guard<std::mutex> guard(t.lock);
  t.deviceName = (deviceName != nullptr && *deviceName != '\0') ? deviceName : "default";
  t.configFile = configFile != nullptr ? configFile : "";
}

void PlatWaveInSetFaults(DWORD faults) { g_faults.store(faults); }

MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen) {
  if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
  if (pwfx == nullptr) return MMSYSERR_INVALPARAM;
  DWORD callbackType = fdwOpen & CALLBACK_TYPEMASK;
  if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_FUNCTION) {
    return MMSYSERR_NOTSUPPORTED;
  }
  bool query = (fdwOpen & WAVE_FORMAT_QUERY) != 0;
  if (!query && phwi == nullptr) return MMSYSERR_INVALPARAM;
  MMRESULT res = CheckFormat(pwfx);
  if (res != MMSYSERR_NOERROR) return res;

  auto d = std::make_shared<Device>();
  res = OpenPcm(pwfx, &d->pcm, &d->config, &d->periodFrames);
  // A query opens the real device to test the format, then lets the Device destructor close it
  // again.
  if (res != MMSYSERR_NOERROR || query) return res;
  d->frameBytes = pwfx->nBlockAlign;
  d->instance = dwInstance;
  if (callbackType == CALLBACK_FUNCTION) {
    d->callback = reinterpret_cast<PlatWaveInProc>(dwCallback);
  }

  Table& t = Tab();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    UINT_PTR id = t.next++;
    d->handle = reinterpret_cast<HWAVEIN>(id);
    // Entered before WIM_OPEN is posted, so the callback can already use its handle.
    t.devices[id] = d;
  }
  try {
    d->callbackThread = std::thread(CallbackLoop, d);
    d->captureThread = std::thread(CaptureLoop, d);
  } catch (...) {
    std::lock_guard<std::mutex> guard(t.lock);
    t.devices.erase(reinterpret_cast<UINT_PTR>(d->handle));
    {
      std::lock_guard<std::mutex> dg(d->lock);
      d->closing = true;
      // Ends a callback thread that did start. The callback is cleared under the same lock, so the
      // client hears nothing of the failed open.
      d->Post(WIM_CLOSE, 0);
      d->callback = nullptr;
      d->captureWake.notify_all();
    }
    if (d->callbackThread.joinable()) d->callbackThread.join();
    return MMSYSERR_NOMEM;
  }
  {
    std::lock_guard<std::mutex> guard(d->lock);
    d->Post(WIM_OPEN, 0);
  }
  *phwi = d->handle;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInClose(HWAVEIN hwi) {
  std::shared_ptr<Device> d = Lookup(hwi);
  if (!d) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> guard(d->lock);
    // A second close, from another thread or from a callback during the wait below, fails here, so
    // the threads are joined or detached only once.
    if (d->closing) return MMSYSERR_INVALHANDLE;
    if (!d->queue.empty()) return WAVERR_STILLPLAYING;
    d->closing = true;
    d->started = false;
    d->Post(WIM_CLOSE, 0);
    d->captureWake.notify_all();
  }
  bool ended;
  {
    std::unique_lock<std::mutex> lk(d->lock);
    ended = d->captureEnd.wait_for(lk, kCaptureEndWait, [&] { return d->captureEnded; });
  }
  if (ended) {
    d->captureThread.join();
  } else {
    OutputDebugStringA("waveInClose: the capture device holds its read; the read thread is left\n");
    d->captureThread.detach();
  }
  // Every message posted before WIM_CLOSE is delivered before this returns,
  // unless the callback itself closes (it is then on that thread). The handle
  // stays valid meanwhile: those callbacks unprepare their buffers.
  if (d->callbackThread.get_id() == std::this_thread::get_id()) {
    // This call runs inside the callback. Once it returns, CallbackLoop delivers the remaining
    // messages up to WIM_CLOSE, with its own reference keeping the device alive.
    d->callbackThread.detach();
  } else {
    d->callbackThread.join();
  }
  Table& t = Tab();
  std::lock_guard<std::mutex> guard(t.lock);
  t.devices.erase(reinterpret_cast<UINT_PTR>(hwi));
  return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::shared_ptr<Device> d = Lookup(hwi);
  if (!d) return MMSYSERR_INVALHANDLE;
  MMRESULT res = CheckHeader(pwh, cbwh);
  if (res != MMSYSERR_NOERROR) return res;
  std::lock_guard<std::mutex> guard(d->lock);
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::shared_ptr<Device> d = Lookup(hwi);
  if (!d) return MMSYSERR_INVALHANDLE;
  MMRESULT res = CheckHeader(pwh, cbwh);
  if (res != MMSYSERR_NOERROR) return res;
  std::lock_guard<std::mutex> guard(d->lock);
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::shared_ptr<Device> d = Lookup(hwi);
  if (!d) return MMSYSERR_INVALHANDLE;
  MMRESULT res = CheckHeader(pwh, cbwh);
  if (res != MMSYSERR_NOERROR) return res;
  std::lock_guard<std::mutex> guard(d->lock);
  if (d->closing) return MMSYSERR_INVALHANDLE;
  if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  // A buffer smaller than one frame could never receive data, as CaptureLoop would ask for 0
  // frames.
  if (pwh->lpData == nullptr || pwh->dwBufferLength < d->frameBytes) return MMSYSERR_INVALPARAM;
  pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  pwh->dwBytesRecorded = 0;
  // Only the pointer is queued, so the header and its data must stay valid until WIM_DATA returns
  // them. Queuing before waveInStart is allowed.
  d->queue.push_back(pwh);
  d->captureWake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN hwi) {
  std::shared_ptr<Device> d = Lookup(hwi);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (g_faults.load() & PLAT_WAVEIN_FAIL_START) return MMSYSERR_ERROR;
  std::lock_guard<std::mutex> guard(d->lock);
  if (d->closing) return MMSYSERR_INVALHANDLE;
  d->started = true;
  d->captureWake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(HWAVEIN hwi) {
  std::shared_ptr<Device> d = Lookup(hwi);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (g_faults.load() & PLAT_WAVEIN_FAIL_RESET) return MMSYSERR_ERROR;
  std::lock_guard<std::mutex> guard(d->lock);
  if (d->closing) return MMSYSERR_INVALHANDLE;
  d->started = false;
  // Makes CaptureLoop discard a read in progress, even if recording restarts before that read
  // ends.
  ++d->generation;
  for (LPWAVEHDR hdr : d->queue) d->ReturnBuffer(hdr);
  d->queue.clear();
  d->captureWake.notify_all();
  return MMSYSERR_NOERROR;
}
