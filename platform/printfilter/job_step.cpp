#include "job_step.h"

#include <algorithm>

#include "job_accounting.h"
#include "printer_state.h"
#include "vqs.h"

namespace qx770::printfilter {

namespace {

using Kind = JobEvent::Kind;
using Act = JobAction::Kind;

JobAction Action(Act kind) {
  JobAction a;
  a.kind = kind;
  return a;
}

struct Stepper {
  JobRecord r;
  std::vector<JobAction> actions;

  void Do(Act kind) { actions.push_back(Action(kind)); }
  void Keep() { Do(Act::keepRecord); }
  void Wait(JobPhase phase) {
    JobAction a = Action(Act::wait);
    a.phase = phase;
    actions.push_back(a);
  }
  void Tell(const SchedulerLine& line) {
    JobAction a = Action(Act::tell);
    a.line = line;
    actions.push_back(a);
  }
  void End(int status, RecordEnd end) {
    r.phase = JobPhase::ended;
    r.end = end;
    Keep();
    JobAction a = Action(Act::end);
    a.status = status;
    actions.push_back(a);
  }

  // The sheets as the scheduler is told them (job_accounting.h), the
  // current order's copies after those of the orders before it.
  SheetTally Sheets() const {
    SheetTally sheets(r.totals);
    sheets.SetCounted(r.sheetsCounted);
    const RecordOrder* o = r.Order();
    sheets.AddCut(r.Cut() - (o ? o->cut : 0));
    return sheets;
  }
  void TellTotal() {
    const RecordOrder* o = r.Order();
    Tell(Sheets().Total(o ? o->cut : 0));
    r.sheetsTold = std::max(r.sheetsTold, r.Cut());
  }

  // The job's paper so far, for its verdict.
  OrderEnd Paper() const {
    OrderEnd end;
    end.copies = std::max(r.Asked(), r.Cut());
    end.cut = r.Cut();
    return end;
  }

  // The job ends as `end` says: its sheets told as one total (the copies
  // cut, each once, whoever told them before), its line, then the exit
  // status.
  void EndWith(const OrderEnd& end) {
    TellTotal();
    const JobVerdict verdict = VerdictOf(end);
    Tell(verdict.line);
    End(verdict.status,
        verdict.status == kBackendOk ? RecordEnd::completed
        : verdict.status == kBackendCancel ? RecordEnd::cancelled
                                           : RecordEnd::aborted);
  }

  void EndAborted(const std::string& failure) {
    r.failure = failure;
    OrderEnd end = Paper();
    end.failure = failure;
    EndWith(end);
  }

  // The job leaves its order (or nothing) for its next run: it ends here
  // with status 0, the scheduler keeping the state it gave the job.
  void EndLeft(const std::string& text) {
    Tell({Keyword::info, text});
    End(kBackendOk, RecordEnd::left);
  }

  // A new order of the current document's copies not cut is handed over.
  void HandOverRest() {
    RecordDocument* d = r.Current();
    const std::uint32_t from = d->Cut();
    RecordOrder next;
    next.from = from;
    next.copies = d->asked - from;
    if (d->order) ++r.round;
    d->order = next;
    r.phase = JobPhase::handingOver;
    Keep();
    JobAction a = Action(Act::handOver);
    a.from = from;
    a.copies = next.copies;
    actions.push_back(a);
  }

  // The current document has every copy cut: the next one is spooled (the
  // job ends completed once there is none).
  void DocumentDone() {
    r.phase = JobPhase::spooling;
    r.round = 0;
    r.fruitless = 0;
    Keep();
    Do(Act::spool);
  }

  // The current document's order has ended (not cleanly, or gone with its
  // print server's run): its copies not cut are printed by another order
  // once the printer prints again, or the document is done.
  void AfterOrderEnd(JobPhase waitFor) {
    RecordDocument* d = r.Current();
    if (d->asked != 0 && d->Cut() >= d->asked) return DocumentDone();
    const RecordOrder* o = r.Order();
    r.fruitless = o && o->cut == 0 ? r.fruitless + 1 : 0;
    if (r.fruitless >= kFruitlessRounds) {
      OrderEnd end = Paper();
      end.failed = d->asked - d->Cut();
      end.failure = "The printer failed the job's copies " + std::to_string(kFruitlessRounds) + " times in a row";
      r.failure = end.failure;
      return EndWith(end);
    }
    r.phase = waitFor;
    Keep();
    Wait(waitFor);
  }

