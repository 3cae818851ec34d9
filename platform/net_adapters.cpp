/*
 * Takes a snapshot of the network interfaces from getifaddrs and, separately, derives a PCI id
 * string for one interface from sysfs. ReadNetAdapters folds a flat list, in which one interface
 * can appear several times, into one record per name, sorts the records by index and then fills in
 * each MTU. ReadPnPInstanceId starts from a name and follows sysfs links to the device behind it.
 * Both depend on one mutex-guarded settings record, holding the sysfs root and an optional name
 * filter, which the two functions at the end change. The mutex is held per lookup, so a filter
 * changed during a snapshot can affect part of it.
 */
#include "platform/net_adapters.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/ip_helper.h"
#include "platform/registry.h"

namespace {

// The mutex guards the other three fields. The limited flag keeps "no filter" apart from an empty
// list, which hides every adapter.
struct Settings {
  std::mutex lock;
  std::string sysfsRoot = "/sys";
  bool limited = false;
  std::vector<std::string> names;
};

Settings& Config() {
  static Settings* settings = new Settings();  // outlives every static destructor
  return *settings;
}

// Returns a copy made under the lock, so a caller can build paths while another thread replaces
// the root.
std::string SysfsRoot() {
  Settings& s = Config();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.sysfsRoot;
}

bool Listed(const std::string& name) {
  Settings& s = Config();
  std::lock_guard<std::mutex> guard(s.lock);
  return !s.limited || std::find(s.names.begin(), s.names.end(), name) != s.names.end();
}

BYTE PrefixLength(const sockaddr* mask) {
  const BYTE* bytes = nullptr;
  size_t len = 0;
  if (mask == nullptr) return 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const BYTE*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    len = 16;
  }
  BYTE bits = 0;
  for (size_t i = 0; i < len; ++i) bits += static_cast<BYTE>(__builtin_popcount(bytes[i]));
  return bits;
}

// The pointer is valid only until the vector grows or is sorted.
plat::NetAdapter* Find(std::vector<plat::NetAdapter>* list, const char* name) {
  for (auto& a : *list) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void ReadMtu(plat::NetAdapter* a, int sock) {
  // The name and its terminator must fit ifr_name. On this return or a failed ioctl the MTU keeps
  // its earlier value.
  if (sock < 0 || a->name.size() >= IFNAMSIZ) return;
  ifreq req{};
  memcpy(req.ifr_name, a->name.c_str(), a->name.size() + 1);
  if (ioctl(sock, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0)
    a->mtu = static_cast<DWORD>(req.ifr_mtu);
}

// Reads at most size - 1 bytes of a sysfs attribute as a text.
int ReadAttribute(const std::string& path, char* text, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = read(fd, text, size - 1);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = n < 0 ? errno : 0;
  close(fd);
  text[n < 0 ? 0 : n] = '\0';
  return err;
}

// A PCI id attribute reads "0x8086\n".
bool ParseId(const char* text, unsigned* id) {
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  char* end = nullptr;
  unsigned long v = strtoul(text + 2, &end, 16);
  // Rejects a value with no digits, with anything but a newline after them, or wider than 16 bits.
  if (end == text + 2 || (*end != '\0' && *end != '\n') || v > 0xFFFF) return false;
  *id = static_cast<unsigned>(v);
  return true;
}

// The bus a sysfs device sits on: the last part of its "subsystem" link.
int Subsystem(const std::string& device, std::string* bus) {
  char target[4096];
  ssize_t n = readlink((device + "/subsystem").c_str(), target, sizeof target - 1);
  if (n < 0) return errno;
  // readlink writes no terminator, hence the byte held back above. A target ending in "/bus/pci"
  // yields "pci".
  target[n] = '\0';
  const char* slash = strrchr(target, '/');
  *bus = slash ? slash + 1 : target;
  return 0;
}

// Tells "there is no such device entry" from a real read failure; callers turn the former into
// success with an empty id.
bool Absent(int err) { return err == ENOENT || err == ENOTDIR; }

// realpath with a null buffer returns malloc memory, which needs free rather than delete.
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

}  // namespace

namespace plat {

bool NetAdapter::HasFamily(int family) const {
  for (const auto& a : addresses) {
    if (a.addr.ss_family == family) return true;
  }
  return false;
}

LONG StatusFromErrno(int err, LONG other) {
  struct Row {
    int err;
    LONG status;
  };
  static constexpr Row kRows[] = {
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const auto& row : kRows) {
    if (row.err == err) return row.status;
  }
  return other;
}

LONG ReadNetAdapters(std::vector<NetAdapter>* out) {
  out->clear();
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return StatusFromErrno(errno, ERROR_GEN_FAILURE);
  for (const ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || !Listed(ifa->ifa_name)) continue;
    NetAdapter* a = Find(out, ifa->ifa_name);
    if (a == nullptr) {
      DWORD index = if_nametoindex(ifa->ifa_name);
      if (index == 0) continue;  // gone since the dump
      out->emplace_back();
      a = &out->back();
      a->name = ifa->ifa_name;
      a->index = index;
    }
    a->flags = ifa->ifa_flags;
    const sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      a->arpType = ll->sll_hatype;
      a->macLength = std::min<DWORD>(ll->sll_halen, sizeof a->mac);
      memcpy(a->mac, ll->sll_addr, a->macLength);
    } else if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
      NetAddress addr{};
      // The copy is sized by family because the source may be no larger than its own sockaddr
      // type; the rest of the record stays zero.
      memcpy(&addr.addr, sa, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      addr.prefixLength = PrefixLength(ifa->ifa_netmask);
      a->addresses.push_back(addr);
    }
  }
  freeifaddrs(all);
  std::sort(out->begin(), out->end(),
            [](const NetAdapter& x, const NetAdapter& y) { return x.index < y.index; });
  // The socket serves only as a handle for the MTU ioctl. If it can't be opened, the snapshot
  // still succeeds.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& a : *out) ReadMtu(&a, sock);
  if (sock >= 0) close(sock);
  return ERROR_SUCCESS;
}

