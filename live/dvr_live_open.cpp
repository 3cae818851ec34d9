// CDVRLive::Add, second half: the split capability, the stream URL, the
// opening (HTTP stream, plain multicast group or RTSP session), the options
// the device needs, the session description's codecs and tracks, two-way
// audio and the write-back into LoginProps.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "device/dev_types.h"
#include "device/http_status.h"
#include "device/media_names.h"
#include "live/channel_connect.h"
#include "live/dvr_live.h"
#include "live/stream/sub_channel_layout.h"
#include "live/wave_in_capture.h"
#include "platform/kernel.h"
#include "siblings/rtsp.h"
#include "support/socket_api.h"
#include "support/trace.h"

namespace {

// Indexed by StreamUrl, so the order must follow that enumeration; the assertion below checks the
// number of entries but not their order. Host and port come first in each template.
constexpr const char* kUrlTemplates[] = {
    "rtsp://%s:%d/live/h264_ulaw",
    "rtsp://%s:%d/live/mpeg4_g723/ch1",
    "rtsp://%s:%d/live/mpeg4/ch1",
    "rtsp://%s:%d/live/g723/ch1",
    "rtsp://%s:%d/live/video_audio/ch%d_ch%d",
    "rtsp://%s:%d/live/video_audio/record/ch%d_ch%d",
    "rtsp://%s:%d/live/video/ch%d",
    "rtsp://%s:%d/live/video/record/ch%d",
    "rtsp://%s:%d/live/video_audio",
    "rtsp://%s:%d/live/video",
    "rtsp://%s:%d/live/%s_ulaw",
    "rtsp://%s:%d/live/%s_AMR",
    "rtsp://%s:%d/live/%s",
    "rtsp://%s:%d/live/ulaw",
    "rtsp://%s:%d/live/AMR",
};
static_assert(sizeof kUrlTemplates / sizeof kUrlTemplates[0] ==
                  static_cast<size_t>(StreamUrl::kCount),
              "one template per form");

// Used by OpenRtsp unless a multicast connect brings its own timeout.
constexpr DWORD kOpenTimeoutSec = 10;
constexpr BYTE kAudioAmr = 0xFF;
constexpr BYTE kAudioUlaw = 6;

// Layout requests whose layout the engine shows at once for a caller URL.
constexpr INT kCallerUrlLayouts[] = {1, 11, 18, 23, 26, 28, 31, 32, 34, 35, 38};

// Type 98's engine layout by its video source count.
struct SizeLayout {
  INT nSources;
  INT nCode;
};
// A source count without a row, such as 5, leaves the engine layout as it was.
constexpr SizeLayout kType98Layouts[] = {{4, 1},   {6, 11},  {8, 18},  {9, 18},
                                         {12, 23}, {16, 28}, {36, 34}, {64, 38}};

// Ignores case and compares four characters at most, so a longer codec name with the same start
// matches too.
bool Begins4(const char* name, const char* word) { return strncasecmp(name, word, 4) == 0; }

}  // namespace

// A value outside the enumeration gives an empty text, so callers need no null check.
const char* StreamUrlTemplate(StreamUrl which) {
  const auto i = static_cast<size_t>(which);
  return i < sizeof kUrlTemplates / sizeof kUrlTemplates[0] ? kUrlTemplates[i] : "";
}

// A small bounded printf that knows %s and %d and copies anything else as it stands. Texts and
// numbers are drawn from separate lists, each in order. Too few arguments fail, surplus ones are
// ignored; "/ch%d" with {12} gives "/ch12". On failure the result is an empty text, not a cut one.
bool ExpandTemplate(char* out, size_t capacity, const char* tpl,
                    std::initializer_list<const char*> texts, std::initializer_list<INT> numbers) {
  if (capacity == 0) return false;
  const char* const* text = texts.begin();
  const INT* number = numbers.begin();
  size_t n = 0;
  auto put = [&](const char* s, size_t length) {
    // Keeps one byte for the terminator: with a capacity of 8 and 4 bytes written, 3 more fit and
    // 4 are refused. As n stays below capacity, the subtraction cannot wrap.
    if (length >= capacity - n) return false;
    memcpy(out + n, s, length);
    n += length;
    return true;
  };
  bool ok = true;
  for (const char* p = tpl; ok && *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      ok = text != texts.end() && put(*text, strlen(*text));
      ++text;
      ++p;
    } else if (p[0] == '%' && p[1] == 'd') {
      char digits[16];
      const int length =
          number != numbers.end() ? snprintf(digits, sizeof digits, "%d", *number) : -1;
      ok = length > 0 && put(digits, static_cast<size_t>(length));
      ++number;
      ++p;
    } else {
      ok = put(p, 1);
    }
  }
  out[ok ? n : 0] = '\0';
  return ok;
}

// ---- The split capability --------------------------------------------------------------------

