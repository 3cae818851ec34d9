/*
 * Pins down the text, byte-order, tick and record-field helpers, mostly through tables of inputs
 * and exact results. Inputs that could tempt a helper past its end are put in exact-size heap
 * blocks or next to other data, and outputs are filled with marker values first, so a stray read,
 * a stray write or an untouched field shows up. Several tables also fix how malformed input is
 * treated, which callers may depend on as much as on the normal results.
 */
#include "support/str_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Copies text into a heap block of exactly its size, so a read past the
// terminator is an ASan report rather than a silent overread.
std::unique_ptr<char[]> ExactCopy(const std::string& text) {
  // The extra byte holds the terminator, so the block ends right after it.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// The first call hands StrTokR the text, and later calls pass null so that it resumes from *save.
// Tokens point into the local buffer, so each is copied into a string before the buffer is
// released on return.
std::vector<std::string> Tokens(const std::string& text, const char* delims, char** save) {
  auto buffer = ExactCopy(text);
  std::vector<std::string> out;
  for (char* t = StrTokR(buffer.get(), delims, save); t != nullptr;
       t = StrTokR(nullptr, delims, save))
    out.emplace_back(t);
  return out;
}

TEST(StrTokR, SplitsWithoutEmptyTokens) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {",,a,,b,,", ",", {"a", "b"}},
      {"abc", ",", {"abc"}},
      {" \t a \t b\t", " \t", {"a", "b"}},
      {"key=value&k2=v2", "=&", {"key", "value", "k2", "v2"}},
  };
  for (const Case& c : cases) {
    char* save = reinterpret_cast<char*>(&save);  // garbage on entry must not matter
    EXPECT_EQ(Tokens(c.text, c.delims, &save), c.expected) << c.text;
    // Running out of tokens must null the saved position; otherwise it would still point into the
    // buffer that Tokens has already released.
    EXPECT_EQ(save, nullptr) << c.text;
  }
}

TEST(StrTokR, OnlyDelimitersLeaveTheSavedPositionNull) {
  char text[] = ";;;";
  char* save = text;
  EXPECT_EQ(StrTokR(text, ";", &save), nullptr);
  EXPECT_EQ(save, nullptr);
  // Null text with a null saved position means there is nothing to resume, so a caller may keep
  // calling after the end and just get null again.
  EXPECT_EQ(StrTokR(nullptr, ";", &save), nullptr);
}

TEST(StrTokR, ContinuesWithOtherDelimitersInPlace) {
  char text[] = "HTTP/1.1 200 OK\r\nServer: dvr\r\n";
  char* save = nullptr;
  char* version = StrTokR(text, " ", &save);
  char* status = StrTokR(nullptr, " ", &save);
  // Each call may use its own delimiters. Stopping at the line end instead of a blank would keep a
  // reason of several words whole. The token ends at the CR, and the next call skips the leftover
  // LF as a leading delimiter before it returns the header.
  char* reason = StrTokR(nullptr, "\r\n", &save);
  char* header = StrTokR(nullptr, "\r\n", &save);
  ASSERT_NE(header, nullptr);
  EXPECT_STREQ(version, "HTTP/1.1");
  EXPECT_EQ(version, text);  // tokens live in the caller's text
  EXPECT_STREQ(status, "200");
  EXPECT_STREQ(reason, "OK");
  EXPECT_STREQ(header, "Server: dvr");
  EXPECT_EQ(StrTokR(nullptr, "\r\n", &save), nullptr);
  EXPECT_EQ(save, nullptr);
  EXPECT_EQ(StrTokR(nullptr, "\r\n", &save), nullptr);
}

TEST(ReadBE, MostSignificantByteFirstAtAnyOffset) {
  struct Case {
    BYTE bytes[4];
    DWORD be32;
    WORD be16;
  };
  const Case cases[] = {
      {{0x12, 0x34, 0x56, 0x78}, 0x12345678u, 0x1234},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu, 0xFFFF},
      {{0x80, 0x00, 0x00, 0x01}, 0x80000001u, 0x8000},
      {{0x00, 0x01, 0x00, 0x00}, 0x00010000u, 0x0001},
  };
  for (const Case& c : cases) {
    // The four value bytes fill offsets 3 to 6, the end of the buffer. The 0xEE filler before them
    // would spoil the result if a read started too early.
    BYTE buffer[7] = {0xEE, 0xEE, 0xEE};
    memcpy(buffer + 3, c.bytes, 4);  // unaligned on purpose
    EXPECT_EQ(ReadBE32(buffer + 3), c.be32);
    // The 16-bit read takes just the first two bytes: 12 34 56 78 gives 0x1234.
    EXPECT_EQ(ReadBE16(buffer + 3), c.be16);
  }
}

