// Switches on running sessions, host requests, image resizing, firmware
// upgrade, the network test and the methods that only answer success. None of
// them takes the instance lock.
#include <cstring>
#include <new>

#include "com/izul_com.h"
#include "com/login_defaults.h"
#include "com/request_text.h"
#include "com/zul.h"
#include "com/zul_locks.h"
#include "com/zul_seams.h"
#include "device/dev_types.h"
#include "device/live_reader.h"
#include "device/net_test.h"
#include "device/upgrade_fw.h"
#include "live/dvr_live.h"
#include "live/wave_in_capture.h"
#include "platform/winsock.h"
#include "support/trace.h"

namespace {

const ZulTimings& Timings() { return ZulApiSeams().timings; }

MediaDataRec* SessionRecord(LiveReader* session) {
  if (session == nullptr || session->GetHolder() == nullptr) return nullptr;
  return session->GetHolder()->m_pMediaDataRec.get();
}

// The list lock for a method that touches sessions; false when it was not
// taken (a stop, silently; a time-out or failure, with the trace).
bool TakeListLockOrTrace(CDVRLive* engine, DWORD timeoutMs) {
  switch (ZulTakeListLock(engine, timeoutMs)) {
    case ZulWait::kTaken:
      return true;
    case ZulWait::kStopped:
      return false;
    default:
      TracePrintf("???#%d ZUL: Lock list error. \n", __LINE__);
      return false;
  }
}

// Stream modes: 0 video, 1 video and audio, 2 audio.
bool ModeHasAudio(BYTE mode) { return mode == 1 || mode == 2; }
bool ModeHasVideo(BYTE mode) { return mode == 0 || mode == 1; }

// Nothing was delivered: a host that reads the reply length sees none.
void NoReply(DWORD* replyLength) {
  if (replyLength != nullptr) *replyLength = 0;
}

CUpgradeFw* NewUpgradeFw(CZUL* zul) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.newUpgradeFw) return seams.newUpgradeFw(zul);
  return new (std::nothrow) CUpgradeFw(zul);
}

CNetTest* NewNetTest(CZUL* zul, BYTE mode) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.newNetTest) return seams.newNetTest(zul, mode);
  return new (std::nothrow) CNetTest(zul, mode);
}

// Two-way audio on for a session whose talk flag just became 1.
INT StartTalk(CDVRLive* engine, LiveReader* session, MediaDataRec* rec, BYTE channel) {
  // Talk went off and on again before the receive pass closed the last
  // upload: it goes now, or the new one would take its place unclosed.
  if (rec->hAudioOutSocket != 0 && rec->hAudioOutSocket != INVALID_SOCKET) {
    ws2::shutdown(rec->hAudioOutSocket, SD_BOTH);
    closesocket(rec->hAudioOutSocket);
    rec->hAudioOutSocket = 0;
  }
  if (session->OpenAudioTransmit(session->GetHolder()) != 1) {
    rec->bTalkOn = 0;
    return 0;
  }
  if (engine->m_pWaveInCapture == nullptr) {
    engine->m_pWaveInCapture = new (std::nothrow) CWaveInCapture();
    // The upload is open either way; the device then hears filler only.
    if (engine->m_pWaveInCapture == nullptr || !engine->m_pWaveInCapture->Start()) {
      TracePrintf("??#%d ZUL CH%d: ZUL_ExtraControl, capture start failed. \n", __LINE__, channel);
    }
  }
  rec->bIsDisAudioOutFlag = 0;
  return 1;
}

// A job's progress callback runs on the job's thread: a call there that
// waited for the job would wait for itself.
bool OnOwnUpgradeThread(CZUL* zul) {
  const CUpgradeFw* own = CUpgradeFw::ThisThreadJob();
  return own != nullptr && own->m_pOwner == zul;
}

}  // namespace

HRESULT CIZUL_COM::ZUL_AVControl(BYTE bChannelNo, BYTE bControlStatus) {
  const CZulRef zul = ContextRef();
  CDVRLive* engine = zul ? zul->m_pDVRLive : nullptr;
  if (engine == nullptr) return 0;
  if (!TakeListLockOrTrace(engine, Timings().dwAVControlLockMs)) return 0;
  MediaDataRec* rec = SessionRecord(engine->m_LiveReaderList.GetAt(bChannelNo));
  if (rec == nullptr) {
    ZulReleaseListLock(engine);
    return 0;
  }
  const bool keep = (bControlStatus & 0x0C) != 0;  // bits 2 and 3 leave the switches alone
  if (bControlStatus & 0x01) {
    rec->bAudioOff = 0;
  } else if (!keep) {
    rec->bAudioOff = ModeHasAudio(rec->bStreamMode) ? 1 : 0;
  }
  if (bControlStatus & 0x02) {
    rec->bVideoOff = 0;
  } else if (!keep) {
    rec->bVideoOff = ModeHasVideo(rec->bStreamMode) ? 1 : 0;
  }
  if (bControlStatus & 0x04) rec->bDeliverRaw = 0;
  ZulReleaseListLock(engine);
  return 1;
}

