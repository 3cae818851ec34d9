#include "host/zul_host_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "host/channel_monitor.h"
#include "host/contact_sheet.h"
#include "host/host_text.h"
#include "host/progress_view.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxChannels = 32;
constexpr size_t kMaxSecret = sizeof(LoginProps{}.chPassword) - 1;
// An upgrade that sends no final report is given up after this long.
constexpr int kUpgradeWaitSeconds = 300;
constexpr size_t kMaxUpgradeSteps = 1024;

// ---- Command line --------------------------------------------------------------

struct Choice {
  const char* name;
  BYTE value;
};

constexpr Choice kCodecs[] = {{"auto", 0xFF}, {"mpeg4", 0}, {"mjpeg", 1}, {"h264", 2}, {"h265", 5}};
constexpr Choice kModes[] = {{"video", 0}, {"av", 1}, {"audio", 2}};
constexpr Choice kTransports[] = {{"tcp", 0}, {"udp", 1}, {"multicast", 2}, {"http", 3}};
constexpr Choice kColors[] = {{"bgra", 0}, {"bgr", 1}, {"i420", 2}};
constexpr Choice kSwitches[] = {{"off", 0}, {"on", 1}, {"0", 0}, {"1", 1}};

template <size_t N>
bool Pick(const Choice (&table)[N], const char* text, BYTE* out) {
  for (const Choice& c : table) {
    if (strcmp(c.name, text) == 0) {
      *out = c.value;
      return true;
    }
  }
  return false;
}

bool ParseInt(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// "address:port", "[v6 address]:port" or an address alone (port 80).
bool ParseDevice(const std::string& text, CChannelSpec* spec) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      if (text.find(':') != colon) return false;  // a bare v6 address needs brackets
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty() || host.size() >= sizeof(LoginProps{}.chHost) ||
      host.find('@') != std::string::npos)
    return false;
  int p = 80;
  if (!port.empty() && !ParseInt(port.c_str(), 1, 65535, &p)) return false;
  spec->host = host;
  spec->port = static_cast<uint16_t>(p);
  spec->display = HostPrintable(text, 80);
  return true;
}

bool ParseChannel(const std::string& text, CChannelSpec* spec, std::string* error) {
  HostUrl url;
  if (HostSplitUrl(text, &url)) {
    if (url.hasPassword) {
      *error = "a URL must not carry a password (give it in ZUL_HOST_PASSWORD): " +
               HostUrlForDisplay(text);
      return false;
    }
    if (url.bare.size() >= sizeof(LoginProps{}.chRtspURL) ||
        url.user.size() > sizeof(LoginProps{}.chUsername) - 1) {
      *error = "URL too long: " + HostUrlForDisplay(text);
      return false;
    }
    spec->isUrl = true;
    spec->url = url.bare;
    spec->urlUser = url.user;
    spec->display = HostPrintable(url.bare, 120);
    return true;
  }
  if (strncasecmp(text.c_str(), "rtsp:", 5) == 0 || !ParseDevice(text, spec)) {
    *error = "not a device address:port or an rtsp:// URL: " + HostUrlForDisplay(text, 80);
    return false;
  }
  return true;
}

// ---- Secrets ---------------------------------------------------------------------

void Wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *b++ = 0;
}

// The prompt is a courtesy: a terminal that takes no output still reads.
void WriteTty(int fd, const std::string& text) {
  const ssize_t written = write(fd, text.data(), text.size());
  (void)written;
}

