// ZUL436MediaConfig::Request end to end against the scripted test device:
// the login rewrite and its normalised replies, other urls through the
// streaming request path, and the delivery into the caller's buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/media_config.h"
#include "tests/device/http_session.h"
#include "tests/device/zul436_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using httptest::GuardedReply;
using testdev::HttpAnswer;
using testdev::TestDevice;
using zul436test::StreamSession;

namespace {

constexpr char kUser[] = "operator";
constexpr char kPassword[] = "C0nf!g-pw";

// Each test sends urls through Request of a media config whose session holds the device's port and
// the credentials. Login urls and other urls take different ways inside it, and the tests compare
// the request the device saw, the result and the text in the caller's buffer.
class CompanionRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    // The session is made after Start because it needs the device's port.
    session = std::make_unique<StreamSession>(device.Port());
    session->SetCredentials(kUser, kPassword);
    base = "http://127.0.0.1:" + std::to_string(device.Port());
  }
  void TearDown() override {
    // The trace must hold neither the password itself nor its Base64 form from the Basic header,
    // nor the query key. The login request does carry the password in its url, so tracing that url
    // as it is would fail each test that logs in.
    httptest::ExpectNoSecrets(
        trace, {kPassword, testdev::Base64(std::string(kUser) + ":" + kPassword), "Password="});
  }
  // In: capacity; out: the delivered length.
  INT Request(const std::string& url, BYTE* reply, DWORD* length) {
    return session->Config()->Request(session->Holder(), 0, url.c_str(), reply, length);
  }
  MediaDataRec* Rec() { return session->Rec(); }

  TraceCapture trace;
  TestDevice device;
  std::unique_ptr<StreamSession> session;
  std::string base;
};

TEST_F(CompanionRequest, LoginUrlsAreRewrittenWithTheRecordsCredentials) {
  device.On("/Login.cgi",
            HttpAnswer(200).Banner().Body("0\nOK\nProduct-ID=436\nProduct-ID-Minor=874\n"
                                          "Video-NbrOfSources=4\nAudio-NbrOfSources=1\n"));
  // Both paths end in the same request: the folder and the caller's own query are dropped, so
  // "other" and "x" do not reach the device.
  for (const char* path :
       {"/cgi-bin/guest/Login2.cgi?Username=other&Password=x", "/cgi-bin/guest/Login.cgi"}) {
    SCOPED_TRACE(path);
    GuardedReply reply(4096);
    // The length goes in as capacity and comes out as the delivered size, so it is set again
    // before each call.
    DWORD len = reply.cap;
    ASSERT_EQ(Request(base + path, reply.Data(), &len), 1);
    ASSERT_TRUE(device.WaitRequests(1, 2000));
    const auto req = device.Requests().back();
    EXPECT_EQ(req.requestLine, std::string("POST /Login.cgi?Username=") + kUser +
                                   "&Password=" + kPassword + " HTTP/1.1");
    // The base client's form: the Host line without port.
    EXPECT_EQ(req.Header("Host"), "127.0.0.1");
    EXPECT_EQ(reply.Text(len),
              "0\nOK\nProduct-ID=436\nProduct-ID-Minor=874\nVideo-NbrOfSources=4\n"
              "Audio-NbrOfSources=1\n");
    EXPECT_EQ(Rec()->wWebServer, 18);
  }
}

