// Picture-size probes of MPEG-4 Visual and Motion JPEG frames; the session's
// frame-start inspection (ParserBitsHead, device/) calls them.
#pragma once

#include "platform/win_types.h"

// Size of the first rectangular video_object_layer header in the buffer;
// the outputs are written only when one was found and read whole.
bool GetMpeg4VolSize(const BYTE* buffer, INT length, DWORD* width, DWORD* height);

// Size from the SOF0 segment: 1 found; -3 the buffer does not begin with
// FF D8; -2 the buffer is 4 bytes or shorter, or holds no whole SOF0 size.
INT GetJpegSize(const BYTE* buffer, INT length, DWORD* width, DWORD* height);
