/*
 * Answers two Windows network queries with records built from the adapters that
 * plat::ReadNetAdapters returns. GetInterfaceInfo fills a flat table in place, since its size
 * follows from the number of interfaces. GetAdaptersAddresses builds linked records of varying
 * size, so it runs PutAdapters twice through an Arena, first to size the list and then to fill it.
 * Both passes must request the same pieces in the same order, which is why the Put helpers call
 * Take before they test for a null result. Both queries take a fresh snapshot per call, so a size
 * reported by one call can be too small for the next.
 */
#include "platform/ip_helper.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net_adapters.h"

namespace {

using plat::NetAdapter;
using plat::NetAddress;

// Places records one after another, each 8-byte aligned as Windows aligns
// them. Without a buffer it only counts, so one pass measures and a second
// pass over the same adapters writes into memory the caller zeroed.
class Arena {
 public:
  explicit Arena(BYTE* base) : m_base(base) {}

  template <typename T>
  T* Take(size_t count = 1) {
    // Rounds the offset up to a multiple of 8: after a 448-byte record and the 7 bytes of "{eth1}"
    // with its terminator, 455 bytes are used and the next piece starts at 456.
    m_used = (m_used + 7) & ~static_cast<size_t>(7);
    size_t at = m_used;
    m_used += sizeof(T) * count;
    return m_base ? reinterpret_cast<T*>(m_base + at) : nullptr;
  }
  // Padding is added only in front of a piece, so the total ends at the last byte of the last
  // piece.
  size_t Used() const { return m_used; }

