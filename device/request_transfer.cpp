#include "device/request_transfer.h"

// Without the upgrade job's transfers a request that needs a job is refused,
// as for a session that carries none, and nothing is reported.

CRequestTransfer::CRequestTransfer(LiveReader* session, MediaRecHolder* holder, BYTE kind,
                                   BYTE action)
    : m_pSession(session),
      m_pHolder(holder),
      m_bKind(kind),
      m_bAction(action),
      m_nLastPercent(0),
      m_bAllSent(false) {}

CRequestTransfer::~CRequestTransfer() = default;

BOOL CRequestTransfer::BuildUpload(const char*, const char*, const char*, BYTE** request,
                                   DWORD* requestLength) {
  if (request != nullptr) *request = nullptr;
  if (requestLength != nullptr) *requestLength = 0;
  return 0;
}

BOOL CRequestTransfer::HasDownloadJob() const { return 0; }

void CRequestTransfer::OnSent(DWORD, DWORD) {}

void CRequestTransfer::OnReceived(DWORD, DWORD) {}

void CRequestTransfer::OnReadToClose() {}

BOOL CRequestTransfer::SaveDownload(const BYTE*, DWORD) { return 0; }

void CRequestTransfer::FinalReport(INT, bool) {}
