// How the print queue's backend hands its job's spooled pages to nvsd: it
// waits while the queue's printer is offline (unplugged) or held by another
// client, checks the page size against the loaded roll, and sends the job
// through a child process with the rights nvsd serves (the printing
// system's filter user), so that nvsd, and the print server after it, use
// the pages with that user's rights only. nvsd's answer names the order the
// pages became, which the backend then owns: it follows it to its last cut
// and cancels it. A hand-over that does not go through (no connection, a
// connection that breaks, no answer, a busy nvsd) is tried again within the
// job's one deadline, once its mark shows that nothing of it can print; only
// nvsd's refusal ends the job.
//
// Messages go to standard error with the prefixes the scheduler reads
// (INFO:, ERROR:, STATE:).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client_library.h"
#include "job_options.h"
#include "nsdk_clock.h"
#include "page_fit.h"
#include "page_stream.h"
#include "print_job.h"
#include "queue_timing.h"

namespace qx770::printfilter {

// The job's deadline and the bounds of its waits: queue_timing.h.

// The end of a wait that may take `bound` from `now`, within the job's
// `deadline`.
inline nsdk::clk::Millis WaitEnd(nsdk::clk::Millis now, nsdk::clk::Millis bound, nsdk::clk::Millis deadline) {
  return std::min(now + bound, deadline);
}
// The end of a closing step begun at `now` that may take `bound` (a cancel
// and its end, the count of the copies cut): within the deadline, but never
// less than kTailMs (or `bound`, when shorter), so that a job at its deadline
// still cancels its order and counts its copies.
inline nsdk::clk::Millis TailEnd(nsdk::clk::Millis now, nsdk::clk::Millis bound, nsdk::clk::Millis deadline) {
  return std::min(now + bound, std::max(deadline, now + std::min(bound, kTailMs)));
}
// The job's deadline in words ("180 minutes from its start").
std::string DeadlineWords();

// The queue's printer while the job waits for it; the client library is
// opened when the printer is first read and closed again by Close().
class PrinterWait {
 public:
  // `deadline`: the job's (nsdk::clk::Now() based).
  PrinterWait(const std::string& uri, nsdk::clk::Millis deadline, std::function<bool()> stopped = {});

  // The printer's record; false (and *why) when it is not known.
  bool Read(VQS_RegistPrinter* printer, VQS_PrinterRecord* record, std::string* why);
  // Who holds the printer against other clients (an order a host is making,
  // a host's pause); false when it cannot be known.
  bool Hold(VQS_PrinterHold* hold);
  // Who holds the printer's hosts; false when it cannot be known.
  bool Hosts(VQS_PrinterHosts* hosts);
  void Close() { library_.reset(); }
  const std::string& serial() const { return serial_; }
  // The job's deadline, which ends every wait for the printer.
  nsdk::clk::Millis waitEnd() const { return waitEnd_; }
  // Whether the job was stopped (cancelled) meanwhile.
  bool Stopped() const { return stopped_ && stopped_(); }

