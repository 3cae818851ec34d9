#include "live/stream/nal_units.h"

#include <cstring>

#include "support/str_utils.h"

bool FindAnnexBStartCode(const BYTE* buffer, INT length, INT* startCodePos, INT* nalStart) {
  for (INT i = 0; i + 4 < length; ++i) {
    if (buffer[i] != 0 || buffer[i + 1] != 0) continue;
    if (buffer[i + 2] == 1) {
      *startCodePos = i;
      *nalStart = i + 3;
      return true;
    }
    if (buffer[i + 2] == 0 && buffer[i + 3] == 1) {
      *startCodePos = i;
      *nalStart = i + 4;
      return true;
    }
  }
  return false;
}

bool RewriteAggregationUnits(BYTE* payload, INT length, INT headerLen, INT unitSkip, INT headroom,
                             INT* outStart) {
  // Check every unit first and size the output.
  INT units = 0;
  INT outLen = 0;
  INT pos = headerLen;
  while (pos < length) {
    if (length - pos < 2) return false;
    const INT size = ReadBE16(payload + pos);
    if (size < unitSkip || size > length - pos - 2) return false;
    pos += 2 + size;
    outLen += 4 + size - unitSkip;
    ++units;
  }
  if (units == 0) return false;
  const INT packed = length - outLen;  // where the output must begin
  // Writing runs forward. Growing units (no per-unit fields) start at the
  // packed position, which keeps every write behind the unread bytes;
  // shrinking ones start just before the first unit and are moved up after.
  const INT first = headerLen + unitSkip - 2;
  const INT write = packed < first ? packed : first;
  if (write < -headroom) return false;
  INT w = write;
  INT r = headerLen;
  while (r < length) {
    const INT size = ReadBE16(payload + r);
    r += 2 + unitSkip;
    const INT n = size - unitSkip;
    static const BYTE kStartCode[4] = {0, 0, 0, 1};
    memcpy(payload + w, kStartCode, 4);
    w += 4;
    memmove(payload + w, payload + r, static_cast<size_t>(n));
    w += n;
    r += n;
  }
  if (write != packed) memmove(payload + packed, payload + write, static_cast<size_t>(outLen));
  *outStart = packed;
  return true;
}

INT CopyWithoutEmulationPrevention(const BYTE* src, INT length, BYTE* dst) {
  INT out = 0;
  INT zeros = 0;
  for (INT i = 0; i < length; ++i) {
    const BYTE b = src[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    dst[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}
