// The file transfers of the streaming request path against the test device
// on loopback: the multipart firmware form, its refusals, the progress and
// final reports, and the System.cgi download into the job's file.
#include "device/request_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device/http_client.h"
#include "device/zul436_request.h"
#include "tests/device/http_session.h"
#include "tests/device/job_reports.h"
#include "tests/device/zul436_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using testdev::Answer;
using testdev::HttpAnswer;
using testdev::TempDir;
using testdev::TestDevice;
using testdev::UploadScript;
using zul436test::StreamSession;

namespace {

constexpr char kUser[] = "admin";
// TearDown looks for this in the trace, both plain and inside the Base64 of the Authorization
// value.
constexpr char kPassword[] = "Upl0ad!pw";
constexpr char kFirmware[] = "/cgi-bin/supervisor/Firmware.cgi";
constexpr char kUpgradeUrl[] = "/cgi-bin/supervisor/Firmware.cgi?action=upgrade&from=AP";
constexpr char kSystem[] = "/cgi-bin/supervisor/System.cgi";
constexpr char kDownloadUrl[] =
    "/cgi-bin/supervisor/System.cgi?action=download&filename=System.bin";

using jobtest::FileBytes;
using jobtest::ReadFile;
using jobtest::Reports;
using jobtest::Terminal;

// SetJob fills the upgrade record, Send runs one request through the session, and the outcome is
// then read from three places: the reply, the reports of the callback, and what the device
// recorded. The device keeps its records for a whole test, so tests with several rounds compare
// against an earlier count or take the last entry.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    session = std::make_unique<StreamSession>(device.Port());
    session->SetCredentials(kUser, kPassword);
    // Zeroed memory gives the job kind 0, no files and empty paths until SetJob runs.
    Rec()->pUpgradeParams = static_cast<UpgradeParamsRec*>(calloc(1, sizeof(UpgradeParamsRec)));
    ASSERT_NE(Rec()->pUpgradeParams, nullptr);
    session->Reader().SetCallback(&Reports::Callback, reinterpret_cast<UINT_PTR>(&reports));
    // The lowered waits of the job kinds: silence and stalls end in seconds.
    CRequestTransfer::s_wJobSendSec = 2;
    CRequestTransfer::s_wJobRecvSec = 1;
  }
  void TearDown() override {
    // These waits are static, so the lowered values would otherwise apply to every later test in
    // the process.
    CRequestTransfer::s_wJobSendSec = 0;
    CRequestTransfer::s_wJobRecvSec = 0;
    httptest::ExpectNoSecrets(trace,
                              {kPassword, testdev::Base64(std::string(kUser) + ":" + kPassword)});
  }

  MediaDataRec* Rec() { return session->Rec(); }
  UpgradeParamsRec* Job() { return Rec()->pUpgradeParams; }

  // A host file of the job in the temporary directory.
  std::string MakeFile(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(dir.WriteFile(name, bytes));
    return dir.Path() + "/" + name;
  }
  // The paths are written from row 0 and nFileCount tells how many count; rows left by an earlier,
  // longer job stay in place. There is no check here against the size of the table, so callers
  // must keep the list within it.
  void SetJob(BYTE kind, const std::vector<std::string>& paths) {
    Job()->bID = kind;
    Job()->nFileCount = static_cast<INT>(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      snprintf(Job()->chFilePath[i], sizeof Job()->chFilePath[i], "%s", paths[i].c_str());
    }
  }
  INT Send(const std::string& url) {
    // The buffer is refilled with zeros at full size for each request, because the resize below
    // cuts it to the length of the last reply. After a failure that sets no length, the reply is
    // empty.
    reply.assign(kHttpWorkBufferSize, 0);
    DWORD length = 0;
    const INT result =
        session->Send(url.c_str(), reply.data(), static_cast<DWORD>(reply.size()), &length);
    reply.resize(length);
    return result;
  }
  // Waits until the device has recorded the upload's end (its worker may lag).
  testdev::Upload LastUpload() {
    // Used after the first upload of a test; later uploads are read from Uploads() directly. When
    // nothing was recorded, the caller gets an empty Upload, and its check on the number of parts
    // fails instead of an access past the end.
    EXPECT_TRUE(device.WaitRequests(1, 2000));
    const auto all = device.Uploads();
    return all.empty() ? testdev::Upload{} : all.back();
  }

  TraceCapture trace;
  TestDevice device;
  std::unique_ptr<StreamSession> session;
  Reports reports;
  TempDir dir;
  std::vector<BYTE> reply;
};

