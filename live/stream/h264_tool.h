// H.264 stream information: frame classification, start-code search and the
// sequence parameter set reader behind H264Tool::getH264Info.
#pragma once

#include <vector>

#include "live/stream/bit_reader.h"
#include "live/stream/frame_types.h"
#include "platform/win_types.h"

struct H264NalHeaderRec {
  DWORD forbidden_zero_bit;
  DWORD nal_ref_idc;
  DWORD nal_unit_type;
};

struct H264HrdRec {
  DWORD cpb_cnt_minus1;
  DWORD bit_rate_scale;
  DWORD cpb_size_scale;
  DWORD bit_rate_value_minus1[32];
  DWORD cpb_size_value_minus1[32];
  DWORD cbr_flag[32];
  DWORD initial_cpb_removal_delay_length_minus1;
  DWORD cpb_removal_delay_length_minus1;
  DWORD dpb_output_delay_length_minus1;
  DWORD time_offset_length;
};

struct H264SpsRec {
  DWORD profile_idc;
  DWORD constraint_set0_flag;
  DWORD constraint_set1_flag;
  DWORD constraint_set2_flag;
  DWORD constraint_set3_flag;
  DWORD reserved_zero_4bits;
  DWORD level_idc;
  DWORD seq_parameter_set_id;
  DWORD chroma_format_idc;
  DWORD separate_colour_plane_flag;
  DWORD bit_depth_luma_minus8;
  DWORD bit_depth_chroma_minus8;
  DWORD qpprime_y_zero_transform_bypass_flag;
  DWORD seq_scaling_matrix_present_flag;
  DWORD seq_scaling_list_present_flag[12];  // 12 with 4:4:4, else 8
  DWORD ScalingList4x4[6][16];
  DWORD ScalingList8x8[6][64];
  DWORD log2_max_frame_num_minus4;
  DWORD pic_order_cnt_type;
  DWORD log2_max_pic_order_cnt_lsb_minus4;
  DWORD delta_pic_order_always_zero_flag;
  INT offset_for_non_ref_pic;
  INT offset_for_top_to_bottom_field;
  DWORD num_ref_frames_in_pic_order_cnt_cycle;
  INT offset_for_ref_frame[256];
  DWORD num_ref_frames;
  DWORD gaps_in_frame_num_value_allowed_flag;
  DWORD pic_width_in_mbs_minus1;
  DWORD pic_height_in_map_units_minus1;
  DWORD frame_mbs_only_flag;
  DWORD mb_adaptive_frame_field_flag;
  DWORD direct_8x8_inference_flag;
  DWORD frame_cropping_flag;
  DWORD frame_crop_left_offset;
  DWORD frame_crop_right_offset;
  DWORD frame_crop_top_offset;
  DWORD frame_crop_bottom_offset;
  DWORD vui_parameters_present_flag;
  DWORD width;  // pixels after cropping
  DWORD height;
  // VUI.
  DWORD aspect_ratio_info_present_flag;
  DWORD aspect_ratio_idc;
  DWORD sar_width;
  DWORD sar_height;
  DWORD overscan_info_present_flag;
  DWORD overscan_appropriate_flag;
  DWORD video_signal_type_present_flag;
  DWORD video_format;
  DWORD video_full_range_flag;
  DWORD colour_description_present_flag;
  DWORD colour_primaries;
  DWORD transfer_characteristics;
  DWORD matrix_coefficients;
  DWORD chroma_loc_info_present_flag;
  DWORD chroma_sample_loc_type_top_field;
  DWORD chroma_sample_loc_type_bottom_field;
  DWORD timing_info_present_flag;
  DWORD num_units_in_tick;
  DWORD time_scale;
  DWORD fixed_frame_rate_flag;
  DWORD nal_hrd_parameters_present_flag;
  DWORD vcl_hrd_parameters_present_flag;
  DWORD low_delay_hrd_flag;
  DWORD pic_struct_present_flag;
  DWORD bitstream_restriction_flag;
  DWORD motion_vectors_over_pic_boundaries_flag;
  DWORD max_bytes_per_pic_denom;
  DWORD max_bits_per_mb_denom;
  DWORD log2_max_mv_length_horizontal;
  DWORD log2_max_mv_length_vertical;
  DWORD max_num_reorder_frames;
  DWORD max_dec_frame_buffering;
  H264HrdRec hrd;
};

struct H264PpsRec {};  // nothing reads a PPS
struct H264AudRec {};

struct H264SliceHeaderRec {
  DWORD first_mb_in_slice;
  DWORD slice_type;
  DWORD pic_parameter_set_id;
  DWORD frame_num;
};

struct H264Context {
  H264NalHeaderRec nal;
  H264SpsRec sps;
  H264PpsRec pps;
  H264AudRec aud;
  H264SliceHeaderRec slice;
  std::vector<BYTE> rbsp;  // SPS without emulation-prevention bytes; reused
};

H264Context* H264AllocContext();
void H264FreeContext(H264Context* context);

class H264Tool : public VideoInfoTool {
 public:
  H264Tool();
  ~H264Tool() override;
  H264Tool(const H264Tool&) = delete;
  H264Tool& operator=(const H264Tool&) = delete;

  // Walks the NAL units of an Annex-B buffer until a slice: frame type (6 at
  // first; 1, 2, 3, 4 or 5), frame_num and the SPS picture size. 1 success;
  // 0 without a start code, at NAL unit types 14 to 18 and 20 to 31, or when
  // the SPS is refused.
  INT getH264Info(const BYTE* buffer, INT length, VideoFrameInfo* info);

  // seq_parameter_set_data after the NAL unit header, emulation-prevention
  // bytes removed; 1 read, 0 refused (the record is then cleared).
  INT ReadSps(BitReader* reader);

  DWORD m_dwUid;  // printed as "uid" in traces
  H264Context* m_pContext;
};

// Frame type of a frame-start buffer: 1 IDR slice, 2 other slice, 3 SPS
// before any slice, 4 SEI or PPS seen but no slice or SPS, 6 nothing decisive.
// 1 when any start code was found, else 0. *offset (may be null) is the
// deciding unit's start code, or 0.
BOOL H264ClassifyFrame(const BYTE* buffer, INT length, DWORD* frameType, INT* offset);

// The next start code whose first byte lies at least five bytes before the
// end. Out: the NAL unit's offset and the start code's offset.
BOOL H264FindStartCode(const BYTE* buffer, INT length, INT* nalStart, INT* startCodePos);
