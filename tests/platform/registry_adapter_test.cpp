// The registry's network-adapter keys, made from a test namespace's
// interfaces and a test sysfs tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter_env.h"
#include "platform/ip_helper.h"
#include "platform/registry.h"

namespace {

// Relative to HKEY_LOCAL_MACHINE. The adapters' keys sit directly below it, each named after its
// interface in braces.
const std::string kClass =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// The caller supplies the braces, "{d1}" for d1, so that tests can also ask for badly formed
// names.
std::string ConnectionKey(const std::string& adapterKey) {
  return kClass + "\\" + adapterKey + "\\Connection";
}

// The "PnPInstanceId" of an adapter key; the open's or the query's status.
LSTATUS ReadPnP(const std::string& adapterKey, std::string* text, DWORD* type = nullptr) {
  HKEY key = nullptr;
  LSTATUS rc =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, ConnectionKey(adapterKey).c_str(), 0, KEY_READ, &key);
  // Any failure leaves the caller's text and type as they were.
  if (rc != ERROR_SUCCESS) return rc;
  char buf[256] = {};
  DWORD size = sizeof buf;
  DWORD t = 0;
  // The size goes in as the buffer's capacity and comes back as the number of bytes in the value.
  rc = RegQueryValueExA(key, "PnPInstanceId", nullptr, &t, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS) {
    EXPECT_EQ(size, strlen(buf) + 1);  // the NUL is part of the value
    *text = buf;
    if (type) *type = t;
  }
  return rc;
}

// Keeps the order of enumeration, which a test relies on. A key that cannot be opened gives the
// same empty list as a key without children.
std::vector<std::string> SubKeys(const std::string& path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // Set again on each pass, since the call overwrites it with the length of the name it
    // returned.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

// The registry reads adapters from the temporary sysfs tree while a test runs. TearDown runs
// before the members are destroyed, so the root is put back while the tree still exists.
class RegistryAdapterKey : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatRegistryReset();
    PlatAdaptersSetSysfsRoot(m_sysfs.root().c_str());
  }
  void TearDown() override {
    PlatAdaptersSetSysfsRoot(nullptr);
    PlatRegistryReset();
  }
  SysfsTree m_sysfs;
  TestNetns m_ns;
};

TEST_F(RegistryAdapterKey, PnPInstanceIdNamesThePciFunctionSysfsShows) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  struct Case {
    const char* link;
    const char* expected;  // null: no value
  } cases[] = {
      {"e_pci", "PCI\\VEN_8086&DEV_15B8"},     // a network function on the bus
      {"e_virtio", "PCI\\VEN_1AF4&DEV_1000"},  // virtio device carried on a PCI function
      {"e_usb", nullptr},                      // USB adapter
      {"e_virtual", nullptr},                  // no device at all
      {"e_badid", nullptr},                    // vendor attribute not a PCI id
      {"e_nosysfs", nullptr},                  // absent from sysfs
  };
  // Attributes are written as sysfs shows them, with a prefix and a newline. The value drops both
  // and uses upper case: "0x15b8\n" becomes 15B8. The e_badid row lacks the 0x and so gives no
  // value.
  m_sysfs.AddPci("e_pci", "0000:00:19.0", "0x8086\n", "0x15b8\n");
  m_sysfs.AddVirtioOnPci("e_virtio", "0000:00:03.0", "0x1af4\n", "0x1000\n");
  m_sysfs.AddUsb("e_usb");
  m_sysfs.AddVirtual("e_virtual");
  m_sysfs.AddPci("e_badid", "0000:00:1f.6", "8086\n", "0x15b8\n");
  // Every row gets an interface, including e_nosysfs, which was never added to the tree.
  for (const auto& c : cases) ASSERT_TRUE(m_ns.AddLink(c.link, true)) << m_ns.error();
  // The links exist only in the test namespace, so the lookups have to run inside it.
  m_ns.Within([&] {
    for (const auto& c : cases) {
      std::string text;
      DWORD type = 0;
      LSTATUS rc = ReadPnP(std::string("{") + c.link + "}", &text, &type);
      if (c.expected) {
        EXPECT_EQ(rc, ERROR_SUCCESS) << c.link;
        EXPECT_EQ(type, REG_SZ) << c.link;
        EXPECT_EQ(text, c.expected) << c.link;
      } else {
        EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << c.link;  // the key opens, the value is absent
      }
    }
  });
}

