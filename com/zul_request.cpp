// Host requests of the context. ZUL_Request sends a host's CGI request over
// a temporary session of its own; ZUL_RequestEX1 serves the requests a
// running streaming session handles itself. Its split-screen keys are not
// built in yet: a key the session would take is refused with 0.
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

}  // namespace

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
  const int channel = static_cast<int>(rec->dwChannel);

  if (strstr(text, "Serial.cgi?action=write&device=MASTER") != nullptr &&
      TakesKeys(*rec, *request)) {
    TracePrintf("???#%d ZUL CH%d: ZUL_RequestEX1, split-screen keys not served. \n", __LINE__,
                channel);
    NoReply(replyLength);
    return 0;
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