// From ZUL_HOST_PASSWORD (taken out of the environment), else asked for on
// the terminal without echo, else empty.
bool ReadPassword(const std::string& user, char (&out)[sizeof(LoginProps{}.chPassword)]) {
  memset(out, 0, sizeof out);
  if (const char* env = getenv("ZUL_HOST_PASSWORD")) {
    const size_t n = strlen(env);
    if (n > kMaxSecret) return false;
    memcpy(out, env, n);
    unsetenv("ZUL_HOST_PASSWORD");
    return true;
  }
  if (!isatty(STDIN_FILENO)) return true;
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return true;
  termios saved{};
  const bool haveTerm = tcgetattr(tty, &saved) == 0;
  if (haveTerm) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  WriteTty(tty, "password for " + HostPrintable(user, 32) + ": ");
  char line[128] = {};
  size_t n = 0;
  char c = 0;
  while (n < sizeof line - 1 && read(tty, &c, 1) == 1 && c != '\n' && c != '\r') line[n++] = c;
  if (haveTerm) tcsetattr(tty, TCSAFLUSH, &saved);
  WriteTty(tty, "\n");
  close(tty);
  const bool fits = n <= kMaxSecret;
  if (fits) memcpy(out, line, n);
  Wipe(line, sizeof line);
  return fits;
}

// ---- What the callbacks keep -----------------------------------------------------

struct CChannel {
  CChannelSpec spec;
  int number = 0;
  bool loggedIn = false;
  bool running = false;
  int16_t deviceType = 0;
  BYTE codecInUse = 0xFF;
  std::unique_ptr<CChannelMonitor> monitor;  // made before the first callback
};

struct CHost {
  std::unique_ptr<CChannel> channels[kMaxChannels];
  Clock::time_point start;
  std::mutex upgradeLock;         // guards upgradeSteps
  std::vector<int> upgradeSteps;  // reported, not shown yet

  CChannel* Find(int32_t ch) {
    return ch >= 1 && ch <= kMaxChannels ? channels[ch - 1].get() : nullptr;
  }
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
};

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

CHost* HostOf(uintptr_t user) { return reinterpret_cast<CHost*>(user); }

void OnBits(int32_t ch, const void* p, uintptr_t user) {
  CChannel* c = HostOf(user)->Find(ch);
  if (c != nullptr && p != nullptr) c->monitor->OnBits(*static_cast<const BitsInfoRec*>(p));
}

void OnAudio(int32_t ch, const void* p, uintptr_t user) {
  CChannel* c = HostOf(user)->Find(ch);
  if (c != nullptr && p != nullptr) c->monitor->OnAudio(*static_cast<const RawAudioRec*>(p));
}

void OnImage(int32_t ch, const void* p, uintptr_t user) {
  CHost* host = HostOf(user);
  CChannel* c = host->Find(ch);
  if (c != nullptr && p != nullptr) {
    c->monitor->OnImage(*static_cast<const RawImageRec*>(p), host->NowMs());
  }
}

void OnEvent(int32_t ch, int32_t code, intptr_t, uintptr_t user) {
  CHost* host = HostOf(user);
  CChannel* c = host->Find(ch);
  if (c != nullptr) c->monitor->OnEvent(code, static_cast<int>(host->NowMs() / 1000));
}

void OnUpgrade(int32_t value, const char*, intptr_t, uintptr_t user) {
  CHost* host = HostOf(user);
  std::lock_guard<std::mutex> guard(host->upgradeLock);
  // Every step is shown; a flood of them (a host that does not drain)
  // keeps the latest in the last place.
  if (host->upgradeSteps.size() < kMaxUpgradeSteps) {
    host->upgradeSteps.push_back(value);
  } else {
    host->upgradeSteps.back() = value;
  }
}

// ---- Texts --------------------------------------------------------------------

const char* ModeName(BYTE mode) {
  static const char* const kNames[] = {"video", "video+audio", "audio"};
  return mode < 3 ? kNames[mode] : "?";
}

