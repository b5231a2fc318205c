// Speed of the halftoning module's stages on the sample photographs as the
// pipeline sees them (scaled by the image framework to the printer's width,
// 16 x the byte as the gray-balance stand-in gives them): the colour
// conversion alone, in the pieces the outside-library path converts, on the
// line-by-line reference path and on the processor's best vector path, and
// whole bands through the outside library's path (conversion, gamma,
// libMerrow stand-in) and through the module's own error diffusion. Prints
// ns per pixel of each and the ratio of the conversion's two paths.
//
//   bench_convert [--every=N] [Google Benchmark flags]   (every Nth band of each photograph; default 6)
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "IMGP_CodePath.h"
#include "IMGP_ImageProcessing.h"
#include "IMGP_Internal.h"
#include "sample_photo.h"
#include "temp_root.h"
#include "workers_fixture.h"

namespace {

using qx770::bench::kBand;
using qx770::bench::kWidth;
using Gray = qx770::bench::GrayBand;
std::vector<Gray> g_bands;
std::size_t g_every = 6;

std::uint64_t Pixels() { return std::uint64_t(g_bands.size()) * kWidth * kBand; }

// Every g_every-th whole band of a photograph, scaled as the reference of
// the whole-process bench scales it.
bool AddPhoto(const std::string& path, std::uint32_t w, std::uint32_t h) {
  Gray band;
  qx770::bench::ScaledLines(path, w, h, [&](std::uint32_t line, const unsigned char* rgb) {
    const std::uint32_t inBand = line % kBand;
    if ((line / kBand) % g_every != 0) return;
    if (inBand == 0)
      for (auto& plane : band) plane.assign(std::size_t(kWidth) * kBand, 0);
    qx770::bench::PutGrayLine(rgb, inBand, band);
    if (inBand == kBand - 1) g_bands.push_back(band);
  });
  return true;
}

bool LoadPhotos(const std::string& folder) {
  std::ifstream list(folder + "/photos.txt");
  std::string name;
  std::uint32_t w, h, dpi;
  while (list >> name >> w >> h >> dpi)
    if (!AddPhoto(folder + "/" + name + ".rgb", w, h)) return false;
  return !g_bands.empty();
}

T_IMAGE_PROCESSING_DATA BandData(Gray& gray) {
  T_IMAGE_PROCESSING_DATA d{};
  d.red = gray[0].data();
  d.green = gray[1].data();
  d.blue = gray[2].data();
  d.inputSize = kWidth * kBand * 2;
  d.lines = kBand;
  d.width = kWidth;
  return d;
}

struct Context {
  T_IMGP_CONTEXT* ctx = IMGP_ImageProcessing_Initialize();
  Context(std::uint32_t colorType, std::uint32_t htType) {
    T_IMAGE_PROCESSING_INFO info{};
    info.version = IMGP_PARAM_VERSION;
    info.colorType = colorType;
    info.htType = htType;
    if (ctx && IMGP_ImageProcessing_SetParam(ctx, &info) != 0) {
      IMGP_ImageProcessing_Terminate(ctx);
      ctx = nullptr;
    }
  }
  ~Context() { IMGP_ImageProcessing_Terminate(ctx); }
};

double g_nsPerPixel[2] = {0, 0};

// The colour conversion alone, 8192 pixels a call, on the reference path (0)
// or the best vector path (1).
void BM_Convert(benchmark::State& state) {
  const std::vector<std::string> paths = imgp::CodePaths();
  const std::string path = state.range(0) == 0 ? "reference" : paths.back();
  if (!imgp::SelectCodePath(path)) {
    state.SkipWithError("no such code path");
    return;
  }
  Context c(0, 2);
  auto converter = std::make_unique<imgp::ColorConverter>();
  if (!c.ctx || converter->Prepare(c.ctx) != IMGP_OK) {
    state.SkipWithError("the module cannot start");
    return;
  }
  std::vector<std::uint16_t> planes[4];
  for (auto& p : planes) p.resize(std::size_t(kWidth) * kBand);
  constexpr std::size_t kPiece = 8192;
  for (auto _ : state) {
    for (Gray& band : g_bands) {
      const T_IMAGE_PROCESSING_DATA d = BandData(band);
      for (std::size_t first = 0; first < std::size_t(kWidth) * kBand; first += kPiece) {
        const std::size_t count = std::min(kPiece, std::size_t(kWidth) * kBand - first);
        std::uint16_t* const piece[4] = {planes[0].data() + first, planes[1].data() + first,
                                         planes[2].data() + first, planes[3].data() + first};
        converter->Convert(&d, first, count, piece);
      }
      benchmark::DoNotOptimize(planes[0].data());
    }
  }
  imgp::SelectCodePath("");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Pixels()));
  state.SetLabel(path);
}

