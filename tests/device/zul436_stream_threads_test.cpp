// Slots 9 and 31 on one thread, run as the receive thread runs them under
// the engine's list lock, while another thread switches talk, mute and
// rotation as the host's control calls do under the same lock. Built in the
// ThreadSanitizer tree too: a race between the two is a report.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com/zul_locks.h"
#include "device/zul436_live_reader.h"
#include "live/dvr_live.h"
#include "tests/device/rtsp_session.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/peers/test_device.h"

namespace {

using testdev::HttpAnswer;
using testdev::TestDevice;

constexpr DWORD kLockMs = 10000;

// The chunk the microphone ring offers each pass; its bytes and silence are
// all the device may hear.
std::string Chunk() {
  std::string c;
  for (int i = 0; i < 320; ++i) c.push_back(static_cast<char>(0x10 + i % 0x60));
  return c;
}

bool Writable(SOCKET s) {
  pollfd p{static_cast<int>(s), POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
}

class ListLock {
 public:
  explicit ListLock(CDVRLive* engine) : m_engine(engine) {
    m_taken = ZulTakeListLock(engine, kLockMs) == ZulWait::kTaken;
  }
  ~ListLock() {
    if (m_taken) ZulReleaseListLock(m_engine);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool Taken() const { return m_taken; }

 private:
  CDVRLive* m_engine;
  bool m_taken = false;
};

TEST(StreamThreads, TalkMuteAndRotationFlipWhileTheReceivePassRuns) {
  signal(SIGPIPE, SIG_IGN);
  TestDevice device;
  ASSERT_TRUE(device.Start());
  device.On("/cgi-bin/supervisor/Audio.cgi", HttpAnswer(200).Body("0\nOK\n").KeepOpen());
  RtspScriptedPeer peer;
  rtsp_session::Setup setup;
  setup.streamMode = 0;
  rtsp_session::Session session(setup);
  ASSERT_TRUE(session.Open(peer.Url("/live")));
  MediaDataRec* rec = session.Rec();
  snprintf(rec->chHost, sizeof rec->chHost, "127.0.0.1");
  rec->dwWebPort = device.Port();
  rec->nImageSupportCH = 16;
  rec->dwSingleRotatePeriod = 0;
  rec->dwGroupRotatePeriod = 0;
  rec->nDevcmdCutMode = 1;

  CDVRLive* engine = new CDVRLive(nullptr, 0);
  ASSERT_TRUE(engine->Made());
  ZUL436LiveReader& reader = session.Reader();
  MediaRecHolder* holder = session.Holder();
  const std::string chunk = Chunk();
  std::atomic<bool> hostDone{false};
  std::atomic<int> lockTimeOuts{0};
  int sends = 0;
  int steps = 0;
  int closes = 0;

  // The receive pass: the talking session's chunk when its upload can take
  // it, the upload closed once talk is off, then the rotation step.
  std::thread receive([&]() {
    while (!hostDone.load()) {
      {
        ListLock lock(engine);
        if (!lock.Taken()) {
          ++lockTimeOuts;
          continue;
        }
        if (rec->bTalkOn == 1 && rec->hAudioOutSocket != 0 && Writable(rec->hAudioOutSocket)) {
          sends += reader.ComposeAudioOutFrame(holder, reinterpret_cast<const BYTE*>(chunk.data()),
                                               static_cast<INT>(chunk.size())) == 1;
        } else if (rec->bTalkOn == 0 && rec->hAudioOutSocket != 0) {
          ws2::shutdown(rec->hAudioOutSocket, SD_BOTH);
          closesocket(rec->hAudioOutSocket);
          rec->hAudioOutSocket = 0;
          ++closes;
        }
        steps += reader.SequenceProcess(holder) == 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The host: talk on (the transmit opened under the lock), mute on and
  // off, rotation switched and its cut mode moved, talk off.
  for (int round = 0; round < 12; ++round) {
    for (int action = 0; action < 6; ++action) {
      {
        ListLock lock(engine);
        if (!lock.Taken()) {
          ++lockTimeOuts;
          continue;
        }
        switch (action) {
          case 0:
            // Talk back on before a pass closed the last upload keeps it.
            rec->bTalkOn = 1;
            if (rec->hAudioOutSocket == 0 && reader.OpenAudioTransmit(holder) != 1) {
              rec->bTalkOn = 0;
            }
            rec->bIsDisAudioOutFlag = 0;
            break;
          case 1:
          case 3:
            rec->bIsDisAudioOutFlag = rec->bIsDisAudioOutFlag == 1 ? 0 : 1;
            break;
          case 2:
            rec->bGroupRotate = rec->bGroupRotate == 1 ? 0 : 1;
            rec->bSingleRotate = rec->bGroupRotate == 1 ? 0 : 1;
            rec->nDevcmdCutMode = rec->bSingleRotate == 1 ? 0 : 1;
            break;
          case 4:
            rec->bVideoSource = static_cast<BYTE>(round % 3);
            break;
          default:
            rec->bTalkOn = 0;
            break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  hostDone = true;
  receive.join();

  EXPECT_EQ(lockTimeOuts.load(), 0);
  EXPECT_GT(sends, 0);
  EXPECT_GT(steps, 0);
  // Every talk period's upload was closed by the pass that saw talk off.
  const std::vector<testdev::Request> uploads = device.Requests();
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(closes, static_cast<int>(uploads.size()));
  EXPECT_EQ(rec->hAudioOutSocket, 0u);
  ASSERT_TRUE(device.WaitClosed(closes, 5000));
  // What the device heard: chunk bytes and the filler, which starts at
  // silence and then holds the last byte sent.
  std::set<char> allowed(chunk.begin(), chunk.end());
  allowed.insert('\xFF');
  size_t heard = 0;
  for (const testdev::Request& r : device.Requests()) {
    heard += r.later.size();
    for (char c : r.later) {
      ASSERT_TRUE(allowed.count(c) == 1) << "byte " << static_cast<int>(static_cast<BYTE>(c));
    }
  }
  EXPECT_GT(heard, 0u);
  for (const RtspScriptedPeer::Request& r : peer.Requests()) {
    if (r.method == "SET_PARAMETER") {
      EXPECT_NE(r.body.find("video_ch: "), std::string::npos) << r.body;
    }
  }
  engine->Release();
}

}  // namespace
