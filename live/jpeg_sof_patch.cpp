/*
 * Checks the 20-byte trailer that a device adds to a large JPEG frame, takes the picture's width
 * and height from it and patches both into the first SOF0 header.
 */
#include "live/jpeg_sof_patch.h"

namespace {

constexpr DWORD kTrailerSize = 20;
constexpr WORD kMaxSide = 10000;

WORD ReadBE16(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }

void WriteBE16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v);
}

}  // namespace

BOOL PatchJpegSofSize(BYTE largeSize, BYTE* frame, DWORD length, WORD* width, WORD* height) {
  if (largeSize != 1 || frame == nullptr || width == nullptr || height == nullptr ||
      length < kTrailerSize) {
    return 0;
  }
  const BYTE* trailer = frame + length - kTrailerSize;
  // Without FF E0 here the last 20 bytes are ordinary picture data, and no size may be read from
  // them.
  if (trailer[0] != 0xFF || trailer[1] != 0xE0) return 0;
  const WORD w = ReadBE16(frame + length - 8);
  if (w > kMaxSide) return 0;
  *width = w;
  const WORD h = ReadBE16(frame + length - 6);
  if (h > kMaxSide) return 0;
  *height = h;
  // SOF0: FF C0, length (2), precision (1), height (2), width (2).
  for (DWORD i = 0; i + 1 < length; ++i) {
    if (frame[i] != 0xFF || frame[i + 1] != 0xC0) continue;
    // The height starts 5 bytes and the width 7 bytes after the marker, so the last byte written
    // is i + 8 and 9 bytes must remain.
    if (length - i >= 9) {
      WriteBE16(frame + i + 5, h);
      WriteBE16(frame + i + 7, w);
    }
    break;
  }
  return 1;
}
