// Process-wide state of the component module: its lock count (objects,
// LockServer and live contexts) and its own path.
#pragma once

#include <string>

#include "platform/win_types.h"

// DllCanUnloadNow answers S_OK only while the count is 0.
void ZulModuleLock();
void ZulModuleUnlock();
LONG ZulModuleLockCount();

// Full path of the file this code was loaded from.
std::string ZulModulePath();
