// Compressed frames to the host. Stand-ins until they are built: the test
// hook sees each call, and nothing reaches the host.
#include "live/dvr_live.h"

INT CDVRLive::ZUL_GetBitsImage(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return SeeDelivery(DvrDelivery::kBitsImage, node, ctx) && m_Seams.deliver ? 1 : 0;
}

INT CDVRLive::ZUL_GetBitsAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return SeeDelivery(DvrDelivery::kBitsAudio, node, ctx) && m_Seams.deliver ? 1 : 0;
}
