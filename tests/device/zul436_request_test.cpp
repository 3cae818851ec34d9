// The streaming family's request path against the scripted test device on
// loopback: request forms, answers and replies, bounds, downloads and quit.
#include "device/zul436_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/device/http_session.h"
#include "tests/device/zul436_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using httptest::GuardedReply;
using testdev::Answer;
using testdev::HttpAnswer;
using testdev::Piece;
using testdev::TempDir;
using testdev::TestDevice;
using zul436test::StreamSession;

namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Str3am!pw";

// A missing file reads as an empty string, so a download that wrote nothing shows up as a content
// mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A body whose every position is recognisable.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The sequence starts A, H, O, V, C and would repeat after 26 bytes; i / 251 shifts it by one
  // letter every 251 bytes, so a piece that is lost or written twice moves the rest out of step.
  // Only capital letters come out, so the pattern adds no line end to a reply.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

// Members are destroyed in reverse order: the session goes before the device it talks to, and the
// trace goes last. Each test gets a fresh fixture, so record fields changed in one test do not
// reach the next.
class StreamRequest : public ::testing::Test {
 protected:
  // The port exists only after Start, so the session is made second.
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    session = std::make_unique<StreamSession>(device.Port());
    session->SetCredentials(kUser, kPassword);
  }
  void TearDown() override {
    httptest::ExpectNoSecrets(trace,
                              {kPassword, testdev::Base64(std::string(kUser) + ":" + kPassword)});
  }
  MediaDataRec* Rec() { return session->Rec(); }
  std::string Token() const { return testdev::Base64(std::string(kUser) + ":" + kPassword); }
  // The wait allows for a device that notes the request slightly after the client has its answer.
  // EXPECT is used because ASSERT cannot leave a function that returns a value; if no request
  // came, the empty one returned here fails the caller's comparisons.
  testdev::Request LastRequest() {
    EXPECT_TRUE(device.WaitRequests(1, 2000));
    const auto all = device.Requests();
    return all.empty() ? testdev::Request{} : all.back();
  }

  TraceCapture trace;
  TestDevice device;
  std::unique_ptr<StreamSession> session;
  TempDir dir;
};

// ---- Request forms --------------------------------------------------------------

TEST_F(StreamRequest, QueryGoesAsFormBodyOfAPost) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  GuardedReply reply(64);
  DWORD len = 0;
  ASSERT_EQ(session->Send("/cgi-bin/supervisor/Preset.cgi?action=goto&id=2", reply.Data(),
                          reply.cap, &len),
            1);
  const auto req = LastRequest();
  const std::string port = std::to_string(device.Port());
  // The raw text is compared whole, so the order of the headers is fixed as well. The question
  // mark appears in neither part: the path ends before it and the body "action=goto&id=2" starts
  // after it, 11 + 1 + 4 = 16 bytes.
  EXPECT_EQ(req.raw,
            "POST /cgi-bin/supervisor/Preset.cgi HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Accept-Language: en-us\r\n"
            "User-Agent: BOKRIL/1.0\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "Content-Length: 16\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Connection: Keep-Alive\r\n"
                "Authorization: Basic " +
                Token() + "\r\n\r\naction=goto&id=2");
  EXPECT_EQ(req.body, "action=goto&id=2");
  EXPECT_EQ(reply.Text(len), "0\nOK\n");
}

// These two kinds go out as GET and keep the query in the request line. Their Host line has no
// port, unlike that of the POST form, and the maps request carries no Authorization line while the
// audio request does.
TEST_F(StreamRequest, GetFormsByKind) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  const std::string auth = "Authorization: Basic " + Token() + "\r\n";
  struct Case {
    const char* url;
    std::string raw;
  } cases[] = {
      {"/maps?x=1", "GET /maps?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n"},
      {"/maps", "GET /maps HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n"},
      {"/cgi-bin/supervisor/Audio.cgi?type=u-law",
       "GET /cgi-bin/supervisor/Audio.cgi?type=u-law HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Connection: Keep-Alive\r\n" +
           auth + "\r\n"},
      {"/cgi-bin/supervisor/Audio.cgi",
       "GET /cgi-bin/supervisor/Audio.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Connection: Keep-Alive\r\n" +
           auth + "\r\n"},
  };
  // The device keeps the requests of earlier rows, so the wait has to ask for one more each time;
  // a fixed 1 would be met by the first row's request.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DWORD len = 0;
    BYTE reply[64];
    EXPECT_EQ(session->Send(c.url, reply, sizeof reply, &len), 1);
    ASSERT_TRUE(device.WaitRequests(++n, 2000));
    EXPECT_EQ(device.Requests().back().raw, c.raw);
    // Two-way audio keeps its connection; the next request opens its own.
    if (Rec()->hRequestSocket != 0) closesocket(Rec()->hRequestSocket);
    // Zero stands for no connection. A number left here would be closed again by the next request,
    // perhaps after the system had given it to another socket.
    Rec()->hRequestSocket = 0;
  }
}

