// CDVRLive::Add, first half: the checks, the login, the session object of the
// device's class and the device's facts.
#include <cstdio>
#include <cstring>
#include <new>

#include "device/config_parse.h"
#include "device/ctrl_file.h"
#include "device/dev_types.h"
#include "device/media_config.h"
#include "device/media_names.h"
#include "device/zul413_live_reader.h"
#include "device/zul436_live_reader.h"
#include "live/channel_connect.h"
#include "live/dvr_live.h"
#include "platform/kernel.h"
#include "siblings/rtsp_url.h"
#include "support/trace.h"

namespace {

// The width holds for both video systems and only the height differs: code 2 is 352x240 when the
// video system is 0 and 352x288 for another value. Most sizes repeat one height in both columns.
struct PictureSize {
  WORD wWidth;
  WORD wHeightNtsc;
  WORD wHeightPal;
};

// By resolution code 0..26.
constexpr PictureSize kPictureSizes[] = {
    {320, 240, 240},    {640, 480, 480},    {352, 240, 288},    {704, 480, 576},
    {176, 120, 144},    {1280, 720, 720},   {1280, 960, 960},   {1280, 1024, 1024},
    {1280, 800, 800},   {640, 400, 400},    {320, 200, 200},    {720, 480, 480},
    {1920, 1080, 1080}, {1600, 1200, 1200}, {160, 120, 120},    {2048, 1536, 1536},
    {2592, 1944, 1944}, {960, 540, 540},    {2592, 1520, 1520}, {2560, 1920, 1920},
    {640, 360, 360},    {800, 600, 600},    {1024, 768, 768},   {3032, 2008, 2008},
    {3264, 2448, 2448}, {3840, 2160, 2160}, {2304, 1296, 1296},
};

// Remote-control device codes of the key table.
constexpr BYTE kCodeDvr = 0x1B;
constexpr BYTE kCodeIpCamera = 0x1A;
// Also the code an attached entry gets when its configured unit is no PTZ unit with a known
// protocol; see DeviceConfig().
constexpr BYTE kCodeCamera = 0x00;
// PTZ units by the protocol number of the configuration parser.
constexpr BYTE kPtzCodes[] = {0x12, 0x0B, 0x1C, 0x1D, 0x1F, 0x20};
constexpr DWORD kDefaultUnitRate = 2400;

// Takes the line, log number, engine, channel and last error, in that order. Refusals that are no
// allocation failure, such as a channel outside the range, print it too.
constexpr char kMallocTrace[] = "??#%d ZUL(LOG%d-0x%x) CH%d: malloc faild, ::GetLastError()=%d. \n";

bool IsOneOf(WORD value, std::initializer_list<WORD> set) {
  for (WORD v : set) {
    if (v == value) return true;
  }
  return false;
}

// Device types whose "H.264" needs no two-field composition.
bool KeepsFields(WORD t) { return IsOneOf(t, {34, 38, 41, 42, 43, 44}); }

// Names of the Machine.cgi format list and what a match does.
struct FormatName {
  const char* name;
  // 2 is H.264, 0 is MPEG-4 and 1 is JPEG, the same numbers as bStreamFormat. The record's 0xFF,
  // no codec chosen yet, does not occur in these tables.
  BYTE bCodec;
  // ComposeFor() turns the rule and the device type into a yes or no. A match can only set the
  // two-field flag; kNever leaves it as it was and does not clear it.
  enum Compose { kNever, kUnlessKeepsFields, kAlways, kType35 } compose;
};

// Items of Video.Format, each compared on the length of its name.
constexpr FormatName kFormatItems[] = {
    {"H.264", 2, FormatName::kUnlessKeepsFields},
    {"H264", 2, FormatName::kNever},
    {"M.PEG4", 0, FormatName::kAlways},
    {"MPEG4", 0, FormatName::kType35},
    {"MJPEG", 1, FormatName::kNever},
};
// Video.Format.Default: the codec it names when none was chosen.
constexpr FormatName kFormatDefaults[] = {
    {"H.264", 2, FormatName::kUnlessKeepsFields},
    {"H264", 2, FormatName::kNever},
    {"M.PEG4", 0, FormatName::kAlways},
    {"MPEG4", 0, FormatName::kNever},
    {"MJPEG", 1, FormatName::kNever},
};

// Under kUnlessKeepsFields type 35 composes and type 34 does not, because 34 is in the
// KeepsFields() set. kNever has no case of its own and ends in the default.
bool ComposeFor(FormatName::Compose rule, WORD t) {
  switch (rule) {
    case FormatName::kUnlessKeepsFields:
      return !KeepsFields(t);
    case FormatName::kAlways:
      return true;
    case FormatName::kType35:
      return t == 35;
    default:
      return false;
  }
}

// Does the Machine.cgi format list name a codec the session can ask for?
bool ListSupports(const MachineCapsRec& caps, BYTE codec) {
  // MJPG and JPEG count here although kFormatItems knows only MJPEG. This loses nothing, since the
  // JPEG rule there is kNever and a missed match would set no flag.
  switch (codec) {
    case 2:
      return FieldHas(caps.chVideoFormat, "H.264") || FieldHas(caps.chVideoFormat, "H264");
    case 0:
      return FieldHas(caps.chVideoFormat, "M.PEG4") || FieldHas(caps.chVideoFormat, "MPEG4");
    case 1:
      return FieldHas(caps.chVideoFormat, "MJPEG") || FieldHas(caps.chVideoFormat, "MJPG") ||
             FieldHas(caps.chVideoFormat, "JPEG");
    default:
      return false;
  }
}

// The id is cut to its low byte, so 300 would be stored as 44. Fields not named here stay zero.
DeviceEntryRec Entry(BYTE code, INT id, DWORD rate) {
  DeviceEntryRec e{};
  e.bDeviceCode = code;
  e.bID = static_cast<BYTE>(id);
  e.dwRate = rate;
  return e;
}

// The profile for a codec kind and resolution: the first with that code, else
// the one nearest in pixels (the first of equal distances); -1 for none.
INT NearestProfile(const CapabilityRec& caps, BYTE kind, BYTE code, DWORD pixels) {
  // The count comes out of a parsed device reply, so it is held to the size of the profile array
  // before it drives a loop.
  const INT count = caps.bProfileCount < kCapabilityProfiles
                        ? caps.bProfileCount
                        : static_cast<INT>(kCapabilityProfiles);
  // A profile with the wished codec and resolution code wins at once, even if its own width and
  // height differ from the pixel count passed in.
  for (INT k = 0; k < count; ++k) {
    if (caps.profile[k].bFormat == kind && caps.profile[k].bResolution == code) return k;
  }
  INT best = -1;
  unsigned long long bestDistance = 0;
  for (INT k = 0; k < count; ++k) {
    const VideoProfileEntry& p = caps.profile[k];
    if (p.bFormat != kind) continue;
    // Widened before the multiplication, because two WORD values are promoted to int and 65535 x
    // 65535 would overflow it.
    const unsigned long long area = static_cast<unsigned long long>(p.wWidth) * p.wHeight;
    // The values are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap round to a huge distance.
    const unsigned long long d = area > pixels ? area - pixels : pixels - area;
    // The strict comparison keeps the earlier of two equal distances. For a wish of 307200 pixels,
    // 320x240 is 230400 away and 704x480 is 30720 away, so the second is taken. With a wish of 0
    // pixels the smallest picture wins.
    if (best < 0 || d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  // Pass 2 finds a profile whenever one of the codec exists, so a third pass
  // (the first of the codec) would never be reached.
  return best;
}

}  // namespace

bool ResolutionPictureSize(BYTE code, BYTE videoSystem, WORD* width, WORD* height) {
  // The outputs stay untouched for an unknown code. DeviceConfig() ignores the result and so keeps
  // the width and height the record had before.
  if (code >= sizeof kPictureSizes / sizeof kPictureSizes[0]) return false;
  const PictureSize& s = kPictureSizes[code];
  *width = s.wWidth;
  *height = videoSystem == 0 ? s.wHeightNtsc : s.wHeightPal;
  return true;
}

// Returns 1 on success and 0 on refusal, with the reason in props->bReturnError. When one of the
// two required pointers is null, no reason is written. The callbacks may be null.
INT CDVRLive::Add(DWORD* pChannel, LoginProps* props, const CallbackBlock* callbacks) {
  if (pChannel == nullptr || props == nullptr) return 0;
  CChannelConnect connect(*this, *pChannel, props, callbacks);
  return connect.Run();
}

// Keeps the pointers and does not copy the blocks, so props and callbacks must stay valid until
// Run() returns. m_uEngine is the engine's address cut to unsigned, for printing in the trace.
CChannelConnect::CChannelConnect(CDVRLive& engine, DWORD channel, LoginProps* props,
                                 const CallbackBlock* callbacks)
    : m_engine(engine),
      m_dwChannel(channel),
      m_pProps(props),
      m_pCallbacks(callbacks),
      m_uEngine(static_cast<unsigned>(reinterpret_cast<uintptr_t>(&engine))) {}

// The parked session is not released here. After a success it stays in the engine's slot for the
// channel; after a failure Fail() has already deleted it and emptied the slot.
CChannelConnect::~CChannelConnect() = default;

INT CChannelConnect::Run() {
  // On entry bReturnError carries the log number. It must be read before the first step, because
  // Fail() overwrites the same field with an error code.
  m_engine.m_nLogNo = m_pProps->bReturnError;
  // The order is binding. Login() settles the device type that the next steps branch on, and
  // MakeSession() creates the object that PrepareClass() and ClassFacts() fill. Each of these
  // seven steps has called Fail() itself before it returns false, so nothing is left to clean up
  // here.
  if (!Prepare() || !CopyRecord() || !Login() || !ChooseTransport() || !MakeSession() ||
      !PrepareClass() || !ClassFacts()) {
    return 0;
  }
  CommonFacts();
  if (!OpenStream() || !Talk()) return 0;
  WriteBack();
  return 1;
}

// Common exit of the failing steps: it stores the code for the host and undoes the parking. After
// a call that removed a parked session, m_pSession and m_pRec are null and must not be used.
INT CChannelConnect::Fail(INT code) {
  m_pProps->bReturnError = code;
  // True only once this very call has parked a session. That keeps Fail() from deleting a session
  // that already held the slot, and from indexing the slots with a channel Prepare() has just
  // rejected.
  if (m_bParked) {
    delete m_engine.m_pParkedSession[m_dwChannel - 1];
    m_engine.m_pParkedSession[m_dwChannel - 1] = nullptr;
    m_bParked = false;
    m_pSession = nullptr;
    m_pRec = nullptr;
  }
  TracePrintf("#%d CDVRLive.Add(0x%x): CH%d, openRTSP: return step5. \n", __LINE__, m_uEngine,
              static_cast<int>(m_dwChannel));
  return 0;
}

// The text lives in m_chHost, so the next call overwrites it.
const char* CChannelConnect::Host() {
  FieldText(m_pRec->chHost, m_chHost);
  return m_chHost;
}

const char* CChannelConnect::UrlForTrace(const char* url) {
  // User name and password are taken out of the URL before it can reach a trace line. The result
  // is copied into a member because the string ends with this method; a URL longer than the buffer
  // is cut.
  const std::string stripped = rtsp::StripUserInfo(url);
  snprintf(m_chTrace, sizeof m_chTrace, "%s", stripped.c_str());
  return m_chTrace;
}

// ---- Preparation and checks ------------------------------------------------------------------

bool CChannelConnect::Prepare() {
  const int channel = static_cast<int>(m_dwChannel);
  m_pUrl.reset(static_cast<char*>(calloc(kConnectTextSize, 1)));
  m_pOption.reset(static_cast<char*>(calloc(kConnectTextSize, 1)));
  // Channels index the parking slots: 1..32 only.
  if (!m_pUrl || !m_pOption || m_dwChannel < 1 || m_dwChannel > kDvrChannelCount) {
    TracePrintf(kMallocTrace, __LINE__, m_engine.LogNo(), m_uEngine, channel,
                static_cast<int>(GetLastError()));
    Fail(kConnectRefused);
    return false;
  }
  // An occupied slot refuses the new session and leaves the old one alone, since m_bParked is
  // still false when Fail() runs.
  if (m_engine.m_pParkedSession[m_dwChannel - 1] != nullptr) {
    TracePrintf("??#%d ZUL(LOG%d-0x%x) CH%d: CDVRLive::Add, Get error. \n", __LINE__,
                m_engine.LogNo(), m_uEngine, channel);
    Fail(kConnectRefused);
    return false;
  }
  // The login runs on a temporary session, because the class of the final session object depends
  // on the device type, which may be known only after the login.
  if (m_temp.Init() != 1 || m_temp.GetHolder() == nullptr || !m_temp.GetHolder()->m_pMediaDataRec) {
    TracePrintf(kMallocTrace, __LINE__, m_engine.LogNo(), m_uEngine, channel,
                static_cast<int>(GetLastError()));
    Fail(kConnectRefused);
    return false;
  }
  // Points into the temporary session for now; MakeSession() moves it to the record of the final
  // one.
  m_pRec = m_temp.GetHolder()->m_pMediaDataRec.get();
  return true;
}

// ---- Copy into the login session -------------------------------------------------------------

bool CChannelConnect::CopyRecord() {
  MediaDataRec* rec = m_pRec;
  const LoginProps& p = *m_pProps;
  rec->dwChannel = m_dwChannel;
  // An interface index of -1 is stored as 0xFFFFFFFF. A host recognised as IPv6 does not get
  // further with it, as the check below refuses the call.
  rec->dwIpv6ScopeId = static_cast<DWORD>(m_engine.m_Ipv6IfIndex);
  // The copies below use the size of the destination, so a narrower source field would be read
  // past its end.
  static_assert(sizeof rec->chUsername == sizeof p.chUsername, "same field widths");
  static_assert(sizeof rec->chPassword == sizeof p.chPassword, "same field widths");
  static_assert(sizeof rec->chHost == sizeof p.chHost, "same field widths");
  memcpy(rec->chUsername, p.chUsername, sizeof rec->chUsername);
  memcpy(rec->chPassword, p.chPassword, sizeof rec->chPassword);
  memcpy(rec->chHost, p.chHost, sizeof rec->chHost);

  const size_t hostLength = FieldLength(rec->chHost);
  // The marker is looked for in the whole field, and text in front of it is dropped with it.
  // "NAT:abc" has length 7, from is 4 and rest is 3, which leaves "abc". A NAT host skips the IPv6
  // check.
  if (const char* nat = FindText(rec->chHost, hostLength, "NAT:", false)) {
    const size_t from = static_cast<size_t>(nat - rec->chHost) + 4;
    const size_t rest = hostLength - from;
    // Source and target overlap, which memcpy does not allow. The memset after it clears the old
    // tail, so no characters of the longer text remain behind the new one.
    memmove(rec->chHost, rec->chHost + from, rest);
    memset(rec->chHost + rest, 0, sizeof rec->chHost - rest);
    rec->nIsNATConn = 1;
  } else {
    bool ipv6;
    const size_t urlLength = FieldLength(p.chRtspURL);
    if (urlLength == 0) {
      // Without a caller URL a colon anywhere in the host marks it as IPv6, so a port must come in
      // its own field and not be appended to the host.
      ipv6 = memchr(rec->chHost, ':', hostLength) != nullptr;
    } else {
      // With a caller URL the URL decides and not the host field: both an opening bracket after
      // the scheme and a closing bracket followed by a colon are needed.
      ipv6 = FindText(p.chRtspURL, urlLength, "rtsp://[", false) != nullptr &&
             FindText(p.chRtspURL, urlLength, "]:", false) != nullptr;
    }
    // IPv6 needs an interface index. Status 5 is the Windows code for access denied and is
    // reported apart from the other causes.
    if (ipv6 && m_engine.m_Ipv6IfIndex == -1) {
      Fail(m_engine.m_lIpv6RegStatus == 5 ? kConnectIpv6AccessDenied : kConnectRefused);
      return false;
    }
  }

  rec->dwWebPort = p.wWebPort;
  rec->bTransStrmType = p.bTransStrmType;
  rec->bResolutionCode = p.bResolutionCode;
  rec->bQualityCode = p.bQualityCode;
  rec->bColorFormat = p.bColorFormat;
  rec->bStreamFormat = p.bStreamFormat;
  rec->dwFrameRate = p.dwFrameRate;
  rec->bStreamMode = p.bStreamMode;
  rec->nExConnectLevel = p.nExConnectLevel;
  rec->bPlainRtp = p.bPlainRtp;
  rec->bMulticast = p.bMulticast;
  // The block is copied by value. Without callbacks the record keeps what it already had.
  if (m_pCallbacks != nullptr) rec->callbacks = *m_pCallbacks;
  rec->bTalkOn = static_cast<BYTE>(p.dwTalkOn);
  // The meaning is turned round: the host says whether talk is unmuted, the record says whether
  // audio output is disabled. Only the low byte of the host's value counts.
  rec->bIsDisAudioOutFlag = static_cast<BYTE>(p.dwTalkUnmuted) == 0 ? 1 : 0;
  rec->bDecodeFlag = static_cast<BYTE>(p.dwDecodeFlag);
  rec->bReqFrameRate = p.bReqFrameRate;
  // Stands until Login() settles the type. StreamingFacts() has a branch for a type that is still
  // unknown.
  rec->wWebServer = kDevTypeUnknown;
  // Multicast overrides the stream transport copied above. With bTransStrmType at 1,
  // ChooseTransport() cannot pick the HTTP tunnel. A receive size of zero or less selects the
  // default.
  if (rec->bMulticast != 0) {
    rec->bTransStrmType = 1;
    rec->dwMulticastRecvSize = p.nMulticastRecvSize > 0 ? static_cast<DWORD>(p.nMulticastRecvSize)
                                                        : kDefaultMulticastRecvSize;
  }
  if (p.proxy.bEnable != 0) rec->proxy = p.proxy;
  return true;
}

// ---- Login -----------------------------------------------------------------------------------

bool CChannelConnect::Login() {
  MediaDataRec* rec = m_pRec;
  LoginProps& p = *m_pProps;
  // Three cases skip the login request: type 3, type -1 and a caller's own stream URL. The type
  // then comes from the host instead of a login reply.
  if (p.wWebServer == 3) {
    rec->wWebServer = 3;
  } else if (p.wWebServer == -1) {
    // The same bits as the host's -1, seen as a WORD. Together with user level 3 it makes
    // StreamingFacts() send no requests and publish a fixed DVR entry.
    rec->wWebServer = 0xFFFF;
    rec->bTransportProtocol = 1;
    rec->bUserLevel = 3;
  } else if (FieldLength(p.chRtspURL) != 0) {
    // ClassFacts() reads this flag and asks a device of the default class for nothing. The channel
    // count therefore has to come from the host.
    rec->bCallerUrl = 1;
    rec->nImageSupportCH = p.nImageSupportCH;
    rec->wWebServer = static_cast<WORD>(p.wWebServer);
  } else {
    // Only 1 is a login. The host gets kConnectRefused for 0 and kConnectNotLoginReply for another
    // positive value such as 5, while a negative value such as -3 is passed on unchanged.
    const INT result = m_temp.Login(m_temp.GetHolder());
    if (result != 1) {
      TracePrintf("?#%d CDVRLive.Add(LOG%d-0x%x): Login faild is %d. \n", __LINE__,
                  m_engine.LogNo(), m_uEngine, result);
      // 0: refused before anything was sent (credentials unusable, no room);
      // another non-negative value is no login at all.
      INT code = result;
      if (result == 0) {
        code = kConnectRefused;
      } else if (result > 0) {
        code = kConnectNotLoginReply;
      }
      Fail(code);
      return false;
    }
    // A disk state ends the call although the login itself worked. The user level and device type
    // are handed to the host first, and the cleaning details only for state 1.
    if (rec->bHddStatus != 0) {
      p.bUserLevel = rec->bUserLevel;
      p.wWebServer = static_cast<SHORT>(rec->wWebServer);
      if (rec->bHddStatus == 1) {
        static_assert(sizeof p.chHddCleanInfo == sizeof rec->chHddCleanInfo, "same widths");
        memcpy(p.chHddCleanInfo, rec->chHddCleanInfo, sizeof p.chHddCleanInfo);
        Fail(kConnectDiskNeedsCleaning);
      } else {
        Fail(kConnectDiskBusy);
      }
      return false;
    }
    if (rec->pBrokenHddList != nullptr) {
      const size_t n = strlen(rec->pBrokenHddList);
      // One byte more than the text, zeroed by the flag, supplies the terminator that the memcpy
      // of n bytes leaves out. If there is no memory, the host just gets no list and the login
      // goes on.
      auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n + 1));
      // The host frees the block; it keeps it also when a later step fails.
      if (copy != nullptr) {
        memcpy(copy, rec->pBrokenHddList, n);
        p.pBrokenHddList = copy;
      }
      // The record's own list goes back through free(), unlike the copy, which came from the
      // process heap. Clearing the pointer prevents a second release.
      free(rec->pBrokenHddList);
      rec->pBrokenHddList = nullptr;
    }
    // User level 3 gets mode 0, which is video without audio, whatever the host asked for.
    if (rec->bUserLevel == 3) rec->bStreamMode = 0;
  }
  return true;
}

