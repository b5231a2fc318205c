// The backend's follow of one order its job's pages became, from the
// hand-over's answer to the order's end: the order's copies told as they
// are cut ("PAGE:"), the printer's state while it waits, the order cancelled
// for the first reason that ends the job (the job cancelled or moved to
// another queue, a copy in error,
// the printer's cancel button, a paper the printer asks about, the job's
// deadline), the cancel button's pause answered, and after its end a fault
// that ended copies waited out (until the printer prints again), an
// unplugged printer's cuts counted, or a print server that stopped waited
// for. A job paused, held or stopped for a run of it to come (or whose
// scheduler has gone) leaves the order printing: the follow ends at once
// with the copies cut so far. The copies' accounting is job_accounting.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backend_job.h"
#include "client_library.h"
#include "job_accounting.h"
#include "job_hand_over.h"
#include "page_fit.h"
#include "printer_state.h"
#include "queue_timing.h"

namespace qx770::printfilter {

// The bounds of a cancel, of the tries of an action and of a wait for the
// order's notices: queue_timing.h.

// The paper the job's pages ask of the printer (page size as the job named
// it), to tell whether a question of the printer about the loaded paper is
// one of the job's order.
struct OrderPaper {
  PaperAsked asked;
  std::string pageName;
};

// What the follow of an order is given besides the order.
struct FollowAsk {
  std::uint32_t copies = 0;          // the copies the order holds
  std::optional<OrderPaper> paper;   // the paper its pages ask
  bool handedBefore = false;         // it was handed over before the scheduler ran the job again
  std::string failure;               // a part of the order failed ("" none): the rest is not printed
  bool mayPrintAgain = false;        // copies a fault ends may be printed by a new order (the pages are kept)
  // The order an attempt whose answer was lost became: it may hold fewer
  // copies than asked (those nvsd never queued end with it untold).
  bool adopted = false;
};

// What became of an order cancelled from a host of its own (CancelToEnd).
struct CancelledOrder {
  bool reached = false;    // the print server answered, and the queue's printer was opened
  bool followed = false;   // it knows the order (in the run that gave its id)
  bool cancelled = false;  // it took the cancel of the copies not yet printed
  VQS_OrderProgress progress{};  // the order's copies (progress.ended: its end was seen)
};
// From a host of its own (the library opened anew): follows the order on the
// queue's printer `serial`, only in the print server's run that gave its id
// (a server started again gives the id to another order), cancels its copies
// not yet printed (kActionTries tries) and waits until `until` (through the
// clock seam) for its end.
CancelledOrder CancelToEnd(const std::string& serial, const JobOrder& order, nsdk::clk::Millis until);

// Follows one order to its end on a host of its own.
class OrderFollow {
 public:
  OrderFollow(BackendJob& job, ClientLibrary& library, const std::string& serial, const JobOrder& order,
              FollowAsk ask);

  // How the order ended, or none after an ERROR: line when it cannot be
  // followed. An end that is `lost` is of an order that may still print:
  // its guard follows it on, and the spool stays until it ends. With
  // ask.mayPrintAgain, copies that a fault at the printer
  // ended are waited out: the job waits until the printer prints again, and
  // *again says whether the copies not cut (end.copies - end.cut) may be
  // printed by a new order.
  std::optional<OrderEnd> Run(bool* again);

 private:
  // Why the backend cancelled the order's copies not yet printed.
  enum class CancelWhy { none, user, failed, button, bound, paper, lost, moved };

  bool Open();
  void WaitForEnd();
  bool AwaitCopiesTold();
  bool Reattach(bool* unknown);
  std::uint32_t CopiesAsked() const;
  void AskAfterLoss();
  void Tried(const char* what, const std::function<int()>& call, const std::function<bool()>& needed = nullptr);
  void Cancel(CancelWhy why);
  std::uint32_t OwnPause() const;
  void AnswerPause();
  void TakeNotices();
  void ReportCuts(std::uint32_t upTo);
  void CountCutsWhileAway();
  bool WaitOutFault();
  void AwaitCountOfCuts();
  OrderEnd ServerStopped(bool ended, bool* again);
  OrderEnd Ended(bool waitOut, bool back, bool* again);

  BackendJob& job_;
  ClientLibrary& library_;
  std::string serial_;
  JobOrder order_;
  FollowAsk ask_;
  QueuePrinter printer_;

  std::uint32_t printerNo_ = 0;
  std::uint32_t handle_ = 0;
  VQS_OrderProgress progress_{};
  // The printer's cut counter from the follow's start on counts the copies
  // cut should the printer be unplugged before the print server saw them.
  std::uint32_t printedAtStart_ = 0;
  bool cutsKnown_ = false;
  std::uint32_t cutsAtStart_ = 0;
  std::uint32_t reported_ = 0;  // copies told cut
  std::uint32_t answered_ = 0;  // the pause last answered
  OwnEvents events_;
  bool unplugged_ = false;
  CancelWhy cancelled_ = CancelWhy::none;
  std::string fault_;  // the printer's last fault while it could not print
  nsdk::clk::Millis deadline_ = 0;
  // A cancel or an answer that still failed ("" none): reported in the
  // job's end.
  std::string unmet_;
  // A cancel refused while the order's last copies were ending on their own
  // had nothing left to cancel: no failure when nothing more was printed.
  bool cancelRefused_ = false;
  std::uint32_t printedAtCancel_ = 0;
  bool lost_ = false;
  // The order's completion came, but not the end of each of its copies:
  // those may print on (the job ends as for an order no longer followed).
  bool untold_ = false;
  bool serverGone_ = false;
  bool left_ = false;
  bool restarted_ = false;  // the print server started again while the job waited out a fault
  std::string paperFailure_;  // the order's paper is not the loaded one
  // An unplugged printer's cuts: the copies the print server has yet to
  // count, and whether it told them.
  std::uint32_t awaiting_ = 0;
  bool countTold_ = false;
};

}  // namespace qx770::printfilter