// The request stays a POST with an explicit length of 0, so a server knows that no body follows.
TEST_F(StreamRequest, PostWithoutQueryAnnouncesNoBody) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  BYTE reply[64];
  DWORD len = 0;
  ASSERT_EQ(session->Send("/cgi-bin/user/Serial.cgi", reply, sizeof reply, &len), 1);
  const auto req = LastRequest();
  EXPECT_EQ(req.requestLine, "POST /cgi-bin/user/Serial.cgi HTTP/1.1");
  EXPECT_EQ(req.Header("Content-Length"), "0");
  EXPECT_EQ(req.headers.back(), "Authorization: Basic " + Token());
  EXPECT_TRUE(req.body.empty());
}

// With an empty password the name is dropped as well: "Og==" is the Base64 form of a lone colon,
// not of "admin:".
TEST_F(StreamRequest, EmptyCredentialSendsTheColonToken) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  session->SetCredentials("admin", "");
  BYTE reply[64];
  DWORD len = 0;
  ASSERT_EQ(session->Send("/cgi-bin/user/Serial.cgi", reply, sizeof reply, &len), 1);
  EXPECT_EQ(LastRequest().Header("Authorization"), "Basic Og==");
}

// The connection goes to the proxy's port, here the test device, while the request line and the
// Host header name port 8081. The query still moves into the body, just as without a proxy.
TEST_F(StreamRequest, ProxyFormCarriesTheAbsoluteUrl) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  Rec()->dwWebPort = 8081;  // the device behind the proxy; never contacted
  Rec()->proxy.bEnable = 1;
  Rec()->proxy.wPort = device.Port();
  snprintf(Rec()->proxy.chHost, sizeof Rec()->proxy.chHost, "%s", "127.0.0.1");
  BYTE reply[64];
  DWORD len = 0;
  ASSERT_EQ(session->Send("/cgi-bin/supervisor/Preset.cgi?a=1", reply, sizeof reply, &len), 1);
  const auto req = LastRequest();
  EXPECT_EQ(req.requestLine, "POST http://127.0.0.1:8081/cgi-bin/supervisor/Preset.cgi HTTP/1.1");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:8081");
  EXPECT_EQ(req.body, "a=1");
}

// Each refusal has to come before a socket is opened, which the connection count at the end
// confirms. A line end in the url could start a header line of its own, and kRequestTextSize
// letters plus the path cannot fit the request buffer.
TEST_F(StreamRequest, RefusedBeforeConnecting) {
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"line end in the url", "/cgi-bin/x.cgi?a=1\r\nX-Evil: 1"},
      {"delete character", "/cgi-bin/x.cgi?a=\x7f"},
      {"request above its buffer", "/cgi-bin/x.cgi?a=" + std::string(kRequestTextSize, 'q')},
      {"download without a target", "/osg/a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedReply reply(64);
    // The value 55 shows that the length is reset on a refusal too, and not merely left at zero.
    DWORD len = 55;
    EXPECT_EQ(session->Send(c.url.c_str(), reply.Data(), reply.cap, &len), 0);
    EXPECT_EQ(len, 0u);
  }
  // A body is never part of this family's requests.
  const BYTE body[] = "x=1";
  DWORD len = 0;
  // 14 is the length of the url text and the 3 behind the body is the length of "x=1"; the last
  // three numbers are the time-outs.
  EXPECT_EQ(session->Reader().RequestAndRespondCmd(session->Holder(), "/cgi-bin/x.cgi", 14, body, 3,
                                                   nullptr, 0, &len, 3, 3, 3),
            0);
  // A target file only goes with a download.
  EXPECT_EQ(session->Download("/cgi-bin/x.cgi", dir.Path() + "/f", &len), 0);
  // A connection that was started by mistake gets time to reach the device before it is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.Connections(), 0);
}

