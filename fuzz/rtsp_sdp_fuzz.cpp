#include <cstdlib>
#include <cstring>
#include <string>

#include "siblings/rtsp_sdp.h"
#include "siblings/rtsp_url.h"

namespace {

void CheckMedia(const rtsp::SdpMedia& m, const std::string& base) {
  if (m.index < -1 || m.payloadType < -1 || m.payloadType > 127 || m.codec.size() > 31) abort();
  if (m.index < 0 && (!m.codec.empty() || !m.control.empty())) abort();
  // The track URL openRTSP makes of the media's control.
  rtsp::ResolveControl(base, m.control);
}

}  // namespace

// A DESCRIBE reply's body as openRTSP hands it to ParseSdp, and the track
// URLs it resolves from the description.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  rtsp::SdpInfo info;
  const bool ok = rtsp::ParseSdp(text, &info);
  if (!ok && (info.video.index >= 0 || info.audio.index >= 0)) abort();
  const std::string base = "rtsp://127.0.0.1:554/live/h264/";
  CheckMedia(info.video, base);
  CheckMedia(info.audio, base);
  if (info.video.index >= 0 && info.video.index == info.audio.index) abort();
  rtsp::ResolveControl(base, info.sessionControl);
  return 0;
}
