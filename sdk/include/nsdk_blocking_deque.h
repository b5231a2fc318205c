// Named double-ended queues of pointers that carry work between the threads
// of one process.
//
// blocking_deque: its own mutex and condition variable; the taking operations
// wait until an element is there. Only the change from empty to non-empty
// wakes the waiters (all of them); each re-checks after waking.
// queue: no lock, no waiting; its owner guards it with a lock of its own and
// works on `elements` directly for everything but taking from the ends.
//
// Neither owns what the pointers point to: whoever takes an element out owns
// it from then on. No operation of blocking_deque lets an exception out; it
// logs it and returns a neutral result (null, true for empty, 0 for size).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "nsdk_clock.h"
#include "nsdk_log.h"

namespace nsdk::bdeque {

template <class T>
class blocking_deque {
 public:
  blocking_deque() = default;
  blocking_deque(const blocking_deque&) = delete;
  blocking_deque& operator=(const blocking_deque&) = delete;

  void setName(std::string name) {
    try {
      name_ = name;
    } catch (...) {
      NSDK_LOGF(error, "%s queueName=%s", nsdk::log::ExceptionText().c_str(), name.c_str());
    }
  }
  const std::string& name() const { return name_; }

  void enqueue(T& item) { put(item, false, "enqueue"); }
  void enqueue_front(T& item) { put(item, true, "enqueue_front"); }

  // Waits while the deque is empty, then removes and returns the front element.
  T dequeue() { return take(false, "dequeue"); }
  // Waits while the deque is empty, then removes and returns the back element.
  T dequeue_back() { return take(true, "dequeue_back"); }

  // Waits while the deque is empty, then returns the element at pos (from the
  // front) without removing it; a position past the end gives null.
  T at(std::uint64_t pos) {
    trace("at in.");
    T item{};
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return !elements_.empty(); });
      item = elements_.at(static_cast<std::size_t>(pos));
    } catch (...) {
      NSDK_LOGF(error, "%s pos=%llu", nsdk::log::ExceptionText().c_str(), static_cast<unsigned long long>(pos));
      return T{};
    }
    trace("at out.");
    return item;
  }

  bool empty() {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      bool e = elements_.empty();
      trace(std::string("empty=") + (e ? "1" : "0") + ").");
      return e;
    } catch (...) {
      NSDK_LOG(error, nsdk::log::ExceptionText());
    }
    return true;
  }

  // Waits up to `ms` (clock seam) for an element to be there, without taking
  // it; true when there is one.
  bool wait_not_empty_for(nsdk::clk::Millis ms) {
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      return nsdk::clk::WaitFor(cond_, lock, ms, [this] { return !elements_.empty(); });
    } catch (...) {
      failed("wait_not_empty_for");
      return false;
    }
  }

  std::uint64_t size() {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      std::uint64_t n = elements_.size();
      trace("size(" + std::to_string(n) + ").");
      return n;
    } catch (...) {
      NSDK_LOG(error, nsdk::log::ExceptionText());
    }
    return 0;
  }

 private:
  void trace(const std::string& what) const {
    if (nsdk::log::Enabled(nsdk::log::Severity::trace))
      nsdk::log::Write(nsdk::log::Severity::trace, "bdeque [" + name_ + "] " + what);
  }

  // The error record of operation `op` for the exception being handled.
  static void failed(const char* op) {
    nsdk::log::Write(nsdk::log::Severity::error,
                     std::string("nsdk_blocking_deque::") + op + "()" + nsdk::log::ExceptionText());
  }

  void put(T& item, bool front, const char* op) {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      bool wasEmpty = elements_.empty();
      if (front) elements_.push_front(item);
      else elements_.push_back(item);
      if (wasEmpty) cond_.notify_all();
    } catch (...) {
      failed(op);
      return;
    }
    trace(std::string(op) + ".");
  }

  T take(bool back, const char* op) {
    trace(std::string(op) + " in.");
    T item{};
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return !elements_.empty(); });
      if (back) {
        item = elements_.back();
        elements_.pop_back();
      } else {
        item = elements_.front();
        elements_.pop_front();
      }
    } catch (...) {
      failed(op);
      return T{};
    }
    trace(std::string(op) + " out.");
    return item;
  }

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<T> elements_;
};

template <class T>
class queue {
 public:
  explicit queue(std::string name = std::string()) : name(std::move(name)) {}

  // The front element, removed; null when there is none.
  T dequeue() {
    if (elements.empty()) return T{};
    T item = elements.front();
    elements.pop_front();
    return item;
  }
  // The back element, removed; null when there is none.
  T dequeue_back() {
    if (elements.empty()) return T{};
    T item = elements.back();
    elements.pop_back();
    return item;
  }

  std::string name;
  std::deque<T> elements;
};

}  // namespace nsdk::bdeque
