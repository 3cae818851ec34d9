// Windows Sockets over POSIX sockets.
#include "platform/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"

namespace {

// Its own per-thread code rather than the kernel's: the component traces
// between a failed call and its WSAGetLastError, and nothing but a socket
// call may change the code in between.
thread_local int t_wsaError = 0;

// Armed by PlatWsaFailNextStartup and swapped back to 0 by the next WSAStartup, so one setting
// fails one start-up; 0 means nothing is armed.
std::atomic<int> g_failNextStartup{0};
// Successful start-ups that WSACleanup has not yet undone. It must not fall below 0, or a later
// start-up would be cancelled out by an earlier surplus clean-up.
std::atomic<int> g_startups{0};

// One row of a table that is read in both directions: the WsaFrom functions look up err and return
// wsa, FindText looks up wsa and turns err into text. Searches stop at the first match, so the
// order of rows matters wherever a number occurs twice.
struct ErrnoCode {
  // An errno value, or an EAI_ result in kResolverTable; the two number spaces must not be mixed
  // in one table.
  int err;
  int wsa;
};

// errno to Windows numbers. For codes that several errno values share, the
// first row gives the message text.
constexpr ErrnoCode kErrnoTable[] = {
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EINTR, WSAEINTR},
    {ENOTSOCK, WSAENOTSOCK},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EALREADY, WSAEALREADY},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // Linux reports a send to a connection the peer has reset as EPIPE;
    // Windows calls that a reset.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

// Resolver results to Windows numbers (EAI_SYSTEM goes through errno).
constexpr ErrnoCode kResolverTable[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND},    {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},         {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},       {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT}, {EAI_SERVICE, WSATYPE_NOT_FOUND},
    {EAI_BADFLAGS, WSAEINVAL},          {EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY},
    {EAI_OVERFLOW, WSAEFAULT},
};

// Kernel error codes whose text FormatMessageA also gives.
constexpr ErrnoCode kKernelTable[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOMEM, ERROR_OUTOFMEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOBUFS, ERROR_INSUFFICIENT_BUFFER},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ETIMEDOUT, ERROR_TIMEOUT},
};

// A Windows number with its text given directly, for codes that strerror_r has no errno value to
// look up with.
struct CodeText {
  int wsa;
  const char* text;
};

// Windows numbers that no errno value stands for.
constexpr CodeText kOwnTexts[] = {
    {WSAEINPROGRESS, "A blocking operation is in progress"},
    {WSASYSNOTREADY, "The network subsystem is not ready"},
    {WSAVERNOTSUPPORTED, "The requested Windows Sockets version is not supported"},
    {WSANOTINITIALISED, "Windows Sockets has not been started"},
    {WSAEDISCON, "The peer is shutting the connection down"},
    {WSASYSCALLFAILURE, "A system call failed unexpectedly"},
    {WSAEPROCLIM, "Too many processes use Windows Sockets"},
};

// Finds the first row for err. No row maps to 0, and neither does the fallback, so a failure can't
// turn into the success code: EPIPE gives 10054, an errno without a row gives 10107.
int WsaFromErrno(int err) {
  for (const ErrnoCode& row : kErrnoTable) {
    if (row.err == err) return row.wsa;
  }
  return WSASYSCALLFAILURE;
}

// Converts a getaddrinfo or getnameinfo result. For EAI_SYSTEM the real cause is in errno, so this
// must run directly after the resolver call, before anything else can change errno.
int WsaFromResolver(int eai) {
  if (eai == 0) return 0;
  if (eai == EAI_SYSTEM) return WsaFromErrno(errno);
  for (const ErrnoCode& row : kResolverTable) {
    if (row.err == eai) return row.wsa;
  }
  // A resolver result without a row still has to be a failure, so it is reported as
  // non-recoverable.
  return WSANO_RECOVERY;
}

// Stores the code and returns SOCKET_ERROR, so a call can record and report a failure in one
// statement. Calls that return a SOCKET drop this result and return INVALID_SOCKET themselves.
int Fail(int wsa) {
  t_wsaError = wsa;
  return SOCKET_ERROR;
}

