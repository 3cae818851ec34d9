/*
 * Builds the multipart upload of a firmware job, saves a downloaded reply to a file and turns
 * transfer progress into reports to the host. BuildUpload opens and measures the files first, then
 * fills one buffer with header and body. OnSent, OnReceived and OnReadToClose feed the progress;
 * the first two report only values below 100 and note a full transfer in m_bAllSent. FinalReport
 * ends the job, choosing 100, an error code or silence from that flag, the refusal flag and the
 * result, unless a final value has already gone out.
 */
#include "device/request_transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/live_reader.h"
#include "device/media_data_rec.h"
#include "device/zul436_request.h"
#include "support/str_utils.h"
#include "support/trace.h"

std::atomic<WORD> CRequestTransfer::s_wJobSendSec{0};
std::atomic<WORD> CRequestTransfer::s_wJobRecvSec{0};

namespace {

constexpr DWORD kMaxUploadFiles = 50;
// Files are read in pieces of at most this much.
constexpr size_t kReadPiece = 1 << 20;

constexpr char kPartHeader[] =
    "--%s\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"%s\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";
// Room for the part header of the longest name a job holds (259 characters).
constexpr size_t kPartHeaderSize = sizeof kPartHeader + sizeof kUploadBoundary + 260;

constexpr char kHeaderWithQuery[] =
    "POST %s?%s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: BOKRIL/1.0\r\n"
    "Host: %s:%d\r\nContent-Length: %llu\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
    "Connection: Keep-Alive\r\nAuthorization: Basic %s\r\n\r\n";
constexpr char kHeaderNoQuery[] =
    "POST %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: BOKRIL/1.0\r\n"
    "Host: %s:%d\r\nContent-Length: %llu\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
    "Connection: Keep-Alive\r\nAuthorization: Basic %s\r\n\r\n";

// A quote or a line end in a file name would end the part header's value.
bool NameFitsHeader(const char* name) { return strpbrk(name, "\"\r\n") == nullptr; }

size_t PartHeader(const char* name, char (&out)[kPartHeaderSize]) {
  const int n = snprintf(out, sizeof out, kPartHeader, kUploadBoundary, name);
  return n > 0 && static_cast<size_t>(n) < sizeof out ? static_cast<size_t>(n) : 0;
}

// 0..100 of done out of total, in 64 bits: a 32-bit product overflows above
// 42.9 MB.
INT Percent(ULONGLONG done, ULONGLONG total) {
  // An empty total counts as complete, which also avoids dividing by zero. Anything unfinished
  // stays below 100: 999 of 1000 gives 99.
  if (total == 0 || done >= total) return 100;
  return static_cast<INT>(done * 100 / total);
}

}  // namespace

bool CJobFile::Open(const char* path) {
  Close();
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer. The type is then tested on
  // the descriptor, so the file tested is the file read.
  m_fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (m_fd < 0) return false;
  struct stat st {};
  if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    Close();
    return false;
  }
  m_size = static_cast<ULONGLONG>(st.st_size);
  return true;
}

