// A host's whole session with the component, end to end: the registered
// module created by CoCreateInstance and driven through its vtable and
// IDispatch::Invoke against GStreamer's RTSP server behind the test device.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "live/stream/audio_codec.h"
#include "live/wave_in_capture.h"
#include "tests/com/com_test_util.h"
#include "tests/com/host_rig.h"
#include "tests/com/private_network.h"
#include "tests/platform/alsa_test_devices.h"
#include "tests/support/trace_capture.h"

namespace {

using testdev::Answer;
using testdev::HttpAnswer;
using testdev::Piece;

constexpr char kAudioCgi[] = "/cgi-bin/supervisor/Audio.cgi";
constexpr char kSmartMonitorCgi[] = "/cgi-bin/guest/SmartMonitor.cgi";

// One part of the event-push stream.
std::string PushMessage(const std::string& body) {
  return "--b\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The event-push answer: the first message in the answer's body, the others
// after a pause; kept open or closed after them.
Answer PushStream(const std::string& first, const std::string& later, int delayMs, bool keepOpen) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(first.size()) + "\r\n\r\n" + first;
  return Answer{{Piece{head}, Piece{later, delayMs}}, keepOpen};
}

// µ-law of little-endian 16-bit samples, as the device should receive them.
std::string UlawOf(const std::vector<int16_t>& samples) {
  std::string out(samples.size(), '\0');
  int32_t n = 0;
  UlawEncode(samples.data(), static_cast<int32_t>(samples.size()),
             reinterpret_cast<uint8_t*>(&out[0]), &n);
  return out;
}

// A tone of one capture chunk's samples.
std::vector<int16_t> Tone(int period, int amplitude) {
  std::vector<int16_t> s(kWaveInBufferBytes / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] =
        static_cast<int16_t>(((static_cast<int>(i) % period) * 2 * amplitude) / period - amplitude);
  return s;
}

// The bytes a device received behind its latest Audio.cgi request so far.
std::string Transmitted(const testdev::TestDevice& device) {
  std::string later;
  for (const testdev::Request& r : device.Requests()) {
    if (r.path == kAudioCgi) later = r.later;
  }
  return later;
}

bool WaitTransmitted(const testdev::TestDevice& device, size_t n, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (Transmitted(device).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Transmitted(device).size() >= n;
}

// What FFmpeg's command-line decoder makes of a stream written out.
struct Decoded {
  int status = -1;
  int frames = 0;  // framemd5 lines
  std::string errors;
};

Decoded DecodeWithFfmpeg(const std::string& format, const std::string& bytes) {
  testdev::TempDir dir;
  Decoded d;
  if (!dir.WriteFile("in.bin", bytes)) return d;
  const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -f " + format + " -i '" +
                          dir.Path() + "/in.bin' -f framemd5 - > '" + dir.Path() +
                          "/out.txt' 2> '" + dir.Path() + "/err.txt'";
  d.status = system(cmd.c_str());
  std::ifstream out(dir.Path() + "/out.txt");
  for (std::string line; std::getline(out, line);) d.frames += !line.empty() && line[0] != '#';
  std::ifstream err(dir.Path() + "/err.txt");
  d.errors.assign(std::istreambuf_iterator<char>(err), {});
  return d;
}

// The first NAL unit type of an Annex-B payload that starts a decodable
// run: an H.264 SPS (7) or an H.265 VPS (32).
bool StartsWithParameterSets(const std::vector<uint8_t>& p, bool hevc) {
  for (size_t i = 0; i + 4 < p.size(); ++i) {
    if (p[i] != 0 || p[i + 1] != 0) continue;
    const size_t at = p[i + 2] == 1 ? i + 3 : (p[i + 2] == 0 && p[i + 3] == 1 ? i + 4 : 0);
    if (at == 0 || at >= p.size()) continue;
    const int type = hevc ? (p[at] >> 1) & 0x3F : p[at] & 0x1F;
    return hevc ? type == 32 : type == 7;
  }
  return false;
}

// Payloads joined from the first that holds the parameter sets (every
// JPEG is one on its own).
std::string FromFirstKeyFrame(const std::vector<std::vector<uint8_t>>& payloads,
                              const std::string& format) {
  std::string out;
  bool started = format == "mjpeg";
  for (const std::vector<uint8_t>& p : payloads) {
    started = started || StartsWithParameterSets(p, format == "hevc");
    if (started) out.append(p.begin(), p.end());
  }
  return out;
}

void ExpectDecodes(const std::string& format, const std::vector<std::vector<uint8_t>>& payloads,
                   int atLeast) {
  const std::string stream = FromFirstKeyFrame(payloads, format);
  ASSERT_FALSE(stream.empty()) << "no key frame among " << payloads.size();
  const Decoded d = DecodeWithFfmpeg(format, stream);
  EXPECT_EQ(d.status, 0) << d.errors;
  EXPECT_EQ(d.errors, "");
  EXPECT_GE(d.frames, atLeast);
}

// Video records at Live_GetBitsImage.
std::vector<HostCallbacks::Bits> VideoBits(const std::vector<HostCallbacks::Bits>& all) {
  std::vector<HostCallbacks::Bits> v;
  for (const HostCallbacks::Bits& b : all) {
    if (HostCallbacks::IsVideo(b)) v.push_back(b);
  }
  return v;
}

std::vector<std::vector<uint8_t>> Payloads(const std::vector<HostCallbacks::Bits>& bits) {
  std::vector<std::vector<uint8_t>> out;
  for (const HostCallbacks::Bits& b : bits) out.push_back(b.payload);
  return out;
}

// A picture whose bytes are not all one value: the test source drew on it.
bool Drawn(const std::vector<uint8_t>& picture) {
  for (uint8_t b : picture) {
    if (b != picture[0]) return true;
  }
  return false;
}

class HostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    const std::string component = rig.StartComponent();
    ASSERT_EQ(component, "");
    const std::string peers = rig.StartPeers();
    ASSERT_EQ(peers, "");
  }
  void TearDown() override {
    if (rig.Zul() != nullptr) rig.Zul()->ZUL_Exit();
    EXPECT_EQ(trace.Text().find(kHostPassword), std::string::npos) << "a trace holds the password";
  }

