/*
 * Checks what TracePrintf sends to the debug output: the on/off switch, formatting, and the length
 * limits on result and format. Each test gets its own TraceCapture, so text and counts start
 * empty.
 */
#include "support/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "trace_capture.h"

namespace {

class TraceTest : public ::testing::Test {
 protected:
  // The switch is a global, so it is turned back on for whichever test runs next.
  void TearDown() override { g_bDebugTrace = 1; }
  TraceCapture capture;
};

TEST_F(TraceTest, SwitchOffWritesNothingAndAnyNonzeroValueTurnsItOnAgain) {
  g_bDebugTrace = 0;
  TracePrintf("#%d lost \n", 1);
  EXPECT_EQ(capture.Count(), 0);
  g_bDebugTrace = 7;
  TracePrintf("#%d ZUL(LOG%d-0x%x) CH%d: ok \n", 12, 3, 0xabcu, 5);
  EXPECT_EQ(capture.Text(), "#12 ZUL(LOG3-0xabc) CH5: ok \n");
  EXPECT_EQ(capture.Count(), 1);
}

TEST_F(TraceTest, LongOutputIsCutToTheBuffer) {
  struct Case {
    size_t argLength;
    size_t expected;
  };
  // At most 3071 characters come out, so an argument of 3072 already loses its last one.
  const Case cases[] = {{3071, 3071}, {3072, 3071}, {5000, 3071}, {10, 10}};
  for (const Case& c : cases) {
    capture.Clear();
    std::string arg(c.argLength, 'x');
    TracePrintf("%s", arg.c_str());
    EXPECT_EQ(capture.Text(), std::string(c.expected, 'x')) << c.argLength;
  }
}

// The formats here are built at run time on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
TEST_F(TraceTest, FormatTextOverTheBufferPrintsNothing) {
  std::string atLimit(3072, 'f');
  TracePrintf(atLimit.c_str(), 0);  // a format of exactly 3072 characters still prints, cut
  EXPECT_EQ(capture.Text(), std::string(3071, 'f'));
  capture.Clear();
  // The format has its own limit, checked apart from the result: one character more than 3072 and
  // nothing is written, not even a cut line.
  std::string over(3073, 'f');
  TracePrintf(over.c_str(), 0);
  EXPECT_EQ(capture.Count(), 0);
}
#pragma GCC diagnostic pop

TEST_F(TraceTest, OutsideTextIsData) {
  // Device text with conversions in it must come out literally.
  TracePrintf("#%d reply: %s", 1, "%s%n%x");
  EXPECT_EQ(capture.Text(), "#1 reply: %s%n%x");
}

}  // namespace
