// The streaming session class of device classes 0 and 4.
#pragma once

#include <memory>

#include "device/live_reader.h"
#include "device/rtp_ex_head.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"

// The log number the traces print (LOG%d). The holder does not carry the
// engine's number yet, so the stream paths print 0.
inline INT StreamLogNo(const MediaRecHolder*) { return 0; }

class ZUL436LiveReader : public LiveReader {
 public:
  ZUL436LiveReader() = default;
  ~ZUL436LiveReader() override;

  // Holder, companion and the three stream tools.
  BOOL Init() override;

  // Opens the HTTP video stream (in place of the login of other classes).
  INT OpenVideoCgiStream(MediaRecHolder* holder) override;

  // The streaming family's request forms and answers (zul436_request.cpp).
  // A call with a body, or for a file download, is refused with 0.
  INT RequestAndRespondCmd(MediaRecHolder* holder, const char* url, DWORD urlLength,
                           const BYTE* body, DWORD bodyLength, BYTE* reply, DWORD replyCapacity,
                           DWORD* replyLength, WORD sendTimeoutSec, WORD recvTimeoutSec,
                           WORD connectTimeoutSec) override;
  // A file download ("/osg/", "backup_log.dat", or any url with the "/osg/"
  // form flag) into targetFile, created or cut to the new body; *bodyLength
  // is the body's length. A url of another kind is refused with 0.
  INT RequestAndDownload(MediaRecHolder* holder, const char* url, const char* targetFile,
                         DWORD* bodyLength, WORD sendTimeoutSec, WORD recvTimeoutSec,
                         WORD connectTimeoutSec);
  // Content-Length of one part of a streamed answer, the part's header held
  // in [text, text + length): sets dwContentLength, wRtpHeaderLen and
  // nPacketSize and gives 1; 0 without a complete header or a usable length,
  // or for a part larger than the frame area.
  INT GetContentLength(const char* text, DWORD length, MediaRecHolder* holder);

  // ---- The vendor RTP header extension (zul436_rtp_ext.cpp) ----

  // Walks the extension data into rec (cleared by the caller). 1, or 0 for a
  // picture size beyond 4,000 x 2,592.
  INT ParserRTPExHeadOverRTSP(const BYTE* data, DWORD length, RtpExHeadRec* rec,
                              MediaRecHolder* holder);
  // Carries the record into the session record, event texts into masks. 1.
  INT ApplyRTPExEventFlags(const RtpExHeadRec* rec, MediaDataRec* session);

  std::unique_ptr<H264Tool> m_pH264Tool;
  std::unique_ptr<H265Tool> m_pH265Tool;
  std::unique_ptr<H265RTP> m_pH265RTP;

  RtpExHeadRec m_rtpExHead{};  // cleared before every extension
};
