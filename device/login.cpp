/*
 * Logs in to a device over CGI and turns its text reply into fields of the media record. Login
 * builds the command URL, sends it through RequestAndRespondCmd and hands the answer to
 * ParserReq1Data, which splits it at semicolons and line ends and gives each token to the handler
 * of its key. ResolveDeviceType then derives the device type from the product codes just stored,
 * and ApplySourceDefaults uses that type to fill in source counts the reply left out, so the order
 * of these steps matters. Tokens write the shared record one by one, and a parse that fails
 * halfway leaves the earlier ones applied.
 */
#include "device/login.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/cgi_url.h"
#include "device/dev_types.h"
#include "device/live_reader.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// Values are scanned into this many characters (NUL included) and then cut
// to the width of their field.
constexpr size_t kValueSize = 128;
constexpr DWORD kLoginReplySize = 4096;

// ---- Value scanning ----------------------------------------------------------

enum class Form {
  kLine,  // the rest of the token, blanks included
  kWord,  // after leading blanks, up to the next blank
  kInt,   // a decimal integer after leading blanks
};

// The value of a token that begins with key; false when the token does not
// begin with it or the value is empty (or, for kInt, no number in range).
bool ScanValue(const char* token, const char* key, Form form, char (&value)[kValueSize],
               INT* number) {
  // Keys end in their equals sign, which keeps Product-ID= from matching a Product-ID-Minor=
  // token. For kInt the result goes to number and value is left unset; the other forms fill value,
  // cut to 127 characters and a NUL.
  const size_t keyLength = strlen(key);
  if (strncmp(token, key, keyLength) != 0) return false;
  const char* p = token + keyLength;
  // kLine keeps leading blanks as part of the value, so a value of blanks alone counts as present
  // for it and as empty for the other two.
  if (form != Form::kLine) {
    while (*p != '\0' && IsBlank(*p)) ++p;
  }
  if (*p == '\0') return false;
  if (form == Form::kInt) return ScanDecimalInt(p, number);
  size_t n = 0;
  while (p[n] != '\0' && n + 1 < kValueSize && (form == Form::kLine || !IsBlank(p[n]))) ++n;
  memcpy(value, p, n);
  value[n] = '\0';
  return true;
}

bool IsYes(const char* value) { return BeginsNoCase(value, "YES"); }

