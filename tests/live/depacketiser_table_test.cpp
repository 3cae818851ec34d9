// The depacketisers behind one table: each codec's entry, its caller rule,
// and calls through the table that do exactly what the named function does.
#include <gtest/gtest.h>

#include <string>

#include "live/stream/depacketiser.h"
#include "live/stream/frame_types.h"
#include "live/stream/h264_rtp.h"
#include "live/stream/h265_rtp.h"
#include "live/stream/jpeg_rtp.h"
#include "tests/live/depack_test_util.h"

using namespace depack_test;

namespace {

// RFC 2435 main header (type 1, Q 50, 640 x 480) at a fragment offset, then scan data.
Bytes JpegFragment(DWORD offset) {
  // The offset is 24 bits, high byte first: 1400 is 0x000578 and gives 00 05 78. Width and height
  // count blocks of 8 pixels, so 80 and 60 mean 640 and 480. The last three bytes are the scan
  // data.
  return {0,
          static_cast<BYTE>(offset >> 16),
          static_cast<BYTE>(offset >> 8),
          static_cast<BYTE>(offset),
          1,
          50,
          80,
          60,
          0x12,
          0x34,
          0x56};
}

// Everything a call can change, so that two calls can be compared field by field.
struct Outcome {
  BOOL result;
  INT moved;  // pointer movement
  INT length;
  BYTE begin, end;
  Bytes buffer;  // every byte afterwards, headroom included
};

// One packet in a fresh buffer through call(&payload, &length, headroom,
// &begin, &end).
template <typename Call>
Outcome Run(const Bytes& packet, size_t headroom, Call call) {
  PacketBuffer buf(packet, headroom);
  BYTE* p = buf.Payload();
  INT len = buf.PayloadLength();
  Outcome o{};
  // 9 is neither flag value, so a call that leaves a flag unwritten shows up, on a refusal too,
  // where both must read 0.
  o.begin = o.end = 9;
  o.result = call(&p, &len, buf.Headroom(), &o.begin, &o.end);
  // Negative when bytes were put in front of the payload. A four-byte start code before a
  // four-byte NAL unit gives moved -4 and length 8.
  o.moved = static_cast<INT>(p - buf.Payload());
  o.length = len;
  o.buffer = buf.All();
  return o;
}

// Each with fresh state objects.
Outcome ThroughTable(BYTE codec, const Bytes& packet, size_t headroom, bool withState = true) {
  H265RTP h265;
  JpegRTP jpeg;
  // Without state both pointers are null, which is what MissingStateRefusesThePacket needs.
  const DepackState state = withState ? DepackState{&h265, &jpeg} : DepackState{};
  return Run(packet, headroom, [&](BYTE** p, INT* len, INT room, BYTE* begin, BYTE* end) {
    // The entry is used without a null check, so the codec must be one that the table holds.
    return FindDepacketiser(codec)->process(state, p, len, room, begin, end);
  });
}

Outcome Direct(BYTE codec, const Bytes& packet, size_t headroom) {
  H265RTP h265;
  JpegRTP jpeg;
  return Run(packet, headroom, [&](BYTE** p, INT* len, INT room, BYTE* begin, BYTE* end) {
    // The H.264 function is static, so the two state objects go unused on this path.
    if (codec == kCodecH264) return H264RTP::processSpecialHeader(p, len, room, begin, end);
    if (codec == kCodecH265) return h265.processHeader(p, len, room, begin, end);
    return jpeg.processHeader(p, len, room, begin, end);
  });
}

struct Packet {
  const char* name;
  BYTE codec;
  Bytes payload;
  size_t headroom;
  BOOL result;
};

// In H.264, 0x7C & 0x1F is 28, an FU-A; its second byte 0x85 has the start bit and type 5, and
// 0x45 the end bit and type 5. In H.265, (0x62 >> 1) & 0x3F is 49, a fragmentation unit, and 0x93
// has the start bit and type 19. The seven JPEG bytes are one short of the main header. The JPEG
// continuation passes with no headroom at all, while the first fragment is refused with 16 bytes.
const Packet kPackets[] = {
    {"H.264 single NAL unit", kCodecH264, {0x65, 0x88, 0x84, 0x00}, 12, 1},
    {"H.264 FU-A start", kCodecH264, {0x7C, 0x85, 0xAA, 0xBB}, 12, 1},
    {"H.264 FU-A continuation", kCodecH264, {0x7C, 0x45, 0xCC}, 12, 1},
    {"H.264 empty packet", kCodecH264, {}, 12, 0},
    {"H.264 FU-A without its FU header", kCodecH264, {0x7C}, 12, 0},
    {"H.264 start code without headroom", kCodecH264, {0x65, 0x88}, 3, 0},
    {"H.265 single NAL unit", kCodecH265, {0x26, 0x01, 0xAF, 0x12}, 12, 1},
    {"H.265 FU start", kCodecH265, {0x62, 0x01, 0x93, 0xAA}, 12, 1},
    {"H.265 one byte", kCodecH265, {0x26}, 12, 0},
    {"JPEG first fragment", kCodecMjpeg, JpegFragment(0), 1024, 1},
    {"JPEG continuation", kCodecMjpeg, JpegFragment(1400), 0, 1},
    {"JPEG main header cut off", kCodecMjpeg, Bytes(7, 0), 1024, 0},
    {"JPEG header over the headroom", kCodecMjpeg, JpegFragment(0), 16, 0},
};

}  // namespace

