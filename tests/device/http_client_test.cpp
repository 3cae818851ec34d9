// The device HTTP client against the scripted test device on loopback.
#include "device/http_client.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/live_reader.h"
#include "tests/device/http_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using httptest::GuardedReply;
using httptest::Session;
using testdev::Answer;
using testdev::HttpAnswer;
using testdev::Piece;
using testdev::TestDevice;

namespace {

// Drives requests over loopback to a scripted device and checks what the caller sees, namely the
// return code, the reply bytes and the reported length, together with what the device received. A
// test scripts the answer first, then sends, then reads the recorded requests, waiting for them
// where the client can return before the device has them. The fixture owns the trace, the device
// and the session, and its teardown searches the trace for the shared secrets after each test. The
// class-3 tests build on the same fixture but send binary blocks and put the device in raw mode.
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "S3cret!pw";

// Every test talks to its own device with the same credentials; none of
// them may reach the trace.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    // The session needs the port of the started device, so it is built here and not with the other
    // members.
    session = std::make_unique<Session>(device.Port());
    session->SetCredentials(kUser, kPassword);
  }
  // The password is searched for both in clear and inside the Base64 token, because a search for
  // the clear text would not find the encoded form.
  void TearDown() override {
    httptest::ExpectNoSecrets(trace,
                              {kPassword, testdev::Base64(std::string(kUser) + ":" + kPassword)});
  }
  MediaDataRec* Rec() { return session->Rec(); }

  // Members are destroyed in reverse order, the session first and the trace last, so the capture
  // outlives the two objects that work under it.
  TraceCapture trace;
  TestDevice device;
  std::unique_ptr<Session> session;
};

// Lists the names in /tmp that start with "cgitxt". If the directory cannot be opened the set is
// empty, which NoTempFileLeft takes as nothing left.
std::set<std::string> TempGzipFiles() {
  std::set<std::string> names;
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("cgitxt", 0) == 0) names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// A temporary file of this process that stays is a leak; files of other
// exchanges running at the same time come and go within moments.
bool NoTempFileLeft(const std::set<std::string>& before) {
  // 40 rounds with 50 ms between them give a foreign file about two seconds to vanish before it
  // counts as a leak.
  for (int i = 0; i < 40; ++i) {
    bool extra = false;
    // Only names missing from the earlier snapshot count, so files that were there before the
    // exchange do no harm.
    for (const std::string& n : TempGzipFiles()) extra = extra || before.count(n) == 0;
    if (!extra) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

// ---- The request ---------------------------------------------------------------

TEST_F(HttpClient, RequestWithoutBodyIsByteExact) {
  device.On("/Login.cgi", HttpAnswer(200).NoLength());
  DWORD len = 0;
  ASSERT_EQ(session->Send("/Login.cgi?a=1", nullptr, 0, &len), 1);
  // This request asks for no reply body, so the test waits until the device has recorded it before
  // reading the list.
  ASSERT_TRUE(device.WaitRequests(1, 2000));
  const auto req = device.Requests().at(0);
  EXPECT_EQ(req.raw,
            "POST /Login.cgi?a=1 HTTP/1.1\r\n"
            "Accept: */* \r\n"
            "Accept-Language: zh-tw\r\n"
            "Content-Length: 0\r\n"
            "User-Agent: BOKRIL/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "Connection: Keep-Alive\r\n"
            "Authorization: Basic " +
                testdev::Base64("admin:S3cret!pw") + "\r\n\r\n");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
}

// The token holds the credentials only if both parts are present: "u" with an empty password
// expects the same token as two empty strings.
TEST_F(HttpClient, AuthorizationIsTheLastHeaderLine) {
  struct Case {
    const char* user;
    const char* password;
    std::string token;
  } cases[] = {
      {"", "", "Og=="},
      {"u", "", "Og=="},
      {"", "p", "Og=="},
      {"u", "p", testdev::Base64("u:p")},
      // Fields filled to their last byte carry no NUL.
      {"0123456789abcdef0123456789abcdef", "x",
       testdev::Base64("0123456789abcdef0123456789abcdef:x")},
  };
  device.SetFallback(HttpAnswer(200).NoLength());
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The memcpy calls below write no terminator, so without clearing, the rest of a longer
    // earlier value would follow a shorter one. SetCredentials is no substitute here: snprintf
    // keeps the last byte for a NUL and could not fill a field completely.
    memset(Rec()->chUsername, 0, sizeof Rec()->chUsername);
    memset(Rec()->chPassword, 0, sizeof Rec()->chPassword);
    memcpy(Rec()->chUsername, c.user, strlen(c.user));
    memcpy(Rec()->chPassword, c.password, strlen(c.password));
    DWORD len = 0;
    ASSERT_EQ(session->Send("/x.cgi", nullptr, 0, &len), 1);
    // The device keeps the requests of earlier rows, so the count to wait for grows by one per row
    // and the last entry belongs to the current row.
    ASSERT_TRUE(device.WaitRequests(++n, 2000));
    const auto req = device.Requests().back();
    ASSERT_FALSE(req.headers.empty());
    EXPECT_EQ(req.headers.back(), "Authorization: Basic " + c.token);
  }
}

TEST_F(HttpClient, BodyIsAnnouncedWithItsType) {
  device.On("/SetSysCfg.cgi", HttpAnswer(200).Body("done"));
  std::string body(2000, '\0');
  // The running alphabet makes swapped or shifted chunks visible, which a body of equal bytes
  // would hide.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  GuardedReply reply(64);
  DWORD len = 0;
  ASSERT_EQ(session->Send("/SetSysCfg.cgi", reply.Data(), reply.cap, &len, &body), 1);
  EXPECT_EQ(reply.Text(len), "done");
  const auto req = device.Requests().at(0);
  EXPECT_EQ(req.Header("Content-Length"), "2000");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body, body);
  const std::vector<std::string> order = {"Accept",       "Accept-Language", "Content-Length",
                                          "Content-Type", "User-Agent",      "Host",
                                          "Connection",   "Authorization"};
  // Equal counts are required first: this rejects an extra header and keeps the index in the loop
  // below within both lists.
  ASSERT_EQ(req.headers.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // The colon is part of the comparison, otherwise "Accept-Language" would pass for "Accept".
    EXPECT_EQ(req.headers[i].substr(0, order[i].size() + 1), order[i] + ":");
  }
}

