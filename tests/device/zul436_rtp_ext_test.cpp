// The device family's RTP header extension: the walk of its items into the
// extension record, and the record carried into the session.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/rtp_ex_head.h"
#include "device/zul436_live_reader.h"
#include "tests/peers/rtp_packet.h"
#include "tests/support/trace_capture.h"

namespace {

using rtp_test::Bytes;
using rtp_test::ExtItem;
using rtp_test::TextItem;
using rtp_test::VideoInfoItem;

// Owns one reader and runs extensions through it, parse first and then apply. It is a plain class
// and not a gtest fixture, so a table test can build a fresh one per row and no session state
// passes between rows. Tests that walk twice on one object do so to see what the session keeps.
class Extension {
 public:
  Extension() {
    EXPECT_EQ(m_reader.Init(), 1);
    // Media type 1 lets the picture fields of a video item through; with 0 they are left alone.
    // Four inputs make 0x000F the mask for a loss on all of them, and stream format 2 is a known
    // value to compare against when no codec arrives.
    Rec()->bMediaType = 1;
    Rec()->nImageSupportCH = 4;
    Rec()->bStreamFormat = 2;
  }
  // The pointer belongs to the reader's holder, so it must not outlive this object.
  MediaDataRec* Rec() { return m_reader.GetHolder()->m_pMediaDataRec.get(); }
  RtpExHeadRec& Ex() { return m_reader.m_rtpExHead; }

  // The walk over exactly these bytes (a heap block of their size, so that a
  // read past them is an AddressSanitizer report), then the apply step.
  INT Walk(const Bytes& data) {
    // The extension record starts from zero on each walk and so shows the last packet alone. The
    // session record is not cleared here; what it keeps or drops between packets is up to the
    // reader.
    memset(&m_reader.m_rtpExHead, 0, sizeof m_reader.m_rtpExHead);
    std::unique_ptr<BYTE[]> exact(new BYTE[data.size()]);
    memcpy(exact.get(), data.data(), data.size());
    const INT r = m_reader.ParserRTPExHeadOverRTSP(exact.get(), static_cast<DWORD>(data.size()),
                                                   &m_reader.m_rtpExHead, m_reader.GetHolder());
    // A failed parse is not applied. The caller gets the parse result, while a failed apply shows
    // up as a test failure of its own.
    if (r == 1) {
      EXPECT_EQ(m_reader.ApplyRTPExEventFlags(&m_reader.m_rtpExHead, Rec()), 1);
    }
    return r;
  }
  INT Walk(const std::vector<ExtItem>& items) { return Walk(rtp_test::ExtensionData(items)); }

