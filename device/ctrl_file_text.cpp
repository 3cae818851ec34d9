// The built-in key table text ("CtrlFile.INI"). It is written out from a
// compact description of each device: every key that the description does
// not name is the undefined key "0x00". LoadCtrlFile reads it like any other
// key table text.
#include <cstdio>
#include <string>

#include "device/ctrl_file.h"

namespace {

// An exception to the undefined default for one key. BuildText compares the section as a whole
// string with CtrlSectionName, brackets included, so a name that matches no section has no effect
// and gives no message.
struct KeyLine {
  const char* section;  // the section name
  const char* tokens;
};

// The description of one device block. power and keys hold token text in the form of the output,
// so a key's byte count is part of the string and must be kept in step with its bytes by hand.
struct DeviceText {
  const char* name;
  const char* power;       // null: "0x00"
  const char* parameters;  // "%n = 0xHH" lines separated by '\n'
  BYTE display;
  const KeyLine* keys;
  size_t keyCount;
  // Applies to the first 16 key sections; a KeyLine for the same section still overrides it.
  bool pelcoChannels;  // CH1..CH16 in the PELCO-D form for channel n
};

// The leading 0x02 is the byte count, so this key consists of 0x73 and 0x00. The final 0x00 is
// data here, unlike a 0x00 that stands alone.
constexpr KeyLine k436DvrKeys[] = {{"[4CUT_LT]", "0x02 0x73 0x00"}};

// The CH key of a PELCO-D dome: two frames, each with its channel byte.
std::string PelcoChannelKey(DWORD channel) {
  // The text starts with the count 0x12 (18), followed by two frames of nine bytes. That makes 19
  // tokens of four characters and 18 tabs, 94 characters and the NUL, for a channel up to 255.
  // Channel 10 puts 0x0A into both frames.
  char tokens[160];
  snprintf(tokens, sizeof tokens,
           "0x12\t0x%%7\t0x07\t0xFF\t0x%%b\t0x00\t0x07\t0x00\t0x%02X\t0x%%6\t"
           "0x%%7\t0x07\t0xFF\t0x%%b\t0x00\t0x03\t0x00\t0x%02X\t0x%%6",
           channel, channel);
  return tokens;
}

// Fills both keys and keyCount, so the argument must be a real array: with a pointer, sizeof would
// give a wrong count.
#define KEYS(list) list, sizeof list / sizeof list[0]
#define NO_KEYS nullptr, 0

// Type rows are bound to the first device of a name, case ignored. Respelling a name, odd ones
// included, can therefore leave a type row unbound, and a second row with the same name would
// never be chosen.
const DeviceText kDevices[] = {
    {"CAMERA", "0x05 0xFF 0xC0 0x%d 0x57 0x7F", "%0 = 0x00", 0, NO_KEYS, false},
    {"1CH DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH DVR (FULL)", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH DVR (BASIC)", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH DMR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"9CH DMR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"16CH DMR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH DQR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH QUAD", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"16CH MUTLIPLEXER", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"PTZ", nullptr, "%0 = 0x01", 0, NO_KEYS, false},
    {"4CH MEPG2 DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH NETWORK DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"PTZ SLAVE", nullptr, "%0 = 0x01", 0, NO_KEYS, false},
    {"4CH NETWORK DVR (BASIC)", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"9CH NETWORK DMR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"16CH NETWORK DMR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH NETWORK MEPG2 DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"610W", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"PTZ SLAVE BASIC", nullptr, "%0 = 0x01", 0, NO_KEYS, false},
    {"PTZ PELCO", nullptr, "%0 = 0x01", 0, NO_KEYS, false},
    {"TWL 263 DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"16CH NETWORK DMR (NO USE)", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"8CH NETWORK DMR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"4CH NETWORK DMR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"TWL 261 DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"TWL 259 DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"16CH NETWORK DVR", nullptr, "%0 = 0x00", 1, NO_KEYS, false},
    {"PTZ PELCO D", nullptr, "%0 = 0x01", 0, NO_KEYS, true},
    {"436 DVR", nullptr, "%0 = 0x00", 1, KEYS(k436DvrKeys), false},
};

#undef KEYS
#undef NO_KEYS

constexpr size_t kDeviceCount = sizeof kDevices / sizeof kDevices[0];
static_assert(kDeviceCount == 30, "the built-in table names 30 devices");

// INI files of this kind end their lines with CR LF.
void Line(std::string* text, const std::string& line) {
  text->append(line);
  text->append("\r\n");
}

// The index must lie in 0..85: CtrlSectionName gives null beyond that, and a std::string cannot be
// made from null.
void WriteSection(std::string* text, DWORD index) { Line(text, CtrlSectionName(index)); }

std::string BuildText() {
  std::string text;
  text.reserve(64 * 1024);
  Line(&text, std::string("; ") + kCtrlFileName + ": remote-control key codes by device.");
  Line(&text, "; A key line is the byte count and the bytes; 0x%c is a placeholder the");
  Line(&text, "; sender fills in, 0x00 alone leaves the key undefined.");
  WriteSection(&text, kCtrlSecDeviceNumber);
  Line(&text, std::to_string(kDeviceCount));
  for (const DeviceText& d : kDevices) {
    Line(&text, "");
    Line(&text, std::string("; ---- ") + d.name);
    WriteSection(&text, kCtrlSecDeviceName);
    Line(&text, d.name);
    WriteSection(&text, kCtrlSecParameter);
    // A '\n' separates lines and is not needed after the last one. "a\nb" gives two lines, a
    // trailing '\n' adds no blank line, and an empty string gives none.
    for (const char* p = d.parameters; *p != '\0';) {
      const char* e = p;
      while (*e != '\0' && *e != '\n') ++e;
      Line(&text, std::string(p, e));
      p = *e == '\n' ? e + 1 : e;
    }
    WriteSection(&text, kCtrlSecPower);
    Line(&text, d.power != nullptr ? d.power : "0x00");
    for (DWORD k = 0; k < kCtrlKeySections; ++k) {
      const DWORD section = kCtrlSecFirstKey + k;
      // Later assignments win: the undefined default, then the PELCO-D form, then a matching
      // KeyLine, of which the last match counts.
      std::string tokens = "0x00";
      if (d.pelcoChannels && k < 16) tokens = PelcoChannelKey(k + 1);
      for (size_t i = 0; i < d.keyCount; ++i) {
        if (std::string(d.keys[i].section) == CtrlSectionName(section)) tokens = d.keys[i].tokens;
      }
      WriteSection(&text, section);
      Line(&text, tokens);
    }
    WriteSection(&text, kCtrlSecDisplay);
    Line(&text, std::to_string(d.display));
  }
  Line(&text, "");
  // LoadCtrlFile succeeds only when it reaches the end word under this section, so these two lines
  // must close the text.
  WriteSection(&text, kCtrlSecEof);
  Line(&text, "End");
  return text;
}

}  // namespace

const char* CtrlFileBuiltInText(size_t* length) {
  // A local static is initialized once even when several threads call at the same time, and it
  // lives until the program ends. The pointer therefore stays valid and the caller must not free
  // it. The length leaves out the closing NUL.
  static const std::string text = BuildText();
  if (length != nullptr) *length = text.size();
  return text.c_str();
}
