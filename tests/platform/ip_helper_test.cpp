/*
 * Network links made in a test namespace are read back through the interface table, the adapter
 * list and the adapters' registry keys, and compared with what was set up. Links are added first,
 * then the calls run inside Within, where ReadList and ReadTable perform the size query and the
 * real read and copy the results into plain structs. Those copies stay valid after the caller's
 * buffer is freed. The adapter name list is a setting that outlasts one call, so the fixture
 * clears it after each test.
 */
#include "platform/ip_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

#include "adapter_env.h"
#include "platform/registry.h"

namespace {

// What a test compares of one IP_ADAPTER_ADDRESSES entry.
struct AdapterView {
  std::string name;
  DWORD ifIndex = 0;
  DWORD ipv6IfIndex = 0;
  std::u16string friendlyName;
  std::u16string description;
  IF_OPER_STATUS operStatus = IfOperStatusUnknown;
  DWORD flags = 0;
  // Sets, because the order in which an adapter's addresses are linked is not part of what is
  // compared.
  std::set<std::string> unicast;   // "address/on-link prefix length"
  std::set<std::string> prefixes;  // "prefix/length"
};

// Formats an IPv4 or IPv6 address as text and checks on the way that the stated length fits the
// family. The text buffer starts zeroed, so a failed conversion yields an empty string.
std::string AddressText(const SOCKET_ADDRESS& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.lpSockaddr->sa_family == AF_INET) {
    EXPECT_EQ(a.iSockaddrLength, static_cast<INT>(sizeof(sockaddr_in)));
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a.lpSockaddr)->sin_addr, text, sizeof text);
  } else {
    EXPECT_EQ(a.lpSockaddr->sa_family, AF_INET6);
    EXPECT_EQ(a.iSockaddrLength, static_cast<INT>(sizeof(sockaddr_in6)));
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a.lpSockaddr)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// Reads the list through the size query, as callers do; every record and
// text it points to must lie inside the caller's buffer.
std::vector<AdapterView> ReadList(ULONG family, ULONG flags, ULONG* rcOut = nullptr) {
  std::vector<AdapterView> views;
  ULONG size = 0;
  // With no buffer this call can only report the size. Any result other than an overflow, such as
  // ERROR_NO_DATA, skips the read and is handed back with an empty list.
  ULONG rc = GetAdaptersAddresses(family, flags, nullptr, nullptr, &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    // 64-bit elements give the records their 8-byte alignment; the division rounds up, so 100
    // bytes take 13 elements.
    std::vector<ULONGLONG> buf((size + 7) / 8);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    rc = GetAdaptersAddresses(family, flags, nullptr, first, &size);
    const BYTE* lo = reinterpret_cast<const BYTE*>(buf.data());
    // The end is taken from the size after the second call, so the check is against what that call
    // reported, not against the rounded-up vector.
    const BYTE* hi = lo + size;
    auto inside = [&](const void* p) {
      EXPECT_TRUE(p >= lo && p < hi) << "pointer outside the buffer";
    };
    // The chain is followed only after success; on failure the loop starts at null and no record
    // is read.
    for (auto* p = rc == NO_ERROR ? first : nullptr; p; p = p->Next) {
      inside(p);
      inside(p->AdapterName);
      inside(p->FriendlyName);
      EXPECT_EQ(p->Length, sizeof *p);
      EXPECT_EQ(p->DnsSuffix[0], u'\0');
      EXPECT_EQ(p->FirstAnycastAddress, nullptr);
      AdapterView v;
      v.name = p->AdapterName;
      v.ifIndex = p->IfIndex;
      v.ipv6IfIndex = p->Ipv6IfIndex;
      v.friendlyName = p->FriendlyName;
      v.description = p->Description;
      v.operStatus = p->OperStatus;
      v.flags = p->Flags;
      for (auto* u = p->FirstUnicastAddress; u; u = u->Next) {
        inside(u);
        inside(u->Address.lpSockaddr);
        EXPECT_EQ(u->Length, sizeof *u);
        v.unicast.insert(AddressText(u->Address) + "/" + std::to_string(u->OnLinkPrefixLength));
      }
      for (auto* x = p->FirstPrefix; x; x = x->Next) {
        inside(x);
        v.prefixes.insert(AddressText(x->Address) + "/" + std::to_string(x->PrefixLength));
      }
      views.push_back(v);
    }
  }
  // Holds the second call's result when there was one, else that of the size query.
  if (rcOut) *rcOut = rc;
  return views;
}

