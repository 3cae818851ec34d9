// The receive thread on real threads, stand-in sessions and loopback
// sockets: its timers on the test clock, the removal with its events made
// after the list lock, the lock time-out it waits out, overloaded channels,
// two-way audio and carried packets.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "live/dvr_live.h"
#include "live/wave_in_capture.h"
#include "support/trace.h"
#include "tests/live/stand_in_session.h"
#include "tests/live/test_util.h"
#include "tests/platform/alsa_test_devices.h"
#include "tests/support/trace_capture.h"

namespace {

class ReceiveThread : public EngineTestBase {
 protected:
  // Runs the session on channel ch; it belongs to the engine afterwards.
  void Run(CDVRLive* e, CStandInSession* s, DWORD ch = 1) {
    LiveReader* handed = s;
    ASSERT_EQ(e->Run(ch, &handed), 1);
  }
};

// Each step advances the test clock, then the events so far and whether the
// session was removed.
struct TimerStep {
  ULONGLONG advanceMs;
  std::vector<int32_t> codes;
  bool removed;
};

struct TimerCase {
  const char* name;
  void (*setup)(MediaDataRec* rec);
  std::vector<TimerStep> steps;
};

TEST_F(ReceiveThread, TimersRaiseTheirEventsAndRemoveTheSessionInTime) {
  const int32_t kNoData = ZUL_CALL_TIMEOUT5S;
  const int32_t kGone = ZUL_CALL_DISCONNECT;
  const TimerCase cases[] = {
      {"no data: -3 at 10 s, removed with -1 at 18 s",
       [](MediaDataRec*) {},
       {{9999, {}, false},
        {1, {kNoData}, false},
        {7999, {kNoData}, false},
        {1, {kNoData, kGone}, true}}},
      {"UDP that never gave a frame goes at the first -3",
       [](MediaDataRec* rec) { rec->bTransStrmType = 1; },
       {{9999, {}, false}, {1, {kNoData, kGone}, true}}},
      {"playback: -3 every 10 s, kept at 20 min, removed at 1 h",
       [](MediaDataRec* rec) { rec->bPlayback = 1; },
       {{10000, {kNoData}, false},
        {10000, {kNoData, kNoData}, false},
        {1180000, {kNoData, kNoData, kNoData}, false},
        {2399999, {kNoData, kNoData, kNoData, kNoData}, false},
        {1, {kNoData, kNoData, kNoData, kNoData, kGone}, true}}},
      {"multicast kind 2 without a frame for 2 s: -9",
       [](MediaDataRec* rec) { rec->bMulticast = 2; },
       {{1999, {}, false}, {1, {ZUL_CALL_MULTICAST_DISCONNECT}, true}}},
      {"multicast kind 1: both timers at 30 s",
       [](MediaDataRec* rec) { rec->bMulticast = 1; },
       {{29999, {}, false}, {1, {kNoData, kGone}, true}}},
      {"life time of a minute (metadata: no receive time-out): -4",
       [](MediaDataRec* rec) {
         rec->bStreamFormat = 4;
         rec->dwLifeTime = 60000;
       },
       {{10000, {kNoData}, false},
        {49999, {kNoData, kNoData}, false},
        {1, {kNoData, kNoData, ZUL_CALL_LIFETIME_EXPIRED}, true}}},
      {"life time alone: -4, no -1",
       [](MediaDataRec* rec) { rec->dwLifeTime = 5000; },
       {{4999, {}, false}, {1, {ZUL_CALL_LIFETIME_EXPIRED}, true}}},
      {"metadata has no receive time-out",
       [](MediaDataRec* rec) { rec->bStreamFormat = 4; },
       {{10000, {kNoData}, false}, {8000, {kNoData}, false}, {2000, {kNoData, kNoData}, false}}},
      {"SmartMonitor without go-live: -5",
       [](MediaDataRec* rec) { rec->nExConnectLevel = 1; },
       {{10000, {kNoData}, false}, {8000, {kNoData, ZUL_CALL_SMARTMONITOR_DISCONNECT}, true}}},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    CCountedSession::s_deleted = 0;
    CTestClock clock;
    CEventLog log;
    EnginePtr e = NewEngine(0);
    CStandInSession* s = NewStandIn(0);
    ASSERT_NE(s, nullptr);
    c.setup(s->Rec());
    log.Attach(s->Rec());
    Run(e.get(), s);
    ASSERT_TRUE(WaitPasses(s, 1));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const TimerStep& step = c.steps[i];
      clock.Advance(step.advanceMs);
      if (step.removed) {
        ASSERT_TRUE(WaitUntil([&] { return CCountedSession::s_deleted == 1; }));
        ASSERT_TRUE(WaitUntil([&] { return log.Count() >= step.codes.size(); }));
      } else {
        ASSERT_TRUE(WaitPasses(s, 2));
      }
      EXPECT_EQ(log.Codes(), step.codes);
    }
    e.reset();
  }
  EXPECT_EQ(PlatLiveHandleCount(), m_handles);
}