// ---- The form -------------------------------------------------------------------------

TEST_F(Transfer, TwoFilesGoByteExactWithAndWithoutAQuery) {
  // Different seeds and sizes make the digests tell the files apart, so parts sent in the wrong
  // order would be noticed.
  const std::string a = FileBytes(1000, 1);
  const std::string b = FileBytes(70000, 2);
  SetJob(0, {MakeFile("fw/a.bin", a), MakeFile("fw/b.bin", b)});
  struct Case {
    const char* url;
    const char* route;
    const char* target;
  } cases[] = {
      {kUpgradeUrl, kFirmware, "/cgi-bin/supervisor/Firmware.cgi?action=upgrade&from=AP"},
      // The action without a query: the path itself carries it.
      {"/cgi-bin/supervisor/Firmware.cgi;action=upgrade",
       "/cgi-bin/supervisor/Firmware.cgi;action=upgrade",
       "/cgi-bin/supervisor/Firmware.cgi;action=upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    device.OnUpload(c.route, UploadScript());
    // Uploads of the earlier round stay recorded; comparing with this count proves that exactly
    // one was added.
    const size_t before = device.Uploads().size();
    ASSERT_EQ(Send(c.url), 1);
    ASSERT_EQ(device.Uploads().size(), before + 1);
    const testdev::Upload up = device.Uploads().back();
    EXPECT_EQ(up.request.target, c.target);
    EXPECT_EQ(up.request.Header("Content-Type"), "multipart/form-data; boundary=UGFW_TITLE");
    EXPECT_EQ(up.request.Header("Authorization"),
              "Basic " + testdev::Base64(std::string(kUser) + ":" + kPassword));
    EXPECT_EQ(up.request.Header("Host"), "127.0.0.1:" + std::to_string(device.Port()));
    // The length is announced before the body is sent, so it has to account for the part headers,
    // both files and the closing boundary to the byte.
    EXPECT_TRUE(up.lengthMatches) << "Content-Length " << up.contentLength << ", body "
                                  << up.bodyBytes;
    EXPECT_FALSE(up.malformed);
    ASSERT_EQ(up.parts.size(), 2u);
    const std::string files[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(up.parts[i].name, "firmware");
      EXPECT_EQ(up.parts[i].fileName, Job()->chFilePath[i]) << "the full path";
      EXPECT_EQ(up.parts[i].size, files[i].size());
      EXPECT_EQ(up.parts[i].digest, testdev::Digest(files[i]));
    }
    // The reply buffer holds the body alone, without the HTTP header.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()), reply.size()), "0\nOK\n");
  }
}

TEST_F(Transfer, OnlyKindFourIsScrambled) {
  const std::string plain = FileBytes(5000, 3);
  std::string scrambled = plain;
  // XOR with one byte is its own inverse: applied once it gives what a scrambled upload looks like
  // on the wire, applied again it restores the file.
  for (char& c : scrambled) c = static_cast<char>(c ^ kFirmwareScrambleByte);
  device.OnUpload(kFirmware, UploadScript());
  // The first two rows differ only in URL. Both are scrambled on sending, but only the first is
  // undone by the device, so the second shows the scrambled bytes arriving. Together with the kind
  // 0 row on the same URL, this proves that the job kind decides, not the action in the URL.
  struct Case {
    BYTE kind;
    const char* url;  // the device unscrambles only upgrade_secure_ic
    const std::string* arrives;
  } cases[] = {
      {4, "/cgi-bin/supervisor/Firmware.cgi?action=upgrade_secure_ic", &plain},
      {4, kUpgradeUrl, &scrambled},
      {0, kUpgradeUrl, &plain},
      {3, "/cgi-bin/supervisor/Firmware.cgi?action=upgrade_logo", &plain},
  };
  const std::string file = MakeFile("ic.bin", plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.url);
    SetJob(c.kind, {file});
    ASSERT_EQ(Send(c.url), 1);
    const testdev::Upload up = device.Uploads().back();
    ASSERT_EQ(up.parts.size(), 1u);
    EXPECT_EQ(up.parts[0].digest, testdev::Digest(*c.arrives));
    // Scrambling changes bytes but not their number, so the announced length must hold for kind 4
    // too.
    EXPECT_TRUE(up.lengthMatches);
  }
}