// A hexadecimal number as sscanf's %x reads it; false when none is there.
bool ScanHex(const char** text, DWORD* out) {
  const char* p = *text;
  while (*p != '\0' && IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A 0x prefix is skipped when a digit follows it; otherwise the 0 is the number and the scan
  // stops at the x. The tests run left to right, so p[2] is read after two characters are known to
  // be there.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2])))
    p += 2;
  if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long long v = 0;
  for (; isxdigit(static_cast<unsigned char>(*p)); ++p) {
    const int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (toupper(*p) - 'A' + 10);
    v = v * 16 + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
  }
  DWORD r = static_cast<DWORD>(v);
  if (negative) r = 0u - r;
  *out = r;
  *text = p;
  return true;
}

// ---- Key table -----------------------------------------------------------------

// false: memory ran out.
using ApplyFn = bool (*)(MediaDataRec* rec, const char* value, INT number);

struct LoginKey {
  const char* key;
  Form form;
  ApplyFn apply;
};

constexpr PrefixWord kUserLevels[] = {
    {"SUPERVISOR", 0}, {"POWER USER", 1}, {"USER", 2}, {"GUEST", 3}};
constexpr PrefixWord kVideoSystems[] = {{"NTSC", 0}, {"PAL", 1}};
constexpr PrefixWord kLifeTimes[] = {{"INFINITE", 0},    {"1 DAY", 86400000}, {"1 HOUR", 3600000},
                                     {"10 MIN", 600000}, {"5 MIN", 300000},   {"1 MIN", 60000}};
constexpr PrefixWord kStreamFormats[] = {{"H264", 2}, {"MPEG4", 0}, {"MJPG", 1}, {"MULTI", 2}};
constexpr PrefixWord kVideoDefaults[] = {{"H264", 2}, {"H.264", 2}, {"JPEG", 1}};
constexpr PrefixWord kHddBusy[] = {{"Progress", 2},
                                   {"Formatting", 2},
                                   {"Scanning", 2},
                                   {"Format-Progress", 2},
                                   {"Scan-Progress", 2}};
// The position is the bit number in bShortNameFlags, so V_dep_OSD is 4 and V_Multistream 16. A new
// word goes at the end to keep the stored bits, and the byte holds eight at most.
constexpr const char* kShortNameWords[] = {"V_Indep", "V_full_Indep", "V_dep_OSD", "V_dep_no_OSD",
                                           "V_Multistream"};

const LoginKey kLoginKeys[] = {
    {"Product-Name=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) { return CopyField(r->chProductName, v), true; }},
    {"Product-ID=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) { return CopyField(r->chProductID, v), true; }},
    {"Product-ID-Minor=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) { return CopyField(r->chProductIDMinor, v), true; }},
    {"Firmware-Version=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) { return CopyField(r->chFirmwareVersion, v), true; }},
    {"MAC-Address=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       return HexStringToBytes(v, r->baMACAddress, sizeof r->baMACAddress, ':'), true;
     }},
    {"Host-Name=", Form::kLine, [](MediaDataRec*, const char*, INT) { return true; }},
    {"OEM-Name=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) { return CopyField(r->chOEMName, v), true; }},
    {"User-Level=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       DWORD x;
       if (LookupPrefix(v, kUserLevels, &x)) r->bUserLevel = static_cast<BYTE>(x);
       return true;
     }},
    {"Video-System=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       DWORD x;
       if (LookupPrefix(v, kVideoSystems, &x)) r->bVideoSystem = static_cast<BYTE>(x);
       return true;
     }},
    {"Life-Time=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       DWORD x;
       if (LookupPrefix(v, kLifeTimes, &x)) r->dwLifeTime = x;
       return true;
     }},
    {"Device-Title=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) { return CopyField(r->chDeviceTitle, v), true; }},
    {"Stream-Format=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       DWORD x;
       if (LookupPrefix(v, kStreamFormats, &x)) r->bStreamFormat = static_cast<BYTE>(x);
       return true;
     }},
    {"Server-Language=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) { return CopyField(r->chServerLanguage, v), true; }},
    {"Product-ShortName=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       // Words are searched anywhere in the value with case respected, and bits are added to those
       // already set: V_dep_OSD with V_Multistream adds 4 + 16 = 20.
       for (size_t bit = 0; bit < sizeof kShortNameWords / sizeof kShortNameWords[0]; ++bit) {
         if (strstr(v, kShortNameWords[bit]) != nullptr)
           r->bShortNameFlags = static_cast<BYTE>(r->bShortNameFlags | (1u << bit));
       }
       return true;
     }},
    {"Video-NbrOfsources=", Form::kInt,
     [](MediaDataRec* r, const char*, INT n) { return r->nImageSupportCH = n, true; }},
    {"Video-NbrOfSources=", Form::kInt,
     [](MediaDataRec* r, const char*, INT n) { return r->nImageSupportCH = n, true; }},
    {"Audio-NbrOfsources=", Form::kInt,
     [](MediaDataRec* r, const char*, INT n) { return r->nAudioSupportCH = n, true; }},
    {"Audio-NbrOfSources=", Form::kInt,
     [](MediaDataRec* r, const char*, INT n) { return r->nAudioSupportCH = n, true; }},
    {"Audio-Local-NbrOfSources=", Form::kInt,
     [](MediaDataRec* r, const char*, INT n) { return r->nAudioLocalSupportCH = n, true; }},
    {"Capability=", Form::kWord,
     [](MediaDataRec* r, const char* v, INT) {
       CopyField(r->chCapability, v);
       // Up to four hexadecimal parts fill dwCapability from the top byte down: 1,2,3,4 gives
       // 01020304 and 0A,FF gives 0AFF0000. The first part that is absent or unreadable ends the
       // loop and leaves itself and the rest at zero.
       DWORD part[4] = {0, 0, 0, 0};
       const char* p = v;
       for (int i = 0; i < 4; ++i) {
         if (i > 0) {
           if (*p != ',') break;
           ++p;
         }
         if (!ScanHex(&p, &part[i])) break;
       }
       r->dwCapability = part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3];
       return true;
     }},
    {"Properties-Option=", Form::kWord,
     [](MediaDataRec* r, const char* v, INT) {
       CopyField(r->chPropertiesOption, v);
       // Replaces dwCapability as a whole, so when Capability= is in the same reply the later
       // token decides. A value with IVS and Push_Notify gives 1 + 4 = 5.
       r->dwCapability = (strstr(v, "IVS") ? 1u : 0u) | (strstr(v, "Face") ? 2u : 0u) |
                         (strstr(v, "Push_Notify") ? 4u : 0u);
       return true;
     }},
    {"DownloadMethod=", Form::kWord,
     [](MediaDataRec* r, const char* v, INT) {
       const long m = strtol(v, nullptr, 10);
       // Methods 1 and 3 are both stored as 1; another number, or text that strtol reads as 0,
       // leaves the field alone.
       if (m == 1 || m == 3) r->bDownloadMethod = 1;
       return true;
     }},
    {"RecordStreamSupport=", Form::kWord,
     [](MediaDataRec* r, const char* v, INT) {
       if (IsYes(v)) r->bRecordStreamSupport = 1;
       return true;
     }},
    {"Video-Default=", Form::kWord,
     [](MediaDataRec* r, const char* v, INT) {
       // Only a codec that neither the host nor Stream-Format chose.
       if (r->bStreamFormat != 0xFF) return true;
       // The lookup result is ignored here, so x needs a start value: 0, which is MPEG4 in
       // kStreamFormats. The Stream-Format= handler does not test for an earlier choice and can
       // still replace this one when its token comes later.
       DWORD x = 0;
       LookupPrefix(v, kVideoDefaults, &x);
       r->bStreamFormat = static_cast<BYTE>(x);
       return true;
     }},
    {"VlossImageSupport=", Form::kWord,
     [](MediaDataRec* r, const char* v, INT) {
       if (IsYes(v)) r->bVlossImageSupport = 1;
       return true;
     }},
    {"Hdd-Status=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       DWORD x;
       if (BeginsNoCase(v, "NeedClean")) {
         // The word after NeedClean becomes the clean info: NeedClean 1,2 stores 1,2. Without a
         // second word the earlier info stays. The copy fits in word, because v comes from a scan
         // of at most 127 characters.
         r->bHddStatus = 1;
         const char* p = v;
         while (*p != '\0' && !IsBlank(*p)) ++p;
         while (*p != '\0' && IsBlank(*p)) ++p;
         size_t n = 0;
         while (p[n] != '\0' && !IsBlank(p[n])) ++n;
         if (n > 0) {
           char word[kValueSize];
           memcpy(word, p, n);
           word[n] = '\0';
           CopyField(r->chHddCleanInfo, word);
         }
       } else if (LookupPrefix(v, kHddBusy, &x)) {
         r->bHddStatus = static_cast<BYTE>(x);
       }
       return true;
     }},
    {"BrokenHddList=", Form::kLine,
     [](MediaDataRec* r, const char* v, INT) {
       // The record owns one copy: a second line replaces the first.
       free(r->pBrokenHddList);
       // The result is stored even when it is null, so the freed address does not remain in the
       // record; the false that follows ends the parse.
       r->pBrokenHddList = strdup(v);
       return r->pBrokenHddList != nullptr;
     }},
    {"SupportRateControlChange=", Form::kWord,
     [](MediaDataRec* r, const char* v, INT) {
       if (IsYes(v)) r->bSupportRateControlChange = 1;
       return true;
     }},
};

