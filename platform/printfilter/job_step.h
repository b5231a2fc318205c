// The one step of a queue job: (record, event) -> (record, actions). Every
// decision on the job's end is made here, with no I/O, no clock and no
// client library: the processes of the job (its backend, the backend's
// guard, a run of it again) read what happened (an order's notice, the
// printer, the print server's run, a hand-over's answer, the scheduler's
// verdict on a stop, the deadline, the backend's death, a run starting),
// pass it to Step, keep the record it gives back and do its actions (spool,
// hand over, cancel the order, keep the record with its cuts, wait, tell
// the scheduler, end with a verdict).
//
// The rules the step holds, whoever holds the record:
//   - a job completes only once its order ended cleanly (its completion
//     with every copy printed) with its copies cut; a host that goes, a
//     completion of another kind or a print server started again is never
//     read as the order's end;
//   - an order never outlives its job: a job that ends (cancelled, deleted,
//     moved, aborted, its deadline) while its order may print has the
//     order's copies not yet printed cancelled first, and tells the sheets
//     of the copies that were cut once the order has ended;
//   - a pause, a hold or a move (stop "requeue") cancels the order and
//     keeps its cuts: the job's next run, on its queue or the new one,
//     prints only the copies not cut (a pause may last for ever and the job
//     be cancelled meanwhile, when nothing tells its sheets any more);
//   - the scheduler's own stop, or its going (stop "leave"), leaves the
//     order printing for the job's next run; whoever holds the record then
//     (the guard) stays with it and acts on what the scheduler says of the
//     job next: a cancel or a move cancels the order;
//   - a run of the job looks at the record before it spools: it follows an
//     order that still prints in the print server's run that gave it, and
//     prints the copies not cut of one that ended (moved, or gone with a
//     print server started again) once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job_record.h"
#include "nsdk_clock.h"
#include "scheduler_lines.h"

namespace qx770::printfilter {

struct JobEvent {
  enum class Kind {
    runStarts,       // a run of the job begins (queue, completed, run, deadline, counted)
    spooled,         // a document's pages are spooled (document, files, copiesEach)
    pagesEnd,        // the job has no more documents
    handOverAnswer,  // the hand-over's answer (answer; orderId, uid, run)
    orderNotice,     // a notice of the order (notice, result)
    printerReading,  // the printer as read now (ready)
    serverRun,       // the print server's run now (run; "": it does not answer)
    stopVerdict,     // the scheduler's verdict on a stop (stop, words)
    deadline,        // the job's deadline has passed (words: the deadline in words)
    backendKilled,   // the backend is gone (its guard, with the verdict it asked: stop, words)
  };
  enum class Answer { order, passing, serverAway, printerAway, refused };
  enum class Notice { copyCut, copyFailed, orderDone, hostGone };

  Kind kind = Kind::runStarts;
  // runStarts
  std::string queue;
  long long completed = 0;
  std::uint32_t counted = 0;  // the sheets the scheduler had counted
  nsdk::clk::Millis deadline = 0;
  // runStarts, serverRun, handOverAnswer: the print server's run
  std::string run;
  // spooled: the document's number (from 1, as the run reads them)
  int document = 1;
  std::uint32_t files = 0;
  std::uint32_t copiesEach = 0;
  // handOverAnswer
  Answer answer = Answer::order;
  std::uint32_t orderId = 0;
  std::uint32_t uid = 0;
  // orderNotice
  Notice notice = Notice::copyCut;
  std::uint32_t result = 0;  // orderDone: the order's VQS_RESULT_...
  // printerReading
  bool ready = false;
  // stopVerdict, backendKilled
  RecordStop stop = RecordStop::none;
  // stopVerdict, backendKilled, deadline, handOverAnswer (refused), printerReading: in words
  std::string words;
};

struct JobAction {
  enum class Kind {
    spool,        // read and spool the current document's pages (or the next document's)
    handOver,     // hand the copies from `from` on (`copies` of them) of the current document to nvsd
    cancelOrder,  // cancel the current order's copies not yet printed
    keepRecord,   // keep the record (its cuts, its phase) where every process of the job reads it
    wait,         // wait for `phase` (printing: the order's notices; left: the scheduler's word on the job)
    tell,         // tell the scheduler `line`
    end,          // end with exit status `status` (its line told before)
  };
  Kind kind = Kind::wait;
  std::uint32_t from = 0;
  std::uint32_t copies = 0;
  JobPhase phase = JobPhase::printing;
  SchedulerLine line;
  int status = 0;
  bool operator==(const JobAction&) const = default;
};

struct StepResult {
  JobRecord record;
  std::vector<JobAction> actions;
};

// The job's step: what `event` makes of the job `record`.
StepResult Step(JobRecord record, const JobEvent& event);

// Whether the record's order may still print: handed over (its id known, or
// only its mark), not ended.
bool OrderMayPrint(const JobRecord& record);

}  // namespace qx770::printfilter
