// H.265 RTP payload handler (RFC 7798) and stream-information tool.
#pragma once

#include <vector>

#include "live/stream/bit_reader.h"
#include "live/stream/frame_types.h"
#include "platform/win_types.h"

class H265RTP {
 public:
  H265RTP();
  virtual ~H265RTP();
  H265RTP(const H265RTP&) = delete;
  H265RTP& operator=(const H265RTP&) = delete;

  // The depacketisers' one shape (live/stream/depacketiser.h): *payload
  // points at the RTP payload of *length bytes; `headroom` bytes in front of
  // it may be overwritten. On 1, *payload and *length describe the Annex-B
  // data to keep (ending where the packet ends); *begin says a NAL unit
  // starts in the packet, *end that one is completed. 0 for a malformed
  // packet or one whose output needs more headroom: nothing is written, the
  // pointer and length stay and the flags are 0.
  BOOL processHeader(BYTE** payload, INT* length, INT headroom, BYTE* begin, BYTE* end);

  // Reads the payload header, sets m_bType and the begin and end flags, and
  // rebuilds the NAL unit header of a first fragment. Out: the payload header
  // bytes to skip. false for a payload below 2 bytes, a fragment below 3, or a
  // start code that would not fit in `headroom` (nothing written).
  bool processSpecialHeader(BYTE* payload, INT length, INT headroom, INT* headerSize);

  BYTE m_bBegin;
  BYTE m_bEnd;
  BYTE m_bDonPresent;  // never set: DONL/DOND fields are not expected
  BYTE m_bType;
  WORD m_wPrevDon;
  DWORD m_dwCurrDon;
  DWORD m_dwAggregationCount;
};

struct H265NalHeaderRec {
  DWORD forbidden_zero_bit;
  DWORD nal_unit_type;
  DWORD nuh_layer_id;
  DWORD nuh_temporal_id_plus1;
  const void* pLastParsed;  // record last parsed for the unit
  DWORD dwLastParsedSize;
};

struct H265ProfileTierLevelRec {
  DWORD general_profile_space;
  BYTE general_tier_flag;
  DWORD general_profile_idc;
  BYTE general_profile_compatibility_flag[32];
  BYTE general_progressive_source_flag;
  BYTE general_interlaced_source_flag;
  BYTE general_non_packed_constraint_flag;
  BYTE general_frame_only_constraint_flag;
  DWORD general_level_idc;
  BYTE sub_layer_profile_present_flag[8];
  BYTE sub_layer_level_present_flag[8];
  DWORD sub_layer_profile_space[8];
  BYTE sub_layer_tier_flag[8];
  DWORD sub_layer_profile_idc[8];
  BYTE sub_layer_profile_compatibility_flag[8][32];
  BYTE sub_layer_progressive_source_flag[8];
  BYTE sub_layer_interlaced_source_flag[8];
  BYTE sub_layer_non_packed_constraint_flag[8];
  BYTE sub_layer_frame_only_constraint_flag[8];
  DWORD sub_layer_level_idc[8];
};

struct H265SpsRec {
  DWORD sps_video_parameter_set_id;
  DWORD sps_max_sub_layers_minus1;
  BYTE sps_temporal_id_nesting_flag;
  H265ProfileTierLevelRec ptl;
  DWORD sps_seq_parameter_set_id;
  DWORD chroma_format_idc;
  BYTE separate_colour_plane_flag;
  DWORD pic_width_in_luma_samples;
  DWORD pic_height_in_luma_samples;
  BYTE conformance_window_flag;
  DWORD conf_win_left_offset;
  DWORD conf_win_right_offset;
  DWORD conf_win_top_offset;
  DWORD conf_win_bottom_offset;
};

struct H265VpsRec {};  // VPS and PPS are classified, not parsed
struct H265PpsRec {};
struct H265AudRec {
  BYTE pic_type;
};
struct H265SeiRec {};
struct H265PictureRec {  // kept by the SPS reader
  DWORD chroma_format_idc;
  DWORD width;  // after the conformance window
  DWORD height;
};

struct H265Context {
  H265NalHeaderRec nal;
  H265VpsRec vps[16];
  H265SpsRec sps[32];
  H265PpsRec pps[256];
  H265VpsRec* pCurrVps;
  H265SpsRec* pCurrSps;
  H265PpsRec* pCurrPps;
  H265AudRec aud;
  H265SeiRec sei;
  H265PictureRec picture;
  std::vector<BYTE> rbsp;  // non-VCL unit without emulation prevention; reused
};

H265Context* H265AllocContext();
void H265FreeContext(H265Context* context);

class H265Tool : public VideoInfoTool {
 public:
  H265Tool();
  ~H265Tool() override;
  H265Tool(const H265Tool&) = delete;
  H265Tool& operator=(const H265Tool&) = delete;

  // Walks the NAL units of an Annex-B buffer until the first slice: frame
  // type (6 at first; 1, 2, 7, 8, 9 or 10) and the SPS picture size. 1
  // success; 0 without a start code or at a filler-data unit; -1 at a
  // malformed emulation-prevention sequence.
  INT getH265Info(const BYTE* buffer, INT length, VideoFrameInfo* info);

  DWORD m_dwUid;
  H265Context* m_pContext;
};

// seq_parameter_set_rbsp up to the conformance window, into the slot its id
// names, which becomes the current SPS. An SPS with an id of 32 or more, an
// invalid code, a size of 0 or above 16384 or a window that covers the picture
// is ignored (false; no slot changes).
bool H265ReadSps(H265Context* context, BitReader* reader);

// Copies source[start, *end) to destination dropping each 0x03 after two zero
// bytes. A 0x03 in the last position ends the copy. -1 when such a 0x03 is
// followed by a byte above 3, or when more than *capacity bytes would be
// written. Returns the bytes written; *end becomes the position after the last
// byte consumed and *capacity the bytes written.
INT H265NalToRbsp(const BYTE* source, INT start, INT* end, BYTE* destination, INT* capacity);

// Bytes from the NAL unit after the next start code to the end of the buffer,
// or 0 when no start code begins at least five bytes before the end. Out: the
// NAL unit's offset and the start code's offset.
INT H265FindStartCode(const BYTE* buffer, INT length, INT* nalStart, INT* startCodePos);
