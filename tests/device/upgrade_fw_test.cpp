// The upgrade job against the test device on loopback: what Run accepts
// and how it fills the job, each kind's request, the raw path of class-2
// devices, and how a job ends (Stop, Close, the job's own thread).
#include "device/upgrade_fw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/request_transfer.h"
#include "platform/kernel.h"
#include "tests/device/job_reports.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using jobtest::FileBytes;
using jobtest::ReadFile;
using jobtest::Reports;
using testdev::HttpAnswer;
using testdev::RawUpgradeScript;
using testdev::TempDir;
using testdev::TestDevice;
using testdev::UploadScript;

namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Upgr4de!pw";
constexpr char kFirmware[] = "/cgi-bin/supervisor/Firmware.cgi";
constexpr WORD kStreamingType = 30;  // device class 0: no login before the job
constexpr WORD kClass2Type = 9;      // KERNEL16.BIN

// The login reply of a class-2 device with this firmware version.
std::string LoginWithVersion(const std::string& sessionId, const std::string& version) {
  // The line break at end stays in place, so the lines after the version keep their form: with
  // version "1069" the line becomes Firmware-Version=1069 and nothing else moves. The default
  // reply must contain the key; without it at would be npos and replace would throw.
  std::string reply = TestDevice::DefaultLoginReply(sessionId);
  const size_t at = reply.find("Firmware-Version=");
  const size_t end = reply.find('\n', at);
  return reply.replace(at, end - at, "Firmware-Version=" + version);
}

// Shared ground for the job tests: a test device on loopback, a temporary folder for the files, a
// recorder for progress values and the job itself. A test fills an FwProps with Props, starts a
// job with NewJob()->Run, and waits for its thread before it reads the reports, because the
// callback runs on that thread. The members are destroyed in reverse order, so the job goes first
// and the trace, which TearDown searches for the password, goes last.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    ASSERT_FALSE(dir.Path().empty());
    // These waits are static members and outlive the fixture, so TearDown puts them back to 0.
    // They are short because several tests wait for a peer that stops reading or stays silent.
    CRequestTransfer::s_wJobSendSec = 2;
    CRequestTransfer::s_wJobRecvSec = 1;
    CUpgradeFw::s_nRawWaitSec = 1;
  }
  void TearDown() override {
    // The job's share is dropped before the waits it was started with are changed and before the
    // trace is read.
    job.reset();
    CRequestTransfer::s_wJobSendSec = 0;
    CRequestTransfer::s_wJobRecvSec = 0;
    CUpgradeFw::s_nRawWaitSec = 0;
    const std::string text = trace.Text();
    EXPECT_EQ(text.find(kPassword), std::string::npos) << "the trace carries the password";
  }

  // The record starts zeroed, so fields a test does not set, such as bRestoreFlag, wCameraMask and
  // chParam, are 0 or empty. The paths are copied without a check against the number of slots: a
  // test that wants a wrong count changes nFileCount afterwards instead of passing more files.
  FwProps Props(BYTE kind, const std::vector<std::string>& files, WORD type = kStreamingType) {
    FwProps fw{};
    fw.bID = kind;
    snprintf(fw.chHost, sizeof fw.chHost, "%s", "127.0.0.1");
    fw.wPort = device.Port();
    snprintf(fw.chUsername, sizeof fw.chUsername, "%s", kUser);
    snprintf(fw.chPassword, sizeof fw.chPassword, "%s", kPassword);
    fw.nFileCount = static_cast<int32_t>(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      snprintf(fw.chFilePath[i], sizeof fw.chFilePath[i], "%s", files[i].c_str());
    }
    fw.ProgressCallback = &Reports::Callback;
    fw.dwUser = reports.User();
    fw.wDeviceType = type;
    return fw;
  }
  // The content follows from size and seed alone, so a test can build the expected bytes again
  // with FileBytes and compare digests without reading the file.
  std::string MakeFile(const std::string& name, size_t size, unsigned seed = 1) {
    EXPECT_TRUE(dir.WriteFile(name, FileBytes(size, seed)));
    return dir.Path() + "/" + name;
  }
  // A new job, held as the context holds it.
  CUpgradeFw* NewJob() {
    // The job must live in a shared_ptr because its thread holds a share of its own while it runs.
    // Assigning here drops the fixture's share of the previous job, so a pointer from an earlier
    // NewJob must not be used any more.
    job = std::make_shared<CUpgradeFw>(nullptr);
    return job.get();
  }
  // A job whose upload the device reads slowly, under way.
  void StartSlowJob(FwProps* fw) {
    // The file of 2 MiB and the slow reader together keep the upload going long enough to be
    // interrupted. The wait for 20000 bytes of upload 0 makes sure that a Stop meets a running
    // transfer and not one still connecting. The assertions leave only this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    device.OnUpload(kFirmware, UploadScript::SlowReader());
    *fw = Props(0, {MakeFile("a.bin", 2u << 20)});
    ASSERT_EQ(NewJob()->Run(fw), 1);
    ASSERT_TRUE(device.WaitUploadBytes(0, 20000, 5000));
  }
  // Runs a job to its end (Close keeps the wait for it).
  BOOL RunToEnd(FwProps* fw) {
    // The answer of Run is kept before Close. A Close from outside lets the transfer finish, which
    // is why callers can still expect 100 as the last report, and once it returns the reports can
    // be read without a race. It is also called after a refused Run, where there is no thread to
    // wait for.
    const BOOL started = NewJob()->Run(fw);
    job->Close();
    return started;
  }

  TraceCapture trace;
  TestDevice device;
  TempDir dir;
  Reports reports;
  std::shared_ptr<CUpgradeFw> job;
};