  // A type-22 login of the codec and stream mode; the facts come back.
  LoginProps Camera(BYTE format, BYTE mode) {
    LoginProps p = rig.Props();
    p.bStreamFormat = format;
    p.bStreamMode = mode;
    return p;
  }

  // Logs the channel in and runs it.
  void Start(DWORD channel, LoginProps* p) {
    ASSERT_EQ(rig.Login(channel, p), 1) << p->bReturnError;
    ASSERT_EQ(rig.Zul()->ZUL_Run(static_cast<BYTE>(channel)), 1);
  }

  TraceCapture trace;
  HostRig rig;
};

TEST_F(HostE2E, ContextLifecycleLeavesNoThreadBehind) {
  const int threads = HostRig::ThreadCount();
  struct Round {
    const char* what;
    bool byInvoke;
    uint32_t flags;
    bool stopFirst;
  };
  const Round rounds[] = {
      {"first context, by Invoke", true, 0, true},
      {"second context, by the vtable", false, 0, true},
      {"exit while streaming, one compose thread and three workers", false, 1 | (3 << 1), false},
  };
  int plays = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    const bool byInvoke = round.byInvoke;
    rig.callbacks.Clear();
    ASSERT_EQ(rig.Initial(round.flags, byInvoke), 1);
    EXPECT_EQ(rig.Initial(0, !byInvoke), 0) << "one context at a time";
    LoginProps p = Camera(2, 1);
    ASSERT_EQ(rig.Login(1, &p, byInvoke), 1) << p.bReturnError;
    EXPECT_EQ(p.wWebServer, 22);
    EXPECT_STREQ(p.chProductID, "154");
    EXPECT_STREQ(p.chFirmwareVersion, testdev::DefaultDeviceFacts::kFirmware);
    EXPECT_STREQ(p.chProductName, testdev::DefaultDeviceFacts::kProductName);
    EXPECT_STREQ(p.chDeviceTitle, testdev::DefaultDeviceFacts::kTitle);
    EXPECT_EQ(p.bStreamFormat, 2);
    EXPECT_EQ(p.bStreamMode, 1);
    EXPECT_EQ(byInvoke ? rig.Invoke(4, {VarUI1(1)}) : rig.Zul()->ZUL_Run(1), 1);
    EXPECT_EQ(rig.Zul()->ZUL_Run(1), 0) << "nothing parked any more";
    EXPECT_TRUE(rig.server.WaitFor("PLAY", ++plays, 5000));
    EXPECT_TRUE(rig.callbacks.WaitPictures(1, 5, 30000)) << "the context streams";
    EXPECT_TRUE(rig.callbacks.WaitAudio(1, 5, 10000));
    if (round.stopFirst) {
      EXPECT_EQ(byInvoke ? rig.Invoke(5, {VarUI1(1)}) : rig.Zul()->ZUL_Stop(1), 1);
      EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 0) << "gone";
    }
    EXPECT_EQ(byInvoke ? rig.Invoke(6, {}) : rig.Zul()->ZUL_Exit(), 1);
    rig.callbacks.Quiet();
    EXPECT_TRUE(rig.callbacks.Events().empty()) << "neither a stop nor the exit reports an event";
    EXPECT_EQ(rig.Zul()->ZUL_Exit(), 0);
    EXPECT_EQ(rig.Zul()->ZUL_Run(1), 0);
    EXPECT_EQ(HostRig::WaitThreadCount(threads, 10000), threads) << "the engine's threads end";
    EXPECT_EQ(rig.callbacks.CallsSinceQuiet(), 0u) << "no callback after the exit";
  }
}