TEST(Base64Encode, EncodesSevenBitTextAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* expected;  // null: no text
  };
  const Case cases[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {":", "Og=="},
      {"~~~", "fn5+"},
      {"???", "Pz8/"},
      {"admin:1234", "YWRtaW46MTIzNA=="},
      {"", nullptr},
      {"\x80", nullptr},
      {"ab\xff", nullptr},
      {"user:p\xe4ss", nullptr},
  };
  for (const Case& c : cases) {
    auto text = ExactCopy(c.text);
    char* encoded = Base64Encode(text.get());
    if (c.expected == nullptr) {
      EXPECT_EQ(encoded, nullptr) << c.text;
    } else {
      ASSERT_NE(encoded, nullptr) << c.text;
      EXPECT_STREQ(encoded, c.expected);
    }
    // The caller owns the encoded text and releases it with free. Refused cases pass through here
    // too, since free accepts null.
    free(encoded);
  }
}

TEST(HexStringToBytes, ReadsPairsWithinTextAndOutput) {
  struct Case {
    const char* name;
    std::string text;
    char separator;
    DWORD outSize;
    std::vector<BYTE> expected;
  };
  // A digit without a partner is dropped and output bytes with no pair become zero, so "00:1a:2"
  // gives 00 1A and four zeros. In the non-hex case G counts as 16, making 0 * 16 + 16 = 0x10, and
  // z counts as 35, making 35 * 16 + 35 = 0x253, of which the low byte 0x53 is kept.
  const Case cases[] = {
      {"mac", "00:1a:2B:3c:4D:5e", ':', 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"no separators", "001A2B3C4D5E", ':', 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"other separator", "00-1a-2b", '-', 3, {0x00, 0x1A, 0x2B}},
      {"more than fits", "00:1a:2B:3c:4D:5e:77:88", ':', 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"odd length", "00:1a:2", ':', 6, {0x00, 0x1A, 0, 0, 0, 0}},
      {"odd without separators", "abc", ':', 4, {0xAB, 0, 0, 0}},
      {"empty", "", ':', 6, {0, 0, 0, 0, 0, 0}},
      {"separators only", ":::", ':', 2, {0, 0}},
      // Non-hex characters are converted by the same rule as letters.
      {"non-hex", "0G:zz", ':', 2, {0x10, 0x53}},
      {"no output", "00:11", ':', 0, {}},
      {"long value", std::string(10000, 'a'), ':', 6, std::vector<BYTE>(6, 0xAA)},
      {"long odd value", std::string(10001, 'f'), ':', 6000,
       [] {
         std::vector<BYTE> v(6000, 0);
         // 10001 digits make 5000 pairs and one dropped digit, so 5000 bytes are 0xFF and the last
         // 1000 stay zero.
         std::fill(v.begin(), v.begin() + 5000, 0xFF);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    auto text = ExactCopy(c.text);
    // Four guard bytes follow the output and must keep 0xEE. The same filler inside the output
    // proves that bytes without a digit pair are really zeroed, not just left alone.
    std::vector<BYTE> out(c.outSize + 4, 0xEE);
    // The result is 1 for each case, even with odd digits or no output room, so it does not tell a
    // caller whether the text was complete.
    EXPECT_EQ(HexStringToBytes(text.get(), out.data(), c.outSize, c.separator), 1) << c.name;
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + c.outSize), c.expected) << c.name;
    EXPECT_EQ(std::vector<BYTE>(out.begin() + c.outSize, out.end()), std::vector<BYTE>(4, 0xEE))
        << c.name << ": written past the output size";
  }
}

