// Session classes: one object per logged-in conversation with one device.
//
// LiveReader is the temporary login session and the upload session of
// class-2 devices; ZUL436LiveReader streams (device classes 0 and 4); the
// command-only classes ZUL413LiveReader, ZUL61xDWReader and ZUL412SLiveReader
// serve classes 1, 2 and 3. Construct, then Init; delete through the base.
#pragma once

#include <atomic>
#include <memory>

#include "device/media_config.h"
#include "device/media_rec_holder.h"
#include "platform/win_types.h"
#include "zul_com.h"

class LiveReaderBase {
 public:
  LiveReaderBase() = default;
  // Deletes the companion, then the holder (which closes the session's
  // sockets, events and library objects).
  virtual ~LiveReaderBase() = default;
  LiveReaderBase(const LiveReaderBase&) = delete;
  LiveReaderBase& operator=(const LiveReaderBase&) = delete;

  virtual BOOL Init() { return 1; }

  MediaRecHolder* GetHolder() const { return m_pMediaRecHolder.get(); }
  MediaConfig* GetMediaConfig() const { return m_pMediaConfig.get(); }

  // Declared in this order so that the companion goes first.
  std::unique_ptr<MediaRecHolder> m_pMediaRecHolder;
  std::unique_ptr<MediaConfig> m_pMediaConfig;
};

// Quit is the only message: a worker polls PeekMessage, its controller posts
// or sends 1.
constexpr UINT kMsgQuit = 1;

class LiveReader : public LiveReaderBase {
 public:
  // Wait of SendMessage for the worker's acknowledge; tests lower it.
  static DWORD s_dwSendMessageWaitMs;

  LiveReader();
  ~LiveReader() override;

  BOOL Init() override;
  // Takes over the source's records (and the carried word); the caller then
  // resets the source's holder.
  BOOL CopyFrom(LiveReader* source);

  // 1 when the buffer begins like a frame: a JPEG start of image with APP0,
  // DQT, DHT, SOF0 or COM, an MPEG start code, or a vendor frame header.
  // Below 4 bytes: 0.
  BOOL IsFrameHeader(const BYTE* buffer, DWORD length) const;

  // The CGI login.
  INT Login(MediaRecHolder* holder);

  // Stream operations of the connect path and the receive thread. A session
  // that does not stream answers 1 and does nothing.
  virtual INT OpenVideoCgiStream(MediaRecHolder* holder);
  virtual INT OpenAudioTransmit(MediaRecHolder* holder);
  virtual INT PostRTCP(MediaRecHolder* holder);
  virtual INT ComposeQTFrame(MediaRecHolder* holder);
  virtual INT ComposeImageFrame(MediaRecHolder* holder);
  virtual INT ComposeAudioFrame(MediaRecHolder* holder);
  virtual INT ComposeAudioOutFrame(MediaRecHolder* holder, const BYTE* data, INT length);
  virtual INT ComposeSmartMonitor(MediaRecHolder* holder, BYTE readable);
  virtual INT SequenceProcess(MediaRecHolder* holder);
  // 1 when bytes the session already holds let its receive slot handle a
  // packet without new ones: the receive pass then calls the slot again in
  // the same pass. 0 here, as nothing is held.
  virtual BOOL CarriesWholePacket(MediaRecHolder* holder);

  // One request and its answer on a connection of its own. An answer that
  // does not fit in replyCapacity bytes gives 0 with nothing written.
  virtual INT RequestAndRespondCmd(MediaRecHolder* holder, const char* url, DWORD urlLength,
                                   const BYTE* body, DWORD bodyLength, BYTE* reply,
                                   DWORD replyCapacity, DWORD* replyLength, WORD sendTimeoutSec,
                                   WORD recvTimeoutSec, WORD connectTimeoutSec);

  // 1 = deliver the frame, 0 = drop it to keep the requested frame rate.
  BOOL PaceFrame(MediaRecHolder* holder);
  // Frame rate and bit rate of the last second or more, which also makes the
  // interleaved rate report due (bRateReportDue); 1.
  BOOL UpdateRateStats(MediaRecHolder* holder);

  // Progress reports of uploads and upgrades.
  BOOL SetCallback(ZUL_ProgressCallback fn, UINT_PTR user);
  ZUL_ProgressCallback GetCallback() const { return m_pfnCallback; }
  BOOL CallbackEx(INT value, const char* hostText, INT_PTR zero);

  BOOL PeekMessage(UINT* msg);
  BOOL PostMessage(UINT msg, UINT_PTR wParam, LONG_PTR lParam);
  BOOL SendMessage(UINT msg, UINT_PTR wParam, LONG_PTR lParam);

  // Failure value of an upload's final report.
  INT GetReplyErrorCode(BYTE mode, MediaRecHolder* holder) const;

  DWORD m_dwListIndex;  // 1-based slot in a CLiveReaderList
  LiveReader* m_pPrev;  // links kept by the list
  LiveReader* m_pNext;
  DWORD m_dwCarried;  // carried over by CopyFrom with the records
  UINT_PTR m_dwCallbackUser;
  ZUL_ProgressCallback m_pfnCallback;
  HANDLE m_hExitEvent;     // auto-reset: quit posted
  HANDLE m_hQuitAckEvent;  // auto-reset: quit seen by the worker

 protected:
  // Gives the session its family's holder and companion (taking ownership).
  BOOL InitParts(MediaRecHolder* holder, MediaConfig* config);

 private:
  // Once the worker has seen the quit, every later poll reports it again, so
  // an inner poll cannot swallow it from the loop around it.
  std::atomic<bool> m_bQuitSeen;
};

// True when the session streams through the RTSP client.
bool IsRtspSession(const MediaRecHolder* holder);