TEST_F(ReceiveThread, GoLiveReportsTheSmartMonitorTextCutTo123Characters) {
  CTestClock clock;
  CEventLog log;
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(0);
  MediaDataRec* rec = s->Rec();
  rec->nExConnectLevel = 1;
  rec->dwGoLive = 1;
  // The device's 132 bytes, without a NUL.
  for (size_t i = 0; i < sizeof rec->chSmartMonitorText; ++i) {
    rec->chSmartMonitorText[i] = static_cast<char>('a' + i % 26);
  }
  log.Attach(rec);
  Run(e.get(), s, 7);
  ASSERT_TRUE(WaitPasses(s, 1));
  clock.Advance(18000);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == 2; }));
  const std::vector<CEventLog::Event> events = log.Events();
  EXPECT_EQ(events[0].code, ZUL_CALL_TIMEOUT5S);
  EXPECT_EQ(events[1].code, ZUL_CALL_SMARTMONITOR_GOLIVE);
  EXPECT_EQ(events[1].channel, 7);
  std::string expected = "Status=normal\n";
  for (size_t i = 0; expected.size() < 123; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(events[1].text, expected);
  EXPECT_NE(m_trace.Text().find("ZUL_CALL_SMARTMONITOR_GOLIVE in."), std::string::npos);
}

// A callback calling a method that takes the list lock: the events come
// after the thread let it go, so the lock is free.
TEST_F(ReceiveThread, EventCallbacksRunWithTheListLockFree) {
  CTestClock clock;
  CEventLog log;
  EnginePtr e = NewEngine(0);
  std::mutex lock;
  std::vector<DvrWait> taken;
  log.m_onEvent = [&](int32_t, int32_t) {
    const DvrWait w = e->WaitListLock(0);
    if (w == DvrWait::kTaken) e->ReleaseListLock();
    std::lock_guard<std::mutex> guard(lock);
    taken.push_back(w);
  };
  CStandInSession* s = NewStandIn(0);
  log.Attach(s->Rec());
  Run(e.get(), s);
  ASSERT_TRUE(WaitPasses(s, 1));
  clock.Advance(10000);
  ASSERT_TRUE(WaitPasses(s, 2));
  clock.Advance(8000);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == 2; }));
  EXPECT_EQ(log.Codes(), (std::vector<int32_t>{ZUL_CALL_TIMEOUT5S, ZUL_CALL_DISCONNECT}));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(taken, (std::vector<DvrWait>{DvrWait::kTaken, DvrWait::kTaken}));
}

