// CZUL::ZUL_Request: a host's CGI request on a connection of its own, at the
// test device, busybox httpd and tinyproxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "com/zul.h"
#include "device/ctrl_file.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

namespace {

using testdev::Answer;
using testdev::HttpAnswer;
using testdev::Piece;
using testdev::TempDir;
using testdev::TestDevice;

// Reads in binary mode so the bytes can be compared as they are. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// No live engine is created here, so each request has to open a connection of its own to the
// address in its text.
class HostRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    zul = new CZUL();
    zul->m_pCtrlFile = new CCtrlFile(zul);
    base = "http://127.0.0.1:" + std::to_string(device.Port());
  }
  void TearDown() override {
    // When the device fails to start, SetUp returns before zul is created and TearDown still runs,
    // hence the test for null.
    if (zul != nullptr) zul->Release();
  }

  // The request with a reply buffer of capacity bytes; the reply in *text.
  INT Send(const std::string& text, const char* credentials, std::string* replyText = nullptr,
           DWORD capacity = 4096) {
    // The component takes a writable char pointer, so the text is copied with its NUL. The copy
    // lasts for this call only, while other settings in props, such as the proxy or a time-out,
    // carry over to the next.
    std::vector<char> url(text.begin(), text.end());
    url.push_back('\0');
    props.pchParam1 = url.data();
    // The extra byte at the end is a marker that must survive the call.
    std::vector<BYTE> reply(capacity + 1, 0xA5);
    DWORD length = capacity;
    const INT result = zul->ZUL_Request(3, credentials, &props, reply.data(), &length);
    EXPECT_EQ(reply[capacity], 0xA5) << "written past the capacity";
    if (replyText != nullptr) {
      *replyText = length <= capacity ? std::string(reinterpret_cast<char*>(reply.data()), length)
                                      : std::string("<length past capacity>");
    }
    return result;
  }
  // A download into file; *length = the reply length argument afterwards.
  INT Download(const std::string& text, const std::string& file, DWORD* length) {
    std::vector<char> url(text.begin(), text.end());
    url.push_back('\0');
    props.pchParam1 = url.data();
    std::vector<char> name(file.begin(), file.end());
    name.push_back('\0');
    *length = 12345;
    // For a download the reply argument is not a buffer but the path of the target file, and the
    // length is output only. It is preset to 12345 so that a call which never writes it is
    // noticed.
    return zul->ZUL_Request(3, "u:p", &props, reinterpret_cast<BYTE*>(name.data()), length);
  }
  void UseProxy(uint16_t port) {
    props.proxy.bEnable = 1;
    props.proxy.wPort = port;
    snprintf(props.proxy.chHost, sizeof props.proxy.chHost, "%s", "127.0.0.1");
  }
  // The one request the device saw.
  testdev::Request OnlyRequest() {
    // A missing request yields an empty record, so the caller's checks fail one by one instead of
    // indexing an empty vector.
    const auto seen = Seen(1);
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? testdev::Request{} : seen[0];
  }
  // Returns everything since the device started, not just the newest, so the expected count grows
  // with each request a test makes.
  std::vector<testdev::Request> Seen(size_t count) {
    EXPECT_TRUE(device.WaitRequests(count, 3000));
    return device.Requests();
  }

  TestDevice device;
  CZUL* zul = nullptr;
  RequestProps props{};
  std::string base;
};

TEST_F(HostRequest, NatPrefixBecomesHttpAndReachesItsPort) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  std::string reply;
  ASSERT_EQ(Send("NAT:127.0.0.1:" + std::to_string(device.Port()) +
                     "/cgi-bin/supervisor/Preset.cgi?action=goto&id=2",
                 "u:p", &reply),
            1);
  const auto seen = OnlyRequest();
  // The query leaves the request line and becomes the POST body, which is why path and parameters
  // are checked separately.
  EXPECT_EQ(seen.requestLine, "POST /cgi-bin/supervisor/Preset.cgi HTTP/1.1");
  EXPECT_EQ(seen.body, "action=goto&id=2");
  EXPECT_EQ(reply, "0\nOK\n");

  // "NAT:" inside the query is a value, sent as it stands.
  ASSERT_EQ(Send(base + "/cgi-bin/supervisor/Preset.cgi?action=goto&name=NAT:x", "u:p"), 1);
  const auto again = Seen(2);
  ASSERT_EQ(again.size(), 2u);
  // The Host header shows that the address was read from the front of the text and not from the
  // "NAT:" further on.
  EXPECT_EQ(again[1].Header("Host"), "127.0.0.1:" + std::to_string(device.Port()));
  EXPECT_EQ(again[1].body, "action=goto&name=NAT:x");
}

