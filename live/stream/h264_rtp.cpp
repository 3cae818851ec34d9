#include "live/stream/h264_rtp.h"

#include <cstring>

#include "live/stream/nal_units.h"
#include "support/trace.h"

namespace {

constexpr BYTE kStartCode[4] = {0, 0, 0, 1};

// Aggregation packets: payload header length and per-unit fields after each
// unit's size (decoding order number difference and time-stamp offset).
struct AggregationForm {
  BYTE type;
  BYTE headerLen;
  BYTE unitSkip;
};
constexpr AggregationForm kAggregations[] = {
    {24, 1, 0},  // STAP-A
    {25, 3, 0},  // STAP-B: decoding order number in the header
    {26, 3, 3},  // MTAP16
    {27, 3, 4},  // MTAP24
};

BOOL Refuse(INT line, INT length, INT type, BYTE* begin, BYTE* end) {
  TracePrintf("???#%d H264RTP::processSpecialHeader:packetSize=%d, nalType = %d. \n", line, length,
              type);
  *begin = 0;
  *end = 0;
  return 0;
}

// The data kept starts `start` bytes after the payload (before it when negative).
BOOL Keep(BYTE** payload, INT* length, INT start, BYTE begin, BYTE end, BYTE* outBegin,
          BYTE* outEnd) {
  *payload += start;
  *length -= start;
  *outBegin = begin;
  *outEnd = end;
  return 1;
}

}  // namespace

BOOL H264RTP::processSpecialHeader(BYTE** payload, INT* length, INT headroom, BYTE* begin,
                                   BYTE* end) {
  BYTE* p = *payload;
  const INT n = *length;
  if (n < 1) return Refuse(__LINE__, n, -1, begin, end);
  const INT type = p[0] & 0x1F;

  for (const AggregationForm& form : kAggregations) {
    if (form.type != type) continue;
    INT start = 0;
    if (!RewriteAggregationUnits(p, n, form.headerLen, form.unitSkip, headroom, &start)) {
      return Refuse(__LINE__, n, type, begin, end);
    }
    return Keep(payload, length, start, 1, 0, begin, end);
  }

  if (type == 28 || type == 29) {
    // FU-A, or FU-B with its decoding order number after the FU header.
    const INT header = type == 28 ? 2 : 4;
    if (n < header) return Refuse(__LINE__, n, type, begin, end);
    const BYTE fu = p[1];
    const BYTE endBit = (fu & 0x40) ? 1 : 0;
    if (!(fu & 0x80)) return Keep(payload, length, header, 0, endBit, begin, end);
    // Start: the rebuilt NAL unit header goes right before the fragment, the
    // start code before it.
    const INT nal = header - 1;
    if (nal - 4 < -headroom) return Refuse(__LINE__, n, type, begin, end);
    const BYTE nalHeader = static_cast<BYTE>((p[0] & 0xE0) | (fu & 0x1F));
    memcpy(p + nal - 4, kStartCode, 4);
    p[nal] = nalHeader;
    return Keep(payload, length, nal - 4, 1, endBit, begin, end);
  }

  // A single NAL unit packet (types 1 to 23, and 0, 30 and 31).
  if (headroom < 4) return Refuse(__LINE__, n, type, begin, end);
  memcpy(p - 4, kStartCode, 4);
  return Keep(payload, length, -4, 1, 1, begin, end);
}
