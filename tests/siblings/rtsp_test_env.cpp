#include "tests/siblings/rtsp_test_env.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/kernel.h"

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever the test set.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void EndChild(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    usleep(20000);
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

// iproute2's program, wherever the distribution put it.
std::string IpTool() {
  const char* places[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  for (const char* p : places) {
    if (access(p, X_OK) == 0) return p;
  }
  return "/usr/sbin/ip";
}

bool RunQuiet(const std::vector<std::string>& argv, std::string* error) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = Spawn(argv, devnull);
  if (devnull >= 0) close(devnull);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "failed: " + argv[0];
    for (size_t i = 1; i < argv.size(); ++i) *error += " " + argv[i];
    return false;
  }
  return true;
}

bool ConnectsTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ScopedTimeHook::ScopedTimeHook(unsigned long long startMs) { PlatTimeHookSet(startMs, 0); }
ScopedTimeHook::~ScopedTimeHook() { PlatTimeHookClear(); }
void ScopedTimeHook::Advance(unsigned long long ms) { PlatTimeHookAdvance(ms); }

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool GstRtspServer::Start(const std::vector<std::string>& args, const std::string& host) {
  Stop();
  m_host = host;
  std::vector<std::string> argv = {"/usr/bin/python3", "-u",
                                   std::string(ZUL_PEERS_DIR) + "/rtsp_server.py", "--host", host};
  argv.insert(argv.end(), args.begin(), args.end());
  return Launch(argv);
}

namespace {
std::string NetNamespaceOf(const std::string& proc) {
  char buf[64] = {};
  const ssize_t n = readlink((proc + "/ns/net").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Waits (bounded) until the process runs in a network namespace of its own.
bool WaitForOwnNetwork(pid_t pid) {
  const std::string ours = NetNamespaceOf("/proc/self");
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    const std::string theirs = NetNamespaceOf(proc);
    if (!theirs.empty() && theirs != ours) return true;
    usleep(10000);
  }
  return false;
}
}  // namespace

bool GstRtspServer::StartBehindLink(const std::vector<std::string>& args) {
  Stop();
  m_host = "192.0.2.1";
  const std::string ip = IpTool();
  // The child waits for its end of the pair, then configures it.
  std::string command =
      "for i in $(seq 100); do " + ip + " link show zulvs >/dev/null 2>&1 && break; sleep 0.05; " +
      "done; " + ip + " link set lo up && " + ip + " addr add 192.0.2.1/24 dev zulvs && " + ip +
      " link set zulvs up && " + ip + " route add 224.0.0.0/4 dev zulvs && " +
      "exec /usr/bin/python3 -u " + std::string(ZUL_PEERS_DIR) + "/rtsp_server.py --host 192.0.2.1";
  for (const std::string& a : args) command += " " + a;
  std::string error;
  if (!Launch({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", command}, false)) return false;
  const std::string pid = std::to_string(m_pid);
  // The pair's far end must go into the child's own namespace: before
  // unshare has made it, "netns <pid>" would put it into ours.
  if (!WaitForOwnNetwork(m_pid)) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_output += "the server's network namespace did not appear\n";
    return false;
  }
  if (!RunQuiet(
          {IpTool(), "link", "add", "zulvc", "type", "veth", "peer", "name", "zulvs", "netns", pid},
          &error) ||
      !RunQuiet({IpTool(), "addr", "add", "192.0.2.2/24", "dev", "zulvc"}, &error) ||
      !RunQuiet({IpTool(), "link", "set", "zulvc", "up"}, &error) ||
      !RunQuiet({IpTool(), "route", "replace", "224.0.0.0/4", "dev", "zulvc"}, &error)) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_output += error + "\n";
    return false;
  }
  return WaitForPort();
}

bool GstRtspServer::Launch(const std::vector<std::string>& argv, bool wait) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_output.clear();
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  m_pid = Spawn(argv, fds[1]);
  close(fds[1]);
  if (m_pid <= 0) {
    close(fds[0]);
    return false;
  }
  m_reader = std::thread(&GstRtspServer::ReadLoop, this, fds[0]);
  return wait ? WaitForPort() : true;
}

bool GstRtspServer::WaitForPort() {
  const long long end = NowMs() + 30000;
  while (NowMs() < end) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const size_t at = m_output.find("PORT ");
      if (at != std::string::npos && m_output.find('\n', at) != std::string::npos) {
        m_port = std::atoi(m_output.c_str() + at + 5);
        return m_port > 0;
      }
    }
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      break;
    }
    usleep(20000);
  }
  return false;
}

void GstRtspServer::Stop() {
  EndChild(&m_pid);
  if (m_reader.joinable()) m_reader.join();
  m_port = 0;
}

void GstRtspServer::ReadLoop(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> guard(m_lock);
    m_output.append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

std::string GstRtspServer::Url(const std::string& path) const {
  const std::string h = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
  return "rtsp://" + h + ":" + std::to_string(m_port) + path;
}

std::string GstRtspServer::UrlWithUserInfo(const std::string& userInfo,
                                           const std::string& path) const {
  const std::string h = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
  return "rtsp://" + userInfo + "@" + h + ":" + std::to_string(m_port) + path;
}

std::vector<std::string> GstRtspServer::Requests() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::string> lines;
  std::istringstream in(m_output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "REQ ") == 0) lines.push_back(line);
  }
  return lines;
}

