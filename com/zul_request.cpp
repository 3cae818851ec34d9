// Host requests of the context. ZUL_Request sends a host's CGI request over
// a temporary session of its own; a running streaming session's own
// handling (ZUL_RequestEX1) is not built in yet and reports failure, unless
// a test has put a stand-in in its place.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "com/request_text.h"
#include "com/zul.h"
#include "com/zul_seams.h"
#include "device/ctrl_file.h"
#include "device/live_reader.h"
#include "device/media_config.h"
#include "device/media_data_rec.h"
#include "device/media_rec_holder.h"
#include "device/zul436_live_reader.h"
#include "device/zul436_request.h"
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

INT CZUL::ZUL_RequestEX1(MediaRecHolder* holder, const char* credentials, RequestProps* request,
                         BYTE* reply, DWORD* replyLength) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.requestEX1) {
    return seams.requestEX1(this, holder, credentials, request, reply, replyLength);
  }
  return 0;
}
