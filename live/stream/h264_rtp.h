// RTP payload handler for H.264 (RFC 6184): turns each payload into Annex-B
// byte-stream pieces in place.
#pragma once

#include "platform/win_types.h"

class H264RTP {
 public:
  // The depacketisers' one shape (live/stream/depacketiser.h): *payload points
  // at the RTP payload of *length bytes; `headroom` bytes in front of it may
  // be overwritten (the RTP header and the receive buffer's headroom). On 1,
  // *payload and *length describe the Annex-B data to keep, which ends where
  // the packet ends (it starts in front of the payload when start codes were
  // written there); *begin says a NAL unit starts in the packet, *end that one
  // is completed. 0 for an empty or malformed packet, or one whose output
  // needs more headroom: nothing is written, the pointer and length stay and
  // the flags are 0.
  static BOOL processSpecialHeader(BYTE** payload, INT* length, INT headroom, BYTE* begin,
                                   BYTE* end);
};
