// The multicast tests' network: a namespace of the test's own making. CI
// runs as root; without it the test fails rather than pass unseen.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/siblings/rtsp_test_env.h"

inline void EnterMulticastNetwork() {
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(geteuid(), 0u) << "needs root for a network namespace";
  std::string error;
  ASSERT_TRUE(EnterPrivateNetwork(&error)) << error;
}