// No answer is scripted here: the call returns 1 once the request is sent, reports no reply bytes
// and leaves the socket in the record.
TEST_F(StreamRequest, NetTestEndsAfterSendingWithTheConnectionOpen) {
  BYTE reply[64];
  DWORD len = 0;
  ASSERT_EQ(session->Send("/cgi-bin/supervisor/Factory.cgi?action=net_test&size=10", reply,
                          sizeof reply, &len),
            1);
  EXPECT_EQ(len, 0u);
  EXPECT_NE(Rec()->hRequestSocket, 0);
  ASSERT_TRUE(device.WaitRequests(1, 2000));
  EXPECT_EQ(device.ClosedConnections(), 0);
}

// ---- Results and replies --------------------------------------------------------------

TEST_F(StreamRequest, ResultsAndComposedReplies) {
  // A body that arrived whole is handed back as it is, even when its result is 0, as with
  // "0\nERR". Without a usable answer the reply is composed instead. A complete 401 gives the
  // general -3; -8 and -10 appear when the connection closes after the status line or a few
  // headers, before the blank line. A 200 without Content-Length gives 0 and no text.
  struct Case {
    const char* name;
    Answer answer;
    INT result;
    const char* reply;  // null: not looked at
  } cases[] = {
      {"ok lines", HttpAnswer(200).Body("0\nOK\nx=1"), 1, "0\nOK\nx=1"},
      {"device code", HttpAnswer(200).Body("-4"), -4, "-4"},
      {"error line", HttpAnswer(200).Body("0\nERR"), 0, "0\nERR"},
      {"lone zero", HttpAnswer(200).Body("0"), 0, "0"},
      {"empty body", HttpAnswer(200).Body(""), 0, ""},
      {"no number", HttpAnswer(200).Body("<html>"), 0, "<html>"},
      {"positive code", HttpAnswer(200).Body("3\nqueued\n"), 3, "3\nqueued\n"},
      {"no Content-Length", HttpAnswer(200).NoLength().Body("0\nOK\n"), 0, ""},
      {"body longer than announced",
       HttpAnswer(200).LengthLine("Content-Length: 3").Body("0\nOK\n"), 0, nullptr},
      {"complete 401", HttpAnswer(401), -3, "-3\nERROR: Unknown action.\n"},
      {"404", HttpAnswer(404), -3, "-3\nERROR: Unknown action.\n"},
      {"401 then close", Answer{{Piece{"HTTP/1.1 401 Unauthorized\r\n"}}, false}, -8,
       "-8\nERROR: 401 Unauthorized.\n"},
      {"403 then close", Answer{{Piece{"HTTP/1.1 403 Forbidden\r\nServer: x\r\n"}}, false}, -10,
       "-10\nERROR: 403 Forbidden.\n"},
      {"nothing", Answer{}, -3, "-3\nERROR: Unknown action.\n"},
      {"gzip", HttpAnswer(200).Gzip().Body("0\nOK\nz=9\n"), 1, "0\nOK\nz=9\n"},
      {"body in pieces", HttpAnswer(200).Body("0\nOK\na=1\nb=2\n").Pieces(3, 20), 1,
       "0\nOK\na=1\nb=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.On("/cgi-bin/supervisor/Cruise.cgi", c.answer);
    GuardedReply reply(256);
    // The value 77 makes a length that was not written visible in the rows that expect an empty
    // reply.
    DWORD len = 77;
    EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi?a=1", reply.Data(), reply.cap, &len),
              c.result);
    if (c.reply != nullptr) {
      EXPECT_EQ(reply.Text(len), c.reply);
    }
    EXPECT_TRUE(reply.GuardIntact());
    // Whatever the result, this kind of request ends with its connection closed and the record's
    // socket back at 0.
    EXPECT_EQ(Rec()->hRequestSocket, 0);
  }
}

// The composed text is 26 bytes and the buffer holds 8. It is dropped whole instead of being cut,
// and the result code still tells the caller what happened.
TEST_F(StreamRequest, ComposedErrorThatDoesNotFitIsLeftOut) {
  device.On("/cgi-bin/supervisor/Cruise.cgi", HttpAnswer(404));
  GuardedReply reply(8);
  DWORD len = 0;
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", reply.Data(), reply.cap, &len), -3);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(reply.GuardIntact());
}

