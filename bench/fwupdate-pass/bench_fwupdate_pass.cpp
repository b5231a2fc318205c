// The firmware-update check's cost while nothing is under way.
//
// 1. One pass over 16 registered, idle printers (every status 0, no printer
//    error) against its reference, 16 bare reads of the printers' public
//    error lists from the status store (what each pass must read).
// 2. The check thread's processor time per second of real time with every
//    status 0 (a pass every second) against one printer stopped at status 12
//    (a pass every 25 ms).
// Prints both ratios at the end.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_checks.h"
#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainFWUpdateCheck.h"
#include "SdkMainFileUtil.h"
#include "SdkMainMessageTbl.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "temp_root.h"

namespace {

double g_bareNs = 0, g_passNs = 0;

// A private installation root and name prefix with the status store, the
// main receiver and the system's settings and message tables.
struct Environment {
  qx770::test::TempRoot root;  // what the run leaves goes with it, also when it is killed
  std::unique_ptr<nsdk::ipc::Receiver> receiver;
  std::unique_ptr<nsdk::ipc::ReceiverHost> host;
  std::unique_ptr<CPrinterOpenInformation[]> slots;
  std::unique_ptr<DeviceInfo[]> devices;
  std::mutex records;
  strIniFileInfo settings{};

  Environment() {
    namespace fs = std::filesystem;
    fs::copy(std::string(QX770_SOURCE_DIR) + "/resources/install", nsdk::names::InstallDir(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The working copy of the error-message table, as the main thread makes it.
    std::string table, utf8, error;
    if (!orvane::file::ReadWhole(nsdk::names::InstallFile("MESSAGE_EN.tbl"), table, error) ||
        !SdkMainMessageTbl::ConvertUtf16LeToUtf8(table, utf8, error) ||
        !orvane::file::WriteWhole(nsdk::names::InstallFile("ErrorTable.tbl.utf8"), utf8.substr(3), error))
      std::abort();
    ::setenv("QX770_PREFERRED_LANGUAGES", "en", 1);
    if (!nsdk::store::Create()) std::abort();
    receiver = std::make_unique<nsdk::ipc::Receiver>(nsdk::names::MainReceiverName().c_str());
    host = std::make_unique<nsdk::ipc::ReceiverHost>(receiver.get());
    if (!host->Run()) std::abort();
    slots = std::make_unique<CPrinterOpenInformation[]>(kPrinterMax);
    devices = std::make_unique<DeviceInfo[]>(kPrinterMax);
    for (unsigned int n = 1; n <= kPrinterMax; ++n) slots[n - 1].Init(n, devices.get());
    SdkMainCommon::SetRecordMutex(&records);
    // Sixteen registered printers, idle and ready.
    CommonUtility store;
    if (!store.InitializeSharedMem()) std::abort();
    for (unsigned int n = 1; n <= kPrinterMax; ++n) {
      store.SetPrinterId(n, n);
      store.SetTransInfo(n, 2);
    }
    settings.uiCollectPrinterInfoCycle = 168;
  }
  ~Environment() {
    SdkMainCommon::SetRecordMutex(nullptr);
    slots.reset();
    host.reset();
    receiver.reset();
    nsdk::store::Remove();
  }
};

Environment* g_env = nullptr;

SdkMainFWUpdateCheck& Check() {
  static SdkMainFWUpdateCheck* check = [] {
    auto* c = new SdkMainFWUpdateCheck();
    c->SetPrnInfoMutex(&g_env->records);
    if (!c->Initialize(g_env->slots.get(), &g_env->settings, g_env->devices.get())) std::abort();
    return c;
  }();
  return *check;
}

void BM_BareErrorListReads(benchmark::State& state) {
  CommonUtility store;
  if (!store.InitializeSharedMem()) {
    state.SkipWithError("no store");
    return;
  }
  unsigned int codes[16];
  for (auto _ : state) {
    for (unsigned int n = 1; n <= kPrinterMax; ++n) benchmark::DoNotOptimize(store.GetDwErrorCode(n, codes));
    benchmark::ClobberMemory();
  }
}

void BM_IdlePass(benchmark::State& state) {
  SdkMainFWUpdateCheck& check = Check();
  for (auto _ : state) benchmark::DoNotOptimize(check.CheckAllPrinters());
  if (check.CheckAllPrinters()) state.SkipWithError("a printer was not idle");
}

BENCHMARK(BM_BareErrorListReads);
BENCHMARK(BM_IdlePass);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.benchmark_name() == "BM_BareErrorListReads") g_bareNs = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_IdlePass") g_passNs = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The check thread's processor time (s) over `seconds` of real time.
double ThreadCpu(double seconds) {
  SdkMainFWUpdateCheck& check = Check();
  std::thread thread([&] { check.Run(); });
  clockid_t clock;
  pthread_getcpuclockid(thread.native_handle(), &clock);
  check.WaitForReady(10, 30000);
  timespec a{}, b{};
  clock_gettime(clock, &a);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  clock_gettime(clock, &b);
  check.SetReadyFlag(false);
  thread.join();
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  Environment env;
  g_env = &env;
  // --cpu-seconds=S: how long each processor-time reading lasts (default 4).
  double seconds = 4.0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--cpu-seconds=", 14) == 0)
      seconds = std::max(0.1, std::atof(argv[i] + 14));
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  const int status = qx770::bench::RunBenchmarks("bench_fwupdate_pass", reporter);
  benchmark::Shutdown();
  if (g_bareNs > 0 && g_passNs > 0)
    std::printf("idle pass over 16 printers / 16 bare public error-list reads: %.3f (%.0f ns vs %.0f ns)\n",
                g_passNs / g_bareNs, g_passNs, g_bareNs);
  const double idle = ThreadCpu(seconds);
  {
    std::lock_guard<std::mutex> g(env.records);
    env.slots[0].SetFWUpdateStatus(12);
  }
  const double stopped = ThreadCpu(seconds);
  std::printf("check thread processor time per second: all idle %.1f us, one printer at 12 %.1f us; ratio %.2f\n",
              idle / seconds * 1e6, stopped / seconds * 1e6, idle > 0 ? stopped / idle : 0.0);
  delete &Check();
  return status;
}
