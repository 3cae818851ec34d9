// Frame-start inspection: frame type and picture size of MPEG-4 Visual, Motion
// JPEG, H.264 and H.265 frames.
#pragma once

#include "live/frame_types.h"
#include "platform/win_types.h"

class MediaRecHolder;

// Looks at the first packet of a video frame (the session's codec in
// bStreamFormat) and records bFrameType, the picture size (the size probes
// run only when bPlainRtp is 1; H.265 parameter sets are always read) and the
// first H.264 SPS frame. tool: the session's H264Tool for codec 2, its
// H265Tool for codec 5, otherwise ignored. 1, or 0 when the frame start is
// not one of its codec (the callers fail the session).
BOOL ParserBitsHead(const BYTE* buffer, INT length, MediaRecHolder* holder, VideoInfoTool* tool);

// Size of the first rectangular video_object_layer header in the buffer;
// the outputs are written only when one was found and read whole.
bool GetMpeg4VolSize(const BYTE* buffer, INT length, DWORD* width, DWORD* height);

// Size from the SOF0 segment: 1 found; -3 the buffer does not begin with
// FF D8; -2 the buffer is 4 bytes or shorter, or holds no whole SOF0 size.
INT GetJpegSize(const BYTE* buffer, INT length, DWORD* width, DWORD* height);
