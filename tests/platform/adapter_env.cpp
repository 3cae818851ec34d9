/*
 * Builds disposable network namespaces and sysfs look-alike trees on disk, and removes them when
 * their objects are destroyed. Namespace work goes through the ip command run in a shell: its
 * output becomes the error text on failure, and link creation reads that text to choose a device
 * type. Code under test enters a namespace on a short-lived thread. The trees are plain
 * directories, attribute files and relative symlinks under /tmp, with each kind of adapter made
 * from the same two private helpers.
 */
#include "adapter_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_serial{0};
// Kernels built without the dummy driver still have ifb, a device as
// self-contained (no peer, carrier once up).
std::atomic<bool> g_noDummy{false};

constexpr uid_t kNobody = 65534;

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

TestNetns::TestNetns() {
  if (geteuid() != 0) {
    m_error = "network namespaces need root (CI runs as root)";
    return;
  }
  // The process ID and serial keep names apart between processes and between objects: in process
  // 4242 the first is "zul_ad_4242_0", the next "zul_ad_4242_1".
  m_name = "zul_ad_" + std::to_string(getpid()) + "_" + std::to_string(g_serial++);
  m_ok = Run("ip netns add " + m_name);
}

TestNetns::~TestNetns() {
  if (!m_name.empty()) Run("ip netns del " + m_name);
}

// True only for exit status 0. Standard error is merged into the output so that m_error holds ip's
// own message; a later success does not clear it.
bool TestNetns::Run(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    m_error = "cannot run: " + command;
    return false;
  }
  std::string output;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = pclose(p);
  if (status == 0) return true;
  m_error = command + ": " + output;
  return false;
}

bool TestNetns::Ip(const std::string& args) { return Run("ip -n " + m_name + " " + args); }

bool TestNetns::IpBatch(const std::vector<std::string>& commands) {
  std::string file = "/tmp/" + m_name + ".batch";
  std::string text;
  for (const auto& c : commands) text += c + "\n";
  WriteText(file, text);
  bool ok = Run("ip -n " + m_name + " -batch " + file);
  unlink(file.c_str());
  return ok;
}

bool TestNetns::AddLink(const std::string& link, bool up,
                        const std::vector<std::string>& addresses) {
  // Only an unknown device type leads to ifb; any other failure is final. The flag is shared by
  // the whole process, so later links skip the dummy attempt.
  if (!g_noDummy && !Ip("link add " + link + " type dummy")) {
    if (m_error.find("Unknown device type") == std::string::npos) return false;
    g_noDummy = true;
  }
  if (g_noDummy && !Ip("link add " + link + " type ifb")) return false;
  // This comes before the link goes up, because bringing it up is what would make the kernel
  // generate a link-local address.
  std::vector<std::string> commands = {"link set " + link + " addrgenmode none"};
  for (const auto& a : addresses) {
    bool v6 = a.find(':') != std::string::npos;
    commands.push_back("addr add " + a + " dev " + link + (v6 ? " nodad" : ""));
  }
  if (up) commands.push_back("link set " + link + " up");
  return IpBatch(commands);
}

// The join keeps the captured references valid and makes the call synchronous. A failed ASSERT
// leaves only the lambda, so fn is then skipped but the caller continues.
void TestNetns::Within(const std::function<void()>& fn, bool unprivileged) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << m_name;
    // Namespace and credentials change for this thread alone: the raw calls,
    // not the process-wide library ones.
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    ASSERT_EQ(rc, 0) << m_name;
    if (unprivileged) {
      // Only the effective user ID changes, which also clears the effective capabilities. The
      // saved ID stays 0, so the thread can switch back after fn.
      ASSERT_EQ(syscall(SYS_setresuid, -1, kNobody, -1), 0);
    }
    fn();
    if (unprivileged) syscall(SYS_setresuid, -1, 0, -1);
  });
  t.join();
}

// Gives 0 when the calling thread's namespace has no such link, so links of a TestNetns have to be
// looked up inside Within.
DWORD IndexOf(const std::string& link) { return if_nametoindex(link.c_str()); }

SysfsTree::SysfsTree() {
  char tmpl[] = "/tmp/zul_sysfs_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return;
  }
  m_root = tmpl;
  chmod(tmpl, 0755);  // readable by the unprivileged test thread
  for (const char* bus : {"pci", "virtio", "usb"}) fs::create_directories(m_root + "/bus/" + bus);
  fs::create_directories(m_root + "/class/net");
  fs::create_directories(m_root + "/devices/pci0000:00");
}

SysfsTree::~SysfsTree() {
  if (m_root.empty()) return;
  // Without its permissions back, a refused directory could not be emptied by a non-root user.
  for (const auto& dir : m_refused) chmod(dir.c_str(), 0755);
  std::error_code ec;
  fs::remove_all(m_root, ec);
}

void SysfsTree::AddPciFunction(const std::string& slot, const std::string& vendor,
                               const std::string& device) {
  fs::path dir = m_root + "/devices/pci0000:00/" + slot;
  fs::create_directories(dir);
  // Relative to the slot directory: three steps up pass pci0000:00 and devices to reach the root.
  fs::create_symlink("../../../bus/pci", dir / "subsystem");
  WriteText(dir / "vendor", vendor);
  WriteText(dir / "device", device);
}

void SysfsTree::AddNetLink(const std::string& link, const std::string& deviceDir, bool withDevice) {
  // deviceDir is relative to the root, as the kernel's links are.
  fs::path real = m_root + "/" + deviceDir + "/net/" + link;
  fs::create_directories(real);
  // From <deviceDir>/net/<link>, two steps up lead back to deviceDir.
  if (withDevice) fs::create_symlink("../../", real / "device");
  fs::create_symlink("../../" + deviceDir + "/net/" + link, m_root + "/class/net/" + link);
}

void SysfsTree::AddPci(const std::string& link, const std::string& slot, const std::string& vendor,
                       const std::string& device) {
  AddPciFunction(slot, vendor, device);
  AddNetLink(link, "devices/pci0000:00/" + slot, true);
}

void SysfsTree::AddVirtioOnPci(const std::string& link, const std::string& slot,
                               const std::string& vendor, const std::string& device) {
  AddPciFunction(slot, vendor, device);
  std::string virtio = "devices/pci0000:00/" + slot + "/virtio0";
  fs::create_directories(m_root + "/" + virtio);
  fs::create_symlink("../../../../bus/virtio", m_root + "/" + virtio + "/subsystem");
  AddNetLink(link, virtio, true);
}

// The device path is fixed and creating an existing symlink throws, so a tree takes one USB
// adapter.
void SysfsTree::AddUsb(const std::string& link) {
  std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
  fs::create_directories(m_root + "/" + usb);
  fs::create_symlink("../../../../../../bus/usb", m_root + "/" + usb + "/subsystem");
  AddNetLink(link, usb, true);
}

void SysfsTree::AddVirtual(const std::string& link) { AddNetLink(link, "devices/virtual", false); }

// Mode 0 does not stop root, so the refusal shows only to an unprivileged thread.
void SysfsTree::Refuse(const std::string& slot) {
  std::string dir = m_root + "/devices/pci0000:00/" + slot;
  chmod(dir.c_str(), 0);
  m_refused.push_back(dir);
}
