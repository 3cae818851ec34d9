#include "live/dvr_live.h"

#include "device/live_reader.h"
#include "live/wave_in_capture.h"
#include "platform/kernel.h"
#include "support/trace.h"

namespace {

unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

CDVRLive::CDVRLive(CZUL* owner, DWORD dwFlags)
    : m_pOwner(owner),
      m_CallbackBlock(),
      m_LiveReaderList(0),
      m_pParkedSession(),
      m_pWaveInCapture(nullptr),
      m_hLockListEvent(CreateEventA(nullptr, FALSE, TRUE, nullptr)),
      m_hStartAPEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      StopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_bOneCompose((dwFlags & 1u) != 0),
      m_dwWorkerCount((dwFlags >> 1) & 0x7Fu),
      m_bThreadPool(m_dwWorkerCount != 0),
      m_nLogNo(0),
      m_Ipv6IfIndex(-1) {
  TracePrintf("???#%d ZUL(LOG%d-0x%x): CDVRLive::CDVRLive() called, m_Ipv6IfIndex=%d. \n", __LINE__,
              m_nLogNo, Low32(this), m_Ipv6IfIndex);
}

CDVRLive::~CDVRLive() {
  Stop();
  m_LiveReaderList.RemoveAll();
  for (LiveReader*& parked : m_pParkedSession) {
    delete parked;
    parked = nullptr;
  }
  delete m_pWaveInCapture;
  m_pWaveInCapture = nullptr;
  for (HANDLE* h : {&m_hStartAPEvent, &StopEvent, &m_hLockListEvent}) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
}

INT CDVRLive::Add(DWORD*, LoginProps*, const CallbackBlock*) { return 0; }

BOOL CDVRLive::Run(DWORD, LiveReader**) { return 0; }

void CDVRLive::AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }

void CDVRLive::Release() {
  if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CDVRLive::Stop() {
  if (m_bStopped.exchange(true)) return;
  TracePrintf("???#%d ZUL(LOG%d-0x%x): CDVRLive::~CDVRLive() called. \n", __LINE__, m_nLogNo,
              Low32(this));
  StopThreads();
}

BOOL CDVRLive::StopThreads() {
  if (StopEvent != nullptr) SetEvent(StopEvent);
  return 1;
}
