// Reading and tracing the request text of ZUL_Request.
#pragma once

#include <string>

#include "platform/win_types.h"

constexpr size_t kZulRequestTraceChars = 127;
constexpr size_t kZulUrlHostChars = 127;  // the host field of the URL pattern

// The text as it may be traced: its path (without a "user:password@" part)
// and the names of its parameters, never a value, as "path?name&name", at
// most 127 characters. Any value may be a secret: a password, a session key,
// a cookie or a URL with credentials of its own.
std::string ZulRequestTraceText(const char* text);

// Reads host and port as "http://%[^:/]:%d/" does, the host bounded by its
// field: 0 nothing read (also for a longer host), 1 host only, 2 both.
// port is written only when it was read; a value outside INT reads as -1.
int ZulParseUrlHostPort(const char* text, char (&host)[kZulUrlHostChars + 1], INT* port);