  // The order asked to end (cancelled for the job's end, a move or the
  // deadline) has ended: the job's end as its stop or failure says.
  void Finish() {
    const std::uint32_t asked = std::max(r.Asked(), r.Cut());
    if (r.stop == RecordStop::requeue) {
      Keep();
      return EndLeft("The job's order was cancelled with " + CopiesCut(r.Cut(), asked) + " (" + r.stopWords +
                     "): the job prints the copies not cut when it runs again");
    }
    OrderEnd end = Paper();
    end.cancelled = asked - r.Cut();
    if (!r.failure.empty()) {
      end.failure = r.failure;
    } else {
      end.cancelledByUser = true;
    }
    EndWith(end);
  }

  // The job ends (`stop`, or its failure): a live order's copies not yet
  // printed are cancelled first, and the end waits for the order's end.
  void EndingNow() {
    if (OrderMayPrint(r)) {
      r.phase = JobPhase::ending;
      Keep();
      Do(Act::cancelOrder);
      Wait(JobPhase::ending);
      return;
    }
    Finish();
  }

  void OnStop(const JobEvent& e, bool killed) {
    // The order is being cancelled already: its end is awaited (a guard
    // that takes it over asks for the cancel again).
    if (r.phase == JobPhase::ending && !killed) return Wait(JobPhase::ending);
    // A job left to its next run that the scheduler still keeps paused,
    // held or stopped: whoever holds the record waits on.
    if (r.phase == JobPhase::left && e.stop == RecordStop::leave) return Wait(JobPhase::left);
    if (r.phase == JobPhase::ending) return EndingNow();
    r.stop = e.stop;
    r.stopWords = e.words;
    switch (e.stop) {
      case RecordStop::none:
      case RecordStop::cancel:
        if (killed && r.phase != JobPhase::left)
          r.failure = "The job's backend was killed while the job printed";
        return EndingNow();
      case RecordStop::requeue:
        if (r.phase == JobPhase::ending) return Wait(JobPhase::ending);
        return EndingNow();
      case RecordStop::leave:
        if (r.phase == JobPhase::ending) return Wait(JobPhase::ending);
        if (!OrderMayPrint(r)) {
          // Nothing prints: the next run starts where the record stands.
          if (killed) return End(kBackendOk, RecordEnd::left);
          return EndLeft("The job stopped (" + e.words + "): it goes on when it runs again");
        }
        r.phase = JobPhase::left;
        if (killed) {
          // Whoever holds the record stays with the left order until the
          // job's next run takes it or the scheduler says the job ended.
          Keep();
          return Wait(JobPhase::left);
        }
        r.end = RecordEnd::left;
        Keep();
        Tell({Keyword::info, "The job's order prints on: " + e.words + "; the job follows it when it runs again"});
        actions.push_back([] {
          JobAction a = Action(Act::end);
          a.status = kBackendOk;
          return a;
        }());
        return;
    }
  }

