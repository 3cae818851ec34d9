// GetConfig and SetConfig of the command-only families: class 1 and class 2
// speak CGI with the session identifier as "SessionID" or "Cookie", class 3
// sends the 96-byte command block. Every operation is one exchange through
// the base client of the holder's session.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/cgi_url.h"
#include "device/class3_block.h"
#include "device/dev_types.h"
#include "device/live_reader.h"
#include "device/media_config.h"
#include "platform/kernel.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// The buffer size is fixed and does not follow the caller's capacity, which CopyTo checks once the
// reply is there.
constexpr DWORD kReplySize = 25000;
constexpr WORD kTimeoutSec = 15;
constexpr WORD kClass3SetTimeoutSec = 10;

// Rows of CgiCommandTable.
constexpr DWORD kRowGetSysCfg = 2;
constexpr DWORD kRowSetSysCfg = 3;
constexpr DWORD kRowGetOnlineUser = 4;
constexpr DWORD kRowGetDvrHdd = 24;
// Row and command numbers are separate: class-2 command 10 reads through this row and sets through
// the next one. For commands 24 and 41 the two numbers are merely equal.
constexpr DWORD kRowGetColor = 27;
constexpr DWORD kRowSetColor = 28;
constexpr DWORD kRowGetCameraCfg = 36;
constexpr DWORD kRowSetCameraCfg = 37;
constexpr DWORD kRowSearchPlayBack = 41;

// Commands with forms of their own.
constexpr DWORD kClass1FirstCamera = 15;  // 15..19 are camera branches
// One past the last class-1 category (19), so Category gives null for it and only GetConfig has a
// branch for it.
constexpr DWORD kClass1OnlineUsers = 20;
constexpr DWORD kClass2Colour = 10;
constexpr DWORD kClass2Hdd = 24;
constexpr DWORD kClass2Search = 41;
constexpr DWORD kClass3Image = 12;
constexpr DWORD kClass3Scrambled = 6;
// The image values are read with command 12 but set with command 5.
constexpr DWORD kClass3SetImage = 5;

// Command number -> category name ("Option" or "Branch").
const char* const kClass1Categories[] = {
    "EECTX", "INF",  "IP",    "SECURE",  "DNS",   "SMTP",   "FTP",     "PPPOE",  "SYSTEM", "SNTP",
    "IMG",   "WLAN", "RS485", "TRIGGER", "PENTA", "CAMCTX", "GENERAL", "PRESET", "CRUISE", "SYSTEM",
};
// The position is the command number, and it differs between the classes: command 11 is "WLAN" in
// class 1 and "RS485" here. "IMG" holds place 10 although command 10 takes the colour branch
// before this table is asked; removing it would shift all later commands.
const char* const kClass2Categories[] = {
    "ALL",  "INF", "IP",    "SECURE", "DNS",    "SMTP",    "FTP",    "PPPOE",  "SYSTEM",
    "SNTP", "IMG", "RS485", "ALARM",  "ONLINE", "DVRLIVE", "DVROSD", "DVRREC", "PERI",
};
const char* const kClass2Type16Categories[] = {
    "ALL", "INF",   "IP",    "SECURE", "DNS",     "SMTP",   "FTP",    "PPPOE", "SYSTEM", "SNTP",
    "IMG", "RS485", "ALARM", "ONLINE", "DVRLIVE", "DVROSD", "DVRREC", "PERI",  "MPEG4",
};
// An entry added or lost would shift the commands behind it. These checks catch a changed count,
// but not two entries that were swapped.
static_assert(sizeof kClass1Categories / sizeof kClass1Categories[0] == 20, "class-1 rows");
static_assert(sizeof kClass2Categories / sizeof kClass2Categories[0] == 18, "class-2 rows");
static_assert(sizeof kClass2Type16Categories / sizeof kClass2Type16Categories[0] == 19,
              "class-2 rows of device type 16");

// Null past the table: such a command is not part of the family's interface.
template <size_t N>
const char* Category(const char* const (&table)[N], DWORD command) {
  return command < N ? table[command] : nullptr;
}

// Command 18 exists only for type 16 ("MPEG4"); for the other types it gives null and is refused.
const char* Class2Category(WORD type, DWORD command) {
  return type == 16 ? Category(kClass2Type16Categories, command)
                    : Category(kClass2Categories, command);
}