TEST_F(Transfer, FilesThatCannotGoWholeSendNothing) {
  device.OnUpload(kFirmware, UploadScript());
  // This valid file goes first in each pair, so a sender that connected before checking the second
  // file would show up as a connection.
  const std::string good = MakeFile("good.bin", FileBytes(100));
  const std::string fifo = dir.Path() + "/fifo.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The first three names would break the form itself: the file name stands between quotes on one
  // header line, so a quote ends it early and a line end starts a new line. The other rows are
  // paths whose content cannot be measured and then sent as measured.
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"a quote in the name", MakeFile("a\"b.bin", "x")},
      {"a line end in the name", MakeFile("a\nb.bin", "x")},
      {"a carriage return in the name", MakeFile("a\rb.bin", "x")},
      {"a missing file", dir.Path() + "/missing.bin"},
      {"a FIFO, which would never end", fifo},
      {"a directory", dir.Path()},
      // Its size reads 0 and its content comes anyway: changed since measured.
      {"a file longer than measured", "/proc/self/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    SetJob(0, {good, c.path});
    EXPECT_EQ(Send(kUpgradeUrl), 0);
    // The count runs from the start of the device, so zero here also covers all the rounds before.
    EXPECT_EQ(device.Connections(), 0) << "nothing sent";
    EXPECT_EQ(reports.Values(), std::vector<int>{-1}) << "one failure report";
  }
  // Two sparse files of 2.5 GiB each: a Content-Length past what a DWORD counts.
  for (const char* name : {"/sparse1.bin", "/sparse2.bin"}) {
    const std::string path = dir.Path() + name;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 5 << 29 is 2684354560, which fits a DWORD, but two of them make 5368709120, which does not;
    // only the sum is out of range. Extending an empty file leaves a hole, so little disk space is
    // used.
    ASSERT_EQ(ftruncate(fileno(f), 5ll << 29), 0);
    fclose(f);
  }
  reports.Clear();
  SetJob(0, {dir.Path() + "/sparse1.bin", dir.Path() + "/sparse2.bin"});
  EXPECT_EQ(Send(kUpgradeUrl), 0);
  EXPECT_EQ(device.Connections(), 0);
  EXPECT_EQ(reports.Values(), std::vector<int>{-1});
  // Counts the table cannot hold.
  for (INT count : {0, -1, 51}) {
    SCOPED_TRACE(count);
    reports.Clear();
    SetJob(0, {good});
    // Set after SetJob, which has just stored the true count of 1. Only the count is wrong then;
    // the first path is a good file.
    Job()->nFileCount = count;
    EXPECT_EQ(Send(kUpgradeUrl), 0);
    EXPECT_EQ(device.Connections(), 0);
    EXPECT_EQ(reports.Values(), std::vector<int>{-1});
  }
}

TEST_F(Transfer, LongestParamAndNameFitTheirHeaders) {
  device.OnUpload(kFirmware, UploadScript());
  // A 259-character path and a chParam of 1023 characters.
  std::string name = "f";
  while (dir.Path().size() + 1 + name.size() < 259) name += "x";
  const std::string path = MakeFile(name, FileBytes(10));
  // With its terminating null this path takes 260 bytes.
  ASSERT_EQ(path.size(), 259u);
  SetJob(0, {path});
  const std::string url =
      std::string(kFirmware) + "?action=upgrade&" + std::string(1023, 'p') + "&from=AP";
  ASSERT_EQ(Send(url), 1);
  const testdev::Upload up = LastUpload();
  // "action=upgrade&" is 15 characters and "&from=AP" is 8, so the query is 1046 characters; a
  // shorter count would mean it was cut on the way.
  EXPECT_EQ(up.request.query.size(), 15u + 1023u + 8u);
  ASSERT_EQ(up.parts.size(), 1u);
  EXPECT_EQ(up.parts[0].fileName, path);
  EXPECT_TRUE(up.lengthMatches);
}

