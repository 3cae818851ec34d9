// Status codes, device-type sets and resolution names.
#include <gtest/gtest.h>

#include <map>

#include "device/dev_types.h"
#include "device/http_status.h"
#include "device/media_names.h"

// The listed statuses take the codes -1 to -23 in ascending order without gaps, and whatever is
// not listed falls to -100. That includes 200, so the result says something only for a status
// already known to be a failure. The rows for 303, 411, 499 and 506 lie directly beside listed
// values and catch a test by range.
TEST(HttpStatusToError, Table) {
  struct Case {
    INT status, code;
  } cases[] = {{203, -1},
               {204, -2},
               {300, -3},
               {301, -4},
               {302, -5},
               {304, -6},
               {400, -7},
               {401, -8},
               {402, -9},
               {403, -10},
               {404, -11},
               {405, -12},
               {406, -13},
               {407, -14},
               {408, -15},
               {409, -16},
               {410, -17},
               {500, -18},
               {501, -19},
               {502, -20},
               {503, -21},
               {504, -22},
               {505, -23},
               // everything else
               {200, -100},
               {201, -100},
               {202, -100},
               {303, -100},
               {411, -100},
               {499, -100},
               {506, -100},
               {0, -100},
               {-1, -100}};
  for (const Case& c : cases) EXPECT_EQ(HttpStatusToError(c.status), c.code) << c.status;
}

// The classes are scattered sets and not ranges, so the rows sit at their borders: 16 is class 2
// and 17 is class 0, 38 is class 0 and 39 is class 4. The two highest values belong to no set and
// give 0.
TEST(GetDeviceClass, Table) {
  struct Case {
    WORD type;
    BYTE cls;
  } cases[] = {{0, 0},  {1, 1},  {2, 2},  {3, 3},      {4, 1},     {5, 1},  {6, 1},
               {7, 2},  {9, 2},  {10, 3}, {12, 3},     {13, 3},    {14, 2}, {16, 2},
               {17, 0}, {38, 0}, {39, 4}, {40, 4},     {41, 0},    {45, 4}, {47, 4},
               {48, 0}, {52, 4}, {53, 4}, {61, 4},     {70, 4},    {78, 4}, {88, 4},
               {93, 4}, {96, 4}, {97, 0}, {0xFFFE, 0}, {0xFFFF, 0}};
  for (const Case& c : cases) EXPECT_EQ(GetDeviceClass(c.type), c.cls) << c.type;
}

TEST(GetDeviceClass, ClassSizes) {
  std::map<int, int> sizes;
  // The counter is a DWORD because a WORD would wrap from 0xFFFF to 0 and the loop would not end.
  for (DWORD t = 0; t <= 0xFFFF; ++t) sizes[GetDeviceClass(static_cast<WORD>(t))]++;
  EXPECT_EQ(sizes[1], 4);
  EXPECT_EQ(sizes[2], 7);
  EXPECT_EQ(sizes[3], 5);
  EXPECT_EQ(sizes[4], 13);
  // The four sets hold 4 + 7 + 5 + 13 = 29 types and the rest is class 0. Together with the table
  // this catches a type added to a set by mistake, even one that has no row. A type added on
  // purpose changes the size of its class and this sum.
  EXPECT_EQ(sizes[0], 0x10000 - 29);
}

// Many rows are neighbours with different answers, such as 35 and 36, 45 and 46 or 83 and 84, so a
// border moved by one shows.
TEST(IsDevTypeH264Default, SpotChecks) {
  struct Case {
    WORD type;
    bool h264;
  } cases[] = {{31, false},  {32, true},     {35, true},  {36, false}, {37, false}, {38, true},
               {39, false},  {40, false},    {41, true},  {45, true},  {46, false}, {48, true},
               {51, true},   {52, false},    {54, false}, {55, true},  {83, true},  {84, false},
               {86, false},  {87, true},     {96, true},  {97, false}, {98, false}, {99, true},
               {100, false}, {0xFFFE, false}};
  for (const Case& c : cases) EXPECT_EQ(IsDevTypeH264Default(c.type), c.h264) << c.type;
}