std::vector<std::string> Names(const std::vector<AdapterView>& views) {
  std::vector<std::string> names;
  for (const auto& v : views) names.push_back(v.name);
  return names;
}

struct TableEntry {
  DWORD index;
  std::u16string name;
  bool operator==(const TableEntry& o) const { return index == o.index && name == o.name; }
};

std::vector<TableEntry> ReadTable(DWORD* rcOut = nullptr) {
  std::vector<TableEntry> out;
  ULONG size = 0;
  DWORD rc = GetInterfaceInfo(nullptr, &size);
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    // Rounded up to whole 4-byte units: the 264 bytes of a one-entry table take 66 elements.
    std::vector<ULONG> buf((size + 3) / 4);
    auto* table = reinterpret_cast<IP_INTERFACE_INFO*>(buf.data());
    rc = GetInterfaceInfo(table, &size);
    const IP_ADAPTER_INDEX_MAP* maps = table->Adapter;
    // rc is tested before NumAdapters, so the count is not used after a failed read.
    for (LONG i = 0; rc == NO_ERROR && i < table->NumAdapters; ++i) {
      out.push_back({maps[i].Index, maps[i].Name});
    }
  }
  if (rcOut) *rcOut = rc;
  return out;
}

// Builds the expected table row: "d1" becomes "\DEVICE\TCPIP_{d1}" with the link's current index.
// The tests here call it inside Within, along with the reads it is compared to.
TableEntry Entry(const std::string& link) {
  std::u16string name = u"\\DEVICE\\TCPIP_{";
  for (char c : link) name.push_back(static_cast<char16_t>(c));
  return {IndexOf(link), name + u"}"};
}

class IpHelper : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so one test's name list cannot narrow the next
  // one's views.
  void TearDown() override { PlatAdaptersSetList(nullptr); }
  TestNetns m_ns;
};

// Being up is what counts, not having an address: d10 has none and is listed, d2 has one but is
// down and is left out, and lo is left out although it is up.
TEST_F(IpHelper, InterfaceTableHoldsTheUpInterfacesWithoutLoopback) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.Ip("link set lo up")) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"fd00:1::1/64"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true)) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d2", false, {"fd00:2::1/64"})) << m_ns.error();
  m_ns.Within([] {
    // The 4-byte count plus two entries of 260 bytes each: 524 bytes.
    const ULONG need = 4 + 2 * sizeof(IP_ADAPTER_INDEX_MAP);
    EXPECT_EQ(GetInterfaceInfo(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ULONG size = 0;
    EXPECT_EQ(GetInterfaceInfo(nullptr, &size), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, need);
    // The engine's first read: one entry's room, 264 bytes.
    IP_INTERFACE_INFO one[2] = {};
    size = sizeof(IP_INTERFACE_INFO);
    EXPECT_EQ(GetInterfaceInfo(one, &size), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, need);
    // One byte short must fail like a much smaller buffer and report the same full size.
    size = need - 1;
    EXPECT_EQ(GetInterfaceInfo(one, &size), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, need);
    // size holds the full need again after the failed call above, so the odd address is the one
    // thing wrong here.
    EXPECT_EQ(GetInterfaceInfo(
                  reinterpret_cast<IP_INTERFACE_INFO*>(reinterpret_cast<BYTE*>(one) + 1), &size),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    DWORD rc = 0;
    std::vector<TableEntry> table = ReadTable(&rc);
    EXPECT_EQ(rc, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(table, (std::vector<TableEntry>{Entry("d1"), Entry("d10")}));
  });
}

TEST_F(IpHelper, InterfaceTableOfOneEntryFitsTheEngineFirstRead) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true)) << m_ns.error();
  m_ns.Within([] {
    IP_INTERFACE_INFO table{};
    ULONG size = sizeof table;
    ASSERT_EQ(GetInterfaceInfo(&table, &size), static_cast<DWORD>(NO_ERROR));
    // A successful read leaves the size at that of a one-entry table.
    EXPECT_EQ(size, sizeof table);
    ASSERT_EQ(table.NumAdapters, 1);
    EXPECT_EQ((TableEntry{table.Adapter[0].Index, table.Adapter[0].Name}), Entry("d1"));
  });
}

