// Request companions: the CGI dialect of a device family. The base answers
// every operation with 1 and does nothing; each family overrides the
// operations its devices know. They keep no state: every operation works on
// the holder it is given.
#pragma once

#include "device/config_parse.h"
#include "platform/win_types.h"

class LiveReader;
class MediaRecHolder;

class MediaConfig {
 public:
  MediaConfig() : m_pOwner(nullptr) {}
  virtual ~MediaConfig() = default;
  MediaConfig(const MediaConfig&) = delete;
  MediaConfig& operator=(const MediaConfig&) = delete;

  virtual BOOL Init() { return 1; }
  virtual INT GetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size);
  virtual INT SetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size);
  virtual INT Request(MediaRecHolder* holder, DWORD option, const char* url, BYTE* reply,
                      DWORD* replyLen);
  virtual INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, void* record);

  LiveReader* m_pOwner;  // the owning session; not owned
};

// Streaming devices (classes 0 and 4): Request and PasringConfigCgiToRec
// (zul436_media_config.cpp).
class ZUL436MediaConfig : public MediaConfig {
 public:
  // One CGI request through the session; a login url logs in with the
  // record's credentials and delivers a normalised login reply. In:
  // *replyLen = capacity; out: the delivered length (0 when nothing came).
  INT Request(MediaRecHolder* holder, DWORD option, const char* url, BYTE* reply,
              DWORD* replyLen) override;
  // A file download of the session into targetFile; *length = the body's length.
  INT RequestDownload(MediaRecHolder* holder, const char* url, const char* targetFile,
                      DWORD* length);

  // Each record type has its own entry (config_parse.h); an untyped record
  // cannot be checked against its URL and is refused with 0.
  INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length,
                            void* record) override;
  template <typename Rec>
  INT PasringConfigCgiToRec(const char* url, const char* reply, DWORD length, Rec* record) {
    return ::PasringConfigCgiToRec(url, reply, length, record);
  }
};
// Command-only families: GetConfig and SetConfig.
class ZUL413MediaConfig : public MediaConfig {};
class ZUL61xMediaConfig : public MediaConfig {};
class ZUL412SMediaConfig : public MediaConfig {};
