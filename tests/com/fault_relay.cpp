/*
 * Start opens the listening socket and one acceptor thread, which hands each accepted client to a
 * pump thread of its own that copies bytes between it and a fresh upstream connection. The test
 * steers the pumps through the atomic mode and upstream port, and through injected bytes kept
 * under the mutex with a generation number. One stop pipe wakes the threads; Stop joins them
 * before it closes the descriptors they poll.
 */
#include "tests/com/fault_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE; a
    // short write just goes on with the rest.
    const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool FaultRelay::Start(uint16_t upstream) {
  m_upstream = upstream;
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0 || pipe2(m_stopPipe, O_CLOEXEC) != 0) return false;
  const int on = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the kernel picks a free one at bind and getsockname reads it
  // back.
  if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0 ||
      getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  m_port = ntohs(a.sin_port);
  m_acceptor = std::thread([this] { AcceptLoop(); });
  return true;
}

void FaultRelay::Stop() {
  if (m_stopPipe[1] >= 0) {
    const char bye = 1;
    // Nobody reads this byte, so the pipe stays readable and one write wakes the acceptor and
    // every pump.
    if (write(m_stopPipe[1], &bye, 1) != 1) {
      // The pumps also end at their next poll once the peers close.
    }
  }
  // Only the acceptor appends to m_pumps, so once it has ended the vector can be walked without a
  // lock.
  if (m_acceptor.joinable()) m_acceptor.join();
  for (std::thread& t : m_pumps) t.join();
  m_pumps.clear();
  for (int* fd : {&m_listen, &m_stopPipe[0], &m_stopPipe[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void FaultRelay::Inject(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_inject = bytes;
  ++m_injectGeneration;
}

bool FaultRelay::WaitFlowing(uint64_t more, int timeoutMs) const {
  const uint64_t target = m_down + more;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_down < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(10000);
  }
  return true;
}

void FaultRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    m_pumps.emplace_back([this, client] { Pump(client); });
  }
}

void FaultRelay::Pump(int client) {
  const int up = ConnectLoopback(m_upstream);
  unsigned seen = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    seen = m_injectGeneration;  // only what is injected from now on
  }
  char buf[16384];
  bool open = up >= 0;
  while (open && m_mode != Mode::kCut) {
    const bool downOpen = m_mode == Mode::kPass;
    // While stalled the upstream slot is -1, which poll ignores: server bytes wait in the socket,
    // client bytes still go up. The 50 ms limit lets an idle pump notice a new mode.
    pollfd fds[3] = {
        {client, POLLIN, 0}, {downOpen ? up : -1, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    if (poll(fds, 3, 50) < 0 || (fds[2].revents & POLLIN) != 0) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      open = n > 0 && SendAll(up, buf, static_cast<size_t>(n));
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(up, buf, sizeof buf, 0);
      open = n > 0;
      std::string extra;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        // Two injections between two server pieces leave just the later bytes to send.
        if (seen != m_injectGeneration) extra = m_inject;
        seen = m_injectGeneration;
      }
      if (open && !extra.empty()) open = SendAll(client, extra.data(), extra.size());
      if (open) open = SendAll(client, buf, static_cast<size_t>(n));
      // Injected bytes are left out of the count.
      if (open) m_down += static_cast<uint64_t>(n);
    }
  }
  if (up >= 0) close(up);
  shutdown(client, SHUT_RDWR);
  close(client);
}
