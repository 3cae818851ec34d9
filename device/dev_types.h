// Device types (the 16-bit model codes) and the families, sets and defaults
// derived from them.
#pragma once

#include "platform/win_types.h"

// Type of a device whose model is learnt at login (or that no table names).
constexpr WORD kDevTypeUnknown = 0xFFFE;

// Device class: 0 and 4 streaming devices, 1..3 the command-only families.
BYTE GetDeviceClass(WORD devType);
// Devices whose default codec is H.264.
bool IsDevTypeH264Default(WORD devType);

// Default number of video and audio sources of a type.
INT DevTypeVideoSourceCount(WORD devType);
INT DevTypeAudioSourceCount(WORD devType);
// Types that keep audio in the stream mode although they report no source.
bool DevTypeKeepsAudio(WORD devType);
// Groups that select the connect path's requests and stream forms.
bool IsDevTypeGroup1(WORD devType);
bool IsDevTypeGroup2(WORD devType);
bool IsDevTypeGroup3(WORD devType);
