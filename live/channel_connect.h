// One channel connect of CDVRLive::Add: the login and the device's facts
// (dvr_live_add.cpp), then the stream choice, the opening and the write-back
// (dvr_live_open.cpp). The object lives on Add's stack; every step that
// fails leaves its code and the one failure end cleans up.
#pragma once

#include <initializer_list>
#include <memory>

#include "device/config_parse.h"
#include "device/live_reader.h"
#include "device/media_data_rec.h"
#include "platform/win_types.h"
#include "support/str_utils.h"
#include "zul_com.h"

class CDVRLive;

// Codes of a failed connect in LoginProps::bReturnError (the HTTP and RTSP
// statuses -1..-23 and -100 come from HttpStatusToError).
enum : INT {
  kConnectUnreachable = -24,       // the device HTTP client could not connect, send or read; a
                                   // multicast join failed
  kConnectRefused = -25,           // no memory, an internal refusal, a bad channel, slot taken
  kConnectNotLoginReply = -27,     // the device answered, not with a login reply
  kConnectEventPushRefused = -28,  // event push to a command-only device, or its stream failed
  kConnectDiskNeedsCleaning = -29,
  kConnectDiskBusy = -30,          // formatting or scanning
  kConnectIpv6AccessDenied = -31,  // no IPv6 interface: the adapter search was denied access
  kConnectOptionRefused = -100,    // FrameRateCtrl or audio_ch refused, the HTTP stream failed
};

constexpr DWORD kConnectTextSize = 512;      // URL and option buffers
constexpr DWORD kMachineReplySize = 4096;    // Machine.cgi
constexpr DWORD kConfigReplySize = 1048576;  // Config.cgi category=*, Capability.cgi
constexpr DWORD kType98ReplySize = 102400;   // type 98's three configuration requests
constexpr DWORD kDefaultMulticastRecvSize = 512000;
constexpr DWORD kDefaultRotateSeconds = 3;

// Picture size of a resolution code; false (nothing written) above 26.
// videoSystem 0 is NTSC, any other value PAL.
bool ResolutionPictureSize(BYTE code, BYTE videoSystem, WORD* width, WORD* height);

// The stream URL forms. Each template takes the host (bracketed when it
// holds ':') and the port, then two channels or a codec name.
enum class StreamUrl {
  kPlainSource,  // device type -1
  kClass4VideoAudio,
  kClass4Video,
  kClass4Audio,
  kChannels,  // video and audio channel
  kChannelsRecord,
  kChannel,  // one video channel
  kChannelRecord,
  kProfileVideoAudio,
  kProfileVideo,
  kCodecUlaw,  // the codec's name
  kCodecAmr,
  kCodec,
  kUlaw,
  kAmr,
  kCount
};
const char* StreamUrlTemplate(StreamUrl form);

// Writes tpl with each "%s" taken from texts and each "%d" from numbers, in
// order; false (out "") when it does not fit or the arguments run out.
bool ExpandTemplate(char* out, size_t capacity, const char* tpl,
                    std::initializer_list<const char*> texts, std::initializer_list<INT> numbers);

// Case ignored, within the field.
template <size_t N>
bool FieldHas(const char (&field)[N], const char* word) {
  return FindText(field, FieldLength(field), word, true) != nullptr;
}

class CChannelConnect {
 public:
  CChannelConnect(CDVRLive& engine, DWORD channel, LoginProps* props,
                  const CallbackBlock* callbacks);
  ~CChannelConnect();
  CChannelConnect(const CChannelConnect&) = delete;
  CChannelConnect& operator=(const CChannelConnect&) = delete;

  // 1 with the session parked, 0 after the failure end.
  INT Run();

 private:
  // ---- Login and device facts.
  bool Prepare();
  bool CopyRecord();
  bool Login();
  bool ChooseTransport();
  bool MakeSession();
  bool PrepareClass();
  bool ClassFacts();
  bool StreamingFacts();
  void MachineFacts(BYTE* reply);
  bool DeviceConfig(BYTE* reply, bool* configured);
  void CapabilityFacts(BYTE* reply);
  void ChooseProfile(const CapabilityRec& caps);
  void Type98Facts();
  void DefaultHostEntry();
  void CommonFacts();
  // One CGI request of the session into reply; the delivered length, 0 on failure.
  DWORD CgiRequest(const char* path, BYTE* reply, DWORD capacity);
  bool IsIpCamera() const;
  void PublishDeviceList(const DeviceEntryRec* host, DWORD hostCount,
                         const DeviceEntryRec* attached, DWORD attachedCount);

  // ---- Stream choice and opening.
  bool OpenStream();
  bool SplitCapable() const;
  bool OpenHttpStream();
  bool ChooseUrl();
  // The URL buffer gets the form with the session's host and port.
  bool TemplateUrl(StreamUrl form, const char* name = "", INT a = 0, INT b = 0);
  bool ChannelsUrl(bool record, bool hybrid);
  bool CodecUrl();
  bool AppendSuffix(const char* format, INT value);
  bool AppendText(const char* text);
  void CallerUrlFacts();
  void EngineLayout();
  bool JoinMulticast();
  bool OpenRtsp();
  bool BuildOption();
  bool SetOption(const char* text);
  bool FrameRateOption();
  bool AfterOpen();
  bool Talk();
  void WriteBack();
  INT Fail(INT code);

  MediaDataRec* Rec() const { return m_pRec; }
  WORD DevType() const { return m_pRec->wWebServer; }
  // The session's host as a C string.
  const char* Host();
  // A URL for a trace: user-info removed.
  const char* UrlForTrace(const char* url);

  CDVRLive& m_engine;
  const DWORD m_dwChannel;
  LoginProps* const m_pProps;
  const CallbackBlock* const m_pCallbacks;
  const unsigned m_uEngine;  // the engine's address as the traces print it

  LiveReader m_temp;  // the login session
  std::unique_ptr<char, FreeDeleter> m_pUrl;
  std::unique_ptr<char, FreeDeleter> m_pOption;
  LiveReader* m_pSession = nullptr;  // in the parking slot once made
  MediaDataRec* m_pRec = nullptr;    // the temporary session's, then the session's
  bool m_bParked = false;
  bool m_bSplit = false;
  INT m_nIpv6Scope = -1;       // the RTSP open's scope argument
  MachineCapsRec m_Machine{};  // Machine.cgi's answer, zero when none came
  char m_chHost[sizeof(MediaDataRec::chHost) + 1] = {};
  char m_chTrace[kConnectTextSize + 1] = {};
};