// A removal asked for as ZUL_Stop asks (remove flag and stop waiter under
// the list lock): the duplicate it waits on is set once the session is
// gone, and no event is made.
TEST_F(ReceiveThread, AStopWaiterIsWokenOnceTheSessionAndItsSocketsAreGone) {
  CEventLog log;
  EnginePtr e = NewEngine(0);
  const DWORD beforeSession = PlatLiveHandleCount();
  CStandInSession* s = NewStandIn(0);
  const DWORD own = PlatLiveHandleCount() - beforeSession;
  log.Attach(s->Rec());
  peer::Fd device = s->ConnectVideo();
  ASSERT_TRUE(device.Valid());
  Run(e.get(), s, 4);
  ASSERT_TRUE(WaitPasses(s, 1));
  const DWORD handles = PlatLiveHandleCount();

  ASSERT_EQ(e->WaitListLock(1000), DvrWait::kTaken);
  MediaDataRec* rec = s->Rec();
  HANDLE removed = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), rec->hRemoveEvent, GetCurrentProcess(), &removed,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  rec->bRemoveFlag = 1;
  rec->bStopWaiter = 1;
  e->ReleaseListLock();
  ASSERT_EQ(WaitForSingleObject(removed, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(CCountedSession::s_deleted, 1) << "deleted before the event was set";
  // The device sees its connection closed.
  char byte;
  pollfd p{device.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(device.Get(), &byte, 1, 0), 0);
  CloseHandle(removed);
  // The thread closes its own duplicate right after setting it.
  EXPECT_TRUE(WaitUntil([&] { return PlatLiveHandleCount() == handles - own; }))
      << "the session's events went with it";
  EXPECT_EQ(e->m_LiveReaderList.m_dwTotal, 0u);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_NE(m_trace.Text().find("CH4: Have removed. \n"), std::string::npos);
}

// A host request may hold the list lock for a whole exchange: the thread
// traces the time-out, waits again and streams on.
TEST_F(ReceiveThread, AListLockHeldPastItsWaitIsTracedAndStreamingResumes) {
  DvrApiSeams().timings.dwListLockMs = 50;
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(0);
  peer::Fd device = s->ConnectVideo();
  Run(e.get(), s);
  ASSERT_TRUE(WaitPasses(s, 1));
  ASSERT_EQ(e->WaitListLock(1000), DvrWait::kTaken);
  ASSERT_TRUE(WaitUntil([&] {
    return m_trace.Text().find("Fn_DVRLiveAP_Thread Lock list error. \n") != std::string::npos;
  }));
  e->ReleaseListLock();
  ASSERT_TRUE(SendFrame(device.Get(), 1000, 0, 1, std::vector<BYTE>(64, 7)));
  ASSERT_TRUE(WaitUntil([&] { return s->m_nFrames == 1; }));
  ASSERT_TRUE(WaitPasses(s, 2));
  EXPECT_NE(e->m_hDVRLiveAP_Thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(e->m_hDVRLiveAP_Thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(ReceiveThread, AnOverloadedChannelIsNotReadButItsTimersRun) {
  CTestClock clock;
  CEventLog log;
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(0);
  log.Attach(s->Rec());
  peer::Fd device = s->ConnectVideo();
  e->m_Channel[1].bOverload = 1;
  Run(e.get(), s, 2);
  ASSERT_TRUE(SendFrame(device.Get(), 1000, 0, 1, std::vector<BYTE>(64, 7)));
  ASSERT_TRUE(WaitPasses(s, 3));
  EXPECT_EQ(s->m_nImageCalls, 0);
  clock.Advance(10000);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == 1; }));
  EXPECT_EQ(log.Codes(), std::vector<int32_t>{ZUL_CALL_TIMEOUT5S});
  EXPECT_EQ(s->m_nImageCalls, 0);

  e->m_Channel[1].bOverload = 0;
  ASSERT_TRUE(WaitUntil([&] { return s->m_nFrames == 1; }));
  EXPECT_EQ(s->m_nImageCalls, 1);
}

TEST_F(ReceiveThread, TalkOffClosesTheTwoWayAudioSocketInTheNextPass) {
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(0);
  peer::Fd client;
  peer::Fd server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  s->Rec()->hAudioOutSocket = static_cast<SOCKET>(server.Release());
  Run(e.get(), s, 3);
  char byte;
  pollfd p{client.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(client.Get(), &byte, 1, 0), 0);
  EXPECT_NE(m_trace.Text().find("CH3: Fn_DVRLiveAP_Thread, SAFE_CLOSESOCKET"), std::string::npos);
}

// Each pass takes one chunk of the microphone and sends it to every
// talking session: both see the same chunks, in the same order.
TEST_F(ReceiveThread, TwoTalkersGetTheSameCaptureChunk) {
  AlsaTestDevices devices;
  devices.Use("zul_sweep");
  EnginePtr e = NewEngine(0);
  e->m_pWaveInCapture = new CWaveInCapture();
  std::vector<peer::Fd> deviceEnds;
  CStandInSession* talkers[2];
  for (int i = 0; i < 2; ++i) {
    talkers[i] = NewStandIn(0);
    peer::Fd client;
    peer::Fd server;
    ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
    talkers[i]->Rec()->hAudioOutSocket = static_cast<SOCKET>(server.Release());
    talkers[i]->Rec()->bTalkOn = 1;
    deviceEnds.push_back(std::move(client));
  }
  Run(e.get(), talkers[0], 1);
  Run(e.get(), talkers[1], 2);
  // Recording starts once both talk, under the lock the thread reads it by.
  ASSERT_EQ(e->WaitListLock(1000), DvrWait::kTaken);
  const bool started = e->m_pWaveInCapture->Start();
  e->ReleaseListLock();
  ASSERT_TRUE(started);
  auto chunks = [](CStandInSession* s) {
    std::lock_guard<std::mutex> guard(s->m_lock);
    return s->m_audioOut;
  };
  ASSERT_TRUE(WaitUntil([&] { return chunks(talkers[1]).size() >= 4; }));
  e->Stop();
  const auto a = chunks(talkers[0]);
  const auto b = chunks(talkers[1]);
  EXPECT_EQ(a, b) << "each pass sends its one chunk to both";
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0].size(), kWaveInBufferBytes / 2) << "1000 u-law samples";
  EXPECT_NE(a[0], a[1]) << "chunks follow the sweep";
}