// Playback search record of class-2 command 41.
constexpr DWORD kSearchDateSize = 32;
// The date text is followed by four 32-bit little-endian fields at offsets 32, 36, 40 and 44: 32 +
// 4 * 4 = 48.
constexpr DWORD kSearchRecordSize = 48;
constexpr DWORD kSearchAllDisks = 256;

// The record's session identifier as a text.
struct SessionText {
  explicit SessionText(const MediaDataRec* rec) { FieldText(rec->chSessionID, text); }
  // One byte more than the field, so that an identifier that fills the whole field still has room
  // for its NUL.
  char text[sizeof(MediaDataRec::chSessionID) + 1];
};

// Each operation gets its record here before it sends, because Exchange uses m_pOwner without a
// check of its own. The record stays owned by the holder.
MediaDataRec* RecordOf(MediaRecHolder* holder) {
  if (holder == nullptr || holder->m_pOwner == nullptr) return nullptr;
  return holder->m_pMediaDataRec.get();
}

// Host data that holds at least `need` bytes.
bool HostData(const BYTE* data, const DWORD* size, DWORD need) {
  return data != nullptr && size != nullptr && *size >= need;
}

// Needs a record, since it reads the channel from it. Its constant 0 lets callers refuse and
// return in one statement.
INT Refuse(const MediaDataRec* rec, const char* operation, DWORD command) {
  TracePrintf("??#%d ZUL CH%u: %s of command %u refused, nothing sent. \n", __LINE__,
              rec->dwChannel, operation, command);
  return 0;
}

INT Exchange(MediaRecHolder* holder, const char* request, DWORD requestLength, const BYTE* body,
             DWORD bodyLength, BYTE* reply, DWORD capacity, DWORD* replyLength, WORD timeoutSec) {
  // The qualified name calls the LiveReader version directly, even if a derived class overrides
  // the method. The one timeout serves for all three timeout arguments.
  return holder->m_pOwner->LiveReader::RequestAndRespondCmd(
      holder, request, requestLength, body, bodyLength, reply, capacity, replyLength, timeoutSec,
      timeoutSec, timeoutSec);
}

// A set request: no reply buffer; the result alone tells.
INT SendSet(MediaRecHolder* holder, const CgiUrl& url, const BYTE* body, DWORD bodyLength) {
  const char* text = url.Url();
  return Exchange(holder, text, static_cast<DWORD>(strlen(text)), body, bodyLength, nullptr, 0,
                  nullptr, kTimeoutSec) == 1
             ? 1
             : 0;
}

// The reply of a GetConfig request, at most kReplySize bytes.
class Reply {
 public:
  // The exchange's result (1 fetched); 0 when the buffer cannot be had.
  INT Fetch(MediaRecHolder* holder, const char* request, DWORD requestLength) {
    // Cleared first, so that a failed fetch does not leave the length of an earlier reply behind.
    m_length = 0;
    // reset frees the buffer of an earlier fetch. The new one belongs to this object and is not
    // initialized, so only the first Length() bytes may be read.
    m_bytes.reset(static_cast<BYTE*>(malloc(kReplySize)));
    if (!m_bytes) {
      TracePrintf("???#%d ZUL: malloc faild, ::GetLastError()=%u. \n", __LINE__, GetLastError());
      return 0;
    }
    return Exchange(holder, request, requestLength, nullptr, 0, m_bytes.get(), kReplySize,
                    &m_length, kTimeoutSec);
  }
  INT Fetch(MediaRecHolder* holder, const CgiUrl& url) {
    return Fetch(holder, url.Url(), static_cast<DWORD>(strlen(url.Url())));
  }

  BYTE* Bytes() { return m_bytes.get(); }
  DWORD Length() const { return m_length; }

  // A reply that does not fit the caller's capacity is not delivered: the
  // data and its size stay as they were.
  INT CopyTo(BYTE* data, DWORD* size) const {
    if (m_length > *size) return 0;
    // An empty reply is still a success: nothing is copied and the size becomes 0.
    if (m_length > 0) memcpy(data, m_bytes.get(), m_length);
    *size = m_length;
    return 1;
  }

