/*
 * Trims text, writes bytes as hex and produces random bytes, with RandomHex chaining the last two.
 * The one piece of state kept between calls is the atomic counter behind the fallback generator.
 */
#include "siblings/rtsp_text.h"

#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/kernel.h"

namespace rtsp {

// Moves two indexes inward; on all-blank text they meet and the result is empty. Carriage returns
// and newlines are kept.
std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string HexText(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    // High half first: 0x3F becomes "3f".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

void RandomBytes(unsigned char* out, size_t count) {
  if (count == 0) return;
  // RAND_bytes takes an int and returns 1 on success; a larger count or a failure falls through to
  // the generator below.
  if (count <= INT_MAX && RAND_bytes(out, static_cast<int>(count)) == 1) return;
  static std::atomic<uint32_t> calls{0};
  // The tick count fills the upper 32 bits and the counter the lower, so two calls within one tick
  // still start from different states.
  uint64_t x = (uint64_t{GetTickCount()} << 32) | calls.fetch_add(1);
  for (size_t i = 0; i < count; ++i) {
    // splitmix64 steps, one byte of each.
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
}

std::string RandomHex(size_t count) {
  std::vector<unsigned char> bytes(count);
  RandomBytes(bytes.data(), count);
  return HexText(bytes.data(), count);
}

}  // namespace rtsp
