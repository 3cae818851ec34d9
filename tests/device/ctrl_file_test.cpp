// The remote-control key table: small key-table texts that show each rule
// of the loader, the built-in text, the type binding, the PTZ settings cache
// and the device lists, and the table's life in a COM context.
#include "device/ctrl_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com/izul_com.h"
#include "com/zul.h"
#include "zul_com.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Defined only where the AddressSanitizer macro is set, because the leak-check header is included
// there too. The context test looks at this define before it calls the leak checker, so other
// builds compile without it.
#define ZUL_LEAK_CHECK 1
#endif

namespace {

// One device "DEV" with the given lines after its name, then the end.
std::string OneDevice(const std::string& lines) {
  // Count 1 and one name make the given lines belong to device 0. Each line in `lines` must bring
  // its own line end, or "[EOF]" would be glued to the last one. An empty string gives a device
  // without keys.
  return "[DEVICE NUMBER]\n1\n[DEVICE NAME]\nDEV\n" + lines + "[EOF]\nEND\n";
}

// Copies the key into a vector so that length and content compare in one step. A zero count and a
// null pointer both give an empty vector, so an undefined key and one defined with no bytes look
// the same here.
std::vector<BYTE> KeyBytes(const CtrlKeyEntry& key) {
  if (key.bCount == 0 || !key.pbBytes) return {};
  return std::vector<BYTE>(key.pbBytes.get(), key.pbBytes.get() + key.bCount);
}

// Hands over pointer and length, so texts may hold control bytes. The result is the loader's own:
// 1 for a complete text, 0 otherwise.
BOOL Load(CCtrlFile& table, const std::string& text) {
  return table.LoadCtrlFile(text.data(), text.size());
}

// The device index must be below the loaded count, since Device() gives null outside it and the
// result is dereferenced unchecked. Key indexes start at 0, so [CH1] is 0. The reference is good
// only until the next load.
const CtrlKeyEntry& Key(const CCtrlFile& table, INT device, DWORD keyIndex) {
  return table.Device(device)->keys[keyIndex];
}

// ---- Loader rules ---------------------------------------------------------------------------

TEST(CtrlFileLoad, SectionNamesCompareAfterNormalisation) {
  // Letter case and control bytes (tab, CR, 0x01, 0x7F) do not matter in a header, but blanks do:
  // "[C\tH1]" is [CH1], while "[CH 1]" and "[CH1] " match no section.
  struct Case {
    const char* header;
    int slot;  // -1 power, 0.. key index, -2 none
  } cases[] = {
      {"[POWER]", -1},   {"[Power]", -1},         {"[pOwEr]", -1}, {"[Ch1]", 0},
      {"[CH1]", 0},      {"[C\tH1]", 0},          {"[ch16]", 15},  {"[Quad_Sequence]", 79},
      {"[4cut_lt]", 71}, {"[CH1] ", -2},          {"[CH 1]", -2},  {"[CH17]", -2},
      {"[CH1]\r", 0},    {"[\x01POWER\x7f]", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    CCtrlFile table(nullptr);
    // An unknown header is no error: the load still gives 1 and the key line under it is dropped.
    ASSERT_EQ(Load(table, OneDevice(std::string(c.header) + "\n0x01 0x42\n")), 1);
    const CtrlDeviceRec* d = table.Device(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(KeyBytes(d->power), c.slot == -1 ? std::vector<BYTE>{0x42} : std::vector<BYTE>{});
    // Looks at every key slot, not just the expected one, so a line filed under a wrong section
    // shows up as well. With slot -2 or -1 all of them must be empty.
    for (DWORD k = 0; k < kCtrlKeySections; ++k) {
      const bool here = static_cast<int>(k) == c.slot;
      EXPECT_EQ(KeyBytes(d->keys[k]), here ? std::vector<BYTE>{0x42} : std::vector<BYTE>{}) << k;
    }
  }
}

// A comment may stand between a header and its data: the count is still read after one, and ";
// END" does not end the text. The line with only a tab counts as empty once control bytes are
// gone.
TEST(CtrlFileLoad, CommentsEmptyLinesAndUnknownSectionsAreSkipped) {
  CCtrlFile table(nullptr);
  const std::string text =
      "; key table\r\n\r\n[DEVICE NUMBER]\r\n; the count follows\r\n1\r\n\r\n"
      "[DEVICE NAME]\r\nDEV\r\n[UNKNOWN]\r\n0x01 0x33\r\n[CH17]\r\n0x01 0x34\r\n"
      "[CH2]\r\n; 0x01 0x44\r\n\r\n0x01 0x55\r\n\t\r\n[EOF]\r\n; END\r\nEnd\r\n";
  ASSERT_EQ(Load(table, text), 1);
  EXPECT_EQ(table.m_nDeviceCount, 1);
  EXPECT_STREQ(table.Device(0)->chName, "DEV");
  // Only [CH2], index 1, may hold a byte. 0x33 or 0x34 in any slot would mean that an unknown
  // section's lines went to a known one.
  for (DWORD k = 0; k < kCtrlKeySections; ++k)
    EXPECT_EQ(KeyBytes(Key(table, 0, k)), k == 1 ? std::vector<BYTE>{0x55} : std::vector<BYTE>{});
}

// The first value is the byte count and fixes the key's length: missing bytes become 0 and surplus
// ones are dropped. So "0x03 0xAA" gives AA 00 00, and "0x01 0xAB 0xCD" gives AB alone.
TEST(CtrlFileLoad, KeyLines) {
  struct Case {
    // Control bytes vanish even inside a value, so 0x1, 0x02, 2 reads as 0x12. That literal is
    // written in pieces because a C++ hex escape would otherwise take the digits after it as its
    // own.
    const char* line;
    // A character that is no hex digit counts as 0 in its place: 0x1G gives 0x10 and 0xZZ gives
    // 0x00.
    std::vector<BYTE> bytes;
    // Bit n is set when byte n was written as a placeholder, "0x%" and one hex digit. With "0x02
    // 0x%1 0x%D" bytes 0 and 1 are placeholders, so the mask is 1 + 2 = 3 and the digits are
    // stored as 0x01 and 0x0D.
    DWORD mask;
  } cases[] = {
      {"0x03 0xAA", {0xAA, 0x00, 0x00}, 0},
      {"0x02 0x%1 0x%D", {0x01, 0x0D}, 0x3},
      {"0x02 0x%1 0x%d", {0x01, 0x0D}, 0x3},
      {"0x05\t0xFF\t0xC0", {0xFF, 0xC0, 0, 0, 0}, 0},
      {"  0x05 \t 0xFF  0xc0 0x%d\t\t0x57 0x7f  ", {0xFF, 0xC0, 0x0D, 0x57, 0x7F}, 0x4},
      {"0x00", {}, 0},
      {"0x00 0x11 0x22", {}, 0},
      {"0x01 0xAB 0xCD", {0xAB}, 0},
      {"0x02 0xZZ 0x1G", {0x00, 0x10}, 0},
      {"0X01 0XFE", {0xFE}, 0},
      {"0x02 0x%b 0x%", {0x0B, 0x00}, 0x3},
      {"0x01 0x%Z", {0x00}, 0x1},
      {"0x02 0x12\r", {0x12, 0x00}, 0},
      {"0x02 0x1\x02"
       "2 0x\x7f"
       "34",
       {0x12, 0x34},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CCtrlFile table(nullptr);
    ASSERT_EQ(Load(table, OneDevice(std::string("[CH5]\n") + c.line + "\n")), 1);
    // [CH5] is key index 4.
    const CtrlKeyEntry& key = Key(table, 0, 4);
    EXPECT_EQ(KeyBytes(key), c.bytes);
    EXPECT_EQ(key.bCount, c.bytes.size());
    EXPECT_EQ(key.dwMask, c.mask);
    // The back pointer is checked only for keys that have bytes; nothing is demanded of it for a
    // zero count.
    if (key.bCount > 0) {
      EXPECT_EQ(key.pDevice, table.Device(0));
    }
  }
}

TEST(CtrlFileLoad, PlaceholdersPastTheMaskStoreTheirByteOnly) {
  // The mask has 32 bits, a key up to 255 bytes.
  std::string line = "0x2A";
  // 0x2A announces 42 bytes, one for each turn. The placeholders sit at 0 and 31, the two ends of
  // the mask, and at 32 and 40, beyond it.
  for (int i = 0; i < 42; ++i) {
    if (i == 0)
      line += " 0x%1";
    else if (i == 31)
      line += " 0x%2";
    else if (i == 32)
      line += " 0x%3";
    else if (i == 40)
      line += " 0x%4";
    else
      line += " 0x11";
  }
  CCtrlFile table(nullptr);
  ASSERT_EQ(Load(table, OneDevice("[POWER]\n" + line + "\n")), 1);
  const CtrlKeyEntry& key = table.Device(0)->power;
  ASSERT_EQ(key.bCount, 42);
  // Bits 0 and 31 only. Positions 32 and 40 must not reach the shift, as shifting a 32-bit value
  // by 32 or more is undefined and could set a wrong bit.
  EXPECT_EQ(key.dwMask, 0x80000001u);
  EXPECT_EQ(key.pbBytes[31], 2);
  EXPECT_EQ(key.pbBytes[32], 3);
  EXPECT_EQ(key.pbBytes[40], 4);
  EXPECT_EQ(key.pbBytes[41], 0x11);

  // 0xFF is the largest count two hex digits can give. Of the 300 placeholders offered, 255 are
  // kept, the last at index 254, and the first 32 fill the mask.
  std::string longest = "0xFF";
  for (int i = 0; i < 300; ++i) longest += " 0x%7";
  ASSERT_EQ(Load(table, OneDevice("[POWER]\n" + longest + "\n")), 1);
  EXPECT_EQ(table.Device(0)->power.bCount, 255);
  EXPECT_EQ(table.Device(0)->power.dwMask, 0xFFFFFFFFu);
  EXPECT_EQ(table.Device(0)->power.pbBytes[254], 7);
}

// Data before the first [DEVICE NAME] has no device to go to, and B is one more than the count of
// 1. Both are dropped without failing the load.
TEST(CtrlFileLoad, LinesOutsideADeviceAreDropped) {
  const std::string text =
      "[DEVICE NUMBER]\n1\n[POWER]\n0x01 0x01\n[PARAMETER]\n%0 = 0x09\n[DISPLAY]\n5\n"
      "[DEVICE NAME]\nA\n[CH1]\n0x01 0x02\n"
      "[DEVICE NAME]\nB\n[CH1]\n0x01 0x03\n[POWER]\n0x01 0x04\n[DISPLAY]\n6\n"
      "[EOF]\nEND\n";
  CCtrlFile table(nullptr);
  ASSERT_EQ(Load(table, text), 1);
  ASSERT_EQ(table.m_nDeviceCount, 1);
  const CtrlDeviceRec* a = table.Device(0);
  EXPECT_STREQ(a->chName, "A");
  EXPECT_EQ(KeyBytes(a->power), std::vector<BYTE>{}) << "before the first device";
  EXPECT_EQ(a->baParam[0], 0);
  EXPECT_EQ(a->bDisplay, 0);
  // B's 0x03 must not overwrite this byte: a device past the count takes its lines with it instead
  // of passing them to the last device stored.
  EXPECT_EQ(KeyBytes(a->keys[0]), std::vector<BYTE>{0x02}) << "past the count";
  // Device() gives null at the count itself and for negative indexes, so callers can test the
  // result instead of the range.
  EXPECT_EQ(table.Device(1), nullptr);
  EXPECT_EQ(table.Device(-1), nullptr);
}

TEST(CtrlFileLoad, ParameterDisplayAndNameLines) {
  struct Case {
    const char* what;
    std::string lines;
    // Expected bytes for the parameters %3 and %0 and for the display number; 0 means the line was
    // ignored and the field kept its initial value.
    BYTE param3, param0, display;
  } cases[] = {
      {"%3 = 0x1F", "[PARAMETER]\n%3 = 0x1F\n", 0x1F, 0, 0},
      {"lower case, no blanks", "[PARAMETER]\n%3=0x1f\n%0=0xab\n", 0x1F, 0xAB, 0},
      {"index not a digit", "[PARAMETER]\n%A = 0x11\n%% = 0x12\n%\n", 0, 0, 0},
      {"no %", "[PARAMETER]\n3 = 0x11\n", 0, 0, 0},
      {"no X", "[PARAMETER]\n%3 = 11\n", 0, 0, 0},
      {"display 1", "[DISPLAY]\n1\n", 0, 0, 1},
      {"display 255", "[DISPLAY]\n 255 \n", 0, 0, 255},
      {"display not a number", "[DISPLAY]\nyes\n", 0, 0, 0},
      {"display above a byte", "[DISPLAY]\n300\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CCtrlFile table(nullptr);
    // Malformed parameter and display lines leave the load at 1, unlike a malformed device count.
    // 300 does not fit a byte and is dropped, not cut down to 44.
    ASSERT_EQ(Load(table, OneDevice(c.lines)), 1);
    const CtrlDeviceRec* d = table.Device(0);
    EXPECT_EQ(d->baParam[3], c.param3);
    EXPECT_EQ(d->baParam[0], c.param0);
    EXPECT_EQ(d->bDisplay, c.display);
  }

  CCtrlFile table(nullptr);
  // Names are upper-cased and keep their inner blanks and brackets, which the type binding relies
  // on when it compares them. 120 characters go in and 79 remain.
  const std::string longName(120, 'n');
  ASSERT_EQ(Load(table, "[DEVICE NUMBER]\n2\n[DEVICE NAME]\nmy dev (v2)\n[DEVICE NAME]\n" +
                            longName + "\n[EOF]\nEND\n"),
            1);
  EXPECT_STREQ(table.Device(0)->chName, "MY DEV (V2)");
  EXPECT_EQ(std::string(table.Device(1)->chName), std::string(79, 'N')) << "cut at 79";
}

TEST(CtrlFileLoad, CountsAndTheEnd) {
  struct Case {
    const char* what;
    std::string text;
    // Result and device count are separate matters: a text without its END gives 0 but leaves the
    // devices already set up, while a refused count leaves none.
    BOOL result;
    // Comes from the number line, not from the names that follow: 1024, the largest count
    // accepted, gives 1024 devices though the text names none.
    INT devices;
  } cases[] = {
      {"count 0", "[DEVICE NUMBER]\n0\n[DEVICE NAME]\nA\n[EOF]\nEND\n", 1, 0},
      {"count 1024", "[DEVICE NUMBER]\n1024\n[EOF]\nEND\n", 1, 1024},
      {"count 1025", "[DEVICE NUMBER]\n1025\n[EOF]\nEND\n", 0, 0},
      {"negative count", "[DEVICE NUMBER]\n-1\n[EOF]\nEND\n", 0, 0},
      {"huge count", "[DEVICE NUMBER]\n99999999999999999999\n[EOF]\nEND\n", 0, 0},
      {"count not a number", "[DEVICE NUMBER]\nthirty\n[EOF]\nEND\n", 0, 0},
      {"no END", "[DEVICE NUMBER]\n1\n[DEVICE NAME]\nA\n[EOF]\n", 0, 1},
      {"ENDX", "[DEVICE NUMBER]\n1\n[EOF]\nENDX\n", 0, 1},
      {"END outside [EOF]", "[DEVICE NUMBER]\n1\n[DEVICE NAME]\nA\n[CH1]\nEND\n", 0, 1},
      {"no [EOF]", "[DEVICE NUMBER]\n1\n[DEVICE NAME]\nA\nEND\n", 0, 1},
      {"empty text", "", 0, 0},
      {"END without a line end", "[DEVICE NUMBER]\n1\n[EOF]\nend", 1, 1},
      {"lines after END are not read", "[DEVICE NUMBER]\n2\n[EOF]\nEND\n[DEVICE NUMBER]\nx\n", 1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CCtrlFile table(nullptr);
    EXPECT_EQ(Load(table, c.text), c.result);
    EXPECT_EQ(table.m_nDeviceCount, c.devices);
  }
  CCtrlFile table(nullptr);
  // A null text is refused even when a length is given.
  EXPECT_EQ(table.LoadCtrlFile(nullptr, 10), 0);
}

TEST(CtrlFileLoad, ALoadReplacesTheTableBefore) {
  CCtrlFile table(nullptr);
  ASSERT_EQ(Load(table,
                 "[DEVICE NUMBER]\n2\n[DEVICE NAME]\nCAMERA\n[DEVICE NAME]\nPTZ\n"
                 "[EOF]\nEND\n"),
            1);
  // Binding first makes the rows point at devices of this load, row 8 at "PTZ". Without that the
  // check after the second load would prove nothing.
  ASSERT_EQ(table.BindDeviceTypes(), 1);
  ASSERT_NE(table.TypeRow(8)->pDevice, nullptr);
  ASSERT_EQ(Load(table, OneDevice("")), 1);
  EXPECT_EQ(table.m_nDeviceCount, 1);
  // The second text names only "DEV". Rows left as they were would point at devices of the
  // replaced table, so a load must clear them and BindDeviceTypes has to be called again.
  for (DWORD r = 0; r < kCtrlTypeRows; ++r)
    EXPECT_EQ(table.TypeRow(r)->pDevice, nullptr) << "no row points into the old devices";
}

// ---- The built-in text and the binding --------------------------------------------------------

const char* const kBuiltInNames[] = {
    "CAMERA",
    "1CH DVR",
    "4CH DVR (FULL)",
    "4CH DVR (BASIC)",
    "4CH DMR",
    "9CH DMR",
    "16CH DMR",
    "4CH DQR",
    "4CH QUAD",
    "16CH MUTLIPLEXER",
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
    "16CH NETWORK DMR (NO USE)",
    "8CH NETWORK DMR",
    "4CH NETWORK DMR",
    "TWL 261 DVR",
    "TWL 259 DVR",
    "16CH NETWORK DVR",
    "PTZ PELCO D",
    "436 DVR",
};

TEST(CtrlFileBuiltIn, DevicesAndExampleKeys) {
  CCtrlFile table(nullptr);
  ASSERT_EQ(table.LoadCtrlFile(), 1);
  ASSERT_EQ(table.m_nDeviceCount, 30);
  for (INT i = 0; i < 30; ++i) EXPECT_STREQ(table.Device(i)->chName, kBuiltInNames[i]) << i;

  const CtrlKeyEntry& power = table.Device(0)->power;
  EXPECT_EQ(KeyBytes(power), (std::vector<BYTE>{0xFF, 0xC0, 0x0D, 0x57, 0x7F}));
  // Only the third byte, 0x0D, was written as a placeholder; the others are fixed values.
  EXPECT_EQ(power.dwMask, 1u << 2);

  // PTZ PELCO D: CHn carries n in bytes 7 and 16.
  const DWORD pelcoMask = 1u << 0 | 1u << 3 | 1u << 8 | 1u << 9 | 1u << 12 | 1u << 17;
  // The key is two runs of nine bytes, so mask bits 9, 12 and 17 are bits 0, 3 and 8 moved up by
  // nine. Bytes 7 and 16, which carry the channel, are fixed values and have no mask bit.
  for (DWORD ch = 1; ch <= 16; ++ch) {
    SCOPED_TRACE(ch);
    const CtrlKeyEntry& key = Key(table, 28, ch - 1);
    ASSERT_EQ(key.bCount, 18);
    EXPECT_EQ(key.pbBytes[7], ch);
    EXPECT_EQ(key.pbBytes[16], ch);
    EXPECT_EQ(key.pbBytes[3], 0x0B);
    EXPECT_EQ(key.pbBytes[17], 0x06);
    EXPECT_EQ(key.dwMask, pelcoMask);
  }
  // [CH3] in full, with 3 at positions 7 and 16.
  EXPECT_EQ(KeyBytes(Key(table, 28, 2)),
            (std::vector<BYTE>{7, 0x07, 0xFF, 0x0B, 0, 0x07, 0, 3, 6, 7, 0x07, 0xFF, 0x0B, 0, 0x03,
                               0, 3, 6}));
  EXPECT_EQ(KeyBytes(Key(table, 29, 71)), (std::vector<BYTE>{0x73, 0x00})) << "[4CUT_LT]";
  for (DWORD k = 0; k < kCtrlKeySections; ++k)
    EXPECT_EQ(Key(table, 0, k).bCount, 0) << "undefined keys of the first device";
}

TEST(CtrlFileBuiltIn, TextUsesEverySection) {
  size_t length = 0;
  const char* text = CtrlFileBuiltInText(&length);
  ASSERT_NE(text, nullptr);
  // Built from the reported length, so a wrong length shows in the checks of the text's end.
  const std::string t(text, length);
  EXPECT_EQ(std::string(kCtrlFileName), "CtrlFile.INI");
  for (DWORD s = 0; s < kCtrlSectionCount; ++s) {
    // The line ends on both sides make sure that the header stands on a line of its own and is not
    // just part of a comment or a longer line.
    const std::string line = std::string("\n") + CtrlSectionName(s) + "\r\n";
    EXPECT_NE(t.find(line), std::string::npos) << CtrlSectionName(s);
  }
  EXPECT_EQ(CtrlSectionName(kCtrlSectionCount), nullptr);
  // Twelve characters: seven for "[EOF]" with its line end and five for "End" with its own.
  EXPECT_EQ(t.substr(t.size() - 12), "[EOF]\r\nEnd\r\n");
}

TEST(CtrlFileBuiltIn, AllRowsBoundThreeDevicesLeftOver) {
  CCtrlFile table(nullptr);
  ASSERT_EQ(table.LoadCtrlFile(), 1);
  ASSERT_EQ(table.BindDeviceTypes(), 1);
  // Marks each device some row points at; what stays false is listed as unbound below.
  std::vector<bool> used(30, false);
  for (DWORD r = 0; r < kCtrlTypeRows; ++r) {
    const CtrlTypeRow* row = table.TypeRow(r);
    SCOPED_TRACE(row->pszName);
    ASSERT_NE(row->pDevice, nullptr);
    EXPECT_STREQ(row->pDevice->chName, row->pszName);
    // A row's code equals its index, so the table's order is part of its meaning and rows cannot
    // be moved freely.
    EXPECT_EQ(row->bCode, r);
    const BYTE kind = r == 0 ? 3 : ((r >= 1 && r <= 9) || r == 15 || r == 16) ? 1 : 0;
    EXPECT_EQ(row->bKind, kind);
    // The pointer difference gives the device index, which works only because the devices lie in
    // one array starting at Device(0).
    used[row->pDevice - table.Device(0)] = true;
  }
  // Several rows may share one device, so a device does not lead back to a single row.
  EXPECT_EQ(table.TypeRow(8)->pDevice, table.TypeRow(26)->pDevice) << "both PTZ rows";
  EXPECT_EQ(table.TypeRow(8)->pDevice, table.Device(10));
  std::vector<std::string> unbound;
  for (INT i = 0; i < 30; ++i) {
    if (!used[i]) unbound.push_back(table.Device(i)->chName);
  }
  EXPECT_EQ(unbound, (std::vector<std::string>{"4CH QUAD", "16CH MUTLIPLEXER",
                                               "16CH NETWORK DMR (NO USE)"}));
  EXPECT_EQ(table.TypeRow(kCtrlTypeRows), nullptr);
}

TEST(CtrlFileBind, FirstDeviceOfANameWinsAndMissingRowsStayUnbound) {
  CCtrlFile table(nullptr);
  ASSERT_EQ(Load(table,
                 "[DEVICE NUMBER]\n3\n[DEVICE NAME]\n610w\n[DEVICE NAME]\n610W\n"
                 "[DEVICE NAME]\nCAMERA\n[EOF]\nEND\n"),
            1);
  // Names were upper-cased by the load, so "610w" and "610W" are equal here and row 16 takes
  // device 0. Rows without a match are no failure.
  ASSERT_EQ(table.BindDeviceTypes(), 1);
  EXPECT_EQ(table.TypeRow(16)->pDevice, table.Device(0));
  EXPECT_EQ(table.TypeRow(0)->pDevice, table.Device(2));
  for (DWORD r = 1; r < kCtrlTypeRows; ++r) {
    if (r != 16) {
      EXPECT_EQ(table.TypeRow(r)->pDevice, nullptr) << r;
    }
  }
  CCtrlFile empty(nullptr);
  // Binding a table that was never loaded also succeeds, with nothing to bind.
  EXPECT_EQ(empty.BindDeviceTypes(), 1);
}

// ---- PTZ settings cache and device lists ------------------------------------------------------

DeviceEntryRec Entry(BYTE code, BYTE id, DWORD rate) {
  // Value initialisation zeroes whatever is not set below, so entries start out alike.
  DeviceEntryRec e{};
  e.bDeviceCode = code;
  e.bID = id;
  e.dwRate = rate;
  return e;
}

bool SameEntry(const DeviceEntryRec& a, const DeviceEntryRec& b) {
  // Compares field by field, as a raw memory compare could also trip over padding.
  return a.bDeviceCode == b.bDeviceCode && a.bID == b.bID && a.dwRate == b.dwRate;
}

TEST(CtrlFileCache, RequestTextsOnChannel4) {
  // A filler unlike any value the requests write, so a field that was touched can be told from one
  // left alone.
  const DeviceEntryRec marked = Entry(0xEE, 0xEE, 0xEEEEu);
  struct Case {
    const char* what;
    std::string text;
    // 1 does not mean that something was stored: a text without "action=set", one with neither key
    // and an unknown device type all give 1. 0 is for a field or value that cannot be used, such
    // as Title, an overflowing ID or camera 18.
    INT result;
    // Interface requests change this entry only. When both keys are present HostID is taken and
    // BaudRate ignored, even if BaudRate comes first, so the rate keeps its filler.
    DeviceEntryRec host;     // expected host entry
    // A request changes one field and leaves the other two. Type names match by prefix: "PTZ"
    // followed by 5000 more characters still gives 11.
    DeviceEntryRec camera3;  // expected entry of camera 3
  } cases[] = {
      {"CAMERA", "action=set&DVR.Device.CH3.DeviceType=CAMERA", 1, marked, Entry(0, 0xEE, 0xEEEE)},
      {"PTZ", "action=set&DVR.Device.CH3.DeviceType=PTZ", 1, marked, Entry(11, 0xEE, 0xEEEE)},
      {"PTZ prefix", "action=set&DVR.Device.CH3.DeviceType=PTZ&x=1", 1, marked,
       Entry(11, 0xEE, 0xEEEE)},
      {"other type", "action=set&DVR.Device.CH3.DeviceType=DOME", 1, marked, marked},
      {"P-D", "action=set&DVR.Device.CH3.Protocol=P-D", 1, marked, Entry(18, 0xEE, 0xEEEE)},
      {"NORMAL", "action=set&DVR.Device.CH3.Protocol=NORMAL", 1, marked, Entry(11, 0xEE, 0xEEEE)},
      {"S-E", "action=set&DVR.Device.CH3.Protocol=S-E", 1, marked, Entry(31, 0xEE, 0xEEEE)},
      {"S-T", "action=set&DVR.Device.CH3.Protocol=S-T", 1, marked, Entry(32, 0xEE, 0xEEEE)},
      {"PRA284", "action=set&DVR.Device.CH3.Protocol=PRA284", 1, marked, marked},
      {"ID", "action=set&DVR.Device.CH3.ID=7", 1, marked, Entry(0xEE, 7, 0xEEEE)},
      {"Rate", "action=set&DVR.Device.CH3.Rate=9600", 1, marked, Entry(0xEE, 0xEE, 9600)},
      {"Title", "action=set&DVR.Device.CH3.Title=X", 0, marked, marked},
      {"ID overflowing", "action=set&DVR.Device.CH3.ID=99999999999", 0, marked, marked},
      {"empty type", "action=set&DVR.Device.CH3.DeviceType=", 0, marked, marked},
      {"camera 18", "action=set&DVR.Device.CH18.ID=1", 0, marked, marked},
      {"camera 0", "action=set&DVR.Device.CH0.ID=1", 0, marked, marked},
      {"no camera number", "action=set&DVR.Device.CHx.ID=1", 0, marked, marked},
      {"HostID", "action=set&DVR.Misc.Interface.HostID=5", 1, Entry(0xEE, 5, 0xEEEE), marked},
      {"BaudRate", "action=set&DVR.Misc.Interface.BaudRate=19200", 1, Entry(0xEE, 0xEE, 19200),
       marked},
      {"HostID before BaudRate",
       "action=set&DVR.Misc.Interface.BaudRate=1&"
       "DVR.Misc.Interface.HostID=2",
       1, Entry(0xEE, 2, 0xEEEE), marked},
      {"no action=set", "action=get&DVR.Device.CH3.ID=9", 1, marked, marked},
      {"neither key", "action=set&General.Name=x", 1, marked, marked},
      {"a 5000-character value",
       "action=set&DVR.Device.CH3.DeviceType=PTZ" + std::string(5000, 'Z'), 1, marked,
       Entry(11, 0xEE, 0xEEEE)},
      {"a 5000-character value of no type",
       "action=set&DVR.Device.CH3.DeviceType=" + std::string(5000, 'P'), 1, marked, marked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CCtrlFile table(nullptr);
    ASSERT_EQ(table.SetHostEntry(4, marked), 1);
    for (DWORD i = 1; i <= kCtrlAttachedUnits; ++i)
      ASSERT_EQ(table.SetAttachedEntry(4, i, marked), 1);
    // The host passes the text's length plus one.
    EXPECT_EQ(table.CachePtzSettings(4, c.text.c_str(), static_cast<DWORD>(c.text.size() + 1)),
              c.result);
    CtrlDeviceList list{};
    ASSERT_EQ(table.GetDeviceList(4, &list), 1);
    EXPECT_TRUE(SameEntry(list.host, c.host));
    EXPECT_TRUE(SameEntry(list.attached[2], c.camera3));
    // Cameras count from 1 in the text and from 0 in the list, so CH3 is index 2. The neighbours
    // must keep the filler, which catches an index that is off by one.
    for (DWORD i = 0; i < kCtrlAttachedUnits; ++i) {
      if (i != 2) {
        EXPECT_TRUE(SameEntry(list.attached[i], marked)) << i;
      }
    }
  }
}

TEST(CtrlFileCache, ScansOnlyTheGivenLength) {
  CCtrlFile table(nullptr);
  const std::string text = "action=set&DVR.Device.CH3.ID=12345";
  // The digits 345 still follow in memory. A scan that ran past the given length would read 12345,
  // whose low byte is 57, not 12.
  const DWORD cut = static_cast<DWORD>(text.size() - 3);  // "...ID=12", no NUL inside
  std::vector<char> bytes(text.begin(), text.end());      // no NUL at the end either
  EXPECT_EQ(table.CachePtzSettings(2, bytes.data(), cut), 1);
  CtrlDeviceList list{};
  ASSERT_EQ(table.GetDeviceList(2, &list), 1);
  EXPECT_EQ(list.attached[2].bID, 12);
  // "action=set" has ten characters, so nine hide it and the text counts as no set request.
  EXPECT_EQ(table.CachePtzSettings(2, bytes.data(), 9), 1) << "\"action=set\" is cut off";
  EXPECT_EQ(table.CachePtzSettings(2, nullptr, 0), 1);
}

TEST(CtrlFileCache, OtherChannelsStoreNothing) {
  struct Case {
    // The text is checked whatever the channel is: a bad field gives 0 even on channel 40, while a
    // good one gives 1 and is not stored.
    DWORD channel;
    const char* text;
    INT result;
  } cases[] = {
      {0, "action=set&DVR.Device.CH3.ID=7", 1},
      {33, "action=set&DVR.Device.CH3.ID=7", 1},
      {40, "action=set&DVR.Misc.Interface.HostID=5", 1},
      {40, "action=set&DVR.Device.CH3.Title=X", 0},
      {0xFFFFFFFFu, "action=set&DVR.Device.CH99.ID=1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    CCtrlFile table(nullptr);
    EXPECT_EQ(table.CachePtzSettings(c.channel, c.text, static_cast<DWORD>(strlen(c.text) + 1)),
              c.result);
    // Goes through all channels, since a number out of range could otherwise land in another
    // channel's entry unnoticed.
    for (DWORD ch = 1; ch <= kCtrlHostChannels; ++ch) {
      CtrlDeviceList list{};
      ASSERT_EQ(table.GetDeviceList(ch, &list), 1);
      EXPECT_TRUE(SameEntry(list.host, DeviceEntryRec{}));
      for (const DeviceEntryRec& e : list.attached) EXPECT_TRUE(SameEntry(e, DeviceEntryRec{}));
    }
  }
}

TEST(CtrlFileDeviceList, SettersAndTheReadCopy) {
  CCtrlFile table(nullptr);
  const DeviceEntryRec host = Entry(0x1B, 1, 2400);
  const DeviceEntryRec cam = Entry(0x12, 9, 4800);
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each gets the table
    // and the entry as arguments.
    BOOL (*call)(CCtrlFile&, const DeviceEntryRec&);
    BOOL result;
  } cases[] = {
      {"host entry, channel 1",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetHostEntry(1, e); }, 1},
      {"host entry, channel 32",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetHostEntry(32, e); }, 1},
      {"host entry, channel 0",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetHostEntry(0, e); }, 0},
      {"host entry, channel 33",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetHostEntry(33, e); }, 0},
      {"attached 1",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetAttachedEntry(1, 1, e); }, 1},
      {"attached 17",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetAttachedEntry(32, 17, e); }, 1},
      {"attached 0",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetAttachedEntry(1, 0, e); }, 0},
      {"attached 18",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetAttachedEntry(1, 18, e); }, 0},
      {"attached on channel 0",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetAttachedEntry(0, 1, e); }, 0},
      {"attached on channel 33",
       [](CCtrlFile& t, const DeviceEntryRec& e) { return t.SetAttachedEntry(33, 1, e); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case text picks the entry: if it begins with "host" the host entry is passed, otherwise
    // the camera one. A new case must be worded accordingly.
    EXPECT_EQ(c.call(table, std::string(c.what).find("host") == 0 ? host : cam), c.result);
  }
  EXPECT_EQ(table.SetHostCount(1), 1);
  EXPECT_EQ(table.SetAttachedCount(16), 1);
  // One more than each largest value: 1 host and 17 attached units.
  EXPECT_EQ(table.SetHostCount(2), 0);
  EXPECT_EQ(table.SetAttachedCount(18), 0);

  CtrlDeviceList list{};
  ASSERT_EQ(table.GetDeviceList(1, &list), 1);
  EXPECT_TRUE(SameEntry(list.host, host));
  EXPECT_TRUE(SameEntry(list.attached[0], cam));
  // Unit 17 was written on channel 32 only, so channel 1 must still have it empty.
  EXPECT_TRUE(SameEntry(list.attached[16], DeviceEntryRec{}));
  EXPECT_EQ(list.dwHostCount, 1u);
  EXPECT_EQ(list.dwAttachedCount, 16u) << "refused counts changed nothing";
  ASSERT_EQ(table.GetDeviceList(32, &list), 1);
  EXPECT_TRUE(SameEntry(list.host, host));
  EXPECT_TRUE(SameEntry(list.attached[16], cam));
  EXPECT_EQ(list.dwAttachedCount, 16u) << "one count for all channels";

  // The host entry keeps the attached count, as the connect's fallback needs.
  ASSERT_EQ(table.SetHostEntry(5, Entry(0x1B, 0, 2400)), 1);
  ASSERT_EQ(table.SetHostCount(1), 1);
  ASSERT_EQ(table.GetDeviceList(5, &list), 1);
  EXPECT_EQ(list.dwAttachedCount, 16u);

  EXPECT_EQ(table.GetDeviceList(0, &list), 0);
  EXPECT_EQ(table.GetDeviceList(33, &list), 0);
  EXPECT_EQ(table.GetDeviceList(1, nullptr), 0);
}

