/*
 * Turns two signs of a stop, SIGTERM and a changed parent process, into one verdict on the job,
 * and tells the scheduler the printer's state only when it has changed. StopJobOnTerm must run
 * first, as neither sign is seen before it. The verdict is kept in the job, so JobCancelled and
 * JobLeaves cannot disagree. QueuePrinter::Read refreshes the record and state that Offline and
 * Raised answer from.
 */
#include "backend_job.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <iterator>
#include <optional>

namespace qx770::printfilter {

namespace {

// Set by the SIGTERM handler: the only state of the backend a signal
// handler touches.
volatile sig_atomic_t g_cancelled = 0;
void OnTerm(int) { g_cancelled = 1; }
// The scheduler that started the backend (0: not known yet).
pid_t g_scheduler = 0;

// A process whose parent exits is given another parent, so a getppid() that differs from the
// remembered one means the scheduler is gone.
bool SchedulerGone() { return g_scheduler != 0 && ::getppid() != g_scheduler; }

}  // namespace

bool JobStopped() { return g_cancelled != 0 || SchedulerGone(); }

const StopVerdict& StopOf(BackendJob& job) {
  if (!job.stop) {
    // A scheduler that is gone is judged without being asked. Callers test JobStopped first:
    // without a stop, this would keep a termination's verdict for good.
    job.stop = SchedulerGone() ? JudgeStop(StopEvent::schedulerGone, {}, "")
                               : AskWhyStopped(StopEvent::terminated, job.jobId);
  }
  return *job.stop;
}

bool JobCancelled(BackendJob& job) { return JobStopped() && StopOf(job).action == StopAction::cancel; }

bool JobLeaves(BackendJob& job) { return JobStopped() && StopOf(job).action != StopAction::cancel; }

void StopJobOnTerm() {
  g_scheduler = ::getppid();
  struct sigaction term {};
  // sa_flags stays 0, so without SA_RESTART a SIGTERM can end a blocking system call with EINTR.
  term.sa_handler = OnTerm;
  sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);
}

void StateReport::Report(const SchedulerLines& lines) {
  if (lines == told_) return;
  told_ = lines;
  WriteLines(lines);
}

void StateReport::Offline(const std::string& serial, const std::string& why) {
  Report(StateLines(OfflinePrinter(serial, why)));
}

QueuePrinter::QueuePrinter(ClientLibrary& lib, StateReport& r, std::string s)
    : library(lib), report(r), serial(std::move(s)) {
  std::string why;
  if (!table.Load(&why)) WriteLineF(Keyword::debug, "the printer's codes are shown as numbers: %s", why.c_str());
}

void QueuePrinter::Read(const std::string& suffix) {
  std::string why;
  VQS_RegistPrinter printer{};
  // Cleared first, so that after a failed read Raised does not search the codes left in an older
  // record.
  known = false;
  if (!library.Find(serial, &printer, &why)) {
    state = OfflinePrinter(serial, why);
  } else if (int rc = library.Record(printer.printerNo, &record); rc != VQS_OK) {
    state = OfflinePrinter(serial, "its state cannot be read: " + ResultWords(rc));
  } else {
    known = true;
    printerNo = printer.printerNo;
    state = DescribePrinter(printerNo, serial, record, table);
  }
  // The inks only as the printer reported them (none while it is away).
  SchedulerLines lines;
  if (known)
    if (std::optional<SchedulerLine> inks = MarkerLevelsLine(record)) lines.push_back(*inks);
  for (SchedulerLine& line : StateLines(state, suffix)) lines.push_back(std::move(line));
  report.Report(lines);
}

bool QueuePrinter::Offline() const {
  return std::find(state.reasons.begin(), state.reasons.end(), "offline-report") != state.reasons.end();
}

bool QueuePrinter::Raised(std::uint32_t code) const {
  return known &&
         std::find(std::begin(record.errorCode), std::end(record.errorCode), code) != std::end(record.errorCode);
}

}  // namespace qx770::printfilter
