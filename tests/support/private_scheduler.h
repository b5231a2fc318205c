// A private CUPS scheduler for one test: its own folder (laid out by
// tests/support/private-cups), listening only on a socket there. The
// constructor points CUPS_SERVER of this process, and so of every child it
// starts (Orvane, lpadmin, lpstat), at that socket and makes sure PATH holds
// /usr/sbin; the machine's own printing system is never touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_client.h"

namespace qx770::test {

class PrivateScheduler {
 public:
  PrivateScheduler();
  // The same, its filters and backends (the QX770 queues' own among them)
  // running their clocks `timeScale` times faster (QX770_TIME_SCALE), as
  // the Orvane and nvsd of the test do.
  explicit PrivateScheduler(double timeScale);
  ~PrivateScheduler();  // stops the scheduler, removes its folder, restores CUPS_SERVER
  PrivateScheduler(const PrivateScheduler&) = delete;
  PrivateScheduler& operator=(const PrivateScheduler&) = delete;

  // Runs cupsd and waits until it answers; false when it never did (within
  // a bound for a loaded machine).
  bool Start(int timeoutMs = 120000);
  // Stops cupsd (SIGTERM, then waits); clients fail to reach it afterwards.
  void Stop();
  // Kills cupsd (SIGKILL) as a crash would: its filters and backends run
  // on, and Start runs it again on the same folder and records.
  void Kill();
  const std::string& dir() const { return dir_; }
  std::string Socket() const { return dir_ + "/cups.sock"; }

  // Runs lpstat with the arguments; its exit status and standard output.
  int Lpstat(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // The device URIs by queue ("lpstat -v"); empty when there is no queue.
  std::string Devices() const;
  // Runs lp with the arguments; the job's id ("QUEUE-N"), or "" when the job
  // was refused (lp's output in *out).
  std::string Lp(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // What the scheduler tells of a job ("QUEUE-N"): its IPP job-state (0
  // when it cannot be asked), its job-state-reasons joined by ",", its
  // status message (job-printer-state-message) and the sheets its backend
  // counted (job-media-sheets-completed, one a PAGE: line).
  struct JobInfo {
    int state = 0;
    std::string reasons;
    std::string message;
    int sheets = 0;
  };
  JobInfo Job(const std::string& id) const;

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> cupsd_;
  std::string oldServer_;
  bool hadServer_ = false;
};

}  // namespace qx770::test