// Video and audio counts are separate lookups and one does not follow from the other: types 8 and
// 19 both have 8 video sources, but 0 and 4 audio sources. 0xFFFE is treated as 16 and 4, while
// 0xFFFF gets 1 and 0.
TEST(DevTypeSourceCounts, Table) {
  struct Case {
    WORD type;
    INT video, audio;
  } cases[] = {{0, 1, 0},       {1, 1, 1},     {2, 1, 2},   {7, 4, 0},   {8, 8, 0},   {9, 16, 0},
               {18, 16, 4},     {19, 8, 4},    {21, 4, 1},  {29, 4, 2},  {30, 16, 4}, {34, 4, 4},
               {36, 4, 0},      {41, 4, 0},    {45, 4, 4},  {49, 16, 4}, {55, 16, 1}, {56, 8, 1},
               {57, 4, 1},      {58, 1, 0},    {66, 16, 4}, {81, 8, 4},  {93, 4, 4},  {96, 4, 0},
               {0xFFFE, 16, 4}, {0xFFFF, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(DevTypeVideoSourceCount(c.type), c.video) << c.type;
    EXPECT_EQ(DevTypeAudioSourceCount(c.type), c.audio) << c.type;
  }
}

TEST(DevTypeSets, Sizes) {
  // Number of types in each set, over the whole 16-bit range.
  std::map<int, int> video, audio;
  int keeps = 0, g1 = 0, g2 = 0, g3 = 0;
  for (DWORD t = 0; t <= 0xFFFF; ++t) {
    const WORD w = static_cast<WORD>(t);
    video[DevTypeVideoSourceCount(w)]++;
    audio[DevTypeAudioSourceCount(w)]++;
    // The answers are added up as 0 or 1, so each sum is the size of its set. A type may count in
    // several sums, since the sets overlap.
    keeps += DevTypeKeepsAudio(w);
    g1 += IsDevTypeGroup1(w);
    g2 += IsDevTypeGroup2(w);
    g3 += IsDevTypeGroup3(w);
  }
  EXPECT_EQ(video[16], 12);
  EXPECT_EQ(video[8], 12);
  EXPECT_EQ(video[4], 24);
  EXPECT_EQ(audio[1], 16);
  EXPECT_EQ(audio[2], 2);
  EXPECT_EQ(audio[4], 20);
  EXPECT_EQ(keeps, 6);
  EXPECT_EQ(g1, 39);
  EXPECT_EQ(g2, 13);
  EXPECT_EQ(g3, 10);
}

// The sets are not exclusive: 34 keeps audio and is in group 2, 58 is in groups 1 and 3, and 7 is
// in none. The rows cover five of the six types that keep audio.
TEST(DevTypeSets, Membership) {
  struct Case {
    WORD type;
    bool keeps, g1, g2, g3;
  } cases[] = {
      {1, false, true, false, false},   {6, false, true, false, false},
      {7, false, false, false, false},  {22, false, true, false, false},
      {34, true, false, true, false},   {38, true, false, true, false},
      {42, true, false, false, false},  {44, true, false, false, false},
      {45, false, false, false, false}, {57, true, false, false, false},
      {58, false, true, false, true},   {61, false, false, false, false},
      {69, false, true, false, true},   {70, false, false, false, false},
      {74, false, true, false, true},   {85, false, false, true, false},
      {86, false, false, false, false}, {90, false, true, false, true},
      {92, false, true, false, false},  {95, false, true, false, true},
      {99, false, true, false, false},  {0xFFFE, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DevTypeKeepsAudio(c.type), c.keeps) << c.type;
    EXPECT_EQ(IsDevTypeGroup1(c.type), c.g1) << c.type;
    EXPECT_EQ(IsDevTypeGroup2(c.type), c.g2) << c.type;
    EXPECT_EQ(IsDevTypeGroup3(c.type), c.g3) << c.type;
  }
}

TEST(ResolutionNameToCode, FirstPrefixCaseIgnored) {
  // The name in the table must be a prefix of the input, not the other way round: "CIF_N" gives 2
  // and "VGA640" gives 1, but "C" gives 255. The comparison starts at the first character, so
  // "QVGA" is not taken for "VGA". Unknown, empty and null names share the code 255.
  struct Case {
    const char* name;
    BYTE code;
  } cases[] = {{"hd720p", 5}, {"720P", 5},     {"4cif", 3},   {"cif", 2},    {"QCIF", 4},
               {"VGA", 1},    {"QVGA", 0},     {"QQVGA", 14}, {"2MP", 255},  {"SXVGA", 6},
               {"SXGA", 7},   {"WXGA", 8},     {"4CGA", 9},   {"CGA", 10},   {"D1", 11},
               {"1080P", 12}, {"hd1080p", 12}, {"UXGA", 13},  {"QXGA", 15},  {"5MP", 16},
               {"960H", 17},  {"4MP", 18},     {"nHD", 20},   {"SVGA", 21},  {"XGA", 22},
               {"6MP", 23},   {"8MP", 24},     {"UHD", 25},   {"3MP", 26},   {"CIF_N", 2},
               {"VGA640", 1}, {"", 255},       {"C", 255},    {nullptr, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(ResolutionNameToCode(c.name), c.code) << (c.name ? c.name : "(null)");
  }
}

// Code 19 has a pixel count in the test further down, but no name leads to it, so it cannot come
// out of a name lookup.
TEST(ResolutionNameToCode, NoNameGivesCode19) {
  const char* names[] = {"4CIF",  "CIF",     "QCIF",  "VGA",  "QVGA", "720P", "HD720P",
                         "SXVGA", "SXGA",    "WXGA",  "4CGA", "CGA",  "D1",   "UXGA",
                         "1080P", "HD1080P", "QQVGA", "QXGA", "5MP",  "960H", "4MP",
                         "NHD",   "SVGA",    "XGA",   "6MP",  "8MP",  "UHD",  "3MP"};
  for (const char* n : names) EXPECT_NE(ResolutionNameToCode(n), 19) << n;
}

TEST(QualityNameToCode, Table) {
  // The same prefix rule applies here: "normal1" gives 2, while "BES" is too short for BEST and
  // gives 255.
  struct Case {
    const char* name;
    BYTE code;
  } cases[] = {{"BEST", 0},  {"best", 0},  {"High", 1}, {"NORMAL", 2}, {"normal1", 2},
               {"basic", 3}, {"LOW", 255}, {"", 255},   {"BES", 255},  {nullptr, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(QualityNameToCode(c.name), c.code) << (c.name ? c.name : "(null)");
  }
}

TEST(ResolutionCodeToPixels, SpotChecks) {
  // The products are plain width times height, for example 640 x 480 = 307200 for code 1 and 1280
  // x 720 = 921600 for code 5. Codes from 27 on have no size. An unknown name therefore ends in 0
  // pixels: "2MP" gives 255, and 255 gives 0.
  struct Case {
    BYTE code;
    DWORD pixels;
  } cases[] = {{0, 76800},    {1, 307200}, {2, 84480},    {4, 21120},    {5, 921600},
               {12, 2073600}, {14, 19200}, {19, 4915200}, {23, 6088256}, {25, 8294400},
               {26, 2985984}, {27, 0},     {255, 0}};
  // Without the cast to int a BYTE would be printed as a character.
  for (const Case& c : cases) EXPECT_EQ(ResolutionCodeToPixels(c.code), c.pixels) << int(c.code);
}
