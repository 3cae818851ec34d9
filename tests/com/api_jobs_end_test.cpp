// How the upgrade job and the network tests end through the API, with the
// real jobs against the test device: ZUL_UpgradeFwStop, ZUL_Exit and the
// next ZUL_UpgradeFwRun wait for a running upload (also while another host
// call holds the job); calls from a job's own report never wait for
// themselves; no report follows the call that ended a job; and once the jobs
// ended, threads, descriptors and handles are back where they were.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/login_defaults.h"
#include "device/net_test.h"
#include "device/request_transfer.h"
#include "device/upgrade_fw.h"
#include "platform/kernel.h"
#include "tests/com/api_fakes.h"
#include "tests/device/job_reports.h"
#include "tests/peers/test_device.h"

using jobtest::FileBytes;
using jobtest::Reports;
using testdev::NetTestScript;
using testdev::TempDir;
using testdev::TestDevice;
using testdev::UploadScript;

namespace {

constexpr char kFirmware[] = "/cgi-bin/supervisor/Firmware.cgi";
constexpr char kCredential[] = "j0bs-Cred";
constexpr size_t kSlowSize = 1200000;  // some 1.5 s at the slow device's pace

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// What runs in the process: threads, descriptors, platform handles.
struct Footprint {
  int threads = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");
  DWORD handles = PlatLiveHandleCount();
  bool operator==(const Footprint& o) const {
    return threads == o.threads && fds == o.fds && handles == o.handles;
  }
};
std::ostream& operator<<(std::ostream& os, const Footprint& f) {
  return os << f.threads << " threads, " << f.fds << " descriptors, " << f.handles << " handles";
}

// Rate reports of the network test.
class RateReports {
 public:
  static void Callback(int32_t, const void* rec, uintptr_t user) {
    auto* self = reinterpret_cast<RateReports*>(user);
    if (static_cast<const RawImageRec*>(rec)->pImage != nullptr) return;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(self->m_lock);
      ++self->m_count;
      hook = self->m_hook;
    }
    if (hook) hook();
  }
  int Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
  }
  // Runs inside the callback on the test's thread; null clears it.
  void Reset(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_count = 0;
    m_hook = std::move(hook);
  }
  void SetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hook = std::move(hook);
  }

 private:
  std::mutex m_lock;
  int m_count = 0;
  std::function<void()> m_hook;
};

class JobsEnd : public ApiTest {
 protected:
  void SetUp() override {
    // A sanitizer starts its own thread with the process's first one.
    std::thread([] {}).join();
    m_start = Footprint();
    ApiTest::SetUp();
    ASSERT_TRUE(device.Start());
    ASSERT_FALSE(dir.Path().empty());
    CRequestTransfer::s_wJobSendSec = 3;
    CRequestTransfer::s_wJobRecvSec = 1;
    ASSERT_TRUE(ZulSetLoginDefaults(kCredential, nullptr));
  }
  void TearDown() override {
    ApiTest::TearDown();
    device.Stop();
    CRequestTransfer::s_wJobSendSec = 0;
    CRequestTransfer::s_wJobRecvSec = 0;
    CNetTest::s_nTransferWaitSec = 10;
    // Every job ended: nothing of them is left running or open.
    Footprint end;
    for (int i = 0; i < 100 && !(end == m_start); ++i) {
      Sleep(20);
      end = Footprint();
    }
    EXPECT_EQ(end, m_start);
  }

  void InitialWithReports() {
    SyscbProps sys{};
    sys.Live_GetRawImage = &RateReports::Callback;
    sys.dwUser = reinterpret_cast<uintptr_t>(&rates);
    ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
  }
  FwProps Props(size_t size) {
    EXPECT_TRUE(dir.WriteFile("fw.bin", FileBytes(size)));
    FwProps fw{};
    fw.bID = 0;
    snprintf(fw.chHost, sizeof fw.chHost, "%s", "127.0.0.1");
    fw.wPort = device.Port();
    fw.nFileCount = 1;
    snprintf(fw.chFilePath[0], sizeof fw.chFilePath[0], "%s/fw.bin", dir.Path().c_str());
    fw.ProgressCallback = &Reports::Callback;
    fw.dwUser = reports.User();
    fw.wDeviceType = 30;
    return fw;
  }
  // A device that reads the upload slowly.
  void SlowDevice() { device.OnUpload(kFirmware, UploadScript::SlowReader()); }
  // A context with a slowly read upload under way.
  void StartSlowUpload(FwProps* fw) {
    SlowDevice();
    Initial();
    *fw = Props(kSlowSize);
    ASSERT_EQ(Run(fw), 1);
    ASSERT_TRUE(device.WaitUploadBytes(0, 20000, 5000));
  }
  HRESULT Run(FwProps* fw) { return m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(fw)); }
  HRESULT NetTestRun(const std::string& params) {
    const std::string url = "http://127.0.0.1:" + std::to_string(device.Port()) +
                            "/cgi-bin/supervisor/Factory.cgi?action=net_test&" + params;
    return m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>(url.c_str()));
  }

  Footprint m_start;
  TestDevice device;
  TempDir dir;
  Reports reports;
  RateReports rates;
};

