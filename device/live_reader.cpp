/*
 * Holds what a device session needs around its requests: setting up and handing over records,
 * recognising frame starts, pacing and measuring a stream, and stopping a worker thread. The
 * pacing and rate methods keep their counters and clocks in the holder's media record, not in the
 * session. Quitting runs over two events: the controller sets the exit event, the worker finds it
 * in PeekMessage and sets the acknowledge event that SendMessage waits for. The stream operations
 * here answer 1 without work, for derived sessions to override.
 */
#include "device/live_reader.h"

#include <new>

#include "live/stream/frame_types.h"
#include "platform/kernel.h"
#include "support/str_utils.h"
#include "support/trace.h"

DWORD LiveReader::s_dwSendMessageWaitMs = 30000;

LiveReader::LiveReader()
    : m_dwListIndex(0),
      m_pPrev(nullptr),
      m_pNext(nullptr),
      m_dwCarried(0),
      m_dwCallbackUser(0),
      m_pfnCallback(nullptr),
      m_hExitEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_hQuitAckEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_bQuitSeen(false) {}

LiveReader::~LiveReader() {
  if (m_hExitEvent) CloseHandle(m_hExitEvent);
  if (m_hQuitAckEvent) CloseHandle(m_hQuitAckEvent);
}

BOOL LiveReader::Init() {
  return InitParts(new (std::nothrow) MediaRecHolder(), new (std::nothrow) MediaConfig());
}

// Both parts are owned from the first lines on, so an early return frees them, as it does the
// spare pair of a second call. The members are filled last: a failed Allocate leaves the session
// without a holder, and Init can be tried again.
BOOL LiveReader::InitParts(MediaRecHolder* holderIn, MediaConfig* configIn) {
  std::unique_ptr<MediaRecHolder> holder(holderIn);
  std::unique_ptr<MediaConfig> config(configIn);
  if (m_pMediaRecHolder) return 1;  // initialised before
  if (!holder || !config || m_hExitEvent == nullptr || m_hQuitAckEvent == nullptr) return 0;
  if (holder->Allocate() != 1) return 0;
  config->Init();
  holder->m_pOwner = this;
  config->m_pOwner = this;
  m_pMediaRecHolder = std::move(holder);
  m_pMediaConfig = std::move(config);
  return 1;
}

BOOL LiveReader::CopyFrom(LiveReader* source) {
  if (source == nullptr || !m_pMediaRecHolder || !source->m_pMediaRecHolder) return 0;
  m_dwCarried = source->m_dwCarried;
  return m_pMediaRecHolder->CopyFrom(source->m_pMediaRecHolder.get());
}

BOOL LiveReader::IsFrameHeader(const BYTE* buffer, DWORD length) const {
  // Stream paths call this on RTP payloads of any length.
  if (buffer == nullptr || length < 4) return 0;
  const DWORD v = ReadBE32(buffer);
  switch (v) {
    case 0xFFD8FFE0:  // start of image, then APP0
    case 0xFFD8FFDB:  // DQT
    case 0xFFD8FFC4:  // DHT
    case 0xFFD8FFC0:  // SOF0
    case 0xFFD8FFFE:  // COM
    case 0x00000001:
      return 1;
    default:
      break;
  }
  // The low byte is ignored, so 00000100 up to 000001FF match, 000001B6 for one.
  if ((v & 0xFFFFFF00u) == 0x00000100u) return 1;  // MPEG start code
  // Vendor frame headers 0000E?01, 0000D?01 and 0000C?01.
  const DWORD vendor = v & 0xFFFFF0FFu;
  // The mask clears one hexadecimal digit, the ? of the pattern: 0000E501 becomes 0000E001 and
  // matches.
  return vendor == 0x0000E001u || vendor == 0x0000D001u || vendor == 0x0000C001u;
}

// Nothing to open on a session that does not stream.
INT LiveReader::OpenVideoCgiStream(MediaRecHolder*) { return 1; }
INT LiveReader::OpenAudioTransmit(MediaRecHolder*) { return 1; }
INT LiveReader::PostRTCP(MediaRecHolder*) { return 1; }
INT LiveReader::ComposeQTFrame(MediaRecHolder*) { return 1; }
INT LiveReader::ComposeImageFrame(MediaRecHolder*) { return 1; }
INT LiveReader::ComposeAudioFrame(MediaRecHolder*) { return 1; }
INT LiveReader::ComposeAudioOutFrame(MediaRecHolder*, const BYTE*, INT) { return 1; }
INT LiveReader::ComposeSmartMonitor(MediaRecHolder*, BYTE) { return 1; }
INT LiveReader::SequenceProcess(MediaRecHolder*) { return 1; }
BOOL LiveReader::CarriesWholePacket(MediaRecHolder*) { return 0; }

