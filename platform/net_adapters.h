// The system's network adapters as the IP Helper calls (platform/ip_helper.h)
// and the registry's adapter keys (platform/registry.h) see them: read at
// each call, so both follow the interfaces of the calling thread's network
// namespace. Internal to the platform library.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat {

struct NetAddress {
  sockaddr_storage addr;  // sockaddr_in or sockaddr_in6
  BYTE prefixLength;
};

struct NetAdapter {
  std::string name;
  DWORD index = 0;             // if_nametoindex
  unsigned flags = 0;          // IFF_*
  unsigned short arpType = 0;  // ARPHRD_*
  BYTE mac[8] = {};
  DWORD macLength = 0;
  DWORD mtu = 0;
  std::vector<NetAddress> addresses;  // in the system's order

  bool HasFamily(int family) const;
};

// The adapters in index order, limited to the adapter list when one is set.
// Returns ERROR_SUCCESS or the Windows status of the failure.
LONG ReadNetAdapters(std::vector<NetAdapter>* out);

// "PCI\VEN_xxxx&DEV_yyyy" when the adapter's sysfs device is a PCI function
// (or a virtio device on one); empty when it sits on no PCI bus. Returns
// ERROR_SUCCESS, or the Windows status of a failed sysfs read
// (ERROR_ACCESS_DENIED for EACCES).
LONG ReadPnPInstanceId(const std::string& adapterName, std::string* id);

// errno as a Windows status; `other` for the codes without a counterpart.
LONG StatusFromErrno(int err, LONG other);

}  // namespace plat