// ---- Waiting for a running upload ------------------------------------------------------

TEST_F(JobsEnd, StopDuringASlowUploadReturnsAfterItsFailureReport) {
  FwProps fw;
  ASSERT_NO_FATAL_FAILURE(StartSlowUpload(&fw));
  EXPECT_EQ(m_obj->ZUL_UpgradeFwStop(), 1);
  const std::vector<int> atReturn = reports.Values();
  ASSERT_FALSE(atReturn.empty());
  EXPECT_EQ(atReturn.back(), -1) << "the job's failure report came before Stop returned";
  EXPECT_EQ(reports.Terminals(), 1);
  EXPECT_LT(device.Uploads()[0].bodyBytes, kSlowSize) << "ended after the piece";
  Sleep(300);
  EXPECT_EQ(reports.Values(), atReturn) << "no report after";
  EXPECT_EQ(m_obj->ZUL_UpgradeFwStop(), 0) << "the job has no session now";
}

TEST_F(JobsEnd, ExitAndTheNextRunWaitForARunningUpload) {
  struct Case {
    const char* what;
    std::function<HRESULT(FwProps*)> call;
    HRESULT expected;
  } cases[] = {
      {"ZUL_Exit", [this](FwProps*) { return m_obj->ZUL_Exit(); }, 1},
      {"ZUL_UpgradeFwRun", [this](FwProps* next) { return Run(next); }, 1},
  };
  SlowDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Initial();
    reports.Clear();
    const size_t first = device.Uploads().size();
    FwProps fw = Props(kSlowSize);
    FwProps next = fw;
    ASSERT_EQ(Run(&fw), 1);
    ASSERT_TRUE(device.WaitUploadBytes(first, 20000, 5000));
    EXPECT_EQ(c.call(&next), c.expected);
    const size_t atReturn = reports.Count();
    const testdev::Upload up = device.Uploads()[first];
    EXPECT_TRUE(up.lengthMatches) << "the device got it whole: " << up.bodyBytes;
    const std::vector<int> values = reports.Values();
    auto done = std::find(values.begin(), values.end(), 100);
    ASSERT_NE(done, values.end());
    EXPECT_LT(static_cast<size_t>(done - values.begin()), atReturn)
        << "the first job's 100 came before the call returned";
    if (std::string(c.what) == "ZUL_UpgradeFwRun") {
      m_obj->ZUL_Exit();  // waits for the second upload
      EXPECT_EQ(reports.Terminals(), 2);
    } else {
      Sleep(200);
      EXPECT_EQ(reports.Count(), atReturn) << "no report after ZUL_Exit returned";
    }
  }
}

// The gap a shared job leaves: another host call is inside the job when
// ZUL_Exit comes. ZUL_Exit still waits for the thread itself.
TEST_F(JobsEnd, ExitWaitsWhileAnotherCallIsInsideTheJob) {
  FwProps fw;
  ASSERT_NO_FATAL_FAILURE(StartSlowUpload(&fw));
  std::atomic<HRESULT> stopped{99};
  std::thread stopper([&] { stopped = m_obj->ZUL_UpgradeFwStop(); });
  Sleep(50);  // into Stop's wait
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  const size_t atReturn = reports.Count();
  EXPECT_EQ(reports.Terminals(), 1) << "the job ended before ZUL_Exit returned";
  stopper.join();
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_EQ(reports.Count(), atReturn) << "nothing after ZUL_Exit returned";
}

// A job whose start (its login) is still running when ZUL_Exit comes never
// starts: nothing reports after ZUL_Exit.
TEST_F(JobsEnd, JobStillLoggingInWhenExitComesNeverStarts) {
  SlowDevice();
  testdev::Answer slowLogin;
  slowLogin.pieces.push_back({"HTTP/1.1 200 OK\r\nServer: BOKRIL/1.0\r\nContent-Length: " +
                                  std::to_string(TestDevice::DefaultLoginReply("S9").size()) +
                                  "\r\n\r\n" + TestDevice::DefaultLoginReply("S9"),
                              600});
  device.On("/Login.cgi", slowLogin);
  Initial();
  FwProps fw = Props(1000);
  fw.wDeviceType = 1;  // class 1: logs in first
  std::atomic<HRESULT> result{99};
  std::thread runner([&] { result = Run(&fw); });
  ASSERT_TRUE(device.WaitRequests(1, 5000));
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  runner.join();
  EXPECT_EQ(result.load(), 0);
  Sleep(200);
  EXPECT_TRUE(reports.Values().empty());
  EXPECT_TRUE(device.Uploads().empty());
}

TEST_F(JobsEnd, ZulStopNeitherWaitsForNorTouchesAnUpgrade) {
  FwProps fw;
  ASSERT_NO_FATAL_FAILURE(StartSlowUpload(&fw));
  EXPECT_EQ(m_obj->ZUL_Stop(1), 0) << "no channel 1";
  EXPECT_LT(device.Uploads()[0].bodyBytes, kSlowSize) << "returned while the upload ran";
  m_obj->ZUL_Exit();
  EXPECT_EQ(reports.Values().back(), 100) << "the upload went on to its end";
  EXPECT_TRUE(device.Uploads()[0].lengthMatches);
}

