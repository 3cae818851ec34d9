// The device family's RTP header extension: the walk of its items into the
// extension record, and the record carried into the session record.
#include <cstdint>
#include <cstring>

#include "device/rtp_ex_head.h"
#include "device/zul436_live_reader.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// Begins each item of the extension; the walk stops at the first position that does not hold it.
constexpr WORD kItemMarker = 0xFFFE;
constexpr DWORD kMaxWidth = 4000;
constexpr DWORD kMaxHeight = 2592;
constexpr size_t kSettingsValueRoom = 16;
constexpr DWORD kCapItem12Value = 0x800;

// One item's data: a field is read only when the item holds all of it.
class ItemData {
 public:
  ItemData(const BYTE* data, DWORD length) : m_data(data), m_length(length) {}
  const BYTE* Data() const { return m_data; }
  DWORD Length() const { return m_length; }
  // The offset is compared first, so the subtraction cannot wrap, as the sum offset + size could.
  // In an item of 6 bytes a Word at 5 is refused: 5 <= 6 holds, but 2 <= 1 does not.
  bool Holds(DWORD offset, DWORD size) const {
    return offset <= m_length && size <= m_length - offset;
  }
  // Like Word and Dword, leaves *v alone when the item is too short. VideoInfo relies on this: it
  // passes record fields directly, and a field the item does not reach keeps its earlier value.
  bool Byte(DWORD at, BYTE* v) const {
    if (!Holds(at, 1)) return false;
    *v = m_data[at];
    return true;
  }
  bool Word(DWORD at, WORD* v) const {
    if (!Holds(at, 2)) return false;
    *v = ReadBE16(m_data + at);
    return true;
  }
  bool Dword(DWORD at, DWORD* v) const {
    if (!Holds(at, 4)) return false;
    *v = ReadBE32(m_data + at);
    return true;
  }

 private:
  // Points into the caller's packet and is not owned, so an ItemData must not outlive that buffer.
  const BYTE* m_data;
  DWORD m_length;
};

// A span of device text, which need not end in a NUL; a NUL ends it early.
struct Span {
  const char* p;
  size_t n;
};

// The search is bounded by the item's length, so a text without a NUL is read up to the item's end
// and no further.
Span TextOf(const ItemData& item) {
  const char* p = reinterpret_cast<const char*>(item.Data());
  const void* nul = memchr(p, '\0', item.Length());
  return {p, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - p)
                            : static_cast<size_t>(item.Length())};
}

// Copies the span into a room of `room` bytes, cut to leave its NUL.
void CopyCut(char* dst, size_t room, Span s) {
  if (room == 0) return;
  // One byte of the room is kept for the NUL: with a room of 16, at most 15 characters are copied
  // and the rest is dropped silently.
  const size_t n = s.n < room - 1 ? s.n : room - 1;
  memcpy(dst, s.p, n);
  dst[n] = '\0';
}

// Calls fn for every non-empty piece of the span between separators.
template <typename Fn>
void ForEachToken(Span s, char separator, Fn fn) {
  size_t start = 0;
  // Runs one step past the last character, so a final piece with no separator after it is also
  // delivered. "A;;B" gives "A" and "B"; the empty piece between them is passed over.
  for (size_t i = 0; i <= s.n; ++i) {
    if (i < s.n && s.p[i] != separator) continue;
    if (i > start) fn(Span{s.p + start, i - start});
    start = i + 1;
  }
}

// A field of the extension record that holds a text, by place and room.
struct TextSlot {
  size_t offset;
  size_t room;
};
// Takes offset and size from the same field, so a slot's room follows the record when an array
// there is resized.
#define EX_TEXT(field) \
  TextSlot { offsetof(RtpExHeadRec, field), sizeof(RtpExHeadRec::field) }

char* TextIn(RtpExHeadRec* rec, TextSlot slot) {
  return reinterpret_cast<char*>(rec) + slot.offset;
}
const char* TextIn(const RtpExHeadRec* rec, TextSlot slot) {
  return reinterpret_cast<const char*>(rec) + slot.offset;
}

// ---- Event lists (items 0x0F02 and 0x0F22) ----------------------------------

enum class EventKind : BYTE {
  kIgnore,         // the token is taken and dropped
  kFlagText,       // flag and text
  kTextOnly,       // text, no flag
  kFrameRateCtrl,  // present flag, and on when the value is 1
};

// How one event key is read. A key with bBothItems false is passed over in item 0x0F22. The flag
// is null for kinds that set none, and a text slot of {0, 0} means that no text is kept, so a new
// row must match what its kind uses in TakeEventToken.
struct EventKey {
  const char* key;
  bool bBothItems;   // false: 0x0F02 only
  bool bStripComma;  // a value ending in ',' loses it
  EventKind kind;
  BYTE RtpExHeadRec::*flag;
  TextSlot text;
};

// Tried in this order: the first key a token begins with takes it.
const EventKey kEventKeys[] = {
    {"ALARM_OUT_CAMERA", true, false, EventKind::kIgnore, nullptr, {0, 0}},
    {"ALARM_OUT", true, true, EventKind::kFlagText, &RtpExHeadRec::bAlarmOutOn,
     EX_TEXT(chAlarmOut)},
    {"ALARM", true, true, EventKind::kFlagText, &RtpExHeadRec::bAlarmOn, EX_TEXT(chAlarm)},
    {"MOTION", true, true, EventKind::kFlagText, &RtpExHeadRec::bMotionOn, EX_TEXT(chMotion)},
    {"GCHANGE", false, false, EventKind::kFlagText, &RtpExHeadRec::bGChangeOn, EX_TEXT(chGChange)},
    {"DEFOCUS", false, false, EventKind::kFlagText, &RtpExHeadRec::bDefocusOn, EX_TEXT(chDefocus)},
    {"VLOSS", true, true, EventKind::kFlagText, &RtpExHeadRec::bVLossOn, EX_TEXT(chVLoss)},
    {"MICROPHONE", false, false, EventKind::kFlagText, &RtpExHeadRec::bMicrophoneOn,
     EX_TEXT(chMicrophone)},
    {"VCOVER", true, true, EventKind::kFlagText, &RtpExHeadRec::bVCoverOn, EX_TEXT(chVCover)},
    {"DENY_CH", false, false, EventKind::kFlagText, &RtpExHeadRec::bDenyChOn, EX_TEXT(chDenyCh)},
    {"RECORD", true, true, EventKind::kFlagText, &RtpExHeadRec::bRecordOn, EX_TEXT(chRecord)},
    {"CHANNEL", true, true, EventKind::kTextOnly, nullptr, EX_TEXT(chChannel)},
    {"FACE", false, false, EventKind::kFlagText, &RtpExHeadRec::bFaceOn, EX_TEXT(chFace)},
    {"ONEWAY", true, true, EventKind::kFlagText, &RtpExHeadRec::bOneWayOn, EX_TEXT(chOneWay)},
    {"VFENCE", true, true, EventKind::kFlagText, &RtpExHeadRec::bVFenceOn, EX_TEXT(chVFence)},
    {"SCHANGE", true, true, EventKind::kFlagText, &RtpExHeadRec::bSChangeOn, EX_TEXT(chSChange)},
    {"PIR", true, true, EventKind::kFlagText, &RtpExHeadRec::bPirOn, EX_TEXT(chPir)},
    {"ADETECT", false, false, EventKind::kFlagText, &RtpExHeadRec::bADetectOn, EX_TEXT(chADetect)},
    {"FrameRateCtrl",
     true,
     false,
     EventKind::kFrameRateCtrl,
     &RtpExHeadRec::bFrameRateCtrlOn,
     {0, 0}},
};