bool CChannelConnect::SplitCapable() const {
  // The tests run from the strongest to the weakest, and the first that decides ends the method.
  // Class 4 is accepted before the type number or a caller URL can rule it out.
  const MediaDataRec* rec = m_pRec;
  const LoginProps& p = *m_pProps;
  const WORD t = DevType();
  if (GetDeviceClass(t) == 4) return true;
  if (IsDevTypeGroup2(t) && p.bSubChannelRequest == 1) return true;
  if (t <= 82 || FieldLength(p.chRtspURL) != 0 || IsDevTypeGroup1(t)) return false;
  const size_t nameLength = FieldLength(rec->chProductName);
  // Above type 91 the product name must contain DVR or NVR. An empty name proves nothing and is
  // let through to the flags.
  if (t > 91 && nameLength != 0 &&
      FindText(rec->chProductName, nameLength, "DVR", false) == nullptr &&
      FindText(rec->chProductName, nameLength, "NVR", false) == nullptr) {
    return false;
  }
  const BYTE flags = rec->bShortNameFlags;
  // Neither bit of 0x0C set is enough. Otherwise a bit of 0x13 must come with a sub-channel
  // request or the capability bit: flags 0x05 pass with bSubChannelRequest at 1, flags 0x04 do
  // not, unless the type is 98.
  if ((flags & 0x0C) == 0) return true;
  if ((flags & 0x13) != 0 && (p.Zulllprops.nDevcmdSubChannelMode != 0 ||
                              (rec->dwCapability & 0x200000u) != 0 || p.bSubChannelRequest == 1)) {
    return true;
  }
  return t == 98;
}

// ---- Opening ---------------------------------------------------------------------------------

bool CChannelConnect::OpenStream() {
  // Settled first because ChooseUrl, EngineLayout and OpenRtsp all read it. CallerUrlFacts can
  // still turn it on for a caller URL.
  m_bSplit = SplitCapable();
  // The channel's engine row is reset by the removal of its previous
  // session; this connect chooses only what Run puts into it.
  m_pRec->nEngineCutMode = 0;
  MediaRecHolder* holder = m_pSession->GetHolder();
  if (!IsRtspSession(holder)) return OpenHttpStream();
  if (!ChooseUrl()) return false;
  if (!holder->m_pRtsp) {
    TracePrintf("??#%d ZUL(LOG%d-0x%x) CH%d: malloc faild, ::GetLastError()=%d. \n", __LINE__,
                m_engine.LogNo(), m_uEngine, static_cast<int>(m_dwChannel),
                static_cast<int>(GetLastError()));
    Fail(kConnectRefused);
    return false;
  }
  // Needs the URL that ChooseUrl has stored, and must run before EngineLayout, which keeps the
  // layout found here for a negative layout request.
  if (m_pRec->bCallerUrl == 1) CallerUrlFacts();
  EngineLayout();
  // Mode 2 joins the group directly and opens no RTSP session, so AfterOpen has no session
  // description to read. Other multicast modes are handed to openRTSP.
  if (m_pRec->bMulticast == 2) return JoinMulticast();
  return OpenRtsp() && AfterOpen();
}

bool CChannelConnect::OpenHttpStream() {
  MediaDataRec* rec = m_pRec;
  // The command-only classes answer 1: they have nothing to open.
  if (m_pSession->OpenVideoCgiStream(m_pSession->GetHolder()) != 1) {
    TracePrintf("#%d CDVRLive.Add(0x%x): CH%d, openRTSP: return step3. \n", __LINE__, m_uEngine,
                static_cast<int>(m_dwChannel));
    // The error code tells the caller which kind of connect was refused: level 1 has its own.
    Fail(rec->nExConnectLevel == 1 ? kConnectEventPushRefused : kConnectOptionRefused);
    return false;
  }
  if (rec->nExConnectLevel == 1) rec->bMediaType = 1;
  return true;
}

// ---- URL choice ------------------------------------------------------------------------------

bool CChannelConnect::TemplateUrl(StreamUrl form, const char* name, INT a, INT b) {
  const char* host = Host();
  // An IPv6 host goes in brackets whatever the template.
  char bracketed[sizeof m_chHost + 2];
  // A colon in the bare host can only come from an IPv6 address, and without brackets it would run
  // into the colon before the port. The buffer has two bytes more than the host field for them.
  if (strchr(host, ':') != nullptr) {
    snprintf(bracketed, sizeof bracketed, "[%s]", host);
    host = bracketed;
  }
  // The port is the first number and the host the first text, as all templates expect. A form
  // without a name or channel numbers leaves the remaining arguments unused.
  return ExpandTemplate(m_pUrl.get(), kConnectTextSize, StreamUrlTemplate(form), {host, name},
                        {static_cast<INT>(m_pRec->dwWebPort), a, b});
}

