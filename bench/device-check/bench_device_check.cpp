// One idle pass of the device check: 16 simulated printers attached, all
// seen on the pass before, so the pass is the driver call, the cutting of
// its buffer and the comparison with the previous list. The reference is a
// bare NUsbGetSerialNumbers call into a 4096-byte buffer, measured in the
// same run. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_checks.h"
#include "SdkMainDeviceCheck.h"
#include "UsbDriverLibrary.h"
#include "harrowin.h"
#include "nsdk_names.h"
#include "sim_state.h"
#include "temp_root.h"

namespace {

double g_bareNs = 0, g_passNs = 0;

// A private installation root and name prefix with 16 attached printers
// (what the run leaves goes with the root, also when it is killed).
struct Environment {
  qx770::test::TempRoot root;
  Environment() {
    std::filesystem::create_directories(nsdk::names::InstallFile("IOModules"));
    std::ofstream setup(nsdk::names::InstallFile(harrowin::sim::kSetupFile));
    for (int n = 1; n <= 16; ++n) {
      char section[64];
      std::snprintf(section, sizeof section, "[PRINTER%02d]\nSerial=QX770BENCH%04d\nAttached=1\n", n, n);
      setup << section;
    }
  }
  ~Environment() { harrowin::sim::Unlink(); }
};

bool LoadDriver() {
  static bool loaded = orvane::usb::LoadUsbDriverLibraryFrom(std::string(QX770_BUILD_DIR) + "/lib/libHarrowin.so");
  return loaded;
}

void BM_BareDriverCall(benchmark::State& state) {
  if (!LoadDriver()) {
    state.SkipWithError("driver library not loaded");
    return;
  }
  auto fn = reinterpret_cast<NUsbGetSerialNumbersFunc>(orvane::usb::LookupUsbEntry("NUsbGetSerialNumbers"));
  static char buffer[4096];
  for (auto _ : state) {
    std::memset(buffer, 0, sizeof buffer);
    unsigned long count = 0;
    benchmark::DoNotOptimize(fn(buffer, sizeof buffer, &count));
    benchmark::ClobberMemory();
  }
}

void BM_IdlePass(benchmark::State& state) {
  if (!LoadDriver()) {
    state.SkipWithError("driver library not loaded");
    return;
  }
  static SdkMainDeviceCheck check(nullptr);
  // The first pass sees every printer as new; measure the passes after it.
  check.GetNewPrinterList();
  check.GetNewPrinterList();
  for (auto _ : state) {
    if (check.GetNewPrinterList()) {
      check.GenAddPrinterList();
      benchmark::DoNotOptimize(check.SetPrinterDevice());
    }
  }
  if (check.AddDevPath(0)[0] != '\0' || std::strcmp(check.CurDevPath(15), "QX770BENCH0016") != 0)
    state.SkipWithError("the pass was not idle over 16 printers");
}

BENCHMARK(BM_BareDriverCall);
BENCHMARK(BM_IdlePass);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      double ns = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_BareDriverCall") g_bareNs = ns;
      if (r.benchmark_name() == "BM_IdlePass") g_passNs = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Environment env;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  const int status = qx770::bench::RunBenchmarks("bench_device_check", reporter);
  benchmark::Shutdown();
  if (g_bareNs > 0 && g_passNs > 0)
    std::printf("idle pass over 16 printers / bare NUsbGetSerialNumbers: %.3f (%.0f ns vs %.0f ns)\n",
                g_passNs / g_bareNs, g_passNs, g_bareNs);
  return status;
}