  void OnRunStarts(const JobEvent& e) {
    const bool reprint = e.completed != 0 && e.completed != r.completed;
    if (reprint || r.documents.empty()) {
      JobRecord fresh;
      fresh.job = r.job;
      fresh.created = r.created;
      fresh.completed = e.completed;
      fresh.totals = e.completed != 0;
      r = fresh;
    }
    r.queue = e.queue;
    r.deadline = e.deadline;
    r.sheetsCounted = e.counted;
    r.stop = RecordStop::none;
    r.stopWords.clear();
    if (r.phase == JobPhase::ended && r.end != RecordEnd::left) {
      // Its end was told by a run before (the scheduler lost it): told
      // again as it was.
      OrderEnd end = Paper();
      end.failure = r.failure;
      if (r.end == RecordEnd::cancelled) end.cancelledByUser = true;
      return EndWith(end);
    }
    r.end = RecordEnd::none;
    RecordOrder* o = r.Order();
    if (o && !o->ended && o->orderId != 0 && (o->run.empty() || o->run != e.run)) {
      // The print server was started again since: the order went with its
      // run, and the copies it told cut are all it cut.
      o->ended = true;
    }
    if (!o || o->ended) {
      // Spooled anew: the copies not cut (those a move or a server started
      // again left) are handed over once the pages are there.
      r.phase = JobPhase::spooling;
      Keep();
      return Do(Act::spool);
    }
    // The order prints on in its run: followed, nothing spooled again.
    r.phase = JobPhase::printing;
    Keep();
    Wait(o->orderId != 0 ? JobPhase::printing : JobPhase::handingOver);
  }

  void OnSpooled(const JobEvent& e) {
    // Every run reads the job's documents from the first: a document the
    // record has is the one an earlier run handed over (or printed).
    if (e.document < 1 || e.document > static_cast<int>(r.documents.size()) + 1) return;
    if (e.document == static_cast<int>(r.documents.size()) + 1) {
      RecordDocument next;
      next.number = e.document;
      r.documents.push_back(next);
    }
    // A document before the record's last was printed in full (the job
    // goes on to a document only then): the run reads on.
    if (e.document < static_cast<int>(r.documents.size())) return DocumentDone();
    RecordDocument* d = r.Current();
    d->files = e.files;
    d->asked = e.files * e.copiesEach;
    if (d->asked != 0 && d->Cut() >= d->asked) return DocumentDone();
    HandOverRest();
  }

  void OnAnswer(const JobEvent& e) {
    RecordOrder* o = r.Order();
    if (!o || r.phase != JobPhase::handingOver) return;
    switch (e.answer) {
      case JobEvent::Answer::order:
        o->orderId = e.orderId;
        o->uid = e.uid;
        o->run = e.run;
        r.phase = JobPhase::printing;
        Keep();
        return Wait(JobPhase::printing);
      case JobEvent::Answer::passing:
        r.phase = JobPhase::waitingService;
        return Wait(r.phase);
      case JobEvent::Answer::serverAway:
        r.phase = JobPhase::waitingServer;
        return Wait(r.phase);
      case JobEvent::Answer::printerAway:
        r.phase = JobPhase::waitingPrinter;
        return Wait(r.phase);
      case JobEvent::Answer::refused:
        // Nothing of this part prints.
        o->ended = true;
        return EndAborted(e.words);
    }
  }

  void OnNotice(const JobEvent& e) {
    RecordOrder* o = r.Order();
    const bool following =
        r.phase == JobPhase::printing || r.phase == JobPhase::ending || r.phase == JobPhase::left;
    if (!o || o->ended || !following) return;
    switch (e.notice) {
      case JobEvent::Notice::copyCut:
        if (o->cut + o->failed >= o->copies) return;
        ++o->cut;
        if (const auto line = Sheets().Cut(o->cut)) Tell(*line);
        r.sheetsTold = std::max(r.sheetsTold, r.Cut());
        return Keep();
      case JobEvent::Notice::copyFailed:
        if (o->cut + o->failed >= o->copies) return;
        ++o->failed;
        return Keep();
      case JobEvent::Notice::hostGone:
        // Not the order's end: it prints on, and is followed again.
        return Wait(r.phase);
      case JobEvent::Notice::orderDone:
        break;
    }
    const bool clean = e.result == VQS_RESULT_PRINTED && o->cut >= o->copies;
    const bool gone = e.result == VQS_RESULT_CANCELLED || e.result == VQS_RESULT_ERROR;
    if (!clean && !gone) {
      // A completion of another kind, or one whose cuts have not all come:
      // the order is followed on.
      return Wait(r.phase);
    }
    o->ended = true;
    if (r.phase == JobPhase::ending) return Finish();
    if (r.phase == JobPhase::left) {
      // The order ended while the job was paused or held: its cuts kept for
      // the next run.
      Keep();
      return Wait(JobPhase::left);
    }
    if (clean) return DocumentDone();
    if (e.result == VQS_RESULT_CANCELLED) {
      // Cancelled at the print server (root's forced cancel) or at the
      // printer: the job ends so.
      OrderEnd end = Paper();
      end.cancelled = std::max(r.Asked(), r.Cut()) - r.Cut();
      return EndWith(end);
    }
    AfterOrderEnd(JobPhase::waitingFault);
  }

