// Faults under a host's session, end to end: the registered module created
// by CoCreateInstance, GStreamer's RTSP server behind the test device (a
// type-22 camera), and a relay between them that goes silent, cuts or slips
// bytes into the stream on cue. Each run ends with nothing left running or
// open and no secret in the trace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "tests/com/fault_relay.h"
#include "tests/com/host_checks.h"
#include "tests/com/host_rig.h"
#include "tests/siblings/rtsp_test_env.h"
#include "tests/support/trace_capture.h"

namespace {

// The bounds a host waits at most: ZUL_Stop's list lock and removal waits,
// ZUL_Exit's instance lock and a stuck engine thread's end; plus slack for a
// loaded machine.
constexpr int kSlackMs = 5000;
constexpr int kStopBoundMs = 15000 + 20000 + kSlackMs;
constexpr int kExitBoundMs = 20000 + 15000 + kSlackMs;
constexpr DWORD kNoDataMs = 10000;
constexpr DWORD kRecvTimeoutMs = 18000;

long long Since(long long start) { return NowMs() - start; }

// A host call on a thread of its own, timed.
class TimedCall {
 public:
  explicit TimedCall(std::function<HRESULT()> call)
      : m_thread([this, call] {
          const long long start = NowMs();
          m_result = call();
          m_tookMs = Since(start);
          m_done = true;
        }) {}
  ~TimedCall() { Join(); }
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  HRESULT Result() const { return m_result; }
  long long TookMs() const { return m_tookMs; }
  bool Done() const { return m_done; }

 private:
  std::atomic<HRESULT> m_result{-99};
  std::atomic<long long> m_tookMs{-1};
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

class HostFault : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(rig.StartComponent(), "");
    ASSERT_EQ(rig.StartPeers(), "");
    ASSERT_TRUE(relay.Start(static_cast<uint16_t>(rig.server.Port())));
    rig.device.SetUpstream(relay.Port(), testdev::RelayMode::kRtspServer);
    start = HostFootprint::Now();
  }
  void TearDown() override {
    PlatTimeHookClear();
    if (rig.Zul() != nullptr) rig.Zul()->ZUL_Exit();
    std::vector<std::string> secrets = HostSecrets(rig);
    if (spare) secrets.push_back(spare->SessionId());
    const std::string secret = SecretIn(trace.Text(), secrets);
    EXPECT_EQ(secret, "") << "a trace holds a secret";
  }

  // Login and Run of a channel; true once the server plays to it and its
  // bytes flow through the relay.
  bool Stream(DWORD channel) {
    LoginProps p = Camera();
    const int plays = rig.server.Count("PLAY");
    if (rig.Login(channel, &p) != 1) {
      ADD_FAILURE() << "login of channel " << channel << " failed: " << int(p.bReturnError);
      return false;
    }
    if (rig.Zul()->ZUL_Run(static_cast<BYTE>(channel)) != 1) {
      ADD_FAILURE() << "ZUL_Run " << channel;
      return false;
    }
    return rig.server.WaitFor("PLAY", plays + 1, 10000) && relay.WaitFlowing(20000, 10000);
  }

  // An H.264 login of the device in use.
  LoginProps Camera() {
    LoginProps p = rig.Props();
    p.bStreamFormat = 2;
    p.bStreamMode = 0;
    if (spare) p.wWebPort = spare->Port();
    return p;
  }

  // A second device in place of the rig's (a stopped one does not restart).
  void StartSpareDevice() {
    spare.reset(new testdev::TestDevice);
    ASSERT_TRUE(spare->Start());
    spare->UseDefaultDevice();
    spare->SetFact("Product-ID", "154");
    spare->SetFact("Stream-Format", "");
    spare->SetUpstream(relay.Port(), testdev::RelayMode::kRtspServer);
  }

  std::vector<int32_t> Codes(int32_t channel) {
    std::vector<int32_t> codes;
    for (const HostCallbacks::Event& e : rig.callbacks.Events()) {
      if (e.channel == channel) codes.push_back(e.code);
    }
    return codes;
  }

