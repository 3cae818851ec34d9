// What the fuzz peers share: a listener on 127.0.0.1, one thread that polls
// it and the connections, and the wait for the end of an exchange. Plain
// POSIX calls only, none of the code under test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return m_port; }

 protected:
  LoopbackServer() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
      perror("cannot listen on 127.0.0.1");
      abort();
    }
    m_port = ntohs(addr.sin_port);
  }
  virtual ~LoopbackServer() {
    close(m_listen);
    close(m_wake[0]);
    close(m_wake[1]);
  }

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // The derived class starts the thread once it is whole, and stops it
  // before it is taken apart.
  void Start() {
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_stop = true;
    Wake();
    m_thread.join();
  }

  // Waits until the client has closed every connection it made and none
  // waits in the backlog any more; false when that takes longer than the
  // time given.
  bool Settle(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_settling = true;
    Wake();
    return m_settled.wait_for(guard, within, [this] { return !m_settling; });
  }

  // A connection taken from the backlog (non-blocking).
  virtual void Accepted(int fd) = 0;
  // Adds one poll entry or more for each open connection.
  virtual void AddPolls(std::vector<pollfd>* fds) = 0;
  // Serves the connections from the entries AddPolls added, starting at
  // entries[0], and closes those that are done with. False when none is
  // left open.
  virtual bool Serve(const pollfd* entries) = 0;

  std::mutex m_lock;  // the derived classes' shared fields, and m_settling

 private:
  void Wake() {
    const char c = 1;
    if (write(m_wake[1], &c, 1) < 0) {
      // The pipe is full: a wake-up is pending anyway.
    }
  }

  // Takes every connection waiting in the backlog; false when none was.
  bool AcceptAll() {
    bool any = false;
    for (int fd; (fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      any = true;
      Accepted(fd);
    }
    return any;
  }

  void Run() {
    while (!m_stop) {
      std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
      AddPolls(&fds);
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) abort();
      char drained[64];
      while (read(m_wake[0], drained, sizeof drained) > 0) {
      }
      const bool open = Serve(fds.data() + 2);
      const bool accepted = (fds[1].revents & POLLIN) && AcceptAll();
      // A connection the client made and closed before it was taken is
      // still in the backlog: the exchange is over only when that is empty.
      bool settling = false;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        settling = m_settling && !open && !accepted;
      }
      if (settling && !AcceptAll()) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_settling = false;
        m_settled.notify_all();
      }
    }
  }

  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::condition_variable m_settled;
  bool m_settling = false;
};