// ---- Run and the job record ------------------------------------------------------------

TEST_F(Upgrade, EachKindsRequestAndTheOrderOfItsFiles) {
  device.OnUpload(kFirmware, UploadScript());
  const std::string a = MakeFile("a.bin", 100, 1);
  const std::string bx = MakeFile("b.xml", 200, 2);
  const std::string c = MakeFile("c.bin", 300, 3);
  const std::string dx = MakeFile("d.xml", 400, 4);
  // Each row gives the record's fields, the query they must produce and the order of the parts.
  // Kind 0 moves the .xml files behind the others and keeps the order within both groups: b.xml,
  // a.bin, d.xml, c.bin goes out as a, c, b, d. Kind 2 keeps the order as given and ignores the
  // restore flag. For kind 8 bit n of the mask stands for channel n+1, so 0x0005 gives 1,3 and
  // 0x8001 gives 1,16, and chParam does not appear.
  struct Case {
    BYTE kind;
    BYTE restore;
    const char* param;
    WORD mask;
    std::vector<std::string> files;
    std::string target;
    std::vector<std::string> sent;
  } cases[] = {
      {0, 0, "", 0, {a, bx, c}, "?action=upgrade&from=AP", {a, c, bx}},
      {0, 0, "", 0, {bx, a, dx, c}, "?action=upgrade&from=AP", {a, c, bx, dx}},
      {0, 1, "", 0, {a}, "?action=upgrade&command=restore&from=AP", {a}},
      {0, 0, "p=1", 0, {a}, "?action=upgrade&p=1&from=AP", {a}},
      {0, 1, "p=1", 0, {a}, "?action=upgrade&command=restore&p=1&from=AP", {a}},
      {2, 1, "", 0, {a, bx, c}, "?action=upgrade_language", {a, bx, c}},
      {3, 0, "q=2", 0, {a}, "?action=upgrade_logo&q=2", {a}},
      {4, 0, "", 0, {a}, "?action=upgrade_secure_ic", {a}},
      {5, 0, "", 0, {a}, "?action=upgrade_title_font", {a}},
      {6, 0, "", 0, {a}, "?action=upgrade_notify_font", {a}},
      {7, 0, "", 0, {a}, "?action=upgrade_intro_video", {a}},
      {8, 0, "", 0x0005, {a}, "?action=upgrade_camera&channels=1,3", {a}},
      {8, 0, "x=1", 0x8001, {a}, "?action=upgrade_camera&channels=1,16", {a}},
      {9, 0, "", 0, {a}, "?action=upgrade_backup_alert_font", {a}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.target);
    reports.Clear();
    FwProps fw = Props(cs.kind, cs.files);
    fw.bRestoreFlag = cs.restore;
    fw.wCameraMask = cs.mask;
    snprintf(fw.chParam, sizeof fw.chParam, "%s", cs.param);
    // The device keeps its uploads over the cases, so the count is compared with the one before. A
    // growth of exactly 1 shows that several files travel as parts of one request.
    const size_t before = device.Uploads().size();
    ASSERT_EQ(RunToEnd(&fw), 1);
    ASSERT_EQ(device.Uploads().size(), before + 1);
    const testdev::Upload up = device.Uploads().back();
    EXPECT_EQ(up.request.target, std::string(kFirmware) + cs.target);
    ASSERT_EQ(up.parts.size(), cs.sent.size());
    // The expected names are the full paths from MakeFile, so this also fixes that a part carries
    // the path as given and not just the last component.
    for (size_t i = 0; i < cs.sent.size(); ++i) EXPECT_EQ(up.parts[i].fileName, cs.sent[i]);
    EXPECT_EQ(reports.Values().back(), 100);
    EXPECT_EQ(reports.Terminals(), 1);
  }
}