// Refuses a text that would not fit together with its terminator, and then leaves the URL
// unchanged. The URL must already be terminated.
bool CChannelConnect::AppendText(const char* text) {
  char* url = m_pUrl.get();
  const size_t n = strlen(url);
  const size_t add = strlen(text);
  if (add >= kConnectTextSize - n) return false;
  memcpy(url + n, text, add + 1);
  return true;
}

// The number is expanded in a buffer of its own because ExpandTemplate writes from the start of
// its output and would overwrite the URL.
bool CChannelConnect::AppendSuffix(const char* format, INT value) {
  char suffix[64];
  return ExpandTemplate(suffix, sizeof suffix, format, {}, {value}) && AppendText(suffix);
}

// Stream mode 1 asks for a video and an audio channel, other modes for one channel. With channel 3
// and no audio channel set, the path ends in ch3_ch3. A mode of 0 or below is no channel number
// and becomes channel 1.
bool CChannelConnect::ChannelsUrl(bool record, bool hybrid) {
  MediaDataRec* rec = m_pRec;
  const INT n = m_pProps->Zulllprops.nDevcmdSubChannelMode;
  if (rec->bStreamMode == 1) {
    const INT first = n > 0 ? n : 1;
    INT audio = rec->bAudioChannel;
    if (audio == 0) {
      audio = first;
      // The hybrid form asks for the channel's own audio but keeps the record's.
      if (!hybrid) rec->bAudioChannel = static_cast<BYTE>(first);
    }
    return TemplateUrl(record ? StreamUrl::kChannelsRecord : StreamUrl::kChannels, "", first,
                       audio);
  }
  return TemplateUrl(record ? StreamUrl::kChannelRecord : StreamUrl::kChannel, "", n > 0 ? n : 1);
}

// Writes the URL to m_pUrl and reports a failure itself. The branches overlap, so their order
// decides: a class 4 device, for example, is caught before its profile flag is looked at. Branches
// whose forms have no place for bMobilePath set it to 0 in the login properties.
bool CChannelConnect::ChooseUrl() {
  MediaDataRec* rec = m_pRec;
  LoginProps& p = *m_pProps;
  const WORD t = DevType();
  if (rec->bCallerUrl == 1) {
    char url[sizeof p.chRtspURL + 1];
    FieldText(p.chRtspURL, url);
    snprintf(m_pUrl.get(), kConnectTextSize, "%s", url);
    // Looks for the bracket here, since the colon tested for a bare host also stands after a URL's
    // scheme.
    if (strchr(url, '[') != nullptr) m_nIpv6Scope = m_engine.m_Ipv6IfIndex;
    rec->bAudioType = kAudioUlaw;
    return true;
  }
  if (strchr(Host(), ':') != nullptr) m_nIpv6Scope = m_engine.m_Ipv6IfIndex;
  const bool amr = rec->bAudioType == kAudioAmr;
  bool ok = true;
  if (t == 0xFFFF) {
    ok = TemplateUrl(StreamUrl::kPlainSource);
    p.bMobilePath = 0;
  } else if (GetDeviceClass(t) == 4 && !LayoutQuadType(t)) {
    const StreamUrl forms[] = {StreamUrl::kClass4Video, StreamUrl::kClass4VideoAudio,
                               StreamUrl::kClass4Audio};
    // The stream mode is the index: 0 video, 1 both, 2 audio. A higher mode falls back to video
    // and stays inside the array.
    ok = TemplateUrl(rec->bStreamMode <= 2 ? forms[rec->bStreamMode] : StreamUrl::kClass4Video);
    p.bMobilePath = 0;
  } else if (t == 98) {
    // Path 2 means the record stream, but only where the device supports it; otherwise the same
    // request gets the live form.
    const bool record = rec->bRecordStreamSupport != 0 && p.bMobilePath == 2;
    ok = ChannelsUrl(record, false);
    if (ok && p.bMobilePath == 1) ok = AppendText("/mobile");
  } else if (rec->bProfilePath != 0) {
    const bool both = rec->bStreamMode == 1;
    ok = TemplateUrl(both ? StreamUrl::kProfileVideoAudio : StreamUrl::kProfileVideo);
    // Paths 2 to 6 become profile1 to profile5; 0 and 1 add no suffix.
    if (ok && p.bMobilePath >= 2 && p.bMobilePath <= 6) {
      ok = AppendSuffix("/profile%d", p.bMobilePath - 1);
    }
    if (ok && amr && both) ok = AppendText("/amr");
  } else if (FieldHas(rec->chProductName, "HYBRID") && m_bSplit && p.bSubChannelRequest == 1) {
    p.bMobilePath = 0;
    ok = ChannelsUrl(false, true);
  } else {
    ok = CodecUrl();
  }
  if (!ok) {
    TracePrintf("??#%d ZUL(LOG%d-0x%x) CH%d: the stream URL does not fit. \n", __LINE__,
                m_engine.LogNo(), m_uEngine, static_cast<int>(m_dwChannel));
    Fail(kConnectRefused);
  }
  return ok;
}

