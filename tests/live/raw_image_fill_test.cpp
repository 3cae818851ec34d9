// The status fields of the decoded picture record: where each one comes
// from, which are guarded by their flags, texts cut to their fields, and the
// live copy for paced sub-channel pictures.
#include "live/raw_image_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Every byte distinct-ish for the seed, then the flags and values that
// decide what is written set so that everything is written.
RawImageSource MakeSource(uint8_t seed) {
  RawImageSource s;
  auto* bytes = reinterpret_cast<uint8_t*>(&s);
  // The pattern reaches padding as well as fields. Neighbouring bytes differ by 7 and wrap modulo
  // 256: seed 1 gives 32, 39, 46. Two seeds shift all bytes by the same amount, so sources 10 and
  // 20 differ by 54 (310 mod 256) at each offset still holding the pattern, and a value taken from
  // the wrong source shows.
  for (size_t i = 0; i < sizeof s; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  // Exactly 1 is needed here, as other nonzero values do not open these guards. The pattern alone
  // would leave arbitrary values in them.
  for (uint8_t* flag : {&s.bAlarmOn, &s.bMotionOn, &s.bGChangeOn, &s.bDefocusOn, &s.bServerTimeFlag,
                        &s.bNoticeOn, &s.bUpgradePercentOn, &s.bItem04On, &s.bItem08On,
                        &s.bFrameRateCtrlOn, &s.bFrameRateCtrlValue}) {
    *flag = 1;
  }
  // Nonzero is enough for this guard, unlike the flags above.
  s.bItem16State = 3;
  s.bItem15Width = 2;
  // Mode 2 is the one under which the tests expect event texts; with 0 or 1 they expect none.
  s.bEventTextMode = 2;
  // Not paced, so a live copy is ignored unless a test sets this itself.
  s.bPaced = 0;
  // A value other than 54, which would force the record's sub-channel to 0.
  s.wWebServer = 40;
  s.nDevcmdSubChannel = 2;
  // The three rates are set after the pattern so that they are ordinary numbers, and the two frame
  // rates differ so that swapping them is noticed.
  s.fFrameRate = 20.25f + seed;
  s.fMeasuredFrameRate = 12.5f + seed;
  s.fDataRate = 1234.9f + seed;
  int k = 0;
  // Whole fields: bytes after the NUL are 0, as in a cleared record.
  auto put = [&](char* text, size_t width) {
    // Some of these texts are later compared over their whole width with memcmp, so leftover
    // pattern bytes behind the NUL would matter. The counter k makes each text unique within a
    // source: with seed 1 the first is "text 0 of 1" and the first event list is "text 4 of 1".
    memset(text, 0, width);
    snprintf(text, 32, "text %d of %d", k++, seed);
  };
  put(s.chUpgradePercent, sizeof s.chUpgradePercent);
  put(s.chItem04, sizeof s.chItem04);
  put(s.chItem08, sizeof s.chItem08);
  put(s.chIPConflict, sizeof s.chIPConflict);
  for (char* list : {s.chVLossList, s.chVCoverList, s.chChannelList, s.chMotionList, s.chAlarmList,
                     s.chRecordList, s.chOneWayList, s.chSChangeList, s.chVFenceList, s.chPirList,
                     s.chAlarmOutList}) {
    // The width is written out because the loop variable is a plain pointer, on which sizeof would
    // give the pointer's size.
    put(list, 256);
  }
  return s;
}

// Clears the record first because the fill leaves unreported fields alone: a zero afterwards means
// that nothing was written there, or that a zero was. Without a live copy, the node supplies
// everything, paced or not.
RawImageRec Fill(const RawImageSource& node, const RawImageSource* live = nullptr) {
  RawImageRec rec;
  memset(&rec, 0, sizeof rec);
  FillRawImageStatus(rec, node, live);
  return rec;
}

// A field as a name and a byte range, so that fields of different types fit in one table and a
// failure can name the field.
struct Span {
  const char* name;
  size_t offset;
  size_t size;
};
#define REC_FIELD(f) \
  Span { #f, offsetof(RawImageRec, f), sizeof(RawImageRec::f) }

// Compares raw bytes, not values: a float of -0.0 would count as not zero.
bool Zero(const RawImageRec& rec, const Span& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(&rec) + f.offset;
  for (size_t i = 0; i < f.size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Record fields and the source bytes that must land in them unchanged.
struct Copy {
  // The number of bytes compared comes from the record's field, so the source must hold at least
  // that many.
  Span field;
  // Points into the RawImageSource the table was built from and owns nothing; that source must
  // outlive the table and stay unchanged until the record is compared.
  const void* source;
};

// The first two rows cross on purpose: the record's fFrameRate takes the source's measured rate
// and the other way round. With seed 1 the record holds 13.5 in fFrameRate and 21.25 in
// fMeasuredFrameRate. Flags are listed here too because they are copied whatever their value; only
// what they guard is withheld. Fields that are converted, such as the data rate or the
// sub-channel, have their own checks.
std::vector<Copy> PlainCopies(const RawImageSource& s) {
  return {
      {REC_FIELD(fFrameRate), &s.fMeasuredFrameRate},
      {REC_FIELD(fMeasuredFrameRate), &s.fFrameRate},
      {REC_FIELD(bAlarm), &s.bAlarmOn},
      {REC_FIELD(bMotion), &s.bMotionOn},
      {REC_FIELD(bMicrophone), &s.bMicrophoneOn},
      {REC_FIELD(bServerTimeFlag), &s.bServerTimeFlag},
      {REC_FIELD(bVideoSystem), &s.bVideoSystem},
      {REC_FIELD(bQualityCode), &s.bQualityCode},
      {REC_FIELD(bVideoInfo), &s.bVideoInfo},
      {REC_FIELD(bVCover), &s.bVCoverOn},
      {REC_FIELD(bRecord), &s.bRecordOn},
      {REC_FIELD(bVloss), &s.bVLossOn},
      {REC_FIELD(bUpgradePercentFlag), &s.bUpgradePercentOn},
      {REC_FIELD(bItem0F04Flag), &s.bItem04On},
      {REC_FIELD(bItem0F08Flag), &s.bItem08On},
      {REC_FIELD(bIndepChannel), &s.bIndepChannel},
      {REC_FIELD(bVideoByte2), &s.bVideoInfo2},
      {REC_FIELD(bIPConflict), &s.bIPConflict},
      {REC_FIELD(bFlagsLow3), &s.bFlagsLowBits},
      {REC_FIELD(bFace), &s.bFaceOn},
      {REC_FIELD(bOneway), &s.bOneWayOn},
      {REC_FIELD(bSChange), &s.bSChangeOn},
      {REC_FIELD(bVFence), &s.bVFenceOn},
      {REC_FIELD(bPir), &s.bPirOn},
      {REC_FIELD(bLedLevel), &s.bLedLevel},
      {REC_FIELD(bItem0F16State), &s.bItem16State},
      {REC_FIELD(bStreamFormat), &s.bSettingsStreamFormat},
      {REC_FIELD(bGChange), &s.bGChangeOn},
      {REC_FIELD(bDefocus), &s.bDefocusOn},
      {REC_FIELD(bItem0F15Width), &s.bItem15Width},
      {REC_FIELD(bAlarmOut), &s.bAlarmOutOn},
      {REC_FIELD(bADetect), &s.bADetectOn},
      {REC_FIELD(bFrameRateCtrlEvent), &s.bFrameRateCtrlOn},
      {REC_FIELD(bEventTextMode), &s.bEventTextMode},
      {REC_FIELD(bNoticeFlag), &s.bNoticeOn},
      {REC_FIELD(baChannel), s.baChannelList},
      {REC_FIELD(wMicrophoneMask), &s.wMicrophoneMask},
      {REC_FIELD(wVCoverMask), &s.wVCoverMask},
      {REC_FIELD(wRecordMask), &s.wRecordMask},
      {REC_FIELD(wVlossMask), &s.wVLossMask},
      {REC_FIELD(wFaceMask), &s.wFaceMask},
      {REC_FIELD(wOnewayMask), &s.wOneWayMask},
      {REC_FIELD(wSChangeMask), &s.wSChangeMask},
      {REC_FIELD(wVFenceMask), &s.wVFenceMask},
      {REC_FIELD(wPirMask), &s.wPirMask},
      {REC_FIELD(wSettingsPresentMask), &s.wSettingsPresent},
      {REC_FIELD(wSettingsOnMask), &s.wSettingsOn},
      {REC_FIELD(wDenyChMask), &s.wDenyChMask},
      {REC_FIELD(wADetectMask), &s.wADetectMask},
      {REC_FIELD(dwFrameTime), &s.dwFrameTime},
      {REC_FIELD(dwAlarmOutMask), &s.dwAlarmOutMask},
      {REC_FIELD(baItem0F03), s.baItem03},
      {REC_FIELD(nCutMode), &s.nDevcmdCutMode},
      {REC_FIELD(baSubChannelTable), s.subChannelTable},
      {REC_FIELD(baItem0F12), s.item12Rec},
  };
}

// Fields written only when their flag (1, or nonzero for 0x0F16) says so.
std::vector<Copy> GuardedCopies(const RawImageSource& s) {
  // Used in two ways: with the flags on the bytes must equal the source, with the flags cleared
  // they must be zero. Masks keep their pattern in the source, where two neighbouring bytes cannot
  // both be 0, so a stale copy cannot pass for a cleared field.
  return {
      {REC_FIELD(wAlarmMask), &s.wAlarmMask},
      {REC_FIELD(wMotionMask), &s.wMotionMask},
      {REC_FIELD(wGChangeMask), &s.wGChangeMask},
      {REC_FIELD(wDefocusMask), &s.wDefocusMask},
      {REC_FIELD(wItem0F16), s.waItem16Values},
      {REC_FIELD(stDeviceTime), &s.stDeviceTime},
      {REC_FIELD(stNoticeTime), &s.stNoticeTime},
      {REC_FIELD(dwNoticeValue), &s.dwNoticeValue},
      {REC_FIELD(chUpgradePercent), s.chUpgradePercent},
      {REC_FIELD(chItem0F04), s.chItem04},
      {REC_FIELD(chItem0F08), s.chItem08},
  };
}

void ExpectCopied(const RawImageRec& rec, const std::vector<Copy>& copies) {
  for (const Copy& c : copies) {
    // EXPECT rather than ASSERT, so one run names all the fields that differ.
    EXPECT_EQ(
        memcmp(reinterpret_cast<const uint8_t*>(&rec) + c.field.offset, c.source, c.field.size), 0)
        << c.field.name;
  }
}

TEST(RawImageFill, EverythingSetPutsEveryFieldInPlace) {
  const RawImageSource s = MakeSource(1);
  const RawImageRec rec = Fill(s);
  ExpectCopied(rec, PlainCopies(s));
  ExpectCopied(rec, GuardedCopies(s));
  EXPECT_EQ(rec.nDataRate, 1235);  // 1235.9 truncated
  EXPECT_EQ(rec.bFrameRateCtrlOn, 1);
  // Whole values match because the source's width is 2, the full size of a value.
  EXPECT_EQ(memcmp(rec.wItem0F15, s.baItem15Values, sizeof rec.wItem0F15), 0);
  EXPECT_EQ(rec.dwSubChannel, 2u);
  EXPECT_STREQ(rec.chIPConflict, s.chIPConflict);
  // The order is the index in chEventText: video loss is 0, the alarm output list is 10. A new or
  // moved text must change this array as well.
  const char* const lists[11] = {s.chVLossList,  s.chVCoverList, s.chChannelList, s.chMotionList,
                                 s.chAlarmList,  s.chRecordList, s.chOneWayList,  s.chSChangeList,
                                 s.chVFenceList, s.chPirList,    s.chAlarmOutList};
  for (int i = 0; i < 11; ++i) EXPECT_STREQ(rec.chEventText[i], lists[i]) << i;
  // Nothing of the caller's: picture, size, resolution, frame kind, compressed frame.
  for (const Span& f : {REC_FIELD(pImage), REC_FIELD(dwWidth), REC_FIELD(dwHeight),
                        REC_FIELD(bResolutionCode), REC_FIELD(bReserved59), REC_FIELD(bReserved130),
                        REC_FIELD(dwFrameKind), REC_FIELD(dwReserved3672), REC_FIELD(bCompressed),
                        REC_FIELD(bCodec), REC_FIELD(bColorSpace), REC_FIELD(bDecodeFlags),
                        REC_FIELD(dwReserved5012), REC_FIELD(dwStreamLen)}) {
    EXPECT_TRUE(Zero(rec, f)) << f.name;
  }
}

// Event texts are copied only when present; an empty one leaves what the
// record held (the caller clears it).
TEST(RawImageFill, EmptyEventTextsAreSkipped) {
  RawImageSource s = MakeSource(2);
  // Only the first character is cleared; "ext 5 of 2" still follows it. The text must therefore be
  // judged empty by its first byte.
  s.chVCoverList[0] = '\0';
  s.chPirList[0] = '\0';
  RawImageRec rec;
  memset(&rec, 0, sizeof rec);
  // Marks the texts without going through Fill, whose clear would hide whether an empty text was
  // skipped or written as zeros.
  for (auto& text : rec.chEventText) memset(text, 'Z', 8);
  FillRawImageStatus(rec, s, nullptr);
  EXPECT_STREQ(rec.chEventText[0], s.chVLossList);
  // Eight bytes are read by length, so a NUL written at the front would show as a difference.
  EXPECT_EQ(std::string(rec.chEventText[1], 8), "ZZZZZZZZ");
  EXPECT_EQ(std::string(rec.chEventText[9], 8), "ZZZZZZZZ");
  EXPECT_STREQ(rec.chEventText[10], s.chAlarmOutList);
}

TEST(RawImageFill, ClearedFlagsKeepStaleMasksAndTextsOut) {
  RawImageSource s = MakeSource(3);
  // Only the flags change; the masks, times and texts behind them keep their old values, as a
  // source does after an alarm has ended.
  for (uint8_t* flag : {&s.bAlarmOn, &s.bMotionOn, &s.bGChangeOn, &s.bDefocusOn, &s.bServerTimeFlag,
                        &s.bNoticeOn, &s.bUpgradePercentOn, &s.bItem04On, &s.bItem08On,
                        &s.bFrameRateCtrlOn, &s.bItem16State, &s.bEventTextMode}) {
    *flag = 0;
  }
  const RawImageRec rec = Fill(s);
  for (const Copy& c : GuardedCopies(s)) EXPECT_TRUE(Zero(rec, c.field)) << c.field.name;
  // bFrameRateCtrlValue is still 1 here, so the value alone must not set the record's field.
  EXPECT_TRUE(Zero(rec, REC_FIELD(bFrameRateCtrlOn)));
  EXPECT_TRUE(Zero(rec, REC_FIELD(chEventText)));
  // The flags themselves must still arrive, now as 0, along with the unguarded masks.
  ExpectCopied(rec, PlainCopies(s));
}

// Flags other than 1 are not "reported" either.
TEST(RawImageFill, GuardFlagsMeanExactlyOne) {
  RawImageSource s = MakeSource(4);
  // The flag is copied as 2 while its mask stays 0: a reader of the record cannot take a nonzero
  // flag as proof that the mask was filled.
  s.bAlarmOn = 2;
  s.bServerTimeFlag = 0x81;
  s.bEventTextMode = 1;
  s.bFrameRateCtrlOn = 1;
  // The control flag is 1, so its event is reported, yet a value of 7 gives 0 in bFrameRateCtrlOn:
  // the field says whether the value is 1 and is not a copy of it.
  s.bFrameRateCtrlValue = 7;
  const RawImageRec rec = Fill(s);
  EXPECT_EQ(rec.bAlarm, 2);
  EXPECT_EQ(rec.wAlarmMask, 0);
  EXPECT_TRUE(Zero(rec, REC_FIELD(stDeviceTime)));
  EXPECT_TRUE(Zero(rec, REC_FIELD(chEventText)));
  EXPECT_EQ(rec.bFrameRateCtrlEvent, 1);
  EXPECT_EQ(rec.bFrameRateCtrlOn, 0);
}

TEST(RawImageFill, FullTextsAreCutAndTerminatedWithinTheirFields) {
  RawImageSource s = MakeSource(5);
  for (char* text : {s.chUpgradePercent, s.chItem04, s.chItem08, s.chIPConflict}) {
    // Fills each text to its last byte with no NUL, so a copy that looked for the end of the
    // string would read on into whatever follows. The pointer comparison picks the two 64-byte
    // fields; the other two are 256 bytes.
    memset(text, 'x', text == s.chUpgradePercent || text == s.chIPConflict ? 64 : 256);
  }
  for (char* list : {s.chVLossList, s.chVCoverList, s.chChannelList, s.chMotionList, s.chAlarmList,
                     s.chRecordList, s.chOneWayList, s.chSChangeList, s.chVFenceList, s.chPirList,
                     s.chAlarmOutList}) {
    memset(list, 'y', 256);
  }
  const RawImageRec rec = Fill(s);
  struct Text {
    const char* name;
    const char* field;
    size_t width;
    char fill;
  };
  std::vector<Text> texts = {{"chUpgradePercent", rec.chUpgradePercent, 64, 'x'},
                             {"chItem0F04", rec.chItem0F04, 256, 'x'},
                             {"chItem0F08", rec.chItem0F08, 256, 'x'},
                             {"chIPConflict", rec.chIPConflict, 64, 'x'}};
  for (int i = 0; i < 11; ++i) texts.push_back({"chEventText", rec.chEventText[i], 256, 'y'});
  for (const Text& t : texts) {
    // Compares the full width, including the terminator: a 64-byte field must hold 63 characters
    // and a NUL in its last byte.
    EXPECT_EQ(std::string(t.field, t.width), std::string(t.width - 1, t.fill) + '\0') << t.name;
  }
  // The fields behind the texts keep their own values.
  EXPECT_EQ(memcmp(rec.baItem0F03, s.baItem03, sizeof rec.baItem0F03), 0);
  EXPECT_EQ(rec.dwSubChannel, 2u);
}

// 0x0F15 values: n bytes of each, and never more than the two bytes of room.
TEST(RawImageFill, Item0F15CopiesWidthBytesBoundedByTheField) {
  struct Case {
    uint8_t width;
    size_t copied;
  };
  // Widths 3 and 255 lie beyond the two bytes of a value and must act as 2; width 0 copies
  // nothing.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{255, 2}}) {
    SCOPED_TRACE(c.width);
    RawImageSource s = MakeSource(6);
    s.bItem15Width = c.width;
    const RawImageRec rec = Fill(s);
    // The width is recorded as received, even 255, so code reading the record must bound it again
    // before using it as a byte count.
    EXPECT_EQ(rec.bItem0F15Width, c.width);
    for (size_t i = 0; i < 5; ++i) {
      uint8_t expected[2] = {};
      // Source values lie two bytes apart whatever the width. With width 1, value 3 takes byte 6,
      // and its second byte stays 0 in the record.
      memcpy(expected, &s.baItem15Values[2 * i], c.copied);
      EXPECT_EQ(memcmp(&rec.wItem0F15[i], expected, 2), 0) << "value " << i;
    }
    EXPECT_EQ(memcmp(rec.baChannel, s.baChannelList, sizeof rec.baChannel), 0);
  }
}

TEST(RawImageFill, DataRateIsTruncatedAndSaturated) {
  struct Case {
    float rate;
    int32_t expected;
  };
  // Truncation goes towards zero, so -3.7 gives -3 where rounding down would give -4. Values
  // outside int32 take the nearest limit and NaN gives 0; a bare cast of any of these would be
  // undefined behaviour in C++.
  const Case cases[] = {{0.0f, 0},           {99.99f, 99},
                        {-3.7f, -3},         {1e12f, INT32_MAX},
                        {-1e12f, INT32_MIN}, {std::numeric_limits<float>::infinity(), INT32_MAX},
                        {std::nanf(""), 0}};
  for (const Case& c : cases) {
    RawImageSource s = MakeSource(7);
    s.fDataRate = c.rate;
    EXPECT_EQ(Fill(s).nDataRate, c.expected) << c.rate;
  }
}

TEST(RawImageFill, DeviceType54HasNoSubChannel) {
  RawImageSource s = MakeSource(8);
  s.nDevcmdSubChannel = 5;
  s.wWebServer = 54;
  EXPECT_EQ(Fill(s).dwSubChannel, 0u);
  // The neighbouring value keeps the sub-channel, which shows that 54 is matched exactly and not
  // as the start of a range.
  s.wWebServer = 53;
  EXPECT_EQ(Fill(s).dwSubChannel, 5u);
}

// The fields a paced sub-channel picture takes from the channel's live copy.
const Span kLiveFields[] = {
    REC_FIELD(fFrameRate),      REC_FIELD(fMeasuredFrameRate),
    REC_FIELD(nDataRate),       REC_FIELD(bAlarm),
    REC_FIELD(bMotion),         REC_FIELD(bMicrophone),
    REC_FIELD(bServerTimeFlag), REC_FIELD(bVideoInfo),
    REC_FIELD(bVCover),         REC_FIELD(bRecord),
    REC_FIELD(bVloss),          REC_FIELD(bIndepChannel),
    REC_FIELD(bVideoByte2),     REC_FIELD(bFace),
    REC_FIELD(bOneway),         REC_FIELD(bSChange),
    REC_FIELD(bVFence),         REC_FIELD(bPir),
    REC_FIELD(bGChange),        REC_FIELD(bDefocus),
    REC_FIELD(bADetect),        REC_FIELD(baChannel),
    REC_FIELD(wAlarmMask),      REC_FIELD(wMotionMask),
    REC_FIELD(wMicrophoneMask), REC_FIELD(wVCoverMask),
    REC_FIELD(wRecordMask),     REC_FIELD(wVlossMask),
    REC_FIELD(wFaceMask),       REC_FIELD(wOnewayMask),
    REC_FIELD(wSChangeMask),    REC_FIELD(wVFenceMask),
    REC_FIELD(wPirMask),        REC_FIELD(wDenyChMask),
    REC_FIELD(wGChangeMask),    REC_FIELD(wDefocusMask),
    REC_FIELD(wADetectMask),    REC_FIELD(stDeviceTime),
    REC_FIELD(nCutMode),        REC_FIELD(baItem0F12),
};

TEST(RawImageFill, PacedSubChannelTakesExactlyTheLiveFields) {
  struct Case {
    const char* what;
    uint8_t paced;
    int32_t subChannel;
    bool liveGiven;
    bool liveFlagsClear;
    // True only when the picture is paced, its sub-channel is not 0 and a live copy is given;
    // three of the cases each take away one of these.
    bool fromLive;
  };
  const Case cases[] = {
      {"paced, sub-channel 2", 1, 2, true, false, true},
      {"paced, sub-channel 64", 1, 64, true, false, true},
      {"paced, live flags clear", 1, 2, true, true, true},
      {"paced, main picture", 1, 0, true, false, false},
      {"not paced", 0, 2, true, false, false},
      {"no live copy", 1, 2, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawImageSource node = MakeSource(10);
    node.bPaced = c.paced;
    node.nDevcmdSubChannel = c.subChannel;
    RawImageSource live = MakeSource(20);
    if (c.liveFlagsClear) {
      // The node's own flags stay 1. The live flags must decide about the live masks and time, and
      // the node's values must not fill the gap.
      for (uint8_t* flag : {&live.bAlarmOn, &live.bMotionOn, &live.bGChangeOn, &live.bDefocusOn,
                            &live.bServerTimeFlag}) {
        *flag = 0;
      }
    }
    const RawImageRec got = Fill(node, c.liveGiven ? &live : nullptr);

    // Starts from the node's record, then lays the live fields over it. Fields missing from
    // kLiveFields must stay the node's: dwSubChannel, for one, remains 64 in the second case.
    RawImageRec expected = Fill(node);
    if (c.fromLive) {
      // The live source is itself not paced, so this is a plain fill of it. Its data rate of
      // 1254.9 becomes 1254, where the node's would be 1244.
      const RawImageRec fromLive = Fill(live);
      for (const Span& f : kLiveFields) {
        memcpy(reinterpret_cast<uint8_t*>(&expected) + f.offset,
               reinterpret_cast<const uint8_t*>(&fromLive) + f.offset, f.size);
      }
    }
    // Comparing whole records catches both mistakes: a live field left at the node's value and a
    // node field overwritten from the live copy. A field newly taken from the live copy must
    // therefore be added to kLiveFields.
    EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0);
    // Both records above come from the same fill function, so an error common to both would cancel
    // out; these checks compare with fixed zeros instead.
    if (c.liveFlagsClear) {
      EXPECT_EQ(got.wAlarmMask, 0);
      EXPECT_TRUE(Zero(got, REC_FIELD(stDeviceTime)));
    }
  }
}

}  // namespace
