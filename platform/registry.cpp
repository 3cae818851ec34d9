/*
 * Serves the Windows registry calls from an in-memory tree of keys and values under two roots,
 * with an optional text file behind it. A handle stands for a root and a path, and each call walks
 * that path again under one lock. Calls that alter the tree go through Change, which rewrites the
 * whole file after a successful edit and restores the earlier tree if the write fails. Paths at or
 * below the network adapter class key bypass the tree: they are built from the system at each
 * look-up and refuse writes. PlatRegistrySetFile swaps in the content of a file, and
 * PlatRegistryReset goes back to empty roots with no file.
 */
#include "platform/registry.h"

#include <net/if.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_adapters.h"

namespace {

// Length limit per path segment, without the terminator: SplitPath takes 255 characters and
// refuses 256.
constexpr size_t kMaxKeyName = 255;
// Checked both when a value is set and when a file is parsed, so a name accepted by one is
// accepted by the other.
constexpr size_t kMaxValueName = 16383;
constexpr char kFileHeader[] = "zul-registry 1";
// The order matches the indexes given by RootIndex. Parse compares these texts exactly, with
// regard to case.
constexpr const char* kRootNames[2] = {"HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE"};

// The default value of a key is the one with an empty name. The bytes are kept as given, with any
// terminator counted as data.
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Subkeys are held by pointer, so a Key* stays good while siblings are inserted or removed around
// it. It dies with its own key or when a root is replaced.
struct Key {
  std::string name;
  std::vector<std::unique_ptr<Key>> subkeys;  // sorted without regard to case
  std::vector<Value> values;                  // in creation order

  // Copies the whole subtree; Change relies on the copy sharing nothing with the live tree it may
  // have to replace.
  std::unique_ptr<Key> Clone() const {
    auto copy = std::make_unique<Key>();
    copy->name = name;
    copy->values = values;
    for (const auto& sub : subkeys) copy->subkeys.push_back(sub->Clone());
    return copy;
  }
};

// An open handle names its key by path, so a key deleted under it simply
// stops being found.
struct OpenKey {
  int root;
  std::vector<std::string> path;
};

// The lock guards every other field. It is not recursive, so code that holds it must not call
// Change or a public Reg function that locks.
struct Registry {
  std::mutex lock;
  std::unique_ptr<Key> roots[2];
  std::string file;  // empty: memory only
  std::map<uintptr_t, OpenKey> handles;
  // Grows by 4 per handle (0x1000, 0x1004, 0x1008) and is not turned back on close or reset, so a
  // closed handle does not come to name another key.
  uintptr_t nextHandle = 0x1000;
  std::unique_ptr<Key> adapterKey;  // the last adapter key made, valid under the lock

