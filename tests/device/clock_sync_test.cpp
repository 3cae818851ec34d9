// The device clock synchronisation: when a rendered frame is due for it
// (on the platform's time hook, no sleeping) and the exchange with the test
// device that reads the GMT offset and sets the clock.
#include "device/clock_sync.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "device/zul413_live_reader.h"
#include "device/zul436_live_reader.h"
#include "platform/kernel.h"
#include "tests/device/zul436_session.h"
#include "tests/peers/test_device.h"

using testdev::HttpAnswer;
using testdev::TestDevice;

namespace {

// timegm reads the fields as UTC, so the result doesn't depend on the time zone of the machine
// running the tests. tm counts years from 1900 and months from 0, hence the two subtractions.
LONGLONG UnixMs(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<LONGLONG>(timegm(&t)) * 1000;
}

// A streaming session of a SUPERVISOR login to device type 18.
class ClockSession {
 public:
  // Sets up a session that is due for syncing at once; tests then change single fields to see what
  // stops it. EXPECT is used because googletest's ASSERT macros return from the function, which a
  // constructor doesn't allow.
  ClockSession() {
    EXPECT_EQ(m_reader.Init(), 1);
    Rec()->wWebServer = 18;
    snprintf(Rec()->chFirmwareVersion, sizeof Rec()->chFirmwareVersion, "%s", "1.2.3");
  }
  LiveReader* Session() { return &m_reader; }
  // The pointer belongs to the reader's holder, so it must not outlive this ClockSession.
  MediaDataRec* Rec() { return m_reader.GetHolder()->m_pMediaDataRec.get(); }

