/*
 * Runs H.265 RTP payloads through H265RTP::processHeader and compares the Annex-B data it leaves
 * in the buffer. Check does this for one Case with a new H265RTP object, so no state passes from
 * row to row. The last test places a whole RTP packet in the buffer instead, to show which header
 * bytes the start code replaces and what the object's members hold after the call.
 */
#include <gtest/gtest.h>

#include "live/stream/h265_rtp.h"
#include "tests/live/depack_test_util.h"

using namespace depack_test;

namespace {

Bytes Ap(const std::vector<Bytes>& units) { return Aggregate({0x60, 0x01}, units); }  // type 48

struct Case {
  const char* name;
  Bytes payload;
  size_t headroom;
  BOOL result;
  Bytes output;
  // Unlike the H.264 aggregates, an aggregation packet here reports both begin and end as 1, as it
  // carries complete units.
  BYTE begin, end;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  PacketBuffer buf(c.payload, c.headroom);
  const Bytes before = buf.All();
  H265RTP rtp;
  BYTE* p = buf.Payload();
  INT len = buf.PayloadLength();
  // Values the call never produces, so flags left unwritten show up.
  BYTE begin = 9, end = 9;
  const BOOL r = rtp.processHeader(&p, &len, buf.Headroom(), &begin, &end);
  ASSERT_EQ(r, c.result);
  if (r == 0) {
    EXPECT_EQ(p, buf.Payload());
    EXPECT_EQ(len, buf.PayloadLength());
    EXPECT_EQ(begin, 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(buf.All(), before) << "a refused packet must leave every byte as it was";
    return;
  }
  // Has to hold before the bytes between p and p + len are read.
  ASSERT_TRUE(buf.Inside(p));
  ASSERT_EQ(p + len, buf.End());
  EXPECT_EQ(Bytes(p, p + len), c.output);
  EXPECT_EQ(begin, c.begin);
  EXPECT_EQ(end, c.end);
}

}  // namespace

TEST(H265RtpDepacketiser, PacketKinds) {
  const Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
  const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60};
  const Bytes pps = {0x44, 0x01, 0xC1, 0x72};
  const Bytes idr = {0x26, 0x01, 0xAF, 0x12};
  // An aggregate of n units drops 2 + 2n bytes and adds 4n: three units need 12 - 8 = 4 bytes of
  // headroom, one unit needs none. An FU start drops 3 and adds 6, so it needs 3. Its first header
  // byte keeps the outer bits of the payload header around the FU type: 0xE3 & 0x81 is 0x81, 0xD5
  // & 0x3F is 21, and 0x81 | 21 << 1 gives 0xAB.
  const Case cases[] = {
      {"single NAL unit", idr, 12, 1, WithStartCodes({idr}), 1, 1},
      {"FU start, IDR_W_RADL",
       {0x62, 0x01, 0x93, 0xAA, 0xBB},
       12,
       1,
       {0, 0, 0, 1, 0x26, 0x01, 0xAA, 0xBB},
       1,
       0},
      {"FU start keeps F, layer and temporal id",
       {0xE3, 0x45, 0xD5, 0xCC},
       3,
       1,
       {0, 0, 0, 1, 0xAB, 0x45, 0xCC},
       1,
       1},
      {"FU continuation", {0x62, 0x01, 0x13, 0xCC, 0xDD}, 0, 1, {0xCC, 0xDD}, 0, 0},
      {"FU end", {0x62, 0x01, 0x53, 0xEE}, 0, 1, {0xEE}, 0, 1},
      // Before: only the VPS was passed on and nothing decoded.
      {"AP of VPS, SPS and PPS", Ap({vps, sps, pps}), 12, 1, WithStartCodes({vps, sps, pps}), 1, 1},
      {"AP, exactly the headroom it needs", Ap({vps, sps, pps}), 4, 1,
       WithStartCodes({vps, sps, pps}), 1, 1},
      {"AP of one unit", Ap({idr}), 0, 1, WithStartCodes({idr}), 1, 1},
      // Refused: result 0 and nothing touched.
      {"empty payload", {}, 12, 0, {}, 0, 0},
      {"1-byte payload", {0x26}, 12, 0, {}, 0, 0},
      {"2-byte FU", {0x62, 0x01}, 12, 0, {}, 0, 0},
      {"AP unit longer than the packet", {0x60, 0x01, 0x00, 0x09, 0x40, 0x01}, 12, 0, {}, 0, 0},
      {"AP with a stray byte", Concat({Ap({vps}), {0x00}}), 12, 0, {}, 0, 0},
      {"AP without units", {0x60, 0x01}, 12, 0, {}, 0, 0},
      {"AP over the headroom", Ap({vps, sps, pps}), 3, 0, {}, 0, 0},
      {"single NAL unit over the headroom", idr, 3, 0, {}, 0, 0},
      {"FU start over the headroom", {0x62, 0x01, 0x93, 0xAA}, 2, 0, {}, 0, 0},
  };
  for (const Case& c : cases) Check(c);
}

TEST(H265RtpDepacketiser, SingleUnitStartCodeOverwritesTheRtpHeaderEnd) {
  // A 12-byte RTP header, then the payload.
  Bytes packet = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x12, 0x34, 0x56, 0x78};
  const Bytes unit = {0x26, 0x01, 0xAF, 0x05};
  packet.insert(packet.end(), unit.begin(), unit.end());
  // No extra headroom: the RTP header inside the packet is the only room in front of the payload.
  PacketBuffer buf(packet, 0);
  BYTE* p = buf.Begin() + 12;
  INT len = 4;
  BYTE begin = 0, end = 0;
  H265RTP rtp;
  // The start code lands on bytes 8 to 11 of the header, where RTP keeps the SSRC. A caller that
  // needs that field must read it before this call.
  ASSERT_EQ(rtp.processHeader(&p, &len, 12, &begin, &end), 1);
  EXPECT_EQ(p, buf.Begin() + 8);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(buf.All(), Concat({Bytes(packet.begin(), packet.begin() + 8), {0, 0, 0, 1}, unit}));
  // The type sits in bits 1 to 6 of the first byte: 0x26 >> 1 is 19.
  EXPECT_EQ(rtp.m_bType, 19);
  EXPECT_EQ(rtp.m_bBegin, 1);
  EXPECT_EQ(rtp.m_bEnd, 1);
}
