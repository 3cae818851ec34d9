/*
 * Turns a device's text reply into the fields of one record, driven by tables that pair a key text
 * with a small reader function. Each PasringConfigCgiToRec overload checks the URL kind, puts its
 * record into a Targets and hands over to ParseReply, which checks two status lines and then
 * offers every further line to the key table of each record present. Readers scan the value into a
 * local work text, convert it and store it. All state belongs to the call: a private copy of the
 * reply and the caller's record, whose fields keep their values, a few presets aside, where the
 * reply has no key.
 */
#include "device/config_parse.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/login.h"
#include "device/media_names.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// Values are read into this many characters (NUL included) before they are
// converted or cut to the width of their field.
constexpr size_t kWorkTextSize = 512;
using WorkText = char[kWorkTextSize];

// The text after `word` when `text` begins with it (letter case kept); null otherwise.
const char* After(const char* text, const char* word) {
  const size_t n = strlen(word);
  return strncmp(text, word, n) == 0 ? text + n : nullptr;
}

// "%s": after blanks, up to the next blank; cut to the work text.
bool ScanWord(const char* p, WorkText& work) {
  while (*p != '\0' && IsBlank(*p)) ++p;
  // The limit n + 1 < 512 stops at 511 characters and leaves the last place for the NUL. A longer
  // word is cut and still counts as read; blanks alone give an empty work text and false.
  size_t n = 0;
  while (p[n] != '\0' && !IsBlank(p[n]) && n + 1 < kWorkTextSize) ++n;
  memcpy(work, p, n);
  work[n] = '\0';
  return n > 0;
}

// "%[^\n]": the rest of the line; cut to the work text.
bool ScanLine(const char* p, WorkText& work) {
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '\n' && n + 1 < kWorkTextSize) ++n;
  memcpy(work, p, n);
  work[n] = '\0';
  return n > 0;
}

// A text that is a decimal number and nothing else, within u32.
bool DecimalU32(const char* text, DWORD* out) {
  // The range test runs after each digit, so the 64-bit v stays below about 43 thousand million
  // and cannot wrap however long the text is. "4294967295" passes, "4294967296" fails; a sign or
  // an empty text fails too. *out is written on success only.
  if (*text == '\0') return false;
  unsigned long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<DWORD>(v);
  return true;
}

// Value words and the codes stored for them. The DVR, network, video and audio readers store a
// code only when LookupPrefix returns true, so a word that is not listed leaves the field as it
// was and is not a failure. The header states the same codes next to the record fields, so both
// must change together.
constexpr PrefixWord kVideoSystems[] = {{"NTSC", 0}, {"PAL", 1}};
constexpr PrefixWord kDeviceTypes[] = {{"CAMERA", 0}, {"PTZ", 1}};
constexpr PrefixWord kProtocols[] = {{"P-D", 0}, {"NORMAL", 1}, {"PRA284", 2},
                                     {"P-P", 3}, {"S-E", 4},    {"S-T", 5}};
constexpr PrefixWord kYesNo[] = {{"YES", 1}, {"NO", 0}};
constexpr PrefixWord kSntpMethods[] = {{"AUTOMATIC", 0}, {"MANUAL", 1}};
constexpr PrefixWord kStreamFormats[] = {{"MPEG4", 0}, {"MJPG", 1}, {"H264", 2}, {"MULTI", 3}};
constexpr PrefixWord kAudioFormats[] = {{"ADPCM", 0}, {"ULAW", 1}, {"PCM", 2}};
// Two spellings lead to each code. ProfileKey starts from 1 and lets a match overwrite it, so 1
// stands for a format that is not in this table.
constexpr PrefixWord kProfileFormats[] = {{"H264", 2}, {"H.264", 2}, {"MPEG4", 0}, {"M.PEG4", 0}};

// The records one URL kind fills; null where the kind has none.
struct Targets {
  // A set pointer also selects the key table: ParseReply adds the group of a record only when its
  // pointer is not null, so a reader can use its own pointer without a test. The records belong to
  // the caller.
  ConfigDvrRec* dvr = nullptr;
  ConfigNetworkRec* network = nullptr;
  ConfigVideoRec* video = nullptr;
  ConfigCameraRec* camera = nullptr;
  ConfigGeneralRec* general = nullptr;
  ConfigNasRec* nas = nullptr;
  ConfigPropertiesRec* properties = nullptr;
  MachineCapsRec* machine = nullptr;
  CapabilityRec* capability = nullptr;
};

