/*
 * Exercises session objects without a device: frame-start detection, pacing and rate statistics,
 * the quit handshake, the progress callback, and what Init builds for each class. Many cases get a
 * session from MakeSession, which runs Init because the holder is null before it, and then set up
 * or check the media record that Rec borrows from that holder. The pacing tests run on a hooked
 * clock, so elapsed times are exact. The quit tests shorten a static wait that all sessions share,
 * so their fixture puts it back afterwards.
 */
#include "device/live_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "device/live_reader_list.h"
#include "device/zul413_live_reader.h"
#include "device/zul436_live_reader.h"
#include "platform/kernel.h"
#include "tests/support/trace_capture.h"

namespace {

std::unique_ptr<LiveReader> MakeSession() {
  auto s = std::make_unique<LiveReader>();
  EXPECT_EQ(s->Init(), 1);
  return s;
}

// The pointer is borrowed: it needs a session whose Init has run, and it is valid only while the
// holder keeps that record.
MediaDataRec* Rec(LiveReader& s) { return s.GetHolder()->m_pMediaDataRec.get(); }

}  // namespace

// ---- Frame-start test ------------------------------------------------------

TEST(IsFrameHeader, Table) {
  // The rejected rows sit close to accepted ones. With 00 00 E0 the fourth byte must be exactly
  // 01, so 11 fails although its low half matches, and a third byte of B0 or F0 fails where C0 to
  // EF samples pass.
  struct Case {
    std::vector<BYTE> bytes;
    BOOL expected;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0}, 1},
      {{0xFF, 0xD8, 0xFF, 0xDB}, 1},
      {{0xFF, 0xD8, 0xFF, 0xC4}, 1},
      {{0xFF, 0xD8, 0xFF, 0xC0}, 1},
      {{0xFF, 0xD8, 0xFF, 0xFE, 0x00}, 1},
      {{0x00, 0x00, 0x01, 0xB6}, 1},
      {{0x00, 0x00, 0x01, 0x00}, 1},
      {{0x00, 0x00, 0x01, 0xFF}, 1},
      {{0x00, 0x00, 0x00, 0x01, 0x67}, 1},
      {{0x00, 0x00, 0xE0, 0x01}, 1},
      {{0x00, 0x00, 0xEF, 0x01}, 1},
      {{0x00, 0x00, 0xD5, 0x01}, 1},
      {{0x00, 0x00, 0xC0, 0x01}, 1},
      {{0x00, 0x00, 0xCA, 0x01}, 1},
      // rejected
      {{0xFF, 0xD8, 0xFF, 0xE1}, 0},
      {{0xFF, 0xD8, 0xFF, 0xC1}, 0},
      {{0x00, 0x00, 0x00, 0x02}, 0},
      {{0x00, 0x00, 0x00, 0x00}, 0},
      {{0x00, 0x00, 0xF0, 0x01}, 0},
      {{0x00, 0x00, 0xB0, 0x01}, 0},
      {{0x00, 0x00, 0xE5, 0x02}, 0},
      {{0x00, 0x00, 0xE0, 0x11}, 0},
      {{0x01, 0x00, 0xE0, 0x01}, 0},
      {{0x00, 0x01, 0x01, 0x00}, 0},
      // shorter than a header, whatever the bytes
      {{0xFF, 0xD8, 0xFF}, 0},
      {{0x00, 0x00, 0x01}, 0},
      {{}, 0},
  };
  LiveReader s;
  for (const Case& c : cases) {
    // A heap copy of exactly the given length lets ASan catch a read past it.
    std::unique_ptr<BYTE[]> buf(new BYTE[c.bytes.size()]);
    // For the empty row this copies nothing, yet the pointer handed on is not null, so that row
    // tests the length check alone.
    std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
    EXPECT_EQ(s.IsFrameHeader(buf.get(), static_cast<DWORD>(c.bytes.size())), c.expected)
        << ::testing::PrintToString(c.bytes);
  }
  // The claimed length of 4 is long enough for a header, so only a check of the pointer can give 0
  // here.
  EXPECT_EQ(s.IsFrameHeader(nullptr, 4), 0);
}