// The result is taken from the body even if the caller wants no copy of it. The second call passes
// no length pointer either, so both outputs are optional.
TEST_F(StreamRequest, WithoutReplyBufferTheBodyIsReadAndJudged) {
  device.On("/cgi-bin/supervisor/Cruise.cgi", HttpAnswer(200).Body("0\nOK\n").Pieces(2, 30));
  DWORD len = 0;
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", nullptr, 0, &len), 1);
  EXPECT_EQ(len, 0u);
  device.On("/cgi-bin/supervisor/Cruise.cgi", HttpAnswer(200).Body("-2\n"));
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", nullptr, 0, nullptr), -2);
}

// For these two kinds the reply holds raw bytes: the whole head and whatever part of the stream
// came with it. The caller needs those first bytes, because they have already left the socket and
// cannot be read from it again.
TEST_F(StreamRequest, StreamOpeningHandsBackTheHeadAndKeepsTheConnection) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";
  const std::string first = "--b\r\nContent-Length: 4\r\n\r\nJPEG";
  // Counts closed connections over both rows, since the device's own count is not reset between
  // them.
  int closed = 0;
  for (const char* url :
       {"/cgi-bin/guest/Video.cgi?media=MJPEG", "/cgi-bin/guest/SmartMonitor.cgi"}) {
    SCOPED_TRACE(url);
    device.SetFallback(Answer{{Piece{head + first}}, true});
    GuardedReply reply(4096);
    DWORD len = 0;
    ASSERT_EQ(session->Send(url, reply.Data(), reply.cap, &len), 1);
    EXPECT_EQ(reply.Text(len), head + first);
    ASSERT_NE(Rec()->hRequestSocket, 0);
    // A close made by the request would need a moment to reach the device; checking at once could
    // miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(device.ClosedConnections(), closed);
    // The stream path would take the connection over; here it just ends.
    closesocket(Rec()->hRequestSocket);
    Rec()->hRequestSocket = 0;
    EXPECT_TRUE(device.WaitClosed(++closed, 2000));
  }
  // Answers without Content-Length are the rule for streams.
  device.SetFallback(Answer{{Piece{"HTTP/1.1 200 OK\r\n\r\n"}}, true});
  BYTE small[64];
  DWORD len = 0;
  EXPECT_EQ(session->Send("/cgi-bin/guest/Video.cgi", small, sizeof small, &len), 1);
  // The head alone: 15 characters of status line and two line ends of 2 bytes each make 19.
  EXPECT_EQ(len, 19u);
}

// The result decides, not the device: both answers leave the connection open on the far side, yet
// after -5 the session closes its end and the record goes back to 0.
TEST_F(StreamRequest, TwoWayAudioKeepsItsConnectionOnlyOnSuccess) {
  device.On("/cgi-bin/supervisor/Audio.cgi", HttpAnswer(200).Body("0\nOK\n").KeepOpen());
  BYTE reply[64];
  DWORD len = 0;
  ASSERT_EQ(session->Send("/cgi-bin/supervisor/Audio.cgi?type=u-law", reply, sizeof reply, &len),
            1);
  EXPECT_NE(Rec()->hRequestSocket, 0);
  closesocket(Rec()->hRequestSocket);
  Rec()->hRequestSocket = 0;
  device.On("/cgi-bin/supervisor/Audio.cgi", HttpAnswer(200).Body("-5\n").KeepOpen());
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Audio.cgi", reply, sizeof reply, &len), -5);
  EXPECT_EQ(Rec()->hRequestSocket, 0);
}