 private:
  ZUL436LiveReader m_reader;
};

// Takes ints so that values known only at run time, such as a codec from a table, can stand in the
// braces without a narrowing error. Each keeps its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// L counts the four header bytes as well as the data, so nine data bytes give L = 13 and an empty
// item L = 4. An override writes another L over the same data, to test lengths that do not match.
ExtItem Item(uint16_t type, const Bytes& data, int lengthOverride = -1) {
  ExtItem i;
  i.type = type;
  i.data = data;
  i.lengthOverride = lengthOverride;
  return i;
}

// The bytes go in without an item header, so the walk meets them where it expects a marker.
ExtItem Raw(const Bytes& data) {
  ExtItem i;
  i.data = data;
  i.raw = true;
  return i;
}

// ---- Text helpers ----------------------------------------------------------------

TEST(RtpExTextHelpers, BitStringsGiveMasks) {
  // The two masks align differently. The 16-bit one puts the first character on bit 15, so "1111"
  // is 0xF000; the 32-bit one puts the last character on bit 0, so the same text is 0x0000000F.
  // They agree just for texts of 16 characters.
  struct Case {
    const char* text;
    BOOL result16;
    WORD mask16;
    DWORD mask32;
  } cases[] = {
      {"0000000000000100", 1, 0x0004, 0x00000004},
      {"1111", 1, 0xF000, 0x0000000F},
      {"1", 1, 0x8000, 0x00000001},
      {"1010101010", 1, 0xAA80, 0x000002AA},
      {"", 0, 0, 0},
      {"10000000000000001", 0, 0, 0x00010001},  // 17 characters: no 16-bit mask
      {"1x1", 1, 0xA000, 0x00000005},           // only '1' sets a bit
      // 33 characters: the first wraps onto bit 0 again.
      {"100000000000000000000000000000000", 0, 0, 0x00000001},
  };
  for (const Case& c : cases) {
    // Filled with junk so that the rows expecting 0 prove the mask is written even when the 16-bit
    // call returns 0. The 32-bit call returns 1 for the empty text too.
    WORD m16 = 0xBEEF;
    DWORD m32 = 0xDEADBEEF;
    EXPECT_EQ(BitStringToMask16(c.text, strlen(c.text), &m16), c.result16) << c.text;
    EXPECT_EQ(m16, c.mask16) << c.text;
    EXPECT_EQ(BitStringToMask32(c.text, strlen(c.text), &m32), 1) << c.text;
    EXPECT_EQ(m32, c.mask32) << c.text;
  }
}

TEST(RtpExTextHelpers, ChannelListsGiveBytesAndMasks) {
  // Channel n sets bit n - 1, so "1,3,16" gives 0x0001 + 0x0004 + 0x8000 = 0x8005. The list keeps
  // numbers the mask refuses: 17 stays 17, -2 becomes the byte 254 and a number too large for an
  // int becomes 0. An empty token takes no place in the list, and a 17th token is dropped.
  struct Case {
    const char* text;
    std::vector<int> list;  // the first bytes of the list; the rest stay 0
    WORD mask;
  } cases[] = {
      {"1,3,16", {1, 3, 16}, 0x8005},
      {"3", {3}, 0x0004},
      {"0,17,99999999999,-2,16", {0, 17, 0, 254, 16}, 0x8000},  // out of range: no bit
      {"1,,2", {1, 2}, 0x0003},
      {"1010101010", {}, 0x0000},  // long and without ',': no list
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,1",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       0xFFFF},
  };
  for (const Case& c : cases) {
    // Sixteen places and one guard byte, which must survive the row of 17 tokens.
    BYTE list[17];
    memset(list, 0, sizeof list);
    list[16] = 0x5A;  // guard
    ParseByteList(c.text, list);
    for (size_t i = 0; i < 16; ++i)
      EXPECT_EQ(list[i], i < c.list.size() ? c.list[i] : 0) << c.text << " at " << i;
    EXPECT_EQ(list[16], 0x5A) << c.text;
    EXPECT_EQ(ParseChannelListMask(c.text), c.mask) << c.text;
  }
  // At most so many tokens are looked at.
  EXPECT_EQ(ParseChannelListMask("1,2,3", 2), 0x0003);
}

TEST(RtpExTextHelpers, StreamTimeAndCalendar) {
  // One second past the base of 1198368000 plus 500,000 us: 1000 + 500 ms.
  EXPECT_EQ(RtpExStreamTime(1198368001, 500000), 1500u);
  EXPECT_EQ(RtpExStreamTime(1198367999, 0), 1000u);  // before the base: the distance
  // Past 2^32 ms the 32-bit arithmetic wraps, as the device's own does.
  EXPECT_EQ(RtpExStreamTime(INT_MAX, 0),
            static_cast<DWORD>(static_cast<uint64_t>(INT_MAX - 1198368000LL) * 1000u));
  // Seventy days on from 2007-12-23 crosses the leap day of 2008, and 3723 s is 1 h 2 min 3 s.
  // Without the leap day the date would be March 3.
  const SYSTEMTIME t = RtpExCalendarTime(1198368000 + 86400 * 70 + 3723);  // 2008-03-02 01:02:03
  EXPECT_EQ(t.wYear, 2008);
  EXPECT_EQ(t.wMonth, 3);
  EXPECT_EQ(t.wDay, 2);
  EXPECT_EQ(t.wHour, 1);
  EXPECT_EQ(t.wMinute, 2);
  EXPECT_EQ(t.wSecond, 3);
  // In a SYSTEMTIME the week starts with Sunday as 0.
  EXPECT_EQ(t.wDayOfWeek, 0);
  // 2000 is divisible by 100 but also by 400, so it has a February 29.
  const SYSTEMTIME leap = RtpExCalendarTime(951782400);  // 2000-02-29
  EXPECT_EQ(leap.wYear, 2000);
  EXPECT_EQ(leap.wMonth, 2);
  EXPECT_EQ(leap.wDay, 29);
}

// ---- The edge cases of the extension, one table ---------------------------------

struct EdgeCase {
  // One row: the items of a single packet, the result the parse must give, and two optional hooks.
  // setUp changes the session before the walk, to plant old values; check looks at both records
  // afterwards and is null where the result says it all.
  const char* name;
  std::vector<ExtItem> items;
  INT result;
  std::function<void(MediaDataRec*)> setUp;
  std::function<void(const MediaDataRec*, const RtpExHeadRec&)> check;
};

TEST(RtpExtension, EdgeCases) {
  const std::string events = "MOTION:0000000000000100;VLOSS:0000000000001111";
  const EdgeCase cases[] = {
      {"0x0F00 with L = 16 sets size, quality, server time, sub-channel and flags, not the codec",
       {VideoInfoItem(704, 480, 30, B({1, 7, 9, 0, 5, 0x0B}))},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec& x) {
         // The six trailing bytes land in order: server time flag 1, independent channel 7, second
         // info byte 9, a 0, sub-channel 5, and flags 0x0B, of which the session keeps 1.
         EXPECT_EQ(s->wVideoWidth, 704);
         EXPECT_EQ(s->wVideoHeight, 480);
         EXPECT_EQ(s->bQualityCode, 1);
         EXPECT_EQ(s->bServerTimeFlag, 1);
         EXPECT_EQ(s->nSubChannel, 5u);
         EXPECT_EQ(s->bFlagsLowBits, 1);
         EXPECT_EQ(s->bIndepChannel, 7);
         EXPECT_EQ(s->bVideoInfo2, 9);
         // L = 16 ends just before the codec byte, so no codec is read and the format stays at the
         // 2 set by the constructor.
         EXPECT_EQ(x.bCodecOn, 0);
         EXPECT_EQ(s->bStreamFormat, 2);
       }},
      {"4,000 x 2,592 passes",
       {VideoInfoItem(4000, 2592)},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         // The limits are inclusive; the next two rows go one past each, and there the whole parse
         // fails instead of just stopping the walk.
         EXPECT_EQ(s->wVideoWidth, 4000);
         EXPECT_EQ(s->wVideoHeight, 2592);
       }},
      {"width 4,001 fails", {VideoInfoItem(4001, 2592)}, 0, nullptr, nullptr},
      {"height 2,593 fails", {VideoInfoItem(4000, 2593)}, 0, nullptr, nullptr},
      {"device time 1,198,368,001 s 500,000 us is stream time 1,500 ms",
       {rtp_test::DeviceTimeItem(1198368001, 500000)},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec& x) {
         EXPECT_EQ(s->dwStreamTime, 1500u);
         EXPECT_EQ(x.bTimeGiven, 1);
         EXPECT_EQ(s->stDeviceTime.wYear, 2007);
         EXPECT_EQ(s->stDeviceTime.wMonth, 12);
         EXPECT_EQ(s->stDeviceTime.wDay, 23);
         EXPECT_EQ(s->stDeviceTime.wSecond, 1);
         EXPECT_EQ(s->stDeviceTime.wMilliseconds, 500);
       }},
      {"event lists on a 4-input device: masks, all four inputs lost",
       {TextItem(0x0F02, events)},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         // The 1 is the third character from the end of 16, so it is bit 2, the third input. The
         // loss mask 0x000F covers the four inputs of this device, which is what turns bVLossOn
         // on.
         EXPECT_EQ(s->wMotionMask, 0x0004);
         EXPECT_EQ(s->bMotionOn, 1);
         EXPECT_EQ(s->wVLossMask, 0x000F);
         EXPECT_EQ(s->bVLossOn, 1);
         EXPECT_EQ(s->bEventTextMode, 0);
       }},
      {"VLOSS of four 1 characters is 0xF000 and not every input",
       {TextItem(0x0F02, "VLOSS:1111")},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         // Four characters fill the mask from bit 15 downwards and miss bits 0 to 3, so the flag
         // for a loss on all inputs stays off although each character is a 1.
         EXPECT_EQ(s->wVLossMask, 0xF000);
         EXPECT_EQ(s->bVLossOn, 0);
       }},
      {"the same lists as texts keep both texts, both flags, no masks",
       {TextItem(0x0F22, events)},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         // Item 0x0F22 brings the same text as 0x0F02 but stores it unparsed. Here any text for
         // VLOSS sets its flag, with no comparison against the number of inputs.
         EXPECT_STREQ(s->chMotionList, "0000000000000100");
         EXPECT_STREQ(s->chVLossList, "0000000000001111");
         EXPECT_EQ(s->bMotionOn, 1);
         EXPECT_EQ(s->bVLossOn, 1);
         EXPECT_EQ(s->wMotionMask, 0);
         EXPECT_EQ(s->wVLossMask, 0);
         EXPECT_EQ(s->bEventTextMode, 2);
       }},
      {"CHANNEL 1,3,16",
       {TextItem(0x0F02, "CHANNEL:1,3,16")},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         EXPECT_EQ(s->baChannelList[0], 1);
         EXPECT_EQ(s->baChannelList[1], 3);
         EXPECT_EQ(s->baChannelList[2], 16);
         EXPECT_EQ(s->baChannelList[3], 0);
         EXPECT_EQ(s->wChannelMask, 0x8005);
       }},
      {"CHANNEL of ten alternating bits",
       {TextItem(0x0F02, "CHANNEL:1010101010")},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         // Ten characters without a comma are read as bits, not as a list, with the last one on
         // bit 0: 0x02AA. This differs from MOTION, where the same text would give 0xAA80.
         for (BYTE b : s->baChannelList) EXPECT_EQ(b, 0);
         EXPECT_EQ(s->wChannelMask, 0x02AA);
       }},
      {"settings DPTZ=on, IRControl=OFF, LEDLevel=3",
       {TextItem(0x0F13, "DPTZ=on;IRControl=OFF;LEDLevel=3")},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         // DPTZ is bit 0, IRControl bit 1 and LEDLevel bit 7, so present is 0x001 + 0x002 + 0x080.
         // IRControl=OFF counts as present but not as on, and LEDLevel delivers its number without
         // an on bit.
         EXPECT_EQ(s->wSettingsPresent, 0x083);
         EXPECT_EQ(s->wSettingsOn, 0x001);
         EXPECT_EQ(s->bLedLevel, 3);
       }},
      {"a settings key not in the table is ignored",
       {TextItem(0x0F13, "Bogus=ON;SmartZoom=on;StreamFormat=h264;LED=")},
       1,
       nullptr,
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         // SmartZoom is bit 3 and StreamFormat bit 4: 0x008 + 0x010. Just SmartZoom is a switch
         // that is on.
         EXPECT_EQ(s->wSettingsPresent, 0x018);  // LED= has no value: nothing
         EXPECT_EQ(s->wSettingsOn, 0x008);
         EXPECT_EQ(s->bSettingsStreamFormat, 2);
       }},
      {"a notice suppresses the event and table updates",
       {TextItem(0x0F02, "MOTION:1000000000000000"),
        Item(0x0F23, B({0, 0, 0, 42, 0x47, 0x6D, 0x9B, 0x80}))},
       1,
       [](MediaDataRec* s) {
         // Old values that must come through the packet unchanged, which shows that the update is
         // skipped and not merely empty.
         s->bAlarmOn = 1;
         s->wAlarmMask = 0x0100;
         s->wSettingsPresent = 0x0011;
       },
       [](const MediaDataRec* s, const RtpExHeadRec&) {
         EXPECT_EQ(s->bNoticeOn, 1);
         EXPECT_EQ(s->dwNoticeValue, 42u);
         EXPECT_EQ(s->stNoticeTime.wYear, 2007);  // 0x476D9B80 = 2007-12-23 00:00:00
         // MOTION stands before the notice in the packet and is still not taken over, because the
         // events reach the session in the apply step, after the whole extension has been read.
         EXPECT_EQ(s->bMotionOn, 0);
         EXPECT_EQ(s->wMotionMask, 0);
         EXPECT_EQ(s->bAlarmOn, 1);
         EXPECT_EQ(s->wAlarmMask, 0x0100);
         EXPECT_EQ(s->wSettingsPresent, 0x0011);
       }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Extension e;
    if (c.setUp) c.setUp(e.Rec());
    EXPECT_EQ(e.Walk(c.items), c.result);
    if (c.check) c.check(e.Rec(), e.Ex());
  }
}