// Builds the URL from the codec name and adds at most one kind of suffix: the fixed channel of
// type 54, a resolution word or a channel number, tried in that order.
bool CChannelConnect::CodecUrl() {
  MediaDataRec* rec = m_pRec;
  LoginProps& p = *m_pProps;
  const bool compose = rec->nIsNeedCompose2Field == 1;
  const bool amr = rec->bAudioType == kAudioAmr;
  const char* name = nullptr;
  // The prefix that marks this codec's entry in the comma-separated resolution list.
  const char* key = nullptr;
  switch (rec->bStreamFormat) {
    case 2:
      name = compose ? "h.264" : "h264";
      key = "H=";
      break;
    case 0:
      name = compose ? "m.peg4" : "mpeg4";
      key = "M=";
      break;
    case 1:
      name = "mjpeg";
      key = "J=";
      break;
    default:
      break;  // no template: only a suffix reaches the URL
  }
  bool ok = true;
  // AppendText measures what is already there, so the buffer must hold a terminated text even when
  // no template is written.
  m_pUrl.get()[0] = '\0';
  if (name != nullptr) {
    p.bMobilePath = 0;
    switch (rec->bStreamMode) {
      case 1:
        ok = TemplateUrl(amr ? StreamUrl::kCodecAmr : StreamUrl::kCodecUlaw, name);
        break;
      case 2:
        ok = TemplateUrl(amr ? StreamUrl::kAmr : StreamUrl::kUlaw);
        break;
      default:
        ok = TemplateUrl(StreamUrl::kCodec, name);
        break;
    }
  }
  if (!ok) return false;

  if (DevType() == 54) return AppendText("/ch1");
  char* field = p.chResolution;
  const size_t length = FieldLength(p.chResolution);
  // A list that is not empty settles the suffix even when no item matches: the method returns
  // without trying the channel number. For format 2, "M=CIF,H=D1" skips the first item and adds
  // "/D1".
  if (length != 0) {
    // Split at the commas in place: the host finds its first item there.
    for (size_t pos = 0; pos < length;) {
      size_t end = pos;
      while (end < length && field[end] != ',') ++end;
      if (end < length) field[end] = '\0';
      const size_t itemLength = end - pos;
      const char* item = field + pos;
      // The first item that contains the key ends the search. It gives a suffix only if the key
      // stands at its very start and a word follows.
      if (key != nullptr && itemLength != 0 && FindText(item, itemLength, key, false) != nullptr) {
        if (strncmp(item, key, 2) == 0) {
          char word[sizeof p.chResolution + 1] = {};
          size_t n = 0;
          // Copies from behind the two characters of the key up to the first blank, so trailing
          // text in the item stays out of the URL.
          for (size_t i = 2; i < itemLength && !IsBlank(item[i]); ++i) word[n++] = item[i];
          if (n != 0) {
            rec->bResolutionCode = ResolutionNameToCode(word);
            return AppendText("/") && AppendText(word);
          }
        }
        return true;
      }
      pos = end + 1;
    }
    return true;
  }
  // A reference into the login properties: setting it to 1 below also changes what later steps and
  // the caller see.
  INT& n = p.Zulllprops.nDevcmdSubChannelMode;
  // With 4 image channels, a request for channel 5 becomes "/ch1". A negative layout request also
  // gives "/ch1", but its value is kept for BuildOption.
  if (m_bSplit && (n > 0 || p.bSubChannelRequest == 1)) {
    if (rec->nImageSupportCH < n) {
      TracePrintf(
          "??#%d ZUL step0, pLoginProps->Zulllprops.nDevcmdSubChannelMode=%d, "
          "pMediaDataRec->nImageSupportCH=%d. \n",
          __LINE__, n, rec->nImageSupportCH);
      n = 1;
    }
    return AppendSuffix("/ch%d", n > 0 ? n : 1);
  }
  return true;
}

// Derives from the text of a caller URL what the other connects know from their settings. A
// metadata URL gets format 4 and no layout.
void CChannelConnect::CallerUrlFacts() {
  MediaDataRec* rec = m_pRec;
  const LoginProps& p = *m_pProps;
  const char* url = m_pUrl.get();
  if (strstr(url, "metadata") != nullptr) {
    rec->bStreamFormat = 4;
    return;
  }
  const WORD t = DevType();
  const INT n = p.Zulllprops.nDevcmdSubChannelMode;
  if (p.bSubChannelRequest == 1 || t == 98) {
    if (t == 98) {
      TracePrintf("??#%d ZUL step09, pLoginProps->Zulllprops.nDevcmdSubChannelMode=%d. \n",
                  __LINE__, n);
    }
    // SplitCapable turns down most connects with a caller URL, so the split is switched on here.
    m_bSplit = true;
    for (INT code : kCallerUrlLayouts) {
      // Layout requests are negative: -28 selects engine layout 28. A request missing from the
      // list leaves the 0 set by OpenStream.
      if (n == -code) rec->nEngineCutMode = code;
    }
  }
  // The words are matched with their case. A URL that names neither codec counts as format 1, and
  // AfterOpen may still correct the format.
  rec->bStreamFormat =
      strstr(url, "h264") != nullptr ? 2 : (strstr(url, "mpeg4") != nullptr ? 0 : 1);
}