// Type-22 channels as the host asks for them: H.264 with PCMU, H.265 and
// MJPEG pictures of 320 x 240 in the colour space of the login, the sound as
// 16-bit PCM, and the compressed frames at Live_GetBitsImage, which FFmpeg
// decodes from the first key frame. Switching a channel off stops its
// pictures and sound; on again, they come back.
TEST_F(HostE2E, CamerasDeliverPicturesSoundAndFrames) {
  ASSERT_EQ(rig.Initial(2 << 1), 1) << "two decode workers";
  struct Row {
    BYTE format, mode, colorFormat;
    uint8_t colorSpace;
    BYTE codec;  // as the login reports it
    const char* ffmpeg;
    uint8_t bitsCodec;
  };
  const Row rows[] = {
      {2, 1, 0, 1, 2, "h264", 8},
      {0, 0, 1, 0, 5, "hevc", 12},
      {1, 0, 2, 4, 1, "mjpeg", 2},
  };
  DWORD channel = 1;
  for (const Row& r : rows) {
    LoginProps p = Camera(r.format, r.mode);
    p.bColorFormat = r.colorFormat;
    ASSERT_NO_FATAL_FAILURE(Start(channel++, &p));
    EXPECT_EQ(p.bStreamFormat, r.codec);
  }
  channel = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ffmpeg);
    const int32_t ch = static_cast<int32_t>(channel++);
    ASSERT_TRUE(rig.callbacks.WaitVideoBits(ch, 30, 30000));
    const std::vector<HostCallbacks::Bits> video = VideoBits(rig.callbacks.BitsOf(ch));
    ASSERT_GE(video.size(), 30u);
    for (const HostCallbacks::Bits& b : video) {
      EXPECT_EQ(b.rec.bCodec, r.bitsCodec);
      EXPECT_EQ(b.rec.wWidth, 320);
      EXPECT_EQ(b.rec.wHeight, 240);
      EXPECT_EQ(b.rec.bServerTimeFlag, 1);
      EXPECT_EQ(std::string(b.rec.chFamilyCode, 3), "436");
    }
    size_t keys = 0;
    for (const HostCallbacks::Bits& b : video) keys += b.rec.dwFrameKind == 0x1001;
    if (r.bitsCodec == 2) {
      EXPECT_EQ(keys, 0u) << "JPEG frames have no kind";
    } else {
      EXPECT_GT(keys, 0u);
    }
    ExpectDecodes(r.ffmpeg, Payloads(video), 15);
  }
  // The first channel's sound at Live_GetBitsImage: µ-law records.
  size_t ulaw = 0;
  for (const HostCallbacks::Bits& b : rig.callbacks.BitsOf(1)) {
    if (b.rec.dwFrameKind == 0x8001 && b.rec.bCodec == 6 && !b.payload.empty()) ++ulaw;
  }
  EXPECT_GT(ulaw, 0u);
  // The sound of the first channel: the sine tone as 16-bit PCM at 8 kHz.
  ASSERT_TRUE(rig.callbacks.WaitAudio(1, 10, 10000));
  size_t loud = 0;
  for (const HostCallbacks::Audio& a : rig.callbacks.AudioOf(1)) {
    EXPECT_EQ(a.bitsPerSample, 16);
    EXPECT_EQ(a.samplesPerSec, 8000u);
    EXPECT_EQ(a.channels, 1);
    ASSERT_FALSE(a.pcm.empty());
    EXPECT_EQ(a.pcm.size() % 2, 0u);
    for (size_t i = 0; i + 1 < a.pcm.size(); i += 2)
      loud += std::abs(static_cast<int16_t>(a.pcm[i] | (a.pcm[i + 1] << 8))) > 1000;
  }
  EXPECT_GT(loud, 100u) << "the tone is heard";
  EXPECT_EQ(rig.callbacks.AudioOf(2).size() + rig.callbacks.AudioOf(3).size(), 0u)
      << "video-only channels";
  channel = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ffmpeg);
    const int32_t ch = static_cast<int32_t>(channel++);
    ASSERT_TRUE(rig.callbacks.WaitPictures(ch, 20, 30000)) << rig.callbacks.PictureCount(ch);
    HostCallbacks::Picture info;
    const std::vector<uint8_t> last = rig.callbacks.LastPicture(ch, &info);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.colorSpace, r.colorSpace);
    EXPECT_EQ(info.compressed, 0);
    EXPECT_EQ(last.size(), PictureBytes(r.colorSpace, 320, 240));
    EXPECT_TRUE(Drawn(last));
  }

  // Off and on again.
  ASSERT_EQ(rig.Zul()->ZUL_AVControl(1, 0x00), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t pictures = rig.callbacks.PictureCount(1);
  const size_t sounds = rig.callbacks.AudioOf(1).size();
  const size_t others = rig.callbacks.PictureCount(2);
  ASSERT_TRUE(rig.callbacks.WaitPictures(2, others + 10, 10000));
  EXPECT_EQ(rig.callbacks.PictureCount(1), pictures) << "no picture while video is off";
  EXPECT_EQ(rig.callbacks.AudioOf(1).size(), sounds) << "no sound while audio is off";
  ASSERT_EQ(rig.Invoke(7, {VarUI1(0x03), VarUI1(1)}), 1);
  EXPECT_TRUE(rig.callbacks.WaitPictures(1, pictures + 5, 10000));
  EXPECT_TRUE(rig.callbacks.WaitAudio(1, sounds + 5, 10000));

  for (BYTE c = 1; c <= 3; ++c) EXPECT_EQ(rig.Zul()->ZUL_Stop(c), 1);
  rig.callbacks.Quiet();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.callbacks.CallsSinceQuiet(), 0u) << "nothing after the stop";
}

