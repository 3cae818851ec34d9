// The file-transfer side of a streaming-family exchange: the multipart
// firmware upload, the save of a System.cgi download to the job's file, and
// the progress reports of a session with a progress callback. The request
// path calls it at each of its transfer points.
#pragma once

#include <atomic>

#include "platform/win_types.h"

class LiveReader;
class MediaRecHolder;
struct UpgradeParamsRec;

// Kind-4 (secure IC) uploads go out with every byte XOR this; the test
// device takes them back with the same constant.
constexpr BYTE kFirmwareScrambleByte = 0x6B;

// The multipart form's boundary.
constexpr char kUploadBoundary[] = "UGFW_TITLE";

// A host file of an upgrade job: a regular file only (a FIFO or a device
// would never end or never match its size), opened without waiting for a
// writer, read in bounded pieces, exactly the size it had when opened.
class CJobFile {
 public:
  CJobFile() = default;
  ~CJobFile() { Close(); }
  CJobFile(const CJobFile&) = delete;
  CJobFile& operator=(const CJobFile&) = delete;

  bool Open(const char* path);
  ULONGLONG Size() const { return m_size; }
  // Size() bytes into dst; false when the file is shorter or longer now.
  bool Read(BYTE* dst);
  void Close();

 private:
  int m_fd = -1;
  ULONGLONG m_size = 0;
};

class CRequestTransfer {
 public:
  // Test-only: send and receive time-outs in seconds for the upload and the
  // System.cgi download in place of their 30 s; 0 keeps 30.
  static std::atomic<WORD> s_wJobSendSec;
  static std::atomic<WORD> s_wJobRecvSec;
  // The time-outs the upload and the System.cgi download use.
  static void JobTimeouts(WORD* sendSec, WORD* recvSec);

  CRequestTransfer(LiveReader* session, MediaRecHolder* holder, BYTE kind, BYTE action);
  ~CRequestTransfer();
  CRequestTransfer(const CRequestTransfer&) = delete;
  CRequestTransfer& operator=(const CRequestTransfer&) = delete;

  // The whole multipart upload request (header and form) in one malloc'd
  // buffer that the caller frees. 0: it could not be built (traced), nothing
  // is sent.
  BOOL BuildUpload(const char* requestUrl, const char* query, const char* token, BYTE** request,
                   DWORD* requestLength);
  // 1 when the System.cgi download has a job file to go to.
  BOOL HasDownloadJob() const;
  // After every piece sent: bytes sent so far of the request's length. The
  // upload tells the last piece only once the device has taken all of it.
  void OnSent(DWORD sent, DWORD total);
  // After every body piece (the bytes that came with the head count as the
  // first): body bytes received of the announced length.
  void OnReceived(DWORD received, DWORD bodyLength);
  // A search list or event log was read to its end.
  void OnReadToClose();
  // The device refused: a status other than 200 (also in a head cut short),
  // or a whole reply whose result is 0 or below. Such an answer never counts
  // as "done", however much was sent.
  void OnRefused();
  // The System.cgi download's reply into the job's file. 0: failed (traced);
  // the exchange then ends with 0 and its final report.
  BOOL SaveDownload(const BYTE* reply, DWORD length);
  // Once per exchange that does not leave its connection open.
  void FinalReport(INT result, bool inflateFailed);

 private:
  bool Upload() const;
  bool Camera() const;
  bool SystemDownload() const;
  UpgradeParamsRec* Job() const;
  int Channel() const;
  void Report(INT value);

  LiveReader* m_pSession;
  MediaRecHolder* m_pHolder;
  BYTE m_bKind;
  BYTE m_bAction;
  INT m_nLastPercent;
  bool m_bAllSent;
  bool m_bRefused = false;
  bool m_bDone = false;  // the one 100 or failure value was told
};
