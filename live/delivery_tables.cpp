/*
 * Finds the code of a picture size and scales a layout's measured frame rate down to one of its
 * pictures, both by first-match scans over constant tables. DvrCutModeRate picks a table row by
 * cut mode, then a rule by the row's kind; DvrBitsFrameRate rounds and caps its result. Nothing is
 * kept between calls.
 */
#include "live/delivery_tables.h"

#include <bitset>
#include <cmath>

namespace {

constexpr DWORD kAnyHeight = 0;

struct SizeRow {
  DWORD width;
  DWORD height;  // kAnyHeight: every height not named before it
  BYTE code;
};

// Rows of one width run from the named heights to the catch-all.
constexpr SizeRow kSizes[] = {
    {160, 120, 14},         {176, kAnyHeight, 4},  {320, 240, 0},         {320, 228, 0},
    {320, 200, 10},         {352, kAnyHeight, 2},  {640, 400, 9},         {640, 360, 20},
    {640, kAnyHeight, 1},   {704, kAnyHeight, 3},  {720, kAnyHeight, 11}, {800, 600, 21},
    {944, kAnyHeight, 17},  {952, kAnyHeight, 17}, {960, kAnyHeight, 17}, {968, kAnyHeight, 17},
    {976, kAnyHeight, 17},  {1024, 768, 22},       {1280, 720, 5},        {1280, 960, 6},
    {1280, 1024, 7},        {1280, 800, 8},        {1600, 1200, 13},      {1920, kAnyHeight, 12},
    {2048, kAnyHeight, 15}, {2304, 1296, 26},      {2560, 1920, 19},      {2592, 1944, 16},
    {2592, kAnyHeight, 18}, {3032, 2008, 23},      {3264, 2448, 24},      {3840, 2160, 25},
};

// How a layout's rows divide: by a factor, by a ninth (an eighth on the
// types whose nine-way layout shows eight), or over the pictures not lost.
enum class Cut { kFactor, kNinth, kCounted6, kCounted12 };

struct CutRow {
  // Both ends of the range are included.
  INT first;
  INT last;
  Cut kind;
  // Read for kFactor, and for kNinth unless the device type takes an eighth; the counted kinds
  // ignore it.
  float factor;
};

// The ranges do not overlap, so row order has no effect here. Modes in no row, such as 0, 38 and
// 60, keep the rate undivided.
constexpr CutRow kCuts[] = {
    {1, 10, Cut::kFactor, 0.25f},         {39, 45, Cut::kFactor, 0.25f},
    {11, 17, Cut::kCounted6, 0.0f},       {18, 22, Cut::kNinth, 0.11111111f},
    {53, 56, Cut::kNinth, 0.11111111f},   {23, 25, Cut::kCounted12, 0.0f},
    {26, 27, Cut::kFactor, 0.07692308f},  {28, 30, Cut::kFactor, 0.0625f},
    {57, 58, Cut::kFactor, 0.0625f},      {31, 31, Cut::kFactor, 0.041666668f},
    {32, 33, Cut::kFactor, 0.04f},        {34, 34, Cut::kFactor, 0.027777778f},
    {59, 59, Cut::kFactor, 0.027777778f}, {35, 37, Cut::kFactor, 0.125f},
    {46, 52, Cut::kFactor, 0.125f},
};

constexpr WORD kCountedType = 98;

bool NinthIsEighth(WORD type) { return type == 40 || type == 46 || type == 53; }

// (rate - n) / (pictures - n) over the pictures whose video is not lost.
float CountedRate(float rate, WORD vlossMask, DWORD pictures) {
  // The mask keeps the low bits, one for each picture: 0x3F for 6, so a loss on channel 7 does not
  // count in a six-picture layout.
  const DWORD lost =
      static_cast<DWORD>(std::bitset<16>(vlossMask & ((1u << pictures) - 1)).count());
  // With every picture lost the divisor would be 0.
  if (lost >= pictures) return rate;
  const float divided = (rate - static_cast<float>(lost)) / static_cast<float>(pictures - lost);
  // Rate 25 with 2 of 6 lost gives (25 - 2) / 4 = 5.75; rate 1 with 2 lost gives -0.25 and is
  // raised to 0.
  return divided < 0.0f ? 0.0f : divided;
}

}  // namespace

BYTE DvrResolutionCode(DWORD width, DWORD height) {
  for (const SizeRow& row : kSizes) {
    // The first match wins, so a catch-all must stay last within its width: 640x360 gives 20,
    // 640x480 falls through to 1, and 320x288 matches nothing.
    if (row.width == width && (row.height == kAnyHeight || row.height == height)) return row.code;
  }
  return 255;
}

float DvrCutModeRate(float rate, INT cutMode, WORD deviceType, WORD vlossMask, bool* stored) {
  // Cleared before the scan, so each return path leaves a defined value.
  if (stored != nullptr) *stored = false;
  for (const CutRow& row : kCuts) {
    if (cutMode < row.first || cutMode > row.last) continue;
    switch (row.kind) {
      case Cut::kFactor:
        return rate * row.factor;
      case Cut::kNinth:
        return rate * (NinthIsEighth(deviceType) ? 0.125f : row.factor);
      case Cut::kCounted6:
        return deviceType == kCountedType ? CountedRate(rate, vlossMask, 6) : rate;
      case Cut::kCounted12:
        if (deviceType != kCountedType) return rate;
        // Set even when CountedRate hands the rate back undivided because all 12 are lost.
        if (stored != nullptr) *stored = true;
        return CountedRate(rate, vlossMask, 12);
    }
  }
  return rate;
}

float DvrBitsFrameRate(float rate, INT cutMode, WORD deviceType, WORD vlossMask) {
  // Rate 25 in mode 1 gives 6.25 + 0.5 = 6.75.
  const float divided = DvrCutModeRate(rate, cutMode, deviceType, vlossMask, nullptr) + 0.5f;
  return std::isfinite(divided) && divided > 30.0f ? 30.0f : divided;
}
