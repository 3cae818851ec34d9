// The CGI login end to end against the scripted test device.
#include "device/login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "device/live_reader.h"
#include "tests/device/http_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using httptest::Session;
using testdev::DefaultDeviceFacts;
using testdev::HttpAnswer;
using testdev::TestDevice;

namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Pw0-login";

// The trace is declared first, so it is constructed before the device and the session and
// destroyed after them. TearDown's search for secrets runs after every test, the failing logins
// included.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    session = std::make_unique<Session>(device.Port());
    session->SetCredentials(kUser, kPassword);
    // Mode 1 is the one that a missing audio source would turn into 0, so finding it unchanged
    // after a login shows that audio was kept.
    Rec()->bStreamMode = 1;
    Rec()->bStreamFormat = 0xFF;
  }
  void TearDown() override {
    // Neither the password, its token nor a login query may reach the trace.
    httptest::ExpectNoSecrets(trace,
                              {kPassword, testdev::Base64(std::string(kUser) + ":" + kPassword),
                               "Password=", "Username="});
  }
  MediaDataRec* Rec() { return session->Rec(); }
  INT DoLogin() { return session->Reader().Login(session->Holder()); }

  TraceCapture trace;
  TestDevice device;
  std::unique_ptr<Session> session;
};

}  // namespace

TEST_F(Login, DefaultDeviceReportsItsFacts) {
  device.UseDefaultDevice();
  device.RequireBasic(kUser, kPassword);
  ASSERT_EQ(DoLogin(), 1);
  MediaDataRec* r = Rec();
  EXPECT_EQ(r->wWebServer, 18);
  // Nothing in this test sets the flag, so the login itself must find out from the device's answer
  // that the reply has the "0", "OK" head.
  EXPECT_EQ(r->bOkReplyDialect, 1);
  EXPECT_STREQ(r->chProductName, DefaultDeviceFacts::kProductName);
  EXPECT_STREQ(r->chProductID, DefaultDeviceFacts::kProductId);
  EXPECT_STREQ(r->chProductIDMinor, DefaultDeviceFacts::kProductIdMinor);
  EXPECT_STREQ(r->chFirmwareVersion, DefaultDeviceFacts::kFirmware);
  EXPECT_STREQ(r->chDeviceTitle, DefaultDeviceFacts::kTitle);
  EXPECT_EQ(std::string(r->chSessionID), device.SessionId());
  EXPECT_EQ(r->nImageSupportCH, 16);
  EXPECT_EQ(r->nAudioSupportCH, 4);
  EXPECT_EQ(r->bStreamFormat, 2);
  EXPECT_EQ(r->bStreamMode, 1);
  // Credentials that were both given stay for later requests.
  EXPECT_STREQ(r->chUsername, kUser);
  EXPECT_STREQ(r->chPassword, kPassword);
  const auto req = device.Requests().at(0);
  EXPECT_EQ(req.requestLine, "POST /Login.cgi?Username=admin&Password=Pw0-login HTTP/1.1");
  // The socket is given up by the time Login returns, and the record no longer names it.
  EXPECT_EQ(Rec()->hRequestSocket, 0u);
}

// Each empty credential drops its own parameter, and one empty credential is enough to clear both
// in the record. Reserved characters are percent-encoded, but a "%20" already in the password goes
// out unchanged, not as "%2520".
TEST_F(Login, ParametersPresentOrAbsent) {
  struct Case {
    const char* user;
    const char* password;
    const char* target;
    bool cleared;
  } cases[] = {
      {"admin", "pw", "/Login.cgi?Username=admin&Password=pw", false},
      {"", "pw", "/Login.cgi?Password=pw", true},
      {"admin", "", "/Login.cgi?Username=admin", true},
      {"", "", "/Login.cgi", true},
      // A blank ended the request line and a '&' began a parameter.
      {"ad min", "p w&x=1", "/Login.cgi?Username=ad%20min&Password=p%20w%26x=1", false},
      {"admin", "p%20w~", "/Login.cgi?Username=admin&Password=p%20w~", false},
  };
  device.UseDefaultDevice();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    session->SetCredentials(c.user, c.password);
    // The flag stays in the record after a login, so it is cleared to let each row start like a
    // first login.
    Rec()->bOkReplyDialect = 0;
    ASSERT_EQ(DoLogin(), 1);
    // The device keeps the requests of all rows, so the wait is for the running total. Only then
    // is back() the request of this row.
    ASSERT_TRUE(device.WaitRequests(++n, 2000));
    EXPECT_EQ(device.Requests().back().target, c.target);
    // Cleared fields are compared over all 32 bytes, since a text comparison would miss remains
    // behind a leading NUL.
    const char zeros[32] = {};
    EXPECT_EQ(
        memcmp(Rec()->chUsername, c.cleared ? zeros : c.user, c.cleared ? 32 : strlen(c.user)), 0);
    EXPECT_EQ(memcmp(Rec()->chPassword, zeros, 32) == 0, c.cleared || c.password[0] == '\0');
  }
}