// Chooses the layout the engine starts with from the number of video sources. Without a match
// nEngineCutMode keeps its earlier value.
void CChannelConnect::EngineLayout() {
  MediaDataRec* rec = m_pRec;
  const WORD t = DevType();
  const bool callerUrl = rec->bCallerUrl == 1;
  const INT n = m_pProps->Zulllprops.nDevcmdSubChannelMode;
  if (!IsDevTypeGroup3(t) && !callerUrl) {
    const INT s = rec->nImageSupportCH;
    const bool split = m_bSplit && t >= 61;
    // Type 98 can also enter here when it is split; its table gives the same codes for 4, 8, 9 and
    // 16 sources, so the order of the branches does not change the result.
    if (s == 4 && split) {
      rec->bVideoTimeStamp = 1;
      rec->nEngineCutMode = 1;
    } else if ((s == 8 || s == 9) && split) {
      rec->bVideoTimeStamp = 1;
      rec->nEngineCutMode = 18;
    } else if (t == 98) {
      rec->bVideoTimeStamp = 1;
      for (const SizeLayout& row : kType98Layouts) {
        if (row.nSources == s) rec->nEngineCutMode = row.nCode;
      }
    } else if (s == 16 && split) {
      rec->bVideoTimeStamp = 1;
      rec->nEngineCutMode = 28;
    }
  } else {
    rec->bVideoTimeStamp = 1;
    // For a caller URL, 0 or a channel number means a single picture. A negative request keeps the
    // layout that CallerUrlFacts has set.
    if (IsDevTypeGroup3(t) || n >= 0) rec->nEngineCutMode = 0;
    TracePrintf("???#%d ZUL step010, pLoginProps->Zulllprops.nDevcmdSubChannelMode=%d. \n",
                __LINE__, n);
  }
  TracePrintf("?#%d CDVRLive.Add(LOG%d-0x%x): m_nDevcmdCutMode=%d. \n", __LINE__, m_engine.LogNo(),
              m_uEngine, rec->nEngineCutMode);
}

// The port is checked before the cast to 16 bits: 70000 would otherwise turn into 4464 and join on
// the wrong port.
bool CChannelConnect::JoinMulticast() {
  MediaDataRec* rec = m_pRec;
  const LoginProps& p = *m_pProps;
  char group[sizeof p.chMulticastGroup + 1];
  FieldText(p.chMulticastGroup, group);
  // A port that does not fit 16 bits is no port: nothing is opened.
  if (p.dwMulticastPort > 0xFFFF ||
      SocketAPI::connectUDP(&rec->hVideoSocket, group, static_cast<WORD>(p.dwMulticastPort)) != 1) {
    Fail(kConnectUnreachable);
    return false;
  }
  rec->nDevcmdCutMode = 0;
  return true;
}

// ---- RTSP open -------------------------------------------------------------------------------

bool CChannelConnect::BuildOption() {
  // Translates the layout request into the option text sent with the RTSP setup, and stores the
  // resulting layout in the record and the adjusted request in the login properties.
  MediaDataRec* rec = m_pRec;
  LoginProps& p = *m_pProps;
  INT& n = p.Zulllprops.nDevcmdSubChannelMode;
  // Only when nothing was requested does the initial screen size count, and only if it lies
  // between 1 and the number of image channels.
  if (DevType() == 98 && n == 0 && rec->nInitScreenMode >= 1 &&
      rec->nInitScreenMode <= rec->nImageSupportCH) {
    n = LayoutRequestForSize(rec->nInitScreenMode);
  }
  const LayoutConnectIn in{n, rec->nImageSupportCH, DevType(), rec->bShortNameFlags,
                           rec->bCallerUrl == 1};
  LayoutConnectOut out{};
  if (!BuildConnectLayout(in, rec->nSingleChannel, &out, m_pOption.get(), kConnectTextSize)) {
    Fail(kConnectRefused);
    return false;
  }
  rec->nDevcmdCutMode = out.nDevcmdCutMode;
  rec->nSingleChannel = out.nSingleChannel;
  n = out.nSubChannelMode;
  // Must follow the assignments above, because the rotation flags are derived from the new layout
  // code.
  if (p.nSequenceMode == 1) {
    LayoutRotationFlags(rec->nDevcmdCutMode, &rec->bSingleRotate, &rec->bGroupRotate);
  }
  return true;
}

