/*
 * Finds out what kind of H.264 frame a buffer holds and, from its SPS, the picture size.
 * getH264Info walks from start code to start code, passes an SPS without its emulation prevention
 * bytes to ReadSps, and stops at the first slice. The SPS stays in the tool's context between
 * calls, because a slice header can only be read with the frame_num length the SPS gave. Calls on
 * one tool share that context and its buffer without a lock. H264ClassifyFrame needs no context:
 * it judges by the NAL unit types alone.
 */
#include "live/stream/h264_tool.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "live/stream/nal_units.h"
#include "support/trace.h"

namespace {

// Picture sizes that reach host records and decoder buffers.
constexpr uint64_t kMaxPictureSide = 16384;

// Profiles whose SPS carries chroma_format_idc and the bit depths.
constexpr DWORD kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

bool IsHighProfile(DWORD profile) {
  for (DWORD p : kHighProfiles) {
    if (p == profile) return true;
  }
  return false;
}

// Each entry is coded as a difference from the one before, wrapped into 0 to 255: last 8 with
// delta -10 gives 254. Once next becomes 0, no more codes are read and the rest of the list
// repeats the last value; a first delta of -8 therefore fills the list with 8.
void ReadScalingList(BitReader* r, DWORD* list, INT size) {
  INT last = 8;
  INT next = 8;
  for (INT j = 0; j < size; ++j) {
    if (next != 0) {
      const int64_t delta = r->ReadSE();
      next = static_cast<INT>(((last + delta) % 256 + 256) % 256);
    }
    list[j] = static_cast<DWORD>(next == 0 ? last : next);
    last = static_cast<INT>(list[j]);
  }
}

// 1 read; 0 failed (cpb_cnt_minus1 of 32 or more, or an invalid code).
INT ReadHrd(BitReader* r, H264HrdRec* hrd) {
  hrd->cpb_cnt_minus1 = r->ReadUE();
  // This must come before the loop, since the count decides how many array entries are written.
  // The loop includes the count itself, so 0 means one entry and 31 means 32.
  if (hrd->cpb_cnt_minus1 >= 32) return 0;
  hrd->bit_rate_scale = r->ReadBits(4);
  hrd->cpb_size_scale = r->ReadBits(4);
  for (DWORD i = 0; i <= hrd->cpb_cnt_minus1; ++i) {
    hrd->bit_rate_value_minus1[i] = r->ReadUE();
    hrd->cpb_size_value_minus1[i] = r->ReadUE();
    hrd->cbr_flag[i] = r->ReadBit();
  }
  hrd->initial_cpb_removal_delay_length_minus1 = r->ReadBits(5);
  hrd->cpb_removal_delay_length_minus1 = r->ReadBits(5);
  hrd->dpb_output_delay_length_minus1 = r->ReadBits(5);
  hrd->time_offset_length = r->ReadBits(5);
  return r->bError ? 0 : 1;
}

// Each group of fields is in the stream only when its flag is set, so reads must keep exactly this
// order; one read too many or too few shifts all that follows.
INT ReadVui(BitReader* r, H264SpsRec* s) {
  s->aspect_ratio_info_present_flag = r->ReadBit();
  if (s->aspect_ratio_info_present_flag) {
    s->aspect_ratio_idc = r->ReadBits(8);
    // 255 is the standard's Extended_SAR, where width and height follow as numbers instead of a
    // table index.
    if (s->aspect_ratio_idc == 255) {
      s->sar_width = r->ReadBits(16);
      s->sar_height = r->ReadBits(16);
    }
  }
  s->overscan_info_present_flag = r->ReadBit();
  if (s->overscan_info_present_flag) s->overscan_appropriate_flag = r->ReadBit();
  s->video_signal_type_present_flag = r->ReadBit();
  if (s->video_signal_type_present_flag) {
    s->video_format = r->ReadBits(3);
    s->video_full_range_flag = r->ReadBit();
    s->colour_description_present_flag = r->ReadBit();
    if (s->colour_description_present_flag) {
      s->colour_primaries = r->ReadBits(8);
      s->transfer_characteristics = r->ReadBits(8);
      s->matrix_coefficients = r->ReadBits(8);
    }
  }
  s->chroma_loc_info_present_flag = r->ReadBit();
  if (s->chroma_loc_info_present_flag) {
    s->chroma_sample_loc_type_top_field = r->ReadUE();
    s->chroma_sample_loc_type_bottom_field = r->ReadUE();
  }
  s->timing_info_present_flag = r->ReadBit();
  if (s->timing_info_present_flag) {
    s->num_units_in_tick = r->ReadBits(32);
    s->time_scale = r->ReadBits(32);
    s->fixed_frame_rate_flag = r->ReadBit();
  }
  s->nal_hrd_parameters_present_flag = r->ReadBit();
  if (s->nal_hrd_parameters_present_flag && ReadHrd(r, &s->hrd) != 1) return 0;
  s->vcl_hrd_parameters_present_flag = r->ReadBit();
  // Both HRD blocks go into the same record, so when both are present the VCL values replace the
  // NAL ones. The first must be read anyway to bring the reader to the second.
  if (s->vcl_hrd_parameters_present_flag && ReadHrd(r, &s->hrd) != 1) return 0;
  if (s->nal_hrd_parameters_present_flag || s->vcl_hrd_parameters_present_flag) {
    s->low_delay_hrd_flag = r->ReadBit();
  }
  s->pic_struct_present_flag = r->ReadBit();
  s->bitstream_restriction_flag = r->ReadBit();
  if (s->bitstream_restriction_flag) {
    s->motion_vectors_over_pic_boundaries_flag = r->ReadBit();
    s->max_bytes_per_pic_denom = r->ReadUE();
    s->max_bits_per_mb_denom = r->ReadUE();
    s->log2_max_mv_length_horizontal = r->ReadUE();
    s->log2_max_mv_length_vertical = r->ReadUE();
    s->max_num_reorder_frames = r->ReadUE();
    s->max_dec_frame_buffering = r->ReadUE();
  }
  return r->bError ? 0 : 1;
}

// The three codes in front of frame_num have to be read to reach it. Its length comes from the
// SPS: log2_max_frame_num_minus4 of 4 means 8 bits. With no SPS read yet the record is zero and 4
// bits are taken.
void ReadSliceHeader(BitReader* r, const H264SpsRec& sps, H264SliceHeaderRec* slice) {
  slice->first_mb_in_slice = r->ReadUE();
  slice->slice_type = r->ReadUE();
  slice->pic_parameter_set_id = r->ReadUE();
  // The SPS reader keeps this at 12 or below, so at most 16 bits.
  slice->frame_num = r->ReadBits(static_cast<INT>(sps.log2_max_frame_num_minus4) + 4);
}

}  // namespace

