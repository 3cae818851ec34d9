// The event-push stream and the two-way audio upload at the test device:
// slots 3 and 11 on SmartMonitor.cgi, slots 4 and 9 on Audio.cgi.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/zul436_live_reader.h"
#include "live/stream/audio_codec.h"
#include "live/wave_in_capture.h"
#include "platform/kernel.h"
#include "tests/peers/test_device.h"
#include "tests/platform/alsa_test_devices.h"
#include "tests/support/trace_capture.h"

namespace {

using testdev::Answer;
using testdev::HttpAnswer;
using testdev::Piece;
using testdev::TestDevice;

// Drives a live reader's event-push stream and audio upload against a test device in the same
// process. Events scripts the device's answer, opens the stream and then hands the reader one
// message per call; the outcome is read from the return value and from the media record that test
// and reader share. AudioOut reuses that fixture, opens the upload and compares what the device
// received behind the request. Each opening builds a new reader, so one test can run several
// sessions while the device's counts of requests and closes go on rising.
std::string Message(const std::string& body) {
  return "--b\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
// Kept without a part header as well, because the first message of a stream travels as the HTTP
// answer's own body.
const char kAliveBody[] = "SmartMonitor=Alive\n";
const std::string kAlive = Message(kAliveBody);

class Events : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(device.Start()); }
  void NewSession() {
    reader.reset(new ZUL436LiveReader());
    // A fatal failure in this helper returns from the helper alone; the calling test runs on.
    ASSERT_EQ(reader->Init(), 1);
    ASSERT_EQ(Holder()->AllocVideoDataRec(), 1);
    snprintf(Rec()->chHost, sizeof Rec()->chHost, "127.0.0.1");
    Rec()->dwWebPort = device.Port();
    Rec()->dwChannel = 2;
    snprintf(Rec()->chUsername, sizeof Rec()->chUsername, "admin");
    snprintf(Rec()->chPassword, sizeof Rec()->chPassword, "pw");
  }
  // The event-push stream: the answer, whose header carries the first
  // message's length, then the other messages.
  void OpenPush(const std::string& first, const std::string& messages, int delayMs = 100) {
    NewSession();
    // The length covers the first message only: for kAliveBody the header says 19, and everything
    // in the second piece lies beyond the answer's body.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(first.size()) + "\r\n\r\n" + first;
    device.On("/cgi-bin/guest/SmartMonitor.cgi",
              Answer{{Piece{answer}, Piece{messages, delayMs}}, true});
    // Has to be set before the opening, which then asks for SmartMonitor.cgi instead of Video.cgi.
    Rec()->nExConnectLevel = 1;
    ASSERT_EQ(reader->OpenVideoCgiStream(Holder()), 1);
    // Outlasts the second piece's delay by 100 ms, so the later messages are waiting in the socket
    // when the test makes its first call.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs + 100));
  }
  MediaRecHolder* Holder() { return reader->GetHolder(); }
  MediaDataRec* Rec() { return Holder()->m_pMediaDataRec.get(); }
  BYTE ReadableNow() {
    // Handle 0 means no socket here; without this check poll would look at descriptor 0. A hang-up
    // or error also counts as readable, since poll reports those unasked.
    if (Rec()->hVideoSocket == 0) return 0;
    pollfd p{static_cast<int>(Rec()->hVideoSocket), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 ? 1 : 0;
  }
  INT Call() { return reader->ComposeSmartMonitor(Holder(), ReadableNow()); }

  // Declared before the reader, so it is destroyed after it and still runs while the reader closes
  // its connections.
  TestDevice device;
  std::unique_ptr<ZUL436LiveReader> reader;
};

// ---- Slot 11 -----------------------------------------------------------------

TEST_F(Events, KeepAlivesKeepTheSessionAndAStartMessageEndsItWithGoLive) {
  const std::string start = Message("0\nOK\nSmartMonitor=Start\nkey=value\n");
  // Called while nothing is readable and nothing is carried: nothing happens.
  NewSession();
  EXPECT_EQ(reader->ComposeSmartMonitor(Holder(), 0), -1);
  EXPECT_EQ(Rec()->bRemoveFlag, 0);
  // Four messages in order: a keep-alive, Other=1, a second keep-alive and the start. The first
  // three give 1 and leave the session up, the unknown text included.
  OpenPush(kAliveBody, Message("Other=1\n") + kAlive + start);
  EXPECT_EQ(Call(), 1);
  EXPECT_EQ(Rec()->bVideoReady, 1);
  // The rest is carried: each message handled without the socket.
  EXPECT_EQ(reader->ComposeSmartMonitor(Holder(), 0), 1);
  EXPECT_EQ(reader->ComposeSmartMonitor(Holder(), 0), 1);
  EXPECT_EQ(Rec()->dwGoLive, 0u);
  // 0 ends the session but does not tell a start from a fault, which gives 0 too; dwGoLive makes
  // the difference.
  EXPECT_EQ(reader->ComposeSmartMonitor(Holder(), 0), 0);
  EXPECT_EQ(Rec()->dwGoLive, 1u);
  EXPECT_STREQ(Rec()->chSmartMonitorText, "SmartMonitor=Start\nkey=value\n");
  EXPECT_EQ(Rec()->hVideoSocket, 0u);
  EXPECT_EQ(Rec()->bRemoveFlag, 1);
  EXPECT_TRUE(device.WaitClosed(1, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reader.reset();
  EXPECT_EQ(device.ClosedConnections(), 1);  // one close of the stream
}

// The body's first line decides: 0 goes live if the next line is OK in either case, 1 goes live
// without such a line, a negative number comes back as the result and leaves the session up, and a
// number beyond INT ends it without go-live. An empty text in a row means that the record's text
// is not compared.
TEST_F(Events, StartMessagesByTheirLines) {
  struct Case {
    const char* name;
    std::string body;
    INT result;
    DWORD goLive;
    std::string text;
  };
  // With the 19 characters in front of it the line has 219; the expected text keeps 131, so 112 of
  // the L's and no line feed.
  const std::string longLine(200, 'L');
  const std::vector<Case> cases = {
      {"second line not OK", "0\nERROR\nSmartMonitor=Start\n", 0, 0, ""},
      {"no second line", "0\nSmartMonitor=Start", 0, 0, ""},
      {"ok in lower case", "0\nok\nSmartMonitor=Start\n\n\na=b", 0, 1, "SmartMonitor=Start\na=b\n"},
      {"first line 1", "1\nSmartMonitor=Start\n", 0, 1, ""},
      {"first line out of INT", "99999999999\nSmartMonitor=Start\n", 0, 0, ""},
      {"first line negative", "-4\nSmartMonitor=Start\n", -4, 0, ""},
      {"over-long line cut", "0\nOK\nSmartMonitor=Start " + longLine, 0, 1,
       ("SmartMonitor=Start " + longLine).substr(0, 131)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPush(c.body, kAlive);
    TraceCapture trace;
    EXPECT_EQ(Call(), c.result);
    EXPECT_EQ(Rec()->dwGoLive, c.goLive);
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(Rec()->chSmartMonitorText), c.text);
    }
    if (std::string(c.name) == "second line not OK") {
      EXPECT_NE(trace.Text().find("PasringConfigCgiToRec error."), std::string::npos);
    }
    if (c.result < 0) {
      // The session goes on with the next message.
      EXPECT_EQ(Rec()->bRemoveFlag, 0);
      // Passing 0 for readable shows that the keep-alive was already held from the call that read
      // the start message.
      EXPECT_EQ(reader->ComposeSmartMonitor(Holder(), 0), 1);
      EXPECT_EQ(Rec()->nExConnectLevel, 1);
    }
  }
}

TEST_F(Events, TextsAreSearchedWithinTheBodysLength) {
  OpenPush(std::string("\0", 1) + "SmartMonitor=Alive\n",
           Message(std::string("x\0", 2) + "SmartMonitor=Start\n"));
  // Cleared after the opening, which needs it at 1, so that the 1 found below must come from the
  // keep-alive.
  Rec()->nExConnectLevel = 0;
  EXPECT_EQ(Call(), 1);
  EXPECT_EQ(Rec()->nExConnectLevel, 1);  // the keep-alive behind the NUL
  // A start message's first line "x": no number, so no go-live.
  EXPECT_EQ(reader->ComposeSmartMonitor(Holder(), 0), 0);
  EXPECT_EQ(Rec()->dwGoLive, 0u);
}

TEST_F(Events, AFirstLineOf2KeepsTheSessionAndTheNextMessageIsRead) {
  OpenPush("2\nSmartMonitor=Start\n", Message("0\nOK\nSmartMonitor=Start\nz=1\n"));
  EXPECT_EQ(Call(), 1);
  EXPECT_EQ(Rec()->bRemoveFlag, 0);
  EXPECT_EQ(reader->ComposeSmartMonitor(Holder(), 0), 0);
  EXPECT_EQ(Rec()->dwGoLive, 1u);
  EXPECT_STREQ(Rec()->chSmartMonitorText, "SmartMonitor=Start\nz=1\n");
}

TEST_F(Events, MessageFaultsEndTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* trace;
  };
  const std::vector<Case> cases = {
      {"no length", "--b\r\nContent-Type: text/plain\r\n\r\n" + std::string(80, 'x'),
       "load RTPHeader error."},
      {"never ends", "--b\r\nX: " + std::string(5000, 'h'), "load RTPHeader error."},
      {"oversized", "--b\r\nContent-Length: 900000\r\n\r\n" + std::string(80, 'x'),
       "load RTPHeader error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device serves all rows and its count is never reset, so each row measures from here.
    const int closedBefore = device.ClosedConnections();
    OpenPush(kAliveBody, c.bytes);
    // Taken before the calls, because the failing one sets the record's handle to 0.
    const int fd = static_cast<int>(Rec()->hVideoSocket);
    TraceCapture trace;
    INT r = 1;
    // The keep-alive gives the first 1, and a header that never ends may take several reads to
    // fail. The limit of 10 stops a session that does not fail at all.
    for (int i = 0; i < 10 && r == 1; ++i) r = Call();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Rec()->hVideoSocket, 0u);
    EXPECT_EQ(Rec()->dwGoLive, 0u);
    EXPECT_NE(trace.Text().find(c.trace), std::string::npos);
    // Closed at once, and only once: a socket that takes over its descriptor
    // outlives the record's end.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup2(other, fd), fd);
    reader.reset();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
    ::close(other);
    EXPECT_TRUE(device.WaitClosed(closedBefore + 1, 2000));
    // Gives a second close time to be counted before the exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(device.ClosedConnections(), closedBefore + 1);
  }
}

// ---- Slots 4 and 9 -----------------------------------------------------------

class AudioOut : public Events {
 protected:
  // Slot 4 against an Audio.cgi that answers and keeps the connection.
  void OpenTransmit(DWORD channel = 0, bool keepOpen = true) {
    NewSession();
    HttpAnswer answer(200);
    answer.Body("0\nOK\n");
    if (keepOpen) answer.KeepOpen();
    device.On("/cgi-bin/supervisor/Audio.cgi", answer);
    Rec()->dwAudioOutChannel = channel;
    ASSERT_EQ(reader->OpenAudioTransmit(Holder()), 1);
    ASSERT_NE(Rec()->hAudioOutSocket, 0u);
    EXPECT_EQ(Rec()->hRequestSocket, 0u);
  }
  // What the device received behind the request, once it holds n bytes.
  std::string Received(size_t n) {
    // Polls for up to 200 times 10 ms, about 2 s. On a time-out it returns what has arrived so
    // far, so the caller's comparison shows the difference.
    for (int i = 0; i < 200; ++i) {
      const std::vector<testdev::Request> r = device.Requests();
      if (!r.empty() && r.back().later.size() >= n) return r.back().later;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<testdev::Request> r = device.Requests();
    return r.empty() ? std::string() : r.back().later;
  }
  INT Send(const std::string& chunk) {
    return reader->ComposeAudioOutFrame(Holder(), reinterpret_cast<const BYTE*>(chunk.data()),
                                        static_cast<INT>(chunk.size()));
  }
};

// Channels 0 and 0xFFFFFFFF leave the channel out of the query, 3 is sent as it is, and 255 is
// sent as 0 and also becomes 0 in the record.
TEST_F(AudioOut, TheTransmitRequestNamesItsChannel) {
  struct Case {
    DWORD channel;
    const char* query;
    DWORD left;
  };
  const char* base = "action=transmit&mode=mono&sample_bits=8&sample_rate=8000";
  const std::vector<Case> cases = {
      {255, "&channel=0", 0}, {0, "", 0}, {3, "&channel=3", 3}, {0xFFFFFFFFu, "", 0xFFFFFFFFu}};
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    OpenTransmit(c.channel);
    ASSERT_TRUE(device.WaitRequests(seen + 1, 2000));
    const testdev::Request r = device.Requests()[seen++];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/cgi-bin/supervisor/Audio.cgi");
    EXPECT_EQ(r.query, std::string(base) + c.query);
    EXPECT_EQ(r.Header("Authorization"), "Basic " + testdev::Base64("admin:pw"));
    EXPECT_EQ(Rec()->dwAudioOutChannel, c.left);
  }
}

TEST_F(AudioOut, ARefusalReturnsItsCodeWithNoSocketLeft) {
  NewSession();
  device.On("/cgi-bin/supervisor/Audio.cgi", HttpAnswer(401).Body("no"));
  const INT r = reader->OpenAudioTransmit(Holder());
  EXPECT_LT(r, 0);
  EXPECT_EQ(Rec()->hAudioOutSocket, 0u);
  EXPECT_EQ(Rec()->hRequestSocket, 0u);
}

// The transmit request runs under the list lock: a device that trickles its
// answer holds it until the request path's whole-exchange deadline (the send
// and receive time-outs, 30 s), here reached on the test clock.
TEST_F(AudioOut, ATrickledAnswerEndsAtTheRequestDeadline) {
  NewSession();
  Answer trickle;
  // The header's blank line never follows, so the answer cannot complete; 6,000 pieces 20 ms apart
  // would last 120 s.
  trickle.pieces.push_back(Piece{"HTTP/1.1 200 OK\r\nX-Filler: "});
  // A byte a piece, far slower than the read count's bound.
  for (int i = 0; i < 6000; ++i) trickle.pieces.push_back(Piece{"f", 20});
  trickle.keepOpen = true;
  device.On("/cgi-bin/supervisor/Audio.cgi", trickle);
  // Set before the thread starts, so that the exchange measures its whole time on the test clock.
  PlatTimeHookSet(7000000, 0);
  TraceCapture trace;
  INT result = 1;
  std::thread transmit([&]() { result = reader->OpenAudioTransmit(Holder()); });
  // Kept and asserted after the join: a fatal assertion returning here would destroy a joinable
  // thread, which terminates the program.
  const bool asked = device.WaitRequests(1, 5000);
  // Some of the answer arrived, then the clock passes the deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PlatTimeHookAdvance(31000);
  // The thread writes result without a lock, so it may be read only after this.
  transmit.join();
  PlatTimeHookClear();
  ASSERT_TRUE(asked);
  EXPECT_NE(result, 1);
  EXPECT_EQ(Rec()->hAudioOutSocket, 0u);
  EXPECT_EQ(Rec()->hRequestSocket, 0u);
  EXPECT_NE(trace.Text().find("RequestAndRespondCmd, deadline of 30 s passed."), std::string::npos)
      << trace.Text();
  EXPECT_TRUE(device.WaitClosed(1, 2000));
}

TEST_F(AudioOut, ChunksArriveWholeAndTheFillerHoldsTheLastByte) {
  OpenTransmit();
  std::string expected;
  // Muted from the start: silence, not the zero byte.
  Rec()->bIsDisAudioOutFlag = 1;
  // No chunk has been sent yet, so the filler is 1,000 bytes of 0xFF; the seven bytes offered are
  // neither sent nor remembered as the last byte.
  EXPECT_EQ(Send("ignored"), 1);
  expected += std::string(1000, '\xFF');
  Rec()->bIsDisAudioOutFlag = 0;
  std::string chunk;
  for (int i = 0; i < 800; ++i) chunk.push_back(static_cast<char>(i * 7));
  // The loop leaves 0xD9 here (799 * 7 = 5593); a chosen value makes the later filler easy to
  // recognise.
  chunk.back() = 0x42;
  EXPECT_EQ(Send(chunk), 1);
  expected += chunk;
  EXPECT_EQ(Send(std::string()), 1);  // nothing offered: the filler
  expected += std::string(1000, '\x42');
  Rec()->bIsDisAudioOutFlag = 1;
  // With this value the muted filler is 500 bytes instead of 1,000; it still repeats 0x42.
  Rec()->wWebServer = 23;
  EXPECT_EQ(Send(chunk), 1);
  expected += std::string(500, '\x42');
  // A null chunk gives 0 and sends nothing, unlike the empty one above. The total stays 1,000 +
  // 800 + 1,000 + 500 = 3,300 bytes.
  EXPECT_EQ(reader->ComposeAudioOutFrame(Holder(), nullptr, 10), 0);
  EXPECT_EQ(Received(expected.size()), expected);
}

// The capture ring's chunks from ALSA's file device, as the receive thread
// hands them over, arrive as the sweep's samples encode.
TEST_F(AudioOut, TheCapturedSweepArrivesEncoded) {
  std::ifstream in(SweepPath(), std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
  constexpr size_t kChunks = 3;
  ASSERT_GE(raw.size(), kChunks * kWaveInBufferBytes);
  std::vector<int16_t> samples(kChunks * kWaveInBufferBytes / 2);
  memcpy(samples.data(), raw.data(), samples.size() * 2);  // little-endian s16
  // One u-law byte for each 16-bit sample, so half as many bytes as were read from the file.
  std::string expected(samples.size(), '\0');
  int32_t n = 0;
  UlawEncode(samples.data(), static_cast<int32_t>(samples.size()),
             reinterpret_cast<uint8_t*>(&expected[0]), &n);

  OpenTransmit();
  AlsaTestDevices devices;
  devices.Use("zul_sweep");
  CWaveInCapture capture;
  ASSERT_TRUE(capture.Start());
  std::vector<BYTE> frame(kWaveInBufferBytes);
  size_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken < kChunks && std::chrono::steady_clock::now() < deadline) {
    DWORD len = 0;
    if (capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // ComposeAudioOutFrame passes its bytes on unchanged, as the test above shows, so the chunks
    // have to leave TakeChunk already encoded.
    EXPECT_EQ(reader->ComposeAudioOutFrame(Holder(), frame.data(), static_cast<INT>(len)), 1);
    ++taken;
  }
  capture.Stop();
  ASSERT_EQ(taken, kChunks);
  EXPECT_EQ(Received(expected.size()), expected);
}

TEST_F(AudioOut, AClosedDeviceGivesZeroWithoutSigpipe) {
  OpenTransmit(0, false);
  device.Stop();  // the device goes away with the connection
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  INT r = 1;
  const std::string chunk(1000, 'c');
  // The first sends after the peer has gone can still succeed, as the kernel takes the bytes
  // before it learns of the reset. An unhandled SIGPIPE would kill the process, so reaching the
  // checks below is part of the proof.
  for (int i = 0; i < 50 && r == 1; ++i) {
    r = Send(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, 0);
  // A lost upload does not mark the whole session for removal.
  EXPECT_EQ(Rec()->bRemoveFlag, 0);
}

}  // namespace