TEST(DepacketiserTable, EachCodecAndItsCallerRule) {
  struct Row {
    BYTE codec;
    const char* name;
    DepackRefusal refusal;
    bool takesFlags;
  };
  const Row rows[] = {
      {kCodecH264, "H264RTP::processSpecialHeader", DepackRefusal::kFailSession, true},
      {kCodecH265, "H265RTP::processHeader", DepackRefusal::kFailSession, true},
      // A picture stands alone: a bad packet costs one picture, not the session.
      {kCodecMjpeg, "JpegRTP::processHeader", DepackRefusal::kDropPacket, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Depacketiser* d = FindDepacketiser(r.codec);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bCodec, r.codec);
    EXPECT_EQ(std::string(d->pszName), r.name);
    EXPECT_EQ(d->refusal, r.refusal);
    EXPECT_EQ(d->bTakesFlags, r.takesFlags);
  }
  // MPEG-4 and the codecs sent whole are not depacketised.
  for (BYTE codec : {BYTE{kCodecMpeg4}, BYTE{3}, BYTE{4}, BYTE{6}, BYTE{255}}) {
    // int{codec} prints the number; a BYTE would be printed as a character.
    EXPECT_EQ(FindDepacketiser(codec), nullptr) << int{codec};
  }
}

TEST(DepacketiserTable, CallsThroughTheTableDoWhatTheNamedFunctionDoes) {
  for (const Packet& c : kPackets) {
    SCOPED_TRACE(c.name);
    const Outcome table = ThroughTable(c.codec, c.payload, c.headroom);
    const Outcome direct = Direct(c.codec, c.payload, c.headroom);
    // The expected result is written in the table of packets, so both paths failing alike would
    // still be noticed.
    ASSERT_EQ(table.result, c.result);
    EXPECT_EQ(direct.result, table.result);
    EXPECT_EQ(table.moved, direct.moved);
    EXPECT_EQ(table.length, direct.length);
    EXPECT_EQ(table.begin, direct.begin);
    EXPECT_EQ(table.end, direct.end);
    EXPECT_EQ(table.buffer, direct.buffer);
    const INT payloadLength = static_cast<INT>(c.payload.size());
    if (table.result == 1) {
      // The one shape: what is kept ends where the packet ends.
      EXPECT_EQ(table.moved + table.length, payloadLength);
      // The new start may not lie before the allocation.
      EXPECT_GE(table.moved, -static_cast<INT>(c.headroom));
    } else {
      // A refusal must leave pointer, length and bytes as they were, so that the caller still has
      // the packet whole.
      EXPECT_EQ(table.moved, 0);
      EXPECT_EQ(table.length, payloadLength);
      EXPECT_EQ(table.begin, 0);
      EXPECT_EQ(table.end, 0);
      // A new buffer built from the same input has the same 0xEE headroom, so equality proves that
      // no byte was written.
      EXPECT_EQ(table.buffer, PacketBuffer(c.payload, c.headroom).All());
    }
  }
}

TEST(DepacketiserTable, MissingStateRefusesThePacket) {
  for (BYTE codec : {BYTE{kCodecH265}, BYTE{kCodecMjpeg}}) {
    SCOPED_TRACE(int{codec});
    // Both packets are well formed and the headroom is ample, so only the missing state can cause
    // the refusal.
    const Bytes packet = codec == kCodecH265 ? Bytes{0x26, 0x01, 0xAF} : JpegFragment(0);
    const Outcome o = ThroughTable(codec, packet, 1024, false);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.moved, 0);
    EXPECT_EQ(o.length, static_cast<INT>(packet.size()));
    EXPECT_EQ(o.begin, 0);
    EXPECT_EQ(o.end, 0);
  }
  // H.264 keeps no state.
  EXPECT_EQ(ThroughTable(kCodecH264, {0x65, 0x88}, 12, false).result, 1);
}
