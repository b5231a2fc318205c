// The soak scenario of tests/soak sized by its arguments: the real Orvane,
// sixteen simulated printers (USB 2.0 rate model), sixteen client processes,
// faults and a killed client. Prints prints ordered, completed per result,
// cut per printer, completions per second, p50/p99 from request to
// completion, Orvane's resources (idle, peak, final; the ratios to the idle
// figures measured in the same run) and every accounting mismatch.
//
//   bench_soak [SECONDS] [SEED] [--printing] [--keep] [--short]
//
// --short: the short form CI runs (4 printers, 4 clients of one printer each,
// 3 s of load, what is left ended by unplugging the printers), to show that
// the scenario still runs and its accounting still holds; its figures say
// nothing.
// --printing: the server must send prints to the printers, so every copy
// ends on its own. Without it the warm-up finds out whether it does; when it
// does not, what is still queued after the load is ended by unplugging every
// printer. --keep: the run's root (logs, journals) is
// copied to /tmp/qx770-soak-SEED (always done when the run fails).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "soak_driver.h"

int main(int argc, char** argv) {
  qx770::test::SoakConfig config;
  int seconds = 600;
  config.seed = static_cast<unsigned>(std::time(nullptr)) % 100000u;
  int positional = 0;
  bool shortForm = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--printing") == 0) {
      config.expectPrinting = 1;
    } else if (std::strcmp(argv[i], "--short") == 0) {
      shortForm = true;
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      config.verbose = true;
    } else if (positional++ == 0) {
      seconds = std::atoi(argv[i]);
    } else {
      config.seed = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (seconds < 10) seconds = 10;
  config.loadMs = seconds * 1000;
  // Every copy is waited for while copies keep ending (a loaded machine
  // drains slowly); a minute without any is a stall.
  config.drainMs = 1800000;
  config.drainStallMs = 60000;
  if (shortForm) {
    config.printers = 4;
    config.clients = 4;
    config.printersPerClient = 1;
    config.loadMs = 3000;
    config.drainByUnplug = true;
    config.drainMs = 60000;
    seconds = config.loadMs / 1000;
  }
  std::printf("bench soak: %d s of load, seed %u\n", seconds, config.seed);
  std::fflush(stdout);
  qx770::test::SoakReport r = qx770::test::RunSoak(config);
  std::printf("%s", r.Table().c_str());
  if (r.idle.rssKb > 0 && r.idle.threads > 0 && r.idle.fds > 0)
    std::printf("  ratio to idle: peak RSS %.2f, threads %.2f, fds %.2f; final RSS %.2f, threads %.2f, fds %.2f\n",
                static_cast<double>(r.peak.rssKb) / r.idle.rssKb, static_cast<double>(r.peak.threads) / r.idle.threads,
                static_cast<double>(r.peak.fds) / r.idle.fds, static_cast<double>(r.final.rssKb) / r.idle.rssKb,
                static_cast<double>(r.final.threads) / r.idle.threads, static_cast<double>(r.final.fds) / r.idle.fds);
  // Resources after the warm-up (the first tenth of the load).
  long lowRss = 0, highRss = 0;
  int lowThreads = 0, highThreads = 0, lowFds = 0, highFds = 0;
  bool first = true;
  for (const auto& s : r.samples) {
    if (s.ms < config.loadMs / 10 || s.ms > config.loadMs) continue;
    if (first || s.rssKb < lowRss) lowRss = s.rssKb;
    if (first || s.rssKb > highRss) highRss = s.rssKb;
    if (first || s.threads < lowThreads) lowThreads = s.threads;
    if (first || s.threads > highThreads) highThreads = s.threads;
    if (first || s.fds < lowFds) lowFds = s.fds;
    if (first || s.fds > highFds) highFds = s.fds;
    first = false;
  }
  std::printf("  after the warm-up: RSS %ld-%ld kB, threads %d-%d, fds %d-%d\n", lowRss, highRss, lowThreads,
              highThreads, lowFds, highFds);
  for (const auto& f : r.faults) std::printf("  fault %s\n", f.c_str());
  return r.ok() ? 0 : 1;
}
