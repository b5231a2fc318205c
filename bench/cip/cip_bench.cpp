// Read -> rotate -> scale -> write at print sizes, single thread, against
// libvips and OpenCV doing the same operation on the same image in the same
// run, and against memcpy of the image. Prints Mpx/s, the ratios and the peak
// memory of the framework's chain.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "framework/cip.h"

#ifdef CIP_BENCH_WITH_VIPS
#include <vips/vips8>
#endif
#ifdef CIP_BENCH_WITH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// The framework's own memory part, with the high-water mark of the bytes it
// hands out kept on the side.
class PeakMemory : public cip::CIP_MallocMemoryManager {
 public:
  void* allocate(unsigned long n) override { return count(CIP_MallocMemoryManager::allocate(n)); }
  void* callocate(unsigned long n) override { return count(CIP_MallocMemoryManager::callocate(n)); }
  void deallocate(void* p) override {
    // The size is read while the block still exists. Both directions count the usable size, not
    // the requested one, so a release takes off exactly what its allocation added.
    if (p != nullptr) live -= malloc_usable_size(p);
    CIP_MallocMemoryManager::deallocate(p);
  }
  // Static, so run_cip can read the counts without reaching into the manager. They are plain
  // integers shared by all managers, so they hold only while a single thread allocates.
  static inline unsigned long live = 0, peak = 0;

 private:
  void* count(void* p) {
    if (p != nullptr) {
      live += malloc_usable_size(p);
      if (live > peak) peak = live;
    }
    return p;
  }
};
using BenchManager = cip::CIP_ManagerImpl<PeakMemory, cip::CIP_FirstErrorHandler, cip::CIP_BlockWorkflow>;

enum class Scale { none, nearest, cubic };

// The target size is needed even when nothing is scaled, because run_cip checks the line count
// against to_height: 6000 x 4000 turned by 90 must say 4000 x 6000.
struct Case {
  std::string name;
  unsigned long width, height;
  long angle;
  Scale scale;
  unsigned long to_width, to_height;  // after rotation
};

// Noise from a fixed seed, made once per size, so each contender reads identical bytes. The
// returned reference stays good when other sizes are added, since a std::map does not move its
// elements.
const std::vector<unsigned char>& image(unsigned long w, unsigned long h) {
  static std::map<std::pair<unsigned long, unsigned long>, std::vector<unsigned char>> cache;
  auto& v = cache[{w, h}];
  if (v.empty()) {
    v.resize(w * h * 3);
    std::mt19937 rng(42);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
  }
  return v;
}

bool always_true(void*) { return true; }

// One conversion as a print converter does it: one manager for image after
// image, cleared in between. Returns the number of lines written.
unsigned long convert(BenchManager& m, const Case& c, const std::vector<unsigned char>& in) {
  cip::CIP_Header h(m);
  h.width = c.width;
  h.height = c.height;
  h.bits = 8;
  h.channels = 3;
  cip::CIP_InputStorage* s = cip::CIP_ByteArrayInputStorage::create(m, in.data(), static_cast<long>(in.size()));
  cip::CIP_Engine* e = cip::CIP_ReadStorage(m).engine(s, h, 0, 0, 1);
  // Each stage takes the engine before it and is skipped once that is null. A chain that could not
  // be built then gives 0 lines, which run_cip reports as short output.
  if (e != nullptr && c.angle != 0) e = cip::CIP_Rotate90(m).engine(e, c.angle);
  if (e != nullptr && c.scale == Scale::nearest) e = cip::CIP_ScaleNN(m).engine(e, c.to_width, c.to_height);
  if (e != nullptr && c.scale == Scale::cubic) e = cip::CIP_ScaleBS(m).engine(e, c.to_width, c.to_height);
  unsigned long lines = 0;
  if (e != nullptr) {
    // Asked of the last engine, so the length is that of a line after rotation and scaling, not of
    // a source line.
    const unsigned long lb = e->header()->line_bytes();
    auto* area = static_cast<unsigned char*>(m.allocate(lb));
    cip::CIP_Engine* w =
        cip::CIP_WriteMemory(m).engine(e, area, lb, nullptr, cip::CIP_CallbackFunction(&always_true));
    while (w != nullptr && w->execute()) {
      benchmark::DoNotOptimize(area[0]);
      ++lines;
    }
    m.deallocate(area);
  }
  if (s != nullptr) s->destroy();
  m.clear();
  return lines;
}