 private:
  ZUL436LiveReader m_reader;
};

class ClockSyncDueTest : public ::testing::Test {
 protected:
  // The stopwatch reads 0 as "never started": the hooked clock starts later.
  void SetUp() override { PlatTimeHookSet(1000000, UnixMs(2024, 1, 1, 0, 0, 0)); }
  // The hook is global to the process; left in place, it would freeze the time for the tests that
  // follow.
  void TearDown() override { PlatTimeHookClear(); }
};

TEST_F(ClockSyncDueTest, ThreeAttemptsSpacedTwoSecondsThenNever) {
  ClockSession s;
  // Each step moves the clock first and then asks. The attempts fall at 0, 2000 and 4000 ms: at
  // 1999 and 3999 it is one millisecond too early, and at 6000 the spacing is met but all three
  // attempts are used up.
  struct Step {
    DWORD advanceMs;
    bool due;
  } steps[] = {
      {0, true}, {1999, false}, {1, true}, {0, false}, {1999, false}, {1, true}, {2000, false},
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    PlatTimeHookAdvance(step.advanceMs);
    EXPECT_EQ(ClockSyncDue(s.Session()), step.due);
  }
  // No exchange runs in this test, so it is ClockSyncDue itself that counts an attempt, at the
  // moment it answers true.
  EXPECT_EQ(s.Rec()->bClockSyncCount, 3);
  // The count once wrapped after 253 more due frames and syncing began anew.
  for (int frame = 0; frame < 10000; ++frame) {
    // A full interval passes before every frame, so only the count can be what refuses.
    PlatTimeHookAdvance(2000);
    ASSERT_FALSE(ClockSyncDue(s.Session())) << "frame " << frame;
  }
  EXPECT_EQ(s.Rec()->bClockSyncCount, 3) << "the count stays at its limit";
}

TEST_F(ClockSyncDueTest, FirmwareThatBringsItsOwnTime) {
  // For types 22 and 23 the firmware is ordered as text, not as a number: "2" syncs although 2 is
  // less than 1041, because '2' sorts after '1'. "1041" is the last that brings its own time, and
  // an empty string sorts before it. The other types sync even with "1030" or lower.
  struct Case {
    WORD type;
    const char* firmware;
    bool syncs;
  } cases[] = {
      {22, "1030", false}, {23, "1041", false}, {22, "104", false},  {22, "", false},
      {22, "1042", true},  {23, "1050", true},  {22, "10420", true}, {22, "2", true},
      {18, "1030", true},  {21, "1030", true},  {24, "0001", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.firmware);
    ClockSession s;
    s.Rec()->wWebServer = c.type;
    snprintf(s.Rec()->chFirmwareVersion, sizeof s.Rec()->chFirmwareVersion, "%s", c.firmware);
    EXPECT_EQ(ClockSyncDue(s.Session()), c.syncs);
    EXPECT_EQ(s.Rec()->bServerTimeFlag, c.syncs ? 0 : 1);
    // Five seconds is more than the two-second spacing, so a syncing session is due again and its
    // count reaches 2.
    PlatTimeHookAdvance(5000);
    EXPECT_EQ(ClockSyncDue(s.Session()), c.syncs) << "and stays so";
    EXPECT_EQ(s.Rec()->bClockSyncCount, c.syncs ? 2 : 0);
  }
}

TEST_F(ClockSyncDueTest, SessionsThatNeverSync) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to plain function pointers, which lets each row carry its
    // own change to the record.
    void (*change)(MediaDataRec*);
  } cases[] = {
      {"class 1", [](MediaDataRec* r) { r->wWebServer = 1; }},
      {"class 2", [](MediaDataRec* r) { r->wWebServer = 7; }},
      {"class 3", [](MediaDataRec* r) { r->wWebServer = 3; }},
      {"user level 1", [](MediaDataRec* r) { r->bUserLevel = 1; }},
      {"user level 3", [](MediaDataRec* r) { r->bUserLevel = 3; }},
      {"event push", [](MediaDataRec* r) { r->nExConnectLevel = 1; }},
      {"SmartMonitor", [](MediaDataRec* r) { r->nExConnectLevel = 2; }},
      {"negative connect level", [](MediaDataRec* r) { r->nExConnectLevel = -1; }},
      {"plain RTP", [](MediaDataRec* r) { r->bPlainRtp = 1; }},
      {"device brings its time", [](MediaDataRec* r) { r->bServerTimeFlag = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockSession s;
    c.change(s.Rec());
    for (int frame = 0; frame < 5; ++frame) {
      EXPECT_FALSE(ClockSyncDue(s.Session()));
      // Three seconds between frames rules out the spacing as the reason for the refusal.
      PlatTimeHookAdvance(3000);
    }
    EXPECT_EQ(s.Rec()->bClockSyncCount, 0);
    // The session is turned away before the stopwatch or the count is touched, so neither shows an
    // attempt.
    EXPECT_FALSE(s.Rec()->swClockSync.Started());
  }
  EXPECT_FALSE(ClockSyncDue(nullptr));
}

// ---- The exchange -----------------------------------------------------------------------------

class SyncDvrClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    device.On("/cgi-bin/supervisor/Time.cgi", HttpAnswer(200).Body("0\nOK\n"));
  }
  void TearDown() override { PlatTimeHookClear(); }

  // The case loops call this again and again for the same path, so a later answer has to take over
  // from the earlier one.
  void SntpReply(const testdev::Answer& answer) { device.On("/cgi-bin/user/Config.cgi", answer); }
  static std::string Offset(const std::string& value) {
    // The GMT=1 line is there to be passed over: the offset comes from GMTOffset alone, in
    // minutes.
    return "0\nOK\nNetwork.SNTP.GMT=1\nNetwork.SNTP.GMTOffset=" + value + "\n";
  }
  // Runs one synchronisation; the Time.cgi body it sent, or "" for none.
  std::string Sync() {
    zul436test::StreamSession s(device.Port());
    // The device keeps its requests across calls within one test, so the new ones are found by
    // counting from here.
    const size_t before = device.Requests().size();
    SyncDvrClock(&s.Reader());
    const std::vector<testdev::Request> requests = device.Requests();
    EXPECT_GE(requests.size(), before + 1) << "the SNTP settings are always read";
    // EXPECT doesn't stop the function, so this return keeps the index below within the vector.
    if (requests.size() < before + 1) return "";
    const testdev::Request& get = requests[before];
    EXPECT_EQ(get.requestLine, "POST /cgi-bin/user/Config.cgi HTTP/1.1");
    EXPECT_EQ(get.body, "action=get&category=Network.SNTP.*");
    if (requests.size() == before + 1) return "";
    EXPECT_EQ(requests.size(), before + 2);
    const testdev::Request& set = requests[before + 1];
    EXPECT_EQ(set.requestLine, "POST /cgi-bin/supervisor/Time.cgi HTTP/1.1");
    return set.body;
  }

  TestDevice device;
};

