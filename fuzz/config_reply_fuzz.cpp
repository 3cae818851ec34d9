#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/config_parse.h"

namespace {

// Text fields stay C strings within their arrays.
template <size_t N>
void RequireText(const char (&field)[N]) {
  if (memchr(field, 0, N) == nullptr) abort();
}

void Check(const ConfigNetworkRec& r) { RequireText(r.chSntpServer); }
void Check(const ConfigVideoRec&) {}
void Check(const ConfigDvrRec& r) {
  for (const auto& title : r.chTitle) RequireText(title);
  if (r.bVideoSystem > 1) abort();
}
void Check(const ConfigCameraRec& r) { RequireText(r.chCameraTitle); }
void Check(const ConfigGeneralRec& r) {
  if (r.nSupervisorCoverUnlock > 1) abort();
}
void Check(const ConfigNasRec& r) {
  for (const auto& title : r.chTitle) RequireText(title);
}
void Check(const ConfigPropertiesRec&) {}
void Check(const ConfigAllRec& r) {
  Check(r.general);
  Check(r.dvr);
  Check(r.camera);
}
void Check(const MachineCapsRec& r) {
  RequireText(r.chProductType);
  RequireText(r.chVideoFormat);
  RequireText(r.chVideoFormatDefault);
  RequireText(r.chVideoResolution);
  RequireText(r.chVideoQuality);
}
void Check(const CapabilityRec& r) {
  if (r.bProfileCount > kCapabilityProfiles) abort();
}

// The reply in an allocation of exactly its length (it need not end in a
// NUL), parsed into a record of the URL's kind as the host's call does.
template <typename Rec>
void Parse(const char* url, const char* reply, DWORD length) {
  std::unique_ptr<Rec> rec(new Rec());
  memset(rec.get(), 0, sizeof(Rec));
  const INT r = PasringConfigCgiToRec(url, reply, length, rec.get());
  (void)r;
  Check(*rec);
}

struct Kind {
  const char* url;
  void (*parse)(const char* url, const char* reply, DWORD length);
};

const Kind kKinds[] = {
    {"/cgi-bin/Config.cgi?action=get&category=Network", Parse<ConfigNetworkRec>},
    {"/cgi-bin/Config.cgi?action=get&category=Video", Parse<ConfigVideoRec>},
    {"/cgi-bin/Config.cgi?action=get&category=DVR", Parse<ConfigDvrRec>},
    {"/cgi-bin/Config.cgi?action=get&category=Camera", Parse<ConfigCameraRec>},
    {"/cgi-bin/Config.cgi?action=get&category=General", Parse<ConfigGeneralRec>},
    {"/cgi-bin/Config.cgi?action=get&category=NAS", Parse<ConfigNasRec>},
    {"/cgi-bin/Config.cgi?action=get&category=Properties", Parse<ConfigPropertiesRec>},
    {"/cgi-bin/Config.cgi?action=get&category=*", Parse<ConfigAllRec>},
    {"/cgi-bin/Machine.cgi?action=get_capability", Parse<MachineCapsRec>},
    {"/cgi-bin/Capability.cgi?action=get", Parse<CapabilityRec>},
};

}  // namespace

// A configuration or capability reply as the host hands it to
// PasringConfigCgiToRec. The first byte chooses the record (and its URL).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Kind& kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
  const size_t length = size - 1;
  std::unique_ptr<char[]> reply(new char[length + (length == 0)]);
  if (length > 0) memcpy(reply.get(), data + 1, length);
  kind.parse(kind.url, reply.get(), static_cast<DWORD>(length));
  return 0;
}
