// The USB side end to end against the simulated printers, at the default
// [SDKUSB] cadence:
//   - status-change latency: a change in the simulator until its CHGSTS is at
//     the main receiver, against one bare frame of the same size over the
//     transport;
//   - band throughput per printer with 1, 4 and 16 printers printing at once,
//     against memcpy of the same bytes;
//   - CPU per idle printer, against a thread that only sleeps the poll
//     interval and copies a device ID's worth of bytes.
// Every reference is measured in the same run; the ratios are printed last.
// Every wait has a bound; past it (or when the rig cannot be set up) the
// bench names what failed on standard error and ends with status 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_checks.h"
#include "CommonUtility.h"
#include "SdkBandData.h"
#include "SdkUsbCommDriverIF.h"
#include "SdkUsbCommon.h"
#include "SdkUsbCommunicator.h"
#include "UsbDriverLibrary.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "sim_state.h"
#include "temp_root.h"
#include "test_client.h"

using qx770::test::Bytes;
using qx770::test::Frame;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned int kPrinters = 16;
constexpr unsigned int kBandBytes = 1 << 20;
constexpr unsigned int kBandsPerPrint = 8;

double g_latencyUs = 0, g_transportUs = 0, g_memcpyRate = 0, g_idleCpuPerPrinter = 0, g_idleReference = 0;
std::map<int, double> g_bandRate;  // printers -> bytes/s per printer

// Ends the bench at once: the rig's threads may be stuck, so nothing waits
// for them (the test root's watcher removes what the run leaves).
[[noreturn]] void Die(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench_usb_link: FAILED: %s\n", why.c_str());
  std::_Exit(1);
}

std::string Serial(unsigned int p) {
  char s[16];
  std::snprintf(s, sizeof s, "LINK%02u", p);
  return s;
}

// Sixteen printers, each with its communicator online, and a stand-in main
// receiver.
class Rig {
 public:
  Rig() {
    root_ = std::make_unique<qx770::test::TempRoot>();
    std::string setup = "[SIM]\nReadWaitMs=1\n";
    for (unsigned p = 1; p <= kPrinters; ++p) {
      char sec[32];
      std::snprintf(sec, sizeof sec, "[PRINTER%02u]\n", p);
      setup += sec + std::string("Serial=") + Serial(p) + "\n";
    }
    root_->WriteInstallFile(harrowin::sim::kSetupFile, setup);
    root_->WriteInstallFile("QX770.INI", "[SDKUSB]\nMcNotifyReqInterval=5\nGetDeviceIDInterval=100\n"
                                         "GetDeviceIDIntervalPrinting=500\nSleepTime=5\n");
    if (!nsdk::store::Create() || !util_.InitializeSharedMem()) Die("no status store");
    if (!orvane::usb::LoadUsbDriverLibraryFrom(std::string(QX770_BUILD_DIR) + "/lib/libHarrowin.so"))
      Die("the simulated printers' USB driver library did not load");
    state_ = harrowin::sim::Attach();
    main_ = std::make_unique<qx770::test::TestClient>(nsdk::names::MainReceiverName());
    if (!state_ || !main_->Start()) Die("the simulated printers or the stand-in main receiver did not start");
    for (unsigned p = 1; p <= kPrinters; ++p) {
      util_.SetPrinterName(p, Serial(p).c_str());
      std::string sem = nsdk::names::BandSemaphoreName(p);
      sem_unlink(sem.c_str());
      sems_.push_back(sem_open(sem.c_str(), O_CREAT, 0644, 16));
      comms_.push_back(std::make_unique<SdkUsbCommunicator>(p));
      SdkUsbCommunicator* c = comms_.back().get();
      threads_.emplace_back([c] { c->Main(); });
    }
    WaitAll(MCD_USB_NT_STARTUP);
    for (auto& c : comms_) c->StartUsb();
    WaitAll(MCD_USB_NT_ONLINE);
    // Each printer in a raster job, so band data is taken as bands.
    std::string head = "\x1b%-12345X@PJL JOB NAME = \"LINK\"\r\n@PJL ENTER LANGUAGE = RPCR\r\n";
    for (unsigned p = 1; p <= kPrinters; ++p) {
      std::vector<unsigned char> d(head.begin(), head.end());
      SdkUsbCommDriverIF::GetInstance()->BulkOutXfer(p, d.data(), d.size(), 0, 0, 0, 0, 0);
    }
  }

