// The network throughput test against the test device on loopback: the
// test request with the login-default credential, the three modes, the
// rate reports and how a test ends.
#include "device/net_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using testdev::NetTestScript;
using testdev::TestDevice;

namespace {

// This one string is both user name and password in RequireBasic and in the expected Authorization
// header; TearDown searches the trace for it.
constexpr char kCredential[] = "n3t-Cred!";

// The reports of Live_GetRawImage, in order.
struct RateReports {
  struct Report {
    int channel;
    bool imageNull;
    int rate;
    int alarm;
    bool otherFieldsZero;
  };
  // Matches the Live_GetRawImage slot. The user value is the address NewTest put in dwUser, so the
  // RateReports object must outlive the test that calls back.
  static void Callback(int32_t ch, const void* rec, uintptr_t user) {
    auto* self = reinterpret_cast<RateReports*>(user);
    const auto* r = static_cast<const RawImageRec*>(rec);
    // Clearing the two expected fields in a copy lets one memcmp against a zeroed record check all
    // the others, pImage included.
    RawImageRec rest = *r;
    rest.nDataRate = 0;
    rest.bAlarm = 0;
    const RawImageRec zero{};
    std::lock_guard<std::mutex> guard(self->lock);
    self->all.push_back({ch, r->pImage == nullptr, r->nDataRate, r->bAlarm,
                         memcmp(&rest, &zero, sizeof rest) == 0});
  }
  std::vector<Report> Get() {
    std::lock_guard<std::mutex> guard(lock);
    return all;
  }
  std::mutex lock;
  std::vector<Report> all;
};

// A test calls NewTest, then NetTestRun with a Url, and waits on the thread or closes it. Members
// are destroyed in reverse order, so the test object goes before the reports and device it uses.
class NetTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    device.RequireBasic(kCredential, kCredential);
  }
  void TearDown() override {
    // The test is released before the trace is read, so that what its destruction traces is
    // searched too.
    test.reset();
    // The wait is static: without this, the one second set by the stall test would carry over into
    // later tests.
    CNetTest::s_nTransferWaitSec = 10;
    const std::string text = trace.Text();
    EXPECT_EQ(text.find(kCredential), std::string::npos) << "the credential in a trace";
    // The header carries the credential as Base64 of user:password, which a search for the plain
    // text would miss.
    EXPECT_EQ(text.find(testdev::Base64(std::string(kCredential) + ":" + kCredential)),
              std::string::npos);
  }
  std::string Url(const std::string& params) const {
    return "http://127.0.0.1:" + std::to_string(device.Port()) +
           "/cgi-bin/supervisor/Factory.cgi?action=net_test&" + params;
  }
  // The slot comes back as the channel of each report. sys is a local, so the pointer passed to
  // SetSyscbProps is valid only until this returns.
  CNetTest* NewTest(BYTE slot) {
    test = std::make_shared<CNetTest>(nullptr, slot);
    SyscbProps sys{};
    sys.Live_GetRawImage = &RateReports::Callback;
    sys.dwUser = reinterpret_cast<uintptr_t>(&reports);
    test->SetSyscbProps(&sys);
    test->SetLoginCredential(kCredential);
    return test.get();
  }
  bool WaitEnded(int ms) { return WaitForSingleObject(test->m_hThread, ms) == WAIT_OBJECT_0; }

  TraceCapture trace;
  TestDevice device;
  RateReports reports;
  std::shared_ptr<CNetTest> test;
};