// ---- Pacing and rate statistics ---------------------------------------------

class PacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stopwatch start counts of 0 mean "never started": keep the clock away from 0.
    PlatTimeHookSet(50000, 1700000000000);
    session = MakeSession();
    rec = Rec(*session);
  }
  // The hook replaces the clock for the whole process; left in place, it would freeze time for the
  // tests that run later.
  void TearDown() override { PlatTimeHookClear(); }

  // Hands one frame to the pacing step and returns its verdict, 1 to deliver and 0 to drop. The
  // defaults describe an H.264 frame that is not a key frame, so it has no right to pass
  // regardless of the rate.
  BOOL Frame(DWORD stamp, BYTE format = 2, BYTE type = 2) {
    rec->dwImageCurrStamp = stamp;
    rec->bStreamFormat = format;
    rec->bFrameType = type;
    return session->PaceFrame(session->GetHolder());
  }

  std::unique_ptr<LiveReader> session;
  MediaDataRec* rec = nullptr;
};

TEST_F(PacingTest, RateZeroStoresThirtyAndNeverDrops) {
  rec->dwFrameRate = 0;
  // Stamps 5 ms apart amount to 200 frames a second, far above the 30 that gets stored, and still
  // none may be dropped.
  for (DWORD t = 1000; t < 2000; t += 5) ASSERT_EQ(Frame(t), 1) << t;
  EXPECT_EQ(rec->dwFrameRate, 30u);
}

TEST_F(PacingTest, HighRatesNeverDrop) {
  for (DWORD fps : {28u, 30u, 60u}) {
    rec->dwFrameRate = fps;
    // Clears the pacing reference, since the stamps start again at 1000 for each rate and would
    // otherwise lie before the reference left by the previous one.
    rec->dwPaceRefTime = 0;
    for (DWORD t = 1000; t < 1200; t += 1) ASSERT_EQ(Frame(t), 1) << fps << " " << t;
  }
}

TEST_F(PacingTest, TenFpsPassesOneFramePerHundredMilliseconds) {
  rec->dwFrameRate = 10;
  // A 25 fps stream for ten seconds.
  std::vector<DWORD> passed;
  // The 40 ms steps do not divide 100 ms, so the passing stamps alternate: 1000, 1120, 1200, 1320,
  // 1400. Counting 100 ms from the last delivered frame instead would let one through every 120
  // ms, about 84 rather than 100.
  for (DWORD t = 1000; t < 11000; t += 40) {
    if (Frame(t) == 1) passed.push_back(t);
  }
  ASSERT_EQ(passed.size(), 100u);
  for (size_t k = 0; k < passed.size(); ++k) {
    // Exactly one frame in every 100 ms window of stream time.
    EXPECT_GE(passed[k], 1000 + 100 * k);
    EXPECT_LT(passed[k], 1000 + 100 * (k + 1));
  }
}

TEST_F(PacingTest, KeyFramesAlwaysPassAndResetTheReference) {
  // Format 0 is MPEG-4, 1 is MJPEG, 2 is H.264 and 5 is H.265. The same type number means
  // different things in each: type 3 is a key frame for format 2 but not for 0 or 5.
  struct Case {
    BYTE format, type;
    bool key;
  } cases[] = {
      {2, 1, true},  {2, 3, true},  {0, 1, true},                  // H.264 IDR, SPS; MPEG-4 I
      {2, 2, false}, {2, 4, false}, {0, 2, false}, {0, 3, false},  // other H.264 / MPEG-4
      {1, 1, false}, {5, 3, false}, {5, 2, false}, {5, 9, false},  // MJPEG, other H.265
      {5, 1, true},  {5, 7, true},  {5, 8, true},  {5, 10, true},  // H.265 IRAP, VPS, SPS
  };
  for (const Case& c : cases) {
    rec->dwFrameRate = 10;
    // With no reference the frame at 1000 passes and becomes the reference, which gives each row
    // the same starting point.
    rec->dwPaceRefTime = 0;
    ASSERT_EQ(Frame(1000), 1);
    // 10 ms after the last frame let through: only a key frame passes.
    EXPECT_EQ(Frame(1010, c.format, c.type), c.key ? 1 : 0) << int(c.format) << "/" << int(c.type);
    // Holds for the dropped rows too: this field follows the last frame seen, not the last one
    // delivered.
    EXPECT_EQ(rec->dwPaceLastTime, 1010u);
    // A key frame moved the reference to 1010, so 1100 is too early.
    EXPECT_EQ(Frame(1100), c.key ? 0 : 1) << int(c.format) << "/" << int(c.type);
  }
}