// Every transport the connect opens delivers pictures: interleaved, UDP,
// the HTTP tunnel directly and through tinyproxy, and video only.
TEST_F(HostE2E, EveryTransportDeliversPictures) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Start());
  ASSERT_EQ(rig.Initial(), 1);
  struct Row {
    const char* what;
    BYTE transport, plainRtp, mode;
    bool proxied;
  };
  const Row rows[] = {
      // The tunnels carry video only: GStreamer's server refuses the
      // audio channel option that a tunnelled video-and-audio login sends.
      {"interleaved", 0, 1, 1, false}, {"UDP", 1, 1, 1, false},
      {"HTTP tunnel", 0, 0, 0, false}, {"HTTP tunnel through tinyproxy", 0, 0, 0, true},
      {"video only", 0, 1, 0, false},
  };
  DWORD channel = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoginProps p = Camera(2, r.mode);
    p.bTransStrmType = r.transport;
    p.bPlainRtp = r.plainRtp;
    if (r.proxied) {
      p.proxy.bEnable = 1;
      p.proxy.wPort = static_cast<uint16_t>(proxy.Port());
      snprintf(p.proxy.chHost, sizeof p.proxy.chHost, "127.0.0.1");
    }
    ASSERT_NO_FATAL_FAILURE(Start(channel++, &p));
    EXPECT_EQ(p.bTransStrmType, r.transport);
    EXPECT_EQ(p.bStreamMode, r.mode);
  }
  channel = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int32_t ch = static_cast<int32_t>(channel++);
    EXPECT_TRUE(rig.callbacks.WaitVideoBits(ch, 10, 30000));
    EXPECT_TRUE(rig.callbacks.WaitPictures(ch, 10, 10000)) << rig.callbacks.PictureCount(ch);
    if (r.mode == 1) {
      EXPECT_TRUE(rig.callbacks.WaitAudio(ch, 3, 10000));
    }
  }
  EXPECT_NE(proxy.Log().find("/live/h264"), std::string::npos) << "the tunnel went by proxy";
  for (const HostCallbacks::Event& e : rig.callbacks.Events())
    ADD_FAILURE() << "event " << e.code << " on channel " << e.channel;
}

// The host's own URLs of every video mount: never decoded, the compressed
// records come at the picture callback only and decode as they are.
TEST_F(HostE2E, CallerUrlsGiveCompressedRecords) {
  ASSERT_EQ(rig.Initial(), 1);
  struct Mount {
    const char* path;
    const char* ffmpeg;
  };
  const Mount mounts[] = {
      {"/h264_pcmu", "h264"}, {"/h264", "h264"},     {"/h265", "hevc"},
      {"/mjpeg", "mjpeg"},    {"/h264_amr", "h264"},
  };
  DWORD channel = 1;
  for (const Mount& m : mounts) {
    LoginProps p = rig.Props();
    snprintf(p.chRtspURL, sizeof p.chRtspURL, "%s", rig.server.Url(m.path).c_str());
    ASSERT_NO_FATAL_FAILURE(Start(channel++, &p)) << m.path;
  }
  channel = 1;
  for (const Mount& m : mounts) {
    SCOPED_TRACE(m.path);
    const int32_t ch = static_cast<int32_t>(channel++);
    ASSERT_TRUE(rig.callbacks.WaitPictures(ch, 25, 30000)) << rig.callbacks.PictureCount(ch);
    std::vector<std::vector<uint8_t>> payloads;
    for (const HostCallbacks::Picture& pic : rig.callbacks.PicturesOf(ch)) {
      EXPECT_EQ(pic.compressed, 1) << "never decoded";
      if (!pic.stream.empty()) payloads.push_back(pic.stream);
    }
    ExpectDecodes(m.ffmpeg, payloads, 15);
    EXPECT_EQ(rig.callbacks.BitsCount(ch), 0u) << "nothing at Live_GetBitsImage";
  }
}

// An event-push connect of a class-0 device: its keep-alives hold the
// session, a start message ends it with a go-live request and its text; a
// device that closes the stream is reported silent, then disconnected.
// Events come in the order they happen.
TEST_F(HostE2E, EventPushDeliversItsEventsInOrder) {
  testdev::TestDevice closing;
  ASSERT_TRUE(closing.Start());
  closing.UseDefaultDevice();
  closing.SetFact("Product-ID", "154");
  closing.SetFact("Stream-Format", "");
  const std::string alive = "SmartMonitor=Alive\n";
  closing.On(kSmartMonitorCgi, PushStream(alive, PushMessage(alive), 300, false));
  rig.device.On(kSmartMonitorCgi,
                PushStream(alive,
                           PushMessage(alive) + PushMessage(alive) +
                               PushMessage("0\nOK\nSmartMonitor=Start\nCamera=3\n"),
                           2500, true));

  ASSERT_EQ(rig.Initial(), 1);
  LoginProps p = rig.Props();
  p.nExConnectLevel = 1;
  ASSERT_EQ(rig.Login(1, &p), 1) << p.bReturnError;
  EXPECT_EQ(p.wWebServer, 22);
  EXPECT_EQ(p.nExConnectLevel, 1);
  LoginProps q = rig.Props();
  q.wWebPort = closing.Port();
  q.nExConnectLevel = 1;
  ASSERT_EQ(rig.Login(2, &q, true), 1) << q.bReturnError;
  ASSERT_EQ(rig.Zul()->ZUL_Run(1), 1);
  ASSERT_EQ(rig.Zul()->ZUL_Run(2), 1);

  // The closed stream reads as nothing new: the no-data event after 10 s,
  // the removal at the receive time-out.
  ASSERT_TRUE(rig.callbacks.WaitEvents(3, 30000));
  const std::vector<HostCallbacks::Event> events = rig.callbacks.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].channel, 1);
  EXPECT_EQ(events[0].code, ZUL_CALL_SMARTMONITOR_GOLIVE);
  EXPECT_EQ(events[0].text, "Status=normal\nSmartMonitor=Start\nCamera=3\n");
  EXPECT_EQ(events[1].channel, 2);
  EXPECT_EQ(events[1].code, ZUL_CALL_TIMEOUT5S);
  EXPECT_EQ(events[2].channel, 2);
  EXPECT_EQ(events[2].code, ZUL_CALL_SMARTMONITOR_DISCONNECT);
  EXPECT_EQ(events[2].param, 0);
  EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 0) << "the session is gone";
  EXPECT_EQ(rig.callbacks.BitsCount(1) + rig.callbacks.PictureCount(1), 0u)
      << "an event stream carries no frames";
}

