// The component as a host meets it, with real peers behind it: the built
// libzul_com.so registered into a registry file of its own and created by
// CoCreateInstance, GStreamer's RTSP server, a test device that relays RTSP
// to it as a type-22 camera, and a collector of everything that reaches the
// host's callbacks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/test_device.h"
#include "tests/siblings/rtsp_test_env.h"
#include "zul_com.h"

// What the callbacks received, in arrival order, from any of the
// component's threads. Records are copied during the call (they are valid
// only then).
class HostCallbacks {
 public:
  struct Event {
    int32_t channel = 0;
    int32_t code = 0;
    intptr_t param = 0;
    std::string text;  // the go-live text (code -6), copied during the call
  };
  // A compressed frame at Live_GetBitsImage.
  struct Bits {
    int32_t channel = 0;
    BitsInfoRec rec{};  // pData cleared: the payload is below
    std::vector<uint8_t> payload;
  };
  // A record at Live_GetRawImage: a decoded picture, or (bCompressed 1) the
  // undecoded frame of a channel that is not decoded.
  struct Picture {
    int32_t channel = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t colorSpace = 0;
    uint8_t compressed = 0;
    uint8_t codec = 0;
    uint32_t frameKind = 0;
    size_t bytes = 0;             // of the picture, or the compressed record's stream length
    std::vector<uint8_t> stream;  // a compressed record's payload
  };
  struct Audio {
    int32_t channel = 0;
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint16_t bitsPerSample = 0;
    std::vector<uint8_t> pcm;
  };
  // A network-test report (Live_GetRawImage with no picture).
  struct NetReport {
    int32_t channel = 0;
    int32_t rate = 0;  // kbit/s
    uint8_t alarm = 0;
  };
  struct Progress {
    int32_t value = 0;
    std::string host;
  };

  HostCallbacks() = default;
  HostCallbacks(const HostCallbacks&) = delete;
  HostCallbacks& operator=(const HostCallbacks&) = delete;

  // The four callbacks with this collector as the user value.
  SyscbProps Syscb(uint32_t flags = 0);
  CallbackBlock Block();
  // For FwProps::ProgressCallback, with this collector as dwUser.
  static void OnProgress(int32_t value, const char* host, intptr_t zero, uintptr_t user);

  // Waits until pred (called under the collector's lock) holds; false on time-out.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);
  bool WaitPictures(int32_t channel, size_t n, int timeoutMs);
  bool WaitBits(int32_t channel, size_t n, int timeoutMs);
  // Video records only (audio records carry a frame kind with bit 15 set).
  bool WaitVideoBits(int32_t channel, size_t n, int timeoutMs);
  static bool IsVideo(const Bits& b) { return (b.rec.dwFrameKind & 0x8000u) == 0; }
  bool WaitAudio(int32_t channel, size_t n, int timeoutMs);
  bool WaitEvents(size_t n, int timeoutMs);
  bool WaitNetReports(size_t n, int timeoutMs);
  // A progress value of 100 or above, or a failure value (below 0).
  bool WaitProgressEnd(int timeoutMs);

  // Copies of what came so far.
  std::vector<Event> Events();
  std::vector<Bits> BitsOf(int32_t channel);
  std::vector<Picture> PicturesOf(int32_t channel);
  std::vector<Audio> AudioOf(int32_t channel);
  std::vector<NetReport> NetReports();
  std::vector<Progress> ProgressValues();
  // The latest decoded picture of the channel and its record; empty when none.
  std::vector<uint8_t> LastPicture(int32_t channel, Picture* info = nullptr);
  size_t PictureCount(int32_t channel);
  size_t BitsCount(int32_t channel);
  // Forgets everything received.
  void Clear();
  // Calls that came after Quiet(): nothing must reach the host after a stop.
  size_t CallsSinceQuiet();
  void Quiet();

 private:
  static void OnBits(int32_t ch, const void* rec, uintptr_t user);
  static void OnAudio(int32_t ch, const void* rec, uintptr_t user);
  static void OnImage(int32_t ch, const void* rec, uintptr_t user);
  static void OnEvent(int32_t ch, int32_t code, intptr_t param, uintptr_t user);
  void Note();  // under the lock: one more call, wake the waiters
  template <typename T>
  void Keep(std::vector<T>* items, T item) {
    std::lock_guard<std::mutex> guard(m_lock);
    items->push_back(std::move(item));
    Note();
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
  std::vector<Bits> m_bits;
  std::vector<Picture> m_pictures;
  std::vector<Audio> m_audio;
  std::vector<NetReport> m_netReports;
  std::vector<Progress> m_progress;
  std::vector<std::vector<uint8_t>> m_lastPicture = std::vector<std::vector<uint8_t>>(33);
  std::vector<Picture> m_lastPictureInfo = std::vector<Picture>(33);
  size_t m_calls = 0;
  size_t m_quietAt = 0;
};

// Bytes of a decoded picture in a colour space (0 BGR, 1 BGRA, 4 I420).
size_t PictureBytes(uint8_t colorSpace, uint32_t width, uint32_t height);

// The host: the module registered and the object created by CoCreateInstance;
// the peers on free loopback ports.
class HostRig {
 public:
  HostRig() = default;
  ~HostRig();
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  // Registers the built module into a fresh registry file and creates the
  // object as a host does. Empty on success, else what went wrong.
  std::string StartComponent();
  // GStreamer's server (extra arguments as GstRtspServer takes them) and the
  // test device relaying to it as a type-22 camera: Product-ID 154, no
  // Stream-Format line. Empty on success, else what went wrong.
  std::string StartPeers(const std::vector<std::string>& serverArgs = {});
  // The test device alone as the type-22 camera, relaying to the port (0: none).
  std::string StartDevice(uint16_t upstream);
  // Releases the object and forgets the registry file; the peers stop with the rig.
  void StopComponent();

  IIZUL_COM* Zul() { return m_zul; }
  // IDispatch::Invoke of a method by DISPID, arguments last first as
  // IDispatch takes them; the method's 1 or 0 (or the dispatch layer's error).
  HRESULT Invoke(DISPID id, std::vector<VARIANT> args);

  // ZUL_Initial with the collector's callbacks (vtable or Invoke).
  HRESULT Initial(uint32_t flags = 0, bool byInvoke = false);
  // ZUL_LoginInit's record for the test device: its address and port, the
  // test credentials, plain RTP.
  LoginProps Props();
  // ZUL_Login of a channel with the collector's callback block (vtable or Invoke).
  HRESULT Login(DWORD channel, LoginProps* props, bool byInvoke = false);

  // Threads of this process now.
  static int ThreadCount();
  // Waits up to the time for the thread count to fall to n; the last count.
  static int WaitThreadCount(int n, int timeoutMs);

  testdev::TestDevice device;
  GstRtspServer server;
  HostCallbacks callbacks;

 private:
  std::string m_dir;
  void* m_module = nullptr;
  IIZUL_COM* m_zul = nullptr;
  bool m_comInitialised = false;
};

constexpr char kHostUser[] = "admin";
constexpr char kHostPassword[] = "Hst-9pass";
