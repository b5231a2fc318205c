// One status-store accessor (open the named lock, take it, copy one 836-byte
// record, release, close) measured with 16 threads of this process and a
// second process reading at the same time, against the reference: the same
// semaphore kept open, taken, one memcpy of the record, released.
//
// Prints p50 and p99 per access of both and their ratio. Also runs the two
// loops as Google Benchmark cases (16 threads) for throughput.
//
//   store_bench [--ops N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_checks.h"
#include "CommonUtility.h"
#include "nsdk_store.h"
#include "temp_root.h"

namespace bip = boost::interprocess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 16;

// Ends the bench (also from the reading process) with its reason.
[[noreturn]] void Die(const char* why) {
  std::fprintf(stderr, "store_bench: FAILED: %s\n", why);
  std::_Exit(1);
}

// Takes the store's lock, waiting at most 10 s for it.
void Take(sem_t* sem) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 10;
  while (::sem_clockwait(sem, CLOCK_MONOTONIC, &until) != 0)
    if (errno != EINTR) Die("the status store's lock was not free within 10 s");
}

// The reference: the semaphore opened once, the store mapped once.
struct Bare {
  sem_t* sem = SEM_FAILED;
  std::unique_ptr<bip::mapped_region> region;
  Bare() {
    sem = ::sem_open(nsdk::store::LockName().c_str(), 0);
    bip::shared_memory_object shm(bip::open_only, nsdk::store::StoreName().c_str(), bip::read_write);
    region = std::make_unique<bip::mapped_region>(shm, bip::read_write);
  }
  ~Bare() {
    if (sem != SEM_FAILED) ::sem_close(sem);
  }
  void Copy(unsigned int printerNo, strPrinterStateType* out) {
    const auto* info = static_cast<const strSharedInfo*>(region->get_address());
    if (::sem_trywait(sem) != 0) Take(sem);
    std::memcpy(out, &info->printer[printerNo - 1], sizeof *out);
    ::sem_post(sem);
  }
};

// Stop flag shared with the reading process, so that it never ends while
// it holds the lock.
std::atomic<int>* g_stop = nullptr;

// A second process that reads printer records until it is told to stop.
pid_t StartReader(bool viaAccessor) {
  g_stop->store(0);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (viaAccessor) {
    CommonUtility cu;
    for (unsigned k = 0; !g_stop->load(); ++k) cu.GetPrintInfo(1 + k % 16);
  } else {
    Bare bare;
    strPrinterStateType rec;
    for (unsigned k = 0; !g_stop->load(); ++k) bare.Copy(1 + k % 16, &rec);
  }
  ::_exit(0);
}

void StopReader(pid_t pid) {
  g_stop->store(1);
  // It ends within one access; at most 30 s are waited for it.
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  Die("the reading process did not end within 30 s of its stop");
}

struct Percentiles {
  double p50, p99;
};

template <class MakeWorker>
Percentiles Measure(int ops, MakeWorker make) {
  std::vector<std::vector<double>> samples(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto work = make();
      samples[t].reserve(static_cast<std::size_t>(ops));
      ++ready;
      while (!go) std::this_thread::yield();
      for (int k = 0; k < ops; ++k) {
        auto t0 = Clock::now();
        work(1 + static_cast<unsigned>((t + k) % 16));
        samples[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

Percentiles MeasureAccessor(int ops) {
  return Measure(ops, [] {
    auto cu = std::make_shared<CommonUtility>();
    return [cu](unsigned int p) { benchmark::DoNotOptimize(cu->GetPrintInfo(p)); };
  });
}

Percentiles MeasureBare(int ops) {
  return Measure(ops, [] {
    auto bare = std::make_shared<Bare>();
    auto rec = std::make_shared<strPrinterStateType>();
    return [bare, rec](unsigned int p) {
      bare->Copy(p, rec.get());
      benchmark::DoNotOptimize(rec.get());
    };
  });
}

void BM_Accessor(benchmark::State& state) {
  CommonUtility cu;
  unsigned k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cu.GetPrintInfo(1 + k++ % 16));
}
BENCHMARK(BM_Accessor)->Threads(kThreads)->UseRealTime();

void BM_BareSemaphoreMemcpy(benchmark::State& state) {
  Bare bare;
  strPrinterStateType rec;
  unsigned k = 0;
  for (auto _ : state) {
    bare.Copy(1 + k++ % 16, &rec);
    benchmark::DoNotOptimize(&rec);
  }
}
BENCHMARK(BM_BareSemaphoreMemcpy)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int ops = 20000;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ops") == 0 && i + 1 < argc) ops = std::max(100, std::atoi(argv[++i]));
    else rest.push_back(argv[i]);
  }
  // A private store for this run (what the run leaves goes with the root,
  // also when it is killed).
  qx770::test::TempRoot root;
  if (!nsdk::store::Create()) {
    std::fprintf(stderr, "cannot create the status store\n");
    return 1;
  }
  {
    CommonUtility cu;
    if (!cu.InitializeSharedMem() || !cu.SetInitialValueSharedMem()) {
      std::fprintf(stderr, "cannot open the status store\n");
      nsdk::store::Remove();
      return 1;
    }
  }

  void* flag = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (flag == MAP_FAILED) {
    nsdk::store::Remove();
    return 1;
  }
  g_stop = new (flag) std::atomic<int>(0);

  pid_t reader = StartReader(true);
  Percentiles acc = MeasureAccessor(ops);
  StopReader(reader);
  reader = StartReader(false);
  Percentiles bare = MeasureBare(ops);
  StopReader(reader);

  std::printf("status store, %d threads + 1 reading process, %d accesses per thread\n", kThreads, ops);
  std::printf("  accessor (open lock, take, copy 836 bytes, release, close): p50 %8.2f us  p99 %8.2f us\n", acc.p50,
              acc.p99);
  std::printf("  reference (kept semaphore, take, memcpy, release):          p50 %8.2f us  p99 %8.2f us\n",
              bare.p50, bare.p99);
  std::printf("  ratio accessor/reference: p50 %.2f  p99 %.2f\n", acc.p50 / std::max(bare.p50, 1e-9),
              acc.p99 / std::max(bare.p99, 1e-9));
  std::fflush(stdout);

  int rargc = static_cast<int>(rest.size());
  benchmark::Initialize(&rargc, rest.data());
  const int status = qx770::bench::RunBenchmarks("store_bench");
  benchmark::Shutdown();
  nsdk::store::Remove();
  return status;
}
