// Time-outs of the API's lock waits and the points where later subsystems
// join the API. Production uses the defaults; the component's tests shorten
// the time-outs and install stand-ins here. Not part of the public interface.
#pragma once

#include <functional>

#include "platform/win_types.h"
#include "zul_com.h"

class CDVRLive;
class CNetTest;
class CUpgradeFw;
class CZUL;
class MediaRecHolder;

struct ZulTimings {
  DWORD dwInstanceLockMs = 20000;      // ZUL_Initial, ZUL_Login, ZUL_Run, ZUL_Exit
  DWORD dwStopLockMs = 15000;          // ZUL_Stop's list lock
  DWORD dwRemoveWaitMs = 20000;        // ZUL_Stop's wait for the removal
  DWORD dwAVControlLockMs = 15000;     // ZUL_AVControl
  DWORD dwExtraControlLockMs = 10000;  // ZUL_ExtraControl
  DWORD dwRequestLockMs = 30000;       // ZUL_Request
};

struct ZulSeams {
  ZulTimings timings;
  // Empty entries use the component's own code.
  std::function<CDVRLive*(CZUL* owner, DWORD dwFlags)> newEngine;
  std::function<CUpgradeFw*(CZUL* owner)> newUpgradeFw;
  std::function<CNetTest*(CZUL* owner, BYTE mode)> newNetTest;
  std::function<INT(CZUL* self, BYTE channel, const char* credentials, RequestProps* request,
                    BYTE* reply, DWORD* replyLength)>
      request;
  std::function<INT(CZUL* self, MediaRecHolder* holder, const char* credentials,
                    RequestProps* request, BYTE* reply, DWORD* replyLength)>
      requestEX1;
  std::function<INT(BYTE bColor, BYTE bLevel, intptr_t pInBuff, SHORT wImageWidth,
                    SHORT wImageHeight, intptr_t pOutBuff, SHORT wScaleWidth, SHORT wScaleHeight,
                    LONG dwSrcLineStep, LONG dwDstLineStep)>
      resizeImage;
};

// The record in force. Change it only while no API call runs.
ZulSeams& ZulApiSeams();
// Back to the defaults.
void ZulResetApiSeams();
