// The process's policy for freed heap memory: band buffers freed at a job's
// end stay with the process while it keeps freed memory, so the next job
// faults no pages in; the return call hands them back to the system.
//
// The policy is process-wide, so each case runs in a child process of its
// own (a death test that is expected to exit with 0); a child that finds a
// fault prints its figures and exits with 1.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "nsdk_memory.h"
#include "sanitizer_build.h"

namespace QX770_UNITY_ID {

using nsdk::memory::ResidentBytes;

constexpr std::size_t kBand = std::size_t{7344} * 192 * 3;  // one 8-bit RGB band of the widest roll
constexpr int kBands = 24;                                   // a job of four prints
constexpr std::size_t kJob = kBand * kBands;

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

std::size_t PagesOf(std::size_t bytes) { return bytes / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// What one job did to the process.
struct Job {
  long faults = 0;             // page faults while its buffers were allocated and written
  std::size_t resident = 0;    // resident bytes with all its buffers in use
  std::size_t afterFree = 0;   // resident bytes once they were freed
  unsigned checksum = 0;       // read back, so the buffers cannot be optimised away
};

// Allocates a job's band buffers at once, writes every page, frees them.
Job RunJob() {
  Job job;
  std::vector<unsigned char*> bands(kBands, nullptr);
  const long faults = MinorFaults();
  for (int i = 0; i < kBands; ++i) {
    bands[i] = static_cast<unsigned char*>(std::malloc(kBand));
    if (!bands[i]) std::_Exit(2);
    std::memset(bands[i], i + 1, kBand);
  }
  job.faults = MinorFaults() - faults;
  job.resident = ResidentBytes();
  for (int i = 0; i < kBands; ++i) {
    job.checksum += bands[i][kBand / 2] + bands[i][kBand - 1];
    std::free(bands[i]);
  }
  job.afterFree = ResidentBytes();
  return job;
}

int Fail(const char* what, const Job& job) {
  std::fprintf(stderr, "%s: faults %ld (a job has %zu pages), resident %zu with the buffers, %zu after freeing\n", what,
               job.faults, PagesOf(kJob), job.resident, job.afterFree);
  return 1;
}

// glibc's defaults: each job's buffers go back to the system when freed and
// the next job faults them in again. (Shows that the case below is not
// glibc's own behaviour.)
int WithTheDefaults() {
  RunJob();  // the first job sets glibc's own limits
  const Job job = RunJob();
  if (job.faults < static_cast<long>(PagesOf(kJob) / 2)) return Fail("second job did not fault its pages in", job);
  if (job.resident < job.afterFree + kJob * 3 / 4) return Fail("freed buffers stayed resident", job);
  return job.checksum == 0 ? 3 : 0;
}

// Freed memory kept: the second job reuses the first job's pages, they stay
// resident after it; the return call then hands them back.
int KeptThenReturned() {
  if (!nsdk::memory::KeepFreedMemory()) {
    std::fprintf(stderr, "the allocator refused the settings\n");
    return 1;
  }
  RunJob();
  const Job job = RunJob();
  if (job.faults > static_cast<long>(PagesOf(kJob) / 8)) return Fail("second job faulted its pages in again", job);
  if (job.resident > job.afterFree + kJob / 8) return Fail("freed buffers went back to the system", job);
  if (!nsdk::memory::ReturnFreedMemory()) return Fail("nothing was returned", job);
  const std::size_t returned = ResidentBytes();
  if (job.afterFree < returned + kJob * 3 / 4) {
    std::fprintf(stderr, "after the return call still %zu resident (%zu before it)\n", returned, job.afterFree);
    return 1;
  }
  // After the return the next job faults its pages in again.
  const Job next = RunJob();
  if (next.faults < static_cast<long>(PagesOf(kJob) / 2)) return Fail("job after the return did not fault", next);
  return job.checksum == 0 ? 3 : 0;
}

// The sanitizers bring allocators of their own, which take none of these
// settings and keep freed memory aside: there is nothing to measure.
#define SKIP_UNDER_A_SANITIZER()                                                        \
  if (qx770::test::kAddressSanitizerBuild || qx770::test::kThreadSanitizerBuild) \
  GTEST_SKIP() << "the sanitizer's allocator is in use"

TEST(MemoryPolicy, FreedBandBuffersGoBackWithTheDefaults) {
  SKIP_UNDER_A_SANITIZER();
  EXPECT_EXIT(std::_Exit(WithTheDefaults()), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryPolicy, KeptFreedBuffersServeTheNextJobUntilReturned) {
  SKIP_UNDER_A_SANITIZER();
  EXPECT_EXIT(std::_Exit(KeptThenReturned()), ::testing::ExitedWithCode(0), "");
}

// A printer's worker threads allocate and free their band buffers in heaps
// of their own and stay alive when the printer goes idle. The return call,
// from the main thread or from one of the workers, hands back what every
// worker freed: the workers that marked their heaps and the caller's own.
int WorkersBuffersReturned(int returner) {
  using namespace nsdk::memory;
  if (!KeepFreedMemory()) return 1;
  constexpr int kWorkers = 3;
  constexpr int kWorkerBands = 8;
  constexpr std::size_t kAll = kBand * kWorkerBands * kWorkers;
  const std::size_t base = ResidentBytes();
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  bool release = false;
  std::size_t freed = 0, returned = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      if (w != returner) TrackThreadHeap();
      std::vector<unsigned char*> bands(kWorkerBands, nullptr);
      for (auto& b : bands) {
        b = static_cast<unsigned char*>(std::malloc(kBand));
        if (!b) std::_Exit(2);
        std::memset(b, w + 1, kBand);
      }
      for (auto* b : bands) std::free(b);
      std::unique_lock<std::mutex> lock(mutex);
      ++done;
      changed.notify_all();
      changed.wait(lock, [&] { return done == kWorkers; });
      if (w == returner) {
        freed = ResidentBytes();
        ReturnFreedMemory();
        returned = ResidentBytes();
        release = true;
        changed.notify_all();
      }
      changed.wait(lock, [&] { return release; });
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done == kWorkers; });
    if (returner < 0) {
      freed = ResidentBytes();
      ReturnFreedMemory();
      returned = ResidentBytes();
      release = true;
      changed.notify_all();
    }
  }
  for (auto& t : workers) t.join();
  std::fprintf(stderr, "resident %zu at start, %zu with the workers' buffers freed, %zu after the return\n", base, freed,
               returned);
  if (freed < base + kAll * 3 / 4) return 3;  // the buffers went back on their own: nothing shown
  if (returned > base + kAll / 8) return 4;
  return 0;
}

