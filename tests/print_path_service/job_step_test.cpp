// The one step of a queue job, (record, event) -> (record, actions), from
// tables: each event in each phase, and the roads that ended jobs wrongly
// (a job completed before its last cut, an order printing on after its job
// was cancelled or deleted while paused or held, a move whose copies
// printed on the old printer, a print server started again while the job
// was paused). No scheduler, print server or printer: only the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "job_step.h"
#include "printer_state.h"
#include "vqs.h"

namespace QX770_UNITY_ID {

using qx770::printfilter::JobAction;
using qx770::printfilter::JobEvent;
using qx770::printfilter::JobPhase;
using qx770::printfilter::JobRecord;
using qx770::printfilter::Keyword;
using qx770::printfilter::OrderMayPrint;
using qx770::printfilter::PhaseName;
using qx770::printfilter::RecordEnd;
using qx770::printfilter::RecordStop;
using qx770::printfilter::Step;
using Act = JobAction::Kind;
using Kind = JobEvent::Kind;

constexpr const char* kQueue = "QX770_Printer";
constexpr const char* kRun = "3f2a-19.5.1c";
constexpr std::uint32_t kOrder = 4321;

JobEvent RunStarts(const std::string& queue = kQueue, const std::string& run = kRun, long long completed = 0) {
  JobEvent e;
  e.kind = Kind::runStarts;
  e.queue = queue;
  e.run = run;
  e.completed = completed;
  e.deadline = 10800000;
  return e;
}
JobEvent Spooled(std::uint32_t files, std::uint32_t copies) {
  JobEvent e;
  e.kind = Kind::spooled;
  e.files = files;
  e.copiesEach = copies;
  return e;
}
JobEvent PagesEnd() {
  JobEvent e;
  e.kind = Kind::pagesEnd;
  return e;
}
JobEvent Answer(JobEvent::Answer answer, std::uint32_t order = kOrder, const std::string& run = kRun) {
  JobEvent e;
  e.kind = Kind::handOverAnswer;
  e.answer = answer;
  e.orderId = order;
  e.uid = 7;
  e.run = run;
  e.words = "The print-path service did not print the job: the print server refused the job";
  return e;
}
JobEvent Notice(JobEvent::Notice notice, std::uint32_t result = 0) {
  JobEvent e;
  e.kind = Kind::orderNotice;
  e.notice = notice;
  e.result = result;
  return e;
}
JobEvent Cut() { return Notice(JobEvent::Notice::copyCut); }
JobEvent Done(std::uint32_t result) { return Notice(JobEvent::Notice::orderDone, result); }
JobEvent Printer(bool ready) {
  JobEvent e;
  e.kind = Kind::printerReading;
  e.ready = ready;
  return e;
}
JobEvent Server(const std::string& run) {
  JobEvent e;
  e.kind = Kind::serverRun;
  e.run = run;
  return e;
}
JobEvent Stop(RecordStop stop, const std::string& words = "", bool killed = false) {
  JobEvent e;
  e.kind = killed ? Kind::backendKilled : Kind::stopVerdict;
  e.stop = stop;
  e.words = words;
  return e;
}
JobEvent Deadline() {
  JobEvent e;
  e.kind = Kind::deadline;
  e.words = "180 minutes from its start";
  return e;
}

// A job taken through events, every action kept.
struct Job {
  JobRecord r;
  std::vector<JobAction> last;
  std::vector<JobAction> all;

