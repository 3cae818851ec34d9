// Shared by the depacketiser and probe tests: fixture files, RTP captures,
// exact-size packet buffers and a bit writer for hand-made parameter sets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace depack_test {

using Bytes = std::vector<BYTE>;

inline std::string FixturePath(const std::string& name) {
  return std::string(ZUL_SOURCE_DIR) + "/tests/live/fixtures/depack/" + name;
}

// The whole file; empty when it cannot be read.
inline Bytes ReadFixture(const std::string& name) {
  Bytes data;
  FILE* f = fopen(FixturePath(name).c_str(), "rb");
  if (f == nullptr) return data;
  BYTE chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

inline std::vector<std::string> ReadLines(const std::string& name) {
  const Bytes data = ReadFixture(name);
  std::vector<std::string> lines;
  std::string line;
  for (BYTE b : data) {
    if (b == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(b);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The MD5 column of an ffmpeg framemd5 file, one entry per frame.
inline std::vector<std::string> FrameMd5s(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : ReadLines(name)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    size_t start = comma + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    out.push_back(line.substr(start));
  }
  return out;
}

// RTP packets of an RFC 4571 capture (16-bit length before each packet).
inline std::vector<Bytes> ReadRtpCapture(const std::string& name) {
  const Bytes data = ReadFixture(name);
  std::vector<Bytes> packets;
  size_t pos = 0;
  while (pos + 2 <= data.size()) {
    const size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (pos + n > data.size()) break;
    packets.emplace_back(data.begin() + static_cast<long>(pos),
                         data.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  return packets;
}

// Length of the RTP header with its CSRC list and extension.
inline size_t RtpHeaderLength(const Bytes& packet) {
  size_t len = 12 + 4 * (packet[0] & 0x0F);
  if (packet[0] & 0x10) len += 4 + 4 * ((size_t{packet[len + 2]} << 8) | packet[len + 3]);
  return len;
}

inline bool RtpMarker(const Bytes& packet) { return (packet[1] & 0x80) != 0; }

// A payload at the very end of an allocation of exactly headroom + payload
// bytes: AddressSanitizer reports any access past either end. The headroom
// is filled with 0xEE so that untouched bytes can be checked.
class PacketBuffer {
 public:
  PacketBuffer(const Bytes& payload, size_t headroom)
      : m_size(headroom + payload.size()),
        m_headroom(headroom),
        m_data(new BYTE[m_size > 0 ? m_size : 1]) {
    memset(m_data.get(), 0xEE, headroom);
    if (!payload.empty()) memcpy(m_data.get() + headroom, payload.data(), payload.size());
  }
  BYTE* Payload() { return m_data.get() + m_headroom; }
  BYTE* Begin() { return m_data.get(); }
  BYTE* End() { return m_data.get() + m_size; }
  INT Headroom() const { return static_cast<INT>(m_headroom); }
  INT PayloadLength() const { return static_cast<INT>(m_size - m_headroom); }
  Bytes All() const { return Bytes(m_data.get(), m_data.get() + m_size); }
  bool Inside(const BYTE* p) const { return p >= m_data.get() && p <= m_data.get() + m_size; }

 private:
  size_t m_size;
  size_t m_headroom;
  std::unique_ptr<BYTE[]> m_data;
};

// Exp-Golomb and fixed-width fields, most significant bit first.
class BitWriter {
 public:
  void Bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(int b) {
    if (m_bits == 0) m_out.push_back(0);
    if (b) m_out.back() |= static_cast<BYTE>(0x80 >> m_bits);
    m_bits = (m_bits + 1) & 7;
  }
  void UE(uint64_t v) {
    const uint64_t code = v + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    Bits(0, len);
    Bits(code, len + 1);
  }
  void SE(int64_t v) {
    UE(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v));
  }
  // A count of zero bits with nothing after them (a code that never ends).
  void Zeros(int n) { Bits(0, n); }
  // rbsp_trailing_bits.
  void Trailing() {
    Bit(1);
    while (m_bits != 0) Bit(0);
  }
  const Bytes& Data() const { return m_out; }

 private:
  Bytes m_out;
  int m_bits = 0;
};

// Inserts emulation-prevention bytes (a 0x03 after two zeros before a byte of
// 3 or less).
inline Bytes AddEmulationPrevention(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (BYTE b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// 00 00 00 01, the NAL unit header bytes, then the body with emulation
// prevention.
inline Bytes AnnexB(const Bytes& header, const Bytes& rbsp) {
  Bytes out = {0, 0, 0, 1};
  out.insert(out.end(), header.begin(), header.end());
  const Bytes body = AddEmulationPrevention(rbsp);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An aggregation packet: its header, then each unit behind its 16-bit size.
inline Bytes Aggregate(const Bytes& header, const std::vector<Bytes>& units) {
  Bytes out = header;
  for (const Bytes& u : units) {
    out.push_back(static_cast<BYTE>(u.size() >> 8));
    out.push_back(static_cast<BYTE>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The units as Annex B, each behind a four-byte start code.
inline Bytes WithStartCodes(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace depack_test
