// Frame-start inspection: records the frame type and picture size of MPEG-4
// Visual, Motion JPEG, H.264 and H.265 frames in the session record.
#pragma once

#include "live/stream/frame_types.h"
#include "platform/win_types.h"

class MediaRecHolder;

// Looks at the first packet of a video frame (the session's codec in
// bStreamFormat) and records bFrameType, the picture size (the size probes
// run only when bPlainRtp is 1; H.265 parameter sets are always read) and the
// first H.264 SPS frame. tool: the session's H264Tool for codec 2, its
// H265Tool for codec 5, otherwise ignored. 1, or 0 when the frame start is
// not one of its codec (the callers fail the session).
BOOL ParserBitsHead(const BYTE* buffer, INT length, MediaRecHolder* holder, VideoInfoTool* tool);