// Drops frames against a reference time that moves in steps of the frame interval. At 10 frames a
// second the interval is 100: with the reference at 1000, a frame stamped 1040 is dropped, one at
// 1110 passes and moves the reference to 1100, so the next is due at 1200. Key frames are not
// dropped and restart the reference at their own stamp.
BOOL LiveReader::PaceFrame(MediaRecHolder* holder) {
  MediaDataRec* rec = holder ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 1;
  // Zero would be a divisor below; 30 also skips the dropping, which applies under 28.
  if (rec->dwFrameRate == 0) rec->dwFrameRate = 30;
  const DWORD fps = rec->dwFrameRate;
  if (fps < 28) {
    const DWORD interval = 1000 / fps;
    const DWORD now = rec->dwImageCurrStamp;
    if (rec->dwPaceRefTime == 0) {
      rec->dwPaceRefTime = now;
    } else {
      rec->dwPaceLastTime = now;
      if (IsKeyFrame(rec->bStreamFormat, rec->bFrameType)) {
        rec->dwPaceRefTime = now;
      } else {
        if (now - rec->dwPaceRefTime < interval) return 0;
        // Advance by whole intervals to keep the cadence of the stream.
        rec->dwPaceRefTime += interval;
      }
    }
  }
  rec->fPaceFrameCount += 1.0f;
  if (!rec->swPace.Started()) return rec->swPace.ElapsedMs(1);
  const DWORD ms = rec->swPace.ElapsedMs(0);
  if (ms >= 1000) {
    // Scaled by the real span, which can exceed a second: 30 frames in 1200 ms give 25.
    rec->fMeasuredFrameRate = rec->fPaceFrameCount * 1000.0f / static_cast<float>(ms);
    rec->fPaceFrameCount = 0.0f;
    rec->swPace.ElapsedMs(1);
  }
  return 1;
}

BOOL LiveReader::UpdateRateStats(MediaRecHolder* holder) {
  MediaDataRec* rec = holder ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 1;
  if (!rec->swRateStats.Started()) {
    rec->swRateStats.ElapsedMs(1);
    return 1;
  }
  const DWORD ms = rec->swRateStats.ElapsedMs(0);
  if (ms >= 1000) {
    // Integer arithmetic, the division before the multiplication.
    rec->ftImgTC_FrameRate = static_cast<float>(rec->dwStatFrames * 1000u / ms);
    // 250000 bytes in 1000 ms give 2000 bits per ms, 2000000 per second and 1953 after the shift.
    rec->ftImgTC_BitRate = static_cast<float>(((rec->dwStatBytes * 8u) / ms * 1000u) >> 10);
    rec->dwStatBytes = 0;
    rec->dwStatFrames = 0;
    rec->bRateReportDue = 1;
    rec->swRateStats.ElapsedMs(1);
  }
  return 1;
}

BOOL LiveReader::SetCallback(ZUL_ProgressCallback fn, UINT_PTR user) {
  m_pfnCallback = fn;
  m_dwCallbackUser = user;
  return 1;
}

BOOL LiveReader::CallbackEx(INT value, const char* hostText, INT_PTR zero) {
  TracePrintf("#%d ZUL: CallbackEx in, lParam1=%d\n.", __LINE__, value);
  if (m_pfnCallback != nullptr) m_pfnCallback(value, hostText, zero, m_dwCallbackUser);
  return 1;
}

// The wait returns at once and consumes the auto-reset event, so the flag keeps the quit for later
// polls. Each poll that reports it sets the acknowledge again, which lets a repeated SendMessage
// be answered too.
BOOL LiveReader::PeekMessage(UINT* msg) {
  if (msg == nullptr) return 0;
  if (!m_bQuitSeen.load()) {
    const DWORD r = WaitForSingleObject(m_hExitEvent, 0);
    if (r == WAIT_TIMEOUT) return 0;
    if (r != WAIT_OBJECT_0) {
      TracePrintf("???#%d ZUL: PeekMessage, wait m_hExitEvent error. \n", __LINE__);
      return 0;
    }
    m_bQuitSeen.store(true);
  }
  *msg = kMsgQuit;
  SetEvent(m_hQuitAckEvent);
  return 1;
}

BOOL LiveReader::PostMessage(UINT msg, UINT_PTR, LONG_PTR) {
  if (msg == kMsgQuit) SetEvent(m_hExitEvent);
  return 1;
}

// The acknowledge is reset before the exit event is set: the other way round, a worker that polls
// at once could have its answer erased, and this call would wait out its time.
BOOL LiveReader::SendMessage(UINT msg, UINT_PTR, LONG_PTR) {
  if (msg != kMsgQuit) return 1;
  // An acknowledge left from an earlier send that timed out must not answer
  // this one.
  ResetEvent(m_hQuitAckEvent);
  SetEvent(m_hExitEvent);
  const DWORD r = WaitForSingleObject(m_hQuitAckEvent, s_dwSendMessageWaitMs);
  if (r == WAIT_OBJECT_0) return 1;
  if (r == WAIT_TIMEOUT) {
    TracePrintf("???#%d ZUL: SendMessage, wait m_hExitEvent timeout. \n", __LINE__);
  } else {
    TracePrintf("???#%d ZUL: SendMessage, wait m_hExitEvent error. \n", __LINE__);
  }
  return 0;
}

INT LiveReader::GetReplyErrorCode(BYTE mode, MediaRecHolder* holder) const {
  const MediaDataRec* rec = holder ? holder->m_pMediaDataRec.get() : nullptr;
  if ((mode != 2 && mode != 3) || rec == nullptr || rec->pUpgradeParams == nullptr) return 0;
  // Every failed upload reports a negative value; a download (kind 1) -2.
  return rec->pUpgradeParams->bID == 1 ? -2 : -1;
}

bool IsRtspSession(const MediaRecHolder* holder) {
  return holder != nullptr && holder->m_pMediaDataRec &&
         holder->m_pMediaDataRec->bTransportProtocol == 1;
}

// Login is in login.cpp, RequestAndRespondCmd in http_client.cpp.
