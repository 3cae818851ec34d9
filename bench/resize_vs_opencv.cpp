// Our resize entries against cv::resize in one process, on the same source
// buffer, one thread each. Every iteration makes both calls, alternating
// which goes first, and times each; a run's ratio is the median of ours over
// the median of OpenCV's. Each case runs several times (5 unless
// --benchmark_repetitions says otherwise), the runs of all cases shuffled
// together, so that the spread of a case's ratios shows how much of a
// difference is noise. Cases cover the generic build (level 0) and each
// processor-specific build (levels 1-3), selected before the case runs. The
// end of the output is the README's tables: the median ratio of the runs and
// their range.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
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
     "Lanczos-3 / LANCZOS4 (not comparable: 6 × 6 against 8 × 8 taps)"},
};

struct Sizes {
  int32_t w, h, dw, dh;
};
const Sizes kSizes[] = {{1920, 1080, 1280, 720}, {640, 360, 1920, 1080}, {1920, 1080, 480, 270}};

// The sample depths: 8-bit through the public entries (every method),
// 16-bit and float supersampling through each build's driver (the entries
// take 8-bit images only) against INTER_AREA at the same depth.
enum Depth { kU8, kU16, kF32 };
const char* const kDepthNames[] = {"", "u16", "f32"};

// One registered case and the ratios of its runs.
struct Case {
  const Method* method;
  Depth depth;
  int32_t sizeIndex, ch, level;
  std::vector<double> ratios, ours, theirs;
};
std::vector<std::unique_ptr<Case>> g_cases;
std::map<std::string, Case*> g_byName;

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

// One source image per size, depth and channel count, made once: every run
// of a case resizes the same pixels.
template <class T>
const std::vector<T>& Source(const Sizes& s, int32_t ch) {
  static std::map<int64_t, std::vector<T>> cache;
  const int64_t key = (static_cast<int64_t>(s.w) * 100000 + s.h) * 10 + ch;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::mt19937 rng(7);
  std::vector<T> v(static_cast<size_t>(s.w) * s.h * ch);
  for (T& x : v) x = static_cast<T>(sizeof(T) == 1 ? rng() % 256 : rng() % 65536);
  return cache.emplace(key, std::move(v)).first->second;
}

// The timed loop of one run: both calls per iteration, in alternating
// order, after a warm-up of caches, pages and OpenCV's tables.
template <class Ours, class Theirs>
void TimePairs(benchmark::State& state, Ours runOurs, Theirs runTheirs) {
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
}

void Compare(benchmark::State& state, const Method& m, const Sizes& s, int32_t ch, int32_t level) {
  const CLevelScope scope(level);
  const std::vector<uint8_t>& src = Source<uint8_t>(s, ch);
  std::vector<uint8_t> ours(static_cast<size_t>(s.dw) * s.dh * ch),
      theirs(static_cast<size_t>(s.dw) * s.dh * ch);
  // Headers over the same buffers: OpenCV copies nothing and allocates no
  // destination of its own.
  const cv::Mat srcMat(s.h, s.w, CV_8UC(ch), const_cast<uint8_t*>(src.data()));
  cv::Mat dstMat(s.dh, s.dw, CV_8UC(ch), theirs.data());
  auto* entry = ch == 1 ? ResizeU8C1 : ch == 3 ? ResizeU8C3 : ResizeU8C4;
  const double fx = static_cast<double>(s.dw) / s.w, fy = static_cast<double>(s.dh) / s.h;
  TimePairs(
      state,
      [&] {
        return entry(src.data(), {s.w, s.h}, s.w * ch, {0, 0, s.w, s.h}, ours.data(), s.dw * ch,
                     {s.dw, s.dh}, fx, fy, m.code);
      },
      [&] {
        cv::resize(srcMat, dstMat, dstMat.size(), 0, 0, m.cv);
        return dstMat.data == theirs.data();
      });
}

using DeepDriver = ResizeStatus (*)(const void*, ImageSize, int32_t, ImageRect, void*, int32_t,
                                    ImageSize, double, double, int32_t, int32_t, int32_t, int32_t);