// ---- Transport and connect level -------------------------------------------------------------

bool CChannelConnect::ChooseTransport() {
  MediaDataRec* rec = m_pRec;
  const WORD t = DevType();
  // Types 1 to 16 use protocol 0 and have no event push, so connect level 1 is an error for them.
  // For other types level 1 selects the event stream.
  if (t >= 1 && t <= 16) {
    if (rec->nExConnectLevel == 1) {
      Fail(kConnectEventPushRefused);
      return false;
    }
    rec->bColorFormat = 1;
    rec->bTransportProtocol = 0;
  } else if (rec->nExConnectLevel == 1) {
    rec->bStreamMode = 0;
    rec->bTransportProtocol = 0;  // the HTTP event stream
  } else {
    rec->bTransportProtocol = 1;
    // The tunnel needs both values at zero: a bTransStrmType of 0 and no wish for plain RTP.
    rec->bIsTunnelOverHTTP = rec->bTransStrmType == 0 && rec->bPlainRtp == 0 ? 1 : 0;
  }
  return true;
}

// ---- Session class ---------------------------------------------------------------------------

bool CChannelConnect::MakeSession() {
  LiveReader* session = nullptr;
  // The class chosen here fixes the type of the holder as well. PrepareClass() and ClassFacts()
  // cast the holder by the same class, so the device type must not move to another class
  // afterwards.
  switch (GetDeviceClass(DevType())) {
    case 1:
      session = new (std::nothrow) ZUL413LiveReader();
      break;
    case 2:
      session = new (std::nothrow) ZUL61xDWReader();
      break;
    case 3:
      session = new (std::nothrow) ZUL412SLiveReader();
      break;
    default:
      session = new (std::nothrow) ZUL436LiveReader();
      break;
  }
  if (session != nullptr) {
    // Parked at once: every later failure finds it there.
    m_engine.m_pParkedSession[m_dwChannel - 1] = session;
    m_bParked = true;
    m_pSession = session;
  }
  // A failed allocation ends here too; nothing was parked then, so Fail() has nothing to delete.
  // CopyFrom() carries the login results over from the temporary session.
  if (session == nullptr || session->Init() != 1 || session->CopyFrom(&m_temp) != 1 ||
      session->GetHolder() == nullptr || !session->GetHolder()->m_pMediaDataRec) {
    TracePrintf(kMallocTrace, __LINE__, m_engine.LogNo(), m_uEngine, static_cast<int>(m_dwChannel),
                static_cast<int>(GetLastError()));
    Fail(kConnectRefused);
    return false;
  }
  // Must come after CopyFrom(), which still needs the temporary record. From the next line on, all
  // steps write to the record of the final session.
  m_temp.GetHolder()->Reset();
  m_pRec = session->GetHolder()->m_pMediaDataRec.get();
  return true;
}

