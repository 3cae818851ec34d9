/*
 * Turns name texts into byte codes by a prefix search over constant tables, and resolution codes
 * into pixel counts by direct indexing; 255 and 0 report a miss.
 */
#include "device/media_names.h"

#include <strings.h>

#include <cstring>

namespace {

struct NameCode {
  const char* name;
  BYTE code;
};

// Tried in this order; the first name the reply's word begins with wins, so
// longer words ("4CIF1", "D1-N") still find their code.
constexpr NameCode kResolutionNames[] = {
    {"4CIF", 3},   {"CIF", 2},   {"QCIF", 4},   {"VGA", 1},      {"QVGA", 0},   {"720P", 5},
    {"HD720P", 5}, {"SXVGA", 6}, {"SXGA", 7},   {"WXGA", 8},     {"4CGA", 9},   {"CGA", 10},
    {"D1", 11},    {"UXGA", 13}, {"1080P", 12}, {"HD1080P", 12}, {"QQVGA", 14}, {"QXGA", 15},
    {"5MP", 16},   {"960H", 17}, {"4MP", 18},   {"NHD", 20},     {"SVGA", 21},  {"XGA", 22},
    {"6MP", 23},   {"8MP", 24},  {"UHD", 25},   {"3MP", 26},
};

constexpr NameCode kQualityNames[] = {
    {"BEST", 0},
    {"HIGH", 1},
    {"NORMAL", 2},
    {"BASIC", 3},
};

// Indexed by the codes in kResolutionNames, so the order must follow them: "VGA" gives code 1, and
// entry 1 is 307200, 640 x 480.
constexpr DWORD kPixels[] = {
    76800,   307200,  84480,  337920,  21120,   921600,  1228800, 1310720, 1024000,
    256000,  64000,   345600, 2073600, 1920000, 19200,   3145728, 5038848, 518400,
    3939840, 4915200, 230400, 480000,  786432,  6088256, 7990272, 8294400, 2985984,
};

// Compares only as many characters as the table name has, so "4cif1" matches "4CIF" and gives 3,
// while an empty text matches no row.
template <size_t N>
BYTE FirstPrefix(const NameCode (&table)[N], const char* text) {
  if (text == nullptr) return 255;
  for (const NameCode& row : table) {
    if (strncasecmp(text, row.name, strlen(row.name)) == 0) return row.code;
  }
  return 255;
}

}  // namespace

BYTE ResolutionNameToCode(const char* name) { return FirstPrefix(kResolutionNames, name); }

BYTE QualityNameToCode(const char* name) { return FirstPrefix(kQualityNames, name); }

DWORD ResolutionCodeToPixels(BYTE code) {
  // The bound also covers the 255 of a failed name lookup, which gives 0.
  return code < sizeof kPixels / sizeof kPixels[0] ? kPixels[code] : 0;
}
