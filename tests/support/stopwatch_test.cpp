/*
 * Checks the start, reading, restart and copying of a Stopwatch against a hooked clock, so elapsed
 * times can be compared exactly. The fixture sets the hook before each of its tests and clears it
 * afterwards. The last test runs on the real clock with Sleep, so it can only bound the result.
 */
#include "support/stopwatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "platform/kernel.h"

namespace {

static_assert(std::is_trivially_copyable<Stopwatch>::value, "records copy stopwatches whole");
static_assert(std::is_standard_layout<Stopwatch>::value, "records zero stopwatches whole");
static_assert(sizeof(Stopwatch) == 24, "three 64-bit counters");

class StopwatchTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatTimeHookSet(5000, 1400000000000ll); }
  void TearDown() override { PlatTimeHookClear(); }
};

TEST_F(StopwatchTest, FreshStartsAtZeroAndCountsHookMilliseconds) {
  Stopwatch sw;
  memset(&sw, 0, sizeof sw);  // as inside a zeroed record
  EXPECT_FALSE(sw.Started());
  // The first call starts a zeroed stopwatch, so later readings count from here: 50, then 50 +
  // 1950 = 2000.
  EXPECT_EQ(sw.ElapsedMs(0), 0u);
  EXPECT_TRUE(sw.Started());
  PlatTimeHookAdvance(50);
  EXPECT_EQ(sw.ElapsedMs(0), 50u);
  PlatTimeHookAdvance(1950);
  EXPECT_EQ(sw.ElapsedMs(0), 2000u);
}

TEST_F(StopwatchTest, ResetAlwaysGivesOneAndRestarts) {
  Stopwatch sw{};
  EXPECT_EQ(sw.ElapsedMs(1), 1u);
  EXPECT_EQ(sw.ElapsedMs(1), 1u);
  PlatTimeHookAdvance(300);
  EXPECT_EQ(sw.ElapsedMs(0), 300u);
  EXPECT_EQ(sw.ElapsedMs(1), 1u);
  PlatTimeHookAdvance(50);
  // Counted from the restart just above, hence 50 and not 350.
  EXPECT_EQ(sw.ElapsedMs(0), 50u);
}

TEST_F(StopwatchTest, CopyKeepsTheStart) {
  Stopwatch sw{};
  sw.ElapsedMs(1);
  PlatTimeHookAdvance(10);
  Stopwatch copy = sw;
  PlatTimeHookAdvance(15);
  EXPECT_EQ(copy.ElapsedMs(0), 25u);
  EXPECT_EQ(sw.ElapsedMs(0), 25u);
}

TEST(StopwatchRealClock, MeasuresASleep) {
  Stopwatch sw{};
  sw.ElapsedMs(1);
  Sleep(30);
  DWORD ms = sw.ElapsedMs(0);
  EXPECT_GE(ms, 30u);
  EXPECT_LT(ms, 10000u);  // failure guard only
}

}  // namespace
