// GetConfig and SetConfig of the class-1 and class-2 companions against the
// test device: the requests as they arrive, what is refused before anything
// is sent, and how replies reach the caller's data.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/live_reader.h"
#include "device/media_config.h"
#include "device/zul413_live_reader.h"
#include "tests/device/http_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using testdev::HttpAnswer;
using testdev::TestDevice;

namespace {

// A command-only session from Init, aimed at the test device, session id "S".
class FamilySession {
 public:
  // deviceClass has to be 1 or 2: with another value m_reader stays null and the Init call goes
  // through a null pointer. The record is reached through the reader, so it is filled after Init.
  // snprintf cuts each text to its field and ends it with a NUL.
  FamilySession(int deviceClass, WORD type, uint16_t port, const char* sessionId = "S") {
    if (deviceClass == 1) m_reader = std::make_unique<ZUL413LiveReader>();
    if (deviceClass == 2) m_reader = std::make_unique<ZUL61xDWReader>();
    EXPECT_EQ(m_reader->Init(), 1);
    MediaDataRec* rec = Rec();
    snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
    rec->dwWebPort = port;
    // The event search case carries channel 3 in its own record and expects channelNum=3, so a
    // request that took the channel from here would show up as channelNum=2.
    rec->dwChannel = 2;
    // The type selects behaviour within a class: a class-2 colour read, command 10, is parsed into
    // three values for type 2 but copied as received for type 7.
    rec->wWebServer = type;
    snprintf(rec->chSessionID, sizeof rec->chSessionID, "%s", sessionId);
  }
  MediaDataRec* Rec() { return m_reader->GetHolder()->m_pMediaDataRec.get(); }
  MediaConfig* Config() { return m_reader->GetMediaConfig(); }
  // On the way in *size is the capacity of data; after a result of 1 it is the number of bytes
  // delivered.
  INT Get(DWORD command, BYTE* data, DWORD* size) {
    return Config()->GetConfig(m_reader->GetHolder(), command, data, size);
  }
  INT Set(DWORD command, BYTE* data, DWORD* size) {
    return Config()->SetConfig(m_reader->GetHolder(), command, data, size);
  }

 private:
  std::unique_ptr<LiveReader> m_reader;
};

// The playback search record: date text (32 bytes), kind, disk, channel, event.
std::vector<BYTE> SearchRecord(const char* date, DWORD kind, DWORD disk, DWORD channel,
                               DWORD event) {
  // Starting from zeros gives a shorter date its NUL. strnlen stops at 32, so a longer text cannot
  // run into the fields behind it.
  std::vector<BYTE> r(48, 0);
  memcpy(r.data(), date, strnlen(date, 32));
  // Four DWORDs fill bytes 32 to 47. As the search cases show, kind 0 asks for an event search and
  // 1 for a time search, and disk 256 becomes hddNum=ALL while disk 2 stays hddNum=2. A time
  // search leaves channel and event out of the request.
  const DWORD fields[] = {kind, disk, channel, event};
  memcpy(r.data() + 32, fields, sizeof fields);
  return r;
}

// gtest builds a new fixture for each test, so answers set with On do not carry over to another
// test. They do stay in force from one case to the next inside a test.
class FamilyCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Start());
    // Paths without an answer of their own get this 5-byte success. A plain get therefore needs a
    // capacity of at least 5 to return 1; the smallest used with it is 7.
    device.SetFallback(HttpAnswer(200).Body("0\nOK\n"));
  }
  TestDevice device;
};

// ---- Requests -------------------------------------------------------------------------------

