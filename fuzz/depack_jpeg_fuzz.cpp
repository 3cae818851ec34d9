#include "fuzz/fuzz_buffer.h"
#include "live/stream/jpeg_rtp.h"

// One depacketiser for the whole run: the kept tables carry over between
// inputs as they do between packets.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static JpegRTP rtp;
  const size_t headroom = TakeHeadroom(data, size);
  FuzzBuffer buf(data, size, headroom);
  INT headerSize = 12345;
  const BOOL r = rtp.processHeader(buf.Payload(), buf.Length(), buf.Headroom(), &headerSize);
  if (r == 1) {
    buf.Require(buf.Payload() + headerSize, buf.Length() - headerSize);
  } else {
    buf.Require(headerSize == 0);
  }
  return 0;
}
