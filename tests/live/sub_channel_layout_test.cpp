// The layout table, its text forms and the connect's rules.
#include "live/stream/sub_channel_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Checks the sub-channel layout functions against expected values kept in tables: the channel
// range behind each layout code, the request and connect texts built from it, and the mode values
// a connect leaves behind. The tests loop over those tables and name the failing code or case in
// the message. Both helpers turn a run of channels into space-separated numbers, so a list
// returned by the layout code and one from a table are compared as text. The tests share only
// constant data, so their order does not matter.
std::string Range(INT first, INT last) {
  std::string s;
  for (INT c = first; c <= last; ++c) s += (c == first ? "" : " ") + std::to_string(c);
  return s;
}

// A list stores its first channel and a count, so the last channel is first plus count minus 1:
// {13, 4} gives "13 14 15 16". A count of 0 gives an empty string.
std::string ListText(const LayoutList& l) { return Range(l.nFirst, l.nFirst + l.nCount - 1); }

const std::string kPrefix = "OPTION:SET_PARAMETER&video_ch=";

// The connect's lists by picture count, as the layouts are grouped.
struct CodeList {
  // Positive here; ConnectRules passes the same codes negated, so -24 there selects code 24.
  INT code;
  INT first;
  INT last;
};
// Both ends are inclusive, so {24, 13, 24} is layout 24 showing the twelve channels 13 to 24.
// Codes 4 and 31 are absent because they have a size but no connect list.
const CodeList kConnectLists[] = {
    // 4 pictures
    {1, 1, 4},
    {2, 5, 8},
    {3, 9, 12},
    {5, 13, 16},
    {6, 17, 20},
    {7, 21, 24},
    {8, 25, 28},
    {9, 29, 32},
    {10, 33, 36},
    {39, 37, 40},
    {40, 41, 44},
    {41, 45, 48},
    {42, 49, 52},
    {43, 53, 56},
    {44, 57, 60},
    {45, 61, 64},
    // 6
    {11, 1, 6},
    {12, 7, 12},
    {13, 4, 9},
    {14, 13, 18},
    {15, 19, 24},
    {16, 25, 30},
    {17, 31, 36},
    // 8
    {35, 1, 8},
    {36, 9, 16},
    {37, 2, 9},
    {46, 17, 24},
    {47, 25, 32},
    {48, 33, 40},
    {49, 29, 36},
    {50, 41, 48},
    {51, 49, 56},
    {52, 57, 64},
    // 9
    {18, 1, 9},
    {19, 10, 18},
    {20, 8, 16},
    {21, 19, 27},
    {22, 28, 36},
    {53, 37, 45},
    {54, 46, 54},
    {55, 55, 63},
    {56, 56, 64},
    // 12, 13, 16
    {23, 1, 12},
    {24, 13, 24},
    {25, 25, 36},
    {26, 1, 13},
    {27, 4, 16},
    {28, 1, 16},
    {29, 17, 32},
    {30, 21, 36},
    {57, 33, 48},
    {58, 49, 64},
    // 25, 36, 64
    {32, 1, 25},
    {33, 12, 36},
    {34, 1, 36},
    {59, 29, 64},
    {38, 1, 64},
};

TEST(SubChannelLayout, EveryConnectListAndText) {
  // Catches a row lost from the table: codes 1 to 59 without 4 and 31 make 57.
  ASSERT_EQ(std::size(kConnectLists), 57u) << "57 fixed connect texts";
  for (const CodeList& c : kConnectLists) {
    LayoutList l{};
    ASSERT_TRUE(LayoutConnectList(c.code, &l)) << c.code;
    EXPECT_EQ(ListText(l), Range(c.first, c.last)) << c.code;
    EXPECT_EQ(LayoutSize(c.code), c.last - c.first + 1) << c.code;
    char text[512];
    // An assert, because the buffer is uninitialised until this succeeds. The longest text,
    // channels 1 to 64, takes 212 characters after which the terminator still fits.
    ASSERT_TRUE(FormatLayoutConnectText(l, text, sizeof text));
    EXPECT_EQ(text, kPrefix + Range(c.first, c.last)) << c.code;
  }
  LayoutList l{};
  // The gaps at 4 and 31, both ends just outside the table and the extreme integers must all be
  // refused by the lookup.
  for (INT none : {0, 4, 31, 60, -1, INT_MIN, INT_MAX}) {
    EXPECT_FALSE(LayoutConnectList(none, &l)) << none;
  }
  // The size is known even where no connect list exists; 0 is the answer for a code outside the
  // table.
  EXPECT_EQ(LayoutSize(4), 4);
  EXPECT_EQ(LayoutSize(31), 24);
  EXPECT_EQ(LayoutSize(60), 0);
}

