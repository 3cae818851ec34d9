// The streaming session class of device classes 0 and 4.
#pragma once

#include <memory>

#include "device/live_reader.h"
#include "device/rtp_ex_head.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"

// What the last RTP header parse found that the session record does not say.
struct RtpPacketFacts {
  DWORD dwFrameLength;  // the packet's bytes in the stream, its '$' header included
  DWORD dwPadding;      // plain RTP: padding at its end, not payload
  bool bDrop;           // plain RTP: a padding count that does not fit drops the packet
  bool bUnitEnd;        // the packet completes a NAL unit (the depacketiser's verdict)
};

// The rules in which the receive paths' frame assembly differs.
struct FrameAssemblyRules {
  // The interleaved path: MPEG-4 user-data fillers and the short-packet rule,
  // and codec 4 taking any packet as a frame start.
  bool bInterleavedRules;
  // Plain RTP: a sequence gap in an open frame drops it, and codecs 0, 2 and
  // 5 then wait for a key frame.
  bool bLossRule;
};

// The log number the traces print (LOG%d). The holder does not carry the
// engine's number yet, so the stream paths print 0.
inline INT StreamLogNo(const MediaRecHolder*) { return 0; }

class ZUL436LiveReader : public LiveReader {
 public:
  ZUL436LiveReader() = default;
  ~ZUL436LiveReader() override;

  // Holder, companion and the three stream tools.
  BOOL Init() override;

  // Opens the HTTP video stream (in place of the login of other classes),
  // or the event-push stream: 1 when every request made succeeded, else 0.
  // The connections taken over stay in the record.
  INT OpenVideoCgiStream(MediaRecHolder* holder) override;

  // ---- RTP over UDP and the HTTP stream (zul436_stream_forms.cpp) ----
  // One call each, on the receive thread under the list lock: 1 handled or
  // waiting for more; 0 failed (bRemoveFlag and bDisconnectFlag set); -1 the
  // socket gave nothing new, nothing done.
  INT ComposeImageFrame(MediaRecHolder* holder) override;
  INT ComposeAudioFrame(MediaRecHolder* holder) override;

  // ---- Event push and two-way audio (zul436_stream_events.cpp) ----
  // Opens the two-way audio connection (Audio.cgi transmit) into
  // hAudioOutSocket: the request's result.
  INT OpenAudioTransmit(MediaRecHolder* holder) override;
  // Sends a captured chunk, or the filler while muted: 1 sent; 0 no data or
  // a socket error; -1 nothing sent. Never flags the session.
  INT ComposeAudioOutFrame(MediaRecHolder* holder, const BYTE* data, INT length) override;
  // One message part of the event-push stream: 1 handled; 0 the session
  // ends (hVideoSocket closed; dwGoLive 1 for a start message); below 0
  // nothing to read, or a start message's negative first line.
  INT ComposeSmartMonitor(MediaRecHolder* holder, BYTE readable) override;

  // ---- Sub-channel rotation (zul436_rotation.cpp) ----
  // The due single-channel and group steps, each a SET_PARAMETER on the RTSP
  // client; the first call only starts the stopwatches. The last request's
  // result, 1 when nothing was due, 0 for a due step that sent nothing.
  INT SequenceProcess(MediaRecHolder* holder) override;

  // What the part header at the start of held bytes says.
  enum class PartHeader {
    kWait,      // no blank line yet
    kRefused,   // no blank line within 4,096 bytes, or no usable Content-Length
    kTooLarge,  // the part (header and body) exceeds the room
    kWhole,     // nPacketSize, dwContentLength and wRtpHeaderLen are set
  };
  // The one part reader of the HTTP streams: waits for the header's blank
  // line, takes its Content-Length and checks that the part fits in room.
  PartHeader ReadPartHeader(MediaRecHolder* holder, const BYTE* held, DWORD length, DWORD room);

  // The streaming family's request forms and answers (zul436_request.cpp).
  // A call with a body, or for a file download, is refused with 0. Each
  // piece waits at most its own time-out, and the exchange after the connect
  // at most the send and receive time-outs together (the upload and the
  // System.cgi download, which have no piece limit, excepted).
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

  // ---- RTP over the interleaved RTSP connection (zul436_rtsp_receive.cpp) ----
  // The receive thread calls these with the engine's list lock held.

