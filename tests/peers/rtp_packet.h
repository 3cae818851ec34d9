// RTP packets as devices send them, for the receive paths' tests: the fixed
// header with CSRCs, padding and an extension, the device family's extension
// items, '$' framing for interleaved RTSP, and RFC 4571 captures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtp_test {

using Bytes = std::vector<uint8_t>;

struct RtpPacket {
  int version = 2;
  uint8_t payloadType = 96;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x5eed1e55;
  std::vector<uint32_t> csrcs;
  // Extension: the profile word, then the data (padded to 32-bit words).
  bool extension = false;
  uint16_t extensionProfile = 0;
  Bytes extensionData;
  // When not negative, the extension's length field in words, whatever the
  // data holds (to make a header that overruns its packet).
  int extensionWordsOverride = -1;
  // Padding bytes after the payload; the last one is the count, unless
  // paddingCountOverride says otherwise. The P bit goes with padding > 0 or
  // paddingBit.
  uint8_t padding = 0;
  int paddingCountOverride = -1;
  bool paddingBit = false;
  Bytes payload;
};

// The packet's bytes.
std::string Build(const RtpPacket& p);

// A packet with the extension put in (X bit set, after the CSRCs); a packet
// that has one already keeps it. Empty for one too short to be RTP.
std::string WithExtension(const std::string& rtp, const Bytes& data, uint16_t profile = 0);
// The fields of a packet's fixed header.
struct RtpHeaderView {
  bool valid = false;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  size_t headerLength = 0;  // with CSRCs and extension
};
RtpHeaderView ParseHeader(const std::string& rtp);
// The packet with another sequence number.
std::string WithSeq(const std::string& rtp, uint16_t seq);

// RFC 2326 interleaved framing: '$', channel, 16-bit length, data.
std::string Interleave(uint8_t channel, const std::string& data);

// One item of the device family's RTP header extension: 0xFFFE, its length
// L (2 + 2 + data unless lengthOverride is not negative), its type, its data.
struct ExtItem {
  uint16_t type = 0;
  Bytes data;
  int lengthOverride = -1;
  bool raw = false;  // the data alone, as bytes that are no item
};
// The items one after the other, zero-padded to whole 32-bit words.
Bytes ExtensionData(const std::vector<ExtItem>& items);

// Item 0x0F00 with the given data bytes after width and height: info, width,
// height, quality, then `more` (server-time flag, independent channel, ...).
ExtItem VideoInfoItem(uint16_t width, uint16_t height, uint8_t quality = 20, const Bytes& more = {},
                      uint8_t info = 1);
// Item 0x0F01: seconds and microseconds, and optionally a second pair.
ExtItem DeviceTimeItem(int32_t seconds, uint32_t micro, bool secondPair = false,
                       int32_t seconds2 = 0, uint32_t micro2 = 0);
// An item whose data is the text (no NUL).
ExtItem TextItem(uint16_t type, const std::string& text);

void PutBE16(Bytes* b, uint16_t v);
void PutBE32(Bytes* b, uint32_t v);
Bytes ToBytes(const std::string& s);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace rtp_test