TEST_F(HttpClient, BodyNeedingMoreThanHundredSendsIsAnswered) {
  // Before, the exchange stopped after the 100th send and reported success
  // without reading the answer.
  device.On("/UpgradeFW.cgi", HttpAnswer(200).Body("0\nOK\n"));
  // 300000 bytes over 100 sends is 3000 bytes each, so the body outlasts a hundred sends whenever
  // a single send carries less than that.
  std::string body(300000, 'z');
  GuardedReply reply(64);
  DWORD len = 0;
  ASSERT_EQ(session->Send("/UpgradeFW.cgi", reply.Data(), reply.cap, &len, &body), 1);
  EXPECT_EQ(reply.Text(len), "0\nOK\n");
  EXPECT_EQ(device.Requests().at(0).body.size(), body.size());
}

// The host is checked like the URL because it is written into a header line too, where a line
// break would start a new header.
TEST_F(HttpClient, ControlCharactersAreRefusedBeforeConnecting) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"/Login.cgi?Username=a\r\nX-Evil: 1", "127.0.0.1"},
      {"/Login.cgi?x=\n", "127.0.0.1"},
      {"/Login.cgi?x=\x7f", "127.0.0.1"},
      {"/Login.cgi", "127.0.0.1\r\nX-Evil: 1"},
  };
  for (const Case& c : cases) {
    snprintf(Rec()->chHost, sizeof Rec()->chHost, "%s", c.host);
    // 77 is a marker: a refused call returns 0 and must leave the caller's length as it was.
    DWORD len = 77;
    EXPECT_EQ(session->Send(c.url, nullptr, 0, &len), 0);
    EXPECT_EQ(len, 77u);
  }
  // A connection opened by mistake would reach the device with some delay; the pause lets it be
  // counted before zero is expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.Connections(), 0);
}

