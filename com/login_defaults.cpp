#include "com/login_defaults.h"

#include <mutex>

namespace {

struct LoginSettings {
  std::mutex lock;
  char credential[sizeof(LoginProps::chPassword)] = ZUL_DEFAULT_CREDENTIAL;
  char host[sizeof(LoginProps::chHost)] = ZUL_DEFAULT_HOST;
};

LoginSettings& Settings() {
  static LoginSettings* settings = new LoginSettings();
  return *settings;
}

static_assert(sizeof(LoginProps::chUsername) == sizeof(LoginProps::chPassword),
              "one credential serves both fields");

}  // namespace

bool ZulSetLoginDefaults(const char* credential, const char* host) {
  LoginSettings& s = Settings();
  if (credential && strnlen(credential, sizeof s.credential) >= sizeof s.credential) return false;
  if (host && strnlen(host, sizeof s.host) >= sizeof s.host) return false;
  std::lock_guard<std::mutex> guard(s.lock);
  if (credential) ZulSetRecordText(s.credential, credential);
  if (host) ZulSetRecordText(s.host, host);
  return true;
}

void ZulResetLoginDefaults() {
  LoginSettings& s = Settings();
  std::lock_guard<std::mutex> guard(s.lock);
  ZulSetRecordText(s.credential, ZUL_DEFAULT_CREDENTIAL);
  ZulSetRecordText(s.host, ZUL_DEFAULT_HOST);
}

void ZulLoginInitRecord(LoginProps* props) {
  memset(props, 0, sizeof *props);
  {
    LoginSettings& s = Settings();
    std::lock_guard<std::mutex> guard(s.lock);
    ZulSetRecordText(props->chUsername, s.credential);
    ZulSetRecordText(props->chPassword, s.credential);
    ZulSetRecordText(props->chHost, s.host);
  }
  props->wWebPort = 80;
  props->wWebServer = -2;
  props->bTransStrmType = 0;
  props->bStreamFormat = 0;
  props->bStreamMode = 0;
  props->bQualityCode = 1;  // HIGH
  props->bResolutionCode = 2;
  props->bColorFormat = 1;
  props->bExtOption = 0;
  props->dwFrameRate = 30;
}

void ZulLoginFillIn(LoginProps* props) {
  if (props->chHost[0] == '\0') {
    LoginSettings& s = Settings();
    std::lock_guard<std::mutex> guard(s.lock);
    ZulSetRecordText(props->chHost, s.host);
  }
  if (props->wWebPort == 0) props->wWebPort = 80;
  if (props->wWebServer == 0) props->wWebServer = -2;
  if (props->dwFrameRate == 0) props->dwFrameRate = 30;
}

extern "C" BOOL ZUL_SetLoginDefaults(const char* pchCredential, const char* pchHost) {
  return ZulSetLoginDefaults(pchCredential, pchHost) ? 1 : 0;
}
