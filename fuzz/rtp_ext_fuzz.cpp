// The device family's RTP header extension: the item walk over any bytes,
// then the record carried into a session. Every text stays in its room,
// the table's count in its entries, nothing is read outside the extension.
#include <cstring>

#include "device/zul436_live_reader.h"
#include "fuzz/fuzz_buffer.h"

namespace {

void RequireText(const FuzzBuffer& buf, const char* text, size_t room) {
  buf.Require(memchr(text, '\0', room) != nullptr);
}

}  // namespace

// The first byte: the session's capability bit for item 0x0F12 (bit 0), the
// packet's kind (bit 1: video), the number of video inputs (bits 2-4); the
// rest is the extension data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZUL436LiveReader* reader = [] {
    auto* r = new ZUL436LiveReader();
    if (r->Init() != 1) abort();
    return r;
  }();
  if (size == 0) return 0;
  static const INT kInputs[] = {1, 4, 8, 9, 16, 0, 2, 32};
  MediaDataRec* s = reader->GetHolder()->m_pMediaDataRec.get();
  s->dwCapability = (data[0] & 1) ? 0x800 : 0;
  s->bMediaType = (data[0] & 2) ? 1 : 0;
  s->nImageSupportCH = kInputs[(data[0] >> 2) & 7];
  FuzzBuffer buf(data + 1, size - 1, 0);
  RtpExHeadRec& x = reader->m_rtpExHead;
  memset(&x, 0, sizeof x);
  const INT r = reader->ParserRTPExHeadOverRTSP(buf.Payload(), static_cast<DWORD>(buf.Length()), &x,
                                                reader->GetHolder());
  buf.Require(r == 0 || r == 1);
  if (r != 1) return 0;
  buf.Require(reader->ApplyRTPExEventFlags(&x, s) == 1);
  buf.Require(x.subChannelTable.bCount <= 64);
  buf.Require(s->nSubChannel <= 255);
  buf.Require(x.wVideoWidth <= 4000 && x.wVideoHeight <= 2592);
  const char* texts[] = {x.chMotion, x.chAlarm,    x.chVLoss,   x.chGChange, x.chDefocus,
                         x.chItem04, x.chItem08,   x.chVCover,  x.chRecord,  x.chChannel,
                         x.chFace,   x.chOneWay,   x.chSChange, x.chVFence,  x.chPir,
                         x.chDenyCh, x.chAlarmOut, x.chADetect};
  for (const char* t : texts) RequireText(buf, t, 256);
  RequireText(buf, x.chMicrophone, sizeof x.chMicrophone);
  RequireText(buf, reinterpret_cast<const char*>(x.baItem03), sizeof x.baItem03);
  RequireText(buf, x.chUpgradePercent, sizeof x.chUpgradePercent);
  RequireText(buf, x.chIPConflict, sizeof x.chIPConflict);
  const char* session[] = {s->chMotionList,  s->chAlarmList,  s->chAlarmOutList, s->chVLossList,
                           s->chVCoverList,  s->chRecordList, s->chChannelList,  s->chOneWayList,
                           s->chSChangeList, s->chVFenceList, s->chPirList};
  for (const char* t : session) RequireText(buf, t, 256);
  return 0;
}