// `at` is where the key was found in the line, `value` just after the key.
// false: the value failed its format.
using KeyFn = bool (*)(const Targets& t, const char* at, const char* value);

// Table order matters: ApplyGroup takes the first entry whose key text occurs in the line. A key
// that ends in '=' is a complete name; one without it leaves the rest of the name for the reader
// to test.
struct ConfigKey {
  const char* key;
  KeyFn apply;
};

// Key readers by format.
template <typename Rec, INT Rec::*Field>
bool IntKey(Rec* rec, const char* value) {
  INT n = 0;
  if (!ScanDecimalInt(value, &n)) return false;
  rec->*Field = n;
  return true;
}

// A "channel number" key: "<key>%d" gives n, then one of the sub-keys.
// Numbers outside 1..count are ignored.
bool NumberedKey(const char* value, DWORD count, DWORD* index, const char** rest, bool* ignore) {
  // For "3.Title=Door" with count 16 this gives index 2 and rest ".Title=Door". A number such as
  // 17 is well formed, so the call returns true with ignore set; index must not be used then,
  // since 0 would turn into 4294967295.
  INT n = 0;
  if (!ScanDecimalInt(value, &n, rest)) return false;
  *ignore = n < 1 || static_cast<DWORD>(n) > count;
  *index = static_cast<DWORD>(n - 1);
  return true;
}

// "<key>%d.Title=<word>" into titles[n - 1]; numbers outside 1..N are ignored.
template <size_t N>
bool NumberedTitle(const char* value, char (&titles)[N][kConfigTitleSize]) {
  DWORD i = 0;
  const char* rest = nullptr;
  bool ignore = false;
  if (!NumberedKey(value, N, &i, &rest, &ignore)) return false;
  if (ignore) return true;
  const char* s = After(rest, ".Title=");
  WorkText w;
  if (s == nullptr || !ScanWord(s, w)) return false;
  CopyField(titles[i], w);
  return true;
}

// ---- DVR --------------------------------------------------------------------------

const ConfigKey kDvrKeys[] = {
    {"DVR.Misc.VideoSystem=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanWord(v, w)) return false;
       DWORD x;
       if (LookupPrefix(w, kVideoSystems, &x)) t.dvr->bVideoSystem = static_cast<BYTE>(x);
       return true;
     }},
    {"DVR.Misc.Interface",
     [](const Targets& t, const char* at, const char*) {
       // The key stops before the dot because two names share it. Both are tested against the text
       // from `at`, and field and v are set together, so the scan below has a target for its
       // result. A third name under this key gives false.
       DWORD* field = nullptr;
       const char* v = nullptr;
       if ((v = After(at, "DVR.Misc.Interface.BaudRate=")) != nullptr) {
         field = &t.dvr->nBaudRate;
       } else if ((v = After(at, "DVR.Misc.Interface.HostID=")) != nullptr) {
         field = &t.dvr->nHostID;
       } else {
         return false;
       }
       WorkText w;
       DWORD x = 0;
       if (!ScanWord(v, w) || !DecimalU32(w, &x)) return false;
       *field = x;
       return true;
     }},
    {"DVR.Device.CH",
     [](const Targets& t, const char*, const char* v) {
       // "DVR.Device.CH3.Protocol=S-E" arrives with v at "3.Protocol=S-E": index 2, rest
       // ".Protocol=S-E", word "S-E", code 4, stored in device[2].bProtocol.
       DWORD i = 0;
       const char* rest = nullptr;
       bool ignore = false;
       if (!NumberedKey(v, kConfigDvrChannels, &i, &rest, &ignore)) return false;
       if (ignore) return true;
       ConfigDvrDeviceEntry& e = t.dvr->device[i];
       WorkText w;
       DWORD x = 0;
       INT n = 0;
       if (const char* s = After(rest, ".DeviceType=")) {
         if (!ScanWord(s, w)) return false;
         if (LookupPrefix(w, kDeviceTypes, &x)) e.nDeviceType = x;
       } else if (const char* s2 = After(rest, ".ID=")) {
         if (!ScanDecimalInt(s2, &n)) return false;
         e.nID = n;
       } else if (const char* s3 = After(rest, ".Protocol=")) {
         if (!ScanWord(s3, w)) return false;
         if (LookupPrefix(w, kProtocols, &x)) e.bProtocol = static_cast<BYTE>(x);
       } else if (const char* s4 = After(rest, ".Rate=")) {
         if (!ScanWord(s4, w) || !DecimalU32(w, &x)) return false;
         e.nRate = x;
       } else {
         return false;
       }
       return true;
     }},
    {"DVR.Display.FullScrSeqDuration",
     [](const Targets& t, const char* at, const char*) {
       // The key has no '=', so the name is tested once more with it. A longer name that only
       // starts like this one is then a failure, not a silent match.
       const char* v = After(at, "DVR.Display.FullScrSeqDuration=");
       return v != nullptr && IntKey<ConfigDvrRec, &ConfigDvrRec::nFullScrSeqDuration>(t.dvr, v);
     }},
    {"DVR.Display.QuadSeqDuration",
     [](const Targets& t, const char* at, const char*) {
       const char* v = After(at, "DVR.Display.QuadSeqDuration=");
       return v != nullptr && IntKey<ConfigDvrRec, &ConfigDvrRec::nQuadSeqDuration>(t.dvr, v);
     }},
    {"DVR.Display.DisplayCovert=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanWord(v, w)) return false;
       DWORD x;
       if (LookupPrefix(w, kYesNo, &x)) t.dvr->nDisplayCovert = x;
       return true;
     }},
    {"DVR.Camera.CH",
     [](const Targets& t, const char*, const char* v) { return NumberedTitle(v, t.dvr->chTitle); }},
};