TEST(RtpExtension, EventKeysAndValues) {
  Extension e;
  // ALARM_OUT_CAMERA is taken and dropped; ALARM_OUT is a 32-bit mask; a
  // trailing comma goes for the (c) keys; 0x0F02-only keys read in 0x0F02.
  ASSERT_EQ(e.Walk({TextItem(0x0F02,
                             "ALARM_OUT_CAMERA:1111;ALARM_OUT:100000000000000000001;alarm:01,;"
                             "GCHANGE:1;MICROPHONE:01;FaceX:1;FACE:001;RECORD:1;FrameRateCtrl:1")}),
            1);
  MediaDataRec* s = e.Rec();
  EXPECT_EQ(s->bAlarmOutOn, 1);
  // The text has 21 characters, so its first 1 is bit 20 and its last bit 0. This mask counts from
  // the end, unlike the 16-bit masks around it.
  EXPECT_EQ(s->dwAlarmOutMask, 0x00100001u);
  EXPECT_EQ(s->bAlarmOn, 1);
  // The key matches in lower case, and with the trailing comma gone "01" has its 1 on bit 14.
  EXPECT_EQ(s->wAlarmMask, 0x4000);
  EXPECT_STREQ(e.Ex().chAlarm, "01");
  EXPECT_EQ(s->bGChangeOn, 1);
  EXPECT_EQ(s->wGChangeMask, 0x8000);
  EXPECT_EQ(s->wMicrophoneMask, 0x4000);
  EXPECT_EQ(s->wFaceMask,
            0x2000);  // "FaceX:1" found FACE but no colon after it: the later token counts
  EXPECT_EQ(s->wRecordMask, 0x8000);
  EXPECT_EQ(s->bFrameRateCtrlOn, 1);
  EXPECT_EQ(s->bFrameRateCtrlValue, 1);

  // In a text item the 0x0F02-only keys are passed over; RECORD's text also
  // gives its channel mask; the keys that keep no text fall back to masks.
  ASSERT_EQ(e.Walk({TextItem(0x0F22, "GCHANGE:1;RECORD:2,4,17,0;VCOVER:1;MOTION:")}), 1);
  // The flag was 1 after the first walk. An event missing from the new packet is switched off, not
  // remembered.
  EXPECT_EQ(s->bGChangeOn, 0);
  EXPECT_STREQ(s->chRecordList, "2,4,17,0");
  // Channels 2 and 4 set bits 1 and 3; 17 and 0 are out of range and set none. In the 0x0F02 item
  // above, RECORD was read as a bit string instead.
  EXPECT_EQ(s->wRecordMask, 0x000A);
  EXPECT_EQ(s->bRecordOn, 1);
  EXPECT_STREQ(s->chVCoverList, "1");
  EXPECT_EQ(s->wVCoverMask, 0);
  EXPECT_EQ(s->bMotionOn, 0);  // no value read
  EXPECT_STREQ(s->chMotionList, "");
}

