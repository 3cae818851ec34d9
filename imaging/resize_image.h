// The component's image-resize service: copies or rescales an 8-bit image
// between two caller buffers in one of three pixel forms.
#pragma once

#include <cstdint>

// Pixel forms of ResizeImage.
enum : uint8_t {
  kResizeColorPacked4 = 0,    // four 8-bit samples per pixel
  kResizeColorPacked3 = 1,    // three 8-bit samples per pixel
  kResizeColorPlanar420 = 2,  // planes Y (W x H), U and V (W/2 x H/2) in one buffer
};

// Interpolation levels: 1 nearest, 2 cubic, 3 Lanczos-3, 4 none (refused);
// any other value is passed on as the entries' code (8 area average, 16
// Lanczos-3). The buffers carry no length: each must hold its image.
//
// Packed rows are the given line steps apart; a step given as 0 is the row's
// bytes rounded up to a multiple of 4. Planar images take no steps: each
// plane's rows are its own width apart. Equal sizes copy the image (W * bpp
// bytes per row for packed forms, the three planes for the planar one).
//
// 1 when the image was copied or resized, else 0; a failed packed resize
// leaves the destination untouched, a failed planar one keeps the planes
// resized before the failing plane.
int32_t ResizeImage(uint8_t bColor, uint8_t bLevel, intptr_t pInBuff, int16_t wImageWidth,
                    int16_t wImageHeight, intptr_t pOutBuff, int16_t wScaleWidth,
                    int16_t wScaleHeight, int32_t dwSrcLineStep, int32_t dwDstLineStep);
