// How long a printer's print queues keep their lock, that is how long the
// image pipeline's threads can be held up by the job thread, for three large
// operations:
//   - a request of 9,999 copies inserted behind 5,000 waiting records;
//   - the snapshot file of 10,000 print requests;
//   - a priority move over 10,000 waiting records.
// A prober thread takes the lock over and over while the operation runs; the
// longest it had to wait is the operation's hold. The reference, measured in
// the same run, is the same pointer moves in a plain std::deque without any
// lock. Prints the median of each and their ratio.
//
//   bench_job_queues [RUNS]   (default 15)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SdkJobManagement.h"
#include "SdkJobMngQueueObj.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

CPrintInfo Record(std::uint32_t order, std::uint32_t print, std::uint32_t copies) {
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  r.hPrinter = 1;
  r.orderId = order;
  r.printID = print;
  r.copies = copies;
  r.requestTime = 1700000000;
  std::snprintf(r.imageFileName, sizeof r.imageFileName, "/Users/lab/orders/%u/image_%u.jpg", order, print);
  return r;
}

// Runs `op` while a second thread keeps taking the queues' lock; the
// longest wait of that thread, in microseconds.
double LongestHold(SdkJobMngQueueObj& queue, const std::function<void()>& op) {
  std::atomic<bool> stop{false}, started{false};
  Clock::duration longest{};
  std::thread prober([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto t0 = Clock::now();
      queue.IsPrintWaitQueueEmpty();
      longest = std::max(longest, Clock::now() - t0);
      started.store(true, std::memory_order_relaxed);
    }
  });
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!started.load()) {
    if (Clock::now() >= until) {
      std::fprintf(stderr, "bench_job_queues: FAILED: the prober thread took no lock within 60 s\n");
      std::_Exit(1);
    }
    std::this_thread::yield();
  }
  longest = {};
  op();
  stop = true;
  prober.join();
  return Micros(longest);
}

template <class F>
double Timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return Micros(Clock::now() - t0);
}

struct Result {
  const char* name;
  std::vector<double> hold, reference;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // A root of its own for the snapshot files, and the log as Orvane keeps it
  // by default (debug and above).
  char dir[] = "/tmp/bench-job-queues.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  ::setenv("QX770_ROOT", dir, 1);
  std::string install = nsdk::names::InstallDir();
  for (std::size_t at = 0; (at = install.find('/', at + 1)) != std::string::npos;)
    ::mkdir(install.substr(0, at).c_str(), 0755);
  ::mkdir(install.c_str(), 0755);
  nsdk::log::Options logOptions;
  logOptions.folder = std::string(dir) + "/";
  nsdk::log::Setup(nsdk::log::Severity::debug, logOptions);

  auto owner = std::make_unique<SdkJobManagement>(1);
  JobManagerInfo info;
  Result insert{"insert 9,999 copies behind 5,000", {}, {}};
  Result snapshot{"snapshot of 10,000 requests", {}, {}};
  Result priority{"priority move over 10,000", {}, {}};

  for (int run = 0; run < runs; ++run) {
    // Insertion.
    {
      SdkJobMngQueueObj queue(1, &info, owner.get());
      for (std::uint32_t i = 0; i < 5; ++i) {
        CPrintInfo r = Record(i + 1, i + 1, 1000);
        queue.InsertPrintInfo(&r);
      }
      CPrintInfo big = Record(99, 99, 9999);
      insert.hold.push_back(LongestHold(queue, [&] { queue.InsertPrintInfo(&big); }));
      queue.Initialize();

      std::vector<CPrintInfo*> records(15000);
      for (auto& p : records) p = new CPrintInfo(big);
      std::deque<CPrintInfo*> plain(records.begin(), records.begin() + 5000);
      insert.reference.push_back(Timed([&] {
        for (std::size_t i = 5000; i < records.size(); ++i) plain.push_back(records[i]);
      }));
      for (auto* p : records) delete p;
    }
    // Snapshot.
    {
      SdkJobMngQueueObj queue(1, &info, owner.get());
      for (std::uint32_t i = 0; i < 10000; ++i) {
        CPrintInfo r = Record(1 + i / 100, i + 1, 1);
        queue.InsertPrintInfo(&r);
      }
      snapshot.hold.push_back(LongestHold(queue, [&] { queue.MakeSnapFile(); }));
      queue.Initialize();

      std::vector<CPrintInfo*> records(10000);
      for (auto& p : records) p = new CPrintInfo(Record(1, 1, 1));
      std::deque<CPrintInfo*> plain(records.begin(), records.end());
      std::deque<CPrintInfo*> copy;
      snapshot.reference.push_back(Timed([&] {
        for (CPrintInfo* p : plain) copy.push_back(p);
      }));
      for (auto* p : records) delete p;
    }
    // Priority move: 100 orders of 100 records, none arriving.
    {
      SdkJobMngQueueObj queue(1, &info, owner.get());
      for (std::uint32_t i = 0; i < 100; ++i) {
        CPrintInfo r = Record(i + 1, i + 1, 100);
        queue.InsertPrintInfo(&r);
      }
      queue.UpdateForOrderEnd(1, 100);
      priority.hold.push_back(LongestHold(queue, [&] { queue.FripForOrderPriorityExecute(1, 50); }));
      queue.Initialize();

      std::vector<CPrintInfo*> records(10000);
      for (std::size_t i = 0; i < records.size(); ++i) records[i] = new CPrintInfo(Record(1 + i / 100, 1, 1));
      std::deque<CPrintInfo*> plain(records.begin(), records.end());
      priority.reference.push_back(Timed([&] {
        std::deque<CPrintInfo*> buckets[5];
        for (CPrintInfo* p : plain) buckets[p->orderId == 50 ? 2 : 4].push_back(p);
        plain.clear();
        for (auto& b : buckets) plain.insert(plain.end(), b.begin(), b.end());
      }));
      for (auto* p : records) delete p;
    }
  }

  std::printf("%-36s %14s %16s %8s\n", "operation", "hold p50 (us)", "deque p50 (us)", "ratio");
  for (const Result* r : {&insert, &snapshot, &priority}) {
    double h = Median(r->hold), ref = Median(r->reference);
    std::printf("%-36s %14.1f %16.1f %8.1f\n", r->name, h, ref, ref > 0 ? h / ref : 0.0);
  }
  std::printf("(%d runs; hold = longest wait of a second thread for the queues' lock)\n", runs);
  owner.reset();
  nsdk::log::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
