// IP Helper: the interface table (GetInterfaceInfo) and the adapter address
// list (GetAdaptersAddresses) with the records Windows gives, made from the
// calling thread's network namespace at each call (getifaddrs,
// if_nametoindex).
//
// An adapter's Windows name is its interface name in braces, "{eth1}", and
// its interface table name "\DEVICE\TCPIP_{eth1}", so that no adapter name
// is found inside another's (eth1 in eth10). The registry's adapter keys
// (platform/registry.h) use the same names.
#pragma once

#include <sys/socket.h>

#include "platform/ole.h"
#include "platform/win_types.h"

typedef void* PVOID;
typedef ULONG* PULONG;
typedef char* PCHAR;
typedef WCHAR* PWCHAR;
typedef uint8_t UINT8;
typedef uint32_t UINT32;
typedef uint64_t ULONG64;
typedef ULONG IF_INDEX;
typedef ULONG NET_IFINDEX;
typedef ULONG IFTYPE;
typedef UINT32 NET_IF_COMPARTMENT_ID;
typedef GUID NET_IF_NETWORK_GUID;
typedef struct sockaddr* LPSOCKADDR;

#ifndef NO_ERROR
#define NO_ERROR 0L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8L
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111L
#endif
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_NO_DATA
#define ERROR_NO_DATA 232L
#endif

#define MAX_ADAPTER_NAME 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MAX_DHCPV6_DUID_LENGTH 130
#define MAX_DNS_SUFFIX_STRING_LENGTH 256

// ---- Interface table -----------------------------------------------------------
typedef struct _IP_ADAPTER_INDEX_MAP {
  ULONG Index;
  WCHAR Name[MAX_ADAPTER_NAME];
} IP_ADAPTER_INDEX_MAP, *PIP_ADAPTER_INDEX_MAP;

typedef struct _IP_INTERFACE_INFO {
  LONG NumAdapters;
  IP_ADAPTER_INDEX_MAP Adapter[1];
} IP_INTERFACE_INFO, *PIP_INTERFACE_INFO;

// The interfaces that are up, loopback left out, in index order.
// ERROR_INSUFFICIENT_BUFFER with *dwOutBufLen set to the size needed when the
// table is null or shorter; ERROR_NO_DATA when no interface qualifies;
// ERROR_INVALID_PARAMETER without a size or for a table not 4-byte aligned.
DWORD GetInterfaceInfo(PIP_INTERFACE_INFO pIfTable, PULONG dwOutBufLen);

// ---- Adapter addresses ---------------------------------------------------------
#define GAA_FLAG_SKIP_UNICAST 0x0001u
#define GAA_FLAG_SKIP_ANYCAST 0x0002u
#define GAA_FLAG_SKIP_MULTICAST 0x0004u
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008u
#define GAA_FLAG_INCLUDE_PREFIX 0x0010u
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020u
#define GAA_FLAG_INCLUDE_WINS_INFO 0x0040u
#define GAA_FLAG_INCLUDE_GATEWAYS 0x0080u
#define GAA_FLAG_INCLUDE_ALL_INTERFACES 0x0100u
#define GAA_FLAG_INCLUDE_ALL_COMPARTMENTS 0x0200u
#define GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER 0x0400u

// IP_ADAPTER_ADDRESSES.Flags
#define IP_ADAPTER_DDNS_ENABLED 0x00000001u
#define IP_ADAPTER_REGISTER_ADAPTER_SUFFIX 0x00000002u
#define IP_ADAPTER_DHCP_ENABLED 0x00000004u
#define IP_ADAPTER_RECEIVE_ONLY 0x00000008u
#define IP_ADAPTER_NO_MULTICAST 0x00000010u
#define IP_ADAPTER_IPV6_OTHER_STATEFUL_CONFIG 0x00000020u
#define IP_ADAPTER_NETBIOS_OVER_TCPIP_ENABLED 0x00000040u
#define IP_ADAPTER_IPV4_ENABLED 0x00000080u
#define IP_ADAPTER_IPV6_ENABLED 0x00000100u
#define IP_ADAPTER_IPV6_MANAGE_ADDRESS_CONFIG 0x00000200u