  Job() {
    r.job = "12";
    r.created = 1797441051;
  }
  Job& On(const JobEvent& e) {
    qx770::printfilter::StepResult s = Step(r, e);
    r = s.record;
    last = s.actions;
    all.insert(all.end(), last.begin(), last.end());
    return *this;
  }
  Job& Times(int n, const JobEvent& e) {
    for (int i = 0; i < n; ++i) On(e);
    return *this;
  }
  // Printing `copies` of one page, order kOrder, `cut` of them cut.
  static Job Printing(std::uint32_t copies, int cut) {
    Job j;
    j.On(RunStarts()).On(Spooled(1, copies)).On(Answer(JobEvent::Answer::order)).Times(cut, Cut());
    return j;
  }
  bool Did(Act kind) const {
    return std::any_of(last.begin(), last.end(), [kind](const JobAction& a) { return a.kind == kind; });
  }
  const JobAction* Last(Act kind) const {
    for (auto a = last.rbegin(); a != last.rend(); ++a)
      if (a->kind == kind) return &*a;
    return nullptr;
  }
  int Status() const {
    const JobAction* end = Last(Act::end);
    return end ? end->status : -1;
  }
  // The lines told with `keyword` over the whole road.
  std::vector<std::string> Told(Keyword keyword) const {
    std::vector<std::string> lines;
    for (const JobAction& a : all)
      if (a.kind == Act::tell && a.line.keyword == keyword) lines.push_back(a.line.text);
    return lines;
  }
  std::string Message() const {
    for (auto a = last.rbegin(); a != last.rend(); ++a)
      if (a->kind == Act::tell && a->line.keyword != Keyword::page) return a->line.text;
    return "";
  }
};

// No message names the print server's order id: only the PAGE: lines carry
// numbers the scheduler reads.
void ExpectNoOrderId(const Job& j) {
  for (const JobAction& a : j.all) {
    if (a.kind == Act::tell && a.line.keyword != Keyword::page) {
      EXPECT_EQ(a.line.text.find(std::to_string(kOrder)), std::string::npos) << a.line.text;
    }
  }
}

// A job that is completed: its last line the copies cut, every copy told
// once as a sheet, its total the copies it asked.
void ExpectCompleted(const Job& j, std::uint32_t copies) {
  EXPECT_EQ(j.Status(), qx770::printfilter::kBackendOk);
  EXPECT_EQ(j.r.end, RecordEnd::completed);
  EXPECT_EQ(j.r.Cut(), copies);
  EXPECT_NE(j.Message().find(std::to_string(copies) + " of " + std::to_string(copies)), std::string::npos)
      << j.Message();
  const std::vector<std::string> pages = j.Told(Keyword::page);
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.back(), "total " + std::to_string(copies));
}

// A job completes only once its order ended with its copies cut: a
// completion of another kind (uiResult 4, a copy sent), a clean completion
// whose cuts have not all come, a host that goes or a print server started
// again is never its end.
TEST(JobStep, AJobCompletesOnlyOnceItsOrderEndedCleanlyWithEveryCopyCut) {
  struct Case {
    const char* name;
    std::vector<JobEvent> events;  // after the first of two copies was cut
    JobPhase phase;                // the phase they leave the job in
  };
  const std::vector<Case> cases = {
      {"a completion of another kind", {Done(VQS_RESULT_SENT)}, JobPhase::printing},
      {"a completion of no known kind", {Done(99)}, JobPhase::printing},
      {"a clean completion before the last cut", {Done(VQS_RESULT_PRINTED)}, JobPhase::printing},
      {"the host that followed the order went", {Notice(JobEvent::Notice::hostGone)}, JobPhase::printing},
      {"both, one after the other",
       {Done(VQS_RESULT_SENT), Notice(JobEvent::Notice::hostGone), Done(VQS_RESULT_PRINTED)},
       JobPhase::printing},
      {"the same run of the print server read again", {Server(kRun)}, JobPhase::printing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = Job::Printing(2, 1);
    for (const JobEvent& e : c.events) {
      j.On(e);
      EXPECT_FALSE(j.Did(Act::end));
      EXPECT_FALSE(j.Did(Act::spool)) << "the document taken as printed";
    }
    EXPECT_EQ(j.r.phase, c.phase);
    EXPECT_TRUE(OrderMayPrint(j.r));
    // The last copy cut, and the order's clean end: completed, 2 sheets.
    j.On(Cut()).On(Done(VQS_RESULT_PRINTED));
    EXPECT_TRUE(j.Did(Act::spool)) << "the next document";
    j.On(PagesEnd());
    ExpectCompleted(j, 2);
    EXPECT_EQ(j.Told(Keyword::page), (std::vector<std::string>{"1 1", "2 1", "total 2"}));
    ExpectNoOrderId(j);
  }
  // A print server started again while the order printed: no end either;
  // the job waits for it and prints the copy not cut as a new order.
  Job j = Job::Printing(2, 1);
  j.On(Server(""));
  EXPECT_EQ(j.r.phase, JobPhase::waitingServer);
  EXPECT_FALSE(j.Did(Act::end));
  j.On(Server("9a-1.7.2"));
  EXPECT_EQ(j.r.phase, JobPhase::waitingPrinter);
  j.On(Printer(false));
  EXPECT_FALSE(j.Did(Act::handOver)) << "before the printer prints again";
  j.On(Printer(true));
  const JobAction* again = j.Last(Act::handOver);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->from, 1u);
  EXPECT_EQ(again->copies, 1u);
  j.On(Answer(JobEvent::Answer::order, 5, "9a-1.7.2")).On(Cut()).On(Done(VQS_RESULT_PRINTED)).On(PagesEnd());
  ExpectCompleted(j, 2);
}

