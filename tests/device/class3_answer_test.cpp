// A class-3 answer that never completes, as each caller of the raw exchange
// meets it: the device names a class-3 product at its first login, then
// answers a header announcing 1000 bytes and 29 single bytes, one per wait,
// until the waits run out. Before, the exchange still gave 1 without writing
// the reply length: the login accepted it, GetConfig returned 1 with nothing,
// and the streaming companion's login scanned its raw reply with the caller's
// capacity as its length, past its 4097-byte buffer.
#include <gtest/gtest.h>

#include <string>

#include "device/dev_types.h"
#include "device/http_client.h"
#include "device/media_config.h"
#include "device/zul413_live_reader.h"
#include "tests/device/http_session.h"
#include "tests/device/zul436_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using httptest::GuardedReply;
using testdev::Answer;
using testdev::HttpAnswer;
using testdev::TestDevice;

namespace {

constexpr char kUser[] = "viewer";
constexpr char kPassword[] = "Tr1ckle-pw";
// Product-ID 601W is device type 10, a class-3 device.
constexpr char kClass3Login[] = "0\nOK\nSession-ID=C3SESSION\nProduct-ID=601W\n";
constexpr DWORD kHostCapacity = 16384;

Answer Trickle() {
  Answer a;
  a.pieces.push_back({testdev::Class3Header(1000)});
  for (int i = 0; i < 29; ++i) a.pieces.push_back({"t", 20});
  a.keepOpen = true;
  return a;
}

// What a class-3 login sends raw: the login url itself.
size_t LoginUrlLength() {
  return (std::string("/Login.cgi?Username=") + kUser + "&Password=" + kPassword).size();
}

class Class3Trickle : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_dwClass3AnswerWaitMs.load();
    g_dwClass3AnswerWaitMs = 300;
    ASSERT_TRUE(device.Start());
    device.On("/Login.cgi", HttpAnswer(200).Body(kClass3Login));
  }
  void TearDown() override {
    g_dwClass3AnswerWaitMs = saved;
    const std::string text = trace.Text();
    EXPECT_NE(text.find("command answer incomplete"), std::string::npos) << text;
    httptest::ExpectNoSecrets(trace, {kPassword});
  }
  // The first login goes out over HTTP; every later exchange meets the trickle.
  void TurnRaw(MediaDataRec* rec, size_t blockSize) {
    ASSERT_EQ(GetDeviceClass(rec->wWebServer), 3) << rec->wWebServer;
    device.SetRawMode(Trickle(), blockSize);
  }

  DWORD saved = 0;
  TraceCapture trace;
  TestDevice device;
};

TEST_F(Class3Trickle, LoginFailsWithTheReceiveCode) {
  httptest::Session session(device.Port());
  session.SetCredentials(kUser, kPassword);
  ASSERT_EQ(session.Reader().Login(session.Holder()), 1);
  TurnRaw(session.Rec(), LoginUrlLength());
  EXPECT_EQ(session.Reader().Login(session.Holder()), -24);
  EXPECT_EQ(session.Rec()->hRequestSocket, 0u);
}

TEST_F(Class3Trickle, GetConfigFailsAndDeliversNothing) {
  ZUL412SLiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataRec* rec = reader.GetHolder()->m_pMediaDataRec.get();
  httptest::AimAt(rec, device.Port(), kUser, kPassword);
  // The family's own Login does nothing; the connect path logs in through
  // the base session's.
  ASSERT_EQ(static_cast<LiveReader&>(reader).Login(reader.GetHolder()), 1);
  TurnRaw(rec, 96);
  for (DWORD command : {9u, 6u, 12u}) {
    SCOPED_TRACE(command);
    GuardedReply data(kHostCapacity);
    DWORD size = data.cap;
    EXPECT_EQ(reader.GetMediaConfig()->GetConfig(reader.GetHolder(), command, data.Data(), &size),
              -24);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(data.GuardIntact());
    EXPECT_EQ(data.bytes[0], 0);
  }
}

TEST_F(Class3Trickle, CompanionLoginFailsAndDeliversNothing) {
  zul436test::StreamSession session(device.Port());
  session.SetCredentials(kUser, kPassword);
  const std::string url = "http://127.0.0.1:" + std::to_string(device.Port()) + "/Login.cgi";
  {
    GuardedReply reply(kHostCapacity);
    DWORD len = reply.cap;
    ASSERT_EQ(session.Config()->Request(session.Holder(), 0, url.c_str(), reply.Data(), &len), 1);
  }
  TurnRaw(session.Rec(), LoginUrlLength());
  GuardedReply reply(kHostCapacity);
  DWORD len = reply.cap;
  EXPECT_EQ(session.Config()->Request(session.Holder(), 0, url.c_str(), reply.Data(), &len), -24);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(reply.GuardIntact());
  EXPECT_EQ(reply.bytes[0], 0);
}

}  // namespace