TEST_F(Transfer, ControlCharacterInTheHostRefusesWithOneReport) {
  device.OnUpload(kFirmware, UploadScript());
  SetJob(0, {MakeFile("a.bin", "abc")});
  // Copied into a header unchanged, this host would end the Host line and add a line of its own to
  // the request.
  snprintf(Rec()->chHost, sizeof Rec()->chHost, "%s", "127.0.0.1\r\nX-Evil: 1");
  EXPECT_EQ(Send(kUpgradeUrl), 0);
  EXPECT_EQ(device.Connections(), 0);
  EXPECT_EQ(reports.Values(), std::vector<int>{-1});
}

// ---- Progress -------------------------------------------------------------------------

TEST_F(Transfer, RequestOfFourteenThousandBytesReportsTensThenOneHundred) {
  device.OnUpload(kFirmware, UploadScript());
  // The header's size is the device's to see: measure it once, then size the
  // file so that the whole request is 14,000 bytes.
  SetJob(0, {MakeFile("probe.bin", FileBytes(13000))});
  ASSERT_EQ(Send(kUpgradeUrl), 1);
  testdev::Upload probe = LastUpload();
  const size_t probeTotal = probe.request.raw.size() + probe.bodyBytes;
  // The excess or shortfall of the probe is moved into the file: a probe total of 13400, say,
  // gives 13000 + 14000 - 13400 = 13600 bytes. This works because the file keeps its name and the
  // Content-Length keeps five digits, so everything around the file stays the same size.
  const size_t size = 13000 + 14000 - probeTotal;
  SetJob(0, {MakeFile("probe.bin", FileBytes(size))});
  reports.Clear();
  ASSERT_EQ(Send(kUpgradeUrl), 1);
  const testdev::Upload up = device.Uploads().back();
  ASSERT_EQ(up.request.raw.size() + up.bodyBytes, 14000u);
  // Sending accounts for the values up to 90. The 100 is the final report and waits for the
  // device's answer, since a refused upload must end in -1 without a 100 before it.
  EXPECT_EQ(reports.Values(), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  for (const std::string& host : reports.Hosts()) EXPECT_EQ(host, "127.0.0.1");
  EXPECT_FALSE(reports.NonZero());

  reports.Clear();
  // The job is still of kind 0, so it is the action in the URL that silences the progress here.
  ASSERT_EQ(Send("/cgi-bin/supervisor/Firmware.cgi?action=upgrade_camera&channels=1,3"), 1);
  EXPECT_EQ(reports.Values(), std::vector<int>{100}) << "upgrade_camera: nothing while sending";
}

TEST_F(Transfer, LargeUploadOnlyRisesAndEndsWithOneHundredOnce) {
  device.OnUpload(kFirmware, UploadScript());
  // 48 MiB is 50331648 bytes; times 100 that is 5033164800, past what 32 bits hold. A percentage
  // computed in 32 bits would wrap and fall partway through the upload.
  const std::string bytes = FileBytes(48u << 20, 5);
  SetJob(0, {MakeFile("big.bin", bytes)});
  ASSERT_EQ(Send(kUpgradeUrl), 1);
  const testdev::Upload up = LastUpload();
  ASSERT_EQ(up.parts.size(), 1u);
  EXPECT_EQ(up.parts[0].digest, testdev::Digest(bytes));
  const std::vector<int> values = reports.Values();
  ASSERT_GE(values.size(), 50u);
  EXPECT_EQ(values.back(), 100);
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_LE(values[i], 99) << "at " << i;
    EXPECT_GE(values[i], 1) << "at " << i;
    if (i > 0) {
      // Strictly greater: a percentage that has been reported must not be reported again, however
      // many pieces fall within it.
      EXPECT_GT(values[i], values[i - 1]) << "at " << i;
    }
  }
}

TEST_F(Transfer, DownloadInThreePiecesReportsFortyEightyOneHundred) {
  SetJob(1, {dir.Path() + "/System.bin"});
  const std::string body = FileBytes(1000, 7);
  Answer answer;
  // The header comes alone, so the first body piece is 400 of 1000 bytes and reports 40, and the
  // second makes 800 and reports 80. The last completes the body, and only the final 100 is told
  // for it. The pieces have to arrive apart, as two read together would skip a value.
  answer.pieces.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"});
  answer.pieces.push_back({body.substr(0, 400), 100});
  answer.pieces.push_back({body.substr(400, 400), 100});
  answer.pieces.push_back({body.substr(800), 100});
  device.On(kSystem, answer);
  EXPECT_EQ(Send(kDownloadUrl), 1);
  EXPECT_EQ(reports.Values(), (std::vector<int>{40, 80, 100}));
  EXPECT_EQ(ReadFile(dir.Path() + "/System.bin"), body);
}