// Needs an open RTSP session; any answer but 1 counts as refused.
bool CChannelConnect::SetOption(const char* text) {
  return m_pSession->GetHolder()->m_pRtsp->setparamRTSP(text) == 1;
}

// A device without rate control is sent nothing, and that counts as success so that the connect
// goes on.
bool CChannelConnect::FrameRateOption() {
  if (m_pRec->bSupportRateControlChange != 1) return true;
  return SetOption(m_pProps->bFrameRateCtrl == 1 ? "OPTION:SET_PARAMETER&FrameRateCtrl=ON"
                                                 : "OPTION:SET_PARAMETER&FrameRateCtrl=OFF");
}

// Opens with the layout option for a split connect and without one otherwise. A failed open turns
// the response status into the error code that the caller gets.
bool CChannelConnect::OpenRtsp() {
  MediaDataRec* rec = m_pRec;
  const LoginProps& p = *m_pProps;
  const int channel = static_cast<int>(m_dwChannel);
  const char* url = m_pUrl.get();
  // The caller's timeout applies to multicast connects only, and a value of 0 there also means the
  // default of 10 seconds.
  const INT timeout =
      rec->bMulticast != 0 && p.bMulticastTimeout != 0 ? p.bMulticastTimeout : kOpenTimeoutSec;
  // One byte more than each field, so that a field filled to its last byte still ends in a
  // terminator.
  char user[sizeof rec->chUsername + 1];
  char pass[sizeof rec->chPassword + 1];
  char properties[sizeof p.chPropertiesOption + 1];
  FieldText(rec->chUsername, user);
  FieldText(rec->chPassword, pass);
  FieldText(p.chPropertiesOption, properties);
  CRtsp* rtsp = m_pSession->GetHolder()->m_pRtsp.get();
  INT status = 0;
  // Both paths below open through this one call. It wipes the local password afterwards, so it can
  // serve only once in each OpenRtsp; a second call would send an empty password.
  auto open = [&](const char* setupText) {
    const INT result = rtsp->openRTSP(
        channel, user, pass, url, static_cast<INT>(rec->dwWebPort), rec->bIsTunnelOverHTTP,
        rec->bTransStrmType, setupText, rec->nIsNATConn, status, &rec->proxy, rec->bMulticast,
        timeout, p.bRtspOption, m_nIpv6Scope, p.bRtspSwitch == 1 ? 1u : 0u, properties);
    memset(pass, 0, sizeof pass);
    return result;
  };

  if (m_bSplit) {
    if (!BuildOption()) return false;
    TracePrintf(
        "#%d CDVRLive.Add(0x%x): CH%d, pMediaDataRec->nDevcmdCutMode = %d, openRTSP=%s, "
        "Param=%s, dwWebPort=%d, bIsTunnelOverHTTP=%d, bTransStrmType=%d, proxy=%d. \n",
        __LINE__, m_uEngine, channel, rec->nDevcmdCutMode, UrlForTrace(url), m_pOption.get(),
        static_cast<int>(rec->dwWebPort), rec->bIsTunnelOverHTTP, rec->bTransStrmType,
        rec->proxy.bEnable);
    const char* setupText = m_pOption.get();
    // A playback URL is opened without the layout text, although BuildOption has already stored
    // the layout in the record.
    if (strstr(url, "playback") != nullptr) {
      rec->bPlayback = 1;
      setupText = nullptr;
    } else {
      TracePrintf("#%d CDVRLive.Add: live path.\n", __LINE__);
    }
    if (open(setupText) != 1) {
      TracePrintf("#%d CDVRLive.Add(0x%x): CH%d, openRTSP failed, iResponseCode=%d. \n", __LINE__,
                  m_uEngine, channel, status);
      Fail(HttpStatusToError(status));
      return false;
    }
    if (!FrameRateOption()) {
      Fail(kConnectOptionRefused);
      return false;
    }
    return true;
  }

  TracePrintf(
      "#%d CDVRLive.Add(0x%x): CH%d, openRTSP=%s, dwWebPort=%d, bIsTunnelOverHTTP=%d, "
      "bTransStrmType=%d, proxy=%d, m_Ipv6IfIndex=%d. \n",
      __LINE__, m_uEngine, channel, UrlForTrace(url), static_cast<int>(rec->dwWebPort),
      rec->bIsTunnelOverHTTP, rec->bTransStrmType, rec->proxy.bEnable, m_engine.m_Ipv6IfIndex);
  // A connect without a split shows one picture, so it needs a channel number; 1 is used where
  // none was set.
  if (rec->nDevcmdCutMode == 0 && rec->nSingleChannel == 0) rec->nSingleChannel = 1;
  const INT result = open(nullptr);
  TracePrintf("#%d CDVRLive.Add(0x%x): CH%d, openRTSP: iRet=%d. \n", __LINE__, m_uEngine, channel,
              result);
  if (result != 1) {
    const INT code = HttpStatusToError(status);
    TracePrintf(
        "#%d CDVRLive.Add(0x%x): CH%d, openRTSP: iResponseCode=%d, "
        "pLoginProps->bReturnError=%d. \n",
        __LINE__, m_uEngine, channel, status, code);
    Fail(code);
    return false;
  }
  return true;
}

