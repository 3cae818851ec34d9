// A scripted RTSP server on loopback for the RTSP client's tests. It answers
// OPTIONS, DESCRIBE, SETUP, PLAY, SET_PARAMETER, GET_PARAMETER and TEARDOWN
// with plain 200 replies unless a test scripts a method otherwise: its own
// reply text, the reply cut into chunks with pauses, silence, or closing the
// connection. Every request is recorded as it arrived.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RtspScriptedPeer {
 public:
  struct Request {
    std::string method;
    std::string uri;
    std::string head;  // request line and headers, as received
    std::string body;
    int cseq = -1;
    // Value of the first header of that name (case ignored), or "".
    std::string Header(const char* name) const;
  };

  // What the peer does with one request.
  struct Action {
    std::vector<std::string> chunks;  // written one after the other
    int pauseMs = 0;                  // between chunks
    bool close = false;               // close the connection after the chunks
  };
  using Script = std::function<Action(const Request&)>;

  // Listens on 127.0.0.1 (or ::1) on a free port.
  explicit RtspScriptedPeer(bool ipv6 = false);
  ~RtspScriptedPeer();
  RtspScriptedPeer(const RtspScriptedPeer&) = delete;
  RtspScriptedPeer& operator=(const RtspScriptedPeer&) = delete;

  int Port() const { return m_port; }
  bool Listening() const { return m_listen >= 0; }
  std::string Url(const std::string& path) const;

  // Replaces the answer to one method.
  void On(const std::string& method, Script script);
  // The description DESCRIBE answers with (default: H.264 video, PCMU audio).
  void SetSdp(const std::string& sdp);
  // Bytes written together with the PLAY reply, in the same write.
  void SetAfterPlay(const std::string& bytes);
  // server_port values SETUP answers with for UDP transports, per track
  // (in SETUP order); none when empty.
  void SetServerPorts(std::vector<std::pair<int, int>> ports);
  // Writes bytes on the open connection from the test's thread.
  bool SendRaw(const std::string& bytes);
  // Closes the open connection.
  void Drop();

  std::vector<Request> Requests();
  int Count(const std::string& method);
  // Waits until a request of the method arrived (count reaches n).
  bool WaitFor(const std::string& method, int n, int timeoutMs);
  // Number of connections accepted.
  int Accepted() const { return m_accepted.load(); }

  // Helpers to script replies.
  static std::string Reply(int status, int cseq, const std::string& headers = "",
                           const std::string& body = "");
  static Action Say(const std::string& text) { return Action{{text}, 0, false}; }
  static Action Silence() { return Action{}; }
  // A default 200 answer to the request.
  Action Default(const Request& req);

 private:
  void Run();
  void Serve(int fd);
  bool WriteAll(int fd, const std::string& bytes);

  int m_listen = -1;
  int m_port = 0;
  bool m_ipv6 = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
  std::mutex m_lock;  // requests, scripts, m_conn
  int m_conn = -1;
  std::vector<Request> m_requests;
  std::map<std::string, Script> m_scripts;
  std::string m_sdp;
  std::string m_afterPlay;
  std::vector<std::pair<int, int>> m_serverPorts;
  int m_setups = 0;
};
