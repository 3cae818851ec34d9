// The login reply on strings: key table, dialect head, device-type tables
// and source-count defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "device/dev_types.h"
#include "device/live_reader.h"
#include "device/login.h"

namespace {

// Each test gets its own LiveReader, and ParserReq1Data writes straight into the record that Rec()
// returns. That record lives through the whole test, so a value left by one Parse call is still
// there for the next. Tables that loop over several replies therefore seed the field under test
// before each call, unless the parser resets it itself.
class LoginReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session.Init(), 1);
    // 0xFF is the state in which Video-Default may still set the format. The byte table further
    // down shows it: Video-Default=H264 turns 0xFF into 2, but leaves a 1 as it is.
    Rec()->bStreamFormat = 0xFF;
  }
  MediaDataRec* Rec() { return session.GetHolder()->m_pMediaDataRec.get(); }
  BOOL Parse(const std::string& reply) {
    // Exactly the reply's bytes: nothing after them may be read.
    std::unique_ptr<char[]> exact(new char[reply.size() + 1]);
    // The block ends right behind the '#', and no NUL is written. A parser that looks for a
    // terminator instead of counting the given length would take the '#' into the last value or
    // run off the heap block. For an empty reply the '#' sits at index 0 and the length passed is
    // 0.
    memcpy(exact.get(), reply.data(), reply.size());
    exact[reply.size()] = '#';
    return ParserReq1Data(exact.get(), static_cast<DWORD>(reply.size()), session.GetHolder());
  }

  LiveReader session;
};

}  // namespace

TEST_F(LoginReply, FullDialectReplyFillsEveryField) {
  // With the flag set the reply must open with the lines "0" and "OK" before its keys are read.
  Rec()->bOkReplyDialect = 1;
  const std::string reply =
      "0\nOK\n"
      "Session-ID=ABCDEF0123\n"
      "Product-Name=NVR 16CH\n"
      "Product-ID=436\n"
      "Product-ID-Minor=874\n"
      "Firmware-Version=2.3.4 build 5\n"
      "MAC-Address=00:1a:2B:3c:4D:5e\n"
      "Host-Name=somewhere\n"
      "OEM-Name=Acme Video\n"
      "User-Level=power user\n"
      "Video-System=PAL\n"
      "Life-Time=1 HOUR\n"
      "Device-Title=Front door\n"
      "Stream-Format=MPEG4\n"
      "Server-Language=ENGLISH\n"
      "Product-ShortName=V_full_Indep V_dep_no_OSD\n"
      "Video-NbrOfSources=8\n"
      "Audio-NbrOfsources=2\n"
      "Audio-Local-NbrOfSources=1\n"
      "Capability=a,b,c,d\n"
      "DownloadMethod=3\n"
      "RecordStreamSupport=yes\n"
      "Video-Default=JPEG\n"
      "VlossImageSupport=YES\n"
      "Hdd-Status=Scanning 40%\n"
      "BrokenHddList=HDD1,HDD3\n"
      "SupportRateControlChange=Yes\n";
  ASSERT_EQ(Parse(reply), 1);
  MediaDataRec* r = Rec();
  EXPECT_STREQ(r->chSessionID, "ABCDEF0123");
  EXPECT_STREQ(r->chProductName, "NVR 16CH");
  EXPECT_STREQ(r->chProductID, "436");
  EXPECT_STREQ(r->chProductIDMinor, "874");
  EXPECT_STREQ(r->chFirmwareVersion, "2.3.4 build 5");
  const BYTE mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(memcmp(r->baMACAddress, mac, 6), 0);
  EXPECT_STREQ(r->chOEMName, "Acme Video");
  EXPECT_EQ(r->bUserLevel, 1);
  EXPECT_EQ(r->bVideoSystem, 1);
  // The unit is milliseconds: 1 hour is 60 * 60 * 1000 = 3600000.
  EXPECT_EQ(r->dwLifeTime, 3600000u);
  EXPECT_STREQ(r->chDeviceTitle, "Front door");
  EXPECT_EQ(r->bStreamFormat, 0);  // Stream-Format came first: Video-Default changes nothing
  EXPECT_STREQ(r->chServerLanguage, "ENGLISH");
  // The two words give 0x0A together. The bits 0x01, 0x04 and 0x10 belong to the words of
  // ShortNameWordsSetTheirBits and must stay clear here, so the "Indep" inside V_full_Indep may
  // not count as V_Indep too.
  EXPECT_EQ(r->bShortNameFlags, 0x02 | 0x08);
  EXPECT_EQ(r->nImageSupportCH, 8);
  EXPECT_EQ(r->nAudioSupportCH, 2);
  EXPECT_EQ(r->nAudioLocalSupportCH, 1);
  EXPECT_STREQ(r->chCapability, "a,b,c,d");
  // Each item is read as hexadecimal and fills one byte from the top down: a gives 0x0A in the
  // highest byte, d gives 0x0D in the lowest. The text itself is kept as well, in chCapability.
  EXPECT_EQ(r->dwCapability, 0x0A0B0C0Du);
  // 3 is stored as 1. The byte table below has 1 giving 1 and 2 giving 0, so the field is a yes or
  // no and not the number sent.
  EXPECT_EQ(r->bDownloadMethod, 1);
  EXPECT_EQ(r->bRecordStreamSupport, 1);
  EXPECT_EQ(r->bVlossImageSupport, 1);
  EXPECT_EQ(r->bHddStatus, 2);
  ASSERT_NE(r->pBrokenHddList, nullptr);
  EXPECT_STREQ(r->pBrokenHddList, "HDD1,HDD3");
  EXPECT_EQ(r->bSupportRateControlChange, 1);
}