TEST_F(Upgrade, DownloadOfTheSystemFileGoesToTheTargetPath) {
  const std::string body = FileBytes(30000, 8);
  device.On("/cgi-bin/supervisor/System.cgi", HttpAnswer(200).Body(body));
  // Kind 1 is a download and needs no file list, so a count of 0 is accepted here while kinds 0
  // and 3 are refused with it. The destination comes from chTargetPath.
  FwProps fw = Props(1, {});
  snprintf(fw.chTargetPath, sizeof fw.chTargetPath, "%s/System.bin", dir.Path().c_str());
  ASSERT_EQ(RunToEnd(&fw), 1);
  EXPECT_EQ(ReadFile(dir.Path() + "/System.bin"), body);
  const auto requests = device.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/cgi-bin/supervisor/System.cgi");
  EXPECT_EQ(requests[0].body, "action=download&filename=System.bin");
  EXPECT_EQ(reports.Values().back(), 100);
  EXPECT_EQ(reports.Terminals(), 1);
}

TEST_F(Upgrade, NatPrefixGoesFromTheHostsRecord) {
  device.OnUpload(kFirmware, UploadScript());
  FwProps fw = Props(0, {MakeFile("a.bin", 10)});
  snprintf(fw.chHost, sizeof fw.chHost, "%s", "NAT:127.0.0.1");
  memset(fw.chHost + 14, 'Z', sizeof fw.chHost - 14);  // up to the field's end, no NUL
  fw.chHost[13] = '\0';
  ASSERT_EQ(RunToEnd(&fw), 1);
  EXPECT_STREQ(fw.chHost, "127.0.0.1");
  // The bare address has 9 characters, so the rest of the field from index 9 must be zero. Run
  // edits the caller's record in place, which is why fw can be checked after the job.
  for (size_t i = 9; i < sizeof fw.chHost; ++i) EXPECT_EQ(fw.chHost[i], '\0') << "at " << i;
  EXPECT_EQ(device.Uploads().size(), 1u);
  EXPECT_EQ(reports.Values().back(), 100);
}

