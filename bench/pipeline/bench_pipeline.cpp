// Speed of a printer's two band workers: 7344 x 192 bands of a photograph go
// through the library-call worker (halftoning module, libTurquil stand-in)
// and the transfer worker (band semaphore, band messages) to a USB receiver
// that destroys each SdkBandData at once, against the halftoning module alone
// on the same bands, one thread, in the same run. Prints Mpx/s, the ratio
// (target: the workers at least 0.9 x the module alone), and the printer
// data rate against the 40 MB/s a printer's USB 2.0 link takes.
//
//   bench_pipeline [--photo=IMAGE.ppm] [--bands=N] [--runs=N] [--wait-seconds=N] [--allocator-defaults]
//                  [Google Benchmark flags]
//
// Every wait has a bound (--wait-seconds, default 60: for a band to be taken
// by the workers, for a job's last band to reach the USB receiver): past it,
// or when the USB receiver gets a message that is no band message of the
// size the transfer worker sends, the bench says so on standard error and
// ends with status 1. --runs sets the measured jobs (default 5); the short
// form CI runs is --bands=2 --runs=1. --usb-silent makes the stand-in USB
// side take no message (a USB side that never answers), to show that the
// bench then ends with an error rather than hanging.
//
// The process keeps freed memory as Orvane does (nsdk::memory::
// KeepFreedMemory). --allocator-defaults leaves glibc's defaults instead, to
// compare: with them the end of each job hands the band buffers back to the
// system, and the next job's first bands fault their pages in again, which
// costs much on a virtual machine. After the jobs the bench hands freed
// memory back as an idle printer does (nsdk::memory::ReturnFreedMemory) and
// prints the resident memory before the first job, after the last one and
// after the return.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_checks.h"
#include "SdkBandData.h"
#include "SdkImageUtil.h"
#include "nsdk_ipc_codes.h"
#include "nsdk_memory.h"
#include "workers_fixture.h"

namespace {

using qx770::test::BandSpec;
using qx770::test::Frame;
using Gray = std::array<std::vector<std::uint16_t>, 3>;

constexpr std::uint32_t kWidth = 7344, kLines = 192;
constexpr double kUsbMBPerSecond = 40.0;

std::vector<Gray> g_bands;  // the photograph, band by band
std::string g_what = "synthetic photograph";
// The bound of each wait, and the first failure (empty: none).
std::chrono::seconds g_waitBound{60};
std::string g_failure;

void Fail(const std::string& what) {
  if (g_failure.empty()) g_failure = what;
}

// Waits until `done` holds, at most g_waitBound; false past it.
template <class Done>
bool WaitBounded(Done done) {
  const auto until = std::chrono::steady_clock::now() + g_waitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A binary PPM (P6, 8 or 16 bits) cut into bands of kWidth (repeated or cut
// across) as the gray-balance stand-in gives them (12-bit levels).
bool ReadPhoto(const std::string& path, std::size_t bands) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  std::uint32_t w = 0, h = 0, maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || !w || !h || !maxval || maxval > 65535) return false;
  in.get();
  const std::size_t sampleBytes = maxval > 255 ? 2 : 1;
  std::vector<std::uint8_t> raw(std::size_t(w) * h * 3 * sampleBytes);
  if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) return false;
  auto sample = [&](std::size_t i) -> std::uint32_t {
    return sampleBytes == 2 ? (std::uint32_t(raw[2 * i]) << 8) | raw[2 * i + 1] : raw[i];
  };
  g_bands.assign(bands, Gray{});
  for (std::size_t b = 0; b < bands; ++b) {
    for (auto& plane : g_bands[b]) plane.resize(std::size_t(kWidth) * kLines);
    for (std::uint32_t y = 0; y < kLines; ++y) {
      const std::size_t row = (b * kLines + y) % h;
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::size_t src = (row * w + x % w) * 3, dst = std::size_t(y) * kWidth + x;
        for (int c = 0; c < 3; ++c)
          g_bands[b][c][dst] = static_cast<std::uint16_t>(sample(src + c) * 4080 / maxval);
      }
    }
  }
  g_what = "photograph " + path;
  return true;
}

void SyntheticPhoto(std::size_t bands) {
  g_bands.clear();
  for (std::size_t b = 0; b < bands; ++b) g_bands.push_back(qx770::test::PhotoGray(kWidth, b * kLines, kLines));
}

std::uint64_t Pixels() { return std::uint64_t(g_bands.size()) * kWidth * kLines; }

// The USB side's part: takes each band message, destroys its band data
// (which returns the unit) and counts the printer data. A message of another
// size is counted as foreign and left alone (its band data, if any, is not
// where the bench would look for it). A silent receiver takes nothing.
class UsbReceiver {
 public:
  explicit UsbReceiver(bool silent = false) : silent_(silent) {}
  bool Start() {
    if (!client_.Start()) return false;
    if (!silent_) thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~UsbReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return client_.port(); }
  std::uint64_t bytes() const { return bytes_; }
  std::uint32_t lastMarks() const { return lastMarks_; }
  // Messages that were no band message, and the size of the first of them.
  std::uint32_t foreign() const { return foreign_; }
  std::size_t foreignSize() const { return foreignSize_; }