// A job paused or held while its order prints: the order is cancelled and
// its cuts kept (told as sheets before the run ends), so a cancel or a
// deletion of the job while it waits leaves nothing printing and its sheets
// true, and its release prints only the copies not cut.
TEST(JobStep, APauseOrHoldCancelsTheOrderKeepingItsCutsForTheNextRun) {
  struct Case {
    const char* name;
    const char* words;  // the stop
    int cutMeanwhile;   // copies the printer cut before the cancel took
    bool released;      // the job runs again (else it is cancelled or deleted while it waits)
  };
  const std::vector<Case> cases = {
      {"paused, then cancelled", "the queue was paused", 1, false},
      {"held, then cancelled", "the job was held", 0, false},
      {"paused, then its queue removed", "the queue was paused", 1, false},
      {"paused, then enabled", "the queue was paused", 0, true},
      {"held, then released", "the job was held", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = Job::Printing(5, 1);
    j.On(Stop(RecordStop::requeue, c.words));
    EXPECT_TRUE(j.Did(Act::cancelOrder));
    EXPECT_FALSE(j.Did(Act::end)) << "before the order's end";
    j.Times(c.cutMeanwhile, Cut()).On(Done(VQS_RESULT_CANCELLED));
    const std::uint32_t cut = 1 + c.cutMeanwhile;
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendOk) << "the scheduler keeps the state it gave the job";
    EXPECT_EQ(j.r.end, RecordEnd::left);
    EXPECT_TRUE(j.Did(Act::keepRecord));
    EXPECT_FALSE(OrderMayPrint(j.r)) << "nothing of the job prints while it waits";
    EXPECT_EQ(j.r.Cut(), cut);
    EXPECT_EQ(j.Told(Keyword::page).size(), cut) << "each cut told before the run ends";
    EXPECT_NE(j.Message().find(std::to_string(cut) + " of 5 copies cut (" + c.words + ")"), std::string::npos)
        << j.Message();
    ExpectNoOrderId(j);
    if (!c.released) continue;
    j.On(RunStarts());
    EXPECT_TRUE(j.Did(Act::spool));
    j.On(Spooled(1, 5));
    const JobAction* part = j.Last(Act::handOver);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->from, cut);
    EXPECT_EQ(part->copies, 5 - cut);
    j.On(Answer(JobEvent::Answer::order, 90)).Times(static_cast<int>(5 - cut), Cut()).On(Done(VQS_RESULT_PRINTED));
    j.On(PagesEnd());
    ExpectCompleted(j, 5);
    EXPECT_EQ(j.Told(Keyword::page), (std::vector<std::string>{"1 1", "2 1", "3 1", "4 1", "5 1", "total 5"}));
  }
}

// The scheduler stopping itself (or gone) leaves the order printing for the
// job's next run, which never comes when the job is cancelled or deleted
// meanwhile: whoever holds the record then (the guard that stayed with the
// order) cancels what has not printed once the scheduler says the job
// ended, and tells the sheets of what did.
TEST(JobStep, AJobCancelledOrDeletedWhileItsOrderIsLeftCancelsTheOrderAndTellsItsSheets) {
  struct Case {
    const char* name;
    const char* words;  // the stop that left the order
    int cutWhileLeft;   // copies cut between the stop and the job's end
  };
  const std::vector<Case> cases = {
      {"the scheduler stopped, then the job cancelled", "the scheduler stopped", 2},
      {"the scheduler gone, the job cancelled at the new one", "the scheduler that ran the job has gone", 0},
      {"the scheduler stopped the job, then its queue removed", "the scheduler stopped the job", 3},
      {"the scheduler stopped, the job gone when it started", "the scheduler stopped", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = Job::Printing(5, 1);
    // The backend leaves the order printing and ends (the scheduler keeps
    // the state it gave the job).
    j.On(Stop(RecordStop::leave, c.words));
    EXPECT_EQ(j.r.phase, JobPhase::left);
    EXPECT_FALSE(j.Did(Act::cancelOrder));
    EXPECT_TRUE(j.Did(Act::keepRecord));
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendOk);
    EXPECT_NE(j.Message().find(c.words), std::string::npos) << j.Message();
    // Its guard stays with the left order while the scheduler keeps the
    // job waiting, counting its cuts.
    j.On(Stop(RecordStop::leave, c.words, true));
    EXPECT_TRUE(j.Did(Act::wait));
    EXPECT_EQ(j.r.phase, JobPhase::left);
    j.On(Stop(RecordStop::leave, c.words));
    EXPECT_EQ(j.r.phase, JobPhase::left) << "asked again, still waiting";
    EXPECT_FALSE(j.Did(Act::end));
    j.Times(c.cutWhileLeft, Cut());
    EXPECT_TRUE(OrderMayPrint(j.r));
    // The scheduler says the job ended: its order is cancelled first.
    j.On(Stop(RecordStop::cancel));
    EXPECT_TRUE(j.Did(Act::cancelOrder));
    EXPECT_FALSE(j.Did(Act::end)) << "before the order's end";
    EXPECT_EQ(j.r.phase, JobPhase::ending);
    j.On(Done(VQS_RESULT_CANCELLED));
    const std::uint32_t cut = 1 + c.cutWhileLeft;
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendCancel);
    EXPECT_EQ(j.r.end, RecordEnd::cancelled);
    EXPECT_FALSE(OrderMayPrint(j.r));
    EXPECT_EQ(j.Told(Keyword::page).back(), "total " + std::to_string(cut));
    EXPECT_NE(j.Message().find(std::to_string(cut) + " of 5 copies cut"), std::string::npos) << j.Message();
    ExpectNoOrderId(j);
    // Nothing more is done for the job.
    j.On(Cut());
    EXPECT_TRUE(j.last.empty());
  }
  // Released instead: the job's next run takes the left order over, spools
  // nothing and follows it to its end; each copy told once.
  Job j = Job::Printing(5, 1);
  j.On(Stop(RecordStop::leave, "the scheduler stopped")).On(Stop(RecordStop::leave, "", true)).On(Cut());
  j.On(RunStarts());
  EXPECT_FALSE(j.Did(Act::spool));
  EXPECT_EQ(j.r.phase, JobPhase::printing);
  j.Times(3, Cut()).On(Done(VQS_RESULT_PRINTED)).On(PagesEnd());
  ExpectCompleted(j, 5);
  EXPECT_EQ(j.Told(Keyword::page), (std::vector<std::string>{"1 1", "2 1", "3 1", "4 1", "5 1", "total 5"}));
}

