// The RTP depacketisers of the video codecs behind one table, so a receive
// path looks its codec up once and calls every packet the same way.
#pragma once

#include "platform/win_types.h"

class H265RTP;
class JpegRTP;

// The per-session objects the depacketisers work with: the session's H.265
// handler and its holder's RTP/JPEG state (H.264 keeps none). A depacketiser
// whose object is missing refuses every packet.
struct DepackState {
  H265RTP* pH265RTP;
  JpegRTP* pJpegRTP;
};

// What the receive path does with a packet its depacketiser refuses.
enum class DepackRefusal : BYTE {
  kDropPacket,   // skip the packet, the session goes on
  kFailSession,  // the session fails
};

// The shape every depacketiser has (H264RTP::processSpecialHeader,
// H265RTP::processHeader, JpegRTP::processHeader): *payload points at the RTP
// payload of *length bytes, `headroom` bytes in front of it may be
// overwritten. On 1, *payload and *length describe the data to keep, which
// ends where the packet ends and may start in front of the payload (start
// codes, a rebuilt JPEG header); *begin says the packet starts a unit, *end
// that it completes one. On 0 nothing is written, the pointer and length stay
// and the flags are 0.
using DepackFn = BOOL (*)(const DepackState& state, BYTE** payload, INT* length, INT headroom,
                          BYTE* begin, BYTE* end);

struct Depacketiser {
  BYTE bCodec;  // MediaDataRec::bStreamFormat
  const char* pszName;
  DepackFn process;
  DepackRefusal refusal;
  // The begin and end flags replace the ones the RTP header gave. Not for
  // Motion JPEG: a picture begins at fragment offset 0 and ends at the
  // marker bit, which the RTP header rules already read.
  bool bTakesFlags;
};

// One entry per codec that is depacketised: H.264, H.265, Motion JPEG.
extern const Depacketiser kDepacketisers[3];

// The entry for a codec, or null for a codec whose payload is kept as it comes.
const Depacketiser* FindDepacketiser(BYTE codec);
