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
// Command-only families: device settings by command number
// (family_config.cpp). *size is the data's capacity on entry and the reply
// length on return; a command outside the family's tables, host data too
// short for what the command reads, or a reply that does not fit gives 0
// with nothing sent or nothing touched.
class ZUL413MediaConfig : public MediaConfig {  // class 1, "SessionID"
 public:
  INT GetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) override;
  INT SetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) override;
};
class ZUL61xMediaConfig : public MediaConfig {  // class 2, "Cookie"
 public:
  INT GetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) override;
  INT SetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) override;
};
class ZUL412SMediaConfig : public MediaConfig {  // class 3, the 96-byte command block
 public:
  INT GetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) override;
  INT SetConfig(MediaRecHolder* holder, DWORD command, BYTE* data, DWORD* size) override;
};
