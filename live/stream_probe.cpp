/*
 * Reads the start of a video frame and fills the session's media record with the frame type and,
 * where it can be had, the picture size. ParserBitsHead picks a probe by the record's stream
 * format; the H.264 and H.265 probes rely on the session's parser object, while MPEG-4 and JPEG
 * headers are read here byte by byte. Probes write to the record as they go, so a result of 0 does
 * not mean that the record is unchanged.
 */
#include "live/stream_probe.h"

#include <cstdlib>
#include <cstring>

#include "device/media_rec_holder.h"
#include "live/bit_reader.h"
#include "live/h264_tool.h"
#include "live/h265_rtp.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

constexpr BYTE kVopStartCode = 0xB6;

// Finds the first 00 00 01 B6 and takes the type from the top two bits of the next byte: 0x10 >> 6
// is 0, an intra frame; 0x56 >> 6 is 1, an inter frame. The values 2 and 3 count as inter too.
BOOL ProbeMpeg4(const BYTE* buffer, INT length, MediaDataRec* rec) {
  BOOL result = 0;
  for (INT i = 0; i + 3 < length; ++i) {
    if (buffer[i] != 0 || buffer[i + 1] != 0 || buffer[i + 2] != 1) continue;
    if (buffer[i + 3] == kVopStartCode) {
      if (i + 4 >= length) break;  // the coding type is cut off
      rec->bFrameType = (buffer[i + 4] >> 6) == 0 ? kFrameIntra : kFrameInter;
      result = 1;
      break;
    }
    // With the loop's own step this passes a whole start code of another kind: one at 0 continues
    // at 4.
    i += 3;
  }
  if (result != 1) return 0;
  if (rec->bPlainRtp == 1) {
    DWORD width = 0;
    DWORD height = 0;
    // A missing layer header is no failure: the record keeps its earlier size and the frame type
    // still counts.
    if (GetMpeg4VolSize(buffer, length, &width, &height)) {
      rec->wVideoWidth = static_cast<WORD>(width);
      rec->wVideoHeight = static_cast<WORD>(height);
    }
  }
  return 1;
}

// The record holds the malloc copy from here on. It covers the whole buffer, not just the
// parameter set, and a failed allocation leaves the pointer null, so a later SPS frame tries
// again.
void KeepFirstSps(const BYTE* buffer, INT length, MediaDataRec* rec) {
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

// A zero dimension leaves the earlier value in place.
void TakeSize(const VideoFrameInfo& info, MediaDataRec* rec) {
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
  // Unlike H.264, the frame type comes from the tool as well, so nothing can be probed without
  // one.
  if (tool == nullptr) return 0;
  VideoFrameInfo info{};
  if (tool->getH265Info(buffer, length, &info) < 1) return 0;
  rec->bFrameType = static_cast<BYTE>(info.frameType);
  TakeSize(info, rec);
  return 1;
}

// Bits that vop_time_increment takes: enough for resolution - 1, at least 1.
INT TimeIncrementBits(DWORD resolution) {
  // The test for 0 keeps the subtraction from wrapping. A resolution of 25 gives top 24, and 24 >>
  // 5 is the first shift to reach 0, hence 5 bits.
  const DWORD top = resolution > 0 ? resolution - 1 : 0;
  INT bits = 1;
  while (bits < 32 && (top >> bits) != 0) ++bits;
  return bits;
}

}  // namespace

BOOL ParserBitsHead(const BYTE* buffer, INT length, MediaRecHolder* holder, VideoInfoTool* tool) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr || buffer == nullptr || length < 0) return 0;
  switch (rec->bStreamFormat) {
    case kCodecMpeg4:
      return ProbeMpeg4(buffer, length, rec);
    case kCodecH264:
      // The cast gives null for a tool of another kind: H.264 then goes without the size, while
      // H.265 fails.
      return ProbeH264(buffer, length, rec, dynamic_cast<H264Tool*>(tool));
    case kCodecH265:
      return ProbeH265(buffer, length, rec, dynamic_cast<H265Tool*>(tool));
    case kCodecMjpeg:
      if (rec->bPlainRtp == 1) {
        DWORD width = 0;
        DWORD height = 0;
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

bool GetMpeg4VolSize(const BYTE* buffer, INT length, DWORD* width, DWORD* height) {
  if (buffer == nullptr) return false;
  INT i = 0;
  while (i + 4 <= length) {
    // The mask accepts 0x20 to 0x2F as the last byte of the start code.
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
    // This field's width follows from the resolution just read; a wrong width would shift the
    // picture size read after it.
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
  // Each step tests the pairs at i and i + 1, so even and odd positions are both covered; the
  // bound keeps buffer[i + 2] inside.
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
  // Nine bytes are needed from the marker on: marker 2, segment length 2, precision 1, height 2,
  // width 2.
  if (sof < 0 || sof + 9 > length) return -2;  // a SOF0 cut off by the end is not found
  *height = ReadBE16(buffer + sof + 5);
  *width = ReadBE16(buffer + sof + 7);
  return 1;
}