// ---- Network ------------------------------------------------------------------------

const ConfigKey kNetworkKeys[] = {
    {"Network.SNTP.GMT=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigNetworkRec, &ConfigNetworkRec::nGMT>(t.network, v);
     }},
    {"Network.SNTP.GMTOffset=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigNetworkRec, &ConfigNetworkRec::nGMTOffset>(t.network, v);
     }},
    {"Network.SNTP.Method=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       DWORD x;
       if (LookupPrefix(w, kSntpMethods, &x)) t.network->nSntpMethod = x;
       return true;
     }},
    {"Network.SNTP.ServerName=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       CopyField(t.network->chSntpServer, w);
       return true;
     }},
};

// ---- Video ----------------------------------------------------------------------------

template <INT ConfigVideoRec::*Field, BYTE (*Convert)(const char*)>
bool VideoCodeKey(const Targets& t, const char*, const char* v) {
  // Field and Convert are template arguments, so each pair becomes an ordinary function that fits
  // KeyFn without a lambda per key. The converter has no way to report failure: whatever code it
  // returns for the word is stored.
  WorkText w;
  if (!ScanWord(v, w)) return false;
  t.video->*Field = Convert(w);
  return true;
}

// Takes the line and stores nothing. The key is thereby known to the group: later entries are not
// tried for the line and no error is traced.
bool Dropped(const Targets&, const char*, const char*) { return true; }

const ConfigKey kVideoKeys[] = {
    {"Video.Number=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigVideoRec, &ConfigVideoRec::nVideoNumber>(t.video, v);
     }},
    {"Video.I0.StreamFormat=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       DWORD x;
       if (LookupPrefix(w, kStreamFormats, &x)) t.video->nStreamFormat = static_cast<INT>(x);
       return true;
     }},
    {"Video.I0.System=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanWord(v, w)) return false;
       DWORD x;
       if (LookupPrefix(w, kVideoSystems, &x)) t.video->nVideoSystem = static_cast<INT>(x);
       return true;
     }},
    {"Video.I0.Framerate=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigVideoRec, &ConfigVideoRec::nFrameRate>(t.video, v);
     }},
    {"Video.I0.Jpeg.Resolution=",
     VideoCodeKey<&ConfigVideoRec::nJpegResolution, ResolutionNameToCode>},
    {"Video.I0.Jpeg.Quality=", VideoCodeKey<&ConfigVideoRec::nJpegQuality, QualityNameToCode>},
    {"Video.I0.Mpeg4.Resolution=",
     VideoCodeKey<&ConfigVideoRec::nMpeg4Resolution, ResolutionNameToCode>},
    {"Video.I0.Mpeg4.Quality=", VideoCodeKey<&ConfigVideoRec::nMpeg4Quality, QualityNameToCode>},
    {"Video.I0.Mpeg4.RateCtrlMode=", Dropped},
    {"Video.I0.Mpeg4.MaxBitrate=", Dropped},
    {"Video.I0.H264.Resolution=",
     VideoCodeKey<&ConfigVideoRec::nH264Resolution, ResolutionNameToCode>},
    {"Video.I0.H264.Quality=", VideoCodeKey<&ConfigVideoRec::nH264Quality, QualityNameToCode>},
};

