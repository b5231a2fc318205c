// What a soak client still waits for: the copies it was told were accepted
// and have not ended, and the orders it ended whose completion has not come.
// A notice travels apart from the reply to the request, so a copy's end or
// an order's completion may come before the reply that names it; both are
// counted either way round.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace qx770::soak {

// CLOCK_MONOTONIC in milliseconds (the journal's and the driver's clock).
inline long long MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Copies accepted and not yet ended, over every printer of the process.
struct Outstanding {
  using Key = std::pair<unsigned, std::uint32_t>;  // (printer, print or order id)
  std::mutex m;
  std::condition_variable cv;
  std::map<Key, long> copies;  // copies left
  std::map<Key, long> early;   // copies that ended before their print was accepted here
  long total = 0;
  void Add(unsigned p, std::uint32_t id, long n) {
    std::lock_guard<std::mutex> g(m);
    auto e = early.find({p, id});
    if (e != early.end()) {
      const long gone = std::min(n, e->second);
      n -= gone;
      if ((e->second -= gone) == 0) early.erase(e);
    }
    if (n <= 0) {
      cv.notify_all();
      return;
    }
    copies[{p, id}] += n;
    total += n;
  }
  void End(unsigned p, std::uint32_t id) {
    std::lock_guard<std::mutex> g(m);
    auto it = copies.find({p, id});
    if (it == copies.end()) {
      // Its acceptance is still on its way (or never comes: the driver's
      // accounting names a copy nobody accepted).
      ++early[{p, id}];
      return;
    }
    if (--it->second == 0) copies.erase(it);
    --total;
    cv.notify_all();
  }
  // Ended orders wait for their own completion notice, which may come
  // before the end's reply has been taken.
  std::set<Key> endedOrders, completedOrders;
  void OrderEnded(unsigned p, std::uint32_t o) {
    std::lock_guard<std::mutex> g(m);
    if (!completedOrders.erase({p, o})) endedOrders.insert({p, o});
  }
  void OrderCompleted(unsigned p, std::uint32_t o) {
    std::lock_guard<std::mutex> g(m);
    if (!endedOrders.erase({p, o})) completedOrders.insert({p, o});
    cv.notify_all();
  }
  // Waits until at most `limit` copies are left (with no limit: and every
  // ended order has completed) or the time (MonotonicMs) is over.
  bool WaitAtMost(long limit, long long untilMs) {
    std::unique_lock<std::mutex> g(m);
    while (total > limit || (limit == 0 && !endedOrders.empty())) {
      long long left = untilMs - MonotonicMs();
      if (left <= 0) return false;
      cv.wait_for(g, std::chrono::milliseconds(std::min<long long>(left, 200)));
    }
    return true;
  }
  long Left() {
    std::lock_guard<std::mutex> g(m);
    return total + static_cast<long>(endedOrders.size());
  }
  // Prints on another paper than the roll's, oldest first: (order, print) per printer.
  std::map<unsigned, std::deque<std::pair<std::uint32_t, std::uint32_t>>> otherPaper;
  void AddOtherPaper(unsigned p, std::uint32_t orderId, std::uint32_t id) {
    std::lock_guard<std::mutex> g(m);
    otherPaper[p].emplace_back(orderId, id);
  }
  // Takes the oldest print on other paper of printer p that has not ended.
  bool TakeOtherPaper(unsigned p, std::uint32_t* orderId, std::uint32_t* id) {
    std::lock_guard<std::mutex> g(m);
    auto& q = otherPaper[p];
    while (!q.empty()) {
      auto [o, i] = q.front();
      q.pop_front();
      if (copies.count({p, i})) {
        *orderId = o;
        *id = i;
        return true;
      }
    }
    return false;
  }
};

}  // namespace qx770::soak