// A file download past 42.9 MB: its percentages are computed in 64 bits.
TEST_F(Transfer, LargeDownloadOnlyRisesAndEndsWithOneHundredOnce) {
  const std::string body = FileBytes(48u << 20, 6);
  device.On("/osg/big.bin", HttpAnswer(200).Body(body).Pieces(64, 0));
  DWORD length = 0;
  ASSERT_EQ(session->Download("/osg/big.bin", dir.Path() + "/big.bin", &length), 1);
  EXPECT_EQ(length, body.size());
  const std::vector<int> values = reports.Values();
  ASSERT_GE(values.size(), 10u);
  EXPECT_EQ(values.back(), 100);
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_LE(values[i], 99) << "at " << i;
    if (i > 0) {
      // Unlike the upload, a download may report the same percentage twice in a row; it only must
      // not fall.
      EXPECT_GE(values[i], values[i - 1]) << "at " << i;
    }
  }
  EXPECT_EQ(reports.Terminals(), 1);
}

// A list read until the device closes tells 100 once, not again at the end.
TEST_F(Transfer, ListReadToItsCloseReportsOneHundredOnce) {
  device.On("/cgi-bin/supervisor/Preset.cgi", HttpAnswer(200).Body("0\nOK\nlist=1\n"));
  EXPECT_EQ(Send("/cgi-bin/supervisor/Preset.cgi?action=query&type=search_list"), 1);
  EXPECT_EQ(reports.Values(), std::vector<int>{100});
}

TEST_F(Transfer, QuitDuringTheUploadEndsAfterThePieceWithOneFailure) {
  device.OnUpload(kFirmware, UploadScript());
  SetJob(0, {MakeFile("fw.bin", FileBytes(200000))});
  LiveReader* reader = &session->Reader();
  // The hook runs inside the report callback, so the quit message is already waiting when the
  // first progress report returns. The upload must notice it before sending on, which leaves one
  // progress value and the failure.
  reports.SetHook([reader](int) { reader->PostMessage(kMsgQuit, 0, 0); });
  EXPECT_EQ(Send(kUpgradeUrl), 0);
  const std::vector<int> values = reports.Values();
  ASSERT_EQ(values.size(), 2u) << ::testing::PrintToString(values);
  EXPECT_EQ(values[0], 1) << "the first piece's report";
  EXPECT_EQ(values[1], -1);
}

// ---- The final report -----------------------------------------------------------------

