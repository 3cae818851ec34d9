// The per-instance context: made by ZUL_Initial, destroyed by ZUL_Exit. It
// owns the engine, the key table, the network tests and the upgrade job, and
// holds one module count while it lives, so the module is never unloaded
// under its threads.
#pragma once

#include "platform/win_types.h"
#include "zul_com.h"

class CCtrlFile;
class CDVRLive;
class CNetTest;
class CUpgradeFw;
class MediaRecHolder;

constexpr int kZulNetTestSlots = 3;  // "mode=transmit", "mode=receive", any other text

class CZUL {
 public:
  CZUL();
  // Deletes the engine (which stops its threads and deletes every session),
  // the network tests, the key table and the upgrade job.
  ~CZUL();
  CZUL(const CZUL&) = delete;
  CZUL& operator=(const CZUL&) = delete;

  // A host request on a connection of its own. 1 success; 0 or a negative
  // result code on failure.
  INT ZUL_Request(BYTE channel, const char* credentials, RequestProps* request, BYTE* reply,
                  DWORD* replyLength);
  // A host request on the running session of a streaming device; 2 when the
  // session does not handle it.
  INT ZUL_RequestEX1(MediaRecHolder* holder, const char* credentials, RequestProps* request,
                     BYTE* reply, DWORD* replyLength);

  CCtrlFile* m_pCtrlFile;
  CDVRLive* m_pDVRLive;
  CNetTest* m_pNetTest[kZulNetTestSlots];
  CUpgradeFw* m_pUpgradeFw;
  SyscbProps m_SyscbProps;
};

// The resize front end of ZUL_ResizeImage: 1 when the image was copied or
// resized, else 0. Needs no context.
INT ZulResizeImage(BYTE bColor, BYTE bLevel, intptr_t pInBuff, SHORT wImageWidth,
                   SHORT wImageHeight, intptr_t pOutBuff, SHORT wScaleWidth, SHORT wScaleHeight,
                   LONG dwSrcLineStep, LONG dwDstLineStep);