// ---- Camera, General, NAS, Properties -------------------------------------------------

const ConfigKey kCameraKeys[] = {
    {"Camera.System.ID=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigCameraRec, &ConfigCameraRec::nCameraID>(t.camera, v);
     }},
    {"Camera.System.Title=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       CopyField(t.camera->chCameraTitle, w);
       return true;
     }},
    {"Camera.System.Baudrate=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigCameraRec, &ConfigCameraRec::nCameraBaudrate>(t.camera, v);
     }},
    {"Camera.System.TurboStep=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigCameraRec, &ConfigCameraRec::nCameraTurboStep>(t.camera, v);
     }},
};

const ConfigKey kGeneralKeys[] = {
    {"General.TurboStep=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigGeneralRec, &ConfigGeneralRec::nTurboStep>(t.general, v);
     }},
    {"General.SupervisorCoverUnlock=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       t.general->nSupervisorCoverUnlock = BeginsNoCase(w, "ON") ? 1 : 0;
       return true;
     }},
};

const ConfigKey kNasKeys[] = {
    {"NAS.Connection.Device",
     [](const Targets& t, const char*, const char* v) { return NumberedTitle(v, t.nas->chTitle); }},
};

const ConfigKey kPropertiesKeys[] = {
    {"Properties.Options.InitScreenMode=",
     [](const Targets& t, const char*, const char* v) {
       return IntKey<ConfigPropertiesRec, &ConfigPropertiesRec::nInitScreenMode>(t.properties, v);
     }},
};

// ---- Machine --------------------------------------------------------------------------

template <size_t N, char (MachineCapsRec::*Field)[N]>
bool MachineTextKey(const Targets& t, const char*, const char* v) {
  // N is part of the pointer-to-member type, so a table entry whose size differs from the field's
  // array does not compile. The value is one word: "NTSC,PAL" is kept whole, while text after a
  // blank is left out.
  WorkText w;
  if (!ScanWord(v, w)) return false;
  CopyField(t.machine->*Field, w);
  return true;
}

template <INT MachineCapsRec::*Field>
bool MachineIntKey(const Targets& t, const char*, const char* v) {
  return IntKey<MachineCapsRec, Field>(t.machine, v);
}

// The '=' at the end of the keys keeps "Video.Format=" apart from "Video.Format.Default=": neither
// text occurs in the other, so their order does not matter.
const ConfigKey kMachineKeys[] = {
    {"Product.Type=", MachineTextKey<32, &MachineCapsRec::chProductType>},
    {"Product.ID=", Dropped},
    {"Video.Input.Num=", MachineIntKey<&MachineCapsRec::nVideoInputNum>},
    {"Video.Stream.Num=", MachineIntKey<&MachineCapsRec::nVideoStreamNum>},
    {"Video.Output.Num=", MachineIntKey<&MachineCapsRec::nVideoOutputNum>},
    {"Video.Format=", MachineTextKey<32, &MachineCapsRec::chVideoFormat>},
    {"Video.Format.Default=", MachineTextKey<16, &MachineCapsRec::chVideoFormatDefault>},
    {"Video.Resolution=", MachineTextKey<32, &MachineCapsRec::chVideoResolution>},
    {"Video.Quality=", MachineTextKey<32, &MachineCapsRec::chVideoQuality>},
    {"Audio.Input.Num=", MachineIntKey<&MachineCapsRec::nAudioInputNum>},
    {"Audio.Output.Num=", MachineIntKey<&MachineCapsRec::nAudioOutputNum>},
    {"Audio.Format=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanWord(v, w)) return false;
       DWORD x;
       if (LookupPrefix(w, kAudioFormats, &x)) t.machine->nAudioFormat = static_cast<INT>(x);
       return true;
     }},
};

// ---- Capability -----------------------------------------------------------------------

