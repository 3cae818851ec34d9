/*
 * Runs one firmware job against a device: checks the host's record, logs in, starts a thread and
 * carries its reports back to the host. Run builds the session with MakeSession and FillJob, and
 * Start publishes session and thread together under m_StateLock. The thread then takes one of two
 * paths: CgiUpload hands a single URL to the session's request path, while RawUpload, for class-2
 * devices, sends each part file on a socket of its own. Reports from both paths go through the
 * session's callback into Progress, which lets one end value through. Stop and Close post or wait,
 * and the session is deleted only after the thread has ended.
 */
#include "device/upgrade_fw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device/dev_types.h"
#include "device/http_client.h"
#include "device/live_reader.h"
#include "device/media_config.h"
#include "device/request_transfer.h"
#include "device/zul436_live_reader.h"
#include "platform/kernel.h"
#include "platform/winsock.h"
#include "support/socket_api.h"
#include "support/str_utils.h"
#include "support/trace.h"

std::atomic<int> CUpgradeFw::s_nRawWaitSec{0};

namespace {

// Set by RunThread for as long as the job runs. Stop, Close and the destructor compare it with
// this to learn that they are on the job's own thread, where waiting for the thread would hang for
// good.
thread_local CUpgradeFw* t_pJob = nullptr;

// Run holds nFileCount of an upload to 1..50 before FillJob copies that many paths without a check
// of its own.
constexpr INT kMaxJobFiles = 50;
constexpr DWORD kJobReplySize = 1048576;
constexpr size_t kJobUrlSize = 2048;

// The CGI path's actions by job kind. Kind 0 adds the restore command and
// "&from=AP", kind 8 the channel list; kind 1 takes no parameters.
struct JobAction {
  const char* pszAction;
  bool bTakesParam;
};
// The index is bID, so the order of the rows is part of the interface. Rows 1 and 8 already carry
// the start of their parameters in the action text; JobUrl completes row 8 with the channel
// numbers.
constexpr JobAction kJobActions[] = {
    {"upgrade", true},
    {"download&filename=System.bin", false},
    {"upgrade_language", true},
    {"upgrade_logo", true},
    {"upgrade_secure_ic", true},
    {"upgrade_title_font", true},
    {"upgrade_notify_font", true},
    {"upgrade_intro_video", true},
    {"upgrade_camera&channels=", false},
    {"upgrade_backup_alert_font", true},
};
// 10 rows, so bID 0..9 is valid. Run refuses anything higher, and JobUrl indexes the table relying
// on that.
constexpr BYTE kJobKinds = sizeof kJobActions / sizeof kJobActions[0];

// The raw path: rows 1..17 are the same for every device type; row 0 is the
// kernel of the type, row 18 has no file.
constexpr const char* kPartFileNames[kPartFileRows] = {
    nullptr,     "BOOT.BIN",   "MCU.BIN",    "QN093.BIN",  "QN014.BIN", "HTML.BIN",  "LANGU1.GZ",
    "LANGU2.GZ", "LANGU3.GZ",  "LANGU4.GZ",  "LANGU5.GZ",  "LANGU6.GZ", "LANGU7.GZ", "LANGU8.GZ",
    "LANGU9.GZ", "LANGU10.GZ", "LANGU11.GZ", "PLAYER.BIN", nullptr,
};
struct KernelName {
  WORD wType;
  const char* pszName;
};
// Also the list of class-2 types that can be upgraded: Run refuses a class-2 job whose type has no
// row here.
constexpr KernelName kKernelNames[] = {
    {9, "KERNEL16.BIN"},
    {8, "KERNEL8.BIN"},
    {7, "KERNEL4.BIN"},
};

const char* KernelFor(WORD type) {
  for (const KernelName& k : kKernelNames) {
    if (k.wType == type) return k.pszName;
  }
  return nullptr;
}

// The header goes out as a block of exactly this size, so the file data starts at byte 1024 of the
// connection whatever the header's length.
constexpr DWORD kRawBlockSize = 1024;
// Progress is reported and a posted quit is noticed once per piece.
constexpr DWORD kRawPiece = 1300;
constexpr int kRawReplySize = 512;
// The size of the part travels in FILESIZE and its table row in Type; Content-Length stays 0. The
// proxy form below takes two more arguments in front, host and port, so the two snprintf calls in
// SendPartFile must follow their own format.
constexpr char kRawHeader[] =
    "POST /UpgradeFW2.cgi?Cookie=%s&FILESIZE=%d&Type=%d%s HTTP/1.1\r\nAccept: */* \r\n"
    "Accept-Language: zh-tw\r\nContent-Length: 0\r\nUser-Agent: BOKRIL/1.0\r\nHost: %s\r\n"
    "Connection: Keep-Alive\r\n\r\n";
constexpr char kRawHeaderProxy[] =
    "POST http://%s:%d/UpgradeFW2.cgi?Cookie=%s&FILESIZE=%d&Type=%d%s HTTP/1.1\r\n"
    "Accept: */* \r\nAccept-Language: zh-tw\r\nContent-Length: 0\r\nUser-Agent: BOKRIL/1.0\r\n"
    "Host: %s\r\nConnection: Keep-Alive\r\n\r\n";

// Borrowed pointer: the holder keeps ownership. Null when the session or its holder is missing.
MediaDataRec* RecordOf(LiveReader* session) {
  return session != nullptr && session->GetHolder() != nullptr
             ? session->GetHolder()->m_pMediaDataRec.get()
             : nullptr;
}

// Every text field of the copy ends within its field.
template <size_t N>
void EndField(char (&field)[N]) {
  field[N - 1] = '\0';
}

// The host may hand over fields without a terminator. This runs on the copy before strstr, strcmp
// or strlen read it, which would otherwise run on into the next field.
void EndFields(FwProps* fw) {
  EndField(fw->chParam);
  for (char(&path)[260] : fw->chFilePath) EndField(path);
  EndField(fw->chTargetPath);
  EndField(fw->chUsername);
  EndField(fw->chPassword);
  EndField(fw->chHost);
  EndField(fw->proxy.chHost);
}

// "NAT:" before the host marks a NAT connection; it goes from the host's own
// record, within the field.
bool TakeNatPrefix(char (&host)[128]) {
  static const char kNat[] = "NAT:";
  if (strncmp(host, kNat, sizeof kNat - 1) != 0) return false;
  // Cannot go below zero, since the four prefix characters were just matched. "NAT:cam1" has
  // length 8, so 4 characters move to the front and the other 124 bytes are cleared, which also
  // ends the text.
  const size_t rest = strnlen(host, sizeof host) - (sizeof kNat - 1);
  memmove(host, host + sizeof kNat - 1, rest);
  memset(host + rest, 0, sizeof host - rest);
  return true;
}

// Text appended within a fixed buffer; once a piece does not fit, Ok() is false.
class UrlText {
 public:
  explicit UrlText(char (&out)[kJobUrlSize]) : m_out(out) { m_out[0] = '\0'; }
  void Add(const char* text) {
    const size_t n = strlen(text);
    // The comparison keeps one byte for the terminator: into an empty buffer 2047 characters fit,
    // 2048 do not. m_used stays at 2047 or below, so the subtraction cannot wrap. After one
    // failure later pieces are dropped too, even short ones, so no text with a gap is built.
    if (!m_ok || n >= kJobUrlSize - m_used) {
      m_ok = false;
      return;
    }
    memcpy(m_out + m_used, text, n + 1);
    m_used += n;
  }
  void Add(unsigned number) {
    char digits[16];
    snprintf(digits, sizeof digits, "%u", number);
    Add(digits);
  }
  bool Ok() const { return m_ok; }

