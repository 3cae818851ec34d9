#include "com/zul.h"

#include "com/module.h"
#include "device/ctrl_file.h"
#include "device/net_test.h"
#include "device/upgrade_fw.h"
#include "live/dvr_live.h"

CZUL::CZUL()
    : m_pCtrlFile(nullptr), m_pDVRLive(nullptr), m_pNetTest(), m_pUpgradeFw(), m_SyscbProps() {
  // A context outlives a released object; its threads run in this module.
  ZulModuleLock();
}

CZUL::~CZUL() {
  for (std::shared_ptr<CNetTest>& test : m_pNetTest) test.reset();
  // The engine may outlive the context (a late thread's reference).
  if (m_pDVRLive != nullptr) m_pDVRLive->SetCtrlFile(nullptr);
  delete m_pCtrlFile;
  m_pCtrlFile = nullptr;
  m_pUpgradeFw.reset();
  if (m_pDVRLive != nullptr) m_pDVRLive->Release();
  m_pDVRLive = nullptr;
  ZulModuleUnlock();
}

void CZUL::AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }

void CZUL::Release() {
  if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CZUL::Exit() {
  if (m_pDVRLive != nullptr) m_pDVRLive->Stop();
  std::shared_ptr<CNetTest> tests[kZulNetTestSlots];
  std::shared_ptr<CUpgradeFw> upgrade;
  {
    std::lock_guard<std::mutex> guard(m_JobSlotLock);
    m_bJobsClosed = true;
    for (int i = 0; i < kZulNetTestSlots; ++i) tests[i] = std::move(m_pNetTest[i]);
    upgrade = std::move(m_pUpgradeFw);
  }
  // Outside the lock, on the jobs' own shares: a host call still inside a
  // job does not keep this wait from covering it. On a job's own thread
  // (its report) the job is only told to end, silently.
  for (std::shared_ptr<CNetTest>& test : tests) {
    if (test != nullptr) test->Close();
    test.reset();
  }
  if (upgrade != nullptr) upgrade->Close();
  upgrade.reset();
}

std::shared_ptr<CUpgradeFw> CZUL::UpgradeFw() {
  std::lock_guard<std::mutex> guard(m_JobSlotLock);
  return m_pUpgradeFw;
}

bool CZUL::PutUpgradeFw(std::shared_ptr<CUpgradeFw> job, std::shared_ptr<CUpgradeFw>* previous) {
  std::lock_guard<std::mutex> guard(m_JobSlotLock);
  if (m_bJobsClosed) return false;
  previous->swap(m_pUpgradeFw);
  m_pUpgradeFw = std::move(job);
  return true;
}

std::shared_ptr<CUpgradeFw> CZUL::TakeUpgradeFw() {
  std::lock_guard<std::mutex> guard(m_JobSlotLock);
  return std::move(m_pUpgradeFw);
}

bool CZUL::PutNetTest(int slot, std::shared_ptr<CNetTest> test) {
  std::lock_guard<std::mutex> guard(m_JobSlotLock);
  if (m_bJobsClosed || m_pNetTest[slot] != nullptr) return false;
  m_pNetTest[slot] = std::move(test);
  return true;
}

std::shared_ptr<CNetTest> CZUL::TakeNetTest(int slot) {
  std::lock_guard<std::mutex> guard(m_JobSlotLock);
  return std::move(m_pNetTest[slot]);
}

void CZUL::RemoveNetTest(int slot, const std::shared_ptr<CNetTest>& test) {
  std::lock_guard<std::mutex> guard(m_JobSlotLock);
  if (m_pNetTest[slot] == test) m_pNetTest[slot].reset();
}

bool CZUL::JobsClosed() {
  std::lock_guard<std::mutex> guard(m_JobSlotLock);
  return m_bJobsClosed;
}