 private:
  std::unique_ptr<BYTE, FreeDeleter> m_bytes;
  DWORD m_length = 0;
};

// The decimal number after `key` ("CON=") up to the next ';' or the end of
// the reply, modulo 256 (the byte it becomes); false when the key is absent.
bool ColourValue(const BYTE* reply, DWORD length, const char* key, BYTE* value) {
  const size_t n = strlen(key);
  // The bound keeps memcmp inside the reply, which is addressed by its length and need not end in
  // a NUL. A reply shorter than the key skips the loop.
  for (size_t i = 0; i + n <= length; ++i) {
    if (memcmp(reply + i, key, n) != 0) continue;
    size_t p = i + n;
    bool negative = false;
    // Either sign is consumed, but only '-' negates the value.
    if (p < length && (reply[p] == '-' || reply[p] == '+')) negative = reply[p++] == '-';
    // Masking after each digit keeps a long number from overflowing without changing the result
    // modulo 256: 300 runs through 3 and 30 to 44.
    unsigned v = 0;
    for (; p < length && reply[p] >= '0' && reply[p] <= '9'; ++p)
      v = (v * 10 + (reply[p] - '0')) & 0xFF;
    *value = static_cast<BYTE>(negative ? 0u - v : v);
    // A key without digits counts as found with the value 0, so the caller's default is not used
    // for it.
    return true;
  }
  return false;
}

// Brightness, contrast and hue of a GetColor reply into the colour record.
void ReadColour(const BYTE* reply, DWORD length, BYTE* data) {
  // The record must have room for three bytes. An absent key gives the middle value 128 in each of
  // them.
  BYTE v = 0;
  data[1] = ColourValue(reply, length, "CON=", &v) ? v : 128;
  // The byte wraps on purpose: BRI=-28 arrives as 228, and 228 + 128 = 356 becomes 100. SetConfig
  // turns 100 back into -28.
  data[0] = static_cast<BYTE>((ColourValue(reply, length, "BRI=", &v) ? v : 0) + 128);
  data[2] = static_cast<BYTE>((ColourValue(reply, length, "HUE=", &v) ? v : 0) + 128);
}

// Works on any alignment and host byte order. The casts come before the shifts because a plain
// byte would be promoted to a signed int, which a shift by 24 can overflow.
DWORD ReadLE32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

// The command block: tag, command, session identifier, zero parameters.
void BuildBlock(const MediaDataRec* rec, DWORD command, BYTE (&block)[kClass3BlockSize]) {
  // Clearing the block first gives the zero parameters and pads a short identifier. SetConfig must
  // therefore write its parameters after this call.
  memset(block, 0, sizeof block);
  memcpy(block, kClass3Tag, kClass3TagSize);
  for (int i = 0; i < 4; ++i)
    block[kClass3CommandOffset + i] = static_cast<BYTE>(command >> (8 * i));
  // The copy stops at a NUL or at the field size, so an identifier of full length stands in the
  // block without a terminator.
  memcpy(block + kClass3SessionOffset, rec->chSessionID,
         strnlen(rec->chSessionID, kClass3SessionSize));
}

INT Clamp(INT v, INT lo, INT hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// ---- Class 1 ------------------------------------------------------------------------------

INT ZUL413MediaConfig::GetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) {
  // On entry *size is the capacity of data; on success it becomes the number of bytes delivered. A
  // failure leaves both as they were.
  MediaDataRec* rec = RecordOf(holder);
  if (rec == nullptr || data == nullptr || size == nullptr) return 0;
  const SessionText sid(rec);
  // The capacity also goes into the request as "Size", so the device is told how much the caller
  // can take.
  const INT capacity = static_cast<INT>(*size);
  CgiUrl url;
  bool built = false;
  if (command == kClass1OnlineUsers) {
    built = url.SetCommand(kRowGetOnlineUser) && url.AddParamInt("Size", capacity) &&
            url.AddParam("SessionID", sid.text);
  } else if (const char* category = Category(kClass1Categories, command)) {
    // The same word can name two things: command 8 asks for Option=SYSTEM, command 19 for
    // Branch=SYSTEM.
    const bool camera = command >= kClass1FirstCamera;
    built = url.SetCommand(camera ? kRowGetCameraCfg : kRowGetSysCfg) &&
            url.AddParam(camera ? "Branch" : "Option", category) &&
            url.AddParamInt("Size", capacity) && url.AddParam("SessionID", sid.text);
  }
  // Reached for a command without a category and also when the URL could not take a parameter, so
  // a partly built request is never sent.
  if (!built) return Refuse(rec, "GetConfig", command);
  Reply reply;
  if (reply.Fetch(holder, url) != 1) return 0;
  return reply.CopyTo(data, size);
}