// An item of a ',' or ';' separated list that equals `item`.
bool ListHasItem(const char* list, const char* item) {
  // Compares whole items, not substrings: in "PCM,AMR;ULAW" the second span has length 3 and
  // equals "AMR", while "AMRX" has length 4 and is passed over. Blanks around an item belong to it
  // and prevent a match.
  const size_t n = strlen(item);
  const char* p = list;
  for (;;) {
    const size_t len = strcspn(p, ",;");
    if (len == n && strncmp(p, item, n) == 0) return true;
    if (p[len] == '\0') return false;
    p += len + 1;
  }
}

// Serves the count line and the numbered lines, since both begin with the same key text. Count has
// to be tested first: ".Count=" is no number and would fail in NumberedKey.
bool ProfileKey(const Targets& t, const char* at, const char*) {
  CapabilityRec* rec = t.capability;
  INT n = 0;
  if (const char* v = After(at, "Capability.Video.Profile.Count=")) {
    if (!ScanDecimalInt(v, &n)) return false;
    // The record holds 33 profiles, whatever the device counts.
    if (n < 0) n = 0;
    if (n > static_cast<INT>(kCapabilityProfiles)) n = kCapabilityProfiles;
    rec->bProfileCount = static_cast<BYTE>(n);
    return true;
  }
  DWORD i = 0;
  const char* rest = nullptr;
  bool ignore = false;
  if (!NumberedKey(at + strlen("Capability.Video.Profile"), kCapabilityProfiles, &i, &rest,
                   &ignore))
    return false;
  if (ignore) return true;
  VideoProfileEntry& e = rec->profile[i];
  WorkText w;
  if (const char* s = After(rest, ".Format=")) {
    if (!ScanLine(s, w)) return false;
    DWORD x = 1;
    LookupPrefix(w, kProfileFormats, &x);
    e.bFormat = static_cast<BYTE>(x);
  } else if (const char* s2 = After(rest, ".Quality=")) {
    if (!ScanLine(s2, w)) return false;
    e.bQuality = QualityNameToCode(w);
  } else if (const char* s3 = After(rest, ".Resolution=")) {
    if (!ScanLine(s3, w)) return false;
    INT width = 0;
    INT height = 0;
    const char* p = nullptr;
    // "1280x720" gives width 1280 with p at "x720", then height 720, and the size table turns the
    // pair into code 5. The separator has to be a lower-case x.
    if (!ScanDecimalInt(w, &width, &p) || *p != 'x' || !ScanDecimalInt(p + 1, &height))
      return false;
    // Tested before anything is stored: wWidth and wHeight are 16 bits wide, and 65537 would
    // otherwise be kept as 1.
    if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF) return false;
    e.wWidth = static_cast<WORD>(width);
    e.wHeight = static_cast<WORD>(height);
    e.bResolution = ProfileResolutionCode(width, height);
  } else {
    return false;
  }
  return true;
}

const ConfigKey kCapabilityKeys[] = {
    {"Device=",
     [](const Targets&, const char*, const char* v) {
       WorkText w;
       return ScanLine(v, w);
     }},
    {"NetworkID=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       LookupStreamingModel(w, &t.capability->wNetworkDeviceType);
       return true;
     }},
    {"Capability.Video.TimeStamp=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       // Only set here, not reset: a value other than YES leaves the byte as the caller passed it,
       // so the record should come in zeroed. The profile-function and AMR bytes below work the
       // same way.
       if (BeginsNoCase(w, "YES")) t.capability->bTimeStamp = 1;
       return true;
     }},
    {"Capability.Video.Profile", ProfileKey},
    {"Capability.Function=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       if (strstr(w, "Profile") != nullptr) t.capability->bProfileFunction = 1;
       return true;
     }},
    {"Capability.Audio.FormatList=",
     [](const Targets& t, const char*, const char* v) {
       WorkText w;
       if (!ScanLine(v, w)) return false;
       if (ListHasItem(w, "AMR")) t.capability->bAudioAmr = 0xFF;
       return true;
     }},
};

// ---- The parser ---------------------------------------------------------------------

struct KeyGroup {
  const ConfigKey* keys;
  size_t count;
};

template <size_t N>
constexpr KeyGroup Group(const ConfigKey (&keys)[N]) {
  return {keys, N};
}

// First key of the group found in the line takes it. false: its value failed.
bool ApplyGroup(const KeyGroup& group, const Targets& t, const char* line) {
  // The key may stand anywhere in the line; the reader gets both its position and the text after
  // it. The first match in table order ends the search even when its value fails. A line without a
  // known key is no error and returns true.
  for (size_t i = 0; i < group.count; ++i) {
    const ConfigKey& k = group.keys[i];
    if (const char* at = strstr(line, k.key)) return k.apply(t, at, at + strlen(k.key));
  }
  return true;
}

