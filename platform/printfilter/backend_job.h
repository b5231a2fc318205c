// What the parts of the backend QX770usb share while it runs a job: whether
// the job was stopped (the one process-wide state, which its SIGTERM handler
// sets, beside the scheduler that started the backend), what its stop means
// (scheduler_stop.h), what it last told the scheduler of the queue's printer, the
// printer as the backend sees it, the order the job's pages became, and the
// job's own state (its id, its one deadline, the sheets it told).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client_library.h"
#include "job_accounting.h"
#include "nsdk_clock.h"
#include "printer_state.h"
#include "scheduler_lines.h"
#include "scheduler_stop.h"
#include "vqs.h"

namespace qx770::printfilter {

// Whether the job was stopped since StopJobOnTerm: SIGTERM, or the
// scheduler that started the backend has gone (killed: the backend's parent
// changed), when the job may run again beside this run.
bool JobStopped();
// From here on SIGTERM stops the job, and so does the going of the
// scheduler that started the backend (its parent now).
void StopJobOnTerm();

// The queue's state lines as last told to the scheduler, so that a printer
// that does not change is not told again every step.
class StateReport {
 public:
  // Tells `lines` unless they were the last told.
  void Report(const SchedulerLines& lines);
  // The printer `serial` is offline (`why`).
  void Offline(const std::string& serial, const std::string& why);
  // Whether `lines` were the last told.
  bool Told(const SchedulerLines& lines) const { return lines == told_; }
  // The reasons were cleared (or the message replaced): the next report is
  // told whatever it is.
  void Forget() { told_.clear(); }

 private:
  SchedulerLines told_;
};

// The queue's printer as the backend sees it: its record of the status
// store, read again at each report.
struct QueuePrinter {
  ClientLibrary& library;
  StateReport& report;
  std::string serial;
  ErrorTable table;
  bool known = false;  // the record below was read
  std::uint32_t printerNo = 0;
  VQS_PrinterRecord record{};
  PrinterState state;

  QueuePrinter(ClientLibrary& lib, StateReport& r, std::string s);

  // Reads the printer's state and reports it (`suffix` after its message).
  void Read(const std::string& suffix = "");
  bool Offline() const;
  bool Raised(std::uint32_t code) const;
  bool Paused() const { return Raised(kButtonPause); }
};

// The order the job's pages became, which the backend owns: the print
// server's printer number (0: the printer the queue's device URI names), the
// order's id and its user (the user nvsd served).
struct JobOrder {
  std::uint32_t printerNo = 0;
  std::uint32_t orderId = 0;
  std::uint32_t uid = 0;
  std::string run;  // the print server's run that gave the id (job_links.h)
};

// The job the backend runs.
struct BackendJob {
  std::int32_t jobId = 0;        // as the scheduler gave it (its first argument)
  nsdk::clk::Millis deadline = 0;  // the job's one deadline (kJobBoundMs from the backend's start)
  SheetTally sheets;             // the sheets told (PAGE: lines count on across documents)
  StateReport report;            // the printer's state as last told
  int lockFd = -1;               // the job's lock (JobLock), which the order's guard keeps too
  std::optional<StopVerdict> stop;  // what its stop means, once asked (StopOf)
};

// What the job's stop means (JudgeStop), asked of the scheduler once the
// job was stopped.
const StopVerdict& StopOf(BackendJob& job);
// The job was stopped as its user's cancel (or it ended at the scheduler).
bool JobCancelled(BackendJob& job);
// The job was stopped for a run of it to come: paused, held, moved, the
// scheduler stopped or gone.
bool JobLeaves(BackendJob& job);

}  // namespace qx770::printfilter