  // The engine's clock taken over at its present value, so that its timers
  // run only as the test moves it.
  static void HoldClock() {
    PlatTimeHookSet(GetTickCount64(), static_cast<LONGLONG>(time(nullptr)) * 1000);
  }

  // A firmware upgrade of the rig's device with the file, reported to the
  // collector.
  FwProps Upgrade(const std::string& file) {
    FwProps fw{};
    fw.bID = ZUL_UFW_ID_UPGRADE;
    snprintf(fw.chHost, sizeof fw.chHost, "127.0.0.1");
    fw.wPort = rig.device.Port();
    snprintf(fw.chUsername, sizeof fw.chUsername, "%s", kHostUser);
    snprintf(fw.chPassword, sizeof fw.chPassword, "%s", kHostPassword);
    fw.nFileCount = 1;
    snprintf(fw.chFilePath[0], sizeof fw.chFilePath[0], "%s", file.c_str());
    fw.ProgressCallback = &HostCallbacks::OnProgress;
    fw.dwUser = reinterpret_cast<uintptr_t>(&rig.callbacks);
    fw.wDeviceType = 30;
    return fw;
  }

  void ExpectFootprintBack() {
    const HostFootprint end = WaitFootprint(start, 20000);
    EXPECT_EQ(end, start) << "threads, descriptors or handles left behind";
  }

  TraceCapture trace;
  HostRig rig;
  FaultRelay relay;
  HostFootprint start;
  std::unique_ptr<testdev::TestDevice> spare;
};

// The server side dies or goes silent mid-stream. A closed connection reads
// as nothing without an error, as silence does, so the receive thread's
// timers end the session either way: −3 at the no-data bound, then −1 at
// the receive time-out, each once. ZUL_Stop then finds no channel; a new
// login streams again.
TEST_F(HostFault, PeerLostMidStreamGivesItsEventsOnceAndTheChannelConnectsAgain) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::function<void()> mend;
  };
  const Case cases[] = {
      {"server killed",
       [&] {
         const pid_t pid = ChildWith("rtsp_server.py");
         ASSERT_GT(pid, 0);
         kill(pid, SIGKILL);
       },
       [&] {
         rig.server.Stop();
         ASSERT_TRUE(rig.server.Start());
         relay.SetUpstream(static_cast<uint16_t>(rig.server.Port()));
       }},
      {"test device stopped", [&] { rig.device.Stop(); }, [&] { StartSpareDevice(); }},
      {"connection cut", [&] { relay.SetMode(FaultRelay::Mode::kCut); },
       [&] { relay.SetMode(FaultRelay::Mode::kPass); }},
      {"server silent", [&] { relay.SetMode(FaultRelay::Mode::kStall); },
       [&] { relay.SetMode(FaultRelay::Mode::kPass); }},
  };
  const std::vector<int32_t> expected = {ZUL_CALL_TIMEOUT5S, ZUL_CALL_DISCONNECT};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.callbacks.Clear();
    ASSERT_EQ(rig.Initial(), 1);
    ASSERT_TRUE(Stream(1));
    HoldClock();
    ASSERT_NO_FATAL_FAILURE(c.fault());
    Sleep(1500);  // what was in flight is read; then nothing comes
    EXPECT_TRUE(Codes(1).empty());
    PlatTimeHookAdvance(kNoDataMs + 1);  // the clock was held within a millisecond
    ASSERT_TRUE(rig.callbacks.WaitEvents(1, 5000));
    EXPECT_EQ(Codes(1), std::vector<int32_t>{ZUL_CALL_TIMEOUT5S});
    PlatTimeHookAdvance(kRecvTimeoutMs - kNoDataMs);
    ASSERT_TRUE(rig.callbacks.WaitEvents(expected.size(), 5000));
    Sleep(1500);  // a second report would come within a pass or two
    EXPECT_EQ(Codes(1), expected);
    PlatTimeHookClear();
    const long long stopAt = NowMs();
    EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 0) << "the channel is gone";
    EXPECT_LT(Since(stopAt), 2000);

    ASSERT_NO_FATAL_FAILURE(c.mend());
    ASSERT_TRUE(Stream(1)) << "a new login connects again";
    EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 1);
    EXPECT_EQ(Codes(1), expected) << "a stop reports nothing";
    EXPECT_EQ(rig.Zul()->ZUL_Exit(), 1);
    ExpectFootprintBack();
  }
}

