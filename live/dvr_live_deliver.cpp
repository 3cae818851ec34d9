// What every delivery does first: the test hook sees the call.
#include "live/dvr_live.h"

bool CDVRLive::SeeDelivery(DvrDelivery kind, CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  if (node == nullptr || Stopping()) return false;
  if (m_Seams.deliver) m_Seams.deliver(this, DvrDeliveryCall{kind, ctx.thread, ctx.index, node});
  return true;
}