TEST_F(SyncDvrClockTest, DeviceTimeIsUtcShiftedByTheOffset) {
  // The offset is added to UTC in minutes and the date follows. For -330, 02:00 on 1 March 2024
  // becomes 20:30 on 29 February, a leap day; 2100 has none, so a day after 28 February is 1
  // March. Numbers carry no leading zeros, and 1440 either way is still accepted.
  struct Case {
    const char* offset;
    LONGLONG utc;
    std::string body;
  } cases[] = {
      {"-330", UnixMs(2024, 3, 1, 2, 0, 0),
       "action=set&year=2024&month=2&day=29&hour=20&minute=30&second=0"},
      {"480", UnixMs(2024, 12, 31, 23, 0, 0),
       "action=set&year=2025&month=1&day=1&hour=7&minute=0&second=0"},
      {"0", UnixMs(2023, 7, 15, 12, 34, 56),
       "action=set&year=2023&month=7&day=15&hour=12&minute=34&second=56"},
      {"-60", UnixMs(2023, 3, 1, 0, 30, 5),
       "action=set&year=2023&month=2&day=28&hour=23&minute=30&second=5"},
      {"1440", UnixMs(2100, 2, 28, 1, 2, 3),
       "action=set&year=2100&month=3&day=1&hour=1&minute=2&second=3"},
      {"-1440", UnixMs(2000, 3, 1, 0, 0, 0),
       "action=set&year=2000&month=2&day=29&hour=0&minute=0&second=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    SntpReply(HttpAnswer(200).Body(Offset(c.offset)));
    PlatTimeHookSet(5000, c.utc);
    EXPECT_EQ(Sync(), c.body);
  }
}

TEST_F(SyncDvrClockTest, ClockLeftAloneWithoutAUsableOffset) {
  PlatTimeHookSet(5000, UnixMs(2024, 3, 1, 2, 0, 0));
  // In each case the settings are read but no Time.cgi request follows. The long reply and the one
  // without OK both hold a usable offset of 60, so it is length and head that refuse them. 1441 is
  // one past the limit, and INT_MIN has no positive counterpart in an int, so the range can't be
  // checked through abs.
  struct Case {
    const char* what;
    testdev::Answer answer;
  } cases[] = {
      {"device error -8", HttpAnswer(200).Body("-8\n")},
      {"status 500", HttpAnswer(500).Body("0\nOK\n")},
      {"2000-byte reply", HttpAnswer(200).Body(Offset("60") + std::string(2000, 'x'))},
      {"no OK line", HttpAnswer(200).Body("0\nNetwork.SNTP.GMTOffset=60\n")},
      {"empty reply", HttpAnswer(200)},
      {"offset 2000", HttpAnswer(200).Body(Offset("2000"))},
      {"offset 1441", HttpAnswer(200).Body(Offset("1441"))},
      {"offset -1441", HttpAnswer(200).Body(Offset("-1441"))},
      {"offset INT_MIN", HttpAnswer(200).Body(Offset("-2147483648"))},
      {"offset INT_MAX", HttpAnswer(200).Body(Offset("2147483647"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SntpReply(c.answer);
    EXPECT_EQ(Sync(), "");
  }
}

TEST_F(SyncDvrClockTest, CommandOnlySessionsAreNotAsked) {
  ZUL413LiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataRec* rec = reader.GetHolder()->m_pMediaDataRec.get();
  // The record points at the live test device, so that an attempted exchange would arrive there
  // and be counted; without this, zero connections would prove nothing.
  snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
  rec->dwWebPort = device.Port();
  rec->wWebServer = 1;
  SyncDvrClock(&reader);
  SyncDvrClock(nullptr);
  EXPECT_EQ(device.Connections(), 0);
}

}  // namespace
