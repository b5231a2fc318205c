/*
 * Asks the CUPS scheduler about a job over IPP and turns the answer into one of three fates for
 * the job's order: cancel, leave or requeue. AskWhyStopped joins the two halves: AskScheduler
 * gathers the facts over one connection, and JudgeStop decides from them without any I/O, in an
 * order of checks that matters. AwaitJobLock stands apart: it polls a job's lock until it is held,
 * the caller's stop condition holds or the deadline passes.
 */
#include "scheduler_stop.h"

#include <cups/ipp.h>

#include <cstdlib>

#include "job_hand_over.h"
#include "scheduler_lines.h"

namespace qx770::printfilter {

StopVerdict JudgeStop(StopEvent event, const JobAtScheduler& job, const std::string& ownQueue) {
  if (event == StopEvent::schedulerGone)
    return {StopAction::leave, "the scheduler that ran the job has gone"};
  if (!job.named) return {StopAction::cancel, ""};
  // Has to come before the test of known: without an answer known keeps its default false, which
  // would read as a job gone and cancel an order that should print on.
  if (!job.answered)
    return {StopAction::leave, "the scheduler stopped"};
  if (!job.known) return {StopAction::cancel, ""};
  const bool waiting =
      job.state == IPP_JSTATE_PENDING || job.state == IPP_JSTATE_HELD || job.state == IPP_JSTATE_STOPPED;
  // A state still 0, from an answer without job-state, ends here too, beside processing and the
  // ended states.
  if (!waiting) return {StopAction::cancel, ""};
  if (!job.queue.empty() && job.queue != ownQueue)
    return {StopAction::requeue, "the job was moved to the queue " + job.queue};
  // A pause or a hold may last for ever, and the job may be cancelled or
  // deleted meanwhile, when no run of it tells its sheets any more: the
  // order ends with the run, its cuts kept for the next.
  if (job.state == IPP_JSTATE_HELD) return {StopAction::requeue, "the job was held"};
  if (job.queuePaused) return {StopAction::requeue, "the queue was paused"};
  return {StopAction::leave, "the scheduler stopped the job"};
}

std::string QueueOfUri(const std::string& uri) {
  const std::size_t slash = uri.rfind('/');
  // A URI ending in a slash gives "", which JudgeStop takes as no queue told, not as a move.
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

JobAtScheduler AskScheduler(std::int32_t jobId) {
  JobAtScheduler job;
  const char* server = std::getenv("CUPS_SERVER");
  // Set before the connection is tried, so that a scheduler named but out of reach gives leave,
  // not the cancel of a run by hand.
  job.named = server && *server;
  SchedulerConnection scheduler;
  if (!scheduler.http) return job;
  httpSetTimeout(scheduler.http, kSchedulerAnswerMs / 1000.0, nullptr, nullptr);
  ipp_t* request = SchedulerConnection::JobRequest(IPP_OP_GET_JOB_ATTRIBUTES, jobId);
  static const char* const kAsked[] = {"job-state", "job-printer-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAsked);
  ipp_t* response = cupsDoRequest(scheduler.http, request, "/jobs/");
  if (!response) return job;
  job.answered = true;
  // An error status is still an answer: answered stays true with known false, which JudgeStop
  // turns into a cancel.
  job.known = ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
  std::string uri;
  if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) job.state = ippGetInteger(a, 0);
  if (ipp_attribute_t* a = ippFindAttribute(response, "job-printer-uri", IPP_TAG_URI)) uri = ippGetString(a, 0, nullptr);
  // The state and URI are copied out by now, as the response owns the string ippGetString returns.
  ippDelete(response);
  job.queue = QueueOfUri(uri);
  if (uri.empty()) return job;
  request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-state");
  // Without a response here queuePaused stays false, so a pending job on its own queue is judged
  // as stopped by the scheduler.
  if ((response = cupsDoRequest(scheduler.http, request, "/"))) {
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM))
      job.queuePaused = ippGetInteger(a, 0) == IPP_PSTATE_STOPPED;
    ippDelete(response);
  }
  return job;
}

StopVerdict AskWhyStopped(StopEvent event, std::int32_t jobId) {
  const char* queue = std::getenv("PRINTER");
  return JudgeStop(event, AskScheduler(jobId), queue ? queue : "");
}

LockWait AwaitJobLock(JobLock& lock, const std::string& job, long long created, nsdk::clk::Millis deadline,
                      const std::function<bool()>& stopped) {
  bool waited = false;
  for (;;) {
    std::string why;
    const JobLock::Take take = lock.TryTake(job, created, &why);
    if (take == JobLock::Take::held) {
      if (waited) WriteLine(Keyword::info, "The job's earlier run has ended: the job goes on");
      return LockWait::held;
    }
    if (take == JobLock::Take::failed) {
      WriteLineF(Keyword::debug, "The job's lock cannot be taken: %s", why.c_str());
      return LockWait::held;
    }
    if (!waited)
      WriteLine(Keyword::info,
                "The job's earlier run (begun before the scheduler was started again) still goes on: the job waits "
                "until it has ended");
    waited = true;
    // Tested after the lock and before the deadline: a free lock is taken even past the deadline,
    // and a stop returns without the error line.
    if (stopped()) return LockWait::stopped;
    if (nsdk::clk::Now() >= deadline) {
      WriteLineF(Keyword::error,
                 "The job's earlier run did not end before the job's deadline (%s): the job is not printed a second "
                 "time",
                 DeadlineWords().c_str());
      return LockWait::deadline;
    }
    nsdk::clk::SleepMs(kPrinterLookMs);
  }
}

}  // namespace qx770::printfilter