TEST_F(IpHelper, NothingToReportIsNoData) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", false)) << m_ns.error();  // down, no address
  m_ns.Within([] {
    ULONG size = 0;
    EXPECT_EQ(GetInterfaceInfo(nullptr, &size), static_cast<DWORD>(ERROR_NO_DATA));
    // Neither a single family nor AF_UNSPEC lists an adapter that has no address.
    for (ULONG family : {AF_INET6, AF_INET, AF_UNSPEC}) {
      EXPECT_EQ(GetAdaptersAddresses(family, 0, nullptr, nullptr, &size),
                static_cast<ULONG>(ERROR_NO_DATA))
          << family;
    }
    // Every adapter counts when all interfaces are asked for.
    ULONG rc = 0;
    EXPECT_EQ(Names(ReadList(AF_INET6, GAA_FLAG_INCLUDE_ALL_INTERFACES, &rc)),
              (std::vector<std::string>{"{lo}", "{d1}"}));
    EXPECT_EQ(rc, static_cast<ULONG>(NO_ERROR));
  });
}

// d1 has IPv6 only, d10 IPv4 only and d2 both, but d2 is down. The lists select by address family
// and keep adapters that are down, unlike the interface table.
TEST_F(IpHelper, AdapterListOfAFamilyHoldsAdaptersWithItsAddresses) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"fd00:1::1/64", "fd00:2::5/80"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true, {"10.1.0.1/24"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d2", false, {"fd00:3::1/64", "10.2.0.9/16"})) << m_ns.error();
  m_ns.Within([] {
    ULONG rc = 0;
    std::vector<AdapterView> v6 = ReadList(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, &rc);
    ASSERT_EQ(rc, static_cast<ULONG>(NO_ERROR));
    ASSERT_EQ(Names(v6), (std::vector<std::string>{"{d1}", "{d2}"}));
    const AdapterView& d1 = v6[0];
    EXPECT_EQ(d1.ifIndex, IndexOf("d1"));
    EXPECT_EQ(d1.ipv6IfIndex, IndexOf("d1"));
    EXPECT_EQ(d1.friendlyName, u"d1");
    EXPECT_EQ(d1.description, u"d1");
    EXPECT_EQ(d1.operStatus, IfOperStatusUp);
    EXPECT_EQ(d1.flags, IP_ADAPTER_IPV6_ENABLED);
    EXPECT_EQ(d1.unicast, (std::set<std::string>{"fd00:1::1/64", "fd00:2::5/80"}));
    // A prefix is the address with its host bits cleared: fd00:2::5/80 gives fd00:2::/80.
    EXPECT_EQ(d1.prefixes, (std::set<std::string>{"fd00:1::/64", "fd00:2::/80"}));
    EXPECT_EQ(v6[1].operStatus, IfOperStatusDown);
    EXPECT_EQ(v6[1].unicast, (std::set<std::string>{"fd00:3::1/64"}));
    // The flags name both families although IPv6 alone was asked for, while the unicast list above
    // holds only the IPv6 address.
    EXPECT_EQ(v6[1].flags, IP_ADAPTER_IPV4_ENABLED | IP_ADAPTER_IPV6_ENABLED);

    std::vector<AdapterView> v4 = ReadList(AF_INET, GAA_FLAG_INCLUDE_PREFIX, &rc);
    ASSERT_EQ(Names(v4), (std::vector<std::string>{"{d10}", "{d2}"}));
    // Without an IPv6 address the IPv6 index is 0, while the plain index is still filled in.
    EXPECT_EQ(v4[0].ipv6IfIndex, 0u);
    EXPECT_EQ(v4[0].ifIndex, IndexOf("d10"));
    EXPECT_EQ(v4[0].unicast, (std::set<std::string>{"10.1.0.1/24"}));
    EXPECT_EQ(v4[0].prefixes, (std::set<std::string>{"10.1.0.0/24"}));
    EXPECT_EQ(v4[1].unicast, (std::set<std::string>{"10.2.0.9/16"}));

    std::vector<AdapterView> any = ReadList(AF_UNSPEC, 0, &rc);
    ASSERT_EQ(Names(any), (std::vector<std::string>{"{d1}", "{d10}", "{d2}"}));
    EXPECT_TRUE(any[0].prefixes.empty());  // asked without GAA_FLAG_INCLUDE_PREFIX
    EXPECT_EQ(any[2].unicast, (std::set<std::string>{"fd00:3::1/64", "10.2.0.9/16"}));

    // The skip flags empty fields but do not change the selection: d1 and d2 are still found by
    // the addresses that are left out of the result.
    std::vector<AdapterView> bare =
        ReadList(AF_INET6, GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_FRIENDLY_NAME, &rc);
    ASSERT_EQ(Names(bare), (std::vector<std::string>{"{d1}", "{d2}"}));
    EXPECT_TRUE(bare[0].unicast.empty());
    EXPECT_EQ(bare[0].friendlyName, u"");
    EXPECT_EQ(bare[0].ipv6IfIndex, IndexOf("d1"));
  });
}