// Reads errno, so no other library call may come between the failed call and this one.
int FailErrno() { return Fail(WsaFromErrno(errno)); }

// The success counterpart of Fail: clears the thread's code, so an error left by an earlier call
// is not read as belonging to this one, and passes the result through.
int Ok(int result) {
  t_wsaError = 0;
  return result;
}

// The component's handles are descriptors 3 and above; 0 means "no socket"
// and 1, 2 are never handed out, so a stray value cannot reach stdio.
bool ToFd(SOCKET s, int* fd) {
  // SOCKET is unsigned, so INVALID_SOCKET (all bits set) lies above INT_MAX and is refused by the
  // same test. On false *fd is not written and must not be used.
  if (s < 3 || s > static_cast<SOCKET>(INT_MAX)) return false;
  *fd = static_cast<int>(s);
  return true;
}

// Moves a new descriptor off 0 to 2: 0 would read as "no socket", and a
// socket on 1 or 2 would take the process's standard output.
int KeepAboveStdio(int fd) {
  // Callers pass only descriptors that were opened successfully; a negative value would fall
  // through to the duplication below.
  if (fd > 2) return fd;
  // Takes the lowest free descriptor from 3 upwards. The duplicate refers to the same open socket,
  // so closing the low number afterwards does not end the connection. Close-on-exec has to be
  // asked for again, because a duplicate doesn't inherit it.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, and the caller's FailErrno needs the reason fcntl failed.
  int err = errno;
  ::close(fd);
  errno = err;
  // -1 if no descriptor was free; the original is closed by then, so the caller has nothing left
  // to release.
  return moved;
}

using Clock = std::chrono::steady_clock;

// Longer waits count as waits without limit (and keep the clock arithmetic in range).
constexpr int64_t kForeverMs = int64_t(100) * 365 * 24 * 3600 * 1000;

