// The receive thread and an interleaved RTSP connection that the server
// closes: the close is read once and no rate report is tried on it while the
// session waits for its timers (before, the socket stayed in the read set,
// and in the write set whenever a report fell due, so select woke the thread
// at once: one core busy until the receive time-out).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <vector>

#include "device/zul436_live_reader.h"
#include "live/dvr_live.h"
#include "tests/live/stand_in_session.h"
#include "tests/live/test_util.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

// The streaming session's own slot, its results counted where the test
// still reads them after the engine deleted the session.
struct SlotResults {
  std::atomic<int> closed{0};
  std::atomic<int> read{0};
  std::atomic<int> reports{0};  // rate reports the thread sent
};

class CCountingReader : public ZUL436LiveReader {
 public:
  explicit CCountingReader(SlotResults* results) : m_results(results) {}
  INT ComposeQTFrame(MediaRecHolder* holder) override {
    const INT result = ZUL436LiveReader::ComposeQTFrame(holder);
    if (result == -1) ++m_results->closed;
    if (result == 1) ++m_results->read;
    return result;
  }
  INT PostRTCP(MediaRecHolder* holder) override {
    ++m_results->reports;
    return ZUL436LiveReader::PostRTCP(holder);
  }

 private:
  SlotResults* m_results;
};

using ReceiveClosed = EngineTestBase;

TEST_F(ReceiveClosed, AClosedConnectionIsReadOnceAndTheTimersStillEndTheSession) {
  signal(SIGPIPE, SIG_IGN);
  GstRtspServer server;
  ASSERT_TRUE(server.Start({"--limit", "120"})) << server.Output();
  EnginePtr e = NewEngine(0);
  SlotResults results;
  auto* reader = new CCountingReader(&results);
  MediaRecHolder* h = reader->Init() == 1 ? reader->GetHolder() : nullptr;
  ASSERT_TRUE(h != nullptr && h->AllocVideoDataRec() == 1 && h->CreateRtsp() == 1);
  MediaDataRec* rec = h->m_pMediaDataRec.get();
  rec->bTransportProtocol = 1;
  rec->bTransStrmType = 0;
  rec->bStreamMode = 0;
  rec->bStreamFormat = 2;
  rec->bPlainRtp = 1;
  rec->nImageSupportCH = 1;
  rec->dwReturnChannel = 1;
  INT status = 0;
  ASSERT_EQ(h->m_pRtsp->openRTSP(1, "", "", server.Url("/h264").c_str(), 0, 0, 0, nullptr, 0,
                                 status, nullptr, 0, 10, 0, -1, 0, ""),
            1);
  CEventLog log;
  log.Attach(rec);
  // From here the session's timers run only as the test moves the clock.
  CTestClock clock(GetTickCount64());
  LiveReader* handed = reader;
  ASSERT_EQ(e->Run(1, &handed), 1);
  ASSERT_TRUE(WaitUntil([&] { return results.read >= 20; }));

  server.Stop();
  Sleep(1500);  // many passes: each select over a closed socket returns at once
  EXPECT_EQ(results.closed, 1);
  const int reports = results.reports;
  clock.Advance(1000);  // a rate report falls due
  Sleep(1000);
  EXPECT_EQ(results.reports, reports) << "rate reports on the closed connection";
  EXPECT_EQ(log.Count(), 0u);
  clock.Advance(9001);  // no data for 10 s
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == 1; }));
  clock.Advance(8000);  // and for 18 s
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == 2; }));
  EXPECT_EQ(log.Codes(), (std::vector<int32_t>{ZUL_CALL_TIMEOUT5S, ZUL_CALL_DISCONNECT}));
  EXPECT_EQ(results.closed, 1);
}

}  // namespace
