// A soak of the job side on the printing rig: every printer gets several
// orders, with print and order cancels at random among them (repeated ones,
// ones of prints already printed and of unknown ids included), and one
// printer is unplugged and plugged in again in the middle. Afterwards it
// accounts for every copy: requested, printed, cancelled, ended in error,
// missing (no completion), repeated (more completions than copies) and
// unknown (completions of no request).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "printing_rig.h"

namespace qx770::test {

struct PrintSoakOptions {
  std::uint64_t seed = 1;
  unsigned int ordersPerPrinter = 4;
  unsigned int maxPrintsPerOrder = 3;
  unsigned int maxCopies = 2;
  double cancelChance = 0.35;      // after each order, a random cancel with this chance
  unsigned int detachPrinter = 0;  // 0: none
  int waitSeconds = 120;           // the longest wait for all completions
};

struct PrintSoakAccount {
  struct Printer {
    std::uint32_t requested = 0, printed = 0, cancelled = 0, error = 0, missing = 0, repeated = 0, unknown = 0,
                  badResult = 0;
    std::uint32_t simPrints = 0;  // prints the simulated printer cut
    bool detached = false;
  };
  std::vector<Printer> printers;
  double seconds = 0;  // from the first request to the last completion
  bool complete = false;  // every copy was accounted for in time
  std::string note;       // what went wrong, for the failure message

  Printer Total() const;
};

PrintSoakAccount RunPrintSoak(PrintingRig& rig, const PrintSoakOptions& options);

}  // namespace qx770::test
