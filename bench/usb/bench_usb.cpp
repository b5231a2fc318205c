// Bulk throughput through the USB driver interface into the simulated
// printer, against memcpy of the same bytes measured in the same run, and
// with the USB 2.0 rate model on. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "SdkUsbCommDriverIF.h"
#include "UsbDriverLibrary.h"
#include "nsdk_names.h"
#include "sim_state.h"
#include "temp_root.h"

namespace {

constexpr std::size_t kBandBytes = 1 << 20;
double g_memcpyRate = 0, g_bulkRate = 0, g_usb2Rate = 0;

// A private installation root and name prefix for the run (what the run
// leaves goes with the root, also when it is killed).
struct Environment {
  qx770::test::TempRoot root;
  Environment() {
    std::filesystem::create_directories(nsdk::names::InstallFile("IOModules"));
    std::ofstream(nsdk::names::InstallFile(harrowin::sim::kSetupFile)) << "[PRINTER01]\nSerial=BENCH01\n";
  }
  ~Environment() { harrowin::sim::Unlink(); }
};

SdkUsbCommDriverIF* Printer() {
  static bool ready = [] {
    if (!orvane::usb::LoadUsbDriverLibraryFrom(std::string(QX770_BUILD_DIR) + "/lib/libHarrowin.so")) return false;
    unsigned char serial[] = "BENCH01";
    auto* drv = SdkUsbCommDriverIF::GetInstance();
    if (drv->Open(1, serial) != 0) return false;
    // Put the printer into a raster job so the data is taken as bands.
    std::string head = "\x1b%-12345X@PJL JOB NAME = \"BENCH\"\r\n@PJL ENTER LANGUAGE = RPCR\r\n";
    std::vector<unsigned char> d(head.begin(), head.end());
    return drv->BulkOutXfer(1, d.data(), d.size(), 0, 0, 0, 0, 0) == 0;
  }();
  return ready ? SdkUsbCommDriverIF::GetInstance() : nullptr;
}

template <class F>
void Measure(benchmark::State& state, double& rate, F&& body) {
  auto t0 = std::chrono::steady_clock::now();
  std::size_t n = 0;
  for (auto _ : state) {
    body();
    ++n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rate = secs > 0 ? static_cast<double>(n * kBandBytes) / secs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(n * kBandBytes));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<unsigned char> src(kBandBytes, 0x5A), dst(kBandBytes);
  Measure(state, g_memcpyRate, [&] {
    std::memcpy(dst.data(), src.data(), kBandBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
}

void BulkInto(benchmark::State& state, double& rate, uint64_t bytesPerSec) {
  auto* drv = Printer();
  harrowin::sim::State* s = harrowin::sim::Attach();
  if (!drv || !s) {
    state.SkipWithError("simulated printer not available");
    return;
  }
  s->rateBytesPerSec = bytesPerSec;
  std::vector<unsigned char> band(kBandBytes, 0x5A);
  Measure(state, rate, [&] {
    if (drv->BulkOutXfer(1, band.data(), band.size(), 0, 0, 0, 0, 0) != 0) state.SkipWithError("bulk-out failed");
  });
  s->rateBytesPerSec = 0;
}

void BM_BulkOut(benchmark::State& state) { BulkInto(state, g_bulkRate, 0); }
void BM_BulkOutUsb2(benchmark::State& state) { BulkInto(state, g_usb2Rate, harrowin::sim::kUsb2Rate); }

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_BulkOut);
BENCHMARK(BM_BulkOutUsb2)->Iterations(40)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Environment env;
  benchmark::Initialize(&argc, argv);
  const int status = qx770::bench::RunBenchmarks("bench_usb");
  benchmark::Shutdown();
  if (g_memcpyRate > 0) {
    std::printf("bulk-out into the simulator / memcpy: %.3f (%.1f MB/s vs %.1f MB/s)\n", g_bulkRate / g_memcpyRate,
                g_bulkRate / 1e6, g_memcpyRate / 1e6);
    std::printf("bulk-out with the USB 2.0 model / memcpy: %.5f (%.1f MB/s; model %.1f MB/s)\n",
                g_usb2Rate / g_memcpyRate, g_usb2Rate / 1e6, harrowin::sim::kUsb2Rate / 1e6);
  }
  return status;
}