#define IF_TYPE_OTHER 1u
#define IF_TYPE_ETHERNET_CSMACD 6u
#define IF_TYPE_PPP 23u
#define IF_TYPE_SOFTWARE_LOOPBACK 24u
#define IF_TYPE_IEEE80211 71u
#define IF_TYPE_TUNNEL 131u

typedef enum {
  IfOperStatusUp = 1,
  IfOperStatusDown,
  IfOperStatusTesting,
  IfOperStatusUnknown,
  IfOperStatusDormant,
  IfOperStatusNotPresent,
  IfOperStatusLowerLayerDown
} IF_OPER_STATUS;

typedef enum {
  IpPrefixOriginOther = 0,
  IpPrefixOriginManual,
  IpPrefixOriginWellKnown,
  IpPrefixOriginDhcp,
  IpPrefixOriginRouterAdvertisement,
  IpPrefixOriginUnchanged = 16
} IP_PREFIX_ORIGIN;

typedef enum {
  IpSuffixOriginOther = 0,
  IpSuffixOriginManual,
  IpSuffixOriginWellKnown,
  IpSuffixOriginDhcp,
  IpSuffixOriginLinkLayerAddress,
  IpSuffixOriginRandom,
  IpSuffixOriginUnchanged = 16
} IP_SUFFIX_ORIGIN;

typedef enum {
  IpDadStateInvalid = 0,
  IpDadStateTentative,
  IpDadStateDuplicate,
  IpDadStateDeprecated,
  IpDadStatePreferred
} IP_DAD_STATE;

typedef enum {
  ScopeLevelInterface = 1,
  ScopeLevelLink = 2,
  ScopeLevelSubnet = 3,
  ScopeLevelAdmin = 4,
  ScopeLevelSite = 5,
  ScopeLevelOrganization = 8,
  ScopeLevelGlobal = 14,
  ScopeLevelCount = 16
} SCOPE_LEVEL;

typedef enum {
  NET_IF_CONNECTION_DEDICATED = 1,
  NET_IF_CONNECTION_PASSIVE,
  NET_IF_CONNECTION_DEMAND,
  NET_IF_CONNECTION_MAXIMUM
} NET_IF_CONNECTION_TYPE;

typedef enum {
  TUNNEL_TYPE_NONE = 0,
  TUNNEL_TYPE_OTHER = 1,
  TUNNEL_TYPE_DIRECT = 2,
  TUNNEL_TYPE_6TO4 = 11,
  TUNNEL_TYPE_ISATAP = 13,
  TUNNEL_TYPE_TEREDO = 14,
  TUNNEL_TYPE_IPHTTPS = 15
} TUNNEL_TYPE;

typedef union _NET_LUID_LH {
  ULONG64 Value;
  struct {
    ULONG64 Reserved : 24;
    ULONG64 NetLuidIndex : 24;
    ULONG64 IfType : 16;
  } Info;
} NET_LUID_LH, NET_LUID, IF_LUID, *PNET_LUID;

typedef struct _SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS, *LPSOCKET_ADDRESS;

typedef struct _IP_ADAPTER_UNICAST_ADDRESS_LH {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  struct _IP_ADAPTER_UNICAST_ADDRESS_LH* Next;
  SOCKET_ADDRESS Address;
  IP_PREFIX_ORIGIN PrefixOrigin;
  IP_SUFFIX_ORIGIN SuffixOrigin;
  IP_DAD_STATE DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  UINT8 OnLinkPrefixLength;
} IP_ADAPTER_UNICAST_ADDRESS_LH, IP_ADAPTER_UNICAST_ADDRESS, *PIP_ADAPTER_UNICAST_ADDRESS_LH,
    *PIP_ADAPTER_UNICAST_ADDRESS;