// ---- Calls from a job's own report -------------------------------------------------------

TEST_F(JobsEnd, CallsFromTheProgressCallbackNeverWaitForTheirJob) {
  struct Case {
    const char* what;
    std::function<HRESULT(FwProps*)> call;
    HRESULT expected;
    int last;  // the job's last report; 0: none after the call
  } cases[] = {
      {"ZUL_UpgradeFwStop", [this](FwProps*) { return m_obj->ZUL_UpgradeFwStop(); }, 1, -1},
      {"ZUL_UpgradeFwRun", [this](FwProps* fw) { return Run(fw); }, 0, 100},
      {"ZUL_Exit", [this](FwProps*) { return m_obj->ZUL_Exit(); }, 1, 0},
  };
  device.OnUpload(kFirmware, UploadScript());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Initial();
    reports.Clear();
    FwProps fw = Props(200000);
    std::atomic<int> calls{0};
    std::atomic<HRESULT> result{99};
    reports.SetHook([&](int) {
      if (calls++ == 0) result = c.call(&fw);
    });
    ASSERT_EQ(Run(&fw), 1);
    // The job's end: Exit's own call ended it silently, the others report.
    for (int i = 0; i < 200 && reports.Terminals() == 0 && c.last != 0; ++i) Sleep(10);
    Sleep(200);
    reports.SetHook(nullptr);
    EXPECT_EQ(result.load(), c.expected);
    const std::vector<int> values = reports.Values();
    if (c.last == 0) {
      EXPECT_EQ(values.size(), 1u)
          << "no callback after ZUL_Exit: " << ::testing::PrintToString(values);
    } else {
      EXPECT_EQ(values.back(), c.last) << ::testing::PrintToString(values);
      EXPECT_EQ(reports.Terminals(), 1);
    }
    m_obj->ZUL_Exit();
  }
}

TEST_F(JobsEnd, CallsFromTheNetTestReportEndItWithoutAWait) {
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  } cases[] = {
      {"ZUL_NetTestRun of its mode", [this] { return NetTestRun("mode=receive&size=100000000"); }},
      {"ZUL_Exit", [this] { return m_obj->ZUL_Exit(); }},
  };
  NetTestScript paced;
  paced.paceMs = 20000;  // a report each second for a long while
  device.SetNetTest(paced);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitialWithReports();
    std::atomic<int> calls{0};
    std::atomic<HRESULT> result{99};
    rates.Reset([&] {
      if (calls++ == 0) result = c.call();
    });
    ASSERT_EQ(NetTestRun("mode=receive&size=100000000"), 1);
    for (int i = 0; i < 300 && calls.load() == 0; ++i) Sleep(10);
    Sleep(1500);  // a second report would have come
    rates.SetHook(nullptr);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(rates.Count(), 1) << "no report after the call";
    m_obj->ZUL_Exit();
  }
}

// ---- Many calls at once ------------------------------------------------------------------

TEST_F(JobsEnd, RunAndStopOnTwoThreadsEndEachStartedJobOnce) {
  device.OnUpload(kFirmware, UploadScript());
  Initial();
  FwProps fw = Props(30000);
  std::atomic<int> started{0};
  std::thread runner([&] {
    for (int i = 0; i < 20; ++i) {
      FwProps mine = fw;
      if (Run(&mine) == 1) ++started;
    }
  });
  std::thread stopper([&] {
    for (int i = 0; i < 60; ++i) {
      m_obj->ZUL_UpgradeFwStop();
      std::this_thread::yield();
    }
  });
  runner.join();
  stopper.join();
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(started.load(), 20);
  EXPECT_EQ(reports.Terminals(), 20) << "one end for every started job";
}

TEST_F(JobsEnd, ExitEndsThreeRunningNetworkTests) {
  NetTestScript stall;
  stall.stall = true;
  device.SetNetTest(stall);
  InitialWithReports();
  ASSERT_EQ(NetTestRun("mode=transmit&size=2000000000"), 1);
  ASSERT_EQ(NetTestRun("mode=receive"), 1);
  ASSERT_EQ(NetTestRun("mode=loop"), 1);
  ASSERT_TRUE(device.WaitRequests(3, 5000));
  Sleep(100);
  EXPECT_EQ(m_obj->ZUL_Exit(), 1);
  // The sockets went with the tests (the transmit test's close waits in
  // its send queue behind the bytes the stalled device never read).
  EXPECT_TRUE(device.WaitClosed(2, 3000));
  const auto tests = device.NetTests();
  ASSERT_EQ(tests.size(), 3u);
  for (const auto& t : tests) {
    EXPECT_EQ(t.request.Header("Authorization"),
              "Basic " + testdev::Base64(std::string(kCredential) + ":" + kCredential));
  }
  EXPECT_EQ(m_trace.Text().find(kCredential), std::string::npos);
}

}  // namespace