// Decimal value of a first line, as the device's result code; 0 when it is no number.
INT FirstLineCode(const char* line) {
  INT n = 0;
  return ScanDecimalInt(line, &n) ? n : 0;
}

INT ParseReply(const char* reply, DWORD length, const Targets& t, void (*preset)(const Targets&)) {
  if (reply == nullptr && length > 0) return 0;
  // The tokenizer gets a private copy, since the caller's reply is const. The extra zeroed byte
  // closes the text even when the reply has no NUL, and the sum is made in size_t, where a length
  // of 0xFFFFFFFF does not wrap on a 64-bit platform.
  std::unique_ptr<char, FreeDeleter> copy(static_cast<char*>(calloc(size_t{length} + 1, 1)));
  if (!copy) {
    TracePrintf("????#%d ZUL: PasringConfigCgiToRec, out of memory. \n", __LINE__);
    return 0;
  }
  if (length > 0) memcpy(copy.get(), reply, length);
  char* save = nullptr;
  const char* line = StrTokR(copy.get(), "\n", &save);
  // Only the first character is looked at, so "0" with a carriage return after it passes. A first
  // line "401" makes the call return 401 with the record untouched.
  if (line != nullptr && line[0] != '0') return FirstLineCode(line);
  line = line != nullptr ? StrTokR(nullptr, "\n", &save) : nullptr;
  if (line == nullptr || !BeginsNoCase(line, "OK")) {
    TracePrintf("?#%d ZUL: PasringConfigCgiToRec error. \n", __LINE__);
    return 0;
  }
  // Runs only after both status lines are accepted and before the first key line, so a refused
  // reply leaves the record alone and a key in the reply overrides the preset.
  if (preset != nullptr) preset(t);

  KeyGroup groups[9];
  size_t count = 0;
  if (t.dvr) groups[count++] = Group(kDvrKeys);
  if (t.network) groups[count++] = Group(kNetworkKeys);
  if (t.video) groups[count++] = Group(kVideoKeys);
  if (t.camera) groups[count++] = Group(kCameraKeys);
  if (t.general) groups[count++] = Group(kGeneralKeys);
  if (t.nas) groups[count++] = Group(kNasKeys);
  if (t.properties) groups[count++] = Group(kPropertiesKeys);
  if (t.machine) groups[count++] = Group(kMachineKeys);
  if (t.capability) groups[count++] = Group(kCapabilityKeys);

  while ((line = StrTokR(nullptr, "\n", &save)) != nullptr) {
    for (size_t g = 0; g < count; ++g) {
      // A bad value costs its own line only: it is traced and reading goes on, so the result is 1
      // even then. Each line goes to every active group, which lets one reply of all categories
      // fill several records.
      if (!ApplyGroup(groups[g], t, line))
        TracePrintf("?#%d ZUL: PasringConfigCgiToRec error. \n", __LINE__);
    }
  }
  return 1;
}

// A record of another kind than the URL's is left alone.
bool KindIs(const char* url, ConfigUrlKind want) {
  // Keeps a reply from being read into a record of another kind. A null URL has kind kNone and
  // fails here as well.
  if (GetConfigUrlKind(url) == want) return true;
  TracePrintf("??#%d ZUL: PasringConfigCgiToRec, record does not match the url. \n", __LINE__);
  return false;
}

void PresetDisplayCovert(ConfigDvrRec* dvr) { dvr->nDisplayCovert = 1; }

struct UrlKindText {
  const char* text;
  ConfigUrlKind kind;
};

// Searched in order; the text may stand anywhere in the URL, with letter case kept. Nothing is
// required after it, so a longer category that begins with a listed one, such as
// "category=DVR.Misc", has the same kind.
constexpr UrlKindText kUrlKinds[] = {
    {"Machine.cgi?action=get_capability", ConfigUrlKind::kMachine},
    {"Config.cgi?action=get&category=DVR", ConfigUrlKind::kDvr},
    {"Config.cgi?action=get&category=*", ConfigUrlKind::kAll},
    {"Config.cgi?action=get&category=Network", ConfigUrlKind::kNetwork},
    {"Config.cgi?action=get&category=Video", ConfigUrlKind::kVideo},
    {"Config.cgi?action=get&category=Camera", ConfigUrlKind::kCamera},
    {"Config.cgi?action=get&category=General", ConfigUrlKind::kGeneral},
    {"Config.cgi?action=get&category=NAS", ConfigUrlKind::kNas},
    {"Config.cgi?action=get&category=Properties", ConfigUrlKind::kProperties},
    {"Capability.cgi?action=get", ConfigUrlKind::kCapability},
};

