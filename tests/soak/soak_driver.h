// The whole system under load and faults: the real Orvane on a temporary
// root with sixteen simulated printers (USB 2.0 rate model), client
// processes over the client library running orders, faults injected through
// qx770-sim, one client killed in the middle of its orders. Afterwards the
// prints are accounted from three sides (what each client was told, what the
// simulated printers received and cut, Orvane's queue snapshot files) and
// Orvane's resources are compared with its idle figures.
//
// Shared by the soak test and the soak benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qx770::test {

struct SoakConfig {
  unsigned seed = 1;
  int printers = 16;
  int clients = 16;
  int printersPerClient = 4;
  unsigned ordersPerPrinter = 1000;  // per client and printer; the load time usually ends them first
  int loadMs = 30000;                // how long clients start new orders
  int faultEveryMs = 1500;           // mean gap between injected faults
  bool killClient = true;            // one client is killed with SIGKILL in the middle
  // Whether the server sends prints to the printers: 1 yes, 0 no, -1 found
  // out in the warm-up (a band reaches a printer within printingProbeMs).
  // When it does not, the copies still queued after the warm-up and after
  // the load are ended by unplugging every printer.
  int expectPrinting = -1;
  int printingProbeMs = 5000;
  // End what is still queued after the warm-up and after the load by
  // unplugging every printer even when the server prints (a bounded run).
  bool drainByUnplug = false;
  // While the server prints: how many of its copies a client keeps under way.
  int printingInFlight = 3;
  int drainMs = 60000;        // bound of the wait for every copy to end
  int drainStallMs = 60000;   // the wait ends early when no copy ended for this long
  bool verbose = false;
};

struct ResourceSample {
  long long ms = 0;  // since the load started (negative: before)
  long rssKb = 0;
  int threads = 0;
  int fds = 0;
};

struct SoakReport {
  unsigned seed = 0;
  bool printing = false;  // whether the server sent prints to the printers
  // Accounting.
  long printsOrdered = 0, copiesOrdered = 0, refused = 0;
  // Order starts refused: while another client's order was open on the
  // printer, or while the printer was unplugged.
  long orderRefusalsBusy = 0, orderRefusalsOffline = 0;
  // What the clients did to their prints (answered requests).
  long cancels = 0, orderCancels = 0, pauses = 0, forcePrints = 0, declines = 0;
  std::map<unsigned, long> copiesByResult;  // VQS_RESULT_... -> copies
  std::map<int, long> cutByPrinter;         // simulator prints per printer
  std::map<int, long> printedByPrinter;     // copies reported printed per printer
  std::vector<std::string> mismatches;
  std::vector<std::string> faults;          // what was injected, with its time
  double loadSeconds = 0, completionsPerSecond = 0;
  // Where the run's time went (the warm-up figure includes the start).
  double startSeconds = 0, warmUpSeconds = 0, drainSeconds = 0, checkSeconds = 0;
  double p50Ms = 0, p99Ms = 0;              // request to completion
  long snapshots = 0;
  // Resources.
  ResourceSample idle, peak, final;
  std::vector<ResourceSample> samples;
  std::vector<std::string> boundProblems;
  bool ok() const { return mismatches.empty() && boundProblems.empty(); }
  std::string Table() const;
};

SoakReport RunSoak(const SoakConfig& config);

}  // namespace qx770::test
