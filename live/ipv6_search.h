// The IPv6 interface that scopes IPv6 device addresses: the physical
// adapter's, found once when the engine is made.
#pragma once

#include "platform/win_types.h"

// The IPv6 interface index of the adapter that the interface table and the
// IPv6 adapter list share: with one table entry that entry's, else the
// first one whose adapter key names a PCI device. -1 when none is found.
// *openStatus takes the status of the last adapter-key open that failed
// (5 when access was denied) and is left alone otherwise.
INT FindIpv6InterfaceIndex(LONG* openStatus);
