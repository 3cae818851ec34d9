// A scripted RTSP server on loopback for the RTSP client's tests. It answers
// OPTIONS, DESCRIBE, SETUP, PLAY, SET_PARAMETER, GET_PARAMETER and TEARDOWN
// with plain 200 replies unless a test scripts a method otherwise: its own
// reply text, the reply cut into chunks with pauses, silence, or closing the
// connection. Every request is recorded as it arrived; the client's own '$'
// frames (RTCP, rate reports) are recorded apart from the requests.
//
// After the PLAY reply it can stream: a list of units ('$' frames, a capture,
// junk, unasked replies) written in chunks with pauses, with stalls and a
// close where the script puts them. Replies to the client's requests go out
// between two units, as a server writes them between whole frames.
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

  // One piece of the stream after PLAY.
  struct StreamUnit {
    std::string bytes;
    int pauseBeforeMs = 0;    // a stall in front of it
    bool closeAfter = false;  // the connection closes once it is written (mid-frame: cut it)
  };
  // A '$' frame the client sent.
  struct ClientFrame {
    int channel = 0;
    std::string data;
  };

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
  // Streams these units after the next PLAY reply, each in chunks of
  // chunkSize bytes (0: whole) with chunkPauseMs between chunks.
  void SetStream(std::vector<StreamUnit> units, size_t chunkSize = 0, int chunkPauseMs = 0);
  // Every unit is written (or the connection is gone).
  bool StreamDone();
  bool WaitStreamDone(int timeoutMs);
  std::vector<ClientFrame> ClientFrames();
  bool WaitForClientFrames(size_t n, int timeoutMs);
  // The '$' frames of an interleaved capture, one unit each; the bytes that
  // are no frame stay with the frame before them.
  static std::vector<StreamUnit> SplitInterleaved(const std::string& capture);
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
  // Takes whole requests and client frames off the front of `in`; false when
  // the connection is to end.
  bool TakeInput(int fd, std::string* in);
  // Writes what of the stream is due; the wait until the next piece, in ms.
  int StreamStep(int fd);
  bool WriteReply(int fd, const Action& action);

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

  // The stream after PLAY; its position is the serving thread's own.
  std::vector<StreamUnit> m_stream;
  std::vector<StreamUnit> m_serving;  // the stream of the connection being served
  bool m_pauseTaken = false;
  size_t m_chunkSize = 0;
  int m_chunkPauseMs = 0;
  bool m_streaming = false;  // PLAY answered, units left
  size_t m_unit = 0;
  size_t m_offset = 0;  // within the unit
  long long m_nextDueMs = 0;
  std::vector<std::string> m_heldReplies;  // until the unit being written ends
  std::atomic<bool> m_streamDone{false};
  std::vector<ClientFrame> m_clientFrames;
};
