/*
 * Runs the component inside the test process and records what it calls back. HostRig first
 * registers the module and creates the object, then starts the peers, and after that Initial and
 * Login hand the collector's callbacks to the component. These are static functions that find
 * their HostCallbacks through the user value, copy the record and append it under one lock, which
 * also wakes waiting tests. Tests wait on a condition over the lists and then read copies of them.
 */
#include "tests/com/host_rig.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/ole.h"
#include "platform/registry.h"
#include "tests/com/com_test_util.h"

// ---- HostCallbacks ------------------------------------------------------------

size_t PictureBytes(uint8_t colorSpace, uint32_t width, uint32_t height) {
  // One factor is widened first, so the product is not cut to 32 bits.
  const size_t pixels = static_cast<size_t>(width) * height;
  switch (colorSpace) {
    case 0:
      return pixels * 3;
    case 1:
      return pixels * 4;
    case 4:
      // A full luma plane and two chroma planes of half width and height, the halves rounded down:
      // 176x144 gives 25344 + 2 x 88 x 72 = 38016 bytes.
      return pixels + 2 * static_cast<size_t>(width / 2) * (height / 2);
    default:
      // An unknown colour space counts as no bytes, so OnImage keeps the record but copies no
      // pixels.
      return 0;
  }
}

SyscbProps HostCallbacks::Syscb(uint32_t flags) {
  SyscbProps s{};
  s.Live_GetBitsImage = &HostCallbacks::OnBits;
  s.Live_GetRawAudio = &HostCallbacks::OnAudio;
  s.Live_GetRawImage = &HostCallbacks::OnImage;
  s.SysCallback = &HostCallbacks::OnEvent;
  // Each callback casts this value back to the collector, which must therefore stay at its address
  // as long as the component may call.
  s.dwUser = reinterpret_cast<uintptr_t>(this);
  s.dwFlags = flags;
  return s;
}

CallbackBlock HostCallbacks::Block() {
  const SyscbProps s = Syscb();
  return CallbackBlock{s.Live_GetBitsImage, s.Live_GetRawAudio, s.Live_GetRawImage, s.SysCallback,
                       s.dwUser};
}

// The caller must hold m_lock, since the waiters' conditions read the same lists. Clear leaves
// m_calls alone, so the count taken by Quiet stays comparable.
void HostCallbacks::Note() {
  ++m_calls;
  m_changed.notify_all();
}

void HostCallbacks::OnBits(int32_t ch, const void* rec, uintptr_t user) {
  auto* self = reinterpret_cast<HostCallbacks*>(user);
  const auto* r = static_cast<const BitsInfoRec*>(rec);
  Bits b;
  b.channel = ch;
  // A null record is still kept, with the channel and no payload, so that the call itself is seen.
  if (r != nullptr) {
    b.rec = *r;
    b.rec.pData = nullptr;
    if (r->pData != nullptr && r->dwDataLen > 0)
      b.payload.assign(r->pData, r->pData + r->dwDataLen);
  }
  self->Keep(&self->m_bits, std::move(b));
}

void HostCallbacks::OnAudio(int32_t ch, const void* rec, uintptr_t user) {
  auto* self = reinterpret_cast<HostCallbacks*>(user);
  const auto* r = static_cast<const RawAudioRec*>(rec);
  Audio a;
  a.channel = ch;
  if (r != nullptr) {
    a.formatTag = r->wFormatTag;
    a.channels = r->nChannels;
    a.samplesPerSec = r->nSamplesPerSec;
    a.bitsPerSample = r->wBitsPerSample;
    if (r->pbAudioData != nullptr && r->dwAudioLen > 0)
      a.pcm.assign(r->pbAudioData, r->pbAudioData + r->dwAudioLen);
  }
  self->Keep(&self->m_audio, std::move(a));
}

