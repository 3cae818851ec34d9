// Host requests of the context. ZUL_Request sends a host's CGI request over
// a temporary session of its own; ZUL_RequestEX1 serves the requests a
// running streaming session handles itself: split-screen keys become the
// stream's channel lists.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>

#include "com/request_text.h"
#include "com/zul.h"
#include "com/zul_seams.h"
#include "device/ctrl_file.h"
#include "device/dev_types.h"
#include "device/live_reader.h"
#include "device/media_config.h"
#include "device/media_data_rec.h"
#include "device/media_rec_holder.h"
#include "device/zul436_live_reader.h"
#include "device/zul436_request.h"
#include "live/dvr_live.h"
#include "live/stream/sub_channel_layout.h"
#include "siblings/rtsp.h"
#include "support/trace.h"

namespace {

constexpr char kNatPrefix[] = "NAT:";
constexpr char kHttpPrefix[] = "http://";
constexpr size_t kCredentialChars = 31;  // the record's 32-byte fields, NUL included

// What the request record and the credentials give every temporary session.
struct RequestTarget {
  const RequestProps* props = nullptr;
  char user[kCredentialChars + 1] = {};
  char password[kCredentialChars + 1] = {};
  char host[kZulUrlHostChars + 1] = {};
  INT port = 80;
  bool nat = false;

  ~RequestTarget() { memset(password, 0, sizeof password); }
};

void NoReply(DWORD* replyLength) {
  if (replyLength != nullptr) *replyLength = 0;
}

// "user:password": the user name before the first ':', the password after it
// up to a line end. A text without ':' is the user name alone; one that
// begins with ':' gives neither. false for a part longer than its field.
bool SplitCredentials(const char* text, RequestTarget* t) {
  if (text == nullptr) return true;
  const char* colon = strchr(text, ':');
  if (colon == text) return true;
  const size_t userLength = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  if (userLength > kCredentialChars) return false;
  memcpy(t->user, text, userLength);
  t->user[userLength] = '\0';
  if (colon == nullptr) return true;
  const char* pass = colon + 1;
  const size_t passLength = strcspn(pass, "\r\n");
  if (passLength > kCredentialChars) return false;
  memcpy(t->password, pass, passLength);
  t->password[passLength] = '\0';
  return true;
}

// Steps shared by the login and the request session: proxy, receive
// time-out, credentials, address and the NAT flag.
void FillRecord(MediaDataRec* rec, BYTE channel, const RequestTarget& t) {
  if (t.props->proxy.bEnable != 0) {
    rec->proxy = t.props->proxy;
  } else {
    memset(&rec->proxy, 0, sizeof rec->proxy);
  }
  rec->bRecvTimeout = t.props->bRecvTimeout;
  memcpy(rec->chUsername, t.user, sizeof t.user);
  memcpy(rec->chPassword, t.password, sizeof t.password);
  static_assert(sizeof rec->chUsername == sizeof t.user, "user field");
  static_assert(sizeof rec->chPassword == sizeof t.password, "password field");
  static_assert(sizeof rec->chHost > kZulUrlHostChars, "host field");
  memset(rec->chHost, 0, sizeof rec->chHost);
  memcpy(rec->chHost, t.host, strlen(t.host));
  rec->dwWebPort = static_cast<DWORD>(t.port);
  rec->nIsNATConn = t.nat ? 1 : 0;
  rec->dwChannel = channel;
}

MediaDataRec* RecordOf(LiveReader* session) {
  MediaRecHolder* holder = session->GetHolder();
  return holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
}

// The path the request sends: after "http://" and the host.
const char* SentPath(const char* url) {
  const char* p = url + sizeof kHttpPrefix - 1;
  return p + strcspn(p, "/");
}

// A download by the host's rule ("/osg/" or "backup_log.dat" anywhere, or
// the "/osg/" form flag) that the request path would make as one too;
// anything else taken for a download is refused, so no ordinary reply ever
// lands in a file the host named for something else.
enum class Transfer { kReply, kDownload, kMismatch };
Transfer TransferOf(const char* url, BYTE bOsgRequest) {
  const bool hostDownload = strstr(url, "/osg/") != nullptr ||
                            strstr(url, "backup_log.dat") != nullptr || bOsgRequest != 0;
  const BYTE kind = GetRequestKind(SentPath(url), bOsgRequest);
  const bool pathDownload = kind == kReqOsg || kind == kReqBackupLog;
  if (hostDownload != pathDownload) return Transfer::kMismatch;
  return pathDownload ? Transfer::kDownload : Transfer::kReply;
}

// The login a "NetworkBk.cgi" request needs before it; 1 when it succeeded.
INT PreLogin(BYTE channel, const RequestTarget& t) {
  std::unique_ptr<LiveReader> session(new (std::nothrow) LiveReader());
  MediaDataRec* rec = nullptr;
  if (!session || session->Init() != 1 || (rec = RecordOf(session.get())) == nullptr) return 0;
  FillRecord(rec, channel, t);
  const INT result = session->Login(session->GetHolder());
  memset(rec->chPassword, 0, sizeof rec->chPassword);
  return result;
}

}  // namespace

