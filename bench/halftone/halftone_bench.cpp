// Speed of the halftoning module on one printer-wide band (7344 x 192),
// single thread: colour conversion + error diffusion into four 2-bit ink
// planes (gloss, halftone type 0; and matte 2400, type 101), on every code
// path this processor runs (the line-by-line
// reference, the portable vector code, the vector-unit paths), against a
// plain Floyd-Steinberg of our own (RGB to 2-bit per channel),
// ImageMagick's Floyd-Steinberg dither to a 64-colour palette, and memcpy of
// the band's input bytes (the physical floor), on the same image in the same
// run. Prints Mpx/s per path and its ratios to the 40 Mpx/s that one
// printer's USB 2.0 link takes, to the plain Floyd-Steinberg, to memcpy and
// to ImageMagick.
//
//   halftone_bench [--photo=BAND.ppm] [Google Benchmark flags]
// With repetitions, the ratios use the medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "IMGP_CodePath.h"
#include "IMGP_ImageProcessing.h"
#include "halftone_bands.h"
#include "nsdk_names.h"

#if HALFTONE_BENCH_MAGICK
#if __has_include(<wand/MagickWand.h>)
#include <wand/MagickWand.h>
#else
#include <MagickWand/MagickWand.h>
#endif
#endif

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 7344, kLines = 192;
constexpr double kUsbMpxPerSecond = 40.0;

using qx770::bench::BandImage;

// A binary PPM (P6, 8 or 16 bits), cut or repeated to kWidth x kLines.
bool ReadPpm(const std::string& path, BandImage& image) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  uint32_t w = 0, h = 0, maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || !w || !h || !maxval || maxval > 65535) return false;
  in.get();
  const size_t bytes = size_t(w) * h * 3 * (maxval > 255 ? 2 : 1);
  std::vector<uint8_t> raw(bytes);
  if (!in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(bytes))) return false;
  auto sample = [&](size_t i) -> uint32_t {
    return maxval > 255 ? (uint32_t(raw[2 * i]) << 8) | raw[2 * i + 1] : raw[i];
  };
  image.what = "photo";
  image.width = kWidth;
  image.lines = kLines;
  for (auto* p : {&image.r, &image.g, &image.b}) p->resize(size_t(kWidth) * kLines);
  for (uint32_t y = 0; y < kLines; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      size_t src = (size_t(y % h) * w + x % w) * 3, dst = size_t(y) * kWidth + x;
      image.r[dst] = uint16_t(sample(src) * 4080 / maxval);
      image.g[dst] = uint16_t(sample(src + 1) * 4080 / maxval);
      image.b[dst] = uint16_t(sample(src + 2) * 4080 / maxval);
    }
  return true;
}

BandImage g_photo, g_flat;