// Talk at connect on a class-0 login: a refused transmit request only
// switches talk off; an accepted one sends the microphone's sound (the
// sweep of ALSA's file device) as µ-law, which decodes to the captured tone.
TEST_F(HostE2E, TalkAtConnectSendsTheCapturedSweep) {
  std::ifstream in(SweepPath(), std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> sweep(raw.size() / 2);
  memcpy(sweep.data(), raw.data(), sweep.size() * 2);
  const std::string encoded = UlawOf(sweep);
  AlsaTestDevices alsa;
  alsa.Use("zul_sweep");
  ASSERT_EQ(rig.Initial(), 1);

  // No Audio.cgi yet: the device answers 404.
  LoginProps refused = rig.Props();
  refused.dwTalkOn = 1;
  refused.dwTalkUnmuted = 1;
  ASSERT_EQ(rig.Login(2, &refused), 1) << refused.bReturnError;
  EXPECT_EQ(refused.dwTalkOn, 0u);

  rig.device.On(kAudioCgi, HttpAnswer(200).Body("0\nOK\n").KeepOpen());
  LoginProps p = rig.Props();
  p.dwTalkOn = 1;
  p.dwTalkUnmuted = 1;
  ASSERT_EQ(rig.Login(1, &p), 1) << p.bReturnError;
  EXPECT_EQ(p.dwTalkOn, 1u);
  EXPECT_EQ(p.dwTalkUnmuted, 1u);
  ASSERT_EQ(rig.Zul()->ZUL_Run(1), 1);
  const size_t want = 3 * kWaveInBufferBytes / 2;
  ASSERT_TRUE(WaitTransmitted(rig.device, want, 10000)) << Transmitted(rig.device).size();
  const std::string sent = Transmitted(rig.device).substr(0, want);
  // The chunks are the sweep's, from wherever the ring first handed one over.
  const size_t at = encoded.find(sent.substr(0, kWaveInBufferBytes / 2));
  ASSERT_NE(at, std::string::npos) << "the first chunk is not the sweep's";
  const size_t n = std::min(sent.size(), encoded.size() - at);
  EXPECT_GE(n, kWaveInBufferBytes / 2);
  EXPECT_EQ(sent.substr(0, n), encoded.substr(at, n));
  for (size_t i = 0; i < n; ++i) {
    const int32_t decoded = UlawDecodeSample(static_cast<uint8_t>(sent[i]));
    const int32_t original = sweep[at + i];
    // Within the µ-law step at that level.
    ASSERT_LE(std::abs(decoded - original), std::abs(original) / 16 + 8) << "sample " << at + i;
  }
  EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 1);
  EXPECT_EQ(rig.Zul()->ZUL_Stop(2), 0) << "never run";
}