H264Context* H264AllocContext() {
  // Without memory this gives null instead of throwing, so a tool can exist with no context;
  // getH264Info tests for that.
  H264Context* c = new (std::nothrow) H264Context();  // records value-initialised (zero)
  return c;
}

void H264FreeContext(H264Context* context) { delete context; }

H264Tool::H264Tool() : m_dwUid(0), m_pContext(H264AllocContext()) {}

H264Tool::~H264Tool() { H264FreeContext(m_pContext); }

// The reader must stand behind the NAL unit header, on data already freed of emulation prevention
// bytes, and m_pContext must not be null. Returns 1 with the record filled, or 0 with it cleared.
INT H264Tool::ReadSps(BitReader* r) {
  H264SpsRec& s = m_pContext->sps;
  // The old SPS is gone from here on, even if the new one is refused. Fields that the stream
  // leaves out read as 0.
  memset(&s, 0, sizeof(s));
  // Clears the half-filled record as well, so no later slice is read with values from a refused
  // SPS.
  auto refuse = [&](INT line) {
    TracePrintf("???#%d H264Tool.ReadSps: error. \n", line);
    memset(&s, 0, sizeof(s));
    return 0;
  };
  s.profile_idc = r->ReadBits(8);
  s.constraint_set0_flag = r->ReadBit();
  s.constraint_set1_flag = r->ReadBit();
  s.constraint_set2_flag = r->ReadBit();
  s.constraint_set3_flag = r->ReadBit();
  s.reserved_zero_4bits = r->ReadBits(4);
  s.level_idc = r->ReadBits(8);
  s.seq_parameter_set_id = r->ReadUE();
  s.chroma_format_idc = 1;  // 4:2:0 when the profile does not say
  if (IsHighProfile(s.profile_idc)) {
    s.chroma_format_idc = r->ReadUE();
    if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = r->ReadBit();
    s.bit_depth_luma_minus8 = r->ReadUE();
    s.bit_depth_chroma_minus8 = r->ReadUE();
    s.qpprime_y_zero_transform_bypass_flag = r->ReadBit();
    s.seq_scaling_matrix_present_flag = r->ReadBit();
    if (s.seq_scaling_matrix_present_flag) {
      // The first six lists are 4x4 and the others 8x8: two of them, or six for 4:4:4, which is
      // why i - 6 runs to 1 or 5.
      const INT lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (INT i = 0; i < lists; ++i) {
        s.seq_scaling_list_present_flag[i] = r->ReadBit();
        if (!s.seq_scaling_list_present_flag[i]) continue;
        if (i < 6) {
          ReadScalingList(r, s.ScalingList4x4[i], 16);
        } else {
          ReadScalingList(r, s.ScalingList8x8[i - 6], 64);
        }
      }
    }
  }
  s.log2_max_frame_num_minus4 = r->ReadUE();
  if (s.log2_max_frame_num_minus4 > 12) return refuse(__LINE__);
  s.pic_order_cnt_type = r->ReadUE();
  if (s.pic_order_cnt_type > 2) return refuse(__LINE__);
  if (s.pic_order_cnt_type == 0) {
    s.log2_max_pic_order_cnt_lsb_minus4 = r->ReadUE();
    if (s.log2_max_pic_order_cnt_lsb_minus4 > 12) return refuse(__LINE__);
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero_flag = r->ReadBit();
    s.offset_for_non_ref_pic = r->ReadSE();
    s.offset_for_top_to_bottom_field = r->ReadSE();
    s.num_ref_frames_in_pic_order_cnt_cycle = r->ReadUE();
    // The count limits the writes into offset_for_ref_frame, so it is checked before the loop; 256
    // is the highest accepted.
    if (s.num_ref_frames_in_pic_order_cnt_cycle >= 257) return refuse(__LINE__);
    for (DWORD i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      s.offset_for_ref_frame[i] = r->ReadSE();
    }
  }
  s.num_ref_frames = r->ReadUE();
  s.gaps_in_frame_num_value_allowed_flag = r->ReadBit();
  s.pic_width_in_mbs_minus1 = r->ReadUE();
  s.pic_height_in_map_units_minus1 = r->ReadUE();
  s.frame_mbs_only_flag = r->ReadBit();
  if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = r->ReadBit();
  s.direct_8x8_inference_flag = r->ReadBit();
  s.frame_cropping_flag = r->ReadBit();
  if (s.frame_cropping_flag) {
    s.frame_crop_left_offset = r->ReadUE();
    s.frame_crop_right_offset = r->ReadUE();
    s.frame_crop_top_offset = r->ReadUE();
    s.frame_crop_bottom_offset = r->ReadUE();
  }
  // An invalid code reads as 0 and parsing goes on, so this one check covers all codes up to here.
  // It has to come before the size is worked out from them.
  if (r->bError) return refuse(__LINE__);

  // Coded size, then the crop in CropUnitX / CropUnitY (clause 7.4.2.1.1).
  const uint64_t fieldFactor = 2 - s.frame_mbs_only_flag;
  // Widened to 64 bits first, since a large code times 16 would overflow a DWORD. For 1080p, 119
  // gives 120 * 16 = 1920, and 67 with frame_mbs_only_flag 1 gives 68 * 16 = 1088.
  const uint64_t codedW = (uint64_t{s.pic_width_in_mbs_minus1} + 1) * 16;
  const uint64_t codedH = (uint64_t{s.pic_height_in_map_units_minus1} + 1) * fieldFactor * 16;
  if (codedW > kMaxPictureSide || codedH > kMaxPictureSide) return refuse(__LINE__);
  // Monochrome and separately coded colour planes count as 0 here; their crop unit is one luma
  // sample across, and one or two lines down depending on fieldFactor.
  const DWORD chromaArrayType = s.separate_colour_plane_flag ? 0 : s.chroma_format_idc;
  uint64_t cropUnitX = 1;
  uint64_t cropUnitY = fieldFactor;
  if (chromaArrayType != 0) {
    const uint64_t subWidthC = (s.chroma_format_idc == 1 || s.chroma_format_idc == 2) ? 2 : 1;
    const uint64_t subHeightC = s.chroma_format_idc == 1 ? 2 : 1;
    cropUnitX = subWidthC;
    // In 4:2:0 with frames only the unit is 2 lines, so a bottom offset of 4 removes 8 and turns
    // 1088 into 1080.
    cropUnitY = subHeightC * fieldFactor;
  }
  const uint64_t cropW =
      cropUnitX * (uint64_t{s.frame_crop_left_offset} + s.frame_crop_right_offset);
  const uint64_t cropH =
      cropUnitY * (uint64_t{s.frame_crop_top_offset} + s.frame_crop_bottom_offset);
  // Keeps the subtractions below from wrapping and leaves a picture of at least one sample each
  // way.
  if (cropW >= codedW || cropH >= codedH) return refuse(__LINE__);
  s.width = static_cast<DWORD>(codedW - cropW);
  s.height = static_cast<DWORD>(codedH - cropH);

  s.vui_parameters_present_flag = r->ReadBit();
  if (s.vui_parameters_present_flag && ReadVui(r, &s) != 1) {
    // The picture size is known; timing and HRD details are not needed.
    TracePrintf("??#%d H264Tool.ReadSps: error. \n", __LINE__);
    // The error is cleared because the SPS still counts as read; VUI fields after the failure keep
    // 0 or partial values.
    r->bError = false;
  }
  while (!r->ByteAligned()) r->ReadBit();
  return 1;
}