INT ZUL413MediaConfig::SetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) {
  MediaDataRec* rec = RecordOf(holder);
  if (rec == nullptr) return 0;
  const char* category = Category(kClass1Categories, command);
  // Command 20 reads the online users: there is nothing to set.
  if (category == nullptr) return Refuse(rec, "SetConfig", command);
  const SessionText sid(rec);
  CgiUrl url;
  if (command >= kClass1FirstCamera) {
    if (size == nullptr) return Refuse(rec, "SetConfig", command);
    const bool built = url.SetCommand(kRowSetCameraCfg) && url.AddParam("Branch", category) &&
                       url.AddParamInt("Size", static_cast<INT>(*size)) &&
                       url.AddParam("SessionID", sid.text);
    if (!built) return Refuse(rec, "SetConfig", command);
    return SendSet(holder, url, nullptr, 0);
  }
  // The DNS settings carry their refresh flag in byte 6.
  const bool dns = command == 4;
  // Reading data[6] takes at least seven bytes. The other commands accept any size, zero included.
  if (!HostData(data, size, dns ? 7 : 0)) return Refuse(rec, "SetConfig", command);
  // The chain stops at the first step that fails, and the Refresh step counts as done for commands
  // other than 4. The flag byte also stays in the body, which is sent whole.
  const bool built = url.SetCommand(kRowSetSysCfg) && url.AddParam("Option", category) &&
                     (!dns || url.AddParam("Refresh", data[6] != 0 ? "True" : "False")) &&
                     url.AddParam("SessionID", sid.text);
  if (!built) return Refuse(rec, "SetConfig", command);
  return SendSet(holder, url, data, *size);
}

// ---- Class 2 ------------------------------------------------------------------------------

INT ZUL61xMediaConfig::GetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) {
  MediaDataRec* rec = RecordOf(holder);
  if (rec == nullptr || data == nullptr || size == nullptr) return 0;
  // The field holds the device type code, and it selects both the category table and the form of
  // the reply.
  const WORD type = rec->wWebServer;
  // Only certain pairs of command and type are converted: command 10 on type 2 and command 24 on
  // types 7 to 9. The other replies are handed over as received.
  enum class Form { kCopy, kColour, kHdd } form = Form::kCopy;
  const SessionText sid(rec);
  CgiUrl url;
  bool built = false;
  // Commands 10 and 24 must be tested before the category lookup: 10 would find "IMG" there, and
  // 24 lies past the table.
  if (command == kClass2Colour) {
    if (type == 2) form = Form::kColour;
    built = url.SetCommand(kRowGetColor) && url.AddParam("Cookie", sid.text);
  } else if (command == kClass2Hdd) {
    if (type >= 7 && type <= 9) form = Form::kHdd;
    built = url.SetCommand(kRowGetDvrHdd) && url.AddParam("Cookie", sid.text);
  } else if (const char* category = Class2Category(type, command)) {
    built = url.SetCommand(kRowGetSysCfg) && url.AddParam("Option", category) &&
            url.AddParamInt("Size", static_cast<INT>(*size)) && url.AddParam("Cookie", sid.text);
  }
  // The converted replies write this many bytes.
  constexpr DWORD kColourSize = 3;
  constexpr DWORD kHddSize = 33;
  // The converted forms have a known size, so a buffer that is too small is refused before
  // anything is sent. For a plain copy the size is known only when the reply has arrived.
  if (form == Form::kColour && *size < kColourSize) built = false;
  if (form == Form::kHdd && *size < kHddSize) built = false;
  if (!built) return Refuse(rec, "GetConfig", command);

  Reply reply;
  if (reply.Fetch(holder, url) != 1) return 0;
  switch (form) {
    case Form::kColour:
      // This cannot fail: missing keys give defaults, so even an empty reply yields a full record
      // and the result 1.
      ReadColour(reply.Bytes(), reply.Length(), data);
      *size = kColourSize;
      return 1;
    case Form::kHdd:
      // A shorter reply is a failure that leaves the caller's data alone; of a longer one only the
      // first 33 bytes are kept.
      if (reply.Length() < kHddSize) return 0;
      memcpy(data, reply.Bytes(), kHddSize);
      *size = kHddSize;
      return 1;
    case Form::kCopy:
      break;
  }
  return reply.CopyTo(data, size);
}

