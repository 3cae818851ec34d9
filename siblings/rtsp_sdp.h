// The parts of a session description the RTSP client uses: the session's
// control attribute and the first video and first audio media.
#pragma once

#include <string>

namespace rtsp {

struct SdpMedia {
  int index = -1;        // position among the m= lines; -1 when absent
  int payloadType = -1;  // first format of the m= line
  std::string codec;     // rtpmap encoding name, or the static type's name
  std::string control;   // a=control of the media, as written
};

struct SdpInfo {
  std::string sessionControl;  // a=control before the first m= line
  SdpMedia video;
  SdpMedia audio;
};

// Name of a static RTP payload type ("PCMU" for 0, "JPEG" for 26, ...), or
// null for a dynamic or unknown one.
const char* StaticPayloadName(int payloadType);

// Parses a description of at most the length given. False when it holds no
// line at all that looks like SDP ("v=").
bool ParseSdp(const std::string& text, SdpInfo* out);

}  // namespace rtsp
