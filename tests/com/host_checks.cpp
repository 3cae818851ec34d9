/*
 * Reads the process's state from /proc and the platform's handle count, so that a test can take a
 * footprint before a session and wait for it to return afterwards. The secret checks work in two
 * steps: HostSecrets gathers the values from the rig, and SecretIn searches a text for them.
 * ChildWith walks /proc to find a direct child by its command line.
 */
#include "tests/com/host_checks.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/kernel.h"
#include "support/str_utils.h"
#include "tests/com/host_rig.h"

namespace {

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

HostFootprint HostFootprint::Now() {
  HostFootprint f;
  f.threads = CountEntries("/proc/self/task");
  f.descriptors = CountEntries("/proc/self/fd") - 1;  // the one reading it
  f.handles = PlatLiveHandleCount();
  return f;
}

std::ostream& operator<<(std::ostream& os, const HostFootprint& f) {
  return os << f.threads << " threads, " << f.descriptors << " descriptors, " << f.handles
            << " handles";
}

HostFootprint WaitFootprint(const HostFootprint& start, int timeoutMs) {
  HostFootprint now = HostFootprint::Now();
  // Polls every 50 ms until all three counts match exactly; on time-out the caller gets the
  // differing footprint to report.
  for (int waited = 0; !(now == start) && waited < timeoutMs; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = HostFootprint::Now();
  }
  return now;
}

std::vector<std::string> HostSecrets(HostRig& rig) {
  std::vector<std::string> secrets = {kHostPassword, rig.device.SessionId()};
  const std::string credential = std::string(kHostUser) + ":" + kHostPassword;
  if (char* basic = Base64Encode(credential.c_str())) {
    secrets.emplace_back(basic);
    free(basic);
  }
  // "REQ ... session=<id>[;timeout=..] ..." as the server logs what it got.
  for (const std::string& line : rig.server.Requests()) {
    const size_t at = line.find(" session=");
    if (at == std::string::npos) continue;
    const size_t start = at + 9;
    const size_t end = line.find_first_of(" ;", start);
    // For "REQ session=abcd1234;timeout=60", at is 3, start 12 and end 20, which gives the 8
    // characters "abcd1234". Without a delimiter the id runs to the end of the line.
    const std::string id = line.substr(start, end == std::string::npos ? end : end - start);
    // Very short values would turn up in ordinary text by chance and give false hits.
    if (id.size() >= 4 && id != "-") secrets.push_back(id);
  }
  return secrets;
}

std::string SecretIn(const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty string is found in every text, so it has to be skipped.
    if (!s.empty() && text.find(s) != std::string::npos) return s;
  }
  return "";
}

pid_t ChildWith(const std::string& text) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  const std::string self = std::to_string(getpid());
  while (const dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    // atoi gives 0 for names that are not numbers, such as "self", which leaves the process
    // directories.
    if (pid <= 0) continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    // Field 4 of stat is the parent; the name in field 2 may hold spaces.
    const std::string stat = ReadAll(proc + "/stat");
    // The last ')' ends the name even if the name holds one itself: in "812 (a) b) S 700" the scan
    // starts at " S 700" and reads parent 700. A process that has gone meanwhile reads as empty
    // and is passed over.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (std::to_string(parent) != self) continue;
    std::string cmdline = ReadAll(proc + "/cmdline");
    // The kernel separates arguments with NUL bytes; as spaces, they let the text span several
    // arguments.
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(text) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}