  ~Rig() {
    for (unsigned p = 1; p <= kPrinters; ++p) Send(p, MCD_MAIN_NT_TERM, Bytes(4, 0));
    // std::thread has no bounded join: a watcher joins them and says when.
    std::atomic<bool> joined{false};
    std::thread watcher([&] {
      for (auto& t : threads_) t.join();
      joined = true;
    });
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!joined && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!joined) Die("the USB sides did not end within 60 s of their terminate message");
    watcher.join();
    for (unsigned p = 1; p <= kPrinters; ++p) {
      sem_close(sems_[p - 1]);
      sem_unlink(nsdk::names::BandSemaphoreName(p).c_str());
    }
    harrowin::sim::Unlink();
    nsdk::store::Remove();
  }

  // Waits for one frame of this base code from each printer.
  void WaitAll(unsigned short base) {
    std::vector<bool> seen(kPrinters, false);
    unsigned int n = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (n < kPrinters && Clock::now() < end) {
      Frame f;
      if (!main_->Receive(f, 1000)) continue;
      if ((f.header.cmd & MCD_MASK) != base) continue;
      unsigned int p = nsdk::ipc::PrinterOfCode(f.header.cmd);
      if (!seen[p - 1]) {
        seen[p - 1] = true;
        ++n;
      }
    }
    if (n < kPrinters) {
      char what[96];
      std::snprintf(what, sizeof what, "message 0x%04x came from %u of %u printers within 60 s", base, n, kPrinters);
      Die(what);
    }
  }

  // Waits for the next frame with exactly this code.
  bool Wait(unsigned short code) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      Frame f;
      if (main_->Receive(f, 1000) && f.header.cmd == code) return true;
    }
    return false;
  }

  // A band as the image pipeline makes it: a copy of the data under one unit
  // of the printer's band semaphore (waiting while all are out, at most 60 s:
  // the USB side gives a unit back as each band has gone out).
  Bytes Band(unsigned int p, bool last) {
    static const std::vector<unsigned char> data(kBandBytes, 0);
    auto* band = new SdkBandData();
    char name[32];
    std::snprintf(name, sizeof name, "BAND_SEMAPHORE%02u", p);
    const auto end = Clock::now() + std::chrono::seconds(60);
    if (!band->Initialize(name) || !band->Alloc(kBandBytes, data.data(), [&] { return Clock::now() >= end; }))
      Die("printer " + std::to_string(p) + "'s USB side gave no unit of its band semaphore back within 60 s");
    Bytes b(54, 0);
    orvane::usb::PutLe32(b.data(), ((p - 1) << 28) | 1);
    std::memcpy(b.data() + 12, &band, sizeof band);
    orvane::usb::PutLe32(b.data() + 30, last ? 1 : 0);
    return b;
  }

  // Sends one band to printer p through that printer's own sender, as the
  // image pipeline of each printer does.
  void SendBand(unsigned int p, bool last) { Send(p, MCD_USB_RQ_SNDBAND, Band(p, last)); }

  void Send(unsigned int p, unsigned short base, Bytes body) {
    nsdk::ipc::header_ h{main_->port(), 0, nsdk::ipc::CodeForPrinter(base, p), static_cast<unsigned short>(body.size())};
    if (!senders_[p - 1]) senders_[p - 1] = std::make_unique<nsdk::ipc::Sender>();
    senders_[p - 1]->Send(comms_[p - 1]->GetUsbRcvPort(), h, body.data());
  }

  harrowin::sim::State* state_ = nullptr;
  std::unique_ptr<qx770::test::TestClient> main_;

 private:
  std::unique_ptr<qx770::test::TempRoot> root_;
  CommonUtility util_;
  std::vector<sem_t*> sems_;
  std::vector<std::unique_ptr<SdkUsbCommunicator>> comms_;
  std::vector<std::thread> threads_;
  std::unique_ptr<nsdk::ipc::Sender> senders_[kPrinters];
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_StatusChangeLatency(benchmark::State& state) {
  Rig& rig = TheRig();
  const unsigned short code = nsdk::ipc::CodeForPrinter(MCD_USB_NT_CHGSTS, 1);
  double total = 0;
  std::size_t n = 0;
  unsigned int phase = 0;
  for (auto _ : state) {
    // Changes fall at different points of the poll cycle.
    state.PauseTiming();
    phase = (phase + 37) % 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(phase));
    state.ResumeTiming();
    auto t0 = Clock::now();
    {
      harrowin::sim::Guard g(rig.state_);
      ++rig.state_->printers[0].cutCount;
    }
    if (!rig.Wait(code)) state.SkipWithError("no status-change notice");
    total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ++n;
  }
  g_latencyUs = n ? total / static_cast<double>(n) : 0;
}
BENCHMARK(BM_StatusChangeLatency)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_TransportReference(benchmark::State& state) {
  Rig& rig = TheRig();
  nsdk::ipc::Sender sender;
  Bytes body(343, 0);
  const unsigned short code = nsdk::ipc::CodeForPrinter(MCD_USB_NT_CHGSTS, 2);
  double total = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    nsdk::ipc::header_ h{0, 0, code, static_cast<unsigned short>(body.size())};
    sender.Send(rig.main_->port(), h, body.data());
    if (!rig.Wait(code)) state.SkipWithError("frame lost");
    total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ++n;
  }
  g_transportUs = n ? total / static_cast<double>(n) : 0;
}
BENCHMARK(BM_TransportReference)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_BandThroughput(benchmark::State& state) {
  Rig& rig = TheRig();
  const unsigned int printers = static_cast<unsigned int>(state.range(0));
  double secs = 0;
  std::size_t prints = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (unsigned int b = 0; b < kBandsPerPrint; ++b)
      for (unsigned int p = 1; p <= printers; ++p)
            rig.SendBand(p, b + 1 == kBandsPerPrint);
    unsigned int done = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (done < printers && Clock::now() < end) {
      Frame f;
      if (rig.main_->Receive(f, 1000) && (f.header.cmd & MCD_MASK) == MCD_USB_NT_CMPLT) ++done;
    }
    if (done < printers) state.SkipWithError("completion missing");
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    ++prints;
  }
  const double bytesPerPrinter = static_cast<double>(prints) * kBandsPerPrint * kBandBytes;
  g_bandRate[static_cast<int>(printers)] = secs > 0 ? bytesPerPrinter / secs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(bytesPerPrinter * printers));
}
BENCHMARK(BM_BandThroughput)->Arg(1)->Arg(4)->Arg(16)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_MemcpyReference(benchmark::State& state) {
  std::vector<unsigned char> src(kBandBytes, 0x5A), dst(kBandBytes);
  auto t0 = Clock::now();
  std::size_t n = 0;
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBandBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    ++n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  g_memcpyRate = secs > 0 ? static_cast<double>(n) * kBandBytes / secs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(n * kBandBytes));
}
BENCHMARK(BM_MemcpyReference);

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_IdleCpuPerPrinter(benchmark::State& state) {
  TheRig();
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    g_idleCpuPerPrinter = (ProcessCpuSeconds() - c0) / wall / kPrinters;
  }
  state.counters["cpu_share_per_printer"] = g_idleCpuPerPrinter;
}
BENCHMARK(BM_IdleCpuPerPrinter)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleReference(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    double cpu = 0;
    std::thread t([&] {
      std::vector<unsigned char> a(4096, 1), b(4096);
      timespec s0{}, s1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s0);
      while (!stop) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s1);
      cpu = static_cast<double>(s1.tv_sec - s0.tv_sec) + static_cast<double>(s1.tv_nsec - s0.tv_nsec) / 1e9;
    });
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    t.join();
    g_idleReference = cpu / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["cpu_share"] = g_idleReference;
}
BENCHMARK(BM_IdleReference)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int status = qx770::bench::RunBenchmarks("bench_usb_link");
  benchmark::Shutdown();
  if (g_transportUs > 0)
    std::printf("status-change latency / bare frame: %.1f (%.0f us vs %.0f us; device ID polled every 100 ms)\n",
                g_latencyUs / g_transportUs, g_latencyUs, g_transportUs);
  for (const auto& [printers, rate] : g_bandRate)
    if (g_memcpyRate > 0)
      std::printf("band throughput per printer with %d printer(s) / memcpy: %.4f (%.1f MB/s vs %.1f MB/s)\n",
                  printers, rate / g_memcpyRate, rate / 1e6, g_memcpyRate / 1e6);
  if (g_idleReference > 0)
    std::printf("CPU per idle printer / sleeping poll loop: %.1f (%.4f%% vs %.4f%% of one core)\n",
                g_idleCpuPerPrinter / g_idleReference, g_idleCpuPerPrinter * 100, g_idleReference * 100);
  return status;
}
