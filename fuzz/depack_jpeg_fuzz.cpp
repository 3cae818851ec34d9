#include "fuzz/fuzz_buffer.h"
#include "live/stream/frame_types.h"
#include "live/stream/jpeg_rtp.h"

// One depacketiser for the whole run: the kept tables carry over between
// inputs as they do between packets.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static JpegRTP rtp;
  return FuzzDepacketiser(kCodecMjpeg, DepackState{nullptr, &rtp}, data, size);
}