 private:
  void Run() {
    while (!stop_) {
      Frame f;
      if (!client_.Receive(f, 100)) continue;
      if (f.body.size() != SdkImageUtil::kBandMessageSize) {
        if (foreign_++ == 0) foreignSize_ = f.body.size();
        continue;
      }
      SdkBandData* data = nullptr;
      std::memcpy(&data, f.body.data() + 12, sizeof data);
      if (data) {
        bytes_ += data->GetDataLength();
        delete data;
      }
      std::uint32_t last;
      std::memcpy(&last, f.body.data() + 30, 4);
      if (last == 1) ++lastMarks_;
    }
  }
  const bool silent_;
  std::atomic<std::uint32_t> foreign_{0};
  std::atomic<std::size_t> foreignSize_{0};
  qx770::test::TestClient client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint32_t> lastMarks_{0};
};

std::uint64_t g_printerBytes = 0;
double g_printerSeconds = 0;
double g_moduleSeconds = 0;
std::vector<double> g_ratios;  // of each pair of runs
bool g_keepFreedMemory = true;
// Resident memory with the bands made and the workers started, after the
// last job, and after freed memory was handed back.
std::size_t g_residentBefore = 0, g_residentAfterJobs = 0, g_residentReturned = 0;
bool g_returned = false;
bool g_usbSilent = false;