TEST_F(FamilyCgi, RequestsAsTheDeviceSeesThem) {
  std::vector<BYTE> dns(8, 0x11);  // byte 6 nonzero: refresh
  std::vector<BYTE> dnsNoRefresh(8, 0x11);
  // Byte 6 only selects the Refresh parameter and is not taken out of the data: the body still
  // carries all 8 bytes, including this zero.
  dnsNoRefresh[6] = 0;
  // The bytes are brightness, contrast and hue. Brightness and hue travel as signed offsets from
  // 128, contrast as it is: 118 - 128 gives BRI=-10, 50 gives CON=50 and 123 - 128 gives HUE=-5.
  const std::vector<BYTE> colour = {118, 50, 123};
  // The NUL in the middle shows that the body's length comes from the size: cut at the NUL it
  // would be 3 bytes instead of 5.
  const std::vector<BYTE> plain = {'a', 'b', 'c', 0, 'd'};
  struct Case {
    const char* what;
    int deviceClass;
    WORD type;
    bool set;
    DWORD command;
    std::vector<BYTE> data;
    DWORD size;  // 0: the data's size
    std::string target;
    std::string body = "";
  } cases[] = {
      {"class 1 get 2", 1, 1, false, 2, {}, 100, "/GetSysCfg.cgi?Option=IP&Size=100&SessionID=S"},
      {"class 1 get 0", 1, 4, false, 0, {}, 7, "/GetSysCfg.cgi?Option=EECTX&Size=7&SessionID=S"},
      {"class 1 get 14",
       1,
       1,
       false,
       14,
       {},
       100,
       "/GetSysCfg.cgi?Option=PENTA&Size=100&SessionID=S"},
      {"class 1 get 15",
       1,
       1,
       false,
       15,
       {},
       100,
       "/GetCameraCfg.cgi?Branch=CAMCTX&Size=100&SessionID=S"},
      {"class 1 get 16",
       1,
       1,
       false,
       16,
       {},
       100,
       "/GetCameraCfg.cgi?Branch=GENERAL&Size=100&SessionID=S"},
      {"class 1 get 19",
       1,
       5,
       false,
       19,
       {},
       100,
       "/GetCameraCfg.cgi?Branch=SYSTEM&Size=100&SessionID=S"},
      {"class 1 get 20: size first",
       1,
       1,
       false,
       20,
       {},
       100,
       "/GetOnlineUser.cgi?Size=100&SessionID=S"},
      {"class 1 set 4 refresh", 1, 1, true, 4, dns, 0,
       "/SetSysCfg.cgi?Option=DNS&Refresh=True&SessionID=S", std::string(8, '\x11')},
      {"class 1 set 4 no refresh", 1, 1, true, 4, dnsNoRefresh, 0,
       "/SetSysCfg.cgi?Option=DNS&Refresh=False&SessionID=S",
       std::string(6, '\x11') + '\0' + '\x11'},
      {"class 1 set 2, binary body", 1, 6, true, 2, plain, 0,
       "/SetSysCfg.cgi?Option=IP&SessionID=S", std::string("abc\0d", 5)},
      {"class 1 set camera 17", 1, 1, true, 17, std::vector<BYTE>(10, 1), 0,
       "/SetCameraCfg.cgi?Branch=PRESET&Size=10&SessionID=S", ""},
      {"class 2 type 16 get 18",
       2,
       16,
       false,
       18,
       {},
       100,
       "/GetSysCfg.cgi?Option=MPEG4&Size=100&Cookie=S"},
      {"class 2 get 11", 2, 7, false, 11, {}, 64, "/GetSysCfg.cgi?Option=RS485&Size=64&Cookie=S"},
      {"class 2 get 17", 2, 9, false, 17, {}, 64, "/GetSysCfg.cgi?Option=PERI&Size=64&Cookie=S"},
      {"class 2 get colour", 2, 2, false, 10, {}, 3, "/GetColor.cgi?Cookie=S"},
      {"class 2 get hdd", 2, 8, false, 24, {}, 33, "/GetDvrHDD.cgi?Cookie=S"},
      {"class 2 set colour type 2", 2, 2, true, 10, colour, 0,
       "/SetColor.cgi?Cookie=S&CON=50&BRI=-10&HUE=-5", ""},
      {"class 2 set colour other type", 2, 7, true, 10, {}, 0, "/SetColor.cgi?Cookie=S", ""},
      {"class 2 plain set", 2, 14, true, 3, plain, 0, "/SetSysCfg.cgi?Option=SECURE&Cookie=S",
       std::string("abc\0d", 5)},
      {"class 2 type 16 set 18", 2, 16, true, 18, plain, 0, "/SetSysCfg.cgi?Option=MPEG4&Cookie=S",
       std::string("abc\0d", 5)},
      {"class 2 event search, all disks", 2, 9, true, 41,
       SearchRecord("2014/05/06 07:08:09", 0, 256, 3, 2), 0,
       "/SearchPlayBack.cgi?searchType=event&channelNum=3&eventType=2&year=14&month=5&day=6"
       "&hour=7&min=8&sec=9&hddNum=ALL&Cookie=S",
       ""},
      {"class 2 time search, one disk", 2, 9, true, 41,
       SearchRecord("2021/12/31 23:59:58", 1, 2, 3, 2), 0,
       "/SearchPlayBack.cgi?searchType=time&year=21&month=12&day=31&hour=23&min=59&sec=58"
       "&hddNum=2&Cookie=S",
       ""},
  };
  // A disk read for type 8 needs at least 33 reply bytes, so the 5-byte fallback would make that
  // case return 0. The colour read can live with the fallback, because a value the reply does not
  // name becomes 128.
  device.On("/GetDvrHDD.cgi", HttpAnswer(200).Body(std::string(40, 'h')));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FamilySession s(c.deviceClass, c.type, device.Port());
    std::vector<BYTE> data = c.data;
    // Gets have no data of their own and need room for the reply. The padding does not reach the
    // device, because size still holds the case's own length.
    if (data.size() < 128) data.resize(128, 0);
    DWORD size = c.size != 0 ? c.size : static_cast<DWORD>(c.data.size());
    // The device keeps the requests of earlier cases, so the count before the call is what proves
    // that this call sent exactly one.
    const size_t before = device.Requests().size();
    EXPECT_EQ(c.set ? s.Set(c.command, data.data(), &size) : s.Get(c.command, data.data(), &size),
              1);
    const std::vector<testdev::Request> requests = device.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testdev::Request& r = requests.back();
    // Gets and sets both go out as POST. The whole target is compared, so the order of the
    // parameters counts too: the class-1 online user request puts Size before SessionID.
    EXPECT_EQ(r.requestLine, "POST " + c.target + " HTTP/1.1");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FamilyCgi, RefusedBeforeAnythingIsSent) {
  // Command 4 takes its Refresh choice from byte 6, which six bytes do not contain.
  std::vector<BYTE> shortDns(6, 1);
  std::vector<BYTE> noNul = SearchRecord("2014/05/06 07:08:09", 0, 256, 1, 1);
  // The four fields behind the date stay valid and the size is the full 48, so the date alone is
  // the reason for the refusal. Read as text, it would run on into the kind field.
  memset(noNul.data(), '1', 32);  // the date fills its 32 bytes without a NUL
  struct Case {
    const char* what;
    int deviceClass;
    WORD type;
    bool set;
    // 0x10000002 has 2 as its low byte, and 2 is a working command. Cut down to a byte it would be
    // sent as Option=IP, so the full value has to be checked.
    DWORD command;
    std::vector<BYTE> data;
    // Passed on as it stands. Several cases sit one below a limit: 47 for the 48-byte search
    // record, 32 for the 33-byte disk reply and 2 for the three colour bytes.
    DWORD size;
    // The id becomes part of the request line, where a CR LF would end the line early and turn the
    // rest of the id into a header.
    const char* sessionId;
    bool nullData = false;
  } cases[] = {
      {"class 1 get 21", 1, 1, false, 21, {}, 100, "S"},
      {"class 1 get 255", 1, 1, false, 255, {}, 100, "S"},
      {"class 1 get beyond a byte", 1, 1, false, 0x10000002u, {}, 100, "S"},
      {"class 1 set 20", 1, 1, true, 20, std::vector<BYTE>(8, 1), 8, "S"},
      {"class 1 set 200", 1, 1, true, 200, std::vector<BYTE>(8, 1), 8, "S"},
      {"class 1 set 4 with 6 bytes", 1, 1, true, 4, shortDns, 6, "S"},
      {"class 1 set 2 without data", 1, 1, true, 2, {}, 8, "S", true},
      {"class 1 get without data", 1, 1, false, 2, {}, 8, "S", true},
      {"class 2 type 7 get 18", 2, 7, false, 18, {}, 100, "S"},
      {"class 2 type 16 get 19", 2, 16, false, 19, {}, 100, "S"},
      {"class 2 type 7 set 18", 2, 7, true, 18, std::vector<BYTE>(8, 1), 8, "S"},
      {"class 2 set 24", 2, 8, true, 24, std::vector<BYTE>(40, 1), 40, "S"},
      {"class 2 colour read into 2 bytes", 2, 2, false, 10, {}, 2, "S"},
      {"class 2 hdd read into 32 bytes", 2, 8, false, 24, {}, 32, "S"},
      {"class 2 colour set with 2 bytes", 2, 2, true, 10, {1, 2}, 2, "S"},
      {"class 2 colour set without data", 2, 2, true, 10, {}, 3, "S", true},
      {"class 2 search with 47 bytes", 2, 9, true, 41,
       SearchRecord("2014/05/06 07:08:09", 0, 1, 1, 1), 47, "S"},
      {"class 2 search, date without NUL", 2, 9, true, 41, noNul, 48, "S"},
      {"class 2 search, bad date", 2, 9, true, 41, SearchRecord("2014-05-06 07:08:09", 0, 1, 1, 1),
       48, "S"},
      {"class 2 search, no time", 2, 9, true, 41, SearchRecord("2014/05/06", 1, 1, 1, 1), 48, "S"},
      {"control character in the session id, class 1", 1, 1, false, 2, {}, 100, "S\r\nX-Evil: 1"},
      {"control character in the session id, class 2", 2, 7, true, 3, std::vector<BYTE>(4, 1), 4,
       "S\nX"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FamilySession s(c.deviceClass, c.type, device.Port(), c.sessionId);
    std::vector<BYTE> data = c.data;
    // The buffer is larger than every size claimed, so a refusal can only come from the size
    // itself, and a write past that size would still be caught by the comparison with before.
    data.resize(128, 0xEE);
    const std::vector<BYTE> before = data;
    DWORD size = c.size;
    BYTE* p = c.nullData ? nullptr : data.data();
    EXPECT_EQ(c.set ? s.Set(c.command, p, &size) : s.Get(c.command, p, &size), 0);
    EXPECT_EQ(size, c.size) << "the size stays";
    EXPECT_EQ(data, before) << "the data stays";
  }
  // Counts connections rather than requests, so opening one and sending nothing would fail as
  // well. It covers all the cases together, and a failure here does not tell which one connected.
  EXPECT_EQ(device.Connections(), 0) << "nothing reached the device";
}

// ---- Replies --------------------------------------------------------------------------------

TEST_F(FamilyCgi, ColourReplies) {
  std::string longReply(25000, 'x');
  // The replacement is as long as what it replaces, so the reply stays at 25000 bytes, the most
  // the reply buffer takes. The value 7 has to be read at the very end, giving 7 + 128 = 135.
  longReply.replace(longReply.size() - 5, 5, "HUE=7");  // no ';' and no NUL after it
  struct Case {
    const char* what;
    std::string reply;
    // Brightness and hue are the reply's number plus 128, contrast the number itself, each cut to
    // a byte; a name that does not occur gives 128. In the wrapping case 300 - 256 is 44, -129 +
    // 128 is -1 and so 255, and 1000 + 128 is 1128, which leaves 104 or 0x68.
    BYTE bri, con, hue;
  } cases[] = {
      {"all three", "CON=50;BRI=10;HUE=-5;", 138, 50, 123},
      {"no CON", "BRI=10;HUE=-5;", 138, 128, 123},
      {"none", "nothing here", 128, 128, 128},
      {"HUE ends a 25000-byte reply", longReply, 128, 128, 135},
      {"values wrap modulo 256", "CON=300;BRI=-129;HUE=1000;", 255, 44, 0x68},
      {"lines instead of ';'", "0\nOK\nCON=64\nBRI=0\nHUE=127\n", 128, 64, 255},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    device.On("/GetColor.cgi", HttpAnswer(200).Body(c.reply));
    FamilySession s(2, 2, device.Port());
    BYTE data[8];
    memset(data, 0xEE, sizeof data);
    DWORD size = 3;
    ASSERT_EQ(s.Get(10, data, &size), 1);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[0], c.bri);
    EXPECT_EQ(data[1], c.con);
    EXPECT_EQ(data[2], c.hue);
    EXPECT_EQ(data[3], 0xEE) << "three bytes written";
  }
}