// The value after "KEY:" (nothing to read without the colon or a character).
bool EventValue(Span token, const char* key, Span* value) {
  const size_t k = strlen(key);
  // The length is tested before p[k] is read, which keeps the read inside the token. "MOTION:" has
  // 7 characters and k is 6, so it is refused as having no value; "MOTION:1" is the shortest that
  // passes.
  if (token.n <= k + 1 || token.p[k] != ':') return false;
  *value = Span{token.p + k + 1, token.n - k - 1};
  return true;
}

// Finds the first key the token begins with and stores its value in the record. A token that
// matches no key is dropped, and when a key comes twice the later token overwrites the earlier
// one.
void TakeEventToken(RtpExHeadRec* rec, Span token, bool textItem) {
  for (const EventKey& e : kEventKeys) {
    if (textItem && !e.bBothItems) continue;  // tried against the later keys
    // A prefix match, so table order matters: "ALARM_OUT:1" also begins with "ALARM" and would be
    // stored as an alarm if the shorter key came first.
    if (!BeginsNoCase(token.p, token.n, e.key)) continue;
    Span value{nullptr, 0};
    const bool read = EventValue(token, e.key, &value);
    // Takes off one trailing comma: "1,2," becomes "1,2".
    if (read && e.bStripComma && value.n > 0 && value.p[value.n - 1] == ',') --value.n;
    switch (e.kind) {
      case EventKind::kIgnore:
        break;
      case EventKind::kFlagText:
        // A key without a value clears the flag but leaves the text of an earlier token in place,
        // so the text counts only while the flag is 1.
        rec->*e.flag = read ? 1 : 0;
        if (read) CopyCut(TextIn(rec, e.text), e.text.room, value);
        break;
      case EventKind::kTextOnly:
        if (read) CopyCut(TextIn(rec, e.text), e.text.room, value);
        break;
      case EventKind::kFrameRateCtrl: {
        rec->*e.flag = read ? 1 : 0;
        char number[16];
        CopyCut(number, sizeof number, value);
        INT v = 0;
        // On needs a readable number equal to 1; "FrameRateCtrl:2" sets the present flag but
        // leaves this one at 0.
        rec->bFrameRateCtrlValue = read && ScanDecimalInt(number, &v) && v == 1 ? 1 : 0;
        break;
      }
    }
    return;
  }
}

void TakeEventLists(RtpExHeadRec* rec, const ItemData& item, bool textItem) {
  // Tells ApplyEvent and ApplyChannelList that the values are texts to keep rather than bit
  // strings. It is set even if no token matches, and a later 0x0F02 item does not take it back.
  if (textItem) rec->bEventTextMode = 2;
  ForEachToken(TextOf(item), ';', [&](Span token) { TakeEventToken(rec, token, textItem); });
}

// ---- Settings (item 0x0F13) ----------------------------------------------------

enum class SettingKind : BYTE { kOnOff, kIrControl, kStreamFormat, kLedLevel };

// A setting's bit has the same place in wSettingsPresent and wSettingsOn. For StreamFormat and
// LEDLevel just the present bit is used; their values go to fields of their own.
struct SettingKey {
  const char* key;
  WORD bit;
  SettingKind kind;
};

const SettingKey kSettingKeys[] = {
    {"DPTZ=", 0x001, SettingKind::kOnOff},
    {"IRControl=", 0x002, SettingKind::kIrControl},
    {"FaceDetect=", 0x004, SettingKind::kOnOff},
    {"SmartZoom=", 0x008, SettingKind::kOnOff},
    {"StreamFormat=", 0x010, SettingKind::kStreamFormat},
    {"LED=", 0x020, SettingKind::kOnOff},
    {"AlarmOut=", 0x040, SettingKind::kOnOff},
    {"LEDLevel=", 0x080, SettingKind::kLedLevel},
    {"LEDAuto=", 0x100, SettingKind::kOnOff},
};

const PrefixWord kStreamFormats[] = {{"MPEG4", 0}, {"MJPG", 1}, {"H264", 2}, {"MULTI", 3}};

void SetBit(WORD* mask, WORD bit, bool on) {
  *mask = static_cast<WORD>(on ? (*mask | bit) : (*mask & ~bit));
}