// Replaces assumptions made before the open with what the session description says, and sends the
// options that need an open session.
bool CChannelConnect::AfterOpen() {
  MediaDataRec* rec = m_pRec;
  const CRtsp* rtsp = m_pSession->GetHolder()->m_pRtsp.get();
  const int channel = static_cast<int>(m_dwChannel);
  const WORD t = DevType();
  const char* video = rtsp->m_chVideoCodec;
  // H265 overrides the format for any device. The other codecs are taken over only for plain RTP;
  // elsewhere the format chosen earlier stays.
  if (Begins4(video, "H265")) {
    rec->bStreamFormat = 5;
  } else if (rec->bPlainRtp == 1) {
    rec->bStreamFormat = Begins4(video, "H264") ? 2 : (Begins4(video, "JPEG") ? 1 : 0);
  }

  if (rec->bStreamMode == 1 && t != 98 && rec->bAudioChannel == 0) rec->bAudioChannel = 1;
  // Type 98 is left out here, as ChannelsUrl already puts its audio channel into the URL when both
  // streams are asked for.
  if (rec->bPlainRtp == 0 && rec->bAudioChannel != 0 && t != 98) {
    char text[64];
    snprintf(text, sizeof text, "OPTION:SET_PARAMETER&audio_ch=%d", rec->bAudioChannel);
    if (!SetOption(text)) {
      TracePrintf("#%d CDVRLive.Add(0x%x): CH%d, openRTSP: return step1. \n", __LINE__, m_uEngine,
                  channel);
      Fail(kConnectOptionRefused);
      return false;
    }
  }

  // A negative track index means the track is absent. The mode is replaced only now, because the
  // audio channel default above depends on the requested mode. With neither track the requested
  // mode stays.
  const bool hasVideo = rtsp->m_nVideoTrack >= 0;
  const bool hasAudio = rtsp->m_nAudioTrack >= 0;
  if (hasVideo && hasAudio) {
    rec->bStreamMode = 1;
  } else if (hasVideo) {
    rec->bStreamMode = 0;
  } else if (hasAudio) {
    rec->bStreamMode = 2;
  }
  if (!FrameRateOption()) {
    TracePrintf("#%d CDVRLive.Add(0x%x): CH%d, openRTSP: return step2. \n", __LINE__, m_uEngine,
                channel);
    Fail(kConnectOptionRefused);
    return false;
  }
  // The AMR decoder state belongs to the audio compose thread, which makes it.
  if ((rec->bStreamMode == 1 || rec->bStreamMode == 2) &&
      strncasecmp(rtsp->m_chAudioCodec, "AMR", 3) == 0) {
    rec->bAudioType = kAudioAmr;
  }
  return true;
}

// ---- Two-way audio ---------------------------------------------------------------------------

bool CChannelConnect::Talk() {
  MediaDataRec* rec = m_pRec;
  // Talk is optional: if the device refuses the transmit channel, the flag is cleared and the
  // connect still succeeds. Failing to get the lock or the capture object ends the connect.
  if (rec->bTalkOn == 0) return true;
  if (m_pSession->OpenAudioTransmit(m_pSession->GetHolder()) != 1) {
    rec->bTalkOn = 0;
    return true;
  }
  // The receive thread and ZUL_ExtraControl use the capture object under the
  // list lock: it is looked at and made only under it.
  const bool locked = m_engine.WaitListLock(m_engine.Timings().dwListLockMs) == DvrWait::kTaken;
  // A lock that was not obtained in time counts as a failure, since the capture object may not
  // even be looked at.
  bool made = locked;
  if (locked) {
    // The engine has one capture object for its channels; a later connect finds it and does not
    // start it again.
    if (m_engine.m_pWaveInCapture == nullptr) {
      m_engine.m_pWaveInCapture = new (std::nothrow) CWaveInCapture();
      made = m_engine.m_pWaveInCapture != nullptr;
      // A failed start is only traced: the object stays in place and the connect goes on.
      if (made && !m_engine.m_pWaveInCapture->Start()) {
        TracePrintf("??#%d ZUL CH%d: CDVRLive.Add, capture start failed. \n", __LINE__,
                    static_cast<int>(m_dwChannel));
      }
    }
    m_engine.ReleaseListLock();
  }
  if (!made) {
    TracePrintf("#%d CDVRLive.Add(0x%x): CH%d, openRTSP: return step4. \n", __LINE__, m_uEngine,
                static_cast<int>(m_dwChannel));
    Fail(kConnectRefused);
    return false;
  }
  return true;
}

