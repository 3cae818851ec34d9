// Loopback peers for socket tests, on the system's own calls so that the
// socket layer is never tested with itself.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace peer {

// Moves a descriptor off 0 to 2, which the socket layer never accepts as a
// socket (and which may be free when a test runs without standard input).
inline int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(AboveStdio(fd)) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

inline sockaddr_storage LoopbackAddr(int family, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

inline uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A socket of the given type bound to a free loopback port.
inline Fd BoundSocket(int family, int type) {
  Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  socklen_t len;
  sockaddr_storage ss = LoopbackAddr(family, 0, &len);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) fd.Reset();
  return fd;
}

// A TCP listener on a free loopback port.
inline Fd Listener(int family, int backlog = 16) {
  Fd fd = BoundSocket(family, SOCK_STREAM);
  if (fd.Valid() && ::listen(fd.Get(), backlog) != 0) fd.Reset();
  return fd;
}

inline Fd AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A loopback port with nothing listening: connects to it are refused.
inline uint16_t RefusedPort(int family) {
  Fd fd = BoundSocket(family, SOCK_STREAM);
  return fd.Valid() ? PortOf(fd.Get()) : 0;
}

// Starts a non-blocking connect; true once connected within ms.
inline bool ConnectWithin(int fd, int family, uint16_t port, int ms) {
  socklen_t len;
  sockaddr_storage ss = LoopbackAddr(family, port, &len);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  int err = 0;
  socklen_t errLen = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

// A connected TCP pair on loopback, both ends blocking.
inline bool ConnectedPair(int family, Fd* client, Fd* server) {
  Fd listener = Listener(family);
  if (!listener.Valid()) return false;
  Fd c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c.Valid() || !ConnectWithin(c.Get(), family, PortOf(listener.Get()), 5000)) return false;
  ::fcntl(c.Get(), F_SETFL, ::fcntl(c.Get(), F_GETFL) & ~O_NONBLOCK);
  Fd s = AcceptWithin(listener.Get(), 5000);
  if (!s.Valid()) return false;
  *client = std::move(c);
  *server = std::move(s);
  return true;
}

// A listener that never answers new connects: its accept queue is full, so
// the system drops further SYNs. The probes that filled it are kept open.
struct SilentPeer {
  Fd listener;
  std::vector<Fd> probes;
  uint16_t port = 0;

  bool Start(int family) {
    listener = Listener(family, 0);
    if (!listener.Valid()) return false;
    port = PortOf(listener.Get());
    for (int i = 0; i < 64; ++i) {
      Fd probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!probe.Valid()) return false;
      const bool connected = ConnectWithin(probe.Get(), family, port, 500);
      probes.push_back(std::move(probe));
      if (!connected) return true;
    }
    return false;
  }
};

inline int OpenFdCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Runs body on a thread of its own inside a new network namespace with the
// loopback up and multicast routed over it; nothing outside is reachable.
// Returns an empty text, or why the namespace could not be made.
inline std::string RunInNewNetns(const std::function<void()>& body) {
  std::string error;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // The commands run from this thread, so they act on its namespace.
    // Some kernels want the multicast flag on lo as well; others refuse to set it.
    if (std::system("ip link set lo up && { ip link set lo multicast on 2>/dev/null || true; } && "
                    "ip route add 224.0.0.0/4 dev lo") != 0) {
      error = "ip could not set up the namespace's loopback";
      return;
    }
    body();
  });
  worker.join();
  return error;
}

}  // namespace peer
