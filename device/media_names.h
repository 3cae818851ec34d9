// Resolution and quality names of device replies and their codes.
#pragma once

#include "platform/win_types.h"

// Code of the first name the text begins with (letter case ignored); 255 for none.
BYTE ResolutionNameToCode(const char* name);
BYTE QualityNameToCode(const char* name);
// Pixels of a resolution code; 0 for a code without a size.
DWORD ResolutionCodeToPixels(BYTE code);