TEST(NetTestRate, ThePartsExamples) {
  // The order of the integer divisions matters: 2560000 / 1000 = 2560 bytes per millisecond, *
  // 1000 / 1024 = 2500, * 8 = 20000.
  EXPECT_EQ(CNetTest::RateKbps(2560000, 1000), 20000);
  // 2500 * 1000 / 1024 is cut to 2441, and 2441 * 8 = 19528; multiplying by 8 before dividing
  // would give 19531.
  EXPECT_EQ(CNetTest::RateKbps(2500000, 1000), 19528);
  EXPECT_EQ(CNetTest::RateKbps(999, 1000), 0) << "bytes per millisecond first";
  EXPECT_EQ(CNetTest::RateKbps(1000000, 0), 0);
  // Uncapped this would be 8589934584. The cap is the largest multiple of 8 that a signed 32-bit
  // value holds.
  EXPECT_EQ(CNetTest::RateKbps(1ull << 40, 1000), 2147483640) << "held within 32 bits";
}

TEST_F(NetTestRun, TransmitSendsExactlyTheSizeOfTestBytes) {
  device.SetNetTest(NetTestScript());
  NewTest(0);
  ASSERT_EQ(test->NetTestRun(Url("mode=transmit&size=100000").c_str()), 1);
  // The device counts on its own side, so its record is read only after the full count has
  // arrived.
  ASSERT_TRUE(device.WaitNetTestCount(0, 100000, 5000));
  ASSERT_TRUE(WaitEnded(5000));
  const auto tests = device.NetTests();
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].counted, 100000u);
  EXPECT_TRUE(tests[0].all55);
  EXPECT_EQ(tests[0].request.method, "POST");
  // The query of the URL travels as the POST body.
  EXPECT_EQ(tests[0].request.body, "action=net_test&mode=transmit&size=100000");
  EXPECT_EQ(tests[0].request.Header("Authorization"),
            "Basic " + testdev::Base64(std::string(kCredential) + ":" + kCredential))
      << "the login-default credential";
  EXPECT_TRUE(reports.Get().empty()) << "done within the first second";
  EXPECT_FALSE(tests[0].closedByClient) << "the socket stays until the test goes";
  test->Close();
  test.reset();
  EXPECT_TRUE(device.WaitClosed(1, 2000));
}

TEST_F(NetTestRun, SizesThatCannotCountUseTheDefault) {
  device.SetNetTest(NetTestScript());
  for (const char* size : {"size=-5", "size=0", "size=99999999999", "size=x", "nosize"}) {
    SCOPED_TRACE(size);
    // The device keeps the records of earlier rounds, so the present count is the index of the
    // next one.
    const size_t index = device.NetTests().size();
    NewTest(0);
    ASSERT_EQ(test->NetTestRun(Url(std::string("mode=transmit&") + size).c_str()), 1);
    ASSERT_TRUE(WaitEnded(10000));
    ASSERT_TRUE(device.WaitNetTestCount(index, 1048576, 5000));
    EXPECT_EQ(device.NetTests()[index].counted, 1048576u);
    test.reset();
  }
}

TEST_F(NetTestRun, ReceiveReportsTheRateOncePerSecond) {
  NetTestScript script;
  // With 2600 ms of pacing about two one-second reports fall due; the bounds of one and three
  // leave room for timing.
  script.paceMs = 2600;
  device.SetNetTest(script);
  NewTest(1);
  ASSERT_EQ(test->NetTestRun(Url("mode=receive&size=3000000").c_str()), 1);
  ASSERT_TRUE(WaitEnded(10000));
  const auto got = reports.Get();
  ASSERT_GE(got.size(), 1u);
  ASSERT_LE(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.channel, 1);
    EXPECT_TRUE(r.imageNull) << "no picture: the record marks a rate report";
    EXPECT_GT(r.rate, 0);
    // The rate is multiplied by 8 as the last step, and the cap is a multiple of 8 as well.
    EXPECT_EQ(r.rate % 8, 0);
    EXPECT_EQ(r.alarm, 0);
    EXPECT_TRUE(r.otherFieldsZero);
  }
}

