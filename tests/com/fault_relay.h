// A TCP relay on loopback that a test puts between the test device's RTSP
// relay and GStreamer's server, to make the server side misbehave on cue:
// go silent with the connection held, cut it, or slip bytes into what it
// sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FaultRelay {
 public:
  enum class Mode {
    kPass,   // both ways as it comes
    kStall,  // nothing more goes down; the connections stay open
    kCut,    // every connection is closed
  };

  FaultRelay() = default;
  ~FaultRelay() { Stop(); }
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  // Listens on a free loopback port; connections go on to 127.0.0.1:upstream.
  bool Start(uint16_t upstream);
  void Stop();
  uint16_t Port() const { return m_port; }
  // Where later connections go.
  void SetUpstream(uint16_t upstream) { m_upstream = upstream; }
  void SetMode(Mode mode) { m_mode = mode; }
  // Each open connection sends these bytes down once, between two pieces of
  // what the server sends (so likely inside an interleaved frame).
  void Inject(const std::string& bytes);
  // Bytes that went down to the client, over all connections.
  uint64_t BytesDown() const { return m_down; }
  // Waits until this many more bytes went down; false on time-out.
  bool WaitFlowing(uint64_t more, int timeoutMs) const;

 private:
  void AcceptLoop();
  void Pump(int client);

  int m_listen = -1;
  int m_stopPipe[2] = {-1, -1};
  uint16_t m_port = 0;
  std::atomic<uint16_t> m_upstream{0};
  std::atomic<Mode> m_mode{Mode::kPass};
  std::atomic<uint64_t> m_down{0};
  std::mutex m_lock;
  std::string m_inject;
  unsigned m_injectGeneration = 0;
  std::thread m_acceptor;
  std::vector<std::thread> m_pumps;
};
