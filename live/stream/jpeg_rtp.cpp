/*
 * Turns RTP/JPEG packets into ordinary JPEG data by replacing the payload headers with a complete
 * JFIF header, built in place. processHeader parses the headers, picks the quantisation tables,
 * sizes the new header with JpegHeaderLength and has JpegMakeHeaders write it so that it ends
 * where the scan data starts. The size function and the writer must therefore agree to the byte.
 * Tables received in one packet are kept in the object for later pictures with the same Q, so
 * packets of one stream should go through one JpegRTP in arrival order.
 */
#include "live/stream/jpeg_rtp.h"

#include <cstring>
#include <initializer_list>

#include "support/str_utils.h"

namespace {

// RFC 2435 Appendix A: luminance then chrominance, zigzag order.
constexpr BYTE kBaseTables[128] = {
    16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,  //
    26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,  //
    56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,  //
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,  //
    17, 18, 18,  24,  21,  24, 47, 26,  26,  47,  99,  66,  56, 66,  99,  99,  //
    99, 99, 99,  99,  99,  99, 99, 99,  99,  99,  99,  99,  99, 99,  99,  99,  //
    99, 99, 99,  99,  99,  99, 99, 99,  99,  99,  99,  99,  99, 99,  99,  99,  //
    99, 99, 99,  99,  99,  99, 99, 99,  99,  99,  99,  99,  99, 99,  99,  99};

// ITU-T T.81 Annex K.3 to K.6.
constexpr BYTE kLumDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// Each counts array holds the number of Huffman codes of 1 to 16 bits, and its sum must equal the
// size of the symbols array paired with it: 12 for the DC tables, 162 for the AC tables.
constexpr BYTE kLumDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr BYTE kChmDcCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr BYTE kChmDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr BYTE kLumAcCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr BYTE kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr BYTE kChmAcCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr BYTE kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Advances the caller's cursor, taken by reference, and checks no bound: the room must have been
// established beforehand, as processHeader does with its headroom test.
void Put(BYTE*& p, std::initializer_list<BYTE> bytes) {
  for (BYTE b : bytes) *p++ = b;
}

}  // namespace

// A table length of 0 marks the cache as empty, so the initial Q of 0 is never taken for a stored
// one.
JpegRTP::JpegRTP() : m_bLargeSize(0), m_baTables{}, m_wTablesLen(0), m_bTablesQ(0) {}