TEST_F(HttpClient, CredentialWithoutBase64TextIsRefused) {
  // The byte 0xE4 lies outside 7-bit ASCII. The request is refused as a whole, not sent with a
  // changed or missing credential.
  session->SetCredentials("admin", "p\xe4ss");
  DWORD len = 0;
  EXPECT_EQ(session->Send("/Login.cgi", nullptr, 0, &len), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.Connections(), 0);
  // The teardown looks for the fixture's password only, so this one has to be searched for here.
  EXPECT_EQ(trace.Text().find("p\xe4ss"), std::string::npos);
}

TEST_F(HttpClient, QueryAndFormBodyReachTheDeviceIntact) {
  device.On("/getsyscfg.cgi", HttpAnswer(200).Body("any"));
  device.On("/GetSysCfg.cgi", {{"Option", "IP"}}, HttpAnswer(200).Body("ip"));
  // This rule needs both fields. Option in the query plus Size=100 in the body gives "dns";
  // without the body the request falls back to the rule for the bare path and gives "any".
  device.On("/GetSysCfg.cgi", {{"Option", "DNS"}, {"Size", "100"}}, HttpAnswer(200).Body("dns"));
  struct Case {
    const char* url;
    const char* body;  // null: none
    const char* answer;
  } cases[] = {
      {"/GetSysCfg.cgi?Option=IP&SessionID=S", nullptr, "ip"},
      {"/GETSYSCFG.CGI?Option=IP", nullptr, "ip"},
      {"/GetSysCfg.cgi?Option=DNS", "Size=100", "dns"},
      {"/GetSysCfg.cgi?Option=DNS", nullptr, "any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string body = c.body ? c.body : "";
    BYTE reply[16] = {};
    DWORD len = 0;
    // Rows without a body pass a null pointer, not an empty string, so that Session::Send hands a
    // null body on to the client.
    ASSERT_EQ(session->Send(c.url, reply, sizeof reply, &len, c.body ? &body : nullptr), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), len), c.answer);
  }
}

// ---- Status and body ---------------------------------------------------------------