TEST_F(HostRequest, UrlWithoutPortGoesToPort80) {
  // The device stands in as the proxy: the absolute URL shows the port the
  // request was meant for.
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  // Only through a proxy does the request line carry the absolute URL; a direct request names the
  // path alone, and the assumed port would not be visible in it.
  UseProxy(device.Port());
  ASSERT_EQ(Send("http://127.0.0.1/cgi-bin/supervisor/Preset.cgi?action=goto&id=1", "u:p"), 1);
  const auto seen = OnlyRequest();
  EXPECT_EQ(seen.requestLine, "POST http://127.0.0.1:80/cgi-bin/supervisor/Preset.cgi HTTP/1.1");
}

TEST_F(HostRequest, UnusableAddressOrCredentialsSendNothing) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  const std::string port = std::to_string(device.Port());
  // Too long for a user name. The limit for the password is tested at its edge: 32 characters are
  // refused here, and 31 pass in CredentialsTextSplitsAtTheFirstColon.
  const std::string longName(40, 'n');
  struct Case {
    std::string text;
    std::string credentials;
  } cases[] = {
      {"http://127.0.0.1:0/cgi-bin/supervisor/Preset.cgi?a=1", "u:p"},
      {"http://127.0.0.1:65536/cgi-bin/supervisor/Preset.cgi?a=1", "u:p"},
      {"http://127.0.0.1:99999999999/cgi-bin/supervisor/Preset.cgi?a=1", "u:p"},
      {"http:///cgi-bin/supervisor/Preset.cgi?a=1", "u:p"},
      {"127.0.0.1:" + port + "/cgi-bin/supervisor/Preset.cgi?a=1", "u:p"},
      {"http://" + std::string(200, 'h') + "/cgi-bin/supervisor/Preset.cgi", "u:p"},
      {base + "/cgi-bin/supervisor/Preset.cgi?a=1", longName + ":p"},
      {base + "/cgi-bin/supervisor/Preset.cgi?a=1", "u:" + std::string(32, 'p')},
  };
  // The ports are zero, one above the 16-bit maximum and a number too large for 32 bits; then come
  // an empty host, a missing scheme, an overlong host and the overlong credentials.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60) + " / " + c.credentials.substr(0, 10));
    // Preset so that an empty string afterwards proves the length was set to 0.
    std::string reply = "x";
    EXPECT_EQ(Send(c.text, c.credentials.c_str(), &reply), 0);
    EXPECT_EQ(reply, "");
  }
  // Stronger than counting requests: not even a connection may be opened for input that is
  // refused.
  EXPECT_EQ(device.Connections(), 0);
}