// A move cancels the order and keeps its cuts, whoever holds the record
// (the backend that follows it, or the guard of an order left printing);
// the new queue's run prints only the copies not cut: each copy once over
// both printers, the job completed.
TEST(JobStep, AMoveCancelsTheOrderAndTheNewQueuePrintsOnlyTheCopiesNotCut) {
  const std::string words = "the job was moved to the queue QX770_Printer_2";
  struct Case {
    const char* name;
    bool leftFirst;  // the scheduler stopped first, its order left to the guard
    bool killed;     // the guard hears of the move (its backend killed)
    int cutBefore;   // copies the old printer cut
  };
  const std::vector<Case> cases = {
      {"moved while the backend follows the order", false, false, 2},
      {"the scheduler stopped, then the job moved", true, false, 2},
      {"the scheduler stopped, then the job moved after 3 cuts", true, false, 3},
      {"moved, the backend killed", false, true, 1},
      {"moved after every copy was cut", false, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = Job::Printing(5, c.cutBefore);
    if (c.leftFirst) j.On(Stop(RecordStop::leave, "the scheduler stopped")).On(Stop(RecordStop::leave, "", true));
    j.On(Stop(RecordStop::requeue, words, c.killed));
    if (c.cutBefore < 5) {
      EXPECT_TRUE(j.Did(Act::cancelOrder));
      j.On(Done(VQS_RESULT_CANCELLED));
    } else {
      j.On(Done(VQS_RESULT_PRINTED));
    }
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendOk) << "the scheduler keeps the job pending";
    EXPECT_EQ(j.r.end, RecordEnd::left);
    EXPECT_TRUE(j.Did(Act::keepRecord)) << "its cuts kept for the new queue";
    EXPECT_FALSE(OrderMayPrint(j.r));
    EXPECT_EQ(j.r.Cut(), static_cast<std::uint32_t>(c.cutBefore));
    EXPECT_NE(j.Message().find(std::to_string(c.cutBefore) + " of 5 copies cut"), std::string::npos) << j.Message();
    EXPECT_NE(j.Message().find("moved"), std::string::npos) << j.Message();

    // The new queue's run: spools, and hands over only the copies not cut.
    j.On(RunStarts("QX770_Printer_2"));
    EXPECT_TRUE(j.Did(Act::spool));
    EXPECT_FALSE(j.Did(Act::wait)) << "the cancelled order is not followed";
    j.On(Spooled(1, 5));
    std::uint32_t newCuts = 0;
    if (c.cutBefore < 5) {
      const JobAction* part = j.Last(Act::handOver);
      ASSERT_TRUE(part);
      EXPECT_EQ(part->from, static_cast<std::uint32_t>(c.cutBefore));
      EXPECT_EQ(part->copies, 5u - c.cutBefore);
      j.On(Answer(JobEvent::Answer::order, 90));
      newCuts = 5 - c.cutBefore;
      j.Times(static_cast<int>(newCuts), Cut()).On(Done(VQS_RESULT_PRINTED));
    } else {
      EXPECT_FALSE(j.Did(Act::handOver)) << "nothing left to print";
    }
    j.On(PagesEnd());
    ExpectCompleted(j, 5);
    EXPECT_EQ(c.cutBefore + newCuts, 5u);
    ExpectNoOrderId(j);
  }
}

