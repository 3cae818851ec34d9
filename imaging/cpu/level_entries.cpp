// The level builds' entries, engines and drivers: each names its policy.
#include "imaging/cpu/level_builds.h"

ZUL_RESIZE_BUILD(_Sse, ResizeSsePolicy)
ZUL_RESIZE_BUILD(_Sse2, ResizeSse2Policy)
ZUL_RESIZE_BUILD(_Sse3, ResizeSse3Policy)