bool CChannelConnect::PrepareClass() {
  MediaRecHolder* holder = m_pSession->GetHolder();
  MediaDataRec* rec = m_pRec;
  const BYTE cls = GetDeviceClass(DevType());
  // Mode 0 is video alone, 1 is video with audio and 2 is audio alone. Another mode asks for
  // neither, and dataRecords() then succeeds without allocating.
  const bool video = rec->bStreamMode == 0 || rec->bStreamMode == 1;
  const bool audio = rec->bStreamMode == 1 || rec->bStreamMode == 2;
  auto dataRecords = [&]() {
    return (!video || holder->AllocVideoDataRec() == 1) &&
           (!audio || holder->AllocAudioDataRec() == 1);
  };
  bool ok = true;
  // The class settings go over those of ChooseTransport(): classes 1 to 3 are put on protocol 0
  // here, whatever was chosen before.
  switch (cls) {
    case 1: {
      ok = dataRecords();
      rec->bTransportProtocol = 0;
      auto* family = static_cast<MediaRecHolderCat1*>(holder)->m_pFamilyRec.get();
      if (family != nullptr) family->bOption = m_pProps->bFamilyOption;
      rec->bAudioType = 3;
      // 0xFF means that the host chose no codec. This class settles it here, as it does not pass
      // through MachineFacts().
      if (rec->bStreamFormat == 0xFF) rec->bStreamFormat = 0;
      break;
    }
    case 2:
      ok = dataRecords();
      rec->bTransportProtocol = 0;
      rec->bTransStrmType = 0;
      rec->bAudioType = 3;
      rec->bStreamFormat = 1;
      break;
    case 3:
      rec->bTransportProtocol = 0;
      rec->bTransStrmType = 0;
      rec->bStreamFormat = 1;
      break;
    default:
      // An RTSP session builds its own structures in place of the plain video and audio records.
      ok = IsRtspSession(holder) ? holder->CreateRtsp() == 1 : dataRecords();
      rec->bAudioChannel = rec->bStreamMode == 1 ? m_pProps->bAudioChannel : 0;
      // A starting value only: MachineFacts() replaces it when the device reports its audio
      // format, and CapabilityFacts() may do so again.
      if (m_pProps->wWebServer != -1) rec->bAudioType = 6;
      break;
  }
  if (!ok) {
    TracePrintf(kMallocTrace, __LINE__, m_engine.LogNo(), m_uEngine, static_cast<int>(m_dwChannel),
                static_cast<int>(GetLastError()));
    Fail(kConnectRefused);
    return false;
  }
  // Zero is a valid interval and is kept; only a negative value selects the default.
  rec->nEngineFrameInterval = m_pProps->nFrameInterval >= 0
                                  ? m_pProps->nFrameInterval
                                  : static_cast<INT>(kDvrDefaultFrameIntervalMs);
  return true;
}