std::string EventName(int code) {
  struct Name {
    int code;
    const char* name;
  };
  static const Name kNames[] = {
      {ZUL_CALL_DISCONNECT, "disconnect"},
      {ZUL_CALL_TIMEOUT5S, "timeout"},
      {ZUL_CALL_LIFETIME_EXPIRED, "life time expired"},
      {ZUL_CALL_SMARTMONITOR_DISCONNECT, "event stream disconnect"},
      {ZUL_CALL_SMARTMONITOR_GOLIVE, "go live"},
      {ZUL_CALL_MULTICAST_DISCONNECT, "multicast disconnect"},
  };
  for (const Name& n : kNames) {
    if (n.code == code) return n.name;
  }
  return "event " + std::to_string(code);
}

// ---- The run ----------------------------------------------------------------------

class CStreamRun {
 public:
  CStreamRun(IIZUL_COM* zul, const CStreamOptions& options) : m_zul(zul), m_opt(options) {}
  ~CStreamRun() { Wipe(m_password, sizeof m_password); }
  int Run();

 private:
  bool Login(CChannel& c);
  void FillLogin(const CChannel& c, LoginProps* p) const;
  int Upgrade();
  void PrintStatus(int second);
  void Snapshot(const char* when);
  int Summary();
  CallbackBlock Callbacks(bool decode) const;

  IIZUL_COM* m_zul;
  const CStreamOptions& m_opt;
  CHost m_host;
  char m_password[sizeof(LoginProps{}.chPassword)] = {};
  CChannelCounts m_previous[kMaxChannels];
};

CallbackBlock CStreamRun::Callbacks(bool decode) const {
  CallbackBlock b{};
  b.Live_GetBitsImage = OnBits;
  b.Live_GetRawAudio = OnAudio;
  // Without a picture callback the channel's pictures are not handed over.
  b.Live_GetRawImage = decode ? OnImage : nullptr;
  b.SysCallback = OnEvent;
  b.dwUser = reinterpret_cast<uintptr_t>(&m_host);
  return b;
}

void SetText(char* field, size_t size, const std::string& text) {
  snprintf(field, size, "%s", text.c_str());
}

void CStreamRun::FillLogin(const CChannel& c, LoginProps* p) const {
  const CChannelSpec& s = c.spec;
  m_zul->ZUL_LoginInit(static_cast<BYTE>(c.number), reinterpret_cast<intptr_t>(p));
  const std::string& user = s.isUrl && !s.urlUser.empty() ? s.urlUser : m_opt.user;
  if (m_opt.userGiven || !s.urlUser.empty()) SetText(p->chUsername, sizeof p->chUsername, user);
  memcpy(p->chPassword, m_password, sizeof p->chPassword);
  if (s.isUrl) {
    SetText(p->chRtspURL, sizeof p->chRtspURL, s.url);
    p->nImageSupportCH = 1;
  } else {
    SetText(p->chHost, sizeof p->chHost, s.host);
    p->wWebPort = s.port;
  }
  p->bStreamFormat = s.codec;
  p->bStreamMode = s.mode;
  p->bTransStrmType = s.transport;
  p->bMulticast = s.multicast;
  p->bPlainRtp = s.plainRtp;
  p->bColorFormat = s.colorFormat;
  p->bReturnError = c.number;  // the log number in the component's traces
}