TEST_F(ReceiveThread, AFrameWhoseLastPacketIsCarriedCompletesWithoutNewBytes) {
  CTestClock clock;
  CDeliveryLog deliveries;
  deliveries.Install();
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(0);
  MediaDataRec* rec = s->Rec();
  rec->bTransportProtocol = 1;  // interleaved RTSP, no client: no socket at all
  rec->bTransStrmType = 0;
  const std::vector<BYTE> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  s->Carry(3, 5000, payload);
  Run(e.get(), s);
  ASSERT_TRUE(WaitUntil([&] { return deliveries.Count(DvrDelivery::kBitsImage) == 1; }));
  const auto bits = deliveries.Of(DvrDelivery::kBitsImage);
  EXPECT_EQ(bits[0].channel, 1u);
  EXPECT_EQ(bits[0].length, payload.size());
  EXPECT_EQ(bits[0].head, std::vector<BYTE>(payload.begin(), payload.begin() + 8));
  ASSERT_TRUE(WaitPasses(s, 3));
  EXPECT_EQ(s->m_nQTCallsSocketless, 3) << "all three framed";
  EXPECT_EQ(s->m_nFrames, 1);
  // Later passes call nothing: no socket and nothing carried.
  EXPECT_EQ(s->m_nQTCalls, 3);
}

