/*
 * Plays the device's side of a session and records what the engine hands to its host. A frame
 * enters the session's record in three ways: Produce copies it in directly, ReadFrame takes it off
 * a socket, and ComposeQTFrame finishes a carried run of packets. They meet in Complete, which
 * sets the stamps, pointers and ready flags that Render works from. The two logs copy each event
 * or delivery under a mutex and give tests copies to inspect.
 */
#include "tests/live/stand_in_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel.h"
#include "tests/live/test_util.h"

namespace {

// Low byte first, matching GetU32: 0x01020304 is written as 04 03 02 01.
void PutU32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

DWORD GetU32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

// The reception path's stamps: the first frame sets both.
void Advance(DWORD* prev, DWORD* cur, DWORD t) {
  // Zero means no frame yet, so a frame at device time 0 leaves the stamps looking unset: times 0
  // then 500 give prev 500 and cur 500.
  if (*cur == 0) {
    *prev = t;
  } else {
    *prev = *cur;
  }
  *cur = t;
}

}  // namespace

// Wire layout: payload length at 0, device time at 4, sub-channel at 8, media at 9, then zeros up
// to kStandInHead. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that
// would end the test process.
bool SendFrame(int fd, DWORD deviceTime, BYTE sub, BYTE media, const std::vector<BYTE>& payload) {
  std::vector<BYTE> wire(kStandInHead + payload.size());
  PutU32(&wire[0], static_cast<DWORD>(payload.size()));
  PutU32(&wire[4], deviceTime);
  wire[8] = sub;
  wire[9] = media;
  std::copy(payload.begin(), payload.end(), wire.begin() + kStandInHead);
  return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// Both buffers get their full size here and keep it, because Complete stores raw pointers to them
// in the record.
CStandInSession::CStandInSession() : m_video(kVideoFrameSize), m_audio(kAudioFrameSize) {}

// The caller owns the returned session; nullptr means Init did not succeed.
CStandInSession* NewStandIn(BYTE streamMode) {
  auto* s = new CStandInSession();
  if (s->Init() != 1) {
    delete s;
    return nullptr;
  }
  MediaDataRec* rec = s->Rec();
  rec->bStreamMode = streamMode;
  rec->bStreamFormat = 2;
  // Its own times: no clock sync, and compressed frames may be delivered.
  rec->bServerTimeFlag = 1;
  // As a connect leaves it: Run hands the interval on to the channel's row.
  rec->nEngineFrameInterval = kDvrDefaultFrameIntervalMs;
  return s;
}

peer::Fd CStandInSession::Connect(SOCKET MediaDataRec::*socket) {
  peer::Fd client;
  peer::Fd server;
  if (!peer::ConnectedPair(AF_INET, &client, &server)) return peer::Fd();
  // Release hands the server descriptor over to the record, so the local Fd no longer owns it. The
  // caller keeps the other end and feeds it through SendFrame.
  Rec()->*socket = static_cast<SOCKET>(server.Release());
  return client;
}

// Queues the same payload once per packet. Carry(3, t, p) makes two ComposeQTFrame calls that
// return 1 without a frame, and a third that completes one with time t.
void CStandInSession::Carry(int packets, DWORD deviceTime, const std::vector<BYTE>& payload) {
  for (int i = 0; i < packets; ++i) m_carried.push_back(payload);
  m_dwCarriedTime = deviceTime;
}

void CStandInSession::Produce(DWORD deviceTime, BYTE sub, BYTE media,
                              const std::vector<BYTE>& payload) {
  std::vector<BYTE>& into = media == 1 ? m_video : m_audio;
  // A payload longer than the buffer is cut to fit, whereas ReadFrame ends the session for one.
  const size_t n = std::min(payload.size(), into.size());
  std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n), into.begin());
  Complete(Rec(), deviceTime, sub, media, static_cast<DWORD>(n));
}

void CStandInSession::Complete(MediaDataRec* rec, DWORD deviceTime, BYTE sub, BYTE media,
                               DWORD length) {
  rec->bMediaType = media;
  rec->nSubChannel = sub;
  rec->dwFrameTime = deviceTime;
  if (media == 1) {
    // Only the stamp index is folded to 0. nSubChannel keeps the raw byte, so a frame sent with
    // 200 still shows Render 200.
    const DWORD s = sub >= 1 && sub <= 64 ? sub : 0;
    Advance(&rec->dwSubChPrevStamp[s], &rec->dwSubChCurrStamp[s], deviceTime);
    rec->pbImageData = m_video.data();
    rec->dwFrameLen = length;
    rec->bVideoReady = 1;
    // Both wishes are raised again by each video frame, so a test that wants one off must clear it
    // after Produce and before Render.
    rec->bDeliverBits = 1;
    rec->bDeliverRaw = 1;
    ++rec->dwStatFrames;
  } else {
    Advance(&rec->dwAudioPrevMarkStamp, &rec->dwAudioCurrMarkStamp, deviceTime);
    rec->dwAudioCurrStamp = deviceTime;
    rec->pbAudioData = m_audio.data();
    rec->dwAudioStrmLen = length;
    rec->bAudioReady = 1;
  }
  ++m_nFrames;
}

INT CStandInSession::ReadFrame(MediaRecHolder* holder, SOCKET s) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  BYTE head[kStandInHead];
  const int fd = static_cast<int>(s);
  if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) {
    // The device went away: the session removes itself, as the real
    // stream operations do.
    rec->bRemoveFlag = 1;
    rec->bDisconnectFlag = 1;
    return 0;
  }
  const DWORD length = GetU32(head);
  const BYTE media = head[9];
  std::vector<BYTE>& into = media == 1 ? m_video : m_audio;
  // The length is checked before the payload is read, so recv cannot run past the buffer.
  if (length > into.size() ||
      ::recv(fd, into.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) {
    rec->bRemoveFlag = 1;
    rec->bDisconnectFlag = 1;
    return 0;
  }
  Complete(rec, GetU32(head + 4), head[8], media, length);
  return 1;
}

