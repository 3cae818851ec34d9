// A scripted device on loopback for the HTTP client and login tests: it
// listens on 127.0.0.1 and ::1 (ephemeral ports), records every request
// verbatim and answers each one as the test scripted it, misbehaviour
// included. Built on the system's own socket calls, never on the code under
// test. Also the helpers that run real peer programs (busybox httpd,
// tinyproxy) as children.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testdev {

// One write of an answer.
struct Piece {
  std::string bytes;
  int delayMs = 0;  // waited before the write
  int repeat = 1;   // the bytes go out this many times (a header that never ends)
};

struct Answer {
  std::vector<Piece> pieces;
  // After the pieces: close, or hold the connection (recording what else the
  // client sends) until the client closes it. No pieces and kept open is silence.
  bool keepOpen = false;
};

// Builds HTTP answers: status line, Content-Length (right unless told
// otherwise), the added header lines in order, blank line, body.
class HttpAnswer {
 public:
  explicit HttpAnswer(int status = 200);
  HttpAnswer& StatusLine(std::string line);  // exact, without CR LF
  HttpAnswer& Header(std::string line);      // exact, without CR LF
  HttpAnswer& Body(std::string body);
  HttpAnswer& NoLength();                    // no Content-Length line
  HttpAnswer& LengthLine(std::string line);  // this exact line instead of the right one
  HttpAnswer& Gzip();                        // the body gzip-compressed, "Content-Encoding: gzip"
  HttpAnswer& Banner();                      // "Server: BOKRIL/1.0"
  // count 1: header and body in one write; more: the header, then the body
  // in count writes, each after delayMs.
  HttpAnswer& Pieces(int count, int delayMs);
  HttpAnswer& CutBodyAt(size_t bytes);  // only the first bytes of the body, then close
  HttpAnswer& KeepOpen();
  Answer Build() const;
  operator Answer() const { return Build(); }  // NOLINT: reads as an answer

 private:
  std::string m_statusLine;
  std::vector<std::string> m_headers;
  std::string m_body;
  bool m_noLength = false;
  std::string m_lengthLine;
  bool m_gzip = false;
  int m_pieces = 1;
  int m_delayMs = 0;
  size_t m_cut = std::string::npos;
  bool m_keepOpen = false;
};

// gzip format (zlib's deflate with the gzip wrapper).
std::string GzipBytes(const std::string& text);
// A small gzip body that inflates to `inflated` zero bytes.
std::string GzipBomb(size_t inflated);
// The 14-byte header of a class-3 answer: "ZUL412S\0" (or a wrong magic),
// the u16 at offset 8, a zero u16, and the data length n (little-endian).
std::string Class3Header(uint16_t n, uint16_t word8 = 0, bool goodMagic = true);
// Data of a class-3 command-6 answer as the device scrambles it (the
// protocol's constant of device/class3_block.h).
std::string Class3Scrambled(const std::string& plain);
// RFC 4648 Base64, for checking Authorization lines.
std::string Base64(const std::string& text);

// A request as it arrived.
struct Request {
  int connection = 0;  // 1-based, in accept order
  bool v6 = false;
  std::string raw;  // every byte of the request (header and body)
  bool headerComplete = false;
  std::string requestLine;
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // target without query (and without scheme and host in proxy form)
  std::string query;
  std::vector<std::string> headers;  // in order, without CR LF
  std::string body;
  std::string later;  // bytes the client sent after the request

  // Value of the first header with this name (case ignored); "" when none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // A parameter of the query or of a form body; "" when absent.
  std::string Param(const std::string& name) const;
};

// 64-bit FNV-1a, the digest the device keeps of what it received; start
// with kDigestStart and feed the bytes in any pieces.
constexpr uint64_t kDigestStart = 0xcbf29ce484222325ull;
uint64_t Digest(const void* data, size_t n, uint64_t digest = kDigestStart);
inline uint64_t Digest(const std::string& s) { return Digest(s.data(), s.size()); }

// How the device ends an upload connection.
enum class ConnectionEnd {
  kAnswer,       // after all was read: the scripted answer or reply
  kSilent,       // after all was read: nothing, the connection held
  kClose,        // close (a reset when unread bytes are left)
  kReset,        // a reset (SO_LINGER 0)
  kStopReading,  // read no more, hold the connection
};

