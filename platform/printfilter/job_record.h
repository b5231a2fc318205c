// The record of a queue job: everything a process of the job needs to know
// of it, in one place, written whole by root and read by every process of
// the job (its backend, the backend's guard, a run of the job again, a run of
// it on another queue). The record is changed only by the job's step
// (job_step.h); this file says what it holds and how it is written.
//
//   the job          queue, job id, creation time, the completion it prints
//                    for (a reprint's time-at-completed, 0 for the first
//                    printing), the round of the current document
//   its documents    each document's copies asked and copies cut before its
//                    current order, and that order: printer, id, user, the
//                    print server's run that gave the id, the hand-over's
//                    mark, the document's copies cut before it, its copies,
//                    its copies cut (told by the print server, or counted by
//                    the printer's cut counter), whether it ended and how
//   its phase        spooling, handing over, printing, waiting (a fault, the
//                    server, the print-path service, the printer), left to a
//                    next run, ending, ended
//   the stop         the scheduler's verdict on a stop, once asked
//   the sheets       told to the scheduler, and those it had counted when
//                    the run began
//   the deadline     the run's one deadline (the clock seam's steady time)
//
// On disk (JobRecords, job_links.h) a record is text, one field a line,
// opened by "qx770-job-record 1" and closed by a line "end <bytes> <sum>"
// that counts and sums what is above it: a record cut short or changed is
// refused whole, never read in part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nsdk_clock.h"

namespace qx770::printfilter {

// Where the job stands.
enum class JobPhase : std::uint8_t {
  spooling,        // its pages are read and spooled
  handingOver,     // a document (or its copies not cut) is being handed to nvsd
  printing,        // its order prints; the job follows it
  waitingFault,    // copies a fault at the printer ended wait for it to print again
  waitingServer,   // the print server is not running (or stopped while the order printed)
  waitingService,  // the print-path service did not take the job
  waitingPrinter,  // the printer is offline or held by another client
  left,            // its order prints on for a next run (paused, held, the scheduler stopped)
  ending,          // its order's copies not yet printed were cancelled; their end is awaited
  ended,           // the job has ended (its verdict told)
};
const char* PhaseName(JobPhase phase);

// What the scheduler's stop of the job means (scheduler_stop.h's
// StopAction), once asked.
// requeue: the order is cancelled and its cuts kept for the job's next run
// (a pause, a hold, a move); leave: the order prints on for the next run
// (the scheduler stopping itself, or gone).
enum class RecordStop : std::uint8_t { none, cancel, leave, requeue };

// How the job ends, once it ends.
enum class RecordEnd : std::uint8_t { none, completed, cancelled, aborted, left };

// The order a document became (or is becoming: a hand-over sent, its id not
// yet known, has its mark only).
struct RecordOrder {
  std::uint32_t printerNo = 0;  // 0: the printer the queue's device URI names
  std::uint32_t orderId = 0;    // 0: not known yet (the hand-over's mark names it)
  std::uint32_t uid = 0;        // the order's user (the user nvsd served)
  std::string run;              // the print server's run that gave the id ("": not known)
  std::string mark;             // the hand-over's mark ("": none)
  std::uint32_t from = 0;       // the document's copies cut before this order
  std::uint32_t copies = 0;     // this order's copies
  std::uint32_t cut = 0;        // of them cut so far
  std::uint32_t failed = 0;     // of them ended in an error at the printer
  bool ended = false;           // the order has ended: `cut` is final
  bool cancelled = false;       // its copies not yet printed were cancelled
  bool operator==(const RecordOrder&) const = default;
};

struct RecordDocument {
  int number = 1;               // from 1
  std::uint32_t asked = 0;      // its copies (page files x copies each; 0: not spooled yet)
  std::uint32_t files = 0;      // its page files
  std::optional<RecordOrder> order;  // its current order
  // The document's copies cut: those before its current order and that
  // order's.
  std::uint32_t Cut() const { return order ? order->from + order->cut : 0; }
  bool operator==(const RecordDocument&) const = default;
};

struct JobRecord {
  std::string queue;           // the queue the job last ran on
  std::string serial;          // its printer's serial number ("": not known)
  std::string job;             // the job id
  long long created = 0;       // time-at-creation
  long long completed = 0;     // the completion it prints for (time-at-completed; 0 none)
  JobPhase phase = JobPhase::spooling;
  int round = 0;               // the current document's order: 0 the first, then one a fault waited out
  int fruitless = 0;           // rounds in a row that cut nothing
  RecordStop stop = RecordStop::none;
  std::string stopWords;       // what the stop was ("the queue was paused"; "" for a cancel)
  RecordEnd end = RecordEnd::none;
  std::string failure;         // why the job ends aborted ("" none)
  std::uint32_t sheetsTold = 0;     // the copies told cut (PAGE:) over the job's documents
  std::uint32_t sheetsCounted = 0;  // the sheets the scheduler had counted when the run began
  bool totals = false;         // the sheets are told as totals (a reprint)
  nsdk::clk::Millis deadline = 0;
  std::vector<RecordDocument> documents;  // the last is the current one

  RecordDocument* Current() { return documents.empty() ? nullptr : &documents.back(); }
  const RecordDocument* Current() const { return documents.empty() ? nullptr : &documents.back(); }
  RecordOrder* Order() { return Current() && Current()->order ? &*Current()->order : nullptr; }
  const RecordOrder* Order() const { return Current() && Current()->order ? &*Current()->order : nullptr; }
  // The copies cut over the job's documents.
  std::uint32_t Cut() const;
  // The copies asked over the job's documents.
  std::uint32_t Asked() const;
  bool operator==(const JobRecord&) const = default;
};

// The record as written (whole, with its closing line).
std::string RecordText(const JobRecord& record);
// The record `text` holds; none with the reason (*why) when it is not one
// whole record of this form (cut short, changed, another form, garbage).
std::optional<JobRecord> ParseRecord(const std::string& text, std::string* why);

}  // namespace qx770::printfilter