// The session identifier goes back to the device in URLs, cookies and
// command blocks: no control character may come with it.
void StoreSessionId(MediaDataRec* rec, const char* value) {
  // Control characters are dropped and the rest moves up, so a carriage return left before the
  // line feed vanishes here. The length limit leaves room for a NUL, and the zero fill removes
  // what remains of a longer earlier identifier.
  size_t n = 0;
  for (const char* p = value; *p != '\0' && n + 1 < sizeof rec->chSessionID; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) continue;
    rec->chSessionID[n++] = *p;
  }
  memset(rec->chSessionID + n, 0, sizeof rec->chSessionID - n);
}

// false: memory ran out.
bool ApplyToken(MediaDataRec* rec, const char* token) {
  char value[kValueSize];
  // The session identifier is looked for anywhere in the token and before the table, while the
  // table's keys have to begin it. With no value after it, the token goes on to the table.
  if (const char* at = strstr(token, "Session-ID=")) {
    INT unused = 0;
    if (ScanValue(at, "Session-ID=", Form::kLine, value, &unused)) {
      StoreSessionId(rec, value);
      return true;
    }
  }
  for (const LoginKey& k : kLoginKeys) {
    INT number = 0;
    if (ScanValue(token, k.key, k.form, value, &number)) return k.apply(rec, value, number);
  }
  // Keys outside the table are ignored, so a reply with new keys still parses.
  return true;
}

