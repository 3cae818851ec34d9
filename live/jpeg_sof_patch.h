// The real size of a large MJPEG picture, written into its SOF0 header.
#pragma once

#include "platform/win_types.h"

// When the RTP/JPEG header could not carry the picture's size (largeSize 1,
// the depacketiser wrote 2048 instead), a device ends the frame with 20
// bytes beginning FF E0 that hold the width and height (big-endian, at
// length - 8 and length - 6). Each value up to 10000 goes to its output, and
// both into the first SOF0 header when its size fields lie inside the
// frame. 1 when both sizes were taken; 0 leaves the frame as it was.
BOOL PatchJpegSofSize(BYTE largeSize, BYTE* frame, DWORD length, WORD* width, WORD* height);
