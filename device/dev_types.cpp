/*
 * Answers questions about a device type by looking its 16-bit code up in constant range tables.
 * Every lookup goes through one linear search, and there is no changing state, so calls may come
 * in any order and from any thread. A type in none of the tables gets the default: class 0, one
 * video source, no audio source, member of no set. The tables are independent of each other, so a
 * new type has to be entered in each one that applies; type 34, for example, stands in five of
 * them.
 */
#include "device/dev_types.h"

#include <cstddef>

namespace {

// Inclusive range of device types.
struct TypeRange {
  WORD lo;
  WORD hi;
};

// N is deduced from the array, so a table can grow without a separate count. The ranges need no
// sorting.
template <size_t N>
bool InSet(const TypeRange (&set)[N], WORD t) {
  for (const TypeRange& r : set) {
    if (t >= r.lo && t <= r.hi) return true;
  }
  return false;
}

constexpr TypeRange kClass1[] = {{1, 1}, {4, 6}};
constexpr TypeRange kClass2[] = {{2, 2}, {7, 9}, {14, 16}};
constexpr TypeRange kClass3[] = {{3, 3}, {10, 13}};
constexpr TypeRange kClass4[] = {{39, 40}, {45, 47}, {52, 53}, {61, 61}, {70, 70},
                                 {78, 78}, {88, 88}, {93, 93}, {96, 96}};

constexpr TypeRange kH264Default[] = {{32, 35}, {38, 38}, {41, 45}, {48, 51},
                                      {55, 83}, {87, 96}, {99, 99}};

// kDevTypeUnknown is listed here and in kAudio4, so a device whose model is not known yet counts
// as having 16 video and 4 audio sources.
constexpr TypeRange kVideo16[] = {{9, 9},   {18, 18}, {30, 30}, {39, 39},
                                  {47, 47}, {49, 49}, {52, 52}, {55, 55},
                                  {66, 66}, {75, 75}, {80, 80}, {kDevTypeUnknown, kDevTypeUnknown}};
constexpr TypeRange kVideo8[] = {{8, 8},   {19, 19}, {26, 26}, {28, 28}, {40, 40}, {46, 46},
                                 {48, 48}, {53, 53}, {56, 56}, {68, 68}, {76, 76}, {81, 81}};
constexpr TypeRange kVideo4[] = {{7, 7},   {20, 21}, {27, 27}, {29, 29}, {31, 31}, {34, 34},
                                 {36, 38}, {41, 45}, {50, 51}, {57, 57}, {61, 61}, {70, 70},
                                 {78, 78}, {88, 88}, {93, 93}, {96, 96}};

constexpr TypeRange kAudio1[] = {{1, 1},   {4, 6},   {21, 21}, {23, 25}, {32, 32},
                                 {35, 35}, {42, 43}, {50, 50}, {55, 57}};
constexpr TypeRange kAudio2[] = {{2, 2}, {29, 29}};
constexpr TypeRange kAudio4[] = {
    {18, 19}, {27, 28}, {30, 30}, {34, 34}, {38, 38},
    {44, 45}, {48, 49}, {51, 51}, {61, 61}, {66, 66},
    {68, 68}, {70, 70}, {80, 81}, {93, 93}, {kDevTypeUnknown, kDevTypeUnknown}};

constexpr TypeRange kKeepsAudio[] = {{34, 34}, {38, 38}, {42, 44}, {57, 57}};

constexpr TypeRange kGroup1[] = {{1, 6},   {22, 25}, {32, 33}, {35, 35}, {58, 60}, {62, 65},
                                 {67, 67}, {69, 69}, {71, 74}, {77, 77}, {79, 79}, {82, 84},
                                 {87, 87}, {89, 92}, {94, 95}, {99, 99}};
// Shares no type with kGroup1.
constexpr TypeRange kGroup2[] = {{34, 34}, {38, 38}, {48, 49}, {55, 56}, {66, 66},
                                 {68, 68}, {75, 76}, {80, 81}, {85, 85}};
// Each type here is also in kGroup1, so code that treats the two groups differently must test this
// one first.
constexpr TypeRange kGroup3[] = {{58, 58}, {69, 69}, {71, 74}, {89, 90}, {94, 95}};

}  // namespace

// Classes 1 to 3 divide the types 1..16 among them without overlap, and class 4 starts at 39, so
// the order of the tests does not change the result.
BYTE GetDeviceClass(WORD t) {
  if (InSet(kClass1, t)) return 1;
  if (InSet(kClass2, t)) return 2;
  if (InSet(kClass3, t)) return 3;
  if (InSet(kClass4, t)) return 4;
  return 0;
}

bool IsDevTypeH264Default(WORD t) { return InSet(kH264Default, t); }

INT DevTypeVideoSourceCount(WORD t) {
  if (InSet(kVideo16, t)) return 16;
  if (InSet(kVideo8, t)) return 8;
  if (InSet(kVideo4, t)) return 4;
  return 1;
}

INT DevTypeAudioSourceCount(WORD t) {
  if (InSet(kAudio1, t)) return 1;
  if (InSet(kAudio2, t)) return 2;
  if (InSet(kAudio4, t)) return 4;
  return 0;
}

bool DevTypeKeepsAudio(WORD t) { return InSet(kKeepsAudio, t); }
bool IsDevTypeGroup1(WORD t) { return InSet(kGroup1, t); }
bool IsDevTypeGroup2(WORD t) { return InSet(kGroup2, t); }
bool IsDevTypeGroup3(WORD t) { return InSet(kGroup3, t); }
