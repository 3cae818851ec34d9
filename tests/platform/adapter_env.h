// Test-made network namespaces and sysfs trees for the adapter calls
// (platform/ip_helper.h and the registry's adapter keys).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win_types.h"

// A network namespace of the test's own, deleted with the object. Needs
// root (CI runs as root); without it ok() is false and error() says why.
class TestNetns {
 public:
  TestNetns();
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return m_ok; }
  const std::string& error() const { return m_error; }
  const std::string& name() const { return m_name; }

  // A dummy interface (ifb on kernels built without dummy) without an
  // automatic link-local address, so a test names every address it has.
  // Each address is "a.b.c.d/len" or an IPv6 "x::y/len" (added without DAD).
  bool AddLink(const std::string& link, bool up, const std::vector<std::string>& addresses = {});
  // Runs "ip -n <namespace> <args>".
  bool Ip(const std::string& args);
  // Runs a file of ip commands in one go.
  bool IpBatch(const std::vector<std::string>& commands);

  // Runs fn on a thread that has joined the namespace. Unprivileged, the
  // thread works as user nobody without capabilities, so file permissions
  // hold for it as for any user.
  void Within(const std::function<void()>& fn, bool unprivileged = false);

 private:
  bool Run(const std::string& command);

  std::string m_name;
  std::string m_error;
  bool m_ok = false;
};

// The interface index of a link, read in the calling thread's namespace.
DWORD IndexOf(const std::string& link);

// A sysfs tree of the test's own: class/net/<link> as the kernel lays it
// out for a PCI network function, a virtio device on one, a USB adapter or
// a virtual device.
class SysfsTree {
 public:
  SysfsTree();
  ~SysfsTree();
  SysfsTree(const SysfsTree&) = delete;
  SysfsTree& operator=(const SysfsTree&) = delete;

  const std::string& root() const { return m_root; }

  // vendor and device are the attribute files' texts ("0x8086\n").
  void AddPci(const std::string& link, const std::string& slot, const std::string& vendor,
              const std::string& device);
  void AddVirtioOnPci(const std::string& link, const std::string& slot, const std::string& vendor,
                      const std::string& device);
  void AddUsb(const std::string& link);
  void AddVirtual(const std::string& link);
  // Takes every permission off the device directory of a PCI slot.
  void Refuse(const std::string& slot);

 private:
  void AddPciFunction(const std::string& slot, const std::string& vendor,
                      const std::string& device);
  // class/net/<link> -> <deviceDir>/net/<link>, its "device" -> deviceDir.
  void AddNetLink(const std::string& link, const std::string& deviceDir, bool withDevice);

  std::string m_root;
  std::vector<std::string> m_refused;
};
