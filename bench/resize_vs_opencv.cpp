// Our resize entries against cv::resize in one process, on the same source
// buffer, one thread each. Every iteration makes both calls, alternating
// which goes first, and times each; the medians and their ratio (ours /
// OpenCV) are reported per case, for the generic build (level 0) and each
// processor-specific build (levels 1-3), selected before the case runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "imaging/cpu/level_builds.h"
#include "imaging/resize.h"
#include "imaging/resize_internal.h"

namespace {

struct Method {
  const char* name;
  int32_t code;
  int cv;
  bool shrinkOnly;
  const char* label;
};

const Method kMethods[] = {
    {"nearest", kResizeNearest, cv::INTER_NEAREST_EXACT, false, "nearest / NEAREST_EXACT"},
    {"linear", kResizeLinear, cv::INTER_LINEAR, false, "linear / LINEAR"},
    {"cubic", kResizeCubic, cv::INTER_CUBIC, false, "cubic / CUBIC"},
    {"supersample", kResizeSuperSample, cv::INTER_AREA, true, "supersampling / AREA"},
    {"lanczos3", kResizeLanczos3, cv::INTER_LANCZOS4, false,
     "Lanczos-3 / LANCZOS4, not comparable: 6 x 6 against 8 x 8 taps"},
};

struct Sizes {
  int32_t w, h, dw, dh;
};
const Sizes kSizes[] = {{1920, 1080, 1280, 720}, {640, 360, 1920, 1080}, {1920, 1080, 480, 270}};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the public entry with the build of one level selected.
class CLevelScope {
 public:
  explicit CLevelScope(int32_t level) { ResizeCpuLevel.store(level); }
  ~CLevelScope() { ResizeCpuLevel.store(0); }
  CLevelScope(const CLevelScope&) = delete;
  CLevelScope& operator=(const CLevelScope&) = delete;
};

void Compare(benchmark::State& state, const Method& m, const Sizes& s, int32_t ch, int32_t level) {
  const CLevelScope scope(level);
  std::mt19937 rng(7);
  std::vector<uint8_t> src(static_cast<size_t>(s.w) * s.h * ch);
  for (uint8_t& v : src) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> ours(static_cast<size_t>(s.dw) * s.dh * ch),
      theirs(static_cast<size_t>(s.dw) * s.dh * ch);
  // Headers over the same buffers: OpenCV copies nothing and allocates no
  // destination of its own.
  const cv::Mat srcMat(s.h, s.w, CV_8UC(ch), src.data());
  cv::Mat dstMat(s.dh, s.dw, CV_8UC(ch), theirs.data());
  auto* entry = ch == 1 ? ResizeU8C1 : ch == 3 ? ResizeU8C3 : ResizeU8C4;
  const double fx = static_cast<double>(s.dw) / s.w, fy = static_cast<double>(s.dh) / s.h;
  auto runOurs = [&] {
    return entry(src.data(), {s.w, s.h}, s.w * ch, {0, 0, s.w, s.h}, ours.data(), s.dw * ch,
                 {s.dw, s.dh}, fx, fy, m.code);
  };
  auto runTheirs = [&] {
    cv::resize(srcMat, dstMat, dstMat.size(), 0, 0, m.cv);
    return dstMat.data == theirs.data();
  };
  for (int i = 0; i < 3; ++i) {  // warm-up: caches, pages, OpenCV's tables
    if (runOurs() != kResizeOk || !runTheirs()) {
      state.SkipWithError("a resize failed or OpenCV reallocated its destination");
      return;
    }
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> tOurs, tTheirs;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool doOurs = (k == 0) == oursFirst;
      const auto t0 = Clock::now();
      if (doOurs) {
        benchmark::DoNotOptimize(runOurs());
      } else {
        benchmark::DoNotOptimize(runTheirs());
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (doOurs ? tOurs : tTheirs).push_back(ms);
    }
    benchmark::ClobberMemory();
    oursFirst = !oursFirst;
  }
  const double a = Median(tOurs), b = Median(tTheirs);
  state.counters["ours_ms"] = a;
  state.counters["opencv_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0.0;
  state.SetLabel(m.label);
}

// 16-bit and float supersampling through each build's driver (the public
// entries take 8-bit images only) against INTER_AREA at the same depth.
using DeepDriver = ResizeStatus (*)(const void*, ImageSize, int32_t, ImageRect, void*, int32_t,
                                    ImageSize, double, double, int32_t, int32_t, int32_t, int32_t);
const DeepDriver kDeepDrivers[4] = {SuperSampleResize, SuperSampleResize_Sse,
                                    SuperSampleResize_Sse2, SuperSampleResize_Sse3};

template <class T>
void CompareDeep(benchmark::State& state, const Sizes& s, int32_t ch, int32_t level) {
  const int32_t type = sizeof(T) == 2 ? 1 : 2;
  const int cvType = sizeof(T) == 2 ? CV_16UC(ch) : CV_32FC(ch);
  std::mt19937 rng(7);
  std::vector<T> src(static_cast<size_t>(s.w) * s.h * ch);
  for (T& v : src) v = static_cast<T>(rng() % 65536);
  std::vector<T> ours(static_cast<size_t>(s.dw) * s.dh * ch),
      theirs(static_cast<size_t>(s.dw) * s.dh * ch);
  const cv::Mat srcMat(s.h, s.w, cvType, src.data());
  cv::Mat dstMat(s.dh, s.dw, cvType, theirs.data());
  const double fx = static_cast<double>(s.dw) / s.w, fy = static_cast<double>(s.dh) / s.h;
  const auto rowBytes = static_cast<int32_t>(sizeof(T)) * ch;
  auto runOurs = [&] {
    return kDeepDrivers[level](src.data(), {s.w, s.h}, s.w * rowBytes, {0, 0, s.w, s.h},
                               ours.data(), s.dw * rowBytes, {s.dw, s.dh}, fx, fy, ch, ch, type, 0);
  };
  auto runTheirs = [&] {
    cv::resize(srcMat, dstMat, dstMat.size(), 0, 0, cv::INTER_AREA);
    return dstMat.data == reinterpret_cast<uchar*>(theirs.data());
  };
  for (int i = 0; i < 3; ++i) {
    if (runOurs() != kResizeOk || !runTheirs()) {
      state.SkipWithError("a resize failed or OpenCV reallocated its destination");
      return;
    }
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> tOurs, tTheirs;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool doOurs = (k == 0) == oursFirst;
      const auto t0 = Clock::now();
      if (doOurs) {
        benchmark::DoNotOptimize(runOurs());
      } else {
        benchmark::DoNotOptimize(runTheirs());
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (doOurs ? tOurs : tTheirs).push_back(ms);
    }
    benchmark::ClobberMemory();
    oursFirst = !oursFirst;
  }
  const double a = Median(tOurs), b = Median(tTheirs);
  state.counters["ours_ms"] = a;
  state.counters["opencv_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0.0;
  state.SetLabel(sizeof(T) == 2 ? "supersampling u16 / AREA 16U" : "supersampling f32 / AREA 32F");
}

std::string CpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  if (cv::getNumThreads() != 1) {
    std::fprintf(stderr, "OpenCV keeps %d threads; the comparison needs one\n",
                 cv::getNumThreads());
    return 1;
  }
  benchmark::AddCustomContext("cpu", CpuName());
  benchmark::AddCustomContext("compiler_flags", ZUL_BENCH_FLAGS);
  benchmark::AddCustomContext("opencv", CV_VERSION);
  benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
  for (const Method& m : kMethods) {
    for (const Sizes& s : kSizes) {
      if (m.shrinkOnly && (s.dw > s.w || s.dh > s.h)) continue;
      for (int32_t ch : {1, 3, 4}) {
        for (int32_t level = 0; level <= 3; ++level) {
          const std::string name = std::string(m.name) + "/" + std::to_string(s.w) + "x" +
                                   std::to_string(s.h) + "->" + std::to_string(s.dw) + "x" +
                                   std::to_string(s.dh) + "/C" + std::to_string(ch) + "/L" +
                                   std::to_string(level);
          benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
            Compare(st, m, s, ch, level);
          })->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  for (const Sizes& s : kSizes) {
    if (s.dw > s.w || s.dh > s.h) continue;
    for (const char* depth : {"u16", "f32"}) {
      for (int32_t ch : {1, 3, 4}) {
        for (int32_t level = 0; level <= 3; ++level) {
          const std::string name = std::string("supersample_") + depth + "/" + std::to_string(s.w) +
                                   "x" + std::to_string(s.h) + "->" + std::to_string(s.dw) + "x" +
                                   std::to_string(s.dh) + "/C" + std::to_string(ch) + "/L" +
                                   std::to_string(level);
          const bool wide = depth[0] == 'u';
          benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
            if (wide) {
              CompareDeep<uint16_t>(st, s, ch, level);
            } else {
              CompareDeep<float>(st, s, ch, level);
            }
          })->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
