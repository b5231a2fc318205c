// The reference of bench/pipeline/whole-process: the sample photographs as
// 4R prints through the image framework (the conversion adapter's chain),
// gray tables like the gray-balance stand-in's (16 x the byte) and the
// halftoning module, band by band on one thread, without threads, queues,
// print-resource library or USB. Prints "prints_per_s=N" and the CPU time
// per print, "cpu_per_print=S" (seconds).
//   bench_pipeline_reference FILE=WxH@DPI...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "IMGP_ImageProcessing.h"
#include "sample_photo.h"
#include "temp_root.h"
#include "workers_fixture.h"

namespace {

using qx770::bench::kBand;
using qx770::bench::kLines;
using qx770::bench::kWidth;

bool Print(const std::string& path, std::uint32_t w, std::uint32_t h, T_IMGP_CONTEXT* ctx) {
  qx770::bench::GrayBand gray;
  for (auto& g : gray) g.resize(std::size_t(kWidth) * kBand);
  std::vector<std::uint8_t> out[4];
  for (auto& o : out) o.resize(IMGP_OutputBytes(kWidth, kBand));
  std::vector<std::int32_t> state(IMGP_StateBytes(kWidth) / 4);
  std::uint32_t inBand = 0, bands = 0;
  bool ok = true;
  auto flush = [&](std::uint32_t lines) {
    T_IMAGE_PROCESSING_DATA d{};
    d.red = gray[0].data();
    d.green = gray[1].data();
    d.blue = gray[2].data();
    d.inputSize = kWidth * lines * 2;
    d.lines = lines;
    d.width = kWidth;
    d.continuation = bands == 0 ? 0 : 1;
    d.state = state.data();
    d.stateSize = static_cast<std::uint32_t>(state.size() * 4);
    d.outK = out[0].data();
    d.outC = out[1].data();
    d.outM = out[2].data();
    d.outY = out[3].data();
    d.outputSize = static_cast<std::uint32_t>(out[0].size());
    d.firstLine = bands * kBand;
    ++bands;
    ok = ok && IMGP_ImageProcessing(ctx, &d) == 0;
  };
  const std::uint32_t lines = qx770::bench::ScaledLines(path, w, h, [&](std::uint32_t, const unsigned char* rgb) {
    if (!ok) return;  // a band was refused: the rest is not worked on
    qx770::bench::PutGrayLine(rgb, inBand, gray);
    if (++inBand == kBand) {
      flush(kBand);
      inBand = 0;
    }
  });
  if (ok && inBand != 0) flush(inBand);
  return ok && lines == kLines;
}

}  // namespace

int main(int argc, char** argv) {
  // The halftoning module's libraries where the pipeline finds them.
  qx770::test::TempRoot root;
  qx770::test::LayOutForWorkers(root);
  T_IMGP_CONTEXT* ctx = IMGP_ImageProcessing_Initialize();
  T_IMAGE_PROCESSING_INFO info{};
  info.version = IMGP_PARAM_VERSION;
  if (!ctx || IMGP_ImageProcessing_SetParam(ctx, &info) != 0) {
    std::fprintf(stderr, "the halftoning module could not be set up\n");
    return 1;
  }
  int prints = 0;
  const auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double cpuStart = cpuNow();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    unsigned w = 0, h = 0, dpi = 0;
    const auto eq = a.rfind('=');
    if (eq == std::string::npos || std::sscanf(a.c_str() + eq + 1, "%ux%u@%u", &w, &h, &dpi) != 3) return 2;
    if (!Print(a.substr(0, eq), w, h, ctx)) {
      std::fprintf(stderr, "%s: failed\n", a.c_str());
      return 1;
    }
    ++prints;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuNow() - cpuStart;
  std::printf("prints=%d seconds=%.3f prints_per_s=%.3f cpu_per_print=%.4f\n", prints, s, s > 0 ? prints / s : 0.0,
              prints > 0 ? cpu / prints : 0.0);
  IMGP_ImageProcessing_Terminate(ctx);
  return 0;
}
