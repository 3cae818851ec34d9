// Annex-B helpers shared by the H.264 and H.265 depacketisers and tools.
#pragma once

#include "platform/win_types.h"

// Finds the first 00 00 01 or 00 00 00 01 whose first byte lies at least five
// bytes before the end (so the NAL unit header after it is inside the buffer).
// Out: the offset of the start code and of the NAL unit after it.
bool FindAnnexBStartCode(const BYTE* buffer, INT length, INT* startCodePos, INT* nalStart);

// Rewrites the aggregation units of an RTP payload in place as 00 00 00 01 +
// unit. The units follow `headerLen` bytes of payload header; each is a 16-bit
// big-endian size, `unitSkip` bytes of per-unit fields (decoding order and
// time-stamp offsets, counted in the size) and the NAL unit. The output ends
// where the packet ends and may begin up to `headroom` bytes before the
// payload. Every size is checked against the packet before anything is
// written; false (nothing written) for a malformed or empty aggregation or an
// output that needs more headroom. Out: the offset of the output from the
// payload (negative when it begins in front of it).
bool RewriteAggregationUnits(BYTE* payload, INT length, INT headerLen, INT unitSkip, INT headroom,
                             INT* outStart);

// Copies src[0, length) to dst dropping every 0x03 that follows two zero bytes.
// dst holds at least length bytes. Returns the bytes written.
INT CopyWithoutEmulationPrevention(const BYTE* src, INT length, BYTE* dst);