// How a multipart upload (Firmware.cgi) ends. The device streams the form
// as it reads it and keeps only each part's digest.
struct UploadScript {
  using End = ConnectionEnd;
  End end = End::kAnswer;
  // kClose, kReset and kStopReading come after this many body bytes;
  // npos: after the whole body.
  size_t endAfter = std::string::npos;
  Answer answer;             // default: 200 with "0\nOK\n"
  int readDelayMs = 0;       // a pause before every read: a slow device
  size_t readPiece = 65536;  // bytes asked for per read
  int receiveBuffer = 0;     // SO_RCVBUF of the connection; 0 leaves the kernel's
  UploadScript();
  // A device that reads some 800 KB/s through a 32 KB receive buffer (large
  // enough for its window to open in steps, so no zero-window probe stalls
  // the client).
  static UploadScript SlowReader();
};

struct UploadPart {
  std::string name;
  std::string fileName;
  size_t size = 0;
  uint64_t digest = kDigestStart;  // of the bytes unscrambled (kind 4)
  std::string head;                // the part's first bytes (up to 64)
};

struct Upload {
  Request request;             // the header; no body is kept
  size_t bodyBytes = 0;        // read so far
  size_t contentLength = 0;    // announced
  bool formEnded = false;      // the closing boundary came
  bool lengthMatches = false;  // the form ended exactly at the announced length
  bool malformed = false;      // not the form a part header or boundary should be
  std::vector<UploadPart> parts;
};

// The network test's side (Factory.cgi?action=net_test): after the request
// the device answers nothing and takes the test as its mode says.
struct NetTestScript {
  bool stall = false;     // read and write nothing more
  int paceMs = 0;         // mode=receive: the bytes spread over this long
  long long flipAt = -1;  // mode=loop: this byte of the echo goes back flipped
  NetTestScript() {}
};

struct NetTest {
  Request request;
  std::string mode;
  size_t size = 0;     // as the request asked
  size_t counted = 0;  // transmit and loop: bytes that came
  bool all55 = true;   // every byte that came was 0x55
  size_t sent = 0;     // receive and loop: bytes the device sent
  bool closedByClient = false;
};

// The raw upgrade of class-2 devices (UpgradeFW2.cgi): a 1024-byte header
// block, FILESIZE bytes of data, a reply of at most 512 bytes; one
// connection per file. Connections that ask for anything else (the login
// before) are served as HTTP.
struct RawUpgradeScript {
  using End = ConnectionEnd;
  End end = End::kAnswer;               // the reply below
  size_t endAfter = std::string::npos;  // data bytes before the end; npos: all
  int onConnection = 0;                 // the end on this upgrade connection only (1-based); 0: all
  int receiveBuffer = 0;                // SO_RCVBUF of the connection; 0 leaves the kernel's
  std::string reply = "0\nOK\n";
};

struct RawUpgrade {
  int connection = 0;
  std::string header;       // the block's text, up to its NUL
  bool zeroPadded = false;  // nothing but zeros after the NUL
  size_t fileSize = 0;      // FILESIZE
  int type = -1;            // Type
  size_t received = 0;
  uint64_t digest = kDigestStart;
};

// An RTSP request that went through the device's relay.
struct RelayedRequest {
  int connection = 0;  // the device connection it came on
  std::string method;
  std::string uri;
  std::string head;  // request line and headers, as received
  std::string body;
  std::string Header(const std::string& name) const;  // "" when none
};

// An interleaved frame the client sent through the relay (RTCP, a rate report).
struct RelayedFrame {
  int connection = 0;
  int channel = 0;
  std::string payload;
};

// What the relay does with a SET_PARAMETER on a plain RTSP connection.
enum class RelayMode {
  kPass,  // passed on as it came (a scripted peer answers it)
  // GStreamer's RTSP server answers 451 to option bodies: the request goes
  // on as a body-less GET_PARAMETER with the same CSeq and Session.
  kRtspServer,
};

