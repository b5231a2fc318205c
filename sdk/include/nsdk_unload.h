// The process-wide state of the foundation, freed for good.
//
// A program keeps that state until it ends (its threads may still log or
// close senders during exit). A library that carries its own copy of the
// foundation (the client library) must free it as it is unloaded: the
// pointers to it go with the library's memory, so what it kept would stay
// behind in the host process, out of reach. It calls these then, once none
// of its threads runs any more and none of its senders or receivers is left.
// Using the foundation afterwards starts it afresh.
#pragma once

#include <atomic>
#include <mutex>

namespace nsdk {

namespace log {
// The log's source and its memory of repeated errors (a file sink that is
// still set up is removed from the logging core first).
void ReleaseState();
}  // namespace log

namespace ipc {
// The senders' shared I/O context and the registry of this process's
// sockets; the sender sockets still kept after their release are closed.
void ReleaseState();
}  // namespace ipc

// One process-wide object, made on first use and kept until Release (never
// destroyed at exit: a namespace-scope Releasable has no destructor to run).
template <class T>
class Releasable {
 public:
  T& Get() {
    if (T* p = p_.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> g(made_);
    T* p = p_.load(std::memory_order_relaxed);
    if (!p) {
      p = new T();
      p_.store(p, std::memory_order_release);
    }
    return *p;
  }
  // The object, or null when none is made.
  T* Peek() const { return p_.load(std::memory_order_acquire); }
  void Release() {
    std::lock_guard<std::mutex> g(made_);
    delete p_.exchange(nullptr);
  }

 private:
  std::atomic<T*> p_{nullptr};
  std::mutex made_;
};

}  // namespace nsdk
