// File streams: an abstract stream and its gzip implementation over zlib,
// with a plain C-library file on the side.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/win_types.h"

typedef struct gzFile_s* gzFile;

class CFileStream {
 public:
  enum : DWORD { kModeNone = 0, kModeWrite = 1, kModeRead = 2 };

  CFileStream() = default;
  virtual ~CFileStream() = default;
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;

  virtual bool SetMode(DWORD mode);
  virtual bool Close() = 0;
  virtual bool IsOpen() = 0;
  virtual bool Write(const void* buffer, DWORD length) = 0;
  virtual bool WriteString(const char* text) = 0;
  virtual INT Read(void* buffer, DWORD length) = 0;
  virtual bool ReadAll(BYTE** buffer, DWORD* size, DWORD maxSize) = 0;
  virtual bool ApplyParams() = 0;

  DWORD m_dwMode = kModeNone;
  INT m_nLevel = -1;       // zlib's default level
  DWORD m_dwStrategy = 0;  // zlib's default strategy
};

class CGzFile : public CFileStream {
 public:
  CGzFile() = default;
  ~CGzFile() override;

  bool Close() override;
  bool IsOpen() override;
  bool Write(const void* buffer, DWORD length) override;
  bool WriteString(const char* text) override;
  // Bytes inflated, 0 at the end, -1 on error; 0 unless open for reading.
  INT Read(void* buffer, DWORD length) override;
  // The whole inflated content in one malloc'ed buffer (the caller frees it).
  // False, with *buffer null and *size 0, when nothing was read, on any zlib
  // error (corrupt or truncated data) and when the content exceeds maxSize.
  bool ReadAll(BYTE** buffer, DWORD* size, DWORD maxSize) override;
  bool ApplyParams() override;

  // kModeWrite creates the file; kModeRead needs an existing, writable file.
  bool Open(const char* path, DWORD mode);
  bool OpenPlain(const char* path, DWORD mode);
  bool WritePlain(const void* buffer, DWORD length);
  bool ClosePlain();

  gzFile m_hGz = nullptr;
  LONGLONG m_llFileLength = 0;  // compressed length, recorded when opened for reading
  FILE* m_pPlain = nullptr;

 private:
  // Existence, write permission and length, as an open for reading needs.
  bool CheckReadable(const char* path);
};

// Creates a new empty file, unique to the caller, under /tmp with mode 0600
// (never following a planted name) and writes its path to `path`. Each
// exchange that inflates a gzip body uses its own file and deletes it.
bool CreateUniqueTempFile(char* path, size_t pathSize);