// Bytes that are no RTSP or RTP slipped into the stream: the session either
// reads past them and goes on, or is removed with one −1; never anything else,
// and the channel connects again.
TEST_F(HostFault, GarbageMidStreamEndsTheSessionOnceAtMost) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string noise(3000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 251);
  const Case cases[] = {
      {"random bytes", noise},
      {"an interleaved header announcing 65535 bytes", std::string("$\x00\xff\xff", 4) + "junk"},
      {"a reply line without end", "RTSP/1.0 200 OK\r\nCSeq: 99\r\nContent-Length: 99999999\r\n"},
      {"a 64 KB header line", "RTSP/1.0 200 OK\r\nX: " + std::string(65536, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.callbacks.Clear();
    ASSERT_EQ(rig.Initial(), 1);
    ASSERT_TRUE(Stream(1));
    relay.Inject(c.bytes);
    // Within a few passes it is read past or the session is gone.
    rig.callbacks.WaitEvents(1, 4000);
    Sleep(1500);  // a second report would come within a pass or two
    const std::vector<int32_t> codes = Codes(1);
    if (codes.empty()) {
      EXPECT_TRUE(relay.WaitFlowing(5000, 5000)) << "read past, it streams on";
    }
    EXPECT_TRUE(codes.empty() || codes == std::vector<int32_t>{ZUL_CALL_DISCONNECT})
        << codes.size() << " events, the first " << (codes.empty() ? 0 : codes[0]);
    const HRESULT stop = rig.Zul()->ZUL_Stop(1);
    EXPECT_EQ(stop, codes.empty() ? 1 : 0);
    ASSERT_TRUE(Stream(1)) << "a new login connects again";
    EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 1);
    EXPECT_EQ(rig.Zul()->ZUL_Exit(), 1);
    ExpectFootprintBack();
  }
}

// ZUL_Stop, then ZUL_Exit, on other host threads while a call or job of the
// first is under way: each returns within its bound, the call ends, and
// nothing is left.
TEST_F(HostFault, StopAndExitFromOtherThreadsDuringEachPhase) {
  const std::string slow = "/cgi-bin/supervisor/Slow.cgi";
  rig.device.On(slow, testdev::Answer{{}, true});  // silence, the connection held
  testdev::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("fw.bin", std::string(1200000, '\x5a')));
  rig.device.OnUpload("/cgi-bin/supervisor/Firmware.cgi", testdev::UploadScript::SlowReader());
  std::string requestText = "http://127.0.0.1:" + std::to_string(rig.device.Port()) + slow;
  std::string credential = std::string(kHostUser) + ":" + kHostPassword;
  RequestProps request{};
  request.pchParam1 = &requestText[0];
  FwProps fw = Upgrade(dir.Path() + "/fw.bin");

  struct Phase {
    const char* what;
    bool streaming;                  // channel 1 runs before the call
    std::function<void()> arrange;   // before the call
    std::function<HRESULT()> call;   // the first thread's call; null: none
    std::function<bool()> underWay;  // the call (or stream) is under way
    std::vector<HRESULT> stopMay;    // ZUL_Stop's possible results
  };
  LoginProps props{};
  size_t requestsBefore = 0;
  size_t relayedBefore = 0;
  const Phase phases[] = {
      {"connect: the server never answers",
       false,
       [&] {
         relay.SetMode(FaultRelay::Mode::kStall);
         props = Camera();
       },
       [&] { return rig.Login(1, &props); },
       [&] {
         // The first request is up; its answer never comes down.
         for (int i = 0; i < 500 && rig.device.Relayed().size() <= relayedBefore; ++i) Sleep(20);
         return rig.device.Relayed().size() > relayedBefore;
       },
       {0}},
      {"streaming", true, [] {}, nullptr, [&] { return relay.WaitFlowing(10000, 5000); }, {1}},
      {"a request the device never answers",
       true,
       [] {},
       [&] {
         return rig.Zul()->ZUL_Request(0, reinterpret_cast<intptr_t>(credential.c_str()),
                                       reinterpret_cast<intptr_t>(&request), 0, 0);
       },
       [&] { return rig.device.WaitRequests(requestsBefore + 1, 10000); },
       {0, 1}},
      {"an upgrade the device reads slowly",
       true,
       [] {},
       [&] { return rig.Zul()->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&fw)); },
       [&] { return rig.device.WaitUploadBytes(0, 20000, 10000); },
       {1}},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.what);
    rig.callbacks.Clear();
    relay.SetMode(FaultRelay::Mode::kPass);
    ASSERT_EQ(rig.Initial(), 1);
    if (p.streaming) {
      ASSERT_TRUE(Stream(1));
    }
    requestsBefore = rig.device.Requests().size();
    relayedBefore = rig.device.Relayed().size();
    p.arrange();
    std::unique_ptr<TimedCall> first;
    if (p.call) first.reset(new TimedCall(p.call));
    ASSERT_TRUE(p.underWay());
    TimedCall stop([&] { return rig.Zul()->ZUL_Stop(1); });
    stop.Join();
    TimedCall exit([&] { return rig.Zul()->ZUL_Exit(); });
    exit.Join();
    EXPECT_LE(stop.TookMs(), kStopBoundMs);
    EXPECT_LE(exit.TookMs(), kExitBoundMs);
    EXPECT_NE(std::find(p.stopMay.begin(), p.stopMay.end(), stop.Result()), p.stopMay.end())
        << "ZUL_Stop " << stop.Result();
    EXPECT_EQ(exit.Result(), 1);
    if (first) {
      first->Join();
      // 1, or a failure: 0 or a negative reason code.
      EXPECT_LE(first->Result(), 1);
      EXPECT_GE(first->Result(), -100);
    }
    EXPECT_EQ(rig.Zul()->ZUL_Exit(), 0) << "the context is gone";
    relay.SetMode(FaultRelay::Mode::kPass);
    ExpectFootprintBack();
  }
}