// Anycast, multicast, DNS, WINS and gateway entries share one shape; this
// platform reports none of them.
#define ZUL_IP_ADAPTER_ADDRESS_ENTRY(tag, second, ...) \
  typedef struct tag {                                 \
    union {                                            \
      ULONGLONG Alignment;                             \
      struct {                                         \
        ULONG Length;                                  \
        DWORD second;                                  \
      };                                               \
    };                                                 \
    struct tag* Next;                                  \
    SOCKET_ADDRESS Address;                            \
  } __VA_ARGS__
ZUL_IP_ADAPTER_ADDRESS_ENTRY(_IP_ADAPTER_ANYCAST_ADDRESS_XP, Flags, IP_ADAPTER_ANYCAST_ADDRESS_XP,
                             IP_ADAPTER_ANYCAST_ADDRESS, *PIP_ADAPTER_ANYCAST_ADDRESS_XP,
                             *PIP_ADAPTER_ANYCAST_ADDRESS);
ZUL_IP_ADAPTER_ADDRESS_ENTRY(_IP_ADAPTER_MULTICAST_ADDRESS_XP, Flags,
                             IP_ADAPTER_MULTICAST_ADDRESS_XP, IP_ADAPTER_MULTICAST_ADDRESS,
                             *PIP_ADAPTER_MULTICAST_ADDRESS_XP, *PIP_ADAPTER_MULTICAST_ADDRESS);
ZUL_IP_ADAPTER_ADDRESS_ENTRY(_IP_ADAPTER_DNS_SERVER_ADDRESS_XP, Reserved,
                             IP_ADAPTER_DNS_SERVER_ADDRESS_XP, IP_ADAPTER_DNS_SERVER_ADDRESS,
                             *PIP_ADAPTER_DNS_SERVER_ADDRESS_XP, *PIP_ADAPTER_DNS_SERVER_ADDRESS);
ZUL_IP_ADAPTER_ADDRESS_ENTRY(_IP_ADAPTER_WINS_SERVER_ADDRESS_LH, Reserved,
                             IP_ADAPTER_WINS_SERVER_ADDRESS_LH, IP_ADAPTER_WINS_SERVER_ADDRESS,
                             *PIP_ADAPTER_WINS_SERVER_ADDRESS_LH, *PIP_ADAPTER_WINS_SERVER_ADDRESS);
ZUL_IP_ADAPTER_ADDRESS_ENTRY(_IP_ADAPTER_GATEWAY_ADDRESS_LH, Reserved,
                             IP_ADAPTER_GATEWAY_ADDRESS_LH, IP_ADAPTER_GATEWAY_ADDRESS,
                             *PIP_ADAPTER_GATEWAY_ADDRESS_LH, *PIP_ADAPTER_GATEWAY_ADDRESS);
#undef ZUL_IP_ADAPTER_ADDRESS_ENTRY

typedef struct _IP_ADAPTER_PREFIX_XP {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  struct _IP_ADAPTER_PREFIX_XP* Next;
  SOCKET_ADDRESS Address;
  ULONG PrefixLength;
} IP_ADAPTER_PREFIX_XP, IP_ADAPTER_PREFIX, *PIP_ADAPTER_PREFIX_XP, *PIP_ADAPTER_PREFIX;

typedef struct _IP_ADAPTER_DNS_SUFFIX {
  struct _IP_ADAPTER_DNS_SUFFIX* Next;
  WCHAR String[MAX_DNS_SUFFIX_STRING_LENGTH];
} IP_ADAPTER_DNS_SUFFIX, *PIP_ADAPTER_DNS_SUFFIX;

