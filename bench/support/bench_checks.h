// The end of a benchmark program built on Google Benchmark: a benchmark that
// reports an error (State::SkipWithError: a lost reply, a wait past its
// bound) fails the program, as does a run in which no benchmark ran, so that
// a script or CI sees it in the exit status and not only in the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qx770::bench {

// Hands everything to another display reporter and notes each benchmark that
// reported an error.
class CheckingReporter : public benchmark::BenchmarkReporter {
 public:
  explicit CheckingReporter(benchmark::BenchmarkReporter& inner) : inner_(inner) {}
  bool ReportContext(const Context& context) override {
    inner_.SetOutputStream(&GetOutputStream());
    inner_.SetErrorStream(&GetErrorStream());
    return inner_.ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      ++runs_;
      if (run.error_occurred) failures.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    inner_.ReportRuns(runs);
  }
  void Finalize() override { inner_.Finalize(); }

  std::vector<std::string> failures;
  std::size_t runs() const { return runs_; }

 private:
  benchmark::BenchmarkReporter& inner_;
  std::size_t runs_ = 0;
};

// A console reporter as Google Benchmark makes by default (colours only on a
// terminal).
inline std::unique_ptr<benchmark::ConsoleReporter> DefaultConsole() {
  return std::make_unique<benchmark::ConsoleReporter>(
      ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular);
}

// Runs the benchmarks the command line selected (after benchmark::Initialize)
// through `display` and gives the program's exit status: 0, or 1 when a
// benchmark reported an error or none ran, each failure named on standard
// error as "PROGRAM: FAILED: BENCHMARK: WHY".
inline int RunBenchmarks(const char* program, benchmark::BenchmarkReporter& display) {
  CheckingReporter checking(display);
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&checking);
  std::fflush(stdout);
  for (const std::string& f : checking.failures) std::fprintf(stderr, "%s: FAILED: %s\n", program, f.c_str());
  if (ran == 0) {
    std::fprintf(stderr, "%s: FAILED: no benchmark ran\n", program);
    return 1;
  }
  return checking.failures.empty() ? 0 : 1;
}

inline int RunBenchmarks(const char* program) {
  auto console = DefaultConsole();
  return RunBenchmarks(program, *console);
}

}  // namespace qx770::bench
