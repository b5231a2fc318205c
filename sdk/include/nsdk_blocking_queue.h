// The message queue of a receiver: its connection threads put frames in, the
// owner thread takes them out one at a time.
//
// Only the change from empty to non-empty wakes the waiters (all of them);
// every waiter looks again after each wake-up, so no wake-up is lost. A
// waiter first looks for a short moment without sleeping (kSpinMicros), which
// saves the wake-up of a message that follows closely on its request. No
// operation lets an exception out: it logs it and gives a neutral result
// (nothing queued, an empty element, 0, false).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "nsdk_clock.h"
#include "nsdk_log.h"

namespace nsdk::bqueue {

template <class T>
class blocking_queue {
 public:
  static constexpr int kSpinMicros = 100;

  blocking_queue() = default;
  blocking_queue(const blocking_queue&) = delete;
  blocking_queue& operator=(const blocking_queue&) = delete;

  // True when the element was queued.
  bool enqueue(const T& item) {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      bool wasEmpty = elements_.empty();
      elements_.push_back(item);
      count_.store(elements_.size(), std::memory_order_release);
      if (wasEmpty) cond_.notify_all();
      return true;
    } catch (...) {
      NSDK_LOG(error, nsdk::log::ExceptionText());
    }
    return false;
  }

  // Waits while the queue is empty, then removes and returns the front element.
  T dequeue() {
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return !elements_.empty(); });
      T item = elements_.front();
      elements_.pop_front();
      count_.store(elements_.size(), std::memory_order_release);
      return item;
    } catch (...) {
      NSDK_LOG(error, nsdk::log::ExceptionText());
    }
    return T{};
  }

  // Waits while the queue is empty, then returns a copy of the front element.
  T front() {
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return !elements_.empty(); });
      return elements_.front();
    } catch (...) {
      NSDK_LOG(error, nsdk::log::ExceptionText());
    }
    return T{};
  }

  std::size_t size() {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      return elements_.size();
    } catch (...) {
      NSDK_LOG(error, nsdk::log::ExceptionText());
    }
    return 0;
  }

  // timeoutMs 0: waits without end until an element is queued. Otherwise
  // waits at most timeoutMs (through the clock seam); false when none came.
  bool wait_avalable(unsigned short timeoutMs) {
    try {
      spin();
      std::unique_lock<std::mutex> lock(mutex_);
      auto ready = [this] { return !elements_.empty(); };
      if (timeoutMs == 0) {
        cond_.wait(lock, ready);
        return true;
      }
      return nsdk::clk::WaitFor(cond_, lock, timeoutMs, ready);
    } catch (...) {
      NSDK_LOGF(error, "%s timeout=%u", nsdk::log::ExceptionText().c_str(), static_cast<unsigned>(timeoutMs));
    }
    return false;
  }

  // Removes every element, handing each to `release` (the owner frees what
  // the elements own).
  template <class F>
  void drain(F&& release) {
    std::deque<T> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(elements_);
      count_.store(0, std::memory_order_release);
    }
    for (auto& item : taken) release(item);
  }

 private:
  // Looks for an element without the lock for at most kSpinMicros. (Giving
  // the processor away meanwhile would cost far more than the look saves on a
  // busy machine: the waiter would come back only after another's time slice.)
  void spin() const {
    if (count_.load(std::memory_order_acquire) > 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
    do {
      for (int k = 0; k < 16; ++k) {
        if (count_.load(std::memory_order_acquire) > 0) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    } while (std::chrono::steady_clock::now() < end);
  }

  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<T> elements_;
};

}  // namespace nsdk::bqueue