TEST_F(StreamRequest, ImageAnswerBecomesACookieReply) {
  // The explicit count of 6 keeps the NUL inside the image; without it the string would end after
  // "PNG". It also checks that the image is copied by length and not as text.
  const std::string image = std::string("\x89PNG\0\x01", 6);
  struct Case {
    const char* name;
    Answer answer;
    INT result;
    std::string reply;
  } cases[] = {
      {"cookie with attributes",
       HttpAnswer(200).Header("Set-Cookie: AuthenticateCookie=AbC123; path=/").Body(image), 1,
       "0\nOK\nCookie=AbC123\nImage.Length=6\nImage.Buffer=" + image},
      {"cookie without ';'",
       HttpAnswer(200).Header("set-cookie: authenticatecookie=Zz9").Body(image), 1,
       "0\nOK\nCookie=Zz9\nImage.Length=6\nImage.Buffer=" + image},
      {"no cookie", HttpAnswer(200).Header("Set-Cookie: other=1").Body(image), 0, ""},
      {"cookie too long",
       HttpAnswer(200)
           .Header("Set-Cookie: AuthenticateCookie=" + std::string(200, 'c'))
           .Body(image),
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.On("/ddns_authenticate_img_final.php", c.answer);
    GuardedReply reply(128);
    DWORD len = 0;
    EXPECT_EQ(session->Send("/ddns_authenticate_img_final.php?id=7", reply.Data(), reply.cap, &len),
              c.result);
    EXPECT_EQ(reply.Text(len), c.reply);
    EXPECT_TRUE(reply.GuardIntact());
  }
  // The composed reply has to fit whole.
  device.On("/ddns_authenticate_img_final.php",
            HttpAnswer(200).Header("Set-Cookie: AuthenticateCookie=AbC123;").Body(image));
  // The composed reply needs 5 + 14 + 15 + 13 + 6 = 53 bytes: the OK lines, the cookie line, the
  // length line, the buffer key and the image. With 50 it is refused as a whole, so no truncated
  // image is handed out.
  GuardedReply tight(50);
  DWORD len = 0;
  EXPECT_EQ(session->Send("/ddns_authenticate_img_final.php", tight.Data(), tight.cap, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(tight.GuardIntact());
}

// The body is searched for "success" in lower case, at any position. The device's own words are
// not passed on: the caller gets the usual reply form, composed from whether the word was found.
TEST_F(StreamRequest, DdnsCheckLooksForSuccess) {
  struct Case {
    const char* body;
    INT result;
    const char* reply;
  } cases[] = {
      {"<p>update success</p>", 1, "0\nOK\n"},
      {"failed", -3, "-3\nERROR: Unknown action.\n"},
      {"SUCCESS", -3, "-3\nERROR: Unknown action.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    device.On("/cgi-bin/ddns_bokril_final.cgi", HttpAnswer(200).Body(c.body));
    GuardedReply reply(64);
    DWORD len = 0;
    EXPECT_EQ(session->Send("/cgi-bin/ddns_bokril_final.cgi?host=a", reply.Data(), reply.cap, &len),
              c.result);
    EXPECT_EQ(reply.Text(len), c.reply);
  }
}

TEST_F(StreamRequest, SearchListIsReadToTheClose) {
  const std::string list = "0\nOK\n" + Pattern(5000) + "\n";
  // The announced length is not what the device sends.
  device.On("/cgi-bin/supervisor/Playback.cgi",
            HttpAnswer(200).LengthLine("Content-Length: 10").Body(list).Pieces(4, 30));
  // Both queries make the reader ignore the announced 10 bytes and read on until the device
  // closes, which yields 5 + 5000 + 1 = 5006 bytes. Without that exception the answer would be
  // refused as longer than announced. The list comes in four pieces, so one read is not enough.
  for (const char* url : {"/cgi-bin/supervisor/Playback.cgi?action=query&type=search_list",
                          "/cgi-bin/supervisor/Playback.cgi?action=query&type=event_log"}) {
    SCOPED_TRACE(url);
    GuardedReply reply(8192);
    DWORD len = 0;
    EXPECT_EQ(session->Send(url, reply.Data(), reply.cap, &len), 1);
    EXPECT_EQ(reply.Text(len), list);
  }
}

// These two requests return with the body bytes that came first and do not wait for the announced
// length. The open socket stays in the record, where the rest can still be read.
TEST_F(StreamRequest, EarlyEndsLeaveTheConnectionOpen) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"/cgi-bin/supervisor/NetworkBk.cgi?action=download&file=a",
       "/cgi-bin/supervisor/NetworkBk.cgi"},
      {"/cgi-bin/supervisor/Firmware.cgi?action=get&information=version&operate=redirect",
       "/cgi-bin/supervisor/Firmware.cgi"},
  };
  int closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // 100000 bytes announced, 7 sent, then the device waits.
    device.On(c.path,
              Answer{{Piece{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nBACKUP1"}}, true});
    GuardedReply reply(64);
    DWORD len = 0;
    ASSERT_EQ(session->Send(c.url, reply.Data(), reply.cap, &len), 1);
    EXPECT_EQ(reply.Text(len), "BACKUP1");
    EXPECT_NE(Rec()->hRequestSocket, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(device.ClosedConnections(), closed);
    // The next request closes the connection left open and makes its own.
    device.On("/cgi-bin/supervisor/Cruise.cgi", HttpAnswer(200).Body("0\nOK\n"));
    BYTE small[16];
    EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", small, sizeof small, &len), 1);
    // Each row ends two connections, the one left open and the one the Cruise request made, so the
    // count goes from 0 to 2 to 4.
    closed += 2;
    EXPECT_TRUE(device.WaitClosed(closed, 2000));
  }
  EXPECT_EQ(device.Connections(), 4);
}

// The three transfer urls are turned away before connecting. The decision needs kind and action
// together, as System.cgi with action=reboot passes and is sent as an ordinary form.
TEST_F(StreamRequest, JobKindsAnswerZeroWithoutTheirTransfer) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  for (const char* url : {"/cgi-bin/supervisor/Firmware.cgi?action=upgrade",
                          "/cgi-bin/supervisor/Firmware.cgi?action=upgrade_camera",
                          "/cgi-bin/supervisor/System.cgi?action=download"}) {
    SCOPED_TRACE(url);
    BYTE reply[16];
    DWORD len = 0;
    EXPECT_EQ(session->Send(url, reply, sizeof reply, &len), 0);
  }
  EXPECT_EQ(device.Connections(), 0);
  // Other actions of the same kinds go as forms.
  BYTE reply[16];
  DWORD len = 0;
  EXPECT_EQ(
      session->Send("/cgi-bin/supervisor/System.cgi?action=reboot", reply, sizeof reply, &len), 1);
  EXPECT_EQ(LastRequest().body, "action=reboot");
}

TEST_F(StreamRequest, SilenceEndsWithinTheReceiveTimeoutOverride) {
  device.SetFallback(Answer{{}, true});
  // The record's value takes the place of the 30 passed to Send below. A device that accepts the
  // request and stays silent gives the composed -3 reply, the same as one that closes without an
  // answer.
  Rec()->bRecvTimeout = 1;
  GuardedReply reply(64);
  DWORD len = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", reply.Data(), reply.cap, &len, 30), -3);
  EXPECT_EQ(reply.Text(len), "-3\nERROR: Unknown action.\n");
  // Failure guard only: the 30 s given by the caller were not used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A device that sends one byte a piece, each well within the receive
// time-out. Before, the head alone could take 500 reads and a body as many
// reads as it had bytes; now the exchange ends once its send and receive
// time-outs together (1 s + 1 s here) have passed.
TEST_F(StreamRequest, TricklingDeviceEndsAtTheWholeDeadline) {
  // Sends the first piece at once and then one byte every 50 ms, so 2000 bytes take 100 s. The
  // connection is kept open, so the device does not end the exchange by closing.
  auto trickle = [](const std::string& first, const std::string& bytes) {
    Answer a;
    a.pieces.push_back({first});
    for (char c : bytes) a.pieces.push_back({std::string(1, c), 50});
    a.keepOpen = true;
    return a;
  };
  struct Case {
    const char* name;
    Answer answer;
    bool download;
    INT result;
    std::string reply;
  } cases[] = {
      {"head", trickle("HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(2000, 'f')), false, -3,
       "-3\nERROR: Unknown action.\n"},
      {"body", trickle("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", Pattern(2000)), false, 0,
       ""},
      {"download", trickle("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", Pattern(2000)), true,
       0, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's lines, so that the deadline message found below belongs to this
    // row.
    trace.Clear();
    device.SetFallback(c.answer);
    GuardedReply reply(4096);
    DWORD len = 0;
    const auto start = std::chrono::steady_clock::now();
    // A time-out of 1 for sending and for receiving adds up to the 2 s named in the trace message.
    const INT r = c.download ? session->Download("/osg/t.bin", dir.Path() + "/t.bin", &len, 1)
                             : session->Send("/cgi-bin/supervisor/Cruise.cgi", reply.Data(),
                                             reply.cap, &len, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // What had arrived at the deadline decides the result: an unfinished head counts as no answer
    // and gives -3 with its text, while an unfinished body gives 0 and no bytes.
    EXPECT_EQ(r, c.result);
    if (!c.download) {
      EXPECT_EQ(reply.Text(len), c.reply);
    }
    // The deadline is the whole exchange's: not shorter, and not the
    // trickle's 100 s.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_NE(trace.Text().find("RequestAndRespondCmd, deadline of 2 s passed."),
              std::string::npos);
    EXPECT_EQ(Rec()->hRequestSocket, 0);
  }
}

// A failed connection gives a plain 0 with no text, unlike a device that accepts and says nothing,
// which gives -3. The cause goes to the trace.
TEST_F(StreamRequest, ClosedPortGivesZero) {
  session->Rec()->dwWebPort = testdev::FreeLoopbackPort();
  GuardedReply reply(64);
  DWORD len = 9;
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", reply.Data(), reply.cap, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_NE(trace.Text().find("RequestAndRespondCmd, error="), std::string::npos);
}

// ---- Bounds ---------------------------------------------------------------------------------

TEST_F(StreamRequest, RepliesAboveTheCapacityGiveZero) {
  const std::string big = "0\nOK\n" + Pattern(2000);
  // Four ways for bytes to reach the caller's buffer: a plain body, an unpacked one, a raw stream
  // opening and an early end. The gzip row is small on the wire and grows to 200000 bytes, so the
  // capacity has to be checked against the unpacked size.
  struct Case {
    const char* name;
    const char* url;
    Answer answer;
  } cases[] = {
      {"body", "/cgi-bin/supervisor/Cruise.cgi", HttpAnswer(200).Body(big)},
      {"gzip bomb", "/cgi-bin/supervisor/Cruise.cgi",
       HttpAnswer(200).Gzip().Body(std::string(200000, 'z'))},
      {"stream head", "/cgi-bin/guest/Video.cgi",
       Answer{{Piece{"HTTP/1.1 200 OK\r\n\r\n" + big}}, true}},
      {"early end", "/cgi-bin/supervisor/NetworkBk.cgi?action=download",
       Answer{{Piece{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big}}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.SetFallback(c.answer);
    // Less than the shortest head, so no split of the answer can make it fit.
    GuardedReply reply(16);
    DWORD len = 0;
    EXPECT_EQ(session->Send(c.url, reply.Data(), reply.cap, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(reply.GuardIntact());
    // The stream and early-end kinds keep their socket on success; a reply that does not fit
    // closes it for them too.
    EXPECT_EQ(Rec()->hRequestSocket, 0);
  }
}

TEST_F(StreamRequest, BodyAboveTheWorkingBufferGivesZero) {
  // Before, the body was appended past the 1 MiB buffer.
  device.On("/cgi-bin/supervisor/Cruise.cgi", HttpAnswer(200).Body("0\nOK\n" + Pattern(1100000)));
  // The caller's 2 MiB are larger than both bodies, so the limit met here is that of the working
  // buffer, 1048576 bytes.
  GuardedReply reply(2 << 20);
  DWORD len = 0;
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", reply.Data(), reply.cap, &len), 0);
  EXPECT_EQ(len, 0u);
  // A body that fills the buffer exactly is taken.
  const std::string exact = "0\nOK\n" + Pattern((1 << 20) - 5);
  device.On("/cgi-bin/supervisor/Cruise.cgi", HttpAnswer(200).Body(exact));
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", reply.Data(), reply.cap, &len), 1);
  EXPECT_EQ(len, exact.size());
  EXPECT_TRUE(reply.Text(len) == exact);
}

// ---- Downloads -----------------------------------------------------------------------------

TEST_F(StreamRequest, DownloadAsksForThePathAlone) {
  // The "?x=1" is cut from the request line and is not sent as a body either, so the device is
  // asked for the bare path.
  device.On("/osg/a.jpg", HttpAnswer(200).Body("JPEGDATA"));
  const std::string file = dir.Path() + "/a.jpg";
  DWORD len = 0;
  ASSERT_EQ(session->Download("/osg/a.jpg?x=1", file, &len), 1);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(ReadFile(file), "JPEGDATA");
  EXPECT_EQ(LastRequest().raw,
            "GET /osg/a.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Connection: Keep-Alive\r\nAuthorization: Basic " +
                Token() + "\r\n\r\n");
}

TEST_F(StreamRequest, LargeDownloadStreamsIntoItsFile) {
  // 3 MiB is three times what the reply path can hold, so the body has to go to the file in parts
  // while it is being received.
  const std::string body = Pattern(3 << 20);
  device.On("/osg/big.bin", HttpAnswer(200).Body(body).Pieces(7, 0));
  device.On("/logs/backup_log.dat", HttpAnswer(200).Body("log"));
  const std::string file = dir.Path() + "/big.bin";
  // A longer file there before is cut to the new body.
  ASSERT_TRUE(dir.WriteFile("big.bin", Pattern(4 << 20)));
  DWORD len = 0;
  ASSERT_EQ(session->Download("/osg/big.bin", file, &len, 10), 1);
  EXPECT_EQ(len, body.size());
  EXPECT_TRUE(ReadFile(file) == body);
  // The same target goes from 3 MiB to 3 bytes, a second check that old content is cut off.
  ASSERT_EQ(session->Download("/logs/backup_log.dat", file, &len), 1);
  EXPECT_EQ(ReadFile(file), "log");
  // The "/osg/" form flag makes any url a download.
  Rec()->bOsgRequest = 1;
  device.On("/cgi-bin/x.cgi", HttpAnswer(200).Body("flagged"));
  ASSERT_EQ(session->Download("/cgi-bin/x.cgi?name=y", file, &len), 1);
  EXPECT_EQ(ReadFile(file), "flagged");
  EXPECT_EQ(LastRequest().requestLine, "GET /cgi-bin/x.cgi HTTP/1.1");
}

// A download has no reply buffer, so the result code is what remains of the composed errors. The
// file is complete only if the announced length arrived: 1000 of 5000 bytes give 0, and so does an
// answer that announces no length.
TEST_F(StreamRequest, FailedDownloads) {
  struct Case {
    const char* name;
    Answer answer;
    INT result;
  } cases[] = {
      {"401", HttpAnswer(401), -3},
      {"cut short", HttpAnswer(200).Body(Pattern(5000)).CutBodyAt(1000), 0},
      {"no length", HttpAnswer(200).NoLength().Body("x"), 0},
      {"partial header then close", Answer{{Piece{"HTTP/1.1 401 Unauthorized\r\n"}}, false}, -8},
  };
  const std::string file = dir.Path() + "/f.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.On("/osg/f.bin", c.answer);
    // The length starts at 5 to show that a failure resets it.
    DWORD len = 5;
    EXPECT_EQ(session->Download("/osg/f.bin", file, &len), c.result);
    EXPECT_EQ(len, 0u);
  }
  // A target that cannot be opened.
  device.On("/osg/f.bin", HttpAnswer(200).Body("abc"));
  DWORD len = 0;
  EXPECT_EQ(session->Download("/osg/f.bin", dir.Path() + "/no/such/dir/f", &len), 0);
}

// ---- Quit --------------------------------------------------------------------------------

TEST_F(StreamRequest, QuitEndsALongTransferAfterTheCurrentPiece) {
  // Twenty pieces 100 ms apart take about 2 s. The quit comes some 250 ms after the request, when
  // a few of them are through and the greater part is still to come, and well before the 10 s
  // time-outs could end the transfer.
  const std::string body = Pattern(200000);
  device.On("/osg/slow.bin", HttpAnswer(200).Body(body).Pieces(20, 100));
  device.On("/cgi-bin/supervisor/Cruise.cgi",
            HttpAnswer(200).Body("0\nOK\n" + body).Pieces(20, 100));
  struct Case {
    const char* url;
    bool download;
  } cases[] = {{"/osg/slow.bin", true}, {"/cgi-bin/supervisor/Cruise.cgi", false}};
  // Counts the finished rows, which equals the connections the device has seen. The stopper thread
  // reads it by reference, so it must not be raised before the join.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The quit stays seen for the session's life: one session per case.
    StreamSession s(device.Port());
    const std::string file = dir.Path() + "/slow" + std::to_string(n);
    std::vector<BYTE> reply(300000);
    std::thread stopper([&] {
      device.WaitRequests(static_cast<size_t>(n + 1), 5000);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      s.Reader().PostMessage(kMsgQuit, 0, 0);
    });
    DWORD len = 0;
    const INT r = c.download
                      ? s.Download(c.url, file, &len, 10)
                      : s.Send(c.url, reply.data(), static_cast<DWORD>(reply.size()), &len, 10);
    // The thread uses s, n and the device through references, so it has to end before the row goes
    // on and the session is destroyed.
    stopper.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(s.Rec()->hRequestSocket, 0);
    EXPECT_TRUE(device.WaitClosed(++n, 5000));
    // The target file stays behind with what had been written; the zero length, not a missing
    // file, tells the caller that it is incomplete.
    if (c.download) {
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_LT(static_cast<size_t>(st.st_size), body.size());
    }
  }
}

TEST_F(StreamRequest, QuitBeforeSendingStopsAfterTheFirstPiece) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  // The message is posted before there is a request to stop. It is kept until the next one looks
  // for it, which then gives 0 and closes its socket although the device has a good answer ready.
  session->Reader().PostMessage(kMsgQuit, 0, 0);
  BYTE reply[16];
  DWORD len = 0;
  EXPECT_EQ(session->Send("/cgi-bin/supervisor/Cruise.cgi", reply, sizeof reply, &len), 0);
  EXPECT_EQ(Rec()->hRequestSocket, 0);
}

}  // namespace
