/*
 * Puts the H.264, H.265 and JPEG payload handlers behind one function type and lists them in a
 * table by codec. A receive path gets its entry from FindDepacketiser and then calls process for
 * each packet with the session's DepackState.
 */
#include "live/stream/depacketiser.h"

#include "live/stream/frame_types.h"
#include "live/stream/h264_rtp.h"
#include "live/stream/h265_rtp.h"
#include "live/stream/jpeg_rtp.h"

namespace {

// Gives a missing handler object the same result as a refused packet: both flags 0, payload and
// length untouched.
BOOL Refuse(BYTE* begin, BYTE* end) {
  *begin = 0;
  *end = 0;
  return 0;
}

// The state goes unused because the H.264 handler is static; the parameter is there to fit
// DepackFn.
BOOL DepackH264(const DepackState&, BYTE** payload, INT* length, INT headroom, BYTE* begin,
                BYTE* end) {
  return H264RTP::processSpecialHeader(payload, length, headroom, begin, end);
}

BOOL DepackH265(const DepackState& state, BYTE** payload, INT* length, INT headroom, BYTE* begin,
                BYTE* end) {
  if (state.pH265RTP == nullptr) return Refuse(begin, end);
  return state.pH265RTP->processHeader(payload, length, headroom, begin, end);
}

BOOL DepackJpeg(const DepackState& state, BYTE** payload, INT* length, INT headroom, BYTE* begin,
                BYTE* end) {
  if (state.pJpegRTP == nullptr) return Refuse(begin, end);
  return state.pJpegRTP->processHeader(payload, length, headroom, begin, end);
}

}  // namespace

// The receive paths' rules: an H.264 or H.265 refusal fails the session; a
// JPEG refusal drops only that packet (every picture stands alone).
const Depacketiser kDepacketisers[3] = {
    {kCodecH264, "H264RTP::processSpecialHeader", DepackH264, DepackRefusal::kFailSession, true},
    {kCodecH265, "H265RTP::processHeader", DepackH265, DepackRefusal::kFailSession, true},
    {kCodecMjpeg, "JpegRTP::processHeader", DepackJpeg, DepackRefusal::kDropPacket, false},
};

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const Depacketiser* FindDepacketiser(BYTE codec) {
  for (const Depacketiser& d : kDepacketisers) {
    if (d.bCodec == codec) return &d;
  }
  return nullptr;
}
