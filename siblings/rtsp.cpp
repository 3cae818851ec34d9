/*
 * Runs the client side of an RTSP session. An open walks a control connection from OPTIONS to PLAY
 * and collects what it learns in a Session, which becomes m_pSession only after PLAY is answered
 * with 200; until then the other methods find nothing to work on. Requests leave through Out(),
 * the tunnel's POST half or the control connection, while replies are read from the control
 * connection alone. Afterwards the engine polls: notifyRTSP hands out the media sockets and keeps
 * interleaved sessions alive, postRTCP does the upkeep for UDP and multicast. The first notifyRTSP
 * call also changes who may read an interleaved connection, so setparamRTSP stops waiting for
 * replies from then on.
 */
#include "siblings/rtsp.h"

#include <linux/filter.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "siblings/rtsp_auth.h"
#include "siblings/rtsp_conn.h"
#include "siblings/rtsp_message.h"
#include "siblings/rtsp_sdp.h"
#include "siblings/rtsp_text.h"
#include "siblings/rtsp_url.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

using rtsp::Connection;
using rtsp::Deadline;
using rtsp::RandomBytes;
using rtsp::RandomHex;
using rtsp::RtspMessage;

namespace {

constexpr int kDefaultOpenSec = 10;
constexpr int kNatConnectSec = 15;  // NAT sessions get the longer connect time-out
constexpr int kRtspPort = 554;
constexpr int kHttpPort = 80;
constexpr int kSetParamMs = 2000;
constexpr int kTeardownSendMs = 300;
constexpr int kCloseDrainMs = 500;
constexpr int kDefaultSessionSec = 60;
constexpr DWORD kRtcpIntervalMs = 5000;
// AwaitReply counts from 0 up to and including this, so it reads at most 17 messages before giving
// up.
constexpr int kMaxSkippedMessages = 16;
// Counts the repeats after the first try: a request goes out at most three times.
constexpr int kMaxAuthRounds = 2;
constexpr int kPortPairTries = 32;
// Limit for each track and pass, so a busy RTCP port cannot hold the receive loop in postRTCP.
constexpr int kRtcpDrainDatagrams = 16;
// The tunnel's POST announces this body length, as tunnelling clients do.
constexpr int kTunnelPostLength = 32767;
const char kUserAgent[] = "BOKRIL/1.0";
const char kCname[] = "zul-rtsp";

enum class Mode { kInterleaved, kUdp, kMulticast };

// One media stream of the session. Socket value 0 means none, which is how both stay on
// interleaved sessions; the Session destructor closes whatever was opened.
struct Track {
  bool video = false;
  std::string uri;
  // RTCP takes the next number, so tracks step by two.
  int channel = 0;  // interleaved RTP channel
  SOCKET rtp = 0;
  SOCKET rtcp = 0;
  // Where receiver reports go: the server's RTCP port, or the group's.
  sockaddr_storage rtcpDest{};
  // 0 means there is no known destination, and postRTCP then sends no reports for this track.
  int rtcpDestLen = 0;
};

void CloseSocket(SOCKET* s) {
  if (*s != 0) closesocket(*s);
  *s = 0;
}

DWORD RandomSsrc() {
  DWORD v = 0;
  RandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// A host that fills the whole array has no terminator and is refused, because openRTSP later reads
// it as a C string.
bool ProxyUsable(const _tagZUL_PROXY* proxy) {
  return proxy != nullptr && proxy->bEnable != 0 && proxy->wPort > 0 &&
         strnlen(proxy->chHost, sizeof proxy->chHost) > 0 &&
         strnlen(proxy->chHost, sizeof proxy->chHost) < sizeof proxy->chHost;
}

void SetPort(sockaddr_storage* addr, int port) {
  if (addr->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(static_cast<uint16_t>(port));
}

// The length has to match the address family, not the larger storage that holds it.
int AddrLen(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                    : static_cast<int>(sizeof(sockaddr_in));
}

// A UDP socket of the family bound to the port (0: any); 0 on failure.
// Non-blocking: the receive thread reads it under the list lock, and an
// empty read must not stop it there.
SOCKET BoundUdp(int family, int port) {
  const SOCKET s = ws2::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  // This code marks a missing socket with 0, so INVALID_SOCKET is translated here.
  if (s == INVALID_SOCKET) return 0;
  ULONG nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return 0;
  }
  // Zeroed storage already is the IPv4 any-address; only the family and port need filling in.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  SetPort(&local, port);
  if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = in6addr_any;
  if (ws2::bind(s, reinterpret_cast<sockaddr*>(&local), AddrLen(local)) != 0) {
    closesocket(s);
    return 0;
  }
  return s;
}

int LocalPort(SOCKET s) {
  sockaddr_storage local{};
  int len = sizeof local;
  if (ws2::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// An RTP socket on an even port and its RTCP socket on the next one.
bool MakePortPair(int family, SOCKET* rtp, SOCKET* rtcp, int* port) {
  // The kernel picks a port on each try. An even one, say 40000, is kept and 40001 becomes RTCP.
  // An odd one, say 40001, is given back and 40002 is tried for RTP with 40003 for RTCP.
  for (int i = 0; i < kPortPairTries; ++i) {
    SOCKET a = BoundUdp(family, 0);
    // With no port to be had at all, another try would not help.
    if (a == 0) return false;
    int p = LocalPort(a);
    if (p % 2 != 0) {
      closesocket(a);
      // Port 65535 has no even successor in range, while 65533 still gives the pair 65534 and
      // 65535. On either way out the first socket is already closed, so nothing leaks.
      if (p + 1 > 65534 || (a = BoundUdp(family, p + 1)) == 0) continue;
      p = p + 1;
    }
    const SOCKET b = p < 65535 ? BoundUdp(family, p + 1) : 0;
    // The neighbouring port is taken: the RTP socket is released too and a new pair is sought.
    if (b == 0) {
      closesocket(a);
      continue;
    }
    *rtp = a;
    *rtcp = b;
    *port = p;
    return true;
  }
  return false;
}

// Lets only datagrams from the server through: a connected UDP socket takes
// datagrams of its peer address alone (port 0 leaves the port open).
bool ConnectToServer(SOCKET s, const sockaddr_storage& server, int port) {
  // Works on a copy, so the session's server address keeps its own port for the next track.
  sockaddr_storage peer = server;
  SetPort(&peer, port);
  return ws2::connect(s, reinterpret_cast<sockaddr*>(&peer), AddrLen(peer)) == 0;
}

// A multicast socket cannot be connected (it would stop taking the group's
// datagrams); a socket filter drops those whose IPv4 source is not the server.
bool FilterSource(SOCKET s, const sockaddr_storage& server) {
  // The filter compares a 32-bit IPv4 source, so a server reached over IPv6 cannot be matched and
  // multicast SETUP fails.
  if (server.ss_family != AF_INET) return false;
  // Packet words are loaded in host byte order by the filter, so the address is converted before
  // the comparison.
  const uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(&server)->sin_addr.s_addr);
  // Loads the word at offset 12 of the IP header, the IPv4 source. A match falls through to the
  // return that keeps the whole datagram; a mismatch skips one instruction and returns 0, which
  // drops it.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, addr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ws2::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<const char*>(&prog),
                         sizeof prog) == 0;
}

bool IsIpv4Multicast(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  const uint32_t v = ntohl(a.s_addr);
  return (v >> 28) == 0xE;
}

// A longer name is cut to cap - 1 characters and still terminated.
void CopyName(char* dst, size_t cap, const std::string& src) {
  snprintf(dst, cap, "%s", src.c_str());
}

}  // namespace

// Everything one open session owns. openRTSP fills it as a local object, so a failure at any step
// releases it on return, including the UDP sockets of tracks already set up.
struct CRtsp::Session {
  int channel = 0;
  rtsp::RtspUrl url;
  Mode mode = Mode::kInterleaved;
  bool tunnel = false;
  Connection control;  // the RTSP connection, or the tunnel's GET half
  Connection post;     // the tunnel's POST half: requests go here
  rtsp::Authenticator auth;
  // Raised before use, so the first request carries 1, and each repeat or unanswered request takes
  // a number of its own.
  int cseq = 0;
  std::string sessionId;
  // Replaced when a SETUP reply names a time-out; sets the pace of the keep-alive.
  int sessionSec = kDefaultSessionSec;
  bool getParameter = false;  // the server lists GET_PARAMETER
  // Target of PLAY, SET_PARAMETER, the keep-alive and TEARDOWN; empty until the DESCRIBE reply has
  // been read.
  std::string aggregateUri;
  std::vector<Track> tracks;
  // Peer of the control connection: gives the address family of the UDP sockets and the one source
  // they accept.
  sockaddr_storage server{};
  bool playing = false;
  bool notified = false;  // the receive thread owns the media connection now
  DWORD lastRequest = 0;
  DWORD lastRtcp = 0;
  DWORD ssrc = 0;

