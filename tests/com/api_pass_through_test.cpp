// A pass-through session's frames reach the host's picture callback on the
// receive thread, after it let the list lock go: the callback's
// ZUL_AVControl gets the lock (its wait is 200 ms here) and answers 1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "live/dvr_live.h"
#include "tests/com/api_fakes.h"
#include "tests/live/test_util.h"
#include "tests/platform/winsock_peer.h"

namespace {

// Frames a metadata frame (codec 4) for each byte its video socket brings.
class CMetaSession : public CFakeSession {
 public:
  // One byte on the socket makes one frame. A closed or failing socket makes recv return something
  // other than 1, so the record keeps its old fields and the 0 reports that no frame is ready.
  INT ComposeImageFrame(MediaRecHolder* holder) override {
    MediaDataRec* rec = holder->m_pMediaDataRec.get();
    char byte;
    if (::recv(static_cast<int>(rec->hVideoSocket), &byte, 1, 0) != 1) return 0;
    rec->bMediaType = 1;
    rec->pbImageData = m_frame;
    rec->dwFrameLen = sizeof m_frame;
    rec->bVideoReady = 1;
    rec->bDeliverRaw = 1;
    return 1;
  }
  // A member, not a local, because the record keeps only a pointer to it after ComposeImageFrame
  // returns. Its nine bytes are the stream length the test expects.
  BYTE m_frame[9] = {0x4D, 0x45, 0x54, 0x41, 1, 2, 3, 4, 5};
};

struct Answer {
  RawImageRec rec;
  HRESULT avControl;
};
// Guards g_answers, which the callback fills on the receive thread while the test thread polls its
// size.
std::mutex g_lock;
std::vector<Answer> g_answers;
IIZUL_COM* g_obj = nullptr;

void OnPicture(int32_t ch, const void* record, uintptr_t) {
  // Called before g_lock is taken, so a slow wait for the engine's list lock cannot also block the
  // polling test thread.
  const HRESULT r = g_obj->ZUL_AVControl(static_cast<BYTE>(ch), 3);
  std::lock_guard<std::mutex> guard(g_lock);
  g_answers.push_back({*static_cast<const RawImageRec*>(record), r});
}

class PassThroughApi : public ApiTest {};

TEST_F(PassThroughApi, APassThroughPictureCallbackCallingAvControlGetsOne) {
  g_obj = m_obj;
  g_answers.clear();
  Initial();
  CTestEngine* e = Engine();
  auto* s = new CMetaSession();
  ASSERT_EQ(s->Init(), 1);
  MediaDataRec* rec = s->Rec();
  peer::Fd device, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &device, &server));
  rec->hVideoSocket = static_cast<SOCKET>(server.Release());
  rec->bStreamFormat = 4;
  rec->bStreamMode = 0;
  rec->callbacks.Live_GetRawImage = &OnPicture;
  LiveReader* handed = s;
  ASSERT_EQ(e->Run(2, &handed), 1);
  ASSERT_EQ(e->StartThreads(), 1);
  SetEvent(e->m_hStartAPEvent);
  // The second byte goes out only after the first answer is stored, so the count steps from 1 to 2
  // and each frame is matched by its own callback.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::send(device.Get(), "x", 1, 0), 1);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> guard(g_lock);
      return g_answers.size() == static_cast<size_t>(i + 1);
    }));
  }
  std::lock_guard<std::mutex> guard(g_lock);
  for (const Answer& a : g_answers) {
    EXPECT_EQ(a.avControl, 1);
    EXPECT_EQ(a.rec.bCompressed, 1);
    EXPECT_EQ(a.rec.bCodec, 4);
    EXPECT_EQ(a.rec.dwStreamLen, 9u);
  }
  EXPECT_EQ(m_trace.Text().find("Lock list error"), std::string::npos);
}

}  // namespace