void TakeSettingToken(RtpExHeadRec* rec, Span token) {
  for (const SettingKey& s : kSettingKeys) {
    // The keys include the '=', so "LED=" does not match "LEDLevel=3" and the order of the rows is
    // free.
    if (!BeginsNoCase(token.p, token.n, s.key)) continue;
    const size_t k = strlen(s.key);
    if (token.n <= k) return;  // an empty value changes nothing
    char value[kSettingsValueRoom];
    CopyCut(value, sizeof value, Span{token.p + k, token.n - k});
    // Marked present before the value is judged, so a StreamFormat with an unknown word counts as
    // present while bStreamFormat keeps its earlier value.
    rec->wSettingsPresent |= s.bit;
    switch (s.kind) {
      case SettingKind::kOnOff:
        // Whatever does not begin with "ON" turns the setting off.
        SetBit(&rec->wSettingsOn, s.bit, BeginsNoCase(value, "ON"));
        break;
      case SettingKind::kIrControl:
        // A value that is neither AUTO nor OFF leaves the on bit as it was.
        if (BeginsNoCase(value, "AUTO")) SetBit(&rec->wSettingsOn, s.bit, true);
        if (BeginsNoCase(value, "OFF")) SetBit(&rec->wSettingsOn, s.bit, false);
        break;
      case SettingKind::kStreamFormat: {
        DWORD format = 0;
        if (LookupPrefix(value, kStreamFormats, &format))
          rec->bStreamFormat = static_cast<BYTE>(format);
        break;
      }
      case SettingKind::kLedLevel: {
        INT level = 0;
        if (ScanDecimalInt(value, &level)) rec->bLedLevel = static_cast<BYTE>(level);
        break;
      }
    }
    return;
  }
}

// ---- Sub-channel table (item 0x0F0F) ------------------------------------------

constexpr BYTE kPositionRecord = 0x10;
// The two counter records have the same size. They differ in where the sub-channel number and the
// flags come from: kCounterRecord has the number in its second byte, kPackedCounterRecord in the
// top bits of the counters.
constexpr BYTE kCounterRecord = 0x11;
constexpr BYTE kPackedCounterRecord = 0x19;
constexpr DWORD kPositionRecordSize = 12;
constexpr DWORD kCounterRecordSize = 10;
// The low 27 bits. In a packed record bit 31 is a flag and bits 27 to 30 of the first counter are
// the channel number less one.
constexpr DWORD kCounterBits = 0x07FFFFFF;
constexpr DWORD kTableEntries = sizeof(SubChannelTableRec::entries) / sizeof(SubChannelEntry);

// The entry of sub-channel n (1-based), or null outside the table.
SubChannelEntry* EntryOf(SubChannelTableRec* t, DWORD n) {
  // The test for n >= 1 matters as much as the upper one: n is unsigned, and 0 - 1 would index far
  // outside the table.
  return n >= 1 && n <= kTableEntries ? &t->entries[n - 1] : nullptr;
}

// The masks have a bit for sub-channels 1..16 only.
void SetMaskBit(WORD* mask, DWORD n) {
  // Sub-channel 3 sets 0x0004. Higher sub-channels can still have an entry filled in, but no mask
  // bit shows it.
  if (n >= 1 && n <= 16) *mask = static_cast<WORD>(*mask | (1u << (n - 1)));
}

// Reads a count byte and then, for each counted round, an optional position record followed by an
// optional counter record. With a count of 1 and both records present, at goes from 1 to 13 and
// then to 23. A record for a sub-channel outside the table is stepped over without being stored.
void TakeSubChannelTable(RtpExHeadRec* rec, const ItemData& item) {
  SubChannelTableRec* t = &rec->subChannelTable;
  BYTE count = 0;
  if (!item.Byte(0, &count)) return;
  // A count beyond the table's room would lead its readers past it.
  t->bCount = count < kTableEntries ? count : static_cast<BYTE>(kTableEntries);
  DWORD at = 1;
  // Loops over the device's own count, not the capped one; EntryOf and Holds keep the writes and
  // reads in bounds.
  for (DWORD i = 0; i < count; ++i) {
    const DWORD entryStart = at;
    BYTE kind = 0;
    if (item.Byte(at, &kind) && kind == kPositionRecord && item.Holds(at, kPositionRecordSize)) {
      const BYTE* r = item.Data() + at;
      if (SubChannelEntry* e = EntryOf(t, r[1])) {
        e->bPositionA = r[2];
        e->bPositionB = r[3];
        for (int v = 0; v < 4; ++v) e->waValues[v] = ReadBE16(r + 4 + 2 * v);
        SetMaskBit(&t->wPositionMask, r[1]);
      }
      at += kPositionRecordSize;
    }
    if (item.Byte(at, &kind) && (kind == kCounterRecord || kind == kPackedCounterRecord) &&
        item.Holds(at, kCounterRecordSize)) {
      const BYTE* r = item.Data() + at;
      const DWORD v1 = ReadBE32(r + 2);
      const DWORD v2 = ReadBE32(r + 6);
      DWORD n = r[1];
      BYTE flag1 = 0;
      // A plain counter record has no flag bits, so it gets these fixed values, 0 and 1.
      BYTE flag2 = 1;
      if (kind == kPackedCounterRecord) {
        // For v1 = 0x98000005 bit 31 is 1 and bits 27 to 30 hold 3, so this is sub-channel 4 with
        // flag1 = 1 and a counter of 5. The record's second byte is not used here.
        n = ((v1 >> 27) & 0x0F) + 1;
        flag1 = static_cast<BYTE>(v1 >> 31);
        flag2 = static_cast<BYTE>(v2 >> 31);
      }
      if (SubChannelEntry* e = EntryOf(t, n)) {
        e->dwCounter1 = v1 & kCounterBits;
        e->dwCounter2 = v2 & kCounterBits;
        e->bCounterFlag1 = flag1;
        e->bCounterFlag2 = flag2;
        SetMaskBit(&t->wCounterMask, n);
      }
      at += kCounterRecordSize;
    }
    // Without this a large count would repeat the same failing tests, since at can no longer move.
    if (at == entryStart) break;  // neither record: nothing further can be read
  }
}

// ---- The item table ------------------------------------------------------------

enum class Step : BYTE { kNext, kEndWalk, kFail };

// What the handlers share during one walk. It holds borrowed pointers, so it lives no longer than
// the call of ParserRTPExHeadOverRTSP.
struct WalkContext {
  RtpExHeadRec* rec;
  const MediaDataRec* session;  // may be null
  INT logNo;
};

void SetCalendar(WORD* fields7, INT seconds) {
  const SYSTEMTIME t = RtpExCalendarTime(seconds);
  // The order is that of the first seven WORDs of SYSTEMTIME, with the day of the week written as
  // 0. ApplyRTPExEventFlags copies the notice time back into a SYSTEMTIME byte for byte, so the
  // order must not change.
  const WORD values[7] = {t.wYear, t.wMonth, 0, t.wDay, t.wHour, t.wMinute, t.wSecond};
  memcpy(fields7, values, sizeof values);
}

