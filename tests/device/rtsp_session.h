// A streaming session opened through the RTSP client, driven as the receive
// thread drives it: notifyRTSP names the media socket, the rate report goes
// out when due and the socket is writable, ComposeQTFrame runs while the
// socket is readable and again while carried packets are whole.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "device/zul436_live_reader.h"
#include "tests/device/interleaved_session.h"

namespace rtsp_session {

struct Setup {
  BYTE streamMode = 1;
  BYTE codec = 2;
  BYTE plainRtp = 1;
  int tunnel = 0;
  int transport = 0;  // 0 interleaved, 1 UDP
};

class Session {
 public:
  explicit Session(const Setup& setup) : m_setup(setup) {
    EXPECT_EQ(m_reader.Init(), 1);
    MediaRecHolder* h = Holder();
    EXPECT_EQ(h->AllocVideoDataRec(), 1);
    EXPECT_EQ(h->AllocAudioDataRec(), 1);
    EXPECT_EQ(h->CreateRtsp(), 1);
    MediaDataRec* rec = Rec();
    rec->dwChannel = 2;
    rec->bTransportProtocol = 1;
    rec->bTransStrmType = static_cast<BYTE>(setup.transport);
    rec->bIsTunnelOverHTTP = static_cast<BYTE>(setup.tunnel);
    rec->bStreamMode = setup.streamMode;
    rec->bStreamFormat = setup.codec;
    rec->bPlainRtp = setup.plainRtp;
    rec->nImageSupportCH = 1;
  }

  ZUL436LiveReader& Reader() { return m_reader; }
  MediaRecHolder* Holder() { return m_reader.GetHolder(); }
  MediaDataRec* Rec() { return Holder()->m_pMediaDataRec.get(); }
  CRtsp* Rtsp() { return Holder()->m_pRtsp.get(); }

  bool Open(const std::string& url) {
    INT status = 0;
    return Rtsp()->openRTSP(static_cast<INT>(Rec()->dwChannel), "", "", url.c_str(), 0,
                            m_setup.tunnel, m_setup.transport, nullptr, 0, status, nullptr, 0, 10,
                            0, -1, 0, "") == 1;
  }

  // One pass of the receive thread for this session, waiting up to waitMs
  // for its socket. As the thread does, it holds `lock` (when given) to build
  // the sets and to process, not while it waits. The result of the last slot
  // call (1 when none ran).
  INT Pass(int waitMs, std::mutex* lock = nullptr) {
    ws2::fd_set readSet;
    ws2::fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    MediaDataRec* rec = Rec();
    {
      std::unique_lock<std::mutex> guard;
      if (lock != nullptr) guard = std::unique_lock<std::mutex>(*lock);
      _tagNOTIFY_RTSP_PROPERTIES props{};
      props.pReadSet = &readSet;
      if (Rtsp()->notifyRTSP(&props) != 1) return 0;
      rec->hVideoSocket = rec->bStreamMode == 1 ? props.hSocket3 : props.hSocket1;
      // The report goes out once per rate interval.
      if (rec->bRateReportDue) FD_SET(rec->hVideoSocket, &writeSet);
    }
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    if (ws2::select(64, &readSet, &writeSet, nullptr, &tv) < 0) return 0;
    std::unique_lock<std::mutex> guard;
    if (lock != nullptr) guard = std::unique_lock<std::mutex>(*lock);
    if (FD_ISSET(rec->hVideoSocket, &writeSet)) m_reports += m_reader.PostRTCP(Holder());
    INT r = 1;
    if (FD_ISSET(rec->hVideoSocket, &readSet)) {
      do {
        r = m_reader.ComposeQTFrame(Holder());
        frames.Take(rec);
      } while (r == 1 && m_reader.CarriesWholePacket(Holder()) == 1);
    }
    m_reader.UpdateRateStats(Holder());
    return r;
  }

  // Passes until done() or the time runs out; false when the session failed
  // or the time ran out.
  bool RunUntil(const std::function<bool()>& done, int timeoutMs, std::mutex* lock = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      const INT r = Pass(20, lock);
      if (r == 0 || Rec()->bRemoveFlag) {
        ADD_FAILURE() << "the session failed";
        return false;
      }
    }
    return done();
  }

  int Reports() const { return m_reports; }

  interleaved_test::FrameCollector frames;

 private:
  Setup m_setup;
  ZUL436LiveReader m_reader;
  int m_reports = 0;
};

}  // namespace rtsp_session
