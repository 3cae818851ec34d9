// RTP/JPEG depacketiser (RFC 2435): rebuilds the JFIF header of each picture
// in front of its first fragment.
#pragma once

#include "platform/win_types.h"

class JpegRTP {
 public:
  JpegRTP();

  // The depacketisers' one shape (live/stream/depacketiser.h): *payload
  // points at the RTP payload of *length bytes; `headroom` bytes in front of
  // it may be overwritten. On 1, *payload and *length describe the data to
  // keep, which ends where the packet ends: a continuation fragment's scan
  // data behind the RFC 2435 headers, or a first fragment's scan data behind
  // the JFIF header rebuilt in front of it. *begin says the packet is a
  // picture's first fragment; *end is 0, as only the RTP marker ends a
  // picture. 0 for a packet too short for the headers it announces, with
  // tables other than one or two 8-bit tables, or whose header needs more
  // headroom: nothing is written, the pointer and length stay and the flags
  // are 0.
  BOOL processHeader(BYTE** payload, INT* length, INT headroom, BYTE* begin, BYTE* end);

  // Set once a packet gave width or height 0; the picture size then comes from
  // the device's trailer.
  BYTE m_bLargeSize;
  // The last tables received in a packet, with their Q: a later packet with
  // that Q and table length 0 uses them again (RFC 2435 4.2).
  BYTE m_baTables[128];
  WORD m_wTablesLen;  // 0 none, 64 or 128
  BYTE m_bTablesQ;
};

// The 128-byte luminance and chrominance tables for Q (RFC 2435 Appendix A).
void JpegMakeTables(INT q, BYTE* tables);

// Writes the JFIF header (SOI to SOS) for a picture; returns its length:
// 490 + tableLen with one table (tableLen 64 or less), 495 + tableLen with
// two, plus 6 with a restart interval.
INT JpegMakeHeaders(BYTE* dst, INT type, INT width, INT height, const BYTE* tables, INT tableLen,
                    INT restartInterval);

// One DHT segment at *cursor, which moves past it.
void JpegMakeHuffmanHeader(BYTE** cursor, const BYTE* counts, const BYTE* symbols, INT symbolCount,
                           INT tableClass, INT tableId);

// Length of the JFIF header JpegMakeHeaders writes.
INT JpegHeaderLength(INT tableLen, INT restartInterval);