HRESULT CIZUL_COM::ZUL_ExtraControl(BYTE bChannelNo, LONG pParam1, LONG pParam2, LONG, LONG) {
  const CZulRef zul = ContextRef();
  CDVRLive* engine = zul ? zul->m_pDVRLive : nullptr;
  if (engine == nullptr) return 0;
  if (!TakeListLockOrTrace(engine, Timings().dwExtraControlLockMs)) return 0;
  const LONG type = pParam1;
  const auto value = static_cast<DWORD>(pParam2);
  const auto low = static_cast<BYTE>(value);
  HRESULT result = (type >= 0 && type <= 6) ? 1 : 0;
  for (LiveReader* s = engine->m_LiveReaderList.Head(); s != nullptr && result == 1;
       s = s->m_pNext) {
    MediaDataRec* rec = SessionRecord(s);
    if (rec == nullptr) continue;
    if (type == 4) {
      // Channels left out of the mask send filler; the mask has 32 bits.
      if (rec->bTalkOn == 1) {
        const DWORD index = s->m_dwListIndex;
        const bool inMask = index >= 1 && index <= 32 && ((value >> (index - 1)) & 1u) != 0;
        rec->bIsDisAudioOutFlag = inMask ? 0 : 1;
      }
      continue;
    }
    if (s->m_dwListIndex != bChannelNo) continue;
    switch (type) {
      case 0:
        rec->bExtraOption0 = low;
        break;
      case 1:
        rec->bExtraOption1 = low;
        break;
      case 2:
        rec->dwExtraOption = value;
        break;
      case 5:
        rec->bDecodeFlag = low;
        break;
      case 6:
        rec->bExtraOption6 = low;
        break;
      case 3:
        if (low != rec->bTalkOn) {
          rec->bTalkOn = low;
          if (low == 1) result = StartTalk(engine, s, rec, bChannelNo);
        }
        break;
      default:
        break;
    }
    break;  // the channel's session was found
  }
  ZulReleaseListLock(engine);
  return result;
}

HRESULT CIZUL_COM::ZUL_Request(BYTE bChannelNo, intptr_t dwParam1, intptr_t dwParam2,
                               intptr_t dwParam3, intptr_t dwParam4) {
  // Both request paths run on this reference, however long the exchange.
  const CZulRef zul = ContextRef();
  CDVRLive* engine = zul ? zul->m_pDVRLive : nullptr;
  auto* request = reinterpret_cast<RequestProps*>(dwParam2);
  if (engine == nullptr || request == nullptr || request->pchParam1 == nullptr) return 0;
  const auto* credentials = reinterpret_cast<const char*>(dwParam1);  // never traced
  auto* reply = reinterpret_cast<BYTE*>(dwParam3);
  auto* replyLength = reinterpret_cast<DWORD*>(dwParam4);
  const char* text = request->pchParam1;

  // Any value may be a secret: only the path and the parameter names are traced.
  TracePrintf("#%d ZUL CH%d: pchParam1=%s. \n", __LINE__, bChannelNo,
              ZulRequestTraceText(text).c_str());

  if (!TakeListLockOrTrace(engine, Timings().dwRequestLockMs)) {
    NoReply(replyLength);
    return 0;
  }
  char host[kZulUrlHostChars + 1] = {};
  INT port = 80;
  bool parsed = false;
  LiveReader* match = nullptr;
  for (LiveReader* s = engine->m_LiveReaderList.Head(); s != nullptr; s = s->m_pNext) {
    MediaDataRec* rec = SessionRecord(s);
    if (rec == nullptr) continue;
    if (bChannelNo != 0) {
      if (rec->dwChannel == bChannelNo) {
        match = s;
        break;
      }
      continue;
    }
    if (!parsed) {
      if (ZulParseUrlHostPort(text, host, &port) == 0) {
        TracePrintf("???#%d ZUL CH%d: ZUL_Request error. \n", __LINE__, 0);
        ZulReleaseListLock(engine);
        NoReply(replyLength);
        return 0;
      }
      parsed = true;
    }
    if (strncmp(rec->chHost, host, sizeof rec->chHost) == 0 &&
        rec->dwWebPort == static_cast<DWORD>(port)) {
      match = s;
      break;
    }
  }

  INT result = 2;  // not handled by a running session
  if (match != nullptr) {
    MediaDataRec* rec = SessionRecord(match);
    if (request->proxy.bEnable != 0) {
      rec->proxy = request->proxy;
    } else {
      memset(&rec->proxy, 0, sizeof rec->proxy);
    }
    switch (GetDeviceClass(rec->wWebServer)) {
      case 0:
      case 4:
        result = zul->ZUL_RequestEX1(match->GetHolder(), credentials, request, reply, replyLength);
        break;
      case 2:
        // The device answers nothing here: success with an empty reply.
        result = 1;
        NoReply(replyLength);
        break;
      default:
        result = 0;
        NoReply(replyLength);
        break;
    }
  }
  ZulReleaseListLock(engine);
  if (result == 2) {
    result = zul->ZUL_Request(bChannelNo, credentials, request, reply, replyLength);
  }
  return result;
}