// Reads exactly the size measured by Open, since the request's Content-Length is already built on
// it; dst must have room for that many bytes. A file that has become shorter fails here.
bool CJobFile::Read(BYTE* dst) {
  if (m_fd < 0) return false;
  ULONGLONG done = 0;
  while (done < m_size) {
    const ULONGLONG left = m_size - done;
    const ssize_t n = read(m_fd, dst + done, left < kReadPiece ? left : kReadPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<ULONGLONG>(n);
  }
  // One more read must meet the end of the file; if a byte arrives, the file has grown since Open.
  char extra = 0;
  ssize_t n = 0;
  do {
    n = read(m_fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// Keeps m_size, because BuildUpload still asks for Size() after closing the file.
void CJobFile::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void CRequestTransfer::JobTimeouts(WORD* sendSec, WORD* recvSec) {
  const WORD send = s_wJobSendSec.load();
  const WORD recv = s_wJobRecvSec.load();
  if (send != 0) *sendSec = send;
  if (recv != 0) *recvSec = recv;
}

CRequestTransfer::CRequestTransfer(LiveReader* session, MediaRecHolder* holder, BYTE kind,
                                   BYTE action)
    : m_pSession(session),
      m_pHolder(holder),
      m_bKind(kind),
      m_bAction(action),
      m_nLastPercent(0),
      m_bAllSent(false) {}

CRequestTransfer::~CRequestTransfer() = default;

bool CRequestTransfer::Upload() const {
  return m_bKind == kReqFirmware && (m_bAction == kActUpgrade || m_bAction == kActUpgradeCamera);
}
bool CRequestTransfer::Camera() const {
  return m_bKind == kReqFirmware && m_bAction == kActUpgradeCamera;
}
bool CRequestTransfer::SystemDownload() const {
  return m_bKind == kReqSystem && m_bAction == kActDownload;
}

UpgradeParamsRec* CRequestTransfer::Job() const {
  const MediaDataRec* rec = m_pHolder != nullptr ? m_pHolder->m_pMediaDataRec.get() : nullptr;
  return rec != nullptr ? rec->pUpgradeParams : nullptr;
}

int CRequestTransfer::Channel() const {
  const MediaDataRec* rec = m_pHolder != nullptr ? m_pHolder->m_pMediaDataRec.get() : nullptr;
  return rec != nullptr ? static_cast<int>(rec->dwChannel) : 0;
}

void CRequestTransfer::Report(INT value) {
  if (m_pSession == nullptr || m_pSession->GetCallback() == nullptr) return;
  const MediaDataRec* rec = m_pHolder != nullptr ? m_pHolder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return;
  // Values of 100 or more and negative ones are final: m_bDone then keeps FinalReport silent. It
  // is set only when a callback and a record exist to deliver the value.
  if (value >= 100 || value < 0) m_bDone = true;
  m_pSession->CallbackEx(value, rec->chHost, 0);
}

// On success the caller gets a malloc block with the whole request, to be freed by the caller, and
// its length; on failure the outputs stay null and zero.
BOOL CRequestTransfer::BuildUpload(const char* requestUrl, const char* query, const char* token,
                                   BYTE** request, DWORD* requestLength) {
  if (request != nullptr) *request = nullptr;
  if (requestLength != nullptr) *requestLength = 0;
  const MediaDataRec* rec = m_pHolder != nullptr ? m_pHolder->m_pMediaDataRec.get() : nullptr;
  const UpgradeParamsRec* job = Job();
  if (rec == nullptr || job == nullptr || request == nullptr || requestLength == nullptr ||
      requestUrl == nullptr || token == nullptr)
    return 0;
  const int channel = Channel();
  if (job->nFileCount < 1 || job->nFileCount > static_cast<INT>(kMaxUploadFiles)) {
    TracePrintf("???#%d ZUL CH%d: upload of %d files refused. \n", __LINE__, channel,
                job->nFileCount);
    return 0;
  }
  const DWORD count = static_cast<DWORD>(job->nFileCount);

  // Measure: every part header and file, the sum in 64 bits.
  CJobFile files[kMaxUploadFiles];
  char part[kPartHeaderSize];
  // The closing delimiter: two dashes, the boundary, two dashes, CR and LF, so 6 bytes beside the
  // boundary.
  ULONGLONG body = sizeof kUploadBoundary - 1 + 6;
  for (DWORD i = 0; i < count; ++i) {
    // One byte longer than the field, for the terminator of a path that fills it.
    char name[sizeof job->chFilePath[0] + 1];
    FieldText(job->chFilePath[i], name);
    if (!NameFitsHeader(name)) {
      TracePrintf("???#%d ZUL CH%d: upload file %u refused, its name breaks the part header. \n",
                  __LINE__, channel, i);
      return 0;
    }
    const size_t partLength = PartHeader(name, part);
    // Each file stays open until the fill pass, so replacing the path in between cannot swap in
    // another file.
    if (partLength == 0 || !files[i].Open(name)) {
      TracePrintf("???#%d ZUL CH%d: upload file %u is no readable regular file. \n", __LINE__,
                  channel, i);
      return 0;
    }
    // The 2 is the CR LF after the file's bytes. This sum has to match what the fill pass writes,
    // or the buffer and the Content-Length are wrong.
    body += partLength + files[i].Size() + 2;
  }

  char host[sizeof rec->chHost + 1];
  FieldText(rec->chHost, host);
  const int port = static_cast<int>(rec->dwWebPort);
  const auto bodyLength = static_cast<unsigned long long>(body);
  const int headerLength = query != nullptr
                               ? snprintf(nullptr, 0, kHeaderWithQuery, requestUrl, query, host,
                                          port, bodyLength, kUploadBoundary, token)
                               : snprintf(nullptr, 0, kHeaderNoQuery, requestUrl, host, port,
                                          bodyLength, kUploadBoundary, token);
  // The length is returned as a 32-bit DWORD, so header and body together must stay within
  // 0xFFFFFFFF bytes.
  if (headerLength <= 0 || body > 0xFFFFFFFFull - static_cast<ULONGLONG>(headerLength)) {
    TracePrintf("???#%d ZUL CH%d: upload of %llu bytes does not fit one request. \n", __LINE__,
                channel, bodyLength);
    return 0;
  }
  const ULONGLONG total = body + static_cast<ULONGLONG>(headerLength);
  // One buffer of the whole request; the header's NUL needs one byte more.
  auto* bytes = static_cast<BYTE*>(malloc(static_cast<size_t>(total) + 1));
  if (bytes == nullptr) {
    TracePrintf("???#%d ZUL CH%d: no memory for an upload of %llu bytes. \n", __LINE__, channel,
                static_cast<unsigned long long>(total));
    return 0;
  }
  char* text = reinterpret_cast<char*>(bytes);
  if (query != nullptr) {
    snprintf(text, static_cast<size_t>(headerLength) + 1, kHeaderWithQuery, requestUrl, query, host,
             port, bodyLength, kUploadBoundary, token);
  } else {
    snprintf(text, static_cast<size_t>(headerLength) + 1, kHeaderNoQuery, requestUrl, host, port,
             bodyLength, kUploadBoundary, token);
  }

  // Fill: part header, the file's bytes (scrambled for kind 4), CR LF.
  BYTE* at = bytes + headerLength;
  // Follows the measured layout step by step; the terminator that snprintf left on the first body
  // byte is overwritten by the first part header.
  for (DWORD i = 0; i < count; ++i) {
    char name[sizeof job->chFilePath[0] + 1];
    FieldText(job->chFilePath[i], name);
    const size_t partLength = PartHeader(name, part);
    memcpy(at, part, partLength);
    at += partLength;
    const bool read = files[i].Read(at);
    files[i].Close();
    if (!read) {
      TracePrintf("???#%d ZUL CH%d: upload file %u changed since it was measured. \n", __LINE__,
                  channel, i);
      memset(bytes, 0, static_cast<size_t>(headerLength));  // the credentials
      free(bytes);
      return 0;
    }
    // XOR changes each byte in place and keeps the length, so the measured size still holds.
    if (job->bID == 4) {
      for (ULONGLONG k = 0; k < files[i].Size(); ++k) at[k] ^= kFirmwareScrambleByte;
    }
    at += files[i].Size();
    memcpy(at, "\r\n", 2);
    at += 2;
  }
  // Copied without a terminator, so the request ends exactly at total bytes.
  memcpy(at, "--", 2);
  memcpy(at + 2, kUploadBoundary, sizeof kUploadBoundary - 1);
  memcpy(at + 2 + sizeof kUploadBoundary - 1, "--\r\n", 4);
  *request = bytes;
  *requestLength = static_cast<DWORD>(total);
  return 1;
}

BOOL CRequestTransfer::HasDownloadJob() const {
  const UpgradeParamsRec* job = Job();
  return job != nullptr && job->nFileCount >= 1 && FieldLength(job->chFilePath[0]) > 0 ? 1 : 0;
}

void CRequestTransfer::OnSent(DWORD sent, DWORD total) {
  if (SystemDownload()) return;
  const INT p = Percent(sent, total);
  // The last byte sent is not yet success, so the 100 is held back until FinalReport knows the
  // outcome. With 500 of 1000 sent the host gets 50 at once.
  if (p == 100) {
    m_bAllSent = true;
    return;
  }
  // A percentage equal to the last one is dropped, and since the start value is 0, a first 0 is
  // not reported. Camera upgrades get no send percentages.
  if (p == m_nLastPercent || Camera()) return;
  m_nLastPercent = p;
  Report(p);
}

void CRequestTransfer::OnReceived(DWORD received, DWORD bodyLength) {
  // The reply to an upload is no progress; counting it would send the host back to small
  // percentages.
  if (Upload()) return;
  const INT p = Percent(received, bodyLength);
  if (p == 100) {
    m_bAllSent = true;
    return;
  }
  Report(p);
}

void CRequestTransfer::OnReadToClose() {
  if (m_bAllSent) return;
  m_bAllSent = true;
  // 0 is not a final value, so a camera upgrade can still get its 100 or error from FinalReport.
  Report(Camera() ? 0 : 100);
}

void CRequestTransfer::OnRefused() { m_bRefused = true; }

BOOL CRequestTransfer::SaveDownload(const BYTE* reply, DWORD length) {
  const UpgradeParamsRec* job = Job();
  if (job == nullptr || (reply == nullptr && length > 0)) return 0;
  char path[sizeof job->chFilePath[0] + 1];
  FieldText(job->chFilePath[0], path);
  // Never waits for a reader, and writes only into a regular file.
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  struct stat st {};
  // The file is emptied only after the type test, which O_TRUNC in the open would not wait for. A
  // failure later leaves a partly written file behind.
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0;
  DWORD done = 0;
  while (ok && done < length) {
    const ssize_t n = write(fd, reply + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, or the loop might never end.
    ok = n > 0;
    if (ok) done += static_cast<DWORD>(n);
  }
  // Some file systems report a failed write only on close, so its result decides too.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) {
    TracePrintf("???#%d ZUL CH%d: the download could not be saved. \n", __LINE__, Channel());
    return 0;
  }
  return 1;
}

void CRequestTransfer::FinalReport(INT result, bool inflateFailed) {
  if (m_bDone) return;
  if (result > 0) {
    // A good result without a full transfer reports nothing.
    if (m_bAllSent) Report(100);
    return;
  }
  // A device that went silent, closed or reset after taking the whole
  // upload is flashing or rebooting; one that answered has refused.
  if (m_bKind == kReqFirmware && !Camera() && m_bAllSent && !m_bRefused) {
    Report(100);
    return;
  }
  // Without a job the failure value is 0, and a body that failed to inflate
  // tells nothing.
  if (inflateFailed && Job() == nullptr) return;
  Report(m_pSession != nullptr ? m_pSession->GetReplyErrorCode(m_bKind, m_pHolder) : 0);
}