void SetDeviceTime(RtpExHeadRec* rec, INT seconds, DWORD microseconds) {
  rec->stDeviceTime = RtpExCalendarTime(seconds);
  const DWORD ms = microseconds / 1000;
  // The milliseconds are capped, so a microsecond value of 1000000 or more gives 999 and not a
  // field out of range. The stream time below takes the uncapped value.
  rec->stDeviceTime.wMilliseconds = static_cast<WORD>(ms < 999 ? ms : 999);
  rec->dwStreamTime = RtpExStreamTime(seconds, microseconds);
  rec->bTimeGiven = 1;
  rec->bDeviceTimeOn = 1;
}

// Reads the fields at fixed offsets; a short item fills as many as it holds. The width and height
// limits are checked last, so on failure the record already has the refused values. This is the
// one handler that makes the whole parse return 0.
Step VideoInfo(WalkContext& c, const ItemData& item) {
  RtpExHeadRec* rec = c.rec;
  rec->bVideoItemOn = 1;
  BYTE b = 0;
  item.Byte(0, &rec->bVideoInfo);
  item.Word(1, &rec->wVideoWidth);
  item.Word(3, &rec->wVideoHeight);
  item.Byte(5, &rec->bQuality);
  if (item.Byte(6, &b)) {
    rec->bServerTimeFlag = b;
    if (b == 0) TracePrintf("load RTPHeader, bServerTimeFlag=%d. \n", b);
  } else {
    // An item too short to carry the flag counts as having it set.
    rec->bServerTimeFlag = 1;
  }
  item.Byte(7, &rec->bIndepChannel);
  item.Byte(8, &rec->bVideoInfo2);
  if (item.Byte(9, &b)) rec->dwFieldMode = b;
  if (item.Byte(10, &b)) rec->dwSubChannel = b;
  // Folds the low three bits into one yes or no: 0x04 gives 1, 0x08 gives 0.
  if (item.Byte(11, &b)) rec->bFlagsLowBits = (b & 0x07) != 0 ? 1 : 0;
  if (item.Byte(12, &rec->bCodec)) rec->bCodecOn = 1;
  item.Byte(13, &rec->bVideoLastByte);
  // The limits themselves are allowed: 4000 x 2592 passes, and a width of 4001 fails.
  if (rec->wVideoWidth > kMaxWidth || rec->wVideoHeight > kMaxHeight) {
    TracePrintf(
        "???#%d (LOG%d) ParserRTPExHeadOverRTSP: load RTPHeader, wVideoWidth or wVideoHeight is "
        "error. \n",
        __LINE__, c.logNo);
    return Step::kFail;
  }
  return Step::kNext;
}

// A device clock reading (seconds, microseconds) at `at`; one of 0 or
// below is refused with a trace, and `refused` says what the walk then does.
Step TakeClock(WalkContext& c, const ItemData& item, DWORD at, Step refused) {
  DWORD seconds = 0;
  DWORD micro = 0;
  // Both values must be there before either is used; an item cut short is passed over without a
  // trace.
  if (!item.Dword(at, &seconds) || !item.Dword(at + 4, &micro)) return Step::kNext;
  // Read as signed, so a value of 0x80000000 or more is refused along with 0.
  if (static_cast<INT>(seconds) <= 0) {
    TracePrintf("???#%d ParserRTPExHeadOverRTSP: ParserRTPHeadOverRTSP() error. \n", __LINE__);
    return refused;
  }
  SetDeviceTime(c.rec, static_cast<INT>(seconds), micro);
  return Step::kNext;
}

Step DeviceTime(WalkContext& c, const ItemData& item) {
  // A refused first reading ends the walk, and the items after this one are not read.
  const Step step = TakeClock(c, item, 0, Step::kEndWalk);
  DWORD seconds = 0;
  DWORD micro = 0;
  // The second reading is looked at when the first was not refused, and needs an item of at least
  // 16 bytes.
  if (step == Step::kNext && item.Dword(8, &seconds) && item.Dword(12, &micro)) {
    c.rec->dwSecondTime = RtpExStreamTime(static_cast<INT>(seconds), micro);
    c.rec->bSecondTimeOn = 1;
  }
  return step;
}

// The second form: the reading from byte 5; a refused one skips the item.
Step DeviceTime2(WalkContext& c, const ItemData& item) {
  return TakeClock(c, item, 5, Step::kNext);
}

Step EventLists(WalkContext& c, const ItemData& item) {
  TakeEventLists(c.rec, item, false);
  return Step::kNext;
}

Step EventTexts(WalkContext& c, const ItemData& item) {
  TakeEventLists(c.rec, item, true);
  return Step::kNext;
}

Step Item03(WalkContext& c, const ItemData& item) {
  // Copies the raw bytes instead of going through TextOf, so a zero byte inside the data does not
  // end the copy. The last byte of the room still becomes a NUL when the data is long.
  CopyCut(reinterpret_cast<char*>(c.rec->baItem03), sizeof c.rec->baItem03,
          Span{reinterpret_cast<const char*>(item.Data()), item.Length()});
  c.rec->bItem03On = 1;
  return Step::kNext;
}

// Items 0x0F04 and 0x0F08: a text of 256 bytes or more is ignored.
Step LongText(BYTE* flag, char* room, size_t roomSize, const ItemData& item) {
  // Judged by the item's length, not the text's: a short text padded with NULs to the full room is
  // ignored too. Clearing the flag also withdraws a text taken from an earlier item of the same
  // type.
  if (item.Length() >= roomSize) {
    *flag = 0;
    return Step::kNext;
  }
  CopyCut(room, roomSize, TextOf(item));
  *flag = 1;
  return Step::kNext;
}

Step Item04(WalkContext& c, const ItemData& item) {
  return LongText(&c.rec->bItem04On, c.rec->chItem04, sizeof c.rec->chItem04, item);
}

Step Item08(WalkContext& c, const ItemData& item) {
  return LongText(&c.rec->bItem08On, c.rec->chItem08, sizeof c.rec->chItem08, item);
}

Step Upgrade(WalkContext& c, const ItemData& item) {
  // Unlike LongText, a text that is too long is cut and still counts.
  CopyCut(c.rec->chUpgradePercent, sizeof c.rec->chUpgradePercent, TextOf(item));
  c.rec->bUpgradePercentOn = 1;
  return Step::kNext;
}

