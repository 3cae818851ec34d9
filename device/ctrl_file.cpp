#include "device/ctrl_file.h"

CCtrlFile::CCtrlFile(CZUL* owner) : m_pOwner(owner), m_nDeviceCount(0) {}

CCtrlFile::~CCtrlFile() = default;

BOOL CCtrlFile::LoadCtrlFile() { return 0; }

BOOL CCtrlFile::BindDeviceTypes() { return 0; }

INT CCtrlFile::CachePtzSettings(DWORD, const char*, DWORD) { return 0; }
