/*
 * Reads and writes gzip files through zlib and, beside that, plain files through the C library.
 * One CGzFile can hold a handle of each kind; each has its own open and close, but they share
 * m_dwMode and m_llFileLength. Opening sets the mode that the gzip read and write calls check, and
 * a read open also records the file length, from which ReadAll derives its chunk size. ReadAll
 * gathers the inflated data in chunks and joins them at the end.
 */
#include "support/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

bool CFileStream::SetMode(DWORD mode) {
  m_dwMode = mode;
  return true;
}

CGzFile::~CGzFile() {
  Close();
  ClosePlain();  // a plain file left open would leak its descriptor
}

// Finds the length by seeking to the end of a separate handle that is closed again. m_llFileLength
// changes only on success.
bool CGzFile::CheckReadable(const char* path) {
  if (path == nullptr || access(path, W_OK) != 0) return false;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  bool ok = fseeko(f, 0, SEEK_END) == 0;
  off_t length = ok ? ftello(f) : -1;
  fclose(f);
  if (length < 0) return false;
  m_llFileLength = length;
  return true;
}

bool CGzFile::Open(const char* path, DWORD mode) {
  // A stream that is already open stays as it is; Close must come first.
  if (m_hGz != nullptr) return false;
  if (mode == kModeWrite) {
    m_hGz = path != nullptr ? gzopen(path, "wb") : nullptr;
    if (m_hGz != nullptr) {
      // The mode has to be set before ApplyParams, which refuses to run in any mode but writing.
      SetMode(mode);
      ApplyParams();
    }
  } else if (mode == kModeRead && CheckReadable(path)) {
    m_hGz = gzopen(path, "rb");
  }
  SetMode(m_hGz != nullptr ? mode : kModeNone);
  return m_hGz != nullptr;
}

bool CGzFile::IsOpen() { return m_hGz != nullptr; }

bool CGzFile::Close() {
  if (m_hGz == nullptr) return false;
  // gzclose writes out what is still buffered, so a full disk may show up only here. The handle is
  // gone whatever it returns, hence the reset to null.
  int rc = gzclose(m_hGz);
  m_hGz = nullptr;
  return rc == Z_OK;
}

bool CGzFile::Write(const void* buffer, DWORD length) {
  if (m_hGz == nullptr || m_dwMode != kModeWrite || (buffer == nullptr && length != 0))
    return false;
  if (length == 0) return true;
  // gzwrite returns the number of uncompressed bytes taken, or 0 on error.
  return gzwrite(m_hGz, buffer, length) == static_cast<int>(length);
}

// The terminating null is not written.
bool CGzFile::WriteString(const char* text) {
  if (text == nullptr) return false;
  return Write(text, static_cast<DWORD>(strlen(text)));
}

INT CGzFile::Read(void* buffer, DWORD length) {
  if (m_hGz == nullptr || m_dwMode != kModeRead || buffer == nullptr) return 0;
  return gzread(m_hGz, buffer, length);
}

namespace {
// The chunks come from malloc, so unique_ptr must release them with free instead of delete.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Chunk = std::unique_ptr<BYTE, FreeDeleter>;

// Small replies still inflate in few rounds; one gzread stays below INT_MAX.
constexpr uint64_t kMinChunk = 64 * 1024;
constexpr uint64_t kMaxChunk = 1u << 30;
}  // namespace

