/*
 * Records from the default input device, encodes each returned buffer to u-law in the device's
 * callback and passes it through a ring to a polling reader. CWaveInCapture is a thin front; the
 * state sits in a shared core, whose raw address is the callback's instance value. Start queues
 * the buffers, and the callback encodes and requeues them until a stop, after which it only counts
 * them out. If the device still holds something when the front is destroyed, the core keeps itself
 * alive, and whoever finds the last buffer returned closes the device and drops that reference.
 */
#include "live/wave_in_capture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "live/stream/audio_codec.h"
#include "support/trace.h"

// Everything the device or its callback can touch: the headers and their
// buffers, the ring, the events, the flags and the queued count. The callback's
// instance value is this object, so it lives as long as the device may still
// call back, not merely as long as the CWaveInCapture.
class CWaveInCaptureCore : public std::enable_shared_from_this<CWaveInCaptureCore> {
 public:
  explicit CWaveInCaptureCore(DWORD stopWaitMs);
  ~CWaveInCaptureCore();
  CWaveInCaptureCore(const CWaveInCaptureCore&) = delete;
  CWaveInCaptureCore& operator=(const CWaveInCaptureCore&) = delete;

  bool Start(const WAVEFORMATEX& format);
  void Stop();
  // At the owner's destruction: keeps the core alive while the device still
  // holds any of it.
  void Retire();

  int AcquireFreeSlot();
  int CommitSlot();
  bool PutRecording(const SHORT* samples, DWORD count);
  int WaitFilledSlot();
  int ReleaseSlot();
  int TakeChunk(BYTE* frameBuff, DWORD capacity, DWORD* frameLen);

  // One returned buffer; the result may hold the last reference to this
  // core, to be dropped by the caller after this returns.
  std::shared_ptr<CWaveInCaptureCore> WaveInProc(HWAVEIN hwi, LPWAVEHDR hdr);

  static void CALLBACK Callback(HWAVEIN hwi, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                DWORD_PTR dwParam2);

  LPWAVEHDR m_pHdr[kWaveInBufferCount] = {};
  // Manual reset and not reset after Stop sets it, so the producer and the consumer both keep
  // seeing the stop.
  HANDLE m_hStopEvent = nullptr;
  HANDLE m_hBufferBackEvent = nullptr;
  HANDLE m_hSpareEvent1 = nullptr;
  HANDLE m_hSpareEvent2 = nullptr;
  std::atomic<bool> m_bRunning{false};
  HWAVEIN m_hWaveIn = nullptr;
  // Buffers handed to the device and not yet counted out. A buffer that the callback requeues
  // stays counted throughout.
  std::atomic<DWORD> m_dwQueued{0};
  AudioOutDataRec* m_pRing = nullptr;
  std::atomic<bool> m_bStopping{false};

 private:
  std::shared_ptr<CWaveInCaptureCore> CountReturned(HWAVEIN hwi);
  std::shared_ptr<CWaveInCaptureCore> CloseOrphan(HWAVEIN hwi);

  DWORD m_dwStopWaitMs;
  // Set once Stop has closed the device. The handle value remains, so this flag is what tells a
  // closed device from an open one.
  bool m_bClosed = false;
  // Set at the owner's destruction while the device holds part of the core.
  std::mutex m_orphanLock;
  // A deliberate reference to itself: while it is set the core cannot be freed. Guarded by
  // m_orphanLock.
  std::shared_ptr<CWaveInCaptureCore> m_keepAlive;
  // Makes one side alone, Retire or the last returned buffer, do the final close. Guarded by
  // m_orphanLock.
  bool m_bCloseClaimed = false;
};

namespace {

HANDLE Heap() { return GetProcessHeap(); }

}  // namespace

// The derived fields must agree with the rest: 1 channel of 16 bits makes a block of 2 bytes, and
// 8000 blocks a second make 16000 bytes.
CWaveInBase::CWaveInBase() {
  m_wfx.wFormatTag = WAVE_FORMAT_PCM;
  m_wfx.nChannels = 1;
  m_wfx.nSamplesPerSec = 8000;
  m_wfx.nAvgBytesPerSec = 16000;
  m_wfx.nBlockAlign = 2;
  m_wfx.wBitsPerSample = 16;
  m_wfx.cbSize = 0;
}