// ZUL_ExtraControl's two-way audio on a running channel: type 3 opens the
// transmit request once, the microphone's chunks go out as µ-law, the talk
// mask of type 4 sends the filler instead, and talk off closes the
// connection. The other types store their value; an unknown type fails.
TEST_F(HostE2E, ControlsOnARunningChannel) {
  AlsaTestDevices alsa;
  alsa.Use("zul_stalled");
  rig.device.On(kAudioCgi, HttpAnswer(200).Body("0\nOK\n").KeepOpen());
  ASSERT_EQ(rig.Initial(), 1);
  LoginProps p = rig.Props();
  ASSERT_EQ(rig.Login(1, &p), 1) << p.bReturnError;
  EXPECT_EQ(p.dwTalkOn, 0u);
  EXPECT_EQ(rig.Zul()->ZUL_AVControl(1, 0x03), 0) << "parked, not running";
  ASSERT_EQ(rig.Zul()->ZUL_Run(1), 1);

  EXPECT_EQ(rig.Zul()->ZUL_AVControl(1, 0x03), 1);
  EXPECT_EQ(rig.Invoke(7, {VarUI1(0x03), VarUI1(1)}), 1);
  EXPECT_EQ(rig.Zul()->ZUL_AVControl(2, 0x03), 0) << "no session";
  for (LONG type : {0, 1, 2, 5, 6}) EXPECT_EQ(rig.Zul()->ZUL_ExtraControl(1, type, 0, 0, 0), 1);
  EXPECT_EQ(rig.Zul()->ZUL_ExtraControl(1, 9, 1, 0, 0), 0);
  EXPECT_EQ(rig.Invoke(8, {VarI4(0), VarI4(0), VarI4(1), VarI4(9), VarUI1(1)}), 0);

  ASSERT_EQ(rig.Invoke(8, {VarI4(0), VarI4(0), VarI4(1), VarI4(3), VarUI1(1)}), 1);
  EXPECT_EQ(rig.Zul()->ZUL_ExtraControl(1, 3, 1, 0, 0), 1) << "already talking";
  ASSERT_TRUE(rig.device.WaitRequests(1, 5000));
  int transmits = 0;
  for (const testdev::Request& r : rig.device.Requests()) transmits += r.path == kAudioCgi;
  EXPECT_EQ(transmits, 1);

  const std::vector<int16_t> a = Tone(40, 12000), b = Tone(25, 3000), c = Tone(16, 20000);
  const std::string ua = UlawOf(a), uc = UlawOf(c);
  auto feed = [&](const std::vector<int16_t>& s) { alsa.Feed(s.data(), s.size() * 2); };
  feed(a);
  ASSERT_TRUE(WaitTransmitted(rig.device, ua.size(), 5000));
  EXPECT_EQ(Transmitted(rig.device), ua);
  // Channel 1 left out of the mask: the filler repeats the last byte sent.
  ASSERT_EQ(rig.Zul()->ZUL_ExtraControl(1, 4, 0x0002, 0, 0), 1);
  feed(b);
  ASSERT_TRUE(WaitTransmitted(rig.device, ua.size() + 1000, 5000));
  EXPECT_EQ(Transmitted(rig.device), ua + std::string(1000, ua.back()));
  ASSERT_EQ(rig.Zul()->ZUL_ExtraControl(1, 4, 0x0001, 0, 0), 1);
  feed(c);
  ASSERT_TRUE(WaitTransmitted(rig.device, ua.size() + 1000 + uc.size(), 5000));
  EXPECT_EQ(Transmitted(rig.device), ua + std::string(1000, ua.back()) + uc);

  const int closed = rig.device.ClosedConnections();
  ASSERT_EQ(rig.Zul()->ZUL_ExtraControl(1, 3, 0, 0, 0), 1);
  EXPECT_TRUE(rig.device.WaitClosed(closed + 1, 5000)) << "talk off closes the upload";
  EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 1);
}

// ZUL_Request: an option on the running session goes to the device's RTSP
// server; a CGI request for an address no session serves goes on a
// connection of its own, with the credentials given.
TEST_F(HostE2E, RequestsOnTheSessionAndOnTheirOwnConnection) {
  rig.device.On("/cgi-bin/supervisor/Preset.cgi", HttpAnswer(200).Body("0\nOK\nPreset=1\n"));
  ASSERT_EQ(rig.Initial(), 1);
  LoginProps p = rig.Props();
  ASSERT_EQ(rig.Login(1, &p), 1) << p.bReturnError;
  ASSERT_EQ(rig.Zul()->ZUL_Run(1), 1);

  struct Case {
    const char* what;
    BYTE channel;
    std::string text;
    bool byInvoke;
    std::string reply;
  };
  const std::string cgi = "http://127.0.0.1:" + std::to_string(testdev::FreeLoopbackPort()) + "/";
  const Case cases[] = {
      {"option on the running session", 1, "OPTION:SET_PARAMETER&FrameRateCtrl=ON", false,
       "0\nOK\n"},
      {"CGI on a connection of its own", 0,
       "http://127.0.0.1:" + std::to_string(rig.device.Port()) +
           "/cgi-bin/supervisor/Preset.cgi?action=goto&id=1",
       true, "0\nOK\nPreset=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    RequestProps req{};
    req.pchParam1 = &text[0];
    std::string credentials = std::string(kHostUser) + ":" + kHostPassword;
    char reply[256] = {};
    DWORD length = sizeof reply - 1;
    const HRESULT r = c.byInvoke
                          ? rig.Invoke(18, {VarAddr(&length), VarAddr(reply), VarAddr(&req),
                                            VarAddr(credentials.c_str()), VarUI1(c.channel)})
                          : rig.Zul()->ZUL_Request(
                                c.channel, reinterpret_cast<intptr_t>(credentials.c_str()),
                                reinterpret_cast<intptr_t>(&req), reinterpret_cast<intptr_t>(reply),
                                reinterpret_cast<intptr_t>(&length));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(std::string(reply, std::min<size_t>(length, sizeof reply)), c.reply);
  }
  bool option = false;
  for (const testdev::RelayedRequest& r : rig.device.Relayed())
    option = option || (r.method == "SET_PARAMETER" && r.body == "FrameRateCtrl: ON\r\n");
  EXPECT_TRUE(option) << "the option went on the session's RTSP connection";
  bool preset = false;
  for (const testdev::Request& r : rig.device.Requests()) {
    if (r.path != "/cgi-bin/supervisor/Preset.cgi") continue;
    preset = true;
    EXPECT_EQ(r.Param("action"), "goto");
    EXPECT_EQ(r.Param("id"), "1");
    EXPECT_EQ(r.Header("Authorization"),
              "Basic " + testdev::Base64(std::string(kHostUser) + ":" + kHostPassword));
  }
  EXPECT_TRUE(preset);
  EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 1);
}

