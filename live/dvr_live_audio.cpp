// Decoded audio to the host. A stand-in until it is built: the test hook
// sees each call, and nothing reaches the host.
#include "live/dvr_live.h"

INT CDVRLive::ZUL_GetRawAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return SeeDelivery(DvrDelivery::kRawAudio, node, ctx) && m_Seams.deliver ? 1 : 0;
}
