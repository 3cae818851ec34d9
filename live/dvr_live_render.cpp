// Render: a session's completed frame into a compose node, stamped with the
// tick at which it is due, and queued to the channel's compose thread.
#include <cstring>

#include "device/clock_sync.h"
#include "device/dev_types.h"
#include "device/live_reader.h"
#include "live/dvr_live.h"
#include "live/jpeg_sof_patch.h"
#include "platform/kernel.h"
#include "support/mem_pool.h"
#include "support/trace.h"

namespace {

constexpr DWORD kSameTimeSpacingMs = 33;  // two frames with one device time
// Taken from or added to a frame's due tick when the row's bPacingState is 1 or 2.
constexpr DWORD kPacingStepMs = 10;
// A larger step between two device stamps is treated as a new time base, not as a wait. While a
// notice with value 1 is on, the shorter limit below applies instead.
constexpr DWORD kRebaseGapMs = 10000;
constexpr DWORD kNoticeRebaseGapMs = 3000;

// Sub-channel s has lost its video: a bit of the 16-bit mask, 1..16 only.
bool Lost(WORD mask, DWORD s) { return s >= 1 && s <= 16 && ((mask >> (s - 1)) & 1u) != 0; }

// The product name may fill its array without a NUL, so the length is bounded first and the search
// stays within those bytes. The word may stand anywhere in the name.
bool IsHybrid(const MediaDataRec* rec) {
  const size_t n = strnlen(rec->chProductName, sizeof rec->chProductName);
  static constexpr char kHybrid[] = "HYBRID";
  return memmem(rec->chProductName, n, kHybrid, sizeof kHybrid - 1) != nullptr;
}

// Both arrays must have the same size or the call does not compile. All N bytes are copied,
// whatever follows a NUL included, and no terminator is added.
template <size_t N>
void CopyField(char (&to)[N], const char (&from)[N]) {
  memcpy(to, from, N);
}

// The node's copy of the session's values at the moment of the frame.
void Snapshot(CompseStreamInfo* node, const MediaDataRec* rec) {
  // Fields written through v land in the node's RawImageSource part, which Render later copies as
  // a block into the channel's live copy. Fields written through node stay out of that copy.
  RawImageSource& v = *node;
  v.nDevcmdCutMode = rec->nDevcmdCutMode;
  v.bNoticeOn = rec->bNoticeOn;
  // Value and time are copied only while the notice is on; otherwise the node's two fields are
  // left as they were, so a reader must check bNoticeOn first. The frame rate control value, item
  // 16 and the second time follow the same pattern.
  if (rec->bNoticeOn == 1) {
    v.dwNoticeValue = rec->dwNoticeValue;
    v.stNoticeTime = rec->stNoticeTime;
  }
  v.bVideoSystem = rec->bVideoSystem;
  v.bQualityCode = rec->bQualityCode;
  v.bIndepChannel = rec->bIndepChannel;
  v.bVideoInfo2 = rec->bVideoInfo2;
  v.bUpgradePercentOn = rec->bUpgradePercentOn;
  v.bVideoInfo = rec->bVideoInfo;
  v.bMotionOn = rec->bMotionOn;
  v.bAlarmOn = rec->bAlarmOn;
  v.bServerTimeFlag = rec->bServerTimeFlag;
  v.bMicrophoneOn = rec->bMicrophoneOn;
  v.bVLossOn = rec->bVLossOn;
  v.bVCoverOn = rec->bVCoverOn;
  v.bRecordOn = rec->bRecordOn;
  v.bItem08On = rec->bItem08On;
  v.bItem04On = rec->bItem04On;
  v.bFlagsLowBits = rec->bFlagsLowBits;
  v.bFaceOn = rec->bFaceOn;
  v.bOneWayOn = rec->bOneWayOn;
  v.bSChangeOn = rec->bSChangeOn;
  v.bVFenceOn = rec->bVFenceOn;
  v.bPirOn = rec->bPirOn;
  v.bSettingsStreamFormat = rec->bSettingsStreamFormat;
  v.bLedLevel = rec->bLedLevel;
  v.bItem16State = rec->bItem16State;
  v.bItem15Width = rec->bItem15Width;
  v.bGChangeOn = rec->bGChangeOn;
  v.bDefocusOn = rec->bDefocusOn;
  v.bAlarmOutOn = rec->bAlarmOutOn;
  v.bADetectOn = rec->bADetectOn;
  v.bFrameRateCtrlOn = rec->bFrameRateCtrlOn;
  if (rec->bFrameRateCtrlOn == 1) v.bFrameRateCtrlValue = rec->bFrameRateCtrlValue;
  v.bEventTextMode = rec->bEventTextMode;
  // Five two-byte entries, of each as many bytes as the width says.
  const size_t width = rec->bItem15Width < 2 ? rec->bItem15Width : 2;
  // With width 1 this copies bytes 0, 2, 4, 6 and 8 and leaves the odd ones alone; width 0 copies
  // nothing, and a device width of 5 is cut to 2 so that an entry cannot run into the next.
  for (size_t i = 0; i + 1 < sizeof v.baItem15Values; i += 2) {
    memcpy(&v.baItem15Values[i], &rec->baItem15Values[i], width);
  }
  memcpy(v.baChannelList, rec->baChannelList, sizeof v.baChannelList);
  v.wWebServer = rec->wWebServer;
  v.wAlarmMask = rec->wAlarmMask;
  v.wMotionMask = rec->wMotionMask;
  v.wMicrophoneMask = rec->wMicrophoneMask;
  v.wVCoverMask = rec->wVCoverMask;
  v.wRecordMask = rec->wRecordMask;
  v.wVLossMask = rec->wVLossMask;
  v.wFaceMask = rec->wFaceMask;
  v.wOneWayMask = rec->wOneWayMask;
  v.wSChangeMask = rec->wSChangeMask;
  v.wVFenceMask = rec->wVFenceMask;
  v.wSettingsPresent = rec->wSettingsPresent;
  v.wSettingsOn = rec->wSettingsOn;
  v.wPirMask = rec->wPirMask;
  if (rec->bItem16State == 1) {
    memcpy(v.waItem16Values, rec->waItem16Values, sizeof v.waItem16Values);
    node->bItem16Byte = rec->bItem16Byte;
  }
  v.wGChangeMask = rec->wGChangeMask;
  v.wDefocusMask = rec->wDefocusMask;
  v.wDenyChMask = rec->wDenyChMask;
  v.wADetectMask = rec->wADetectMask;
  v.dwFrameTime = rec->dwFrameTime;
  v.dwAlarmOutMask = rec->dwAlarmOutMask;
  v.stDeviceTime = rec->stDeviceTime;
  v.fFrameRate = rec->ftImgTC_FrameRate;
  v.fMeasuredFrameRate = rec->fMeasuredFrameRate;
  v.fDataRate = rec->ftImgTC_BitRate;
  memcpy(v.baItem03, rec->baItem03, sizeof v.baItem03);
  CopyField(v.chUpgradePercent, rec->chUpgradePercent);
  CopyField(v.chItem04, rec->chItem04);
  CopyField(v.chItem08, rec->chItem08);
  // The text lists are taken in mode 2 alone. The table pairs node and session members of one
  // type, so a new list needs one more row and no further code.
  if (rec->bEventTextMode == 2) {
    struct List {
      char (RawImageSource::*to)[256];
      const char (MediaDataRec::*from)[256];
    };
    static constexpr List kLists[] = {
        {&RawImageSource::chVLossList, &MediaDataRec::chVLossList},
        {&RawImageSource::chVCoverList, &MediaDataRec::chVCoverList},
        {&RawImageSource::chChannelList, &MediaDataRec::chChannelList},
        {&RawImageSource::chMotionList, &MediaDataRec::chMotionList},
        {&RawImageSource::chAlarmList, &MediaDataRec::chAlarmList},
        {&RawImageSource::chRecordList, &MediaDataRec::chRecordList},
        {&RawImageSource::chOneWayList, &MediaDataRec::chOneWayList},
        {&RawImageSource::chSChangeList, &MediaDataRec::chSChangeList},
        {&RawImageSource::chVFenceList, &MediaDataRec::chVFenceList},
        {&RawImageSource::chPirList, &MediaDataRec::chPirList},
        {&RawImageSource::chAlarmOutList, &MediaDataRec::chAlarmOutList},
    };
    for (const List& list : kLists) {
      // An empty list is passed over, which leaves the node's own text in place instead of
      // clearing it.
      if ((rec->*list.from)[0] != '\0') CopyField(v.*list.to, rec->*list.from);
    }
  }
  static_assert(sizeof v.subChannelTable == sizeof rec->subChannelTable, "copied whole");
  static_assert(sizeof v.item12Rec == sizeof rec->item12Rec, "copied whole");
  // The two sides are copied as raw bytes; the size checks above stop the build if one of them
  // changes alone.
  memcpy(v.subChannelTable, &rec->subChannelTable, sizeof v.subChannelTable);
  memcpy(v.item12Rec, &rec->item12Rec, sizeof v.item12Rec);

  node->dwExtraOption = rec->dwExtraOption;
  node->bFieldMode = rec->bFieldMode;
  node->bResolutionCode = rec->bResolutionCode;
  node->bStreamMode = rec->bStreamMode;
  node->bVideoReady = rec->bVideoReady;
  node->bDeliverRaw = rec->bDeliverRaw;
  node->bDeliverBits = rec->bDeliverBits;
  node->bAudioReady = rec->bAudioReady;
  node->bVideoOff = rec->bVideoOff;
  node->bAudioOff = rec->bAudioOff;
  node->bItem03On = rec->bItem03On;
  node->bRequestedFrameRate = rec->bReqFrameRate;
  node->bSecondTimeOn = rec->bSecondTimeOn;
  if (rec->bSecondTimeOn == 1) node->dwSecondTime = rec->dwSecondTime;
  node->bMediaType = rec->bMediaType;
  node->bExtraOption6 = rec->bExtraOption6;
  node->bSupervisorCoverUnlock = rec->bSupervisorCoverUnlock;
  node->bCallerUrlSession = rec->bCallerUrl;
  node->bVideoLastByte = rec->bVideoLastByte;
  node->bHybrid = IsHybrid(rec) ? 1 : 0;
  node->bCodec = rec->bStreamFormat;
  node->bColorIndex = rec->bColorFormat;
  node->bFrameType = rec->bFrameType;
  node->bExtraOption0 = rec->bExtraOption0;
  node->bExtraOption1 = rec->bExtraOption1;
  // The session keeps this value under a different name.
  node->bExtraOption5 = rec->bDecodeFlag;
  node->bAudioType = rec->bAudioType;
  CopyField(node->chUsername, rec->chUsername);
  CopyField(node->chHost, rec->chHost);
  CopyField(node->chProductID, rec->chProductID);
  node->dwFieldMode = rec->bFieldMode;
  node->bUserDataFrame = rec->bUserDataFrame;
  node->wVideoWidth = rec->wVideoWidth;
  node->wVideoHeight = rec->wVideoHeight;
  node->nIsNeedCompose2Field = static_cast<DWORD>(rec->nIsNeedCompose2Field);
  node->nMaxSubChannel = rec->nImageSupportCH;
  // The host's callbacks and its dwUser value travel with the node, next to the values they belong
  // to.
  node->Live_GetBitsImage = rec->callbacks.Live_GetBitsImage;
  node->Live_GetRawAudio = rec->callbacks.Live_GetRawAudio;
  node->Live_GetRawImage = rec->callbacks.Live_GetRawImage;
  node->dwUser = rec->callbacks.dwUser;
}

// Each distinct conflict text reaches the host once while the conflict lasts.
void NoteIpConflict(CompseStreamInfo* node, MediaDataRec* rec, DWORD ch, DWORD s, INT logNo,
                    const void* engine) {
  // Cleared before any return, so a node carries a conflict only when this frame is the one that
  // reports it.
  node->bIPConflict = 0;
  memset(node->chIPConflict, 0, sizeof node->chIPConflict);
  CLiveReaderList* notices = rec->pIPConflictList;
  if (notices == nullptr) return;
  if (rec->bIPConflictOn == 1) {
    // The list holds the texts already reported. A repeat ends this function alone: Render goes on
    // with the frame, whatever the trace line says.
    if (notices->FindRecord(rec->chIPConflict)) {
      TracePrintf("??#%d ZUL(LOG%d-0x%x) CH%d(subCH=%d): Render cancel return. \n", __LINE__, logNo,
                  Low32(engine), static_cast<int>(ch), static_cast<int>(s));
      return;
    }
    // Recorded before the node is marked, so the next frame with the same text finds it and stays
    // silent.
    IPConflictRec notice{};
    notice.dwConflict = 1;
    memcpy(notice.chText, rec->chIPConflict, sizeof rec->chIPConflict);
    notices->AddRecord(notice);
    node->bIPConflict = 1;
    memcpy(node->chIPConflict, rec->chIPConflict, sizeof node->chIPConflict);
    // The device's 64 bytes may lack a NUL.
    TracePrintf("#%d CDVRLive.Render CH%d: chIPConflict=%.64s", __LINE__, static_cast<int>(ch),
                rec->chIPConflict);
  } else if (notices->m_dwTotal != 0) {
    TracePrintf("#%d CDVRLive.Render CH%d: Remove all. \n", __LINE__, static_cast<int>(ch));
    // Once the conflict is over the reported texts are forgotten, and the same text will be
    // reported again if it comes back.
    notices->RemoveAllRecords();
  }
}

}  // namespace

