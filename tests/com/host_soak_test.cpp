// Soak: a host that reconnects its channels again and again. Handles,
// descriptors and threads stay flat while the context lives and come back
// to their start once it is gone.
#include "tests/com/host_soak.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/com/host_checks.h"
#include "tests/com/host_rig.h"
#include "tests/support/trace_capture.h"

namespace {

TEST(HostSoak, TwoHundredCyclesOnFourChannelsStayFlat) {
  constexpr int kCycles = 200;
  constexpr int kChannels = 4;
  constexpr int kWarmCycles = 5;  // pools and the engine's threads are made by then
  signal(SIGPIPE, SIG_IGN);
  TraceCapture trace;
  testdev::TempDir dir;
  const std::string clip = MakeSoakClip(dir.Path());
  ASSERT_NE(clip, "") << "ffmpeg made no clip";
  HostRig rig;
  ASSERT_EQ(rig.StartComponent(), "");
  ASSERT_EQ(rig.StartPeers({"--file", "/live/h264=" + clip}), "");
  const HostFootprint start = HostFootprint::Now();
  ASSERT_EQ(rig.Initial(), 1);
  HostFootprint warm;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_EQ(SoakCycle(rig, kChannels), "") << "cycle " << cycle;
    if (cycle + 1 == kWarmCycles) warm = WaitFootprint(HostFootprint::Now(), 0);
  }
  EXPECT_EQ(WaitFootprint(warm, 10000), warm) << "grew while the context lived";
  EXPECT_TRUE(rig.callbacks.Events().empty()) << "stops report nothing";
  EXPECT_EQ(rig.server.Count("PLAY"), kCycles * kChannels);
  EXPECT_EQ(rig.Zul()->ZUL_Exit(), 1);
  EXPECT_EQ(WaitFootprint(start, 20000), start);
  EXPECT_EQ(SecretIn(trace.Text(), HostSecrets(rig)), "") << "a trace holds a secret";
}

}  // namespace