TEST_F(RegistryAdapterKey, AdapterNamesMatchWholeWithTheirCase) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  // Loopback is brought up so that its missing key below cannot be put down to the link being
  // down.
  ASSERT_TRUE(m_ns.Ip("link set lo up")) << m_ns.error();
  // One name is a prefix of the other, and only d10 has a PCI device, so a prefix match would show
  // up as the wrong result for one of them.
  ASSERT_TRUE(m_ns.AddLink("d1", true)) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", false)) << m_ns.error();
  m_sysfs.AddVirtual("d1");
  m_sysfs.AddPci("d10", "0000:00:19.0", "0x8086\n", "0x10d3\n");
  m_ns.Within([&] {
    std::string text;
    EXPECT_EQ(ReadPnP("{d10}", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "PCI\\VEN_8086&DEV_10D3");
    EXPECT_EQ(ReadPnP("{d1}", &text), ERROR_FILE_NOT_FOUND);
    HKEY key = nullptr;
    // Near misses: a shorter and a longer name, another case, braces missing on both sides or on
    // one, and the loopback interface.
    for (const char* other : {"{d}", "{d100}", "{D1}", "d1", "{d1", "d1}", "{lo}"}) {
      EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ConnectionKey(other).c_str(), 0, KEY_READ, &key),
                ERROR_FILE_NOT_FOUND)
          << other;
      EXPECT_EQ(key, nullptr);
    }
    // Windows' own parts of the path keep the registry's indifference to case.
    std::string lower =
        "system\\currentcontrolset\\control\\network\\{4d36e972-e325-11ce-bfc1-08002be10318}"
        "\\{d1}\\connection";
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, lower.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);

    // Every non-loopback adapter, up or not, has its key, listed in the
    // registry's sorted order ('0' before '}').
    EXPECT_EQ(SubKeys(kClass), (std::vector<std::string>{"{d10}", "{d1}"}));
    EXPECT_EQ(SubKeys(kClass + "\\{d1}"), (std::vector<std::string>{"Connection"}));
    // Connection has no children, and the paths below show that nothing else opens beneath an
    // adapter's key either.
    EXPECT_TRUE(SubKeys(ConnectionKey("{d1}")).empty());
    for (const char* deeper : {"\\{d1}\\Connection\\Sub", "\\{d1}\\Other"}) {
      EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kClass + deeper).c_str(), 0, KEY_READ, &key),
                ERROR_FILE_NOT_FOUND)
          << deeper;
    }

    // Relative opens walk down from a handle on the class key.
    HKEY classKey = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClass.c_str(), 0, KEY_READ, &classKey),
              ERROR_SUCCESS);
    // The path is taken from the class handle, so adapter keys must resolve from there as they do
    // from the root key.
    ASSERT_EQ(RegOpenKeyExA(classKey, "{d10}\\Connection", 0, KEY_READ, &key), ERROR_SUCCESS);
    char name[64];
    DWORD chars = sizeof name;
    DWORD type = 0;
    char data[64];
    DWORD bytes = sizeof data;
    ASSERT_EQ(
        RegEnumValueA(key, 0, name, &chars, nullptr, &type, reinterpret_cast<LPBYTE>(data), &bytes),
        ERROR_SUCCESS);
    EXPECT_STREQ(name, "PnPInstanceId");
    // Index 1 is already past the end, so the id is the key's only value.
    EXPECT_EQ(RegEnumValueA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
    RegCloseKey(classKey);
  });
}