void HostCallbacks::OnImage(int32_t ch, const void* rec, uintptr_t user) {
  auto* self = reinterpret_cast<HostCallbacks*>(user);
  const auto* r = static_cast<const RawImageRec*>(rec);
  if (r == nullptr) return;
  // With no picture, width, stream length or compressed flag, the record carries only a data rate
  // and an alarm. It goes to its own list and so never counts as a picture.
  if (r->pImage == nullptr && r->dwWidth == 0 && r->dwStreamLen == 0 && r->bCompressed == 0) {
    self->Keep(&self->m_netReports, NetReport{ch, r->nDataRate, r->bAlarm});
    return;
  }
  Picture p;
  p.channel = ch;
  p.width = r->dwWidth;
  p.height = r->dwHeight;
  p.colorSpace = r->bColorSpace;
  p.compressed = r->bCompressed;
  p.codec = r->bCodec;
  p.frameKind = r->dwFrameKind;
  p.bytes = r->bCompressed != 0 ? r->dwStreamLen : PictureBytes(p.colorSpace, p.width, p.height);
  std::vector<uint8_t> copy;
  if (r->pImage != nullptr && p.bytes > 0) copy.assign(r->pImage, r->pImage + p.bytes);
  // Only compressed records keep their bytes in the list. Decoded pixels go to the channel's
  // last-picture slot alone, or a long run would hold every frame, 101376 bytes each for 176x144
  // BGRA.
  if (p.compressed != 0) p.stream = copy;
  // The lock is taken here rather than through Keep because the list, the pixels and their record
  // must change together; Keep would lock the same non-recursive mutex again.
  std::lock_guard<std::mutex> guard(self->m_lock);
  self->m_pictures.push_back(p);
  // There are slots for channels 0 to 32. A picture of another channel is still listed and
  // counted, but has no last picture.
  if (ch >= 0 && static_cast<size_t>(ch) < self->m_lastPicture.size()) {
    self->m_lastPicture[ch] = std::move(copy);
    self->m_lastPictureInfo[ch] = p;
  }
  self->Note();
}

void HostCallbacks::OnEvent(int32_t ch, int32_t code, intptr_t param, uintptr_t user) {
  auto* self = reinterpret_cast<HostCallbacks*>(user);
  Event e{ch, code, param, ""};
  // For this code a nonzero param is the address of a text, read up to 124 bytes in case no
  // terminator comes. For other codes it is kept as a plain number.
  if (code == ZUL_CALL_SMARTMONITOR_GOLIVE && param != 0) {
    const char* text = reinterpret_cast<const char*>(param);
    e.text.assign(text, strnlen(text, 124));
  }
  self->Keep(&self->m_events, std::move(e));
}

void HostCallbacks::OnProgress(int32_t value, const char* host, intptr_t, uintptr_t user) {
  auto* self = reinterpret_cast<HostCallbacks*>(user);
  Progress p;
  p.value = value;
  if (host != nullptr) p.host.assign(host, strnlen(host, 512));
  self->Keep(&self->m_progress, std::move(p));
}

// The condition is tested before any waiting, so one that already holds returns at once. It must
// not call the getters, which take the same non-recursive lock.
bool HostCallbacks::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), pred);
}

namespace {

template <typename T>
size_t CountOf(const std::vector<T>& items, int32_t channel) {
  size_t n = 0;
  for (const T& item : items) n += item.channel == channel ? 1 : 0;
  return n;
}

template <typename T>
std::vector<T> Of(const std::vector<T>& items, int32_t channel) {
  std::vector<T> out;
  for (const T& item : items) {
    if (item.channel == channel) out.push_back(item);
  }
  return out;
}

}  // namespace