// The facts the default device reports at login.
struct DefaultDeviceFacts {
  static constexpr const char* kProductName = "ZUL Test NVR";
  static constexpr const char* kProductId = "436";
  static constexpr const char* kProductIdMinor = "874";  // device type 18
  static constexpr const char* kFirmware = "1.2.3-test";
  static constexpr const char* kMac = "00:1a:2b:3c:4d:5e";
  static constexpr const char* kTitle = "Test Device";
};

class TestDevice {
 public:
  TestDevice();
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  // Listens on 127.0.0.1 and ::1 (when the system has it); false when the
  // IPv4 listener cannot be made.
  bool Start();
  void Stop();
  uint16_t Port() const { return m_port4; }
  uint16_t Port6() const { return m_port6; }

  // Requests to the path (case ignored) whose query or form body holds every
  // given parameter get the answer; later routes are tried first.
  void On(const std::string& path, Answer answer);
  void On(const std::string& path, std::vector<std::pair<std::string, std::string>> params,
          Answer answer);
  // The answer to a request no route takes (404 by default).
  void SetFallback(Answer answer);
  // Requests without these Basic credentials get a complete 401.
  void RequireBasic(const std::string& user, const std::string& password);
  // Class-3 mode: every connection sends a command block of blockSize bytes
  // (96, or the length of a text a class-3 login sends raw), which is
  // recorded, and gets this answer.
  void SetRawMode(Answer answer, size_t blockSize = 96);
  // "/Login.cgi" answers the default device's login reply with the banner.
  void UseDefaultDevice();
  // Multipart uploads to the path (case ignored) stream through the form
  // parser and end as scripted; the latest script of a path counts.
  void OnUpload(const std::string& path, UploadScript script);
  // Factory.cgi's net_test requests run the device's side of the test.
  void SetNetTest(NetTestScript script);
  // Connections that begin with an UpgradeFW2.cgi request line are raw
  // class-2 upgrade connections.
  void SetRawUpgradeMode(RawUpgradeScript script);
  // After this many connections the device stops listening: later ones are
  // refused. 0: never.
  void RefuseAfter(int connections);
  // Sets a line "key=value" of the default device's login reply (replacing
  // the line of that key, or added at the end); an empty value drops it.
  // E.g. "Product-ID" "154" with "Stream-Format" "" for a type-22 camera.
  void SetFact(const std::string& key, const std::string& value);
  std::string LoginReply() const;

  // The RTSP relay on the HTTP port: a connection whose first line ends in
  // "RTSP/1.0", or a tunnel GET or POST with "x-sessioncookie", is piped to
  // 127.0.0.1:port (an RTSP server or a scripted peer), its requests
  // recorded (those of plain RTSP connections parsed). 0: no relay.
  void SetUpstream(uint16_t port, RelayMode mode = RelayMode::kPass);
  std::vector<RelayedRequest> Relayed() const;
  // The latest interleaved frames from clients (at most 256), oldest first.
  std::vector<RelayedFrame> RelayedFrames() const;
  int RelayedConnections() const;
  bool WaitRelayed(const std::string& method, int count, int timeoutMs) const;
  std::string SessionId() const { return m_sessionId; }
  static std::string DefaultLoginReply(const std::string& sessionId);

