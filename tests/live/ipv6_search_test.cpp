// The engine's IPv6 interface, searched as the engine is made on a thread
// inside a test-made network namespace with dummy interfaces, over a sysfs
// tree of the test's own (root needed; CI runs as root).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/dvr_live.h"
#include "platform/ip_helper.h"
#include "platform/registry.h"
#include "support/trace.h"
#include "tests/live/engine_test_util.h"
#include "tests/platform/adapter_env.h"
#include "tests/support/trace_capture.h"

namespace {

constexpr const char* kPciVendor = "0x8086\n";
constexpr const char* kPciDevice = "0x15b8\n";

struct Found {
  INT index = -2;
  LONG status = -2;
};

class EngineIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_ns.ok()) << m_ns.error();
    DvrResetApiSeams();
    g_bDebugTrace = 1;
    PlatAdaptersSetSysfsRoot(m_sysfs.root().c_str());
  }
  void TearDown() override { PlatAdaptersSetSysfsRoot(nullptr); }

  // An engine made inside the namespace (unprivileged: file permissions
  // hold), and what its search found.
  Found Make(bool unprivileged = false) {
    Found f;
    m_ns.Within(
        [&] {
          EnginePtr e = NewEngine(0);
          f.index = e->m_Ipv6IfIndex;
          f.status = e->m_lIpv6RegStatus;
        },
        unprivileged);
    return f;
  }
  INT Index(const char* link) {
    INT index = -1;
    m_ns.Within([&] { index = static_cast<INT>(IndexOf(link)); });
    return index;
  }

  TestNetns m_ns;
  SysfsTree m_sysfs;
  TraceCapture m_trace;
};

// d1 is down, so the table holds d10 alone: its index without a key read
// (d10's key would refuse), and d1 is not found in d10's name.
TEST_F(EngineIpv6, OneTableEntryGivesItsIndexWithoutTheRegistry) {
  ASSERT_TRUE(m_ns.AddLink("d1", false, {"fd00:1::1/64"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true, {"fd00:10::1/64"})) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", kPciVendor, kPciDevice);
  m_sysfs.AddPci("d10", "0000:00:03.0", kPciVendor, kPciDevice);
  m_sysfs.Refuse("0000:00:03.0");
  const Found f = Make(true);
  EXPECT_EQ(f.index, Index("d10"));
  EXPECT_EQ(f.status, 0) << "no key was opened";
  EXPECT_NE(m_trace.Text().find("CDVRLive::CDVRLive() called, m_Ipv6IfIndex=" +
                                std::to_string(Index("d10")) + ". \n"),
            std::string::npos)
      << m_trace.Text();
}

TEST_F(EngineIpv6, OfTwoAdaptersTheOneOnPciIsTaken) {
  ASSERT_TRUE(m_ns.AddLink("d10", true, {"fd00:10::1/64"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"fd00:1::1/64"})) << m_ns.error();
  for (const char* pci : {"d1", "d10", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(pci != nullptr ? pci : "none on PCI");
    SysfsTree sysfs;
    bool usb = false;  // one USB adapter, else virtual ones
    for (const char* link : {"d1", "d10"}) {
      if (pci != nullptr && std::string(link) == pci) {
        sysfs.AddPci(link, "0000:00:19.0", kPciVendor, kPciDevice);
      } else if (!usb) {
        sysfs.AddUsb(link);
        usb = true;
      } else {
        sysfs.AddVirtual(link);
      }
    }
    PlatAdaptersSetSysfsRoot(sysfs.root().c_str());
    const Found f = Make();
    EXPECT_EQ(f.index, pci != nullptr ? Index(pci) : -1);
    EXPECT_EQ(f.status, 0);
  }
}

TEST_F(EngineIpv6, ARefusedKeyReadKeepsStatusFive) {
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"fd00:1::1/64"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true, {"fd00:10::1/64"})) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", kPciVendor, kPciDevice);
  m_sysfs.AddVirtual("d10");
  m_sysfs.Refuse("0000:00:19.0");
  const Found f = Make(true);
  EXPECT_EQ(f.index, -1);
  EXPECT_EQ(f.status, ERROR_ACCESS_DENIED);
}

TEST_F(EngineIpv6, WithoutAnIpv6AdapterNoneIsFound) {
  ASSERT_TRUE(m_ns.AddLink("d1", true, {"10.0.0.1/24"})) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true)) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", kPciVendor, kPciDevice);
  const Found f = Make();
  EXPECT_EQ(f.index, -1);
  EXPECT_EQ(f.status, 0);
}

// 40 adapters need more than the first 15000 bytes: the list is read again
// at the size it asked for, and the last adapter, on PCI, is found.
TEST_F(EngineIpv6, AListOverItsFirstBufferIsReadAgain) {
  constexpr int kLinks = 40;
  for (int i = 1; i <= kLinks; ++i) {
    const std::string link = "d" + std::to_string(i);
    ASSERT_TRUE(m_ns.AddLink(link, true, {"fd00:" + std::to_string(i) + "::1/64"})) << m_ns.error();
    if (i == kLinks) {
      m_sysfs.AddPci(link, "0000:00:19.0", kPciVendor, kPciDevice);
    } else {
      m_sysfs.AddVirtual(link);
    }
  }
  m_ns.Within([] {
    ULONG need = 15000;
    std::vector<BYTE> first(need);
    EXPECT_EQ(GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(first.data()), &need),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW))
        << "the case needs a longer list";
  });
  const Found f = Make();
  EXPECT_EQ(f.index, Index("d40"));
  EXPECT_EQ(f.status, 0);
}

}  // namespace