TEST_F(Transfer, FinalReportOfEachEndIsOne) {
  using End = UploadScript::End;
  // By default the device acts only after the whole upload. A smaller endAfter stops it partway,
  // and a small receive buffer keeps the unread rest from vanishing into the socket's queue, so
  // that the sender feels the stop.
  auto script = [](End end, size_t after = std::string::npos, int rcvbuf = 0) {
    UploadScript s;
    s.end = end;
    s.endAfter = after;
    s.receiveBuffer = rcvbuf;
    return s;
  };
  auto answering = [](Answer a) {
    UploadScript s;
    s.answer = std::move(a);
    return s;
  };
  // The result and the last report are separate verdicts. An upload that went out whole but got no
  // answer returns -3 and still reports 100, whereas an answer of 500 or 401 returns -3 and
  // reports -1. For upgrade_camera silence is a failure too. In the row with the queued tail,
  // 20000 bytes or so remain unread after 280000: handing them to the socket must not count as
  // having sent them.
  struct Row {
    const char* what;
    UploadScript script;
    size_t fileSize;
    const char* url;
    INT result;
    int report;
  } rows[] = {
      {"0 OK", script(End::kAnswer), 100000, kUpgradeUrl, 1, 100},
      {"a close after the whole upload", script(End::kClose), 100000, kUpgradeUrl, -3, 100},
      {"silence after the whole upload", script(End::kSilent), 100000, kUpgradeUrl, -3, 100},
      {"a reset after the whole upload", script(End::kReset), 100000, kUpgradeUrl, -3, 100},
      {"-1", answering(HttpAnswer(200).Body("-1\nERROR: bad image\n")), 100000, kUpgradeUrl, -1,
       -1},
      {"500", answering(HttpAnswer(500).Body("oops")), 100000, kUpgradeUrl, -3, -1},
      {"401", answering(HttpAnswer(401)), 100000, kUpgradeUrl, -3, -1},
      {"a device that stops reading, the tail queued", script(End::kStopReading, 280000, 4096),
       300000, kUpgradeUrl, 0, -1},
      {"a stall mid-upload", script(End::kStopReading, 1 << 20, 131072), 12u << 20, kUpgradeUrl, 0,
       -1},
      {"a close mid-upload", script(End::kClose, 1 << 20, 131072), 12u << 20, kUpgradeUrl, 0, -1},
      {"a reset mid-upload", script(End::kReset, 1 << 20, 131072), 12u << 20, kUpgradeUrl, 0, -1},
      {"upgrade_camera refused", answering(HttpAnswer(200).Body("-1\n")), 100000,
       "/cgi-bin/supervisor/Firmware.cgi?action=upgrade_camera&channels=1", -1, -1},
      {"upgrade_camera and silence", script(End::kSilent), 100000,
       "/cgi-bin/supervisor/Firmware.cgi?action=upgrade_camera&channels=1", -3, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    device.OnUpload(kFirmware, row.script);
    // This compares pointers, not text, which works because the rows store kUpgradeUrl itself. The
    // upgrade_camera rows run as kind 8.
    SetJob(row.url == kUpgradeUrl ? 0 : 8, {MakeFile("fw.bin", FileBytes(row.fileSize))});
    reports.Clear();
    EXPECT_EQ(Send(row.url), row.result);
    const std::vector<int> values = reports.Values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), row.report) << ::testing::PrintToString(values);
    int terminal = 0;
    for (int v : values) terminal += Terminal(v) ? 1 : 0;
    // However a transfer ends, a listener must get exactly one closing value, never a 100 followed
    // by a failure.
    EXPECT_EQ(terminal, 1) << ::testing::PrintToString(values);
  }
}

// ---- The System.cgi download ----------------------------------------------------------

TEST_F(Transfer, SystemDownloadSavesOnlyAGoodBody) {
  const std::string target = dir.Path() + "/System.bin";
  // If a shorter download were written over this without cutting the file, the old tail would
  // remain and the comparison would fail.
  const std::string before = FileBytes(900000, 9);  // longer than any body below
  const std::string body = FileBytes(500000, 4);
  // The failing rows expect the old content back unchanged, so the target may be replaced only
  // once the body is complete and accepted. The bound applies to the inflated size as well: the
  // row of repeated letters is tiny on the wire but inflates to 2 MiB. Failed downloads report -2,
  // where failed uploads report -1.
  struct Row {
    const char* what;
    Answer answer;
    INT result;
    std::vector<int> reports;
    std::string file;  // what the target holds afterwards
  } rows[] = {
      {"a body that came with the header",
       HttpAnswer(200).Body("0\nOK\nsmall\n"),
       1,
       {100},
       "0\nOK\nsmall\n"},
      {"500 KB over a longer file", HttpAnswer(200).Body(body), 1, {100}, body},
      {"gzip, inflated", HttpAnswer(200).Body(body).Gzip(), 1, {100}, body},
      {"an empty body", HttpAnswer(200).Body(""), 1, {100}, ""},
      {"2 MiB, past the bound", HttpAnswer(200).Body(FileBytes(2u << 20)), 0, {-2}, before},
      {"gzip inflating past the bound",
       HttpAnswer(200).Body(std::string(2u << 20, 'z')).Gzip(),
       0,
       {-2},
       before},
      {"404", HttpAnswer(404).Body("no"), -3, {-2}, before},
      {"a close mid-body",
       HttpAnswer(200).Body(body).CutBodyAt(100000).Pieces(1, 0),
       0,
       {-2},
       before},
  };
  SetJob(1, {target});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from the old content again, since a successful row before it has replaced
    // the file.
    ASSERT_TRUE(dir.WriteFile("System.bin", before));
    device.On(kSystem, row.answer);
    reports.Clear();
    EXPECT_EQ(Send(kDownloadUrl), row.result);
    const std::vector<int> values = reports.Values();
    // Progress values depend on how the body happens to be split on arrival, so only the closing
    // ones are compared.
    std::vector<int> terminal;
    for (int v : values) {
      if (Terminal(v)) terminal.push_back(v);
    }
    EXPECT_EQ(terminal, row.reports) << ::testing::PrintToString(values);
    // Compared as a plain condition, so a failure does not print hundreds of kilobytes.
    EXPECT_TRUE(ReadFile(target) == row.file) << "the target file";
  }
  const auto requests = device.Requests();
  ASSERT_FALSE(requests.empty());
  // The query of the URL goes out as the request body here too.
  EXPECT_EQ(requests.back().body, "action=download&filename=System.bin");
}

