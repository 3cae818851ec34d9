// Windows Sockets 2 in the form the component uses, over POSIX sockets.
//
// Calls whose names POSIX also uses (socket, connect, send, recv, select,
// fd_set, inet_addr, getaddrinfo, ...) live in namespace ws2: as global
// symbols they would interpose the C library's calls for the whole process
// and clash with <sys/select.h>. Call them qualified (ws2::send); the FD_*
// macros below work on ws2::fd_set only, so include this header from
// component code, not from code that uses the POSIX fd_set.
//
// Address records, option names and flags are the system's own (sockaddr_in,
// addrinfo, ip_mreq, SOL_SOCKET, SO_RCVBUF, MSG_PEEK, ...). Every call sets
// the calling thread's WSAGetLastError code: 0 after a success, otherwise the
// Windows number of the failure (WSAEWOULDBLOCK, WSAECONNRESET, ...).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/win_types.h"

// ---- Handles and results -----------------------------------------------------
// A socket handle is pointer-sized, as on Windows. 0 is never handed out: the
// component uses 0 for "no socket".
typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6;
typedef struct addrinfo ADDRINFOA;

#ifndef MAKEWORD
#define MAKEWORD(low, high) \
  (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#endif
#ifndef LOBYTE
#define LOBYTE(w) (static_cast<BYTE>((w)&0xFF))
#define HIBYTE(w) (static_cast<BYTE>(((w) >> 8) & 0xFF))
#endif

// shutdown() directions.
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

// ---- Error numbers -----------------------------------------------------------
#define WSA_NOT_ENOUGH_MEMORY 8
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEPROCLIM 10067
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSASYSCALLFAILURE 10107
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

// ---- Start-up ----------------------------------------------------------------
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

// Reports version 2.2 and returns 0, or a WSA error number (the result, not
// the thread's code): WSAEFAULT without a record, WSAVERNOTSUPPORTED below 1.1.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when every start-up is undone.
int WSACleanup(void);

int WSAGetLastError(void);
void WSASetLastError(int error);

// ---- Calls without a POSIX namesake --------------------------------------------
// Shuts the socket down first, so a thread blocked on it wakes, then closes it.
// Values that were never sockets (0, a file) fail with WSAENOTSOCK and close nothing.
int closesocket(SOCKET s);
// FIONBIO (*arg nonzero: non-blocking); any other command fails with WSAEINVAL.
int ioctlsocket(SOCKET s, LONG cmd, ULONG* arg);

// ---- System message texts ---------------------------------------------------------
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define ERROR_MR_MID_NOT_FOUND 317L

// The text of a socket, resolver or kernel error code (FORMAT_MESSAGE_FROM_SYSTEM
// only), one line; "\r\n" is appended unless a width is given in the low byte.
// Returns the characters written without the terminator, or 0 with
// GetLastError set (unknown code, other flags, a buffer too small).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments);

// ---- Platform controls (no Windows counterpart) ----------------------------------
// Makes the next WSAStartup fail with this WSA error number (0 cancels), so the
// caller's error path can be tested.
void PlatWsaFailNextStartup(int error);

// ---- Calls that share a name with POSIX ------------------------------------------
#undef FD_SETSIZE
// Windows lets a program define its own size; 32 channels with multicast
// drain sockets need more than the default 64.
#define FD_SETSIZE 128

namespace ws2 {

// Windows form: a count and the socket values themselves, so any descriptor
// value fits; adding to a full set does nothing.
struct fd_set {
  UINT fd_count;
  SOCKET fd_array[FD_SETSIZE];
};

void FdZero(fd_set* set);
void FdSet(SOCKET s, fd_set* set);
void FdClr(SOCKET s, fd_set* set);
int FdIsSet(SOCKET s, const fd_set* set);

// Close-on-exec; never on descriptors 0 to 2.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int nameLen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen);
// A non-blocking connect in progress fails with WSAEWOULDBLOCK.
int connect(SOCKET s, const sockaddr* name, int nameLen);
int shutdown(SOCKET s, int how);
// SO_ERROR reads the pending error as a WSA number.
int setsockopt(SOCKET s, int level, int optName, const char* optVal, int optLen);
int getsockopt(SOCKET s, int level, int optName, char* optVal, int* optLen);
int getsockname(SOCKET s, sockaddr* name, int* nameLen);
int getpeername(SOCKET s, sockaddr* name, int* nameLen);
// Never raises SIGPIPE; a peer that is gone gives WSAECONNRESET.
int send(SOCKET s, const char* buf, int len, int flags);
// A datagram longer than the buffer fills it and fails with WSAEMSGSIZE.
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int toLen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromLen);
// nfds is ignored. Readable: data, a pending connection, end of stream or an
// error; writable: room to send, a finished connect or an error; except:
// urgent data or a failed connect. Sets hold only the ready sockets
// afterwards; the result counts them over all sets. A null time-out waits
// without limit. Empty sets fail with WSAEINVAL, a closed socket with WSAENOTSOCK.
int select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, const timeval* timeout);

// INADDR_NONE for a text that is not an IPv4 address (a, a.b, a.b.c, a.b.c.d).
ULONG inet_addr(const char* cp);
// Results are WSA error numbers (WSAHOST_NOT_FOUND, WSATRY_AGAIN, ...).
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
void freeaddrinfo(addrinfo* ai);
int getnameinfo(const sockaddr* addr, int addrLen, char* host, DWORD hostLen, char* serv,
                DWORD servLen, int flags);

}  // namespace ws2

#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define FD_ZERO(set) (::ws2::FdZero(set))
#define FD_SET(s, set) (::ws2::FdSet((s), (set)))
#define FD_CLR(s, set) (::ws2::FdClr((s), (set)))
#define FD_ISSET(s, set) (::ws2::FdIsSet((s), (set)))