Step IpConflict(WalkContext& c, const ItemData& item) {
  CopyCut(c.rec->chIPConflict, sizeof c.rec->chIPConflict, TextOf(item));
  c.rec->bIPConflictOn = 1;
  TracePrintf("#%d ParserRTPExHeadOverRTSP: chIPConflict=%s", __LINE__, c.rec->chIPConflict);
  return Step::kNext;
}

Step WalkLimit(WalkContext& c, const ItemData& item) {
  // An offset from the start of the extension, tested by the walk before each later item. With a
  // limit of 40 an item at 36 is read whole and one at 40 is not; 0 means no limit.
  item.Word(0, &c.rec->wWalkLimit);
  return Step::kNext;
}

Step SubChannels(WalkContext& c, const ItemData& item) {
  TakeSubChannelTable(c.rec, item);
  return Step::kNext;
}

Step Item12(WalkContext& c, const ItemData& item) {
  Item12Rec* r = &c.rec->item12;
  r->bPresent = 1;
  BYTE b = 0;
  if (item.Byte(0, &b)) r->dwValue = b;
  item.Byte(1, &r->bSecondByte);
  DWORD seconds = 0;
  if (item.Dword(2, &seconds) && static_cast<INT>(seconds) > 0)
    SetCalendar(r->waTime, static_cast<INT>(seconds));
  DWORD value = 0;
  // The four-byte value is taken just for a session that has the capability bit; without a session
  // or the bit, the first byte stays as dwValue. Bit 0 of bFlagBits shows which of the two was
  // stored.
  const bool capable = c.session != nullptr && (c.session->dwCapability & kCapItem12Value) != 0;
  if (capable && item.Length() > 6 && item.Dword(6, &value)) {
    r->dwValue = value;
    r->bFlagBits |= 0x01;
  }
  return Step::kNext;
}

Step Settings(WalkContext& c, const ItemData& item) {
  ForEachToken(TextOf(item), ';', [&](Span token) { TakeSettingToken(c.rec, token); });
  return Step::kNext;
}

Step Item15(WalkContext& c, const ItemData& item) {
  BYTE width = 0;
  // A width above 2 would overrun the two-byte slots below, so the item is dropped and the record
  // keeps what it had.
  if (!item.Byte(0, &width) || width > 2) return Step::kNext;
  c.rec->bItem15Width = width;
  for (DWORD i = 0; i < 5; ++i) {
    // With width 2 the five values lie at 1, 3, 5, 7 and 9; with width 1 at 1 to 5. Each goes to
    // its own two-byte slot, of which width 1 fills just the first byte. A width of 0 copies
    // nothing.
    const DWORD at = 1 + i * width;
    if (item.Holds(at, width)) memcpy(c.rec->baItem15Values + 2 * i, item.Data() + at, width);
  }
  return Step::kNext;
}

Step Item16(WalkContext& c, const ItemData& item) {
  for (DWORD i = 0; i < 4; ++i) item.Word(2 * i, &c.rec->waItem16Values[i]);
  BYTE b = 0;
  if (item.Byte(8, &b)) {
    c.rec->bItem16Byte = b;
    // The state is nonzero whenever the item came, which is how ApplyTables knows to copy the
    // values: byte 0x85 gives state 0x85, while 0x05 or a missing byte gives 1.
    c.rec->bItem16State = (b & 0x80) != 0 ? b : 1;
  } else {
    c.rec->bItem16State = 1;
  }
  return Step::kNext;
}

Step Notice(WalkContext& c, const ItemData& item) {
  // Set even when the item has no data, and it makes ApplyRTPExEventFlags leave the event fields
  // alone.
  c.rec->bNoticeOn = 1;
  item.Dword(0, &c.rec->dwNoticeValue);
  DWORD seconds = 0;
  if (item.Dword(4, &seconds) && static_cast<INT>(seconds) > 0)
    SetCalendar(c.rec->waNoticeTime, static_cast<INT>(seconds));
  return Step::kNext;
}

// Ties an item type to its reader. With bNeedsData set an empty item never reaches the reader, so
// an empty 0x0F22 does not switch the record to text mode.
struct ItemHandler {
  WORD type;
  bool bNeedsData;  // an item without data carries nothing and is skipped
  Step (*take)(WalkContext&, const ItemData&);
};

// Types not listed (0x0F06, 0x0F09, 0x0F0C, 0x0F0D, 0x0F17 and unknown ones)
// are skipped by their length.
const ItemHandler kItems[] = {
    {0x0F00, false, VideoInfo},   {0x0F01, false, DeviceTime},  {0x0F02, true, EventLists},
    {0x0F03, false, Item03},      {0x0F04, false, Item04},      {0x0F05, false, Upgrade},
    {0x0F07, false, DeviceTime2}, {0x0F08, false, Item08},      {0x0F0A, false, IpConflict},
    {0x0F0B, false, WalkLimit},   {0x0F0F, false, SubChannels}, {0x0F12, false, Item12},
    {0x0F13, true, Settings},     {0x0F15, false, Item15},      {0x0F16, false, Item16},
    {0x0F22, true, EventTexts},   {0x0F23, false, Notice},
};

// ---- Carrying the record into the session ---------------------------------------

enum class MaskRule : BYTE { kPlain, kVLossAllLost, kRecordTextList };

// Ties one event of the record to its session fields. A row has either mask16 or mask32, never
// both, because ApplyEvent writes through mask16 whenever mask32 is null.
struct EventApply {
  BYTE RtpExHeadRec::*recFlag;
  TextSlot recText;
  BYTE MediaDataRec::*flag;
  WORD MediaDataRec::*mask16;       // null: 32-bit mask
  DWORD MediaDataRec::*mask32;      // ALARM_OUT
  char (MediaDataRec::*text)[256];  // null: the event keeps no text
  MaskRule rule;
};