// ---- Device facts ----------------------------------------------------------------------------

void CChannelConnect::PublishDeviceList(const DeviceEntryRec* host, DWORD hostCount,
                                        const DeviceEntryRec* attached, DWORD attachedCount) {
  LoginProps& p = *m_pProps;
  // Both counts are held to the room in the host's arrays, 2 hosts and 16 units, because they can
  // come from device data.
  const DWORD hosts = hostCount < 2 ? hostCount : 2;
  const DWORD units = attachedCount < 16 ? attachedCount : 16;
  // The key table holds one host entry per channel.
  if (CCtrlFile* table = m_engine.CtrlFile()) {
    // The table takes the first host only, while the host's properties take up to two. A hostCount
    // of 3 gives dwHostDevCount 2 and a table count of 1. Attached units start at entry 1.
    if (hosts > 0) table->SetHostEntry(m_dwChannel, host[0]);
    for (DWORD i = 0; i < units; ++i) table->SetAttachedEntry(m_dwChannel, i + 1, attached[i]);
    table->SetHostCount(hosts > 0 ? 1 : 0);
    table->SetAttachedCount(units);
  }
  for (DWORD i = 0; i < hosts; ++i) p.aHostDev[i] = host[i];
  for (DWORD i = 0; i < units; ++i) p.aAttachedDev[i] = attached[i];
  // Entries beyond these counts are not cleared, so a reader has to go by the counts.
  p.dwHostDevCount = hosts;
  p.dwAttachedDevCount = units;
}

