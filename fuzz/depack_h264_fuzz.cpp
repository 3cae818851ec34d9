#include "fuzz/fuzz_buffer.h"
#include "live/stream/h264_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t headroom = TakeHeadroom(data, size);
  FuzzBuffer buf(data, size, headroom);
  BYTE* p = buf.Payload();
  INT special = 0;
  BYTE begin = 0, end = 0;
  const BOOL r =
      H264RTP::processSpecialHeader(&p, buf.Length(), buf.Headroom(), &special, &begin, &end);
  if (r == 1) {
    buf.Require(p == buf.Payload() + special);
    buf.Require(p, buf.Length() - special);
  } else {
    buf.Require(p == buf.Payload() && special == 0);
  }
  return 0;
}
