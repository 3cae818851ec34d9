// The engine's search for the IPv6 interface of a physical adapter, made
// here on the platform calls alone, to show that they fit it: the interface
// table, the IPv6 adapter list and the adapter keys' "PnPInstanceId".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_env.h"
#include "platform/ip_helper.h"
#include "platform/registry.h"

namespace {

struct SearchResult {
  // -1 means not found; the search loops also run only while it is negative.
  INT index = -1;
  LONG openStatus = 0;  // of the last failed key open
  int keyOpens = 0;
  int listReads = 0;
  ULONG firstNeed = 0;  // what the first list read asked for, when it overflowed
};

// The table's entry name in 8-bit characters, bounded by its 128 units.
std::string EntryName(const IP_ADAPTER_INDEX_MAP& entry) {
  // A UTF-16 unit takes at most 3 bytes in UTF-8, so 128 units need 384 bytes, plus one spare.
  char text[MAX_ADAPTER_NAME * 3 + 1] = {};
  size_t units = 0;
  while (units < MAX_ADAPTER_NAME && entry.Name[units] != 0) ++units;
  // The counted length is passed because a name may fill all 128 units with no terminator. A
  // failed or empty conversion gives an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, entry.Name, static_cast<INT>(units), text,
                              sizeof text - 1, nullptr, nullptr);
  return std::string(text, n > 0 ? n : 0);
}

// Reads the interface table, then the IPv6 adapter list, and takes the first adapter that is also
// in the table. With several table entries the adapter must in addition have a PCI instance id in
// its registry key. Both buffers are released on every return.
SearchResult SearchIpv6Interface() {
  SearchResult r;
  ULONG tableSize = sizeof(IP_INTERFACE_INFO);
  auto* table = static_cast<IP_INTERFACE_INFO*>(malloc(tableSize));
  DWORD rc = GetInterfaceInfo(table, &tableSize);
  // The first try has room for one entry; a larger table is read once more at the size just
  // reported.
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    free(table);
    table = static_cast<IP_INTERFACE_INFO*>(malloc(tableSize));
    rc = GetInterfaceInfo(table, &tableSize);
  }
  if (rc != NO_ERROR) {
    free(table);
    return r;
  }
  ULONG listSize = 15000;
  IP_ADAPTER_ADDRESSES* list = nullptr;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // Up to three reads, each with the size the previous one asked for, since the list can grow
  // between calls. The first free gets a null pointer, which does nothing.
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    free(list);
    list = static_cast<IP_ADAPTER_ADDRESSES*>(malloc(listSize));
    ++r.listReads;
    status = GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &listSize);
    if (attempt == 0 && status == ERROR_BUFFER_OVERFLOW) r.firstNeed = listSize;
  }
  const IP_ADAPTER_INDEX_MAP* entries = table->Adapter;
  // Adapters are the outer loop, so when several would qualify the order of the adapter list
  // decides, not that of the table.
  for (auto* a = status == NO_ERROR ? list : nullptr; a && r.index < 0; a = a->Next) {
    for (LONG i = 0; i < table->NumAdapters && r.index < 0; ++i) {
      // Adapter names carry their braces, so "{d1}" is not found inside "\DEVICE\TCPIP_{d10}".
      if (EntryName(entries[i]).find(a->AdapterName) == std::string::npos) continue;
      // A lone entry leaves nothing to choose between, so no key is opened and the bus does not
      // matter.
      if (table->NumAdapters == 1) {
        r.index = static_cast<INT>(a->Ipv6IfIndex);
        break;
      }
      std::string path = std::string(
                             "SYSTEM\\CurrentControlSet\\Control\\Network\\"
                             "{4D36E972-E325-11CE-BFC1-08002BE10318}\\") +
                         a->AdapterName + "\\Connection";
      HKEY key = nullptr;
      ++r.keyOpens;
      LSTATUS open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
      if (open != ERROR_SUCCESS) {
        r.openStatus = open;
        // A key that will not open rules out only this pair; the search goes on and the last
        // status is kept for the caller.
        continue;
      }
      BYTE id[256];
      DWORD size = sizeof id;
      DWORD type = 0;
      // The value counts only as a terminated string that starts with "PCI\". The size is tested
      // before id[size - 1], where a size of 0 would index in front of the array.
      if (RegQueryValueExA(key, "PnPInstanceId", nullptr, &type, id, &size) == ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ) && size > 1 && id[size - 1] == '\0' &&
          memcmp(id, "PCI\\", 4) == 0) {
        r.index = static_cast<INT>(a->Ipv6IfIndex);
      }
      RegCloseKey(key);
    }
  }
  free(list);
  free(table);
  return r;
}

class Ipv6Search : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registry and sysfs root are set outside the fixture object, so both are put into a known
    // state before each test.
    PlatRegistryReset();
    PlatAdaptersSetSysfsRoot(m_sysfs.root().c_str());
  }
  // Runs before the members are destroyed, so the root is dropped while its directory tree still
  // exists.
  void TearDown() override { PlatAdaptersSetSysfsRoot(nullptr); }
  SysfsTree m_sysfs;
  TestNetns m_ns;
};