bool CChannelConnect::ClassFacts() {
  MediaDataRec* rec = m_pRec;
  MediaRecHolder* holder = m_pSession->GetHolder();
  switch (GetDeviceClass(DevType())) {
    case 1: {
      const auto* family = static_cast<MediaRecHolderCat1*>(holder)->m_pFamilyRec.get();
      // Without a family record a zeroed entry is published, and the count is still 1.
      const DeviceEntryRec host = family != nullptr ? family->host : DeviceEntryRec{};
      if (CCtrlFile* table = m_engine.CtrlFile()) {
        table->SetHostEntry(m_dwChannel, host);
        table->SetHostCount(1);
      }
      m_pProps->aHostDev[0] = host;
      m_pProps->dwHostDevCount = 1;
      return true;
    }
    case 2: {
      // Codes 1 and 3 double the width but not the height. Type 2 with video system 0 and code 1
      // gives 704x240; another type of this class gives 640x228.
      const WORD width = DevType() == 2 ? 352 : 320;
      const bool ntsc = rec->bVideoSystem == 0;
      // For a video system above 1 the record keeps the size it has.
      if (rec->bVideoSystem <= 1) {
        const WORD height = DevType() == 2 ? (ntsc ? 240 : 288) : (ntsc ? 228 : 276);
        switch (rec->bResolutionCode) {
          case 0:
          case 2:
            rec->wVideoWidth = width;
            break;
          case 1:
          case 3:
            rec->wVideoWidth = static_cast<WORD>(2 * width);
            break;
          default:
            break;
        }
        rec->wVideoHeight = height;
      }
      const auto* family = static_cast<MediaRecHolderCat2*>(holder)->m_pFamilyRec.get();
      if (family != nullptr) {
        PublishDeviceList(family->host, family->dwHostCount, family->attached,
                          family->dwAttachedCount);
      }
      return true;
    }
    case 3: {
      // The device itself is the host entry, its one attached unit entry 1.
      const auto* family = static_cast<MediaRecHolderCat3*>(holder)->m_pFamilyRec.get();
      // Stands in for both the host and the unit when there is no family record, so the counts
      // stay at 1 and 1.
      const DeviceEntryRec none{};
      PublishDeviceList(family != nullptr ? &family->unit[0] : &none, 1,
                        family != nullptr ? &family->unit[1] : &none, 1);
      return true;
    }
    default:
      // A caller URL names its stream: the device is not asked.
      return rec->bCallerUrl == 1 || StreamingFacts();
  }
}

