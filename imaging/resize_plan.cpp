#include <cmath>

#include "imaging/resize_internal.h"

namespace {

constexpr double kEps = 1e-7;

bool IsMethod(int32_t m) {
  return m == kResizeNearest || m == kResizeLinear || m == kResizeCubic || m == kResizeLanczos3;
}

bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

void StartAndStep(int32_t method, double factor, double shift, bool fromFactors, ResizeAxis* a) {
  if (!fromFactors) {
    a->step = factor;
    a->start = method == kResizeNearest ? 0.5 * factor : 0.0;
  } else if (method == kResizeNearest) {
    a->step = 1.0 / factor;
    a->start = a->step / 2.0;
  } else {
    a->step = a->scaled > 1.0 ? (a->regionLen - 1.0) / (a->scaled - 1.0) : 0.0;
    a->start = 0.0;
  }
  a->start += shift;
}

// Visits every position of an axis as a running sum in double. A position
// is kept within [0, limit] before its index is taken, so every tap stays in
// the image; in-range positions pass unchanged.
template <class F>
void Walk(const ResizeAxis& a, double limit, F f) {
  double p = a.start;
  for (int32_t i = 0; i < a.outLen; ++i, p += a.step) {
    double q = p;
    if (q > limit) q = limit;
    if (!(q >= 0.0)) q = 0.0;
    f(i, q, static_cast<int32_t>(q + kEps));
  }
}

// Last index that the taps of the interpolating methods may start from.
double LastAvailable(const ResizeAxis& a) { return a.imageLen - a.origin - 1.0; }

}  // namespace

// Destination length along one axis: the allowed length when the scaled
// region reaches it, else the scaled length truncated, raised to 1 from half
// a pixel on. Compared in double first, so only values below the allowed
// length are converted.
bool ResizeSettleLength(int32_t regionLen, double factor, int32_t allowed, double* scaled,
                        int32_t* out) {
  const double s = static_cast<double>(regionLen) * factor;
  const double v = s + kEps;
  *scaled = s;
  if (static_cast<double>(allowed) <= v) {
    *out = allowed;
    return true;
  }
  const int32_t n = static_cast<int32_t>(v);
  if (n >= 1) {
    *out = n;
    return true;
  }
  if (v >= 0.5) {
    *out = 1;
    return true;
  }
  return false;
}

int32_t ResizeStepLength(int32_t regionLen, double step, bool nearest, int32_t allowed) {
  const double u = (nearest ? regionLen : regionLen - 1.0) / step;
  // In double until it is known to fit: a tiny step gives a huge count.
  const double n = std::trunc(u + kEps) + (nearest ? 0.0 : 1.0);
  if (static_cast<double>(allowed) <= n) return allowed;
  return n < 1.0 ? 1 : static_cast<int32_t>(n);
}

int32_t ResizeKernelSlot(int32_t interpolation, int32_t sampleType, int32_t channelsUsed) {
  int32_t base = kSlotNearest;
  if (interpolation == kResizeLinear) base = kSlotLinear;
  if (interpolation == kResizeCubic) base = kSlotCubic;
  if (interpolation == kResizeLanczos3) base = kSlotLanczos;
  int32_t slot = base + sampleType + (channelsUsed == 1 ? 3 : 0);
  if (base == kSlotNearest && channelsUsed == 4) slot += 6;
  return slot;
}

ResizeStatus ResizeCheckCall(const void* pSrc, ImageSize srcSize, ImageRect srcRoi,
                             const void* pDst, ImageSize dstRoiSize, double xFactor, double yFactor,
                             ImageSize* region) {
  if (pSrc == nullptr || pDst == nullptr) return kResizeNullPointer;
  if (srcSize.width < 1 || srcSize.height < 1 || srcRoi.x < 0 || srcRoi.y < 0 || srcRoi.width < 1 ||
      srcRoi.height < 1) {
    return kResizeBadSize;
  }
  if (srcRoi.x >= srcSize.width || srcRoi.y >= srcSize.height) return kResizeRoiOutside;
  if (dstRoiSize.width < 1 || dstRoiSize.height < 1) return kResizeBadSize;
  // Tested in double before anything is converted: NaN and infinity would
  // pass a plain "<= 0" and end in undefined conversions.
  if (!PositiveFinite(xFactor) || !PositiveFinite(yFactor)) return kResizeBadFactor;
  region->width = srcRoi.width < srcSize.width - srcRoi.x ? srcRoi.width : srcSize.width - srcRoi.x;
  region->height =
      srcRoi.height < srcSize.height - srcRoi.y ? srcRoi.height : srcSize.height - srcRoi.y;
  return kResizeOk;
}

bool ResizeLayoutFits(int32_t channels, int32_t channelsUsed, int32_t planar, bool threeInFour) {
  if (planar != 0) return channelsUsed == 3 || channelsUsed == 4;
  if (channelsUsed != 1 && channelsUsed != 3 && channelsUsed != 4) return false;
  return channels == channelsUsed || (threeInFour && channelsUsed == 3 && channels == 4);
}

ptrdiff_t ResizeRegionOrigin(ImageRect srcRoi, int32_t srcStep, ptrdiff_t pixelBytes) {
  return static_cast<ptrdiff_t>(srcRoi.y) * srcStep + static_cast<ptrdiff_t>(srcRoi.x) * pixelBytes;
}

