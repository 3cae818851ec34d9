/*
 * Turns RTP payloads carrying H.265 into Annex-B data in place, and reads frame type and picture
 * size from Annex-B buffers. In the first half, processHeader lets processSpecialHeader sort the
 * packet, then uses the type and flags it left in the members to choose the framing. In the
 * second, getH265Info steps from start code to start code, unescapes units into a buffer in the
 * context and hands an SPS to H265ReadSps. The two halves share no state. The context outlives
 * each call, so one H265Tool must not run two calls at once.
 */
#include "live/stream/h265_rtp.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "live/stream/nal_units.h"
#include "support/trace.h"

namespace {

constexpr BYTE kStartCode[4] = {0, 0, 0, 1};
constexpr INT kAggregationPacket = 48;
constexpr INT kFragmentationUnit = 49;
constexpr DWORD kMaxPictureSide = 16384;

// Nothing after this structure has a fixed position, so every field must be consumed with its
// exact width, even the ones nobody uses. maxSubLayersMinus1 comes from a 3-bit field, which keeps
// the index within the 8-entry arrays.
void ReadProfileTierLevel(BitReader* r, DWORD maxSubLayersMinus1, H265ProfileTierLevelRec* p) {
  p->general_profile_space = r->ReadBits(2);
  p->general_tier_flag = static_cast<BYTE>(r->ReadBit());
  p->general_profile_idc = r->ReadBits(5);
  for (BYTE& flag : p->general_profile_compatibility_flag) flag = static_cast<BYTE>(r->ReadBit());
  p->general_progressive_source_flag = static_cast<BYTE>(r->ReadBit());
  p->general_interlaced_source_flag = static_cast<BYTE>(r->ReadBit());
  p->general_non_packed_constraint_flag = static_cast<BYTE>(r->ReadBit());
  p->general_frame_only_constraint_flag = static_cast<BYTE>(r->ReadBit());
  r->ReadBits(32);  // 43 reserved bits and the in-band flag
  r->ReadBits(12);
  p->general_level_idc = r->ReadBits(8);
  for (DWORD i = 0; i < maxSubLayersMinus1; ++i) {
    p->sub_layer_profile_present_flag[i] = static_cast<BYTE>(r->ReadBit());
    p->sub_layer_level_present_flag[i] = static_cast<BYTE>(r->ReadBit());
  }
  // The flag pairs are padded to 8 entries once there is a sub-layer: with 2, two pairs and six
  // paddings make 16 bits. With none, neither flags nor padding are present.
  if (maxSubLayersMinus1 > 0) {
    for (DWORD i = maxSubLayersMinus1; i < 8; ++i) r->ReadBits(2);  // reserved_zero_2bits
  }
  for (DWORD i = 0; i < maxSubLayersMinus1; ++i) {
    if (p->sub_layer_profile_present_flag[i]) {
      p->sub_layer_profile_space[i] = r->ReadBits(2);
      p->sub_layer_tier_flag[i] = static_cast<BYTE>(r->ReadBit());
      p->sub_layer_profile_idc[i] = r->ReadBits(5);
      for (BYTE& flag : p->sub_layer_profile_compatibility_flag[i]) {
        flag = static_cast<BYTE>(r->ReadBit());
      }
      p->sub_layer_progressive_source_flag[i] = static_cast<BYTE>(r->ReadBit());
      p->sub_layer_interlaced_source_flag[i] = static_cast<BYTE>(r->ReadBit());
      p->sub_layer_non_packed_constraint_flag[i] = static_cast<BYTE>(r->ReadBit());
      p->sub_layer_frame_only_constraint_flag[i] = static_cast<BYTE>(r->ReadBit());
      r->ReadBits(32);  // 43 reserved bits and one more
      r->ReadBits(12);
    }
    if (p->sub_layer_level_present_flag[i]) p->sub_layer_level_idc[i] = r->ReadBits(8);
  }
}

}  // namespace

H265RTP::H265RTP()
    : m_bBegin(1),
      m_bEnd(1),
      m_bDonPresent(0),
      m_bType(0),
      m_wPrevDon(0),
      m_dwCurrDon(0),
      m_dwAggregationCount(0) {}