HRESULT CIZUL_COM::ZUL_ResizeImage(BYTE bColor, BYTE bLevel, intptr_t pInBuff, SHORT wImageWidth,
                                   SHORT wImageHeight, intptr_t pOutBuff, SHORT wScaleWidth,
                                   SHORT wScaleHeight, LONG dwSrcLineStep, LONG dwDstLineStep) {
  if (pInBuff == 0 || pOutBuff == 0) return 0;
  if (wImageWidth < 1 || wImageHeight < 1 || wScaleWidth < 1 || wScaleHeight < 1) return 0;
  return ZulResizeImage(bColor, bLevel, pInBuff, wImageWidth, wImageHeight, pOutBuff, wScaleWidth,
                        wScaleHeight, dwSrcLineStep, dwDstLineStep);
}

HRESULT CIZUL_COM::ZUL_UpgradeFwRun(intptr_t pZul_fw_props) {
  const CZulRef zul = ContextRef();
  if (!zul || pZul_fw_props == 0) return 0;
  // From the job's own callback: the job goes on.
  if (OnOwnUpgradeThread(zul.get())) return 0;
  // The previous job ends first: its thread is waited for, also while
  // another call still holds the job.
  if (std::shared_ptr<CUpgradeFw> previous = zul->TakeUpgradeFw()) previous->Close();
  std::shared_ptr<CUpgradeFw> job(NewUpgradeFw(zul.get()));
  std::shared_ptr<CUpgradeFw> displaced;  // a job another call put meanwhile
  if (job == nullptr || !zul->PutUpgradeFw(job, &displaced)) return 0;
  if (displaced != nullptr) displaced->Close();
  displaced.reset();
  const BOOL result = job->Run(reinterpret_cast<FwProps*>(pZul_fw_props));
  // ZUL_Exit took the job from its slot meanwhile and ended it: either it
  // never started or ZUL_Exit waited for it.
  if (zul->JobsClosed()) return 0;
  return result;
}

HRESULT CIZUL_COM::ZUL_UpgradeFwStop() {
  const CZulRef zul = ContextRef();
  const std::shared_ptr<CUpgradeFw> job = zul ? zul->UpgradeFw() : nullptr;
  if (job == nullptr) return 0;
  return job->Stop();
}

HRESULT CIZUL_COM::ZUL_NetTestRun(intptr_t pCGIPath) {
  const CZulRef zul = ContextRef();
  const auto* text = reinterpret_cast<const char*>(pCGIPath);
  if (!zul || text == nullptr) return 0;
  const BYTE slot = strstr(text, "mode=transmit") != nullptr  ? 0
                    : strstr(text, "mode=receive") != nullptr ? 1
                                                              : 2;
  if (std::shared_ptr<CNetTest> running = zul->TakeNetTest(slot)) {
    // A second call for a running mode stops that test (from the test's
    // own report it is only told to end).
    running->Close();
    return 1;
  }
  std::shared_ptr<CNetTest> test(NewNetTest(zul.get(), slot));
  if (test == nullptr || !zul->PutNetTest(slot, test)) return 0;
  test->SetSyscbProps(&zul->m_SyscbProps);
  {
    LoginProps defaults;
    ZulLoginInitRecord(&defaults);
    test->SetLoginCredential(ZulRecordText(defaults.chPassword).c_str());
    memset(defaults.chUsername, 0, sizeof defaults.chUsername);
    memset(defaults.chPassword, 0, sizeof defaults.chPassword);
  }
  const INT result = test->NetTestRun(text);
  if (result != 1) {
    // Nothing runs that a later call would have to stop.
    zul->RemoveNetTest(slot, test);
  } else if (zul->JobsClosed()) {
    // ZUL_Exit took the test meanwhile and ended it.
    return 0;
  }
  return result;
}

// Accepted and answered with success; they read and write nothing.
HRESULT CIZUL_COM::ZUL_SetDeviceCommand(BYTE, intptr_t) { return 1; }
HRESULT CIZUL_COM::ZUL_SearchBroadcast(LONG, LONG, LONG, LONG) { return 1; }
HRESULT CIZUL_COM::ZUL_RemoCtrlDev(BYTE, intptr_t) { return 1; }
HRESULT CIZUL_COM::ZUL_GetSysCap(BYTE, LONG, LONG, intptr_t) { return 1; }
HRESULT CIZUL_COM::ZUL_SetSysCap(BYTE, LONG, LONG, intptr_t) { return 1; }
HRESULT CIZUL_COM::ZUL_Request_(BYTE, intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }
HRESULT CIZUL_COM::ZUL_ConvertYUVtoBGR(BYTE, BYTE*, BYTE*, INT, INT) { return 1; }
HRESULT CIZUL_COM::ZUL_GetNATSyncInfo(intptr_t, LONG, intptr_t) { return 1; }
