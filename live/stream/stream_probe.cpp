#include "live/stream/stream_probe.h"

#include "live/stream/bit_reader.h"
#include "support/str_utils.h"

namespace {

// Bits that vop_time_increment takes: enough for resolution - 1, at least 1.
INT TimeIncrementBits(DWORD resolution) {
  const DWORD top = resolution > 0 ? resolution - 1 : 0;
  INT bits = 1;
  while (bits < 32 && (top >> bits) != 0) ++bits;
  return bits;
}

}  // namespace

bool GetMpeg4VolSize(const BYTE* buffer, INT length, DWORD* width, DWORD* height) {
  if (buffer == nullptr) return false;
  INT i = 0;
  while (i + 4 <= length) {
    if (buffer[i] != 0 || buffer[i + 1] != 0 || buffer[i + 2] != 1 ||
        (buffer[i + 3] & 0xF0) != 0x20) {
      ++i;
      continue;
    }
    BitReader r;
    r.Init(buffer + i + 4, static_cast<DWORD>(length - i - 4));
    r.ReadBit();      // random_accessible_vol
    r.ReadBits(8);    // video_object_type_indication
    DWORD verid = 1;  // when the layer has no identifier
    if (r.ReadBit()) {
      verid = r.ReadBits(4);
      r.ReadBits(3);  // priority
    }
    if (r.ReadBits(4) == 15) r.ReadBits(16);  // extended PAR: par_width, par_height
    if (r.ReadBit()) {                        // vol_control_parameters
      r.ReadBits(2);                          // chroma_format
      r.ReadBit();                            // low_delay
      if (r.ReadBit()) {                      // vbv_parameters
        static const INT kVbvBits[] = {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1};
        for (INT bits : kVbvBits) r.ReadBits(bits);
      }
    }
    const DWORD shape = r.ReadBits(2);
    if (shape == 3 && verid != 1) r.ReadBits(4);
    r.ReadBit();  // marker
    const DWORD resolution = r.ReadBits(16);
    r.ReadBit();                                                 // marker
    if (r.ReadBit()) r.ReadBits(TimeIncrementBits(resolution));  // fixed_vop_time_increment
    if (shape != 0) {
      // Not rectangular: look for another layer header from here on.
      if (r.bOverrun) return false;
      i += 4 + static_cast<INT>(r.BytePos());
      continue;
    }
    r.ReadBit();
    const DWORD w = r.ReadBits(13);
    r.ReadBit();
    const DWORD h = r.ReadBits(13);
    if (r.bOverrun) return false;  // cut off by the end of the buffer
    *width = w;
    *height = h;
    return true;
  }
  return false;
}

INT GetJpegSize(const BYTE* buffer, INT length, DWORD* width, DWORD* height) {
  if (buffer == nullptr || length < 2) return -2;
  if (buffer[0] != 0xFF || buffer[1] != 0xD8) return -3;
  if (length <= 4) return -2;
  INT sof = -1;
  for (INT i = 2; i < length - 2; i += 2) {
    if (buffer[i] == 0xFF && buffer[i + 1] == 0xC0) {
      sof = i;
      break;
    }
    if (buffer[i + 1] == 0xFF && buffer[i + 2] == 0xC0) {
      sof = i + 1;
      break;
    }
  }
  if (sof < 0 || sof + 9 > length) return -2;  // a SOF0 cut off by the end is not found
  *height = ReadBE16(buffer + sof + 5);
  *width = ReadBE16(buffer + sof + 7);
  return 1;
}