// Takes the frame through checks, a pool block, a node, the due tick, the snapshot and last the
// hand-over. Every path returns 1, so the result does not tell a queued frame from a dropped one.
// Values changed in the session record on the way, such as bDeliverBits, the picture size and the
// stamps, stay changed for later frames. A caller that passes `later` gets a meta delivery back as
// an entry to carry out itself.
INT CDVRLive::Render(LiveReader* session, std::vector<DvrLater>* later) {
  MediaRecHolder* holder = session != nullptr ? session->GetHolder() : nullptr;
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr || (rec->bVideoReady == 0 && rec->bAudioReady == 0)) return 1;
  const DWORD ch = rec->dwChannel;
  // Channels count from 1 and the row index from 0, so channel 0 would fall before the table.
  if (ch < 1 || ch > kDvrChannelCount || !m_bMade) return 1;
  DvrChannelRow& row = m_Channel[ch - 1];
  const bool video = rec->bMediaType == 1;
  // The device's sub-channel byte indexes 65-entry tables: bounded here once.
  const DWORD s = rec->nSubChannel >= 1 && rec->nSubChannel <= 64 ? rec->nSubChannel : 0;
  auto cancel = [&] {
    TracePrintf("??#%d ZUL(LOG%d-0x%x) CH%d(subCH=%d): Render cancel return. \n", __LINE__, LogNo(),
                Low32(this), static_cast<int>(ch), static_cast<int>(s));
    return 1;
  };

  // bSkip is set further down when the pool has no block for a video frame. From then on the
  // sub-channel's frames are dropped until one arrives with bDeliverRaw set, which clears the
  // mark.
  if (video) {
    if (rec->bDeliverRaw != 0) {
      row.bSkip[s] = 0;
    } else if (row.bSkip[s] != 0) {
      return 1;
    }
  }
  // A class-4 device in cut mode 0 shows only its selected channel.
  if (video && GetDeviceClass(rec->wWebServer) == 4 && rec->nDevcmdCutMode == 0 &&
      static_cast<INT>(s) != rec->nSingleChannel) {
    return cancel();
  }
  // From here on a frame that is not video is audio.
  if (rec->bMediaType != 0 && rec->bMediaType != 1) return cancel();

  const DWORD t = ComposeThreadOf(ch);
  const bool meta = rec->bStreamFormat == 4;
  const BYTE* data = video ? rec->pbImageData : rec->pbAudioData;
  DWORD length = video ? rec->dwFrameLen : rec->dwAudioStrmLen;
  // Bounded by the session buffer that holds the frame.
  const DWORD held = video ? kVideoFrameSize : kAudioFrameSize;
  if (length > held) length = held;
  // A frame without data is not dropped: it goes on with length 0 and no block, and its node still
  // carries the state values.
  if (data == nullptr) length = 0;

  BYTE* block = nullptr;
  if (!meta) {
    // The call receives the frame and the addresses of width and height, so it has to come before
    // Snapshot reads the size and before the bytes are copied into the block.
    if (video && rec->bStreamFormat == 1 && holder->m_pJpegRTP && length != 0) {
      PatchJpegSofSize(holder->m_pJpegRTP->m_bLargeSize, rec->pbImageData, length,
                       &rec->wVideoWidth, &rec->wVideoHeight);
    }
    if (length != 0) {
      // The block is taken before a node, so a failure here has nothing to give back.
      CMemPool* pool = ComposePool(t);
      block = pool != nullptr ? pool->GetMemory(length, LogNo()) : nullptr;
      if (block == nullptr) {
        if (video) {
          // The lost frame also starts the skipping tested at the top, for this sub-channel alone.
          rec->bDeliverBits = 0;
          row.bSkip[s] = 1;
        }
        TracePrintf(
            "????#%d ZUL(LOG%d-0x%x) CH%d(subCH=%d): Render cancel return, bMediaType=%d. \n",
            __LINE__, LogNo(), Low32(this), static_cast<int>(ch), static_cast<int>(s),
            rec->bMediaType);
        return 1;
      }
    }
  }

  if (ClockSyncDue(session)) SyncDvrClock(session);

  const BYTE deviceClass = GetDeviceClass(rec->wWebServer);
  // These three switches are changed in the session record ahead of Snapshot, which copies them to
  // the node. The class test covers 0 and everything from 4 up.
  if ((deviceClass < 1 || deviceClass > 3) && rec->bServerTimeFlag == 0) rec->bDeliverBits = 0;
  // This must stay below the bSkip test, which needs the flag as the frame brought it.
  if (rec->bVideoOff != 0) rec->bDeliverRaw = 0;
  if (rec->bUserDataFrame == 1) rec->bDeliverBits = 0;

  CompseStreamInfo* node = nullptr;
  CompseStreamInfo* audioNode = nullptr;
  if (meta) {
    // Meta frames use the channel's fixed node, so nothing is taken from the compose pool and
    // nothing has to be returned.
    node = &m_pMetaNode[ch - 1];
  } else if (video) {
    node = GetComposeBuf(t);
  } else {
    // Audio needs two nodes, one for the audio thread and one for the compose thread. Either both
    // are obtained or the frame is dropped.
    audioNode = GetAudioComposeBuf();
    if (audioNode != nullptr) {
      node = GetComposeBuf(t);
      // Without this the audio node would be lost from its pool whenever no compose node is free.
      if (node == nullptr) ReleaseAudioComposeBuf(audioNode);
    }
  }
  if (node == nullptr) {
    // A stop, or the pool stayed empty past its bound: the frame is dropped.
    if (block != nullptr) ComposePool(t)->ReleaseMemory(block);
    return 1;
  }
  // For audio the values are first gathered in the audio node and copied to the compose node at
  // the end.
  CompseStreamInfo* snap = audioNode != nullptr ? audioNode : node;

  if (video && !meta) {
    const DWORD now = GetTickCount();
    const DWORD interval = row.dwFrameInterval;
    // References into the session record: what is assigned to prev, cur and last below is what the
    // sub-channel's next frame starts from.
    DWORD& prev = rec->dwSubChPrevStamp[s];
    DWORD& cur = rec->dwSubChCurrStamp[s];
    DWORD& last = rec->dwSubChLastDueTick[s];
    const bool lost = Lost(rec->wVLossMask, s);
    bool rebase;
    // The stamps are unsigned, so cur < prev is tested before the subtraction, which would
    // otherwise wrap. With prev 5000, a cur of 15000 continues and 15001 starts over; under a
    // notice of value 1 the limit is already 8000. A notice with another value starts over on each
    // frame.
    if (rec->bNoticeOn == 1) {
      rebase = rec->dwNoticeValue != 1 || cur < prev || cur - prev > kNoticeRebaseGapMs;
    } else {
      rebase = cur < prev || cur - prev > kRebaseGapMs;
    }
    if (rebase) {
      row.bDue[s] = 1;
      prev = 0;
      cur = 0;
    }
    const DWORD delta = prev != 0 && cur > prev ? cur - prev : 0;
    if ((rec->wWebServer == 98 || IsHybrid(rec)) && rec->nImageSupportCH <= 16 &&
        rec->wChannelMask != rec->wChannelMaskSeen) {
      // Bits that are newly set mark channels that have just appeared, and their timing starts
      // afresh. With 0x0003 seen and 0x0007 now, fresh is 0x0004 and bDue[3] is set. This runs
      // before the bDue test, so the current frame can already be affected.
      const WORD fresh = rec->wChannelMask & static_cast<WORD>(~rec->wChannelMaskSeen);
      for (DWORD i = 0; i < 16; ++i) {
        if (((fresh >> i) & 1u) != 0) row.bDue[i + 1] = 1;
      }
      // Cleared bits are taken over too, so a channel that goes away and returns counts as fresh
      // again.
      rec->wChannelMaskSeen = rec->wChannelMask;
    }
    DWORD due;
    // Tested before prev == cur, because a restart has zeroed both stamps and would otherwise be
    // taken for two frames with one device time. The due tick then comes from the local clock and
    // not from the old schedule.
    if (row.bDue[s] != 0) {
      due = now;
      prev = 0;
      cur = 0;
      row.bDue[s] = 0;
      row.bFirstFrame[s] = 1;
    } else if (prev == cur) {
      // With last at 50000 the frame is due at 50033, so frames sharing a stamp do not all fall
      // due at once. Without an earlier due tick, or with the video lost, there is nothing to
      // space from.
      due = last == 0 || lost ? now : last + kSameTimeSpacingMs;
    } else if (lost) {
      due = now;
    } else {
      // The schedule follows the device's spacing, not the arrival time, which evens out network
      // jitter. With last 50000, prev 1000 and cur 1040 the frame is due at 50040; pacing state 1
      // makes that 50030 and state 2 makes it 50050.
      due = last + delta;
      if (row.bPacingState[s] == 1) due -= kPacingStepMs;
      if (row.bPacingState[s] == 2) due += kPacingStepMs;
    }
    // The flag is cleared even when the video is lost, although no delay is added then.
    if (row.bFirstFrame[s] != 0) {
      row.bFirstFrame[s] = 0;
      // A new or re-based stream starts late, to build a cushion.
      const INT code = row.m_nDevcmdCutMode;
      if (!lost)
        due += code == 0 ? interval : code == 11 || code == 23 ? interval / 6 : interval / 4;
    }
    node->dwVideoTime = cur;
    node->dwFrameTime = rec->dwFrameTime;
    node->nThreadNo = t;
    node->dwDueTick = due;
    node->bPaced = 1;
    // Keeps the delay and pacing steps in the schedule: a first frame at tick 50000 with a delay
    // of 40 is due at 50040, and a next one stamped 40 later at 50080.
    last = due;
  }

  // Runs after all changes to the session record above, so the node gets the corrected size and
  // switches.
  Snapshot(snap, rec);
  snap->dwChannel = ch;
  if (!video) {
    snap->dwAudioCurrStamp = rec->dwAudioCurrStamp;
    snap->dwAudioTime = rec->dwAudioCurrMarkStamp;
  }
  NoteIpConflict(snap, rec, ch, s, LogNo(), this);
  snap->nDevcmdSubChannel = static_cast<INT>(s);
  // Sub-channel 0 is left out, so the last real one stays remembered.
  if (video && s != 0) rec->dwRotateChannel = s;
  {
    DvrLiveCopy copy{};
    // Copies just the RawImageSource part of the node; the members that DvrLiveCopy has beyond it
    // are filled in one by one.
    static_cast<RawImageSource&>(copy) = *snap;
    copy.bStreamFormat = rec->bStreamFormat;
    copy.bPlayback = rec->bPlayback;
    copy.nSingleChannel = rec->nSingleChannel;
    copy.dwSessionSerial = row.dwSessionSerial;
    PutLiveCopy(ch, copy);
  }

  if (meta) {
    // The session's own frame: no copy; it stays until this thread reads
    // the session again.
    node->pbImageData = rec->pbImageData;
    node->dwImageStrmLen = length;
    // With a list the delivery is only noted, by channel number, and the caller makes the call;
    // without one it is made here, before Render returns.
    if (later != nullptr) {
      DvrLater call{};
      call.kind = DvrLater::kMeta;
      call.dwChannel = ch;
      later->push_back(call);
    } else {
      DeliverMeta(ch);
    }
    return 1;
  }
  if (video) {
    // A length other than 0 means that a block was obtained, since a failed request has already
    // returned.
    if (length != 0) memcpy(block, data, length);
    node->pbImageData = block;
    node->dwImageStrmLen = length;
    // The last step on purpose: once queued, the node and its block belong to the compose side and
    // must not be touched here.
    PutComposeBuf(t, node);
    return 1;
  }

  BYTE* own = AudioNodeData(audioNode);
  // If the audio node has no buffer it is queued with length 0, while the compose node still gets
  // the whole frame.
  const DWORD audioLength = own != nullptr ? length : 0;
  if (audioLength != 0) memcpy(own, data, audioLength);
  audioNode->dwAudioStrmLen = audioLength;
  // The compose node takes the audio node's values (before the audio thread
  // may touch it) with its own links and a pool copy of the frame.
  CompseStreamInfo* const next = node->pNext;
  CompseStreamInfo* const nextSub = node->pNextSub;
  *node = *audioNode;
  // The whole-struct copy has overwritten the links and list marks with the audio node's; they
  // describe a node's own place in its lists and must not be shared.
  node->pNext = next;
  node->pNextSub = nextSub;
  node->bCounted = 0;
  node->bInSubList = 0;
  node->nThreadNo = t;
  // Replaces the pointer copied from the audio node, so the two threads do not read one buffer
  // that either may release.
  node->pbAudioData = block;
  node->dwAudioStrmLen = length;
  if (length != 0) memcpy(block, data, length);
  // Must follow the copy above, because the audio node is out of this thread's hands afterwards.
  PutAudioComposeBuf(audioNode);
  PutComposeBuf(t, node);
  return 1;
}
