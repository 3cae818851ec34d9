/*
 * Builds, edits and reads RTP packets as plain byte strings, with no state kept between calls. The
 * item builders make single extension items, ExtensionData joins them into one block, and that
 * block goes into a new packet through Build or into a finished one through WithExtension.
 * Multi-byte fields are written high byte first by PutBE16 and PutBE32. The override fields let a
 * caller make lengths and counts that disagree with the data.
 */
#include "tests/peers/rtp_packet.h"

#include <fstream>
#include <iterator>

namespace rtp_test {

void PutBE16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

void PutBE32(Bytes* b, uint32_t v) {
  PutBE16(b, static_cast<uint16_t>(v >> 16));
  PutBE16(b, static_cast<uint16_t>(v));
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Build(const RtpPacket& p) {
  Bytes out;
  const bool paddingBit = p.padding > 0 || p.paddingBit;
  // Version 2 with nothing else set gives 0x80; an extension and two CSRCs make it 0x92.
  out.push_back(static_cast<uint8_t>((p.version & 3) << 6 | (paddingBit ? 0x20 : 0) |
                                     (p.extension ? 0x10 : 0) | (p.csrcs.size() & 0x0F)));
  out.push_back(static_cast<uint8_t>((p.marker ? 0x80 : 0) | (p.payloadType & 0x7F)));
  PutBE16(&out, p.seq);
  PutBE32(&out, p.timestamp);
  PutBE32(&out, p.ssrc);
  for (uint32_t c : p.csrcs) PutBE32(&out, c);
  if (p.extension) {
    // Padded in a copy because the length field counts whole 32-bit words: 5 data bytes become 8,
    // so the field says 2.
    Bytes data = p.extensionData;
    while (data.size() % 4 != 0) data.push_back(0);
    PutBE16(&out, p.extensionProfile);
    const int words = p.extensionWordsOverride >= 0 ? p.extensionWordsOverride
                                                    : static_cast<int>(data.size() / 4);
    PutBE16(&out, static_cast<uint16_t>(words));
    out.insert(out.end(), data.begin(), data.end());
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  // The count byte is itself part of the padding, so padding = 4 writes three zeros and then a 4.
  // With paddingBit alone nothing is written, and a reader takes the payload's last byte for the
  // count.
  for (int i = 0; i + 1 < p.padding; ++i) out.push_back(0);
  if (p.padding > 0) {
    out.push_back(
        static_cast<uint8_t>(p.paddingCountOverride >= 0 ? p.paddingCountOverride : p.padding));
  }
  return std::string(out.begin(), out.end());
}

std::string WithExtension(const std::string& rtp, const Bytes& data, uint16_t profile) {
  if (rtp.size() < 12) return std::string();
  const uint8_t b0 = static_cast<uint8_t>(rtp[0]);
  if (b0 & 0x10) return rtp;
  // The extension belongs right behind the CSRCs: with two of them it goes in at byte 20. A packet
  // that ends inside its CSRC list gives an empty string.
  const size_t at = 12 + 4 * (b0 & 0x0F);
  if (at > rtp.size()) return std::string();
  Bytes ext;
  Bytes padded = data;
  while (padded.size() % 4 != 0) padded.push_back(0);
  PutBE16(&ext, profile);
  PutBE16(&ext, static_cast<uint16_t>(padded.size() / 4));
  ext.insert(ext.end(), padded.begin(), padded.end());
  std::string out = rtp;
  out[0] = static_cast<char>(b0 | 0x10);
  out.insert(at, std::string(ext.begin(), ext.end()));
  return out;
}

// The marker, sequence number and timestamp are filled in for any packet of 12 bytes or more, but
// headerLength stays 0 and valid stays false when the CSRCs or the extension overrun it. One CSRC
// and a two-word extension give 12 + 4 + 4 + 8 = 28.
RtpHeaderView ParseHeader(const std::string& rtp) {
  RtpHeaderView v;
  if (rtp.size() < 12) return v;
  const auto* p = reinterpret_cast<const uint8_t*>(rtp.data());
  v.marker = (p[1] & 0x80) != 0;
  v.seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  // The top byte is widened first, since shifting it by 24 as an int could overflow into the sign
  // bit.
  v.timestamp = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
  size_t at = 12 + 4 * (p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (at + 4 > rtp.size()) return v;
    at += 4 + 4 * (p[at + 2] << 8 | p[at + 3]);
  }
  if (at > rtp.size()) return v;
  v.headerLength = at;
  v.valid = (p[0] >> 6) == 2;
  return v;
}

std::string WithSeq(const std::string& rtp, uint16_t seq) {
  std::string out = rtp;
  if (out.size() >= 4) {
    out[2] = static_cast<char>(seq >> 8);
    out[3] = static_cast<char>(seq & 0xFF);
  }
  return out;
}

std::string Interleave(uint8_t channel, const std::string& data) {
  std::string out = "$";
  out += static_cast<char>(channel);
  out += static_cast<char>((data.size() >> 8) & 0xFF);
  out += static_cast<char>(data.size() & 0xFF);
  return out + data;
}

Bytes ExtensionData(const std::vector<ExtItem>& items) {
  Bytes out;
  for (const ExtItem& item : items) {
    if (item.raw) {
      out.insert(out.end(), item.data.begin(), item.data.end());
      continue;
    }
    PutBE16(&out, 0xFFFE);
    // The length counts itself and the type but not the 0xFFFE before them: 6 data bytes give 10,
    // and the item takes 12 bytes in all.
    const int length =
        item.lengthOverride >= 0 ? item.lengthOverride : static_cast<int>(4 + item.data.size());
    PutBE16(&out, static_cast<uint16_t>(length));
    PutBE16(&out, item.type);
    out.insert(out.end(), item.data.begin(), item.data.end());
  }
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

ExtItem VideoInfoItem(uint16_t width, uint16_t height, uint8_t quality, const Bytes& more,
                      uint8_t info) {
  // Size 640x480 with the default info and quality gives the data bytes 01 02 80 01 E0 14.
  ExtItem item;
  item.type = 0x0F00;
  item.data.push_back(info);
  PutBE16(&item.data, width);
  PutBE16(&item.data, height);
  item.data.push_back(quality);
  item.data.insert(item.data.end(), more.begin(), more.end());
  return item;
}

ExtItem DeviceTimeItem(int32_t seconds, uint32_t micro, bool secondPair, int32_t seconds2,
                       uint32_t micro2) {
  ExtItem item;
  item.type = 0x0F01;
  // The cast keeps the two's complement bits, so -1 second is sent as FF FF FF FF.
  PutBE32(&item.data, static_cast<uint32_t>(seconds));
  PutBE32(&item.data, micro);
  if (secondPair) {
    PutBE32(&item.data, static_cast<uint32_t>(seconds2));
    PutBE32(&item.data, micro2);
  }
  return item;
}

ExtItem TextItem(uint16_t type, const std::string& text) {
  ExtItem item;
  item.type = type;
  // The text is not padded here; ExtensionData pads only the end of the block, so an item after
  // this one may start off a word boundary.
  item.data = ToBytes(text);
  return item;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rtp_test
