// What a queue job makes of its order once the print server that took it
// was started again: the order went with the server's earlier run (a server
// started again gives order ids anew and knows none of the earlier ones),
// so the job counts the copies the printer cut and prints the copies not cut
// as a new order, once the printer is ready, each copy once. Nothing here
// talks to the server: the backend hands in what it saw of the order and of
// the printer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qx770::printfilter {

// What the backend saw of an order whose print server was started again.
struct OrderAcrossRestart {
  std::uint32_t copies = 0;   // the order's copies
  std::uint32_t printed = 0;  // the copies the earlier run told cut
  // The earlier run had told the fate of every copy it held: the order
  // ended, its copies at the printer dropped (a fault waited out, the
  // printer not unplugged meanwhile), so `printed` is the whole count.
  bool ended = false;
  // The printer's cut counter when the backend began to follow the order
  // (nullopt: not read), the copies told cut by then, and the counter once
  // the printer is ready again under the new run (nullopt: not read). The
  // printer drops what it held when the new run opens it, so the counter
  // tells what it cut of the order meanwhile.
  std::optional<std::uint32_t> cutsAtStart;
  std::uint32_t printedAtStart = 0;
  std::optional<std::uint32_t> cutsNow;
};

// The copies cut, and whether the copies not cut may be printed again: only
// when the count is known (the order ended with its count told, or the cut
// counter read before and after), so that no copy is cut twice.
struct CopiesAfterRestart {
  std::uint32_t cut = 0;
  bool printAgain = false;
  bool operator==(const CopiesAfterRestart&) const = default;
};
CopiesAfterRestart CountAfterRestart(const OrderAcrossRestart& order);

// Whether the print server that gave an order (its run, job_links.h
// PrintServerRun) was started again since: the run now is a known one and
// another. An empty or unknown run ("" or "-") never tells a restart.
bool ServerStartedAgain(const std::string& orderRun, const std::string& runNow);
// Whether the print server running now is the run `run` (known, not ""):
// an order's id names the order only in the run that gave it.
bool InRun(const std::string& run);

}  // namespace qx770::printfilter