// Returns 1 at the first slice, or at the end of the buffer when there was none. Returns 0 for no
// context, no start code, a refused SPS or a unit type it does not accept; info may then still
// hold what earlier units gave. Only frameType is reset here, so the caller clears the other
// fields.
INT H264Tool::getH264Info(const BYTE* buffer, INT length, VideoFrameInfo* info) {
  info->frameType = kFrameNone;
  if (m_pContext == nullptr || buffer == nullptr) return 0;
  INT nalStart = 0;
  INT startCode = 0;
  if (!H264FindStartCode(buffer, length, &nalStart, &startCode)) return 0;
  H264Context& c = *m_pContext;
  INT pos = nalStart;
  for (;;) {
    const BYTE* unit = buffer + pos;
    const INT unitLen = length - pos;
    BitReader r;
    r.Init(unit, static_cast<DWORD>(unitLen));
    // These 8 bits are the NAL unit header; r then stands at the first slice field, where
    // ReadSliceHeader goes on.
    c.nal.forbidden_zero_bit = r.ReadBits(1);
    c.nal.nal_ref_idc = r.ReadBits(2);
    c.nal.nal_unit_type = r.ReadBits(5);
    const DWORD type = c.nal.nal_unit_type;

    // The next unit bounds this one (a start code in the last bytes is not
    // looked for, so the unit may run to the end).
    INT nextNal = 0;
    INT nextCode = 0;
    // The search starts at the unit, so nextNal and nextCode count from there and not from the
    // buffer's start.
    const bool more = H264FindStartCode(unit, unitLen, &nextNal, &nextCode) == 1;

    if (type == 1 || type == 5) {
      ReadSliceHeader(&r, c.sps, &c.slice);
      info->frameNum = c.slice.frame_num;
      // An SPS followed by an IDR slice gets its own code and keeps the size value stored with the
      // SPS. Any other slice replaces both, so an SPS followed by a type 1 slice ends as
      // kFrameInter.
      if (type == 5 && info->frameType == kFrameSps) {
        info->frameType = kFrameSpsIdr;
      } else {
        info->frameType = type == 5 ? kFrameIntra : kFrameInter;
        info->size = static_cast<DWORD>(startCode);
      }
      return 1;
    }
    if (type == 7) {
      // The body ends where the next start code begins, less the header byte: with nextCode at 12
      // it has 11 bytes.
      const INT bodyLen = (more ? nextCode : unitLen) - 1;
      const size_t need = bodyLen > 0 ? static_cast<size_t>(bodyLen) : 1;
      // The buffer only grows, so later SPS units of the same or smaller size need no allocation.
      // At least one byte is asked for, even for an empty body.
      if (c.rbsp.size() < need) c.rbsp.resize(need);
      const INT rbspLen = CopyWithoutEmulationPrevention(unit + 1, bodyLen, c.rbsp.data());
      BitReader sps;
      sps.Init(c.rbsp.data(), static_cast<DWORD>(rbspLen));
      const INT result = ReadSps(&sps);
      if (result != 1) {
        TracePrintf("???#%d H264Tool::getH264Info: uid=%d, error. \n", __LINE__,
                    static_cast<INT>(m_dwUid));
        return result;
      }
      info->frameType = kFrameSps;
      info->size = static_cast<DWORD>(startCode);
      info->width = c.sps.width;
      info->height = c.sps.height;
    } else if (type == 8) {
      // A PPS after an SPS must not change the type, or the usual SPS, PPS, IDR order would miss
      // the kFrameSpsIdr case above.
      if (info->frameType == kFrameNone) info->frameType = kFrameSeiPps;
    } else if ((type >= 14 && type <= 18) || type >= 20) {
      // These types end the search as a failure, while the remaining ones, such as SEI (6) and
      // access unit delimiter (9), are stepped over.
      return 0;
    }
    if (!more) return 1;
    pos += nextNal;
    startCode = nextCode;
  }
}

