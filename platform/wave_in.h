// Waveform-audio input in the form of the Windows multimedia interface,
// recorded through ALSA.
//
// One capture thread per open device fills the queued buffers in order; a
// second thread, the device's own callback thread, delivers WIM_OPEN, WIM_DATA
// and WIM_CLOSE to the callback function in that order. Unlike on Windows the
// callback may call the waveIn functions and wait. Handles index a table, so a
// closed or stale handle gives MMSYSERR_INVALHANDLE instead of touching freed
// memory.
#pragma once

#include "platform/win_types.h"

typedef UINT MMRESULT;
typedef struct HWAVEIN__* HWAVEIN;
typedef HWAVEIN* LPHWAVEIN;

// ---- Results -------------------------------------------------------------------
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u
#define WAVERR_BADFORMAT 32u
#define WAVERR_STILLPLAYING 33u
#define WAVERR_UNPREPARED 34u

// ---- Devices, open flags and messages ------------------------------------------
#define WAVE_MAPPER ((UINT)-1)
#define WAVE_FORMAT_QUERY 0x00000001u
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_FUNCTION 0x00030000u
#define CALLBACK_TYPEMASK 0x00070000u

#define WIM_OPEN 0x3BEu
#define WIM_CLOSE 0x3BFu
#define WIM_DATA 0x3C0u

#define WAVE_FORMAT_PCM 1

// ---- Header flags ----------------------------------------------------------------
#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_INQUEUE 0x00000010u

// ---- Records -----------------------------------------------------------------------
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;

typedef struct wavehdr_tag {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  struct wavehdr_tag* lpNext;
  DWORD_PTR reserved;
} WAVEHDR, *LPWAVEHDR;

// dwParam1 of WIM_DATA is the returned header.
typedef void(CALLBACK* PlatWaveInProc)(HWAVEIN hwi, UINT uMsg, DWORD_PTR dwInstance,
                                       DWORD_PTR dwParam1, DWORD_PTR dwParam2);

// ---- Functions -------------------------------------------------------------------
// Device 0 and WAVE_MAPPER are the configured device; PCM with 8 or 16 bits.
MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen);
// Fails with WAVERR_STILLPLAYING while buffers are queued. After success no
// callback of the handle runs any more.
MMRESULT waveInClose(HWAVEIN hwi);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT waveInStart(HWAVEIN hwi);
// Stops recording and returns every queued buffer (WHDR_DONE, with what was
// recorded into it) through WIM_DATA, in queue order.
MMRESULT waveInReset(HWAVEIN hwi);

// ---- Platform controls (no Windows counterpart) --------------------------------
// The ALSA capture device that device 0 opens ("default" when null or empty)
// and an optional ALSA configuration file that then stands for the whole ALSA
// configuration (null or empty: the system's). Takes effect at the next open.
void PlatWaveInSetDevice(const char* deviceName, const char* configFile);

// Fault script for tests of the callers' failure paths: while a bit is set,
// the call fails with MMSYSERR_ERROR and changes nothing.
#define PLAT_WAVEIN_FAIL_RESET 0x1u
#define PLAT_WAVEIN_FAIL_START 0x2u
void PlatWaveInSetFaults(DWORD faults);