TEST_F(NetTestRun, LoopVerifyErrorStaysInEveryLaterReport) {
  struct Case {
    long long flipAt;
    int alarm;
  } cases[] = {{-1, 0}, {10, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flipAt);
    NetTestScript script;
    script.flipAt = c.flipAt;
    device.SetNetTest(script);
    // No lock is needed here: the previous round's test has already been released.
    reports.all.clear();
    NewTest(2);
    // The size is far more than the loop gets through before Close, so the test is still running
    // when two reports have arrived.
    ASSERT_EQ(test->NetTestRun(Url("mode=loop&size=2000000000").c_str()), 1);
    for (int i = 0; i < 100 && reports.Get().size() < 2; ++i) Sleep(50);
    test->Close();
    const auto got = reports.Get();
    ASSERT_GE(got.size(), 2u);
    // The flip at offset 10 falls in the first interval, so an alarm in the second report shows
    // that the error is kept and not cleared per interval.
    for (const auto& r : got) EXPECT_EQ(r.alarm, c.alarm);
    test.reset();
  }
}

TEST_F(NetTestRun, StalledDeviceEndsTheTestAtTheWait) {
  CNetTest::s_nTransferWaitSec = 1;
  NetTestScript script;
  script.stall = true;
  device.SetNetTest(script);
  for (BYTE mode : {BYTE{1}, BYTE{2}}) {
    SCOPED_TRACE(mode);
    NewTest(mode);
    const char* params = mode == 1 ? "mode=receive&size=5000000" : "mode=loop&size=5000000";
    ASSERT_EQ(test->NetTestRun(Url(params).c_str()), 1);
    EXPECT_TRUE(WaitEnded(5000)) << "ended by itself at the lowered wait";
    test.reset();
  }
}

TEST_F(NetTestRun, CloseWakesATestBlockedOnASilentDevice) {
  NetTestScript script;
  script.stall = true;
  device.SetNetTest(script);
  NewTest(1);
  ASSERT_EQ(test->NetTestRun(Url("mode=receive").c_str()), 1);
  Sleep(100);  // into its receive
  // Counted while the test still holds its handles, so the count after its release must be lower.
  const DWORD handles = PlatLiveHandleCount();
  const auto start = std::chrono::steady_clock::now();
  test->Close();
  const auto waited = std::chrono::steady_clock::now() - start;
  // A wait of zero only polls: the thread must already have ended when Close returned.
  EXPECT_TRUE(WaitEnded(0)) << "joined";
  // Its own wait is 10 s: the shutdown, not the time-out, ended it.
  EXPECT_LT(waited, std::chrono::seconds(9));
  test.reset();
  EXPECT_LT(PlatLiveHandleCount(), handles);
  EXPECT_TRUE(device.WaitClosed(1, 2000)) << "the socket went with the test";
}

TEST_F(NetTestRun, RequestsThatRunNoTestSendNothing) {
  device.SetNetTest(NetTestScript());
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no mode word", Url("size=10")},
      {"no host", "/cgi-bin/supervisor/Factory.cgi?action=net_test&mode=transmit"},
      {"an empty host", "http:///cgi-bin/supervisor/Factory.cgi?action=net_test&mode=transmit"},
      {"a port past 65535", "http://127.0.0.1:70000/x?mode=transmit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewTest(0);
    EXPECT_EQ(test->NetTestRun(c.text.c_str()), 0);
    // A refused request must fail before a thread is created.
    EXPECT_EQ(test->m_hThread, nullptr);
  }
  EXPECT_EQ(device.Connections(), 0);
  // No answer is read: a device that would refuse the credential gets the
  // test all the same.
  TestDevice other;
  ASSERT_TRUE(other.Start());
  other.RequireBasic("someone", "else");
  NewTest(0);
  const std::string url = "http://127.0.0.1:" + std::to_string(other.Port()) +
                          "/cgi-bin/supervisor/Factory.cgi?action=net_test&mode=transmit";
  EXPECT_EQ(test->NetTestRun(url.c_str()), 1);
  // The second device is local to this test and is destroyed before TearDown runs, so the test
  // using it has to be released here.
  test.reset();
}

}  // namespace
