// A session piece that calls the engine: zul_device does not link zul_live,
// so zul_device_links must fail.
#include "live/dvr_live.h"

BOOL ZulBackEdgeDeviceToLive(CDVRLive* engine) { return engine->StopThreads(); }
