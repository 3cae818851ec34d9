/*
 * Drives a registry emulation through its Win32-style calls and checks return codes, buffer sizes,
 * ordering and the text file that can back the tree. The fixture resets the registry and makes a
 * new temporary directory around each test, so tests share neither keys nor files. Persistence
 * tests bind a file with PlatRegistrySetFile, change keys through the ordinary calls, then reset
 * the memory and bind the same file again, so whatever they read back must have come from disk.
 * Other tests provoke refused or failing files and check that the tree in memory and the file on
 * disk stay in step.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string rather than an error, so a caller that needs
// contents has to check for that itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncation lets one path be reused for text after text. The stream is flushed and closed on
// return, so a following PlatRegistrySetFile sees the complete file.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The stored size counts the terminating NUL, so "12345" becomes a value of 6 bytes. The size
// checks in QueryBufferRulesTable depend on this.
LSTATUS SetText(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// Opens the key, reads one value and closes the key again. Every failure returns an empty string,
// so a test that must tell a failure from an empty value passes rcOut, which receives the open's
// code if that failed and the query's code otherwise.
std::string GetText(HKEY root, const char* sub, const char* name, LSTATUS* rcOut = nullptr) {
  HKEY key;
  LSTATUS rc = RegOpenKeyExA(root, sub, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    // The zero fill guarantees a terminator for std::string(buf). The text with its NUL must fit
    // in 512 bytes, or the query fails and the result is empty.
    char buf[512] = {};
    DWORD size = sizeof buf;
    rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(key);
    if (rcOut) *rcOut = rc;
    return rc == ERROR_SUCCESS ? std::string(buf) : std::string();
  }
  if (rcOut) *rcOut = rc;
  return std::string();
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatRegistryReset();
    // mkdtemp replaces the trailing X characters in place, so this has to be a writable array. The
    // finished name is copied into m_dir afterwards.
    char tmpl[] = "/tmp/zul_registry_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_file = m_dir + "/registry.txt";
  }
  void TearDown() override {
    PlatRegistryReset();
    std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string m_dir;
  std::string m_file;
};

// Key and value names are matched without regard to case, while each root keeps a tree of its own.
// The older RegQueryValueA and RegSetValueA work on the default value of the same keys.
TEST_F(Registry, CreateOpenSetQueryAndCaseInsensitiveNames) {
  HKEY key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Alpha\\Beta", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // A null name addresses the key's default value, which is kept apart from named values.
  EXPECT_EQ(SetText(key, nullptr, "default"), ERROR_SUCCESS);
  EXPECT_EQ(SetText(key, "Named", "value"), ERROR_SUCCESS);
  RegCloseKey(key);

  // The same path in another case has to reach the existing key, so the disposition changes from
  // created to opened.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "alpha\\BETA", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, "ALPHA\\beta", ""), "default");
  EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, "Alpha\\Beta", "named"), "value");
  LSTATUS rc;
  GetText(HKEY_LOCAL_MACHINE, "Alpha\\Beta", nullptr, &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "the two roots are separate";
  // Alpha came into being only as the parent of Alpha\Beta, so it opens and it is the query for
  // its default value that fails.
  GetText(HKEY_CLASSES_ROOT, "Alpha", nullptr, &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "a key without a default value";

  char buf[64];
  // Goes in as the capacity and comes out as the stored size: "default" has 7 letters, and the NUL
  // makes 8.
  LONG size = sizeof buf;
  EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "Alpha\\Beta", buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "default");
  EXPECT_EQ(size, 8);
  // Creates Gamma on the way. The length argument is 0, yet the whole text is stored, so the
  // length is taken from the string itself. Types other than REG_SZ are not accepted, as the
  // REG_DWORD call shows.
  EXPECT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "Gamma", REG_SZ, "g", 0), ERROR_SUCCESS);
  EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, "Gamma", nullptr), "g");
  EXPECT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "Gamma", REG_DWORD, "g", 0), ERROR_INVALID_PARAMETER);
}

// The value takes 6 bytes, so a capacity of 6 just fits and 5 is one short. The size written back
// is 6 in all the cases, which tells a caller with a small buffer how much to allocate.
TEST_F(Registry, QueryBufferRulesTable) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Buf", &key), ERROR_SUCCESS);
  ASSERT_EQ(SetText(key, "v", "12345", REG_EXPAND_SZ), ERROR_SUCCESS);
  struct Case {
    bool giveData;
    DWORD capacity;
    LSTATUS rc;
    DWORD sizeAfter;
  } cases[] = {
      {false, 0, ERROR_SUCCESS, 6},  // size query
      {true, 6, ERROR_SUCCESS, 6},   {true, 100, ERROR_SUCCESS, 6},
      {true, 5, ERROR_MORE_DATA, 6}, {true, 0, ERROR_MORE_DATA, 6},
  };
  for (const auto& c : cases) {
    char data[128];
    // The stored text begins with '1', so an 'x' still at the front shows that a refused query did
    // not copy even part of the value.
    memset(data, 'x', sizeof data);
    // The call overwrites size, so each case needs its own starting capacity.
    DWORD size = c.capacity;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type,
                               c.giveData ? reinterpret_cast<LPBYTE>(data) : nullptr, &size),
              c.rc);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    if (c.rc == ERROR_MORE_DATA) {
      EXPECT_EQ(data[0], 'x') << "nothing written on MORE_DATA";
    }
  }
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE)
      << "a closed handle";
}

// Subkeys come back sorted by name, whatever order they were created in, but values keep the order
// in which they were first set: "second" stays ahead of "first".
TEST_F(Registry, EnumerateKeysSortedAndValuesInOrder) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Enum", &key), ERROR_SUCCESS);
  for (const char* sub : {"zeta", "Alpha", "mid"}) {
    HKEY child;
    ASSERT_EQ(RegCreateKeyA(key, sub, &child), ERROR_SUCCESS);
    RegCloseKey(child);
  }
  SetText(key, "second", "2");
  SetText(key, "first", "1");
  std::vector<std::string> keys;
  char name[64];
  for (DWORD i = 0;; ++i) {
    // Has to be set again for each call: it goes in as the room in name and comes out as the
    // length without the NUL, so a leftover value would shrink the next buffer.
    DWORD chars = sizeof name;
    LSTATUS rc = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(chars, strlen(name));
    keys.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "mid", "zeta"}));
  // "Alpha" needs five characters and a NUL, so room for three is refused.
  DWORD small = 3;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &small, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);

  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    char data[16];
    DWORD bytes = sizeof data;
    LSTATUS rc = RegEnumValueA(key, i, name, &chars, nullptr, nullptr,
                               reinterpret_cast<LPBYTE>(data), &bytes);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    values.push_back(std::string(name) + "=" + data);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"second=2", "first=1"}));
  DWORD subKeys = 0, valueCount = 0;
  EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                             &valueCount, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(valueCount, 2u);
  RegCloseKey(key);
}

// The steps share one key and run in table order, each relying on what the one before left behind.
// Child cannot be deleted while Grand exists, and becomes deletable once Grand is gone.
TEST_F(Registry, DeleteRulesTable) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Del\\Child\\Grand", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Del", &key), ERROR_SUCCESS);
  SetText(key, "v", "x");
  struct Step {
    const char* what;
    LSTATUS (*fn)(HKEY);
    LSTATUS rc;
  } steps[] = {
      {"key with subkeys", [](HKEY k) { return RegDeleteKeyA(k, "Child"); }, ERROR_ACCESS_DENIED},
      {"leaf", [](HKEY k) { return RegDeleteKeyA(k, "Child\\Grand"); }, ERROR_SUCCESS},
      {"leaf again", [](HKEY k) { return RegDeleteKeyA(k, "Child\\Grand"); }, ERROR_FILE_NOT_FOUND},
      {"now empty", [](HKEY k) { return RegDeleteKeyA(k, "Child"); }, ERROR_SUCCESS},
      {"value", [](HKEY k) { return RegDeleteValueA(k, "V"); }, ERROR_SUCCESS},
      {"value again", [](HKEY k) { return RegDeleteValueA(k, "v"); }, ERROR_FILE_NOT_FOUND},
      {"root", [](HKEY) { return RegDeleteKeyA(HKEY_CLASSES_ROOT, ""); }, ERROR_ACCESS_DENIED},
  };
  for (const auto& s : steps) EXPECT_EQ(s.fn(key), s.rc) << s.what;

  // RegDeleteTreeA takes the subkeys along, where RegDeleteKeyA refuses a key that has them.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Tree\\A\\B", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Tree"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "Tree", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Tree"), ERROR_FILE_NOT_FOUND);

  // A handle whose key was deleted under it fails instead of acting on nothing.
  HKEY open;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Gone", &open), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Gone"), ERROR_SUCCESS);
  EXPECT_EQ(SetText(open, "v", "x"), ERROR_KEY_DELETED);
  RegCloseKey(open);
}

// A doubled, leading or trailing backslash would each produce a key with an empty name, so the
// path is refused as a whole.
TEST_F(Registry, BadPathsAreRefused) {
  HKEY key;
  for (const char* bad : {"a\\\\b", "\\lead", "trail\\"}) {
    EXPECT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, bad, &key), ERROR_INVALID_PARAMETER) << bad;
  }
  // One segment of 256 characters is one more than the 255 a key name may have.
  EXPECT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, std::string(256, 'k').c_str(), &key),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyA(reinterpret_cast<HKEY>(0x12345), "x", &key), ERROR_INVALID_HANDLE);
}

// There is no save call: each successful change reaches the bound file by itself, which is why the
// file can be read right after the keys are closed.
TEST_F(Registry, PersistenceRoundTrip) {
  ASSERT_EQ(PlatRegistrySetFile(m_file.c_str()), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", &key), ERROR_SUCCESS);
  // Quotes and backslashes have a meaning in the file's quoted strings, so they come back intact
  // only if written escaped.
  SetText(key, nullptr, "/path with \"quotes\" and \\ back");
  SetText(key, "ThreadingModel", "apartment");
  // These bytes include a zero, a newline and a quote, which would end a string or a line in the
  // text file if written raw.
  const BYTE binary[] = {0, 1, 2, 0xFF, '\n', '"'};
  RegSetValueExA(key, "bin", 0, REG_BINARY, binary, sizeof binary);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Empty\\Key", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  std::string written = ReadAll(m_file);
  ASSERT_FALSE(written.empty());

  // Empties the tree in memory but leaves the file alone, so the second bind has something to
  // load.
  PlatRegistryReset();
  LSTATUS rc;
  GetText(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", nullptr, &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "memory emptied";

  ASSERT_EQ(PlatRegistrySetFile(m_file.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", nullptr),
            "/path with \"quotes\" and \\ back");
  EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", "ThreadingModel"),
            "apartment");
  // GetText would stop at the first byte, which is 0, so the binary value is read through the raw
  // call.
  ASSERT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", &key), ERROR_SUCCESS);
  BYTE back[16];
  DWORD size = sizeof back;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "bin", nullptr, &type, back, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  // Fatal on purpose: memcmp below must not run with a size that differs from the array it
  // compares against.
  ASSERT_EQ(size, sizeof binary);
  EXPECT_EQ(memcmp(back, binary, size), 0);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Empty\\Key", &key), ERROR_SUCCESS)
      << "keys without values persist too";
  RegCloseKey(key);

  // The file holds exactly the tree: writing it back changes nothing.
  ASSERT_EQ(RegDeleteValueA(HKEY_CLASSES_ROOT, "nothing-here"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadAll(m_file), written);
}

// Binding a path where no file exists succeeds with an empty tree. The file appears with the first
// change, not with the bind.
TEST_F(Registry, MissingFileStartsEmptyAndReadsWriteNothing) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Before", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(PlatRegistrySetFile(m_file.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "Before", &key), ERROR_FILE_NOT_FOUND)
      << "the file's tree replaces the memory";
  EXPECT_NE(access(m_file.c_str(), F_OK), 0) << "opening writes nothing";
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "After", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(access(m_file.c_str(), F_OK), 0);
}

TEST_F(Registry, CorruptFilesAreRefusedAndChangeNothing) {
  ASSERT_EQ(PlatRegistrySetFile(m_file.c_str()), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Live", &key), ERROR_SUCCESS);
  SetText(key, nullptr, "kept");
  RegCloseKey(key);
  // Taken after the last change to Live, as the reference for every round of the loop below.
  std::string good = ReadAll(m_file);

  std::string other = m_dir + "/corrupt.txt";
  // Each backslash is escaped twice, once for C++ and once for the file. Four in the source are
  // two in the file and one in the key path, so the eight between A and B become two separators
  // with an empty segment between them. The entry with "x" and "X" is refused because the names
  // differ only in case and so clash.
  const char* corrupt[] = {
      "",
      "not a registry\n",
      "zul-registry 1\nkey \"HKEY_CLASSES_ROOT\\\\A\"",  // no final newline
      "zul-registry 1\nvalue \"x\" 1 \"y\"\n",           // value before any key
      "zul-registry 1\nkey \"HKEY_NOWHERE\\\\A\"\n",
      "zul-registry 1\nkey \"HKEY_CLASSES_ROOT\\\\A\\\\\\\\B\"\n",  // empty segment
      "zul-registry 1\nkey \"HKEY_CLASSES_ROOT\\\\A\"\nvalue \"x\" one \"y\"\n",
      "zul-registry 1\nkey \"HKEY_CLASSES_ROOT\\\\A\"\nvalue \"x\" 1 \"bad\\q\"\n",
      "zul-registry 1\nkey \"HKEY_CLASSES_ROOT\\\\A\"\nvalue \"x\" 1 \"unterminated\n",
      "zul-registry 1\nkey \"HKEY_CLASSES_ROOT\\\\A\"\nvalue \"x\" 1 \"a\"\nvalue \"X\" 1 \"b\"\n",
      "zul-registry 1\nkey \"HKEY_CLASSES_ROOT\\\\A\" trailing\n",
  };
  for (const char* text : corrupt) {
    SCOPED_TRACE(text);
    WriteAll(other, text);
    EXPECT_EQ(PlatRegistrySetFile(other.c_str()), ERROR_BADDB);
    EXPECT_EQ(ReadAll(other), text) << "the refused file stays untouched";
    EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, "Live", nullptr), "kept") << "the tree stays";
    // Changes still go to the file bound before.
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Live\\Sub", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Live\\Sub"), ERROR_SUCCESS);
    // Creating and deleting Live\Sub leads back to the same tree, and the same tree must give the
    // same text.
    EXPECT_EQ(ReadAll(m_file), good);
  }
}

// A change that cannot be written to the file is undone in memory too, so callers never see a key
// that would vanish on the next load. The file sits in a subdirectory so that its location can be
// removed while m_dir stays.
TEST_F(Registry, FailedRewriteRollsTheChangeBack) {
  std::string sub = m_dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string file = sub + "/registry.txt";
  ASSERT_EQ(PlatRegistrySetFile(file.c_str()), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Kept", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // The file has to go first, since rmdir only removes an empty directory.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);  // nowhere to write now
  EXPECT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Lost", &key), ERROR_WRITE_FAULT);
  EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "Lost", &key), ERROR_FILE_NOT_FOUND);
  // The opposite direction: a failed delete must put the key back.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Kept"), ERROR_WRITE_FAULT);
  EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "Kept", &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Six threads create 25 keys each, 150 in all, under a shared parent, with every create and every
// set rewriting the same file. A lost update would show as a missing key or value after the
// reload.
TEST_F(Registry, WritersOnSeveralThreadsAllPersist) {
  ASSERT_EQ(PlatRegistrySetFile(m_file.c_str()), ERROR_SUCCESS);
  constexpr int kThreads = 6;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop moves on before the thread may read it. A failing
    // ASSERT inside leaves only this thread's lambda.
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string name = "Threads\\T" + std::to_string(t) + "\\K" + std::to_string(k);
        HKEY key;
        ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, name.c_str(), &key), ERROR_SUCCESS);
        // Storing each key's own path as its value exposes data that ended up under the wrong key.
        ASSERT_EQ(SetText(key, "v", name), ERROR_SUCCESS);
        RegCloseKey(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  PlatRegistryReset();
  ASSERT_EQ(PlatRegistrySetFile(m_file.c_str()), ERROR_SUCCESS);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      std::string name = "Threads\\T" + std::to_string(t) + "\\K" + std::to_string(k);
      EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, name.c_str(), "v"), name);
    }
  }
  // No temporary file is left beside the registry.
  std::string list = m_dir + "/list.txt";
  // The shell creates list.txt before ls starts, so the listing contains it. A leftover file would
  // show up as an extra line.
  std::string cmd = "ls '" + m_dir + "' > '" + list + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(ReadAll(list), "list.txt\nregistry.txt\n");
}

}  // namespace
