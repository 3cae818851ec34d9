// The tables compressed-frame delivery and picture decoding share: the
// resolution code of a picture size and the frame-rate divisor of a layout.
#pragma once

#include "platform/win_types.h"

// Code of a picture size; 255 for a size no row names.
BYTE DvrResolutionCode(DWORD width, DWORD height);

// The measured rate of a layout's whole picture divided down to one of its
// pictures. Types 98's counted layouts (cut modes 11..17 and 23..25) take
// the lost channels out of both the rate and the divisor; *stored (when
// given) says the quotient of 23..25 on type 98 is final. Never negative,
// never NaN or infinite for a finite rate.
float DvrCutModeRate(float rate, INT cutMode, WORD deviceType, WORD vlossMask, bool* stored);

// The rate a compressed-frame record carries: divided, plus 0.5, at most 30.
float DvrBitsFrameRate(float rate, INT cutMode, WORD deviceType, WORD vlossMask);
