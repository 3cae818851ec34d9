/*
 * Feeds single RTP payloads to H264RTP::processSpecialHeader, which turns them into Annex-B data
 * inside the receive buffer. Each Case goes through Check, which lays the payload behind a given
 * number of free bytes, makes the call and compares pointer, length, bytes and flags. An accepted
 * packet may grow forwards into those free bytes but has to end where the packet ended; a refused
 * one must leave the buffer and the caller's variables as they were, apart from the two flags,
 * which become 0.
 */
#include <gtest/gtest.h>

#include "live/stream/h264_rtp.h"
#include "tests/live/depack_test_util.h"

using namespace depack_test;

namespace {

// The first byte serves as the NAL header, so n must be at least 1. The 0x5A filler holds no zeros
// and cannot be mistaken for a start code.
Bytes Repeat(BYTE first, size_t n) {
  Bytes b(n, 0x5A);
  b[0] = first;
  return b;
}

// STAP-A of the given units.
Bytes Stap(BYTE header, const std::vector<Bytes>& units) { return Aggregate({header}, units); }

struct Case {
  const char* name;
  Bytes payload;
  // Bytes in front of the payload that the call may overwrite.
  size_t headroom;
  BOOL result;
  Bytes output;  // the Annex-B data kept (ends at the packet's end)
  INT size;      // special-header size
  // Whether the packet holds the first and the last piece of a unit. Aggregates expect begin 1 and
  // end 0. In refused rows output, size and both flags go unread, because Check returns before it
  // uses them.
  BYTE begin, end;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  PacketBuffer buf(c.payload, c.headroom);
  // The copy covers the headroom too, so a write in front of the payload is noticed as well.
  const Bytes before = buf.All();
  // p and len are working copies that the call moves; buf keeps the original position for the
  // comparisons.
  BYTE* p = buf.Payload();
  INT len = buf.PayloadLength();
  // 9 is neither 0 nor 1, so a call that forgets to set a flag fails even on a refused packet.
  BYTE begin = 9, end = 9;
  const BOOL r = H264RTP::processSpecialHeader(&p, &len, buf.Headroom(), &begin, &end);
  ASSERT_EQ(r, c.result);
  if (r == 0) {
    EXPECT_EQ(p, buf.Payload());
    EXPECT_EQ(len, buf.PayloadLength());
    EXPECT_EQ(begin, 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(buf.All(), before) << "a refused packet must leave every byte as it was";
    return;
  }
  // This and the end check below are fatal, because the output is then read straight through p and
  // len.
  ASSERT_TRUE(buf.Inside(p));
  // The pointer moved by the special-header size; the length follows it.
  EXPECT_EQ(p, buf.Payload() + c.size);
  EXPECT_EQ(len, buf.PayloadLength() - c.size);
  ASSERT_EQ(p + len, buf.End());
  EXPECT_EQ(Bytes(p, p + len), c.output);
  EXPECT_EQ(begin, c.begin);
  EXPECT_EQ(end, c.end);
}

}  // namespace

TEST(H264RtpDepacketiser, PacketKinds) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes aud = {0x09, 0xF0};
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
  const Bytes big1 = Repeat(0x67, 300), big2 = Repeat(0x68, 250);
  // The size is the bytes dropped minus the bytes added. A STAP-A of n units drops 1 + 2n and adds
  // 4n: two units give 5 - 8 = -3, three give 7 - 12 = -5. An FU-A start drops 2 and adds a start
  // code plus one rebuilt header byte, 2 - 5 = -3. That byte takes its top three bits from the
  // first byte and its type from the second: 0x7C and 0x85 give 0x60 | 0x05 = 0x65. An MTAP16 of
  // two units drops 3 + 2 * 5 = 13 and adds 8, so it needs no headroom.
  const Case cases[] = {
      {"single NAL unit", idr, 12, 1, WithStartCodes({idr}), -4, 1, 1},
      {"single NAL unit, exactly 4 bytes of headroom", idr, 4, 1, WithStartCodes({idr}), -4, 1, 1},
      {"FU-A start", {0x7C, 0x85, 0xAA, 0xBB}, 12, 1, {0, 0, 0, 1, 0x65, 0xAA, 0xBB}, -3, 1, 0},
      {"FU-A continuation", {0x7C, 0x05, 0xCC, 0xDD}, 12, 1, {0xCC, 0xDD}, 2, 0, 0},
      {"FU-A end", {0x7C, 0x45, 0xEE}, 12, 1, {0xEE}, 2, 0, 1},
      {"FU-A start and end", {0x7C, 0xC5, 0x11}, 12, 1, {0, 0, 0, 1, 0x65, 0x11}, -3, 1, 1},
      {"FU-A start without data", {0x5C, 0x81}, 12, 1, {0, 0, 0, 1, 0x41}, -3, 1, 0},
      // Before: FU-B was taken for FU-A and its decoding order number went
      // into the picture.
      {"FU-B start", {0x7D, 0x85, 0x12, 0x34, 0xAA}, 12, 1, {0, 0, 0, 1, 0x65, 0xAA}, -1, 1, 0},
      {"FU-B continuation", {0x7D, 0x45, 0x12, 0x34, 0xAB}, 12, 1, {0xAB}, 4, 0, 1},
      {"STAP-A of SPS and PPS", Stap(0x18, {sps, pps}), 12, 1, WithStartCodes({sps, pps}), -3, 1,
       0},
      // Before: an AUD first ended the gathering and SPS/PPS kept their size
      // fields (GStreamer's zero-latency mode).
      {"STAP-A led by an AUD", Stap(0x18, {aud, sps, pps}), 12, 1, WithStartCodes({aud, sps, pps}),
       -5, 1, 0},
      {"STAP-A led by a slice", Stap(0x18, {idr, pps}), 12, 1, WithStartCodes({idr, pps}), -3, 1,
       0},
      {"STAP-A with a slice behind SPS and PPS", Stap(0x18, {sps, pps, idr}), 12, 1,
       WithStartCodes({sps, pps, idr}), -5, 1, 0},
      // Before: more than 512 gathered bytes failed the session.
      {"STAP-A of 300 and 250 bytes", Stap(0x18, {big1, big2}), 12, 1, WithStartCodes({big1, big2}),
       -3, 1, 0},
      {"STAP-A of 600 bytes", Stap(0x18, {Repeat(0x67, 600)}), 12, 1,
       WithStartCodes({Repeat(0x67, 600)}), -1, 1, 0},
      {"STAP-A, exactly the headroom it needs", Stap(0x18, {sps, pps}), 3, 1,
       WithStartCodes({sps, pps}), -3, 1, 0},
      {"STAP-B",
       {0x19, 0x00, 0x07, 0x00, 0x02, 0x68, 0xCE},
       12,
       1,
       {0, 0, 0, 1, 0x68, 0xCE},
       1,
       1,
       0},
      // Before: only the first unit was converted; DOND and offsets of later
      // units stayed in the stream.
      {"MTAP16",
       {0x1A, 0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x10, 0x67, 0x42, 0x00, 0x04, 0x02, 0x00, 0x20,
        0x68},
       0,
       1,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68},
       5,
       1,
       0},
      {"MTAP24",
       {0x1B, 0x00, 0x05, 0x00, 0x06, 0x01, 0x00, 0x00, 0x10, 0x65, 0x01},
       0,
       1,
       {0, 0, 0, 1, 0x65, 0x01},
       5,
       1,
       0},
      // Refused: result 0 and nothing touched.
      {"empty payload", {}, 12, 0, {}, 0, 0, 0},
      {"1-byte FU-A", {0x7C}, 12, 0, {}, 0, 0, 0},
      {"FU-B without its decoding order number", {0x7D, 0x85, 0x12}, 12, 0, {}, 0, 0, 0},
      {"STAP-A unit longer than the packet", {0x18, 0x00, 0x09, 0x67, 0x42}, 12, 0, {}, 0, 0, 0},
      {"STAP-A second unit longer than the packet",
       {0x18, 0x00, 0x01, 0x09, 0x00, 0x05, 0x68},
       12,
       0,
       {},
       0,
       0,
       0},
      {"STAP-A with a stray byte after the units",
       {0x18, 0x00, 0x02, 0x68, 0xCE, 0x00},
       12,
       0,
       {},
       0,
       0,
       0},
      {"STAP-A without units", {0x18}, 12, 0, {}, 0, 0, 0},
      {"MTAP16 unit shorter than its fields",
       {0x1A, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00},
       12,
       0,
       {},
       0,
       0,
       0},
      {"single NAL unit over the headroom", idr, 3, 0, {}, 0, 0, 0},
      {"FU-A start over the headroom", {0x7C, 0x85, 0xAA}, 2, 0, {}, 0, 0, 0},
      {"FU-B start over the headroom", {0x7D, 0x85, 0x12, 0x34, 0xAA}, 0, 0, {}, 0, 0, 0},
      {"STAP-A over the headroom", Stap(0x18, {sps, pps}), 2, 0, {}, 0, 0, 0},
      {"large STAP-A over the headroom", Stap(0x18, {big1, big2}), 2, 0, {}, 0, 0, 0},
  };
  for (const Case& c : cases) Check(c);
}

TEST(H264RtpDepacketiser, ManyUnitsGrowIntoTheHeadroomByTwoBytesEach) {
  std::vector<Bytes> units;
  // Lengths run from 1 to 7 bytes, so some units are shorter than the growth already built up by
  // their neighbours. Moving the data in the wrong order would overwrite units not yet read.
  for (int i = 0; i < 40; ++i) units.push_back(Repeat(static_cast<BYTE>(0x06), 1 + i % 7));
  const Bytes payload = Stap(0x18, units);
  // The header and 40 size fields free 1 + 80 bytes and the start codes take 160, which leaves 79
  // to find in the headroom. One byte less must refuse the whole packet.
  Check({"40 units", payload, 79, 1, WithStartCodes(units), -79, 1, 0});
  Check({"40 units, one byte short", payload, 78, 0, {}, 0, 0, 0});
}
