// ZUL_Request through the component: a running session's own handling, the
// connection of its own for what it leaves, and both in flight on two host
// threads with ZUL_Exit from a third.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/kernel.h"
#include "siblings/rtsp.h"
#include "tests/com/api_fakes.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/peers/test_device.h"

namespace {

// Counts the directory entries, including "." and "..", and the descriptor opendir itself holds.
// These extras are the same at each call, so only the difference between two calls means anything.
// It returns 0 if the directory cannot be opened.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

using RequestExit = ApiTest;

TEST_F(RequestExit, BothRequestPathsOutliveZulExit) {
  testdev::TestDevice device;
  ASSERT_TRUE(device.Start());
  device.SetFallback(testdev::HttpAnswer(200).Body("0\nOK\n").Pieces(3, 300));
  RtspScriptedPeer peer;
  peer.On("SET_PARAMETER", [](const RtspScriptedPeer::Request& r) {
    RtspScriptedPeer::Action a{{RtspScriptedPeer::Reply(200, r.cseq)}, 0, false};
    // Holds the answer back for 800 ms so that the session's request is still waiting when
    // ZUL_Exit runs.
    Sleep(800);
    return a;
  });
  // Both baselines are taken after the device and the peer exist and before Initial(), so the
  // helpers' own handles count on both sides and only what the component opens can make a
  // difference.
  const DWORD handles = PlatLiveHandleCount();
  const int descriptors = OpenDescriptors();
  ZulApiSeams().timings.dwRequestLockMs = 3000;
  {
    Initial();
    CFakeSession* s = Engine()->StartSession(1, 49, "127.0.0.1", 80);
    ASSERT_NE(s, nullptr);
    MediaRecHolder* holder = s->GetHolder();
    ASSERT_EQ(holder->CreateRtsp(), 1);
    INT status = 0;
    ASSERT_EQ(holder->m_pRtsp->openRTSP(1, "", "", peer.Url("/live").c_str(), 0, 0, 0, nullptr, 0,
                                        status, nullptr, 0, 10, 0, -1, 0, ""),
              1);

    char onSession[] = "OPTION:SET_PARAMETER&FrameRateCtrl=ON";
    const std::string own = "http://127.0.0.1:" + std::to_string(device.Port()) +
                            "/cgi-bin/supervisor/Preset.cgi?action=goto&id=1";
    std::string ownText = own;
    RequestProps a{};
    a.pchParam1 = onSession;
    RequestProps b{};
    b.pchParam1 = &ownText[0];
    // A value neither path returns, so a thread that never stored its result is noticed.
    HRESULT ra = 99;
    HRESULT rb = 99;
    // Channel 1 has the running session and its RTSP client, while channel 5 has no session and
    // needs a connection of its own. The texts and both records are locals used by the threads, so
    // they must live until the joins.
    std::thread first([&] { ra = m_obj->ZUL_Request(1, 0, reinterpret_cast<intptr_t>(&a), 0, 0); });
    std::thread second(
        [&] { rb = m_obj->ZUL_Request(5, 0, reinterpret_cast<intptr_t>(&b), 0, 0); });
    // Both peers must have seen their request before ZUL_Exit is called. Without these waits the
    // exit could come first and the test would pass without anything in flight.
    ASSERT_TRUE(peer.WaitFor("SET_PARAMETER", 1, 3000));
    ASSERT_TRUE(device.WaitRequests(1, 3000));
    EXPECT_EQ(m_obj->ZUL_Exit(), 1);
    first.join();
    second.join();
    // Either outcome is right, depending on whether the answer or the shutdown came first; what
    // counts is that both calls return.
    EXPECT_TRUE(ra == 1 || ra == 0) << ra;
    EXPECT_TRUE(rb == 1 || rb == 0) << rb;
    EXPECT_EQ(m_obj->ZUL_Request(5, 0, reinterpret_cast<intptr_t>(&b), 0, 0), 0)
        << "no context after ZUL_Exit";
  }
  // Compared only after both threads are joined, as a request still running could hold handles of
  // its own.
  EXPECT_EQ(PlatLiveHandleCount(), handles);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(RequestExit, WhatTheSessionLeavesGoesToTheDevice) {
  testdev::TestDevice device;
  ASSERT_TRUE(device.Start());
  device.SetFallback(testdev::HttpAnswer(200).Body("0\nOK\n"));
  Initial();
  // The session is started without CreateRtsp, so it recognises its keys but has no client to send
  // them with.
  ASSERT_NE(Engine()->StartSession(1, 49, "127.0.0.1", device.Port()), nullptr);
  const std::string serial = "http://127.0.0.1:" + std::to_string(device.Port()) +
                             "/cgi-bin/user/Serial.cgi?action=write&device=MASTER&data=00 ";
  struct Case {
    const char* key;
    HRESULT result;
    // The count runs on over the cases: key 50 brings it to 1 and key 1a must leave it there.
    size_t sent;  // requests the device saw so far
  } cases[] = {
      {"50", 1, 1},  // no key of the session: sent as it stands
      {"1a", 0, 1},  // the session's key, without its RTSP client: nothing sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string text = serial + c.key;
    RequestProps props{};
    props.pchParam1 = &text[0];
    props.bWriteFlag = 1;
    EXPECT_EQ(m_obj->ZUL_Request(1, 0, reinterpret_cast<intptr_t>(&props), 0, 0), c.result);
    // For the second case this wait is met at once by the first case's request; the exact size
    // below is what proves that nothing was added.
    ASSERT_TRUE(device.WaitRequests(c.sent, 3000));
    const auto seen = device.Requests();
    ASSERT_EQ(seen.size(), c.sent);
    EXPECT_EQ(seen.back().path, "/cgi-bin/user/Serial.cgi");
  }
}

}  // namespace