INT CStandInSession::ComposeImageFrame(MediaRecHolder* holder) {
  ++m_nImageCalls;
  return ReadFrame(holder, holder->m_pMediaDataRec->hVideoSocket);
}

INT CStandInSession::ComposeAudioFrame(MediaRecHolder* holder) {
  ++m_nAudioCalls;
  return ReadFrame(holder, holder->m_pMediaDataRec->hAudioSocket);
}

INT CStandInSession::ComposeQTFrame(MediaRecHolder* holder) {
  ++m_nQTCalls;
  // -1 tells an idle call apart from a consumed packet, which returns 1 even when no frame is
  // complete yet.
  if (m_carried.empty()) return -1;  // nothing came and nothing is carried
  ++m_nQTCallsSocketless;
  std::vector<BYTE> packet = std::move(m_carried.front());
  m_carried.pop_front();
  if (m_carried.empty()) {
    std::copy(packet.begin(), packet.end(), m_video.begin());
    Complete(holder->m_pMediaDataRec.get(), m_dwCarriedTime, 0, 1,
             static_cast<DWORD>(packet.size()));
  }
  return 1;
}

BOOL CStandInSession::CarriesWholePacket(MediaRecHolder*) { return m_carried.empty() ? 0 : 1; }

INT CStandInSession::ComposeAudioOutFrame(MediaRecHolder*, const BYTE* data, INT length) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_audioOut.emplace_back(data, data + length);
  return 1;
}

// Shares its counter with SequenceProcess, so a loop that calls both advances WaitPasses by two
// each time round.
INT CStandInSession::ComposeSmartMonitor(MediaRecHolder*, BYTE) {
  ++m_nPasses;
  return 1;
}

INT CStandInSession::SequenceProcess(MediaRecHolder*) {
  ++m_nPasses;
  return 1;
}

void CEventLog::Callback(int32_t ch, int32_t code, intptr_t param, uintptr_t user) {
  auto* log = reinterpret_cast<CEventLog*>(user);
  Event e{ch, code, {}};
  // The parameter is read as text for this code alone; the string is copied, so the event does not
  // depend on the sender's buffer.
  if (code == ZUL_CALL_SMARTMONITOR_GOLIVE && param != 0) {
    e.text = reinterpret_cast<const char*>(param);
  }
  {
    std::lock_guard<std::mutex> guard(log->m_lock);
    log->m_events.push_back(e);
  }
  // Runs after the lock is released, so the handler may call Events or Count without deadlocking
  // on the non-recursive mutex.
  if (log->m_onEvent) log->m_onEvent(ch, code);
}

// The record keeps this log's bare address, so the log must outlive any callback made through it.
void CEventLog::Attach(MediaDataRec* rec) {
  rec->callbacks.SysCallback = &CEventLog::Callback;
  rec->callbacks.dwUser = reinterpret_cast<uintptr_t>(this);
}

std::vector<CEventLog::Event> CEventLog::Events() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events;
}

std::vector<int32_t> CEventLog::Codes() {
  std::vector<int32_t> codes;
  for (const Event& e : Events()) codes.push_back(e.code);
  return codes;
}

size_t CEventLog::Count() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events.size();
}

// The hook captures this log by address, so the log must stay alive while the hook can be called.
void CDeliveryLog::Install() {
  DvrApiSeams().deliver = [this](CDVRLive* engine, const DvrDeliveryCall& call) {
    const CompseStreamInfo* n = call.node;
    Delivery d{};
    d.kind = call.kind;
    d.thread = call.thread;
    d.index = call.index;
    d.channel = n->dwChannel;
    d.sub = n->nDevcmdSubChannel;
    d.dueTick = n->dwDueTick;
    d.tick = GetTickCount();
    d.width = n->wVideoWidth;
    d.height = n->wVideoHeight;
    d.bIPConflict = n->bIPConflict;
    // The field may fill its array without a NUL, so strnlen bounds the copy.
    d.ipConflict.assign(n->chIPConflict, strnlen(n->chIPConflict, sizeof n->chIPConflict));
    const bool video = call.kind == DvrDelivery::kBitsImage || call.kind == DvrDelivery::kRawImage;
    const BYTE* data = video ? n->pbImageData : n->pbAudioData;
    d.length = video ? n->dwImageStrmLen : n->dwAudioStrmLen;
    // Keeps at most the first 8 bytes, while length holds the full size: a 320-byte audio frame
    // logs length 320 and 8 bytes of head.
    if (data != nullptr) d.head.assign(data, data + std::min<DWORD>(d.length, 8));
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_all.push_back(d);
    }
    // The delivery is already stored and the lock released, so a handler can query this log and
    // find the current call in it.
    if (m_onDeliver) m_onDeliver(engine, call);
  };
}

std::vector<CDeliveryLog::Delivery> CDeliveryLog::Of(DvrDelivery kind) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<Delivery> out;
  for (const Delivery& d : m_all) {
    if (d.kind == kind) out.push_back(d);
  }
  return out;
}

size_t CDeliveryLog::Count(DvrDelivery kind) { return Of(kind).size(); }

void CDeliveryLog::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_all.clear();
}

bool WaitPasses(CStandInSession* s, int n) {
  // Counts from the passes already made: at 7 passes, n = 2 waits for 9.
  const int target = s->m_nPasses + n;
  return WaitUntil([&] { return s->m_nPasses >= target; });
}
