/*
 * Runs inputs through the shared harness as H.265, with one depacketiser kept between them.
 */
#include "fuzz/fuzz_buffer.h"
#include "live/stream/frame_types.h"
#include "live/stream/h265_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static H265RTP rtp;
  return FuzzDepacketiser(kCodecH265, DepackState{&rtp, nullptr}, data, size);
}
