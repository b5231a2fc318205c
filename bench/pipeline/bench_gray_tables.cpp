// Speed of the gray-balance table pass of the sequence worker: one 7344 x 192
// band of 8-bit RGB through three 256-entry tables into three planes of
// levels, against the plain per-pixel loop on the same band in the same run.
// Prints CPU ns per pixel of both and the ratio (plain loop / table pass).
//
//   bench_gray_tables [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_checks.h"
#include "SdkImageGrayBallanceIf.h"

namespace {

constexpr std::uint64_t kPixels = std::uint64_t{7344} * 192;

struct Band {
  std::uint16_t tables[3][256];
  std::vector<unsigned char> rgb = std::vector<unsigned char>(kPixels * 3);
  std::vector<std::uint16_t> planes[3];
  Band() {
    std::mt19937 random(3);
    for (auto& t : tables)
      for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint16_t>(16 * i);
    for (auto& b : rgb) b = static_cast<unsigned char>(random());
    for (auto& p : planes) p.assign(kPixels, 0);
  }
};

Band& TheBand() {
  static Band band;
  return band;
}

double g_nsPerPixel[2] = {0, 0};

void BM_TablePass(benchmark::State& state) {
  Band& b = TheBand();
  std::uint16_t* const out[3] = {b.planes[0].data(), b.planes[1].data(), b.planes[2].data()};
  for (auto _ : state) {
    SdkImageGrayBallanceIf::ApplyTables(b.tables, b.rgb.data(), kPixels, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPixels));
}

// The reference: the same lookups one pixel at a time.
void BM_PlainLoop(benchmark::State& state) {
  Band& b = TheBand();
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kPixels; ++i) {
      b.planes[0][i] = b.tables[0][b.rgb[3 * i]];
      b.planes[1][i] = b.tables[1][b.rgb[3 * i + 1]];
      b.planes[2][i] = b.tables[2][b.rgb[3 * i + 2]];
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPixels));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // CPU time: the machine may be shared, wall time varies with its load.
      const double ns = r.GetAdjustedCPUTime() / static_cast<double>(kPixels);
      if (r.benchmark_name().find("table_pass") == 0) g_nsPerPixel[0] = ns;
      if (r.benchmark_name().find("plain_loop") == 0) g_nsPerPixel[1] = ns;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (g_nsPerPixel[0] > 0 && g_nsPerPixel[1] > 0)
      std::printf("gray tables: %.3f ns/pixel, plain loop %.3f ns/pixel, ratio %.2f\n", g_nsPerPixel[0],
                  g_nsPerPixel[1], g_nsPerPixel[1] / g_nsPerPixel[0]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("table_pass", BM_TablePass)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("plain_loop", BM_PlainLoop)->Unit(benchmark::kNanosecond);
  RatioReporter reporter;
  const int status = qx770::bench::RunBenchmarks("bench_gray_tables", reporter);
  benchmark::Shutdown();
  return status;
}