 private:
  char (&m_out)[kJobUrlSize];
  size_t m_used = 0;
  bool m_ok = true;
};

// "http://host:port/path?action=..." of the CGI path; false when it does not fit.
bool JobUrl(const FwProps& fw, const MediaDataRec& rec, char (&url)[kJobUrlSize]) {
  const JobAction& action = kJobActions[fw.bID];
  UrlText text(url);
  text.Add("http://");
  text.Add(rec.chHost);
  text.Add(":");
  text.Add(static_cast<unsigned>(rec.dwWebPort));
  text.Add(fw.bID == 1 ? "/cgi-bin/supervisor/System.cgi?action="
                       : "/cgi-bin/supervisor/Firmware.cgi?action=");
  text.Add(action.pszAction);
  if (fw.bID == 0 && fw.bRestoreFlag != 0) text.Add("&command=restore");
  if (action.bTakesParam && fw.chParam[0] != '\0') {
    text.Add("&");
    text.Add(fw.chParam);
  }
  if (fw.bID == 0) text.Add("&from=AP");
  if (fw.bID == 8) {
    // Bit n stands for channel n + 1. Mask 0x0005 has bits 0 and 2 set and gives "1,3"; the
    // separator is empty until the first number has been written.
    const char* comma = "";
    for (unsigned bit = 0; bit < 16; ++bit) {
      if ((fw.wCameraMask >> bit) & 1u) {
        text.Add(comma);
        text.Add(bit + 1);
        comma = ",";
      }
    }
  }
  return text.Ok();
}

}  // namespace

