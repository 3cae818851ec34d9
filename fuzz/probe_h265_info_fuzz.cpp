/*
 * Runs getH265Info on arbitrary bytes with one tool kept across inputs.
 */
#include "fuzz/fuzz_buffer.h"
#include "live/stream/h265_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static H265Tool tool;
  FuzzBuffer buf(data, size, 0);
  VideoFrameInfo info{};
  const INT r = tool.getH265Info(buf.Payload(), buf.Length(), &info);
  buf.Require(r >= -1 && r <= 1);
  // Checked whatever r is, so every return path must keep the sizes bounded.
  buf.Require(info.width <= 16384 && info.height <= 16384);
  return 0;
}