TEST_F(IpHelper, AdapterListReportsTheSizeItNeeds) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"fd00:1::1/64"})) << m_ns.error();
  m_ns.Within([] {
    ULONG need = 0;
    ASSERT_EQ(GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &need),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    ASSERT_GT(need, sizeof(IP_ADAPTER_ADDRESSES));
    // Two spare elements give at least 9 bytes beyond the need, so the buffer shifted by 4 bytes
    // further down still has room for the whole list.
    std::vector<ULONGLONG> buf(need / 8 + 2);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    // One byte less than needed, to pin the exact limit.
    ULONG size = need - 1;
    EXPECT_EQ(GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(size, need);
    // A short buffer is left as it was.
    EXPECT_EQ(list->Length, 0u);
    // The failed call has put the needed size back into size, so the same buffer now succeeds.
    EXPECT_EQ(GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size),
              static_cast<ULONG>(NO_ERROR));
    EXPECT_STREQ(list->AdapterName, "{d1}");

    // Each row spoils one argument: the family, the reserved pointer, the size pointer, or the
    // buffer's alignment, which is off by 4 bytes.
    struct Bad {
      ULONG family;
      PVOID reserved;
      IP_ADAPTER_ADDRESSES* buffer;
      ULONG* size;
    } bad[] = {
        {AF_PACKET, nullptr, list, &size},
        {AF_INET6, list, list, &size},
        {AF_INET6, nullptr, list, nullptr},
        {AF_INET6, nullptr,
         reinterpret_cast<IP_ADAPTER_ADDRESSES*>(reinterpret_cast<BYTE*>(list) + 4), &size},
    };
    for (const auto& b : bad) {
      // Restored for each row, so that a size changed by an earlier call cannot be the cause of
      // the refusal.
      size = need;
      EXPECT_EQ(GetAdaptersAddresses(b.family, 0, b.reserved, b.buffer, b.size),
                static_cast<ULONG>(ERROR_INVALID_PARAMETER))
          << b.family;
    }
  });
}

TEST_F(IpHelper, AdapterListSettingLimitsEveryViewToWholeNames) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  for (const char* link : {"d1", "d10", "d2"}) {
    // link + 1 skips the letter, so d10 gets fd00:10::1/64 and every link has its own IPv6
    // network.
    ASSERT_TRUE(m_ns.AddLink(link, true, {std::string("fd00:") + (link + 1) + "::1/64"}))
        << m_ns.error();
  }
  m_ns.Within([] {
    // Names match whole: "d10" does not bring in d1, and "d" matches nothing. Empty items between
    // commas are ignored, and a null list lifts the limit.
    struct Case {
      const char* list;
      std::vector<std::string> names;
    } cases[] = {
        {"d1,d2", {"d1", "d2"}},        {"d10", {"d10"}}, {",d1,,", {"d1"}}, {"d", {}},
        {nullptr, {"d1", "d10", "d2"}},
    };
    for (const auto& c : cases) {
      PlatAdaptersSetList(c.list);
      // One list of names gives the expectation for both views: table rows from Entry, and adapter
      // names in braces.
      std::vector<TableEntry> table;
      std::vector<std::string> braced;
      for (const auto& n : c.names) {
        table.push_back(Entry(n));
        braced.push_back("{" + n + "}");
      }
      EXPECT_EQ(ReadTable(), table) << (c.list ? c.list : "(none)");
      EXPECT_EQ(Names(ReadList(AF_INET6, 0)), braced) << (c.list ? c.list : "(none)");
      for (const char* link : {"d1", "d10", "d2"}) {
        // The third view is the registry: the Connection key below an adapter's braced name opens
        // only while that adapter is listed.
        std::string key =
            "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}"
            "\\{" +
            std::string(link) + "}\\Connection";
        HKEY h = nullptr;
        LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
        bool listed = false;
        // Compares whole strings, so the expectation itself follows the same rule as the setting.
        for (const auto& n : c.names) listed = listed || n == link;
        EXPECT_EQ(rc, listed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND) << link;
        if (rc == ERROR_SUCCESS) RegCloseKey(h);
      }
    }
  });
}

}  // namespace
