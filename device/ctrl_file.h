// The built-in remote-control key table of a context and its cache of the
// PTZ settings that host requests write. Until the table itself is built in,
// loading and caching report failure.
#pragma once

#include "platform/win_types.h"

class CZUL;

class CCtrlFile {
 public:
  explicit CCtrlFile(CZUL* owner);
  ~CCtrlFile();
  CCtrlFile(const CCtrlFile&) = delete;
  CCtrlFile& operator=(const CCtrlFile&) = delete;

  // Loads the built-in lines; 1 once "END" is reached under "[EOF]".
  BOOL LoadCtrlFile();
  // Binds the device-type rows to the loaded devices; 1.
  BOOL BindDeviceTypes();
  // Keeps the PTZ settings a successful request set on a host channel.
  INT CachePtzSettings(DWORD channel, const char* request, DWORD length);

  CZUL* m_pOwner;
  INT m_nDeviceCount;
};
