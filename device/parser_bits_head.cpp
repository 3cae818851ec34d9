/*
 * Reads the start of a video frame and stores what it finds in the session's MediaDataRec.
 * ParserBitsHead picks a probe by the record's bStreamFormat, and the probes write to the record
 * as they go, so an H.264 frame that fails on its size has already changed the frame type. Formats
 * without a probe return 1 and change nothing.
 */
#include "device/parser_bits_head.h"

#include <cstdlib>
#include <cstring>

#include "device/media_rec_holder.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"
#include "live/stream/stream_probe.h"
#include "support/trace.h"

namespace {

constexpr BYTE kVopStartCode = 0xB6;

BOOL ProbeMpeg4(const BYTE* buffer, INT length, MediaDataRec* rec) {
  BOOL result = 0;
  for (INT i = 0; i + 3 < length; ++i) {
    if (buffer[i] != 0 || buffer[i + 1] != 0 || buffer[i + 2] != 1) continue;
    if (buffer[i + 3] == kVopStartCode) {
      if (i + 4 >= length) break;  // the coding type is cut off
      // The top two bits are the coding type: 0x00 to 0x3F give intra, and 0x40 upwards gives
      // inter.
      rec->bFrameType = (buffer[i + 4] >> 6) == 0 ? kFrameIntra : kFrameInter;
      result = 1;
      break;
    }
    // With the loop's own step this moves past all four bytes of a start code that is not a
    // picture's.
    i += 3;
  }
  if (result != 1) return 0;
  if (rec->bPlainRtp == 1) {
    DWORD width = 0;
    DWORD height = 0;
    if (GetMpeg4VolSize(buffer, length, &width, &height)) {
      rec->wVideoWidth = static_cast<WORD>(width);
      rec->wVideoHeight = static_cast<WORD>(height);
    }
  }
  return 1;
}

void KeepFirstSps(const BYTE* buffer, INT length, MediaDataRec* rec) {
  // A later SPS never replaces the first copy. The copy takes the whole buffer, and a failed
  // allocation leaves the field null, so the next SPS frame tries again.
  if (rec->pbFirstSps != nullptr || length <= 0) return;
  BYTE* copy = static_cast<BYTE*>(malloc(static_cast<size_t>(length)));
  if (copy == nullptr) {
    TracePrintf("????#%d ParserBitsHead: no memory for the SPS copy (%d bytes). \n", __LINE__,
                length);
    return;
  }
  memcpy(copy, buffer, static_cast<size_t>(length));
  rec->pbFirstSps = copy;
  rec->dwFirstSpsLen = static_cast<DWORD>(length);
}

void TakeSize(const VideoFrameInfo& info, MediaDataRec* rec) {
  // A zero leaves the earlier value in place.
  if (info.width != 0) rec->wVideoWidth = static_cast<WORD>(info.width);
  if (info.height != 0) rec->wVideoHeight = static_cast<WORD>(info.height);
}

BOOL ProbeH264(const BYTE* buffer, INT length, MediaDataRec* rec, H264Tool* tool) {
  DWORD type = kFrameNone;
  if (H264ClassifyFrame(buffer, length, &type, nullptr) != 1) return 0;
  rec->bFrameType = static_cast<BYTE>(type);
  if (type == kFrameSps) KeepFirstSps(buffer, length, rec);
  if (rec->bPlainRtp == 1 && tool != nullptr) {
    VideoFrameInfo info{};
    if (tool->getH264Info(buffer, length, &info) < 1) return 0;
    TakeSize(info, rec);
  }
  return 1;
}

BOOL ProbeH265(const BYTE* buffer, INT length, MediaDataRec* rec, H265Tool* tool) {
  if (tool == nullptr) return 0;
  VideoFrameInfo info{};
  if (tool->getH265Info(buffer, length, &info) < 1) return 0;
  rec->bFrameType = static_cast<BYTE>(info.frameType);
  TakeSize(info, rec);
  return 1;
}

}  // namespace

BOOL ParserBitsHead(const BYTE* buffer, INT length, MediaRecHolder* holder, VideoInfoTool* tool) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr || buffer == nullptr || length < 0) return 0;
  switch (rec->bStreamFormat) {
    case kCodecMpeg4:
      return ProbeMpeg4(buffer, length, rec);
    case kCodecH264:
      // A tool of another class becomes null here: H.264 then skips the size, while H.265 fails
      // the frame.
      return ProbeH264(buffer, length, rec, dynamic_cast<H264Tool*>(tool));
    case kCodecH265:
      return ProbeH265(buffer, length, rec, dynamic_cast<H265Tool*>(tool));
    case kCodecMjpeg:
      if (rec->bPlainRtp == 1) {
        DWORD width = 0;
        DWORD height = 0;
        // An unreadable size keeps the old one and does not fail the frame, unlike in the H.264
        // probe.
        if (GetJpegSize(buffer, length, &width, &height) == 1) {
          rec->wVideoWidth = static_cast<WORD>(width);
          rec->wVideoHeight = static_cast<WORD>(height);
        }
      }
      return 1;
    default:
      return 1;
  }
}
