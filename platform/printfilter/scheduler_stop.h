// What a stop of a queue job's backend means, told from the scheduler that
// runs it. The scheduler ends a job's backend (SIGTERM, or SIGKILL when it
// stops itself) for more than its user's cancel: a queue paused
// (cupsdisable), a job held or moved to another queue (lpmove), the
// scheduler stopping; and a scheduler killed leaves its backends running on
// while the one started again runs the job anew. What the backend does with
// the order its job became depends on which it was, and the scheduler says
// it by the job's state when the backend asks (Get-Job-Attributes):
//
//   canceled, aborted, completed   the job ended: the user's cancel (the
//                                  order's copies not yet printed cancelled)
//   pending, held, stopped on      a pause or a hold: as the scheduler's
//     the job's own queue,         network backends cancel the remote job
//     the queue paused or the      they made, the order is cancelled and its
//     job held                     cuts kept in the job's record, so that
//                                  the job's next run prints only the rest
//   pending, stopped on the job's  the scheduler stopping itself: the order
//     own queue, neither paused    prints on, and the job's next run
//     nor held                     follows it
//   pending, held, stopped on      a move: as a pause, the new queue's run
//     another queue                printing the copies not cut
//   processing                     the scheduler did not stop the job
//                                  (another process ended its backend): as a
//                                  cancel
//   not known                      the job is gone from the scheduler: as a
//                                  cancel
//   no answer                      the scheduler is gone or stopping: a stop
//   no scheduler named             run by hand, not by a scheduler (that
//                                  would run the job again): as a cancel
//
// A backend whose scheduler has gone (its parent changed) leaves its order
// to the job's next run whatever the job's state, handing nothing over any
// more.
#pragma once

#include <cups/cups.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "job_links.h"
#include "nsdk_clock.h"
#include "queue_timing.h"

namespace qx770::printfilter {

// What made the backend ask.
enum class StopEvent {
  terminated,     // the backend was told to stop (SIGTERM)
  backendKilled,  // the backend died (its order's guard asks)
  schedulerGone,  // the scheduler that started the backend has gone
};

// What the scheduler told of the job.
struct JobAtScheduler {
  bool named = true;      // the backend was given a scheduler (CUPS_SERVER) to ask
  bool answered = false;  // the scheduler answered (false: it cannot be reached, or did not answer in time)
  bool known = false;     // it knows the job
  int state = 0;          // the job's IPP job-state
  std::string queue;      // the queue of its job-printer-uri
  bool queuePaused = false;  // that queue is stopped (printer-state stopped)
};

enum class StopAction {
  cancel,  // the job ended: its order's copies not yet printed are cancelled
  leave,   // the order prints on; the job's next run follows it
  requeue,  // the order is cancelled, its cuts recorded for the job's next run (on its queue or a new one)
};

struct StopVerdict {
  StopAction action = StopAction::cancel;
  std::string words;  // what happened, for the job's message ("the queue was paused"; "" for a cancel)
};

// The verdict for `event` with the job as the scheduler told it, the
// backend's queue being `ownQueue`.
StopVerdict JudgeStop(StopEvent event, const JobAtScheduler& job, const std::string& ownQueue);

// The queue a job-printer-uri names ("ipp://localhost/printers/Q" -> "Q").
std::string QueueOfUri(const std::string& uri);

// A connection to the scheduler that runs the backend (CUPS_SERVER, which
// it gives its backends), closed when it goes; none when there is no such
// scheduler or it cannot be reached (within 5 s).
struct SchedulerConnection {
  SchedulerConnection() {
    const char* server = std::getenv("CUPS_SERVER");
    if (server && *server)
      http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, kSchedulerAnswerMs,
                          nullptr);
  }
  ~SchedulerConnection() {
    if (http) httpClose(http);
  }
  SchedulerConnection(const SchedulerConnection&) = delete;
  SchedulerConnection& operator=(const SchedulerConnection&) = delete;
  // A request about the job `jobId`: its printer-uri and job-id.
  static ipp_t* JobRequest(ipp_op_t op, std::int32_t jobId) {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    return request;
  }
  http_t* http = nullptr;
};

// What the scheduler that runs the backend tells of the job `jobId`: its
// state and queue, and whether that queue is paused; not answered when it
// cannot be reached or does not answer within 5 s (it is gone, or stopping).
JobAtScheduler AskScheduler(std::int32_t jobId);

// What the backend does with the job `jobId` after `event`: JudgeStop of
// what the scheduler tells of it, against the queue the backend runs for
// (PRINTER).
StopVerdict AskWhyStopped(StopEvent event, std::int32_t jobId);

// How a wait for the job's lock ended.
enum class LockWait { held, stopped, deadline };
// Takes the job's lock (JobLock, the job `job` created at `created`),
// waiting while an earlier run of the job holds it, until `deadline`
// (through the clock seam) or until `stopped` holds; the queue is told while
// it waits ("INFO:" lines, an "ERROR:" line at the deadline). A lock that
// cannot be had at all (its folder cannot be made) counts as held: the job
// goes on as it did before runs waited for each other.
LockWait AwaitJobLock(JobLock& lock, const std::string& job, long long created, nsdk::clk::Millis deadline,
                      const std::function<bool()>& stopped);

}  // namespace qx770::printfilter
