// The fuzz input at the end of an exact-size allocation with headroom in
// front, as the receive buffers hold a packet: AddressSanitizer reports any
// access outside it, and Require aborts when an output points outside it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "live/stream/depacketiser.h"
#include "platform/win_types.h"

class FuzzBuffer {
 public:
  FuzzBuffer(const uint8_t* data, size_t size, size_t headroom)
      : m_size(headroom + size), m_headroom(headroom), m_data(new BYTE[m_size + (m_size == 0)]) {
    memset(m_data.get(), 0xEE, headroom);
    if (size > 0) memcpy(m_data.get() + headroom, data, size);
  }
  BYTE* Payload() { return m_data.get() + m_headroom; }
  INT Length() const { return static_cast<INT>(m_size - m_headroom); }
  INT Headroom() const { return static_cast<INT>(m_headroom); }
  // [p, p + len) lies inside the allocation.
  void Require(const BYTE* p, INT len) const {
    if (p < m_data.get() || len < 0 || p + len > m_data.get() + m_size) abort();
  }
  void Require(bool ok) const {
    if (!ok) abort();
  }
  std::vector<BYTE> All() const { return std::vector<BYTE>(m_data.get(), m_data.get() + m_size); }

 private:
  size_t m_size;
  size_t m_headroom;
  std::unique_ptr<BYTE[]> m_data;
};

// Headroom from the first input byte (0 to 1,020; the stream paths keep
// 1,024 bytes), so that refusals for lack of room are reached too.
inline size_t TakeHeadroom(const uint8_t*& data, size_t& size) {
  if (size == 0) return 0;
  const size_t headroom = (data[0] * 4u) % 1024u;
  ++data;
  --size;
  return headroom;
}

// One packet through the codec's depacketiser, held to the shape every
// depacketiser promises: on 1 the data kept lies inside the buffer and ends
// where the packet ends; on 0 no byte changed, the pointer and length stay
// and the flags are 0. The first input byte gives the headroom.
inline int FuzzDepacketiser(BYTE codec, const DepackState& state, const uint8_t* data,
                            size_t size) {
  const Depacketiser* d = FindDepacketiser(codec);
  if (d == nullptr) abort();
  const size_t headroom = TakeHeadroom(data, size);
  FuzzBuffer buf(data, size, headroom);
  const std::vector<BYTE> before = buf.All();
  BYTE* p = buf.Payload();
  INT len = buf.Length();
  BYTE begin = 9, end = 9;
  const BOOL r = d->process(state, &p, &len, buf.Headroom(), &begin, &end);
  if (r == 1) {
    buf.Require(p, len);
    buf.Require(p + len == buf.Payload() + buf.Length());
    buf.Require(begin <= 1 && end <= 1);
  } else {
    buf.Require(r == 0 && p == buf.Payload() && len == buf.Length() && begin == 0 && end == 0);
    buf.Require(buf.All() == before);
  }
  return 0;
}