TEST_F(HttpClient, StatusOtherThan200MapsToItsCode) {
  // 303 has no code of its own and gives -100, the value StatusLineForms expects for a status that
  // is not a usable number.
  struct Case {
    int status;
    INT expected;
  } cases[] = {{302, -5}, {401, -8}, {404, -11}, {500, -18}, {303, -100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    device.SetFallback(HttpAnswer(c.status).Body("error page"));
    GuardedReply reply(64);
    DWORD len = 1234;
    EXPECT_EQ(session->Send("/GetSysCfg.cgi", reply.Data(), reply.cap, &len), c.expected);
    // The untouched 1234 and the zero first byte show that the text of an error page is not handed
    // to the caller.
    EXPECT_EQ(len, 1234u);
    EXPECT_EQ(reply.bytes[0], 0);
    // A zero handle in the record means that the exchange left no connection behind for a later
    // request.
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
}

TEST_F(HttpClient, StatusLineForms) {
  // The status has to stand between two blanks. If the second blank is missing the result is 0; if
  // both are there but the text between them is no usable number, it is -100.
  struct Case {
    const char* line;
    INT expected;
  } cases[] = {
      {"HTTP/1.1 200 OK", 1},
      {"HTTP/1.0 200 Fine", 1},
      {"HTTP/1.1 200", 0},  // one blank only
      {"HTTP/1.1", 0},
      {"HTTP/1.1 abc OK", -100},
      {"HTTP/1.1 4040404040404040404040 X", -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    device.SetFallback(HttpAnswer(200).StatusLine(c.line).Body("abc"));
    BYTE reply[16] = {};
    DWORD len = 0;
    EXPECT_EQ(session->Send("/x.cgi", reply, sizeof reply, &len), c.expected);
  }
  // A status text of 200 characters gives 0, unlike the overflowing number in the table, which is
  // still read and gives -100.
  std::string longStatus(200, '2');
  device.SetFallback(HttpAnswer(200).StatusLine("HTTP/1.1 " + longStatus + " OK").Body("abc"));
  DWORD len = 0;
  EXPECT_EQ(session->Send("/x.cgi", nullptr, 0, &len), 0);
}

TEST_F(HttpClient, BodyLengthTable) {
  // Length and body are compared only in rows with result 1. The dialect is compared in each row,
  // also after a failure.
  struct Case {
    const char* name;
    Answer answer;
    // Goes into wWebServer and decides about surplus bytes: with 13 bytes after an announced 12,
    // the value 0 fails while 2 delivers the first twelve.
    WORD devType;
    INT result;
    DWORD length;
    std::string body;
    // Becomes 1 if a header named Server carries the banner, in upper or lower case, and a body
    // follows. The first two rows send the banner without any body and expect 0, as do the rows
    // with the text in another header or in the body.
    BYTE dialect;
  } cases[] = {
      {"no length, banner ignored", HttpAnswer(200).Banner().NoLength(), 0, 1, 0, "", 0},
      {"length 0", HttpAnswer(200).Banner().Body(""), 0, 1, 0, "", 0},
      {"twelve in three pieces", HttpAnswer(200).Body("0123456789AB").Pieces(3, 30), 0, 1, 12,
       "0123456789AB", 0},
      {"thirteen after twelve",
       HttpAnswer(200).LengthLine("Content-Length: 12").Body("0123456789ABC"), 0, 0, 0, "", 0},
      {"class 2 takes the twelve",
       HttpAnswer(200).LengthLine("Content-Length: 12").Body("0123456789ABC"), 2, 1, 12,
       "0123456789AB", 0},
      {"no blank after the colon",
       HttpAnswer(200).LengthLine("Content-Length:12").Body("0123456789AB"), 0, 1, 12,
       "0123456789AB", 0},
      {"name in other case", HttpAnswer(200).LengthLine("content-length: 3").Body("abc"), 0, 1, 3,
       "abc", 0},
      {"not a number", HttpAnswer(200).LengthLine("Content-Length: abc").Body("abc"), 0, 0, 0, "",
       0},
      {"overflowing number",
       HttpAnswer(200).LengthLine("Content-Length: 99999999999999999999").Body("abc"), 0, 0, 0, "",
       0},
      {"banner with a body", HttpAnswer(200).Banner().Body("0\nOK\n"), 0, 1, 5, "0\nOK\n", 1},
      {"banner after blanks, other case", HttpAnswer(200).Header("server:   bokril-2").Body("x"), 0,
       1, 1, "x", 1},
      {"another header naming the banner", HttpAnswer(200).Header("X-Server: BOKRIL").Body("x"), 0,
       1, 1, "x", 0},
      {"banner text in a body", HttpAnswer(200).Body("Server: BOKRIL\r\n"), 0, 1, 16,
       "Server: BOKRIL\r\n", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec()->wWebServer = c.devType;
    // The rows share one session record, so the flag is cleared to keep a 1 from one row from
    // passing as the result of the next.
    Rec()->bOkReplyDialect = 0;
    device.SetFallback(c.answer);
    GuardedReply reply(64);
    DWORD len = 999;
    EXPECT_EQ(session->Send("/x.cgi", reply.Data(), reply.cap, &len), c.result);
    if (c.result == 1) {
      EXPECT_EQ(len, c.length);
      EXPECT_EQ(reply.Text(len), c.body);
    } else {
      EXPECT_EQ(len, 999u);
    }
    EXPECT_EQ(Rec()->bOkReplyDialect, c.dialect);
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
}

TEST_F(HttpClient, GzipBodyArrivesInflatedWithoutTemporaryFile) {
  const std::string text = "0\nOK\nProduct-ID=436\nProduct-ID-Minor=874\n" + std::string(3000, 'x');
  device.On("/Login.cgi", HttpAnswer(200).Body(text).Gzip().Pieces(2, 20));
  // The snapshot must come before the exchange; taken later, it could already contain the very
  // file the test looks for.
  const auto before = TempGzipFiles();
  GuardedReply reply(4096);
  DWORD len = 0;
  ASSERT_EQ(session->Send("/Login.cgi", reply.Data(), reply.cap, &len), 1);
  EXPECT_EQ(reply.Text(len), text);
  EXPECT_TRUE(NoTempFileLeft(before));
}

TEST_F(HttpClient, AnswersAboveTheCapacityWriteNothing) {
  std::string big(5000, 'b');
  // A gzip stream cut in the middle: zlib reports the error.
  std::string cutGzip = testdev::GzipBytes(std::string(3000, 'c') + "end");
  // Half of the compressed bytes are dropped but the length header still fits what is sent, so the
  // fault shows only while inflating.
  cutGzip.resize(cutGzip.size() / 2);
  // Against a capacity of 4096, 5000 bytes must fail whether they arrive plain or only reach that
  // size when inflated.
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"body above capacity", HttpAnswer(200).Body(big)},
      {"inflated text above capacity", HttpAnswer(200).Body(big).Gzip()},
      {"gzip bomb",
       HttpAnswer(200).Body(testdev::GzipBomb(64u << 20)).Header("Content-Encoding: gzip")},
      {"cut gzip", HttpAnswer(200).Body(cutGzip).Header("Content-Encoding: gzip")},
      {"5 MiB announced", HttpAnswer(200).Body(std::string(5u << 20, 'm'))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.SetFallback(c.answer);
    const auto before = TempGzipFiles();
    GuardedReply reply(4096);
    DWORD len = 4242;
    EXPECT_EQ(session->Send("/x.cgi", reply.Data(), reply.cap, &len), 0);
    EXPECT_EQ(len, 4242u);
    // The guard byte lies directly behind the capacity, so writing even one byte too many changes
    // it.
    EXPECT_TRUE(reply.GuardIntact());
    EXPECT_TRUE(NoTempFileLeft(before));
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
}

TEST_F(HttpClient, AnswerFillingTheCapacityExactlyFits) {
  const std::string text(4096, 'f');
  // The limit is inclusive: 4096 bytes fit a capacity of 4096, plain as well as inflated.
  for (bool gzip : {false, true}) {
    HttpAnswer a(200);
    a.Body(text);
    if (gzip) a.Gzip();
    device.SetFallback(a);
    GuardedReply reply(4096);
    DWORD len = 0;
    EXPECT_EQ(session->Send("/x.cgi", reply.Data(), reply.cap, &len), 1) << gzip;
    EXPECT_EQ(len, 4096u);
    EXPECT_TRUE(reply.GuardIntact());
  }
}

// ---- Transport -----------------------------------------------------------------------

TEST_F(HttpClient, BrokenConnectionsGiveMinus24) {
  Answer partial;
  // The text ends in the middle of a header name, so the client has a good status line but never
  // sees the end of the header.
  partial.pieces.push_back({"HTTP/1.1 200 OK\r\nContent-Le"});
  Answer silence;
  // With nothing to send and the connection held open, only the receive time-out can end this
  // exchange.
  silence.keepOpen = true;
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"partial header then close", partial},
      {"close mid-body", HttpAnswer(200).Body(std::string(100, 'q')).CutBodyAt(40).Pieces(2, 10)},
      {"silence", silence},
  };
  // The override, not the caller's 15 s, bounds the wait.
  Rec()->bRecvTimeout = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.SetFallback(c.answer);
    GuardedReply reply(256);
    DWORD len = 55;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session->Send("/x.cgi", reply.Data(), reply.cap, &len, nullptr, 15), -24);
    // 10 s lies between the override of 1 s and the 15 s passed to Send, so the silent row fails
    // here if the override is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(len, 55u);
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
}

TEST_F(HttpClient, ClosedPortGivesMinus24) {
  // The device keeps running, but the record now points to a port without a listener, so the
  // connection itself fails.
  Rec()->dwWebPort = testdev::FreeLoopbackPort();
  DWORD len = 3;
  EXPECT_EQ(session->Send("/x.cgi", nullptr, 0, &len), -24);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(Rec()->hRequestSocket, 0u);
}

TEST_F(HttpClient, HeaderThatNeverEndsGivesZero) {
  Answer endless;
  endless.pieces.push_back({"HTTP/1.1 200 OK\r\n"});
  // Each filler is a complete, valid header line, but the blank line that ends a header does not
  // come. The client has to give up by itself, and the result is 0, not the -24 of a broken
  // connection.
  endless.pieces.push_back({"X-Filler: " + std::string(500, 'f') + "\r\n", 0, 100000});
  device.SetFallback(endless);
  GuardedReply reply(64);
  DWORD len = 8;
  EXPECT_EQ(session->Send("/x.cgi", reply.Data(), reply.cap, &len), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(Rec()->hRequestSocket, 0u);
}

TEST_F(HttpClient, RebootEndsAfterSending) {
  device.SetFallback(HttpAnswer(200).Body("should not be read"));
  for (const char* url : {"/reboot.cgi", "/RebootServer.cgi?now=1"}) {
    SCOPED_TRACE(url);
    GuardedReply reply(64);
    DWORD len = 31;
    EXPECT_EQ(session->Send(url, reply.Data(), reply.cap, &len), 1);
    // The result 1 means only that the request went out; the length stays at 31 and the waiting
    // answer is not read.
    EXPECT_EQ(len, 31u);
    EXPECT_EQ(reply.bytes[0], 0);
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
  // Send does not wait for an answer here, so the requests may still be on their way to the
  // device.
  ASSERT_TRUE(device.WaitRequests(2, 2000));
  // The two connections are served side by side, so either may be recorded first.
  std::vector<std::string> lines;
  for (const auto& r : device.Requests()) lines.push_back(r.requestLine);
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("POST /reboot.cgi HTTP/1.1",
                                                     "POST /RebootServer.cgi?now=1 HTTP/1.1"));
}

TEST_F(HttpClient, NetworkBkKeepsItsConnectionAndTheNextRequestOpensAnother) {
  // Before, the next request sent on the connection the first one left open.
  device.On("/NetworkBk.cgi", HttpAnswer(200).Body("bk").KeepOpen());
  device.On("/GetSysCfg.cgi", HttpAnswer(200).Body("cfg"));
  DWORD len = 0;
  ASSERT_EQ(session->Send("/NetworkBk.cgi", nullptr, 0, &len), 1);
  // The handle stays in the record after this URL, unlike the other exchanges, which leave it at
  // zero.
  EXPECT_NE(Rec()->hRequestSocket, 0u);
  BYTE reply[16] = {};
  ASSERT_EQ(session->Send("/GetSysCfg.cgi", reply, sizeof reply, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), len), "cfg");
  EXPECT_EQ(Rec()->hRequestSocket, 0u);
  ASSERT_TRUE(device.WaitRequests(2, 2000));
  const auto reqs = device.Requests();
  EXPECT_EQ(device.Connections(), 2);
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  EXPECT_TRUE(reqs[0].later.empty());
  // The second request must also end the connection kept by the first, or replacing its handle
  // would leak it.
  EXPECT_TRUE(device.WaitClosed(1, 2000));
}

TEST_F(HttpClient, WithoutReplyBufferTheBodyIsStillRead) {
  // Before, the body was not read, so its length check failed whenever it
  // came after the header.
  device.SetFallback(HttpAnswer(200).Body("late body").Pieces(2, 200));
  DWORD len = 77;
  EXPECT_EQ(session->Send("/x.cgi", nullptr, 0, &len), 1);
  // The body is consumed but nothing is delivered, so the length is 0 and not the 9 bytes
  // received. The next call shows that the length pointer may be null as well.
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(session->Send("/x.cgi", nullptr, 0, nullptr), 1);
}

TEST_F(HttpClient, WorksOverIpv6Loopback) {
  // A machine without IPv6 loopback fails this test; it is not skipped.
  if (device.Port6() == 0) GTEST_FAIL() << "no ::1 on this machine";
  Session v6(device.Port6(), "::1");
  device.SetFallback(HttpAnswer(200).Body("six"));
  BYTE reply[8] = {};
  DWORD len = 0;
  ASSERT_EQ(v6.Send("/x.cgi", reply, sizeof reply, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), len), "six");
  EXPECT_TRUE(device.Requests().at(0).v6);
}

// ---- Proxy -------------------------------------------------------------------------------

TEST_F(HttpClient, ProxyGetsTheAbsoluteUrlAndHostNamesTheDevice) {
  // The device address is never contacted: the connection goes to the proxy.
  snprintf(Rec()->chHost, sizeof Rec()->chHost, "%s", "192.0.2.10");
  // This port appears in the absolute URL on the request line, while the Host header carries the
  // name alone.
  Rec()->dwWebPort = 8123;
  Rec()->proxy.bEnable = 1;
  // The test device plays the proxy, so its own port goes here and the request it records is what
  // a proxy would receive.
  Rec()->proxy.wPort = device.Port();
  snprintf(Rec()->proxy.chHost, sizeof Rec()->proxy.chHost, "%s", "127.0.0.1");
  device.SetFallback(HttpAnswer(200).Body("via proxy"));
  BYTE reply[32] = {};
  DWORD len = 0;
  ASSERT_EQ(session->Send("/Login.cgi?Username=admin", reply, sizeof reply, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), len), "via proxy");
  const auto req = device.Requests().at(0);
  EXPECT_EQ(req.requestLine, "POST http://192.0.2.10:8123/Login.cgi?Username=admin HTTP/1.1");
  EXPECT_EQ(req.Header("Host"), "192.0.2.10");
}