// Failed allocations are not reported here. They leave null pointers, which the later steps test
// for, so a core may run with fewer buffers.
CWaveInCaptureCore::CWaveInCaptureCore(DWORD stopWaitMs) : m_dwStopWaitMs(stopWaitMs) {
  m_pRing =
      static_cast<AudioOutDataRec*>(HeapAlloc(Heap(), HEAP_ZERO_MEMORY, sizeof(AudioOutDataRec)));
  for (DWORD i = 0; i < kWaveInBufferCount; ++i) {
    m_pHdr[i] = static_cast<LPWAVEHDR>(HeapAlloc(Heap(), HEAP_ZERO_MEMORY, sizeof(WAVEHDR)));
    if (m_pHdr[i] == nullptr) continue;
    m_pHdr[i]->lpData = static_cast<LPSTR>(HeapAlloc(Heap(), HEAP_ZERO_MEMORY, kWaveInBufferBytes));
    // A header without data gets length 0, and Start passes over it.
    m_pHdr[i]->dwBufferLength = m_pHdr[i]->lpData != nullptr ? kWaveInBufferBytes : 0;
  }
  if (m_pRing != nullptr) {
    for (DWORD i = 0; i < kAudioOutSlots; ++i) {
      m_pRing->pbChunkBuff[i] =
          static_cast<BYTE*>(HeapAlloc(Heap(), HEAP_ZERO_MEMORY, kWaveInBufferBytes));
    }
    // All slots begin free and none filled; from then on a slot's index is used only after the
    // matching semaphore has been taken.
    m_pRing->hFreeSlotSem = CreateSemaphoreA(nullptr, kAudioOutSlots, kAudioOutSlots, nullptr);
    m_pRing->hFilledSlotSem = CreateSemaphoreA(nullptr, 0, kAudioOutSlots, nullptr);
  }
  m_hStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_hBufferBackEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_hSpareEvent1 = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  m_hSpareEvent2 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Runs when the last shared reference goes. The data and chunk pointers are stored inside the
// headers and the ring, so they are freed before the blocks that hold them.
CWaveInCaptureCore::~CWaveInCaptureCore() {
  for (HANDLE h : {m_hStopEvent, m_hBufferBackEvent, m_hSpareEvent1, m_hSpareEvent2}) {
    if (h != nullptr) CloseHandle(h);
  }
  for (LPWAVEHDR hdr : m_pHdr) {
    if (hdr == nullptr) continue;
    if (hdr->lpData != nullptr) HeapFree(Heap(), 0, hdr->lpData);
    HeapFree(Heap(), 0, hdr);
  }
  if (m_pRing != nullptr) {
    if (m_pRing->hFreeSlotSem != nullptr) CloseHandle(m_pRing->hFreeSlotSem);
    if (m_pRing->hFilledSlotSem != nullptr) CloseHandle(m_pRing->hFilledSlotSem);
    for (BYTE* chunk : m_pRing->pbChunkBuff) {
      if (chunk != nullptr) HeapFree(Heap(), 0, chunk);
    }
    HeapFree(Heap(), 0, m_pRing);
  }
}

void CALLBACK CWaveInCaptureCore::Callback(HWAVEIN hwi, UINT uMsg, DWORD_PTR dwInstance,
                                           DWORD_PTR dwParam1, DWORD_PTR) {
  // WIM_CLOSE may arrive after an orphaned core has let itself go: only
  // returned buffers touch the instance.
  if (uMsg != WIM_DATA || dwInstance == 0 || dwParam1 == 0) return;
  auto* core = reinterpret_cast<CWaveInCaptureCore*>(dwInstance);
  std::shared_ptr<CWaveInCaptureCore> last =
      core->WaveInProc(hwi, reinterpret_cast<LPWAVEHDR>(dwParam1));
  // `last` may free the core here, after its own code has returned.
}

// Opens the device, queues every usable buffer, then starts recording. A failed waveInStart is
// undone step by step; if the undoing fails too, the handle stays set, so that Retire knows the
// device is still open.
bool CWaveInCaptureCore::Start(const WAVEFORMATEX& format) {
  HWAVEIN hwi = nullptr;
  MMRESULT res = waveInOpen(&hwi, WAVE_MAPPER, &format,
                            reinterpret_cast<DWORD_PTR>(&CWaveInCaptureCore::Callback),
                            reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  if (res != MMSYSERR_NOERROR) {
    TracePrintf("CWaveInCapture::Start: waveInOpen failed (%u)\n", res);
    return false;
  }
  m_hWaveIn = hwi;
  for (LPWAVEHDR hdr : m_pHdr) {
    if (hdr == nullptr || hdr->lpData == nullptr) continue;
    if (waveInPrepareHeader(hwi, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) continue;
    // Counted before the device can hand it back.
    ++m_dwQueued;
    if (waveInAddBuffer(hwi, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
      --m_dwQueued;
      waveInUnprepareHeader(hwi, hdr, sizeof(WAVEHDR));
    }
  }
  m_bStopping = false;
  // Set before recording starts: a device may return the first buffer at once.
  m_bRunning = true;
  res = waveInStart(hwi);
  if (res == MMSYSERR_NOERROR) return true;

  TracePrintf("CWaveInCapture::Start: waveInStart failed (%u)\n", res);
  // Cleared before the reset, so that the callback counts the returned buffers out instead of
  // queueing them again.
  m_bRunning = false;
  // The queued buffers come back through the callback, which counts them.
  if (waveInReset(hwi) != MMSYSERR_NOERROR) {
    TracePrintf("CWaveInCapture::Start: waveInReset failed; the device stays open\n");
    return false;
  }
  for (LPWAVEHDR hdr : m_pHdr) {
    if (hdr != nullptr) waveInUnprepareHeader(hwi, hdr, sizeof(WAVEHDR));
  }
  if (waveInClose(hwi) != MMSYSERR_NOERROR) {
    TracePrintf("CWaveInCapture::Start: waveInClose failed; the device stays open\n");
    return false;
  }
  // Cleared only after a successful close: Start may then be tried again, and Retire finds nothing
  // to do.
  m_hWaveIn = nullptr;
  return false;
}

// Does nothing when the device was never started or has already stopped. After a failed reset
// m_bRunning is still true, so a second call, such as the destructor's, tries again.
void CWaveInCaptureCore::Stop() {
  if (m_hWaveIn == nullptr || !m_bRunning) return;
  HWAVEIN hwi = m_hWaveIn;
  SetEvent(m_hStopEvent);
  for (LPWAVEHDR hdr : m_pHdr) {
    if (hdr != nullptr) waveInUnprepareHeader(hwi, hdr, sizeof(WAVEHDR));
  }
  // From here on the callback signals m_hBufferBackEvent and counts the buffer out, without
  // encoding or requeueing it.
  m_bStopping = true;
  // A time-out is only traced; the reset and the close follow either way.
  if (WaitForSingleObject(m_hBufferBackEvent, m_dwStopWaitMs) != WAIT_OBJECT_0) {
    TracePrintf("CWaveInCapture::Stop: no buffer came back within %u ms\n", m_dwStopWaitMs);
  }
  // Always reset before the close: the device gives back what it holds.
  MMRESULT res = waveInReset(hwi);
  if (res != MMSYSERR_NOERROR) {
    TracePrintf("CWaveInCapture::Stop: waveInReset failed (%u); the device stays open\n", res);
    return;
  }
  m_bRunning = false;
  res = waveInClose(hwi);
  if (res == WAVERR_STILLPLAYING) {
    // A buffer that the callback was handing back while the reset ran.
    waveInReset(hwi);
    res = waveInClose(hwi);
  }
  if (res != MMSYSERR_NOERROR) {
    TracePrintf("CWaveInCapture::Stop: waveInClose failed (%u); the device stays open\n", res);
    return;
  }
  m_bClosed = true;
}

// Called after Stop by the owner's destructor. The lock makes it agree with CountReturned on who
// closes: with one buffer still out, Retire only sets m_keepAlive and that buffer's return does
// the close; with none out and the device open, Retire claims the close itself.
void CWaveInCaptureCore::Retire() {
  bool claim;
  DWORD queued;
  {
    std::lock_guard<std::mutex> guard(m_orphanLock);
    queued = m_dwQueued.load();
    if (m_hWaveIn == nullptr || (m_bClosed && queued == 0)) return;  // nothing is held
    m_keepAlive = shared_from_this();
    claim = !m_bClosed && queued == 0 && !m_bCloseClaimed;
    if (claim) m_bCloseClaimed = true;
  }
  TracePrintf(
      "CWaveInCapture: the device still holds %u buffers; they stay allocated until it "
      "returns them\n",
      queued);
  if (claim) {
    // Dropping this reference does not free the core under the running method, since the owner's
    // m_core still holds one.
    std::shared_ptr<CWaveInCaptureCore> last = CloseOrphan(m_hWaveIn);
  }
}

// Run by the side that claimed the close. It hands the self-reference to the caller instead of
// clearing it here, because freeing the core inside this method would destroy m_orphanLock while
// it is locked. After a failed close m_keepAlive stays set and, the claim being spent, the core
// stays allocated.
std::shared_ptr<CWaveInCaptureCore> CWaveInCaptureCore::CloseOrphan(HWAVEIN hwi) {
  if (!m_bClosed && waveInClose(hwi) != MMSYSERR_NOERROR) {
    TracePrintf("CWaveInCapture: waveInClose failed; the capture stays allocated\n");
    return nullptr;
  }
  TracePrintf("CWaveInCapture: the device let go; the capture is freed\n");
  std::lock_guard<std::mutex> guard(m_orphanLock);
  return std::move(m_keepAlive);
}

// Counts one buffer out. The count and m_keepAlive are looked at under one lock, so the last
// return and Retire cannot both miss the close. Before Retire has run m_keepAlive is empty, and
// reaching 0 has no further effect.
std::shared_ptr<CWaveInCaptureCore> CWaveInCaptureCore::CountReturned(HWAVEIN hwi) {
  bool claim;
  {
    std::lock_guard<std::mutex> guard(m_orphanLock);
    DWORD left = --m_dwQueued;
    claim = left == 0 && m_keepAlive && !m_bCloseClaimed;
    if (claim) m_bCloseClaimed = true;
  }
  if (!claim) return nullptr;
  return CloseOrphan(hwi);
}

// Runs for each returned buffer and either queues it again, returning null, or counts it out for
// good.
std::shared_ptr<CWaveInCaptureCore> CWaveInCaptureCore::WaveInProc(HWAVEIN hwi, LPWAVEHDR hdr) {
  if (m_bStopping) {
    SetEvent(m_hBufferBackEvent);
    return CountReturned(hwi);
  }
  if (waveInUnprepareHeader(hwi, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return nullptr;
  if (m_bRunning) {
    // The recorded length is capped at the buffer's size. A full buffer of 2000 bytes is 1000
    // samples.
    DWORD bytes = std::min(hdr->dwBytesRecorded, hdr->dwBufferLength);
    // The result is ignored on purpose: when the ring is full this recording is lost, but the
    // buffer still goes back to the device.
    PutRecording(reinterpret_cast<const SHORT*>(hdr->lpData), bytes / 2);
    if (waveInPrepareHeader(hwi, hdr, sizeof(WAVEHDR)) == MMSYSERR_NOERROR &&
        waveInAddBuffer(hwi, hdr, sizeof(WAVEHDR)) == MMSYSERR_NOERROR) {
      return nullptr;
    }
  }
  // Reached when recording is off or the device refused the buffer, which then leaves the queue
  // for good.
  return CountReturned(hwi);
}

// The stop event comes first in the array, so it wins when a slot is free as well. The wait runs
// inside the device's callback, hence the short limit.
int CWaveInCaptureCore::AcquireFreeSlot() {
  if (m_pRing == nullptr) return 0;
  HANDLE handles[2] = {m_hStopEvent, m_pRing->hFreeSlotSem};
  DWORD res = WaitForMultipleObjects(2, handles, FALSE, 10);
  if (res == WAIT_OBJECT_0) {
    m_bStopping = true;
    return 1;
  }
  return res == WAIT_OBJECT_0 + 1 ? 2 : 0;
}

// Call only after AcquireFreeSlot returned 2. The index moves on, 4 wrapping to 0, before the
// semaphore tells the reader about the chunk.
int CWaveInCaptureCore::CommitSlot() {
  if (m_pRing == nullptr || m_pRing->hFilledSlotSem == nullptr) return 0;
  m_pRing->dwWriteIndex = (m_pRing->dwWriteIndex + 1) % kAudioOutSlots;
  ReleaseSemaphore(m_pRing->hFilledSlotSem, 1, nullptr);
  return 1;
}

bool CWaveInCaptureCore::PutRecording(const SHORT* samples, DWORD count) {
  if (AcquireFreeSlot() != 2) return false;
  DWORD slot = m_pRing->dwWriteIndex;
  int32_t encoded = 0;
  // u-law takes one byte per sample, so the slot's size in bytes is also the largest sample count.
  count = std::min(count, kWaveInBufferBytes);
  if (m_pRing->pbChunkBuff[slot] != nullptr) {
    UlawEncode(samples, static_cast<int32_t>(count), m_pRing->pbChunkBuff[slot], &encoded);
  }
  // A slot without a buffer is still committed, with length 0, which keeps the indexes and the
  // semaphores in step.
  m_pRing->dwChunkLen[slot] = static_cast<DWORD>(encoded);
  CommitSlot();
  return true;
}

// A stop takes precedence over waiting chunks, so those left in the ring are not delivered after
// it.
int CWaveInCaptureCore::WaitFilledSlot() {
  if (m_pRing == nullptr) return 0;
  HANDLE handles[2] = {m_hStopEvent, m_pRing->hFilledSlotSem};
  DWORD res = WaitForMultipleObjects(2, handles, FALSE, 0);
  if (res == WAIT_OBJECT_0) return 1;
  return res == WAIT_OBJECT_0 + 1 ? 2 : 0;
}

// Call only after WaitFilledSlot returned 2, and once the chunk has been copied: the writer may
// reuse the slot as soon as the semaphore is released.
int CWaveInCaptureCore::ReleaseSlot() {
  if (m_pRing == nullptr || m_pRing->hFreeSlotSem == nullptr) return 0;
  m_pRing->dwReadIndex = (m_pRing->dwReadIndex + 1) % kAudioOutSlots;
  ReleaseSemaphore(m_pRing->hFreeSlotSem, 1, nullptr);
  return 1;
}

int CWaveInCaptureCore::TakeChunk(BYTE* frameBuff, DWORD capacity, DWORD* frameLen) {
  if (WaitFilledSlot() != 2) {
    *frameLen = 0;
    return 0;
  }
  DWORD slot = m_pRing->dwReadIndex;
  // What exceeds the capacity is lost, because the whole slot is released below: a chunk of 1000
  // bytes with a capacity of 160 delivers 160 and drops 840.
  DWORD len = std::min(m_pRing->dwChunkLen[slot], capacity);
  if (len > 0) memcpy(frameBuff, m_pRing->pbChunkBuff[slot], len);
  *frameLen = len;
  ReleaseSlot();
  return 1;
}

CWaveInCapture::CWaveInCapture(DWORD stopWaitMs)
    : m_core(std::make_shared<CWaveInCaptureCore>(stopWaitMs)) {}

// Stop comes first, so that Retire sees what the device still holds after the reset and the close.
CWaveInCapture::~CWaveInCapture() {
  m_core->Stop();
  m_core->Retire();
}

void CWaveInCapture::Stop() { m_core->Stop(); }

bool CWaveInCapture::Start(const WAVEFORMATEX* format) {
  // Stop leaves the handle set, so a capture that once ran is refused here.
  if (m_core->m_hWaveIn != nullptr || m_core->m_bRunning) return false;
  if (format != nullptr) {
    // The encoder reads the recording as 16-bit mono samples.
    if (format->wFormatTag != WAVE_FORMAT_PCM || format->nChannels != 1 ||
        format->wBitsPerSample != 16) {
      return false;
    }
    // Stored only after the check, so a refused format leaves the earlier one in place. The sample
    // rate is taken as given.
    m_wfx = *format;
  }
  return m_core->Start(m_wfx);
}

int CWaveInCapture::AcquireFreeSlot() { return m_core->AcquireFreeSlot(); }
int CWaveInCapture::CommitSlot() { return m_core->CommitSlot(); }
bool CWaveInCapture::PutRecording(const SHORT* samples, DWORD count) {
  return m_core->PutRecording(samples, count);
}
int CWaveInCapture::WaitFilledSlot() { return m_core->WaitFilledSlot(); }
int CWaveInCapture::ReleaseSlot() { return m_core->ReleaseSlot(); }
int CWaveInCapture::TakeChunk(BYTE* frameBuff, DWORD capacity, DWORD* frameLen) {
  return m_core->TakeChunk(frameBuff, capacity, frameLen);
}
// The ring belongs to the core and is null if its allocation failed; do not free it or use it
// after the capture is gone.
AudioOutDataRec* CWaveInCapture::Ring() const { return m_core->m_pRing; }
DWORD CWaveInCapture::QueuedCount() const { return m_core->m_dwQueued.load(); }
HWAVEIN CWaveInCapture::Handle() const { return m_core->m_hWaveIn; }
bool CWaveInCapture::IsRunning() const { return m_core->m_bRunning.load(); }