bool CStreamRun::Login(CChannel& c) {
  LoginProps p;
  FillLogin(c, &p);
  // A caller URL is never decoded: its frames come as compressed records
  // through the picture callback, decode on or off.
  CallbackBlock block = Callbacks(c.spec.decode || c.spec.isUrl);
  DWORD channel = static_cast<DWORD>(c.number);
  const HRESULT hr =
      m_zul->ZUL_Login(reinterpret_cast<intptr_t>(&channel), reinterpret_cast<intptr_t>(&p), 0,
                       reinterpret_cast<intptr_t>(&block));
  Wipe(p.chPassword, sizeof p.chPassword);
  if (p.pBrokenHddList != nullptr) HeapFree(GetProcessHeap(), 0, p.pBrokenHddList);
  if (hr != 1) {
    printf("ch %d %s: login failed (%d, error %d)\n", c.number, c.spec.display.c_str(), hr,
           p.bReturnError);
    return false;
  }
  c.loggedIn = true;
  c.deviceType = p.wWebServer;
  c.codecInUse = p.bStreamFormat;
  if (c.spec.isUrl) {
    printf("ch %d %s: connected, %s, %s\n", c.number, c.spec.display.c_str(),
           HostCodecName(p.bStreamFormat), ModeName(p.bStreamMode));
  } else {
    printf("ch %d %s: logged in, type %d \"%s\" firmware \"%s\", %s, %s", c.number,
           c.spec.display.c_str(), p.wWebServer, HostField(p.chProductName, 32).c_str(),
           HostField(p.chFirmwareVersion, 32).c_str(), HostCodecName(p.bStreamFormat),
           ModeName(p.bStreamMode));
    if (p.wVideoWidth != 0) printf(", %ux%u", p.wVideoWidth, p.wVideoHeight);
    printf("\n");
  }
  return true;
}

int CStreamRun::Upgrade() {
  CChannel* device = nullptr;
  for (auto& c : m_host.channels) {
    if (c && c->loggedIn && !c->spec.isUrl) {
      device = c.get();
      break;
    }
  }
  if (device == nullptr) {
    printf("upgrade: no logged-in device channel\n");
    return 1;
  }
  if (m_opt.upgrade.size() >= sizeof(FwProps{}.chFilePath[0])) {
    printf("upgrade: the file path is too long\n");
    return 1;
  }
  std::unique_ptr<FwProps> fw(new FwProps());
  memset(fw.get(), 0, sizeof *fw);
  fw->bID = ZUL_UFW_ID_UPGRADE;
  fw->nFileCount = 1;
  SetText(fw->chFilePath[0], sizeof fw->chFilePath[0], m_opt.upgrade);
  LoginProps defaults;
  m_zul->ZUL_LoginInit(0, reinterpret_cast<intptr_t>(&defaults));
  SetText(fw->chUsername, sizeof fw->chUsername,
          m_opt.userGiven ? m_opt.user
                          : std::string(defaults.chUsername,
                                        strnlen(defaults.chUsername, sizeof defaults.chUsername)));
  Wipe(defaults.chPassword, sizeof defaults.chPassword);
  memcpy(fw->chPassword, m_password, sizeof fw->chPassword);
  SetText(fw->chHost, sizeof fw->chHost, device->spec.host);
  fw->wPort = device->spec.port;
  fw->wDeviceType = static_cast<uint16_t>(device->deviceType);
  fw->ProgressCallback = OnUpgrade;
  fw->dwUser = reinterpret_cast<uintptr_t>(&m_host);

  const std::string what = "upgrade ch " + std::to_string(device->number);
  printf("%s: %s to %s\n", what.c_str(), HostPrintable(m_opt.upgrade, 120).c_str(),
         device->spec.display.c_str());
  fflush(stdout);
  const HRESULT hr = m_zul->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(fw.get()));
  Wipe(fw->chPassword, sizeof fw->chPassword);
  if (hr != 1) {
    printf("%s: refused (%d)\n", what.c_str(), hr);
    return 1;
  }
  CProgressView view(stdout, what, isatty(STDOUT_FILENO) == 1);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(kUpgradeWaitSeconds);
  int value = 0;
  bool final = false;
  std::vector<int> steps;
  while (!final && !g_interrupted && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> guard(m_host.upgradeLock);
      steps.swap(m_host.upgradeSteps);
    }
    for (int v : steps) {
      value = v;
      view.Show(value);
      final = value >= 100 || value < 0;
      if (final) break;
    }
    steps.clear();
  }
  view.End();
  if (!final) {
    m_zul->ZUL_UpgradeFwStop();
    printf("%s: no final report; stopped\n", what.c_str());
    return 1;
  }
  printf("%s: %s\n", what.c_str(), value >= 100 ? "done" : "failed");
  return value >= 100 ? 0 : 1;
}