// ---- Model tables ------------------------------------------------------------------

struct ModelRow {
  const char* code;
  WORD wType;
};

// Compared as whole text without regard to case, so 862 and 862F are separate entries, and row
// order does not matter as long as no code appears twice.
const ModelRow kTableA[] = {
    {"874", 18},     {"866", 19},    {"862", 20},    {"831", 24},    {"841", 25},    {"165", 32},
    {"TF2759", 30},  {"TF1935", 28}, {"TF1523", 29}, {"481", 31},    {"432", 27},    {"434", 26},
    {"436", 0xFFFE}, {"862F", 21},   {"482", 34},    {"478A", 36},   {"479A", 37},   {"156", 35},
    {"442", 38},     {"475", 39},    {"958", 39},    {"473", 40},    {"956", 40},    {"950", 41},
    {"951", 42},     {"952", 43},    {"953", 44},    {"954", 45},    {"955", 46},    {"957", 47},
    {"514", 48},     {"516", 49},    {"961", 50},    {"963", 51},    {"476D", 52},   {"474D", 53},
    {"419", 54},     {"515", 55},    {"513", 56},    {"063", 57},    {"832", 59},    {"843", 60},
    {"511", 61},     {"164", 62},    {"175", 33},    {"MOX163", 63}, {"MOX174", 64}, {"872", 65},
    {"516A", 66},    {"237", 67},    {"514A", 68},   {"954A", 70},   {"959", 75},    {"957A", 76},
    {"871", 77},     {"954L", 78},   {"LUV633", 79}, {"517", 80},    {"515A", 81},   {"197", 82},
    {"LUV655", 83},  {"184", 84},    {"029", 85},    {"957L", 86},   {"LUV656", 87}, {"064", 88},
    {"RIQ842", 91},  {"MOX216", 92}, {"462C", 93},   {"068", 96},    {"318", 97},    {"NVR", 98},
    {"826", 98},     {"LUV476", 99}, {"R3T", 99},
};
static_assert(sizeof kTableA / sizeof kTableA[0] == 75, "table A has 75 rows");

const ModelRow kTableB[] = {{"154", 22}, {"155", 23}};

const ModelRow kTableC[] = {
    {"881", 71}, {"882", 69}, {"883A", 58}, {"883", 72},  {"885", 73}, {"886", 74},
    {"824", 89}, {"397", 90}, {"882M", 94}, {"834M", 95}, {"63X", 90}, {"639", 90},
};

struct ModelTable {
  const ModelRow* rows;
  size_t count;
  bool prefix;  // the minor code begins with the row's code; else the whole text equals it
};

// With a count of 0 the row loop in ResolveDeviceType does not run, so the null rows are not
// touched and the family's type stands.
constexpr ModelTable kNoTable = {nullptr, 0, false};
const ModelTable kWholeA = {kTableA, sizeof kTableA / sizeof kTableA[0], false};
const ModelTable kPrefixB = {kTableB, sizeof kTableB / sizeof kTableB[0], true};
const ModelTable kPrefixC = {kTableC, sizeof kTableC / sizeof kTableC[0], true};