// The module alone over the job's bands, one thread: seconds.
double RunModule(qx770::test::ReferenceHalftone& module) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < g_bands.size(); ++b) {
    auto planes = module.Band(g_bands[b], kWidth, kLines, b == 0);
    benchmark::DoNotOptimize(planes[0].data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs the job through the module alone and then through the
// two workers, so that both see the same machine (the manual time is the
// workers').
void BM_WorkersAndModule(benchmark::State& state) {
  qx770::test::ReferenceHalftone module;
  UsbReceiver usb(g_usbSilent);
  if (!module.ok() || !usb.Start()) {
    Fail("the module or the USB receiver cannot start");
    state.SkipWithError(g_failure.c_str());
    return;
  }
  qx770::test::PipelineRig rig(1);
  rig.Setup(usb.port(), 10, 2);
  rig.StartThreads();
  auto& info = rig.info;
  g_residentBefore = nsdk::memory::ResidentBytes();
  // One job of each before the measured ones, so that neither is measured
  // while its first bands make the memory it keeps using.
  bool warm = false;
  // Seconds of the job, or -1 (g_failure tells why).
  auto job = [&]() -> double {
    if (!rig.PrepareJob(kWidth)) {
      Fail("the printer job could not be prepared");
      return -1;
    }
    // The bands as the sequence worker hands them over, made beforehand: its
    // own work (image conversion, gray balance) is not measured here.
    std::vector<BandInfo*> bands;
    for (std::size_t b = 0; b <= g_bands.size(); ++b) {
      BandSpec s;
      s.bandNo = static_cast<std::uint32_t>(b + 1);
      s.width = kWidth;
      s.cutState = b == 0 ? 2 : 0;
      if (b == g_bands.size()) {
        s.lines = 0;
        s.isLast = 1;
      }
      bands.push_back(qx770::test::NewBandFrom(s, b < g_bands.size() ? g_bands[b] : Gray{}));
    }
    const std::uint32_t marksBefore = usb.lastMarks();
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = std::to_string(g_waitBound.count());
    for (std::size_t b = 0; b < bands.size(); ++b) {
      // The sequence worker's flow control.
      if (!WaitBounded([&] {
            return info.bandInfoQueue.size() <= 2 && info.bandTempQueue.size() <= 19 &&
                   info.bandForwardQueue.size() < 3;
          })) {
        Fail("the workers took no band for " + seconds + " s (band " + std::to_string(b + 1) + " of " +
             std::to_string(bands.size()) + " waiting; band semaphore at " + std::to_string(rig.SemCount()) + ")");
        for (std::size_t rest = b; rest < bands.size(); ++rest) rig.lib.BandFree(bands[rest]);
        return -1;
      }
      rig.Queue(bands[b]);
    }
    if (!WaitBounded([&] { return usb.lastMarks() != marksBefore || usb.foreign() != 0; }) ||
        usb.foreign() != 0) {
      if (usb.foreign() != 0)
        Fail("the USB receiver got a message of " + std::to_string(usb.foreignSize()) +
             " bytes where band messages have " + std::to_string(SdkImageUtil::kBandMessageSize));
      else
        Fail("the job's last band did not reach the USB receiver within " + seconds + " s (band semaphore at " +
             std::to_string(rig.SemCount()) + ")");
      return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    if (!warm) {
      RunModule(module);
      if (job() < 0) {
        state.SkipWithError(g_failure.c_str());
        break;
      }
      warm = true;
    }
    const double moduleSeconds = RunModule(module);
    const std::uint64_t bytesBefore = usb.bytes();
    const double seconds = job();
    if (seconds < 0) {
      state.SkipWithError(g_failure.c_str());
      break;
    }
    state.SetIterationTime(seconds);
    g_printerBytes += usb.bytes() - bytesBefore;
    g_printerSeconds += seconds;
    g_moduleSeconds += moduleSeconds;
    g_ratios.push_back(moduleSeconds / seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Pixels()));
  // The printer is idle now, its threads still running.
  g_residentAfterJobs = nsdk::memory::ResidentBytes();
  g_returned = nsdk::memory::ReturnFreedMemory();
  g_residentReturned = nsdk::memory::ResidentBytes();
  if (!rig.StopThreads()) {
    // A worker that does not end cannot be cleaned up after.
    std::fprintf(stderr, "bench_pipeline: FAILED: %s; the workers did not end\n",
                 g_failure.empty() ? "the jobs ran" : g_failure.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (g_ratios.empty() || g_printerSeconds <= 0) return;
    const double pixels = double(Pixels()) * g_ratios.size();
    const double module = pixels / g_moduleSeconds / 1e6, workers = pixels / g_printerSeconds / 1e6;
    std::vector<double> r = g_ratios;
    std::sort(r.begin(), r.end());
    std::printf("\n%zu bands of %u x %u of the %s, %zu runs of each%s\n", g_bands.size(), kWidth, kLines,
                g_what.c_str(), g_ratios.size(), g_keepFreedMemory ? ", freed memory kept (as Orvane)" : ", allocator defaults");
    std::printf("Mpx/s   module alone %.1f   both workers %.1f   workers / module %.2f (median of the runs %.2f; "
                "target 0.90)\n",
                module, workers, workers / module, r[r.size() / 2]);
    const double mbs = g_printerBytes / g_printerSeconds / 1e6;
    std::printf("printer data %.1f MB/s; a USB 2.0 printer takes %.0f MB/s: %.2f of it\n", mbs, kUsbMBPerSecond,
                mbs / kUsbMBPerSecond);
    const double mb = 1024.0 * 1024.0;
    std::printf("resident MB   before the first job %.1f   after the last job %.1f   after handing freed memory "
                "back %.1f (%s)\n",
                g_residentBefore / mb, g_residentAfterJobs / mb, g_residentReturned / mb,
                g_returned ? "some given back" : "nothing to give back");
  }

};

}  // namespace

int main(int argc, char** argv) {
  std::string photo;
  std::size_t bands = 24;
  int runs = 5;
  bool keepFreedMemory = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--photo=", 8) == 0)
      photo = argv[i] + 8;
    else if (std::strcmp(argv[i], "--allocator-defaults") == 0)
      keepFreedMemory = false;
    else if (std::strncmp(argv[i], "--bands=", 8) == 0)
      bands = std::max<std::size_t>(1, std::strtoul(argv[i] + 8, nullptr, 10));
    else if (std::strncmp(argv[i], "--runs=", 7) == 0)
      runs = std::max(1, std::atoi(argv[i] + 7));
    else if (std::strncmp(argv[i], "--wait-seconds=", 15) == 0)
      g_waitBound = std::chrono::seconds(std::max(1, std::atoi(argv[i] + 15)));
    else if (std::strcmp(argv[i], "--usb-silent") == 0)
      g_usbSilent = true;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  g_keepFreedMemory = keepFreedMemory;
  // Freed memory stays with the process, as in Orvane: no band's buffers
  // are mapped anew (and faulted in page by page) after a job's end.
  if (keepFreedMemory && !nsdk::memory::KeepFreedMemory()) {
    std::fprintf(stderr, "the allocator refused to keep freed memory\n");
    return 1;
  }

  // A private installation tree with the stand-ins, and a private prefix.
  qx770::test::TempRoot root;
  qx770::test::LayOutForWorkers(root);
  if (photo.empty() || !ReadPhoto(photo, bands)) {
    if (!photo.empty()) std::fprintf(stderr, "cannot read %s; using a synthetic photograph\n", photo.c_str());
    SyntheticPhoto(bands);
  }
  benchmark::RegisterBenchmark("workers_and_module", BM_WorkersAndModule)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(runs);
  RatioReporter reporter;
  const int status = qx770::bench::RunBenchmarks("bench_pipeline", reporter);
  benchmark::Shutdown();
  if (status != 0) return status;  // named already
  if (!g_failure.empty()) {
    std::fprintf(stderr, "bench_pipeline: FAILED: %s\n", g_failure.c_str());
    return 1;
  }
  if (g_ratios.empty()) {
    std::fprintf(stderr, "bench_pipeline: FAILED: no job was measured\n");
    return 1;
  }
  return status;
}