ResizeStatus ResizePlanCall(const void* pSrc, ImageSize srcSize, int32_t srcStep, ImageRect srcRoi,
                            const void* pDst, ImageSize dstRoiSize, double xFactor, double yFactor,
                            double xShift, double yShift, int32_t channels, int32_t channelsUsed,
                            int32_t sampleType, int32_t planar, int32_t interpolation,
                            int32_t sizeFromFactors, ResizePlan* plan) {
  ImageSize region;
  const ResizeStatus checked =
      ResizeCheckCall(pSrc, srcSize, srcRoi, pDst, dstRoiSize, xFactor, yFactor, &region);
  if (checked != kResizeOk) return checked;
  if (!IsMethod(interpolation)) return kResizeBadInterpolation;
  // Only 8-bit samples have row kernels, and the multi-channel ones resize
  // every sample of a packed pixel; anything else would leave the kernels'
  // slots or read past the rows.
  if (sampleType != 0 || !ResizeLayoutFits(channels, channelsUsed, planar, false)) {
    return kResizeBadSize;
  }
  if (!std::isfinite(xShift) || !std::isfinite(yShift)) return kResizeBadFactor;

  int32_t method = interpolation;
  if ((srcSize.width < 8 || srcSize.height < 8) && method == kResizeLanczos3) method = kResizeCubic;
  if ((srcSize.width < 4 || srcSize.height < 4) && method == kResizeCubic) method = kResizeLinear;
  if (srcSize.width < 2 || srcSize.height < 2) method = kResizeNearest;

  ResizePlan p{};
  p.method = method;
  p.x.imageLen = srcSize.width;
  p.x.origin = srcRoi.x;
  p.x.regionLen = region.width;
  p.y.imageLen = srcSize.height;
  p.y.origin = srcRoi.y;
  p.y.regionLen = region.height;
  const bool fromFactors = sizeFromFactors != 0;
  if (fromFactors) {
    if (!ResizeSettleLength(p.x.regionLen, xFactor, dstRoiSize.width, &p.x.scaled, &p.x.outLen) ||
        !ResizeSettleLength(p.y.regionLen, yFactor, dstRoiSize.height, &p.y.scaled, &p.y.outLen)) {
      return kResizeTooSmall;
    }
  } else {
    const bool nearest = method == kResizeNearest;
    p.x.outLen = ResizeStepLength(p.x.regionLen, xFactor, nearest, dstRoiSize.width);
    p.y.outLen = ResizeStepLength(p.y.regionLen, yFactor, nearest, dstRoiSize.height);
    p.x.scaled = p.x.regionLen / xFactor;
    p.y.scaled = p.y.regionLen / yFactor;
  }
  StartAndStep(method, xFactor, xShift, fromFactors, &p.x);
  StartAndStep(method, yFactor, yShift, fromFactors, &p.y);
  p.planes = planar != 0 ? channelsUsed : 0;
  p.slot = ResizeKernelSlot(method, sampleType, planar != 0 ? 1 : channelsUsed);
  // A step below one source row enlarges, as a factor of at least one does.
  p.vertEnlarge = (fromFactors ? yFactor >= 1.0 : yFactor < 1.0) ? 1 : 0;
  p.origin = ResizeRegionOrigin(srcRoi, srcStep, planar != 0 ? 1 : channels);
  *plan = p;
  return kResizeOk;
}

void PlanNearestAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets) {
  // A length raised to 1 puts the position on the region's end (width 3 at
  // 1/6: 3.0), so the index is kept inside the region.
  Walk(a, a.regionLen - 1.0, [&](int32_t i, double, int32_t k) { offsets[i] = k * mult; });
}

void PlanLinearAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets, uint16_t* weights,
                    bool pairs) {
  const int32_t lastIndex = a.imageLen - a.origin - 1;
  Walk(a, LastAvailable(a), [&](int32_t i, double q, int32_t k) {
    int32_t w = 16384;
    if (k == lastIndex) {
      --k;  // the last source row or column is never the first of two taps
    } else {
      w = static_cast<int32_t>((q - k) * 16384.0 + kEps);
    }
    offsets[i] = k * mult;
    if (pairs) {
      weights[2 * i] = static_cast<uint16_t>(16384 - w);
      weights[2 * i + 1] = static_cast<uint16_t>(w);
    } else {
      weights[i] = static_cast<uint16_t>(w);
    }
  });
}

void PlanCubicAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets, float* fractions) {
  Walk(a, LastAvailable(a), [&](int32_t i, double q, int32_t k) {
    // Taps k - 1 .. k + 2 are shifted inward so that all four exist.
    const int32_t at = a.origin + k;
    double t;
    if (at == a.imageLen - 1) {
      k -= 2;
      t = 2.0;
    } else {
      if (at == 0) {
        ++k;
      } else if (at == a.imageLen - 2) {
        --k;
      }
      t = q - k;
    }
    offsets[i] = k * mult;
    fractions[i] = static_cast<float>(t);
  });
}

void PlanLanczosAxis(const ResizeAxis& a, ptrdiff_t mult, ptrdiff_t* offsets, float* fractions,
                     ptrdiff_t* indices) {
  Walk(a, LastAvailable(a), [&](int32_t i, double q, int32_t k) {
    offsets[i] = k * mult;
    if (indices != nullptr) indices[i] = k;
    fractions[i] = static_cast<float>(q - k);
  });
}