// A firmware upgrade with its progress at the host's callback (never above
// 100, ending at 100) and the file at the device as it was; then the
// network test's reports at the picture callback, and its second call
// stopping it.
TEST_F(HostE2E, UpgradeWithProgressAndTheNetworkTest) {
  ASSERT_EQ(rig.Initial(), 1);
  testdev::TempDir dir;
  std::string firmware(600000, '\0');
  for (size_t i = 0; i < firmware.size(); ++i)
    firmware[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  ASSERT_TRUE(dir.WriteFile("fw.bin", firmware));
  rig.device.OnUpload("/cgi-bin/supervisor/Firmware.cgi", testdev::UploadScript::SlowReader());
  for (bool byInvoke : {false, true}) {
    SCOPED_TRACE(byInvoke ? "Invoke" : "vtable");
    rig.callbacks.Clear();
    FwProps fw{};
    fw.bID = ZUL_UFW_ID_UPGRADE;
    snprintf(fw.chFilePath[0], sizeof fw.chFilePath[0], "%s/fw.bin", dir.Path().c_str());
    fw.nFileCount = 1;
    snprintf(fw.chUsername, sizeof fw.chUsername, "%s", kHostUser);
    snprintf(fw.chPassword, sizeof fw.chPassword, "%s", kHostPassword);
    snprintf(fw.chHost, sizeof fw.chHost, "127.0.0.1");
    fw.wPort = rig.device.Port();
    fw.wDeviceType = 22;
    fw.ProgressCallback = &HostCallbacks::OnProgress;
    fw.dwUser = reinterpret_cast<uintptr_t>(&rig.callbacks);
    const size_t uploads = rig.device.Uploads().size();
    ASSERT_EQ(byInvoke ? rig.Invoke(16, {VarAddr(&fw)})
                       : rig.Zul()->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&fw)),
              1);
    ASSERT_TRUE(rig.callbacks.WaitProgressEnd(60000));
    const std::vector<HostCallbacks::Progress> progress = rig.callbacks.ProgressValues();
    EXPECT_GE(progress.size(), 3u) << "steps on the way";
    int last = 0;
    for (const HostCallbacks::Progress& v : progress) {
      EXPECT_GE(v.value, last) << "progress goes forward";
      EXPECT_LE(v.value, 100);
      last = v.value;
    }
    EXPECT_EQ(progress.back().value, 100);
    ASSERT_EQ(rig.device.Uploads().size(), uploads + 1);
    const testdev::Upload up = rig.device.Uploads().back();
    ASSERT_EQ(up.parts.size(), 1u);
    EXPECT_EQ(up.parts[0].size, firmware.size());
    EXPECT_EQ(up.parts[0].digest, testdev::Digest(firmware));
    EXPECT_EQ(up.request.Header("Authorization"),
              "Basic " + testdev::Base64(std::string(kHostUser) + ":" + kHostPassword));
  }
  EXPECT_EQ(rig.Zul()->ZUL_UpgradeFwStop(), 0) << "the job ended by itself";

  testdev::NetTestScript script;
  script.paceMs = 2600;
  rig.device.SetNetTest(script);
  std::string url = "http://127.0.0.1:" + std::to_string(rig.device.Port()) +
                    "/cgi-bin/supervisor/Factory.cgi?action=net_test&mode=receive&size=3000000";
  ASSERT_EQ(rig.Invoke(22, {VarAddr(url.c_str())}), 1);
  ASSERT_TRUE(rig.callbacks.WaitNetReports(2, 10000));
  for (const HostCallbacks::NetReport& r : rig.callbacks.NetReports()) {
    EXPECT_EQ(r.channel, 1);
    EXPECT_GT(r.rate, 0);
    EXPECT_EQ(r.rate % 8, 0);
    EXPECT_EQ(r.alarm, 0);
  }
  EXPECT_EQ(rig.Zul()->ZUL_NetTestRun(reinterpret_cast<intptr_t>(url.c_str())), 1) << "stops it";
  ASSERT_EQ(rig.device.NetTests().size(), 1u);
  EXPECT_EQ(rig.device.NetTests()[0].mode, "receive");
}