  void OnPrinter(const JobEvent& e) {
    const bool waiting = r.phase == JobPhase::waitingFault || r.phase == JobPhase::waitingPrinter ||
                         r.phase == JobPhase::waitingService;
    if (!waiting) return;
    if (!e.ready) return Wait(r.phase);
    if (r.phase == JobPhase::waitingFault || !r.Order() || r.Order()->ended) return HandOverRest();
    // A hand-over that waited: sent again (its mark settles what the last
    // attempt became).
    r.phase = JobPhase::handingOver;
    JobAction a = Action(Act::handOver);
    a.from = r.Order()->from;
    a.copies = r.Order()->copies;
    actions.push_back(a);
  }

  void OnServerRun(const JobEvent& e) {
    RecordOrder* o = r.Order();
    if (o && !o->ended && o->orderId != 0 && e.run != o->run) {
      // The order went with its print server's run: its copies cut are
      // those told.
      o->ended = true;
      if (r.phase == JobPhase::ending) return Finish();
      if (r.phase == JobPhase::left) {
        Keep();
        return Wait(JobPhase::left);
      }
      if (r.phase == JobPhase::printing)
        return AfterOrderEnd(e.run.empty() ? JobPhase::waitingServer : JobPhase::waitingPrinter);
    }
    if (r.phase == JobPhase::waitingServer && !e.run.empty()) {
      r.phase = JobPhase::waitingPrinter;
      return Wait(r.phase);
    }
    if (r.phase == JobPhase::waitingServer || r.phase == JobPhase::printing || r.phase == JobPhase::left ||
        r.phase == JobPhase::ending)
      Wait(r.phase);
  }

  void OnDeadline(const JobEvent& e) {
    if (r.phase == JobPhase::ending || r.phase == JobPhase::ended) return;
    if (r.phase == JobPhase::left) return Wait(JobPhase::left);  // the next run's deadline is its own
    r.failure = "The job did not end by its deadline (" + e.words + ")";
    EndingNow();
  }
};

}  // namespace

bool OrderMayPrint(const JobRecord& record) {
  const RecordOrder* o = record.Order();
  return o && !o->ended && (o->orderId != 0 || !o->mark.empty());
}

StepResult Step(JobRecord record, const JobEvent& event) {
  Stepper s{std::move(record), {}};
  if (s.r.phase == JobPhase::ended && event.kind != Kind::runStarts) return {std::move(s.r), {}};
  switch (event.kind) {
    case Kind::runStarts: s.OnRunStarts(event); break;
    case Kind::spooled:
      if (s.r.phase == JobPhase::spooling) s.OnSpooled(event);
      break;
    case Kind::pagesEnd:
      if (s.r.phase != JobPhase::spooling) break;
      if (s.r.documents.empty())
        s.EndAborted("The job's pages are not handed over: the job holds no page");
      else
        s.EndWith(s.Paper());
      break;
    case Kind::handOverAnswer: s.OnAnswer(event); break;
    case Kind::orderNotice: s.OnNotice(event); break;
    case Kind::printerReading: s.OnPrinter(event); break;
    case Kind::serverRun: s.OnServerRun(event); break;
    case Kind::stopVerdict: s.OnStop(event, false); break;
    case Kind::deadline: s.OnDeadline(event); break;
    case Kind::backendKilled: s.OnStop(event, true); break;
  }
  return {std::move(s.r), std::move(s.actions)};
}

}  // namespace qx770::printfilter
