// Resizing of 8-bit images with 1, 3 or 4 samples per pixel.
#pragma once

#include <cstdint>

struct ImageSize {
  int32_t width;
  int32_t height;
};

// A region in pixels; x and y give its top-left pixel within the image.
struct ImageRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

enum ResizeInterpolation : int32_t {
  kResizeNearest = 1,
  kResizeLinear = 2,
  kResizeCubic = 4,
  kResizeSuperSample = 8,  // area average, only while shrinking in both directions
  kResizeLanczos3 = 16,
};

// Result of every resize function. Positive values are warnings.
enum ResizeStatus : int32_t {
  kResizeOk = 0,
  kResizeCpuUnverified = 20,   // level set, but no cpuid or another vendor than assumed
  kResizeCpuUnknownType = 21,  // processor type code not known; level unchanged
  kResizeRoiOutside = 29,      // the region starts outside the source; nothing done
  kResizeBadSize = -6,
  kResizeNullPointer = -8,
  kResizeNoMemory = -9,
  kResizeBadInterpolation = -22,
  kResizeBadFactor = -23,
  kResizeTooSmall = -201,  // the scaled region is below half a pixel
};

// The steps are signed byte distances between rows; a negative step describes
// rows that run toward lower addresses. The buffers carry no length: the
// caller guarantees that each holds its image as the sizes and steps describe.
// The destination region starts at pDst; only the part that the scaled region
// covers is written, and nothing at all when the result is not kResizeOk.
ResizeStatus ResizeU8C1(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                        uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                        double yFactor, int32_t interpolation);
ResizeStatus ResizeU8C3(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                        uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                        double yFactor, int32_t interpolation);
ResizeStatus ResizeU8C4(const uint8_t* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                        uint8_t* pDst, int32_t dstStep, ImageSize dstRoiSize, double xFactor,
                        double yFactor, int32_t interpolation);
