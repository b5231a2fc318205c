// The notifiers (Pellinor) that this Orvane started, one per printer number.
// The main thread starts them at start-up and reaps the ended ones on its
// timer; the device check starts one for a printer that it registers or that
// takes over a number. Every operation takes the object's own lock.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

class NotifierChildren {
 public:
  NotifierChildren() = default;
  NotifierChildren(const NotifierChildren&) = delete;
  NotifierChildren& operator=(const NotifierChildren&) = delete;

  // Starts the notifier for printer `printerNo` unless one started here for
  // that number still runs; true when one runs afterwards.
  bool StartIfNone(unsigned int printerNo);
  // True while a notifier started here for that number runs.
  bool Running(unsigned int printerNo);
  // Reaps the notifiers that have ended.
  void Reap();

 private:
  struct Child {
    pid_t pid;
    unsigned int printerNo;
  };
  void ReapLocked();
  std::mutex m_mtx;
  std::vector<Child> m_Children;
};