  std::vector<Request> Requests() const;
  std::vector<std::string> RawBlocks() const;
  std::vector<Upload> Uploads() const;
  std::vector<NetTest> NetTests() const;
  std::vector<RawUpgrade> RawUpgrades() const;
  // True once an upload (in arrival order) has read this many body bytes,
  // a net test counted this many, or raw upgrade connections this many files.
  bool WaitUploadBytes(size_t index, size_t bytes, int timeoutMs) const;
  bool WaitNetTestCount(size_t index, size_t bytes, int timeoutMs) const;
  int Connections() const;
  int ClosedConnections() const;  // connections the client closed
  // True once this many requests, raw blocks and raw upgrade connections came.
  bool WaitRequests(size_t count, int timeoutMs) const;
  bool WaitClosed(int count, int timeoutMs) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    Answer answer;
  };

  void AcceptLoop();
  void Serve(int fd, int id, bool v6);
  void ServeRaw(int fd, int id);
  // The header of an HTTP request into req; false when it never ended.
  bool ReadHead(int fd, Request* req, std::string* rest);
  bool FindUpload(const Request& req, UploadScript* script) const;
  void ServeUpload(int fd, int id, Request req, std::string rest, const UploadScript& script);
  void ServeNetTest(int fd, size_t index, const NetTestScript& script);
  // True when the connection's first line asks for UpgradeFW2.cgi (peeked).
  bool IsRawUpgrade(int fd);
  void ServeRawUpgrade(int fd, int id);
  // The end of an upload or raw connection as scripted; closes fd.
  void EndConnection(int fd, int id, ConnectionEnd end, const Answer& answer);
  void CloseAbruptly(int fd, bool reset);
  void HoldUnread(int fd);
  Answer Choose(const Request& request) const;
  // false when the device stops or the peer is gone.
  bool Write(int fd, const Answer& answer) const;
  // Reads and records what the client still sends until it closes.
  void Drain(int fd, int id, size_t requestIndex, bool keepOpen);
  bool WaitReadable(int fd, int timeoutMs) const;
  void Touch();
  // Pipes the connection to the upstream port until either side closes;
  // `first` holds what the client already sent.
  void Relay(int fd, int id, std::string first, bool rtsp);
  // Passes on the whole RTSP messages and interleaved frames of pending.
  bool RelayRequests(int up, int id, std::string* pending);

  int m_listen4 = -1;
  int m_listen6 = -1;
  uint16_t m_port4 = 0;
  uint16_t m_port6 = 0;
  int m_stopPipe[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptThread;
  // A connection's thread; done once it served the connection. Finished
  // ones are joined as new connections come, so a long-lived device keeps
  // no more threads than connections open.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinishedWorkers();
  std::vector<Worker> m_workers;

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<Route> m_routes;
  Answer m_fallback;
  bool m_raw = false;
  Answer m_rawAnswer;
  size_t m_rawBlockSize = 96;
  std::string m_authToken;  // "" when none is needed
  std::string m_sessionId;
  std::vector<std::pair<std::string, std::string>> m_facts;
  bool m_defaultDevice = false;
  uint16_t m_upstream = 0;
  RelayMode m_relayMode = RelayMode::kPass;
  std::vector<RelayedRequest> m_relayed;
  std::vector<RelayedFrame> m_relayedFrames;
  int m_relayedConnections = 0;
  std::vector<Request> m_requests;
  std::vector<std::string> m_rawBlocks;
  std::vector<std::pair<std::string, UploadScript>> m_uploadRoutes;
  std::vector<Upload> m_uploads;
  bool m_netTestOn = false;
  NetTestScript m_netTestScript;
  std::vector<NetTest> m_netTests;
  bool m_rawUpgrade = false;
  RawUpgradeScript m_rawUpgradeScript;
  std::vector<RawUpgrade> m_rawUpgrades;
  std::atomic<int> m_refuseAfter{0};
  int m_connections = 0;
  int m_closed = 0;
};

// ---- Real peer programs -------------------------------------------------------

// A free TCP port on 127.0.0.1 (bound and released; the child binds it next).
uint16_t FreeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, int timeoutMs);

// A child process, stopped by its PID (SIGTERM, then SIGKILL) when it ends.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is looked up on PATH; output goes to logPath (or /dev/null).
  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "");
  void Stop();
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  // Writes a file below the directory (making its folders); mode e.g. 0644 or 0755.
  bool WriteFile(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string m_path;
};

// busybox httpd on a free loopback port serving dir/www, with Basic
// authorisation for user:password on every path and *.cgi run by /bin/sh.
// Empty on success, else what went wrong; *port gets the port.
std::string StartBusyboxHttpd(ChildProcess& httpd, const TempDir& dir, const std::string& user,
                              const std::string& password, uint16_t* port);
// tinyproxy on a free loopback port, logging to dir/proxy.log. Empty on
// success, else what went wrong; *port gets the port.
std::string StartTinyproxy(ChildProcess& proxy, const TempDir& dir, uint16_t* port);

}  // namespace testdev
