// Text helpers the RTSP client's files share.
#pragma once

#include <cstddef>
#include <string>

namespace rtsp {

// The text without blanks and tabs at either end.
std::string Trim(const std::string& s);

// count bytes as lower-case hex, two digits each.
std::string HexText(const unsigned char* bytes, size_t count);

// count random bytes from libcrypto's generator. Should it fail, the bytes
// come from the tick count and a call counter: a client nonce or session
// cookie needs to differ between uses, not to be secret.
void RandomBytes(unsigned char* out, size_t count);

// count random bytes as hex (2 * count characters).
std::string RandomHex(size_t count);

}  // namespace rtsp