void run_cip(benchmark::State& st, const Case& c) {
  const auto& in = image(c.width, c.height);
  BenchManager m;
  convert(m, c, in);  // the converter has handled an image before
  unsigned long peak = 0;
  for (auto _ : st) {
    // The mark is pulled back to what is live now, so peak becomes the growth during this pass
    // alone. Memory still held from the warm-up is in base and not counted.
    PeakMemory::peak = PeakMemory::live;
    const unsigned long base = PeakMemory::live;
    if (convert(m, c, in) != c.to_height) {
      // The library wants the loop left after SkipWithError, hence the break. RatioReporter then
      // stores no time for this run.
      st.SkipWithError("short output");
      break;
    }
    peak = PeakMemory::peak - base;
  }
  st.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  // Source pixels are counted, whatever the output size: 6000 x 4000 is 24 Mpx a pass. The other
  // runners use the same formula, so their rates compare directly.
  st.SetItemsProcessed(st.iterations() * static_cast<long>(c.width * c.height));
}

#ifdef CIP_BENCH_WITH_VIPS
void vips_once(const Case& c, const std::vector<unsigned char>& in) {
  // libvips refers to these pixels without copying them, so in must outlive img.
  vips::VImage img = vips::VImage::new_from_memory(const_cast<unsigned char*>(in.data()), in.size(),
                                                   static_cast<int>(c.width), static_cast<int>(c.height), 3,
                                                   VIPS_FORMAT_UCHAR);
  if (c.angle == 90) img = img.rot(VIPS_ANGLE_D90);
  if (c.angle == 180) img = img.rot(VIPS_ANGLE_D180);
  if (c.angle == 270) img = img.rot(VIPS_ANGLE_D270);
  if (c.scale != Scale::none) {
    // The factors come from the rotated image: 6000 x 4000 turned by 90 is 4000 wide and 6000
    // high, so 1500 x 2250 gives 0.375 both ways.
    const double hs = static_cast<double>(c.to_width) / img.width();
    const double vs = static_cast<double>(c.to_height) / img.height();
    img = img.resize(hs, vips::VImage::option()->set("vscale", vs)->set(
                             "kernel", c.scale == Scale::nearest ? VIPS_KERNEL_NEAREST : VIPS_KERNEL_CUBIC));
  }
  size_t size = 0;
  // libvips evaluates lazily; asking for the whole output here is what makes the rotation and
  // resize run. The buffer belongs to the caller and is freed with g_free.
  void* out = img.write_to_memory(&size);
  benchmark::DoNotOptimize(out);
  g_free(out);
}

void run_vips(benchmark::State& st, const Case& c) {
  const auto& in = image(c.width, c.height);
  vips_once(c, in);
  for (auto _ : st) vips_once(c, in);
  st.SetItemsProcessed(st.iterations() * static_cast<long>(c.width * c.height));
}
#endif

#ifdef CIP_BENCH_WITH_OPENCV
// r and out are kept from call to call, so OpenCV writes into memory it has
// already touched, as the framework does with its manager's kept blocks.
void opencv_once(const Case& c, const std::vector<unsigned char>& in, cv::Mat& r, cv::Mat& out) {
  // A header over the caller's pixels, not a copy; cv::Mat takes rows before columns.
  cv::Mat src(static_cast<int>(c.height), static_cast<int>(c.width), CV_8UC3, const_cast<unsigned char*>(in.data()));
  if (c.angle == 0) r = src;
  if (c.angle == 90) cv::rotate(src, r, cv::ROTATE_90_CLOCKWISE);
  if (c.angle == 180) cv::rotate(src, r, cv::ROTATE_180);
  if (c.angle == 270) cv::rotate(src, r, cv::ROTATE_90_COUNTERCLOCKWISE);
  if (c.scale == Scale::none)
    r.copyTo(out);
  else
    cv::resize(r, out, cv::Size(static_cast<int>(c.to_width), static_cast<int>(c.to_height)), 0, 0,
               c.scale == Scale::nearest ? cv::INTER_NEAREST : cv::INTER_CUBIC);
  benchmark::DoNotOptimize(out.data);
}

void run_opencv(benchmark::State& st, const Case& c) {
  const auto& in = image(c.width, c.height);
  cv::Mat r, out;
  opencv_once(c, in, r, out);
  for (auto _ : st) opencv_once(c, in, r, out);
  st.SetItemsProcessed(st.iterations() * static_cast<long>(c.width * c.height));
}
#endif

