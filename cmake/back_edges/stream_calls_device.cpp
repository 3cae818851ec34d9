// A stream piece that calls the sessions' frame inspection: zul_stream does
// not link zul_device, so zul_stream_links must fail.
#include "device/parser_bits_head.h"

BOOL ZulBackEdgeStreamToDevice(const BYTE* buffer, INT length) {
  return ParserBitsHead(buffer, length, nullptr, nullptr);
}
