/*
 * Feeds arbitrary frame starts to ParserBitsHead and requires a result of 0 or 1; the holder and
 * both tools persist across inputs.
 */
#include "device/media_rec_holder.h"
#include "device/parser_bits_head.h"
#include "fuzz/fuzz_buffer.h"
#include "live/stream/h264_tool.h"
#include "live/stream/h265_rtp.h"

// The first byte picks the codec (0, 1, 2, 5 or another) and the plain-RTP
// switch; the rest is the frame start.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MediaRecHolder* holder = [] {
    auto* h = new MediaRecHolder();
    if (h->Allocate() != 1) abort();
    return h;
  }();
  static H264Tool h264;
  static H265Tool h265;
  if (size == 0) return 0;
  static const BYTE kCodecs[] = {0, 1, 2, 5, 3};
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  // A first byte of 0x83 gives index 3, so codec 5 with plain RTP on, parsed with h265.
  rec->bStreamFormat = kCodecs[(data[0] & 0x7F) % 5];
  rec->bPlainRtp = data[0] >> 7;
  FuzzBuffer buf(data + 1, size - 1, 0);
  // Stays null for codecs 0, 1 and 3.
  VideoInfoTool* tool = nullptr;
  if (rec->bStreamFormat == 2) tool = &h264;
  if (rec->bStreamFormat == 5) tool = &h265;
  const BOOL r = ParserBitsHead(buf.Payload(), buf.Length(), holder, tool);
  buf.Require(r == 0 || r == 1);
  return 0;
}