int GstRtspServer::Count(const std::string& method) {
  int n = 0;
  for (const std::string& l : Requests()) n += l.compare(4, method.size() + 1, method + " ") == 0;
  return n;
}

bool GstRtspServer::WaitFor(const std::string& method, int n, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    if (Count(method) >= n) return true;
    usleep(10000);
  }
  return Count(method) >= n;
}

std::string GstRtspServer::Output() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_output;
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool TinyProxy::Start() {
  Stop();
  char tmpl[] = "/tmp/zul-tinyproxy-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  m_dir = tmpl;
  m_port = FreeLoopbackPort();
  {
    std::ofstream conf(m_dir + "/tinyproxy.conf");
    conf << "Port " << m_port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 60\n"
         << "Allow 127.0.0.1\n"
         << "MaxClients 20\n"
         << "LogLevel Info\n"
         << "LogFile \"" << m_dir << "/tinyproxy.log\"\n"
         << "DisableViaHeader Yes\n";
    if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  }
  // The log is written after privileges are dropped.
  const std::string log = m_dir + "/tinyproxy.log";
  { std::ofstream touch(log); }
  chmod(log.c_str(), 0666);
  chmod(m_dir.c_str(), 0777);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  m_pid = Spawn({"/usr/bin/tinyproxy", "-d", "-c", m_dir + "/tinyproxy.conf"}, devnull);
  if (devnull >= 0) close(devnull);
  if (m_pid <= 0) return false;
  const long long end = NowMs() + 10000;
  while (NowMs() < end) {
    if (ConnectsTo(m_port)) return true;
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return false;
    }
    usleep(20000);
  }
  return false;
}

void TinyProxy::Stop() {
  EndChild(&m_pid);
  if (!m_dir.empty()) {
    unlink((m_dir + "/tinyproxy.conf").c_str());
    unlink((m_dir + "/tinyproxy.log").c_str());
    rmdir(m_dir.c_str());
    m_dir.clear();
  }
}

std::string TinyProxy::Log() {
  std::ifstream in(m_dir + "/tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool EnterPrivateNetwork(std::string* error) {
  if (unshare(CLONE_NEWNET) != 0) {
    *error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  return RunQuiet({IpTool(), "link", "set", "lo", "up"}, error) &&
         RunQuiet({IpTool(), "link", "set", "lo", "multicast", "on"}, error) &&
         RunQuiet({IpTool(), "route", "add", "224.0.0.0/4", "dev", "lo"}, error);
}

InterleavedCapture ReadInterleavedFor(unsigned long long sock, int timeoutMs,
                                      const std::set<int>& channels, int replies) {
  InterleavedCapture c;
  const int fd = static_cast<int>(sock);
  std::string in;
  bool first = true;
  const long long end = NowMs() + timeoutMs;
  auto enough = [&]() {
    for (int ch : channels) {
      if (c.framesByChannel[ch] == 0) return false;
    }
    return static_cast<int>(c.replies.size()) >= replies;
  };
  while (NowMs() < end && !enough()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) continue;
    if (first) c.firstByte = buf[0];
    first = false;
    in.append(buf, static_cast<size_t>(n));
    for (;;) {
      if (in.empty()) break;
      if (in[0] == '$') {
        if (in.size() < 4) break;
        const size_t len =
            (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        if (in.size() < 4 + len) break;
        const int ch = static_cast<unsigned char>(in[1]);
        if (c.framesByChannel[ch]++ == 0 && ch % 2 == 0 && len >= 2)
          c.payloadTypeByChannel[ch] = static_cast<unsigned char>(in[5]) & 0x7F;
        in.erase(0, 4 + len);
      } else if (in[0] == 'R') {
        const size_t hdr = in.find("\r\n\r\n");
        if (hdr == std::string::npos) break;
        size_t body = 0;
        const size_t cl = in.find("Content-Length:");
        if (cl != std::string::npos && cl < hdr)
          body = std::strtoul(in.c_str() + cl + 15, nullptr, 10);
        if (in.size() < hdr + 4 + body) break;
        c.replies.push_back(in.substr(0, in.find("\r\n")));
        in.erase(0, hdr + 4 + body);
      } else {
        c.error = true;
        return c;
      }
    }
  }
  return c;
}

std::vector<int> ReadRtpTypes(unsigned long long sock, int timeoutMs, size_t enough) {
  std::vector<int> types;
  const int fd = static_cast<int>(sock);
  const long long end = NowMs() + timeoutMs;
  while (NowMs() < end && types.size() < enough) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    unsigned char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 12 && (buf[0] >> 6) == 2) types.push_back(buf[1] & 0x7F);
  }
  return types;
}

int OpenSocketCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char path[300];
    char target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    const ssize_t len = readlink(path, target, sizeof target - 1);
    if (len > 0) {
      target[len] = '\0';
      n += std::strncmp(target, "socket:", 7) == 0;
    }
  }
  closedir(d);
  return n;
}

int WaitSocketCount(int expected, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  int n = OpenSocketCount();
  while (n != expected && NowMs() < end) {
    usleep(10000);
    n = OpenSocketCount();
  }
  return n;
}