BOOL JpegRTP::processHeader(BYTE** payload, INT* length, INT headroom, BYTE* begin, BYTE* end) {
  *begin = 0;
  *end = 0;
  BYTE* p = *payload;
  const INT n = *length;
  if (p == nullptr || n < 8) return 0;
  // The offset is a 24-bit big-endian byte position within the picture's scan data; 0 identifies
  // the first fragment.
  const DWORD fragmentOffset = (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | p[3];
  const INT type = p[4];
  const INT q = p[5];
  // Sizes travel in units of 8 pixels, so a byte of 240 means 1920 and the largest value, 255,
  // means 2040.
  INT width = p[6] * 8;
  INT height = p[7] * 8;
  // Devices with pictures of 2,048 or more append the real size to the frame.
  if (width == 0 || height == 0) m_bLargeSize = 1;
  if (width == 0) width = 2048;
  if (height == 0) height = 2048;
  INT header = 8;
  INT restart = 0;
  // Types above 63 carry a 4-byte restart header behind the main one in every fragment, so it has
  // to be skipped before continuation fragments return too. Only its first two bytes, the
  // interval, are used.
  if (type > 63) {
    if (n < header + 4) return 0;
    restart = ReadBE16(p + 8);
    header += 4;
  }
  // Continuation fragments carry no quantisation table header, so whatever follows is scan data
  // and Q needs no handling.
  if (fragmentOffset != 0) {
    *payload = p + header;
    *length = n - header;
    return 1;
  }

  BYTE tables[128];
  INT tableLen = 128;
  bool received = false;
  if (q >= 128) {
    if (n < header + 4) return 0;
    const BYTE mbz = p[header];
    const BYTE precision = p[header + 1];
    const INT len = ReadBE16(p + header + 2);
    header += 4;
    // SOF0 takes 8-bit tables only: none, one or two of 64 bytes.
    if (precision != 0 || (len != 0 && len != 64 && len != 128)) return 0;
    if (n < header + len) return 0;
    if (mbz != 0) {
      JpegMakeTables(q, tables);
    } else if (len != 0) {
      // The copy is needed because the tables lie inside the area that the rebuilt header will
      // overwrite.
      memcpy(tables, p + header, static_cast<size_t>(len));
      tableLen = len;
      received = true;
    } else if (m_wTablesLen != 0 && m_bTablesQ == q) {
      // Tables sent earlier for this Q; computing them would wash the picture out.
      memcpy(tables, m_baTables, m_wTablesLen);
      tableLen = m_wTablesLen;
    } else {
      JpegMakeTables(q, tables);
    }
    header += len;  // the tables announced are skipped whatever MBZ says
  } else {
    JpegMakeTables(q, tables);
  }

  const INT jfif = JpegHeaderLength(tableLen, restart);
  // The consumed RTP headers provide part of the room. With two tables in the packet and no
  // restart interval, the new header takes 623 bytes and replaces 140, so 483 bytes of headroom
  // are needed; with Q below 128 it replaces only 8 and needs 615.
  if (jfif - header > headroom) return 0;
  // The cache is updated only after the last check has passed, so a rejected packet leaves the
  // earlier tables usable.
  if (received) {
    memcpy(m_baTables, tables, static_cast<size_t>(tableLen));
    m_wTablesLen = static_cast<WORD>(tableLen);
    m_bTablesQ = static_cast<BYTE>(q);
  }
  JpegMakeHeaders(p + header - jfif, type, width, height, tables, tableLen, restart);
  *payload = p + header - jfif;
  *length = n - header + jfif;
  *begin = 1;
  return 1;
}

void JpegMakeTables(INT q, BYTE* tables) {
  if (q < 1) q = 1;
  if (q > 99) q = 99;
  // Q 50 gives factor 100 and leaves the base tables as they are; Q 25 gives 200 and doubles them,
  // so 16 becomes 32. The clamp to 99 above keeps the factor at 2 or more, and the one to 1
  // prevents a division by zero.
  const INT factor = q < 50 ? 5000 / q : 200 - q * 2;
  for (INT i = 0; i < 128; ++i) {
    INT v = (kBaseTables[i] * factor + 50) / 100;
    // At Q 99 the entry 16 becomes (16 * 2 + 50) / 100 = 0, and a quantiser step of zero is not
    // valid, hence the lower bound. The upper one keeps the value within an 8-bit table entry.
    if (v < 1) v = 1;
    if (v > 255) v = 255;
    tables[i] = static_cast<BYTE>(v);
  }
}

INT JpegHeaderLength(INT tableLen, INT restartInterval) {
  // The 490 is SOI and APP0 (20), one DQT prefix (5), SOF0 (19), four DHT segments (432) and SOS
  // (14). A second table adds another 5-byte prefix and a restart interval a 6-byte DRI. Any
  // change to the segments JpegMakeHeaders writes must be matched here.
  return (tableLen > 64 ? 495 : 490) + tableLen + (restartInterval != 0 ? 6 : 0);
}

void JpegMakeHuffmanHeader(BYTE** cursor, const BYTE* counts, const BYTE* symbols, INT symbolCount,
                           INT tableClass, INT tableId) {
  BYTE* p = *cursor;
  // The segment length is written with a zero high byte, so symbolCount may not exceed 236; the
  // 162 AC symbols give 181.
  Put(p, {0xFF, 0xC4, 0x00, static_cast<BYTE>(3 + 16 + symbolCount),
          static_cast<BYTE>(tableClass * 16 + tableId)});
  memcpy(p, counts, 16);
  p += 16;
  memcpy(p, symbols, static_cast<size_t>(symbolCount));
  p += symbolCount;
  *cursor = p;
}

INT JpegMakeHeaders(BYTE* dst, INT type, INT width, INT height, const BYTE* tables, INT tableLen,
                    INT restartInterval) {
  BYTE* p = dst;
  Put(p, {0xFF, 0xD8});
  Put(p, {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00,
          0x01, 0x00, 0x00});
  // Without a DRI segment a decoder does not expect restart markers in the scan, so it is written
  // whenever the packet announced an interval.
  if (restartInterval != 0) {
    Put(p, {0xFF, 0xDD, 0x00, 0x04, static_cast<BYTE>(restartInterval >> 8),
            static_cast<BYTE>(restartInterval)});
  }
  const bool two = tableLen > 64;
  const INT first = two ? tableLen / 2 : tableLen;
  Put(p, {0xFF, 0xDB, 0x00, static_cast<BYTE>(first + 3), 0x00});
  memcpy(p, tables, static_cast<size_t>(first));
  p += first;
  if (two) {
    const INT second = tableLen - first;
    Put(p, {0xFF, 0xDB, 0x00, static_cast<BYTE>(second + 3), 0x01});
    memcpy(p, tables + first, static_cast<size_t>(second));
    p += second;
  }
  // With a single table the colour components must refer to table 0, since table 1 is never
  // defined.
  const BYTE chromaTable = two ? 1 : 0;
  Put(p, {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<BYTE>(height >> 8), static_cast<BYTE>(height),
          static_cast<BYTE>(width >> 8), static_cast<BYTE>(width), 0x03});
  // Only the lowest bit of the type matters here, so 65 is handled like 1: odd types sample
  // luminance 2x2 (4:2:0), even ones 2x1 (4:2:2).
  Put(p, {0x01, static_cast<BYTE>((type & 1) ? 0x22 : 0x21), 0x00});
  Put(p, {0x02, 0x11, chromaTable});
  Put(p, {0x03, 0x11, chromaTable});
  JpegMakeHuffmanHeader(&p, kLumDcCounts, kLumDcSymbols, sizeof(kLumDcSymbols), 0, 0);
  JpegMakeHuffmanHeader(&p, kLumAcCounts, kLumAcSymbols, sizeof(kLumAcSymbols), 1, 0);
  JpegMakeHuffmanHeader(&p, kChmDcCounts, kChmDcSymbols, sizeof(kChmDcSymbols), 0, 1);
  JpegMakeHuffmanHeader(&p, kChmAcCounts, kChmAcSymbols, sizeof(kChmAcSymbols), 1, 1);
  // The scan header assigns Huffman tables 0 to component 1 and tables 1 to components 2 and 3,
  // matching the ids given to the four DHT segments above.
  Put(p, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  return static_cast<INT>(p - dst);
}
