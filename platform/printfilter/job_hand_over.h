// How the print queue's backend hands its job's spooled pages to nvsd: it
// waits while the queue's printer is offline (unplugged) or held by another
// client, checks the page size against the loaded roll, and sends the job
// through a child process with the rights nvsd serves (the printing
// system's filter user), so that nvsd, and the print server after it, use
// the pages with that user's rights only. nvsd's answer names the order the
// pages became, which the backend then owns: it follows it to its last cut
// and cancels it.
//
// Messages go to standard error with the prefixes the scheduler reads
// (INFO:, ERROR:, STATE:).
#pragma once

#include <sys/types.h>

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

namespace qx770::printfilter {

// How long a job waits, in all, for its printer (to come back online, to be
// free of another client's hold), and how often it looks (system
// milliseconds, through the clock seam): as long as the scheduler lets a job
// run (its MaxJobTime, 3 hours by default).
inline constexpr nsdk::clk::Millis kPrinterWaitMs = 3LL * 3600 * 1000;
inline constexpr nsdk::clk::Millis kPrinterLookMs = 1000;

// The queue's printer while the job waits for it; the client library is
// opened when the printer is first read and closed again by Close().
class PrinterWait {
 public:
  explicit PrinterWait(const std::string& uri, std::function<bool()> stopped = {});

  // The printer's record; false (and *why) when it is not known.
  bool Read(VQS_RegistPrinter* printer, VQS_PrinterRecord* record, std::string* why);
  // Who holds the printer against other clients (an order a host is making,
  // a host's pause); false when it cannot be known.
  bool Hold(VQS_PrinterHold* hold);
  void Close() { library_.reset(); }
  const std::string& serial() const { return serial_; }
  // When the job's waits for the printer end, however they were shared out.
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

// Hands the job over with `send`. A refusal while another client holds the
// printer is waited out (within the job's one bound on waiting for its
// printer) and the job handed over again.
HandOver HandOverWhenFree(const PrintJob& job, PrinterWait& wait,
                          const std::function<HandOver(const PrintJob&)>& send);

// Sends the job to root's nvsd from a child process (forked, the program
// not run again: the installed backend is root's alone) running as `uid` and
// `gid` (when `become`; else with this process's ids) and waits for its
// answer (bounded by the child's own wait for nvsd). The process must have
// no other thread when it calls this.
HandOver HandOverAs(const PrintJob& job, uid_t uid, gid_t gid, bool become);

}  // namespace qx770::printfilter
