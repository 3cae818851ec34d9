// Reading and tracing the request text of ZUL_Request.
#pragma once

#include <string>

#include "platform/win_types.h"

constexpr size_t kZulRequestTraceChars = 127;
constexpr size_t kZulUrlHostChars = 127;  // the host field of the URL pattern

// The text as it may be traced: its first 127 characters, with the value of
// every key whose name holds "pass", "pwd" or "key" (any case), and the
// password of a "user:password@" part, replaced by "***".
std::string ZulRequestTraceText(const char* text);

// Reads host and port as "http://%[^:/]:%d/" does, the host bounded by its
// field: 0 nothing read (also for a longer host), 1 host only, 2 both.
// port is written only when it was read; a value outside INT reads as -1.
int ZulParseUrlHostPort(const char* text, char (&host)[kZulUrlHostChars + 1], INT* port);