const DeepDriver kDeepDrivers[4] = {SuperSampleResize, SuperSampleResize_Sse,
                                    SuperSampleResize_Sse2, SuperSampleResize_Sse3};

template <class T>
void CompareDeep(benchmark::State& state, const Sizes& s, int32_t ch, int32_t level) {
  const int32_t type = sizeof(T) == 2 ? 1 : 2;
  const int cvType = sizeof(T) == 2 ? CV_16UC(ch) : CV_32FC(ch);
  const std::vector<T>& src = Source<T>(s, ch);
  std::vector<T> ours(static_cast<size_t>(s.dw) * s.dh * ch),
      theirs(static_cast<size_t>(s.dw) * s.dh * ch);
  const cv::Mat srcMat(s.h, s.w, cvType, const_cast<T*>(src.data()));
  cv::Mat dstMat(s.dh, s.dw, cvType, theirs.data());
  const double fx = static_cast<double>(s.dw) / s.w, fy = static_cast<double>(s.dh) / s.h;
  const auto rowBytes = static_cast<int32_t>(sizeof(T)) * ch;
  TimePairs(
      state,
      [&] {
        return kDeepDrivers[level](src.data(), {s.w, s.h}, s.w * rowBytes, {0, 0, s.w, s.h},
                                   ours.data(), s.dw * rowBytes, {s.dw, s.dh}, fx, fy, ch, ch, type,
                                   0);
      },
      [&] {
        cv::resize(srcMat, dstMat, dstMat.size(), 0, 0, cv::INTER_AREA);
        return dstMat.data == reinterpret_cast<uchar*>(theirs.data());
      });
}

void Register(const Method* m, Depth depth, int32_t sizeIndex, int32_t ch, int32_t level) {
  const Sizes& s = kSizes[sizeIndex];
  std::string name = depth == kU8 ? m->name : std::string("supersample_") + kDepthNames[depth];
  name += "/" + std::to_string(s.w) + "x" + std::to_string(s.h) + "->" + std::to_string(s.dw) +
          "x" + std::to_string(s.dh) + "/C" + std::to_string(ch) + "/L" + std::to_string(level);
  g_cases.push_back(std::make_unique<Case>(Case{m, depth, sizeIndex, ch, level, {}, {}, {}}));
  g_byName[name] = g_cases.back().get();
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
    if (depth == kU8) {
      Compare(st, *m, s, ch, level);
    } else if (depth == kU16) {
      CompareDeep<uint16_t>(st, s, ch, level);
    } else {
      CompareDeep<float>(st, s, ch, level);
    }
  })->Unit(benchmark::kMillisecond);
}

std::string Ratio(const Case& c) {
  if (c.ratios.empty()) return "–";
  const auto [lo, hi] = std::minmax_element(c.ratios.begin(), c.ratios.end());
  char text[64];
  if (c.ratios.size() == 1) {
    std::snprintf(text, sizeof text, "%.2f", c.ratios[0]);
  } else {
    std::snprintf(text, sizeof text, "%.2f (%.2f–%.2f)", Median(c.ratios), *lo, *hi);
  }
  return text;
}

const Case* Find(const Method* m, Depth depth, int32_t sizeIndex, int32_t ch, int32_t level) {
  for (const auto& c : g_cases)
    if ((depth != kU8 || c->method == m) && c->depth == depth && c->sizeIndex == sizeIndex &&
        c->ch == ch && c->level == level)
      return c.get();
  return nullptr;
}

bool Measured(const Case* c) { return c != nullptr && !c->ratios.empty(); }