void CStreamRun::PrintStatus(int second) {
  for (int i = 0; i < kMaxChannels; ++i) {
    CChannel* c = m_host.channels[i].get();
    if (c == nullptr || !c->running) continue;
    const CChannelCounts now = c->monitor->Counts();
    const CChannelCounts& was = m_previous[i];
    const uint64_t frames = now.frames - was.frames;
    const uint64_t kbits = (now.bytes - was.bytes) * 8 / 1000;
    char pictures[32];
    if (c->spec.isUrl || !c->spec.decode) {
      snprintf(pictures, sizeof pictures, "-");
    } else {
      snprintf(pictures, sizeof pictures, "%llu", static_cast<unsigned long long>(now.pictures));
    }
    const std::string event =
        now.hasEvent ? EventName(now.lastEvent) + " at " + std::to_string(now.eventSecond) + "s"
                     : "none";
    printf(
        "%3ds ch %d: frames %llu (%llu/s) %llu kbit/s key %llu pictures %s audio %llu event %s\n",
        second, c->number, static_cast<unsigned long long>(now.frames),
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(kbits),
        static_cast<unsigned long long>(now.keyFrames), pictures,
        static_cast<unsigned long long>(now.audio), event.c_str());
    m_previous[i] = now;
  }
  fflush(stdout);
}

void CStreamRun::Snapshot(const char* when) {
  if (m_opt.sheet.empty()) return;
  // Copies of the latest pictures: callbacks may still replace them.
  std::vector<std::unique_ptr<CRawPicture>> pictures;
  std::vector<CSheetTile> tiles;
  int withPicture = 0;
  for (auto& c : m_host.channels) {
    // Channels that are not decoded have no tile.
    if (!c || !c->loggedIn || c->spec.isUrl || !c->spec.decode) continue;
    CSheetTile t;
    t.channel = c->number;
    t.fullRange = c->codecInUse == 1;
    std::unique_ptr<CRawPicture> pic(new CRawPicture());
    if (c->monitor->LatestPicture(pic.get())) {
      t.picture = pic.get();
      pictures.push_back(std::move(pic));
      ++withPicture;
    }
    tiles.push_back(t);
  }
  if (withPicture == 0) {
    printf("contact sheet (%s): not written, no decoded picture\n", when);
    return;
  }
  CSheetSize size;
  std::string error;
  if (!HostWriteSheet(m_opt.sheet, tiles, &size, &error)) {
    printf("contact sheet (%s): cannot write %s: %s\n", when,
           HostPrintable(m_opt.sheet, 200).c_str(), error.c_str());
    return;
  }
  printf("contact sheet (%s): %s, %ux%u, %zu tiles, %d with a picture\n", when,
         HostPrintable(m_opt.sheet, 200).c_str(), size.width, size.height, tiles.size(),
         withPicture);
}

int CStreamRun::Summary() {
  int result = 0;
  for (auto& c : m_host.channels) {
    if (!c || !c->loggedIn) continue;
    const CChannelCounts n = c->monitor->Counts();
    printf("ch %d total: frames %llu key %llu audio %llu", c->number,
           static_cast<unsigned long long>(n.frames), static_cast<unsigned long long>(n.keyFrames),
           static_cast<unsigned long long>(n.audio));
    if (!c->spec.isUrl && c->spec.decode) {
      printf(" pictures %llu", static_cast<unsigned long long>(n.pictures));
      if (n.pictures != 0) printf(" (%ux%u)", n.width, n.height);
    }
    printf("\n");
    const bool wantsPictures = !c->spec.isUrl && c->spec.decode && c->spec.mode != 2;
    if (m_opt.requirePictures && wantsPictures && n.pictures == 0) {
      printf("ch %d delivered no decoded picture\n", c->number);
      result = 3;
    }
  }
  return result;
}