// A walk that stops keeps what it read before.
TEST(RtpExtension, WalkEndsKeepingWhatWasRead) {
  struct Case {
    const char* name;
    std::vector<ExtItem> items;
    bool secondRead;  // the MOTION item after the stop
  } cases[] = {
      {"0x0F01 seconds 0", {rtp_test::DeviceTimeItem(0, 0)}, false},
      {"0x0F01 seconds below 0", {rtp_test::DeviceTimeItem(-5, 0)}, false},
      {"0x0F07 seconds 0 only skips its item", {Item(0x0F07, Bytes(13, 0))}, true},
      {"L below 4", {Item(0x0F03, B({1, 2}), 3)}, false},
      {"L past the extension", {Item(0x0F03, B({1, 2}), 200)}, false},
      {"a word without the marker", {Raw(B({0x12, 0x34, 0x56, 0x78}))}, false},
      {"the walk limit", {Item(0x0F0B, B({0, 12, 0, 0, 0, 0}))}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extension e;
    // Each row's item sits between an ALARM that must be read and a MOTION that shows whether the
    // walk got past it.
    std::vector<ExtItem> items = {TextItem(0x0F02, "ALARM:1")};
    items.insert(items.end(), c.items.begin(), c.items.end());
    items.push_back(TextItem(0x0F02, "MOTION:1"));
    // Stopping early is not a failure: the result stays 1 and the items read so far are applied.
    // This differs from a picture size over the limit, which gives 0.
    EXPECT_EQ(e.Walk(items), 1);
    EXPECT_EQ(e.Rec()->bAlarmOn, 1);
    EXPECT_EQ(e.Rec()->bMotionOn, c.secondRead ? 1 : 0);
  }
}

// The session keeps the picture facts of a packet whose extension has no
// video item; the other items still count.
TEST(RtpExtension, NoVideoItemKeepsItsFields) {
  Extension e;
  // Of the trailing bytes, the fourth is the field mode, the fifth the sub-channel, the seventh
  // the codec and the eighth the last byte. The first is 0, so the server time flag is off.
  ASSERT_EQ(e.Walk({VideoInfoItem(1280, 720, 10, B({0, 3, 4, 1, 9, 0x01, 14, 0x77}))}), 1);
  MediaDataRec* s = e.Rec();
  EXPECT_EQ(s->nSubChannel, 9u);
  EXPECT_EQ(s->bFieldMode, 1);
  EXPECT_EQ(s->nIsNeedCompose2Field, 1);
  EXPECT_EQ(s->bStreamFormat, 5);  // codec byte 14
  EXPECT_EQ(s->bServerTimeFlag, 0);
  EXPECT_EQ(s->bVideoLastByte, 0x77);
  // The extension record is zero again at this point, so the values checked below can come from
  // nowhere but the session. If a missing video item were applied like an empty one, the width
  // would drop to 0.
  ASSERT_EQ(e.Walk({TextItem(0x0F02, "ALARM:1")}), 1);
  EXPECT_EQ(s->wVideoWidth, 1280);
  EXPECT_EQ(s->wVideoHeight, 720);
  EXPECT_EQ(s->bQualityCode, 3);
  EXPECT_EQ(s->nSubChannel, 9u);
  EXPECT_EQ(s->bFieldMode, 1);
  EXPECT_EQ(s->bServerTimeFlag, 0);
  EXPECT_EQ(s->bVideoLastByte, 0x77);
  EXPECT_EQ(s->bStreamFormat, 5);
  EXPECT_EQ(s->bAlarmOn, 1);
  // Audio packets leave the picture facts alone.
  s->bMediaType = 0;
  // Codec byte 1 would give format 2 on a video packet, so the 5 that stays shows the item was
  // held back. The sub-channel is the exception and follows audio packets too.
  ASSERT_EQ(e.Walk({VideoInfoItem(640, 480, 40, B({1, 0, 0, 0, 2, 0, 1}))}), 1);
  EXPECT_EQ(s->wVideoWidth, 1280);
  EXPECT_EQ(s->bStreamFormat, 5);
  EXPECT_EQ(s->nSubChannel, 2u);
}

TEST(RtpExtension, CodecSwitch) {
  struct Case {
    // Codecs 7 and 0 have no mapping, so their rows expect the 4 planted before the walk.
    int deviceCodec;
    BYTE streamFormat;
  } cases[] = {{1, 2}, {2, 0}, {3, 1}, {14, 5}, {7, 4}, {0, 4}};
  for (const Case& c : cases) {
    Extension e;
    e.Rec()->bStreamFormat = 4;
    ASSERT_EQ(e.Walk({VideoInfoItem(320, 240, 20, B({1, 0, 0, 0, 1, 0, c.deviceCodec}))}), 1);
    EXPECT_EQ(e.Rec()->bStreamFormat, c.streamFormat) << c.deviceCodec;
  }
}

TEST(RtpExtension, SubChannelTable) {
  // The first byte is the number of records that follow. Each record starts with a kind byte,
  // which decides its length: 12 bytes for 0x10, 10 bytes for 0x11 and 0x19.
  Bytes d = B({4});
  // Sub-channel 3: a position record and a counter record.
  d.insert(d.end(), {0x10, 3, 0xA1, 0xB2, 0, 1, 0, 2, 0, 3, 0, 4});
  // The counter keeps 27 bits, so a first value of all ones reads as 0x07FFFFFF. The sub-channel
  // comes from the record's second byte.
  d.insert(d.end(), {0x11, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x07});
  // A packed counter: sub-channel from bits 27-30 of the first value (0-based
  // 5 -> 6), flags from the top bits.
  d.insert(d.end(), {0x19, 0, 0xA8, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06});
  // Sub-channel 40: an entry but no mask bit.
  d.insert(d.end(), {0x10, 40, 1, 2, 0, 9, 0, 9, 0, 9, 0, 9});
  Extension e;
  ASSERT_EQ(e.Walk({Item(0x0F0F, d)}), 1);
  const SubChannelTableRec& t = e.Rec()->subChannelTable;
  EXPECT_EQ(t.bCount, 4);
  // Sub-channel n uses entry n - 1 and mask bit n - 1. Sub-channel 3 gives 0x0004, and 3 with 6
  // gives 0x0024 for the counters. The masks are 16 bits wide, which is why 40 fills entries[39]
  // but sets no bit.
  EXPECT_EQ(t.wPositionMask, 0x0004);
  EXPECT_EQ(t.wCounterMask, 0x0024);
  EXPECT_EQ(t.entries[2].bPositionA, 0xA1);
  EXPECT_EQ(t.entries[2].bPositionB, 0xB2);
  EXPECT_EQ(t.entries[2].waValues[3], 4);
  EXPECT_EQ(t.entries[2].dwCounter1, 0x07FFFFFFu);
  EXPECT_EQ(t.entries[2].dwCounter2, 7u);
  EXPECT_EQ(t.entries[2].bCounterFlag1, 0);
  EXPECT_EQ(t.entries[2].bCounterFlag2, 1);
  EXPECT_EQ(t.entries[5].dwCounter1, 5u);
  EXPECT_EQ(t.entries[5].bCounterFlag1, 1);
  EXPECT_EQ(t.entries[5].bCounterFlag2, 0);
  EXPECT_EQ(t.entries[39].waValues[0], 9);
  EXPECT_EQ(e.Rec()->bSubChannelTableSeen, 1);
}

// Hostile items: every field stays in its room, nothing is read outside the
// item (AddressSanitizer watches the exact-size extension), nothing fails.
TEST(RtpExtension, HostileItemsStayInTheirRooms) {
  const std::string longText(5000, 'A');
  const std::string longBits =
      "MOTION:" + std::string(300, '1') + ";CHANNEL:" + std::string(400, '1') +
      ";FrameRateCtrl:99999999999999;" + "MICROPHONE:" + std::string(100, '1');
  // The announced count is far above both the 64 entries of the table and the records that really
  // follow, so neither may be trusted as a loop bound. The sub-channels sit just outside the range
  // 1 to 64, where n - 1 would index before or past the entries.
  Bytes table = B({255});                                               // N = 255 entries announced
  table.insert(table.end(), {0x10, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1});   // n = 0
  table.insert(table.end(), {0x10, 65, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1});  // n = 65
  table.insert(table.end(), {0x11, 255, 0, 0, 0, 1, 0, 0, 0, 1});       // n = 255
  table.insert(table.end(), {0x10, 70, 1, 1, 0, 1});                    // cut short
  struct Case {
    const char* name;
    std::vector<ExtItem> items;
  } cases[] = {
      {"0x0F01 with L = 13", {Item(0x0F01, B({0x47, 0x6D, 0x9B, 0x81, 0, 0, 0, 1, 0x47}))}},
      {"0x0F12 with 7 data bytes", {Item(0x0F12, B({1, 2, 0x47, 0x6D, 0x9B, 0x81, 9}))}},
      {"a table of 255 with sub-channels 0, 65, 255 and a cut record", {Item(0x0F0F, table)}},
      {"0x0F0F with only its count", {Item(0x0F0F, B({200}))}},
      {"sub-channel 255 in 0x0F00", {VideoInfoItem(320, 240, 20, B({1, 0, 0, 0, 255}))}},
      {"long texts",
       {TextItem(0x0F03, longText), TextItem(0x0F05, longText), TextItem(0x0F0A, longText),
        TextItem(0x0F02, longBits), TextItem(0x0F22, "ALARM:" + longText + ";RECORD:" + longText),
        TextItem(0x0F13, "LEDLevel=99999999999;StreamFormat=" + longText)}},
      {"0x0F04 of 256 bytes", {TextItem(0x0F04, std::string(256, 'x'))}},
      {"0x0F08 of 255 bytes", {TextItem(0x0F08, std::string(255, 'y'))}},
      {"0x0F15 of width 3, and of width 2 cut",
       {Item(0x0F15, B({3, 1, 2, 3})), Item(0x0F15, B({2, 1, 2, 3}))}},
      {"0x0F16 of 3 bytes", {Item(0x0F16, B({1, 2, 3}))}},
      {"0x0F23 of 2 bytes", {Item(0x0F23, B({1, 2}))}},
      {"0x0F00 of 2 bytes", {Item(0x0F00, B({1, 2}))}},
      {"an item of L = 4 of every type",
       {Item(0x0F00, {}), Item(0x0F01, {}), Item(0x0F02, {}), Item(0x0F12, {}), Item(0x0F13, {}),
        Item(0x0F0F, {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extension e;
    e.Rec()->dwCapability = 0x800;
    TraceCapture traces;
    EXPECT_EQ(e.Walk(c.items), 1);
    const RtpExHeadRec& x = e.Ex();
    const MediaDataRec* s = e.Rec();
    EXPECT_LE(strnlen(x.chMotion, sizeof x.chMotion), 255u);
    // strnlen returns its limit when it finds no terminator, so a result below the limit proves
    // that the text ends inside its field.
    EXPECT_LT(strnlen(reinterpret_cast<const char*>(x.baItem03), 32), 32u);
    EXPECT_LT(strnlen(x.chUpgradePercent, 64), 64u);
    EXPECT_LT(strnlen(x.chIPConflict, 64), 64u);
    EXPECT_LT(strnlen(x.chMicrophone, 32), 32u);
    EXPECT_LT(strnlen(s->chAlarmList, 256), 256u);
    EXPECT_LT(strnlen(s->chRecordList, 256), 256u);
    EXPECT_LE(x.subChannelTable.bCount, 64);
    // A text of 256 bytes for 0x0F04 is refused as a whole, not cut. The rows without that item
    // expect 0 as well.
    EXPECT_EQ(x.bItem04On, 0);
    if (x.bItem08On) {
      // 255 bytes still fit and must arrive complete. The check is conditional because just one
      // row carries the item.
      EXPECT_EQ(strlen(x.chItem08), 255u);
    }
    EXPECT_LE(s->nSubChannel, 255u);
  }
}

TEST(RtpExtension, HostileValuesAreReadAsFarAsTheyGo) {
  Extension e;
  e.Rec()->dwCapability = 0x800;
  TraceCapture traces;
  ASSERT_EQ(
      e.Walk({Item(0x0F01, B({0x47, 0x6D, 0x9B, 0x81, 0, 0x0F, 0x42, 0x40, 0x47})),
              Item(0x0F12, B({1, 2, 0x47, 0x6D, 0x9B, 0x81, 9})),
              TextItem(0x0F0A, std::string(100, 'c')), TextItem(0x0F13, "LEDLevel=9999999999999"),
              TextItem(0x0F02, "FrameRateCtrl:99999999999999")}),
      1);
  const MediaDataRec* s = e.Rec();
  // The second time pair is not held by L = 13.
  EXPECT_EQ(e.Ex().bSecondTimeOn, 0);
  EXPECT_EQ(s->stDeviceTime.wMilliseconds, 999);  // 1,000,000 us: at most 999 ms
  // 0x0F12: the 32-bit value needs bytes 6 to 9.
  EXPECT_EQ(s->item12Rec.bPresent, 1);
  // Just byte 6 is there, so the value falls back to the item's first byte, 1. The time in bytes 2
  // to 5 is complete and is still read.
  EXPECT_EQ(s->item12Rec.dwValue, 1u);
  EXPECT_EQ(s->item12Rec.bSecondByte, 2);
  EXPECT_EQ(s->item12Rec.bFlagBits, 0);
  EXPECT_EQ(s->item12Rec.waTime[0], 2007);
  // A hundred characters are cut to 63 and a terminator. The trace must show the cut text too, so
  // a run of 64 may not appear in it.
  EXPECT_EQ(strlen(s->chIPConflict), 63u);
  EXPECT_NE(traces.Text().find("chIPConflict=" + std::string(63, 'c')), std::string::npos);
  EXPECT_EQ(traces.Text().find(std::string(64, 'c')), std::string::npos);
  EXPECT_EQ(s->bLedLevel, 0);  // past INT: no number
  // The key counts as present although its number could not be read; the value is then 0.
  EXPECT_EQ(s->wSettingsPresent, 0x080);
  EXPECT_EQ(s->bFrameRateCtrlOn, 1);
  EXPECT_EQ(s->bFrameRateCtrlValue, 0);

  // With the capability and the whole value.
  ASSERT_EQ(e.Walk({Item(0x0F12, B({1, 2, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}))}), 1);
  // Ten data bytes hold the whole value, read with the high byte first, and it now takes the place
  // of the first byte.
  EXPECT_EQ(s->item12Rec.dwValue, 0x01020304u);
  EXPECT_EQ(s->item12Rec.bFlagBits, 1);
  EXPECT_EQ(s->item12Rec.waTime[0], 0);  // seconds 0: no time
}

// Item contents that reach the session: items 0x0F03 to 0x0F16.
TEST(RtpExtension, ItemsReachTheSession) {
  Extension e;
  MediaDataRec* s = e.Rec();
  ASSERT_EQ(e.Walk({TextItem(0x0F03, "three"), TextItem(0x0F04, "four"), TextItem(0x0F05, "50%"),
                    TextItem(0x0F08, "eight"), TextItem(0x0F0A, "192.168.1.9"),
                    Item(0x0F15, B({2, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5})),
                    Item(0x0F16, B({0, 1, 0, 2, 0, 3, 0, 4, 0x81})),
                    TextItem(0x0F02, "CHANNEL:2,5"), Item(0x0F12, B({7, 8, 0, 0, 0, 0}))}),
            1);
  EXPECT_EQ(s->bItem03On, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(s->baItem03), "three");
  EXPECT_EQ(s->bItem04On, 1);
  EXPECT_STREQ(s->chItem04, "four");
  EXPECT_EQ(s->bUpgradePercentOn, 1);
  EXPECT_STREQ(s->chUpgradePercent, "50%");
  EXPECT_STREQ(s->chItem08, "eight");
  EXPECT_EQ(s->bIPConflictOn, 1);
  EXPECT_STREQ(s->chIPConflict, "192.168.1.9");
  // The first byte gives the width of the values after it, here five values of 2 bytes. The fifth
  // lies at bytes 8 and 9, copied in the order it was sent.
  EXPECT_EQ(s->bItem15Width, 2);
  EXPECT_EQ(s->baItem15Values[8], 0);
  EXPECT_EQ(s->baItem15Values[9], 5);
  // Four 16-bit values and then one byte, which fills both the state and the byte field. If it is
  // missing, the state is 1, as the second walk shows.
  EXPECT_EQ(s->waItem16Values[3], 4);
  EXPECT_EQ(s->bItem16State, 0x81);
  EXPECT_EQ(s->bItem16Byte, 0x81);
  // Six data bytes have no room for the 32-bit value, so the first byte stands in for it.
  EXPECT_EQ(s->item12Rec.dwValue, 7u);
  EXPECT_EQ(s->item12Rec.baRoom[0], 2);  // the channel list of the same packet
  EXPECT_EQ(s->item12Rec.baRoom[1], 5);
  // 0x0F16 without its byte: state 1.
  ASSERT_EQ(e.Walk({Item(0x0F16, B({0, 1, 0, 2, 0, 3, 0, 4}))}), 1);
  EXPECT_EQ(s->bItem16State, 1);
  // The conflict was reported in the first packet but not in this one, so its flag goes back to 0.
  EXPECT_EQ(s->bIPConflictOn, 0);
}

}  // namespace