using R = RtpExHeadRec;
using M = MediaDataRec;
// CHANNEL and FrameRateCtrl have no row; ApplyChannelList and ApplyTables carry them. The rows
// without a text field are the events that item 0x0F22 does not take.
const EventApply kEventApplies[] = {
    {&R::bMotionOn, EX_TEXT(chMotion), &M::bMotionOn, &M::wMotionMask, nullptr, &M::chMotionList,
     MaskRule::kPlain},
    {&R::bAlarmOn, EX_TEXT(chAlarm), &M::bAlarmOn, &M::wAlarmMask, nullptr, &M::chAlarmList,
     MaskRule::kPlain},
    {&R::bAlarmOutOn, EX_TEXT(chAlarmOut), &M::bAlarmOutOn, nullptr, &M::dwAlarmOutMask,
     &M::chAlarmOutList, MaskRule::kPlain},
    {&R::bGChangeOn, EX_TEXT(chGChange), &M::bGChangeOn, &M::wGChangeMask, nullptr, nullptr,
     MaskRule::kPlain},
    {&R::bDefocusOn, EX_TEXT(chDefocus), &M::bDefocusOn, &M::wDefocusMask, nullptr, nullptr,
     MaskRule::kPlain},
    {&R::bVLossOn, EX_TEXT(chVLoss), &M::bVLossOn, &M::wVLossMask, nullptr, &M::chVLossList,
     MaskRule::kVLossAllLost},
    {&R::bMicrophoneOn, EX_TEXT(chMicrophone), &M::bMicrophoneOn, &M::wMicrophoneMask, nullptr,
     nullptr, MaskRule::kPlain},
    {&R::bVCoverOn, EX_TEXT(chVCover), &M::bVCoverOn, &M::wVCoverMask, nullptr, &M::chVCoverList,
     MaskRule::kPlain},
    {&R::bDenyChOn, EX_TEXT(chDenyCh), &M::bDenyChOn, &M::wDenyChMask, nullptr, nullptr,
     MaskRule::kPlain},
    {&R::bRecordOn, EX_TEXT(chRecord), &M::bRecordOn, &M::wRecordMask, nullptr, &M::chRecordList,
     MaskRule::kRecordTextList},
    {&R::bFaceOn, EX_TEXT(chFace), &M::bFaceOn, &M::wFaceMask, nullptr, nullptr, MaskRule::kPlain},
    {&R::bOneWayOn, EX_TEXT(chOneWay), &M::bOneWayOn, &M::wOneWayMask, nullptr, &M::chOneWayList,
     MaskRule::kPlain},
    {&R::bSChangeOn, EX_TEXT(chSChange), &M::bSChangeOn, &M::wSChangeMask, nullptr,
     &M::chSChangeList, MaskRule::kPlain},
    {&R::bVFenceOn, EX_TEXT(chVFence), &M::bVFenceOn, &M::wVFenceMask, nullptr, &M::chVFenceList,
     MaskRule::kPlain},
    {&R::bPirOn, EX_TEXT(chPir), &M::bPirOn, &M::wPirMask, nullptr, &M::chPirList,
     MaskRule::kPlain},
    {&R::bADetectOn, EX_TEXT(chADetect), &M::bADetectOn, &M::wADetectMask, nullptr, nullptr,
     MaskRule::kPlain},
};

// Inputs that must all be lost for the video-loss event, by input count.
struct AllLost {
  INT inputs;
  WORD mask;
};
const AllLost kAllLost[] = {{1, 0x0001}, {4, 0x000F}, {8, 0x00FF}, {9, 0x01FF}, {16, 0xFFFF}};

// Tests that the bits of every input are set: with 4 inputs 0x000F passes and 0x0007 does not.
// Higher bits are ignored, and an input count that is not in the table gives false.
bool EveryInputLost(WORD mask, INT inputs) {
  for (const AllLost& a : kAllLost) {
    if (a.inputs == inputs) return (mask & a.mask) == a.mask;
  }
  return false;
}

void CopyText(char* dst, size_t room, const char* src, size_t srcRoom) {
  CopyCut(dst, room, Span{src, strnlen(src, srcRoom)});
}

// Carries one event into the session: a bit string becomes a mask, while in text mode the text is
// kept as it came. Needs s->bEventTextMode of the current packet, so the caller sets that first.
void ApplyEvent(const EventApply& e, const RtpExHeadRec* x, MediaDataRec* s) {
  const char* recText = TextIn(x, e.recText);
  const size_t recLen = strnlen(recText, e.recText.room);
  s->*e.flag = x->*e.recFlag;
  // The mask and text are cleared before the flag is looked at, so nothing from the previous
  // packet remains when the event is off.
  if (e.mask16 != nullptr) s->*e.mask16 = 0;
  if (e.mask32 != nullptr) s->*e.mask32 = 0;
  if (e.text != nullptr) (s->*e.text)[0] = '\0';
  if (s->*e.flag != 1) return;
  if (s->bEventTextMode == 2 && e.text != nullptr) {
    CopyText(s->*e.text, sizeof(s->*e.text), recText, e.recText.room);
    // Of the events kept as text, RECORD alone also gets a mask: "1,3" gives 0x0005.
    if (e.rule == MaskRule::kRecordTextList) s->*e.mask16 = ParseChannelListMask(s->*e.text, 16);
    return;
  }
  DWORD mask = 0;
  if (e.mask32 != nullptr) {
    BitStringToMask32(recText, recLen, &mask);
    s->*e.mask32 = mask;
  } else {
    WORD m16 = 0;
    BitStringToMask16(recText, recLen, &m16);
    s->*e.mask16 = m16;
    mask = m16;
  }
  // A flag with no channel behind it is taken back. This also covers a text that BitStringToMask16
  // refuses, since that leaves the mask at 0.
  if (mask == 0) s->*e.flag = 0;
  // The flag falls unless every input is lost, but the mask stays: with 4 inputs and 0x0003,
  // wVLossMask still shows the two lost ones.
  if (e.rule == MaskRule::kVLossAllLost &&
      !EveryInputLost(static_cast<WORD>(mask), s->nImageSupportCH))
    s->*e.flag = 0;
}

void ApplyChannelList(const RtpExHeadRec* x, MediaDataRec* s) {
  memset(s->baChannelList, 0, sizeof s->baChannelList);
  s->wChannelMask = 0;
  s->chChannelList[0] = '\0';
  const size_t n = strnlen(x->chChannel, sizeof x->chChannel);
  if (n == 0) return;
  if (s->bEventTextMode == 2) {
    CopyText(s->chChannelList, sizeof s->chChannelList, x->chChannel, sizeof x->chChannel);
    return;
  }
  ParseByteList(x->chChannel, s->baChannelList);
  // More than five characters without a comma are read as a bit string, the rest as channel
  // numbers: "00000101" gives 0x0005, and so does "1,3". ParseByteList applies the same test and
  // leaves the list empty for a bit string, so the two must change together.
  if (n > 5 && memchr(x->chChannel, ',', n) == nullptr) {
    DWORD mask = 0;
    BitStringToMask32(x->chChannel, n, &mask);
    s->wChannelMask = static_cast<WORD>(mask);
  } else {
    s->wChannelMask = ParseChannelListMask(x->chChannel);
  }
}