TEST_F(PacingTest, MeasuresTheDeliveredRate) {
  rec->dwFrameRate = 30;
  ASSERT_EQ(Frame(1000), 1);  // counted; starts the stopwatch
  for (int i = 1; i <= 10; ++i) {
    PlatTimeHookAdvance(100);
    // The stamps advance 33 ms while the clock advances 100 ms. The expected 11 is the eleven
    // frames counted over 1000 ms of clock time; judged by stamps, the rate would be near 30.
    ASSERT_EQ(Frame(1000 + 33 * i), 1);
  }
  EXPECT_FLOAT_EQ(rec->fMeasuredFrameRate, 11.0f);
  EXPECT_FLOAT_EQ(rec->fPaceFrameCount, 0.0f);
}

TEST_F(PacingTest, UpdateRateStatsInIntegerArithmetic) {
  // Each division truncates before the next step. For 1040 ms, 125000 bytes are 1000000 bits,
  // 1000000 / 1040 gives 961, and 961000 >> 10 gives 938; the frame rate is 25000 / 1040, so 24.
  // Reordering the operations would change these results.
  struct Case {
    DWORD ms, bytes, frames;
    bool updated;
    float fps, kbps;
  } cases[] = {
      {1000, 125000, 25, true, 25.0f, 976.0f},
      {1040, 125000, 25, true, 24.0f, 938.0f},  // 1000000 / 1040 * 1000 >> 10
      {2000, 1000, 3, true, 1.0f, 3.0f},        // 8000 / 2000 * 1000 >> 10
      {999, 125000, 25, false, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh stopwatch makes the first call below only start the timing, and -1 is a value no
    // measurement gives, so an untouched rate can be told from a computed one.
    rec->swRateStats = Stopwatch{};
    rec->ftImgTC_FrameRate = -1.0f;
    rec->ftImgTC_BitRate = -1.0f;
    ASSERT_EQ(session->UpdateRateStats(session->GetHolder()), 1);  // starts the stopwatch
    rec->dwStatBytes = c.bytes;
    rec->dwStatFrames = c.frames;
    PlatTimeHookAdvance(c.ms);
    ASSERT_EQ(session->UpdateRateStats(session->GetHolder()), 1);
    if (c.updated) {
      EXPECT_FLOAT_EQ(rec->ftImgTC_FrameRate, c.fps) << c.ms;
      EXPECT_FLOAT_EQ(rec->ftImgTC_BitRate, c.kbps) << c.ms;
      EXPECT_EQ(rec->dwStatBytes, 0u);
      EXPECT_EQ(rec->dwStatFrames, 0u);
    } else {
      // Below 1000 ms nothing is published and the byte count is kept, so it goes on growing until
      // the interval is long enough.
      EXPECT_FLOAT_EQ(rec->ftImgTC_FrameRate, -1.0f);
      EXPECT_EQ(rec->dwStatBytes, c.bytes);
    }
  }
}

// ---- Quit messages -----------------------------------------------------------

class QuitTest : public ::testing::Test {
 protected:
  // The wait limit is static, so a value set by one test would otherwise carry over to every later
  // session.
  void SetUp() override { saved = LiveReader::s_dwSendMessageWaitMs; }
  void TearDown() override { LiveReader::s_dwSendMessageWaitMs = saved; }
  DWORD saved = 0;
  LiveReader session;
};

TEST_F(QuitTest, NothingPostedNothingReported) {
  // An arbitrary value that must survive: PeekMessage writes its output only when it has something
  // to report.
  UINT msg = 77;
  EXPECT_EQ(session.PeekMessage(&msg), 0);
  EXPECT_EQ(msg, 77u);
  // Messages other than quit are accepted and change nothing.
  EXPECT_EQ(session.PostMessage(5, 0, 0), 1);
  EXPECT_EQ(session.SendMessage(5, 0, 0), 1);
  EXPECT_EQ(session.PeekMessage(&msg), 0);
}

TEST_F(QuitTest, PostedQuitStaysReported) {
  // An inner poll must not swallow the quit from the loop around it.
  ASSERT_EQ(session.PostMessage(kMsgQuit, 0, 0), 1);
  for (int i = 0; i < 3; ++i) {
    UINT msg = 0;
    EXPECT_EQ(session.PeekMessage(&msg), 1) << i;
    EXPECT_EQ(msg, kMsgQuit);
    // Checked after every peek, because each one that reports the quit has to signal the
    // acknowledge event again, not just the first.
    EXPECT_EQ(WaitForSingleObject(session.m_hQuitAckEvent, 0), WAIT_OBJECT_0) << i;
  }
}

TEST_F(QuitTest, SendIsAnsweredByAPeekingWorker) {
  // SendMessage blocks until a peek acknowledges the quit, so the peeking has to happen on another
  // thread.
  std::atomic<bool> seen{false};
  std::thread worker([&] {
    UINT msg = 0;
    // Bounded so that a broken send cannot hang the test.
    for (int i = 0; i < 20000 && !seen; ++i) {
      if (session.PeekMessage(&msg) == 1 && msg == kMsgQuit) seen = true;
      Sleep(1);
    }
  });
  EXPECT_EQ(session.SendMessage(kMsgQuit, 0, 0), 1);
  // The acknowledge is signalled inside PeekMessage, before the worker stores seen, so SendMessage
  // may return first. Only after the join is it certain that seen has been written.
  worker.join();
  EXPECT_TRUE(seen);
}

TEST_F(QuitTest, SendTimesOutWithoutAWorker) {
  LiveReader::s_dwSendMessageWaitMs = 50;
  // Has to exist before the send, so that the line written on timeout is captured.
  TraceCapture trace;
  EXPECT_EQ(session.SendMessage(kMsgQuit, 0, 0), 0);
  EXPECT_NE(trace.Text().find("ZUL: SendMessage, wait m_hExitEvent timeout. \n"),
            std::string::npos);
}

TEST_F(QuitTest, LatePeekDoesNotAnswerTheNextSend) {
  LiveReader::s_dwSendMessageWaitMs = 50;
  ASSERT_EQ(session.SendMessage(kMsgQuit, 0, 0), 0);
  UINT msg = 0;
  ASSERT_EQ(session.PeekMessage(&msg), 1);  // too late: leaves an acknowledge behind
  // The quit is still posted and the acknowledge event still signalled from the late peek. The
  // send has to discard that old signal before it waits; otherwise it would return 1 with no
  // worker running.
  EXPECT_EQ(session.SendMessage(kMsgQuit, 0, 0), 0);
}

TEST_F(QuitTest, WorkerThatSawQuitAnswersALaterSend) {
  ASSERT_EQ(session.PostMessage(kMsgQuit, 0, 0), 1);
  UINT msg = 0;
  ASSERT_EQ(session.PeekMessage(&msg), 1);
  std::atomic<bool> stop{false};
  // Runs until told to stop instead of ending at the first quit, because the quit is already
  // posted and a peek made before the send begins does not answer it.
  std::thread worker([&] {
    UINT m = 0;
    for (int i = 0; i < 20000 && !stop; ++i) {
      session.PeekMessage(&m);
      Sleep(1);
    }
  });
  EXPECT_EQ(session.SendMessage(kMsgQuit, 0, 0), 1);
  stop = true;
  worker.join();
}

// ---- Progress callback and upload failure codes -----------------------------

namespace {
// Keeps the arguments of the latest callback, and in count the number of calls since it was last
// cleared.
struct ProgressCall {
  int32_t value;
  const char* host;
  intptr_t zero;
  uintptr_t user;
  int count;
} g_progress;

void Progress(int32_t value, const char* host, intptr_t zero, uintptr_t user) {
  g_progress = {value, host, zero, user, g_progress.count + 1};
}
}  // namespace

TEST(LiveReaderCallback, CallbackExPassesTheUserValue) {
  LiveReader s;
  EXPECT_EQ(s.GetCallback(), nullptr);
  EXPECT_EQ(s.CallbackEx(5, "h", 0), 1);  // no function: nothing is called
  g_progress = {};
  // The user value is stored here together with the function; CallbackEx takes no such argument
  // and has to supply it from the session.
  ASSERT_EQ(s.SetCallback(&Progress, 0xABCDEF01u), 1);
  EXPECT_EQ(s.GetCallback(), &Progress);
  const char host[] = "192.168.1.10";
  TraceCapture trace;
  EXPECT_EQ(s.CallbackEx(-2, host, 0), 1);
  EXPECT_EQ(g_progress.count, 1);
  EXPECT_EQ(g_progress.value, -2);
  // Compares the pointers, not the text: the callback must receive the caller's own string.
  EXPECT_EQ(g_progress.host, host);
  EXPECT_EQ(g_progress.zero, 0);
  EXPECT_EQ(g_progress.user, 0xABCDEF01u);
  EXPECT_NE(trace.Text().find("ZUL: CallbackEx in, lParam1=-2\n."), std::string::npos);
}

TEST(GetReplyErrorCode, ModesAndJobKinds) {
  auto s = MakeSession();
  MediaRecHolder* holder = s->GetHolder();
  UpgradeParamsRec job{};
  for (BYTE mode : {0, 1, 2, 3, 4, 255}) {
    Rec(*s)->pUpgradeParams = nullptr;
    EXPECT_EQ(s->GetReplyErrorCode(mode, holder), 0) << "no job, mode " << int(mode);
    Rec(*s)->pUpgradeParams = &job;
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255}) {
      job.bID = static_cast<BYTE>(kind);
      // Only modes 2 and 3 report a failure, and there kind 1 differs from the rest: mode 3 with
      // kind 1 gives -2, mode 3 with kind 7 gives -1, mode 4 with either gives 0.
      const INT expected = (mode == 2 || mode == 3) ? (kind == 1 ? -2 : -1) : 0;
      EXPECT_EQ(s->GetReplyErrorCode(mode, holder), expected)
          << "mode " << int(mode) << " kind " << kind;
    }
  }
  // The session only borrows job, which is destroyed before s because it was declared later, so
  // the pointer is taken back first.
  Rec(*s)->pUpgradeParams = nullptr;
  EXPECT_EQ(s->GetReplyErrorCode(2, nullptr), 0);
}