// The values take in both ends of the offset range: 0 is sent as BRI=-128 and 255 as HUE=127,
// while 200 goes out unchanged as CON=200. Adding 128 on the way back has to restore the same
// bytes.
TEST_F(FamilyCgi, ColourRoundTripReadsBackWhatWasSet) {
  // What SetColor sends, the device hands back in GetColor's form.
  const BYTE colour[3] = {0, 200, 255};
  FamilySession s(2, 2, device.Port());
  BYTE set[3];
  memcpy(set, colour, 3);
  DWORD size = 3;
  ASSERT_EQ(s.Set(10, set, &size), 1);
  // Taken before the read, whose own request would otherwise be the last one. The reply built from
  // it must be in place before Get runs.
  const testdev::Request sent = device.Requests().back();
  const std::string reply =
      "CON=" + sent.Param("CON") + ";BRI=" + sent.Param("BRI") + ";HUE=" + sent.Param("HUE") + ";";
  device.On("/GetColor.cgi", HttpAnswer(200).Body(reply));
  BYTE got[3] = {};
  size = 3;
  ASSERT_EQ(s.Get(10, got, &size), 1);
  EXPECT_EQ(0, memcmp(got, colour, 3)) << reply;
}

TEST_F(FamilyCgi, OtherReplies) {
  std::string binary;
  // 37 is odd, so the 64 bytes all differ, and many lie above 127: 5, 42, 79, 116, 153 and so on.
  // A lost, shifted or converted byte changes the comparison.
  for (int i = 0; i < 64; ++i) binary += static_cast<char>(i * 37 + 5);
  std::string hdd40;
  for (int i = 0; i < 40; ++i) hdd40 += static_cast<char>('A' + i % 26);
  struct Case {
    const char* what;
    int deviceClass;
    WORD type;
    DWORD command;
    const char* path;
    std::string reply;
    // Both limits apply: 11 bytes do not fit a capacity of 10, and 25001 bytes fail even with a
    // capacity of 30000. A reply that is too long is refused whole, not cut.
    DWORD capacity;
    INT result;
    // For types 7, 8 and 9 the disk reply is cut to 33 bytes and a shorter one fails. Type 2 gets
    // the same path's 20 bytes copied as they are.
    std::string delivered;  // what the data then holds (result 1)
    int status = 200;
  } cases[] = {
      {"hdd: 40 bytes give 33", 2, 8, 24, "/GetDvrHDD.cgi", hdd40, 64, 1, hdd40.substr(0, 33)},
      {"hdd: exactly 33", 2, 7, 24, "/GetDvrHDD.cgi", hdd40.substr(0, 33), 33, 1,
       hdd40.substr(0, 33)},
      {"hdd: 20 bytes", 2, 9, 24, "/GetDvrHDD.cgi", hdd40.substr(0, 20), 64, 0, ""},
      {"hdd of another type: plain copy", 2, 2, 24, "/GetDvrHDD.cgi", hdd40.substr(0, 20), 64, 1,
       hdd40.substr(0, 20)},
      {"colour of another type: plain copy", 2, 7, 10, "/GetColor.cgi", "CON=1;", 64, 1, "CON=1;"},
      {"class 1: 64 binary bytes", 1, 1, 2, "/GetSysCfg.cgi", binary, 100, 1, binary},
      {"class 2: 64 binary bytes", 2, 15, 5, "/GetSysCfg.cgi", binary, 64, 1, binary},
      {"class 1: camera branch", 1, 1, 18, "/GetCameraCfg.cgi", "CRUISE=1", 100, 1, "CRUISE=1"},
      {"class 1: online users", 1, 1, 20, "/GetOnlineUser.cgi", "admin", 100, 1, "admin"},
      {"empty reply", 1, 1, 2, "/GetSysCfg.cgi", "", 100, 1, ""},
      {"one byte above the capacity", 1, 1, 2, "/GetSysCfg.cgi", std::string(11, 'r'), 10, 0, ""},
      {"above the 25000-byte reply buffer", 2, 7, 1, "/GetSysCfg.cgi", std::string(25001, 'r'),
       30000, 0, ""},
      {"device error status", 1, 1, 2, "/GetSysCfg.cgi", "no", 100, 0, "", 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    device.On(c.path, HttpAnswer(c.status).Body(c.reply));
    FamilySession s(c.deviceClass, c.type, device.Port());
    std::vector<BYTE> data(c.capacity + 1, 0xEE);  // the last byte is a canary
    DWORD size = c.capacity;
    EXPECT_EQ(s.Get(c.command, data.data(), &size), c.result);
    if (c.result == 1) {
      EXPECT_EQ(size, c.delivered.size());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()), size), c.delivered);
      // Nothing is written behind the reply, neither a terminating NUL nor zero fill, so a caller
      // has to go by the returned size.
      for (size_t i = size; i < data.size(); ++i) ASSERT_EQ(data[i], 0xEE) << i;
    } else {
      // Class-1 and class-2 reads keep the capacity in size after a failure, whereas a failed
      // class-3 exchange sets it to 0.
      EXPECT_EQ(size, c.capacity) << "size unchanged";
      for (BYTE b : data) ASSERT_EQ(b, 0xEE) << "data untouched";
    }
  }
}