// The range of a code can depend on the device's source count: code 12 means channels 3 to 8 on 8
// sources but 7 to 12 on 16.
TEST(SubChannelLayout, DeviceSizeVariants) {
  struct Case {
    INT code;
    INT sources;
    const char* list;  // null: none
  };
  const Case cases[] = {
      {2, 6, "3 4 5 6"},
      {2, 8, "5 6 7 8"},
      {4, 9, "6 7 8 9"},
      {12, 8, "3 4 5 6 7 8"},
      {12, 16, "7 8 9 10 11 12"},
      {14, 16, "11 12 13 14 15 16"},
      {14, 36, "13 14 15 16 17 18"},
      {24, 16, "5 6 7 8 9 10 11 12 13 14 15 16"},
      {24, 36, "13 14 15 16 17 18 19 20 21 22 23 24"},
      {27, 16, "4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {27, 32, "14 15 16 17 18 19 20 21 22 23 24 25 26"},
      {18, 8, "1 2 3 4 5 6 7 8"},
      {18, 9, "1 2 3 4 5 6 7 8 9"},
      {31, 24, nullptr},
      {0, 16, nullptr},
  };
  for (const Case& c : cases) {
    LayoutList l{};
    const bool has = LayoutDeviceList(c.code, c.sources, &l);
    // Must stop the test on a mismatch: a list returned where none is expected would otherwise be
    // compared with a null pointer.
    ASSERT_EQ(has, c.list != nullptr) << c.code << " on " << c.sources;
    if (has) {
      EXPECT_EQ(ListText(l), c.list) << c.code << " on " << c.sources;
    }
  }
}

TEST(SubChannelLayout, RequestForms) {
  char text[512];
  // The flag only decides the blank after the colon: false writes one before the first channel,
  // true leaves it out.
  ASSERT_TRUE(FormatLayoutRequestText("10.0.0.2", 80, LayoutList{1, 4}, false, text, sizeof text));
  EXPECT_STREQ(text, "http://10.0.0.2:80/OPTION:SET_PARAMETER&video_ch: 1 2 3 4");
  ASSERT_TRUE(FormatLayoutRequestText("10.0.0.2", 80, LayoutList{1, 4}, true, text, sizeof text));
  EXPECT_STREQ(text, "http://10.0.0.2:80/OPTION:SET_PARAMETER&video_ch:1 2 3 4");
  ASSERT_TRUE(FormatSingleRequestText("h", 8080, 7, text, sizeof text));
  EXPECT_STREQ(text, "http://h:8080/OPTION:SET_PARAMETER&video_ch: 7");
  ASSERT_TRUE(FormatSingleAudioRequestText("h", 81, 3, 2, text, sizeof text));
  EXPECT_STREQ(text, "http://h:81/OPTION:SET_PARAMETER&video_ch: 3\r\naudio_ch: 2");
  ASSERT_TRUE(FormatSingleConnectText(12, text, sizeof text));
  EXPECT_STREQ(text, "OPTION:SET_PARAMETER&video_ch=12");

  // No room: nothing half written.
  char small[40];
  // The text for channels 1 to 16 needs 68 characters, so 40 bytes cannot hold it. The buffer must
  // end up empty, not with a shortened list that would select other channels.
  EXPECT_FALSE(FormatLayoutConnectText(LayoutList{1, 16}, small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(
      FormatSingleRequestText("a-very-long-host-name.example", 80, 1, small, sizeof small));
  EXPECT_STREQ(small, "");
  // With size 0 there is no room even for a terminator, so only the return value is checked.
  EXPECT_FALSE(FormatSingleConnectText(1, small, 0));
}

struct RuleCase {
  const char* what;
  INT n;
  INT s;
  WORD t;
  BYTE flags;
  bool callerUrl;
  // Expected:
  std::string text;
  // Stays 0 when the text matches no layout code, as for a single channel or for 24 sources.
  INT cutMode;
  // The odd start value -7 shows whether the field was written: it survives unless the rules
  // settle on one channel.
  INT single;  // nSingleChannel (it comes in as -7)
  // Follows the outcome, not the request: channel 9 on 8 sources falls back to 1 and leaves 1
  // here, while a layout request such as -24 keeps its negative code.
  INT nAfter;  // nDevcmdSubChannelMode afterwards
};

TEST(SubChannelLayout, ConnectRules) {
  const BYTE ms = kShortNameMultistream;
  // The first number selects the rule: 0 asks for the device default, a positive value for that
  // channel, a negative one for the layout with the negated code. Type 99 without the multistream
  // flag overrides a layout request with channel 1, unless the caller brought a URL.
  const RuleCase cases[] = {
      // Rule 1: the device default.
      {"type 99 without V_Multistream", 0, 16, 99, 0, false, kPrefix + "1", 0, 1, 1},
      {"type 99 with V_Multistream", 0, 16, 99, ms, false, kPrefix + Range(1, 16), 28, -7, 0},
      {"type 98 without V_Multistream", 0, 16, 98, 0, false, kPrefix + Range(1, 16), 28, -7, 0},
      {"36 sources", 0, 36, 30, 0, false, kPrefix + Range(1, 36), 34, -7, 0},
      {"64 sources", 0, 64, 30, 0, false, kPrefix + Range(1, 64), 38, -7, 0},
      {"type 39 with 4 sources", 0, 4, 39, 0, false, kPrefix + Range(1, 16), 28, -7, 0},
      {"12 sources", 0, 12, 30, 0, false, kPrefix + Range(1, 12), 23, -7, 0},
      {"8 sources", 0, 8, 30, 0, false, kPrefix + Range(1, 8), 18, -7, 0},
      {"type 46", 0, 4, 46, 0, false, kPrefix + Range(1, 8), 18, -7, 0},
      {"9 sources", 0, 9, 30, 0, false, kPrefix + Range(1, 9), 18, -7, 0},
      {"6 sources", 0, 6, 30, 0, false, kPrefix + Range(1, 6), 11, -7, 0},
      {"type 93", 0, 2, 93, 0, false, kPrefix + Range(1, 4), 1, -7, 0},
      {"4 sources", 0, 4, 30, 0, false, kPrefix + Range(1, 4), 1, -7, 0},
      {"24 sources, no type rule", 0, 24, 30, 0, false, kPrefix + Range(1, 24), 0, -7, 0},
      {"one source", 0, 1, 30, 0, false, kPrefix + "1", 0, -7, 0},
      {"no source", 0, 0, 30, 0, false, kPrefix, 0, -7, 0},
      {"negative sources", 0, -1, 30, 0, false, kPrefix, 0, -7, 0},
      {"500 sources: 64 channels", 0, 500, 30, 0, false, kPrefix + Range(1, 64), 0, -7, 0},
      // Rule 2: one channel.
      {"5 on 8 sources", 5, 8, 30, 0, false, kPrefix + "5", 0, 5, 5},
      {"9 on 8 sources", 9, 8, 30, 0, false, kPrefix + "1", 0, 1, 1},
      {"12 on 8 sources", 12, 8, 30, 0, false, kPrefix + "1", 0, 1, 1},
      {"8 on 8 sources", 8, 8, 30, 0, false, kPrefix + "8", 0, 8, 8},
      {"16 on type 52", 16, 4, 52, 0, false, kPrefix + "16", 0, 16, 16},
      {"5 on type 61 with 2 sources", 5, 2, 61, 0, false, kPrefix + "1", 0, 1, 1},
      {"5 on type 61 with 16 sources", 5, 16, 61, 0, false, kPrefix + "5", 0, 5, 5},
      {"5 on 20 sources", 5, 20, 30, 0, false, kPrefix + "5", 0, 5, 5},
      {"21 on 20 sources", 21, 20, 30, 0, false, kPrefix + "1", 0, 1, 1},
      {"caller URL, 100", 100, 24, 30, 0, true, kPrefix + "100", 0, 100, 100},
      {"caller URL, 100 on 16 sources", 100, 16, 30, 0, true, kPrefix + "1", 0, 1, 1},
      {"type 99 without V_Multistream, 3", 3, 16, 99, 0, false, kPrefix + "3", 0, 3, 3},
      // Rule 3: a fixed layout.
      {"-24", -24, 36, 30, 0, false, kPrefix + Range(13, 24), 24, -7, -24},
      {"-1", -1, 16, 30, 0, false, kPrefix + Range(1, 4), 1, -7, -1},
      {"-59", -59, 64, 30, 0, false, kPrefix + Range(29, 64), 59, -7, -59},
      {"-31", -31, 24, 30, 0, false, "", 0, -7, -31},
      {"-4", -4, 9, 30, 0, false, "", 0, -7, -4},
      {"-60", -60, 64, 30, 0, false, "", 0, -7, -60},
      {"INT_MIN", INT_MIN, 64, 30, 0, false, "", 0, -7, INT_MIN},
      {"type 99 without V_Multistream, -5", -5, 16, 99, 0, false, kPrefix + "1", 0, 1, 1},
      {"the same with a caller URL", -5, 16, 99, 0, true, kPrefix + Range(13, 16), 5, -7, -5},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const LayoutConnectIn in{c.n, c.s, c.t, c.flags, c.callerUrl};
    LayoutConnectOut out{};
    char text[512];
    // Filling the buffer shows that the text is really written and terminated, also where the
    // expected text is empty, as for -31.
    memset(text, 'x', sizeof text);
    // Succeeds even for a layout without a list; the text is then empty and the cut mode 0.
    ASSERT_TRUE(BuildConnectLayout(in, -7, &out, text, sizeof text));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(out.nDevcmdCutMode, c.cutMode);
    EXPECT_EQ(out.nSingleChannel, c.single);
    EXPECT_EQ(out.nSubChannelMode, c.nAfter);
    // Only the case with 500 sources has its default list cut, to 64 channels.
    EXPECT_EQ(out.bDefaultListBounded, c.s == 500);
  }
}

TEST(SubChannelLayout, ConnectTextWithoutRoomChangesNothing) {
  // The default for 64 sources needs 212 characters and the buffer has 64. The start values 11 and
  // 12 differ from the 38 and 0 a successful call would leave, so a partial update would show.
  const LayoutConnectIn in{0, 64, 30, 0, false};
  LayoutConnectOut out{11, 12, 13, false};
  char text[64];
  EXPECT_FALSE(BuildConnectLayout(in, 0, &out, text, sizeof text));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(out.nDevcmdCutMode, 11);
  EXPECT_EQ(out.nSingleChannel, 12);
}

TEST(SubChannelLayout, RotationFlagsAndSizeRequests) {
  for (INT code = 0; code <= 60; ++code) {
    BYTE single = 0;
    BYTE group = 0;
    LayoutRotationFlags(code, &single, &group);
    // These are exactly the codes with a four-channel connect list. Code 4 also has size 4 but no
    // such list, so neither flag is set for it.
    const bool quad =
        (code >= 1 && code <= 3) || (code >= 5 && code <= 10) || (code >= 39 && code <= 45);
    EXPECT_EQ(single, code == 0 ? 1 : 0) << code;
    EXPECT_EQ(group, quad ? 1 : 0) << code;
  }
  // A size maps to the negated code of the layout that starts at channel 1: 8 gives -35, channels
  // 1 to 8. Size 24 gives -31, which has no connect list, and sizes without a layout give 0.
  const INT sizes[][2] = {{4, -1},   {6, -11},  {8, -35},  {9, -18},  {12, -23},
                          {13, -26}, {16, -28}, {24, -31}, {25, -32}, {36, -34},
                          {64, -38}, {5, 0},    {0, 0},    {32, 0}};
  for (const auto& s : sizes) EXPECT_EQ(LayoutRequestForSize(s[0]), s[1]) << s[0];
}

}  // namespace