INT CZUL::ZUL_Request(BYTE channel, const char* credentials, RequestProps* request, BYTE* reply,
                      DWORD* replyLength) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.request) return seams.request(this, channel, credentials, request, reply, replyLength);
  if (request == nullptr || request->pchParam1 == nullptr) {
    NoReply(replyLength);
    return 0;
  }

  RequestTarget target;
  target.props = request;
  const char* text = request->pchParam1;
  // Only a text that begins with "NAT:" is one; "NAT:" in a query is a value.
  target.nat = strncmp(text, kNatPrefix, sizeof kNatPrefix - 1) == 0;
  std::string url;
  try {
    url = target.nat ? std::string(kHttpPrefix) + (text + sizeof kNatPrefix - 1) : text;
  } catch (const std::bad_alloc&) {
    NoReply(replyLength);
    return 0;
  }

  const int parsed = ZulParseUrlHostPort(url.c_str(), target.host, &target.port);
  if (parsed == 0 || (parsed == 2 && (target.port < 1 || target.port > 65535))) {
    TracePrintf("???#%d ZUL CH%d: ZUL_Request, no host or port in %s. \n", __LINE__, channel,
                ZulRequestTraceText(url.c_str()).c_str());
    NoReply(replyLength);
    return 0;
  }
  if (!SplitCredentials(credentials, &target)) {
    TracePrintf("???#%d ZUL CH%d: ZUL_Request, user name or password too long. \n", __LINE__,
                channel);
    NoReply(replyLength);
    return 0;
  }
  TracePrintf("#%d ZUL CH%d: ZUL_Request, user=%s. \n", __LINE__, channel, target.user);

  const Transfer transfer = TransferOf(url.c_str(), request->bOsgRequest);
  const char* targetFile = reinterpret_cast<const char*>(reply);
  if (transfer == Transfer::kMismatch ||
      (transfer == Transfer::kDownload && (targetFile == nullptr || targetFile[0] == '\0'))) {
    TracePrintf("???#%d ZUL CH%d: ZUL_Request, %s is no download the device would send. \n",
                __LINE__, channel, ZulRequestTraceText(url.c_str()).c_str());
    NoReply(replyLength);
    return 0;
  }

  if (url.find("NetworkBk.cgi") != std::string::npos && PreLogin(channel, target) != 1) {
    TracePrintf("??#%d CZUL::ZUL_Request: error.\n", __LINE__);
    NoReply(replyLength);
    return 0;
  }

  std::unique_ptr<ZUL436LiveReader> session(new (std::nothrow) ZUL436LiveReader());
  MediaDataRec* rec = nullptr;
  ZUL436MediaConfig* config = nullptr;
  if (!session || session->Init() != 1 || (rec = RecordOf(session.get())) == nullptr ||
      (config = dynamic_cast<ZUL436MediaConfig*>(session->GetMediaConfig())) == nullptr) {
    NoReply(replyLength);
    return 0;
  }
  FillRecord(rec, channel, target);
  rec->bOsgRequest = request->bOsgRequest;

  INT result = 0;
  if (transfer == Transfer::kDownload) {
    result = config->RequestDownload(session->GetHolder(), url.c_str(), targetFile, replyLength);
  } else {
    result = config->Request(session->GetHolder(), 0, url.c_str(), reply, replyLength);
  }
  // Only a login learns the type here: the older families' pan-tilt settings.
  if (result >= 1 && rec->wWebServer >= 1 && rec->wWebServer <= 9 && m_pCtrlFile != nullptr) {
    result = m_pCtrlFile->CachePtzSettings(channel, url.c_str(), static_cast<DWORD>(url.size()));
  }
  memset(rec->chPassword, 0, sizeof rec->chPassword);
  return result;
}