// Frames over the session's socket reach the compose thread: compressed at
// once, the picture one interval late (the first of a stream).
TEST_F(ReceiveThread, FramesFromTheSocketAreDeliveredCompressedAtOnceAndDecodedWhenDue) {
  CTestClock clock;
  CDeliveryLog deliveries;
  deliveries.Install();
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(1);
  s->Rec()->nEngineFrameInterval = 100;
  peer::Fd video = s->ConnectVideo();
  peer::Fd audio = s->ConnectAudio();
  Run(e.get(), s, 6);
  const DWORD start = GetTickCount();
  ASSERT_TRUE(SendFrame(video.Get(), 40000, 0, 1, std::vector<BYTE>(3000, 9)));
  ASSERT_TRUE(WaitUntil([&] { return deliveries.Count(DvrDelivery::kBitsImage) == 1; }));
  // One frame a pass is rendered: the audio comes after.
  ASSERT_TRUE(SendFrame(audio.Get(), 40000, 0, 0, std::vector<BYTE>(320, 5)));
  ASSERT_TRUE(WaitUntil([&] {
    return deliveries.Count(DvrDelivery::kBitsAudio) == 1 &&
           deliveries.Count(DvrDelivery::kRawAudio) == 1;
  }));
  EXPECT_EQ(deliveries.Count(DvrDelivery::kRawImage), 0u) << "due one interval later";
  EXPECT_EQ(deliveries.Of(DvrDelivery::kRawAudio)[0].thread, DvrThread::kAudioCompose);
  EXPECT_EQ(deliveries.Of(DvrDelivery::kBitsAudio)[0].length, 320u);
  clock.Advance(100);
  ASSERT_TRUE(WaitUntil([&] { return deliveries.Count(DvrDelivery::kRawImage) == 1; }));
  const auto raw = deliveries.Of(DvrDelivery::kRawImage)[0];
  EXPECT_EQ(raw.dueTick, start + 100);
  EXPECT_EQ(raw.thread, DvrThread::kCompose);
  EXPECT_EQ(raw.index, 1) << "channel 6 is compose thread 1's";
  EXPECT_EQ(raw.length, 3000u);
}

// Metadata frames go to the host on the receive thread itself, once it let
// the list lock go; the node points at the session's own frame.
TEST_F(ReceiveThread, MetadataIsDeliveredOnTheReceiveThreadWithTheListLockFree) {
  CDeliveryLog deliveries;
  std::mutex lock;
  std::vector<DvrWait> taken;
  deliveries.m_onDeliver = [&](CDVRLive* engine, const DvrDeliveryCall&) {
    const DvrWait w = engine->WaitListLock(0);
    if (w == DvrWait::kTaken) engine->ReleaseListLock();
    std::lock_guard<std::mutex> guard(lock);
    taken.push_back(w);
  };
  deliveries.Install();
  EnginePtr e = NewEngine(0);
  CStandInSession* s = NewStandIn(0);
  s->Rec()->bStreamFormat = 4;
  peer::Fd device = s->ConnectVideo();
  Run(e.get(), s, 9);
  const std::vector<BYTE> payload = {0x4D, 0x45, 0x54, 0x41, 1, 2, 3, 4, 5};
  ASSERT_TRUE(SendFrame(device.Get(), 1000, 0, 1, payload));
  ASSERT_TRUE(SendFrame(device.Get(), 1100, 0, 1, payload));
  ASSERT_TRUE(WaitUntil([&] { return deliveries.Count(DvrDelivery::kRawImage) == 2; }));
  const auto raw = deliveries.Of(DvrDelivery::kRawImage);
  for (const auto& d : raw) {
    EXPECT_EQ(d.thread, DvrThread::kReceive);
    EXPECT_EQ(d.channel, 9u);
    EXPECT_EQ(d.length, payload.size());
    EXPECT_EQ(d.head, std::vector<BYTE>(payload.begin(), payload.begin() + 8));
  }
  EXPECT_EQ(deliveries.Count(DvrDelivery::kBitsImage), 0u) << "not queued to a compose thread";
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(taken, (std::vector<DvrWait>{DvrWait::kTaken, DvrWait::kTaken}));
}

}  // namespace