TEST_F(HostRequest, CredentialsTextSplitsAtTheFirstColon) {
  // A login URL carries the record's user name as its parameter.
  device.UseDefaultDevice();
  // Everything after the first colon is password, so "u:p:q r" gives user "u" and password "p:q
  // r", sent in the query as "p:q%20r". A line break ends the text. Without a user name the
  // password is dropped too, as ":x" shows.
  struct Case {
    const char* credentials;
    const char* user;      // "" for none
    const char* password;  // "" for none
    // The login's query values: a blank or '&' would break the request line
    // or add a parameter.
    const char* userValue;
    const char* passwordValue;
  } cases[] = {
      {"u", "u", "", "u", ""},
      {"u:p:q r", "u", "p:q r", "u", "p:q%20r"},
      {":x", "", "", "", ""},
      {"u:", "u", "", "u", ""},
      {"u:pw\r\nX-Evil: 1", "u", "pw", "u", "pw"},
      {nullptr, "", "", "", ""},
      {"abcdefghijklmnopqrstuvwxyz01234:abcdefghijklmnopqrstuvwxyz56789",
       "abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz56789",
       "abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz56789"},
      {"a b&c:p&Username=x", "a b&c", "p&Username=x", "a%20b%26c", "p%26Username=x"},
  };
  size_t count = 0;
  // Set up before the first request so that the search at the end covers the trace of all the
  // cases.
  TraceCapture trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials != nullptr ? c.credentials : "(null)");
    std::string reply;
    ASSERT_EQ(Send(base + "/Login.cgi", c.credentials, &reply), 1);
    EXPECT_EQ(reply.compare(0, 5, "0\nOK\n"), 0) << reply;
    const auto seen = Seen(++count);
    ASSERT_EQ(seen.size(), count);
    EXPECT_EQ(seen.back().Param("Username"), c.userValue);
    EXPECT_EQ(seen.back().Param("Password"), c.passwordValue);
    const std::string& line = seen.back().requestLine;
    // A request line has exactly two blanks; a third would mean that a blank from the credentials
    // got in without being encoded.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << "method, target, version: " << line;
    // The password shows in the Basic line (the client sends one only with
    // both parts given).
    const bool both = c.user[0] != '\0' && c.password[0] != '\0';
    // With either part missing the header encodes a lone ":" and not the part that was given, so
    // "u:" does not send the user name here.
    EXPECT_EQ(seen.back().Header("Authorization"),
              "Basic " + testdev::Base64(both ? std::string(c.user) + ":" + c.password : ":"));
    EXPECT_FALSE(seen.back().HasHeader("X-Evil"));
  }
  const std::string traced = trace.Text();
  EXPECT_NE(traced.find("user=u."), std::string::npos) << traced;
  // The passwords are looked for both as given and percent-encoded, since a traced URL would hold
  // the encoded form. The user name may appear, as the check above requires.
  for (const char* secret : {"p:q r", "p:q%20r", "abcdefghijklmnopqrstuvwxyz56789", "pw",
                             "p&Username", "p%26Username"}) {
    EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HostRequest, DeviceResultsAndRepliesPassUnchanged) {
  // The companion delivers a reply only with result 1: a failure's text
  // stays out of the host's buffer, its length 0.
  struct Case {
    const char* what;
    Answer answer;
    INT result;
    std::string reply;
  } cases[] = {
      {"device code", HttpAnswer(200).Body("-4\nERROR: busy.\n"), -4, ""},
      {"complete 401", HttpAnswer(401), -3, ""},
      {"cut 401", Answer{{Piece{"HTTP/1.1 401 Unauthorized\r\n"}}, false}, -8, ""},
  };
  // The number on the body's first line becomes the result, so "-4" gives -4. A 401 with complete
  // headers gives -3; one that ends after the status line, before the blank line that closes the
  // headers, gives -8 as a broken answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.SetFallback(c.answer);
    std::string reply = "x";
    EXPECT_EQ(Send(base + "/cgi-bin/supervisor/Cruise.cgi?action=run", "u:p", &reply), c.result);
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(HostRequest, ReceiveTimeoutOfTheRecordCutsTheWait) {
  // Silent for 3 s, then the answer: the one-second receive time-out gives up first.
  device.SetFallback(
      Answer{{Piece{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0\nOK\n", 3000}}, false});
  // One second against a device that stays silent for three. The second half sends the same
  // request with 0, which shows that the field and not the device made the first one fail.
  props.bRecvTimeout = 1;
  std::string reply = "x";
  // Only "not a success" is required, as the test does not fix which failure code a time-out
  // gives.
  EXPECT_LE(Send(base + "/cgi-bin/supervisor/Cruise.cgi?action=run", "u:p", &reply), 0);
  EXPECT_NE(reply, "0\nOK\n");
  // Without it the same device is waited for.
  props.bRecvTimeout = 0;
  EXPECT_EQ(Send(base + "/cgi-bin/supervisor/Cruise.cgi?action=run", "u:p", &reply), 1);
  EXPECT_EQ(reply, "0\nOK\n");
}

TEST_F(HostRequest, ThroughTinyproxy) {
  TempDir dir;
  testdev::ChildProcess proxy;
  uint16_t proxyPort = 0;
  // The starter returns an empty string on success and otherwise the reason, which the assertion
  // then prints.
  ASSERT_EQ(testdev::StartTinyproxy(proxy, dir, &proxyPort), "");
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  UseProxy(proxyPort);
  std::string reply;
  ASSERT_EQ(Send(base + "/cgi-bin/supervisor/Preset.cgi?action=goto&id=4", "u:p", &reply), 1);
  EXPECT_EQ(reply, "0\nOK\n");
  const auto seen = OnlyRequest();
  EXPECT_EQ(seen.body, "action=goto&id=4");
  // The proxy is stopped before its log is read, so the file is no longer being written.
  proxy.Stop();
  const std::string log = ReadFile(dir.Path() + "/proxy.log");
  // The device would see the same body without a proxy; the log entry is the proof that the
  // request went through it.
  EXPECT_NE(log.find("Preset.cgi"), std::string::npos) << log;
}

TEST_F(HostRequest, NetworkBackupLogsInFirst) {
  device.On("/Login.cgi", HttpAnswer(401));
  // Any other path would succeed, so the result 0 can only come from the refused login, and the
  // single recorded request shows that the backup was not attempted.
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  std::string reply = "x";
  EXPECT_EQ(Send(base + "/cgi-bin/supervisor/NetworkBk.cgi?action=get", "u:p", &reply), 0);
  EXPECT_EQ(reply, "");
  const auto seen = OnlyRequest();
  EXPECT_EQ(seen.path, "/Login.cgi");

  // A good login, then the request itself.
  device.UseDefaultDevice();
  EXPECT_EQ(Send(base + "/cgi-bin/supervisor/NetworkBk.cgi?action=get", "u:p", &reply), 1);
  // Three in total: the refused login from the first half, then the good login and the backup
  // request behind it.
  const auto both = Seen(3);
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[1].path, "/Login.cgi");
  EXPECT_EQ(both[2].path, "/cgi-bin/supervisor/NetworkBk.cgi");
}

TEST_F(HostRequest, DownloadsLeaveExactlyTheBody) {
  TempDir dir;
  const std::string file = dir.Path() + "/target.bin";
  const std::string body(70000, 'b');
  device.On("/osg/big.bin", HttpAnswer(200).Body(body).Pieces(5, 20));
  device.On("/logs/backup_log.dat", HttpAnswer(200).Body("LOG"));
  device.On("/anything/file.bin", HttpAnswer(200).Body("FLAGGED"));
  // Three things make a request a download: a path under /osg/, the file name backup_log.dat, or
  // the flag in the record for a path that has neither.
  struct Case {
    const char* path;
    BYTE osgFlag;
    std::string body;
  } cases[] = {
      {"/osg/big.bin", 0, body},
      {"/logs/backup_log.dat", 0, "LOG"},
      {"/anything/file.bin", 1, "FLAGGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The old content of 100000 bytes is longer than the largest body of 70000, so a target that
    // was overwritten but not cut to length would keep a tail of 'o'.
    ASSERT_TRUE(dir.WriteFile("target.bin", std::string(100000, 'o')));
    props.bOsgRequest = c.osgFlag;
    DWORD length = 0;
    ASSERT_EQ(Download(base + c.path, file, &length), 1);
    EXPECT_EQ(length, c.body.size());
    EXPECT_EQ(ReadFile(file), c.body);
  }
}

TEST_F(HostRequest, DownloadsTheDeviceWouldNotMakeAreRefused) {
  TempDir dir;
  const std::string file = dir.Path() + "/target.bin";
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  // The flag does not turn a CGI command into a download, a marker inside the query does not count
  // as a path, and a download without a target name has nowhere to go.
  struct Case {
    const char* path;
    BYTE osgFlag;
    std::string target;
  } cases[] = {
      {"/cgi-bin/supervisor/Preset.cgi?action=goto&id=1", 1, file},
      {"/cgi-bin/x.cgi?f=/osg/", 0, file},
      {"/cgi-bin/x.cgi?f=backup_log.dat", 0, file},
      {"/osg/a.bin", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Written anew for each case, so a refusal that had already opened and emptied the target
    // would be caught.
    ASSERT_TRUE(dir.WriteFile("target.bin", "KEEP"));
    props.bOsgRequest = c.osgFlag;
    DWORD length = 0;
    EXPECT_EQ(Download(base + c.path, c.target, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ReadFile(file), "KEEP");
  }
  EXPECT_EQ(device.Connections(), 0);
}

TEST_F(HostRequest, FailedDownloadsLeaveTheTargetOrNothing) {
  TempDir dir;
  const std::string file = dir.Path() + "/target.bin";
  device.On("/osg/denied.bin", HttpAnswer(401));
  // Announces 5000 bytes and stops after 1000, so the failure comes when part of the body has
  // already arrived.
  device.On("/osg/cut.bin", HttpAnswer(200).Body(std::string(5000, 'c')).CutBodyAt(1000));
  DWORD length = 0;
  ASSERT_TRUE(dir.WriteFile("target.bin", "KEEP"));
  EXPECT_LE(Download(base + "/osg/denied.bin", file, &length), 0);
  EXPECT_EQ(length, 0u);
  // A refused download must not touch the old file, which means the target may not be opened
  // before the device has accepted the request.
  EXPECT_EQ(ReadFile(file), "KEEP");
  EXPECT_EQ(Download(base + "/osg/cut.bin", file, &length), 0);
  // The length stays 0 although 1000 bytes arrived, so a caller can't take the partial body for a
  // result.
  EXPECT_EQ(length, 0u);
}

TEST_F(HostRequest, BusyboxServesItsOsgFile) {
  TempDir dir;
  const std::string clip(300000, 'v');
  // Placed under www, the tree the server publishes, so it is reached as /osg/clip.bin.
  ASSERT_TRUE(dir.WriteFile("www/osg/clip.bin", clip));
  testdev::ChildProcess httpd;
  uint16_t port = 0;
  // The user and password have to be the "u:p" that Download always sends.
  ASSERT_EQ(testdev::StartBusyboxHttpd(httpd, dir, "u", "p", &port), "");
  const std::string file = dir.Path() + "/clip.out";
  DWORD length = 0;
  ASSERT_EQ(Download("http://127.0.0.1:" + std::to_string(port) + "/osg/clip.bin", file, &length),
            1);
  EXPECT_EQ(length, clip.size());
  EXPECT_EQ(ReadFile(file), clip);
}

TEST_F(HostRequest, LoginOfAnOlderFamilyKeepsThePtzSettings) {
  const DeviceEntryRec empty{};
  // The login answer carries the product number, from which this same request learns the device
  // type; the setting in the URL is kept only because of that.
  device.On("/Login.cgi", HttpAnswer(200).Body("0\nOK\nProduct-ID=413\n"));
  std::string reply;
  ASSERT_EQ(Send(base + "/Login.cgi?action=set&DVR.Device.CH3.Protocol=P-D", "u:p", &reply), 1);
  CtrlDeviceList list{};
  // The list is stored under the channel number that Send passes, 3. The CH3 in the URL is a
  // different number: it picks the attached device, counted from 0 as entry 2.
  ASSERT_EQ(zul->m_pCtrlFile->GetDeviceList(3, &list), 1);
  EXPECT_EQ(list.attached[2].bDeviceCode, 18);

  // A device whose type this request did not learn: the cache is untouched.
  CCtrlFile* table = zul->m_pCtrlFile;
  // A fresh table removes what the first half stored. The new one is assigned before the old one
  // is deleted, so the component never holds a dangling pointer.
  zul->m_pCtrlFile = new CCtrlFile(zul);
  delete table;
  // This answer has no Product-ID line, so nothing in the exchange tells the type.
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  ASSERT_EQ(
      Send(base + "/cgi-bin/supervisor/Config.cgi?action=set&DVR.Device.CH3.Protocol=P-D", "u:p"),
      1);
  ASSERT_EQ(zul->m_pCtrlFile->GetDeviceList(3, &list), 1);
  // Compared with a default entry instead of a fixed number, so the check holds whatever an unset
  // entry contains.
  EXPECT_EQ(list.attached[2].bDeviceCode, empty.bDeviceCode);
}

}  // namespace