TEST_F(Transfer, SystemDownloadWithoutAJobFileSendsNothing) {
  device.On(kSystem, HttpAnswer(200).Body("data"));
  // The job has one entry but its path is empty, so there is nowhere to save; this must be found
  // before connecting, and it ends with the download's failure value.
  SetJob(1, {""});
  EXPECT_EQ(Send(kDownloadUrl), 0);
  EXPECT_EQ(device.Connections(), 0);
  EXPECT_EQ(reports.Values(), std::vector<int>{-2});
}

}  // namespace

namespace {

// busybox httpd runs a CGI that keeps what came on its standard input: a
// multipart reader that is not ours sees the same form.
TEST(TransferToBusybox, CgiReadsTheFormWhole) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string saved = dir.Path() + "/saved.form";
  // The script reads exactly CONTENT_LENGTH bytes, so a length announced too small would cut the
  // saved form. Its answer announces 5 bytes, which is "0\nOK\n". The doubled backslashes leave
  // the escapes for the shell's printf to turn into line ends.
  const std::string cgi = "#!/bin/sh\nhead -c \"$CONTENT_LENGTH\" > '" + saved +
                          "'\nprintf 'Content-Length: 5\\r\\n\\r\\n0\\nOK\\n'\n";
  ASSERT_TRUE(dir.WriteFile("www/cgi-bin/supervisor/Firmware.cgi", cgi, 0755));
  testdev::ChildProcess httpd;
  uint16_t port = 0;
  ASSERT_EQ(testdev::StartBusyboxHttpd(httpd, dir, kUser, kPassword, &port), "");

  StreamSession session(port);
  session.SetCredentials(kUser, kPassword);
  MediaDataRec* rec = session.Rec();
  // The kind stays 0 from the zeroed memory, so the files go out unscrambled and can be compared
  // as they are.
  rec->pUpgradeParams = static_cast<UpgradeParamsRec*>(calloc(1, sizeof(UpgradeParamsRec)));
  ASSERT_NE(rec->pUpgradeParams, nullptr);
  const std::string a = FileBytes(3000, 11);
  const std::string b = FileBytes(250000, 12);
  ASSERT_TRUE(dir.WriteFile("a.bin", a));
  ASSERT_TRUE(dir.WriteFile("b.xml", b));
  UpgradeParamsRec* job = rec->pUpgradeParams;
  job->nFileCount = 2;
  snprintf(job->chFilePath[0], sizeof job->chFilePath[0], "%s/a.bin", dir.Path().c_str());
  snprintf(job->chFilePath[1], sizeof job->chFilePath[1], "%s/b.xml", dir.Path().c_str());
  std::vector<BYTE> reply(4096);
  DWORD length = 0;
  ASSERT_EQ(session.Send(kUpgradeUrl, reply.data(), static_cast<DWORD>(reply.size()), &length), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()), length), "0\nOK\n");

  // The expected form is built by hand, byte for byte: each part opens with the boundary, names
  // the full path and ends with a line end after the file, and the last boundary carries two more
  // dashes. The .xml file gets the same content type as the .bin file.
  std::string form;
  const std::string files[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    form += std::string(
                "--UGFW_TITLE\r\nContent-Disposition: form-data; name=\"firmware\"; "
                "filename=\"") +
            job->chFilePath[i] + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + files[i] +
            "\r\n";
  }
  form += "--UGFW_TITLE--\r\n";
  const std::string got = ReadFile(saved);
  // The sizes are compared first because they print as two numbers, while the full comparison
  // below tells only whether the forms are equal.
  EXPECT_EQ(got.size(), form.size());
  EXPECT_TRUE(got == form) << "the form as the CGI read it";
}

}  // namespace
