// What the RTSP client's tests run against: GStreamer's RTSP server and
// tinyproxy as child processes on loopback, a private network namespace for
// UDP and multicast, and readers for the media the client leaves flowing.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// tests/peers/rtsp_server.py under /usr/bin/python3.
class GstRtspServer {
 public:
  GstRtspServer() = default;
  ~GstRtspServer() { Stop(); }
  GstRtspServer(const GstRtspServer&) = delete;
  GstRtspServer& operator=(const GstRtspServer&) = delete;

  // Starts it with extra arguments ("--auth", "digest", ...) and waits for
  // its port. False (with the output in Output()) when it does not come up.
  bool Start(const std::vector<std::string>& args = {}, const std::string& host = "127.0.0.1");
  // Starts it in a network namespace of its own, joined to the caller's
  // (private) one by a veth pair: the server at 192.0.2.1, the caller at
  // 192.0.2.2, multicast routed over the pair. A server that binds the
  // multicast ports itself then leaves them free for the client.
  bool StartBehindLink(const std::vector<std::string>& args = {});
  void Stop();
  int Port() const { return m_port; }
  std::string Url(const std::string& path) const;
  std::string UrlWithUserInfo(const std::string& userInfo, const std::string& path) const;

  // Request lines it printed ("REQ METHOD ...").
  std::vector<std::string> Requests();
  int Count(const std::string& method);
  bool WaitFor(const std::string& method, int n, int timeoutMs);
  std::string Output();

 private:
  void ReadLoop(int fd);
  bool Launch(const std::vector<std::string>& argv, bool wait = true);
  bool WaitForPort();

  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_host;
  std::thread m_reader;
  std::mutex m_lock;
  std::string m_output;
};

// tinyproxy with a private configuration on a free loopback port.
class TinyProxy {
 public:
  TinyProxy() = default;
  ~TinyProxy() { Stop(); }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool Start();
  void Stop();
  int Port() const { return m_port; }
  // Lines of its log that record a request.
  std::string Log();

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_dir;
};

// Moves the calling thread (and every process it starts) into a new network
// namespace with loopback up and multicast routed over it. Needs root.
bool EnterPrivateNetwork(std::string* error);

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

// What arrived on an interleaved media connection: '$' frames by channel with
// the RTP payload type of the first one, and RTSP replies in between.
struct InterleavedCapture {
  char firstByte = 0;
  std::map<int, int> framesByChannel;
  std::map<int, int> payloadTypeByChannel;  // RTP channels only (even)
  std::vector<std::string> replies;         // status lines of interleaved replies
  bool error = false;
};

// Reads the socket until frames arrived on every channel of `channels` and
// `replies` interleaved replies were seen, or the time runs out.
InterleavedCapture ReadInterleavedFor(unsigned long long sock, int timeoutMs,
                                      const std::set<int>& channels, int replies);

// RTP payload types of datagrams read from a UDP socket within the time.
std::vector<int> ReadRtpTypes(unsigned long long sock, int timeoutMs, size_t enough);

// Holds the platform's test clock for the scope: keep-alive timing without
// sleeping, and the clock released even when an assertion ends the test.
class ScopedTimeHook {
 public:
  explicit ScopedTimeHook(unsigned long long startMs);
  ~ScopedTimeHook();
  ScopedTimeHook(const ScopedTimeHook&) = delete;
  ScopedTimeHook& operator=(const ScopedTimeHook&) = delete;
  void Advance(unsigned long long ms);
};

// Milliseconds since an arbitrary start, for failure guards.
long long NowMs();

// Sockets this process holds open now.
int OpenSocketCount();
// Waits up to the time for the count to fall to `expected`; the last count.
int WaitSocketCount(int expected, int timeoutMs);