struct CUpgradeFw::ThreadStart {
  CUpgradeFw* job;
  std::shared_ptr<CUpgradeFw> keep;  // empty when no shared_ptr holds the job
};

CUpgradeFw::CUpgradeFw(CZUL* owner)
    : m_pSession(nullptr),
      m_pOwner(owner),
      m_hEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_hThread(nullptr),
      m_dwThreadId(0),
      m_pfnThread(nullptr),
      m_PartFiles(),
      m_Fw() {}

// The thread reads the part files and uses the session, so the wait has to come before both are
// released.
CUpgradeFw::~CUpgradeFw() {
  if (m_hThread != nullptr) {
    // The thread's own last share ends it here: it cannot wait for itself.
    if (ThisThreadJob() != this) WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  FreePartFiles();
  if (m_hEvent != nullptr) CloseHandle(m_hEvent);
  delete m_pSession;
  memset(m_Fw.chPassword, 0, sizeof m_Fw.chPassword);
}

CUpgradeFw* CUpgradeFw::ThisThreadJob() { return t_pJob; }

INT CUpgradeFw::CompareFwVersion(const char* reference, const char* version) {
  // Looking at 5 characters at most is enough to tell exactly 4 from longer, and keeps the read
  // short on a text without an end.
  if (reference == nullptr || version == nullptr || strnlen(reference, 5) != 4 ||
      strnlen(version, 5) != 4)
    return -1;
  // The first differing character decides. Reference "1070" against "1069": the third characters
  // are '7' and '6', so the result is 2 and the last pair is not looked at.
  for (int i = 0; i < 4; ++i) {
    const auto r = static_cast<signed char>(reference[i]);
    const auto v = static_cast<signed char>(version[i]);
    if (v > r) return 1;
    if (v < r) return 2;
  }
  return 0;
}

// ---- Starting ----------------------------------------------------------------------

BOOL CUpgradeFw::Run(FwProps* props) {
  if (props == nullptr) return 0;
  {
    // An early refusal that spares the login. The lock is not held during the login, so Start has
    // to make the same test again.
    std::lock_guard<std::mutex> guard(m_StateLock);
    if (m_bClosed || m_pSession != nullptr || m_hThread != nullptr) return 0;
  }
  // The copy holds the password: wiped on every way out.
  struct WipedProps : FwProps {
    ~WipedProps() { memset(chPassword, 0, sizeof chPassword); }
  } fw;
  memcpy(static_cast<FwProps*>(&fw), props, sizeof(FwProps));
  EndFields(&fw);
  // A job that could not end (no file, too many for the table, no action,
  // a class-2 type without a part-file table) never starts.
  const bool upload = fw.bID != 1;
  const BYTE deviceClass = GetDeviceClass(fw.wDeviceType);
  if (fw.bID >= kJobKinds || (upload && (fw.nFileCount < 1 || fw.nFileCount > kMaxJobFiles)) ||
      (deviceClass == 2 && KernelFor(fw.wDeviceType) == nullptr)) {
    TracePrintf("???#%d CUpgradeFw::Run: job kind %u with %d files for type %u refused. \n",
                __LINE__, fw.bID, fw.nFileCount, static_cast<unsigned>(fw.wDeviceType));
    return 0;
  }
  // Strips the prefix from the host's own record, which stays changed even when a later step
  // refuses the job. The copy loses it too, because the session's records are filled from there.
  const bool nat = TakeNatPrefix(props->chHost);
  if (nat) TakeNatPrefix(fw.chHost);
  std::unique_ptr<LiveReader> session = MakeSession(fw, nat);
  if (!session || !FillJob(session.get(), fw)) return 0;
  if (!Start(&session, fw, deviceClass)) return 0;
  return 1;
}

// Works with two sessions: a temporary one logs in and learns the firmware version, then a second
// one of the type the path needs takes over its records. Any early return deletes whatever has
// been built so far.
std::unique_ptr<LiveReader> CUpgradeFw::MakeSession(const FwProps& fw, bool nat) {
  std::unique_ptr<LiveReader> temp(new (std::nothrow) LiveReader());
  MediaDataRec* rec = nullptr;
  if (!temp || temp->Init() != 1 || (rec = RecordOf(temp.get())) == nullptr) return nullptr;
  // Applied twice, before the login and again after the copy, so the job's session holds the
  // host's values whatever the login left in these fields.
  auto fill = [&fw, nat](MediaDataRec* r) {
    CopyField(r->chUsername, fw.chUsername);
    CopyField(r->chPassword, fw.chPassword);
    CopyField(r->chHost, fw.chHost);
    r->dwWebPort = fw.wPort;
    r->nIsNATConn = nat ? 1 : 0;
  };
  if (fw.proxy.bEnable != 0) {
    rec->proxy = fw.proxy;
  } else {
    memset(&rec->proxy, 0, sizeof rec->proxy);
  }
  fill(rec);
  rec->wWebServer = fw.wDeviceType;

  const BYTE deviceClass = GetDeviceClass(fw.wDeviceType);
  // Devices outside classes 1..3 go on without a login here.
  if (deviceClass >= 1 && deviceClass <= 3 && temp->Login(temp->GetHolder()) != 1) {
    TracePrintf("??#%d CUpgradeFw::Run: error.\n", __LINE__);
    return nullptr;
  }
  if (deviceClass == 2) {
    char version[sizeof rec->chFirmwareVersion + 1];
    FieldText(rec->chFirmwareVersion, version);
    // Only the result 2 refuses: "1069" is too old, while "1070" gives 0 and "1100" gives 1. A
    // version that is not 4 characters long gives -1 and passes as well.
    if (CompareFwVersion("1070", version) == 2) {
      TracePrintf("?#%d CUpgradeFw::Run: error.\n", __LINE__);
      return nullptr;
    }
  }
  // RawUpload opens its own sockets and needs the session only for its record, its messages and
  // its callback, so class 2 gets the plain LiveReader.
  std::unique_ptr<LiveReader> session(deviceClass == 2 ? new (std::nothrow) LiveReader()
                                                       : new (std::nothrow) ZUL436LiveReader());
  if (!session || session->Init() != 1 || session->CopyFrom(temp.get()) != 1) return nullptr;
  // The records are the upgrade session's now: the temporary session forgets them.
  temp->GetHolder()->Reset();
  temp.reset();
  MediaDataRec* own = RecordOf(session.get());
  if (own == nullptr) return nullptr;
  fill(own);
  return session;
}

bool CUpgradeFw::FillJob(LiveReader* session, const FwProps& fw) {
  MediaDataRec* rec = RecordOf(session);
  if (rec->pUpgradeParams == nullptr) {
    // Zeroed, so fields that the job's kind does not set below read as 0.
    rec->pUpgradeParams = static_cast<UpgradeParamsRec*>(calloc(1, sizeof(UpgradeParamsRec)));
    if (rec->pUpgradeParams == nullptr) return false;
  }
  UpgradeParamsRec* job = rec->pUpgradeParams;
  CopyField(job->chParam, fw.chParam);
  job->bID = fw.bID;
  job->wCameraMask = fw.wCameraMask;
  // For the download the single path is where the reply is saved, not a file to send.
  if (fw.bID == 1) {
    CopyField(job->chFilePath[0], fw.chTargetPath);
    job->nFileCount = 1;
  } else {
    // Kind 0 sends the "xml" files last, each kind its files in order.
    job->nFileCount = fw.nFileCount;
    INT slot = 0;
    // Each file is taken in exactly one pass, so slot ends at nFileCount. For kind 0, "a.bin",
    // "b.xml", "c.bin" become "a.bin", "c.bin", "b.xml".
    for (int pass = 0; pass < (fw.bID == 0 ? 2 : 1); ++pass) {
      for (INT i = 0; i < fw.nFileCount; ++i) {
        // Matches "xml" anywhere in the path, a directory name included, and only in lower case.
        const bool xml = fw.bID == 0 && strstr(fw.chFilePath[i], "xml") != nullptr;
        if (fw.bID == 0 && xml != (pass == 1)) continue;
        CopyField(job->chFilePath[slot++], fw.chFilePath[i]);
      }
    }
    if (fw.bID == 0) job->bRestore = fw.bRestoreFlag;
  }
  // Without a host callback Progress is not registered, which is why it can call ProgressCallback
  // without a null test. The raw this stays valid for the session's reports because the thread is
  // waited for, or holds a share, before the job goes.
  if (fw.ProgressCallback != nullptr) {
    session->SetCallback(&CUpgradeFw::Progress, reinterpret_cast<UINT_PTR>(this));
  }
  return true;
}

bool CUpgradeFw::Start(std::unique_ptr<LiveReader>* session, const FwProps& fw, BYTE deviceClass) {
  // weak_from_this().lock() gives an empty pointer when no shared_ptr owns the job, where
  // shared_from_this() would throw.
  auto* start = new (std::nothrow) ThreadStart{this, weak_from_this().lock()};
  if (start == nullptr) return false;
  std::lock_guard<std::mutex> guard(m_StateLock);
  // The deciding test: a Close or a second Run may have come in while this one was logging in. The
  // caller still owns the session then and deletes it.
  if (m_bClosed || m_pSession != nullptr || m_hThread != nullptr) {
    delete start;
    return false;
  }
  // Record, session and thread function must be in place before CreateThread, since the new thread
  // reads them at once and without the lock.
  memcpy(&m_Fw, &fw, sizeof m_Fw);
  m_pfnThread = deviceClass == 2 ? &CUpgradeFw::Fn_ZUL61xUpgradeFW_Thread
                                 : &CUpgradeFw::Fn_ZULUpgradeFW_Thread;
  m_pSession = session->release();
  m_hThread = CreateThread(nullptr, 0, m_pfnThread, start, 0, &m_dwThreadId);
  if (m_hThread == nullptr) {
    // Hands the session back to the caller's unique_ptr. Both members are null again, so another
    // Run may be tried.
    session->reset(m_pSession);
    m_pSession = nullptr;
    delete start;
    return false;
  }
  return true;
}

// ---- Ending ------------------------------------------------------------------------

std::unique_ptr<LiveReader> CUpgradeFw::TakeSession() {
  // Only the pointer is taken under the lock; the caller deletes the session after it is released.
  // When two host threads end the job at once, the second gets an empty pointer, so the session is
  // deleted once.
  std::lock_guard<std::mutex> guard(m_StateLock);
  std::unique_ptr<LiveReader> session(m_pSession);
  m_pSession = nullptr;
  return session;
}

void CUpgradeFw::Join() {
  HANDLE thread = nullptr;
  {
    // Copies the handle so that the wait happens outside the lock, which the other calls need
    // meanwhile.
    std::lock_guard<std::mutex> guard(m_StateLock);
    thread = m_hThread;
  }
  // The handle stays open while this job lives, which the caller's share
  // guarantees.
  if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
  TakeSession().reset();
}

BOOL CUpgradeFw::Stop() {
  bool ended = false;
  {
    std::lock_guard<std::mutex> guard(m_StateLock);
    if (m_pSession == nullptr) return 0;
    // A wait of 0 only asks whether the thread has ended. The handle is valid here because Start
    // sets it together with the session. An ended job still goes through Join below, so its
    // session is deleted although the answer is 0.
    ended = WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0;
    // Posted under the lock: whoever deletes the session takes it out first.
    if (!ended) m_pSession->PostMessage(kMsgQuit, 0, 0);
  }
  if (ThisThreadJob() == this) return 1;  // the job ends after this report
  Join();
  return ended ? 0 : 1;
}

void CUpgradeFw::Close() {
  {
    std::lock_guard<std::mutex> guard(m_StateLock);
    // Set before anything else, so that a Run still busy with its login is turned away in Start.
    m_bClosed = true;
    if (ThisThreadJob() == this) {
      m_bSilenced = true;
      if (m_pSession != nullptr) m_pSession->PostMessage(kMsgQuit, 0, 0);
      // The session is left in place, as the request or upload is still using it; the destructor
      // or a later Join deletes it.
      return;
    }
  }
  Join();
}

// ---- Reports -----------------------------------------------------------------------

void CUpgradeFw::Progress(int32_t value, const char* host, intptr_t zero, uintptr_t user) {
  auto* job = reinterpret_cast<CUpgradeFw*>(user);
  // The first end value wins. That lets the thread report its own result at the end without
  // knowing whether the request path has already done so.
  if (job->m_bSilenced.load() || job->m_bToldEnd) return;
  if (value > 100) value = 100;
  // Marked before the host is called, so a report made from inside the callback cannot bring a
  // second end value.
  if (value == 100 || value < 0) job->m_bToldEnd = true;
  // The host gets back its own dwUser; the user value of the session's callback is the job
  // pointer.
  job->m_Fw.ProgressCallback(value, host, zero, job->m_Fw.dwUser);
}

// Reads m_pSession without the lock: it was set before the thread existed and is taken away only
// after the thread has ended.
void CUpgradeFw::Tell(INT value) {
  MediaDataRec* rec = RecordOf(m_pSession);
  if (rec != nullptr) m_pSession->CallbackEx(value, rec->chHost, 0);
}

// ---- The thread ----------------------------------------------------------------------

DWORD CUpgradeFw::Fn_ZULUpgradeFW_Thread(LPVOID param) { return RunThread(param, false); }

DWORD CUpgradeFw::Fn_ZUL61xUpgradeFW_Thread(LPVOID param) { return RunThread(param, true); }

DWORD CUpgradeFw::RunThread(LPVOID param, bool raw) {
  // Takes over the start record and with it the thread's share of the job, which keeps the job
  // alive until the reset below.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
  CUpgradeFw* job = start->job;
  t_pJob = job;
  if (raw) {
    const bool done = job->RawUpload();
    job->FreePartFiles();
    // The only 100 of the raw path, as SendPartFile stops at 99. A quit is told as -1, like any
    // other failure.
    job->Tell(done ? 100 : -1);
  } else {
    job->CgiUpload();
  }
  // The last share may go here: the destructor still sees its own thread.
  start.reset();
  // The job may be gone by now, so nothing after the reset goes through its pointer.
  t_pJob = nullptr;
  return 0;
}

bool CUpgradeFw::QuitPosted() {
  UINT msg = 0;
  return m_pSession->PeekMessage(&msg) == 1 && msg == kMsgQuit;
}

void CUpgradeFw::CgiUpload() {
  LiveReader* session = m_pSession;
  MediaRecHolder* holder = session->GetHolder();
  MediaDataRec* rec = RecordOf(session);
  std::unique_ptr<BYTE, FreeDeleter> reply(static_cast<BYTE*>(malloc(kJobReplySize)));
  char url[kJobUrlSize];
  // Stays 0 when the buffer or the URL could not be made, which leads to a failure report below.
  INT result = 0;
  if (!reply || !JobUrl(m_Fw, *rec, url)) {
    TracePrintf("?#%d ZUL: Fn_ZULUpgradeFW_Thread, the request could not be built. \n", __LINE__);
  } else {
    // Goes in as the room in the reply buffer.
    DWORD length = kJobReplySize;
    result = session->GetMediaConfig()->Request(holder, 0, url, reply.get(), &length);
  }
  if (result != 1) TracePrintf("?#%d ZUL: Fn_ZULUpgradeFW_Thread, error=%d. \n", __LINE__, result);
  TracePrintf("#%d ZUL: Fn_ZULUpgradeFW_Thread, close. \n", __LINE__);
  // The request path made its final report; one that left early did not.
  Tell(result > 0 ? 100 : session->GetReplyErrorCode(m_Fw.bID == 1 ? 3 : 2, holder));
}

// ---- The raw path of class-2 devices ---------------------------------------------------

int CUpgradeFw::RawWait(int partSec) const {
  const int lowered = s_nRawWaitSec.load();
  return lowered > 0 ? lowered : partSec;
}

// Safe to repeat: it runs before loading, after the upload and in the destructor. Each pointer is
// nulled after its free, and the names are kept.
void CUpgradeFw::FreePartFiles() {
  for (PartFileRow& row : m_PartFiles) {
    free(row.pData);
    row = PartFileRow{row.pszName, 0, 0, nullptr};
  }
}

// Picks the host's files by name: a row is loaded only when its table name, put behind the
// directory of the first path, equals one of the given paths. Files with other names or in other
// directories are passed over without an error.
bool CUpgradeFw::LoadPartFiles() {
  FreePartFiles();
  for (DWORD i = 0; i < kPartFileRows; ++i) m_PartFiles[i].pszName = kPartFileNames[i];
  m_PartFiles[0].pszName = KernelFor(m_Fw.wDeviceType);
  // The directory of the first path, its last '/' included.
  const char* first = m_Fw.chFilePath[0];
  const char* slash = strrchr(first, '/');
  // "/fw/MCU.BIN" has its last slash at index 3, so 4 characters, "/fw/", are kept. Without a
  // slash the length is 0 and the bare names are compared.
  const size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - first) + 1 : 0;
  bool any = false;
  for (PartFileRow& row : m_PartFiles) {
    if (row.pszName == nullptr) continue;
    char path[sizeof m_Fw.chFilePath[0] + 16];
    const int n =
        snprintf(path, sizeof path, "%.*s%s", static_cast<int>(dirLength), first, row.pszName);
    // A path too long for a chFilePath field cannot equal any of them, so the row is skipped.
    if (n < 0 || static_cast<size_t>(n) >= sizeof m_Fw.chFilePath[0]) continue;
    bool named = false;
    for (INT i = 0; i < m_Fw.nFileCount && !named; ++i)
      named = strcmp(path, m_Fw.chFilePath[i]) == 0;
    if (!named) continue;
    // FILESIZE is a signed 32-bit number.
    CJobFile file;
    // One named file that cannot be used fails the whole job before anything is sent. Rows loaded
    // so far are freed by RunThread.
    if (!file.Open(path) || file.Size() > 0x7FFFFFFF) return false;
    row.dwSize = static_cast<DWORD>(file.Size());
    // malloc(0) may return null, which would look like a failed allocation; an empty file
    // therefore gets 1 byte.
    row.pData = static_cast<BYTE*>(malloc(row.dwSize > 0 ? row.dwSize : 1));
    if (row.pData == nullptr || !file.Read(row.pData)) return false;
    row.bLoaded = 1;
    any = true;
  }
  return any;
}