TEST(ParseDateTime, StoresFieldsUpToTheFirstMissingSeparator) {
  constexpr WORD kUnset = 0xAAAA;
  struct Case {
    const char* text;
    BOOL result;
    WORD fields[6];  // year, month, day, hour, minute, second
  };
  // A field is stored once the separator after it is found; only the second needs none. In
  // "2014/05/06 07:08" the minute has no colon after it, so 8 is never stored, and with dashes not
  // even the year is. Digits are read up to the first other character: "5x" gives 5 and "x" gives
  // 0.
  const Case cases[] = {
      {"2014/05/06 07:08:09", 1, {2014, 5, 6, 7, 8, 9}},
      {"2014-05-06 07:08:09", 0, {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset}},
      {"2014/05/06 07:08", 0, {2014, 5, 6, 7, kUnset, kUnset}},
      {"2014/05", 0, {2014, kUnset, kUnset, kUnset, kUnset, kUnset}},
      {"", 0, {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset}},
      {"2014/13/40 25:61:99", 1, {2014, 13, 40, 25, 61, 99}},  // ranges are not checked
      {"x/y/z a:b:c", 1, {0, 0, 0, 0, 0, 0}},
      {"2014/5x/6 7:8:9 trailing", 1, {2014, 5, 6, 7, 8, 9}},
      {"0000000000000000000000002014/1/2 3:4:5", 1, {2014, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SYSTEMTIME st;
    // 0xAAAA matches none of the expected values, so a field left alone can be told from one
    // stored as 0.
    st.wYear = st.wMonth = st.wDay = st.wHour = st.wMinute = st.wSecond = kUnset;
    st.wDayOfWeek = 3;
    st.wMilliseconds = 456;
    auto text = ExactCopy(c.text);
    EXPECT_EQ(ParseDateTime(text.get(), &st), c.result) << c.text;
    const WORD got[6] = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.fields[i]) << c.text << " field " << i;
    // The text carries neither weekday nor milliseconds, so both must keep what the caller had in
    // them.
    EXPECT_EQ(st.wDayOfWeek, 3) << c.text;
    EXPECT_EQ(st.wMilliseconds, 456) << c.text;
  }
}

TEST(TickCompare, OrdersTimesAcrossTheWrap) {
  struct Case {
    DWORD now;
    DWORD due;
    LONG diff;
  };
  // The difference is taken modulo 2^32 and read as signed: 0x10 - 0xFFFFFFF0 gives 0x20, so the
  // time counts as reached. This orders two times correctly only while they are less than 2^31 ms
  // apart, about 24.8 days; 0x7FFFFFFF is the largest lead that still reads as positive.
  const Case cases[] = {
      {100, 100, 0},
      {101, 100, 1},
      {99, 100, -1},
      {0x00000010u, 0xFFFFFFF0u, 0x20},   // due just before the wrap, now just after
      {0xFFFFFFF0u, 0x00000010u, -0x20},  // due just after the wrap
      {0x7FFFFFFFu, 0, 0x7FFFFFFF},
      {0x00001000u, 0xFFFFF000u, 0x2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TickDiff(c.now, c.due), c.diff) << std::hex << c.now << " " << c.due;
    EXPECT_EQ(TickReached(c.now, c.due), c.diff >= 0) << std::hex << c.now << " " << c.due;
  }
}

TEST(TickCompare, DueTimeThroughTheClockHookCrossingTheWrap) {
  PlatTimeHookSet(0xFFFFF000ull, 1400000000000ll);
  DWORD start = GetTickCount();
  EXPECT_EQ(start, 0xFFFFF000u);
  DWORD due = start + 0x2000;  // wraps to 0x1000
  // A plain now >= due would already hold here, 0xFFFFF000 against 0x1000, and fire 0x2000 ms
  // early.
  EXPECT_FALSE(TickReached(GetTickCount(), due));
  PlatTimeHookAdvance(0x1FFF);
  // The tick count has wrapped to 0xFFF, one millisecond short of due.
  EXPECT_FALSE(TickReached(GetTickCount(), due));
  PlatTimeHookAdvance(1);
  DWORD now = GetTickCount();
  EXPECT_LT(now, start);  // the raw values have wrapped
  EXPECT_TRUE(TickReached(now, due));
  EXPECT_EQ(now - start, 0x2000u);
  // This test has no fixture to clear the hook, and a hook left set would carry over into later
  // tests.
  PlatTimeHookClear();
}

TEST(TextScan, BoundedSearchesNeverReadPastTheLength) {
  // "gzip" sits just past the 8 bytes the bounded calls may read.
  const char text[] = "Content-gzip";
  EXPECT_TRUE(BeginsNoCase(text, "content-"));
  // Seven bytes cannot hold the eight-character prefix, so there is no match although the text
  // goes on to complete it.
  EXPECT_FALSE(BeginsNoCase(text, 7, "content-"));
  EXPECT_TRUE(BeginsNoCase(text, 8, "CONTENT-"));
  EXPECT_EQ(FindText(text, sizeof text - 1, "GZIP", true), text + 8);
  EXPECT_EQ(FindText(text, sizeof text - 1, "GZIP", false), nullptr);
  // The last argument chooses whether case is ignored. Here 11 of the 12 characters are searched,
  // which cuts the match down to "gzi".
  EXPECT_EQ(FindText(text, 11, "gzip", false), nullptr);
  EXPECT_EQ(FindText(text, 0, "", false), text);
  // Letters only: bytes above 0x7F are compared as they are.
  EXPECT_FALSE(BeginsNoCase("\xe4", "\xc4"));
}

TEST(TextScan, ControlCharacters) {
  // Tab and 0x7F count as control characters, while the UTF-8 bytes 0xC3 0xA4 do not, even where
  // char is signed and they are negative.
  const struct {
    const char* text;
    bool control;
  } cases[] = {{"plain text", false}, {"a\rb", true},    {"a\nb", true},
               {"tab\there", true},   {"del\x7f", true}, {"\xc3\xa4", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(HasControlChar(c.text, strlen(c.text)), c.control) << c.text;
  }
  EXPECT_FALSE(HasControlChar("a\nb", 1)) << "the line feed lies past the length";
}

TEST(TextScan, PrefixTable) {
  static constexpr PrefixWord kWords[] = {{"H264", 2}, {"H.264", 2}, {"MPEG4", 0}};
  // MPEG4 maps to 0, so only the return value tells a match from a miss. Starting from 99 shows
  // that 0 is really stored on a match and that a miss leaves the variable alone.
  DWORD v = 99;
  EXPECT_TRUE(LookupPrefix("mpeg4-sp", kWords, &v));
  EXPECT_EQ(v, 0u);
  v = 99;
  EXPECT_FALSE(LookupPrefix("MJPEG", kWords, &v));
  EXPECT_EQ(v, 99u);
}

TEST(TextScan, DecimalIntAsPercentDReadsItWithinInt) {
  // The used count includes leading blanks and the sign: " 42x" consumes 3 characters and end
  // points at the x. Values one beyond either end of the int range are refused, not wrapped or
  // clamped.
  const struct {
    const char* text;
    bool ok;
    INT value;
    size_t used;
  } cases[] = {{" 42x", true, 42, 3},
               {"-2147483648", true, INT32_MIN, 11},
               {"2147483647", true, INT32_MAX, 10},
               {"2147483648", false, 0, 0},
               {"-2147483649", false, 0, 0},
               {"99999999999999999999", false, 0, 0},
               {"+7", true, 7, 2},
               {"-", false, 0, 0},
               {"", false, 0, 0},
               {"x1", false, 0, 0}};
  for (const auto& c : cases) {
    INT v = -1;
    const char* end = nullptr;
    EXPECT_EQ(ScanDecimalInt(c.text, &v, &end), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(end, c.text + c.used) << c.text;
    } else {
      EXPECT_EQ(v, -1) << "untouched on failure: " << c.text;
    }
  }
}

TEST(TextScan, BlanksAsScanfSkipsThem) {
  for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) EXPECT_TRUE(IsBlank(c)) << int(c);
  // NUL is not a blank, so a loop that skips blanks stops at the terminator.
  for (char c : {'a', '0', '\0', ';', '\x7f', '\xa0'}) EXPECT_FALSE(IsBlank(c)) << int(c);
}

TEST(RecordField, FullFieldWithoutNulStaysInsideItsArray) {
  // The byte after the field stands for the next field of a record.
  struct {
    char field[4];
    char next[4];
  } rec;
  // All four bytes are used and no terminator is stored, so an unbounded scan would run on into
  // next and count 7 characters.
  memcpy(rec.field, "ABCD", 4);
  memcpy(rec.next, "XYZ", 4);
  EXPECT_EQ(FieldLength(rec.field), 4u);
  // One byte more than the field, as a full field still needs a terminator in the copy.
  char out[5];
  FieldText(rec.field, out);
  EXPECT_STREQ(out, "ABCD");
  rec.field[2] = '\0';
  EXPECT_EQ(FieldLength(rec.field), 2u);
  FieldText(rec.field, out);
  EXPECT_STREQ(out, "AB");
}

TEST(RecordField, CopyCutsAndZeroesTheRest) {
  const struct {
    const char* value;
    std::string stored;  // all 6 bytes of the field
  } cases[] = {
      {"", std::string(6, '\0')},
      {"ab", std::string("ab") + std::string(4, '\0')},
      {"abcde", std::string("abcde") + '\0'},
      {"abcdefgh", std::string("abcde") + '\0'},
  };
  for (const auto& c : cases) {
    char field[6];
    memset(field, 'z', sizeof field);
    // At most 5 of the 6 bytes take text and the last stays NUL, so "abcdefgh" is cut to "abcde".
    // The 'z' fill shows that old contents behind a short value are cleared as well.
    CopyField(field, c.value);
    EXPECT_EQ(std::string(field, sizeof field), c.stored) << c.value;
  }
}

}  // namespace