INT ZUL61xMediaConfig::SetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) {
  MediaDataRec* rec = RecordOf(holder);
  if (rec == nullptr) return 0;
  const WORD type = rec->wWebServer;
  const SessionText sid(rec);
  CgiUrl url;
  if (command == kClass2Colour) {
    bool built = url.SetCommand(kRowSetColor) && url.AddParam("Cookie", sid.text);
    // This reverses ReadColour: record bytes 100, 140 and 90 go out as CON=140, BRI=-28 and
    // HUE=-38. HostData stands first in the chain because the later terms read the bytes.
    if (built && type == 2) {
      // Brightness and hue travel as signed values around 128.
      built = HostData(data, size, 3) && url.AddParamInt("CON", data[1]) &&
              url.AddParamInt("BRI", static_cast<INT>(data[0]) - 128) &&
              url.AddParamInt("HUE", static_cast<INT>(data[2]) - 128);
    }
    if (!built) return Refuse(rec, "SetConfig", command);
    return SendSet(holder, url, nullptr, 0);
  }
  if (command == kClass2Search) {
    // ParseDateTime gets the date without a length, so there must be a NUL within the first 32
    // bytes. The size test runs first and keeps memchr inside the caller's data.
    if (!HostData(data, size, kSearchRecordSize) || memchr(data, 0, kSearchDateSize) == nullptr)
      return Refuse(rec, "SetConfig", command);
    SYSTEMTIME st{};
    if (ParseDateTime(reinterpret_cast<const char*>(data), &st) != 1) {
      TracePrintf("??#%d ZUL CH%u: playback search with an unreadable date, nothing sent. \n",
                  __LINE__, rec->dwChannel);
      return 0;
    }
    const DWORD kind = ReadLE32(data + 32);
    const DWORD disk = ReadLE32(data + 36);
    const DWORD channel = ReadLE32(data + 40);
    const DWORD event = ReadLE32(data + 44);
    bool built = url.SetCommand(kRowSearchPlayBack);
    // Kind 0 searches by event and is the only one that sends the channel and the event type. Any
    // other value searches by time, and those two fields are ignored.
    if (kind == 0) {
      built = built && url.AddParam("searchType", "event") &&
              url.AddParamInt("channelNum", static_cast<INT>(channel)) &&
              url.AddParamInt("eventType", static_cast<INT>(event));
    } else {
      built = built && url.AddParam("searchType", "time");
    }
    // The year is sent as its distance from 2000, so 2012 becomes 12. Disk 256 stands for all
    // disks and goes out as "ALL"; other disk values are sent as numbers.
    built = built && url.AddParamInt("year", static_cast<INT>(st.wYear) - 2000) &&
            url.AddParamInt("month", st.wMonth) && url.AddParamInt("day", st.wDay) &&
            url.AddParamInt("hour", st.wHour) && url.AddParamInt("min", st.wMinute) &&
            url.AddParamInt("sec", st.wSecond) &&
            (disk == kSearchAllDisks ? url.AddParam("hddNum", "ALL")
                                     : url.AddParamInt("hddNum", static_cast<INT>(disk))) &&
            url.AddParam("Cookie", sid.text);
    if (!built) return Refuse(rec, "SetConfig", command);
    return SendSet(holder, url, nullptr, 0);
  }
  const char* category = Class2Category(type, command);
  // Command 24 has only a read form: it finds no category here and is refused. An empty body is
  // accepted.
  if (category == nullptr || !HostData(data, size, 0)) return Refuse(rec, "SetConfig", command);
  const bool built = url.SetCommand(kRowSetSysCfg) && url.AddParam("Option", category) &&
                     url.AddParam("Cookie", sid.text);
  if (!built) return Refuse(rec, "SetConfig", command);
  return SendSet(holder, url, data, *size);
}

