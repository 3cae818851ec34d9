// Request companions: the CGI dialect of a device family. The base answers
// every operation with 1 and does nothing; each family overrides the
// operations its devices know. They keep no state: every operation works on
// the holder it is given.
#pragma once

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

// Streaming devices (classes 0 and 4): Request and PasringConfigCgiToRec.
class ZUL436MediaConfig : public MediaConfig {};
// Command-only families: GetConfig and SetConfig.
class ZUL413MediaConfig : public MediaConfig {};
class ZUL61xMediaConfig : public MediaConfig {};
class ZUL412SMediaConfig : public MediaConfig {};