H265RTP::~H265RTP() = default;

bool H265RTP::processSpecialHeader(BYTE* payload, INT length, INT headroom, INT* headerSize) {
  if (payload == nullptr || length < 2) return false;
  // The type sits in bits 1 to 6 of the first byte, so 0x40 gives 32, a VPS.
  const INT type = (payload[0] >> 1) & 63;
  m_bType = static_cast<BYTE>(type);
  if (type == kAggregationPacket) {
    // An aggregation packet holds whole units, so it both begins and ends one.
    m_bBegin = 1;
    m_bEnd = 1;
    *headerSize = 2;
    return true;
  }
  if (type == kFragmentationUnit) {
    if (length < 3) return false;
    const BYTE fu = payload[2];
    const BYTE endBit = (fu & 0x40) ? 1 : 0;
    if (fu & 0x80) {
      // The start code goes in front of the rebuilt two-byte header at byte 1.
      if (headroom < 3) return false;
      const BYTE second = payload[1];
      // The fragment's own type replaces 49, while the top bit and the lowest bit (part of the
      // layer id) are kept. Payload 62 01 93 has type 19 in its third byte and becomes 62 26 01,
      // with the real header 26 01 at byte 1.
      payload[1] = static_cast<BYTE>((payload[0] & 0x81) | ((fu & 0x3F) << 1));
      payload[2] = second;
      m_bBegin = 1;
      *headerSize = 1;
    } else {
      // A later fragment continues a unit already begun: all three header bytes are skipped, no
      // start code is added and no headroom is needed.
      m_bBegin = 0;
      *headerSize = 3;
    }
    m_bEnd = endBit;
    return true;
  }
  // Every other type is passed on as one complete unit whose header is already in place, so all
  // four start code bytes must fit in front of the payload.
  if (headroom < 4) return false;
  m_bBegin = 1;
  m_bEnd = 1;
  *headerSize = 0;
  return true;
}

BOOL H265RTP::processHeader(BYTE** payload, INT* length, INT headroom, BYTE* begin, BYTE* end) {
  *begin = 0;
  *end = 0;
  BYTE* p = *payload;
  const INT n = *length;
  INT header = 0;
  if (!processSpecialHeader(p, n, headroom, &header)) {
    TracePrintf("??#%d H265RTP::processHeader: error. \n", __LINE__);
    return 0;
  }
  if (m_bType == kAggregationPacket) {
    // FFmpeg and GStreamer send VPS, SPS and PPS in one packet: every unit
    // is passed on.
    INT start = 0;
    if (!RewriteAggregationUnits(p, n, header, 0, headroom, &start)) {
      TracePrintf("??#%d H265RTP::processHeader: error. \n", __LINE__);
      return 0;
    }
    *payload = p + start;
    *length = n - start;
  } else if (m_bBegin) {
    // The start code ends where the unit header begins. A whole unit (header 0) grows by 4 bytes
    // from p - 4; a first fragment (header 1) starts at p - 3 and grows by 3.
    memcpy(p + header - 4, kStartCode, 4);
    *payload = p + header - 4;
    *length = n - header + 4;
  } else {
    *payload = p + header;
    *length = n - header;
  }
  *begin = m_bBegin;
  *end = m_bEnd;
  return 1;
}

H265Context* H265AllocContext() {
  H265Context* c = new (std::nothrow) H265Context();  // records value-initialised (zero)
  if (c == nullptr) return nullptr;
  // These pointers refer to arrays inside the context itself, so they are valid only as long as it
  // is, and a plain copy would still point into the source.
  c->pCurrVps = &c->vps[0];
  c->pCurrSps = &c->sps[0];
  c->pCurrPps = &c->pps[0];
  return c;
}

void H265FreeContext(H265Context* context) { delete context; }

H265Tool::H265Tool() : m_dwUid(0), m_pContext(H265AllocContext()) {}

H265Tool::~H265Tool() { H265FreeContext(m_pContext); }