// ---- In a COM context -----------------------------------------------------------------------

TEST(CtrlFileContext, InitialLoadsAndBindsExitFrees) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      DllGetClassObject(CLSID_CIZUL_COM, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  IIZUL_COM* obj = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IIZUL_COM, reinterpret_cast<void**>(&obj)), S_OK);
  // The object holds its own reference, so the factory can go at once.
  factory->Release();
  // Gives the test the members behind the interface. The cast holds because this factory makes
  // objects of just this class.
  auto* impl = static_cast<CIZUL_COM*>(obj);
  // The second round shows that the object can be initialised again after an exit and gets a fully
  // bound table once more.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(obj->ZUL_Initial(0), 1);
    ASSERT_NE(impl->m_pZul, nullptr);
    // Belongs to the context and must not be used after ZUL_Exit.
    const CCtrlFile* table = impl->m_pZul->m_pCtrlFile;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->m_pOwner, impl->m_pZul);
    EXPECT_EQ(table->m_nDeviceCount, 30);
    for (DWORD r = 0; r < kCtrlTypeRows; ++r) EXPECT_NE(table->TypeRow(r)->pDevice, nullptr) << r;
    ASSERT_EQ(obj->ZUL_Exit(), 1);
    EXPECT_EQ(impl->m_pZul, nullptr);
  }
  obj->Release();
#ifdef ZUL_LEAK_CHECK
  // Runs after the last Release, so that memory the object failed to free is counted. This form of
  // the check reports leaks by a non-zero result and lets the test program go on.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the key table went with the context";
#endif
}

}  // namespace