// A product family: wType is the answer unless a row of table matches the minor code and overrides
// it. Family 87X with minor 881 gives 71; with a minor that no row matches it gives 90.
struct FamilyRow {
  const char* productId;
  WORD wType;
  const ModelTable* table;
};

const FamilyRow kFamilies[] = {
    {"436", 0xFFFE, &kWholeA}, {"NVR", 98, &kNoTable},  {"413", 1, &kNoTable},
    {"8330", 4, &kNoTable},    {"8340", 5, &kNoTable},  {"8350", 6, &kNoTable},
    {"412E", 2, &kNoTable},    {"605W", 2, &kNoTable},  {"617E", 9, &kNoTable},
    {"615E", 8, &kNoTable},    {"613E", 7, &kNoTable},  {"607W", 13, &kNoTable},
    {"603W", 12, &kNoTable},   {"602W", 11, &kNoTable}, {"601W", 10, &kNoTable},
    {"527C", 14, &kNoTable},   {"527W", 15, &kNoTable}, {"4CH QM", 16, &kNoTable},
    {"154", 22, &kPrefixB},    {"87X", 90, &kPrefixC},
};

}  // namespace

// Works on a private copy, because the tokenizer writes into its text and the reply need not end
// in a NUL; the extra zeroed byte supplies one. Outside the dialect checked below, an empty reply
// yields no tokens and succeeds, which the empty login answer of class-3 devices relies on.
BOOL ParserReq1Data(const char* reply, DWORD length, MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr || (reply == nullptr && length > 0)) return 0;
  std::unique_ptr<char, FreeDeleter> copy(static_cast<char*>(calloc(size_t{length} + 1, 1)));
  if (!copy) {
    TracePrintf("????#%d ZUL CH%u: ParserReq1Data, out of memory. \n", __LINE__, rec->dwChannel);
    return 0;
  }
  if (length > 0) memcpy(copy.get(), reply, length);
  char* save = nullptr;
  char* token = StrTokR(copy.get(), ";\n", &save);
  // This dialect puts 0 and then OK before the data, as in 0;OK;Product-ID=436. Both are checked
  // before the record is touched, so a refusal leaves it unchanged.
  if (rec->bOkReplyDialect == 1) {
    if (token == nullptr || strcmp(token, "0") != 0) return 0;
    token = StrTokR(nullptr, ";\n", &save);
    if (token == nullptr || strcmp(token, "OK") != 0) return 0;
    token = StrTokR(nullptr, ";\n", &save);
  }
  // -1 means the reply said nothing, and ApplySourceDefaults looks for it. Set before the tokens,
  // it also clears counts from an earlier login, while a reported 0 stays 0.
  rec->nImageSupportCH = -1;
  rec->nAudioSupportCH = -1;
  for (; token != nullptr; token = StrTokR(nullptr, ";\n", &save)) {
    if (!ApplyToken(rec, token)) {
      TracePrintf("????#%d ZUL CH%u: ParserReq1Data, out of memory. \n", __LINE__, rec->dwChannel);
      return 0;
    }
  }
  return 1;
}

bool LookupStreamingModel(const char* code, WORD* type) {
  if (code == nullptr || type == nullptr) return false;
  for (size_t i = 0; i < kWholeA.count; ++i) {
    if (strcasecmp(code, kWholeA.rows[i].code) == 0) {
      *type = kWholeA.rows[i].wType;
      return true;
    }
  }
  return false;
}

// Finds the family first and the minor code second, the latter winning. An unlisted product starts
// from the unknown type and table A, so minor 874 still gives 18 there. Family ids are compared
// with case respected, minor codes without.
void ResolveDeviceType(MediaDataRec* rec) {
  if (rec == nullptr) return;
  char id[sizeof rec->chProductID + 1];
  char minor[sizeof rec->chProductIDMinor + 1];
  FieldText(rec->chProductID, id);
  FieldText(rec->chProductIDMinor, minor);
  WORD type = kDevTypeUnknown;
  const ModelTable* table = &kWholeA;
  for (const FamilyRow& f : kFamilies) {
    if (strcmp(id, f.productId) == 0) {
      type = f.wType;
      table = f.table;
      break;
    }
  }
  for (size_t i = 0; i < table->count; ++i) {
    const ModelRow& row = table->rows[i];
    const bool match =
        table->prefix ? BeginsNoCase(minor, row.code) : strcasecmp(minor, row.code) == 0;
    if (match) {
      type = row.wType;
      break;
    }
  }
  rec->wWebServer = type;
}