bool H265ReadSps(H265Context* c, BitReader* r) {
  // Parsing fills a local record, so a refused SPS leaves the stored slots and the current picture
  // size untouched.
  H265SpsRec s{};
  s.sps_video_parameter_set_id = r->ReadBits(4);
  s.sps_max_sub_layers_minus1 = r->ReadBits(3);
  s.sps_temporal_id_nesting_flag = static_cast<BYTE>(r->ReadBit());
  ReadProfileTierLevel(r, s.sps_max_sub_layers_minus1, &s.ptl);
  s.sps_seq_parameter_set_id = r->ReadUE();
  s.chroma_format_idc = r->ReadUE();
  if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = static_cast<BYTE>(r->ReadBit());
  s.pic_width_in_luma_samples = r->ReadUE();
  s.pic_height_in_luma_samples = r->ReadUE();
  s.conformance_window_flag = static_cast<BYTE>(r->ReadBit());
  if (s.conformance_window_flag) {
    s.conf_win_left_offset = r->ReadUE();
    s.conf_win_right_offset = r->ReadUE();
    s.conf_win_top_offset = r->ReadUE();
    s.conf_win_bottom_offset = r->ReadUE();
  }
  // One check after the reads covers them all, and the id must be below 32 before it indexes the
  // sps array.
  if (r->bError || s.sps_seq_parameter_set_id >= 32) return false;
  const DWORD w = s.pic_width_in_luma_samples;
  const DWORD h = s.pic_height_in_luma_samples;
  if (w == 0 || h == 0 || w > kMaxPictureSide || h > kMaxPictureSide) return false;
  const bool planes = s.separate_colour_plane_flag != 0;
  const uint64_t subWidthC =
      (!planes && (s.chroma_format_idc == 1 || s.chroma_format_idc == 2)) ? 2 : 1;
  const uint64_t subHeightC = (!planes && s.chroma_format_idc == 1) ? 2 : 1;
  uint64_t cropW = 0;
  uint64_t cropH = 0;
  if (s.conformance_window_flag) {
    // Window offsets count chroma units, so they are scaled to luma samples. In 4:2:0, height 1088
    // with a bottom offset of 4 loses 2 * 4 = 8 lines and gives 1080. The 64-bit sum keeps two
    // large 32-bit offsets from wrapping past the check below.
    cropW = subWidthC * (uint64_t{s.conf_win_left_offset} + s.conf_win_right_offset);
    cropH = subHeightC * (uint64_t{s.conf_win_top_offset} + s.conf_win_bottom_offset);
  }
  if (cropW >= w || cropH >= h) return false;
  H265SpsRec* slot = &c->sps[s.sps_seq_parameter_set_id];
  *slot = s;
  c->pCurrSps = slot;
  c->picture.chroma_format_idc = s.chroma_format_idc;
  c->picture.width = static_cast<DWORD>(w - cropW);
  c->picture.height = static_cast<DWORD>(h - cropH);
  c->nal.pLastParsed = slot;
  c->nal.dwLastParsedSize = sizeof(*slot);
  return true;
}

