// The class-3 companion against the test device in its raw mode: the
// 96-byte command block as it arrives, the image-value conversions both
// ways, the command-6 unscrambling and the answer header's verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/class3_block.h"
#include "device/http_client.h"
#include "device/media_config.h"
#include "device/zul413_live_reader.h"
#include "tests/peers/test_device.h"

using testdev::Answer;
using testdev::Class3Header;
using testdev::TestDevice;

namespace {

// The bytes go out as a single piece with no HTTP status line or headers around them.
Answer Reply(const std::string& bytes) {
  Answer a;
  a.pieces.push_back({bytes});
  return a;
}

// Header and data of a well-formed answer.
Answer DataReply(const std::string& data) {
  // The header holds the length in 16 bits, so data must stay below 65536 bytes; the longest used
  // here is 40000.
  return Reply(Class3Header(static_cast<uint16_t>(data.size())) + data);
}

// Takes ints so that values above 127, such as 0xA6, can be listed without a cast, and appends one
// at a time so that zero bytes are kept.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

class Class3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the first assertion can leave SetUp, because gtest runs TearDown even then and
    // writes this value back.
    saved = g_dwClass3AnswerWaitMs.load();
    // The wait is a global setting. Shortening it lets the silent answers time out after 300 ms
    // instead of holding up the run.
    g_dwClass3AnswerWaitMs = 300;
    ASSERT_TRUE(device.Start());
    ASSERT_EQ(reader.Init(), 1);
    MediaDataRec* rec = Rec();
    snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
    rec->dwWebPort = device.Port();
    rec->dwChannel = 5;
    // Reads and image sets are refused unless the type is a class-3 one; with type 1 both return 0
    // and do not connect.
    rec->wWebServer = 3;
    snprintf(rec->chSessionID, sizeof rec->chSessionID, "%s", "S");
  }
  void TearDown() override { g_dwClass3AnswerWaitMs = saved; }

  MediaDataRec* Rec() { return reader.GetHolder()->m_pMediaDataRec.get(); }
  INT Get(DWORD command, BYTE* data, DWORD* size) {
    return reader.GetMediaConfig()->GetConfig(reader.GetHolder(), command, data, size);
  }
  INT Set(DWORD command, BYTE* data, DWORD* size) {
    return reader.GetMediaConfig()->SetConfig(reader.GetHolder(), command, data, size);
  }
  // Gives an empty string when no block has arrived. Check the size before taking parts of the
  // result: substr throws when it starts past the end.
  std::string LastBlock() {
    const std::vector<std::string> blocks = device.RawBlocks();
    return blocks.empty() ? std::string() : blocks.back();
  }

  DWORD saved = 0;
  TestDevice device;
  ZUL412SLiveReader reader;
};

// The 96 bytes are the tag in 0 to 11, the command in 12 to 15, the session id in 16 to 31 and 64
// bytes of parameters from 32 on.
TEST_F(Class3, BlockLayout) {
  static_assert(kClass3BlockSize == 96 && kClass3CommandOffset == 12 &&
                    kClass3SessionOffset == 16 && kClass3ParamOffset == 32,
                "block layout");
  // The tag is 11 characters and a NUL that is sent too, so both strings are built with an
  // explicit length of 12.
  EXPECT_EQ(std::string(kClass3Tag, kClass3TagSize), std::string("ZUL412S-CMD\0", 12));
  struct Case {
    const char* what;
    DWORD command;
    const char* sessionId;
    // The field is filled with zeros but not terminated: an id of 16 or more characters takes all
    // 16 bytes and leaves no NUL.
    std::string sessionBytes;  // bytes 16..31 as sent
  } cases[] = {
      {"short id, zero fill", 9, "S", std::string("S") + std::string(15, '\0')},
      {"16 characters exactly", 0x01020304, "0123456789ABCDEF", "0123456789ABCDEF"},
      {"longer id: its first 16 bytes", 200, "0123456789ABCDEFXYZ", "0123456789ABCDEF"},
      {"no id", 0, "", std::string(16, '\0')},
  };
  device.SetRawMode(DataReply("ok"));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    snprintf(Rec()->chSessionID, sizeof Rec()->chSessionID, "%s", c.sessionId);
    BYTE data[16];
    DWORD size = sizeof data;
    ASSERT_EQ(Get(c.command, data, &size), 1);
    const std::string block = LastBlock();
    ASSERT_EQ(block.size(), kClass3BlockSize);
    EXPECT_EQ(block.substr(0, 12), std::string("ZUL412S-CMD\0", 12));
    const std::string command = block.substr(12, 4);
    // The lowest byte goes first: 0x01020304 is sent as 04 03 02 01.
    EXPECT_EQ(
        command,
        Bytes({static_cast<int>(c.command & 0xFF), static_cast<int>((c.command >> 8) & 0xFF),
               static_cast<int>((c.command >> 16) & 0xFF), static_cast<int>(c.command >> 24)}))
        << "little-endian command";
    EXPECT_EQ(block.substr(16, 16), c.sessionBytes);
    EXPECT_EQ(block.substr(32), std::string(64, '\0')) << "no parameters";
  }
}

