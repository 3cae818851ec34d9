// A peer on 127.0.0.1 for the targets that read a device's or a server's
// answer from a socket, as the product reads it. The first connection after
// Arm gets the armed bytes written whole, and then its sending side ends;
// whatever the client sends is read until the client closes the connection
// (and kept, for the first connection).
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/loopback_server.h"

class LoopbackPeer : public LoopbackServer {
 public:
  // The targets keep one peer for the whole run; it is never destroyed.
  LoopbackPeer() { Start(); }

  // The answer of the next exchange.
  void Arm(const void* data, size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answer.assign(static_cast<const char*>(data), size);
    m_armed = true;
  }

  // After the client's part of the exchange: waits until the client has
  // closed every connection it made. A connection it still holds after that
  // long is a socket the product left open.
  void Finish() {
    if (!Settle(std::chrono::seconds(10))) {
      fprintf(stderr, "LoopbackPeer: the client left a connection open\n");
      abort();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_armed = false;
  }

  // After Finish: what the client sent on the exchange's first connection.
  std::string Received() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
  }

 private:
  struct Conn {
    int fd;
    std::string out;
    bool first;
    size_t sent = 0;
  };

  void Accepted(int fd) override {
    Conn c{fd, std::string(), false};
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_armed) {
        c.out = m_answer;
        c.first = true;
        m_armed = false;
        m_received.clear();
      }
    }
    if (c.out.empty()) shutdown(fd, SHUT_WR);
    m_conns.push_back(std::move(c));
  }

  void AddPolls(std::vector<pollfd>* fds) override {
    for (const Conn& c : m_conns) {
      const short out = c.sent < c.out.size() ? POLLOUT : 0;
      fds->push_back({c.fd, static_cast<short>(POLLIN | out), 0});
    }
  }

  bool Serve(const pollfd* entries) override {
    std::vector<Conn> open;
    for (size_t i = 0; i < m_conns.size(); ++i) {
      if (ServeOne(m_conns[i], entries[i].revents)) {
        open.push_back(std::move(m_conns[i]));
      } else {
        close(m_conns[i].fd);
      }
    }
    m_conns.swap(open);
    return !m_conns.empty();
  }

  // false once the connection is done with (the client closed it or it broke).
  bool ServeOne(Conn& c, short revents) {
    if ((revents & POLLOUT) && c.sent < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (c.sent == c.out.size()) shutdown(c.fd, SHUT_WR);
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      char scratch[16384];
      for (;;) {
        const ssize_t n = recv(c.fd, scratch, sizeof scratch, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (c.first) {
          std::lock_guard<std::mutex> guard(m_lock);
          m_received.append(scratch, static_cast<size_t>(n));
        }
      }
    }
    return true;
  }

  std::vector<Conn> m_conns;  // the server thread's own
  // Under m_lock:
  std::string m_answer;
  std::string m_received;
  bool m_armed = false;
};
