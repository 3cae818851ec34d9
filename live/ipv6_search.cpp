/*
 * Finds the IPv6 interface index of a network adapter that is in the system's interface table and,
 * if the table has several entries, sits on the PCI bus. The table and the adapter list are read
 * into heap blocks that free themselves on each return. The adapters are then walked in list order
 * and matched to the table by name, and the first that qualifies wins; -1 stands for no match and
 * for failed reads alike.
 */
#include "live/ipv6_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ip_helper.h"
#include "platform/registry.h"
#include "support/trace.h"

namespace {

constexpr ULONG kAdapterListSize = 15000;
constexpr int kAdapterListReads = 3;

struct FreeBlock {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using Block = std::unique_ptr<T, FreeBlock>;

template <typename T>
Block<T> Allocate(ULONG bytes) {
  // The memory is uninitialised and may be null, so callers test it before use.
  return Block<T>(static_cast<T*>(malloc(bytes)));
}

// The table entry's name in 8-bit characters, read within its 128 units.
// Adapter names are braced ("{eth1}", entries "\DEVICE\TCPIP_{eth1}"), so
// finding one inside the other never takes eth1 for eth10.
void EntryName(const IP_ADAPTER_INDEX_MAP& entry, char* text, size_t size) {
  INT units = 0;
  while (units < MAX_ADAPTER_NAME && entry.Name[units] != 0) ++units;
  // One byte is kept back for the NUL. A failed conversion returns 0 and leaves an empty name.
  const INT n = units == 0 ? 0
                           : WideCharToMultiByte(CP_UTF8, 0, entry.Name, units, text,
                                                 static_cast<INT>(size - 1), nullptr, nullptr);
  text[n > 0 ? n : 0] = '\0';
}

// Whether the adapter's key names a PCI device; a failed open keeps its
// status and says no.
bool OnPciBus(const char* adapterName, LONG* openStatus) {
  char path[512];
  const int n = snprintf(path, sizeof path,
                         "SYSTEM\\CurrentControlSet\\Control\\Network\\"
                         "{4D36E972-E325-11CE-BFC1-08002BE10318}\\%s\\Connection",
                         adapterName);
  // A cut-off path could name another key, so it counts as no.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  HKEY key = nullptr;
  // Read only: the search changes nothing.
  const LSTATUS open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (open != ERROR_SUCCESS) {
    *openStatus = open;
    return false;
  }
  BYTE id[256];
  DWORD size = sizeof id;
  DWORD type = REG_NONE;
  // The size includes the NUL, so 5 is the least that holds the four-character prefix. Registry
  // strings may be stored without a terminator, hence the test of the last byte.
  const bool pci =
      RegQueryValueExA(key, "PnPInstanceId", nullptr, &type, id, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 5 && size <= sizeof id &&
      id[size - 1] == '\0' && memcmp(id, "PCI\\", 4) == 0;
  RegCloseKey(key);
  return pci;
}

}  // namespace

// openStatus is written only when an adapter's key fails to open, and a later failure replaces an
// earlier one.
INT FindIpv6InterfaceIndex(LONG* openStatus) {
  ULONG tableSize = sizeof(IP_INTERFACE_INFO);
  Block<IP_INTERFACE_INFO> table = Allocate<IP_INTERFACE_INFO>(tableSize);
  if (!table) return -1;
  // The first call offers room for one entry; if that is too small, the call puts the needed size
  // in tableSize for the second.
  DWORD rc = GetInterfaceInfo(table.get(), &tableSize);
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    table = Allocate<IP_INTERFACE_INFO>(tableSize);
    if (!table) return -1;
    rc = GetInterfaceInfo(table.get(), &tableSize);
  }
  if (rc != NO_ERROR || tableSize < offsetof(IP_INTERFACE_INFO, Adapter)) return -1;

  ULONG listSize = kAdapterListSize;
  Block<IP_ADAPTER_ADDRESSES> list;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // An overflow updates listSize, and the list can grow between two calls, so a few rounds are
  // allowed.
  for (int read = 0; read < kAdapterListReads && status == ERROR_BUFFER_OVERFLOW; ++read) {
    list = Allocate<IP_ADAPTER_ADDRESSES>(listSize);
    if (!list) {
      TracePrintf("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n");
      return -1;
    }
    status =
        GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, list.get(), &listSize);
  }
  if (status != NO_ERROR) return -1;

  // No more entries than the table's buffer holds.
  const size_t room =
      (tableSize - offsetof(IP_INTERFACE_INFO, Adapter)) / sizeof(IP_ADAPTER_INDEX_MAP);
  const LONG entries =
      table->NumAdapters < 0 ? 0 : static_cast<LONG>(std::min<size_t>(table->NumAdapters, room));
  // A UTF-16 unit takes at most three bytes in UTF-8, so 128 units and the NUL fit in 385 bytes.
  char name[MAX_ADAPTER_NAME * 3 + 1];
  for (const IP_ADAPTER_ADDRESSES* a = list.get(); a != nullptr; a = a->Next) {
    if (a->AdapterName == nullptr) continue;
    for (LONG i = 0; i < entries; ++i) {
      EntryName(table->Adapter[i], name, sizeof name);
      if (strstr(name, a->AdapterName) == nullptr) continue;
      // A single table entry is accepted without the registry test, but its name must still match.
      if (entries == 1 || OnPciBus(a->AdapterName, openStatus)) {
        return static_cast<INT>(a->Ipv6IfIndex);
      }
    }
  }
  return -1;
}