// A private installation root with the libMerrow stand-in, which the module
// needs to start.
class BenchRoot {
 public:
  BenchRoot() {
    std::string tmpl = (fs::temp_directory_path() / "qx770-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    ::setenv("QX770_ROOT", root_.c_str(), 1);
    fs::path lib = nsdk::names::InstallFile("Libraries/libMerrow.dylib");
    fs::create_directories(lib.parent_path());
    fs::copy_file(fs::path(QX770_BUILD_DIR) / "lib" / "libMerrow.so", lib);
  }
  ~BenchRoot() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

// Halftone types of the module's own diffusion that the bench runs.
struct HalftoneType {
  const char* name;  // benchmark prefix
  uint32_t colorType, htType;
};
const HalftoneType kGloss{"module", 0, 0};
const HalftoneType kMatte2400{"module2400", 200, 101};

void BM_Module(benchmark::State& state, const BandImage* image, std::string path, HalftoneType type) {
  if (!imgp::SelectCodePath(path)) {
    state.SkipWithError("code path not available");
    return;
  }
  T_IMGP_CONTEXT* ctx = IMGP_ImageProcessing_Initialize();
  if (!ctx) {
    state.SkipWithError("the module cannot start (libMerrow missing)");
    return;
  }
  T_IMAGE_PROCESSING_INFO info{};
  info.version = IMGP_PARAM_VERSION;
  info.colorType = type.colorType;
  info.htType = type.htType;
  IMGP_ImageProcessing_SetParam(ctx, &info);
  std::array<std::vector<uint8_t>, 4> out;
  for (auto& o : out) o.resize(IMGP_OutputBytes(kWidth, kLines));
  std::vector<int32_t> st(IMGP_StateBytes(kWidth) / 4);
  T_IMAGE_PROCESSING_DATA d =
      qx770::bench::BandRecord(image->r.data(), image->g.data(), image->b.data(), kWidth, kLines, st, out);
  for (auto _ : state) {
    if (IMGP_ImageProcessing(ctx, &d) != IMGP_OK) {
      state.SkipWithError("band refused");
      break;
    }
    d.continuation = 1;
    benchmark::DoNotOptimize(out[3].data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kLines);
  IMGP_ImageProcessing_Terminate(ctx);
  imgp::SelectCodePath("");
}

// The physical floor: copying the band's input planes once.
void BM_Memcpy(benchmark::State& state, const BandImage* image) {
  const size_t bytes = size_t(kWidth) * kLines * sizeof(uint16_t);
  std::vector<uint16_t> copy[3];
  for (auto& c : copy) c.resize(size_t(kWidth) * kLines);
  for (auto _ : state) {
    std::memcpy(copy[0].data(), image->r.data(), bytes);
    std::memcpy(copy[1].data(), image->g.data(), bytes);
    std::memcpy(copy[2].data(), image->b.data(), bytes);
    benchmark::DoNotOptimize(copy[2].data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kLines);
}

// Plain Floyd-Steinberg (7, 3, 5, 1 / 16), left to right, each of R, G, B to
// four levels, packed 2 bits per pixel like the module's planes.
void FloydSteinberg(const uint16_t* in, uint8_t* out, std::vector<int>& cur, std::vector<int>& next) {
  const uint64_t stride = IMGP_OutputStride(kWidth);
  std::fill(cur.begin(), cur.end(), 0);
  for (uint32_t y = 0; y < kLines; ++y) {
    std::fill(next.begin(), next.end(), 0);
    uint8_t* line = out + y * stride;
    std::memset(line, 0, stride);
    for (uint32_t x = 0; x < kWidth; ++x) {
      int v = in[size_t(y) * kWidth + x] + (cur[x + 1] >> 4);
      int code = std::clamp((v + 680) / 1360, 0, 3);
      int err = v - code * 1360;
      cur[x + 2] += 7 * err;
      next[x] += 3 * err;
      next[x + 1] += 5 * err;
      next[x + 2] += err;
      line[x >> 2] |= uint8_t(code << (6 - 2 * (x & 3)));
    }
    std::swap(cur, next);
  }
}

void BM_FloydSteinberg(benchmark::State& state, const BandImage* image) {
  std::vector<uint8_t> out(IMGP_OutputBytes(kWidth, kLines));
  std::vector<int> cur(kWidth + 3), next(kWidth + 3);
  for (auto _ : state) {
    for (const auto* plane : {&image->r, &image->g, &image->b}) FloydSteinberg(plane->data(), out.data(), cur, next);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kLines);
}

#if HALFTONE_BENCH_MAGICK
// ImageMagick: remap to a palette of four levels per channel with its
// Floyd-Steinberg dither.
void BM_ImageMagick(benchmark::State& state, const BandImage* image) {
  MagickWandGenesis();
  MagickSetResourceLimit(ThreadResource, 1);
  std::vector<uint16_t> rgb(size_t(kWidth) * kLines * 3);
  for (size_t i = 0; i < size_t(kWidth) * kLines; ++i) {
    rgb[3 * i] = uint16_t(image->r[i] * 65535 / 4080);
    rgb[3 * i + 1] = uint16_t(image->g[i] * 65535 / 4080);
    rgb[3 * i + 2] = uint16_t(image->b[i] * 65535 / 4080);
  }
  MagickWand* source = NewMagickWand();
  MagickConstituteImage(source, kWidth, kLines, "RGB", ShortPixel, rgb.data());
  std::vector<uint8_t> colours;
  for (int r = 0; r < 4; ++r)
    for (int g = 0; g < 4; ++g)
      for (int b = 0; b < 4; ++b) colours.insert(colours.end(), {uint8_t(r * 85), uint8_t(g * 85), uint8_t(b * 85)});
  MagickWand* palette = NewMagickWand();
  MagickConstituteImage(palette, 64, 1, "RGB", CharPixel, colours.data());
  for (auto _ : state) {
    state.PauseTiming();
    MagickWand* work = CloneMagickWand(source);
    state.ResumeTiming();
    if (MagickRemapImage(work, palette, FloydSteinbergDitherMethod) != MagickTrue) state.SkipWithError("remap failed");
    state.PauseTiming();
    DestroyMagickWand(work);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kLines);
  DestroyMagickWand(palette);
  DestroyMagickWand(source);
  MagickWandTerminus();
}
#endif

// Prints the usual table, then Mpx/s and ratios per image and code path
// (medians when the runs are repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      // a median replaces the single runs of its benchmark
      if (median || !medians_.count(run.run_name.function_name)) mpx_[run.run_name.function_name] = it->second.value / 1e6;
      if (median) medians_.insert(run.run_name.function_name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nMpx/s, single thread; a printer's USB 2.0 link takes %.0f Mpx/s\n", kUsbMpxPerSecond);
    for (const char* image : {"photo", "flat"}) {
      const double fs = Find("floyd_steinberg/" + std::string(image)), copy = Find("memcpy/" + std::string(image)),
                   im = Find("imagemagick/" + std::string(image));
      std::printf("\n%s band: plain Floyd-Steinberg %.1f, memcpy %.1f, ImageMagick Floyd-Steinberg ", image, fs, copy);
      if (im > 0)
        std::printf("%.1f\n", im);
      else
        std::printf("n/a\n");
      for (const HalftoneType& type : {kGloss, kMatte2400}) {
        std::printf("  %-10s %8s %8s %10s %8s %12s   %s (colour type %u, halftone type %u)\n", type.name, "Mpx/s",
                    "/ USB", "/ plain FS", "/ memcpy", "/ ImageMagick", type.name, type.colorType, type.htType);
        for (const std::string& path : paths_) {
          const double ours = Find(std::string(type.name) + "/" + path + "/" + image);
          if (ours <= 0) continue;
          std::printf("  %-10s %8.1f %8.2f %10.2f %8.3f ", path.c_str(), ours, ours / kUsbMpxPerSecond,
                      fs > 0 ? ours / fs : 0.0, copy > 0 ? ours / copy : 0.0);
          if (im > 0)
            std::printf("%12.2f\n", ours / im);
          else
            std::printf("%12s\n", "n/a");
        }
      }
    }
  }

 private:
  double Find(const std::string& name) const {
    auto it = mpx_.find(name);
    return it == mpx_.end() ? 0 : it->second;
  }
  std::vector<std::string> paths_;
  std::map<std::string, double> mpx_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string photo;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--photo=", 8) == 0)
      photo = argv[i] + 8;
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());

  if (photo.empty() || !ReadPpm(photo, g_photo)) {
    if (!photo.empty()) std::fprintf(stderr, "cannot read %s; using a synthetic image\n", photo.c_str());
    g_photo = qx770::bench::PhotoLikeBand(kWidth, kLines);
  }
  g_flat = qx770::bench::FlatBand(kWidth, kLines);
  BenchRoot root;

  const std::vector<std::string> paths = imgp::CodePaths();
  for (const BandImage* image : {&g_photo, &g_flat}) {
    const std::string name = image == &g_flat ? "flat" : "photo";
    for (const HalftoneType& type : {kGloss, kMatte2400})
      for (const std::string& path : paths)
        benchmark::RegisterBenchmark((std::string(type.name) + "/" + path + "/" + name).c_str(), BM_Module, image,
                                     path, type)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("floyd_steinberg/" + name).c_str(), BM_FloydSteinberg, image)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), BM_Memcpy, image)->Unit(benchmark::kMillisecond);
#if HALFTONE_BENCH_MAGICK
    benchmark::RegisterBenchmark(("imagemagick/" + name).c_str(), BM_ImageMagick, image)
        ->Unit(benchmark::kMillisecond);
#endif
  }
#if !HALFTONE_BENCH_MAGICK
  std::printf("halftone_bench: ImageMagick's MagickWand was not found at build time (bench/halftone/run installs "
              "it): no comparison with it\n");
#endif
  RatioReporter reporter(paths);
  const int status = qx770::bench::RunBenchmarks("halftone_bench", reporter);
  benchmark::Shutdown();
  return status;
}
