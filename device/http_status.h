// HTTP and RTSP status codes as the component's negative error codes.
#pragma once

#include "platform/win_types.h"

// -1..-23 for the statuses the devices send on failure, -100 for any other
// (200 included: callers map only statuses that are not 200).
INT HttpStatusToError(INT status);
