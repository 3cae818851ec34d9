#include "com/zul.h"

#include "com/module.h"
#include "device/ctrl_file.h"
#include "device/net_test.h"
#include "device/upgrade_fw.h"
#include "live/dvr_live.h"

CZUL::CZUL()
    : m_pCtrlFile(nullptr),
      m_pDVRLive(nullptr),
      m_pNetTest(),
      m_pUpgradeFw(nullptr),
      m_SyscbProps() {
  // A context outlives a released object; its threads run in this module.
  ZulModuleLock();
}

CZUL::~CZUL() {
  delete m_pDVRLive;
  m_pDVRLive = nullptr;
  for (CNetTest*& test : m_pNetTest) {
    delete test;
    test = nullptr;
  }
  delete m_pCtrlFile;
  m_pCtrlFile = nullptr;
  delete m_pUpgradeFw;
  m_pUpgradeFw = nullptr;
  ZulModuleUnlock();
}