// The print server started again while the job waited for its next run
// (paused: its order cancelled with its cuts kept; or the scheduler stopped:
// its order left printing, gone with the server's run, the copies it told
// cut all it cut). The job's next run prints the rest once (or completes
// when every copy was cut), never follows an order id of the earlier run,
// never ends aborted for it.
TEST(JobStep, APrintServerStartedAgainWhileTheJobWaitsLeavesTheRestToTheNextRunOnce) {
  struct Case {
    const char* name;
    int cut;            // copies cut before the server was killed
    bool guardSaw;      // the guard saw the server's run change
    bool paused = false;  // the queue paused (else the scheduler stopped)
  };
  const std::vector<Case> cases = {
      {"killed after the first cut, the guard saw it", 1, true},
      {"killed after two cuts, seen only by the next run", 2, false},
      {"killed once every copy was cut", 5, true},
      {"killed once every copy was cut, seen only by the next run", 5, false},
      {"paused after the first cut, then killed", 1, false, true},
      {"paused once every copy was cut, then killed", 5, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = Job::Printing(5, c.cut);
    if (c.paused) {
      j.On(Stop(RecordStop::requeue, "the queue was paused")).On(Done(VQS_RESULT_CANCELLED));
      EXPECT_FALSE(OrderMayPrint(j.r));
    } else {
      j.On(Stop(RecordStop::leave, "the scheduler stopped")).On(Stop(RecordStop::leave, "", true));
    }
    if (c.guardSaw) {
      j.On(Server(""));
      EXPECT_EQ(j.r.phase, JobPhase::left);
      EXPECT_TRUE(j.Did(Act::keepRecord));
      EXPECT_FALSE(OrderMayPrint(j.r));
      j.On(Server("9a-1.7.2"));
      EXPECT_FALSE(j.Did(Act::handOver)) << "the guard hands nothing over";
    }
    j.On(RunStarts(kQueue, "9a-1.7.2"));
    EXPECT_TRUE(j.Did(Act::spool));
    EXPECT_FALSE(j.Did(Act::end));
    j.On(Spooled(1, 5));
    if (c.cut < 5) {
      const JobAction* part = j.Last(Act::handOver);
      ASSERT_TRUE(part);
      EXPECT_EQ(part->from, static_cast<std::uint32_t>(c.cut));
      EXPECT_EQ(part->copies, 5u - c.cut);
      j.On(Answer(JobEvent::Answer::order, 3, "9a-1.7.2")).Times(5 - c.cut, Cut()).On(Done(VQS_RESULT_PRINTED));
    }
    j.On(PagesEnd());
    ExpectCompleted(j, 5);
  }
}

// Every phase meets every event: what the step does (cancels the order,
// ends the job and how, the phase it leaves). The job's end never leaves an
// order printing, and a job is completed only with every copy cut.
TEST(JobStep, EachEventInEachPhase) {
  auto at = [](JobPhase phase) {
    Job j;
    switch (phase) {
      case JobPhase::spooling: j.On(RunStarts()); break;
      case JobPhase::handingOver: j.On(RunStarts()).On(Spooled(1, 5)); break;
      case JobPhase::printing: j = Job::Printing(5, 1); break;
      case JobPhase::waitingFault: j = Job::Printing(5, 1); j.On(Done(VQS_RESULT_ERROR)); break;
      case JobPhase::waitingServer:
        j.On(RunStarts()).On(Spooled(1, 5)).On(Answer(JobEvent::Answer::serverAway));
        break;
      case JobPhase::waitingService:
        j.On(RunStarts()).On(Spooled(1, 5)).On(Answer(JobEvent::Answer::passing));
        break;
      case JobPhase::waitingPrinter:
        j.On(RunStarts()).On(Spooled(1, 5)).On(Answer(JobEvent::Answer::printerAway));
        break;
      case JobPhase::left: j = Job::Printing(5, 1); j.On(Stop(RecordStop::leave, "the scheduler stopped")); break;
      case JobPhase::ending: j = Job::Printing(5, 1); j.On(Stop(RecordStop::cancel)); break;
      case JobPhase::ended: j = Job::Printing(5, 5); j.On(Done(VQS_RESULT_PRINTED)).On(PagesEnd()); break;
    }
    EXPECT_EQ(j.r.phase, phase) << PhaseName(phase);
    return j.r;
  };
  struct Row {
    JobPhase phase;
    const char* event;
    bool cancels;    // the order's copies not yet printed are cancelled
    int status;      // the job ends with this status (-1: it does not end)
    JobPhase after;
  };
  const JobEvent cancel = Stop(RecordStop::cancel), stops = Stop(RecordStop::leave, "the scheduler stopped"),
                 pause = Stop(RecordStop::requeue, "the queue was paused"),
                 move = Stop(RecordStop::requeue, "the job was moved to the queue Q2"),
                 killed = Stop(RecordStop::cancel, "", true), killedLeave = Stop(RecordStop::leave, "x", true);
  const std::vector<std::pair<const char*, JobEvent>> events = {
      {"run starts", RunStarts()},
      {"spooled", Spooled(1, 5)},
      {"pages end", PagesEnd()},
      {"answer: order", Answer(JobEvent::Answer::order, 91)},
      {"answer: refused", Answer(JobEvent::Answer::refused)},
      {"copy cut", Cut()},
      {"order done cleanly", Done(VQS_RESULT_PRINTED)},
      {"order done in error", Done(VQS_RESULT_ERROR)},
      {"order cancelled", Done(VQS_RESULT_CANCELLED)},
      {"printer ready", Printer(true)},
      {"server gone", Server("")},
      {"cancel", cancel},
      {"scheduler stops", stops},
      {"pause", pause},
      {"move", move},
      {"deadline", Deadline()},
      {"backend killed", killed},
      {"backend killed for a stop", killedLeave},
  };
  constexpr int kNone = -1, kOk = qx770::printfilter::kBackendOk, kFailed = qx770::printfilter::kBackendFailed,
                kCancel = qx770::printfilter::kBackendCancel;
  using P = JobPhase;
  const std::vector<Row> rows = {
      // Spooling: nothing handed over, so nothing to cancel.
      {P::spooling, "spooled", false, kNone, P::handingOver},
      {P::spooling, "pages end", false, kFailed, P::ended},  // nothing of the job was printed
      {P::spooling, "cancel", false, kCancel, P::ended},
      {P::spooling, "scheduler stops", false, kOk, P::ended},
      {P::spooling, "pause", false, kOk, P::ended},
      {P::spooling, "move", false, kOk, P::ended},
      {P::spooling, "deadline", false, kFailed, P::ended},
      {P::spooling, "copy cut", false, kNone, P::spooling},
      // Handing over: the answer names the order, or why it waits.
      {P::handingOver, "answer: order", false, kNone, P::printing},
      {P::handingOver, "answer: refused", false, kFailed, P::ended},
      {P::handingOver, "cancel", false, kCancel, P::ended},
      {P::handingOver, "backend killed", false, kFailed, P::ended},
      // Printing.
      {P::printing, "copy cut", false, kNone, P::printing},
      {P::printing, "order done cleanly", false, kNone, P::printing},  // 2 of 5 cut: no end
      {P::printing, "order done in error", false, kNone, P::waitingFault},
      {P::printing, "order cancelled", false, kCancel, P::ended},  // root's cancel at the print server
      {P::printing, "server gone", false, kNone, P::waitingServer},
      {P::printing, "cancel", true, kNone, P::ending},
      {P::printing, "scheduler stops", false, kOk, P::left},
      {P::printing, "pause", true, kNone, P::ending},
      {P::printing, "move", true, kNone, P::ending},
      {P::printing, "deadline", true, kNone, P::ending},
      {P::printing, "backend killed", true, kNone, P::ending},
      {P::printing, "backend killed for a stop", false, kNone, P::left},
      {P::printing, "run starts", false, kNone, P::printing},  // follows, spools nothing
      {P::printing, "printer ready", false, kNone, P::printing},
      // Waiting out a fault: the order ended, nothing of it prints.
      {P::waitingFault, "printer ready", false, kNone, P::handingOver},
      {P::waitingFault, "copy cut", false, kNone, P::waitingFault},
      {P::waitingFault, "cancel", false, kCancel, P::ended},
      {P::waitingFault, "scheduler stops", false, kOk, P::ended},
      {P::waitingFault, "pause", false, kOk, P::ended},
      {P::waitingFault, "deadline", false, kFailed, P::ended},
      {P::waitingFault, "run starts", false, kNone, P::spooling},
      // Waiting for the server, the service, the printer.
      {P::waitingServer, "printer ready", false, kNone, P::waitingServer},
      {P::waitingServer, "cancel", false, kCancel, P::ended},
      {P::waitingService, "printer ready", false, kNone, P::handingOver},
      {P::waitingService, "deadline", false, kFailed, P::ended},
      {P::waitingPrinter, "printer ready", false, kNone, P::handingOver},
      {P::waitingPrinter, "move", false, kOk, P::ended},
      // Left to a next run: the guard holds the record.
      {P::left, "copy cut", false, kNone, P::left},
      {P::left, "order done cleanly", false, kNone, P::left},  // 1 of 5: not its end
      {P::left, "scheduler stops", false, kNone, P::left},
      {P::left, "pause", true, kNone, P::ending},  // paused once it started again
      {P::left, "backend killed for a stop", false, kNone, P::left},
      {P::left, "cancel", true, kNone, P::ending},
      {P::left, "backend killed", true, kNone, P::ending},  // the job ended at the scheduler
      {P::left, "move", true, kNone, P::ending},
      {P::left, "server gone", false, kNone, P::left},
      {P::left, "deadline", false, kNone, P::left},  // the next run's deadline is its own
      {P::left, "run starts", false, kNone, P::printing},
      // Ending: the order's end is awaited.
      {P::ending, "order cancelled", false, kCancel, P::ended},
      {P::ending, "order done cleanly", false, kNone, P::ending},  // 1 of 5 cut: not its end yet
      {P::ending, "server gone", false, kCancel, P::ended},
      {P::ending, "copy cut", false, kNone, P::ending},
      {P::ending, "cancel", false, kNone, P::ending},
      {P::ending, "scheduler stops", false, kNone, P::ending},
      {P::ending, "pause", false, kNone, P::ending},
      {P::ending, "deadline", false, kNone, P::ending},
      {P::ending, "backend killed", true, kNone, P::ending},  // the guard asks for the cancel again
      // Ended: nothing more, but a run of it (its end told again).
      {P::ended, "copy cut", false, kNone, P::ended},
      {P::ended, "cancel", false, kNone, P::ended},
      {P::ended, "backend killed", false, kNone, P::ended},
      {P::ended, "run starts", false, kOk, P::ended},
  };
  for (const Row& row : rows) {
    const auto e = std::find_if(events.begin(), events.end(),
                                [&row](const auto& ev) { return std::string(ev.first) == row.event; });
    ASSERT_NE(e, events.end()) << row.event;
    SCOPED_TRACE(std::string(PhaseName(row.phase)) + " x " + row.event);
    const qx770::printfilter::StepResult s = Step(at(row.phase), e->second);
    const bool cancels = std::any_of(s.actions.begin(), s.actions.end(),
                                     [](const JobAction& a) { return a.kind == Act::cancelOrder; });
    EXPECT_EQ(cancels, row.cancels);
    int status = kNone;
    for (const JobAction& a : s.actions)
      if (a.kind == Act::end) status = a.status;
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(s.record.phase, row.after) << PhaseName(s.record.phase);
  }

  // Over every phase and every event: the rules that hold whatever the
  // table says.
  for (int p = 0; p <= static_cast<int>(JobPhase::ended); ++p) {
    const JobPhase phase = static_cast<JobPhase>(p);
    const JobRecord before = at(phase);
    for (const auto& [name, event] : events) {
      SCOPED_TRACE(std::string(PhaseName(phase)) + " x " + name);
      const qx770::printfilter::StepResult s = Step(before, event);
      for (const JobAction& a : s.actions) {
        if (a.kind == Act::tell && a.line.keyword != Keyword::page) {
          EXPECT_EQ(a.line.text.find(std::to_string(kOrder)), std::string::npos) << a.line.text;
        }
        if (a.kind != Act::end) continue;
        // Completed only with every copy cut.
        if (s.record.end == RecordEnd::completed) {
          EXPECT_EQ(s.record.Cut(), s.record.Asked());
          EXPECT_GT(s.record.Asked(), 0u);
        }
        // A job that ends (not left to a next run) leaves no order printing.
        if (s.record.end != RecordEnd::left) {
          EXPECT_FALSE(OrderMayPrint(s.record));
        }
        // A job left to its next run is kept where that run reads it.
        EXPECT_TRUE(std::any_of(s.actions.begin(), s.actions.end(),
                                [](const JobAction& k) { return k.kind == Act::keepRecord; }));
      }
      // An ended job does nothing more until a run of it.
      if (phase == JobPhase::ended && event.kind != Kind::runStarts) {
        EXPECT_TRUE(s.actions.empty());
      }
      // A stop that ends the job (cancel, move) or the deadline with an
      // order that may print: its copies not yet printed are cancelled now,
      // or were already.
      const bool ends = (event.kind == Kind::stopVerdict && event.stop != RecordStop::leave) ||
                        (event.kind == Kind::deadline && phase != JobPhase::left);
      if (ends && OrderMayPrint(before) && before.phase != JobPhase::ending) {
        EXPECT_TRUE(std::any_of(s.actions.begin(), s.actions.end(),
                                [](const JobAction& a) { return a.kind == Act::cancelOrder; }));
      }
    }
  }
}

// The other ends: the deadline and a killed backend cancel first and end
// aborted with the copies cut; copies a fault ended print again once the
// printer prints, until rounds in a row cut nothing; a reprint prints
// afresh, its sheets told as totals.
TEST(JobStep, TheDeadlineAKilledBackendFaultsAndReprints) {
  {
    SCOPED_TRACE("the deadline");
    Job j = Job::Printing(4, 1);
    j.On(Deadline());
    EXPECT_TRUE(j.Did(Act::cancelOrder));
    j.On(Cut()).On(Done(VQS_RESULT_CANCELLED));
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendFailed);
    EXPECT_EQ(j.r.end, RecordEnd::aborted);
    EXPECT_NE(j.Message().find("deadline (180 minutes from its start): 2 of 4 copies cut"), std::string::npos)
        << j.Message();
    EXPECT_EQ(j.Told(Keyword::page).back(), "total 2");
  }
  {
    SCOPED_TRACE("the backend killed while the job printed");
    Job j = Job::Printing(4, 1);
    j.On(Stop(RecordStop::cancel, "", true));
    EXPECT_TRUE(j.Did(Act::cancelOrder));
    j.On(Done(VQS_RESULT_CANCELLED));
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendFailed);
    EXPECT_NE(j.Message().find("killed while the job printed: 1 of 4 copies cut"), std::string::npos)
        << j.Message();
  }
  {
    SCOPED_TRACE("a fault waited out");
    Job j = Job::Printing(4, 1);
    j.On(Notice(JobEvent::Notice::copyFailed)).On(Done(VQS_RESULT_ERROR));
    EXPECT_EQ(j.r.phase, JobPhase::waitingFault);
    j.On(Printer(true));
    const JobAction* again = j.Last(Act::handOver);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from, 1u);
    EXPECT_EQ(again->copies, 3u);
    EXPECT_EQ(j.r.round, 1);
    j.On(Answer(JobEvent::Answer::order, 78)).Times(3, Cut()).On(Done(VQS_RESULT_PRINTED)).On(PagesEnd());
    ExpectCompleted(j, 4);
    EXPECT_EQ(j.Told(Keyword::page), (std::vector<std::string>{"1 1", "2 1", "3 1", "4 1", "total 4"}));
  }
  {
    SCOPED_TRACE("rounds in a row that cut nothing");
    Job j = Job::Printing(4, 1);
    j.On(Done(VQS_RESULT_ERROR));
    for (int round = 0; round < 3 && j.r.phase != JobPhase::ended; ++round)
      j.On(Printer(true)).On(Answer(JobEvent::Answer::order, 80 + round)).On(Done(VQS_RESULT_ERROR));
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendFailed);
    EXPECT_NE(j.Message().find("1 of 4 copies cut"), std::string::npos) << j.Message();
  }
  {
    SCOPED_TRACE("a reprint");
    Job j = Job::Printing(2, 2);
    j.On(Done(VQS_RESULT_PRINTED)).On(PagesEnd());
    ExpectCompleted(j, 2);
    j.On(RunStarts(kQueue, kRun, 1797441099));
    EXPECT_TRUE(j.Did(Act::spool));
    EXPECT_TRUE(j.r.totals);
    EXPECT_EQ(j.r.Cut(), 0u);
    j.all.clear();
    j.On(Spooled(1, 2)).On(Answer(JobEvent::Answer::order, 5)).Times(2, Cut()).On(Done(VQS_RESULT_PRINTED));
    j.On(PagesEnd());
    ExpectCompleted(j, 2);
    EXPECT_EQ(j.Told(Keyword::page), (std::vector<std::string>{"total 1", "total 2", "total 2"}));
    // The reprint run again (the scheduler restarted) follows the
    // reprint's record: its end told again, nothing printed twice.
    j.On(RunStarts(kQueue, kRun, 1797441099));
    EXPECT_FALSE(j.Did(Act::spool));
    EXPECT_EQ(j.Status(), qx770::printfilter::kBackendOk);
  }
}

}  // namespace QX770_UNITY_ID