// A rule with height -1 fits whatever is left of its width, so it has to come after the exact
// heights: 640x400 gives 9 and 640x480 falls through to 1. Put the other way round, 9 could not be
// reached.
struct SizeRule {
  INT width;
  INT height;  // -1: any height
  BYTE code;
};

// Tried in order; the first rule of the width that fits gives the code.
constexpr SizeRule kSizeRules[] = {
    {704, -1, 3},    {352, -1, 2},     {640, 400, 9},   {640, -1, 1},    {320, 240, 0},
    {320, 228, 0},   {320, -1, 10},    {160, 120, 0},   {160, -1, 255},  {176, -1, 4},
    {720, -1, 11},   {1280, 720, 5},   {1280, 960, 6},  {1280, 1024, 7}, {1280, 800, 8},
    {1280, -1, 255}, {1600, 1200, 13}, {1600, -1, 255}, {1920, -1, 12},
};

}  // namespace

ConfigUrlKind GetConfigUrlKind(const char* url) {
  if (url == nullptr) return ConfigUrlKind::kNone;
  for (const UrlKindText& k : kUrlKinds) {
    if (strstr(url, k.text) != nullptr) return k.kind;
  }
  return ConfigUrlKind::kNone;
}

BYTE ProfileResolutionCode(INT width, INT height) {
  for (const SizeRule& r : kSizeRules) {
    if (r.width == width && (r.height == -1 || r.height == height)) return r.code;
  }
  return 255;
}

// The overloads differ in the kind they demand, the pointers they set and the preset. A null
// record is refused before the URL is looked at, without a trace. The record is not cleared, so
// the caller fills in whatever should stand for missing keys.
INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigNetworkRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kNetwork)) return 0;
  Targets t;
  t.network = rec;
  return ParseReply(reply, length, t, nullptr);
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigVideoRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kVideo)) return 0;
  Targets t;
  t.video = rec;
  return ParseReply(reply, length, t, nullptr);
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigDvrRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kDvr)) return 0;
  Targets t;
  t.dvr = rec;
  return ParseReply(reply, length, t, [](const Targets& x) { PresetDisplayCovert(x.dvr); });
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigCameraRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kCamera)) return 0;
  Targets t;
  t.camera = rec;
  return ParseReply(reply, length, t, nullptr);
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigGeneralRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kGeneral)) return 0;
  Targets t;
  t.general = rec;
  return ParseReply(reply, length, t, nullptr);
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigNasRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kNas)) return 0;
  Targets t;
  t.nas = rec;
  return ParseReply(reply, length, t, nullptr);
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length,
                          ConfigPropertiesRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kProperties)) return 0;
  Targets t;
  t.properties = rec;
  return ParseReply(reply, length, t, nullptr);
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, ConfigAllRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kAll)) return 0;
  Targets t;
  // Five groups are active at once and the lines may come in mixed order. The Network and NAS
  // pointers stay null, so their lines match no key and are skipped.
  t.general = &rec->general;
  t.dvr = &rec->dvr;
  t.video = &rec->video;
  t.camera = &rec->camera;
  t.properties = &rec->properties;
  return ParseReply(reply, length, t, [](const Targets& x) { PresetDisplayCovert(x.dvr); });
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, MachineCapsRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kMachine)) return 0;
  Targets t;
  t.machine = rec;
  return ParseReply(reply, length, t, [](const Targets& x) {
    MachineCapsRec* m = x.machine;
    // -1 marks a number that the reply did not give, apart from a real 0. The text fields get no
    // preset.
    m->nReserved = -1;
    m->nVideoInputNum = m->nVideoStreamNum = m->nVideoOutputNum = -1;
    m->nAudioInputNum = m->nAudioOutputNum = m->nAudioFormat = -1;
  });
}

INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, CapabilityRec* rec) {
  if (rec == nullptr || !KindIs(url, ConfigUrlKind::kCapability)) return 0;
  Targets t;
  t.capability = rec;
  return ParseReply(reply, length, t, nullptr);
}