// With the flag set, both head items must match, and a ';' separates them as well as a line end
// does. With the flag clear there is no head to check, so even an empty reply is accepted.
TEST_F(LoginReply, DialectHeadIsRequiredOnlyInTheDialect) {
  struct Case {
    BYTE dialect;
    const char* reply;
    BOOL result;
  } cases[] = {
      {1, "0\nOK\nProduct-ID=413\n", 1},
      {1, "0\nERR\nProduct-ID=413\n", 0},
      {1, "1\nOK\nProduct-ID=413\n", 0},
      {1, "0\n", 0},
      {1, "", 0},
      {1, "0;OK;Product-ID=413;", 1},
      {0, "Product-ID=413;Product-Name=Old DVR;", 1},
      {0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Rec()->bOkReplyDialect = c.dialect;
    // 5 marks the count as untouched. No reply here carries a source count, so an accepted one
    // leaves -1 and a refused one leaves the 5.
    Rec()->nImageSupportCH = 5;
    EXPECT_EQ(Parse(c.reply), c.result);
    // The counts are reset only once the head has passed.
    EXPECT_EQ(Rec()->nImageSupportCH, c.result == 1 ? -1 : 5);
  }
}

TEST_F(LoginReply, OldSemicolonFormResolvesItsFamily) {
  ASSERT_EQ(Parse("Product-ID=413;Product-Name=Old DVR;"), 1);
  // Parsing only stores the texts. The type is worked out in this second step, which must follow
  // it: 413 without a minor ID gives 1.
  ResolveDeviceType(Rec());
  EXPECT_EQ(Rec()->wWebServer, 1);
  EXPECT_STREQ(Rec()->chProductName, "Old DVR");
}

// Both keys write dwCapability, and the later one replaces the value instead of adding to it.
// Capability=1,2,3,4 followed by IVS,Face ends at 3, where merging the bits would give 0x01020307.
// Missing Capability items count as zero in the low bytes, so "1,2" gives 0x01020000.
TEST_F(LoginReply, CapabilityAndPropertiesOptionLaterWins) {
  struct Case {
    const char* reply;
    DWORD capability;
  } cases[] = {
      {"Capability=1,2,3,4;Properties-Option=IVS,Face;", 3},
      {"Properties-Option=IVS,Face;Capability=1,2,3,4;", 0x01020304},
      {"Properties-Option=Push_Notify;", 4},
      {"Properties-Option=ivs;", 0},  // found case-sensitive
      {"Capability=1,2;", 0x01020000},
      {"Capability=ff;", 0xFF000000},
      {"Capability=x;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The seed shows that a value without a known word still writes: "ivs" and "x" must end at 0,
    // not at 0x55.
    Rec()->dwCapability = 0x55;
    ASSERT_EQ(Parse(c.reply), 1);
    EXPECT_EQ(Rec()->dwCapability, c.capability);
  }
}

// A value matches when it starts with a known word, so "1 MINUTE" is taken as "1 MIN" and gives
// 60000. "2 HOURS" starts with none of them and leaves the field alone.
TEST_F(LoginReply, WordValuesArePrefixesCaseIgnored) {
  struct Case {
    const char* reply;
    DWORD MediaDataRec::*field;
    DWORD expected;
  } lifeTimes[] = {
      {"Life-Time=10 MIN", &MediaDataRec::dwLifeTime, 600000},
      {"Life-Time=10 min", &MediaDataRec::dwLifeTime, 600000},
      {"Life-Time=INFINITE", &MediaDataRec::dwLifeTime, 0},
      {"Life-Time=1 DAY", &MediaDataRec::dwLifeTime, 86400000},
      {"Life-Time=5 MIN", &MediaDataRec::dwLifeTime, 300000},
      {"Life-Time=1 MINUTE", &MediaDataRec::dwLifeTime, 60000},
      {"Life-Time=2 HOURS", &MediaDataRec::dwLifeTime, 12345},  // unchanged
  };
  for (const Case& c : lifeTimes) {
    SCOPED_TRACE(c.reply);
    // 12345 tells an unmatched value from INFINITE, which really stores 0.
    Rec()->dwLifeTime = 12345;
    ASSERT_EQ(Parse(c.reply), 1);
    EXPECT_EQ(Rec()->*c.field, c.expected);
  }
  // The before column is what the field holds when the reply arrives. A 9 that survives, as for
  // User-Level=ADMIN, means that the word was not recognised, while 0xFF lets Video-Default take
  // effect.
  struct ByteCase {
    const char* reply;
    BYTE MediaDataRec::*field;
    BYTE before;
    BYTE expected;
  } bytes[] = {
      {"User-Level=SUPERVISOR", &MediaDataRec::bUserLevel, 9, 0},
      {"User-Level=user", &MediaDataRec::bUserLevel, 9, 2},
      {"User-Level=GUEST", &MediaDataRec::bUserLevel, 9, 3},
      {"User-Level=ADMIN", &MediaDataRec::bUserLevel, 9, 9},
      {"Video-System=ntsc", &MediaDataRec::bVideoSystem, 9, 0},
      {"Stream-Format=H264", &MediaDataRec::bStreamFormat, 0xFF, 2},
      {"Stream-Format=MJPG", &MediaDataRec::bStreamFormat, 0xFF, 1},
      {"Stream-Format=MULTI", &MediaDataRec::bStreamFormat, 0xFF, 2},
      {"Video-Default=H.264", &MediaDataRec::bStreamFormat, 0xFF, 2},
      {"Video-Default=jpeg", &MediaDataRec::bStreamFormat, 0xFF, 1},
      {"Video-Default=MPEG4", &MediaDataRec::bStreamFormat, 0xFF, 0},
      {"Video-Default=H264", &MediaDataRec::bStreamFormat, 1, 1},  // the host chose already
      {"RecordStreamSupport=NO", &MediaDataRec::bRecordStreamSupport, 0, 0},
      {"DownloadMethod=1", &MediaDataRec::bDownloadMethod, 0, 1},
      {"DownloadMethod=2", &MediaDataRec::bDownloadMethod, 0, 0},
      {"Hdd-Status=NeedClean HDD2", &MediaDataRec::bHddStatus, 0, 1},
      {"Hdd-Status=Formatting", &MediaDataRec::bHddStatus, 0, 2},
      {"Hdd-Status=Format-Progress 3", &MediaDataRec::bHddStatus, 0, 2},
      {"Hdd-Status=Normal", &MediaDataRec::bHddStatus, 0, 0},
  };
  for (const ByteCase& c : bytes) {
    SCOPED_TRACE(c.reply);
    Rec()->*c.field = c.before;
    ASSERT_EQ(Parse(c.reply), 1);
    EXPECT_EQ(Rec()->*c.field, c.expected);
  }
}

TEST_F(LoginReply, NeedCleanNamesTheDisk) {
  // The disk name ends at the next blank, so " now" is not part of it.
  ASSERT_EQ(Parse("Hdd-Status=NeedClean HDD2 now"), 1);
  EXPECT_EQ(Rec()->bHddStatus, 1);
  EXPECT_STREQ(Rec()->chHddCleanInfo, "HDD2");
}

TEST_F(LoginReply, SessionIdAnywhereInTheTokenWithoutControlCharacters) {
  // The key is found although other text stands before it.
  ASSERT_EQ(Parse("X-Session-ID=abc"), 1);
  EXPECT_STREQ(Rec()->chSessionID, "abc");
  // Sent back in URLs and cookies: a line end would add request lines.
  ASSERT_EQ(Parse("Session-ID=ab\r\x01"
                  "cd\x7f"
                  "e"),
            1);
  // The three control bytes are dropped and the rest closes up: "ab", "cd" and "e" become "abcde".
  // The literal is split after its hex escapes because the compiler would otherwise read the c and
  // d after \x01 as more hex digits.
  EXPECT_STREQ(Rec()->chSessionID, "abcde");
  ASSERT_EQ(Parse("Session-ID="), 1);  // no value: not taken
  EXPECT_STREQ(Rec()->chSessionID, "abcde");
}

// The long values are mixed with short ones in a single reply, so a copy that ran past its field,
// or a cut that lost the place in the reply, would show in Product-ID or Firmware-Version.
TEST_F(LoginReply, OverLongValuesAreCutAndTheNextFieldIsIntact) {
  const std::string longName(300, 'N');
  const std::string longId(100, 'S');
  ASSERT_EQ(Parse("Product-Name=" + longName + "\nProduct-ID=436\nSession-ID=" + longId +
                  "\nCapability=" + std::string(40, '1') + "\nDevice-Title=" + longName +
                  "\nFirmware-Version=1.0\n"),
            1);
  // std::string reads up to the NUL, so the comparison also proves that the cut text is terminated
  // after 31 characters.
  EXPECT_EQ(std::string(Rec()->chProductName), longName.substr(0, 31));
  EXPECT_STREQ(Rec()->chProductID, "436");
  EXPECT_EQ(std::string(Rec()->chSessionID), longId.substr(0, 63));
  EXPECT_EQ(strlen(Rec()->chCapability), 15u);
  EXPECT_EQ(std::string(Rec()->chDeviceTitle), longName.substr(0, 63));
  EXPECT_STREQ(Rec()->chFirmwareVersion, "1.0");
}

// An accepted reply first sets the count to -1, which is why no row has to seed it and why -1
// stands for a number that was not taken. 2147483647 is the largest INT; one more is refused
// instead of wrapping round to a negative count. A blank before the digits is skipped.
TEST_F(LoginReply, NumbersOutOfRangeAreNotTaken) {
  struct Case {
    const char* reply;
    INT expected;
  } cases[] = {
      {"Video-NbrOfSources=4", 4},           {"Video-NbrOfsources= 12", 12},
      {"Video-NbrOfSources=-1", -1},         {"Video-NbrOfSources=2147483647", 2147483647},
      {"Video-NbrOfSources=2147483648", -1}, {"Video-NbrOfSources=99999999999999999999", -1},
      {"Video-NbrOfSources=x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ASSERT_EQ(Parse(c.reply), 1);
    EXPECT_EQ(Rec()->nImageSupportCH, c.expected);
  }
}

TEST_F(LoginReply, SecondBrokenHddListReplacesTheFirst) {
  // Before, the first copy leaked; the sanitizer's leak check sees it.
  ASSERT_EQ(Parse("BrokenHddList=HDD1\nBrokenHddList=HDD2,HDD4\n"), 1);
  ASSERT_NE(Rec()->pBrokenHddList, nullptr);
  EXPECT_STREQ(Rec()->pBrokenHddList, "HDD2,HDD4");
  // The replacement must also work across replies, where the old list comes from an earlier Parse
  // call on the same record.
  ASSERT_EQ(Parse("BrokenHddList=HDD3"), 1);
  EXPECT_STREQ(Rec()->pBrokenHddList, "HDD3");
}

// Digits are taken in pairs with or without colons, and writing stops after six bytes. In
// "00:1a:2" the single 2 makes no pair, so the third byte stays 0. The short row runs first,
// before another row has filled the field; moved down, it would also require the parser to clear
// old bytes.
TEST_F(LoginReply, MacTextOfOddLengthFillsWhatItHas) {
  struct Case {
    const char* reply;
    BYTE mac[6];
  } cases[] = {
      {"MAC-Address=00:1a:2", {0x00, 0x1A, 0, 0, 0, 0}},
      {"MAC-Address=001A2B3C4D5E", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"MAC-Address=01:02:03:04:05:06:07:08", {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ASSERT_EQ(Parse(c.reply), 1);
    EXPECT_EQ(memcmp(Rec()->baMACAddress, c.mac, 6), 0);
  }
}

TEST_F(LoginReply, ShortNameWordsSetTheirBits) {
  // The words are divided by '/' here and by a blank in the full reply, and both forms are
  // understood.
  ASSERT_EQ(Parse("Product-ShortName=V_Indep/V_dep_OSD/V_Multistream"), 1);
  EXPECT_EQ(Rec()->bShortNameFlags, 0x01 | 0x04 | 0x10);
}

// ---- Device type -----------------------------------------------------------------

TEST(ResolveDeviceType, FamilyAndModelTables) {
  // The product ID picks the family and the minor ID the model within it. Families differ on an
  // unknown minor: 154 falls back to 22 and 87X to 90, but 436 gives 0xFFFE. The same minor can
  // mean different types, as 874 gives 18 under 436 and 98 under NVR. The whole text must match
  // with its case: "8740" is not 874, and "4ch qm" is not "4CH QM".
  struct Case {
    const char* id;
    const char* minor;
    WORD expected;
  } cases[] = {
      {"436", "874", 18},   {"436", "unknown", 0xFFFE}, {"436", "mox163", 63},
      {"436", "862f", 21},  {"436", "8740", 0xFFFE},    {"NVR", "874", 98},
      {"413", "", 1},       {"4CH QM", "", 16},         {"4ch qm", "", 0xFFFE},
      {"154", "155X", 23},  {"154", "154", 22},         {"154", "999", 22},
      {"87X", "882M1", 69}, {"87X", "883A1", 58},       {"87X", "8831", 72},
      {"87X", "834M", 95},  {"87X", "000", 90},         {"", "874", 18},
      {"999", "R3T", 99},   {"8330", "874", 4},         {"601W", "", 10},
      {"527W", "", 15},     {"436", "", 0xFFFE},
  };
  LiveReader session;
  ASSERT_EQ(session.Init(), 1);
  MediaDataRec* rec = session.GetHolder()->m_pMediaDataRec.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.minor);
    snprintf(rec->chProductID, sizeof rec->chProductID, "%s", c.id);
    snprintf(rec->chProductIDMinor, sizeof rec->chProductIDMinor, "%s", c.minor);
    // No row expects 7, so a call that returned without writing the type would fail.
    rec->wWebServer = 7;
    ResolveDeviceType(rec);
    EXPECT_EQ(rec->wWebServer, c.expected);
  }
  // A text that fills its field has no NUL.
  memset(rec->chProductID, '4', sizeof rec->chProductID);
  memset(rec->chProductIDMinor, '8', sizeof rec->chProductIDMinor);
  // The lookup has to stop at the field size by itself here. Neither run of equal digits is in a
  // table, so the result is the unknown type.
  ResolveDeviceType(rec);
  EXPECT_EQ(rec->wWebServer, 0xFFFE);
}

// A count of -1 means that the device sent none, and the type's default replaces it; a count of 0
// or more is kept. Afterwards an audio count of 0 turns stream mode 1 into 0, except for type 34.
TEST(ApplySourceDefaults, CountsAndAudio) {
  struct Case {
    WORD type;
    INT video;
    INT audio;
    BYTE mode;
    INT videoAfter;
    INT audioAfter;
    BYTE modeAfter;
  } cases[] = {
      {0xFFFE, -1, -1, 1, 16, 4, 1},  // a device no table names
      {18, -1, -1, 1, 16, 4, 1},     {1, -1, -1, 1, 1, 1, 1},
      {22, -1, -1, 1, 1, 0, 0},  // no audio source by default: audio dropped
      {22, -1, -1, 2, 1, 0, 2},  // only mode 1 changes
      {18, 4, 0, 1, 4, 0, 0},    // the device reports no audio
      {34, 4, 0, 1, 4, 0, 1},    // ...but this type keeps it
      {18, 2, 3, 1, 2, 3, 1},
  };
  LiveReader session;
  ASSERT_EQ(session.Init(), 1);
  MediaDataRec* rec = session.GetHolder()->m_pMediaDataRec.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    rec->wWebServer = c.type;
    rec->nImageSupportCH = c.video;
    rec->nAudioSupportCH = c.audio;
    rec->bStreamMode = c.mode;
    ApplySourceDefaults(rec);
    EXPECT_EQ(rec->nImageSupportCH, c.videoAfter);
    EXPECT_EQ(rec->nAudioSupportCH, c.audioAfter);
    EXPECT_EQ(rec->bStreamMode, c.modeAfter);
  }
}