void ApplyItems(const RtpExHeadRec* x, MediaDataRec* s) {
  // This flag is set here but not cleared, so the last item 03 stays valid through packets without
  // one. The flags below follow each packet.
  if (x->bItem03On) {
    s->bItem03On = 1;
    memcpy(s->baItem03, x->baItem03, sizeof s->baItem03);
  }
  s->bUpgradePercentOn = x->bUpgradePercentOn;
  if (x->bUpgradePercentOn)
    memcpy(s->chUpgradePercent, x->chUpgradePercent, sizeof s->chUpgradePercent);
  s->bItem04On = x->bItem04On;
  if (x->bItem04On) memcpy(s->chItem04, x->chItem04, sizeof s->chItem04);
  s->bItem08On = x->bItem08On;
  if (x->bItem08On) memcpy(s->chItem08, x->chItem08, sizeof s->chItem08);
  s->bIPConflictOn = x->bIPConflictOn;
  if (x->bIPConflictOn) memcpy(s->chIPConflict, x->chIPConflict, sizeof s->chIPConflict);
  if (x->bVideoItemOn) {
    s->bFlagsLowBits = x->bFlagsLowBits;
    s->bVideoLastByte = x->bVideoLastByte;
  }
}

void ApplyTables(const RtpExHeadRec* x, MediaDataRec* s) {
  s->subChannelTable = x->subChannelTable;
  // Latched: a later packet without a table does not clear it.
  if (x->subChannelTable.bCount != 0 && x->subChannelTable.wPositionMask != 0)
    s->bSubChannelTableSeen = 1;
  s->item12Rec = x->item12;
  // Takes the channel list of this packet, so ApplyChannelList has to run before this.
  if (x->item12.bPresent) memcpy(s->item12Rec.baRoom, s->baChannelList, sizeof s->item12Rec.baRoom);
  s->wSettingsPresent = x->wSettingsPresent;
  s->wSettingsOn = x->wSettingsOn;
  s->bSettingsStreamFormat = x->bStreamFormat;
  s->bLedLevel = x->bLedLevel;
  s->bItem15Width = x->bItem15Width;
  if (x->bItem15Width != 0) memcpy(s->baItem15Values, x->baItem15Values, sizeof s->baItem15Values);
  s->bItem16State = x->bItem16State;
  if (x->bItem16State != 0) {
    memcpy(s->waItem16Values, x->waItem16Values, sizeof s->waItem16Values);
    s->bItem16Byte = x->bItem16Byte;
  }
  s->bFrameRateCtrlOn = x->bFrameRateCtrlOn;
  // The value is kept from an earlier packet when this one has none, so read it together with the
  // flag.
  if (x->bFrameRateCtrlOn) s->bFrameRateCtrlValue = x->bFrameRateCtrlValue;
}

struct QualityCode {
  BYTE quality;
  BYTE code;
};
const QualityCode kQualityCodes[] = {{10, 3}, {20, 2}, {30, 1}, {40, 0}};

struct CodecSwitch {
  BYTE deviceCodec;
  BYTE streamFormat;
};
const CodecSwitch kCodecSwitches[] = {{1, 2}, {2, 0}, {3, 1}, {14, 5}};

void ApplyVideo(const RtpExHeadRec* x, MediaDataRec* s) {
  s->wVideoWidth = x->wVideoWidth;
  s->wVideoHeight = x->wVideoHeight;
  // A quality that is not in the table leaves the session's code unchanged.
  for (const QualityCode& q : kQualityCodes) {
    if (q.quality == x->bQuality) s->bQualityCode = q.code;
  }
  s->bIndepChannel = x->bIndepChannel;
  s->bVideoInfo2 = x->bVideoInfo2;
  s->bFieldMode = static_cast<BYTE>(x->dwFieldMode);
  s->bFrameFieldMode = static_cast<BYTE>(x->dwFieldMode);
  s->nIsNeedCompose2Field = x->dwFieldMode == 1 ? 1 : 0;
}

}  // namespace

// The first character is bit 15, whatever the length: "1010" gives 0xA000. Texts that are empty,
// null or longer than 16 return 0 with the mask at 0.
BOOL BitStringToMask16(const char* text, size_t length, WORD* mask) {
  *mask = 0;
  if (text == nullptr || length < 1 || length > 16) return 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '1') *mask = static_cast<WORD>(*mask | (1u << (15 - i)));
  }
  return 1;
}

// Here the last character is bit 0, so "1010" gives 0x0000000A. The two readings agree for a text
// of exactly 16 characters.
BOOL BitStringToMask32(const char* text, size_t length, DWORD* mask) {
  *mask = 0;
  for (size_t i = 0; text != nullptr && i < length; ++i) {
    // The remainder keeps the shift below 32 for longer texts.
    if (text[length - 1 - i] == '1') *mask |= 1u << (i % 32);
  }
  return 1;
}

namespace {

// The first maxTokens comma-separated tokens of a text: fn(read, value) for
// each, read false for a token that is no number.
template <typename Fn>
void ForEachNumber(const char* text, size_t maxTokens, Fn fn) {
  size_t k = 0;
  ForEachToken(Span{text, strlen(text)}, ',', [&](Span token) {
    // Tokens past the limit are still walked but not passed on, which is what keeps ParseByteList
    // within its 16 entries.
    if (k++ >= maxTokens) return;
    char number[16];
    CopyCut(number, sizeof number, token);
    INT v = 0;
    const bool read = ScanDecimalInt(number, &v);
    fn(read, v);
  });
}

}  // namespace

void ParseByteList(const char* text, BYTE list[16]) {
  if (strlen(text) > 5 && strchr(text, ',') == nullptr) return;
  size_t k = 0;
  // A token that is no number takes its place as 0, but an empty one takes none: "1,x,3" fills 1,
  // 0, 3 and "1,,3" fills 1, 3.
  ForEachNumber(text, 16, [&](bool read, INT v) { list[k++] = read ? static_cast<BYTE>(v) : 0; });
}

