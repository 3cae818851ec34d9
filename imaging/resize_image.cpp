#include "imaging/resize_image.h"

#include <cstddef>
#include <cstring>

#include "imaging/resize.h"

namespace {

struct LevelCode {
  uint8_t level;
  int32_t code;
};

// Level 4 maps to code 0, which every entry refuses.
constexpr LevelCode kLevelCodes[] = {
    {1, kResizeNearest}, {2, kResizeCubic}, {3, kResizeLanczos3}, {4, 0}};

int32_t CodeOfLevel(uint8_t level) {
  for (const LevelCode& e : kLevelCodes)
    if (e.level == level) return e.code;
  return level;
}

size_t RoundUp4(size_t x) { return (x + 3) & ~static_cast<size_t>(3); }

// A step given as 0 follows from its own image's width, also beside a given
// one: passing 0 on would put every row on row 0.
int32_t LineStep(int32_t given, int32_t width, int32_t bpp) {
  if (given != 0) return given;
  return static_cast<int32_t>(RoundUp4(static_cast<size_t>(width) * static_cast<size_t>(bpp)));
}

size_t PlanarBytes(size_t w, size_t h) { return w * h + 2 * (w / 2) * (h / 2); }

double Factor(int32_t to, int32_t from) {
  return from > 0 ? static_cast<double>(to) / static_cast<double>(from) : 0.0;
}

// One plane with rows its own width apart.
bool ResizePlane(const uint8_t* src, int32_t w, int32_t h, uint8_t* dst, int32_t sw, int32_t sh,
                 int32_t code) {
  return ResizeU8C1(src, {w, h}, w, {0, 0, w, h}, dst, sw, {sw, sh}, Factor(sw, w), Factor(sh, h),
                    code) == kResizeOk;
}

}  // namespace

int32_t ResizeImage(uint8_t bColor, uint8_t bLevel, intptr_t pInBuff, int16_t wImageWidth,
                    int16_t wImageHeight, intptr_t pOutBuff, int16_t wScaleWidth,
                    int16_t wScaleHeight, int32_t dwSrcLineStep, int32_t dwDstLineStep) {
  const auto* in = reinterpret_cast<const uint8_t*>(pInBuff);
  auto* out = reinterpret_cast<uint8_t*>(pOutBuff);
  const int32_t w = wImageWidth, h = wImageHeight, sw = wScaleWidth, sh = wScaleHeight;
  if (in == nullptr || out == nullptr || w < 1 || h < 1 || sw < 1 || sh < 1) return 0;
  if (bColor > kResizeColorPlanar420) return 0;

  if (bColor == kResizeColorPlanar420) {
    if (w == sw && h == sh) {
      memmove(out, in, PlanarBytes(static_cast<size_t>(w), static_cast<size_t>(h)));
      return 1;
    }
    // The planar layout has no line steps.
    if (dwSrcLineStep != 0 || dwDstLineStep != 0) return 0;
    const int32_t code = CodeOfLevel(bLevel);
    const size_t ySrc = static_cast<size_t>(w) * h, yDst = static_cast<size_t>(sw) * sh;
    const size_t cSrc = static_cast<size_t>(w / 2) * (h / 2);
    const size_t cDst = static_cast<size_t>(sw / 2) * (sh / 2);
    // Every plane is tried, whatever the ones before it gave.
    const bool y = ResizePlane(in, w, h, out, sw, sh, code);
    const bool u = ResizePlane(in + ySrc, w / 2, h / 2, out + yDst, sw / 2, sh / 2, code);
    const bool v =
        ResizePlane(in + ySrc + cSrc, w / 2, h / 2, out + yDst + cDst, sw / 2, sh / 2, code);
    return y && u && v ? 1 : 0;
  }

  const int32_t bpp = bColor == kResizeColorPacked4 ? 4 : 3;
  const int32_t srcStep = LineStep(dwSrcLineStep, w, bpp);
  const int32_t dstStep = LineStep(dwDstLineStep, sw, bpp);
  if (w == sw && h == sh) {
    // Row by row at the steps: padding between rows is never copied, and a
    // negative step walks its rows upward.
    const size_t rowBytes = static_cast<size_t>(w) * bpp;
    for (int32_t r = 0; r < h; ++r) {
      memmove(out + static_cast<ptrdiff_t>(r) * dstStep, in + static_cast<ptrdiff_t>(r) * srcStep,
              rowBytes);
    }
    return 1;
  }
  auto* resize = bColor == kResizeColorPacked4 ? ResizeU8C4 : ResizeU8C3;
  const ResizeStatus st = resize(in, {w, h}, srcStep, {0, 0, w, h}, out, dstStep, {sw, sh},
                                 Factor(sw, w), Factor(sh, h), CodeOfLevel(bLevel));
  return st == kResizeOk ? 1 : 0;
}
