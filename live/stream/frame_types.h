// Frame-type codes of the video frame probes, the record through which the
// H.264 and H.265 tools answer, and the one key-frame test.
#pragma once

#include "platform/win_types.h"

// Codes of MediaDataRec::bFrameType and VideoFrameInfo::frameType. Which codes
// a codec produces: MPEG-4 1 and 2; H.264 1 to 6; H.265 1, 2 and 6 to 10.
enum : BYTE {
  kFrameIntra = 1,        // I-VOP, H.264 IDR slice, H.265 IRAP slice
  kFrameInter = 2,        // any other picture
  kFrameSps = 3,          // H.264 SPS before any slice
  kFrameSeiPps = 4,       // H.264 SEI or PPS, no slice or SPS
  kFrameSpsIdr = 5,       // H.264 SPS then IDR (the SPS reader only)
  kFrameNone = 6,         // nothing decisive
  kFrameVps = 7,          // H.265 VPS last seen
  kFrameHevcSps = 8,      // H.265 SPS last seen
  kFrameHevcPps = 9,      // H.265 PPS alone
  kFrameHevcSpsIrap = 10  // H.265 SPS then an IRAP slice
};

// Codec numbers of MediaDataRec::bStreamFormat that carry frame types.
enum : BYTE { kCodecMpeg4 = 0, kCodecMjpeg = 1, kCodecH264 = 2, kCodecH265 = 5 };

// True for a frame that decoding can start from. Motion JPEG and other codecs
// never are: every JPEG frame stands alone and keeps the frame kind 0.
inline bool IsKeyFrame(BYTE codec, BYTE frameType) {
  switch (codec) {
    case kCodecMpeg4:
      return frameType == kFrameIntra;
    case kCodecH264:
      return frameType == kFrameIntra || frameType == kFrameSps || frameType == kFrameSpsIdr;
    case kCodecH265:
      return frameType == kFrameIntra || frameType == kFrameVps || frameType == kFrameHevcSps ||
             frameType == kFrameHevcSpsIrap;
    default:
      return false;
  }
}

// Answer of H264Tool::getH264Info and H265Tool::getH265Info; ParserBitsHead
// clears it before each call.
struct VideoFrameInfo {
  DWORD frameNum;  // H.264 frame_num of the deciding slice
  DWORD width;     // after cropping; 0 when no parameter set was seen
  DWORD height;
  DWORD frameType;  // codes above
  DWORD size;       // a length or position left by the tool
};

// Common base of H264Tool and H265Tool, so that ParserBitsHead takes the
// session's tool whatever the codec.
class VideoInfoTool {
 public:
  virtual ~VideoInfoTool() = default;
};