TEST_F(CompanionRequest, SourceCountLinesAreAddedOnlyWhenMissing) {
  const std::string head = "0\nOK\nProduct-ID=436\nProduct-ID-Minor=874\n";
  // Each line is looked for by itself, and a spelling with a small s in "sources" counts as
  // present. If both are missing, video comes before audio; if one is missing, it goes to the end,
  // so the video line can also stand behind the audio line.
  struct Case {
    std::string body;
    std::string delivered;
  } cases[] = {
      {head, head + "Video-NbrOfSources=16\nAudio-NbrOfSources=4\n"},
      {head + "Video-NbrOfsources=2\n", head + "Video-NbrOfsources=2\nAudio-NbrOfSources=4\n"},
      {head + "Audio-NbrOfSources=0\n", head + "Audio-NbrOfSources=0\nVideo-NbrOfSources=16\n"},
      {head + "Video-NbrOfSources=2\nAudio-NbrOfsources=1\n",
       head + "Video-NbrOfSources=2\nAudio-NbrOfsources=1\n"},
      // A reply without a final line end still gets its lines apart.
      {"0\nOK\nProduct-ID=436\nProduct-ID-Minor=874",
       "0\nOK\nProduct-ID=436\nProduct-ID-Minor=874\nVideo-NbrOfSources=16\n"
       "Audio-NbrOfSources=4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    device.On("/Login.cgi", HttpAnswer(200).Banner().Body(c.body));
    GuardedReply reply(512);
    DWORD len = reply.cap;
    ASSERT_EQ(Request(base + "/cgi-bin/guest/Login.cgi", reply.Data(), &len), 1);
    EXPECT_EQ(reply.Text(len), c.delivered);
    // The value is also read from the body that ends without a line break.
    EXPECT_STREQ(Rec()->chProductIDMinor, "874");
  }
}

TEST_F(CompanionRequest, OlderDeviceReplyIsRewritten) {
  // The older form is one line with semicolons. It gets the head "0\nOK\n", each semicolon becomes
  // a line break, and the value of Product-ID is repeated as the minor id. A missing last
  // semicolon makes no difference. Without a Product-ID, or with an empty one, the result is 0 and
  // nothing is delivered. No source-count lines are added to this form.
  struct Case {
    const char* body;
    INT result;
    const char* delivered;
  } cases[] = {
      {"Product-ID=ABC;Other=1;", 1, "0\nOK\nProduct-ID=ABC\nOther=1\nProduct-ID-Minor=ABC\n"},
      {"Product-ID=ABC;Other=1", 1, "0\nOK\nProduct-ID=ABC\nOther=1\nProduct-ID-Minor=ABC\n"},
      {"Product-ID=;", 0, ""},
      {"Product-ID=", 0, ""},
      {"Nothing=1;", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    device.On("/Login.cgi", HttpAnswer(200).Body(c.body));
    GuardedReply reply(512);
    DWORD len = reply.cap;
    EXPECT_EQ(Request(base + "/cgi-bin/guest/Login2.cgi", reply.Data(), &len), c.result);
    EXPECT_EQ(reply.Text(len), c.delivered);
    // The record is not filled from this form.
    EXPECT_STREQ(Rec()->chProductID, "");
  }
  EXPECT_NE(trace.Text().find("ZUL: ZUL436MediaConfig.Request, error. \n"), std::string::npos);
}

TEST_F(CompanionRequest, LoginReplyBounds) {
  // 4096 bytes are taken, 4097 are not.
  std::string fits = "0\nOK\nProduct-ID=436\nX=";
  // The padding leaves one byte for the line break, so the body is exactly 4096 bytes long.
  fits += std::string(4096 - fits.size() - 1, 'x') + "\n";
  ASSERT_EQ(fits.size(), 4096u);
  device.On("/Login.cgi", HttpAnswer(200).Banner().Body(fits));
  // The buffer is much larger than the replies, so a refusal here can only come from the limit on
  // the device's reply.
  std::vector<BYTE> big(16384);
  DWORD len = static_cast<DWORD>(big.size());
  ASSERT_EQ(Request(base + "/Login.cgi", big.data(), &len), 1);
  // The limit applies to what the device sent and not to what is delivered: the two added lines
  // bring 22 + 21 bytes, 4139 in total.
  EXPECT_EQ(len, 4096u + strlen("Video-NbrOfSources=16\nAudio-NbrOfSources=4\n"));

  device.On("/Login.cgi", HttpAnswer(200).Banner().Body(fits + "y"));
  len = static_cast<DWORD>(big.size());
  EXPECT_EQ(Request(base + "/Login.cgi", big.data(), &len), 0);
  EXPECT_EQ(len, 0u);

  // The older form grows by its head and a minor line as long as the value.
  std::string older = "Product-ID=" + std::string(4096 - 12, 'P') + ";";
  ASSERT_EQ(older.size(), 4096u);
  device.On("/Login.cgi", HttpAnswer(200).Body(older));
  len = static_cast<DWORD>(big.size());
  ASSERT_EQ(Request(base + "/Login.cgi", big.data(), &len), 1);
  // The parts are the head with 5 bytes, the reply with its 4096, then 17 for the key, 4084 for
  // the value and 1 for the line break: 8203 bytes, about twice the reply.
  EXPECT_EQ(len, 5 + 4096 + strlen("Product-ID-Minor=") + (4096 - 12) + 1);
}

TEST_F(CompanionRequest, AdditionsNeverPassTheCallersCapacity) {
  // Before, the added lines were written behind what the device sent.
  const std::string body = "0\nOK\nProduct-ID=436\nProduct-ID-Minor=874\n";
  device.On("/Login.cgi", HttpAnswer(200).Banner().Body(body));
  // The body has 41 bytes and needs 84 with both lines added. It would fit by itself into 41 or
  // 51, but a shortened text is not delivered: the length is 0 and the buffer starts with a zero
  // byte.
  for (DWORD cap : {static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size() + 10)}) {
    SCOPED_TRACE(cap);
    GuardedReply reply(cap);
    DWORD len = cap;
    // The device did log in: the result stands, the length says no text came.
    EXPECT_EQ(Request(base + "/Login.cgi", reply.Data(), &len), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(reply.GuardIntact());
    EXPECT_EQ(reply.bytes[0], 0);
  }
  device.On("/Login.cgi", HttpAnswer(200).Body("Product-ID=ABC;"));
  // The 15 bytes of the reply would fit into 20, but the rewritten text has 41.
  GuardedReply reply(20);
  DWORD len = reply.cap;
  EXPECT_EQ(Request(base + "/Login.cgi", reply.Data(), &len), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(reply.GuardIntact());
}

TEST_F(CompanionRequest, OtherUrlsGoThroughTheStreamingPath) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\nPreset=2\n"));
  // The part behind the question mark leaves the request line and becomes the body. A url with the
  // host alone asks for "/", and a query directly behind the host is dropped. A url without a host
  // goes to the host and port of the session's record.
  struct Case {
    std::string url;
    std::string requestLine;
    std::string body;
  } cases[] = {
      {base + "/cgi-bin/supervisor/Preset.cgi?action=goto&id=2",
       "POST /cgi-bin/supervisor/Preset.cgi HTTP/1.1", "action=goto&id=2"},
      // Before, a url with the host alone went out as "POST  HTTP/1.1".
      {base, "POST / HTTP/1.1", ""},
      {base + "?x=1", "POST / HTTP/1.1", ""},
      {"/cgi-bin/user/Serial.cgi?data=01", "POST /cgi-bin/user/Serial.cgi HTTP/1.1", "data=01"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GuardedReply reply(64);
    DWORD len = reply.cap;
    EXPECT_EQ(Request(c.url, reply.Data(), &len), 1);
    EXPECT_EQ(reply.Text(len), "0\nOK\nPreset=2\n");
    // The device keeps the requests of the earlier cases, so the wait is for the running total
    // before the last one is read.
    ASSERT_TRUE(device.WaitRequests(++n, 2000));
    const auto req = device.Requests().back();
    EXPECT_EQ(req.requestLine, c.requestLine);
    EXPECT_EQ(req.body, c.body);
    // This path names the port in the Host line, while the login leaves it out.
    EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(device.Port()));
  }
}

TEST_F(CompanionRequest, DeliveryRules) {
  // The text has 9 bytes and fits a capacity of 9, so no place is kept for a terminating zero and
  // callers must go by the length. A negative number in the body becomes the result. The last row
  // is refused although the buffer has 2 MiB, so the reply has a limit of its own apart from the
  // capacity.
  struct Case {
    const char* name;
    testdev::Answer answer;
    DWORD capacity;
    INT result;
    std::string delivered;
  } cases[] = {
      {"fits", HttpAnswer(200).Body("0\nOK\na=1\n"), 64, 1, "0\nOK\na=1\n"},
      {"fills the buffer", HttpAnswer(200).Body("0\nOK\na=1\n"), 9, 1, "0\nOK\na=1\n"},
      // The device acted; only the length says that no text came.
      {"longer than the buffer", HttpAnswer(200).Body("0\nOK\na=1\n"), 8, 1, ""},
      {"device code", HttpAnswer(200).Body("-4\n"), 64, -4, ""},
      {"status with composed reply", HttpAnswer(404), 64, -3, ""},
      {"no Content-Length", HttpAnswer(200).NoLength(), 64, 0, ""},
      {"large reply for a large buffer",
       HttpAnswer(200).Body("0\nOK\n" + std::string(1 << 20, 'L')), 2u << 20, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.SetFallback(c.answer);
    GuardedReply reply(c.capacity);
    DWORD len = c.capacity;
    EXPECT_EQ(Request(base + "/cgi-bin/supervisor/Cruise.cgi?a=1", reply.Data(), &len), c.result);
    EXPECT_EQ(reply.Text(len), c.delivered);
    EXPECT_TRUE(reply.GuardIntact());
  }
  // A successful login that answered nothing delivers nothing: 0.
  device.On("/Login.cgi", HttpAnswer(200).NoLength());
  GuardedReply reply(64);
  DWORD len = reply.cap;
  EXPECT_EQ(Request(base + "/Login.cgi", reply.Data(), &len), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(CompanionRequest, WithoutBufferTheResultStands) {
  device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  // Neither buffer nor length is needed: the request still goes out and the result comes back as
  // usual.
  EXPECT_EQ(Request(base + "/cgi-bin/supervisor/Cruise.cgi", nullptr, nullptr), 1);
  device.On("/Login.cgi", HttpAnswer(200).Banner().Body("0\nOK\nProduct-ID=436\n"));
  EXPECT_EQ(Request(base + "/Login.cgi", nullptr, nullptr), 1);
  // The record is filled from the login reply even though no text is delivered.
  EXPECT_STREQ(Rec()->chProductID, "436");
  DWORD len = 64;
  EXPECT_EQ(Request(base + "/Login.cgi", nullptr, &len), 1);
}

TEST_F(CompanionRequest, LoginFailuresPassTheirResult) {
  device.RequireBasic(kUser, "another");
  GuardedReply reply(256);
  DWORD len = reply.cap;
  // This is the code HttpStatusToError gives for status 401, passed on unchanged.
  EXPECT_EQ(Request(base + "/Login.cgi", reply.Data(), &len), -8);
  EXPECT_EQ(len, 0u);
  // Through the streaming path the same device composes -3.
  len = reply.cap;
  EXPECT_EQ(Request(base + "/cgi-bin/supervisor/Cruise.cgi", reply.Data(), &len), -3);
  EXPECT_EQ(len, 0u);
  // A closed port.
  session->Rec()->dwWebPort = testdev::FreeLoopbackPort();
  len = reply.cap;
  EXPECT_EQ(Request("/Login.cgi", reply.Data(), &len), -24);
  EXPECT_EQ(len, 0u);
}

TEST_F(CompanionRequest, DownloadGoesToItsOwnTarget) {
  testdev::TempDir dir;
  device.On("/osg/cap.jpg", HttpAnswer(200).Body("PICTURE"));
  // The length is only an output here: it starts at 0 and comes back as the 7 bytes of "PICTURE".
  DWORD len = 0;
  const std::string file = dir.Path() + "/cap.jpg";
  ASSERT_EQ(session->Config()->RequestDownload(session->Holder(), (base + "/osg/cap.jpg").c_str(),
                                               file.c_str(), &len),
            1);
  EXPECT_EQ(len, 7u);
  // Through Request the same url is refused: its reply buffer is no file name.
  GuardedReply reply(64);
  len = reply.cap;
  EXPECT_EQ(Request(base + "/osg/cap.jpg", reply.Data(), &len), 0);
  EXPECT_EQ(len, 0u);
}

}  // namespace
