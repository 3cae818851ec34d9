// Sub-channel layouts: which of a recorder's cameras one RTSP stream carries.
// A layout code (the session's nDevcmdCutMode; 0 = no fixed layout) names a
// run of channels; the host asks for layout k with nDevcmdSubChannelMode -k.
// The connect, the host's layout requests and the rotation all take their
// channel lists and option texts from here.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

constexpr INT kLayoutMaxCode = 59;
// The widest list any text carries (and the run-time default list's bound).
constexpr INT kLayoutMaxChannels = 64;
// V_Multistream in the session's bShortNameFlags.
constexpr BYTE kShortNameMultistream = 0x10;

// Channels nFirst .. nFirst + nCount - 1.
struct LayoutList {
  INT nFirst;
  INT nCount;
};

// How many pictures layout `code` shows (4, 6, 8, 9, 12, 13, 16, 24, 25, 36,
// 64); 0 for 0 and unknown codes.
INT LayoutSize(INT code);

// The list the connect sends for layout `code`; false for codes without a
// connect text (0, 4, 31, outside 1..59).
bool LayoutConnectList(INT code, LayoutList* out);

// The list a running stream of a device with `sources` video sources is
// asked for (host requests, rotation): the connect's list or the device-size
// variant. Layout 4 lists 6-9 (nine-source devices); 31 has none.
bool LayoutDeviceList(INT code, INT sources, LayoutList* out);

// ---- Text forms; each false (out holds "") when the text does not fit.

// Connect form: "OPTION:SET_PARAMETER&video_ch=1 2 3 4".
bool FormatLayoutConnectText(const LayoutList& list, char* out, size_t capacity);
// "OPTION:SET_PARAMETER&video_ch=%d".
bool FormatSingleConnectText(INT channel, char* out, size_t capacity);

// Request form: "http://host:port/OPTION:SET_PARAMETER&video_ch: 1 2 3 4";
// noBlank gives "video_ch:1 2 3 4", the form the quad key sends.
bool FormatLayoutRequestText(const char* host, INT port, const LayoutList& list, bool noBlank,
                             char* out, size_t capacity);
// "http://host:port/OPTION:SET_PARAMETER&video_ch: %d".
bool FormatSingleRequestText(const char* host, INT port, INT channel, char* out, size_t capacity);
// The same with "\r\naudio_ch: %d".
bool FormatSingleAudioRequestText(const char* host, INT port, INT channel, INT audioChannel,
                                  char* out, size_t capacity);

// ---- The connect's rules

// Device types that take the four-channel rules (and no class-4 template)
// whatever their size: 45, 61, 70, 78, 88, 93, 96.
bool LayoutQuadType(WORD devType);

struct LayoutConnectIn {
  INT nSubChannelMode;   // n: 0 default, above 0 one channel, below 0 layout -n
  INT nSources;          // s: the device's video sources
  WORD wDevType;         // t
  BYTE bShortNameFlags;  // the login's stream flags
  bool bCallerUrl;       // the host gave the stream URL
};

struct LayoutConnectOut {
  INT nDevcmdCutMode;        // the layout code the session sends and rotates
  INT nSingleChannel;        // set for a single channel, else as it came in
  INT nSubChannelMode;       // n as the rules leave it
  bool bDefaultListBounded;  // s was above 64: the run-time list stops at 64
};

// The option text (the connect form, "" when none) and the values it
// implies; false (out unchanged, text "") when the text does not fit.
// nSingleChannel comes in as the session holds it.
bool BuildConnectLayout(const LayoutConnectIn& in, INT nSingleChannel, LayoutConnectOut* out,
                        char* text, size_t capacity);

// The rotations a layout starts under nSequenceMode 1: the single-channel
// one for layout 0, the four-channel one for 1..3, 5..10 and 39..45.
void LayoutRotationFlags(INT code, BYTE* bSingleRotate, BYTE* bGroupRotate);

// The fixed layout whose size is m pictures, as a host layout request
// (-code) or 0 for a size without one: 4, 6, 8, 9, 12, 13, 16, 24, 25, 36, 64.
INT LayoutRequestForSize(INT m);