  // Reads at most 2,000 bytes and handles at most one interleaved packet:
  // 1 handled or waiting for more; 0 failed (bRemoveFlag and bDisconnectFlag
  // set); -1 the connection gave nothing: closed without an error, or nothing
  // new on the non-blocking socket (held and carried bytes are worked on first).
  INT ComposeQTFrame(MediaRecHolder* holder) override;
  // 1 when the carried bytes alone let the next ComposeQTFrame handle a packet.
  BOOL CarriesWholePacket(MediaRecHolder* holder) override;
  // The rate report in place of RTCP: "FR:%d;DR:%dkbps;" with its NUL, behind
  // a '$' header on dwReturnChannel for interleaved sessions. 1 sent, 0 not.
  INT PostRTCP(MediaRecHolder* holder) override;
  // No caller; 1.
  INT ProcessRtspPacket(MediaRecHolder* holder);

  // The '$' header at the buffer's start, or the bytes in front of the first
  // '$' to skip (bMediaType 0xFE). *packetLength: the length field, or the
  // bytes to skip. 0 for a channel above 5 or a length of 0.
  INT ParserQTHeadOverRTSP(const BYTE* buffer, DWORD length, MediaRecHolder* holder,
                           DWORD* packetLength);
  // The RTP header of the packet at the buffer's start ('$'-framed on
  // interleaved sessions; mediaKind, 1 video or 0 audio, for datagrams).
  // Sets wRtpHeaderLen, wRtpSeq, bFrameBegin, bFrameEnd, the times and,
  // through the vendor extension, the facts it carries; m_rtpFacts tells the
  // rest. 0 when the header is not RTP version 2 or does not fit its packet,
  // the extension fails, or a vendor packet is padded.
  INT ParserRTPHeadOverRTSP(const BYTE* buffer, DWORD length, MediaRecHolder* holder,
                            BYTE mediaKind);

  // ---- Frame assembly, shared by the receive paths (zul436_frame_assembly.cpp) ----

  // One depacketised video packet: the payload of `length` bytes, counted as
  // packetLength bytes of traffic; unitEnd: the packet completes a NAL unit
  // (a parameter set collects in front of the next frame once it is whole).
  // 1, or 0 when the session fails.
  INT AssembleVideoPacket(MediaRecHolder* holder, const BYTE* payload, DWORD length,
                          DWORD packetLength, bool unitEnd, const FrameAssemblyRules& rules);
  // One audio packet's payload. 1, or 0 when the session fails.
  INT AssembleAudioPacket(MediaRecHolder* holder, const BYTE* payload, DWORD length);
  // A packet of the open frame was lost or dropped: the frame goes. lost: by
  // the loss rule, so codecs 0, 2 and 5 then wait for a key frame.
  void DropVideoFrame(MediaRecHolder* holder, bool lost);
  void DropAudioFrame(MediaRecHolder* holder);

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

  RtpExHeadRec m_rtpExHead{};   // cleared before every extension
  RtpPacketFacts m_rtpFacts{};  // of the last ParserRTPHeadOverRTSP

 private:
  // Steps of ComposeQTFrame: the read, the unit at the held bytes' start,
  // its depacketising, and the packet into its frame.
  INT ReadInterleaved(MediaRecHolder* holder, INT* count);
  INT HandleInterleavedUnit(MediaRecHolder* holder, INT count);
  // The packet at start, its RTP header parsed, through the codec's
  // depacketiser; area: the buffer whose bytes in front of start are headroom.
  INT DepacketiseHeld(MediaRecHolder* holder, BYTE* start, DWORD frame, bool* drop,
                      const BYTE* area);

  // Steps of the HTTP and UDP forms (zul436_stream_forms.cpp).
  BOOL CarriesWholePart(MediaRecHolder* holder);
  INT ReadVideoForm(MediaRecHolder* holder);
  INT HandleVideoForm(MediaRecHolder* holder);
  INT HandleAudioForm(MediaRecHolder* holder);
  // One read of a form: the carried bytes to `at` first, then at most chunk
  // less them, never past room. 1 with *count; -1 nothing new and nothing
  // carried; 0 a socket error; kDatagramDropped a datagram longer than the
  // read, traced and gone.
  static constexpr INT kDatagramDropped = 2;
  static INT ReadForm(const MediaDataRec* rec, SOCKET s, BYTE* at, DWORD room, const BYTE* carry,
                      INT* carried, INT chunk, INT* count);
  // Steps of the event-push stream (zul436_stream_events.cpp).
  INT ReadEventPush(MediaRecHolder* holder, BYTE readable);
  INT HandleEventPush(MediaRecHolder* holder);
  INT StartMessage(MediaRecHolder* holder, const char* body, DWORD length);
  INT AssembleHeldVideo(MediaRecHolder* holder, DWORD headerLength, DWORD packetLength, bool drop);
  INT AssembleHeldAudio(MediaRecHolder* holder, DWORD headerLength, DWORD packetLength, bool drop);
};