// Every early return frees the chunks gathered so far through their unique_ptr and leaves the
// outputs at null and 0.
bool CGzFile::ReadAll(BYTE** buffer, DWORD* size, DWORD maxSize) {
  if (buffer == nullptr || size == nullptr) return false;
  *buffer = nullptr;
  *size = 0;
  if (m_hGz == nullptr || m_dwMode != kModeRead || m_llFileLength <= 0) return false;

  // Reading one byte past the cap is enough to know it was exceeded.
  uint64_t chunkSize =
      std::min<uint64_t>(static_cast<uint64_t>(m_llFileLength), static_cast<uint64_t>(maxSize) + 1);
  // A 10,000-byte file still gets a 64 KiB chunk. A 5,000,000-byte file with maxSize 1,000,000
  // gets 1,000,001 bytes.
  chunkSize = std::min(std::max(chunkSize, kMinChunk), kMaxChunk);

  std::vector<std::pair<Chunk, size_t>> chunks;
  uint64_t total = 0;
  for (;;) {
    Chunk chunk(static_cast<BYTE*>(malloc(chunkSize)));
    if (chunk == nullptr) return false;
    // May fill less than the chunk, so the count is stored beside each chunk for the copy below.
    int n = gzread(m_hGz, chunk.get(), static_cast<unsigned>(chunkSize));
    if (n < 0) return false;
    if (n == 0) {
      // zlib reports a truncated stream as the end of data; only gzerror tells.
      int err = Z_OK;
      gzerror(m_hGz, &err);
      if (err != Z_OK) return false;
      break;
    }
    total += static_cast<uint64_t>(n);
    if (total > maxSize) return false;  // a small bomb must not exhaust memory
    chunks.emplace_back(std::move(chunk), static_cast<size_t>(n));
  }
  if (total == 0) return false;

  // total is at most maxSize here, so it fits the DWORD returned as the size.
  BYTE* out = static_cast<BYTE*>(malloc(total));
  if (out == nullptr) return false;
  size_t offset = 0;
  for (const auto& c : chunks) {
    memcpy(out + offset, c.first.get(), c.second);
    offset += c.second;
  }
  *buffer = out;
  *size = static_cast<DWORD>(total);
  return true;
}

// Open calls this for writing, so a level or strategy set beforehand takes effect there; a later
// change needs another call.
bool CGzFile::ApplyParams() {
  if (m_hGz == nullptr || m_dwMode != kModeWrite) return false;
  return gzsetparams(m_hGz, m_nLevel, static_cast<int>(m_dwStrategy)) == Z_OK;
}

// Any mode other than kModeWrite is handled as reading.
bool CGzFile::OpenPlain(const char* path, DWORD mode) {
  if (m_pPlain != nullptr || path == nullptr) return false;
  if (mode == kModeWrite) {
    m_pPlain = fopen(path, "wb");
  } else if (CheckReadable(path)) {
    m_pPlain = fopen(path, "rb");
  }
  SetMode(m_pPlain != nullptr ? mode : kModeNone);
  return m_pPlain != nullptr;
}

bool CGzFile::WritePlain(const void* buffer, DWORD length) {
  if (m_pPlain == nullptr || (buffer == nullptr && length != 0)) return false;
  return fwrite(buffer, 1, length, m_pPlain) == length;
}

bool CGzFile::ClosePlain() {
  if (m_pPlain == nullptr) return false;
  // As with gzclose, buffered data is written here, so the result can report a failed write.
  int rc = fclose(m_pPlain);
  m_pPlain = nullptr;
  return rc == 0;
}

bool CreateUniqueTempFile(char* path, size_t pathSize) {
  static const char kTemplate[] = "/tmp/cgitxt_XXXXXX.gz";
  // sizeof counts the terminating null, so the buffer needs at least 22 bytes. A smaller one is
  // left untouched.
  if (path == nullptr || pathSize < sizeof kTemplate) return false;
  memcpy(path, kTemplate, sizeof kTemplate);
  // mkstemps creates the name exclusively (O_EXCL: no symlink is followed) with mode 0600.
  int fd = mkstemps(path, 3);
  if (fd < 0) {
    // An empty path keeps the caller from using a name for which no file was made.
    path[0] = '\0';
    return false;
  }
  fchmod(fd, S_IRUSR | S_IWUSR);
  // Only the descriptor goes; the empty file stays, to be opened again by name.
  close(fd);
  return true;
}