INT H265Tool::getH265Info(const BYTE* buffer, INT length, VideoFrameInfo* info) {
  info->frameType = kFrameNone;
  if (m_pContext == nullptr || buffer == nullptr) return 0;
  H265Context& c = *m_pContext;
  INT nalStart = 0;
  INT startCode = 0;
  if (H265FindStartCode(buffer, length, &nalStart, &startCode) == 0) return 0;
  INT pos = nalStart;
  for (;;) {
    BitReader r;
    r.Init(buffer + pos, static_cast<DWORD>(length - pos));
    c.nal.forbidden_zero_bit = r.ReadBits(1);
    c.nal.nal_unit_type = r.ReadBits(6);
    c.nal.nuh_layer_id = r.ReadBits(6);
    c.nal.nuh_temporal_id_plus1 = r.ReadBits(3);
    const DWORD type = c.nal.nal_unit_type;

    // The next unit, searched for after this one's two-byte header.
    const INT body = pos + 2 < length ? pos + 2 : length;
    INT nextNal = 0;
    INT nextCode = 0;
    const bool more = H265FindStartCode(buffer + body, length - body, &nextNal, &nextCode) != 0;
    INT unitEnd = more ? body + nextCode : length;

    // Copying the reader keeps its place just after the two-byte header. Types 19 and 1 are only
    // classified, so they skip the unescaping; other types go through it and can end the call with
    // -1.
    BitReader rbsp = r;
    if (type != 19 && type != 1) {
      // Unescaping never lengthens data, so the unit's own size is enough room. The minimum of 1
      // keeps the buffer non-empty for a unit with no body.
      const INT need = unitEnd - body > 0 ? unitEnd - body : 1;
      if (c.rbsp.size() < static_cast<size_t>(need)) c.rbsp.resize(static_cast<size_t>(need));
      INT capacity = need;
      const INT written = H265NalToRbsp(buffer, body, &unitEnd, c.rbsp.data(), &capacity);
      if (written < 0) return -1;
      rbsp.Init(c.rbsp.data(), static_cast<DWORD>(written));
    }

    if (type <= 9 || (type >= 16 && type <= 21)) {
      // IRAP pictures (BLA, IDR, CRA) are all places to start decoding from.
      const bool irap = type >= 16;
      if (irap) {
        // An SPS directly remembered in frameType upgrades the picture to the combined type. A PPS
        // in between does not disturb this, but a VPS after the SPS overwrites it and the result
        // is plain kFrameIntra.
        info->frameType = info->frameType == kFrameHevcSps ? kFrameHevcSpsIrap : kFrameIntra;
      } else {
        info->frameType = kFrameInter;
      }
      // The size runs from this slice's NAL header to the end of the buffer, so it includes any
      // units that follow.
      info->size = static_cast<DWORD>(length - pos);
      return 1;
    }
    if (type <= 31) {  // 10 to 15 and 22 to 31: reserved VCL types
      TracePrintf("?#%d Note: found reserved VCL NAL unit.\n", __LINE__);
    } else if (type == 32) {
      info->frameType = kFrameVps;
    } else if (type == 33) {
      // A refused SPS still sets the frame type below, but leaves the caller's width and height as
      // they were.
      if (H265ReadSps(&c, &rbsp)) {
        info->width = c.picture.width;
        info->height = c.picture.height;
      }
      info->frameType = kFrameHevcSps;
    } else if (type == 34) {
      if (info->frameType == kFrameNone) info->frameType = kFrameHevcPps;
    } else if (type == 35) {
      c.aud.pic_type = static_cast<BYTE>(rbsp.ReadBits(3));
      while (!rbsp.ByteAligned()) rbsp.ReadBit();
    } else if (type == 38) {
      return 0;
    } else if (type >= 41 && type <= 47) {
      TracePrintf("?#%d Note: found reserved NAL unit.\n", __LINE__);
    } else if (type >= 48) {
      TracePrintf("?#%d Note: found unspecified NAL unit.\n", __LINE__);
    }
    // Without a slice the call still succeeds, reporting the type left by the parameter sets;
    // info->size is not written.
    if (!more) return 1;
    // The search began at body, so its offset is relative to that position.
    pos = body + nextNal;
  }
}

INT H265NalToRbsp(const BYTE* source, INT start, INT* end, BYTE* destination, INT* capacity) {
  const INT last = *end;
  const INT room = *capacity;
  INT out = 0;
  INT zeros = 0;
  INT i = start;
  for (; i < last; ++i) {
    const BYTE b = source[i];
    if (zeros >= 2 && b == 3) {
      // With no byte after it, the 0x03 is dropped but counted as consumed, so *end reaches the
      // end of the unit.
      if (i + 1 >= last) {
        ++i;
        break;
      }
      if (source[i + 1] > 3) return -1;
      // Restarting the zero count makes the byte after a dropped 0x03 ordinary data: 00 00 03 03
      // becomes 00 00 03, not 00 00.
      zeros = 0;
      continue;
    }
    if (out >= room) return -1;
    destination[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  *end = i;
  *capacity = out;
  return out;
}

INT H265FindStartCode(const BYTE* buffer, INT length, INT* nalStart, INT* startCodePos) {
  // Results go through locals, so the caller's offsets are unchanged when nothing is found.
  INT code = 0;
  INT nal = 0;
  if (buffer == nullptr || !FindAnnexBStartCode(buffer, length, &code, &nal)) return 0;
  *nalStart = nal;
  *startCodePos = code;
  return length - nal;
}
