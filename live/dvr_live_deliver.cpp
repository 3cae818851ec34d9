// The delivery operations. Until they are built the test hook sees each
// call and nothing reaches the host.
#include "live/dvr_live.h"

namespace {

INT Deliver(CDVRLive* engine, const std::function<void(CDVRLive*, const DvrDeliveryCall&)>& seam,
            DvrDelivery kind, CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  if (node == nullptr || engine->Stopping() || !seam) return 0;
  seam(engine, DvrDeliveryCall{kind, ctx.thread, ctx.index, node});
  return 1;
}

}  // namespace

// Stand-ins until the delivery is built: the test hook sees each call, and
// nothing reaches the host.
INT CDVRLive::ZUL_GetBitsImage(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return Deliver(this, m_Seams.deliver, DvrDelivery::kBitsImage, node, ctx);
}

INT CDVRLive::ZUL_GetBitsAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return Deliver(this, m_Seams.deliver, DvrDelivery::kBitsAudio, node, ctx);
}

INT CDVRLive::ZUL_GetRawImage(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return Deliver(this, m_Seams.deliver, DvrDelivery::kRawImage, node, ctx);
}

INT CDVRLive::ZUL_GetRawAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return Deliver(this, m_Seams.deliver, DvrDelivery::kRawAudio, node, ctx);
}
