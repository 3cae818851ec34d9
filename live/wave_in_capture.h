// Two-way audio capture: the microphone recorded through waveform-audio
// input, each returned buffer encoded to u-law into a five-slot ring that the
// receive thread drains.
#pragma once

#include <memory>

#include "platform/kernel.h"
#include "platform/wave_in.h"

constexpr DWORD kWaveInBufferBytes = 2000;  // 1000 samples, 125 ms
constexpr DWORD kWaveInBufferCount = 5;
constexpr DWORD kAudioOutSlots = 5;
constexpr DWORD kWaveInStopWaitMs = 7000;

// The ring of encoded chunks: one writer (the wave-in callback), one reader
// (the receive thread), ordered by the two semaphores alone.
struct AudioOutDataRec {
  BYTE* pbChunkBuff[kAudioOutSlots];  // kWaveInBufferBytes each
  DWORD dwChunkLen[kAudioOutSlots];   // bytes of u-law
  BYTE baStrmFrameBuff[kWaveInBufferBytes];
  DWORD dwStrmFrameLen;   // 0 when there is no chunk
  HANDLE hFreeSlotSem;    // initial 5, maximum 5
  HANDLE hFilledSlotSem;  // initial 0, maximum 5
  DWORD dwWriteIndex;
  DWORD dwReadIndex;
};

class CWaveInBase {
 public:
  CWaveInBase();
  virtual ~CWaveInBase() = default;
  CWaveInBase(const CWaveInBase&) = delete;
  CWaveInBase& operator=(const CWaveInBase&) = delete;

 protected:
  WAVEFORMATEX m_wfx;
  DWORD m_dwBufferSize = kWaveInBufferBytes;
};

class CWaveInCaptureCore;

class CWaveInCapture : public CWaveInBase {
 public:
  // stopWaitMs: how long Stop waits for the device to give a buffer back.
  explicit CWaveInCapture(DWORD stopWaitMs = kWaveInStopWaitMs);
  // Stops; frees the headers, buffers and ring only once the device has let
  // go of them, else leaves them (and the callback's object) to the device.
  ~CWaveInCapture() override;

  // Closes the device. The handle value stays, so the object never starts again.
  virtual void Stop();
  // Opens the default input device and records. False when a handle exists,
  // when running, for a format other than 16-bit mono PCM, or when the device
  // does not open or start. Null keeps the stored format.
  virtual bool Start(const WAVEFORMATEX* format = nullptr);

  // Producer side: 2 slot taken, 1 stop seen, 0 time-out (10 ms).
  int AcquireFreeSlot();
  int CommitSlot();
  // Encodes count samples into the next free slot; false when the ring is
  // full (the recording is dropped) or a stop is seen.
  bool PutRecording(const SHORT* samples, DWORD count);

  // Consumer side: 2 chunk ready, 1 stop seen, 0 none (never blocks).
  int WaitFilledSlot();
  int ReleaseSlot();
  // The receive thread's step: takes at most one chunk, copying at most
  // capacity bytes of it into frameBuff, and stores its length (0 when
  // there was none). Returns 1 when a chunk was taken.
  int TakeChunk(BYTE* frameBuff, DWORD capacity, DWORD* frameLen);

  AudioOutDataRec* Ring() const;
  DWORD QueuedCount() const;
  HWAVEIN Handle() const;
  bool IsRunning() const;

 private:
  std::shared_ptr<CWaveInCaptureCore> m_core;
};
