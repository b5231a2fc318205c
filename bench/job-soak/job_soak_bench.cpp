// Throughput and accounting of the job side under a soak: sixteen printers
// on the real USB side and the simulated printers, each with many orders,
// random print and order cancels and one printer unplugged in the middle,
// through the job threads and the printing stand-in pipeline. Prints
// printed per second overall and per printer, and the account of every
// copy (requested, printed, cancelled, error, missing, repeated, unknown).
//
// The reference, measured in the same run on the same USB sides and
// printers: the same bands for the same number of prints per printer, sent
// straight to each USB side without the job side (one sender thread per
// printer). The ratio is the job side's prints per second over the
// reference's.
//
//   bench_job_soak [ORDERS_PER_PRINTER] [SEED]   (default 20, 1)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CPrintInfo.h"
#include "SdkUsbCommunicator.h"
#include "nsdk_clock.h"
#include "print_soak.h"
#include "printing_rig.h"
#include "stand_in_bands.h"

using namespace qx770::test;

namespace {

constexpr unsigned int kPrinters = 16;
constexpr unsigned int kUnits = 10;
constexpr std::size_t kDataBytes = 65536;

// Sends n prints' bands straight to printer p's USB side; false when a band
// did not go out.
bool SendStraight(PrintingRig& rig, unsigned int p, std::uint32_t n) {
  StandInBands bands(p, rig.UsbPort(p));
  CPrintInfo print;
  std::memset(&print, 0, sizeof print);
  print.hPrinter = ((p - 1) << 28) | 1;
  print.orderId = 999;
  print.copies = 1;
  auto never = [] { return false; };
  if (bands.Send(print, bands.Header(), 0, 0, never) != StandInBands::Result::sent) return false;
  for (std::uint32_t i = 1; i <= n; ++i) {
    print.printID = i;
    if (bands.Send(print, bands.PageStart(), 0, i, never) != StandInBands::Result::sent ||
        bands.Send(print, StandInBands::Data(kDataBytes, i), 0, i, never) != StandInBands::Result::sent ||
        bands.Send(print, bands.PageEnd(i == n), 1, i, never) != StandInBands::Result::sent)
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned int orders = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 20;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  TempRoot root;
  PrintingRig::Options options;
  options.printers = kPrinters;
  options.bandUnits = kUnits;
  options.dataBytes = kDataBytes;
  options.jobWaitMs = 100;
  options.deviceIdIntervalMs = 20;
  PrintingRig rig(root, options);
  std::string why;
  if (!rig.Start(&why)) {
    std::fprintf(stderr, "rig did not start: %s\n", why.c_str());
    return 1;
  }

  PrintSoakOptions soak;
  soak.seed = seed;
  soak.ordersPerPrinter = orders;
  soak.maxPrintsPerOrder = 5;
  soak.detachPrinter = kPrinters;
  soak.waitSeconds = 600;
  const PrintSoakAccount account = RunPrintSoak(rig, soak);
  const PrintSoakAccount::Printer total = account.Total();

  // The reference: the same number of prints per printer, straight.
  std::vector<std::uint32_t> before(kPrinters + 1);
  for (unsigned int p = 1; p <= kPrinters; ++p) before[p] = rig.SimPrints(p);
  std::atomic<bool> ok{true};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (unsigned int p = 1; p <= kPrinters; ++p) {
    const std::uint32_t n = account.printers[p - 1].printed;
    if (n == 0) continue;
    senders.emplace_back([&, p, n] {
      if (!SendStraight(rig, p, n)) ok = false;
    });
  }
  for (auto& t : senders) t.join();
  const bool printed = rig.Main().WaitUntil(
      [&] {
        for (unsigned int p = 1; p <= kPrinters; ++p)
          if (rig.SimPrints(p) - before[p] < account.printers[p - 1].printed) return false;
        return true;
      },
      600);
  const double straightSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rig.Stop();

  std::printf("job-soak: %u printers, %u orders each, seed %llu, %zu bytes per print\n", kPrinters, orders,
              static_cast<unsigned long long>(seed), kDataBytes);
  std::printf("accounting: requested %u  printed %u  cancelled %u  error %u  missing %u  repeated %u  unknown %u%s\n",
              total.requested, total.printed, total.cancelled, total.error, total.missing, total.repeated,
              total.unknown, account.complete ? "" : "  (INCOMPLETE)");
  if (!account.note.empty()) std::printf("note: %s\n", account.note.c_str());
  const double jobRate = total.printed / account.seconds;
  std::printf("job side:  %u prints in %.2f s = %.1f prints/s overall\n", total.printed, account.seconds, jobRate);
  std::printf("per printer (prints/s):");
  for (unsigned int p = 1; p <= kPrinters; ++p)
    std::printf(" %u:%.1f%s", p, account.printers[p - 1].printed / account.seconds,
                account.printers[p - 1].detached ? "(unplugged)" : "");
  std::printf("\n");
  if (!ok || !printed) {
    std::printf("reference: the straight bands did not all print\n");
    return 1;
  }
  const double straightRate = total.printed / straightSeconds;
  std::printf("reference: %u prints straight to the USB sides in %.2f s = %.1f prints/s\n", total.printed,
              straightSeconds, straightRate);
  std::printf("ratio job side / reference: %.3f\n", jobRate / straightRate);
  const bool clean = account.complete && total.missing == 0 && total.repeated == 0 && total.unknown == 0;
  return clean ? 0 : 2;
}
