#include "fuzz/fuzz_buffer.h"
#include "live/stream/h264_tool.h"

// One tool for the whole run: the SPS record carries over between frames.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static H264Tool tool;
  FuzzBuffer buf(data, size, 0);
  VideoFrameInfo info{};
  const INT r = tool.getH264Info(buf.Payload(), buf.Length(), &info);
  buf.Require(r == 0 || r == 1);
  buf.Require(info.width <= 16384 && info.height <= 16384);
  return 0;
}
