// One client process of the request load: a thread per printer, each
// through the client library (loaded by dlopen) opening its printer and
// sending rounds of print-state, close-check, order-check and start/end-order
// requests, checking that every reply is the one to its own request.
//
//   client_load LIBRARY PRINTERS ROUNDS [LATENCY_FILE]
//
// Prints "calls=N errors=E mismatched=M seconds=S" and ends with status 0
// only when every call was answered with its own reply (a refusal counts as
// an answer); the round-trip times in nanoseconds go to LATENCY_FILE, one a
// line, when it is given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vqs.h"
#include "vqs_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  unsigned long calls = 0, errors = 0, mismatched = 0;
  std::vector<long long> latencies;
};

std::uint32_t U32(const unsigned char* b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b + off, 4);
  return v;
}

// One thread: its printer's rounds.
void Run(qx770::test::VqsLibrary& lib, std::uint32_t printerNo, unsigned long rounds, Stats& s) {
  std::uint32_t h = 0;
  if (lib.OpenPrinter(printerNo, &h) != VQS_OK) {
    ++s.errors;
    return;
  }
  auto notice = std::make_unique<VQS_Notice>();
  // Timed call; checks that the last reply has the code and names the handle.
  auto call = [&](auto&& f, std::uint16_t replyCode, int lowest, int highest) {
    auto t0 = Clock::now();
    int rc = f();
    s.latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    ++s.calls;
    if (rc < 0) {
      ++s.errors;
      std::fprintf(stderr, "printer %u: call for 0x%04x failed: %d\n", printerNo, replyCode, rc);
      return rc;
    }
    std::uint16_t code = 0;
    unsigned char body[64];
    std::uint32_t len = sizeof body;
    if (lib.GetLastReply(&code, body, &len) != VQS_OK || code != replyCode || len < 8 || U32(body, 4) != h ||
        rc < lowest || rc > highest) {
      ++s.mismatched;
      std::fprintf(stderr, "printer %u: reply 0x%04x (wanted 0x%04x) rc %d\n", printerNo, code, replyCode, rc);
    }
    return rc;
  };
  for (unsigned long r = 0; r < rounds; ++r) {
    std::uint32_t state = 0, orderId = 0;
    call([&] { return lib.GetPrintStatus(h, 0x7FFFFFFF, &state); }, 0x400A, 0, 0);
    call([&] { return lib.CheckClose(h); }, 0x400D, 0, 1);
    call([&] { return lib.CheckOrder(h); }, 0x4023, 0, 1);
    int rc = call([&] { return lib.StartOrder(h, &orderId, 0); }, 0x4005, 0, 1);
    if (rc == VQS_OK) call([&] { return lib.EndOrder(h, orderId); }, 0x4006, 0, 0);
    while (lib.WaitNotice(h, 0, notice.get()) == VQS_OK) {
    }
  }
  lib.ClosePrinter(h, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: client_load LIBRARY PRINTERS ROUNDS [LATENCY_FILE]\n");
    return 2;
  }
  qx770::test::VqsLibrary lib;
  if (!lib.Load(argv[1])) {
    std::fprintf(stderr, "%s\n", lib.error.c_str());
    return 2;
  }
  unsigned long printers = std::strtoul(argv[2], nullptr, 10);
  unsigned long rounds = std::strtoul(argv[3], nullptr, 10);
  if (printers < 1 || printers > 16) return 2;
  if (lib.OpenSdk() != VQS_OK) return 2;
  std::vector<Stats> stats(printers);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (unsigned long p = 1; p <= printers; ++p)
    threads.emplace_back([&, p] { Run(lib, static_cast<std::uint32_t>(p), rounds, stats[p - 1]); });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  lib.CloseSdk();
  Stats all;
  for (auto& s : stats) {
    all.calls += s.calls;
    all.errors += s.errors;
    all.mismatched += s.mismatched;
  }
  if (argc > 4) {
    if (FILE* f = std::fopen(argv[4], "w")) {
      for (auto& s : stats)
        for (long long ns : s.latencies) std::fprintf(f, "%lld\n", ns);
      std::fclose(f);
    }
  }
  std::printf("calls=%lu errors=%lu mismatched=%lu seconds=%.3f\n", all.calls, all.errors, all.mismatched, seconds);
  return all.errors == 0 && all.mismatched == 0 && all.calls > 0 ? 0 : 1;
}