TEST(MemoryPolicy, WorkersFreedBuffersGoBackWhicheverThreadReturnsThem) {
  SKIP_UNDER_A_SANITIZER();
  const struct {
    const char* returner;
    int worker;
  } cases[] = {{"the main thread", -1}, {"a worker that did not mark its heap", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.returner);
    EXPECT_EXIT(std::_Exit(WorkersBuffersReturned(c.worker)), ::testing::ExitedWithCode(0), "");
  }
}

// Band planes freed on one thread serve the next band on another: a kept
// block comes back for a request of its size (not for a much smaller one,
// and never for a larger one), blocks too small to matter are not kept, the
// kept bytes stay within the limit, and the return call frees them all.
int KeptBlocksServeTheNextBand() {
  using namespace nsdk::memory;
  const std::size_t plane = std::size_t{7344} * 192 * 2;
  void* first = TakeBlock(plane);
  void* second = TakeBlock(plane);
  if (!first || !second || KeptBlockBytes() != 0) return 1;
  std::memset(first, 1, plane);
  KeepBlock(first);
  if (KeptBlockBytes() < plane) return 2;
  void* larger = TakeBlock(plane + plane / 2);
  if (larger == first) return 3;  // too small for it
  std::free(larger);
  void* small = TakeBlock(plane / 4);
  if (small == first) return 4;  // far too large for it
  std::free(small);
  if (TakeBlock(plane) != first) return 5;
  if (KeptBlockBytes() != 0) return 6;
  void* tiny = TakeBlock(4096);
  KeepBlock(tiny);
  if (KeptBlockBytes() != 0) return 7;  // freed at once
  std::vector<void*> many;
  for (std::size_t kept = 0; kept <= kKeptFreeTop + plane; kept += plane) many.push_back(std::malloc(plane));
  for (void* b : many) KeepBlock(b);
  if (KeptBlockBytes() > kKeptFreeTop) return 8;
  KeepBlock(first);
  KeepBlock(second);
  if (!ReturnFreedMemory() || KeptBlockBytes() != 0) return 9;
  return 0;
}

TEST(MemoryPolicy, KeptBlocksServeTheNextBandUntilReturned) {
  SKIP_UNDER_A_SANITIZER();
  EXPECT_EXIT(std::_Exit(KeptBlocksServeTheNextBand()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
