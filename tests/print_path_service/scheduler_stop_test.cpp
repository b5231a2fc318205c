// What a stop of a queue job's backend means, from what the scheduler tells
// of the job: its user's cancel, a pause, hold or move that cancels the
// order and keeps its cuts for the job's next run (which prints the copies
// not cut), or the scheduler's own stop that leaves the order printing.
#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler_stop.h"

namespace QX770_UNITY_ID {

using qx770::printfilter::JobAtScheduler;
using qx770::printfilter::JudgeStop;
using qx770::printfilter::StopAction;
using qx770::printfilter::StopEvent;

// Each event the backend meets, with each answer the scheduler may give:
// what the backend does with the job's order, and the words its message
// takes (a cancel says nothing more than it did).
TEST(SchedulerStop, TheJobsStateAtTheSchedulerTellsACancelFromAPauseAStopAndAMove) {
  constexpr const char* kOwn = "QX770_Printer";
  const JobAtScheduler noAnswer{};
  auto job = [](int state, const char* queue, bool paused = false) {
    return JobAtScheduler{true, true, true, state, queue, paused};
  };
  const JobAtScheduler unknown{true, true, false, 0, "", false};
  JobAtScheduler noScheduler{};
  noScheduler.named = false;
  struct Case {
    const char* name;
    StopEvent event;
    JobAtScheduler job;
    StopAction action;
    std::string words;  // in the verdict's words ("" none at all)
  };
  const std::vector<Case> cases = {
      {"cancelled by its user", StopEvent::terminated, job(IPP_JSTATE_CANCELED, kOwn), StopAction::cancel, ""},
      {"aborted at the scheduler", StopEvent::terminated, job(IPP_JSTATE_ABORTED, kOwn), StopAction::cancel, ""},
      {"ended as completed", StopEvent::terminated, job(IPP_JSTATE_COMPLETED, kOwn), StopAction::cancel, ""},
      {"the job gone from the scheduler (its queue removed)", StopEvent::terminated, unknown, StopAction::cancel, ""},
      {"still processing: not the scheduler's stop", StopEvent::terminated, job(IPP_JSTATE_PROCESSING, kOwn),
       StopAction::cancel, ""},
      {"the queue paused", StopEvent::terminated, job(IPP_JSTATE_PENDING, kOwn, true), StopAction::requeue,
       "the queue was paused"},
      {"the job held", StopEvent::terminated, job(IPP_JSTATE_HELD, kOwn), StopAction::requeue, "the job was held"},
      {"the backend killed for a hold", StopEvent::backendKilled, job(IPP_JSTATE_HELD, kOwn), StopAction::requeue,
       "the job was held"},
      {"pending on its queue, not paused: the scheduler stops", StopEvent::terminated,
       job(IPP_JSTATE_PENDING, kOwn), StopAction::leave, "the scheduler stopped the job"},
      {"the scheduler does not answer (stopping)", StopEvent::terminated, noAnswer, StopAction::leave,
       "the scheduler stopped"},
      {"run by hand, no scheduler named", StopEvent::terminated, noScheduler, StopAction::cancel, ""},
      {"stopped (the scheduler's stopped state) on its queue", StopEvent::terminated, job(IPP_JSTATE_STOPPED, kOwn),
       StopAction::leave, "the scheduler stopped the job"},
      {"stopped on its queue, the queue paused", StopEvent::terminated, job(IPP_JSTATE_STOPPED, kOwn, true),
       StopAction::requeue, "the queue was paused"},
      {"stopped on another queue: moved", StopEvent::terminated, job(IPP_JSTATE_STOPPED, "QX770_Printer_2"),
       StopAction::requeue, "moved to the queue QX770_Printer_2"},
      {"the backend killed, the job stopped on its queue", StopEvent::backendKilled, job(IPP_JSTATE_STOPPED, kOwn),
       StopAction::leave, "the scheduler stopped the job"},
      {"moved to another queue", StopEvent::terminated, job(IPP_JSTATE_PENDING, "QX770_Printer_2"), StopAction::requeue,
       "the job was moved to the queue QX770_Printer_2"},
      {"moved and held", StopEvent::terminated, job(IPP_JSTATE_HELD, "QX770_Printer_2"), StopAction::requeue,
       "moved to the queue QX770_Printer_2"},
      {"the backend killed while the job processes", StopEvent::backendKilled, job(IPP_JSTATE_PROCESSING, kOwn),
       StopAction::cancel, ""},
      {"the backend killed by the scheduler's stop", StopEvent::backendKilled, noAnswer, StopAction::leave,
       "the scheduler stopped"},
      {"the backend killed after a cancel", StopEvent::backendKilled, job(IPP_JSTATE_CANCELED, kOwn),
       StopAction::cancel, ""},
      {"the backend killed for a move", StopEvent::backendKilled, job(IPP_JSTATE_PENDING, "QX770_Printer_2"),
       StopAction::requeue, "moved"},
      {"the scheduler gone, whatever a new one says", StopEvent::schedulerGone, job(IPP_JSTATE_PROCESSING, kOwn),
       StopAction::leave, "the scheduler that ran the job has gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qx770::printfilter::StopVerdict verdict = JudgeStop(c.event, c.job, kOwn);
    EXPECT_EQ(verdict.action, c.action);
    if (c.words.empty()) {
      EXPECT_EQ(verdict.words, "");
    } else {
      EXPECT_NE(verdict.words.find(c.words), std::string::npos) << verdict.words;
      // Never a printer's error.
      EXPECT_EQ(verdict.words.find("error"), std::string::npos) << verdict.words;
    }
  }
}

TEST(SchedulerStop, TheQueueIsTheLastPartOfTheJobsPrinterUri) {
  EXPECT_EQ(qx770::printfilter::QueueOfUri("ipp://localhost/printers/QX770_Printer_2"), "QX770_Printer_2");
  EXPECT_EQ(qx770::printfilter::QueueOfUri("ipp://localhost:631/classes/All"), "All");
  EXPECT_EQ(qx770::printfilter::QueueOfUri(""), "");
}

}  // namespace QX770_UNITY_ID
