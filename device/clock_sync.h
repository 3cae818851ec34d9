// Keeping a streaming device's clock in step with the PC: the rendering of
// received frames asks ClockSyncDue for every frame and, when it answers
// yes, calls SyncDvrClock at once on the receive thread.
#pragma once

#include "platform/win_types.h"

class LiveReader;

// Attempts a session makes at most; later frames never sync again.
constexpr BYTE kClockSyncMaxCount = 3;
// Least spacing of two attempts.
constexpr DWORD kClockSyncSpacingMs = 2000;
// A device time-zone offset beyond a day (minutes) is no real zone.
constexpr INT kClockSyncMaxOffsetMin = 1440;

// Whether this frame is the moment for an attempt; counts the attempt and
// restarts the clock-sync stopwatch when it is. Sessions that bring their
// own time (bServerTimeFlag, also set here for firmware below "1042" of
// device types 22 and 23), event-push and SmartMonitor sessions, the
// command-only classes, users below SUPERVISOR and plain-RTP sessions never
// sync.
bool ClockSyncDue(LiveReader* session);

// Reads the device's GMT offset from its SNTP settings and sets its clock to
// the PC's UTC time shifted by it. A failed or unreadable reply, or an
// offset outside -1440..1440 minutes, leaves the device clock alone.
void SyncDvrClock(LiveReader* session);