// ---- Class 3 ------------------------------------------------------------------------------

INT ZUL412SMediaConfig::GetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) {
  MediaDataRec* rec = RecordOf(holder);
  if (rec == nullptr || data == nullptr || size == nullptr) return 0;
  // The client sends the block raw only to a class-3 device; to any other
  // it would go out as a request line.
  constexpr DWORD kImageSize = 4;
  // Both tests come before the exchange, so a refused call sends nothing and leaves *size
  // unchanged.
  if (GetDeviceClass(rec->wWebServer) != 3 || (command == kClass3Image && *size < kImageSize))
    return Refuse(rec, "GetConfig", command);
  BYTE block[kClass3BlockSize];
  BuildBlock(rec, command, block);
  Reply reply;
  // The block contains zero bytes, so its fixed size is passed; strlen would cut it short.
  const INT fetched = reply.Fetch(holder, reinterpret_cast<const char*>(block), kClass3BlockSize);
  // Here a failed exchange sets *size to 0 and its own result is returned, while the class 1 and
  // class 2 versions leave the size alone and return 0.
  if (fetched != 1) {
    // The raw exchange tells a broken answer (-24) from a refused one (0).
    *size = 0;
    return fetched;
  }
  BYTE* r = reply.Bytes();
  if (command == kClass3Image) {
    // The three device values are needed for the conversion; with fewer the caller's data and size
    // stay as they were.
    if (reply.Length() < 3) return 0;
    // Device ranges become percentages: a signed 45 gives 135 * 100 / 180 = 75, a second byte of
    // 96 gives 50, and a third byte of 127 gives 100 * 100 / 200 = 50. The third value goes to
    // data[3] and data[2] is not written, so the result spans four bytes.
    data[0] = static_cast<BYTE>((static_cast<signed char>(r[0]) + 90) * 100 / 180);
    data[1] = static_cast<BYTE>(r[1] * 100 / 192);
    data[3] = static_cast<BYTE>((static_cast<INT>(r[2]) - 27) * 100 / 200);
    *size = kImageSize;
    return 1;
  }
  if (command == kClass3Scrambled) {
    // Decoded in place and before CopyTo, so the caller receives plain bytes. The length does not
    // change.
    for (DWORD i = 0; i < reply.Length(); ++i) r[i] = Class3Unscramble(r[i]);
  }
  return reply.CopyTo(data, size);
}

INT ZUL412SMediaConfig::SetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) {
  // Only the image values can be set; other commands change nothing.
  if (command != kClass3SetImage) return 1;
  MediaDataRec* rec = RecordOf(holder);
  if (rec == nullptr) return 0;
  // Four bytes are required because the third value is read from data[3], as GetConfig places it.
  if (GetDeviceClass(rec->wWebServer) != 3 || !HostData(data, size, 4))
    return Refuse(rec, "SetConfig", command);
  // Host percentages to the device's ranges.
  const INT a = Clamp(data[0] * 180 / 100 - 90, -90, 90);
  const INT b = Clamp(data[1] * 192 / 100, 0, 192);
  const INT c = Clamp(data[3] * 200 / 100 + 27, 27, 227);
  BYTE block[kClass3BlockSize];
  BuildBlock(rec, command, block);
  BYTE* params = block + kClass3ParamOffset;
  // The negative half travels in two's complement: -90 becomes the byte 0xA6.
  params[0] = static_cast<BYTE>(static_cast<signed char>(a));
  params[1] = static_cast<BYTE>(b);
  params[2] = static_cast<BYTE>(c);
  // Derived from the clamped third value: 27 gives 19, 127 gives 90 and 227 gives 160, so the
  // result fits in a byte.
  params[3] = static_cast<BYTE>(c * 90 / 127);
  // No reply buffer: answer data is read and dropped, the header decides.
  return Exchange(holder, reinterpret_cast<const char*>(block), kClass3BlockSize, nullptr, 0,
                  nullptr, 0, nullptr, kClass3SetTimeoutSec) == 1
             ? 1
             : 0;
}
