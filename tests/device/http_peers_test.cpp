// The login against real HTTP peers: busybox httpd with Basic authorisation
// on every path and a shell CGI, directly and through tinyproxy.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "device/live_reader.h"
#include "tests/device/http_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using httptest::Session;
using testdev::ChildProcess;
using testdev::TempDir;

namespace {

// Runs the login end to end against a server process that checks the credentials itself. The setup
// writes the CGI into a temporary directory, starts the server on it and aims a session at the
// reported port; the tests then set credentials, log in and read the session record. The proxy
// test puts a second process in between and uses its log as proof of the route.
constexpr char kUser[] = "viewer";
constexpr char kPassword[] = "bb-Secret9";

// The CGI prints its own banner and length, as the devices do.
constexpr char kLoginCgi[] =
    "#!/bin/sh\n"
    "body='0\n"
    "OK\n"
    "Session-ID=BB42\n"
    "Product-Name=busybox device\n"
    "Product-ID=436\n"
    "Product-ID-Minor=874\n"
    "Video-NbrOfSources=4\n"
    "'\n"
    "printf 'Server: BOKRIL\\r\\nContent-Length: %d\\r\\n\\r\\n%s' \"${#body}\" \"$body\"\n";

// A file that cannot be opened yields an empty string, so a missing log fails the later search and
// not the read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    // The script needs its execute bits, since the server runs it as a program.
    ASSERT_TRUE(dir.WriteFile("www/Login.cgi", kLoginCgi, 0755));
    // The helper returns an error text, empty on success, so a failed start prints its reason.
    ASSERT_EQ(testdev::StartBusyboxHttpd(httpd, dir, kUser, kPassword, &httpdPort), "");
    session = std::make_unique<Session>(httpdPort);
  }
  // "Password=" is searched for too, so a trace of the login parameters fails even with another
  // password.
  void TearDown() override {
    httptest::ExpectNoSecrets(
        trace, {kPassword, testdev::Base64(std::string(kUser) + ":" + kPassword), "Password="});
  }
  INT DoLogin() { return session->Reader().Login(session->Holder()); }

  // Reverse destruction ends the session first, then the server process, and the directory it
  // serves after that.
  TraceCapture trace;
  TempDir dir;
  ChildProcess httpd;
  uint16_t httpdPort = 0;
  std::unique_ptr<Session> session;
};

}  // namespace

TEST_F(RealPeers, BusyboxRightCredentialsLogIn) {
  session->SetCredentials(kUser, kPassword);
  ASSERT_EQ(DoLogin(), 1);
  EXPECT_EQ(session->Rec()->bOkReplyDialect, 1);
  // The session ID and the 4 stand in the CGI's text; 18 does not, so the login works it out
  // itself.
  EXPECT_EQ(session->Rec()->wWebServer, 18);
  EXPECT_STREQ(session->Rec()->chSessionID, "BB42");
  EXPECT_EQ(session->Rec()->nImageSupportCH, 4);
}

TEST_F(RealPeers, BusyboxWrongCredentialsGiveMinus8) {
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{kUser, "wrong"}, {"nobody", kPassword}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    session->SetCredentials(c.user, c.password);
    // -8 is the code for status 401, so the refusal comes from the server's own check.
    EXPECT_EQ(DoLogin(), -8);
  }
}

TEST_F(RealPeers, LoginThroughTinyproxy) {
  uint16_t proxyPort = 0;
  ChildProcess proxy;
  ASSERT_EQ(testdev::StartTinyproxy(proxy, dir, &proxyPort), "");

  session->SetCredentials(kUser, kPassword);
  MediaDataRec* rec = session->Rec();
  rec->proxy.bEnable = 1;
  rec->proxy.wPort = proxyPort;
  snprintf(rec->proxy.chHost, sizeof rec->proxy.chHost, "%s", "127.0.0.1");
  ASSERT_EQ(DoLogin(), 1);
  EXPECT_EQ(rec->wWebServer, 18);
  EXPECT_STREQ(rec->chSessionID, "BB42");
  // The proxy is stopped before its log is read, so no more lines are being added.
  proxy.Stop();
  // The answer came through the proxy, not around it.
  const std::string log = ReadFile(dir.Path() + "/proxy.log") + ReadFile(dir.Path() + "/proxy.out");
  EXPECT_NE(log.find("Established connection"), std::string::npos) << log;
}