typedef struct _IP_ADAPTER_ADDRESSES_LH {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      IF_INDEX IfIndex;
    };
  };
  struct _IP_ADAPTER_ADDRESSES_LH* Next;
  PCHAR AdapterName;
  PIP_ADAPTER_UNICAST_ADDRESS_LH FirstUnicastAddress;
  PIP_ADAPTER_ANYCAST_ADDRESS_XP FirstAnycastAddress;
  PIP_ADAPTER_MULTICAST_ADDRESS_XP FirstMulticastAddress;
  PIP_ADAPTER_DNS_SERVER_ADDRESS_XP FirstDnsServerAddress;
  PWCHAR DnsSuffix;
  PWCHAR Description;
  PWCHAR FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  IFTYPE IfType;
  IF_OPER_STATUS OperStatus;
  IF_INDEX Ipv6IfIndex;
  ULONG ZoneIndices[16];
  PIP_ADAPTER_PREFIX_XP FirstPrefix;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  PIP_ADAPTER_WINS_SERVER_ADDRESS_LH FirstWinsServerAddress;
  PIP_ADAPTER_GATEWAY_ADDRESS_LH FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  IF_LUID Luid;
  SOCKET_ADDRESS Dhcpv4Server;
  NET_IF_COMPARTMENT_ID CompartmentId;
  NET_IF_NETWORK_GUID NetworkGuid;
  NET_IF_CONNECTION_TYPE ConnectionType;
  TUNNEL_TYPE TunnelType;
  SOCKET_ADDRESS Dhcpv6Server;
  BYTE Dhcpv6ClientDuid[MAX_DHCPV6_DUID_LENGTH];
  ULONG Dhcpv6ClientDuidLength;
  ULONG Dhcpv6Iaid;
  PIP_ADAPTER_DNS_SUFFIX FirstDnsSuffix;
} IP_ADAPTER_ADDRESSES_LH, IP_ADAPTER_ADDRESSES, *PIP_ADAPTER_ADDRESSES_LH, *PIP_ADAPTER_ADDRESSES;

#if UINTPTR_MAX != 0xFFFFFFFFu
// The record sizes of 64-bit Windows, which callers pass in Length checks.
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == 448, "IP_ADAPTER_ADDRESSES layout");
static_assert(sizeof(IP_ADAPTER_UNICAST_ADDRESS) == 64, "IP_ADAPTER_UNICAST_ADDRESS layout");
static_assert(sizeof(IP_ADAPTER_PREFIX) == 40, "IP_ADAPTER_PREFIX layout");
#endif
static_assert(sizeof(IP_INTERFACE_INFO) == 264, "IP_INTERFACE_INFO layout");

// The adapters with an address of Family (AF_INET, AF_INET6; AF_UNSPEC: of
// either), or every adapter with GAA_FLAG_INCLUDE_ALL_INTERFACES, in index
// order, each with its unicast addresses of that family and, with
// GAA_FLAG_INCLUDE_PREFIX, their on-link prefixes. AdapterName is "{name}",
// FriendlyName and Description the interface name; Ipv6IfIndex is the index
// when the adapter has an IPv6 address, else 0. Anycast, multicast, DNS,
// WINS and gateway lists are empty.
// Everything lives in the caller's buffer (8-byte aligned). ERROR_BUFFER_OVERFLOW
// with *SizePointer set to the size needed when the buffer is null or
// shorter; ERROR_NO_DATA when no adapter qualifies; ERROR_INVALID_PARAMETER
// for another family, a Reserved pointer, no size or a misaligned buffer.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                           PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer);

// ---- Platform controls (no Windows counterpart) ----------------------------------
// Where the registry's adapter keys read a device's bus and PCI ids from
// (class/net/<name>/device, its "subsystem" link, "vendor" and "device");
// null or empty is "/sys".
void PlatAdaptersSetSysfsRoot(const char* path);
// Limits the adapters that GetInterfaceInfo, GetAdaptersAddresses and the
// registry's adapter keys see to these interface names (comma-separated,
// each matched whole); null lifts the limit.
void PlatAdaptersSetList(const char* names);
