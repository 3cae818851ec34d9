// Images, memory layouts and sentinel-filled destinations for the resize tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/resize.h"

// A logical image: w x h pixels of ch samples, rows without gaps.
struct TestImage {
  int32_t w = 0, h = 0, ch = 1;
  std::vector<uint8_t> px;

  TestImage() = default;
  TestImage(int32_t width, int32_t height, int32_t channels, uint8_t fill = 0)
      : w(width),
        h(height),
        ch(channels),
        px(static_cast<size_t>(width) * height * channels, fill) {}
  uint8_t& at(int32_t x, int32_t y, int32_t c) {
    return px[(static_cast<size_t>(y) * w + x) * ch + c];
  }
  uint8_t at(int32_t x, int32_t y, int32_t c) const {
    return px[(static_cast<size_t>(y) * w + x) * ch + c];
  }
};

inline TestImage RandomImage(std::mt19937& rng, int32_t w, int32_t h, int32_t ch) {
  TestImage img(w, h, ch);
  std::uniform_int_distribution<int> d(0, 255);
  for (uint8_t& v : img.px) v = static_cast<uint8_t>(d(rng));
  return img;
}

// An image in memory at a given step: pad bytes after each row, rows top-down
// or bottom-up (negative step). The buffer has exactly the bytes the layout
// describes, so a read or write outside it shows under ASan.
struct Layout {
  int32_t w = 0, h = 0, ch = 1;
  int32_t step = 0;
  std::vector<uint8_t> buf;
  uint8_t* origin = nullptr;  // row 0

  Layout(int32_t width, int32_t height, int32_t channels, int32_t pad, bool bottomUp, uint8_t fill)
      : w(width), h(height), ch(channels) {
    const int32_t row = width * channels + pad;
    buf.assign(static_cast<size_t>(row) * (height - 1) + width * channels, fill);
    step = bottomUp ? -row : row;
    origin = buf.data() + (bottomUp ? static_cast<size_t>(row) * (height - 1) : 0);
  }
  uint8_t* Pixel(int32_t x, int32_t y) {
    return origin + static_cast<ptrdiff_t>(y) * step + static_cast<ptrdiff_t>(x) * ch;
  }
  static Layout Of(const TestImage& img, int32_t pad, bool bottomUp) {
    Layout l(img.w, img.h, img.ch, pad, bottomUp, 0xCD);
    for (int32_t y = 0; y < img.h; ++y)
      for (int32_t x = 0; x < img.w; ++x)
        for (int32_t c = 0; c < img.ch; ++c) l.Pixel(x, y)[c] = img.at(x, y, c);
    return l;
  }
  // The top-left w x h pixels as a logical image.
  TestImage Read(int32_t width, int32_t height) {
    TestImage img(width, height, ch);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        for (int32_t c = 0; c < ch; ++c) img.at(x, y, c) = Pixel(x, y)[c];
    return img;
  }
  // True when every byte outside the top-left w x h pixels still holds fill.
  bool OnlyTopLeftWritten(int32_t width, int32_t height, uint8_t fill) {
    std::vector<uint8_t> saved = buf;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        for (int32_t c = 0; c < ch; ++c) Pixel(x, y)[c] = fill;
    bool clean = true;
    for (uint8_t v : buf) clean = clean && v == fill;
    std::copy(saved.begin(), saved.end(), buf.begin());
    return clean;
  }
  bool Untouched(uint8_t fill) const {
    for (uint8_t v : buf)
      if (v != fill) return false;
    return true;
  }
};

// The public entry for a channel count.
inline ResizeStatus ResizeByChannels(int32_t ch, const uint8_t* pSrc, ImageSize srcSize,
                                     int32_t srcStep, ImageRect srcRoi, uint8_t* pDst,
                                     int32_t dstStep, ImageSize dstSize, double xFactor,
                                     double yFactor, int32_t interpolation) {
  auto* fn = ch == 1 ? ResizeU8C1 : ch == 3 ? ResizeU8C3 : ResizeU8C4;
  return fn(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstSize, xFactor, yFactor,
            interpolation);
}

// Resizes a whole logical image into a tight destination of the allowed size.
inline ResizeStatus ResizeWhole(const TestImage& src, int32_t dw, int32_t dh, double xFactor,
                                double yFactor, int32_t code, TestImage* out) {
  Layout s = Layout::Of(src, 0, false);
  Layout d(dw, dh, src.ch, 0, false, 0);
  const ResizeStatus st =
      ResizeByChannels(src.ch, s.origin, {src.w, src.h}, s.step, {0, 0, src.w, src.h}, d.origin,
                       d.step, {dw, dh}, xFactor, yFactor, code);
  *out = d.Read(dw, dh);
  return st;
}
