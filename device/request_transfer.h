// The file-transfer side of a streaming-family exchange: the multipart
// firmware upload, the save of a System.cgi download to the job's file, and
// the progress reports of a session with a progress callback. The request
// path calls it at each of its transfer points; the bodies in
// request_transfer.cpp answer as for a session without an upgrade job.
#pragma once

#include "platform/win_types.h"

class LiveReader;
class MediaRecHolder;

class CRequestTransfer {
 public:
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
  // After every piece sent: bytes sent so far of the request's length.
  void OnSent(DWORD sent, DWORD total);
  // After every body piece: body bytes received of the announced length.
  void OnReceived(DWORD received, DWORD bodyLength);
  // A search list or event log was read to its end.
  void OnReadToClose();
  // The System.cgi download's reply into the job's file. 0: failed (traced);
  // the exchange then ends with 0 and its final report.
  BOOL SaveDownload(const BYTE* reply, DWORD length);
  // Once per exchange that does not leave its connection open.
  void FinalReport(INT result, bool inflateFailed);

 private:
  // Kept for the upgrade job's transfer bodies; the bodies without a job
  // read none of them yet.
  [[maybe_unused]] LiveReader* m_pSession;
  [[maybe_unused]] MediaRecHolder* m_pHolder;
  [[maybe_unused]] BYTE m_bKind;
  [[maybe_unused]] BYTE m_bAction;
  [[maybe_unused]] INT m_nLastPercent;
  [[maybe_unused]] bool m_bAllSent;
};
