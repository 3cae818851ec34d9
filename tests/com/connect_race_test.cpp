// Connects beside running channels (run in the ThreadSanitizer tree too):
// the two-way audio capture object made once whoever comes first, and the
// engine row of a running channel left alone by a new login until its Run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "com/login_defaults.h"
#include "live/channel_connect.h"
#include "live/wave_in_capture.h"
#include "tests/com/connect_fixture.h"
#include "tests/platform/alsa_test_devices.h"

namespace {

TEST_F(ConnectTest, TalkingLoginsBesideExtraControlMakeOneCaptureObject) {
  AlsaTestDevices alsa;
  alsa.Use("zul_sweep");
  m_device.SetFact("Product-ID", "413");  // class 1: talks without a stream
  LoginProps first = Props();
  ASSERT_EQ(Login(1, &first), 1) << first.bReturnError;
  ASSERT_EQ(m_obj->ZUL_Run(1), 1);

  std::atomic<bool> done{false};
  std::atomic<int> toggles{0};
  std::thread control([&] {
    // The running channel's talk switched on and off, each on making the
    // capture object when none is there.
    while (!done) {
      m_obj->ZUL_ExtraControl(1, 3, 1, 0, 0);
      m_obj->ZUL_ExtraControl(1, 3, 0, 0, 0);
      ++toggles;
    }
  });
  int parked = 0;
  for (DWORD channel = 2; channel <= 7; ++channel) {
    LoginProps p = Props();
    p.dwTalkOn = 1;
    if (Login(channel, &p) == 1) ++parked;
    EXPECT_EQ(p.dwTalkOn, 1u);
    EXPECT_EQ(m_obj->ZUL_Run(static_cast<BYTE>(channel)), 1);
  }
  while (toggles < 3) std::this_thread::yield();
  done = true;
  control.join();
  EXPECT_EQ(parked, 6);
  // A second object would have replaced the first and leaked (LSan), or
  // raced with it (TSan).
  EXPECT_NE(Engine()->m_pWaveInCapture, nullptr);
}

TEST_F(ConnectTest, ReloginOfARunningChannelLeavesItsEngineRowUntilRun) {
  ScriptedRig rig;
  ASSERT_TRUE(rig.Start());
  // Type 61 with four sources: the engine shows layout 1.
  rig.device.SetFact("Product-ID-Minor", "511");
  rig.device.SetFact("Video-NbrOfSources", "4");
  LoginProps p = Props();
  p.nFrameInterval = 120;
  ASSERT_EQ(LoginAt(rig, &p, 3), 1) << p.bReturnError;
  ASSERT_EQ(m_obj->ZUL_Run(3), 1);
  DvrChannelRow& row = Engine()->m_Channel[2];
  EXPECT_EQ(row.m_nDevcmdCutMode, 1);
  EXPECT_EQ(row.dwFrameInterval, 120u);

  // The channel logs in again while its session runs, at a device of type
  // 18 (one picture) with the default interval. (A scripted peer serves one
  // connection at a time: a second rig.)
  ScriptedRig other;
  ASSERT_TRUE(other.Start());
  LoginProps again = Props();
  again.nFrameInterval = -1;
  ASSERT_EQ(LoginAt(other, &again, 3), 1) << again.bReturnError;
  EXPECT_EQ(ParkedRec(3)->nEngineCutMode, 0);
  EXPECT_EQ(ParkedRec(3)->nEngineFrameInterval, 200);
  EXPECT_EQ(row.m_nDevcmdCutMode, 1) << "the running session's row";
  EXPECT_EQ(row.dwFrameInterval, 120u);
  // The running session holds the list slot: that Run fails and the row
  // stays the running session's.
  EXPECT_EQ(m_obj->ZUL_Run(3), 0);
  EXPECT_EQ(Parked(3), nullptr);
  EXPECT_EQ(row.m_nDevcmdCutMode, 1);
  EXPECT_EQ(row.dwFrameInterval, 120u);
}

}  // namespace
