#include "server_restart.h"

#include <algorithm>

#include "job_accounting.h"
#include "job_links.h"
#include "nsdk_counters.h"

namespace qx770::printfilter {

CopiesAfterRestart CountAfterRestart(const OrderAcrossRestart& order) {
  if (order.ended) return {std::min(order.printed, order.copies), true};
  if (!order.cutsAtStart || !order.cutsNow) return {std::min(order.printed, order.copies), false};
  // The counter counts every cut of the printer: the order's own cuts are at
  // most its copies, and never fewer than the earlier run told.
  const std::uint32_t moved = nsdk::Counter16Moved(*order.cutsAtStart, *order.cutsNow);
  return {std::min(order.copies, CutAfterServerStop(order.printed, order.printedAtStart, moved, order.copies)), true};
}

bool ServerStartedAgain(const std::string& orderRun, const std::string& runNow) {
  const auto known = [](const std::string& run) { return !run.empty() && run != "-"; };
  return known(orderRun) && known(runNow) && orderRun != runNow;
}

bool InRun(const std::string& run) { return !run.empty() && PrintServerRun() == run; }

}  // namespace qx770::printfilter
