#include "fuzz/fuzz_buffer.h"
#include "live/stream/h265_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static H265RTP rtp;
  const size_t headroom = TakeHeadroom(data, size);
  FuzzBuffer buf(data, size, headroom);
  BYTE* p = buf.Payload();
  INT len = buf.Length();
  BYTE begin = 0, end = 0;
  const BOOL r = rtp.processHeader(&p, &len, buf.Headroom(), &begin, &end);
  if (r == 1) {
    buf.Require(p, len);
    buf.Require(p + len == buf.Payload() + buf.Length());
  } else {
    buf.Require(p == buf.Payload() && len == buf.Length());
  }
  return 0;
}