  Registry() {
    for (int i = 0; i < 2; ++i) {
      roots[i] = std::make_unique<Key>();
      roots[i]->name = kRootNames[i];
    }
  }
};

Registry& Reg() {
  static Registry* reg = new Registry();  // outlives every static destructor
  return *reg;
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Gives the index into Registry::roots and kRootNames, or -1 for a key that must be looked up in
// the handle map.
int RootIndex(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return 0;
  if (key == HKEY_LOCAL_MACHINE) return 1;
  return -1;
}

// Splits "a\b\c"; empty segments and over-long names are refused.
bool SplitPath(const char* text, std::vector<std::string>* out) {
  out->clear();
  if (text == nullptr || *text == '\0') return true;
  const char* p = text;
  while (true) {
    const char* end = strchr(p, '\\');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 0 || len > kMaxKeyName) return false;
    out->emplace_back(p, len);
    if (end == nullptr) return true;
    p = end + 1;
  }
}

Key* FindChild(Key* key, const std::string& name) {
  for (auto& sub : key->subkeys) {
    if (SameName(sub->name, name.c_str())) return sub.get();
  }
  return nullptr;
}

// Does not look for an existing child of that name, so callers working on the tree try FindChild
// first. The returned pointer is owned by the parent.
Key* AddChild(Key* key, const std::string& name) {
  auto child = std::make_unique<Key>();
  child->name = name;
  Key* raw = child.get();
  // A linear scan finds the first name not below the new one; inserting there keeps the order that
  // enumeration by index shows.
  auto it = key->subkeys.begin();
  while (it != key->subkeys.end() && strcasecmp((*it)->name.c_str(), name.c_str()) < 0) ++it;
  key->subkeys.insert(it, std::move(child));
  return raw;
}

// Sees only the stored tree. Adapter paths have to go through FindKey; an empty path gives the
// root.
Key* Walk(Registry& reg, int root, const std::vector<std::string>& path) {
  Key* key = reg.roots[root].get();
  for (const auto& name : path) {
    key = FindChild(key, name);
    if (key == nullptr) return nullptr;
  }
  return key;
}

// ---- Adapter keys ------------------------------------------------------------------
constexpr const char* kAdapterClassPath[] = {"SYSTEM", "CurrentControlSet", "Control", "Network",
                                             "{4D36E972-E325-11CE-BFC1-08002BE10318}"};
constexpr size_t kAdapterClassDepth = sizeof kAdapterClassPath / sizeof kAdapterClassPath[0];
// KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE, WRITE_DAC, WRITE_OWNER.
constexpr REGSAM kWriteAccess =
    0x0002u | 0x0004u | 0x0020u | 0x00010000u | 0x00040000u | 0x00080000u;

// Depth of a path below the adapter class key (0: the class key), -1 outside.
int AdapterDepth(int root, const std::vector<std::string>& path) {
  if (root != 1 || path.size() < kAdapterClassDepth) return -1;
  for (size_t i = 0; i < kAdapterClassDepth; ++i) {
    if (!SameName(path[i], kAdapterClassPath[i])) return -1;
  }
  return static_cast<int>(path.size() - kAdapterClassDepth);
}

std::string AdapterKeyName(const plat::NetAdapter& a) { return "{" + a.name + "}"; }

// Makes the adapter key at path from the system.
LSTATUS MakeAdapterKey(const std::vector<std::string>& path, std::unique_ptr<Key>* out) {
  size_t depth = path.size() - kAdapterClassDepth;
  if (depth > 2) return ERROR_FILE_NOT_FOUND;
  std::vector<plat::NetAdapter> adapters;
  LSTATUS rc = plat::ReadNetAdapters(&adapters);
  if (rc != ERROR_SUCCESS) return rc;
  auto key = std::make_unique<Key>();
  key->name = kAdapterClassPath[kAdapterClassDepth - 1];
  // Points into the local vector, so it is good only until this function returns.
  const plat::NetAdapter* adapter = nullptr;
  for (const auto& a : adapters) {
    // Loopback interfaces are neither listed nor found by name.
    if (a.flags & IFF_LOOPBACK) continue;
    if (depth == 0) AddChild(key.get(), AdapterKeyName(a));
    // Interface names keep their case: "{eth1}" is not "{ETH1}".
    if (depth > 0 && AdapterKeyName(a) == path[kAdapterClassDepth]) adapter = &a;
  }
  if (depth > 0) {
    if (adapter == nullptr) return ERROR_FILE_NOT_FOUND;
    key->name = AdapterKeyName(*adapter);
    if (depth == 1) AddChild(key.get(), "Connection");
  }
  if (depth == 2) {
    if (!SameName(path[kAdapterClassDepth + 1], "Connection")) return ERROR_FILE_NOT_FOUND;
    key->name = "Connection";
    std::string id;
    rc = plat::ReadPnPInstanceId(adapter->name, &id);
    if (rc != ERROR_SUCCESS) return rc;
    // An adapter without an id still has its Connection key, only with no value in it.
    if (!id.empty()) {
      // The terminator is stored too, as REG_SZ data carries it: an id of 3 characters gives 4
      // bytes.
      const BYTE* text = reinterpret_cast<const BYTE*>(id.c_str());
      key->values.push_back(
          Value{"PnPInstanceId", REG_SZ, std::vector<BYTE>(text, text + id.size() + 1)});
    }
  }
  *out = std::move(key);
  return ERROR_SUCCESS;
}

// The key at root + path: the tree's own, or an adapter key made for this
// look-up (kept in reg.adapterKey until the next one).
LSTATUS FindKey(Registry& reg, int root, const std::vector<std::string>& path, Key** found) {
  *found = nullptr;
  if (AdapterDepth(root, path) < 0) {
    *found = Walk(reg, root, path);
    return *found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  LSTATUS rc = MakeAdapterKey(path, &reg.adapterKey);
  if (rc == ERROR_SUCCESS) *found = reg.adapterKey.get();
  return rc;
}

bool IsAdapterKey(const OpenKey& where) { return AdapterDepth(where.root, where.path) >= 0; }

// Resolves a handle to its root and path; ERROR_INVALID_HANDLE for others.
LSTATUS Resolve(Registry& reg, HKEY key, OpenKey* out) {
  int root = RootIndex(key);
  if (root >= 0) {
    out->root = root;
    out->path.clear();
    return ERROR_SUCCESS;
  }
  auto it = reg.handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == reg.handles.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

// Resolves key + subKey to an existing key; ERROR_FILE_NOT_FOUND when absent.
LSTATUS Locate(Registry& reg, HKEY key, const char* subKey, OpenKey* where, Key** found) {
  LSTATUS rc = Resolve(reg, key, where);
  if (rc != ERROR_SUCCESS) return rc;
  Key* base = nullptr;
  // The base is looked up even when a subkey follows, so a handle to a deleted key is reported as
  // such. If both paths are adapter keys, the second look-up frees this base, which is no longer
  // used by then.
  rc = FindKey(reg, where->root, where->path, &base);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
  std::vector<std::string> rest;
  if (!SplitPath(subKey, &rest)) return ERROR_FILE_NOT_FOUND;
  if (rest.empty()) {
    *found = base;
    return ERROR_SUCCESS;
  }
  for (auto& name : rest) where->path.push_back(std::move(name));
  return FindKey(reg, where->root, where->path, found);
}

HKEY NewHandle(Registry& reg, const OpenKey& where) {
  uintptr_t id = reg.nextHandle;
  reg.nextHandle += 4;
  reg.handles[id] = where;
  return reinterpret_cast<HKEY>(id);
}

// A null name means the default value. The pointer goes stale once values are added to or removed
// from the key.
Value* FindValue(Key* key, const char* name) {
  const char* n = name ? name : "";
  for (auto& v : key->values) {
    if (SameName(v.name, n)) return &v;
  }
  return nullptr;
}

// ---- File form -------------------------------------------------------------------
// One line per key ('key "<root>\<path>"') followed by its values
// ('value "<name>" <type> "<bytes>"'); texts escape '"', '\' and every byte
// outside printable ASCII as \xHH.
void Escape(std::string* out, const BYTE* data, size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  for (size_t i = 0; i < len; ++i) {
    BYTE c = data[i];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out->push_back(static_cast<char>(c));
    } else {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
  out->push_back('"');
}

void EscapeText(std::string* out, const std::string& text) {
  Escape(out, reinterpret_cast<const BYTE*>(text.data()), text.size());
}

// Writes a key before its subkeys, depth first, each with its full path. The separators are
// escaped as well, so the key A under the local machine root appears as "HKEY_LOCAL_MACHINE\\A".
void SerializeKey(std::string* out, const Key& key, const std::string& path) {
  out->append("key ");
  EscapeText(out, path);
  out->push_back('\n');
  for (const auto& v : key.values) {
    out->append("value ");
    EscapeText(out, v.name);
    out->append(" " + std::to_string(v.type) + " ");
    Escape(out, v.data.data(), v.data.size());
    out->push_back('\n');
  }
  for (const auto& sub : key.subkeys) SerializeKey(out, *sub, path + "\\" + sub->name);
}

std::string Serialize(Registry& reg) {
  std::string out = std::string(kFileHeader) + "\n";
  for (int i = 0; i < 2; ++i) SerializeKey(&out, *reg.roots[i], reg.roots[i]->name);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted text at *p; advances past it.
bool ParseQuoted(const char*& p, const char* end, std::string* out) {
  out->clear();
  if (p >= end || *p != '"') return false;
  ++p;
  while (p < end && *p != '"') {
    if (*p == '\\') {
      if (end - p < 2) return false;
      if (p[1] == '"' || p[1] == '\\') {
        out->push_back(p[1]);
        p += 2;
      } else if (p[1] == 'x' && end - p >= 4 && HexDigit(p[2]) >= 0 && HexDigit(p[3]) >= 0) {
        out->push_back(static_cast<char>(HexDigit(p[2]) * 16 + HexDigit(p[3])));
        p += 4;
      } else {
        return false;
      }
    } else {
      if (static_cast<unsigned char>(*p) < 0x20) return false;
      out->push_back(*p++);
    }
  }
  if (p >= end) return false;
  ++p;
  return true;
}

// Strict reader for Serialize's text: an unknown line, a blank line or a missing header fails the
// whole parse, and so does an empty text. The roots are filled as it goes and may be incomplete on
// failure, so the caller passes scratch roots rather than the live ones.
bool Parse(const std::string& text, std::unique_ptr<Key> roots[2]) {
  for (int i = 0; i < 2; ++i) {
    roots[i] = std::make_unique<Key>();
    roots[i]->name = kRootNames[i];
  }
  size_t pos = 0;
  bool header = false;
  // The key that following value lines belong to; a value line before the first key line is
  // refused.
  Key* current = nullptr;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;  // every line ends with a newline
    const char* p = text.data() + pos;
    const char* end = text.data() + nl;
    pos = nl + 1;
    if (!header) {
      if (std::string(p, end) != kFileHeader) return false;
      header = true;
      continue;
    }
    std::string a;
    if (end - p > 4 && strncmp(p, "key ", 4) == 0) {
      p += 4;
      if (!ParseQuoted(p, end, &a) || p != end) return false;
      // Works on the unescaped text. In "HKEY_LOCAL_MACHINE\A\B" the cut is at 18, leaving "A\B"
      // for SplitPath; with no separator, the whole text is the root name.
      size_t cut = a.find('\\');
      std::string rootName = a.substr(0, cut);
      int root = -1;
      for (int i = 0; i < 2; ++i) {
        if (rootName == kRootNames[i]) root = i;
      }
      if (root < 0) return false;
      std::vector<std::string> path;
      if (cut != std::string::npos && !SplitPath(a.c_str() + cut + 1, &path)) return false;
      current = roots[root].get();
      // Missing parents are created on the way, and a key named twice is continued rather than
      // duplicated.
      for (const auto& name : path) {
        Key* next = FindChild(current, name);
        current = next ? next : AddChild(current, name);
      }
    } else if (end - p > 6 && strncmp(p, "value ", 6) == 0) {
      if (current == nullptr) return false;
      p += 6;
      Value v;
      if (!ParseQuoted(p, end, &v.name) || p >= end || *p != ' ') return false;
      ++p;
      char* after = nullptr;
      // strtoul reports overflow only through errno, so it is cleared first. The range test
      // matters where unsigned long is wider than a DWORD.
      errno = 0;
      unsigned long type = strtoul(p, &after, 10);
      if (after == p || errno != 0 || type > 0xFFFFFFFFul || after >= end || *after != ' ')
        return false;
      v.type = static_cast<DWORD>(type);
      p = after + 1;
      if (!ParseQuoted(p, end, &a) || p != end) return false;
      // Names that differ only in case count as duplicates here, as FindValue could never reach
      // the second one.
      if (v.name.size() > kMaxValueName || FindValue(current, v.name.c_str())) return false;
      v.data.assign(a.begin(), a.end());
      current->values.push_back(std::move(v));
    } else {
      return false;
    }
  }
  return header;
}

// missing is set only when the file does not exist, which lets the caller start empty in that case
// and still refuse a file it cannot open or read.
bool ReadFile(const std::string& path, std::string* out, bool* missing) {
  *missing = false;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *missing = (errno == ENOENT);
    return false;
  }
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // The error flag has to be read before fclose, and it tells a failed read from the end of the
  // file.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The text goes to a temporary file beside the target, which is then renamed over it. A failure at
// any step thus leaves the old file's content in place and removes the temporary one.
bool WriteFileWhole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp writes the chosen name into its argument, so it gets a writable, terminated copy. The
  // copy also names the file for rename and unlink.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from what was done; an
    // interrupted call is simply tried again.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size();
  // close can report a late write error, so it counts before the rename is allowed.
  if (close(fd) != 0) ok = false;
  if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(name.data());
  return ok;
}

// Runs one change under the lock: the change works on the live tree; when the
// file cannot be rewritten the tree goes back to what it was.
template <typename Fn>
LSTATUS Change(Fn&& fn) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  std::unique_ptr<Key> saved[2];
  // The copy is needed only for undoing a failed write, so a memory-only registry skips its cost.
  if (!reg.file.empty()) {
    for (int i = 0; i < 2; ++i) saved[i] = reg.roots[i]->Clone();
  }
  bool changed = false;
  LSTATUS rc = fn(reg, &changed);
  if (rc == ERROR_SUCCESS && changed && !reg.file.empty()) {
    if (!WriteFileWhole(reg.file, Serialize(reg))) {
      // Frees the edited tree, so any Key* taken inside fn is dead after this. Handles survive
      // because they hold paths.
      for (int i = 0; i < 2; ++i) reg.roots[i] = std::move(saved[i]);
      return ERROR_WRITE_FAULT;
    }
  }
  return rc;
}

// A null out asks for the size alone. With a 4-byte buffer and 6 bytes of data, nothing is copied,
// *outBytes becomes 6 and the result is ERROR_MORE_DATA.
LSTATUS CopyOut(const std::vector<BYTE>& data, LPBYTE out, LPDWORD outBytes) {
  DWORD size = static_cast<DWORD>(data.size());
  if (out == nullptr) {
    if (outBytes) *outBytes = size;
    return ERROR_SUCCESS;
  }
  if (outBytes == nullptr) return ERROR_INVALID_PARAMETER;
  if (*outBytes < size) {
    *outBytes = size;
    return ERROR_MORE_DATA;
  }
  if (size) memcpy(out, data.data(), size);
  *outBytes = size;
  return ERROR_SUCCESS;
}

// On entry *chars counts the terminator, on return it does not: "Software" needs 9 and gives back
// 8. Too small a buffer leaves *chars unchanged, unlike CopyOut.
LSTATUS CopyName(const std::string& name, LPSTR out, LPDWORD chars) {
  if (out == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  memcpy(out, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

// Creates every missing key along the path. An empty subKey creates nothing and gives a new handle
// to the key itself.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, LPVOID, PHKEY result,
                        LPDWORD disposition) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> rest;
  if (!SplitPath(subKey, &rest)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  OpenKey where{};
  LSTATUS rc = Change([&](Registry& reg, bool* changed) -> LSTATUS {
    LSTATUS r = Resolve(reg, key, &where);
    if (r != ERROR_SUCCESS) return r;
    OpenKey target = where;
    target.path.insert(target.path.end(), rest.begin(), rest.end());
    // Tested on the full path before any key is added, so a refused path leaves no half-made
    // parents behind.
    if (IsAdapterKey(target)) return ERROR_ACCESS_DENIED;
    Key* node = Walk(reg, where.root, where.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    for (const auto& name : rest) {
      Key* next = FindChild(node, name);
      if (next == nullptr) {
        next = AddChild(node, name);
        created = true;
      }
      node = next;
      where.path.push_back(next->name);
    }
    *changed = created;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // The handle is made only after Change has succeeded, so a failed file write leaves none behind.
  // Change has released the lock by now, hence the second one.
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  *result = NewHandle(reg, where);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return RegCreateKeyExA(key, subKey ? subKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, result, nullptr);
}

// A null or empty subKey gives a second handle to the same key. The access mask matters only for
// adapter keys and is not kept in the handle; functions that write test for adapter keys again.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM sam, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  OpenKey where{};
  Key* found = nullptr;
  LSTATUS rc = Locate(reg, key, subKey, &where, &found);
  if (rc != ERROR_SUCCESS) return rc;
  if (IsAdapterKey(where) && (sam & kWriteAccess)) return ERROR_ACCESS_DENIED;
  *result = NewHandle(reg, where);
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  // MAXIMUM_ALLOWED has none of the kWriteAccess bits, so adapter keys can be opened this way too.
  return RegOpenKeyExA(key, subKey, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS RegCloseKey(HKEY key) {
  // Root keys are not in the handle map; closing one succeeds and changes nothing.
  if (RootIndex(key) >= 0) return ERROR_SUCCESS;
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  // A second close of the same handle finds nothing to erase and reports it as invalid.
  return reg.handles.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataBytes) {
  if (data == nullptr && dataBytes > 0) return ERROR_NOACCESS;
  if (valueName && strlen(valueName) > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return Change([&](Registry& reg, bool* changed) -> LSTATUS {
    OpenKey where{};
    Key* node = nullptr;
    LSTATUS r = Locate(reg, key, nullptr, &where, &node);
    if (r != ERROR_SUCCESS) return r == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : r;
    if (IsAdapterKey(where)) return ERROR_ACCESS_DENIED;
    // An existing value is overwritten in place, keeping its position and the spelling of its
    // name; a new one goes last.
    Value* v = FindValue(node, valueName);
    if (v == nullptr) {
      node->values.push_back(Value{valueName ? valueName : "", type, {}});
      v = &node->values.back();
    }
    v->type = type;
    v->data.assign(data, data + dataBytes);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// Sets the default value, creating subKey if needed. The passed length is ignored: it is taken
// from the text with its terminator, so "abc" is stored as 4 bytes.
LSTATUS RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD) {
  if (type != REG_SZ || data == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY target = key;
  bool opened = false;
  if (subKey && *subKey) {
    LSTATUS rc = RegCreateKeyA(key, subKey, &target);
    if (rc != ERROR_SUCCESS) return rc;
    opened = true;
  }
  LSTATUS rc = RegSetValueExA(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                              static_cast<DWORD>(strlen(data) + 1));
  if (opened) RegCloseKey(target);
  return rc;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD dataBytes) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  OpenKey where{};
  Key* node = nullptr;
  LSTATUS rc = Locate(reg, key, nullptr, &where, &node);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
  Value* v = FindValue(node, valueName);
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  if (type) *type = v->type;
  return CopyOut(v->data, data, dataBytes);
}

// Reads the default value of key or of its subkey. The temporary handle is closed on each path
// after it was opened.
LSTATUS RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR data, LONG* dataBytes) {
  HKEY target = key;
  bool opened = false;
  if (subKey && *subKey) {
    LSTATUS rc = RegOpenKeyA(key, subKey, &target);
    if (rc != ERROR_SUCCESS) return rc;
    opened = true;
  }
  DWORD type = 0;
  DWORD size = dataBytes ? static_cast<DWORD>(*dataBytes) : 0;
  LSTATUS rc = RegQueryValueExA(target, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(data),
                                dataBytes ? &size : nullptr);
  // A deleted key comes back as ERROR_KEY_DELETED, so this code can only mean that the value is
  // absent. The size becomes 1, for the terminator alone.
  if (rc == ERROR_FILE_NOT_FOUND) {
    // A key without a default value reads as an empty text.
    rc = ERROR_SUCCESS;
    size = 1;
    if (data) {
      if (dataBytes && *dataBytes >= 1) {
        data[0] = '\0';
      } else {
        rc = ERROR_MORE_DATA;
      }
    }
  }
  if (dataBytes && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA))
    *dataBytes = static_cast<LONG>(size);
  if (opened) RegCloseKey(target);
  return rc;
}

// The index counts in the current sorted order, with no snapshot between calls. Adding or deleting
// a subkey shifts those after it, so a caller deleting as it goes should keep asking for index 0
// or work from the end.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD, LPSTR keyClass,
                      LPDWORD classChars, struct _FILETIME*) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  OpenKey where{};
  Key* node = nullptr;
  LSTATUS rc = Locate(reg, key, nullptr, &where, &node);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
  if (index >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  rc = CopyName(node->subkeys[index]->name, name, nameChars);
  // Keys store no class, so it reads as an empty text.
  if (rc == ERROR_SUCCESS && keyClass && classChars && *classChars > 0) {
    keyClass[0] = '\0';
    *classChars = 0;
  }
  return rc;
}

LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameChars) {
  return RegEnumKeyExA(key, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
}

// Follows the order in which values were created. The name and type are filled in before the data,
// so they are already set when a small data buffer gives ERROR_MORE_DATA.
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  OpenKey where{};
  Key* node = nullptr;
  LSTATUS rc = Locate(reg, key, nullptr, &where, &node);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
  if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = node->values[index];
  rc = CopyName(v.name, valueName, valueNameChars);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = v.type;
  // With neither data nor size wanted, the call just lists names and types.
  if (data == nullptr && dataBytes == nullptr) return ERROR_SUCCESS;
  return CopyOut(v.data, data, dataBytes);
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classChars, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                         LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityDescriptor,
                         struct _FILETIME*) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  OpenKey where{};
  Key* node = nullptr;
  LSTATUS rc = Locate(reg, key, nullptr, &where, &node);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
  if (keyClass && classChars && *classChars > 0) keyClass[0] = '\0';
  if (classChars) *classChars = 0;
  DWORD maxSub = 0, maxName = 0, maxData = 0;
  // Name lengths leave out the terminator, so a buffer for the enumeration calls needs one more.
  // The template argument is spelled out because size() is not a DWORD.
  for (const auto& s : node->subkeys) maxSub = std::max<DWORD>(maxSub, s->name.size());
  for (const auto& v : node->values) {
    maxName = std::max<DWORD>(maxName, v.name.size());
    maxData = std::max<DWORD>(maxData, v.data.size());
  }
  if (subKeys) *subKeys = static_cast<DWORD>(node->subkeys.size());
  if (maxSubKeyLen) *maxSubKeyLen = maxSub;
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(node->values.size());
  if (maxValueNameLen) *maxValueNameLen = maxName;
  if (maxValueLen) *maxValueLen = maxData;
  if (securityDescriptor) *securityDescriptor = 0;
  return ERROR_SUCCESS;
}

namespace {

// Deletes key + subKey from its parent; `tree` allows subkeys below it.
LSTATUS DeleteKey(HKEY key, LPCSTR subKey, bool tree) {
  return Change([&](Registry& reg, bool* changed) -> LSTATUS {
    OpenKey where{};
    Key* node = nullptr;
    LSTATUS r = Locate(reg, key, subKey, &where, &node);
    if (r != ERROR_SUCCESS) return r;
    // This also ensures that the path has a last segment to cut off below and that node belongs to
    // the stored tree, not to reg.adapterKey.
    if (where.path.empty() || IsAdapterKey(where)) return ERROR_ACCESS_DENIED;  // a root stays
    if (!tree && !node->subkeys.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::string> parentPath(where.path.begin(), where.path.end() - 1);
    // Cannot be null: node was just found beneath it and the lock is still held.
    Key* parent = Walk(reg, where.root, parentPath);
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
      if (it->get() == node) {
        // Frees the key with everything below it. Open handles to those keys stay in the map and
        // report ERROR_KEY_DELETED until a key exists at their path again.
        parent->subkeys.erase(it);
        break;
      }
    }
    *changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

// An empty subKey is allowed and deletes the key the handle names; a null one is refused.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false);
}

// With a subKey, that key goes together with its contents. Without one, the key is emptied but
// stays, which also works on a root.
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) {
  if (subKey && *subKey) return DeleteKey(key, subKey, true);
  return Change([&](Registry& reg, bool* changed) -> LSTATUS {
    OpenKey where{};
    Key* node = nullptr;
    LSTATUS r = Locate(reg, key, nullptr, &where, &node);
    if (r != ERROR_SUCCESS) return r;
    if (IsAdapterKey(where)) return ERROR_ACCESS_DENIED;
    *changed = !node->subkeys.empty() || !node->values.empty();
    node->subkeys.clear();
    node->values.clear();
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
  return Change([&](Registry& reg, bool* changed) -> LSTATUS {
    OpenKey where{};
    Key* node = nullptr;
    LSTATUS r = Locate(reg, key, nullptr, &where, &node);
    if (r != ERROR_SUCCESS) return r == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : r;
    if (IsAdapterKey(where)) return ERROR_ACCESS_DENIED;
    const char* n = valueName ? valueName : "";
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
      if (SameName(it->name, n)) {
        node->values.erase(it);
        *changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

// A null or empty path detaches the file and keeps the current tree in memory. Otherwise the tree
// is replaced by the file's content, and open handles from then on resolve in the new one.
LSTATUS PlatRegistrySetFile(const char* path) {
  Registry& reg = Reg();
  if (path == nullptr || *path == '\0') {
    std::lock_guard<std::mutex> guard(reg.lock);
    reg.file.clear();
    return ERROR_SUCCESS;
  }
  std::string text;
  bool missing = false;
  // Reading and parsing fill these local roots without the lock. The live tree is touched only
  // once they are complete, so a bad or unreadable file changes nothing.
  std::unique_ptr<Key> roots[2];
  if (ReadFile(path, &text, &missing)) {
    if (!Parse(text, roots)) return ERROR_BADDB;
  } else if (missing) {
    for (int i = 0; i < 2; ++i) {
      roots[i] = std::make_unique<Key>();
      roots[i]->name = kRootNames[i];
    }
  } else {
    return ERROR_ACCESS_DENIED;
  }
  std::lock_guard<std::mutex> guard(reg.lock);
  for (int i = 0; i < 2; ++i) reg.roots[i] = std::move(roots[i]);
  reg.file = path;
  return ERROR_SUCCESS;
}

void PlatRegistryReset(void) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> guard(reg.lock);
  // Only detaches the file; its content on disk stays. Handles are kept too, but those to tree
  // keys no longer find them.
  reg.file.clear();
  for (int i = 0; i < 2; ++i) {
    reg.roots[i] = std::make_unique<Key>();
    reg.roots[i]->name = kRootNames[i];
  }
}