WORD ParseChannelListMask(const char* text, size_t maxTokens) {
  WORD mask = 0;
  ForEachNumber(text, maxTokens, [&](bool read, INT v) {
    // Numbers outside 1 to 16 have no bit and are dropped, which also keeps the shift in range.
    if (read && v >= 1 && v <= 16) mask = static_cast<WORD>(mask | (1u << (v - 1)));
  });
  return mask;
}

// Milliseconds between the time and a fixed day, without a sign: 1198368010 s and 500000 us give
// 10 * 1000 + 500 = 10500. The result wraps at 32 bits, about every 49.7 days, so compare two of
// these by their difference.
DWORD RtpExStreamTime(INT seconds, DWORD microseconds) {
  constexpr int64_t kEpoch = 1198368000;  // 2007-12-23 00:00:00 UTC
  // Done in 64 bits because a far negative time less the epoch would not fit an INT.
  const int64_t d = static_cast<int64_t>(seconds) - kEpoch;
  const DWORD distance = static_cast<DWORD>(d < 0 ? -d : d);
  return distance * 1000u + microseconds / 1000u;
}

SYSTEMTIME RtpExCalendarTime(INT seconds) {
  // Days to a civil date (proleptic Gregorian, days since 1970-01-01).
  const int64_t s = seconds;
  int64_t days = s / 86400;
  int64_t rest = s % 86400;
  // Division rounds towards zero, so times before 1970 need this step: -1 becomes day -1 with
  // 86399 s, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts days from 0000-03-01. With years that begin in March the leap day comes last and does
  // not shift the other months. An era is 400 years, or 146097 days.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // For 1198368000, days is 13870, z 733338, era 5 and doe 2853. That gives yoe 7, doy 297 and mp
  // 9, hence day 23, month 12 and year 7 + 5 * 400 = 2007.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one more.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The day of the week and the milliseconds stay 0; SetDeviceTime fills in the latter itself.
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(rest / 3600);
  t.wMinute = static_cast<WORD>(rest / 60 % 60);
  t.wSecond = static_cast<WORD>(rest % 60);
  return t;
}

// Walks the items and hands each known type to its reader. Returns 0 just for a picture size over
// the limits; damaged or cut data ends the walk with 1 and keeps what was read so far. The record
// is not cleared here, and a wWalkLimit left in it would already apply to the first item.
INT ZUL436LiveReader::ParserRTPExHeadOverRTSP(const BYTE* data, DWORD length, RtpExHeadRec* rec,
                                              MediaRecHolder* holder) {
  if (length == 0 || data == nullptr || rec == nullptr) return 1;
  WalkContext c{rec, holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr,
                StreamLogNo(holder)};
  DWORD p = 0;
  while (p < length) {
    const DWORD left = length - p;
    // An item needs its marker, length and type, six bytes in all. This test covers the marker and
    // length reads; the item length test below covers the type.
    if (left <= 4) {
      if (left >= 2 && ReadBE16(data + p) == kItemMarker) {
        TracePrintf("??#%d (LOG%d) ParserRTPExHeadOverRTSP: It confused to get the RTP header. \n",
                    __LINE__, c.logNo);
      }
      return 1;
    }
    if (rec->wWalkLimit != 0 && p >= rec->wWalkLimit) return 1;
    if (ReadBE16(data + p) != kItemMarker) return 1;
    // L counts from its own field; an item must lie inside the extension.
    const DWORD itemLength = ReadBE16(data + p + 2);
    // The length counts its own two bytes, the two of the type and the data. For FF FE 00 06 0F 0B
    // 00 40, itemLength is 6, the data is 2 bytes long and p moves on by 8. The upper bound leaves
    // out the marker's two bytes, so p never passes length.
    if (itemLength < 4 || itemLength > left - 2) return 1;
    const WORD type = ReadBE16(data + p + 4);
    const ItemData item(data + p + 6, itemLength - 4);
    for (const ItemHandler& h : kItems) {
      if (h.type != type) continue;
      if (h.bNeedsData && item.Length() == 0) break;
      const Step step = h.take(c, item);
      if (step == Step::kFail) return 0;
      if (step == Step::kEndWalk) return 1;
      break;
    }
    p += 2 + itemLength;
  }
  return 1;
}

// Copies the parsed record into the session. Values with a flag of their own are mostly copied
// when that flag is set, so the session keeps the last one seen. A null record or session changes
// nothing and still returns 1.
INT ZUL436LiveReader::ApplyRTPExEventFlags(const RtpExHeadRec* x, MediaDataRec* s) {
  if (x == nullptr || s == nullptr) return 1;
  if (x->bVideoItemOn) {
    s->bVideoInfo = x->bVideoInfo;
    s->bServerTimeFlag = x->bServerTimeFlag;
    s->nSubChannel = x->dwSubChannel;
  }
  s->dwStreamTime = x->dwStreamTime;
  s->dwFrameTime = x->dwFrameTime;
  s->bSecondTimeOn = x->bSecondTimeOn;
  if (x->bSecondTimeOn) s->dwSecondTime = x->dwSecondTime;
  if (x->bDeviceTimeOn) s->stDeviceTime = x->stDeviceTime;
  // Must come before the events below, which read the mode from the session.
  s->bEventTextMode = x->bEventTextMode;
  s->bNoticeOn = x->bNoticeOn;

  const bool video = s->bMediaType == 1;
  if (video && x->bVideoItemOn) ApplyVideo(x, s);

  if (x->bNoticeOn) {
    // A notice packet carries nothing else that counts.
    s->dwNoticeValue = x->dwNoticeValue;
    SYSTEMTIME t{};
    // Fills the leading fields from the seven WORDs written by SetCalendar; the milliseconds stay
    // 0.
    memcpy(&t, x->waNoticeTime, sizeof x->waNoticeTime);
    s->stNoticeTime = t;
  } else {
    // Skipped for a notice packet, so the session keeps the event states of the packet before it.
    for (const EventApply& e : kEventApplies) ApplyEvent(e, x, s);
    ApplyChannelList(x, s);
    ApplyItems(x, s);
    ApplyTables(x, s);
  }

  // Stands outside the notice branch, so a codec change counts in a notice packet too. A codec
  // that is not in the table leaves the stream format as it is.
  if (video && x->bCodecOn) {
    for (const CodecSwitch& c : kCodecSwitches) {
      if (c.deviceCodec == x->bCodec) s->bStreamFormat = c.streamFormat;
    }
  }
  return 1;
}
