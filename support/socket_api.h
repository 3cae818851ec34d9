// The socket operations that sessions, uploads, the network test and the
// stream paths share: timed TCP connects over IPv4 and IPv6, UDP sockets,
// multicast membership, and sends and receives with a time-out.
//
// A socket handle of 0 means "no socket". Every failure of connect or
// connectUDP leaves the caller's handle 0 with no socket open.
#pragma once

#include "platform/winsock.h"

// An IPv4 address record from an address text and a port.
struct SockAddrIn : sockaddr_in {
  // Family AF_INET, port in network order, address from inet_addr
  // (INADDR_NONE for a text that is not an address).
  SockAddrIn(const char* address, WORD port);
};

// Holds no state; callers keep one as a local.
class SocketAPI {
 public:
  enum { kKindTcp = 1, kKindUdp = 2 };

  // 2 when the text is only digits and dots (also when it is empty), else 1.
  static int IsNumericHost(const char* host);

  // IPv4 address of a host name (at most 127 characters) and port into the
  // caller's record: 1, or 0 when it does not resolve.
  static int GetHostByName(const char* host, WORD port, sockaddr_in* addr);

  // Connects *sock to host:port. A host with ':' takes the IPv6 path (scope id
  // into the address; a negative one fails). Kind 1 makes a TCP connection
  // within timeoutSec seconds (0 tries once) and leaves the socket
  // non-blocking; kind 2 only makes a UDP socket. A nonzero *sock is used
  // for IPv4 TCP. With skipResolve 1 nothing is looked up; a TCP connect
  // then succeeds only on an already connected caller socket. 1 / 0.
  static int connect(SOCKET* sock, const char* host, WORD port, int kind, int scopeId,
                     int timeoutSec, int skipResolve);

  // A new non-blocking UDP socket in *sock, bound to INADDR_ANY:port with
  // address reuse, member of the group (an IPv4 address text). 1 / 0.
  static int connectUDP(SOCKET* sock, const char* group, WORD port);

  // Sends all len bytes, each wait for room at most timeoutSec: len, or 0 on
  // a time-out, an error or len 0.
  static int sendTimeout(SOCKET sock, const char* buf, int len, int timeoutSec);

  // One receive of at most cap bytes after waiting at most timeoutSec for
  // data: the count, or 0 for a time-out, a closed connection or an error.
  static int recvTimeout(SOCKET sock, char* buf, int cap, int timeoutSec);
};
