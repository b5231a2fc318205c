/*
 * Holds recent print orders in a queue where Keep adds at the back and Take removes the match it
 * returns. Both first drop expired records from the front, through DropOldLocked, which relies on
 * its caller holding the mutex. JobNumberOf shares none of this state; it only reads a job number
 * out of a page description.
 */
#include "job_orders.h"

#include <algorithm>

#include "nsdk_clock.h"
#include "sdk_process.h"

namespace nvsd {

void JobOrders::DropOldLocked(long long now) {
  while (!kept_.empty() && now - kept_.front().madeMs >= kMaxAgeMs) kept_.pop_front();
}

void JobOrders::Keep(JobOrder order) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stamped under the lock, so that records join the queue in the order of their times;
  // DropOldLocked stops at the first one young enough.
  order.madeMs = nsdk::clk::Now();
  DropOldLocked(order.madeMs);
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                             [&](const JobOrder& o) { return o.job == order.job && o.serial == order.serial; }),
              kept_.end());
  kept_.push_back(std::move(order));
  while (kept_.size() > kKept) kept_.pop_front();
}

std::optional<JobOrder> JobOrders::Take(std::uint64_t job, const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropOldLocked(nsdk::clk::Now());
  auto it = std::find_if(kept_.begin(), kept_.end(),
                         [&](const JobOrder& o) { return o.job == job && o.serial == serial; });
  if (it == kept_.end()) return std::nullopt;
  JobOrder found = *it;
  kept_.erase(it);
  return found;
}

std::size_t JobOrders::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

bool JobNumberOf(const std::string& prnFileInfo, std::uint64_t* job) {
  // The third field, split as the print process splits the message.
  const std::vector<std::string> fields = PrnFileInfoFields(prnFileInfo);
  const std::string label = "JobNumber=";
  if (fields.size() < 3 || fields[2].compare(0, label.size(), label) != 0) return false;
  const std::string digits = fields[2].substr(label.size());
  // Ten digits at most keep std::stoull from throwing.
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *job = std::stoull(digits);
  return *job != 0;
}

}  // namespace nvsd
