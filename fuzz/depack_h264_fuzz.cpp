/*
 * Runs each input through the shared depacketiser harness as H.264, stateless.
 */
#include "fuzz/fuzz_buffer.h"
#include "live/stream/frame_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzDepacketiser(kCodecH264, DepackState{}, data, size);
}