// Returns the length of the reply, or 0 for a failure of any kind, which the callers treat as no
// answer. The path must begin with a slash, as it directly follows the port.
DWORD CChannelConnect::CgiRequest(const char* path, BYTE* reply, DWORD capacity) {
  const char* host = Host();
  // A colon in the host means an IPv6 address, which a URL must put in brackets to keep it apart
  // from the port.
  const bool bracket = strchr(host, ':') != nullptr;
  const int n = snprintf(m_pUrl.get(), kConnectTextSize, "http://%s%s%s:%u%s", bracket ? "[" : "",
                         host, bracket ? "]" : "", static_cast<unsigned>(m_pRec->dwWebPort), path);
  // A text that did not fit was cut by snprintf, and a shortened URL must not be sent.
  if (n < 0 || static_cast<DWORD>(n) >= kConnectTextSize) return 0;
  // Goes in as the room in the reply buffer and comes back as the length received.
  DWORD length = capacity;
  MediaConfig* config = m_pSession->GetMediaConfig();
  if (config == nullptr ||
      config->Request(m_pSession->GetHolder(), 0, m_pUrl.get(), reply, &length) != 1) {
    return 0;
  }
  return length;
}

bool CChannelConnect::IsIpCamera() const {
  const WORD t = DevType();
  if (IsDevTypeGroup1(t)) return true;
  // Above type 91 the product name decides. An empty name does not count as a camera, so such a
  // device is listed as a DVR.
  return t > 91 && FieldLength(m_pRec->chProductName) != 0 &&
         !FieldHas(m_pRec->chProductName, "DVR");
}

void CChannelConnect::DefaultHostEntry() {
  const DeviceEntryRec host = Entry(IsIpCamera() ? kCodeIpCamera : kCodeDvr, 0, kDefaultUnitRate);
  PublishDeviceList(&host, 1, nullptr, 0);
}

// Fails only when there is no memory for the reply. A request that brings nothing leaves defaults
// in place and does not end the call.
bool CChannelConnect::StreamingFacts() {
  MediaDataRec* rec = m_pRec;
  // One buffer serves the requests in turn, so each step must have parsed its reply before the
  // next one starts. It must also hold kMachineReplySize bytes, the room MachineFacts() announces.
  std::unique_ptr<BYTE, FreeDeleter> reply(static_cast<BYTE*>(malloc(kConfigReplySize)));
  if (!reply) {
    TracePrintf(kMallocTrace, __LINE__, m_engine.LogNo(), m_uEngine, static_cast<int>(m_dwChannel),
                static_cast<int>(GetLastError()));
    Fail(kConnectRefused);
    return false;
  }
  const WORD t = DevType();
  if (rec->nExConnectLevel == 0 && t != 98 && t != 0xFFFF) MachineFacts(reply.get());
  // With a connect level other than 0 no facts are gathered and no device list is published.
  if (rec->nExConnectLevel != 0) return true;
  // These sessions get a fixed DVR entry without asking for the full configuration. The attached
  // units are not touched.
  if (t == 98 || rec->bUserLevel == 3) {
    const DeviceEntryRec host = Entry(kCodeDvr, 0, kDefaultUnitRate);
    if (CCtrlFile* table = m_engine.CtrlFile()) {
      table->SetHostEntry(m_dwChannel, host);
      table->SetHostCount(1);
    }
    m_pProps->aHostDev[0] = host;
    m_pProps->dwHostDevCount = 1;
    if (t == 98) Type98Facts();
    return true;
  }
  bool configured = false;
  if (t != 54) {
    DeviceConfig(reply.get(), &configured);
    // Has to follow DeviceConfig(): a profile chosen there replaces the codec, size and quality
    // just read from the configuration.
    if ((IsDevTypeGroup1(t) && t >= 59) || t == kDevTypeUnknown) CapabilityFacts(reply.get());
  }
  // Covers type 54, a failed request and a device with more than 16 channels, which DeviceConfig()
  // does not ask.
  if (!configured) DefaultHostEntry();
  return true;
}