TEST_F(RegistryAdapterKey, IsReadOnlyAndNeverWrittenToTheFile) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true)) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", "0x8086\n", "0x15b8\n");
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/zul_regadapter_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/registry.txt";
  ASSERT_EQ(PlatRegistrySetFile(file.c_str()), ERROR_SUCCESS);
  m_ns.Within([&] {
    const std::string path = ConnectionKey("{d1}");
    HKEY key = nullptr;
    // Each mask contains at least one write right. The last shows that a single one added to
    // KEY_READ is enough for a refusal.
    for (REGSAM sam : {KEY_ALL_ACCESS, KEY_WRITE, KEY_SET_VALUE, KEY_READ | KEY_CREATE_SUB_KEY}) {
      EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &key), ERROR_ACCESS_DENIED)
          << sam;
      EXPECT_EQ(key, nullptr);
    }
    // The legacy open asks for what it may have.
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS);
    RegCloseKey(key);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    const BYTE text[] = "USB\\VID_0000";
    HKEY sub = nullptr;
    // A handle opened for reading does not help either: changing the value, adding one, deleting,
    // and creating a subkey are each refused.
    EXPECT_EQ(RegSetValueExA(key, "PnPInstanceId", 0, REG_SZ, text, sizeof text),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, text, sizeof text), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(key, "PnPInstanceId"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(key, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExA(key, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    // There is no interface d2, and creating its key is still refused, so adapters cannot be made
    // up through the registry.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kClass + "\\{d2}").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueA(HKEY_LOCAL_MACHINE, (kClass + "\\{d1}").c_str(), REG_SZ, "x", 1),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kClass.c_str()), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    std::string id;
    // After all the refused writes and deletes, the value still reads as the sysfs tree gives it.
    EXPECT_EQ(ReadPnP("{d1}", &id), ERROR_SUCCESS);
    EXPECT_EQ(id, "PCI\\VEN_8086&DEV_15B8");

    // The keys above the class key are the tree's own.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Network", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    // A marker that must reach the file, placed just above the class key.
    EXPECT_EQ(RegSetValueExA(sub, "Probe", 0, REG_SZ, text, sizeof text), ERROR_SUCCESS);
    RegCloseKey(sub);
  });
  std::ifstream in(file);
  std::stringstream saved;
  saved << in.rdbuf();
  // Without this check the next one would also pass on a file that was never written.
  EXPECT_NE(saved.str().find("Probe"), std::string::npos);
  EXPECT_EQ(saved.str().find("4D36E972"), std::string::npos);
  PlatRegistryReset();
  std::string cmd = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(RegistryAdapterKey, RefusedSysfsReadFailsTheOpenWithAccessDenied) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true)) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d10", true)) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", "0x8086\n", "0x15b8\n");
  m_sysfs.AddPci("d10", "0000:00:03.0", "0x8086\n", "0x100e\n");
  // Refuses by PCI address, the one given to d1. The other adapter stays readable as a control.
  m_sysfs.Refuse("0000:00:19.0");
  m_ns.Within(
      [&] {
        std::string id;
        // The refusal comes through as its own error, distinct from the "file not found" that an
        // adapter without a PCI id gives.
        EXPECT_EQ(ReadPnP("{d1}", &id), ERROR_ACCESS_DENIED);
        // One unreadable device must not spoil the lookup of another.
        EXPECT_EQ(ReadPnP("{d10}", &id), ERROR_SUCCESS);
        EXPECT_EQ(id, "PCI\\VEN_8086&DEV_100E");
      },
      true);
  // Root reads through the same permissions: it was the refusal.
  m_ns.Within([&] {
    std::string id;
    EXPECT_EQ(ReadPnP("{d1}", &id), ERROR_SUCCESS);
    EXPECT_EQ(id, "PCI\\VEN_8086&DEV_15B8");
  });
}

TEST_F(RegistryAdapterKey, HandleOfAnAdapterThatWentAwayReadsAsDeleted) {
  ASSERT_TRUE(m_ns.ok()) << m_ns.error();
  ASSERT_TRUE(m_ns.AddLink("d1", true)) << m_ns.error();
  m_sysfs.AddPci("d1", "0000:00:19.0", "0x8086\n", "0x15b8\n");
  // Declared outside both bodies, because the handle is opened in the first and used in the
  // second, with the link deleted in between.
  HKEY key = nullptr;
  m_ns.Within([&] {
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ConnectionKey("{d1}").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
  });
  ASSERT_TRUE(m_ns.Ip("link del d1")) << m_ns.error();
  m_ns.Within([&] {
    DWORD size = 0;
    // The open handle notices that its adapter is gone. "Key deleted" sets this apart from an
    // adapter that is present but has no id.
    EXPECT_EQ(RegQueryValueExA(key, "PnPInstanceId", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    // The handle still belongs to the caller and must close normally, even though its key no
    // longer exists.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  });
}

}  // namespace
