// The ready flag of the main thread's checker threads (device check,
// firmware-update check).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "nsdk_clock.h"

// A checker thread's ready flag and its pause between passes: the pause ends
// at once when the flag is cleared (the server's stop), with no wake-ups
// before (a pause in short sleeps woke the thread hundreds of times a second
// on a faster clock, for nothing).
class CheckerReadyFlag {
 public:
  void Set(bool flag) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_flag = flag;
    }
    m_cond.notify_all();
  }
  const std::atomic<bool>& Flag() const { return m_flag; }
  bool IsSet() const { return m_flag.load(); }
  // Waits `ms` system milliseconds while the flag stays set; false when it
  // was cleared.
  bool Pause(nsdk::clk::Millis ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !nsdk::clk::WaitFor(m_cond, lock, ms, [this] { return !m_flag.load(); });
  }

 private:
  std::atomic<bool> m_flag{false};
  std::mutex m_mutex;
  std::condition_variable m_cond;
};