bool HostCallbacks::WaitPictures(int32_t channel, size_t n, int timeoutMs) {
  // The count runs from the last Clear, not from the start of the wait. To wait for new pictures,
  // pass the present count plus the number wanted.
  return WaitUntil([&] { return CountOf(m_pictures, channel) >= n; }, timeoutMs);
}
bool HostCallbacks::WaitBits(int32_t channel, size_t n, int timeoutMs) {
  return WaitUntil([&] { return CountOf(m_bits, channel) >= n; }, timeoutMs);
}
bool HostCallbacks::WaitVideoBits(int32_t channel, size_t n, int timeoutMs) {
  return WaitUntil(
      [&] {
        size_t video = 0;
        for (const Bits& b : m_bits) video += b.channel == channel && IsVideo(b);
        return video >= n;
      },
      timeoutMs);
}
bool HostCallbacks::WaitAudio(int32_t channel, size_t n, int timeoutMs) {
  return WaitUntil([&] { return CountOf(m_audio, channel) >= n; }, timeoutMs);
}
bool HostCallbacks::WaitEvents(size_t n, int timeoutMs) {
  // Events are counted over all channels together, as are network reports below.
  return WaitUntil([&] { return m_events.size() >= n; }, timeoutMs);
}
bool HostCallbacks::WaitNetReports(size_t n, int timeoutMs) {
  return WaitUntil([&] { return m_netReports.size() >= n; }, timeoutMs);
}
bool HostCallbacks::WaitProgressEnd(int timeoutMs) {
  return WaitUntil(
      [&] {
        // Only the newest value decides: after 40 the wait goes on, after 100 or -1 it ends. The
        // empty test must come first because back() needs an element.
        return !m_progress.empty() &&
               (m_progress.back().value >= 100 || m_progress.back().value < 0);
      },
      timeoutMs);
}

std::vector<HostCallbacks::Event> HostCallbacks::Events() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events;
}
std::vector<HostCallbacks::Bits> HostCallbacks::BitsOf(int32_t channel) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Of(m_bits, channel);
}
std::vector<HostCallbacks::Picture> HostCallbacks::PicturesOf(int32_t channel) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Of(m_pictures, channel);
}
std::vector<HostCallbacks::Audio> HostCallbacks::AudioOf(int32_t channel) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Of(m_audio, channel);
}
std::vector<HostCallbacks::NetReport> HostCallbacks::NetReports() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_netReports;
}
std::vector<HostCallbacks::Progress> HostCallbacks::ProgressValues() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_progress;
}

std::vector<uint8_t> HostCallbacks::LastPicture(int32_t channel, Picture* info) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (channel < 0 || static_cast<size_t>(channel) >= m_lastPicture.size()) return {};
  // The record is copied under the same lock as the pixels, so its size and colour space belong to
  // the bytes returned.
  if (info != nullptr) *info = m_lastPictureInfo[channel];
  return m_lastPicture[channel];
}

size_t HostCallbacks::PictureCount(int32_t channel) {
  std::lock_guard<std::mutex> guard(m_lock);
  return CountOf(m_pictures, channel);
}

size_t HostCallbacks::BitsCount(int32_t channel) {
  std::lock_guard<std::mutex> guard(m_lock);
  return CountOf(m_bits, channel);
}

void HostCallbacks::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.clear();
  m_bits.clear();
  m_pictures.clear();
  m_audio.clear();
  m_netReports.clear();
  m_progress.clear();
  // The slots are emptied but not removed, because OnImage and LastPicture check channels against
  // their number.
  for (auto& p : m_lastPicture) p.clear();
}

void HostCallbacks::Quiet() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Marks the present count: with 120 calls so far and 3 more afterwards, CallsSinceQuiet gives 3.
  m_quietAt = m_calls;
}

size_t HostCallbacks::CallsSinceQuiet() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls - m_quietAt;
}

// ---- HostRig ------------------------------------------------------------------

namespace {

std::string BuiltModule() {
  char full[PATH_MAX];
  const std::string built = std::string(ZUL_BINARY_DIR) + "/libzul_com.so";
  // When the path cannot be resolved the plain one is returned, so that dlopen reports the
  // failure.
  return realpath(built.c_str(), full) != nullptr ? std::string(full) : built;
}

}  // namespace

// The body runs before the members are destroyed, so the object is released while the callbacks
// and peers still exist.
HostRig::~HostRig() { StopComponent(); }