// The rows of one label and size, one per level that was measured; columns
// 1, 3, 4 channels. The label is printed once per table block, the size
// once per size.
void PrintRows(const char* label, const Method* m, Depth depth, int32_t sizeIndex,
               bool* labelDone) {
  const Sizes& s = kSizes[sizeIndex];
  bool sizeDone = false;
  for (int32_t level = 0; level <= 3; ++level) {
    const Case* cells[3] = {Find(m, depth, sizeIndex, 1, level),
                            Find(m, depth, sizeIndex, 3, level),
                            Find(m, depth, sizeIndex, 4, level)};
    if (!Measured(cells[0]) && !Measured(cells[1]) && !Measured(cells[2])) continue;
    const std::string size = std::to_string(s.w) + " × " + std::to_string(s.h) + " → " +
                             std::to_string(s.dw) + " × " + std::to_string(s.dh);
    std::printf("| %s | %s | L%d |", *labelDone ? "" : label, sizeDone ? "" : size.c_str(), level);
    for (const Case* c : cells) std::printf(" %s |", Measured(c) ? Ratio(*c).c_str() : "–");
    std::printf("\n");
    *labelDone = sizeDone = true;
  }
}

void PrintTables() {
  const char* header =
      "| ours / OpenCV | size | level | 1 channel | 3 channels | 4 channels |\n"
      "|---|---|---|---|---|---|\n";
  auto any = [](bool deep) {
    for (const auto& c : g_cases)
      if ((c->depth != kU8) == deep && Measured(c.get())) return true;
    return false;
  };
  std::printf("\nRatios ours / OpenCV: median of the runs (lowest–highest run)\n");
  if (any(false)) std::printf("\n%s", header);
  for (const Method& m : kMethods) {
    bool labelDone = false;
    for (int32_t i = 0; i < 3; ++i) PrintRows(m.label, &m, kU8, i, &labelDone);
  }
  if (any(true)) std::printf("\n%s", header);
  for (Depth depth : {kU16, kF32}) {
    bool labelDone = false;
    for (int32_t i = 0; i < 3; ++i)
      PrintRows(depth == kU16 ? "16-bit / AREA 16U" : "float / AREA 32F", nullptr, depth, i,
                &labelDone);
  }
}

// The console report: one line per case once all its runs are done, the
// tables at the end.
class CReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      if (r.run_type != Run::RT_Iteration) continue;
      const auto it = g_byName.find(r.run_name.function_name);
      if (it == g_byName.end()) continue;
      if (r.error_occurred) {
        std::printf("%-45s error: %s\n", r.run_name.function_name.c_str(), r.error_message.c_str());
        continue;
      }
      Case& c = *it->second;
      c.ratios.push_back(r.counters.at("ratio").value);
      c.ours.push_back(r.counters.at("ours_ms").value);
      c.theirs.push_back(r.counters.at("opencv_ms").value);
    }
    // The aggregates of a case come in a call of their own.
    if (reports.empty() || reports[0].run_type != Run::RT_Iteration) return;
    const auto it = g_byName.find(reports[0].run_name.function_name);
    if (it == g_byName.end() || it->second->ratios.empty()) return;
    const Case& c = *it->second;
    std::printf("%-45s ours %8.3f ms  opencv %8.3f ms  ratio %s  %zu runs\n", it->first.c_str(),
                Median(c.ours), Median(c.theirs), Ratio(c).c_str(), c.ratios.size());
    std::fflush(stdout);
  }
  void Finalize() override { PrintTables(); }
};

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

bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  return false;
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
    for (int32_t i = 0; i < 3; ++i) {
      const Sizes& s = kSizes[i];
      if (m.shrinkOnly && (s.dw > s.w || s.dh > s.h)) continue;
      for (int32_t ch : {1, 3, 4})
        for (int32_t level = 0; level <= 3; ++level) Register(&m, kU8, i, ch, level);
    }
  }
  for (Depth depth : {kU16, kF32}) {
    for (int32_t i = 0; i < 3; ++i) {
      const Sizes& s = kSizes[i];
      if (s.dw > s.w || s.dh > s.h) continue;
      for (int32_t ch : {1, 3, 4})
        for (int32_t level = 0; level <= 3; ++level) Register(nullptr, depth, i, ch, level);
    }
  }
  // Repeated runs, shuffled across cases, unless the command line says
  // otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string minTime = "--benchmark_min_time=0.2";
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving"))
    args.push_back(interleave.data());
  if (!HasFlag(argc, argv, "--benchmark_min_time")) args.push_back(minTime.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  CReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
