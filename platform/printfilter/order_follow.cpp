#include "order_follow.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "job_links.h"
#include "server_restart.h"
#include "vqs.hpp"

namespace qx770::printfilter {

namespace {


// What the queue's message adds while a job waits for its printer to print
// again after a fault ended copies of it.
constexpr const char* kWaitsForPrinter = "; the job waits until the printer prints again to print the copies not cut";

// Whether a printer in this unit state takes and prints copies.
bool Ready(std::uint32_t unitState) {
  return unitState == VQS_UNIT_IDLE_OK || unitState == VQS_UNIT_PRINT_OK || unitState == VQS_UNIT_FPRINT_OK ||
         unitState == VQS_UNIT_POWERSAVE;
}

}  // namespace

CancelledOrder CancelToEnd(const std::string& serial, const JobOrder& order, nsdk::clk::Millis until) {
  CancelledOrder out;
  ClientLibrary library;
  std::string why;
  VQS_RegistPrinter printer{};
  std::uint32_t handle = 0;
  if (!library.Open(&why) || !library.Follows() || !library.Find(serial, &printer, &why) ||
      library.OpenPrinter(printer.printerNo, &handle) != VQS_OK)
    return out;
  out.reached = true;
  out.followed = InRun(order.run) && library.FollowOrder(handle, order.orderId, order.uid, &out.progress) == VQS_OK &&
                 InRun(order.run);
  // Cancelled in the run that gave its id also when it cannot be followed.
  for (int attempt = 0; attempt < kActionTries && InRun(order.run) && !out.progress.ended && !out.cancelled; ++attempt) {
    if (attempt > 0) nsdk::clk::SleepMs(kActionRetryMs);
    out.cancelled = library.CancelOrder(handle, order.orderId) == VQS_OK;
  }
  while (out.followed && !out.progress.ended && nsdk::clk::Now() < until) {
    const int rc = library.WaitOrder(handle, order.orderId, kStepMs, &out.progress);
    if (rc != VQS_OK && rc != VQS_E_TIMEOUT) break;
  }
  library.Close(handle);
  return out;
}

OrderFollow::OrderFollow(BackendJob& job, ClientLibrary& library, const std::string& serial, const JobOrder& order,
                         FollowAsk ask)
    : job_(job),
      library_(library),
      serial_(serial),
      order_(order),
      ask_(std::move(ask)),
      printer_(library, job.report, serial),
      deadline_(job.deadline) {}

// The order must be one of this queue's printer, and known to the print
// server's run that gave its id; false after an ERROR: line when it is not.
bool OrderFollow::Open() {
  // The order's id is the print server's own: the job's messages never name
  // it, its debug lines do.
  WriteLineF(Keyword::debug, "The job's order is order %u of uid %u", order_.orderId, order_.uid);
  if (!library_.Follows()) {
    printer_.Read();
    WriteLine(Keyword::error, "The job's order cannot be followed: the client library lacks the calls");
    return false;
  }
  std::string why;
  VQS_RegistPrinter registered{};
  if (!library_.Find(serial_, &registered, &why)) {
    job_.report.Offline(serial_, why);
    WriteLineF(Keyword::error,
               "The job's order cannot be followed: the queue's printer is not known (%s); its "
               "copies are not known to be printed",
               why.c_str());
    return false;
  }
  if (order_.printerNo != 0 && registered.printerNo != order_.printerNo) {
    WriteLineF(Keyword::error, "The job's order is one of printer %u, not of this queue's printer %u (%s)",
               order_.printerNo, registered.printerNo, serial_.c_str());
    return false;
  }
  const std::uint32_t printerNo = registered.printerNo;
  printerNo_ = printerNo;
  int rc = library_.OpenPrinter(printerNo, &handle_);
  if (rc != VQS_OK) {
    printer_.Read();
    WriteLineF(Keyword::error,
               "The job's order cannot be followed: printer %u cannot be opened (%s); its copies are "
               "not known to be printed",
               printerNo, ResultWords(rc).c_str());
    return false;
  }
  // The order's id names it only in the run of the print server that gave
  // it: one started again since gives the same ids to other orders.
  const bool sameRun = InRun(order_.run);
  rc = sameRun ? library_.FollowOrder(handle_, order_.orderId, order_.uid, &progress_) : VQS_OK;
  const bool stillSameRun = sameRun && InRun(order_.run);
  if (rc == VQS_OK && !stillSameRun) {
    library_.Close(handle_);
    printer_.Read();
    if (ask_.handedBefore)
      WriteLine(Keyword::error,
                "The job's order, which it became before the scheduler ran it again, is not known to the "
                "print server any more (the print server was started again since): the job is not printed a "
                "second time");
    else
      WriteLine(Keyword::error,
                "The job's order cannot be followed: the print server was started again since it "
                "took the job, and its order ids name other orders now; its copies are not known to be printed");
    return false;
  }
  if (rc != VQS_OK) {
    library_.Close(handle_);
    printer_.Read();
    if (ask_.handedBefore)
      WriteLineF(Keyword::error,
                 "The job's order, which it became before the scheduler ran it again, is not known to the "
                 "print server any more (%s): the job is not printed a second time",
                 ResultWords(rc).c_str());
    else
      WriteLineF(Keyword::error,
                 "The job's order cannot be followed: the print server does not know it as one of "
                 "uid %u on printer %u (%s); its copies are not known to be printed",
                 order_.uid, printerNo, ResultWords(rc).c_str());
    return false;
  }
  printedAtStart_ = progress_.printed;
  printer_.Read();
  cutsKnown_ = printer_.known;
  cutsAtStart_ = printer_.record.cutCounter;
  WriteLineF(Keyword::debug, "Following order %u on printer %u", order_.orderId, printerNo);
  WriteLineF(Keyword::info, "Following the job's order on printer %u%s", printerNo,
             progress_.ended ? " (it has ended)" : "");
  return true;
}

// A cancel or an answer that fails is tried again; one that still fails is
// reported in the job's end, unless `needed` (when given) finds it no
// longer needed once refused: it is not tried again then, and its refusal
// is no failure.
void OrderFollow::Tried(const char* what, const std::function<int()>& call, const std::function<bool()>& needed) {
  int r = call();
  for (int attempt = 1; r != VQS_OK && attempt < kActionTries; ++attempt) {
    if (needed && !needed()) break;
    nsdk::clk::SleepMs(kActionRetryMs);
    r = call();
  }
  if (r != VQS_OK && needed && !needed()) {
    WriteLineF(Keyword::info, "%s: refused, and no longer needed (%s)", what, ResultWords(r).c_str());
    return;
  }
  WriteLineF(Keyword::info, "%s (%s)", what, ResultWords(r).c_str());
  if (r != VQS_OK && unmet_.empty()) unmet_ = std::string(what) + " failed (" + ResultWords(r) + ")";
}

// The copies not yet printed are cancelled once, for the first reason.
void OrderFollow::Cancel(CancelWhy why) {
  if (cancelled_ != CancelWhy::none || progress_.ended) return;
  cancelled_ = why;
  const bool unmetBefore = !unmet_.empty();
  Tried("Cancelling the copies not yet printed", [&] { return library_.CancelOrder(handle_, order_.orderId); });
  if (!unmetBefore && !unmet_.empty()) {
    cancelRefused_ = true;
    printedAtCancel_ = progress_.printed;
  }
  // The cancel has its own bounded time, also at the job's deadline.
  deadline_ = nsdk::clk::Now() + kCancelBoundMs;
}

// The cancel button's pause of the order, while it stands and is not
// answered yet (0: none).
std::uint32_t OrderFollow::OwnPause() const {
  const auto pause = events_.find(kButtonPause);
  return pause != events_.end() && pause->second != answered_ ? pause->second : 0;
}

// The pause answered: the printer goes on (with the next job). The print
// server ends the pause of an order that has ended once no client follows
// it any more; the order's cancel can end it before the answer comes, and
// then the answer is refused with nothing left to answer: the pause's
// cleared notice tells.
void OrderFollow::AnswerPause() {
  const std::uint32_t pause = OwnPause();
  if (pause == 0) return;
  answered_ = pause;
  auto standing = [&] {
    TakeNotices();
    const auto raised = events_.find(kButtonPause);
    return raised != events_.end() && raised->second == pause;
  };
  Tried("The cancel button's pause is answered", [&] { return library_.ClearEvent(handle_, pause); }, standing);
}

// Takes the handle's other notices: completions that came after
// vqsWaitOrder returned and the events of the order (CountNotice).
void OrderFollow::TakeNotices() {
  auto notice = std::make_unique<VQS_Notice>();
  while (library_.WaitNotice(handle_, 0, notice.get()) == VQS_OK)
    CountNotice(NoticeOf(*notice), order_.orderId, &progress_, &events_);
}

// Tells the order's copies cut up to `upTo` not told yet.
void OrderFollow::ReportCuts(std::uint32_t upTo) {
  for (; reported_ < upTo; ++reported_)
    if (const std::optional<SchedulerLine> line = job_.sheets.Cut(reported_ + 1)) WriteLine(line->keyword, line->text);
}

// Waits for the order's end, the printer looked at between (or until the
// print server has gone: the order went with it).
void OrderFollow::WaitForEnd() {
  nsdk::clk::Millis nextProbe = nsdk::clk::Now() + kServerProbeMs;
  // A part of the order failed: the rest of it is not printed.
  if (!ask_.failure.empty()) Cancel(CancelWhy::failed);
  for (;;) {
    if (JobStopped()) {
      // The scheduler's own stop leaves the order printing; a pause, a
      // hold or a move cancels it, its cuts counted for the job's next run.
      const StopAction action = StopOf(job_).action;
      if (action == StopAction::leave) {
        left_ = true;
        return;
      }
      Cancel(action == StopAction::requeue ? CancelWhy::moved : CancelWhy::user);
    }
    const int rc = library_.WaitOrder(handle_, order_.orderId, kStepMs, &progress_);
    if (rc == VQS_OK || rc == VQS_E_TIMEOUT) TakeNotices();
    ReportCuts(progress_.printed);
    std::fflush(stderr);
    // Only an order whose completion came with the end of each of its
    // copies has ended; one the print server still prints is followed on.
    if (progress_.ended && (ReadOrderEnd(progress_, CopiesAsked()) != OrderEndReading::notTold || AwaitCopiesTold()))
      return;
    if (rc != VQS_OK && rc != VQS_E_TIMEOUT) {
      WriteLineF(Keyword::debug, "The printer's order %u can no longer be followed: %s", order_.orderId,
                 vqs::ResultText(rc).c_str());
      // A server that stopped (its store gone, or made anew by a new run)
      // took the order with it: it is waited for. Any other loss leaves the
      // copies' fate unknown.
      if (PrintServerRun() != order_.run) serverGone_ = true;
      else lost_ = true;
      return;
    }
    // A copy ended in an error: the job cannot be completed, and nothing
    // more of it prints.
    if (progress_.failed > 0) Cancel(CancelWhy::failed);
    // The print server gone: the order went with it (a server started again
    // gives its ids anew, and knows neither the order nor this host), so it
    // cannot be followed any more. A server killed leaves its name published,
    // so it is asked, now and then, for the order.
    if (nsdk::clk::Now() >= nextProbe) {
      nextProbe = nsdk::clk::Now() + kServerProbeMs;
      VQS_OrderProgress probe{};
      const int alive = library_.FollowOrder(handle_, order_.orderId, order_.uid, &probe);
      // (A server started again is a new run of it, whatever the earlier
      // run's connection still answers.)
      if ((alive != VQS_OK && alive != VQS_E_TIMEOUT) || ServerStartedAgain(order_.run, PrintServerRun())) {
        WriteLineF(Keyword::debug, "The print server no longer knows order %u on this host (%s)", order_.orderId,
                   vqs::ResultText(alive).c_str());
        // Refused by the server's run that gave the order's id: this host
        // no longer hears of the order (the server took it for gone), which
        // is no end of the order: it is followed again from a host of its
        // own. An order that server does not know can no longer be followed.
        bool unknown = false;
        if (alive > 0 && !ServerStartedAgain(order_.run, PrintServerRun())) {
          if (Reattach(&unknown)) continue;
          if (unknown) {
            lost_ = true;
            return;
          }
        }
        serverGone_ = true;
        return;
      }
    }
    printer_.Read(printer_.state.printing ? "" : "; the job waits until the printer prints again");
    if (!printer_.state.printing) fault_ = printer_.state.message;
    // The printer holds a print of the order on paper it has not loaded and
    // asks whether it is printed anyway (the question names the order):
    // nobody answers that for a queue job, so it ends the job: the order is
    // cancelled, which takes the question back, and the printer is free for
    // the next job. A question of another order is its client's.
    if (cancelled_ == CancelWhy::none && events_.count(kPaperMismatch) != 0) {
      std::string mismatch;
      if (ask_.paper)
        mismatch = PaperMismatch(ask_.paper->asked, printer_.record.paperType, printer_.record.paperWidth,
                                 ask_.paper->pageName);
      if (mismatch.empty()) mismatch = "The job's paper is not the one the printer has loaded";
      WriteLineF(Keyword::debug, "The printer asks about the paper of order %u: %s", order_.orderId,
                 mismatch.c_str());
      paperFailure_ = mismatch + ", and nobody answers the printer's question for a queue job";
      Cancel(CancelWhy::paper);
    }
    unplugged_ = unplugged_ || printer_.Offline();
    if (OwnPause() != 0) {
      // The button was pressed while the printer printed this job's order
      // (the pause names it): as it means, the job is cancelled (first, so
      // that nothing more of it prints), and the pause answered. A pause of
      // another order is its client's to answer (or the print server's,
      // once that client has gone).
      Cancel(CancelWhy::button);
      AnswerPause();
    }
    if (nsdk::clk::Now() >= deadline_) {
      WriteLineF(Keyword::debug, "The printer's order %u did not end in time", order_.orderId);
      if (cancelled_ == CancelWhy::none) {
        Cancel(CancelWhy::bound);
        continue;
      }
      lost_ = true;
      return;
    }
  }
}

// Follows the order again from a host of its own, in the print server's
// run that gave its id: the copies' ends as the server counts them taken
// in, the earlier host closed. False when it cannot be, with *unknown when
// the server answered and does not know the order.
bool OrderFollow::Reattach(bool* unknown) {
  *unknown = false;
  std::uint32_t handle = 0;
  if (library_.OpenPrinter(printerNo_, &handle) != VQS_OK) return false;
  VQS_OrderProgress told{};
  const int rc = library_.FollowOrder(handle, order_.orderId, order_.uid, &told);
  if (rc != VQS_OK || !InRun(order_.run)) {
    *unknown = rc > 0 && InRun(order_.run);
    library_.Close(handle);
    return false;
  }
  if (handle != handle_) library_.Close(handle_);
  handle_ = handle;
  TakeOrderTold(&progress_, told);
  WriteLineF(Keyword::debug, "Order %u is followed again from a host of its own (%u of its copies cut so far)",
             order_.orderId, progress_.printed);
  return true;
}

// The copies the job asked of the order, as far as the follow knows them
// (0: those its end tells, for an order that holds fewer).
std::uint32_t OrderFollow::CopiesAsked() const {
  // An order nvsd queued in part (a page it could not convert, or it stopped
  // while it queued the order) holds fewer copies than asked.
  return ask_.adopted || !ask_.failure.empty() ? 0 : ask_.copies;
}

// The order's completion came without the end of each of its copies, or
// with a result no order ends with (a host of its client that went ends an
// open order, its copies still to come): it is not taken for the order's
// end. The print server is asked for the order again, a bounded while: an
// order it still prints is followed on (false), one it tells the end of
// every copy of has ended (true). A server that no longer answers in the
// run that gave the order's id is waited for as a server that stopped; an
// order whose copies' ends stay untold ends the follow, its copies not
// known (true).
bool OrderFollow::AwaitCopiesTold() {
  WriteLineF(Keyword::debug,
             "Order %u's completion (result %u) came with %u of its %u copies' ends told: the print server is "
             "asked for it again",
             order_.orderId, progress_.result, progress_.printed + progress_.failed + progress_.cancelled,
             CopiesAsked());
  const nsdk::clk::Millis until = TailEnd(nsdk::clk::Now(), kCopiesToldMs, job_.deadline);
  bool reattached = false;
  for (;;) {
    VQS_OrderProgress told{};
    std::uint32_t awaiting = 0;
    const int rc = library_.FollowOrderAway(handle_, order_.orderId, order_.uid, &told, &awaiting);
    if (ServerStartedAgain(order_.run, PrintServerRun()) || (rc != VQS_OK && rc != VQS_E_TIMEOUT && rc < 0)) {
      WriteLineF(Keyword::debug, "The print server no longer answers for order %u (%s)", order_.orderId,
                 vqs::ResultText(rc).c_str());
      serverGone_ = true;
      return true;
    }
    bool taken = rc == VQS_OK;
    if (taken) {
      TakeOrderTold(&progress_, told);
    } else if (rc > 0 && !reattached) {
      // Refused on this host (the server took it for gone): asked once
      // from a host of its own.
      reattached = true;
      bool unknown = false;
      taken = Reattach(&unknown);
    }
    if (taken) {
      ReportCuts(progress_.printed);
      if (!progress_.ended) {
        WriteLineF(Keyword::debug, "The print server still prints order %u: it is followed on", order_.orderId);
        return false;
      }
      if (ReadOrderEnd(progress_, CopiesAsked()) != OrderEndReading::notTold) return true;
    }
    if (nsdk::clk::Now() >= until || JobStopped()) {
      WriteLineF(Keyword::debug, "The ends of order %u's copies were not told (%s): %u cut, the rest not known",
                 order_.orderId, rc == VQS_OK ? "it has ended" : vqs::ResultText(rc).c_str(), progress_.printed);
      untold_ = true;
      return true;
    }
    nsdk::clk::SleepMs(kStepMs);
  }
}

// Unplugged while it printed: the copies of the order that were at the
// printer ended in an error, though the printer may have cut some of them
// before the print server could see it. Once the printer is back, the
// print server reads its cut counter again and tells which of them were
// cut (only this order's: the job never counts the printer's own counter,
// which counts every order's cuts).
void OrderFollow::CountCutsWhileAway() {
  VQS_OrderProgress told{};
  if (library_.FollowOrderAway(handle_, order_.orderId, order_.uid, &told, &awaiting_) != VQS_OK) return;
  countTold_ = awaiting_ == 0;
  if (const std::uint32_t more = CountCutsTold(&progress_, told.printed))
    WriteLineF(Keyword::debug,
               "The printer cut %u copies of order %u before it went away (the print server counted them "
               "once it was back)",
               more, order_.orderId);
}

// Copies a fault at the printer ended: the job waits until the printer
// prints again (within the job's deadline); whether it does.
bool OrderFollow::WaitOutFault() {
  WriteLineF(Keyword::debug,
             "%u copies of order %u ended in a fault at the printer: the job waits until it prints "
             "again",
             progress_.failed, order_.orderId);
  const nsdk::clk::Millis until = job_.deadline;
  for (;;) {
    // The print server started again meanwhile: the order went with its
    // earlier run, and the new run is waited for as such (ServerStopped).
    if (ServerStartedAgain(order_.run, PrintServerRun())) {
      restarted_ = true;
      return false;
    }
    // An unplugged printer is back once the print server has also told
    // which of the order's copies it cut before it went away.
    if (unplugged_ && !printer_.Offline() && !countTold_) CountCutsWhileAway();
    const bool back = printer_.known && printer_.state.printing && !printer_.Paused() &&
                      Ready(printer_.record.unitState) && (!unplugged_ || countTold_);
    if (back || JobStopped() || nsdk::clk::Now() >= until) return back;
    nsdk::clk::SleepMs(kPrinterLookMs);
    printer_.Read(printer_.state.printing ? "" : kWaitsForPrinter);
    // Only a printer the server knows is unplugged: one whose record cannot
    // be read while the server is away is not.
    unplugged_ = unplugged_ || (printer_.known && printer_.Offline());
  }
}

// Unplugged while it printed: the job waits (a bounded while) for the
// count of the copies it cut.
void OrderFollow::AwaitCountOfCuts() {
  const nsdk::clk::Millis waitUntil = TailEnd(nsdk::clk::Now(), kUnpluggedBoundMs, job_.deadline);
  while (unplugged_ && progress_.failed > 0 && (printer_.Offline() || !countTold_) && !JobStopped() &&
         nsdk::clk::Now() < waitUntil) {
    printer_.Read("; the job waits until it is back to count the copies it cut");
    nsdk::clk::SleepMs(kStepMs);
    if (!printer_.Offline()) CountCutsWhileAway();
  }
}

// The print server stopped while the order printed, or while the job waited
// for its printer to print again after a fault ended copies of the order
// (`ended`: the order had ended, its count told): the job shows it and
// waits until the server runs again (or the job's deadline). A server
// started again knows nothing of the order, and the printer dropped what it
// held when the new run opened it: once the printer is ready, the copies
// cut are counted (the count told, else by the printer's cut counter) and,
// with `again`, the job goes on (*again) and prints the copies not cut as a
// new order, as after a fault waited out, each copy once. Else (the count
// cannot be told, the pages were not kept, the server is the same run, the
// scheduler that ran the job has gone) the job ends aborted naming the stop:
// nothing of it is known to print twice.
OrderEnd OrderFollow::ServerStopped(bool ended, bool* again) {
  const std::uint32_t copies = std::max(ask_.copies, progress_.printed + progress_.failed + progress_.cancelled);
  WriteLineF(Keyword::debug, "The print server stopped while order %u printed (%u cut so far)", order_.orderId,
             progress_.printed);
  if (again) *again = false;
  const nsdk::clk::Millis end = job_.deadline;
  std::unique_ptr<ClientLibrary> library;
  bool back = false;
  while (!JobStopped() && nsdk::clk::Now() < end) {
    // Running again when it answers a request (a killed server leaves its
    // name and its store behind).
    library = std::make_unique<ClientLibrary>();
    std::string why;
    VQS_RegistPrinter registered{};
    if (library->Open(&why) && library->Follows() && library->Find(serial_, &registered, &why) &&
        library->Probe(registered.printerNo) == VQS_OK) {
      back = true;
      break;
    }
    library.reset();
    job_.report.Offline(serial_, "the print server stopped while the job printed; the job waits until it runs again");
    nsdk::clk::SleepMs(kPrinterLookMs);
  }
  OrderAcrossRestart seen;
  seen.copies = copies;
  seen.printed = progress_.printed;
  seen.ended = ended;
  seen.printedAtStart = printedAtStart_;
  if (cutsKnown_) seen.cutsAtStart = cutsAtStart_;
  // The job goes on once the printer is ready: the order went with the
  // server's earlier run, so nothing of it prints any more. (Not once the
  // job was stopped: a backend whose scheduler was killed meanwhile hands
  // nothing over and leaves the job to its next run.)
  const bool goesOn = back && again != nullptr && !JobStopped() && ServerStartedAgain(order_.run, PrintServerRun());
  bool ready = false;
  if (back) {
    if (goesOn)
      WriteLine(Keyword::info,
                "The print server runs again: the job's copies not cut are printed once the printer is ready");
    // The printer cuts what it held, or drops it once the new run opens
    // it; its counter tells once it is ready (the job going on waits for
    // that until its deadline: a fault, paper, the printer plugged in).
    QueuePrinter printer(*library, job_.report, serial_);
    const nsdk::clk::Millis settled =
        goesOn ? job_.deadline : TailEnd(nsdk::clk::Now(), kPrinterSettlesMs, job_.deadline);
    printer.Read();
    for (;;) {
      ready = printer.known && !printer.Offline() && printer.record.nowPrinting == 0 &&
              (!goesOn || (printer.state.printing && !printer.Paused() && Ready(printer.record.unitState)));
      if (ready || JobStopped() || nsdk::clk::Now() >= settled) break;
      nsdk::clk::SleepMs(kPrinterLookMs);
      printer.Read(printer.state.printing ? "" : kWaitsForPrinter);
    }
    if (printer.known && !printer.Offline()) seen.cutsNow = printer.record.cutCounter;
  }
  const CopiesAfterRestart count = CountAfterRestart(seen);
  const std::uint32_t cut = std::max(count.cut, reported_);
  ReportCuts(cut);
  job_.sheets.AddCut(cut);
  OrderEnd stopped;
  stopped.copies = copies;
  stopped.cut = cut;
  if (goesOn && ready && count.printAgain && !JobStopped()) {
    WriteLineF(Keyword::debug, "Order %u went with the print server's earlier run: %u of %u copies cut",
               order_.orderId, cut, copies);
    // The copies not cut end here; the job prints them as a new order.
    stopped.failed = copies - cut;
    *again = true;
    return stopped;
  }
  stopped.serverStopped = true;
  stopped.cancelledByUser = JobCancelled(job_);
  if (!back && !JobStopped())
    stopped.fault = "it did not run again before the job's deadline, " + DeadlineWords();
  else if (goesOn && !ready && !JobStopped())
    stopped.fault = "the printer did not print again before the job's deadline, " + DeadlineWords();
  return stopped;
}

// The order's end as its copies and the follow's waits show it.
OrderEnd OrderFollow::Ended(bool waitOut, bool back, bool* again) {
  OrderEnd end;
  end.cut = progress_.printed;
  end.failed = progress_.failed;
  end.cancelled = progress_.cancelled;
  // The copies asked, however few of them the order's end told: a copy
  // whose end was not told is no copy cut.
  end.copies = std::max(CopiesAsked(), progress_.printed + progress_.failed + progress_.cancelled);
  untold_ = untold_ || ReadOrderEnd(progress_, CopiesAsked()) == OrderEndReading::notTold;
  // The copies not cut are printed again only when the copies cut are
  // known: an unplugged printer's once the print server has counted them.
  if (again) *again = waitOut && back && !JobStopped() && (!unplugged_ || countTold_);
  if (waitOut && !back && !JobStopped())
    WriteLine(Keyword::debug, "The printer did not print again before the job's deadline");
  ReportCuts(end.cut);
  end.failure = !paperFailure_.empty() ? paperFailure_ : !ask_.failure.empty() ? ask_.failure : unmet_;
  end.cancelledByUser = cancelled_ == CancelWhy::user || (waitOut && JobCancelled(job_));
  end.cancelledAtPrinter = cancelled_ == CancelWhy::button;
  // Copies whose end was not told may print on: the order's guard follows
  // it to its end, and the job ends as for an order no longer followed.
  end.lost = lost_ || untold_;
  if (cancelled_ == CancelWhy::bound && end.failure.empty())
    end.failure = "The job did not end by its deadline (" + DeadlineWords() + ")";
  if (cancelled_ == CancelWhy::lost && end.failure.empty() && end.cut < std::max(end.copies, ask_.copies))
    end.failure = "The job's order could no longer be followed, so its copies not yet printed were cancelled";
  if (unplugged_) fault_ = "the printer was unplugged while it printed";
  end.fault = fault_.empty() ? "" : fault_.substr(fault_.find(": ") == std::string::npos ? 0 : fault_.find(": ") + 2);
  if (waitOut && !back && !JobStopped())
    end.fault += "; the printer did not print again before the job's deadline, " + DeadlineWords();
  WriteLineF(Keyword::debug, "Order %u ended: %u cut, %u cancelled, %u ended in an error (result %u)", order_.orderId,
             progress_.printed, progress_.cancelled, progress_.failed, progress_.result);
  job_.sheets.AddCut(end.cut);
  return end;
}

// The follow can no longer tell how the order ends (a wait that failed, or
// a cancel that did not end it in time), and the order may print on: the
// print server is asked from a host of its own, which cancels the copies
// not yet printed and waits (a cancel's bounded while) for the order's end.
// Not reached: the print server went, and the order with it. Its end seen:
// the order ended as it says. Else the order stays lost: its guard follows
// it on, and the spool stays until it ends.
void OrderFollow::AskAfterLoss() {
  const CancelledOrder asked =
      CancelToEnd(serial_, order_, TailEnd(nsdk::clk::Now(), kCancelBoundMs, job_.deadline));
  if (!asked.reached) {
    serverGone_ = true;
    lost_ = false;
    return;
  }
  if (asked.cancelled && cancelled_ == CancelWhy::none) cancelled_ = CancelWhy::lost;
  if (!asked.followed || !asked.progress.ended) {
    WriteLineF(Keyword::debug, "The printer's order %u did not end once asked again (%s)", order_.orderId,
               asked.followed ? "it prints on" : "the print server does not follow it");
    return;
  }
  // The print server's count of the order's copies, the copies told cut
  // kept.
  const std::uint32_t printed = std::max(progress_.printed, asked.progress.printed);
  progress_ = asked.progress;
  progress_.printed = printed;
  lost_ = false;
}

std::optional<OrderEnd> OrderFollow::Run(bool* again) {
  if (!ask_.mayPrintAgain) again = nullptr;
  if (!Open()) return std::nullopt;
  WaitForEnd();
  if (lost_) AskAfterLoss();
  if (cancelRefused_ && progress_.ended && progress_.printed == printedAtCancel_) {
    WriteLineF(Keyword::debug, "The order ended without printing more: the refused cancel had nothing to cancel");
    unmet_.clear();
  }
  if (left_) {
    library_.Close(handle_);
    ReportCuts(progress_.printed);
    job_.sheets.AddCut(progress_.printed);
    OrderEnd end;
    end.copies = ask_.copies;
    end.cut = progress_.printed;
    return end;
  }
  if (serverGone_) {
    library_.Close(handle_);
    return ServerStopped(false, again);
  }
  // The order's own pause left standing (pressed for its last copies)
  // would hold the next job.
  printer_.Read();
  unplugged_ = unplugged_ || printer_.Offline();
  AnswerPause();
  if (unplugged_ && progress_.failed > 0) CountCutsWhileAway();
  // An order the job became before the scheduler ran it again may have
  // ended while its printer was away, back by now: its cuts are waited for
  // as the earlier run would have.
  if (ask_.handedBefore && !unplugged_ && progress_.failed > 0) {
    CountCutsWhileAway();
    unplugged_ = awaiting_ > 0;
  }
  // The fault that ended copies shows in the printer's state a moment after
  // their completions.
  const nsdk::clk::Millis faultBy = nsdk::clk::Now() + kFaultShowsMs;
  while (fault_.empty() && !unplugged_ && progress_.failed > 0 && printer_.state.printing &&
         nsdk::clk::Now() < faultBy) {
    nsdk::clk::SleepMs(100);
    printer_.Read();
    unplugged_ = unplugged_ || printer_.Offline();
  }
  if (fault_.empty() && progress_.failed > 0 && !printer_.state.printing) fault_ = printer_.state.message;
  // Copies that a fault at the printer ended (an error, an empty ink, the
  // printer unplugged), nothing else standing in the way: the job waits
  // until the printer prints again (within the job's deadline), so that the
  // copies not cut are printed then. (An order the job became before the
  // scheduler ran it again ended in a fault its earlier run waited out: the
  // printer may print again by now.)
  const bool waitOut = again != nullptr && progress_.failed > 0 && (unplugged_ || !fault_.empty() || ask_.handedBefore) &&
                       ask_.failure.empty() && unmet_.empty() && !lost_ && !untold_ &&
                       (cancelled_ == CancelWhy::none || cancelled_ == CancelWhy::failed) && !JobStopped();
  bool back = false;
  if (waitOut) back = WaitOutFault();
  else AwaitCountOfCuts();
  library_.Close(handle_);
  if (restarted_) return ServerStopped(!unplugged_ || countTold_, again);
  printer_.Read();
  return Ended(waitOut, back, again);
}

}  // namespace qx770::printfilter