int CStreamRun::Run() {
  m_host.start = Clock::now();
  const std::string who = m_opt.userGiven ? m_opt.user : "the default user";
  if (!ReadPassword(who, m_password)) {
    fprintf(stderr, "zul_host: the password is longer than %zu characters\n", kMaxSecret);
    return 2;
  }
  for (size_t i = 0; i < m_opt.channels.size(); ++i) {
    m_host.channels[i].reset(new CChannel());
    m_host.channels[i]->spec = m_opt.channels[i];
    m_host.channels[i]->number = static_cast<int>(i + 1);
    m_host.channels[i]->monitor.reset(new CChannelMonitor(m_opt.channels[i].isUrl));
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  SyscbProps sys{};
  const CallbackBlock first = Callbacks(true);
  memcpy(&sys, &first, sizeof first);
  sys.dwFlags = static_cast<uint32_t>(m_opt.workers) << 1;
  if (m_zul->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)) != 1) {
    printf("ZUL_Initial failed\n");
    return 1;
  }
  int result = 0;
  for (auto& c : m_host.channels) {
    if (c && !Login(*c)) result = 1;
  }
  fflush(stdout);
  if (!m_opt.upgrade.empty() && Upgrade() != 0) result = 1;
  for (auto& c : m_host.channels) {
    if (!c || !c->loggedIn) continue;
    c->running = m_zul->ZUL_Run(static_cast<BYTE>(c->number)) == 1;
    if (!c->running) {
      printf("ch %d: ZUL_Run failed\n", c->number);
      result = 1;
    }
  }
  const Clock::time_point begin = Clock::now();
  for (int second = 1; second <= m_opt.duration && !g_interrupted; ++second) {
    std::this_thread::sleep_until(begin + std::chrono::seconds(second));
    PrintStatus(second);
    if (m_opt.snapshotEvery > 0 && second % m_opt.snapshotEvery == 0 && second < m_opt.duration) {
      Snapshot(("at " + std::to_string(second) + "s").c_str());
    }
  }
  for (auto& c : m_host.channels) {
    if (c && c->running && m_zul->ZUL_Stop(static_cast<BYTE>(c->number)) != 1) {
      // A channel the engine removed on its own (a disconnect) is gone already.
      printf("ch %d: ZUL_Stop answered 0\n", c->number);
    }
  }
  // After the engine's threads are gone no callback touches the copies.
  if (m_zul->ZUL_Exit() != 1) {
    printf("ZUL_Exit failed\n");
    result = 1;
  }
  Snapshot("end");
  const int pictures = Summary();
  fflush(stdout);
  return result != 0 ? result : pictures;
}

}  // namespace

const char* StreamUsage() {
  return "usage: zul_host [-v] --store FILE stream [OPTIONS] CHANNEL...\n"
         "  CHANNEL               ADDRESS:PORT (or [IPV6]:PORT) of a device, logged in\n"
         "                        through ZUL_Login, or rtsp://[USER@]HOST[:PORT]/PATH\n"
         "  --user NAME           user name for the logins (a URL's own user wins)\n"
         "                        the password comes from ZUL_HOST_PASSWORD, or is asked\n"
         "                        for on the terminal; it never goes on the command line\n"
         "  --duration SECONDS    how long to stream (default 10; 0: log in only)\n"
         "  --sheet FILE          PNG contact sheet of the latest pictures at the end\n"
         "  --snapshot-every N    also every N seconds (needs --sheet)\n"
         "  --upgrade FILE        firmware upgrade of the first device channel first\n"
         "  --require-pictures    exit 3 when a decoding channel gave no picture\n"
         "  --workers N           decode workers (0 to 100)\n"
         " options for the channels that follow them:\n"
         "  --codec auto|mpeg4|mjpeg|h264|h265   --mode video|av|audio\n"
         "  --transport tcp|udp|multicast|http   --plain-rtp 0|1\n"
         "  --color bgra|bgr|i420                --decode on|off\n"
         " (tcp is RTP interleaved in the RTSP connection; a streaming device that\n"
         "  does not send plain RTP gets it tunnelled over HTTP, as with http)\n";
}

