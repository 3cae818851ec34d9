#include "support/socket_api.h"

#include <cstdio>
#include <cstring>

#include "support/trace.h"

namespace {

// The host text a name lookup takes; a longer one would be cut and resolve
// to a different host, so it fails instead.
constexpr size_t kMaxHostText = 127;

// Every failure after a socket was made: no socket stays open, the caller's
// handle is 0, and the failure's code is what WSAGetLastError tells.
int FailClose(SOCKET* sock, int code) {
  if (*sock != 0) closesocket(*sock);
  *sock = 0;
  WSASetLastError(code);
  return 0;
}

// Waits up to timeoutSec for a connect in progress to end. Returns its
// outcome as a Windows code (0: connected); *soError gets the socket's own
// error code. Linux reports a failed connect as writable too, so only a
// writable socket whose SO_ERROR is 0 counts as connected.
int WaitConnected(SOCKET s, int timeoutSec, int* soError) {
  ws2::fd_set writeSet;
  FD_ZERO(&writeSet);
  FD_SET(s, &writeSet);
  timeval tv{timeoutSec, 0};
  const int ready = ws2::select(64, nullptr, &writeSet, nullptr, &tv);
  if (ready < 0) return WSAGetLastError();
  if (ready == 0) return WSAETIMEDOUT;
  int err = 0;
  int len = sizeof err;
  if (ws2::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  *soError = err;
  return err;
}

int SetNonBlocking(SOCKET s) {
  ULONG on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : WSAGetLastError();
}

int ConnectTcp4(SOCKET* sock, const sockaddr_in& addr, int timeoutSec, bool skipResolve) {
  if (*sock == 0) {
    // Nothing provides a connection for an unresolved (NAT) session, and a
    // connect to 0.0.0.0 would reach this machine.
    if (skipResolve) return FailClose(sock, WSAENOTCONN);
    const SOCKET s = ws2::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return FailClose(sock, WSAGetLastError());
    *sock = s;
  }
  int code = SetNonBlocking(*sock);
  if (code != 0) return FailClose(sock, code);
  int soError = 0;
  if (skipResolve) {
    // A socket the caller connected by other means: ready once writable.
    code = WaitConnected(*sock, timeoutSec, &soError);
    sockaddr_storage peer;
    int peerLen = sizeof peer;
    if (code == 0 && ws2::getpeername(*sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      code = WSAENOTCONN;
    }
  } else if (ws2::connect(*sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return 1;
  } else {
    code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      code = WaitConnected(*sock, timeoutSec, &soError);
    } else {
      soError = code;  // refused or unreachable at once
    }
  }
  if (code == 0) return 1;
  if (soError != 0) TracePrintf("?#%d ZUL: WSAGetLastError is %d. \n", __LINE__, soError);
  return FailClose(sock, code);
}

// One IPv6 result on socket s: 0 when connected, else the Windows code.
int ConnectOne(SOCKET s, const addrinfo* ai, int kind, int timeoutSec) {
  if (kind == SocketAPI::kKindTcp) {
    const int code = SetNonBlocking(s);
    if (code != 0) return code;
  }
  if (ws2::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return 0;
  int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK && kind == SocketAPI::kKindTcp) {
    int soError = 0;
    code = WaitConnected(s, timeoutSec, &soError);
  }
  return code;
}

// A caller's socket that fits the IPv6 results is kept; any other is closed,
// since the path makes its own.
SOCKET TakeIpv6Socket(SOCKET* sock, int type) {
  const SOCKET s = *sock;
  *sock = 0;
  if (s == 0) return 0;
  int domain = 0;
  int sockType = 0;
  int domainLen = sizeof domain;
  int typeLen = sizeof sockType;
  const bool fits =
      ws2::getsockopt(s, SOL_SOCKET, SO_DOMAIN, reinterpret_cast<char*>(&domain), &domainLen) ==
          0 &&
      ws2::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&sockType), &typeLen) == 0 &&
      domain == AF_INET6 && sockType == type;
  if (fits) return s;
  closesocket(s);
  return 0;
}

int ConnectIpv6(SOCKET* sock, const char* host, WORD port, int kind, int scopeId, int timeoutSec) {
  // Only stream and datagram sockets: the kind is the socket type here.
  if (scopeId < 0 || (kind != SocketAPI::kKindTcp && kind != SocketAPI::kKindUdp))
    return FailClose(sock, WSAEINVAL);
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = kind == SocketAPI::kKindTcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* list = nullptr;
  int code = ws2::getaddrinfo(host, service, &hints, &list);
  if (code != 0) return FailClose(sock, code);

  SOCKET reuse = TakeIpv6Socket(sock, hints.ai_socktype);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_scope_id = static_cast<uint32_t>(scopeId);
    }
    SOCKET s = reuse;
    reuse = 0;
    if (s == 0) s = ws2::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      code = WSAGetLastError();
      continue;
    }
    code = ConnectOne(s, ai, kind, timeoutSec);
    if (code == 0) {
      ws2::freeaddrinfo(list);
      *sock = s;
      WSASetLastError(0);
      return 1;
    }
    char where[NI_MAXHOST];
    if (ws2::getnameinfo(ai->ai_addr, static_cast<int>(ai->ai_addrlen), where, sizeof where,
                         nullptr, 0, NI_NUMERICHOST) != 0) {
      snprintf(where, sizeof where, "%s", "<Unknown>");
    }
    char text[1024];
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr) == 0) {
      text[0] = '\0';
    }
    TracePrintf("?#%d ZUL: SocketAPI::connect connect() to %s failed with error %d: %s. \n",
                __LINE__, where, code, text);
    closesocket(s);
  }
  ws2::freeaddrinfo(list);
  return FailClose(sock, code);
}

}  // namespace