TEST_F(Upgrade, RunRefusesJobsThatCouldNotEnd) {
  device.UseDefaultDevice();
  device.OnUpload(kFirmware, UploadScript());
  const std::string a = MakeFile("a.bin", 10);
  // One valid path is present in each row and only the kind, the count or the type is wrong. The
  // count is set by hand after Props, so 51 and -1 can be tried without writing outside the path
  // slots.
  struct Case {
    const char* what;
    BYTE kind;
    INT count;
    WORD type;
  } cases[] = {
      {"no files", 0, 0, kStreamingType},
      {"more files than slots", 0, 51, kStreamingType},
      {"a negative count", 0, -1, kStreamingType},
      {"no files of kind 3", 3, 0, kStreamingType},
      {"kind 10", 10, 1, kStreamingType},
      {"kind 255", 255, 1, kStreamingType},
      {"class 2 type 2 has no part-file table", 0, 1, 2},
      {"class 2 type 14", 0, 1, 14},
      {"class 2 type 15", 0, 1, 15},
      {"class 2 type 16", 0, 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FwProps fw = Props(c.kind, {a}, c.type);
    fw.nFileCount = c.count;
    EXPECT_EQ(NewJob()->Run(&fw), 0);
    // A refusal leaves neither thread nor session, so the owner has nothing to stop or wait for.
    EXPECT_EQ(job->m_hThread, nullptr);
    EXPECT_EQ(job->m_pSession, nullptr);
  }
  EXPECT_EQ(NewJob()->Run(nullptr), 0);
  // The class-2 rows count too: their types are turned away before the login that Run would
  // otherwise send.
  EXPECT_EQ(device.Connections(), 0) << "nothing was sent";
  EXPECT_TRUE(reports.Values().empty()) << "a refused job reports nothing";

  // A class-1 device whose login fails.
  device.RequireBasic("other", "credentials");
  FwProps fw = Props(0, {a}, 1);
  EXPECT_EQ(NewJob()->Run(&fw), 0);
  EXPECT_EQ(device.Uploads().size(), 0u);
  EXPECT_NE(trace.Text().find("CUpgradeFw::Run: error."), std::string::npos);
}

TEST_F(Upgrade, ClassTwoFirmwareVersionGate) {
  device.SetRawUpgradeMode(RawUpgradeScript());
  const std::string kernel = MakeFile("KERNEL16.BIN", 10);
  // The gate is at 1070 and turns away only a version that compares as lower. "1069" has the same
  // length and a smaller digit, so it is refused; "10700" and "107" differ in length, which counts
  // as not comparable, and the job starts.
  struct Case {
    const char* version;
    BOOL started;
  } cases[] = {{"1069", 0}, {"0999", 0}, {"1070", 1}, {"1100", 1}, {"10700", 1}, {"107", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    device.On("/Login.cgi", HttpAnswer(200).Banner().Body(LoginWithVersion("S1", c.version)));
    FwProps fw = Props(0, {kernel}, kClass2Type);
    EXPECT_EQ(RunToEnd(&fw), c.started);
  }
  // The result describes the second version against the first: 0 for equal, 1 for higher, 2 for
  // lower and -1 when the lengths differ.
  EXPECT_EQ(CUpgradeFw::CompareFwVersion("1070", "1070"), 0);
  EXPECT_EQ(CUpgradeFw::CompareFwVersion("1070", "1071"), 1);
  EXPECT_EQ(CUpgradeFw::CompareFwVersion("1070", "0999"), 2);
  EXPECT_EQ(CUpgradeFw::CompareFwVersion("1070", "10700"), -1);
  EXPECT_EQ(CUpgradeFw::CompareFwVersion("107", "1070"), -1);
  // Signed characters: a byte above 127 is below every digit.
  EXPECT_EQ(CUpgradeFw::CompareFwVersion("1070",
                                         "\xC1"
                                         "070"),
            2);
}

// ---- The raw path of class-2 devices -----------------------------------------------------

class RawUpgrade : public Upgrade {
 protected:
  // The base must run first, since it starts the device that gets the login reply here. Version
  // 1100 passes the gate, and the session id RAW77 comes back as the Cookie value in the raw
  // requests.
  void SetUp() override {
    Upgrade::SetUp();
    device.On("/Login.cgi", HttpAnswer(200).Banner().Body(LoginWithVersion("RAW77", "1100")));
  }
  // KERNEL16.BIN, BOOT.BIN and MCU.BIN of 1300, 2600 and 100 bytes, named
  // out of row order, and a file no row names.
  std::vector<std::string> PartFiles(size_t first = 1300) {
    return {MakeFile("MCU.BIN", 100, 3), MakeFile("KERNEL16.BIN", first, 1),
            MakeFile("OTHER.BIN", 50, 9), MakeFile("BOOT.BIN", 2600, 2)};
  }
};

TEST_F(RawUpgrade, ThreeFilesOnThreeConnectionsInRowOrder) {
  device.SetRawUpgradeMode(RawUpgradeScript());
  FwProps fw = Props(0, PartFiles(), kClass2Type);
  ASSERT_EQ(RunToEnd(&fw), 1);
  const auto raw = device.RawUpgrades();
  ASSERT_EQ(raw.size(), 3u);
  // The Type value is the file's row in the table, not its place in the caller's list: MCU.BIN was
  // given first but goes out last as type 2. Only the last file carries REBOOT=1, so the device
  // does not restart while files are still due.
  struct Row {
    int type;
    size_t size;
    unsigned seed;
    const char* reboot;
  } rows[] = {{0, 1300, 1, ""}, {1, 2600, 2, ""}, {2, 100, 3, "&REBOOT=1"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string first =
        "POST /UpgradeFW2.cgi?Cookie=RAW77&FILESIZE=" + std::to_string(rows[i].size) +
        "&Type=" + std::to_string(rows[i].type) + rows[i].reboot + " HTTP/1.1\r\n";
    EXPECT_EQ(raw[i].header.substr(0, first.size()), first);
    EXPECT_NE(raw[i].header.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(raw[i].header.substr(raw[i].header.size() - 4), "\r\n\r\n");
    EXPECT_TRUE(raw[i].zeroPadded) << "a 1024-byte block, zeros after the text";
    EXPECT_EQ(raw[i].type, rows[i].type);
    EXPECT_EQ(raw[i].received, rows[i].size);
    // Size and seed rebuild the bytes of the expected file, so a mix-up between files shows even
    // when the lengths agree.
    EXPECT_EQ(raw[i].digest, testdev::Digest(FileBytes(rows[i].size, rows[i].seed)));
  }
  EXPECT_NE(raw[0].connection, raw[1].connection);
  // The files have 4000 bytes together: 1300 gives 32, 2600 gives 65 and 3900 gives 97, rounded
  // down. The 50 bytes of OTHER.BIN do not count, or the second value would be 64. The value 100
  // is left for the end of the job, after 99.
  EXPECT_EQ(reports.Values(), (std::vector<int>{32, 65, 97, 99, 100}));
}

TEST_F(RawUpgrade, OnlyAFailedConnectOrSendFails) {
  using End = RawUpgradeScript::End;
  // The connection counts the raw ones from 1, so 3 is the one with the last file and its reboot
  // request. The refusal count further down is different: it includes the login, so 2 lets the
  // login and the first file through.
  auto script = [](End end, int connection, size_t after = std::string::npos, int rcvbuf = 0) {
    RawUpgradeScript s;
    s.end = end;
    s.onConnection = connection;
    s.endAfter = after;
    s.receiveBuffer = rcvbuf;
    return s;
  };
  // Once a file has been sent, the device's answer does not decide the result: silence, a reset or
  // a close still ends in 100. The row that stops reading needs 4 MiB against a 4096-byte receive
  // buffer, because 1300 bytes would fit into the socket buffers and the send would succeed.
  struct Row {
    const char* what;
    RawUpgradeScript script;
    int refuseAfter;  // connections, the login's included
    size_t first;     // KERNEL16.BIN's size
    int report;
  } rows[] = {
      {"no reply after the last file", script(End::kSilent, 3), 0, 1300, 100},
      {"a reset after the last file", script(End::kReset, 3), 0, 1300, 100},
      {"a close after the last file", script(End::kClose, 3), 0, 1300, 100},
      {"no reply after the first file", script(End::kSilent, 1), 0, 1300, 100},
      {"a device that stops reading", script(End::kStopReading, 1, 0, 4096), 0, 4u << 20, -1},
      {"the second connection refused", RawUpgradeScript(), 2, 1300, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh device for each row, since scripts and refusals count connections from its start. It
    // may go at the end of the loop body because RunToEnd has waited for the job by then.
    TestDevice peer;
    ASSERT_TRUE(peer.Start());
    peer.On("/Login.cgi", HttpAnswer(200).Banner().Body(LoginWithVersion("RAW77", "1100")));
    peer.SetRawUpgradeMode(row.script);
    peer.RefuseAfter(row.refuseAfter);
    reports.Clear();
    FwProps fw = Props(0, PartFiles(row.first), kClass2Type);
    fw.wPort = peer.Port();
    // Run gives 1 in the failing rows too: the login worked, and what happens to the files on the
    // job's thread is told only by the reports.
    ASSERT_EQ(RunToEnd(&fw), 1);
    EXPECT_EQ(reports.Values().back(), row.report) << ::testing::PrintToString(reports.Values());
    EXPECT_EQ(reports.Terminals(), 1);
  }
}

TEST_F(RawUpgrade, NoFileOfTheTableFails) {
  device.SetRawUpgradeMode(RawUpgradeScript());
  FwProps fw = Props(0, {MakeFile("OTHER.BIN", 50), MakeFile("kernel16.bin", 50)}, kClass2Type);
  // The names are matched against the table only after Run has accepted the job, so the caller
  // learns of it through a single -1 and not through the return value.
  ASSERT_EQ(RunToEnd(&fw), 1);
  EXPECT_TRUE(device.RawUpgrades().empty()) << "names compare exactly";
  EXPECT_EQ(reports.Values(), std::vector<int>{-1});
}

TEST_F(RawUpgrade, StopFromTheProgressCallbackEndsAfterThePiece) {
  device.SetRawUpgradeMode(RawUpgradeScript());
  FwProps fw = Props(0, PartFiles(), kClass2Type);
  CUpgradeFw* j = NewJob();
  // It is atomic because the hook writes it on the job's thread. The start value -5 is no result
  // of Stop, so a hook that did not run would show.
  std::atomic<int> stopResult{-5};
  reports.SetHook([j, &stopResult](int value) {
    // The value 32 comes after the 1300 bytes of the first file. A Stop that waited here would
    // wait for the thread it runs on and not return.
    if (value == 32) stopResult = j->Stop();
  });
  ASSERT_EQ(j->Run(&fw), 1);
  j->Close();
  // The hook refers to a local variable, so it is taken out before that variable ends.
  reports.SetHook(nullptr);
  EXPECT_EQ(stopResult.load(), 1) << "posted from the job's own thread, no wait";
  EXPECT_EQ(reports.Values(), (std::vector<int>{32, -1}));
  EXPECT_TRUE(device.WaitRequests(2, 2000)) << "the login and one file";
  EXPECT_EQ(device.RawUpgrades().size(), 1u);
}

// ---- Ending a job --------------------------------------------------------------------------

TEST_F(Upgrade, StopDuringASlowUploadWaitsForItsFailureReport) {
  FwProps fw;
  ASSERT_NO_FATAL_FAILURE(StartSlowJob(&fw));
  EXPECT_EQ(job->Stop(), 1);
  // The copy is taken right after Stop, so it shows what had been told by then; the later
  // comparison with it catches a report that comes too late.
  const std::vector<int> atReturn = reports.Values();
  ASSERT_FALSE(atReturn.empty());
  EXPECT_EQ(atReturn.back(), -1) << "told before Stop returned";
  EXPECT_EQ(job->m_pSession, nullptr) << "the stopper deleted the session";
  Sleep(200);
  EXPECT_EQ(reports.Values(), atReturn) << "nothing after";
  EXPECT_EQ(job->Stop(), 0) << "no session any more";
}

TEST_F(Upgrade, StopAfterTheJobEndedByItselfGivesZero) {
  device.OnUpload(kFirmware, UploadScript());
  FwProps fw = Props(0, {MakeFile("a.bin", 1000)});
  ASSERT_EQ(NewJob()->Run(&fw), 1);
  // Waiting on the handle instead of calling Close leaves the finished job with its session, which
  // is the state Stop has to meet here. It gives 0 because there was nothing to interrupt, yet
  // still clears the session.
  ASSERT_EQ(WaitForSingleObject(job->m_hThread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(job->Stop(), 0);
  EXPECT_EQ(job->m_pSession, nullptr);
  EXPECT_EQ(job->Run(&fw), 0) << "a job runs once";
  EXPECT_EQ(reports.Values().back(), 100);
}

TEST_F(Upgrade, StopsOnTwoThreadsBothWaitAndDeleteTheSessionOnce) {
  FwProps fw;
  ASSERT_NO_FATAL_FAILURE(StartSlowJob(&fw));
  std::atomic<int> first{-5};
  std::atomic<int> second{-5};
  std::thread a([&] { first = job->Stop(); });
  std::thread b([&] { second = job->Stop(); });
  a.join();
  b.join();
  // The later one finds the session gone once the earlier deleted it.
  EXPECT_EQ(std::max(first.load(), second.load()), 1);
  EXPECT_GE(std::min(first.load(), second.load()), 0);
  EXPECT_EQ(reports.Terminals(), 1);
}

TEST_F(Upgrade, CloseFromTheJobsOwnThreadSilencesIt) {
  device.OnUpload(kFirmware, UploadScript::SlowReader());
  FwProps fw = Props(0, {MakeFile("a.bin", 1u << 20)});
  CUpgradeFw* j = NewJob();
  std::atomic<int> closes{0};
  // Only the first report closes the job; the counter keeps a further report from calling Close
  // again.
  reports.SetHook([j, &closes](int) {
    if (closes++ == 0) j->Close();  // returns at once: no wait for itself
  });
  ASSERT_EQ(j->Run(&fw), 1);
  // The Close inside the callback did not wait, so the test does it on the handle. The pointer
  // stays valid because the fixture still holds its share.
  ASSERT_EQ(WaitForSingleObject(j->m_hThread, 10000), WAIT_OBJECT_0) << "the quit ended it";
  reports.SetHook(nullptr);
  EXPECT_EQ(reports.Count(), 1u) << "no report after the Close";
  EXPECT_EQ(j->Run(&fw), 0) << "closed";
}

TEST_F(Upgrade, LastShareOnTheJobsThreadDeletesTheJobThere) {
  device.OnUpload(kFirmware, UploadScript());
  FwProps fw = Props(0, {MakeFile("a.bin", 1000)});
  // After the reset the test has no pointer it may use, so the number of live handles is the sign
  // that the job is gone. It is taken before the job exists, and the loop gives the thread about 2
  // seconds to get back to it.
  const DWORD handles = PlatLiveHandleCount();
  {
    CUpgradeFw* j = NewJob();
    ASSERT_EQ(j->Run(&fw), 1);
    job.reset();  // the thread holds the last share
  }
  for (int i = 0; i < 200 && PlatLiveHandleCount() != handles; ++i) Sleep(10);
  EXPECT_EQ(PlatLiveHandleCount(), handles) << "the job went with its thread, no self-wait";
  EXPECT_EQ(reports.Values().back(), 100);
}

}  // namespace