 private:
  BYTE* m_base;
  size_t m_used = 0;
};

struct IfTypeRow {
  unsigned short arpType;
  IFTYPE ifType;
};

constexpr IfTypeRow kIfTypes[] = {
    {ARPHRD_ETHER, IF_TYPE_ETHERNET_CSMACD},
    {ARPHRD_LOOPBACK, IF_TYPE_SOFTWARE_LOOPBACK},
    {ARPHRD_PPP, IF_TYPE_PPP},
    {ARPHRD_IEEE80211, IF_TYPE_IEEE80211},
    {ARPHRD_TUNNEL, IF_TYPE_TUNNEL},
    {ARPHRD_TUNNEL6, IF_TYPE_TUNNEL},
    {ARPHRD_SIT, IF_TYPE_TUNNEL},
    {ARPHRD_IPGRE, IF_TYPE_TUNNEL},
    {ARPHRD_NONE, IF_TYPE_TUNNEL},
};

// The first matching row wins, and a hardware type without a row becomes IF_TYPE_OTHER.
IFTYPE IfTypeOf(const NetAdapter& a) {
  for (const auto& row : kIfTypes) {
    if (row.arpType == a.arpType) return row.ifType;
  }
  return IF_TYPE_OTHER;
}

bool Wanted(const NetAddress& addr, ULONG family) {
  return family == AF_UNSPEC || addr.addr.ss_family == family;
}

// Any family but AF_INET is measured as IPv6, so callers must pass only addresses of these two
// families.
int SockaddrLength(const NetAddress& addr) {
  return addr.addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The on-link prefix of an address: its bits past the prefix length cleared.
NetAddress PrefixOf(const NetAddress& addr) {
  NetAddress p = addr;
  BYTE* bytes;
  size_t len;
  if (p.addr.ss_family == AF_INET) {
    bytes = reinterpret_cast<BYTE*>(&reinterpret_cast<sockaddr_in*>(&p.addr)->sin_addr);
    len = 4;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&p.addr);
    // SamePrefix compares whole sockaddrs, so a leftover flow label would make equal prefixes look
    // different.
    in6->sin6_flowinfo = 0;
    bytes = in6->sin6_addr.s6_addr;
    len = 16;
  }
  for (size_t i = 0; i < len; ++i) {
    size_t kept = p.prefixLength > i * 8 ? p.prefixLength - i * 8 : 0;
    if (kept < 8) bytes[i] &= static_cast<BYTE>(0xFF00u >> kept);
  }
  return p;
}

// Compares raw bytes, so port and IPv6 scope count too: the same link-local prefix on two scopes
// stays distinct.
bool SamePrefix(const NetAddress& a, const NetAddress& b) {
  return a.prefixLength == b.prefixLength && a.addr.ss_family == b.addr.ss_family &&
         memcmp(&a.addr, &b.addr, SockaddrLength(a)) == 0;
}

LPSOCKADDR PutSockaddr(Arena* arena, const NetAddress& addr) {
  BYTE* sa = arena->Take<BYTE>(SockaddrLength(addr));
  if (sa) memcpy(sa, &addr.addr, SockaddrLength(addr));
  return reinterpret_cast<LPSOCKADDR>(sa);
}

// An address record (unicast or prefix) with its sockaddr, linked in at
// `link`, which then moves to the record's Next; null while measuring.
template <typename T>
T* PutEntry(Arena* arena, const NetAddress& addr, T**& link) {
  T* entry = arena->Take<T>();
  LPSOCKADDR sa = PutSockaddr(arena, addr);
  if (entry == nullptr) return nullptr;
  entry->Length = sizeof *entry;
  entry->Address.lpSockaddr = sa;
  entry->Address.iSockaddrLength = SockaddrLength(addr);
  *link = entry;
  // Points at a field inside the caller's buffer, so the next entry is chained without walking the
  // list.
  link = &entry->Next;
  return entry;
}

// Copies no terminator: the extra unit is reserved here and is already zero in the cleared buffer.
WCHAR* PutWide(Arena* arena, const std::u16string& text) {
  WCHAR* out = arena->Take<WCHAR>(text.size() + 1);
  if (out) memcpy(out, text.data(), text.size() * sizeof(WCHAR));
  return out;
}

void PutUnicast(Arena* arena, const NetAdapter& a, ULONG family, IP_ADAPTER_ADDRESSES* p) {
  PIP_ADAPTER_UNICAST_ADDRESS* link = p ? &p->FirstUnicastAddress : nullptr;
  for (const auto& addr : a.addresses) {
    if (!Wanted(addr, family)) continue;
    IP_ADAPTER_UNICAST_ADDRESS* u = PutEntry(arena, addr, link);
    // Goes on rather than returning, because the measuring pass must still count the remaining
    // addresses.
    if (u == nullptr) continue;
    // The system keeps no origins and these lifetimes for us: the address
    // is reported as a lasting one.
    u->PrefixOrigin = IpPrefixOriginOther;
    u->SuffixOrigin = IpSuffixOriginOther;
    u->DadState = IpDadStatePreferred;
    u->ValidLifetime = 0xFFFFFFFFu;
    u->PreferredLifetime = 0xFFFFFFFFu;
    u->LeaseLifetime = 0xFFFFFFFFu;
    u->OnLinkPrefixLength = addr.prefixLength;
  }
}

void PutPrefixes(Arena* arena, const NetAdapter& a, ULONG family, IP_ADAPTER_ADDRESSES* p) {
  std::vector<NetAddress> prefixes;
  for (const auto& addr : a.addresses) {
    if (!Wanted(addr, family)) continue;
    NetAddress prefix = PrefixOf(addr);
    bool seen = false;
    for (const auto& q : prefixes) seen = seen || SamePrefix(q, prefix);
    if (!seen) prefixes.push_back(prefix);
  }
  PIP_ADAPTER_PREFIX* link = p ? &p->FirstPrefix : nullptr;
  for (const auto& prefix : prefixes) {
    IP_ADAPTER_PREFIX* entry = PutEntry(arena, prefix, link);
    if (entry) entry->PrefixLength = prefix.prefixLength;
  }
}

IP_ADAPTER_ADDRESSES* PutAdapter(Arena* arena, const NetAdapter& a, ULONG family, ULONG flags) {
  auto* p = arena->Take<IP_ADAPTER_ADDRESSES>();
  std::string braced = "{" + a.name + "}";
  char* name = arena->Take<char>(braced.size() + 1);
  std::u16string wide = PlatUtf8ToUtf16(a.name.data(), a.name.size());
  // A skipped friendly name is still a valid pointer to an empty string, not null.
  WCHAR* friendly = PutWide(arena, (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? u"" : wide);
  WCHAR* description = PutWide(arena, wide);
  WCHAR* dnsSuffix = PutWide(arena, u"");
  if (p) {
    memcpy(name, braced.c_str(), braced.size() + 1);
    // Looks at all of the adapter's addresses, not just the requested family, so the flags and
    // Ipv6IfIndex stay the same whichever family is asked for.
    bool ipv6 = a.HasFamily(AF_INET6);
    p->Length = sizeof *p;
    p->IfIndex = a.index;
    p->AdapterName = name;
    p->DnsSuffix = dnsSuffix;
    p->Description = description;
    p->FriendlyName = friendly;
    p->PhysicalAddressLength = a.macLength;
    // PhysicalAddress holds MAX_ADAPTER_ADDRESS_LENGTH bytes, so macLength must not exceed 8.
    memcpy(p->PhysicalAddress, a.mac, a.macLength);
    p->Flags =
        (a.HasFamily(AF_INET) ? IP_ADAPTER_IPV4_ENABLED : 0) | (ipv6 ? IP_ADAPTER_IPV6_ENABLED : 0);
    p->Mtu = a.mtu;
    p->IfType = IfTypeOf(a);
    // An interface that is enabled but not running is reported as down.
    bool running = (a.flags & IFF_UP) && (a.flags & IFF_RUNNING);
    p->OperStatus = running ? IfOperStatusUp : IfOperStatusDown;
    p->Ipv6IfIndex = ipv6 ? a.index : 0;
    p->ZoneIndices[ScopeLevelInterface] = a.index;
    p->ZoneIndices[ScopeLevelLink] = a.index;
    p->Luid.Info.NetLuidIndex = a.index;
    p->Luid.Info.IfType = p->IfType;
    p->ConnectionType = NET_IF_CONNECTION_DEDICATED;
    p->TunnelType = TUNNEL_TYPE_NONE;
  }
  if (!(flags & GAA_FLAG_SKIP_UNICAST)) PutUnicast(arena, a, family, p);
  if (flags & GAA_FLAG_INCLUDE_PREFIX) PutPrefixes(arena, a, family, p);
  return p;
}

// The first record lands at offset 0, so the caller's buffer pointer is also the list head. The
// last Next stays null from the zeroing.
void PutAdapters(Arena* arena, const std::vector<const NetAdapter*>& list, ULONG family,
                 ULONG flags) {
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (const NetAdapter* a : list) {
    IP_ADAPTER_ADDRESSES* p = PutAdapter(arena, *a, family, flags);
    if (previous) previous->Next = p;
    previous = p;
  }
}

bool Aligned(const void* p, size_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

}  // namespace

DWORD GetInterfaceInfo(PIP_INTERFACE_INFO pIfTable, PULONG dwOutBufLen) {
  if (dwOutBufLen == nullptr) return ERROR_INVALID_PARAMETER;
  if (pIfTable && !Aligned(pIfTable, alignof(IP_INTERFACE_INFO))) return ERROR_INVALID_PARAMETER;
  std::vector<NetAdapter> all;
  LONG rc = plat::ReadNetAdapters(&all);
  if (rc != NO_ERROR) return static_cast<DWORD>(rc);
  // Points into `all`, which must stay unchanged while these pointers are in use.
  std::vector<const NetAdapter*> up;
  for (const auto& a : all) {
    if ((a.flags & IFF_UP) && !(a.flags & IFF_LOOPBACK)) up.push_back(&a);
  }
  if (up.empty()) return ERROR_NO_DATA;
  // Starts from the offset of Adapter because the struct already declares one entry: two
  // interfaces need 4 + 2 * 260 = 524 bytes.
  size_t need = offsetof(IP_INTERFACE_INFO, Adapter) + up.size() * sizeof(IP_ADAPTER_INDEX_MAP);
  if (pIfTable == nullptr || *dwOutBufLen < need) {
    *dwOutBufLen = static_cast<ULONG>(need);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memset(pIfTable, 0, need);
  pIfTable->NumAdapters = static_cast<LONG>(up.size());
  IP_ADAPTER_INDEX_MAP* maps = pIfTable->Adapter;  // the table runs on past its declared entry
  for (size_t i = 0; i < up.size(); ++i) {
    std::string name = "\\DEVICE\\TCPIP_{" + up[i]->name + "}";
    std::u16string wide = PlatUtf8ToUtf16(name.data(), name.size());
    // Cuts a long name to 127 units so that the last one stays zero and ends the string.
    size_t units = std::min<size_t>(wide.size(), MAX_ADAPTER_NAME - 1);
    maps[i].Index = up[i]->index;
    memcpy(maps[i].Name, wide.data(), units * sizeof(WCHAR));
  }
  return NO_ERROR;
}

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                           PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) {
  if (SizePointer == nullptr || Reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6)
    return ERROR_INVALID_PARAMETER;
  // Arena aligns offsets from the start of the buffer, so the records are aligned only if the
  // buffer is.
  if (AdapterAddresses && !Aligned(AdapterAddresses, 8)) return ERROR_INVALID_PARAMETER;
  std::vector<NetAdapter> all;
  LONG rc = plat::ReadNetAdapters(&all);
  if (rc != NO_ERROR) return static_cast<ULONG>(rc);
  std::vector<const NetAdapter*> list;
  for (const auto& a : all) {
    // With AF_UNSPEC an adapter without addresses is left out, unless the flag below asks for
    // every interface.
    bool has = Family == AF_UNSPEC ? !a.addresses.empty() : a.HasFamily(static_cast<int>(Family));
    if (has || (Flags & GAA_FLAG_INCLUDE_ALL_INTERFACES)) list.push_back(&a);
  }
  if (list.empty()) return ERROR_NO_DATA;
  Arena measure(nullptr);
  PutAdapters(&measure, list, Family, Flags);
  size_t need = measure.Used();
  if (need > ULONG_MAX) return ERROR_NOT_ENOUGH_MEMORY;
  if (AdapterAddresses == nullptr || *SizePointer < need) {
    *SizePointer = static_cast<ULONG>(need);
    return ERROR_BUFFER_OVERFLOW;
  }
  // Must come before the write pass, which relies on zeroed memory for string terminators, list
  // ends and the fields it leaves unset. Bytes past `need` are not touched.
  memset(AdapterAddresses, 0, need);
  Arena write(reinterpret_cast<BYTE*>(AdapterAddresses));
  // Uses the same list, family and flags as the measuring pass, so the records end exactly at
  // `need`.
  PutAdapters(&write, list, Family, Flags);
  return NO_ERROR;
}