 private:
  std::string serial_;
  nsdk::clk::Millis waitEnd_;
  std::function<bool()> stopped_;
  std::unique_ptr<ClientLibrary> library_;
  bool usable_ = false;
  std::string openWhy_;
};

// Waits while the queue's printer is registered but offline (unplugged),
// with "offline-report" among the queue's reasons and an INFO: line, and
// clears the reason once it is back. True when the job may go on (the
// printer is there, or its state cannot be known: the print-path service
// decides); false after an ERROR: line when it stayed offline, and without
// one when the job was stopped.
bool AwaitPrinter(PrinterWait& wait);

// Whether the paper loaded in the queue's printer prints the page at its
// size, of the paper type the job asks (NVSPaperType), a retained full
// bleed within its margins; false after an ERROR: line naming the paper
// asked and the paper loaded when it does not (the printer would hold the
// print and ask a question nobody answers for a queue job). A printer whose status
// cannot be read, or that knows no roll, lets the job go on.
bool LoadedRollPrints(PrinterWait& wait, const StreamPage& page, const JobOptions& options);
// Before anything of the job is spooled: why the paper loaded in the
// queue's printer (`uri`) cannot print the job's first page, when the
// printer is there and online and reports its roll now; "" when it prints
// it or cannot be known (LoadedRollPrints checks again at the hand-over).
std::string RollRefusesPage(const std::string& uri, const StreamPage& page, const JobOptions& options);
// The paper the job's pages ask of the printer, from its options as the
// print-path service reads them; *pageName (may be null) gets the page size
// as the job named it.
PaperAsked JobPaper(const StreamPage& page, const JobOptions& options, std::string* pageName);

// The options nvsd is told: the job's own, and the page size's borderless,
// auto-expanding form when they name no borderless or custom size of their
// own.
std::string ServiceOptions(const JobOptions& options, const StreamPage& page);

// What a result of nvsd means, in words.
std::string AnswerText(std::uint64_t result);
// The job's message for a hand-over that was refused (HandOverKind::refused,
// with no order): nvsd's refusal in words, or why the job can never be sent
// to it, naming the value and the bound.
std::string RefusalText(const HandOver& answer);

// Hands the job over with `send`. A refusal while another client holds the
// printer, or while the printer has no host free for the print path (whose
// print process runs as `pathUser`: every host taken, or that user's own
// share of them), is waited out (within the job's deadline, the queue's
// message naming why) and the job handed over again. An answer that is not
// a refusal (HandOverKind::passing) comes back at once.
HandOver HandOverWhenFree(const PrintJob& job, PrinterWait& wait,
                          const std::function<HandOver(const PrintJob&)>& send, std::uint32_t pathUser);

// What a hand-over's outcome means for the job.
enum class HandOverKind {
  queued,       // nvsd named the order the pages became (in full or in part)
  serverAway,   // the print server is not running (or another user's program holds its
                // port): waited for, then handed over again
  passing,      // no answer (no connection, a connection that broke, no reply in
                // time) or nvsd gave the message up (busy, its print process
                // ended without a result): tried again once it is known that
                // nothing of the attempt can print (SettleHandOver)
  refused,      // nvsd's refusal (the job is bad, the user not allowed), or a job whose
                // values can never be sent (HandOver::unsendable): the job ends
};
HandOverKind KindOf(const HandOver& answer);

// The hand-over mark: each hand-over names a file of its own in the job's
// spool folder (PrintJob::mark). nvsd's print process claims it before it
// starts an order (it makes the file, holding a lock on it until the process
// ends, and refuses the message when the file is there already) and writes
// the order's printer handle and id into it as soon as the order is started,
// before any page of it is queued. The print server prints the queued pages
// of an order whose client went away (it ends the order, its prints go on),
// so a hand-over that broke after nvsd took it may have left an order that
// prints: the mark tells whether it did.
struct EarlierHandOver {
  enum class Kind {
    nothing,  // no order was started, and none will be: handing over again prints once
    order,    // the attempt became `order`: the job follows it, never hands it over again
    unknown,  // it cannot be told (the mark stayed locked, or cannot be read)
  };
  Kind kind = Kind::unknown;
  QueuedOrder order;
  std::string why;  // for unknown
};
// Settles the hand-over whose mark is `mark` in the job's folder, open as
// `folderFd` (SpoolFolder::fd(): the mark is made and read only through the
// folder's descriptor, never by a path the folder's user could redirect):
// claims the mark when nvsd has not (so that a print process that comes
// later refuses the message), else waits (until `until`, through the clock
// seam) for the print process that claimed it to end and reads what it
// wrote. `orderSuffices`: an order the mark names is taken as soon as it is
// written, while the print process may still be queueing its pages (the
// order guard, which only cancels it).
EarlierHandOver SettleHandOver(int folderFd, const std::string& mark, nsdk::clk::Millis until,
                               bool orderSuffices = false);
// What a print process wrote into the mark once its order was started
// ("order <printer handle> <order id>"); false when `text` names no order.
bool ParseMark(const std::string& text, QueuedOrder* order);

// Sends the job to root's nvsd from a child process (forked, the program
// not run again: the installed backend is root's alone) running as `uid` and
// `gid` (when `become`; else with this process's ids) and waits for its
// answer (bounded by the child's own wait for nvsd). The process must have
// no other thread when it calls this.
HandOver HandOverAs(const PrintJob& job, uid_t uid, gid_t gid, bool become);

}  // namespace qx770::printfilter