// Whole bands through the module: colour type 0 with halftone type 2 (the
// outside library's path) or 0 (the module's own diffusion).
void BM_Band(benchmark::State& state) {
  Context c(0, static_cast<std::uint32_t>(state.range(0)));
  if (!c.ctx) {
    state.SkipWithError("the module cannot start");
    return;
  }
  std::vector<std::uint8_t> out[4];
  for (auto& o : out) o.resize(IMGP_OutputBytes(kWidth, kBand));
  std::vector<std::int32_t> st(IMGP_StateBytes(kWidth) / 4);
  for (auto _ : state) {
    for (std::size_t b = 0; b < g_bands.size(); ++b) {
      T_IMAGE_PROCESSING_DATA d = BandData(g_bands[b]);
      d.continuation = b == 0 ? 0 : 1;
      d.state = st.data();
      d.stateSize = static_cast<std::uint32_t>(st.size() * 4);
      d.outK = out[0].data();
      d.outC = out[1].data();
      d.outM = out[2].data();
      d.outY = out[3].data();
      d.outputSize = static_cast<std::uint32_t>(out[0].size());
      d.firstLine = static_cast<std::uint32_t>(b * kBand);
      if (IMGP_ImageProcessing(c.ctx, &d) != 0) {
        state.SkipWithError("band refused");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Pixels()));
  state.SetLabel(state.range(0) == 2 ? "outside library (conversion, gamma, libMerrow)" : "own diffusion");
}

class PerPixelReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const double ns = seconds / double(Pixels()) * 1e9;
      std::printf("  %s: %.3f ns per pixel\n", run.benchmark_name().c_str(), ns);
      if (run.benchmark_name().rfind("BM_Convert/0", 0) == 0) g_nsPerPixel[0] = ns;
      if (run.benchmark_name().rfind("BM_Convert/1", 0) == 0) g_nsPerPixel[1] = ns;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%zu bands of %u x %u of the sample photographs\n", g_bands.size(), kWidth, kBand);
    if (g_nsPerPixel[0] > 0 && g_nsPerPixel[1] > 0)
      std::printf("conversion: reference path / vector path %.2f\n", g_nsPerPixel[0] / g_nsPerPixel[1]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--every=", 8) == 0)
      g_every = std::max<std::size_t>(1, std::strtoul(argv[i] + 8, nullptr, 10));
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // The module's libraries where the pipeline finds them.
  qx770::test::TempRoot root;
  qx770::test::LayOutForWorkers(root);
  if (!LoadPhotos(QX770_SAMPLE_PHOTOS)) {
    std::fprintf(stderr, "cannot read the sample photographs in %s\n", QX770_SAMPLE_PHOTOS);
    return 1;
  }
  benchmark::RegisterBenchmark("BM_Convert", BM_Convert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Band", BM_Band)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
  PerPixelReporter reporter;
  const int status = qx770::bench::RunBenchmarks("bench_convert", reporter);
  benchmark::Shutdown();
  return status;
}