// poll with EINTR retried against one deadline; timeoutMs < 0 waits without limit.
int PollRetry(pollfd* fds, nfds_t count, int64_t timeoutMs) {
  // The limit is 3,153,600,000,000 ms. In nanoseconds that is about 3.2e18, which still fits the
  // signed 64-bit count of the clock, whose maximum is about 9.2e18.
  if (timeoutMs > kForeverMs) timeoutMs = -1;
  // Fixed once before the loop, so repeated interruptions can't stretch the wait. For a wait
  // without limit the value is simply the current time and is not used.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
  for (;;) {
    int waitMs = -1;
    if (timeoutMs >= 0) {
      // Rounded up, so a wait never ends before its time.
      const int64_t left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Past the deadline the remainder is negative and becomes 0, which gives one last poll that
      // does not block. A wait of 30 days (2,592,000,000 ms) exceeds INT_MAX, so it polls for
      // 2,147,483,647 ms first and for the remaining 444,516,353 ms in the next round.
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    const int r = ::poll(fds, count, waitMs);
    // The next round works out the remaining time afresh from the deadline.
    if (r < 0 && errno == EINTR) continue;
    // Waits longer than one poll can take are split.
    if (r == 0 && timeoutMs >= 0 && Clock::now() < deadline) continue;
    // As with poll: the number of ready entries, 0 when the time is up, or negative with errno
    // set.
    return r;
  }
}

// Bounds an in/out address length: the caller's buffer holds at most *len bytes.
bool TakeLen(const int* len, socklen_t* out) {
  // A negative length must be caught before the cast, since socklen_t is unsigned and -1 would
  // become a huge buffer size.
  if (len == nullptr || *len < 0) return false;
  *out = static_cast<socklen_t>(*len);
  return true;
}

// The kernel reports the full address length even when it had to cut the address. Call this while
// *len still holds the buffer size: with 8 bytes of room and a 16-byte address the caller gets 8.
void GiveLen(int* len, socklen_t actual) {
  *len = static_cast<int>(std::min<socklen_t>(actual, static_cast<socklen_t>(*len)));
}

// Shared body of recv and recvfrom; recv passes no address. It uses recvmsg because its msg_flags
// tell whether a datagram was cut, which the byte count alone doesn't show.
int RecvMsg(int fd, char* buf, int len, int flags, sockaddr* from, int* fromLen) {
  if (len < 0) return Fail(WSAEINVAL);
  // A null buffer is accepted together with length 0.
  if (buf == nullptr && len > 0) return Fail(WSAEFAULT);
  socklen_t given = 0;
  // Checked before receiving, so a bad address length does not cost the caller a datagram.
  if (from != nullptr && !TakeLen(fromLen, &given)) return Fail(WSAEFAULT);
  // The source lands in a full-size record first and only what the caller's
  // record holds is copied out.
  sockaddr_storage source{};
  iovec iov{buf, static_cast<size_t>(len)};
  msghdr msg{};
  msg.msg_name = from != nullptr ? &source : nullptr;
  msg.msg_namelen = from != nullptr ? sizeof source : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  // A receive that ends with EINTR has delivered no data, so repeating it loses nothing.
  do {
    n = ::recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  if (from != nullptr) {
    // The smallest of three sizes: what the kernel filled in, what source can hold and what the
    // caller has room for. An IPv4 address of 16 bytes read into a 28-byte record copies 16 and
    // reports 16.
    const socklen_t copied =
        std::min<socklen_t>(std::min<socklen_t>(msg.msg_namelen, sizeof source), given);
    std::memcpy(from, &source, copied);
    *fromLen = static_cast<int>(copied);
  }
  // Windows fails a datagram that did not fit instead of cutting it silently.
  if (msg.msg_flags & MSG_TRUNC) return Fail(WSAEMSGSIZE);
  // A count of 0 is a success too: the end of a stream, or an empty datagram.
  return Ok(static_cast<int>(n));
}

// Looks a Windows number up backwards and writes its text to out, cut to outSize. Codes from 10000
// up are tried in the order own texts, errno rows, resolver rows; lower ones use the kernel table.
// For an unknown code it returns false and leaves out unwritten.
bool FindText(DWORD code, char* out, size_t outSize) {
  const int value = static_cast<int>(code);
  if (code >= 10000) {
    for (const CodeText& row : kOwnTexts) {
      if (row.wsa == value) {
        snprintf(out, outSize, "%s", row.text);
        return true;
      }
    }
    // Before the resolver rows, which reuse some of these numbers.
    for (const ErrnoCode& row : kErrnoTable) {
      if (row.wsa == value) {
        char tmp[256];
        // This strerror_r returns a pointer to the text, which may be a constant string and not
        // tmp, so the returned pointer is what must be copied.
        snprintf(out, outSize, "%s", strerror_r(row.err, tmp, sizeof tmp));
        return true;
      }
    }
    // Reached by numbers that no errno row has, such as 11001. Here err is an EAI_ value, so the
    // text comes from gai_strerror.
    for (const ErrnoCode& row : kResolverTable) {
      if (row.wsa == value) {
        snprintf(out, outSize, "%s", gai_strerror(row.err));
        return true;
      }
    }
    return false;
  }
  for (const ErrnoCode& row : kKernelTable) {
    if (row.wsa == value) {
      char tmp[256];
      snprintf(out, outSize, "%s", strerror_r(row.err, tmp, sizeof tmp));
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Start-up and error code --------------------------------------------------------

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  // Taken in one atomic step and before the arguments are checked, so an armed error is used up by
  // exactly one call, even with several threads starting up.
  int fail = g_failNextStartup.exchange(0);
  if (fail != 0) return fail;
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  // The major version is in the low byte: version 1.1 is 0x0101, and 2.0 is 0x0002.
  const BYTE major = LOBYTE(versionRequested);
  const BYTE minor = HIBYTE(versionRequested);
  data->wHighVersion = MAKEWORD(2, 2);
  // The record is filled in even for a refused version, so the caller can see that 2.2 is on
  // offer.
  if (major < 1 || (major == 1 && minor < 1)) {
    data->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  // Requests from 2.2 upwards settle on 2.2, and lower ones get what they asked for: 3.0 gives
  // 2.2, while 2.0 and 1.1 stay as they are.
  data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : versionRequested;
  snprintf(data->szDescription, sizeof data->szDescription, "%s", "POSIX sockets");
  snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", "Running");
  // Counted only here at the end, so a failed start-up needs no WSACleanup.
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup(void) {
  int count = g_startups.load();
  // A failed exchange reloads count, so the test for a positive value is repeated against the
  // current number. With a plain decrement, two threads undoing the last start-up could take the
  // counter to -1.
  while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) return Fail(WSANOTINITIALISED);
  return Ok(0);
}

// Reading does not reset the code; it stands until this thread's next call that sets one.
int WSAGetLastError(void) { return t_wsaError; }

void WSASetLastError(int error) { t_wsaError = error; }

void PlatWsaFailNextStartup(int error) { g_failNextStartup.store(error); }

// ---- Calls without a POSIX namesake -----------------------------------------------------

int closesocket(SOCKET s) {
  int fd;
  struct stat st;
  // The order of the tests matters: fd has a value only once ToFd has succeeded, and st only once
  // fstat has. The socket test comes before shutdown and close, so a number that belongs to a file
  // is left open.
  if (!ToFd(s, &fd) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return Fail(WSAENOTSOCK);
  // close() alone leaves a thread blocked in poll or recv on this socket asleep.
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is gone even when close reports EINTR; never retry.
  ::close(fd);
  return Ok(0);
}

int ioctlsocket(SOCKET s, LONG cmd, ULONG* arg) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  if (cmd != static_cast<LONG>(FIONBIO)) return Fail(WSAEINVAL);
  if (arg == nullptr) return Fail(WSAEFAULT);
  // F_SETFL replaces the status flags as a group, so the current ones are read first and only
  // O_NONBLOCK is changed.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return FailErrno();
  flags = *arg != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return FailErrno();
  return Ok(0);
}

// Reports its own failures through SetLastError and leaves the thread's socket code alone, so a
// caller can format the text of WSAGetLastError and still read the code afterwards.
DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/,
                     LPSTR buffer, DWORD size, void* /*arguments*/) {
  // These flags change what the arguments mean. With FORMAT_MESSAGE_ALLOCATE_BUFFER, for instance,
  // buffer is the address of a pointer to be filled in, and writing text there would overwrite the
  // caller's variable.
  const DWORD unsupported = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE |
                            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & unsupported) != 0 ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char text[1024];
  if (!FindText(messageId, text, sizeof text)) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // System messages end in a line break unless a line width is asked for.
  const char* end = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0 ? "" : "\r\n";
  const size_t length = std::strlen(text) + std::strlen(end);
  // The extra 1 is for the terminator, which the result doesn't count: a text of 20 characters
  // plus the line break returns 22 and needs a size of 23. A buffer that is too small is left
  // unwritten.
  if (length + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  snprintf(buffer, size, "%s%s", text, end);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(length);
}

// ---- Calls that share a name with POSIX -------------------------------------------------

namespace ws2 {

// Only the count is reset; entries at or beyond fd_count have no meaning.
void FdZero(fd_set* set) {
  if (set != nullptr) set->fd_count = 0;
}

// Adds a socket once. A duplicate would be counted twice in the result of select.
void FdSet(SOCKET s, fd_set* set) {
  if (set == nullptr) return;
  // A count larger than the array is treated as a full set, which keeps the scan inside fd_array.
  const UINT count = std::min<UINT>(set->fd_count, FD_SETSIZE);
  for (UINT i = 0; i < count; ++i) {
    if (set->fd_array[i] == s) return;
  }
  if (count < FD_SETSIZE) {
    set->fd_array[count] = s;
    set->fd_count = count + 1;
  }
}

void FdClr(SOCKET s, fd_set* set) {
  if (set == nullptr) return;
  const UINT count = std::min<UINT>(set->fd_count, FD_SETSIZE);
  for (UINT i = 0; i < count; ++i) {
    if (set->fd_array[i] == s) {
      // Closes the gap and keeps the order of the rest. Removing index 1 of 5 entries moves 5 - 1
      // - 1 = 3 of them; removing the last moves none.
      std::memmove(&set->fd_array[i], &set->fd_array[i + 1], (count - i - 1) * sizeof(SOCKET));
      set->fd_count = count - 1;
      return;
    }
  }
}

// After select the sets hold only ready sockets, so the same membership test then answers whether
// s is ready.
int FdIsSet(SOCKET s, const fd_set* set) {
  if (set == nullptr) return 0;
  const UINT count = std::min<UINT>(set->fd_count, FD_SETSIZE);
  for (UINT i = 0; i < count; ++i) {
    if (set->fd_array[i] == s) return 1;
  }
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  // Close-on-exec is set as the socket is created, which leaves no moment in which a program
  // started by another thread could inherit it.
  int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  // Moving the descriptor can fail as well and then gives -1 with errno set, so the test below
  // covers both steps.
  if (fd >= 0) fd = KeepAboveStdio(fd);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  Ok(0);
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int nameLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  // The length is checked before the cast to the unsigned socklen_t, where -1 would turn into a
  // very large number.
  if (name == nullptr || nameLen < 0) return Fail(WSAEFAULT);
  if (::bind(fd, name, static_cast<socklen_t>(nameLen)) != 0) return FailErrno();
  return Ok(0);
}

int listen(SOCKET s, int backlog) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  if (::listen(fd, backlog) != 0) return FailErrno();
  return Ok(0);
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen) {
  int fd;
  if (!ToFd(s, &fd)) {
    Fail(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  socklen_t len = 0;
  // Checked before a connection is taken from the queue; afterwards a bad length would leave an
  // accepted connection with no way to hand it over.
  if (addr != nullptr && !TakeLen(addrLen, &len)) {
    Fail(WSAEFAULT);
    return INVALID_SOCKET;
  }
  int conn;
  do {
    conn = ::accept4(fd, addr, addr != nullptr ? &len : nullptr, SOCK_CLOEXEC);
  } while (conn < 0 && errno == EINTR);
  if (conn >= 0) conn = KeepAboveStdio(conn);
  if (conn < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  // Runs after the accept has succeeded, while *addrLen still holds the caller's buffer size.
  if (addr != nullptr) GiveLen(addrLen, len);
  Ok(0);
  return static_cast<SOCKET>(conn);
}

int connect(SOCKET s, const sockaddr* name, int nameLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  if (name == nullptr || nameLen < 0) return Fail(WSAEFAULT);
  if (::connect(fd, name, static_cast<socklen_t>(nameLen)) == 0) return Ok(0);
  // A non-blocking connect leaves here with EINPROGRESS, which the table turns into
  // WSAEWOULDBLOCK. Only an interrupted call goes on below, since calling connect again would
  // report EALREADY and not the outcome.
  if (errno != EINTR) return FailErrno();
  // An interrupted blocking connect goes on in the background: finish the
  // wait the caller asked for.
  pollfd p{fd, POLLOUT, 0};
  if (PollRetry(&p, 1, -1) < 0) return FailErrno();
  int err = 0;
  socklen_t len = sizeof err;
  // Becoming writable only says that the attempt has finished; SO_ERROR tells whether it
  // succeeded.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailErrno();
  if (err != 0) return Fail(WsaFromErrno(err));
  return Ok(0);
}

// The SD_ values 0, 1 and 2 equal the system's SHUT_RD, SHUT_WR and SHUT_RDWR, so how is passed on
// unchanged.
int shutdown(SOCKET s, int how) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  if (::shutdown(fd, how) != 0) return FailErrno();
  return Ok(0);
}

// Level, option and value go to the system as they are, so optVal must have the layout the system
// expects for that option.
int setsockopt(SOCKET s, int level, int optName, const char* optVal, int optLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  if (optLen < 0 || (optVal == nullptr && optLen > 0)) return Fail(WSAEFAULT);
  if (::setsockopt(fd, level, optName, optVal, static_cast<socklen_t>(optLen)) != 0)
    return FailErrno();
  return Ok(0);
}

int getsockopt(SOCKET s, int level, int optName, char* optVal, int* optLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  socklen_t len;
  if (!TakeLen(optLen, &len) || (optVal == nullptr && len > 0)) return Fail(WSAEFAULT);
  // Handled apart from the other options because its value is itself an errno number that has to
  // be translated.
  if (level == SOL_SOCKET && optName == SO_ERROR) {
    int err = 0;
    socklen_t errLen = sizeof err;
    // Tested before the read, because reading SO_ERROR clears it and the pending error would be
    // lost to a buffer that is too short.
    if (len < sizeof err) return Fail(WSAEFAULT);
    if (::getsockopt(fd, level, optName, &err, &errLen) != 0) return FailErrno();
    // 0 means no pending error and must skip the table, where it would come out as
    // WSASYSCALLFAILURE. ECONNREFUSED becomes 10061.
    const int wsa = err != 0 ? WsaFromErrno(err) : 0;
    // Copied bytewise, since a char pointer need not be aligned for an int.
    std::memcpy(optVal, &wsa, sizeof wsa);
    *optLen = sizeof wsa;
    return Ok(0);
  }
  const socklen_t given = len;
  if (::getsockopt(fd, level, optName, optVal, &len) != 0) return FailErrno();
  *optLen = static_cast<int>(std::min(len, given));
  return Ok(0);
}

int getsockname(SOCKET s, sockaddr* name, int* nameLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  socklen_t len;
  if (name == nullptr || !TakeLen(nameLen, &len)) return Fail(WSAEFAULT);
  if (::getsockname(fd, name, &len) != 0) return FailErrno();
  GiveLen(nameLen, len);
  return Ok(0);
}

// Works like getsockname for the other end; without a peer the system's ENOTCONN becomes
// WSAENOTCONN.
int getpeername(SOCKET s, sockaddr* name, int* nameLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  socklen_t len;
  if (name == nullptr || !TakeLen(nameLen, &len)) return Fail(WSAEFAULT);
  if (::getpeername(fd, name, &len) != 0) return FailErrno();
  GiveLen(nameLen, len);
  return Ok(0);
}

// Goes through sendto without an address, so the SIGPIPE and EINTR handling there covers both
// calls.
int send(SOCKET s, const char* buf, int len, int flags) {
  return sendto(s, buf, len, flags, nullptr, 0);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  return RecvMsg(fd, buf, len, flags, nullptr, nullptr);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int toLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  if (len < 0) return Fail(WSAEINVAL);
  if ((buf == nullptr && len > 0) || (to != nullptr && toLen < 0)) return Fail(WSAEFAULT);
  ssize_t n;
  do {
    // A peer that has gone must not raise SIGPIPE and end the host process.
    n = ::sendto(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to,
                 to != nullptr ? static_cast<socklen_t>(toLen) : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  // On a stream this can be less than len; the caller has to send the rest.
  return Ok(static_cast<int>(n));
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromLen) {
  int fd;
  if (!ToFd(s, &fd)) return Fail(WSAENOTSOCK);
  return RecvMsg(fd, buf, len, flags, from, fromLen);
}

// Works in three steps: gather the sets into one pollfd list, poll it, then cut each set down to
// its ready sockets. Every failure returns before the last step, so the caller's sets are then
// unchanged. On a time-out all of them end up empty and the result is 0.
int select(int /*nfds*/, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
           const timeval* timeout) {
  fd_set* const sets[3] = {readFds, writeFds, exceptFds};
  constexpr short kWant[3] = {POLLIN, POLLOUT, POLLPRI};
  // Errors and hang-ups end every kind of wait: the following call then
  // reports them instead of the caller waiting for its time-out.
  constexpr short kReady[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR,
                               POLLPRI | POLLERR};
  // Sized for three full sets without a socket in common, 3 * 128 = 384 entries, so the gathering
  // loop can't run past the end.
  pollfd fds[3 * FD_SETSIZE];
  nfds_t count = 0;
  for (int k = 0; k < 3; ++k) {
    fd_set* set = sets[k];
    if (set == nullptr) continue;
    if (set->fd_count > FD_SETSIZE) return Fail(WSAEINVAL);
    for (UINT i = 0; i < set->fd_count; ++i) {
      int fd;
      if (!ToFd(set->fd_array[i], &fd)) return Fail(WSAENOTSOCK);
      // Looks for an entry that already has this descriptor, so a socket in several sets is polled
      // once with its events combined: in the read and write sets it waits for POLLIN | POLLOUT.
      nfds_t j = 0;
      while (j < count && fds[j].fd != fd) ++j;
      if (j == count) fds[count++] = pollfd{fd, 0, 0};
      fds[j].events |= kWant[k];
    }
  }
  if (count == 0) return Fail(WSAEINVAL);

  int64_t timeoutMs = -1;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Caps both parts so that the sum below can't overflow: the seconds contribute at most a
    // quarter of INT64_MAX after scaling. A wait that long counts as unlimited in PollRetry
    // anyway.
    constexpr int64_t kMaxSec = INT64_MAX / 4000;
    const int64_t sec = std::min<int64_t>(timeout->tv_sec, kMaxSec);
    const int64_t usec = std::min<int64_t>(timeout->tv_usec, kMaxSec);
    // Microseconds round up, so a short wait doesn't become no wait: 1 s and 500 us give 1000 +
    // 1499 / 1000 = 1001 ms. A time-out of zero stays 0 and just checks the current state.
    timeoutMs = sec * 1000 + (usec + 999) / 1000;
  }
  if (PollRetry(fds, count, timeoutMs) < 0) return FailErrno();
  // All entries are checked for closed descriptors before the first set is rewritten.
  for (nfds_t j = 0; j < count; ++j) {
    if (fds[j].revents & POLLNVAL) return Fail(WSAENOTSOCK);
  }

  // Counts set entries, not sockets: one that is both readable and writable adds 2.
  int total = 0;
  for (int k = 0; k < 3; ++k) {
    fd_set* set = sets[k];
    if (set == nullptr) continue;
    UINT kept = 0;
    for (UINT i = 0; i < set->fd_count; ++i) {
      const int fd = static_cast<int>(set->fd_array[i]);
      nfds_t j = 0;
      while (fds[j].fd != fd) ++j;
      // Packs the set in place; kept is never ahead of i, so no unread entry is overwritten. With
      // 5, 6, 7 in the set and 5 and 7 ready, it becomes 5, 7 with a count of 2. The search above
      // finds its entry because the first pass entered each of these descriptors.
      if (fds[j].revents & kReady[k]) set->fd_array[kept++] = set->fd_array[i];
    }
    set->fd_count = kept;
    total += static_cast<int>(kept);
  }
  return Ok(total);
}

ULONG inet_addr(const char* cp) {
  in_addr addr;
  // inet_aton reports failure apart from the address, which inet_addr's single result can't do.
  // The address is returned in network byte order.
  if (cp == nullptr || ::inet_aton(cp, &addr) == 0) return INADDR_NONE;
  return addr.s_addr;
}

// Returns the error number itself, not SOCKET_ERROR, and stores the same number as the thread's
// code. *res is cleared first, so after a failure it does not keep a stale pointer.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (res == nullptr) {
    t_wsaError = WSAEFAULT;
    return WSAEFAULT;
  }
  *res = nullptr;
  const int code = WsaFromResolver(::getaddrinfo(node, service, hints, res));
  t_wsaError = code;
  return code;
}

void freeaddrinfo(addrinfo* ai) {
  // Accepts the null list that a failed getaddrinfo leaves behind.
  if (ai != nullptr) ::freeaddrinfo(ai);
}

int getnameinfo(const sockaddr* addr, int addrLen, char* host, DWORD hostLen, char* serv,
                DWORD servLen, int flags) {
  if (addr == nullptr || addrLen < 0) {
    t_wsaError = WSAEFAULT;
    return WSAEFAULT;
  }
  // A missing buffer is passed with length 0 whatever the caller gave, which tells the resolver
  // that this part of the name isn't wanted.
  const int code = WsaFromResolver(::getnameinfo(addr, static_cast<socklen_t>(addrLen), host,
                                                 host != nullptr ? hostLen : 0, serv,
                                                 serv != nullptr ? servLen : 0, flags));
  t_wsaError = code;
  return code;
}

}  // namespace ws2