void CChannelConnect::MachineFacts(BYTE* reply) {
  MediaDataRec* rec = m_pRec;
  const WORD t = DevType();
  const DWORD length =
      CgiRequest("/cgi-bin/nobody/Machine.cgi?action=get_capability", reply, kMachineReplySize);
  MachineCapsRec& caps = m_Machine;
  if (length == 0) {
    if (rec->bStreamFormat == 0 && t == 35) rec->nIsNeedCompose2Field = 1;
    TracePrintf("?#%d ZUL: Request error. \n", __LINE__);
  } else if (PasringConfigCgiToRec("/cgi-bin/nobody/Machine.cgi?action=get_capability",
                                   reinterpret_cast<const char*>(reply), length, &caps) != 1) {
    TracePrintf("?#%d ZUL: PasringConfigCgiToRec error. \n", __LINE__);
  } else {
    // Only a positive count is taken, so an unreported one does not wipe out the value already in
    // the record.
    if (caps.nVideoInputNum > 0) rec->nImageSupportCH = caps.nVideoInputNum;
    if (caps.nAudioInputNum > 0) rec->nAudioSupportCH = caps.nAudioInputNum;
    switch (caps.nAudioFormat) {
      case 0:
        rec->bAudioType = 3;  // IMA ADPCM
        break;
      case 2:
        rec->bAudioType = 7;  // PCM
        break;
      case -1:
        break;  // not reported
      default:
        rec->bAudioType = 6;  // u-law
        break;
    }
    if (FieldLength(caps.chVideoFormat) != 0) {
      // A reference into the record: each change below takes effect there at once.
      BYTE& codec = rec->bStreamFormat;
      // The order matters, as each test sees the result of the one before. With only MPEG4 listed,
      // a wish for 2 becomes 0 and stays. With only H264 listed, 0xFF becomes 0 and then 2. With
      // both listed, 0xFF is left for the default entry below.
      if (!ListSupports(caps, 2) && (codec == 2 || codec == 0xFF)) codec = 0;
      if (!ListSupports(caps, 0) && (codec == 0 || codec == 0xFF)) codec = 2;
      // An unlisted JPEG wish goes back to undecided, so that the device's default can name the
      // codec.
      if (!ListSupports(caps, 1) && codec == 1) codec = 0xFF;

      char list[sizeof caps.chVideoFormat + 1];
      FieldText(caps.chVideoFormat, list);
      char* save = nullptr;
      bool found = false;
      // The tokenizer needs a copy it may write into. The first item that names the chosen codec
      // ends the search; with 0xFF no item can match.
      for (char* item = StrTokR(list, ",\r\n", &save); item != nullptr && !found;
           item = StrTokR(nullptr, ",\r\n", &save)) {
        for (const FormatName& f : kFormatItems) {
          if (f.bCodec == codec && BeginsNoCase(item, f.name)) {
            if (ComposeFor(f.compose, t)) rec->nIsNeedCompose2Field = 1;
            found = true;
            break;
          }
        }
      }
      char fallback[sizeof caps.chVideoFormatDefault + 1];
      FieldText(caps.chVideoFormatDefault, fallback);
      // The default can set the two-field flag whichever codec is in use, but it names the codec
      // only while that is still 0xFF.
      for (const FormatName& f : kFormatDefaults) {
        if (BeginsNoCase(fallback, f.name)) {
          if (ComposeFor(f.compose, t)) rec->nIsNeedCompose2Field = 1;
          if (codec == 0xFF) codec = f.bCodec;
          break;
        }
      }
    }
  }
  // Comes after the detection, so a nonzero wish of the host wins, also when the request failed.
  if (m_pProps->nComposeFrame != 0) rec->nIsNeedCompose2Field = m_pProps->nComposeFrame;
  // Last resort for a codec still open, so the record does not leave here with 0xFF.
  if (rec->bStreamFormat == 0xFF) rec->bStreamFormat = t >= 82 || IsDevTypeH264Default(t) ? 2 : 0;
}

bool CChannelConnect::DeviceConfig(BYTE* reply, bool* configured) {
  MediaDataRec* rec = m_pRec;
  // Returns with configured still false, which makes the caller publish the default host entry.
  if (rec->nImageSupportCH > 16) return false;
  static constexpr char kPath[] = "/cgi-bin/user/Config.cgi?action=get&category=*";
  const DWORD length = CgiRequest(kPath, reply, kConfigReplySize);
  std::unique_ptr<ConfigAllRec> config(new (std::nothrow) ConfigAllRec());
  if (length == 0 || !config ||
      PasringConfigCgiToRec(kPath, reinterpret_cast<const char*>(reply), length, config.get()) !=
          1) {
    return false;
  }
  *configured = true;
  if (rec->bUserLevel == 0) {
    rec->bSupervisorCoverUnlock = static_cast<BYTE>(config->general.nSupervisorCoverUnlock);
  }
  if (IsIpCamera()) {
    const DeviceEntryRec host = Entry(kCodeIpCamera, config->camera.nCameraID,
                                      static_cast<DWORD>(config->camera.nCameraBaudrate));
    PublishDeviceList(&host, 1, nullptr, 0);
  } else {
    const ConfigDvrRec& dvr = config->dvr;
    const DeviceEntryRec host = Entry(kCodeDvr, static_cast<INT>(dvr.nHostID), dvr.nBaudRate);
    DeviceEntryRec attached[kConfigDvrChannels];
    for (DWORD i = 0; i < kConfigDvrChannels; ++i) {
      const ConfigDvrDeviceEntry& d = dvr.device[i];
      BYTE code = kCodeCamera;
      // The protocol number is checked before it indexes the table. Device type 1 with protocol 2
      // gives 0x1C; a protocol of 6 or more leaves the camera code.
      if (d.nDeviceType == 1 && d.bProtocol < sizeof kPtzCodes) code = kPtzCodes[d.bProtocol];
      attached[i] = Entry(code, d.nID, d.nRate);
    }
    PublishDeviceList(&host, 1, attached, kConfigDvrChannels);
    rec->nDisplayCovert = static_cast<INT>(dvr.nDisplayCovert);
  }

  // A device streaming several codecs gives the host the one it asked for,
  // when its Machine.cgi list has it (an empty list says nothing against it).
  const BYTE hostCodec = m_pProps->bStreamFormat;
  // Relies on m_Machine, which MachineFacts() filled earlier. The host's original wish is used
  // here, not the codec that step settled on.
  if (config->video.nStreamFormat == 3 && hostCodec != 0xFF &&
      (FieldLength(m_Machine.chVideoFormat) == 0 || ListSupports(m_Machine, hostCodec))) {
    rec->bStreamFormat = hostCodec;
  }
  INT resolution = 0;
  INT quality = 0;
  switch (rec->bStreamFormat) {
    case 2:
      resolution = config->video.nH264Resolution;
      quality = config->video.nH264Quality;
      break;
    case 0:
      resolution = config->video.nMpeg4Resolution;
      quality = config->video.nMpeg4Quality;
      break;
    case 1:
      resolution = config->video.nJpegResolution;
      quality = config->video.nJpegQuality;
      break;
    // For another codec both values stay 0, and resolution code 0 gives a 320x240 picture.
    default:
      break;
  }
  rec->bResolutionCode = static_cast<BYTE>(resolution);
  ResolutionPictureSize(rec->bResolutionCode, rec->bVideoSystem, &rec->wVideoWidth,
                        &rec->wVideoHeight);
  rec->bQualityCode = static_cast<BYTE>(quality);
  return true;
}