TEST_F(Class3, ImageSetConvertsPercentages) {
  struct Case {
    const char* what;
    std::vector<BYTE> data;  // A, B, (unused), C
    // A of 0, 50 and 100 becomes -90 (0xA6), 0 and 90; B becomes 0, 96 and 192. C is sent twice,
    // as 27, 127 and 227 in byte 34 and as 19, 90 and 160 in byte 35. Inputs above 100 count as
    // 100, so 255 gives the same bytes as 100.
    std::string params;      // bytes 32..35
  } cases[] = {
      {"100, 0, 50", {100, 0, 0, 50}, Bytes({90, 0, 127, 90})},
      {"255s are limited", {255, 255, 255, 255}, Bytes({90, 192, 227, 160})},
      {"A 0", {0, 0, 0, 0}, Bytes({0xA6, 0, 27, 19})},
      {"midpoints", {50, 50, 7, 50}, Bytes({0, 96, 127, 90})},
      {"byte 2 is not read", {100, 0, 0xFF, 50}, Bytes({90, 0, 127, 90})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    device.SetRawMode(Reply(Class3Header(0)));
    std::vector<BYTE> data = c.data;
    DWORD size = static_cast<DWORD>(data.size());
    ASSERT_EQ(Set(5, data.data(), &size), 1);
    const std::string block = LastBlock();
    ASSERT_EQ(block.size(), kClass3BlockSize);
    EXPECT_EQ(block.substr(12, 4), Bytes({5, 0, 0, 0}));
    EXPECT_EQ(block.substr(32, 4), c.params);
    EXPECT_EQ(block.substr(36), std::string(60, '\0'));
    EXPECT_EQ(size, 4u) << "a set writes no size";
  }
}

TEST_F(Class3, ImageSetResultIsTheAnswerHeaders) {
  // With no pieces and the connection left open, only the shortened wait ends the exchange.
  Answer silence;
  silence.keepOpen = true;
  struct Case {
    const char* what;
    Answer answer;
    // The header alone decides, so 40000 bytes of data behind a good one do not matter. Silence
    // gives 0 here, while a read reports it as -24.
    INT result;
  } cases[] = {
      {"header only", Reply(Class3Header(0)), 1},
      {"answered with data", DataReply("0123456789"), 1},
      {"data past any reply buffer", DataReply(std::string(40000, 'd')), 1},
      {"bad magic", Reply(Class3Header(4, 0, false) + "abcd"), 0},
      {"word 8 at 0x8000", Reply(Class3Header(4, 0x8000) + "abcd"), 0},
      {"silence", silence, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    device.SetRawMode(c.answer);
    BYTE data[4] = {10, 20, 30, 40};
    DWORD size = sizeof data;
    EXPECT_EQ(Set(5, data, &size), c.result);
  }
}

TEST_F(Class3, SetsThatSendNothing) {
  device.SetRawMode(Reply(Class3Header(0)));
  BYTE data[8] = {1, 2, 3, 4};
  DWORD size = sizeof data;
  EXPECT_EQ(Set(7, data, &size), 1) << "other commands change nothing";
  // Only command 5 uses the data, so null pointers are accepted with the others.
  EXPECT_EQ(Set(0, nullptr, nullptr), 1);
  // The C value sits in byte 3, so three bytes would leave it out.
  size = 3;
  EXPECT_EQ(Set(5, data, &size), 0) << "image values need 4 bytes";
  size = 4;
  EXPECT_EQ(Set(5, nullptr, &size), 0);
  EXPECT_EQ(Set(5, data, nullptr), 0);
  Rec()->wWebServer = 1;  // not a class-3 device: the block would go out as a request line
  EXPECT_EQ(Set(5, data, &size), 0);
  EXPECT_EQ(Get(9, data, &size), 0);
  // Covers every call above, those that returned 1 as well as those refused.
  EXPECT_EQ(device.Connections(), 0);
}

TEST_F(Class3, ImageRead) {
  struct Case {
    const char* what;
    std::string reply;
    DWORD capacity;
    INT result;
    // The reply has three bytes, and the third lands in data byte 3, leaving byte 2 alone. The
    // conversion reverses the one for sets: 0xA6, 0 and 27 give 0, while 90, 192 and 227 give 100.
    // Reply bytes after the third are ignored, and fewer than three fail.
    BYTE a, b, c;  // data bytes 0, 1, 3
  } cases[] = {
      {"lowest", Bytes({0xA6, 0x00, 0x1B}), 4, 1, 0, 0, 0},
      {"highest", Bytes({0x5A, 0xC0, 0xE3}), 4, 1, 100, 100, 100},
      {"middle", Bytes({0x00, 0x60, 0x7F}), 8, 1, 50, 50, 50},
      {"longer reply", Bytes({0x5A, 0xC0, 0xE3, 9, 9, 9}), 4, 1, 100, 100, 100},
      {"2 reply bytes", Bytes({0x5A, 0xC0}), 4, 0, 0, 0, 0},
      {"no data", "", 4, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    device.SetRawMode(DataReply(c.reply));
    BYTE data[8];
    memset(data, 0xEE, sizeof data);
    DWORD size = c.capacity;
    EXPECT_EQ(Get(12, data, &size), c.result);
    if (c.result != 1) {
      EXPECT_EQ(size, c.capacity);
      for (BYTE v : data) EXPECT_EQ(v, 0xEE);
      continue;
    }
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[0], c.a);
    EXPECT_EQ(data[1], c.b);
    EXPECT_EQ(data[2], 0xEE) << "byte 2 carries no value";
    EXPECT_EQ(data[3], c.c);
    EXPECT_EQ(data[4], 0xEE);
  }
  // The cases above have already connected, so the refusal is checked against the count at this
  // point.
  const int sent = device.Connections();
  BYTE data[3];
  DWORD size = sizeof data;
  EXPECT_EQ(Get(12, data, &size), 0) << "capacity 3 cannot take byte 3";
  EXPECT_EQ(device.Connections(), sent) << "nothing sent";
}

TEST_F(Class3, PlainAndScrambledReads) {
  // Includes 0x00 with 0x5A and 0xA5 with 0xFF, pairs that the scrambling swaps, so a command-6
  // read that skipped the step would deliver visibly different bytes.
  const std::string plain = Bytes({0x00, 0x01, 0x5A, 0xA5, 0xFF, 'x', 'y'});
  Answer silence;
  silence.keepOpen = true;
  struct Case {
    const char* what;
    DWORD command;
    Answer answer;
    DWORD capacity;
    // A refused or oversized answer gives 0 and an incomplete one -24, so success must be tested
    // as equal to 1, not as nonzero. With n = 0 the read succeeds with size 0 even when the magic
    // is bad; the same magic with n = 3 fails.
    INT result;
    std::string delivered;
    DWORD failedSize;  // the size after a failure
  } cases[] = {
      {"command 6 unscrambled", 6, DataReply(testdev::Class3Scrambled(plain)), 16, 1, plain, 0},
      {"plain read", 9, DataReply(plain), 16, 1, plain, 0},
      {"plain read of exactly the capacity", 9, DataReply(plain), 7, 1, plain, 0},
      {"n = 0", 9, Reply(Class3Header(0)), 16, 1, "", 0},
      {"n = 0, bad magic", 9, Reply(Class3Header(0, 0, false)), 16, 1, "", 0},
      // A failed exchange delivers nothing: size 0.
      {"bad magic", 9, Reply(Class3Header(3, 0, false) + "abc"), 16, 0, "", 0},
      {"word 8 at 0x8000", 9, Reply(Class3Header(3, 0x8000) + "abc"), 16, 0, "", 0},
      // A whole reply that does not fit leaves the size.
      {"reply above the capacity", 9, DataReply(plain), 6, 0, "", 6},
      // A broken answer gives the receive code; before, 0.
      {"silence", 9, silence, 16, -24, "", 0},
      {"cut after the header", 9, Reply(Class3Header(8) + "abc"), 16, -24, "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    device.SetRawMode(c.answer);
    std::vector<BYTE> data(c.capacity + 1, 0xEE);  // the last byte is a canary
    DWORD size = c.capacity;
    EXPECT_EQ(Get(c.command, data.data(), &size), c.result);
    if (c.result == 1) {
      EXPECT_EQ(size, c.delivered.size());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()), size), c.delivered);
    } else {
      EXPECT_EQ(size, c.failedSize);
    }
    // After a failure the check starts at byte 0. In the cut answer 3 of the 8 announced bytes
    // arrive, and none of them may reach the caller.
    for (size_t i = c.result == 1 ? size : 0; i < data.size(); ++i)
      ASSERT_EQ(data[i], 0xEE) << "untouched at " << i;
  }
}

TEST_F(Class3, ScramblingRoundTrip) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const uint8_t v = static_cast<uint8_t>(b);
    ASSERT_EQ(Class3Unscramble(Class3Scramble(v)), v);
    // Inverting after the XOR with 0xA5 equals a single XOR with 0x5A, so the step undoes itself:
    // 0x00 becomes 0x5A, and 0x5A becomes 0x00 again.
    ASSERT_EQ(Class3Unscramble(v), static_cast<uint8_t>(~(v ^ 0xA5)));
  }
}

}  // namespace
