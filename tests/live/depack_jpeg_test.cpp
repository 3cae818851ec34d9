/*
 * Tests how JpegRTP turns RTP/JPEG payloads back into JPEG files: a first fragment gets a complete
 * header written in front of its scan data, later fragments only lose their payload headers.
 * Packets are built field by field with JpegPacket, sent through Depacketise and inspected with
 * Segment. The capture tests join the fragments of whole pictures, decode them with TurboJPEG and
 * compare pixel checksums. A JpegRTP object remembers received tables by Q and a large-size flag,
 * so tests share one object where that memory matters and make a new one where it must not.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <string>

#include "live/stream/jpeg_rtp.h"
#include "live/stream/stream_probe.h"
#include "tests/live/depack_test_util.h"

using namespace depack_test;

namespace {

constexpr size_t kHeadroom = 1024;  // what the stream paths keep

// The defaults describe a valid first fragment without restart or quantisation header. Tests
// change single fields and leave the rest alone. Width and height count blocks of 8 pixels.
struct JpegPacket {
  BYTE type = 1;
  BYTE q = 50;
  BYTE width8 = 80;   // 640
  BYTE height8 = 60;  // 480
  DWORD offset = 0;
  WORD restart = 0;  // written when type > 63
  bool quantHeader = false;
  BYTE mbz = 0;
  BYTE precision = 0;
  // Written as given and not taken from the table bytes, so a packet can claim more than it
  // carries, or claim 0.
  WORD tableLength = 0;
  Bytes tables;  // table bytes actually sent
  Bytes scan = {0x12, 0x34, 0x56};

  // Lays the parts out in wire order: 8 fixed bytes, restart header, quantisation header with
  // tables, scan data. The offset takes three bytes, so 1400 becomes 00 05 78.
  Bytes Build() const {
    Bytes p = {0,
               static_cast<BYTE>(offset >> 16),
               static_cast<BYTE>(offset >> 8),
               static_cast<BYTE>(offset),
               type,
               q,
               width8,
               height8};
    // The first two bytes are the interval. 0xFFFF sets both the first and last bits and the
    // highest count, which RFC 2435 uses when restart intervals are not tied to packets.
    if (type > 63)
      p.insert(p.end(), {static_cast<BYTE>(restart >> 8), static_cast<BYTE>(restart), 0xFF, 0xFF});
    // Depends on the flag and not on Q, so a packet with Q 255 can be built without this header.
    if (quantHeader) {
      p.insert(p.end(), {mbz, precision, static_cast<BYTE>(tableLength >> 8),
                         static_cast<BYTE>(tableLength)});
      p.insert(p.end(), tables.begin(), tables.end());
    }
    p.insert(p.end(), scan.begin(), scan.end());
    return p;
  }
};

// Holds 64 luma values followed by 64 chroma values. They come from the same function the
// depacketiser's module offers, so comparing with them shows which tables were chosen; the values
// themselves are checked in RfcFactorsAndClamping.
Bytes Computed(int q) {
  Bytes t(128);
  JpegMakeTables(q, t.data());
  return t;
}

// Finds a marker segment in a rebuilt header and returns its bytes after the
// marker and length (the header holds only segments up to SOS).
Bytes Segment(const Bytes& jpeg, BYTE marker, int nth = 0) {
  // Starts behind the two-byte SOI marker, which has no length field.
  size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) return {};
    // The length counts its own two bytes but not the marker. The body therefore runs from pos + 4
    // to pos + 2 + len, where the next marker begins.
    const size_t len = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    // nth only goes down on a matching marker, so 1 means the second segment of that kind.
    if (jpeg[pos + 1] == marker && nth-- == 0) {
      return Bytes(jpeg.begin() + static_cast<long>(pos + 4),
                   jpeg.begin() + static_cast<long>(pos + 2 + len));
    }
    // What follows SOS is entropy-coded data without lengths, so the walk cannot go on. The test
    // comes after the match so that SOS itself can still be found.
    if (jpeg[pos + 1] == 0xDA) return {};
    pos += 2 + len;
  }
  return {};
}

struct Result {
  BOOL ok;
  INT headerSize;  // how far the pointer moved (negative: a header in front)
  Bytes kept;      // from payload + headerSize to the end
  bool untouched;  // nothing in front of the payload was written
};

// Runs one packet in a buffer of its own. The caller owns rtp, so consecutive calls can act as one
// stream. The checks that hold for any packet are made here, the rest is left to the caller.
Result Depacketise(JpegRTP& rtp, const Bytes& packet, size_t headroom = kHeadroom) {
  PacketBuffer buf(packet, headroom);
  const Bytes before = buf.All();
  Result r{};
  BYTE* p = buf.Payload();
  INT len = buf.PayloadLength();
  BYTE begin = 9, end = 9;
  r.ok = rtp.processHeader(&p, &len, buf.Headroom(), &begin, &end);
  // Compares headroom and payload together. This is true for refused packets and for
  // continuations, which only move the pointer.
  r.untouched = buf.All() == before;
  // Also taken after a refusal, so callers can check that the pointer stayed where it was.
  r.headerSize = static_cast<INT>(p - buf.Payload());
  EXPECT_EQ(end, 0) << "only the RTP marker ends a picture";
  if (r.ok == 1) {
    EXPECT_TRUE(buf.Inside(p));
    EXPECT_EQ(p + len, buf.End()) << "the data kept ends where the packet ends";
    // The direction of the move tells the two kinds apart: a rebuilt header is longer than the
    // payload headers it replaces, while a continuation moves forwards past its own.
    EXPECT_EQ(begin, r.headerSize < 0 ? 1 : 0) << "a first fragment begins a picture";
    // Copied because p points into buf, which is gone when the function returns.
    r.kept.assign(p, buf.End());
  } else {
    EXPECT_EQ(len, buf.PayloadLength());
    EXPECT_EQ(begin, 0);
  }
  return r;
}

}  // namespace

TEST(JpegRtpDepacketiser, FirstAndContinuationFragments) {
  // A constant table cannot be confused with the ones computed from Q.
  const Bytes custom(128, 7);
  struct Case {
    const char* name;
    JpegPacket packet;
    INT headerSize;
    Bytes dqt0, dqt1;  // expected tables (empty: one table only)
    Bytes sofSize;     // height then width
    // Horizontal factor in the high half, vertical in the low half: 0x22 is 4:2:0, 0x21 is 4:2:2.
    BYTE lumaSampling;
  };
  JpegPacket base;
  JpegPacket restart = base;
  restart.type = 65;
  restart.restart = 16;
  JpegPacket inPacket = base;
  inPacket.q = 255;
  inPacket.quantHeader = true;
  inPacket.tableLength = 128;
  inPacket.tables = custom;
  JpegPacket fresh200 = base;
  fresh200.q = 200;
  fresh200.quantHeader = true;
  JpegPacket oneTable = inPacket;
  oneTable.tableLength = 64;
  oneTable.tables = Bytes(64, 9);
  JpegPacket type0 = base;
  type0.type = 0;
  // Before: a nonzero MBZ left the quantisation header and its tables in the
  // scan data.
  JpegPacket mbz = inPacket;
  mbz.mbz = 1;
  const Bytes q50 = Computed(50), q200 = Computed(200), q255 = Computed(255);
  // The header size is the payload headers skipped minus the header rebuilt. With two tables that
  // header has 623 bytes, so 8 - 623 = -615. A restart interval adds a 6-byte segment, giving 629.
  // A missing second table saves 2 + 2 + 1 + 64 = 69 bytes, giving 554. The size bytes 01 E0 and
  // 02 80 are 480 and 640.
  const Case cases[] = {
      {"type 1, Q 50, 640x480",
       base,
       8 - 623,
       Bytes(q50.begin(), q50.begin() + 64),
       Bytes(q50.begin() + 64, q50.end()),
       {0x01, 0xE0, 0x02, 0x80},
       0x22},
      {"type 0 samples 4:2:2",
       type0,
       8 - 623,
       Bytes(q50.begin(), q50.begin() + 64),
       Bytes(q50.begin() + 64, q50.end()),
       {0x01, 0xE0, 0x02, 0x80},
       0x21},
      {"type 65 with restart interval 16",
       restart,
       12 - 629,
       Bytes(q50.begin(), q50.begin() + 64),
       Bytes(q50.begin() + 64, q50.end()),
       {0x01, 0xE0, 0x02, 0x80},
       0x22},
      {"Q 255 with 128 table bytes",
       inPacket,
       8 + 4 + 128 - 623,
       Bytes(64, 7),
       Bytes(64, 7),
       {0x01, 0xE0, 0x02, 0x80},
       0x22},
      {"Q 255 with one 64-byte table",
       oneTable,
       8 + 4 + 64 - 554,
       Bytes(64, 9),
       {},
       {0x01, 0xE0, 0x02, 0x80},
       0x22},
      {"Q 200, length 0, nothing received before",
       fresh200,
       8 + 4 - 623,
       Bytes(q200.begin(), q200.begin() + 64),
       Bytes(q200.begin() + 64, q200.end()),
       {0x01, 0xE0, 0x02, 0x80},
       0x22},
      {"MBZ not 0: tables skipped, computed from Q",
       mbz,
       8 + 4 + 128 - 623,
       Bytes(q255.begin(), q255.begin() + 64),
       Bytes(q255.begin() + 64, q255.end()),
       {0x01, 0xE0, 0x02, 0x80},
       0x22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, since tables received for Q 255 in one row could otherwise serve
    // a later row with the same Q.
    JpegRTP rtp;
    const Result r = Depacketise(rtp, c.packet.Build());
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.headerSize, c.headerSize);
    const Bytes& jpeg = r.kept;
    // Keeps the iterator arithmetic on the first four and last three bytes inside the data.
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(Bytes(jpeg.begin(), jpeg.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
    // The scan data follows the header directly.
    EXPECT_EQ(Bytes(jpeg.end() - 3, jpeg.end()), c.packet.scan);
    DWORD w = 0, h = 0;
    EXPECT_EQ(GetJpegSize(jpeg.data(), static_cast<INT>(jpeg.size()), &w, &h), 1);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 480u);
    const Bytes dqt0 = Segment(jpeg, 0xDB, 0);
    // One byte for precision and table number, then 64 values.
    ASSERT_EQ(dqt0.size(), 65u);
    EXPECT_EQ(dqt0[0], 0x00);
    EXPECT_EQ(Bytes(dqt0.begin() + 1, dqt0.end()), c.dqt0);
    const Bytes dqt1 = Segment(jpeg, 0xDB, 1);
    if (c.dqt1.empty()) {
      EXPECT_TRUE(dqt1.empty());
    } else {
      ASSERT_EQ(dqt1.size(), 65u);
      EXPECT_EQ(dqt1[0], 0x01);
      EXPECT_EQ(Bytes(dqt1.begin() + 1, dqt1.end()), c.dqt1);
    }
    const Bytes sof = Segment(jpeg, 0xC0);
    // Precision, height, width and component count take 6 bytes, and three components of 3 bytes
    // follow. Index 7 is thus the luma sampling, and 11 and 14 are the table numbers of the two
    // chroma components.
    ASSERT_EQ(sof.size(), 15u);
    EXPECT_EQ(Bytes(sof.begin() + 1, sof.begin() + 5), c.sofSize);
    EXPECT_EQ(sof[7], c.lumaSampling);
    // With a single table the chroma components have to use table 0; table 1 would not exist for
    // the decoder.
    const BYTE chromaTable = c.dqt1.empty() ? 0 : 1;
    EXPECT_EQ(sof[11], chromaTable);
    EXPECT_EQ(sof[14], chromaTable);
    const Bytes dri = Segment(jpeg, 0xDD);
    if (c.packet.type > 63) {
      EXPECT_EQ(dri, (Bytes{0x00, 0x10}));
    } else {
      EXPECT_TRUE(dri.empty());
    }
    EXPECT_EQ(rtp.m_bLargeSize, 0);
  }
}

TEST(JpegRtpDepacketiser, ContinuationFragmentsSkipOnlyTheHeaders) {
  JpegPacket plain;
  // A nonzero offset is what makes these continuations.
  plain.offset = 1400;
  JpegPacket restart = plain;
  // 64 is the lowest type with a restart header, which adds 4 bytes to the 8 skipped.
  restart.type = 64;
  restart.restart = 4;
  // A continuation carries no quantisation header even when Q is 128 or more.
  JpegPacket highQ = plain;
  // Reading a quantisation header here would take the scan bytes 12 34 56 for its fields.
  highQ.q = 255;
  for (const auto& [packet, size] : {std::pair{plain, 8}, {restart, 12}, {highQ, 8}}) {
    JpegRTP rtp;
    const Result r = Depacketise(rtp, packet.Build());
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.headerSize, size);
    EXPECT_TRUE(r.untouched);
    EXPECT_EQ(r.kept, packet.scan);
  }
}

TEST(JpegRtpDepacketiser, LargeSizeFlagIsSetOnceAndStays) {
  JpegRTP rtp;
  JpegPacket wide;
  // The size byte counts units of 8 pixels and ends at 255 * 8 = 2040. A 0 stands for a larger
  // picture and is written as 0x0800 = 2048.
  wide.width8 = 0;
  Result r = Depacketise(rtp, wide.Build());
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(rtp.m_bLargeSize, 1);
  const Bytes sof = Segment(r.kept, 0xC0);
  ASSERT_EQ(sof.size(), 15u);
  EXPECT_EQ(Bytes(sof.begin() + 1, sof.begin() + 5), (Bytes{0x01, 0xE0, 0x08, 0x00}));
  JpegPacket normal;
  r = Depacketise(rtp, normal.Build());
  ASSERT_EQ(r.ok, 1);
  // A later packet of ordinary size does not clear the flag.
  EXPECT_EQ(rtp.m_bLargeSize, 1);
  JpegPacket tall;
  tall.height8 = 0;
  // Needs its own object, because the flag in rtp is already set and would hide a missing check of
  // the height.
  JpegRTP other;
  ASSERT_EQ(Depacketise(other, tall.Build()).ok, 1);
  EXPECT_EQ(other.m_bLargeSize, 1);
}

// Before: length 0 with Q of 128 or more computed tables, which washed the
// picture out; RFC 2435 means "the tables sent earlier for this Q".
TEST(JpegRtpDepacketiser, TablesSentEarlierAreReusedForTheirQ) {
  // One object for the whole test: the tables it received are what is tested.
  JpegRTP rtp;
  JpegPacket sent;
  sent.q = 255;
  sent.quantHeader = true;
  sent.tableLength = 128;
  sent.tables = Bytes(128, 3);
  ASSERT_EQ(Depacketise(rtp, sent.Build()).ok, 1);
  JpegPacket again = sent;
  // The quantisation header is still sent, only empty, so 8 + 4 bytes are skipped.
  again.tableLength = 0;
  again.tables.clear();
  Result r = Depacketise(rtp, again.Build());
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.headerSize, 8 + 4 - 623);
  EXPECT_EQ(Segment(r.kept, 0xDB, 0), Concat({{0x00}, Bytes(64, 3)}));
  EXPECT_EQ(Segment(r.kept, 0xDB, 1), Concat({{0x01}, Bytes(64, 3)}));
  // Another Q has no tables of its own yet: computed.
  JpegPacket otherQ = again;
  // Shows that tables are kept under their Q; reusing the last ones received would give threes
  // here.
  otherQ.q = 200;
  r = Depacketise(rtp, otherQ.Build());
  ASSERT_EQ(r.ok, 1);
  const Bytes q200 = Computed(200);
  EXPECT_EQ(Segment(r.kept, 0xDB, 0), Concat({{0x00}, Bytes(q200.begin(), q200.begin() + 64)}));
  // One table received is reused as one table.
  JpegPacket one = sent;
  one.q = 129;
  // The number of tables has to be remembered with the values. Otherwise the second packet would
  // get a 623-byte header instead of one of 554.
  one.tableLength = 64;
  one.tables = Bytes(64, 5);
  ASSERT_EQ(Depacketise(rtp, one.Build()).ok, 1);
  JpegPacket oneAgain = one;
  oneAgain.tableLength = 0;
  oneAgain.tables.clear();
  r = Depacketise(rtp, oneAgain.Build());
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.headerSize, 8 + 4 - 554);
  EXPECT_EQ(Segment(r.kept, 0xDB, 0), Concat({{0x00}, Bytes(64, 5)}));
  EXPECT_TRUE(Segment(r.kept, 0xDB, 1).empty());
}

TEST(JpegRtpDepacketiser, RefusedPacketsWriteNothingAndGiveHeaderSizeZero) {
  struct Case {
    const char* name;
    Bytes packet;
    size_t headroom;
  };
  // Sets the claimed length and the number of bytes sent separately, with Q 255 so that the tables
  // count.
  auto withTables = [](WORD length, size_t sent, BYTE precision = 0) {
    JpegPacket p;
    p.q = 255;
    p.quantHeader = true;
    p.tableLength = length;
    p.precision = precision;
    p.tables = Bytes(sent, 1);
    return p.Build();
  };
  JpegPacket base;
  const Bytes plain = base.Build();
  JpegPacket restart;
  restart.type = 65;
  restart.restart = 16;
  const Bytes restartPacket = restart.Build();
  // The packet has 8 + 4 + 128 + 3 = 143 bytes. Cutting 4 off its end removes the scan data and
  // one table byte, so the claimed 128 no longer fit.
  const Bytes fullTables = withTables(128, 128);
  // Only the 8 fixed bytes remain. The row adds two of the four quantisation header bytes.
  JpegPacket quantCut;
  quantCut.q = 255;
  quantCut.scan.clear();
  // Before: an odd length overwrote the first scan byte, "(bytes + 3) as one
  // byte" overflowed for long tables and the precision byte was ignored.
  const Case cases[] = {
      {"7 bytes", Bytes(plain.begin(), plain.begin() + 7), kHeadroom},
      {"restart header cut off", Bytes(restartPacket.begin(), restartPacket.begin() + 10),
       kHeadroom},
      {"quantisation header cut off", Concat({quantCut.Build(), {0x00, 0x00}}), kHeadroom},
      {"tables longer than the packet", Bytes(fullTables.begin(), fullTables.end() - 4), kHeadroom},
      {"table length 1", withTables(1, 1), kHeadroom},
      {"table length 63", withTables(63, 63), kHeadroom},
      {"table length 65", withTables(65, 65), kHeadroom},
      {"table length 129", withTables(129, 129), kHeadroom},
      {"table length 256", withTables(256, 256), kHeadroom},
      {"16-bit tables", withTables(128, 128, 1), kHeadroom},
      {"precision set with length 0", withTables(0, 0, 0xFF), kHeadroom},
      // Before: the header was written before the receive buffer.
      {"header one byte over the headroom", plain, 614},
      {"header over a small headroom", plain, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object, so no row can fall back on tables from another.
    JpegRTP rtp;
    const Result r = Depacketise(rtp, c.packet, c.headroom);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.headerSize, 0);
    EXPECT_TRUE(r.untouched);
  }
  JpegRTP rtp;
  // The 623-byte header may cover the 8 payload header bytes it replaces, so it needs 623 - 8 =
  // 615 in front. The row with 614 is refused.
  EXPECT_EQ(Depacketise(rtp, plain, 615).ok, 1) << "exactly the headroom the header needs";
}

// The factor is 5000 / Q below 50 and 200 - 2Q from there on: 49 gives 102, 75 gives 50. Q is
// first held between 1 and 99, so 0 acts like 1, and 100 or more acts like 99 with factor 2.
TEST(JpegMakeTables, RfcFactorsAndClamping) {
  struct Case {
    int q;
    int factor;
  } cases[] = {{0, 5000}, {1, 5000}, {10, 500}, {49, 102}, {50, 100},
               {75, 50},  {99, 2},   {100, 2},  {200, 2},  {255, 2}};
  const Bytes base = Computed(50);  // factor 100: the base tables
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const Bytes t = Computed(c.q);
    for (int i = 0; i < 128; ++i) {
      // Adding 50 rounds to the nearest value. A base of 16 becomes 850 / 100 = 8 at Q 75. At Q 99
      // it gives 82 / 100 = 0 and is raised to 1, as a quantiser of 0 is not allowed; at Q 1 it
      // gives 800 and is cut to 255.
      int v = (base[i] * c.factor + 50) / 100;
      v = v < 1 ? 1 : v > 255 ? 255 : v;
      ASSERT_EQ(t[i], v) << i;
    }
  }
  // The loop only compares tables with each other and would accept any base that scales correctly.
  // These two values tie it to the standard luma and chroma tables.
  EXPECT_EQ(base[0], 16);
  EXPECT_EQ(base[64], 17);
}

// ---- Real pictures ----------------------------------------------------------

namespace {

std::string Md5Hex(const BYTE* data, size_t len) {
  uint8_t sum[16];
  av_md5_sum(sum, data, len);
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites. The last
  // terminator lands in hex[32], hence 33 bytes.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// TurboJPEG's RGB decode (accurate DCT, smooth upsampling: djpeg's defaults).
std::string DecodeMd5(const Bytes& jpeg, int* width = nullptr, int* height = nullptr) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  std::string result;
  // If the header cannot be read, nothing is decoded and the result stays empty.
  if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub,
                          &space) == 0) {
    // Three bytes per pixel without row padding, which matches the pitch of 0 passed below.
    std::vector<BYTE> rgb(static_cast<size_t>(w) * h * 3);
    // FFmpeg's payloader leaves out the EOI marker: a warning, not an error.
    if (tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h,
                      TJPF_RGB, 0) == 0 ||
        tjGetErrorCode(tj) == TJERR_WARNING) {
      result = Md5Hex(rgb.data(), rgb.size());
    } else {
      // The message takes the place of the checksum, so a failed comparison shows the reason.
      result = std::string("decode error: ") + tjGetErrorStr2(tj);
    }
  }
  tjDestroy(tj);
  if (width) *width = w;
  if (height) *height = h;
  return result;
}

}  // namespace

TEST(JpegRtpCaptures, RebuiltPicturesDecodeToTheSourcePixels) {
  for (const char* name : {"jpeg_420", "jpeg_422", "jpeg_restart", "mjpeg_ffmpeg"}) {
    SCOPED_TRACE(name);
    const std::vector<Bytes> packets = ReadRtpCapture(std::string(name) + ".rtp");
    const std::vector<std::string> refs = ReadLines(std::string(name) + ".djpeg.md5");
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(refs.size(), 3u);
    // One object per capture, since a picture may rely on tables sent with an earlier one.
    JpegRTP rtp;
    Bytes frame;
    std::vector<std::string> got;
    for (const Bytes& packet : packets) {
      const size_t rtpLen = RtpHeaderLength(packet);
      // The RTP header is cut off but its length is added to the headroom: in a receive buffer
      // those bytes lie in front of the payload and may be overwritten too.
      PacketBuffer buf(Bytes(packet.begin() + static_cast<long>(rtpLen), packet.end()),
                       kHeadroom + rtpLen);
      BYTE* p = buf.Payload();
      INT len = buf.PayloadLength();
      BYTE begin = 0, end = 0;
      ASSERT_EQ(rtp.processHeader(&p, &len, buf.Headroom(), &begin, &end), 1);
      if (begin) {
        EXPECT_LT(p, buf.Payload()) << "the rebuilt header goes in front of the payload";
        // Not empty would mean that the previous picture never got its marker packet.
        EXPECT_TRUE(frame.empty()) << "a first fragment starts the picture";
        frame.clear();
      }
      // Has to happen before the next packet, because p points into this packet's buffer.
      frame.insert(frame.end(), p, p + len);
      // The end flag stays 0 for JPEG, so only the marker bit of the RTP header closes a picture.
      if (RtpMarker(packet)) {
        ASSERT_GE(frame.size(), 4u);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
        int w = 0, h = 0;
        got.push_back(DecodeMd5(frame, &w, &h));
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 120);
        frame.clear();
      }
    }
    // Compares the number of pictures as well as their order and pixels.
    EXPECT_EQ(got, refs);
  }
}

// cjpeg's tables for -quality Q are RFC 2435's for Q, so a picture sent with
// Q below 128 and no tables comes back exactly.
TEST(JpegRtpCaptures, CjpegPicturesCutIntoFragmentsDecodeExactly) {
  for (int q : {10, 50, 75, 99}) {
    SCOPED_TRACE(q);
    const std::string name = "cjpeg_q" + std::to_string(q);
    const Bytes file = ReadFixture(name + ".jpg");
    const std::vector<std::string> ref = ReadLines(name + ".djpeg.md5");
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(ref.size(), 1u);
    // The entropy-coded data starts after the SOS segment.
    size_t pos = 2;
    while (file[pos + 1] != 0xDA) pos += 2 + ((size_t{file[pos + 2]} << 8) | file[pos + 3]);
    // Everything in front of this point is dropped and has to be rebuilt from Q and the picture
    // size alone, so an exact decode also covers the Huffman tables.
    const size_t scan = pos + 2 + ((size_t{file[pos + 2]} << 8) | file[pos + 3]);
    // Three sizes put the cuts at different places in the scan data, which must not affect the
    // result.
    for (size_t fragment : {100u, 333u, 1400u}) {
      JpegRTP rtp;
      Bytes frame;
      for (size_t off = scan; off < file.size(); off += fragment) {
        JpegPacket p;
        p.q = static_cast<BYTE>(q);
        // 20 * 8 = 160 and 15 * 8 = 120 pixels.
        p.width8 = 20;
        p.height8 = 15;
        // Counted from the start of the scan data, so the first fragment gets 0 and with it the
        // rebuilt header. The others are continuations.
        p.offset = static_cast<DWORD>(off - scan);
        p.scan.assign(file.begin() + static_cast<long>(off),
                      file.begin() + static_cast<long>(std::min(off + fragment, file.size())));
        PacketBuffer buf(p.Build(), kHeadroom);
        BYTE* data = buf.Payload();
        INT len = buf.PayloadLength();
        BYTE begin = 0, end = 0;
        ASSERT_EQ(rtp.processHeader(&data, &len, buf.Headroom(), &begin, &end), 1);
        frame.insert(frame.end(), data, data + len);
      }
      EXPECT_EQ(DecodeMd5(frame), ref[0]) << "fragments of " << fragment;
    }
  }
}
