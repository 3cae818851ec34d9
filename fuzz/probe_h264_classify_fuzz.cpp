/*
 * Checks the result, type and offset H264ClassifyFrame gives for arbitrary bytes.
 */
#include "fuzz/fuzz_buffer.h"
#include "live/stream/h264_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBuffer buf(data, size, 0);
  // Both start out of range, so a call that leaves either unset fails the checks.
  DWORD type = 0;
  INT offset = -1;
  const BOOL r = H264ClassifyFrame(buf.Payload(), buf.Length(), &type, &offset);
  buf.Require(offset >= 0 && offset <= buf.Length());
  buf.Require(type >= 1 && type <= 6);
  buf.Require(r == 1 || type == 6);
  return 0;
}