// A 200 answer gives -27 when its body is no login reply. The parser alone accepts an empty reply
// while the dialect flag is clear, so the login has to refuse an empty body itself.
TEST_F(Login, FailuresAndTheirCodes) {
  struct Case {
    const char* name;
    testdev::Answer answer;
    INT result;
  } cases[] = {
      {"not a login reply", HttpAnswer(200).Banner().Body("0\nERR\nProduct-ID=436\n"), -27},
      {"empty 200 without length", HttpAnswer(200).NoLength(), -27},
      {"empty 200 with length 0", HttpAnswer(200).Body(""), -27},
      {"not found", HttpAnswer(404).Body("no such page"), -11},
      {"server error", HttpAnswer(500), -18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.SetFallback(c.answer);
    Rec()->bOkReplyDialect = 0;
    EXPECT_EQ(DoLogin(), c.result);
  }
}

TEST_F(Login, WrongCredentialsGiveMinus8) {
  device.UseDefaultDevice();
  device.RequireBasic(kUser, "another");
  EXPECT_EQ(DoLogin(), -8);
}

TEST_F(Login, GzipReplyLogsIn) {
  device.On("/Login.cgi",
            HttpAnswer(200).Banner().Body(TestDevice::DefaultLoginReply("GZ1")).Gzip());
  // The body has to be unpacked before it is parsed; a session ID of GZ1 can only come from the
  // unpacked text.
  ASSERT_EQ(DoLogin(), 1);
  EXPECT_EQ(Rec()->wWebServer, 18);
  EXPECT_STREQ(Rec()->chSessionID, "GZ1");
}

// A reply without a head is accepted from a device that sends no banner, even if it holds no known
// key. The type is then 0xFFFE and the counts come from its defaults, 16 video and 4 audio.
TEST_F(Login, OlderDeviceWithoutBannerAndUnknownModel) {
  struct Case {
    std::string reply;
    bool banner;
    WORD type;
    INT video;
    INT audio;
  } cases[] = {
      {"Product-ID=413;Product-Name=Old DVR;", false, 1, 1, 1},
      {"0\nOK\nProduct-ID=436\nProduct-ID-Minor=XYZ\n", true, 0xFFFE, 16, 4},
      {"Some=thing\n", false, 0xFFFE, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    HttpAnswer a(200);
    a.Body(c.reply);
    if (c.banner) a.Banner();
    device.SetFallback(a);
    Rec()->bOkReplyDialect = 0;
    ASSERT_EQ(DoLogin(), 1);
    EXPECT_EQ(Rec()->wWebServer, c.type);
    EXPECT_EQ(Rec()->nImageSupportCH, c.video);
    EXPECT_EQ(Rec()->nAudioSupportCH, c.audio);
  }
}

TEST_F(Login, NatSessionLogsInOnLoopback) {
  device.UseDefaultDevice();
  Rec()->nIsNATConn = 1;
  EXPECT_EQ(DoLogin(), 1);
  EXPECT_EQ(Rec()->wWebServer, 18);
}

TEST_F(Login, OverIpv6Loopback) {
  // A machine without IPv6 loopback fails the test instead of skipping it.
  if (device.Port6() == 0) GTEST_FAIL() << "no ::1 on this machine";
  device.UseDefaultDevice();
  Session v6(device.Port6(), "::1");
  v6.SetCredentials(kUser, kPassword);
  ASSERT_EQ(v6.Reader().Login(v6.Holder()), 1);
  EXPECT_EQ(v6.Rec()->wWebServer, 18);
  EXPECT_TRUE(device.Requests().at(0).v6);
}

// Login returns 0 before it connects. A line end could otherwise start a new header line in the
// request.
TEST_F(Login, UnusableCredentialsReachNoDevice) {
  device.UseDefaultDevice();
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {
      {"ad\r\nmin", "pw"},
      {"admin", "pw\nX-Evil: 1"},
      {"admin", "p\xe4ss"},  // no Base64 text for a byte above 127
  };
  for (const Case& c : cases) {
    session->SetCredentials(c.user, c.password);
    EXPECT_EQ(DoLogin(), 0);
  }
  // A connection opened by mistake may be counted late by the device, so the check for none waits
  // a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.Connections(), 0);
  // TearDown searches only for the fixture's own password, so the ones used here are checked
  // separately.
  httptest::ExpectNoSecrets(trace, {"pw\nX-Evil", "p\xe4ss"});
}

TEST_F(Login, UnreachableDeviceGivesMinus24) {
  // Nothing listens on this port, so connecting fails although the test device is running on its
  // own.
  Rec()->dwWebPort = testdev::FreeLoopbackPort();
  EXPECT_EQ(DoLogin(), -24);
}