TEST_F(HttpClient, ProxyNeedsEnableHostAndPort) {
  device.SetFallback(HttpAnswer(200).Body("direct"));
  // Each row lacks exactly one of the three conditions: the flag, the port or the host. The
  // request must then go straight to the device.
  struct Case {
    BYTE enable;
    WORD port;
    const char* host;
  } cases[] = {{0, 1, "127.0.0.1"}, {1, 0, "127.0.0.1"}, {1, 1, ""}};
  size_t n = 0;
  for (const Case& c : cases) {
    Rec()->proxy.bEnable = c.enable;
    Rec()->proxy.wPort = c.port;
    snprintf(Rec()->proxy.chHost, sizeof Rec()->proxy.chHost, "%s", c.host);
    DWORD len = 0;
    ASSERT_EQ(session->Send("/x.cgi", nullptr, 0, &len), 1);
    ASSERT_TRUE(device.WaitRequests(++n, 2000));
    // A bare path marks a direct request; through a proxy the line would hold the absolute URL.
    EXPECT_EQ(device.Requests().back().requestLine, "POST /x.cgi HTTP/1.1");
  }
}

// ---- Class-3 command blocks ----------------------------------------------------------------

class Class3Exchange : public HttpClient {
 protected:
  // The base setup comes first because it creates the session whose record is changed here.
  void SetUp() override {
    HttpClient::SetUp();
    Rec()->wWebServer = 3;
    // The wait is a global shared by the whole process, so the old value is kept and put back in
    // TearDown for the tests that follow.
    saved = g_dwClass3AnswerWaitMs.load();
    g_dwClass3AnswerWaitMs = 2000;
    // The values step by 7 and wrap within a byte, starting 1, 8, 15, so no two of the 96
    // positions are filled alike and a moved byte is noticed.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 1);
    block[5] = '\0';  // binary, not a text
  }
  void TearDown() override {
    g_dwClass3AnswerWaitMs = saved;
    HttpClient::TearDown();
  }
  // Calls the reader directly because Session::Send measures its text with strlen and would stop
  // at the NUL at index 5.
  INT Send(BYTE* reply, DWORD cap, DWORD* len) {
    return session->Reader().RequestAndRespondCmd(session->Holder(), block.data(),
                                                  static_cast<DWORD>(block.size()), nullptr, 0,
                                                  reply, cap, len, 3, 3, 3);
  }
  DWORD saved = 0;
  std::string block = std::string(96, '\0');
};