namespace {

// "0\nOK\n" with its NUL, only into a buffer that holds it; where nothing
// is written the length becomes 0.
void ReplyOk(BYTE* reply, DWORD* replyLength) {
  static const char kOk[] = "0\nOK\n";
  if (reply != nullptr && replyLength != nullptr && *replyLength >= sizeof kOk) {
    memcpy(reply, kOk, sizeof kOk);
    *replyLength = sizeof kOk - 1;
    return;
  }
  NoReply(replyLength);
}

bool TypeIn(WORD type, std::initializer_list<WORD> types) {
  for (WORD t : types) {
    if (t == type) return true;
  }
  return false;
}

// A split-screen key the session turns into its own RTSP texts.
bool TakesKeys(const MediaDataRec& rec, const RequestProps& props) {
  const WORD type = rec.wWebServer;
  const BYTE flags = rec.bShortNameFlags;
  if (GetDeviceClass(type) == 4) return true;
  if ((TypeIn(type, {48, 49, 55, 56, 66, 68, 75, 76, 80, 81}) || rec.bCallerUrl != 0) &&
      props.bWriteFlag != 0) {
    return true;
  }
  if (type == 98) return true;
  return type > 82 && (flags & 0x13) != 0 && ((flags & 0x0C) == 0 || props.bWriteFlag != 0);
}

// A session whose device switches to one camera for an image setting.
bool TakesImageChannel(const MediaDataRec& rec) {
  const WORD type = rec.wWebServer;
  return TypeIn(type, {45, 48, 49, 55, 56, 61, 66, 68, 70, 75, 76, 78, 80, 81, 88, 93, 96}) ||
         rec.bCallerUrl != 0 || (type > 82 && (rec.bShortNameFlags & 0x13) != 0);
}

// A decimal as "%d" reads it (blanks, a sign, digits) into *value; false
// for no digits or a value outside INT. *end: past the digits.
bool ScanDecimal(const char* p, INT* value, const char** end = nullptr) {
  char* stop = nullptr;
  errno = 0;
  const long long v = strtoll(p, &stop, 10);
  if (stop == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<INT>(v);
  if (end != nullptr) *end = stop;
  return true;
}

// "http://host:port" followed by exactly `rest` and a decimal: host, port
// (1..65535) and the value.
bool ScanAddressAndValue(const char* text, const char* rest, char (&host)[kZulUrlHostChars + 1],
                         INT* port, INT* value) {
  if (ZulParseUrlHostPort(text, host, port) != 2 || *port < 1 || *port > 65535) return false;
  const char* p = text + sizeof kHttpPrefix - 1 + strlen(host) + 1;
  while (*p == ' ' || *p == '+' || *p == '-' || (*p >= '0' && *p <= '9')) ++p;
  const size_t n = strlen(rest);
  return strncmp(p, rest, n) == 0 && ScanDecimal(p + n, value);
}

void SetAddress(MediaDataRec* rec, const char (&host)[kZulUrlHostChars + 1], INT port, bool nat) {
  memset(rec->chHost, 0, sizeof rec->chHost);
  memcpy(rec->chHost, host, strlen(host));
  rec->dwWebPort = static_cast<DWORD>(port);
  rec->nIsNATConn = nat ? 1 : 0;
}

DvrChannelRow* EngineRow(CDVRLive* engine, DWORD channel) {
  if (engine == nullptr || channel < 1 || channel > kDvrChannelCount) return nullptr;
  return &engine->m_Channel[channel - 1];
}

// ---- Split-screen keys

constexpr INT kTextSize = kZulUrlHostChars + 512;

// Conditions of a layout step: on the device (G sizes stand for their type
// lists or counts) or on the count of video sources.
enum StepCond : BYTE {
  kAny,
  kRestrictedDevice,
  kG16,
  kG8,
  kG4,
  kCount6,
  kCount8,
  kCount9,
  kCount12,
  kCount16,
  kCountBelow36,
  kCount36Up,
  kCountBelow37,
  kCount37Up,
};
// What a step leads to besides a layout code.
constexpr INT kNoText = -1;
constexpr INT kChannel1 = -2;
constexpr INT kQuadNoBlank = -3;  // "video_ch:1 2 3 4", layout 1
constexpr INT kFromAny = -1;

// Which list of the new code a step sends: the connect's, the one of the
// device's size (a six-channel recorder's layout 2 is 3-6), or 1-8 for the
// eight-channel default of layout 18 whatever the count says.
enum StepList : BYTE { kConnectList, kSizeList, kEightList };

// One transition: for this key (or 36chmode value) under the condition, from
// the current layout code, to a new code (its list from the layout table)
// or one of the outcomes above. The first matching step wins.
struct LayoutStep {
  INT nAction;  // key code, or the 36chmode value
  StepCond cond;
  INT nFrom;
  INT nTo;
  StepList list = kConnectList;
};

// 0x7F and 0x7E serve the 36chmode values -35 and -26 too.
constexpr LayoutStep kLayoutSteps[] = {
    // quad
    {0x1A, kRestrictedDevice, kFromAny, kChannel1},
    {0x1A, kG16, 1, 2},
    {0x1A, kG16, 2, 3},
    {0x1A, kG16, 3, 5},
    {0x1A, kG16, kFromAny, kQuadNoBlank},
    {0x1A, kCount9, 1, 2},
    {0x1A, kCount9, 2, 4, kSizeList},
    {0x1A, kCount9, kFromAny, kQuadNoBlank},
    {0x1A, kG8, 1, 2},
    {0x1A, kG8, kFromAny, 1},
    {0x1A, kG4, 1, kNoText},
    {0x1A, kG4, kFromAny, 1},
    {0x1A, kCount6, 1, 2, kSizeList},
    {0x1A, kCount6, kFromAny, 1},
    {0x1A, kCount12, 1, 2},
    {0x1A, kCount12, 2, 3},
    {0x1A, kCount12, kFromAny, 1},
    {-1, kAny, 1, 2},
    {-1, kAny, 2, 3},
    {-1, kAny, 3, 5},
    {-1, kAny, 5, 6},
    {-1, kAny, 6, 7},
    {-1, kAny, 7, 8},
    {-1, kAny, 8, 9},
    {-1, kAny, 9, 10},
    {-1, kCount37Up, 10, 39},
    {-1, kAny, 39, 40},
    {-1, kAny, 40, 41},
    {-1, kAny, 41, 42},
    {-1, kAny, 42, 43},
    {-1, kAny, 43, 44},
    {-1, kAny, 44, 45},
    {-1, kAny, kFromAny, 1},
    // six
    {0x7C, kRestrictedDevice, kFromAny, kChannel1},
    {0x7C, kCount6, 11, kNoText},
    {0x7C, kCount6, kFromAny, 11},
    {0x7C, kCount8, 11, 12, kSizeList},
    {0x7C, kCount8, kFromAny, 11},
    {0x7C, kCount9, 11, 13},
    {0x7C, kCount9, kFromAny, 11},
    {0x7C, kCount12, 11, 12},
    {0x7C, kCount12, kFromAny, 11},
    {0x7C, kCount16, 11, 12},
    {0x7C, kCount16, 12, 14, kSizeList},
    {0x7C, kCount16, kFromAny, 11},
    {-11, kAny, 11, 12},
    {-11, kAny, 12, 14},
    {-11, kAny, 14, 15},
    {-11, kAny, 15, 16},
    {-11, kAny, 16, 17},
    {-11, kAny, kFromAny, 11},
    // eight
    {0x7F, kRestrictedDevice, kFromAny, kChannel1},
    {0x7F, kCount16, 35, 36},
    {0x7F, kCount9, 35, 37},
    {0x7F, kCountBelow36, 35, kNoText},
    {0x7F, kCountBelow36, kFromAny, 35},
    {0x7F, kAny, 35, 36},
    {0x7F, kAny, 36, 46},
    {0x7F, kAny, 46, 47},
    {0x7F, kCount37Up, 47, 48},
    {0x7F, kAny, 47, 49},
    {0x7F, kAny, 48, 50},
    {0x7F, kAny, 50, 51},
    {0x7F, kAny, 51, 52},
    {0x7F, kAny, kFromAny, 35},
    // nine
    {0x19, kRestrictedDevice, kFromAny, kChannel1},
    {0x19, kG16, 18, 20},
    {0x19, kG16, kFromAny, 18},
    {0x19, kG8, kFromAny, 18, kEightList},
    {0x19, kCount9, kFromAny, 18},
    {-18, kAny, 18, 19},
    {-18, kAny, 19, 21},
    {-18, kAny, 21, 22},
    {-18, kCount37Up, 22, 53},
    {-18, kAny, 53, 54},
    {-18, kAny, 54, 55},
    {-18, kAny, 55, 56},
    {-18, kAny, kFromAny, 18},
    // twelve
    {0x7D, kRestrictedDevice, kFromAny, kChannel1},
    {0x7D, kAny, 23, 24, kSizeList},
    {0x7D, kAny, kFromAny, 23},
    {-23, kAny, 23, 24},
    {-23, kAny, 24, 25},
    {-23, kAny, kFromAny, 23},
    // thirteen
    {0x7E, kRestrictedDevice, kFromAny, kChannel1},
    {0x7E, kAny, 26, 27, kSizeList},
    {0x7E, kAny, kFromAny, 26},
    // sixteen
    {0x10, kRestrictedDevice, kFromAny, kChannel1},
    {0x10, kAny, kFromAny, 28},
    {-28, kAny, 28, 29},
    {-28, kCount37Up, 29, 57},
    {-28, kAny, 29, 30},
    {-28, kAny, 57, 58},
    {-28, kAny, kFromAny, 28},
    // twenty-five, thirty-six, sixty-four
    {-32, kAny, 32, 33},
    {-32, kAny, kFromAny, 32},
    {-34, kCount37Up, 34, 59},
    {-34, kAny, kFromAny, 34},
    {-38, kAny, kFromAny, 38},
};

bool InG16(const MediaDataRec& rec) {
  return TypeIn(rec.wWebServer, {39, 47, 49, 52, 55, 66, 75, 80}) || rec.nImageSupportCH == 16;
}
bool InG8(const MediaDataRec& rec) {
  return TypeIn(rec.wWebServer, {40, 46, 48, 53, 56, 68, 76, 81}) || rec.nImageSupportCH == 8;
}
bool InG4(const MediaDataRec& rec) {
  return TypeIn(rec.wWebServer, {45, 61, 70, 78, 88, 93, 96}) || rec.nImageSupportCH == 4;
}

// The group size of the next and previous keys; 0 for none.
INT GroupSize(const MediaDataRec& rec, bool previous) {
  const INT count = rec.nImageSupportCH;
  if (InG16(rec)) return 16;
  if (count == 12) return 12;
  if (count == 9) return 9;
  if (InG8(rec)) return 8;
  if (count == 6 || (previous && rec.wWebServer == 98)) return 6;
  if (InG4(rec)) return 4;
  return 0;
}

bool RestrictedType(const MediaDataRec& rec) {
  return rec.wWebServer >= 99 && (rec.bShortNameFlags & kShortNameMultistream) == 0;
}
bool RestrictedDevice(const MediaDataRec& rec) {
  return RestrictedType(rec) && rec.bCallerUrl == 0;
}

bool Holds(StepCond cond, const MediaDataRec& rec) {
  const INT count = rec.nImageSupportCH;
  switch (cond) {
    case kAny:
      return true;
    case kRestrictedDevice:
      return RestrictedDevice(rec);
    case kG16:
      return InG16(rec);
    case kG8:
      return InG8(rec);
    case kG4:
      return InG4(rec);
    case kCount6:
      return count == 6;
    case kCount8:
      return count == 8;
    case kCount9:
      return count == 9;
    case kCount12:
      return count == 12;
    case kCount16:
      return count == 16;
    case kCountBelow36:
      return count < 36;
    case kCount36Up:
      return count >= 36;
    case kCountBelow37:
      return count < 37;
    case kCount37Up:
      return count >= 37;
  }
  return false;
}

// The step for action at the current code; null when the action has none
// (no text).
const LayoutStep* FindStep(INT action, const MediaDataRec& rec) {
  if (action == -35) action = 0x7F;
  if (action == -26) action = 0x7E;
  for (const LayoutStep& step : kLayoutSteps) {
    if (step.nAction != action || !Holds(step.cond, rec)) continue;
    if (step.nFrom == kFromAny || step.nFrom == rec.nDevcmdCutMode) return &step;
  }
  return nullptr;
}

bool IsLayoutAction(INT action) {
  for (const LayoutStep& step : kLayoutSteps) {
    if (step.nAction == action) return true;
  }
  return action == -35 || action == -26;
}

// What one key or value makes: at most one text, the new cut mode and, for
// a single channel, its number.
struct KeyOutcome {
  char text[kTextSize] = "";
  INT nCutMode = 0;
  INT nSingle = 0;  // the channel of a single-channel text; 0 for none
  bool ok = true;   // false: a text did not fit
};

bool VideoSourceLineAllowed(const MediaDataRec& rec) {
  return strcmp(rec.chOEMName, "KES355") != 0 && strcmp(rec.chOEMName, "KES351") != 0;
}

bool AppendLine(KeyOutcome* out, const char* line) {
  const size_t have = strlen(out->text);
  if (have + strlen(line) + 1 > sizeof out->text) return false;
  memcpy(out->text + have, line, strlen(line) + 1);
  return true;
}

// A channel as the single-channel keys send it: the audio form for type 98
// with the audio flag, else the video source line (when chosen and the OEM
// allows it); plain: neither.
void SingleChannel(const MediaDataRec& rec, const RequestProps& props, INT channel, bool plain,
                   KeyOutcome* out) {
  out->nCutMode = 0;
  out->nSingle = channel;
  if (!plain && rec.wWebServer == 98 && props.bAudioFlag != 0) {
    out->ok = FormatSingleAudioRequestText(rec.chHost, static_cast<INT>(rec.dwWebPort), channel,
                                           channel, out->text, sizeof out->text);
    return;
  }
  out->ok = FormatSingleRequestText(rec.chHost, static_cast<INT>(rec.dwWebPort), channel, out->text,
                                    sizeof out->text);
  if (plain || !out->ok || !VideoSourceLineAllowed(rec)) return;
  if (props.bVideoSource == 1) out->ok = AppendLine(out, "\r\nvideo_source: MOBILE");
  if (props.bVideoSource == 2) out->ok = AppendLine(out, "\r\nvideo_source: RECORD");
}

void LayoutText(const MediaDataRec& rec, INT code, StepList which, KeyOutcome* out) {
  LayoutList list{};
  bool found = false;
  switch (which) {
    case kConnectList:
      found = LayoutConnectList(code, &list);
      break;
    case kSizeList:
      found = LayoutDeviceList(code, rec.nImageSupportCH, &list);
      break;
    case kEightList:
      found = LayoutDeviceList(code, 8, &list);
      break;
  }
  if (!found) return;  // no list: no text
  out->nCutMode = code;
  out->ok = FormatLayoutRequestText(rec.chHost, static_cast<INT>(rec.dwWebPort), list, false,
                                    out->text, sizeof out->text);
}

// Channel lost video on a type-98 device; channels past the mask have video.
bool VideoLost(const MediaDataRec& rec, INT channel) {
  return channel >= 1 && channel <= 16 && (rec.wVLossMask & (1u << (channel - 1))) != 0;
}

// The next or previous channel; 0 for none (no text).
INT StepChannel(const MediaDataRec& rec, bool previous) {
  const INT g = GroupSize(rec, previous);
  INT c = static_cast<INT>(rec.dwRotateChannel);
  if (rec.nDevcmdCutMode == 0) {
    if (g != 0) c = previous ? (c - 1 < 1 ? g : c - 1) : (c + 1 > g ? 1 : c + 1);
  } else {
    c = previous ? (g != 0 ? g : c) : 1;
  }
  if (rec.wWebServer != 98) return c;
  const INT count = rec.nImageSupportCH;
  if (count < 1) return 0;
  for (INT tried = 0; tried < count; ++tried) {
    if (!VideoLost(rec, c)) return c;
    c = previous ? (c - 1 < 1 ? count : c - 1) : (c >= count ? 1 : c + 1);
  }
  return 0;
}

// Builds the outcome of a key (value 0 unless 36chmode) or a 36chmode value.
void RunKey(MediaDataRec* rec, RequestProps* props, INT key, bool isValue, INT value,
            KeyOutcome* out) {
  out->nCutMode = rec->nDevcmdCutMode;
  const INT action = isValue ? value : key;
  if (isValue && value >= 1 && value <= 64) return SingleChannel(*rec, *props, value, false, out);
  if (isValue && value == 0) return SingleChannel(*rec, *props, 1, true, out);
  if (!isValue && key >= 0x37 && key <= 0x46) {
    return SingleChannel(*rec, *props, key - 0x36, false, out);
  }
  if (IsLayoutAction(action)) {
    const LayoutStep* step = FindStep(action, *rec);
    if (step == nullptr || step->nTo == kNoText) {
      // no text
    } else if (step->nTo == kChannel1) {
      SingleChannel(*rec, *props, 1, true, out);
    } else if (step->nTo == kQuadNoBlank) {
      LayoutList list{};
      if (LayoutConnectList(1, &list)) {
        out->nCutMode = 1;
        out->ok = FormatLayoutRequestText(rec->chHost, static_cast<INT>(rec->dwWebPort), list, true,
                                          out->text, sizeof out->text);
      }
    } else {
      LayoutText(*rec, step->nTo, step->list, out);
    }
    // The quad, nine and sixteen keys carry the MOBILE line.
    if (!isValue && (key == 0x1A || key == 0x19 || key == 0x10) && props->bVideoSource == 1 &&
        VideoSourceLineAllowed(*rec) && out->ok) {
      if (out->text[0] == '\0') {
        snprintf(out->text, sizeof out->text, "http://%s:%u/OPTION:SET_PARAMETER&", rec->chHost,
                 static_cast<unsigned>(rec->dwWebPort));
        out->ok = AppendLine(out, "video_source: MOBILE");
      } else {
        out->ok = AppendLine(out, "\r\nvideo_source: MOBILE");
      }
    }
    return;
  }
  if (isValue) return;  // other values: no text
  if (key >= 0x73 && key <= 0x76) {
    if (RestrictedType(*rec)) return SingleChannel(*rec, *props, 1, true, out);
    static const INT kQuadCodes[] = {1, 2, 3, 5};
    return LayoutText(*rec, kQuadCodes[key - 0x73], kConnectList, out);
  }
  if (key >= 0x77 && key <= 0x7A) {
    if (RestrictedType(*rec)) return SingleChannel(*rec, *props, 1, true, out);
    const INT p = key - 0x76;
    INT quad = -1;  // 0..3
    switch (rec->nDevcmdCutMode) {
      case 1:
        quad = 0;
        break;
      case 2:
        quad = 1;
        break;
      case 3:
        quad = 2;
        break;
      case 5:
        quad = 3;
        break;
      case 0:
        if (rec->nSingleChannel >= 1 && rec->nSingleChannel <= 16) {
          quad = (rec->nSingleChannel - 1) / 4;
        }
        break;
      default:
        break;
    }
    if (quad < 0) return;
    return SingleChannel(*rec, *props, 4 * quad + p, true, out);
  }
  if (key == 0x16 || key == 0x17) {
    const INT c = StepChannel(*rec, key == 0x17);
    if (c < 1) return;
    return SingleChannel(*rec, *props, c, false, out);
  }
  if (key == 0x25) {
    if (rec->bSingleRotate != 0) {
      rec->bSingleRotate = 0;
      return;
    }
    rec->bSingleRotate = 1;
    rec->bVideoSource = props->bVideoSource;
    return SingleChannel(*rec, *props, 1, true, out);
  }
  if (key == 0x7B) {
    if (rec->bGroupRotate != 0) {
      rec->bGroupRotate = 0;
      return;
    }
    rec->bGroupRotate = 1;
    rec->bVideoSource = props->bVideoSource;
    return LayoutText(*rec, 1, kConnectList, out);
  }
}

bool AcceptedKey(INT key) {
  return (key >= 0x37 && key <= 0x46) || key == 0x10 || key == 0x16 || key == 0x17 || key == 0x19 ||
         key == 0x1A || key == 0x25 || (key >= 0x73 && key <= 0x7F);
}

// The engine's layout code for a session that had none, by its count.
INT EngineLayoutForCount(INT count) {
  switch (count) {
    case 4:
      return 1;
    case 6:
      return 11;
    case 8:
    case 9:
      return 18;
    case 12:
      return 23;
    case 16:
      return 28;
    case 36:
      return 34;
    case 64:
      return 38;
    default:
      return 0;
  }
}

}  // namespace

INT CZUL::SplitScreenKey(MediaDataRec* rec, CRtsp* rtsp, RequestProps* request, const char* text,
                         bool nat, BYTE* reply, DWORD* replyLength) {
  static const char kKeyPath[] = "/cgi-bin/user/Serial.cgi?action=write&device=MASTER&data=";
  static const char kValuePath[] =
      "/cgi-bin/user/Serial.cgi?action=write&device=MASTER&command=36chmode&data=";
  const bool isValue = strstr(text, "command=36chmode") != nullptr;
  char host[kZulUrlHostChars + 1] = {};
  INT port = 0;
  const int parsed = ZulParseUrlHostPort(text, host, &port);
  const bool addressOk = parsed == 2 && port >= 1 && port <= 65535;
  INT key = 0;
  INT value = 0;
  const char* p = addressOk ? text + sizeof kHttpPrefix - 1 + strlen(host) + 1 : "";
  while (*p == ' ' || *p == '+' || *p == '-' || (*p >= '0' && *p <= '9')) ++p;
  if (isValue) {
    // Nothing past the host is no value: 0.
    if (!addressOk) {
      NoReply(replyLength);
      return 0;
    }
    if (strncmp(p, kValuePath, sizeof kValuePath - 1) == 0) {
      ScanDecimal(p + sizeof kValuePath - 1, &value);
    }
  } else {
    if (!addressOk || strncmp(p, kKeyPath, sizeof kKeyPath - 1) != 0) return 2;
    const char* data = p + sizeof kKeyPath - 1;
    char* end = nullptr;
    strtoul(data, &end, 16);
    if (end == data) return 2;
    const char* second = end;
    errno = 0;
    const unsigned long code = strtoul(second, &end, 16);
    if (end == second || errno == ERANGE || !AcceptedKey(static_cast<INT>(code))) return 2;
    key = static_cast<INT>(code);
  }
  SetAddress(rec, host, port, nat);
  if (rtsp == nullptr) {
    NoReply(replyLength);
    return 0;
  }
  if (key != 0x25) rec->bSingleRotate = 0;
  if (key != 0x7B) rec->bGroupRotate = 0;

  const INT before = rec->nDevcmdCutMode;
  KeyOutcome out;
  RunKey(rec, request, key, isValue, value, &out);
  if (!out.ok) {
    TracePrintf("???#%d ZUL CH%u: ZUL_RequestEX1, text too long. \n", __LINE__, rec->dwChannel);
    NoReply(replyLength);
    return 0;
  }
  rec->nDevcmdCutMode = out.nCutMode;
  if (out.text[0] != '\0') {
    TracePrintf("#%d ZUL: ZUL_RequestEX1 SetParameter=%s. \n", __LINE__,
                ZulRequestTraceText(out.text).c_str());
    const INT result = rtsp->setparamRTSP(out.text);
    if (result != 1) {
      rec->nDevcmdCutMode = before;
      NoReply(replyLength);
      return result;
    }
    if (out.nSingle != 0) request->bChannel = static_cast<BYTE>(out.nSingle);
  }
  ReplyOk(reply, replyLength);
  const INT streamChannel = out.nSingle != 0 ? out.nSingle : (isValue ? 0 : key);
  TracePrintf("#%d ZUL: ZUL_RequestEX1 nDevcmdCutMode=%d, nStreamCh=%d. \n", __LINE__,
              rec->nDevcmdCutMode, streamChannel);
  if (out.text[0] != '\0' && rec->nDevcmdCutMode == 0 && out.nSingle >= 1 && out.nSingle <= 64) {
    rec->nSingleChannel = out.nSingle;
  }
  if (rec->nDevcmdCutMode != 0) rec->nSingleChannel = 0;
  if (DvrChannelRow* row = EngineRow(m_pDVRLive, rec->dwChannel)) {
    if (row->m_nDevcmdCutMode.Load() == 0) {
      row->m_nDevcmdCutMode = EngineLayoutForCount(rec->nImageSupportCH);
    }
  }
  return 1;
}

INT CZUL::ZUL_RequestEX1(MediaRecHolder* holder, const char* credentials, RequestProps* request,
                         BYTE* reply, DWORD* replyLength) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.requestEX1) {
    return seams.requestEX1(this, holder, credentials, request, reply, replyLength);
  }
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr || request == nullptr || request->pchParam1 == nullptr) return 2;
  const char* raw = request->pchParam1;
  const bool nat = strncmp(raw, kNatPrefix, sizeof kNatPrefix - 1) == 0;
  std::string copy;
  try {
    copy = nat ? std::string(kHttpPrefix) + (raw + sizeof kNatPrefix - 1) : raw;
  } catch (const std::bad_alloc&) {
    NoReply(replyLength);
    return 0;
  }
  const char* text = copy.c_str();
  CRtsp* rtsp = holder->m_pRtsp.get();

  if (strstr(text, "Serial.cgi?action=write&device=MASTER") != nullptr &&
      TakesKeys(*rec, *request)) {
    return SplitScreenKey(rec, rtsp, request, text, nat, reply, replyLength);
  }

  if (strstr(text, "OPTION:SET_PARAMETER") != nullptr) {
    const char* cache = strstr(text, "CacheTime=");
    if (cache != nullptr) {
      INT interval = 0;
      DvrChannelRow* row = EngineRow(m_pDVRLive, rec->dwChannel);
      if (ScanDecimal(cache + strlen("CacheTime="), &interval) && interval >= 1 && row != nullptr) {
        row->dwFrameInterval = static_cast<DWORD>(interval);
        for (CRelaxed<BYTE>& due : row->bDue) due = 1;
      }
      TracePrintf("ZUL: ZUL_RequestEX1 %s. \n", ZulRequestTraceText(text).c_str());
      NoReply(replyLength);
      return 0;
    }
    const INT result = rtsp != nullptr ? rtsp->setparamRTSP(text) : 0;
    TracePrintf("ZUL: ZUL_RequestEX1 %s, ret=%d. \n", ZulRequestTraceText(text).c_str(), result);
    if (result == 1) {
      ReplyOk(reply, replyLength);
    } else {
      NoReply(replyLength);
    }
    return result;
  }

  if (strstr(text, "Config.cgi?action=set") != nullptr && strstr(text, "DVR.Display") != nullptr) {
    MediaConfig* config =
        holder->m_pOwner != nullptr ? holder->m_pOwner->GetMediaConfig() : nullptr;
    if (config == nullptr) {
      NoReply(replyLength);
      return 0;
    }
    const INT result = config->Request(holder, 1, text, reply, replyLength);
    // A device code 2 would read as "not handled" and the request go out again.
    return result == 2 ? 1 : result;
  }

  if (strstr(text, "Image.cgi?action=set&channel=") != nullptr && TakesImageChannel(*rec)) {
    char host[kZulUrlHostChars + 1] = {};
    INT port = 0;
    INT camera = 0;
    if (!ScanAddressAndValue(text, "/cgi-bin/user/Image.cgi?action=set&channel=", host, &port,
                             &camera) ||
        camera < 1 || camera > 64) {
      return 2;
    }
    SetAddress(rec, host, port, nat);
    if (rtsp == nullptr) {
      NoReply(replyLength);
      return 0;
    }
    char single[sizeof host + 80];
    snprintf(single, sizeof single, "http://%s:%d/OPTION:SET_PARAMETER&video_ch: %d", host, port,
             camera);
    const INT result = rtsp->setparamRTSP(single);
    if (result != 1) {
      NoReply(replyLength);
      return result;
    }
    ReplyOk(reply, replyLength);
    rec->bSingleRotate = 0;
    rec->bGroupRotate = 0;
    rec->nDevcmdCutMode = 0;
    rec->nSingleChannel = camera;
    if (DvrChannelRow* row = EngineRow(m_pDVRLive, rec->dwChannel)) row->m_nDevcmdCutMode = 0;
    return result;
  }
  return 2;
}