// The methods that only answer 1, the trace switch and the host's resize,
// through both paths.
TEST_F(HostE2E, ServiceMethodsThroughBothPaths) {
  ASSERT_EQ(rig.Initial(), 1);
  IIZUL_COM* z = rig.Zul();
  EXPECT_EQ(z->ZUL_SetDeviceCommand(1, 0), 1);
  EXPECT_EQ(z->ZUL_SearchBroadcast(0, 0, 0, 0), 1);
  EXPECT_EQ(z->ZUL_RemoCtrlDev(1, 0), 1);
  EXPECT_EQ(z->ZUL_GetSysCap(1, 0, 0, 0), 1);
  EXPECT_EQ(z->ZUL_SetSysCap(1, 0, 0, 0), 1);
  EXPECT_EQ(z->ZUL_Request_(1, 0, 0, 0, 0), 1);
  EXPECT_EQ(z->ZUL_ConvertYUVtoBGR(0, nullptr, nullptr, 0, 0), 1);
  EXPECT_EQ(z->ZUL_GetNATSyncInfo(0, 0, 0), 1);
  EXPECT_EQ(rig.Invoke(9, {VarAddr(nullptr), VarUI1(1)}), 1);
  EXPECT_EQ(rig.Invoke(21, {VarAddr(nullptr), VarI4(0), VarAddr(nullptr)}), 1);
  EXPECT_EQ(rig.Invoke(12, {VarUI1(0)}), 1) << "trace off";
  trace.Clear();
  EXPECT_EQ(z->ZUL_Stop(9), 0);
  EXPECT_EQ(trace.Text(), "") << "nothing traced while off";
  EXPECT_EQ(z->ZUL_DebugTrace(1), 1);
  EXPECT_EQ(z->ZUL_Stop(9), 0);
  EXPECT_NE(trace.Text().find("ZUL CH9: Stop in."), std::string::npos);

  // A flat 2 x 2 BGRA picture to 1 x 1, derived line steps: the colour stays.
  std::vector<BYTE> in(16, 100), out(4, 0xEE);
  EXPECT_EQ(z->ZUL_ResizeImage(0, 1, reinterpret_cast<intptr_t>(in.data()), 2, 2,
                               reinterpret_cast<intptr_t>(out.data()), 1, 1, 0, 0),
            1);
  EXPECT_EQ(out, std::vector<BYTE>(4, 100));
  EXPECT_EQ(z->ZUL_ResizeImage(0, 1, reinterpret_cast<intptr_t>(in.data()), 2, 2,
                               reinterpret_cast<intptr_t>(out.data()), 0, 1, 0, 0),
            0)
      << "a scale width of 0";
}

// Multicast inside a network namespace of the test's own: the server
// behind a link of its own, the session at the host's URL.
class HostE2EMulticast : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterMulticastNetwork();
    if (HasFatalFailure()) return;
    ASSERT_EQ(rig.StartComponent(), "");
    ASSERT_TRUE(rig.server.StartBehindLink()) << rig.server.Output();
  }
  void TearDown() override {
    if (rig.Zul() != nullptr) rig.Zul()->ZUL_Exit();
  }
  HostRig rig;
};

TEST_F(HostE2EMulticast, RtspMulticastDeliversCompressedRecords) {
  ASSERT_EQ(rig.Initial(), 1);
  LoginProps p = rig.Props();
  p.bMulticast = 1;
  p.bMulticastTimeout = 20;
  snprintf(p.chRtspURL, sizeof p.chRtspURL, "%s", rig.server.Url("/multicast").c_str());
  ASSERT_EQ(rig.Login(1, &p), 1) << p.bReturnError;
  EXPECT_EQ(p.bTransStrmType, 1) << "multicast is UDP";
  ASSERT_EQ(rig.Zul()->ZUL_Run(1), 1);
  ASSERT_TRUE(rig.callbacks.WaitPictures(1, 25, 30000)) << rig.server.Output();
  std::vector<std::vector<uint8_t>> payloads;
  for (const HostCallbacks::Picture& pic : rig.callbacks.PicturesOf(1)) {
    EXPECT_EQ(pic.compressed, 1);
    if (!pic.stream.empty()) payloads.push_back(pic.stream);
  }
  ExpectDecodes("h264", payloads, 15);
  EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 1);
}

// The plain UDP group of a type-22 login: a sender on the namespace's link
// streams H.264 to it, the channel delivers pictures, and when the sender
// stops the session goes within the multicast frame time with the
// multicast disconnect.
TEST_F(HostE2EMulticast, PlainGroupDeliversPicturesAndReportsTheSendersEnd) {
  ASSERT_EQ(rig.StartDevice(0), "");
  testdev::ChildProcess sender;
  ASSERT_TRUE(sender.Start({"gst-launch-1.0",
                            "-q",
                            "videotestsrc",
                            "is-live=true",
                            "pattern=ball",
                            "!",
                            "video/x-raw,format=I420,width=320,height=240,framerate=10/1",
                            "!",
                            "x264enc",
                            "tune=zerolatency",
                            "speed-preset=ultrafast",
                            "key-int-max=10",
                            "!",
                            "rtph264pay",
                            "config-interval=1",
                            "pt=96",
                            "!",
                            "udpsink",
                            "host=239.255.7.7",
                            "port=5962",
                            "auto-multicast=true"}));
  ASSERT_EQ(rig.Initial(), 1);
  LoginProps p = rig.Props();
  p.bMulticast = 2;
  p.bStreamFormat = 2;
  p.bStreamMode = 0;
  snprintf(p.chMulticastGroup, sizeof p.chMulticastGroup, "239.255.7.7");
  p.dwMulticastPort = 5962;
  ASSERT_EQ(rig.Login(1, &p), 1) << p.bReturnError;
  ASSERT_EQ(rig.Zul()->ZUL_Run(1), 1);
  ASSERT_TRUE(rig.callbacks.WaitPictures(1, 20, 30000)) << rig.callbacks.PictureCount(1);
  HostCallbacks::Picture info;
  rig.callbacks.LastPicture(1, &info);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.compressed, 0);
  EXPECT_TRUE(rig.callbacks.Events().empty()) << "frames keep the session";
  sender.Stop();
  ASSERT_TRUE(rig.callbacks.WaitEvents(1, 10000));
  const std::vector<HostCallbacks::Event> events = rig.callbacks.Events();
  EXPECT_EQ(events[0].channel, 1);
  EXPECT_EQ(events[0].code, ZUL_CALL_MULTICAST_DISCONNECT);
  EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 0) << "gone";
}

}  // namespace