// The floor for touching the source once: it ignores angle and scale and copies the input as it
// is.
void run_memcpy(benchmark::State& st, const Case& c) {
  const auto& in = image(c.width, c.height);
  std::vector<unsigned char> out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<long>(c.width * c.height));
}

// Keeps every run's time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  // Times are kept in the run's own unit, which main sets to milliseconds for all, so the ratios
  // need no conversion. A name reported twice keeps its last time.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef CIP_BENCH_WITH_VIPS
  if (VIPS_INIT(argv[0])) return 1;
  vips_concurrency_set(1);
  // With its operation cache on, libvips could answer a repeated call from an earlier result
  // instead of doing the work again.
  vips_cache_set_max(0);
#endif
#ifdef CIP_BENCH_WITH_OPENCV
  // Zero makes OpenCV run its loops in the calling thread.
  cv::setNumThreads(0);
#endif
  const std::vector<Case> cases = {
      {"rotate90_6000x4000", 6000, 4000, 90, Scale::none, 4000, 6000},
      {"rotate180_6000x4000", 6000, 4000, 180, Scale::none, 6000, 4000},
      {"rotate270_6000x4000", 6000, 4000, 270, Scale::none, 4000, 6000},
      {"rotate90_nearest_shrink_6000x4000_to_1500x2250", 6000, 4000, 90, Scale::nearest, 1500, 2250},
      {"rotate90_nearest_enlarge_2400x3600_to_7400x4933", 2400, 3600, 90, Scale::nearest, 7400, 4933},
      {"rotate270_cubic_shrink_6000x4000_to_1500x2250", 6000, 4000, 270, Scale::cubic, 1500, 2250},
      {"rotate90_cubic_enlarge_2400x3600_to_7400x4933", 2400, 3600, 90, Scale::cubic, 7400, 4933},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    names.push_back(c.name);
    // The suffix after the slash is the key by which the ratio table finds the time again, so both
    // places must agree.
    benchmark::RegisterBenchmark((c.name + "/cip").c_str(), run_cip, c)->Unit(benchmark::kMillisecond);
#ifdef CIP_BENCH_WITH_VIPS
    benchmark::RegisterBenchmark((c.name + "/vips").c_str(), run_vips, c)->Unit(benchmark::kMillisecond);
#endif
#ifdef CIP_BENCH_WITH_OPENCV
    benchmark::RegisterBenchmark((c.name + "/opencv").c_str(), run_opencv, c)->Unit(benchmark::kMillisecond);
#endif
    benchmark::RegisterBenchmark((c.name + "/memcpy").c_str(), run_memcpy, c)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  // A reference library the build did not find is left out, said once.
#ifndef CIP_BENCH_WITH_VIPS
  std::printf("cip_bench: libvips was not found at build time (bench/cip/run installs it): no comparison with it\n");
#endif
#ifndef CIP_BENCH_WITH_OPENCV
  std::printf("cip_bench: OpenCV was not found at build time (bench/cip/run installs it): no comparison with it\n");
#endif
  RatioReporter reporter;
  // The status is held back until the end, so the table and memory line are printed whatever it
  // is.
  const int status = qx770::bench::RunBenchmarks("cip_bench", reporter);

  std::printf("\nspeed of cip relative to each reference (>1 means cip is faster)\n");
  std::printf("%-52s %10s %10s %10s\n", "case", "vs vips", "vs opencv", "vs memcpy");
  for (const auto& n : names) {
    auto find = [&](const std::string& who) {
      auto it = reporter.seconds.find(n + "/" + who);
      return it == reporter.seconds.end() ? 0.0 : it->second;
    };
    const double ours = find("cip");
    // Without a time of our own, say because a filter left the case out, there is nothing to
    // divide by and the row is dropped.
    if (ours == 0) continue;
    auto ratio = [&](const std::string& who) {
      const double t = find(who);
      // Reference time over ours: 30 ms against 10 ms prints 3.0000, the text being cut to six
      // characters. A reference without a time shows a dash.
      return t == 0 ? std::string("-") : std::to_string(t / ours).substr(0, 6);
    };
    std::printf("%-52s %10s %10s %10s\n", n.c_str(), ratio("vips").c_str(), ratio("opencv").c_str(),
                ratio("memcpy").c_str());
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in kilobytes. The figure covers the whole process, cached images and
  // reference libraries included, unlike the peak_MB counter.
  std::printf("process peak resident memory: %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  benchmark::Shutdown();
  return status;
}