std::string HostRig::StartComponent() {
  char tmpl[] = "/tmp/zul_host_rig_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "no temporary folder";
  m_dir = tmpl;
  PlatRegistryReset();
  // The file is set before DllRegisterServer runs, so the registration lands in this rig's own
  // folder.
  if (PlatRegistrySetFile((m_dir + "/registry.txt").c_str()) != ERROR_SUCCESS)
    return "registry file refused";
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
  // keeps the module's symbols from resolving those of others.
  m_module = dlopen(BuiltModule().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_module == nullptr) return std::string("dlopen: ") + dlerror();
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer"));
  if (reg == nullptr || reg() != S_OK) return "DllRegisterServer failed";
  // SUCCEEDED also accepts S_FALSE, COM being initialised on this thread already; that too needs
  // its matching CoUninitialize.
  m_comInitialised = SUCCEEDED(CoInitialize(nullptr));
  const HRESULT hr = CoCreateInstance(CLSID_CIZUL_COM, nullptr, CLSCTX_INPROC_SERVER, IID_IIZUL_COM,
                                      reinterpret_cast<void**>(&m_zul));
  if (hr != S_OK || m_zul == nullptr) return "CoCreateInstance failed: " + std::to_string(hr);
  return "";
}

std::string HostRig::StartPeers(const std::vector<std::string>& serverArgs) {
  if (!server.Start(serverArgs)) return "RTSP server: " + server.Output();
  // The server goes first because the device needs its port to relay to.
  return StartDevice(static_cast<uint16_t>(server.Port()));
}

std::string HostRig::StartDevice(uint16_t upstream) {
  if (!device.Start()) return "test device did not start";
  device.UseDefaultDevice();
  device.SetFact("Product-ID", "154");
  device.SetFact("Stream-Format", "");
  if (upstream != 0) device.SetUpstream(upstream, testdev::RelayMode::kRtspServer);
  return "";
}

// Each step checks and then resets its own state, so this also works after a start that ended
// halfway, and a second call, as from the destructor, does nothing.
void HostRig::StopComponent() {
  if (m_zul != nullptr) {
    // The object has to go before CoUninitialize closes COM on this thread.
    m_zul->Release();
    m_zul = nullptr;
  }
  if (m_comInitialised) CoUninitialize();
  m_comInitialised = false;
  if (!m_dir.empty()) {
    PlatRegistryReset();
    const std::string cmd = "rm -rf '" + m_dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    m_dir.clear();
  }
}

HRESULT HostRig::Invoke(DISPID id, std::vector<VARIANT> args) {
  DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr =
      m_zul->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  // Frees whatever the method left in the result; callers get only the HRESULT.
  VariantClear(&result);
  return hr;
}

HRESULT HostRig::Initial(uint32_t flags, bool byInvoke) {
  // The component keeps the values, not the record.
  const SyscbProps sys = callbacks.Syscb(flags);
  if (byInvoke) return Invoke(1, {VarAddr(&sys)});
  return m_zul->ZUL_Initial(reinterpret_cast<intptr_t>(&sys));
}

LoginProps HostRig::Props() {
  LoginProps p;
  memset(&p, 0, sizeof p);
  // The component fills in its defaults first; the test's own values follow so that they win.
  m_zul->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&p));
  snprintf(p.chHost, sizeof p.chHost, "127.0.0.1");
  // The port is read from the device, so the device must have been started.
  p.wWebPort = device.Port();
  snprintf(p.chUsername, sizeof p.chUsername, "%s", kHostUser);
  snprintf(p.chPassword, sizeof p.chPassword, "%s", kHostPassword);
  p.bPlainRtp = 1;
  return p;
}

HRESULT HostRig::Login(DWORD channel, LoginProps* props, bool byInvoke) {
  const CallbackBlock block = callbacks.Block();
  if (byInvoke) {
    // The reverse of the direct call below: the channel, first there, stands last here, and the
    // null address is the unused third argument.
    return Invoke(2, {VarAddr(&block), VarAddr(nullptr), VarAddr(props), VarAddr(&channel)});
  }
  return m_zul->ZUL_Login(reinterpret_cast<intptr_t>(&channel), reinterpret_cast<intptr_t>(props),
                          0, reinterpret_cast<intptr_t>(&block));
}

int HostRig::ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  // Each thread has one entry named by its number; the dot entries are skipped, so three threads
  // give five entries and a count of 3.
  int n = 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

int HostRig::WaitThreadCount(int n, int timeoutMs) {
  int count = ThreadCount();
  // Time is counted in sleeps of 20 ms, so a limit of 50 allows three of them. On time-out the
  // last count is returned, and the caller compares it with n.
  for (int waited = 0; count != n && waited < timeoutMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = ThreadCount();
  }
  return count;
}