// The device goes away in the middle of a host request or an upgrade: the
// request fails, the upgrade's last report is a failure; neither ever
// reports success.
TEST_F(HostFault, ADeviceLostMidRequestOrUpgradeNeverReportsSuccess) {
  using testdev::ConnectionEnd;
  const std::string path = "/cgi-bin/supervisor/Cut.cgi";
  const std::string firmware = "/cgi-bin/supervisor/Firmware.cgi";
  testdev::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("fw.bin", std::string(1200000, '\x5a')));
  struct Case {
    const char* what;
    testdev::Answer answer;            // to the request
    ConnectionEnd uploadEnd;           // or the upload ends so
    size_t after = std::string::npos;  // body bytes before it ends
  };
  const Case cases[] = {
      {"request: closed inside the header",
       testdev::Answer{{{"HTTP/1.0 200 OK\r\nContent-Le"}}, false}, ConnectionEnd::kAnswer},
      {"request: closed inside the body",
       testdev::HttpAnswer(200).Body("0\nOK\nvalue=123456789\n").CutBodyAt(6),
       ConnectionEnd::kAnswer},
      {"upgrade: closed mid-upload", {}, ConnectionEnd::kClose, 300000},
      {"upgrade: reset mid-upload", {}, ConnectionEnd::kReset, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.callbacks.Clear();
    ASSERT_EQ(rig.Initial(), 1);
    if (c.uploadEnd == ConnectionEnd::kAnswer) {
      rig.device.On(path, c.answer);
      std::string url = "http://127.0.0.1:" + std::to_string(rig.device.Port()) + path;
      const std::string credential = std::string(kHostUser) + ":" + kHostPassword;
      RequestProps request{};
      request.pchParam1 = &url[0];
      char reply[4096] = {};
      DWORD length = sizeof reply;
      const HRESULT r = rig.Zul()->ZUL_Request(
          0, reinterpret_cast<intptr_t>(credential.c_str()), reinterpret_cast<intptr_t>(&request),
          reinterpret_cast<intptr_t>(reply), reinterpret_cast<intptr_t>(&length));
      EXPECT_LE(r, 0) << "a cut answer is no success";
    } else {
      testdev::UploadScript script = testdev::UploadScript::SlowReader();
      script.end = c.uploadEnd;
      script.endAfter = c.after;
      rig.device.OnUpload(firmware, script);
      FwProps fw = Upgrade(dir.Path() + "/fw.bin");
      ASSERT_EQ(rig.Zul()->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&fw)), 1);
      ASSERT_TRUE(rig.callbacks.WaitProgressEnd(30000));
      const std::vector<HostCallbacks::Progress> values = rig.callbacks.ProgressValues();
      EXPECT_LT(values.back().value, 0) << "the last report is a failure";
      for (const HostCallbacks::Progress& v : values) EXPECT_LT(v.value, 100) << "a success report";
    }
    EXPECT_EQ(rig.Zul()->ZUL_Exit(), 1);
    ExpectFootprintBack();
  }
}

