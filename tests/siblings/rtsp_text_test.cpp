// The RTSP layer's shared text helpers.
#include "siblings/rtsp_text.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RtspText, TrimTakesBlanksAndTabsFromBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\ta\t", "a"},
      {"a\r\n", "a\r\n"},  // only blanks and tabs
      {" \"x\" ", "\"x\""},
  };
  // The quotes in the message make leading and trailing blanks of a failing input visible.
  for (const auto& c : cases) EXPECT_EQ(rtsp::Trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(RtspText, HexTextIsLowerCaseTwoDigitsAByte) {
  // 0x00 and 0x0F need their leading zero kept, and 0xFF and 0x5C would show upper-case letters.
  const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
  EXPECT_EQ(rtsp::HexText(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(rtsp::HexText(bytes, 0), "");
}

TEST(RtspText, RandomHexHasTwoDigitsPerByteAndDiffersBetweenCalls) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string hex = rtsp::RandomHex(12);
    ASSERT_EQ(hex.size(), 24u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(hex);
  }
  // Twelve random bytes are 96 bits, so 64 draws practically cannot repeat by chance; a smaller
  // set means the generator returned the same text twice.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(rtsp::RandomHex(0), "");
  EXPECT_EQ(rtsp::RandomHex(40).size(), 80u) << "no cap on the length";
}

}  // namespace