SockAddrIn::SockAddrIn(const char* address, WORD port) : sockaddr_in{} {
  sin_family = AF_INET;
  sin_port = htons(port);
  sin_addr.s_addr = ws2::inet_addr(address);
}

int SocketAPI::IsNumericHost(const char* host) {
  if (host == nullptr) return 2;
  for (const char* p = host; *p != '\0'; ++p) {
    if ((*p < '0' || *p > '9') && *p != '.') return 1;
  }
  return 2;
}

int SocketAPI::GetHostByName(const char* host, WORD port, sockaddr_in* addr) {
  if (host == nullptr || addr == nullptr || host[0] == '\0') return 0;
  if (strnlen(host, kMaxHostText + 1) > kMaxHostText) return 0;
  // getaddrinfo fills the caller's record; gethostbyname's answer would sit
  // in storage that every resolving thread shares.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (ws2::getaddrinfo(host, nullptr, &hints, &list) != 0) return 0;
  int found = 0;
  for (const addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    addr->sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    found = 1;
  }
  ws2::freeaddrinfo(list);
  return found;
}

int SocketAPI::connect(SOCKET* sock, const char* host, WORD port, int kind, int scopeId,
                       int timeoutSec, int skipResolve) {
  if (sock == nullptr) {
    WSASetLastError(WSAEFAULT);
    return 0;
  }
  // With the flag nothing is looked up, whatever the text holds.
  const bool skip = skipResolve == 1;
  if (!skip && host != nullptr && std::strchr(host, ':') != nullptr)
    return ConnectIpv6(sock, host, port, kind, scopeId, timeoutSec);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (host == nullptr || host[0] == '\0') return FailClose(sock, WSAEINVAL);
  if (!skip) {
    if (IsNumericHost(host) == 2) {
      const SockAddrIn numeric(host, port);
      // "1..2" and the like: no address, so nothing to connect to.
      if (numeric.sin_addr.s_addr == INADDR_NONE) return FailClose(sock, WSAEINVAL);
      addr = numeric;
    } else if (GetHostByName(host, port, &addr) == 0) {
      return FailClose(sock, WSAHOST_NOT_FOUND);
    }
  }

  if (kind == kKindUdp) {
    if (*sock == 0) {
      const SOCKET s = ws2::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      if (s == INVALID_SOCKET) return FailClose(sock, WSAGetLastError());
      *sock = s;
    }
    WSASetLastError(0);
    return 1;
  }
  if (kind == kKindTcp) return ConnectTcp4(sock, addr, timeoutSec, skip);
  return 1;
}

int SocketAPI::connectUDP(SOCKET* sock, const char* group, WORD port) {
  if (sock == nullptr) return 0;
  *sock = 0;
  const ULONG groupAddr = ws2::inet_addr(group);
  if (groupAddr == INADDR_NONE) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  const SOCKET s = ws2::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return 0;
  *sock = s;
  // The receive thread reads it under the list lock: an empty read must not block.
  const int code = SetNonBlocking(s);
  if (code != 0) return FailClose(sock, code);

  const int on = 1;
  const int off = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = groupAddr;
  membership.imr_interface.s_addr = htonl(INADDR_ANY);

  if (ws2::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) !=
          0 ||
      ws2::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return FailClose(sock, WSAGetLastError());
  }
  // Linux hands a socket bound to INADDR_ANY the datagrams of every group that
  // any socket on the port joined; sessions on one port with different groups
  // would mix their streams. Only this socket's own group, as on Windows.
  ws2::setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, reinterpret_cast<const char*>(&off), sizeof off);
  if (ws2::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&membership),
                      sizeof membership) != 0) {
    return FailClose(sock, WSAGetLastError());
  }
  WSASetLastError(0);
  return 1;
}

int SocketAPI::sendTimeout(SOCKET sock, const char* buf, int len, int timeoutSec) {
  if (buf == nullptr || len <= 0) return 0;
  int sent = 0;
  while (sent < len) {
    ws2::fd_set writeSet;
    FD_ZERO(&writeSet);
    FD_SET(sock, &writeSet);
    timeval tv{timeoutSec, 0};
    if (ws2::select(64, nullptr, &writeSet, nullptr, &tv) <= 0) return 0;
    // Never blocks, so the time-out holds on a blocking socket too.
    const int n = ws2::send(sock, buf + sent, len - sent, MSG_DONTWAIT);
    if (n < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return 0;
    }
    sent += n;
  }
  return len;
}

int SocketAPI::recvTimeout(SOCKET sock, char* buf, int cap, int timeoutSec) {
  if (buf == nullptr || cap <= 0) return 0;
  ws2::fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(sock, &readSet);
  timeval tv{timeoutSec, 0};
  if (ws2::select(64, &readSet, nullptr, nullptr, &tv) <= 0) return 0;
  const int n = ws2::recv(sock, buf, cap, MSG_DONTWAIT);
  return n > 0 ? n : 0;
}