bool CUpgradeFw::RawUpload() {
  // ZUL61xDWReader::Login has nothing to do for these devices.
  if (!LoadPartFiles()) {
    TracePrintf("?#%d Fn_ZUL61xUpgradeFW_Thread: error.\n", __LINE__);
    return false;
  }
  // Size and last row are needed before the first send: the percentage runs over all files
  // together, and only the request of the last loaded row asks for the reboot. With rows 0, 1 and
  // 5 loaded, that is row 5.
  ULONGLONG total = 0;
  DWORD last = 0;
  for (DWORD i = 0; i < kPartFileRows; ++i) {
    if (m_PartFiles[i].bLoaded == 0) continue;
    total += m_PartFiles[i].dwSize;
    last = i;
  }
  ULONGLONG sent = 0;
  for (DWORD i = 0; i < kPartFileRows; ++i) {
    if (m_PartFiles[i].bLoaded == 0) continue;
    // A failed file ends the job here, so the request with the reboot is not reached when an
    // earlier part did not get through.
    if (!SendPartFile(i, i == last, total, &sent)) return false;
  }
  return true;
}

// One part file on a connection of its own: the header block, the data,
// one reply whose content (or absence) says nothing: a device may reboot
// after the last file.
bool CUpgradeFw::SendPartFile(DWORD row, bool last, ULONGLONG total, ULONGLONG* sent) {
  const PartFileRow& part = m_PartFiles[row];
  MediaDataRec* rec = RecordOf(m_pSession);
  const RequestTarget target(rec);
  char cookie[sizeof rec->chSessionID + 1];
  FieldText(rec->chSessionID, cookie);
  // Host and cookie are put into the header text, where a carriage return or line feed would split
  // it into extra lines.
  if (target.HasControlChar() || HasControlChar(cookie, strlen(cookie))) {
    TracePrintf("?#%d Fn_ZUL61xUpgradeFW_Thread: error.\n", __LINE__);
    return false;
  }
  // Zeroed because the whole block is sent, so the bytes after the header go out as zeros.
  char block[kRawBlockSize] = {};
  const char* reboot = last ? "&REBOOT=1" : "";
  const int n =
      target.viaProxy
          ? snprintf(block, sizeof block, kRawHeaderProxy, target.host,
                     static_cast<int>(target.devicePort), cookie, static_cast<int>(part.dwSize),
                     static_cast<int>(row), reboot, target.host)
          : snprintf(block, sizeof block, kRawHeader, cookie, static_cast<int>(part.dwSize),
                     static_cast<int>(row), reboot, target.host);
  // snprintf returns the length it needed; 1024 or more means the header was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof block) {
    TracePrintf("?#%d Fn_ZUL61xUpgradeFW_Thread: error.\n", __LINE__);
    return false;
  }

  SOCKET sock = 0;
  if (SocketAPI::connect(&sock, target.ConnectHost(), target.ConnectPort(), SocketAPI::kKindTcp,
                         static_cast<int>(rec->dwIpv6ScopeId), RawWait(10), 0) != 1) {
    TracePrintf("?#%d Fn_ZUL61xUpgradeFW_Thread: error.\n", __LINE__);
    return false;
  }
  // Closed on every path below.
  struct Closer {
    SOCKET s;
    ~Closer() { closesocket(s); }
  } closer{sock};
  const int rcvbuf = 2048;
  ws2::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf),
                  sizeof rcvbuf);
  // A partial send counts as a failure, here and for the pieces below.
  if (SocketAPI::sendTimeout(sock, block, sizeof block, RawWait(10)) != sizeof block) {
    TracePrintf("?#%d Fn_ZUL61xUpgradeFW_Thread: error.\n", __LINE__);
    return false;
  }
  // 3000 bytes go out as 1300, 1300 and 400. An empty file sends only its header block, and the
  // loop body with its division by total is not entered.
  for (DWORD off = 0; off < part.dwSize;) {
    const DWORD piece = part.dwSize - off < kRawPiece ? part.dwSize - off : kRawPiece;
    if (SocketAPI::sendTimeout(sock, reinterpret_cast<const char*>(part.pData + off),
                               static_cast<int>(piece), RawWait(15)) != static_cast<int>(piece)) {
      TracePrintf("?#%d Fn_ZUL61xUpgradeFW_Thread: error.\n", __LINE__);
      return false;
    }
    off += piece;
    *sent += piece;
    const ULONGLONG p = *sent * 100 / total;  // 64 bits: past 42.9 MB a 32-bit product overflows
    // 1300 of 2600 bytes give 50. The cap keeps the last piece from giving 100, which Progress
    // would take as the end while the reply is still awaited.
    Tell(p > 99 ? 99 : static_cast<INT>(p));
    if (QuitPosted()) return false;
  }
  char reply[kRawReplySize];
  SocketAPI::recvTimeout(sock, reply, sizeof reply, RawWait(15));
  // A quit that arrived during the wait for the reply still turns the job into a failure, even
  // after the last file.
  return !QuitPosted();
}
