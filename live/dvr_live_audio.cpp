// Decoded audio to the host. A stand-in until it is built: the test hook
// sees each call, and nothing reaches the host.
#include <opencore-amrnb/interf_dec.h>

#include "live/dvr_live.h"

void* CAmrDecoders::For(DWORD channel, DWORD serial) {
  if (channel < 1 || channel > kDvrChannelCount) return nullptr;
  void*& state = m_pState[channel - 1];
  DWORD& made = m_dwSerial[channel - 1];
  // A new session of the channel starts from a new state.
  if (state != nullptr && made != serial) {
    Decoder_Interface_exit(state);
    state = nullptr;
  }
  if (state == nullptr) {
    state = Decoder_Interface_init();
    made = serial;
  }
  return state;
}

void CAmrDecoders::Clear() {
  for (void*& state : m_pState) {
    if (state != nullptr) Decoder_Interface_exit(state);
    state = nullptr;
  }
  for (DWORD& serial : m_dwSerial) serial = 0;
}


INT CDVRLive::ZUL_GetRawAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  return SeeDelivery(DvrDelivery::kRawAudio, node, ctx) && m_Seams.deliver ? 1 : 0;
}
