/*
 * Decides under one mutex whether a refusal is logged at once or added to its user's entry; ended
 * counts wait for Due, so the caller has to keep calling it.
 */
#include "xpc/refusal_tally.h"

namespace xpc {

bool RefusalTally::Note(const PeerInfo& peer, const std::string& why, nsdk::clk::Millis now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(peer.uid);
  // An ended minute with refusals is kept, and this one joins its count until Due hands it out.
  if (it != users_.end() && now >= it->second.until && it->second.count.refusals == 0) {
    users_.erase(it);
    it = users_.end();
  }
  if (it == users_.end()) {
    if (users_.size() >= kUsersCounted) return true;
    Open open;
    open.until = now + kMinuteMs;
    open.count.uid = peer.uid;
    users_.emplace(peer.uid, std::move(open));
    return true;
  }
  Count& count = it->second.count;
  ++count.refusals;
  count.last = peer;
  count.lastWhy = why;
  return false;
}

std::vector<RefusalTally::Count> RefusalTally::Due(nsdk::clk::Millis now) {
  std::vector<Count> due;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = users_.begin(); it != users_.end();) {
    if (now < it->second.until) {
      ++it;
    } else if (it->second.count.refusals == 0) {
      it = users_.erase(it);
    } else {
      due.push_back(std::move(it->second.count));
      it->second.count = Count{};
      it->second.count.uid = it->first;
      // Counted from now, not from the old end: a minute over at 60000 but seen at 75000 is
      // followed by one until 135000.
      it->second.until = now + kMinuteMs;
      ++it;
    }
  }
  return due;
}

}  // namespace xpc