  ~Session() {
    for (Track& t : tracks) {
      CloseSocket(&t.rtp);
      CloseSocket(&t.rtcp);
    }
  }

  Connection& Out() { return tunnel ? post : control; }
  // The media connection must keep every byte after a reply.
  bool ExactReads() const { return mode == Mode::kInterleaved; }

  // Builds the text and takes the next CSeq, handed back so the caller can match the reply. The
  // session header appears once a SETUP reply has given an id, and the content headers only with a
  // body.
  std::string Request(const char* method, const std::string& uri, const std::string& headers,
                      const std::string& body, int* cseqOut) {
    *cseqOut = ++cseq;
    std::string text = std::string(method) + " " + uri +
                       " RTSP/1.0\r\nCSeq: " + std::to_string(*cseqOut) +
                       "\r\nUser-Agent: " + kUserAgent + "\r\n";
    // The answer is computed from this method and URI, so it cannot be reused for another request.
    if (auth.Active()) text += "Authorization: " + auth.Answer(method, uri) + "\r\n";
    if (!sessionId.empty()) text += "Session: " + sessionId + "\r\n";
    text += headers;
    if (!body.empty()) {
      text += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    text += "\r\n" + body;
    return text;
  }

  // Waits for the reply with this CSeq; other messages are dropped.
  bool AwaitReply(int cseqWanted, const Deadline& d, RtspMessage* reply) {
    for (int skipped = 0; skipped <= kMaxSkippedMessages; ++skipped) {
      const Connection::ReadResult r = control.Read(ExactReads(), d, reply);
      if (r != Connection::kGot) return false;
      // An HTTP reply here is no answer to an RTSP request, so waiting on would be pointless.
      if (reply->isReply && reply->isHttp) return false;
      // A late reply to an earlier request has a lower number and is skipped: waiting for 5, a
      // reply with 4 is dropped. A negative CSeq() is accepted as a match.
      if (reply->isReply && (reply->CSeq() == cseqWanted || reply->CSeq() < 0)) return true;
    }
    return false;
  }

  // One request and its reply, answering an authorisation challenge. False
  // when no reply came; the reply's status is then 0.
  bool Exchange(const char* method, const std::string& uri, const std::string& headers,
                const std::string& body, const Deadline& d, RtspMessage* reply) {
    // True only means that a reply came; callers must still check its status. After a 401 whose
    // challenge is accepted, the request is rebuilt with a new CSeq and an answer. A refused
    // challenge or a third 401 is returned to the caller as it is.
    for (int round = 0; round <= kMaxAuthRounds; ++round) {
      int sent = 0;
      const std::string text = Request(method, uri, headers, body, &sent);
      lastRequest = GetTickCount();
      if (!Out().Send(text, d) || !AwaitReply(sent, d, reply)) {
        *reply = RtspMessage();
        return false;
      }
      if (reply->status != 401 || round == kMaxAuthRounds) return true;
      if (!auth.Accept(rtsp::ParseChallenges(reply->FindAll("WWW-Authenticate")))) return true;
    }
    return true;
  }

  // Sends a request whose reply nobody waits for.
  bool SendOnly(const char* method, const std::string& uri, const std::string& body,
                const Deadline& d) {
    // The CSeq is used up all the same, which lets a later AwaitReply tell this reply from its
    // own.
    int sent = 0;
    lastRequest = GetTickCount();
    return Out().Send(Request(method, uri, "", body, &sent), d);
  }

  void KeepAliveIfDue(DWORD now) {
    // Half the session time less one second, but at least one second: 60 s gives 29000 ms, while 2
    // s would give 0 and becomes 1000 ms.
    const LONG interval = sessionSec * 500 - 1000 > 1000 ? sessionSec * 500 - 1000 : 1000;
    // Any request counts as a sign of life, since Exchange and SendOnly both set lastRequest.
    if (TickDiff(now, lastRequest) < interval) return;
    SendOnly(getParameter ? "GET_PARAMETER" : "OPTIONS", aggregateUri, "", Deadline::Now());
  }
};

CRtsp::CRtsp() : m_nVideoTrack(-1), m_nAudioTrack(-1), m_chVideoCodec{}, m_chAudioCodec{} {}

// Destroying an open session can take a moment, as closeRTSP sends TEARDOWN and waits briefly for
// the server to close.
CRtsp::~CRtsp() { closeRTSP(); }

namespace {

// The steps of an open; the name goes into the failure trace.
struct OpenFailure {
  const char* step;
  int status;
};

}  // namespace

INT CRtsp::openRTSP(INT nChannel, const char* pszUser, const char* pszPassword, const char* pszUrl,
                    INT nPort, INT bTunnelOverHttp, INT bTransStrmType, const char* pszSetupText,
                    INT nIsNATConn, INT& nResponseCode, const _tagZUL_PROXY* pProxy, INT bMulticast,
                    INT nTimeoutSec, INT bRtspOption, INT nIpv6ScopeId, UINT bRtspSwitch,
                    const char* pszPropertiesOption) {
  (void)bRtspOption;
  (void)bRtspSwitch;
  (void)pszPropertiesOption;
  // Outputs are reset before the first step that can fail, so a failed open leaves no values of an
  // earlier session.
  nResponseCode = 0;
  closeRTSP();
  m_nVideoTrack = -1;
  m_nAudioTrack = -1;
  m_chVideoCodec[0] = '\0';
  m_chAudioCodec[0] = '\0';

  std::unique_ptr<Session> s(new (std::nothrow) Session());
  if (!s) return 0;
  s->channel = nChannel;
  if (!rtsp::ParseRtspUrl(pszUrl, &s->url)) {
    // The text itself may carry credentials: it is not traced.
    TracePrintf("?#%d ZUL_RTSP CH%d: openRTSP, URL refused. \n", __LINE__, nChannel);
    return 0;
  }
  const rtsp::RtspUrl& url = s->url;
  // One non-empty argument replaces the URL's pair as a whole: a user name with a null password
  // means an empty password, not the one from the URL.
  const bool argCredentials = (pszUser != nullptr && pszUser[0] != '\0') ||
                              (pszPassword != nullptr && pszPassword[0] != '\0');
  if (argCredentials)
    s->auth.SetCredentials(pszUser != nullptr ? pszUser : "",
                           pszPassword != nullptr ? pszPassword : "");
  else
    s->auth.SetCredentials(url.user, url.password);

  // Only the exact value 1 selects multicast, and it then overrides bTransStrmType.
  if (bMulticast == 1)
    s->mode = Mode::kMulticast;
  else
    s->mode = bTransStrmType == 0 ? Mode::kInterleaved : Mode::kUdp;
  s->tunnel = bTunnelOverHttp != 0 && s->mode == Mode::kInterleaved;
  // A port in the URL wins. nPort counts for the tunnel alone: with 8080 there and none in the
  // URL, a tunnel goes to 8080 and a plain session to 554.
  const int port =
      url.port > 0 ? url.port : (s->tunnel ? (nPort > 0 ? nPort : kHttpPort) : kRtspPort);
  const int openSec = nTimeoutSec > 0 ? nTimeoutSec : kDefaultOpenSec;
  // Raises the connect time only: 10 s becomes 15 s for NAT, while 20 s stays 20 s.
  const int connectSec = nIsNATConn != 0 && openSec < kNatConnectSec ? kNatConnectSec : openSec;
  const int scope = nIpv6ScopeId == -1 ? 0 : nIpv6ScopeId;
  const bool viaProxy = s->tunnel && ProxyUsable(pProxy);
  // Only the TCP connection goes to the proxy; the tunnel's request line and Host header still
  // name the server and its port.
  const std::string target = viaProxy ? std::string(pProxy->chHost) : url.host;
  const int targetPort = viaProxy ? pProxy->wPort : port;

  TracePrintf("#%d ZUL_RTSP CH%d: openRTSP %s, tunnel=%d, transport=%d, multicast=%d, proxy=%d. \n",
              __LINE__, nChannel, url.requestUri.c_str(), s->tunnel ? 1 : 0, bTransStrmType,
              bMulticast, viaProxy ? 1 : 0);

  OpenFailure fail{nullptr, 0};
  // Records where the open stopped and returns false, so each step can leave with one return
  // statement. Status 0 stands for a failure without a telling server status.
  auto Fail = [&](const char* step, int status) {
    fail.step = step;
    fail.status = status;
    return false;
  };

  // NAT sessions take the longer connect; the exchange then has the open's time.
  Deadline whole(openSec * 1000);
  // Used for the control connection and again for the tunnel's POST half, each with the full
  // connect time.
  auto connectOne = [&](Connection* c) {
    SOCKET sock = 0;
    if (SocketAPI::connect(&sock, target.c_str(), static_cast<WORD>(targetPort),
                           SocketAPI::kKindTcp, scope, connectSec, 0) != 1)
      return false;
    c->Attach(sock);
    return true;
  };

  rtsp::SdpInfo sdp;
  auto run = [&]() -> bool {
    if (!connectOne(&s->control)) return Fail("connect", 0);
    // Without NAT the connect is paid from the same budget: if it took 4 s of 10, 6 s remain for
    // the exchange. With NAT a new clock starts here.
    Deadline d = nIsNATConn != 0 ? Deadline(openSec * 1000) : whole;
    int serverLen = sizeof s->server;
    ws2::getpeername(s->control.Socket(), reinterpret_cast<sockaddr*>(&s->server), &serverLen);

    RtspMessage reply;
    if (s->tunnel) {
      const std::string hostPort =
          (url.ipv6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(port);
      // A proxy needs the absolute URL to know where to forward; the server itself gets just the
      // path.
      const std::string reqTarget = (viaProxy ? "http://" + hostPort : std::string()) + url.path;
      // Both halves send the same cookie, which is how the server pairs the two connections.
      const std::string cookie = RandomHex(12);
      const std::string common = " HTTP/1.0\r\nUser-Agent: " + std::string(kUserAgent) +
                                 "\r\nHost: " + hostPort + "\r\nx-sessioncookie: " + cookie +
                                 "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
      if (!s->control.Send(
              "GET " + reqTarget + common + "Accept: application/x-rtsp-tunnelled\r\n\r\n", d))
        return Fail("tunnel GET", 0);
      // Exact reading matters: bytes behind this reply already belong to the RTSP stream.
      if (s->control.Read(true, d, &reply) != Connection::kGot || !reply.isReply)
        return Fail("tunnel GET", 0);
      if (reply.status != 200) return Fail("tunnel GET", reply.status);
      if (!connectOne(&s->post)) return Fail("tunnel POST", 0);
      if (!s->post.Send("POST " + reqTarget + common +
                            "Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: " +
                            std::to_string(kTunnelPostLength) + "\r\n\r\n",
                        d))
        return Fail("tunnel POST", 0);
      // Switched on only after the POST header has gone out as plain text; the requests that
      // follow are encoded.
      s->post.SetBase64(true);
    }

    const std::string& requestUri = url.requestUri;
    // Only silence or a final 401 ends the open here. Any other status is tolerated and leaves
    // getParameter false, so the keep-alive uses OPTIONS.
    if (!s->Exchange("OPTIONS", requestUri, "", "", d, &reply)) return Fail("OPTIONS", 0);
    if (reply.status == 401) return Fail("OPTIONS", 401);
    if (reply.status == 200) {
      const std::string* pub = reply.Find("Public");
      s->getParameter = pub != nullptr && rtsp::PublicHasMethod(*pub, "GET_PARAMETER");
    }

    if (!s->Exchange("DESCRIBE", requestUri, "Accept: application/sdp\r\n", "", d, &reply))
      return Fail("DESCRIBE", 0);
    if (reply.status != 200) return Fail("DESCRIBE", reply.status);
    if (!rtsp::ParseSdp(reply.body, &sdp)) return Fail("DESCRIBE", 0);
    // An empty header names no base: the requests would go out without a URI.
    std::string base = requestUri;
    // Control URIs are resolved against Content-Base first, then Content-Location, then the
    // request URI.
    const std::string* cb = reply.Find("Content-Base");
    const std::string* cl = reply.Find("Content-Location");
    if (cb != nullptr && !cb->empty())
      base = rtsp::StripUserInfo(*cb);
    else if (cl != nullptr && !cl->empty())
      base = rtsp::StripUserInfo(*cl);
    s->aggregateUri = rtsp::ResolveControl(base, sdp.sessionControl);
    // The URI goes straight into the request line, where a space or line break would end it early.
    if (rtsp::HasControlChars(s->aggregateUri) || s->aggregateUri.find(' ') != std::string::npos)
      return Fail("DESCRIBE", 0);

    // Video comes first, which fixes the order of the SETUPs, the channel numbers and which track
    // notifyRTSP sees at the front.
    const rtsp::SdpMedia* media[2] = {&sdp.video, &sdp.audio};
    for (int i = 0; i < 2; ++i) {
      if (media[i]->index < 0) continue;
      Track t;
      t.video = i == 0;
      t.uri = rtsp::ResolveControl(base, media[i]->control);
      if (rtsp::HasControlChars(t.uri) || t.uri.find(' ') != std::string::npos)
        return Fail("DESCRIBE", 0);
      // Copied while its sockets are still 0, so each socket opened later has one owner, the
      // element in the vector.
      s->tracks.push_back(t);
    }
    if (s->tracks.empty()) return Fail("DESCRIBE", 0);

    // Two tracks get 0-1 and 2-3; a single one, video or audio, gets 0-1.
    int nextChannel = 0;
    for (Track& t : s->tracks) {
      std::string transport;
      int clientPort = 0;
      if (s->mode == Mode::kInterleaved) {
        t.channel = nextChannel;
        nextChannel += 2;
        transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(t.channel) + "-" +
                    std::to_string(t.channel + 1);
      } else if (s->mode == Mode::kUdp) {
        // The ports must be bound before SETUP, because the request announces them.
        if (!MakePortPair(s->server.ss_family == AF_INET6 ? AF_INET6 : AF_INET, &t.rtp, &t.rtcp,
                          &clientPort))
          return Fail("SETUP ports", 0);
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(clientPort) + "-" +
                    std::to_string(clientPort + 1);
      } else {
        transport = "RTP/AVP;multicast";
      }
      if (!s->Exchange("SETUP", t.uri, "Transport: " + transport + "\r\n", "", d, &reply))
        return Fail("SETUP", 0);
      if (reply.status != 200) return Fail("SETUP", reply.status);
      const std::string* sessionHeader = reply.Find("Session");
      // The first SETUP has to name the session; a later reply may leave the header out but must
      // not name a different id.
      if (sessionHeader == nullptr && s->sessionId.empty()) return Fail("SETUP session", 0);
      if (sessionHeader != nullptr) {
        std::string id;
        int timeoutSec = 0;
        if (!rtsp::ParseSession(*sessionHeader, &id, &timeoutSec)) return Fail("SETUP session", 0);
        if (!s->sessionId.empty() && id != s->sessionId) return Fail("SETUP session", 0);
        s->sessionId = id;
        if (timeoutSec > 0) s->sessionSec = timeoutSec;
      }
      const std::string* th = reply.Find("Transport");
      if (th == nullptr) return Fail("SETUP transport", 0);
      const rtsp::TransportSpec spec = rtsp::ParseTransport(*th);
      if (!spec.valid) return Fail("SETUP transport", 0);
      if (s->mode == Mode::kInterleaved) {
        // The receive thread reads video on 0 and audio on 2 (0 alone).
        if (!spec.tcp || spec.interleaved[0] != t.channel ||
            (spec.interleaved[1] >= 0 && spec.interleaved[1] != t.channel + 1))
          return Fail("SETUP transport", 0);
      } else if (s->mode == Mode::kUdp) {
        if (spec.tcp || spec.multicast) return Fail("SETUP transport", 0);
        // The server may omit client_port, but an echoed one must be the port bound above.
        if (spec.clientPort[0] >= 0 && spec.clientPort[0] != clientPort)
          return Fail("SETUP transport", 0);
        const int rtpPort = spec.serverPort[0] > 0 ? spec.serverPort[0] : 0;
        // A lone RTP port implies the next one for RTCP: 6000 gives 6001. With no server port both
        // are 0 and the track sends no receiver reports.
        const int rtcpPort =
            spec.serverPort[1] > 0 ? spec.serverPort[1] : (rtpPort > 0 ? rtpPort + 1 : 0);
        if (!ConnectToServer(t.rtp, s->server, rtpPort) ||
            !ConnectToServer(t.rtcp, s->server, rtcpPort))
          return Fail("SETUP filter", 0);
        if (rtcpPort > 0) {
          t.rtcpDest = s->server;
          SetPort(&t.rtcpDest, rtcpPort);
          t.rtcpDestLen = AddrLen(t.rtcpDest);
        }
      } else {
        // The destination comes from the server, so it is checked to be a group address before
        // joining it.
        if (!spec.multicast || !IsIpv4Multicast(spec.destination) || spec.port[0] <= 0)
          return Fail("SETUP transport", 0);
        // Without a second port, RTCP is taken to be one above RTP, such as 5005 for 5004.
        const int rtcpPort = spec.port[1] > 0 ? spec.port[1] : spec.port[0] + 1;
        if (SocketAPI::connectUDP(&t.rtp, spec.destination.c_str(),
                                  static_cast<WORD>(spec.port[0])) != 1 ||
            SocketAPI::connectUDP(&t.rtcp, spec.destination.c_str(), static_cast<WORD>(rtcpPort)) !=
                1)
          return Fail("SETUP join", 0);
        if (!FilterSource(t.rtp, s->server) || !FilterSource(t.rtcp, s->server))
          return Fail("SETUP filter", 0);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(static_cast<uint16_t>(rtcpPort));
        inet_pton(AF_INET, spec.destination.c_str(), &group.sin_addr);
        std::memcpy(&t.rtcpDest, &group, sizeof group);
        t.rtcpDestLen = sizeof group;
      }
    }

    std::string body;
    // Text that cannot be parsed is traced and the open goes on, but a parsed one that the server
    // refuses ends the open.
    if (pszSetupText != nullptr && pszSetupText[0] != '\0') {
      if (!rtsp::OptionTextToBody(pszSetupText, &body)) {
        TracePrintf("?#%d ZUL_RTSP CH%d: openRTSP, setup text is no option text. \n", __LINE__,
                    nChannel);
      } else {
        if (!s->Exchange("SET_PARAMETER", s->aggregateUri, "", body, d, &reply))
          return Fail("SET_PARAMETER", 0);
        if (reply.status != 200) return Fail("SET_PARAMETER", reply.status);
      }
    }

    // Comes last because media may start at once, and every track and parameter has to be in place
    // by then.
    if (!s->Exchange("PLAY", s->aggregateUri, "Range: npt=0.000-\r\n", "", d, &reply))
      return Fail("PLAY", 0);
    if (reply.status != 200) return Fail("PLAY", reply.status);
    return true;
  };

  if (!run()) {
    // Set on failure only; after a successful open it stays 0, not 200.
    nResponseCode = fail.status;
    TracePrintf("?#%d ZUL_RTSP CH%d: openRTSP %s failed at %s, status=%d. \n", __LINE__, nChannel,
                url.requestUri.c_str(), fail.step, fail.status);
    if (!s->sessionId.empty()) {
      // The server would keep the half-made session until it times out.
      s->SendOnly("TEARDOWN", s->aggregateUri.empty() ? url.requestUri : s->aggregateUri, "",
                  Deadline(kTeardownSendMs));
    }
    return 0;
  }

  s->playing = true;
  s->ssrc = RandomSsrc();
  // Starting the clock here puts the first receiver report about five seconds after the open.
  s->lastRtcp = GetTickCount();
  s->lastRequest = s->lastRtcp;
  // The track numbers are the positions of the m= lines.
  m_nVideoTrack = sdp.video.index;
  m_nAudioTrack = sdp.audio.index;
  CopyName(m_chVideoCodec, sizeof m_chVideoCodec, sdp.video.codec);
  CopyName(m_chAudioCodec, sizeof m_chAudioCodec, sdp.audio.codec);
  TracePrintf("#%d ZUL_RTSP CH%d: openRTSP ok, video=%d %s, audio=%d %s. \n", __LINE__, nChannel,
              m_nVideoTrack, m_chVideoCodec, m_nAudioTrack, m_chAudioCodec);
  // Handed over as the last step, so m_pSession never holds a half-opened session.
  m_pSession = std::move(s);
  return 1;
}

INT CRtsp::setparamRTSP(const char* pszText) {
  Session* s = m_pSession.get();
  if (s == nullptr || !s->playing) return 0;
  std::string body;
  if (!rtsp::OptionTextToBody(pszText, &body)) return 0;
  const Deadline d(kSetParamMs);
  if (s->mode == Mode::kInterleaved && s->notified) {
    // The receive thread reads the media connection now and skips the reply.
    return s->SendOnly("SET_PARAMETER", s->aggregateUri, body, d) ? 1 : 0;
  }
  // Here the control connection is still this object's to read, so the result reflects the
  // server's answer, waiting up to kSetParamMs for it.
  RtspMessage reply;
  if (!s->Exchange("SET_PARAMETER", s->aggregateUri, "", body, d, &reply)) return 0;
  return reply.status == 200 ? 1 : 0;
}

INT CRtsp::postRTCP() {
  Session* s = m_pSession.get();
  // Interleaved sessions are turned away, since draining their control connection would throw away
  // media.
  if (s == nullptr || !s->playing || s->mode == Mode::kInterleaved) return 0;
  const DWORD now = GetTickCount();
  s->control.Flush();
  s->control.DrainNow();
  char scratch[2048];
  for (Track& t : s->tracks) {
    for (int i = 0; i < kRtcpDrainDatagrams; ++i) {
      // A datagram larger than the buffer has still been taken off the queue, so reading goes on;
      // any other error, an empty queue included, ends this track.
      if (ws2::recv(t.rtcp, scratch, sizeof scratch, MSG_DONTWAIT) < 0 &&
          WSAGetLastError() != WSAEMSGSIZE)
        break;
    }
  }
  if (TickDiff(now, s->lastRtcp) >= static_cast<LONG>(kRtcpIntervalMs)) {
    s->lastRtcp = now;
    // One report serves all tracks, under the SSRC drawn at the open.
    const std::string rr = rtsp::BuildReceiverReport(s->ssrc, kCname);
    for (const Track& t : s->tracks) {
      if (t.rtcpDestLen == 0) continue;
      ws2::sendto(t.rtcp, rr.data(), static_cast<int>(rr.size()), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&t.rtcpDest), t.rtcpDestLen);
    }
  }
  s->KeepAliveIfDue(now);
  return 1;
}

INT CRtsp::notifyRTSP(_tagNOTIFY_RTSP_PROPERTIES* pProps) {
  if (pProps == nullptr) return 0;
  // Cleared before any early return below, so the caller does not pick up sockets of a closed
  // session.
  pProps->hRtcpSocket = 0;
  pProps->hSocket1 = 0;
  pProps->hSocket2 = 0;
  pProps->hSocket3 = 0;
  Session* s = m_pSession.get();
  if (s == nullptr || !s->playing) return 0;
  // Stays set for the life of the session; from now on setparamRTSP must not read an interleaved
  // connection.
  s->notified = true;
  if (s->mode == Mode::kInterleaved) {
    pProps->hSocket1 = s->control.Socket();
    pProps->hSocket3 = s->control.Socket();
  } else {
    const Track* video = nullptr;
    const Track* audio = nullptr;
    // Sorts the tracks by kind; there is at most one of each, so nothing is overwritten.
    for (const Track& t : s->tracks) (t.video ? video : audio) = &t;
    if (video != nullptr && audio != nullptr) {
      pProps->hSocket1 = audio->rtp;
      pProps->hSocket2 = video->rtp;
    } else {
      // One of the two is non-null, because an open without tracks fails.
      pProps->hSocket1 = (video != nullptr ? video : audio)->rtp;
    }
    // The video track's RTCP socket when there is one, else audio's; postRTCP empties the RTCP
    // sockets of all tracks.
    if (s->mode == Mode::kMulticast) pProps->hRtcpSocket = s->tracks.front().rtcp;
  }
  if (pProps->pReadSet != nullptr) {
    const SOCKET all[] = {pProps->hRtcpSocket, pProps->hSocket1, pProps->hSocket2,
                          pProps->hSocket3};
    for (SOCKET sock : all) {
      // On interleaved sessions the same socket appears twice in the list, and the test keeps it
      // from being added again.
      if (sock != 0 && !FD_ISSET(sock, pProps->pReadSet)) FD_SET(sock, pProps->pReadSet);
    }
  }
  if (s->mode == Mode::kInterleaved) {
    s->Out().Flush();
    s->KeepAliveIfDue(GetTickCount());
  }
  return 1;
}

INT CRtsp::closeRTSP() {
  // Emptying the member first makes a repeated call find nothing and return 1.
  std::unique_ptr<Session> s = std::move(m_pSession);
  if (!s) return 1;
  if (!s->sessionId.empty() && s->Out().Open()) {
    s->SendOnly("TEARDOWN", s->aggregateUri, "", Deadline(kTeardownSendMs));
    // Closing a socket that still holds unread media resets the connection,
    // and the reset can overtake the TEARDOWN: end the sending side and
    // read until the server closes, for a short while.
    Connection* halves[] = {&s->post, &s->control};
    // In a tunnel both halves are shut for sending; otherwise only the control connection is open.
    for (Connection* c : halves) {
      if (c->Open()) ws2::shutdown(c->Socket(), SD_SEND);
    }
    const Deadline d(kCloseDrainMs);
    char scratch[16384];
    // Discards remaining media and replies until the server closes, an error occurs or
    // kCloseDrainMs runs out.
    while (s->control.Open() && rtsp::WaitReadable(s->control.Socket(), d)) {
      const int n = ws2::recv(s->control.Socket(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) break;
    }
  }
  // The tracks' UDP sockets follow when the local Session is destroyed on return.
  s->post.Close();
  s->control.Close();
  return 1;
}
