/*
 * Reads the text of a control file into an array of devices, each with a name, the byte sequences
 * of its keys and a few settings, and links that array to a fixed table of device types by name.
 * LoadCtrlFile has to run before BindDeviceTypes, and each load drops the links of the one before.
 * Separately, the class keeps a host entry and several attached entries per channel:
 * CachePtzSettings and the setters fill them, and GetDeviceList copies them out. m_UnitsLock
 * guards that second part only; loading, binding and Device take no lock.
 */
#include "device/ctrl_file.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "support/trace.h"

const char kCtrlFileName[] = "CtrlFile.INI";

namespace {

// The position of a name is its section index, which the kCtrlSec constants and keys[] rely on.
// Names are in upper case because FindSection compares them with a line that Normalise has already
// upper-cased.
constexpr const char* kSectionNames[] = {
    "[DEVICE NUMBER]",
    "[DEVICE NAME]",
    "[CH1]",
    "[CH2]",
    "[CH3]",
    "[CH4]",
    "[CH5]",
    "[CH6]",
    "[CH7]",
    "[CH8]",
    "[CH9]",
    "[CH10]",
    "[CH11]",
    "[CH12]",
    "[CH13]",
    "[CH14]",
    "[CH15]",
    "[CH16]",
    "[UP_PIP]",
    "[UP_QUAD]",
    "[4CUT]",
    "[9CUT]",
    "[16CUT]",
    "[PIP]",
    "[POP]",
    "[39574]",
    "[AUTO]",
    "[ESC]",
    "[VCR]",
    "[LIVE]",
    "[QUAD]",
    "[FREEZE]",
    "[ZOOM_IN]",
    "[ZOOM_OUT]",
    "[FOCUS_IN]",
    "[FOCUS_OUT]",
    "[PLUS]",
    "[MINUS]",
    "[REMOTE_RECORD]",
    "[REBOOT]",
    "[ESCAPE]",
    "[SEC_ENTER]",
    "[STOP_RECORD]",
    "[RECORDING]",
    "[ZOOM]",
    "[SELECT]",
    "[LOCK]",
    "[SEARCH]",
    "[ENTER]",
    "[STOP]",
    "[RECORD]",
    "[REW]",
    "[FAST]",
    "[PAUSE]",
    "[SLOW]",
    "[PLAY]",
    "[JOYSTICK_LEFT]",
    "[JOYSTICK_UP]",
    "[JOYSTICK_MENU]",
    "[JOYSTICK_DOWN]",
    "[JOYSTICK_RIGHT]",
    "[TURBO]",
    "[PTZ]",
    "[ALARM]",
    "[ZOOM_IN_MAX]",
    "[ZOOM_OUT_MAX]",
    "[DIGITAL_ZOOM]",
    "[SET]",
    "[SEQUENCE]",
    "[JOYSTICK_LT]",
    "[JOYSTICK_RT]",
    "[JOYSTICK_LB]",
    "[JOYSTICK_RB]",
    "[4CUT_LT]",
    "[4CUT_RT]",
    "[4CUT_LB]",
    "[4CUT_RB]",
    "[4CUT_FLT]",
    "[4CUT_FRT]",
    "[4CUT_FLB]",
    "[4CUT_FRB]",
    "[QUAD_SEQUENCE]",
    "[PARAMETER]",
    "[POWER]",
    "[EOF]",
    "[DISPLAY]",
};

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(sizeof kSectionNames / sizeof kSectionNames[0] == kCtrlSectionCount, "86 sections");
// The build fails when a name is added or removed so that the fixed indexes move. Between [CH1]
// and [QUAD_SEQUENCE] only the ends are checked: two swapped names in there would compile and
// exchange the bytes of two keys.
static_assert(SameText(kSectionNames[kCtrlSecFirstKey], "[CH1]") &&
                  SameText(kSectionNames[kCtrlSecFirstKey + kCtrlKeySections - 1],
                           "[QUAD_SEQUENCE]") &&
                  SameText(kSectionNames[kCtrlSecParameter], "[PARAMETER]") &&
                  SameText(kSectionNames[kCtrlSecPower], "[POWER]") &&
                  SameText(kSectionNames[kCtrlSecEof], "[EOF]") &&
                  SameText(kSectionNames[kCtrlSecDisplay], "[DISPLAY]"),
              "section indexes");

// Names are compared with the device names of the control file without regard to case. "PTZ"
// stands in rows 8 and 26, so both rows link to the same device.
const char* const kTypeRowNames[kCtrlTypeRows] = {
    "CAMERA",
    "1CH DVR",
    "4CH DVR (FULL)",
    "4CH DVR (BASIC)",
    "4CH DMR",
    "9CH DMR",
    "16CH DMR",
    "4CH DQR",
    "PTZ",
    "4CH MEPG2 DVR",
    "4CH NETWORK DVR",
    "PTZ SLAVE",
    "4CH NETWORK DVR (BASIC)",
    "9CH NETWORK DMR",
    "16CH NETWORK DMR",
    "4CH NETWORK MEPG2 DVR",
    "610W",
    "PTZ SLAVE BASIC",
    "PTZ PELCO",
    "TWL 263 DVR",
    "8CH NETWORK DMR",
    "4CH NETWORK DMR",
    "TWL 261 DVR",
    "TWL 259 DVR",
    "16CH NETWORK DVR",
    "PTZ PELCO D",
    "PTZ",
    "436 DVR",
};

// Goes by position, not by name: of the two PTZ rows, 8 gives 1 and 26 gives 0. Moving a row in
// the name table therefore changes its kind.
BYTE TypeRowKind(DWORD row) {
  if (row == 0) return 3;
  if ((row >= 1 && row <= 9) || row == 15 || row == 16) return 1;
  return 0;
}

// Key-table normalisation: only the blank and the printable characters
// 33..126 are kept, letters upper-cased.
void Normalise(const char* p, const char* end, std::string* out) {
  out->clear();
  for (; p < end; ++p) {
    // Unsigned, so bytes above 126 are seen as such and dropped. The tab and the carriage return
    // go too, which makes files with CR LF line ends read like the others.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c != ' ' && (c < 33 || c > 126)) continue;
    out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
  }
}

// A non-hex character (or none) counts 0.
BYTE HexValue(const std::string& s, size_t at) {
  if (at >= s.size()) return 0;
  const char c = s[at];
  if (c >= '0' && c <= '9') return static_cast<BYTE>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<BYTE>(c - 'A' + 10);
  return 0;  // the text is upper-cased already
}

// Digits are counted from the left: "05" gives 5, but a single "5" at the end of the text gives
// 0x50, since the absent second digit counts 0.
BYTE HexPair(const std::string& s, size_t at) {
  return static_cast<BYTE>(HexValue(s, at) * 16 + HexValue(s, at + 1));
}

// A decimal number filling the text between its blanks, at most max.
bool WholeDecimal(const std::string& s, INT max, INT* value) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  if (b == e) return false;
  INT v = 0;
  for (size_t i = b; i < e; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Tested after each digit, so a long number stops early and v cannot overflow while max is
    // well below INT_MAX / 10. " 12 " gives 12; "1 2" fails at the inner blank.
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// The whole line has to equal the name: a blank after the bracket, which Normalise keeps, makes
// the section unknown.
INT FindSection(const std::string& line) {
  for (DWORD i = 0; i < kCtrlSectionCount; ++i) {
    if (line == kSectionNames[i]) return static_cast<INT>(i);
  }
  return -1;
}

// A key line: tokens separated by blanks or tabs, each normalised on its own
// ("0x05\t0xFF" is two tokens). The first gives the byte count; 0x%c is a
// placeholder storing the hex value of c. Tokens beyond the count are
// ignored, missing ones leave 0.
void ReadKeyLine(const char* p, const char* end, CtrlDeviceRec* device, CtrlKeyEntry* key) {
  // For "0x03 0xA5 0x%2 0x10" the count is 3, the bytes become A5, 02, 10 and the mask is 2, its
  // bit 1 marking the placeholder. A second line in the same section replaces the first.
  std::string token;
  auto next = [&]() {
    for (;;) {
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      if (p >= end) return false;
      const char* b = p;
      while (p < end && *p != ' ' && *p != '\t') ++p;
      Normalise(b, p, &token);
      if (!token.empty()) return true;
    }
  };
  if (!next()) return;
  // Position 2 skips the "0x" without checking it.
  const BYTE count = HexPair(token, 2);
  key->pDevice = device;
  key->dwMask = 0;
  key->bCount = 0;
  // The entry is emptied before the new array is asked for, so bCount is above 0 only while
  // pbBytes holds that many bytes, even when memory runs out.
  key->pbBytes.reset();
  if (count == 0) return;
  key->pbBytes.reset(new (std::nothrow) BYTE[count]());
  if (!key->pbBytes) return;
  key->bCount = count;
  for (DWORD i = 0; i < count && next(); ++i) {
    if (token.size() > 2 && token[2] == '%') {
      key->pbBytes[i] = HexValue(token, 3);
      // The mask has a bit for the first 32 bytes only.
      if (i < kCtrlMaskBits) key->dwMask |= 1u << i;
    } else {
      key->pbBytes[i] = HexPair(token, 2);
    }
  }
}

// "%n = 0xHH": parameter byte n (one digit) := HH.
void ReadParameterLine(const std::string& line, CtrlDeviceRec* device) {
  const size_t percent = line.find('%');
  if (percent == std::string::npos || percent + 1 >= line.size()) return;
  const char digit = line[percent + 1];
  if (digit < '0' || digit > '9') return;
  // "%3 = 0x1F" arrives upper-cased and sets baParam[3] to 31. The search starts behind the digit,
  // and a line that lacks a part is dropped without a trace.
  const size_t x = line.find('X', percent + 2);
  if (x == std::string::npos) return;
  device->baParam[digit - '0'] = HexPair(line, x + 1);
}

// ---- Bounded scanning of host request texts --------------------------------------------

constexpr size_t kNone = static_cast<size_t>(-1);

size_t Find(const char* text, size_t n, const char* word) {
  const size_t w = strlen(word);
  for (size_t i = 0; i + w <= n; ++i) {
    if (memcmp(text + i, word, w) == 0) return i;
  }
  return kNone;
}

bool Begins(const char* text, size_t n, const char* word) {
  const size_t w = strlen(word);
  return w <= n && memcmp(text, word, w) == 0;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What "%d" reads at *pos: blanks, a sign and digits; false for no digit or
// a value outside INT.
bool ScanInt(const char* text, size_t n, size_t* pos, INT* value) {
  size_t p = *pos;
  while (p < n && IsSpace(text[p])) ++p;
  bool negative = false;
  if (p < n && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
  if (p >= n || text[p] < '0' || text[p] > '9') return false;
  long long v = 0;
  for (; p < n && text[p] >= '0' && text[p] <= '9'; ++p) {
    v = v * 10 + (text[p] - '0');
    // Lets 2147483648 through so that "-2147483648" can be read; without the minus the test below
    // refuses it. Stopping here also keeps v from overflowing on a long run of digits.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<INT>(v);
  *pos = p;
  return true;
}

// What "%s" reads at pos: blanks, then the run of other characters.
bool ScanWord(const char* text, size_t n, size_t pos, const char** word, size_t* length) {
  while (pos < n && IsSpace(text[pos])) ++pos;
  size_t e = pos;
  while (e < n && !IsSpace(text[e])) ++e;
  if (e == pos) return false;
  *word = text + pos;
  *length = e - pos;
  return true;
}

// "<key>%d" anywhere in the text.
bool KeyInt(const char* text, size_t n, const char* key, INT* value) {
  const size_t at = Find(text, n, key);
  if (at == kNone) return false;
  size_t pos = at + strlen(key);
  return ScanInt(text, n, &pos, value);
}

struct PrefixCode {
  const char* prefix;
  BYTE code;
};
constexpr PrefixCode kDeviceTypeCodes[] = {{"CAMERA", 0x00}, {"PTZ", 0x0B}};
// DeviceType and Protocol both write bDeviceCode, so the later request decides. P-P and PRA284,
// known to the reply parser, have no code here and leave the unit unchanged.
constexpr PrefixCode kProtocolCodes[] = {
    {"P-D", 0x12}, {"NORMAL", 0x0B}, {"S-E", 0x1F}, {"S-T", 0x20}};

template <size_t N>
const PrefixCode* MatchPrefix(const PrefixCode (&table)[N], const char* word, size_t length) {
  for (const PrefixCode& p : table) {
    if (Begins(word, length, p.prefix)) return &p;
  }
  return nullptr;
}

}  // namespace

const char* CtrlSectionName(DWORD index) {
  return index < kCtrlSectionCount ? kSectionNames[index] : nullptr;
}

CCtrlFile::CCtrlFile(CZUL* owner)
    : m_pOwner(owner), m_nDeviceCount(0), m_Channels(), m_dwHostCount(0), m_dwAttachedCount(0) {
  for (DWORD i = 0; i < kCtrlTypeRows; ++i)
    m_TypeTable[i] = {kTypeRowNames[i], TypeRowKind(i), static_cast<BYTE>(i), nullptr};
}

// The device array owns every key's bytes.
CCtrlFile::~CCtrlFile() { Clear(); }

// The rows point into the array, so they are set to null before it is freed. Names and kinds of
// the rows stay, and so do the channel entries.
void CCtrlFile::Clear() {
  for (CtrlTypeRow& row : m_TypeTable) row.pDevice = nullptr;
  m_pDevices.reset();
  m_nDeviceCount = 0;
}

BOOL CCtrlFile::LoadCtrlFile() {
  size_t length = 0;
  const char* text = CtrlFileBuiltInText(&length);
  if (text == nullptr) {
    TracePrintf("???#%d ZUL: %s could not be made. \n", __LINE__, kCtrlFileName);
    return 0;
  }
  return LoadCtrlFile(text, length);
}

BOOL CCtrlFile::LoadCtrlFile(const char* text, size_t length) {
  Clear();
  if (text == nullptr) return 0;
  INT section = -1;
  INT started = 0;  // devices begun by "[DEVICE NAME]"
  CtrlDeviceRec* device = nullptr;
  std::string line;
  const char* end = text + length;
  for (const char* p = text; p < end;) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (eol == nullptr) eol = end;
    const char* raw = p;
    p = eol < end ? eol + 1 : end;
    Normalise(raw, eol, &line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // An unknown header gives -1, which skips its lines up to the next header and leaves the
      // current device in place.
      section = FindSection(line);
      if (section == kCtrlSecDeviceName) {
        // Devices past the declared count are read and dropped.
        device = started < m_nDeviceCount ? &m_pDevices[started++] : nullptr;
      }
      continue;
    }
    if (section < 0) continue;
    const DWORD s = static_cast<DWORD>(section);
    if (s == kCtrlSecDeviceNumber) {
      INT count = 0;
      if (!WholeDecimal(line, kCtrlMaxDevices, &count)) {
        TracePrintf("???#%d ZUL: %s, device count not in 0..%d. \n", __LINE__, kCtrlFileName,
                    kCtrlMaxDevices);
        Clear();
        return 0;
      }
      // A count line starts over: devices from an earlier count are dropped, and the next [DEVICE
      // NAME] fills entry 0 again. m_nDeviceCount is set only once the array exists, so it does
      // not promise entries that are not there.
      Clear();
      if (count > 0) {
        m_pDevices.reset(new (std::nothrow) CtrlDeviceRec[count]);
        if (!m_pDevices) {
          TracePrintf("???#%d ZUL: %s, no memory for %d devices. \n", __LINE__, kCtrlFileName,
                      count);
          return 0;
        }
      }
      m_nDeviceCount = count;
      started = 0;
      device = nullptr;
      continue;
    }
    if (s == kCtrlSecEof) {
      // The one successful way out; text after END is not read.
      if (line == "END") return 1;
      continue;
    }
    if (device == nullptr) continue;  // nothing before the first device is kept
    if (s == kCtrlSecDeviceName) {
      const size_t n = line.size() < kCtrlNameSize - 1 ? line.size() : kCtrlNameSize - 1;
      memcpy(device->chName, line.data(), n);
      device->chName[n] = '\0';
    } else if (s >= kCtrlSecFirstKey && s < kCtrlSecFirstKey + kCtrlKeySections) {
      // Gets the raw text, not the normalised line: Normalise drops tabs, which would join "0x05"
      // and "0xFF" into one token.
      ReadKeyLine(raw, eol, device, &device->keys[s - kCtrlSecFirstKey]);
    } else if (s == kCtrlSecPower) {
      ReadKeyLine(raw, eol, device, &device->power);
    } else if (s == kCtrlSecParameter) {
      ReadParameterLine(line, device);
    } else if (s == kCtrlSecDisplay) {
      INT flag = 0;
      if (WholeDecimal(line, 255, &flag)) device->bDisplay = static_cast<BYTE>(flag);
    }
  }
  // Devices read so far are kept, although the result is 0.
  TracePrintf("???#%d ZUL: %s ends without END. \n", __LINE__, kCtrlFileName);
  return 0;
}

BOOL CCtrlFile::BindDeviceTypes() {
  for (CtrlTypeRow& row : m_TypeTable) {
    // The first device with the name wins; a row without one ends up null. Binding has to run
    // again after each load, since Clear empties the rows.
    row.pDevice = nullptr;
    for (INT i = 0; i < m_nDeviceCount; ++i) {
      if (strcasecmp(m_pDevices[i].chName, row.pszName) == 0) {
        row.pDevice = &m_pDevices[i];
        break;
      }
    }
  }
  return 1;
}

// The pointer is good until the next load or Clear.
const CtrlDeviceRec* CCtrlFile::Device(INT index) const {
  return index >= 0 && index < m_nDeviceCount ? &m_pDevices[index] : nullptr;
}

// 0 means a camera number outside 1..kCtrlAttachedUnits or a camera setting that cannot be read; 1
// covers everything else, including requests that set no PTZ value.
// "action=set&DVR.Device.CH3.ID=7" stores 7 in attached[2].bID.
INT CCtrlFile::CachePtzSettings(DWORD channel, const char* request, DWORD length) {
  if (request == nullptr) return 1;
  const size_t n = strnlen(request, length);
  if (Find(request, n, "action=set") == kNone) return 1;
  const size_t iface = Find(request, n, "DVR.Misc.Interface");
  const size_t dev = Find(request, n, "DVR.Device.CH");
  if (iface == kNone && dev == kNone) return 1;

  // A request for a channel out of range is still parsed to the same result, but units stays null
  // and nothing is stored.
  const bool keep = channel >= 1 && channel <= kCtrlHostChannels;
  std::lock_guard<std::mutex> guard(m_UnitsLock);
  ChannelUnits* units = keep ? &m_Channels[channel - 1] : nullptr;
  if (iface != kNone) {
    INT v = 0;
    // BaudRate is looked at only when no HostID number is found, so a request with both stores the
    // ID alone.
    if (KeyInt(request, n, "DVR.Misc.Interface.HostID=", &v)) {
      if (units) units->host.bID = static_cast<BYTE>(v);
    } else if (KeyInt(request, n, "DVR.Misc.Interface.BaudRate=", &v)) {
      if (units) units->host.dwRate = static_cast<DWORD>(v);
    }
  }
  if (dev == kNone) return 1;

  size_t pos = dev + strlen("DVR.Device.CH");
  INT camera = 0;
  if (!ScanInt(request, n, &pos, &camera) || camera < 1 ||
      camera > static_cast<INT>(kCtrlAttachedUnits)) {
    TracePrintf("??#%d ZUL CH%u: PTZ settings of no camera 1..%u. \n", __LINE__, channel,
                kCtrlAttachedUnits);
    return 0;
  }
  DeviceEntryRec* unit = units ? &units->attached[camera - 1] : nullptr;
  const char* rest = request + pos;
  // Only the setting right after the camera number is read; further ones later in the request are
  // passed over.
  const size_t restLength = n - pos;
  const char* word = nullptr;
  size_t wordLength = 0;
  INT v = 0;
  // "%d" after a key, as sscanf reads it.
  auto keyInt = [&](const char* key) {
    size_t at = strlen(key);
    return Begins(rest, restLength, key) && ScanInt(rest, restLength, &at, &v);
  };
  if (Begins(rest, restLength, ".DeviceType=") &&
      ScanWord(rest, restLength, strlen(".DeviceType="), &word, &wordLength)) {
    const PrefixCode* code = MatchPrefix(kDeviceTypeCodes, word, wordLength);
    if (code && unit) unit->bDeviceCode = code->code;
    return 1;
  }
  if (keyInt(".ID=")) {
    if (unit) unit->bID = static_cast<BYTE>(v);
    return 1;
  }
  if (Begins(rest, restLength, ".Protocol=") &&
      ScanWord(rest, restLength, strlen(".Protocol="), &word, &wordLength)) {
    const PrefixCode* code = MatchPrefix(kProtocolCodes, word, wordLength);
    if (code && unit) unit->bDeviceCode = code->code;
    return 1;
  }
  if (keyInt(".Rate=")) {
    if (unit) unit->dwRate = static_cast<DWORD>(v);
    return 1;
  }
  TracePrintf("??#%d ZUL CH%u: PTZ settings of camera %d without a known key. \n", __LINE__,
              channel, camera);
  return 0;
}

BOOL CCtrlFile::SetHostEntry(DWORD channel, const DeviceEntryRec& entry) {
  if (channel < 1 || channel > kCtrlHostChannels) return 0;
  std::lock_guard<std::mutex> guard(m_UnitsLock);
  m_Channels[channel - 1].host = entry;
  return 1;
}

BOOL CCtrlFile::SetAttachedEntry(DWORD channel, DWORD index, const DeviceEntryRec& entry) {
  if (channel < 1 || channel > kCtrlHostChannels || index < 1 || index > kCtrlAttachedUnits)
    return 0;
  std::lock_guard<std::mutex> guard(m_UnitsLock);
  m_Channels[channel - 1].attached[index - 1] = entry;
  return 1;
}

// The counts say how many of the held entries are valid, so they never
// exceed what a channel holds.
BOOL CCtrlFile::SetHostCount(DWORD count) {
  if (count > 1) return 0;
  std::lock_guard<std::mutex> guard(m_UnitsLock);
  m_dwHostCount = count;
  return 1;
}

BOOL CCtrlFile::SetAttachedCount(DWORD count) {
  if (count > kCtrlAttachedUnits) return 0;
  std::lock_guard<std::mutex> guard(m_UnitsLock);
  m_dwAttachedCount = count;
  return 1;
}

BOOL CCtrlFile::GetDeviceList(DWORD channel, CtrlDeviceList* out) const {
  if (out == nullptr || channel < 1 || channel > kCtrlHostChannels) return 0;
  // Held across the copies so that entries and counts belong together. All attached places are
  // copied, valid or not; dwAttachedCount, one value for all channels, says how many count.
  std::lock_guard<std::mutex> guard(m_UnitsLock);
  const ChannelUnits& units = m_Channels[channel - 1];
  out->host = units.host;
  memcpy(out->attached, units.attached, sizeof out->attached);
  out->dwHostCount = m_dwHostCount;
  out->dwAttachedCount = m_dwAttachedCount;
  return 1;
}