// Expects wWebServer to be resolved. Stream mode 1 falls back to 0 when there is no audio source,
// whether that count comes from the type or from the reply; DevTypeKeepsAudio can exempt a type in
// the second case alone.
void ApplySourceDefaults(MediaDataRec* rec) {
  if (rec == nullptr) return;
  const WORD type = rec->wWebServer;
  if (rec->nImageSupportCH == -1) rec->nImageSupportCH = DevTypeVideoSourceCount(type);
  if (rec->nAudioSupportCH == -1) {
    rec->nAudioSupportCH = DevTypeAudioSourceCount(type);
    if (rec->nAudioSupportCH == 0 && rec->bStreamMode == 1) rec->bStreamMode = 0;
  } else if (rec->nAudioSupportCH == 0 && rec->bStreamMode == 1 && !DevTypeKeepsAudio(type)) {
    rec->bStreamMode = 0;
  }
}

// Gives 1 on success, 0 for a missing record or credentials the URL cannot carry, -25 when memory
// runs out for the URL, -27 for an empty or unusable reply, and otherwise the request's own
// result.
INT LiveReader::Login(MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  char user[sizeof rec->chUsername + 1];
  char pass[sizeof rec->chPassword + 1];
  FieldText(rec->chUsername, user);
  FieldText(rec->chPassword, pass);
  const bool emptyCredential = user[0] == '\0' || pass[0] == '\0';

  CgiUrl url;
  if (url.SetCommand(0) != 1) {
    TracePrintf("????#%d ZUL CH%u: Login, out of memory. \n", __LINE__, rec->dwChannel);
    return -25;
  }
  const bool built = (user[0] == '\0' || url.AddCredential("Username", user) == 1) &&
                     (pass[0] == '\0' || url.AddCredential("Password", pass) == 1);
  memset(pass, 0, sizeof pass);
  if (!built) {
    TracePrintf("???#%d ZUL CH%u: Login refused, user name or password unusable in a URL. \n",
                __LINE__, rec->dwChannel);
    return 0;
  }

  BYTE reply[kLoginReplySize] = {};
  DWORD replyLength = 0;
  // A NAT connection gets 15 seconds to connect, any other 3.
  const WORD connectTimeout = rec->nIsNATConn == 1 ? 15 : 3;
  const char* text = url.Url();
  const INT result =
      RequestAndRespondCmd(holder, text, static_cast<DWORD>(strlen(text)), nullptr, 0, reply,
                           sizeof reply, &replyLength, 15, 15, connectTimeout);
  if (result != 1) {
    TracePrintf("???#%d ZUL CH%u: Login failed, result=%d. \n", __LINE__, rec->dwChannel, result);
    return result;
  }
  // When either was empty, both are cleared after a successful request, so a lone user name does
  // not stay in the record.
  if (emptyCredential) {
    memset(rec->chUsername, 0, sizeof rec->chUsername);
    memset(rec->chPassword, 0, sizeof rec->chPassword);
  }
  // A web server that answers 200 with nothing has not logged anyone in.
  // Class-3 devices answer a login with an empty block.
  if (replyLength == 0 && GetDeviceClass(rec->wWebServer) != 3) {
    TracePrintf("???#%d ZUL CH%u: Login, empty reply. \n", __LINE__, rec->dwChannel);
    return -27;
  }
  if (ParserReq1Data(reinterpret_cast<const char*>(reply), replyLength, holder) != 1) {
    TracePrintf("???#%d ZUL CH%u: Login, not a login reply. \n", __LINE__, rec->dwChannel);
    return -27;
  }
  ResolveDeviceType(rec);
  ApplySourceDefaults(rec);
  TracePrintf("#%d ZUL CH%u: Login done, device type %u. \n", __LINE__, rec->dwChannel,
              static_cast<unsigned>(rec->wWebServer));
  return 1;
}