bool ParseStreamOptions(int argc, char** argv, CStreamOptions* o, std::string* error) {
  CChannelSpec current;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    const bool hasValue = i + 1 < argc;
    auto value = [&]() { return argv[++i]; };
    auto bad = [&](const char* what) {
      *error = std::string("bad ") + what + " value";
      return false;
    };
    if (a[0] != '-') {
      CChannelSpec spec = current;
      if (!ParseChannel(a, &spec, error)) return false;
      if (o->channels.size() == kMaxChannels) {
        *error = "at most 32 channels";
        return false;
      }
      if (spec.tunnel && spec.plainRtp != 0) {
        *error = "the HTTP tunnel needs --plain-rtp 0";
        return false;
      }
      o->channels.push_back(spec);
      continue;
    }
    if (!hasValue && strcmp(a, "--require-pictures") != 0) {
      *error = std::string("unknown option or missing value: ") + HostPrintable(a, 40);
      return false;
    }
    BYTE b = 0;
    if (strcmp(a, "--require-pictures") == 0) {
      o->requirePictures = true;
    } else if (strcmp(a, "--user") == 0) {
      o->user = value();
      o->userGiven = true;
      if (o->user.size() > sizeof(LoginProps{}.chUsername) - 1) return bad("--user");
    } else if (strcmp(a, "--duration") == 0) {
      if (!ParseInt(value(), 0, 86400, &o->duration)) return bad("--duration");
    } else if (strcmp(a, "--snapshot-every") == 0) {
      if (!ParseInt(value(), 1, 86400, &o->snapshotEvery)) return bad("--snapshot-every");
    } else if (strcmp(a, "--workers") == 0) {
      if (!ParseInt(value(), 0, 100, &o->workers)) return bad("--workers");
    } else if (strcmp(a, "--sheet") == 0) {
      o->sheet = value();
    } else if (strcmp(a, "--upgrade") == 0) {
      o->upgrade = value();
    } else if (strcmp(a, "--codec") == 0) {
      if (!Pick(kCodecs, value(), &current.codec)) return bad("--codec");
    } else if (strcmp(a, "--mode") == 0) {
      if (!Pick(kModes, value(), &current.mode)) return bad("--mode");
    } else if (strcmp(a, "--transport") == 0) {
      if (!Pick(kTransports, value(), &b)) return bad("--transport");
      // The component tunnels a TCP stream over HTTP unless the device
      // sends plain RTP; multicast goes through the RTSP client.
      current.transport = b == 1 ? 1 : 0;
      current.multicast = b == 2 ? 1 : 0;
      current.tunnel = b == 3;
      if (current.tunnel) current.plainRtp = 0;
    } else if (strcmp(a, "--plain-rtp") == 0) {
      if (!Pick(kSwitches, value(), &current.plainRtp)) return bad("--plain-rtp");
    } else if (strcmp(a, "--color") == 0) {
      if (!Pick(kColors, value(), &current.colorFormat)) return bad("--color");
    } else if (strcmp(a, "--decode") == 0) {
      if (!Pick(kSwitches, value(), &b)) return bad("--decode");
      current.decode = b != 0;
    } else {
      *error = std::string("unknown option: ") + HostPrintable(a, 40);
      return false;
    }
  }
  if (o->channels.empty()) {
    *error = "no channel given";
    return false;
  }
  if (o->snapshotEvery > 0 && o->sheet.empty()) {
    *error = "--snapshot-every needs --sheet";
    return false;
  }
  return true;
}

int RunStream(IIZUL_COM* zul, const CStreamOptions& options) {
  CStreamRun run(zul, options);
  return run.Run();
}