// The host's event callback blocks far past the engine's time-outs: ZUL_Stop
// of the other channel and ZUL_Exit return within their bounds, the blocked
// thread's engine stays alive under it, and once it returns nothing more
// reaches the host.
TEST_F(HostFault, ACallbackThatBlocksHoldsUpNeitherStopNorExit) {
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    int inside = 0;
    int calls = 0;
    std::vector<int32_t> codes;
  } gate;
  auto onEvent = [](int32_t, int32_t code, intptr_t, uintptr_t user) {
    auto* g = reinterpret_cast<Gate*>(user);
    std::unique_lock<std::mutex> guard(g->lock);
    ++g->calls;
    g->codes.push_back(code);
    ++g->inside;
    g->opened.notify_all();
    g->opened.wait(guard, [g] { return g->open; });
    --g->inside;
  };
  SyscbProps sys{};
  sys.SysCallback = onEvent;
  sys.dwUser = reinterpret_cast<uintptr_t>(&gate);
  ASSERT_EQ(rig.Zul()->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
  for (DWORD ch : {1u, 2u}) {
    LoginProps p = Camera();
    DWORD channel = ch;
    ASSERT_EQ(rig.Zul()->ZUL_Login(reinterpret_cast<intptr_t>(&channel),
                                   reinterpret_cast<intptr_t>(&p), 0, 0),
              1);
    ASSERT_EQ(rig.Zul()->ZUL_Run(static_cast<BYTE>(ch)), 1);
  }
  ASSERT_TRUE(rig.server.WaitFor("PLAY", 2, 10000));
  ASSERT_TRUE(relay.WaitFlowing(50000, 10000));
  HoldClock();
  relay.SetMode(FaultRelay::Mode::kStall);
  Sleep(1500);
  PlatTimeHookAdvance(kNoDataMs + 1);  // the clock was held within a millisecond
  {
    // The receive thread is now inside the first −3 and stays there.
    std::unique_lock<std::mutex> guard(gate.lock);
    ASSERT_TRUE(
        gate.opened.wait_for(guard, std::chrono::seconds(10), [&] { return gate.inside == 1; }));
  }
  TimedCall stop([&] { return rig.Zul()->ZUL_Stop(2); });
  stop.Join();
  EXPECT_EQ(stop.Result(), 0) << "the removal cannot come while the thread is blocked";
  EXPECT_LE(stop.TookMs(), kStopBoundMs);
  TimedCall exit([&] { return rig.Zul()->ZUL_Exit(); });
  exit.Join();
  EXPECT_EQ(exit.Result(), 1);
  EXPECT_LE(exit.TookMs(), kExitBoundMs);
  int callsAtExit = 0;
  {
    std::lock_guard<std::mutex> guard(gate.lock);
    callsAtExit = gate.calls;
    EXPECT_EQ(gate.inside, 1) << "the callback is still blocked";
    gate.open = true;
    gate.opened.notify_all();
  }
  PlatTimeHookClear();
  ExpectFootprintBack();
  std::lock_guard<std::mutex> guard(gate.lock);
  EXPECT_EQ(gate.calls, callsAtExit) << "a callback after ZUL_Exit";
  EXPECT_EQ(gate.codes, std::vector<int32_t>{ZUL_CALL_TIMEOUT5S});
}

}  // namespace