TEST_F(Ipv6Search, OneTableEntryTakesItsAdapterWithoutTheRegistry) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  // d1 has IPv6 but is down, so the table holds d10 alone; a bare name
  // would find d1 in "\DEVICE\TCPIP_d10" and take d1's index.
  ASSERT_TRUE(m_ns.AddLink("d1", false, {"fd00:1::1/64"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true, {"fd00:10::1/64"})) << m_ns.error();
  // Only d1 is put on PCI, so taking d10 shows that the bus was not consulted.
  m_sysfs.AddPci("d1", "0000:00:19.0", "0x8086\n", "0x15b8\n");
  m_ns.Within([] {
    SearchResult r = SearchIpv6Interface();
    EXPECT_EQ(r.index, static_cast<INT>(IndexOf("d10")));
    EXPECT_EQ(r.keyOpens, 0);
    EXPECT_EQ(r.listReads, 1);
  });
}

TEST_F(Ipv6Search, OfSeveralTheAdapterOnPciIsTaken) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  // d10 is made first: the table and the list run d10, d1, d2.
  for (const char* link : {"d10", "d1", "d2"}) {
    ASSERT_TRUE(m_ns.AddLink(link, true, {std::string("fd00:") + (link + 1) + "::1/64"}))
        << m_ns.error();
  }
  // The PCI adapter is tried in different list positions beside a USB one; links named in neither
  // column are virtual. With no PCI adapter the result must be -1.
  struct Case {
    const char* pci;  // null: none on PCI
    const char* usb;
  } cases[] = {{"d1", "d10"}, {"d10", "d1"}, {"d2", "d1"}, {nullptr, "d10"}};
  for (const auto& c : cases) {
    SysfsTree sysfs;
    for (const char* link : {"d10", "d1", "d2"}) {
      if (c.pci && strcmp(link, c.pci) == 0) {
        sysfs.AddPci(link, "0000:00:19.0", "0x8086\n", "0x15b8\n");
      } else if (strcmp(link, c.usb) == 0) {
        sysfs.AddUsb(link);
      } else {
        sysfs.AddVirtual(link);
      }
    }
    PlatAdaptersSetSysfsRoot(sysfs.root().c_str());
    m_ns.Within([&] {
      SearchResult r = SearchIpv6Interface();
      EXPECT_EQ(r.index, c.pci ? static_cast<INT>(IndexOf(c.pci)) : -1) << (c.pci ? c.pci : "-");
      // Zero means that every key tried could be opened, so adapters were passed over for their id
      // and not for an error.
      EXPECT_EQ(r.openStatus, 0);
    });
  }
}

// The table has two entries, but with no IPv6 address the adapter list fails with no data. The
// loop over adapters never starts, so no key is opened either.
TEST_F(Ipv6Search, WithoutIpv6NothingIsFound) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"10.0.0.1/24"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true)) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", "0x8086\n", "0x15b8\n");
  m_ns.Within([] {
    SearchResult r = SearchIpv6Interface();
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(r.keyOpens, 0);
  });
}

// d1 comes first and is on PCI, but its device is refused; the search must pass the virtual d10
// and settle on d2.
TEST_F(Ipv6Search, RefusedKeyOpenKeepsStatusFiveAndGoesOn) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"fd00:1::1/64"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true, {"fd00:10::1/64"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d2", true, {"fd00:2::1/64"})) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", "0x8086\n", "0x15b8\n");
  m_sysfs.AddVirtual("d10");
  m_sysfs.AddPci("d2", "0000:00:03.0", "0x8086\n", "0x100e\n");
  m_sysfs.Refuse("0000:00:19.0");
  m_ns.Within(
      [] {
        SearchResult r = SearchIpv6Interface();
        EXPECT_EQ(r.index, static_cast<INT>(IndexOf("d2")));
        EXPECT_EQ(r.openStatus, ERROR_ACCESS_DENIED);
      },
      true);
  // Now both PCI devices are refused, so nothing is left to take and the denied status remains.
  m_sysfs.Refuse("0000:00:03.0");
  m_ns.Within(
      [] {
        SearchResult r = SearchIpv6Interface();
        EXPECT_EQ(r.index, -1);
        EXPECT_EQ(r.openStatus, ERROR_ACCESS_DENIED);
      },
      true);
}

TEST_F(Ipv6Search, ListOverFifteenThousandBytesIsReadAgainAtItsSize) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  constexpr int kLinks = 40;
  for (int i = 1; i <= kLinks; ++i) {
    std::string link = "d" + std::to_string(i);
    ASSERT_TRUE(m_ns.AddLink(link, true, {"fd00:" + std::to_string(i) + "::1/64"})) << m_ns.error();
    // Only the last of the 40 links is on PCI, so the search has to get through the whole list
    // that the second read returned.
    if (i == kLinks) {
      m_sysfs.AddPci(link, "0000:00:19.0", "0x8086\n", "0x15b8\n");
    } else {
      m_sysfs.AddVirtual(link);
    }
  }
  m_ns.Within([] {
    SearchResult r = SearchIpv6Interface();
    EXPECT_GT(r.firstNeed, 15000u);
    // One read overflows at 15000 bytes and the next, at the reported size, succeeds.
    EXPECT_EQ(r.listReads, 2);
    EXPECT_EQ(r.index, static_cast<INT>(IndexOf("d40")));
    EXPECT_EQ(r.openStatus, 0);
  });
}

}  // namespace