void CChannelConnect::CapabilityFacts(BYTE* reply) {
  MediaDataRec* rec = m_pRec;
  static constexpr char kPath[] = "/cgi-bin/nobody/Capability.cgi?action=get";
  const DWORD length = CgiRequest(kPath, reply, kConfigReplySize);
  CapabilityRec caps{};
  if (length == 0 ||
      PasringConfigCgiToRec(kPath, reinterpret_cast<const char*>(reply), length, &caps) != 1) {
    return;
  }
  // The reported value itself becomes the audio type; it is not a mere yes or no.
  if (caps.bAudioAmr != 0) rec->bAudioType = caps.bAudioAmr;
  if (caps.wNetworkDeviceType != 0) {
    // The session object is made: only a type of its own class may replace t.
    const BYTE cls = GetDeviceClass(caps.wNetworkDeviceType);
    // Classes 0 and 4 both lead to the default session in MakeSession(), so the existing object
    // still fits the new type.
    if (cls == 0 || cls == 4) {
      rec->wWebServer = caps.wNetworkDeviceType;
    } else {
      TracePrintf("??#%d ZUL CH%d: Capability.cgi device type %d of class %d not taken. \n",
                  __LINE__, static_cast<int>(m_dwChannel),
                  static_cast<int>(caps.wNetworkDeviceType), static_cast<int>(cls));
    }
  }
  rec->bVideoTimeStamp = caps.bTimeStamp;
  rec->bProfilePath = caps.bProfileFunction;
  if (rec->bProfilePath != 0) {
    ChooseProfile(caps);
  } else if (m_pProps->bMobilePath >= 2) {
    m_pProps->bMobilePath = 0;
  }
}

void CChannelConnect::ChooseProfile(const CapabilityRec& caps) {
  MediaDataRec* rec = m_pRec;
  BYTE b = m_pProps->bMobilePath;
  INT k = 0;  // profile index, 0 = profile 1
  // Paths 2 to 6 stand for profile indexes 0 to 4, so path 4 selects index 2.
  if (b >= 2 && b <= 6) {
    k = b - 2;
  } else {
    b = 2;
    char wish[sizeof m_pProps->chResolution + 1];
    FieldText(m_pProps->chResolution, wish);
    char* eq = strchr(wish, '=');
    // The resolution wish counts only when no path was set, and it needs text on both sides of the
    // equals sign. Otherwise the first profile is used.
    if (m_pProps->bMobilePath == 0 && eq != nullptr && eq != wish && eq[1] != '\0') {
      *eq = '\0';
      char* value = eq + 1;
      // Ends the value at the first comma, space or tab, so that only the first wish of a list is
      // looked up.
      value[strcspn(value, ", \t")] = '\0';
      // The letters are compared exactly: H is codec 2, M is codec 0, and anything else means
      // JPEG.
      const BYTE kind = strcmp(wish, "H") == 0 ? 2 : (strcmp(wish, "M") == 0 ? 0 : 1);
      const BYTE code = ResolutionNameToCode(value);
      const INT found = NearestProfile(caps, kind, code, ResolutionCodeToPixels(code));
      // Without a profile of the wished codec the first profile stays selected. A hit at index 3
      // becomes path 5.
      if (found >= 0) {
        k = found;
        b = static_cast<BYTE>(found + 2);
      }
    }
  }
  // Tells the host which profile was really taken, also when its own value was out of range.
  m_pProps->bMobilePath = b;
  const VideoProfileEntry& profile = caps.profile[k];
  rec->bStreamFormat = profile.bFormat;
  rec->bResolutionCode = profile.bResolution;
  rec->wVideoWidth = profile.wWidth;
  rec->wVideoHeight = profile.wHeight;
  rec->bQualityCode = profile.bQuality;
}

void CChannelConnect::Type98Facts() {
  MediaDataRec* rec = m_pRec;
  std::unique_ptr<BYTE, FreeDeleter> reply(static_cast<BYTE*>(malloc(kType98ReplySize)));
  if (!reply) return;  // only the values are skipped
  static constexpr char kDisplay[] = "/cgi-bin/user/Config.cgi?action=get&category=DVR.Display.*";
  static constexpr char kProperties[] = "/cgi-bin/user/Config.cgi?action=get&category=Properties.*";
  static constexpr char kGeneral[] = "/cgi-bin/user/Config.cgi?action=get&category=General.*";
  const char* text = reinterpret_cast<const char*>(reply.get());
  DWORD length = CgiRequest(kDisplay, reply.get(), kType98ReplySize);
  ConfigDvrRec display{};
  // The properties are asked for only after the display values could be read, and they reuse the
  // same buffer; display has been parsed by then.
  if (length != 0 && PasringConfigCgiToRec(kDisplay, text, length, &display) == 1) {
    rec->nDisplayCovert = static_cast<INT>(display.nDisplayCovert);
    length = CgiRequest(kProperties, reply.get(), kType98ReplySize);
    ConfigPropertiesRec properties{};
    if (length != 0 && PasringConfigCgiToRec(kProperties, text, length, &properties) == 1) {
      rec->nInitScreenMode = properties.nInitScreenMode;
    }
  }
  // Independent of the two requests above: it runs for user level 0 even when they failed.
  if (rec->bUserLevel == 0) {
    length = CgiRequest(kGeneral, reply.get(), kType98ReplySize);
    ConfigGeneralRec general{};
    if (length != 0 && PasringConfigCgiToRec(kGeneral, text, length, &general) == 1) {
      rec->bSupervisorCoverUnlock = static_cast<BYTE>(general.nSupervisorCoverUnlock);
    }
  }
}

void CChannelConnect::CommonFacts() {
  MediaDataRec* rec = m_pRec;
  memcpy(m_pProps->baMACAddress, rec->baMACAddress, sizeof m_pProps->baMACAddress);
  // A duration of zero means not set and selects the default; the same holds for the group period
  // below.
  rec->dwSingleRotatePeriod =
      m_pProps->bFullScrSeqDuration != 0 ? m_pProps->bFullScrSeqDuration : kDefaultRotateSeconds;
  rec->dwGroupRotatePeriod =
      m_pProps->bQuadSeqDuration != 0 ? m_pProps->bQuadSeqDuration : kDefaultRotateSeconds;
}