LONG ReadPnPInstanceId(const std::string& adapterName, std::string* id) {
  id->clear();
  // Names come from the system's own list, but a path must never climb out.
  if (adapterName.empty() || adapterName.find('/') != std::string::npos || adapterName == "." ||
      adapterName == "..")
    return ERROR_SUCCESS;
  std::string link = SysfsRoot() + "/class/net/" + adapterName + "/device";
  // Links are resolved first so that the parent directory in the path is the real parent device,
  // which the virtio step relies on.
  std::unique_ptr<char, FreeDeleter> real(realpath(link.c_str(), nullptr));
  if (!real)
    return Absent(errno) ? ERROR_SUCCESS : StatusFromErrno(errno, ERROR_REGISTRY_IO_FAILED);
  std::string device = real.get();
  std::string bus;
  int err = Subsystem(device, &bus);
  // A virtio network device is a child of the PCI function it is carried on.
  if (err == 0 && bus == "virtio") {
    // Drops the last component: ".../0000:00:03.0/virtio0" becomes ".../0000:00:03.0".
    device.erase(device.rfind('/'));
    err = Subsystem(device, &bus);
  }
  if (err != 0) return Absent(err) ? ERROR_SUCCESS : StatusFromErrno(err, ERROR_REGISTRY_IO_FAILED);
  if (bus != "pci") return ERROR_SUCCESS;
  unsigned ids[2];
  const char* files[2] = {"/vendor", "/device"};
  for (int i = 0; i < 2; ++i) {
    char text[32];
    err = ReadAttribute(device + files[i], text, sizeof text);
    if (err != 0)
      return Absent(err) ? ERROR_SUCCESS : StatusFromErrno(err, ERROR_REGISTRY_IO_FAILED);
    if (!ParseId(text, &ids[i])) return ERROR_SUCCESS;
  }
  char text[32];
  // Ids 0x8086 and 0x10D3 give "PCI\VEN_8086&DEV_10D3", 21 characters, which fits the buffer.
  snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X", ids[0], ids[1]);
  *id = text;
  return ERROR_SUCCESS;
}

}  // namespace plat

void PlatAdaptersSetSysfsRoot(const char* path) {
  Settings& s = Config();
  std::lock_guard<std::mutex> guard(s.lock);
  s.sysfsRoot = path && *path ? path : "/sys";
}

// Null lifts the filter, while an empty string hides every adapter. Empty items are skipped and
// spaces are kept, so "eth0,,lo" stores two names.
void PlatAdaptersSetList(const char* names) {
  Settings& s = Config();
  std::lock_guard<std::mutex> guard(s.lock);
  s.names.clear();
  s.limited = names != nullptr;
  if (names == nullptr) return;
  const char* p = names;
  while (true) {
    const char* end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len) s.names.emplace_back(p, len);
    if (end == nullptr) break;
    p = end + 1;
  }
}