// Returns 1 as soon as a start code was seen, even if no unit decided the type. The first slice or
// SPS ends the search, and *offset then gives the start of its start code; otherwise *offset stays
// 0.
BOOL H264ClassifyFrame(const BYTE* buffer, INT length, DWORD* frameType, INT* offset) {
  *frameType = kFrameNone;
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr || length < 1) return 0;
  BOOL found = 0;
  INT i = 0;
  // Leaves room to read the header byte behind a four-byte start code. In the 5 bytes 00 00 00 01
  // 67, i = 0 passes, nal is 4 and type 7 gives kFrameSps.
  while (i + 4 < length) {
    INT nal;
    if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) {
      nal = i + 3;
    } else if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 0 && buffer[i + 3] == 1) {
      nal = i + 4;
    } else {
      ++i;
      continue;
    }
    found = 1;
    const BYTE type = buffer[nal] & 0x1F;
    DWORD decided = 0;
    if (type == 1) decided = kFrameInter;
    if (type == 5) decided = kFrameIntra;
    if (type == 7) decided = kFrameSps;
    if (decided != 0) {
      *frameType = decided;
      if (offset != nullptr) *offset = i;
      return 1;
    }
    // Only provisional: a slice or SPS further on still replaces it.
    if (type == 6 || type == 8) *frameType = kFrameSeiPps;
    // Moves past the zeros of this start code so that the same one is not found again.
    i += 3;
  }
  return found;
}

// Both positions count from buffer, and the outputs are written only on 1. FindAnnexBStartCode
// takes them in the opposite order, start code first.
BOOL H264FindStartCode(const BYTE* buffer, INT length, INT* nalStart, INT* startCodePos) {
  INT code = 0;
  INT nal = 0;
  if (buffer == nullptr || !FindAnnexBStartCode(buffer, length, &code, &nal)) return 0;
  *nalStart = nal;
  *startCodePos = code;
  return 1;
}