// ---- Classes, Init and deletion ------------------------------------------------

TEST(SessionClasses, InitMakesTheFamilysHolderAndCompanion) {
  // One row for each class, with the exact holder and config types expected after Init. The
  // type_info members are references because type_info cannot be copied, and tools marks the class
  // that also owns the H.264 and H.265 helpers.
  struct Case {
    const char* name;
    LiveReader* (*make)();
    const std::type_info& holder;
    const std::type_info& config;
    bool tools;
  } cases[] = {
      {"LiveReader", [] { return new LiveReader(); }, typeid(MediaRecHolder), typeid(MediaConfig),
       false},
      {"ZUL436LiveReader", []() -> LiveReader* { return new ZUL436LiveReader(); },
       typeid(MediaRecHolderCat0), typeid(ZUL436MediaConfig), true},
      {"ZUL413LiveReader", []() -> LiveReader* { return new ZUL413LiveReader(); },
       typeid(MediaRecHolderCat1), typeid(ZUL413MediaConfig), false},
      {"ZUL61xDWReader", []() -> LiveReader* { return new ZUL61xDWReader(); },
       typeid(MediaRecHolderCat2), typeid(ZUL61xMediaConfig), false},
      {"ZUL412SLiveReader", []() -> LiveReader* { return new ZUL412SLiveReader(); },
       typeid(MediaRecHolderCat3), typeid(ZUL412SMediaConfig), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Owning through the root class makes every row also exercise deletion by way of
    // LiveReaderBase, which needs its virtual destructor.
    std::unique_ptr<LiveReaderBase> base(c.make());
    auto* s = static_cast<LiveReader*>(base.get());
    EXPECT_EQ(s->GetHolder(), nullptr);
    ASSERT_EQ(s->Init(), 1);
    MediaRecHolder* holder = s->GetHolder();
    ASSERT_NE(holder, nullptr);
    // Dereferencing makes typeid look at the object's dynamic type, so a plain MediaRecHolder in
    // place of a derived one would fail here.
    EXPECT_EQ(typeid(*holder), c.holder);
    ASSERT_NE(s->GetMediaConfig(), nullptr);
    EXPECT_EQ(typeid(*s->GetMediaConfig()), c.config);
    EXPECT_EQ(holder->m_pOwner, s);
    EXPECT_EQ(s->GetMediaConfig()->m_pOwner, s);
    ASSERT_NE(holder->m_pMediaDataRec, nullptr);
    EXPECT_NE(holder->m_pJpegRTP, nullptr);
    EXPECT_NE(holder->m_pMediaDataRec->hRemoveEvent, nullptr);
    EXPECT_NE(holder->m_pMediaDataRec->pIPConflictList, nullptr);
    auto* streaming = dynamic_cast<ZUL436LiveReader*>(s);
    EXPECT_EQ(streaming != nullptr, c.tools);
    if (streaming) {
      EXPECT_NE(streaming->m_pH264Tool, nullptr);
      EXPECT_NE(streaming->m_pH265Tool, nullptr);
      EXPECT_NE(streaming->m_pH265RTP, nullptr);
    }
    // A second Init keeps what the first made.
    MediaDataRec* rec = holder->m_pMediaDataRec.get();
    // Init can be repeated: pointers taken from the session before the second call must stay
    // valid.
    ASSERT_EQ(s->Init(), 1);
    EXPECT_EQ(s->GetHolder(), holder);
    EXPECT_EQ(holder->m_pMediaDataRec.get(), rec);
    // Deleted through the root, as the list and the connect path do.
  }
}

TEST(SessionClasses, CommandOnlyClassesAnswerTheStreamOperationsWithOne) {
  // ZUL436LiveReader is left out because it has streaming operations of its own; these four
  // inherit answers that report success without doing any work.
  std::unique_ptr<LiveReader> sessions[] = {
      std::make_unique<LiveReader>(), std::make_unique<ZUL413LiveReader>(),
      std::make_unique<ZUL61xDWReader>(), std::make_unique<ZUL412SLiveReader>()};
  const BYTE chunk[4] = {1, 2, 3, 4};
  for (auto& s : sessions) {
    SCOPED_TRACE(typeid(*s).name());
    ASSERT_EQ(s->Init(), 1);
    MediaRecHolder* h = s->GetHolder();
    EXPECT_EQ(s->OpenVideoCgiStream(h), 1);
    EXPECT_EQ(s->OpenAudioTransmit(h), 1);
    EXPECT_EQ(s->PostRTCP(h), 1);
    EXPECT_EQ(s->ComposeQTFrame(h), 1);
    EXPECT_EQ(s->ComposeImageFrame(h), 1);
    EXPECT_EQ(s->ComposeAudioFrame(h), 1);
    EXPECT_EQ(s->ComposeAudioOutFrame(h, chunk, 4), 1);
    EXPECT_EQ(s->ComposeSmartMonitor(h, 1), 1);
    EXPECT_EQ(s->SequenceProcess(h), 1);
    // None of the calls above may mark the session for removal.
    EXPECT_EQ(Rec(*s)->bRemoveFlag, 0);
  }
}

TEST(SessionClasses, CommandOnlyLoginNeedsNoDevice) {
  ZUL413LiveReader a;
  ZUL61xDWReader b;
  ZUL412SLiveReader c;
  // A single & runs all three Inits even when one fails, where && would stop early and leave the
  // later sessions without a holder.
  ASSERT_EQ(a.Init() & b.Init() & c.Init(), 1);
  EXPECT_EQ(a.Login(a.GetHolder()), 1);
  EXPECT_EQ(b.Login(b.GetHolder()), 1);
  EXPECT_EQ(c.Login(c.GetHolder()), 1);
}

TEST(SessionClasses, NoDeviceMeansNoLoginAndNoStream) {
  // A record without a host reaches no device: nothing may report success.
  auto s = MakeSession();
  // Any result other than 1 will do, since the tests here only fix that 1 means success.
  EXPECT_NE(s->Login(s->GetHolder()), 1);
  BYTE reply[64] = {};
  DWORD replyLen = 0;
  EXPECT_NE(s->RequestAndRespondCmd(s->GetHolder(), "/Login.cgi", 10, nullptr, 0, reply,
                                    sizeof reply, &replyLen, 1, 1, 1),
            1);
  ZUL436LiveReader streaming;
  ASSERT_EQ(streaming.Init(), 1);
  // Calls through the base type, whose own version answers 1 without a device. A result other than
  // 1 shows that the streaming class's override was reached.
  LiveReader* asBase = &streaming;
  EXPECT_NE(asBase->OpenVideoCgiStream(streaming.GetHolder()), 1);
}

TEST(SessionClasses, CopyFromCarriesTheWordAndTheRecords) {
  auto login = MakeSession();
  ZUL436LiveReader target;
  ASSERT_EQ(target.Init(), 1);
  login->m_dwCarried = 0x5A5A;
  Rec(*login)->wWebServer = 52;
  snprintf(Rec(*login)->chHost, sizeof Rec(*login)->chHost, "%s", "10.0.0.7");
  // Remembered before the copy, to check later that the target holds this very handle and not a
  // new one.
  HANDLE removeEvent = Rec(*login)->hRemoveEvent;
  ASSERT_EQ(target.CopyFrom(login.get()), 1);
  // The source is emptied and destroyed before any check, so the target passes only if it no
  // longer depends on the login session and the handle was not closed along with it.
  login->GetHolder()->Reset();
  login.reset();
  EXPECT_EQ(target.m_dwCarried, 0x5A5Au);
  EXPECT_EQ(Rec(target)->wWebServer, 52);
  EXPECT_STREQ(Rec(target)->chHost, "10.0.0.7");
  // The login session's remove event now belongs to the target and still works.
  EXPECT_EQ(Rec(target)->hRemoveEvent, removeEvent);
  ASSERT_EQ(SetEvent(removeEvent), TRUE);
  EXPECT_EQ(WaitForSingleObject(removeEvent, 0), WAIT_OBJECT_0);
}

TEST(IsRtspSession, ByTransportProtocol) {
  auto s = MakeSession();
  struct Case {
    BYTE protocol;
    bool rtsp;
  } cases[] = {{0, false}, {1, true}, {2, false}, {255, false}};
  for (const Case& c : cases) {
    Rec(*s)->bTransportProtocol = c.protocol;
    EXPECT_EQ(IsRtspSession(s->GetHolder()), c.rtsp) << int(c.protocol);
  }
  EXPECT_FALSE(IsRtspSession(nullptr));
  // A holder made without a session's Init; the check has to cope with a missing record as well as
  // with a missing holder.
  MediaRecHolder empty;
  EXPECT_FALSE(IsRtspSession(&empty));
}
