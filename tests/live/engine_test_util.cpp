/*
 * Holds the single definitions of the counters for destroyed engines and deleted sessions.
 */
#include "tests/live/engine_test_util.h"

std::atomic<int> CCountedEngine::s_destroyed{0};
std::atomic<int> CCountedSession::s_deleted{0};