// ---- Write-back ------------------------------------------------------------------------------

void CChannelConnect::WriteBack() {
  // Copies the facts of the finished connect from the channel's record to the caller's login
  // properties. Most fields go straight across; the exceptions are noted where they stand.
  const MediaDataRec* rec = m_pRec;
  LoginProps& p = *m_pProps;
  p.wWebServer = static_cast<SHORT>(rec->wWebServer);
  p.wWebPort = static_cast<WORD>(rec->dwWebPort);
  p.bTransStrmType = rec->bTransStrmType;
  p.bResolutionCode = rec->bResolutionCode;
  p.bQualityCode = rec->bQualityCode;
  p.bStreamMode = rec->bStreamMode;
  p.bStreamFormat = rec->bStreamFormat;
  p.bColorFormat = rec->bColorFormat;
  p.bUserLevel = rec->bUserLevel;
  p.wVideoWidth = rec->wVideoWidth;
  p.wVideoHeight = rec->wVideoHeight;
  p.bVideoSystem = rec->bVideoSystem;
  // The copies below take their length from the destination, so a narrower source would be read
  // past its end; a changed width stops the build here.
  static_assert(sizeof p.chProductID == sizeof rec->chProductID &&
                    sizeof p.chProductName == sizeof rec->chProductName &&
                    sizeof p.chProductIDMinor == sizeof rec->chProductIDMinor &&
                    sizeof p.chFirmwareVersion == sizeof rec->chFirmwareVersion &&
                    sizeof p.chDeviceTitle == sizeof rec->chDeviceTitle &&
                    sizeof p.chCapability == sizeof rec->chCapability &&
                    sizeof p.chPropertiesOption == sizeof rec->chPropertiesOption &&
                    sizeof p.chOEMName == sizeof rec->chOEMName,
                "the texts have the same widths on both sides");
  memcpy(p.chProductID, rec->chProductID, sizeof p.chProductID);
  memcpy(p.chProductName, rec->chProductName, sizeof p.chProductName);
  memcpy(p.chProductIDMinor, rec->chProductIDMinor, sizeof p.chProductIDMinor);
  memcpy(p.chFirmwareVersion, rec->chFirmwareVersion, sizeof p.chFirmwareVersion);
  memcpy(p.chDeviceTitle, rec->chDeviceTitle, sizeof p.chDeviceTitle);
  memcpy(p.chCapability, rec->chCapability, sizeof p.chCapability);
  memcpy(p.chPropertiesOption, rec->chPropertiesOption, sizeof p.chPropertiesOption);
  memcpy(p.chOEMName, rec->chOEMName, sizeof p.chOEMName);
  p.bAudioChannel = rec->bAudioChannel;
  p.bShortNameFlags = rec->bShortNameFlags;
  p.dwTalkOn = rec->bTalkOn;
  // The record stores the opposite sense: a set disable flag is reported as 0.
  p.dwTalkUnmuted = rec->bIsDisAudioOutFlag == 0 ? 1 : 0;
  p.nImageSupportCH = rec->nImageSupportCH;
  p.nAudioSupportCH = rec->nAudioSupportCH;
  p.nAudioLocalSupportCH = rec->nAudioLocalSupportCH;
  p.bDownloadMethod = rec->bDownloadMethod;
  p.nExConnectLevel = rec->nExConnectLevel;
  p.dwDecodeFlag = rec->bDecodeFlag;
  p.nDisplayCovert = rec->nDisplayCovert;
  p.nComposeFrame = rec->nIsNeedCompose2Field;
  p.bRecordStreamSupport = rec->bRecordStreamSupport;
  p.bVlossImageSupport = rec->bVlossImageSupport;
  p.bSupportRateControlChange = rec->bSupportRateControlChange;
  // Level 2 switches off both streams in the record itself, through m_pRec because rec is
  // read-only.
  if (rec->nExConnectLevel == 2) {
    m_pRec->bVideoOff = 1;
    m_pRec->bAudioOff = 1;
  }
  MediaRecHolder* holder = m_pSession->GetHolder();
  switch (GetDeviceClass(rec->wWebServer)) {
    case 1: {
      // The cast relies on class 1 sessions having this holder type. Without a family record the
      // caller's option stays as it was.
      const auto* family = static_cast<MediaRecHolderCat1*>(holder)->m_pFamilyRec.get();
      if (family != nullptr) p.bFamilyOption = family->bOption;
      break;
    }
    case 2:
      p.dwFamilyValue = 0;
      break;
    default:
      break;
  }
}