// The HTTP status decides a set: 200 gives 1 with or without a body, 401 and 500 give 0.
TEST_F(FamilyCgi, SetResultFollowsTheDevice) {
  struct Case {
    const char* what;
    testdev::Answer answer;
    INT result;
  } cases[] = {
      {"200", HttpAnswer(200).Body("0\nOK\n"), 1},
      {"200 without body", HttpAnswer(200), 1},
      {"401", HttpAnswer(401), 0},
      {"500", HttpAnswer(500).Body("error"), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    device.On("/SetSysCfg.cgi", c.answer);
    FamilySession s(1, 1, device.Port());
    // Command 4 needs its byte 6, so the data must be long enough or the set would be refused
    // before the device could answer.
    BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DWORD size = sizeof data;
    EXPECT_EQ(s.Set(4, data, &size), c.result);
    EXPECT_EQ(size, sizeof data) << "a set writes no size";
  }
  FamilySession s(2, 7, 1);  // nobody listens there: the exchange cannot connect
  BYTE data[4] = {};
  DWORD size = sizeof data;
  EXPECT_EQ(s.Set(3, data, &size), 0);
}

TEST_F(FamilyCgi, SessionIdAndPasswordStayOutOfTheTrace) {
  const char* kSession = "Sess-7f3a91c2";
  const char* kPassword = "pw-Ultra-Secret";
  TraceCapture trace;
  // The first id is sent and the second, with its CR LF, is refused before sending, so the traces
  // of both paths are searched. The results go unchecked because they differ between the two.
  for (const char* sid : {kSession, "Sess-7f3a91c2\r\n"}) {
    FamilySession s(1, 1, device.Port(), sid);
    snprintf(s.Rec()->chUsername, sizeof s.Rec()->chUsername, "%s", "admin");
    snprintf(s.Rec()->chPassword, sizeof s.Rec()->chPassword, "%s", kPassword);
    BYTE data[16] = {};
    DWORD size = sizeof data;
    s.Get(2, data, &size);
    // Command 77 is refused, which brings in the trace of an unknown command.
    s.Get(77, data, &size);
    // The first get leaves the reply's length in size, 5 with the fallback answer. Without the
    // reset, command 4 would not reach its byte 6 and would be refused instead of sent.
    size = 8;
    s.Set(4, data, &size);
  }
  // The second id contains the first as its beginning, so one search text covers both. The user
  // name is not in the list and may appear.
  httptest::ExpectNoSecrets(trace, {kSession, kPassword});
}

}  // namespace