TEST_F(Class3Exchange, BlockArrivesVerbatim) {
  Answer a;
  a.pieces.push_back({testdev::Class3Header(0)});
  device.SetRawMode(a);
  DWORD len = 9;
  EXPECT_EQ(Send(nullptr, 0, &len), 1);
  ASSERT_TRUE(device.WaitRequests(1, 2000));
  EXPECT_EQ(device.RawBlocks().at(0), block);
}

TEST_F(Class3Exchange, AnswerTable) {
  const std::string data = "abcdefghij";
  // Turns each part into a piece of its own, so a row decides where the header or the data is
  // split, for example the header after 5 bytes.
  auto answer = [](std::vector<std::string> parts) {
    Answer a;
    for (std::string& p : parts) a.pieces.push_back({p, 30});
    return a;
  };
  using testdev::Class3Header;
  // The magic matters only if data follows: a bad one without data still gives 1. For the word at
  // 8 the limit is the top bit, so 0x7FFF passes and 0x8000 fails. Ten bytes fit a capacity of 10
  // but not of 9.
  struct Case {
    const char* name;
    Answer answer;
    DWORD capacity;
    INT result;
    DWORD length;  // written on every path: before, a failure left the caller's 777
  } cases[] = {
      {"no data, good magic", answer({Class3Header(0)}), 64, 1, 0},
      {"no data, bad magic", answer({Class3Header(0, 0, false)}), 64, 1, 0},
      {"data", answer({Class3Header(10) + data}), 64, 1, 10},
      {"data in pieces",
       answer({Class3Header(10).substr(0, 5), Class3Header(10).substr(5), data.substr(0, 3),
               data.substr(3, 4), data.substr(7)}),
       64, 1, 10},
      // The header is judged before anything is copied.
      {"bad magic with data", answer({Class3Header(10, 0, false) + data}), 64, 0, 0},
      {"word at 8 is 0x8000", answer({Class3Header(10, 0x8000) + data}), 64, 0, 0},
      {"word at 8 is 0x7FFF", answer({Class3Header(10, 0x7FFF) + data}), 64, 1, 10},
      {"exactly the capacity", answer({Class3Header(10) + data}), 10, 1, 10},
      {"above the capacity", answer({Class3Header(10) + data}), 9, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.SetRawMode(c.answer);
    GuardedReply reply(c.capacity);
    DWORD len = 777;
    EXPECT_EQ(Send(reply.Data(), reply.cap, &len), c.result);
    EXPECT_EQ(len, c.length);
    if (c.length == 10) {
      EXPECT_EQ(reply.Text(10), data);
    } else {
      EXPECT_EQ(reply.bytes[0], 0) << "nothing copied";
    }
    EXPECT_TRUE(reply.GuardIntact());
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
}

TEST_F(Class3Exchange, LargeAnswerWithoutReplyBufferIsReadAndDropped) {
  Answer a;
  a.pieces.push_back({testdev::Class3Header(65535) + std::string(65535, 'd'), 0});
  device.SetRawMode(a);
  DWORD len = 5;
  // Without a buffer the capacity of 0 is no reason to fail: the data is read, the result is 1 and
  // the length reports 0.
  EXPECT_EQ(Send(nullptr, 0, &len), 1);
  EXPECT_EQ(len, 0u);
}

TEST_F(Class3Exchange, SilenceOrCloseGivesMinus24) {
  Answer silence;
  silence.keepOpen = true;
  Answer cut;
  // The header announces ten bytes, but only three follow before the connection closes.
  cut.pieces.push_back({testdev::Class3Header(10) + "abc"});
  // One byte a wait until the 30 waits run out: before, this gave 1.
  Answer trickle;
  trickle.pieces.push_back({testdev::Class3Header(1000)});
  for (int i = 0; i < 29; ++i) trickle.pieces.push_back({"t", 20});
  // Staying open after 29 of 1000 bytes leaves the client to run out of waits, where a close would
  // end the exchange early.
  trickle.keepOpen = true;
  // Shortens each wait from the 2000 ms of the setup, which keeps 30 of them within about 9
  // seconds; TearDown restores the global.
  g_dwClass3AnswerWaitMs = 300;
  for (Answer* a : {&silence, &cut, &trickle}) {
    device.SetRawMode(*a);
    GuardedReply reply(2048);
    DWORD len = 4;
    EXPECT_EQ(Send(reply.Data(), reply.cap, &len), -24);
    EXPECT_EQ(len, 0u) << "a length the caller set is never left to be read";
    EXPECT_EQ(reply.bytes[0], 0);
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
}
