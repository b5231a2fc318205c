// QX770usb: the printing system's backend of the QX770usb scheme, the
// device URIs of Orvane's print queues
// ("QX770usb://QUORVEX/Stravelle%20QX770?serial=S").
//
//   QX770usb                                       lists the devices
//   QX770usb job-id user title copies options [file]  ends a job
//
// The printers are Orvane's registered printers, read through the client
// library named in ModulePath.INI ([Library] Path, below the root). Without
// arguments it prints one "direct" line per registered printer (none while
// Orvane is down).
//
// With a job it owns the job's orders from the hand-over to the last cut.
// It reads the pages rastertoqx770 wrote (page_stream.h; the scheduler passes
// every document of the job on in turn), spools each document's pages (in
// a folder of the spool only root writes, each page let in while the
// job and its user stay within the spool's bounds, spool_share.h, and the
// first only when the loaded roll, as far as it is known then, prints it),
// waits while the queue's printer is offline or held by another client,
// checks the loaded roll, and hands the document to nvsd through a child
// running as the printing system's filter user (job_hand_over.h); nvsd's
// answer names the order, which the backend links to the job on disk
// (job_links.h: a job the scheduler runs again follows the order it became;
// one its user restarts after it ended prints afresh, its sheets told as
// totals)
// and guards (a process that, should the backend be killed, cancels the
// order's copies not yet printed and ends the job aborted with the copies
// cut; see OrderGuard). Data
// that is not the filter's whole pages (raw printing, a filter that failed
// or was killed) hands nothing over and ends with exit status 1 (a job whose
// filter failed with the filter's words, from the error record it ends its
// pages with). The order is followed by its id on a host of
// its own (the print server tells it at once when the order has already
// ended) until the printer has cut its last copy: "PAGE:" per copy cut, and
// while it waits the printer's state as "STATE:" reasons that name each
// fault (offline-report, media-empty-error, marker-supply-empty-error,
// other-error, ...), the ink levels as "ATTR: marker-levels" and the fault
// in the error-message table's words as the message. A fault at the printer
// that ends copies (an error, an empty ink, the printer unplugged) is waited
// out: the rest of the order is cancelled, the job waits until the printer
// prints again and hands the copies not cut over as an order of their own
// (the pages kept in the spool until the document ends; an unplugged
// printer's cuts counted by its cut counter, only while nothing of another
// order was at the printer). A print server that is not running at the
// hand-over is waited for likewise, and so is an nvsd that does not take the
// job (a failure that passes: tried again once the hand-over's mark shows
// that nothing of the attempt can print, never printing a copy twice; see
// handOver). Every wait of the job shares one deadline, 3 hours from the
// backend's start (kJobBoundMs); past it the job ends aborted with the copies
// cut, and the rounds that cut nothing are bounded too (kFruitlessRounds).
// A job ends as its paper shows: completed
// once every copy was cut; when the printer's cancel button was pressed for
// it, or the job was cancelled, or nvsd queued the order only in part, or a
// fault was not waited out, the copies not yet printed are cancelled at the
// print server first (nothing of the job prints after its end; a cancel that
// fails is tried again, then reported) and the message counts the copies
// cut; the cancel button's pause is answered (the printer goes on with the
// next job). A print server that stops while the job prints is waited for,
// and the job ends naming the stop with the copies the printer cut. A paper
// the printer has not loaded (the paper type asked, a page no side of which
// lies across the roll) ends the job before the hand-over when the loaded
// paper is known; once the order is handed over, the printer's question
// about it (print it anyway?), which nobody answers for a queue job, ends
// the job too (never waited out): its order is cancelled, which takes the
// question back. At the end every reason it set is cleared.
//
// Exit status (as the scheduler reads it): 0 every copy cut (completed); 1
// nothing was handed over, its order cannot be followed, or a copy ended in
// an error (the queue's abort-job policy: aborted, the queue stays enabled);
// 5 cancelled (at the printer, at the print server, or by the user); never
// 4, which would stop the queue.
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_library.h"
#include "filter_user.h"
#include "job_accounting.h"
#include "job_hand_over.h"
#include "job_links.h"
#include "job_options.h"
#include "page_fit.h"
#include "page_stream.h"
#include "nsdk_clock.h"
#include "nsdk_counters.h"
#include "nsdk_names.h"
#include "print_job.h"
#include "printer_state.h"
#include "scheduler_lines.h"
#include "spool_share.h"
#include "vqs.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr const char* kUriPrefix = "QX770usb://QUORVEX/Stravelle%20QX770?serial=";

using qx770::printfilter::ClientLibrary;
using qx770::printfilter::kButtonPause;
using qx770::printfilter::Keyword;
using qx770::printfilter::kPaperMismatch;
using qx770::printfilter::Serial;
using qx770::printfilter::UriSerial;
using qx770::printfilter::WriteLine;
using qx770::printfilter::WriteLineF;
using qx770::printfilter::WriteLines;

int ListDevices() {
  ClientLibrary library;
  std::string why;
  std::vector<VQS_RegistPrinter> printers;
  if (!library.Open(&why) || !library.Registered(&printers, &why)) {
    WriteLineF(Keyword::debug, "no QX770 printers: %s", why.c_str());
    return kOk;
  }
  for (const auto& p : printers) {
    const std::string serial = Serial(p);
    // Only a serial that may stand in a URI as it is.
    if (!nsdk::names::IsSafeName(serial)) continue;
    std::printf("direct %s%s \"QUORVEX QX770\" \"QUORVEX QX770 %s\" \"MFG:QUORVEX;MDL:QX770;SN:%s;\"\n", kUriPrefix,
                serial.c_str(), serial.c_str(), serial.c_str());
  }
  std::fflush(stdout);
  return kOk;
}

// What the queue's filter makes of a job (the PPD's cupsFilter2).
constexpr const char* kQueueContentType = "application/vnd.quorvex-qx770";

// How long a cancelled order may take to end, also past the job's deadline
// (through the clock seam). The order itself may take until the job's
// deadline to its last cut (held prints and printer errors wait for someone
// to mend them).
constexpr nsdk::clk::Millis kCancelBoundMs = qx770::printfilter::kTailMs;
// The pause before a hand-over is tried again after a passing failure.
constexpr nsdk::clk::Millis kHandOverRetryMs = 2000;
// How long a hand-over whose answer was lost waits for nvsd's print process
// of it to end (nvsd ends one after 10 minutes).
constexpr nsdk::clk::Millis kSettleBoundMs = 11LL * 60 * 1000;
// How long a printer unplugged while its job printed is waited for, to
// count the copies it cut.
constexpr nsdk::clk::Millis kUnpluggedBoundMs = 10LL * 60 * 1000;
// How long the printer's fault may take to show once copies ended in it.
constexpr nsdk::clk::Millis kFaultShowsMs = 3000;
// How often a cancel or an answer to the printer is tried, and the pause
// between tries (through the clock seam).
constexpr int kActionTries = 3;
constexpr nsdk::clk::Millis kActionRetryMs = 1000;
// How often the print server is asked whether it still knows the order.
constexpr nsdk::clk::Millis kServerProbeMs = 5000;
// One wait for the order's notices; the printer's state is looked at between.
constexpr std::uint32_t kStepMs = 500;

volatile sig_atomic_t g_cancelled = 0;
// The job's one deadline (job_hand_over.h kJobBoundMs), from the backend's
// start.
nsdk::clk::Millis g_deadline = 0;
void OnTerm(int) { g_cancelled = 1; }

// What was last reported, so that a printer that does not change is not
// reported again every step.
qx770::printfilter::SchedulerLines g_reported;

void Report(const qx770::printfilter::SchedulerLines& lines) {
  if (lines == g_reported) return;
  g_reported = lines;
  WriteLines(lines);
}

void ReportOffline(const std::string& serial, const std::string& why) {
  Report(qx770::printfilter::StateLines(qx770::printfilter::OfflinePrinter(serial, why)));
}

// The queue's printer as the backend sees it: its record of the status
// store, read again at each report.
struct QueuePrinter {
  ClientLibrary& library;
  std::string serial;
  qx770::printfilter::ErrorTable table;
  bool known = false;  // the record below was read
  std::uint32_t printerNo = 0;
  VQS_PrinterRecord record{};
  qx770::printfilter::PrinterState state;

  QueuePrinter(ClientLibrary& lib, std::string s) : library(lib), serial(std::move(s)) {
    std::string why;
    if (!table.Load(&why)) WriteLineF(Keyword::debug, "the printer's codes are shown as numbers: %s", why.c_str());
  }

  // Reads the printer's state and reports it (`suffix` after its message).
  void Read(const std::string& suffix = "") {
    std::string why;
    VQS_RegistPrinter printer{};
    known = false;
    if (!library.Find(serial, &printer, &why)) {
      state = qx770::printfilter::OfflinePrinter(serial, why);
    } else if (int rc = library.Record(printer.printerNo, &record); rc != VQS_OK) {
      state = qx770::printfilter::OfflinePrinter(serial,
                                                 "its state cannot be read: " + qx770::printfilter::ResultWords(rc));
    } else {
      known = true;
      printerNo = printer.printerNo;
      state = qx770::printfilter::DescribePrinter(printerNo, serial, record, table);
    }
    // The inks only as the printer reported them (none while it is away).
    qx770::printfilter::SchedulerLines lines;
    if (known)
      if (std::optional<qx770::printfilter::SchedulerLine> inks = qx770::printfilter::MarkerLevelsLine(record))
        lines.push_back(*inks);
    for (qx770::printfilter::SchedulerLine& line : qx770::printfilter::StateLines(state, suffix))
      lines.push_back(std::move(line));
    Report(lines);
  }
  bool Offline() const {
    return std::find(state.reasons.begin(), state.reasons.end(), "offline-report") != state.reasons.end();
  }
  bool Raised(std::uint32_t code) const {
    return known && std::find(std::begin(record.errorCode), std::end(record.errorCode), code) !=
                        std::end(record.errorCode);
  }
  bool Paused() const { return Raised(kButtonPause); }
};

// The job's end: every reason the backend set cleared (the fault, if any,
// stands in the end's message), and the end's line. The exit status.
int EndJobWith(const qx770::printfilter::OrderEnd& end) {
  const qx770::printfilter::JobEnd job = qx770::printfilter::EndOfJob(end);
  g_reported.clear();
  WriteLines({qx770::printfilter::ClearedReasons(), job.line});
  return job.status;
}

// The order the job's pages became, which the backend owns: the print
// server's printer number (0: the printer the queue's device URI names), the
// order's id and its user (the user nvsd served).
struct JobOrder {
  std::uint32_t printerNo = 0;
  std::uint32_t orderId = 0;
  std::uint32_t uid = 0;
  std::string run;  // the print server's run that gave the id (job_links.h)
};

using qx770::printfilter::OwnEvents;

// Takes the handle's other notices: completions that came after
// vqsWaitOrder returned and the events of the order (job_accounting.h
// CountNotice).
void TakeNotices(ClientLibrary& library, std::uint32_t handle, std::uint32_t orderId, VQS_OrderProgress* progress,
                 OwnEvents* events) {
  auto notice = std::make_unique<VQS_Notice>();
  while (library.WaitNotice(handle, 0, notice.get()) == VQS_OK)
    qx770::printfilter::CountNotice(qx770::printfilter::NoticeOf(*notice), orderId, progress, events);
}

// Why the backend cancelled the order's copies not yet printed.
enum class CancelWhy { none, user, failed, button, bound, paper };

// The paper the job's pages ask of the printer (page size as the job named
// it), to tell whether a question of the printer about the loaded paper is
// one of the job's order.
struct OrderPaper {
  qx770::printfilter::PaperAsked asked;
  std::string pageName;
};

// The job's id, as the scheduler gave it (its first argument).
std::int32_t g_jobId = 0;
// The job's sheets as told to the scheduler (PAGE: lines count on across
// documents).
qx770::printfilter::SheetTally g_sheets;

// The current order's copy `n` (from 1) was cut: one sheet, unless the
// scheduler counted it already.
void ReportCut(std::uint32_t n) {
  if (const std::optional<qx770::printfilter::SchedulerLine> line = g_sheets.Cut(n))
    WriteLine(line->keyword, line->text);
}

// A connection to the scheduler that runs the backend (CUPS_SERVER, which
// it gives its backends), closed when it goes; none when there is no such
// scheduler or it cannot be reached (within 5 s).
struct SchedulerConnection {
  SchedulerConnection() {
    const char* server = std::getenv("CUPS_SERVER");
    if (server && *server)
      http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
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

// The sheets the scheduler that runs the job has counted for the job (its
// job-media-sheets-completed); 0 when it cannot be asked.
std::uint32_t SheetsCounted(std::int32_t jobId) {
  SchedulerConnection scheduler;
  if (!scheduler.http) return 0;
  ipp_t* request = SchedulerConnection::JobRequest(IPP_OP_GET_JOB_ATTRIBUTES, jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-media-sheets-completed");
  std::uint32_t sheets = 0;
  if (ipp_t* response = cupsDoRequest(scheduler.http, request, "/jobs/")) {
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-media-sheets-completed", IPP_TAG_INTEGER))
      sheets = static_cast<std::uint32_t>(std::max(0, ippGetInteger(a, 0)));
    ippDelete(response);
  }
  return sheets;
}

// How long a job waits for the printer to show what it cut once the print
// server that stopped while the job printed runs again (the wait for the
// server itself ends at the job's deadline).
constexpr nsdk::clk::Millis kPrinterSettlesMs = 30000;

// The print server stopped while the order printed: the job shows it and
// waits until the server runs again (or the job's deadline), then counts the
// copies the printer cut by its cut counter once it is ready again, and
// ends aborted naming the stop. The copies not cut are not printed: the
// order is gone with the server, and nothing of it is known to print twice.
qx770::printfilter::OrderEnd ServerStopped(const std::string& serial, const JobOrder& order,
                                           const VQS_OrderProgress& progress, std::uint32_t printedAtStart,
                                           bool cutsKnown, std::uint32_t cutsAtStart, std::uint32_t copies) {
  WriteLineF(Keyword::debug, "The print server stopped while order %u printed (%u cut so far)", order.orderId,
             progress.printed);
  const nsdk::clk::Millis end = g_deadline;
  std::unique_ptr<ClientLibrary> library;
  bool back = false;
  while (!g_cancelled && nsdk::clk::Now() < end) {
    // Running again when it answers a request (a killed server leaves its
    // name and its store behind).
    library = std::make_unique<ClientLibrary>();
    std::string why;
    VQS_RegistPrinter registered{};
    std::uint32_t handle = 0;
    if (library->Open(&why) && library->Follows() && library->Find(serial, &registered, &why) &&
        library->OpenPrinter(registered.printerNo, &handle) == VQS_OK) {
      library->Close(handle);
      back = true;
      break;
    }
    library.reset();
    ReportOffline(serial, "the print server stopped while the job printed; the job waits until it runs again");
    nsdk::clk::SleepMs(qx770::printfilter::kPrinterLookMs);
  }
  std::uint32_t cut = progress.printed;
  if (back) {
    // The printer cuts what it held; its counter tells once it is ready.
    QueuePrinter printer(*library, serial);
    const nsdk::clk::Millis settled = qx770::printfilter::TailEnd(nsdk::clk::Now(), kPrinterSettlesMs, g_deadline);
    printer.Read();
    while ((!printer.known || printer.Offline() || printer.record.nowPrinting != 0) && !g_cancelled &&
           nsdk::clk::Now() < settled) {
      nsdk::clk::SleepMs(qx770::printfilter::kPrinterLookMs);
      printer.Read();
    }
    if (cutsKnown && printer.known) {
      const std::uint32_t cuts = nsdk::Counter16Moved(cutsAtStart, printer.record.cutCounter);
      cut = qx770::printfilter::CutAfterServerStop(cut, printedAtStart, cuts, copies);
    }
  }
  for (std::uint32_t n = progress.printed; n < cut; ++n) ReportCut(n + 1);
  g_sheets.AddCut(cut);
  qx770::printfilter::OrderEnd stopped;
  stopped.copies = copies;
  stopped.cut = cut;
  stopped.serverStopped = true;
  stopped.cancelledByUser = g_cancelled != 0;
  if (!back && !g_cancelled)
    stopped.fault = "it did not run again before the job's deadline, " + qx770::printfilter::DeadlineWords();
  return stopped;
}

// What the queue's message adds while a job waits for its printer to print
// again after a fault ended copies of it.
constexpr const char* kWaitsForPrinter = "; the job waits until the printer prints again to print the copies not cut";

// Whether a printer in this unit state takes and prints copies.
bool Ready(std::uint32_t unitState) {
  return unitState == VQS_UNIT_IDLE_OK || unitState == VQS_UNIT_PRINT_OK || unitState == VQS_UNIT_FPRINT_OK ||
         unitState == VQS_UNIT_POWERSAVE;
}

// Follows the order to its end on a host of its own; how it ended, or none
// after an ERROR: line when it cannot be followed.
// With `again`, copies that a fault at the printer ended are waited out:
// the job waits until the printer prints again, and *again says whether the
// copies not cut (end.copies - end.cut) may be printed by a new order.
std::optional<qx770::printfilter::OrderEnd> FollowOrder(ClientLibrary& library, const std::string& serial,
                                                       const JobOrder& order, std::uint32_t copies,
                                                       const std::optional<OrderPaper>& paper,
                                                       bool handedBefore = false, const std::string& failure = "",
                                                       bool* again = nullptr) {
  QueuePrinter printer(library, serial);
  if (!library.Follows()) {
    printer.Read();
    WriteLineF(Keyword::error, "The printer's order %u cannot be followed: the client library lacks the calls",
               order.orderId);
    return std::nullopt;
  }
  // The order must be one of this queue's printer.
  std::string why;
  VQS_RegistPrinter registered{};
  if (!library.Find(serial, &registered, &why)) {
    ReportOffline(serial, why);
    WriteLineF(Keyword::error,
               "The printer's order %u cannot be followed: the queue's printer is not known (%s); its "
               "copies are not known to be printed",
               order.orderId, why.c_str());
    return std::nullopt;
  }
  if (order.printerNo != 0 && registered.printerNo != order.printerNo) {
    WriteLineF(Keyword::error, "The job's order %u is one of printer %u, not of this queue's printer %u (%s)",
               order.orderId, order.printerNo, registered.printerNo, serial.c_str());
    return std::nullopt;
  }
  const std::uint32_t printerNo = registered.printerNo;
  std::uint32_t handle = 0;
  int rc = library.OpenPrinter(printerNo, &handle);
  if (rc != VQS_OK) {
    printer.Read();
    WriteLineF(Keyword::error,
               "The printer's order %u cannot be followed: printer %u cannot be opened (%s); its copies are "
               "not known to be printed",
               order.orderId, printerNo, qx770::printfilter::ResultWords(rc).c_str());
    return std::nullopt;
  }
  VQS_OrderProgress progress{};
  // The order's id names it only in the run of the print server that gave
  // it: one started again since gives the same ids to other orders.
  const bool sameRun = !order.run.empty() && qx770::printfilter::PrintServerRun() == order.run;
  rc = sameRun ? library.FollowOrder(handle, order.orderId, order.uid, &progress) : VQS_OK;
  const bool stillSameRun = sameRun && qx770::printfilter::PrintServerRun() == order.run;
  if (rc == VQS_OK && !stillSameRun) {
    library.Close(handle);
    printer.Read();
    if (handedBefore)
      WriteLineF(Keyword::error,
                 "The job's order %u, which it became before the scheduler ran it again, is not known to the "
                 "print server any more (the print server was started again since): the job is not printed a "
                 "second time",
                 order.orderId);
    else
      WriteLineF(Keyword::error,
                 "The printer's order %u cannot be followed: the print server was started again since it "
                 "took the job, and its order ids name other orders now; its copies are not known to be printed",
                 order.orderId);
    return std::nullopt;
  }
  if (rc != VQS_OK) {
    library.Close(handle);
    printer.Read();
    if (handedBefore)
      WriteLineF(Keyword::error,
                 "The job's order %u, which it became before the scheduler ran it again, is not known to the "
                 "print server any more (%s): the job is not printed a second time",
                 order.orderId, qx770::printfilter::ResultWords(rc).c_str());
    else
      WriteLineF(Keyword::error,
                 "The printer's order %u cannot be followed: the print server does not know it as one of "
                 "uid %u on printer %u (%s); its copies are not known to be printed",
                 order.orderId, order.uid, printerNo, qx770::printfilter::ResultWords(rc).c_str());
    return std::nullopt;
  }
  // The printer's cut counter from here on counts the copies cut should
  // the printer be unplugged before the print server saw them cut.
  const std::uint32_t printedAtStart = progress.printed;
  printer.Read();
  const bool cutsKnown = printer.known;
  const std::uint32_t cutsAtStart = printer.record.cutCounter;
  WriteLineF(Keyword::info, "Following order %u on printer %u%s", order.orderId, printerNo,
             progress.ended ? " (it has ended)" : "");

  std::uint32_t reported = 0, answered = 0;
  OwnEvents events;
  bool unplugged = false;
  CancelWhy cancelled = CancelWhy::none;
  std::string fault;  // the printer's last fault while it could not print
  nsdk::clk::Millis deadline = g_deadline;
  // The copies not yet printed are cancelled once, for the first reason.
  // A cancel or an answer that fails is tried again; one that still fails
  // is reported in the job's end, unless `needed` (when given) finds it no
  // longer needed once refused: it is not tried again then, and its refusal
  // is no failure.
  std::string unmet;
  auto tried = [&](const char* what, const std::function<int()>& call,
                   const std::function<bool()>& needed = nullptr) {
    int r = call();
    for (int attempt = 1; r != VQS_OK && attempt < kActionTries; ++attempt) {
      if (needed && !needed()) break;
      nsdk::clk::SleepMs(kActionRetryMs);
      r = call();
    }
    if (r != VQS_OK && needed && !needed()) {
      WriteLineF(Keyword::info, "%s: refused, and no longer needed (%s)", what,
                 qx770::printfilter::ResultWords(r).c_str());
      return;
    }
    WriteLineF(Keyword::info, "%s (%s)", what, qx770::printfilter::ResultWords(r).c_str());
    if (r != VQS_OK && unmet.empty())
      unmet = std::string(what) + " failed (" + qx770::printfilter::ResultWords(r) + ")";
  };
  // A cancel refused while the order's last copies were ending on their own
  // (ended in an error at the printer before the cancel reached it) had
  // nothing left to cancel: it is no failure when nothing more was printed.
  bool cancelRefused = false;
  std::uint32_t printedAtCancel = 0;
  auto cancel = [&](CancelWhy why) {
    if (cancelled != CancelWhy::none || progress.ended) return;
    cancelled = why;
    const bool unmetBefore = !unmet.empty();
    tried("Cancelling the copies not yet printed", [&] { return library.CancelOrder(handle, order.orderId); });
    if (!unmetBefore && !unmet.empty()) {
      cancelRefused = true;
      printedAtCancel = progress.printed;
    }
    // The cancel has its own bounded time, also at the job's deadline.
    deadline = nsdk::clk::Now() + kCancelBoundMs;
  };
  // The cancel button's pause of the order, while it stands and is not
  // answered yet (0: none).
  auto ownPause = [&]() -> std::uint32_t {
    const auto pause = events.find(kButtonPause);
    return pause != events.end() && pause->second != answered ? pause->second : 0;
  };
  // The pause answered: the printer goes on (with the next job). The print
  // server ends the pause of an order that has ended once no client follows
  // it any more; the order's cancel can end it before the answer comes, and
  // then the answer is refused with nothing left to answer: the pause's
  // cleared notice tells.
  auto answerPause = [&] {
    const std::uint32_t pause = ownPause();
    if (pause == 0) return;
    answered = pause;
    auto standing = [&] {
      TakeNotices(library, handle, order.orderId, &progress, &events);
      const auto raised = events.find(kButtonPause);
      return raised != events.end() && raised->second == pause;
    };
    tried("The cancel button's pause is answered", [&] { return library.ClearEvent(handle, pause); }, standing);
  };
  bool lost = false, serverGone = false;
  std::string paperFailure;  // the order's paper is not the loaded one
  nsdk::clk::Millis nextProbe = nsdk::clk::Now() + kServerProbeMs;
  // A part of the order failed: the rest of it is not printed.
  if (!failure.empty()) cancel(CancelWhy::failed);
  for (;;) {
    if (g_cancelled) cancel(CancelWhy::user);
    rc = library.WaitOrder(handle, order.orderId, kStepMs, &progress);
    if (rc == VQS_OK || rc == VQS_E_TIMEOUT) TakeNotices(library, handle, order.orderId, &progress, &events);
    for (; reported < progress.printed; ++reported) ReportCut(reported + 1);
    std::fflush(stderr);
    if (progress.ended) break;
    if (rc != VQS_OK && rc != VQS_E_TIMEOUT) {
      // The server went away: the copies' fate is not known.
      WriteLineF(Keyword::debug, "The printer's order %u can no longer be followed: %s", order.orderId,
                 vqs::ResultText(rc).c_str());
      lost = true;
      break;
    }
    // A copy ended in an error: the job cannot be completed, and nothing
    // more of it prints.
    if (progress.failed > 0) cancel(CancelWhy::failed);
    // The print server gone: the order went with it (a server started again
    // gives its ids anew, and knows neither the order nor this host), so it
    // cannot be followed any more. A server killed leaves its name published,
    // so it is asked, now and then, for the order.
    if (nsdk::clk::Now() >= nextProbe) {
      nextProbe = nsdk::clk::Now() + kServerProbeMs;
      VQS_OrderProgress probe{};
      const int alive = library.FollowOrder(handle, order.orderId, order.uid, &probe);
      if (alive != VQS_OK && alive != VQS_E_TIMEOUT) {
        WriteLineF(Keyword::debug, "The print server no longer knows order %u on this host (%s)", order.orderId,
                   vqs::ResultText(alive).c_str());
        serverGone = true;
        break;
      }
    }
    printer.Read(printer.state.printing ? "" : "; the job waits until the printer prints again");
    if (!printer.state.printing) fault = printer.state.message;
    // The printer holds a print of the order on paper it has not loaded and
    // asks whether it is printed anyway (the question names the order):
    // nobody answers that for a queue job, so it ends the job: the order is
    // cancelled, which takes the question back, and the printer is free for
    // the next job. A question of another order is its client's.
    if (cancelled == CancelWhy::none && events.count(kPaperMismatch) != 0) {
      std::string mismatch;
      if (paper)
        mismatch = qx770::printfilter::PaperMismatch(paper->asked, printer.record.paperType,
                                                     printer.record.paperWidth, paper->pageName);
      if (mismatch.empty()) mismatch = "The job's paper is not the one the printer has loaded";
      WriteLineF(Keyword::debug, "The printer asks about the paper of order %u: %s", order.orderId, mismatch.c_str());
      paperFailure = mismatch + ", and nobody answers the printer's question for a queue job";
      cancel(CancelWhy::paper);
    }
    unplugged = unplugged || printer.Offline();
    if (ownPause() != 0) {
      // The button was pressed while the printer printed this job's order
      // (the pause names it): as it means, the job is cancelled (first, so
      // that nothing more of it prints), and the pause answered. A pause of
      // another order is its client's to answer (or the print server's,
      // once that client has gone).
      cancel(CancelWhy::button);
      answerPause();
    }
    if (nsdk::clk::Now() >= deadline) {
      WriteLineF(Keyword::debug, "The printer's order %u did not end in time", order.orderId);
      if (cancelled == CancelWhy::none) {
        cancel(CancelWhy::bound);
        continue;
      }
      lost = true;
      break;
    }
  }
  if (cancelRefused && progress.ended && progress.printed == printedAtCancel) {
    WriteLineF(Keyword::debug, "The order ended without printing more: the refused cancel had nothing to cancel");
    unmet.clear();
  }
  if (serverGone) {
    library.Close(handle);
    return ServerStopped(serial, order, progress, printedAtStart, cutsKnown, cutsAtStart,
                         std::max(copies, progress.printed + progress.failed + progress.cancelled));
  }
  // The order's own pause left standing (pressed for its last copies)
  // would hold the next job.
  printer.Read();
  unplugged = unplugged || printer.Offline();
  answerPause();
  // Unplugged while it printed: the copies of the order that were at the
  // printer ended in an error, though the printer may have cut some of
  // them before the print server could see it. Once the printer is back,
  // the print server reads its cut counter again and tells which of them
  // were cut (only this order's: the job never counts the printer's own
  // counter, which counts every order's cuts).
  std::uint32_t awaiting = 0;
  bool countTold = false;  // the print server has told what the printer cut
  auto counted = [&] {
    VQS_OrderProgress told{};
    if (library.FollowOrderAway(handle, order.orderId, order.uid, &told, &awaiting) != VQS_OK) return;
    countTold = awaiting == 0;
    if (const std::uint32_t more = qx770::printfilter::CountCutsTold(&progress, told.printed))
      WriteLineF(Keyword::debug,
                 "The printer cut %u copies of order %u before it went away (the print server counted them "
                 "once it was back)",
                 more, order.orderId);
  };
  if (unplugged && progress.failed > 0) counted();
  // The fault that ended copies shows in the printer's state a moment after
  // their completions.
  const nsdk::clk::Millis faultBy = nsdk::clk::Now() + kFaultShowsMs;
  while (fault.empty() && !unplugged && progress.failed > 0 && printer.state.printing && nsdk::clk::Now() < faultBy) {
    nsdk::clk::SleepMs(100);
    printer.Read();
    unplugged = unplugged || printer.Offline();
  }
  if (fault.empty() && progress.failed > 0 && !printer.state.printing) fault = printer.state.message;
  // Copies that a fault at the printer ended (an error, an empty ink, the
  // printer unplugged), nothing else standing in the way: the job waits
  // until the printer prints again (within the job's deadline), so that the
  // copies not cut are printed then.
  const bool waitOut = again != nullptr && progress.failed > 0 && (unplugged || !fault.empty()) &&
                       failure.empty() && unmet.empty() && !lost &&
                       (cancelled == CancelWhy::none || cancelled == CancelWhy::failed) && !g_cancelled;
  bool back = false;
  if (waitOut) {
    WriteLineF(Keyword::debug,
               "%u copies of order %u ended in a fault at the printer: the job waits until it prints "
               "again",
               progress.failed, order.orderId);
    const nsdk::clk::Millis until = g_deadline;
    for (;;) {
      // An unplugged printer is back once the print server has also told
      // which of the order's copies it cut before it went away.
      if (unplugged && !printer.Offline() && !countTold) counted();
      back = printer.known && printer.state.printing && !printer.Paused() && Ready(printer.record.unitState) &&
             (!unplugged || countTold);
      if (back || g_cancelled || nsdk::clk::Now() >= until) break;
      nsdk::clk::SleepMs(qx770::printfilter::kPrinterLookMs);
      printer.Read(printer.state.printing ? "" : kWaitsForPrinter);
      unplugged = unplugged || printer.Offline();
    }
  } else {
    // Unplugged while it printed: the job waits (a bounded while) for the
    // count of the copies it cut.
    const nsdk::clk::Millis waitUntil = qx770::printfilter::TailEnd(nsdk::clk::Now(), kUnpluggedBoundMs, g_deadline);
    while (unplugged && progress.failed > 0 && (printer.Offline() || !countTold) && !g_cancelled &&
           nsdk::clk::Now() < waitUntil) {
      printer.Read("; the job waits until it is back to count the copies it cut");
      nsdk::clk::SleepMs(kStepMs);
      if (!printer.Offline()) counted();
    }
  }
  library.Close(handle);
  printer.Read();
  qx770::printfilter::OrderEnd end;
  end.cut = progress.printed;
  end.failed = progress.failed;
  end.cancelled = progress.cancelled;
  end.copies = progress.printed + progress.failed + progress.cancelled;
  // The copies not cut are printed again only when the copies cut are
  // known: an unplugged printer's once the print server has counted them.
  if (again) *again = waitOut && back && !g_cancelled && (!unplugged || countTold);
  if (waitOut && !back && !g_cancelled)
    WriteLine(Keyword::debug, "The printer did not print again before the job's deadline");
  for (; reported < end.cut; ++reported) ReportCut(reported + 1);
  end.failure = !paperFailure.empty() ? paperFailure : !failure.empty() ? failure : unmet;
  end.cancelledByUser = cancelled == CancelWhy::user || (waitOut && g_cancelled);
  end.cancelledAtPrinter = cancelled == CancelWhy::button;
  end.lost = lost;
  if (cancelled == CancelWhy::bound && end.failure.empty())
    end.failure = "The job did not end by its deadline (" + qx770::printfilter::DeadlineWords() + ")";
  if (unplugged) fault = "the printer was unplugged while it printed";
  end.fault = fault.empty() ? "" : fault.substr(fault.find(": ") == std::string::npos ? 0 : fault.find(": ") + 2);
  if (waitOut && !back && !g_cancelled)
    end.fault += "; the printer did not print again before the job's deadline, " +
                 qx770::printfilter::DeadlineWords();
  WriteLineF(Keyword::debug, "Order %u ended: %u cut, %u cancelled, %u ended in an error (result %u)", order.orderId,
             progress.printed, progress.cancelled, progress.failed, progress.result);
  g_sheets.AddCut(end.cut);
  return end;
}

// Data that no filter turned into pages (raw printing: FINAL_CONTENT_TYPE
// is not the queue's) is not printed: the scheduler applies the queue's
// error policy to a backend that fails (abort-job: the job ends aborted, the
// queue stays enabled).
bool RawData() {
  const char* type = std::getenv("FINAL_CONTENT_TYPE");
  if (type && std::strcmp(type, kQueueContentType) == 0) return false;
  const char* content = std::getenv("CONTENT_TYPE");
  WriteLineF(Keyword::error, "The job's data (%s) is not a document the queue prints: no filter turned it into pages",
             content && *content ? content : "of no known type");
  return true;
}

// Waits until page n of the job (`bytes`; the job's pages so far take
// `spooled`) may be written to the spool (spool_share.h), saying so while
// it waits. False with the job's message when it may not (or the job was
// stopped meanwhile).
bool AwaitSpoolRoom(const qx770::printfilter::SpoolFolder& spool, const std::string& userKey,
                    const qx770::printfilter::SpoolLimits& limits, int n, std::uint64_t bytes, std::uint64_t spooled,
                    std::string* why) {
  using qx770::printfilter::Room;
  const std::string ownLeaf = spool.path().substr(spool.path().rfind('/') + 1);
  const std::string page = "page " + std::to_string(n) + " (" + qx770::printfilter::Megabytes(bytes) + ")";
  // Other jobs' ends are waited for until the job's deadline.
  const nsdk::clk::Millis end = g_deadline;
  bool waited = false;
  for (;;) {
    qx770::printfilter::SpoolUse use;
    std::string reason;
    if (!qx770::printfilter::ReadSpoolUse(spool.placeFd(), ownLeaf, userKey, spooled, limits, &use, &reason)) {
      *why = "The job's " + page + " is not spooled: " + reason;
      return false;
    }
    const qx770::printfilter::RoomVerdict verdict = qx770::printfilter::PageRoom(limits, use, bytes);
    if (verdict.room == Room::write) {
      if (waited) WriteLineF(Keyword::info, "The spool has room for the job's %s: the job goes on", page.c_str());
      return true;
    }
    if (verdict.room == Room::end) {
      *why = "The job's " + page + " is not spooled: " + verdict.why + "; the job is not printed";
      return false;
    }
    if (g_cancelled) {
      *why = "The job was stopped while it waited for room in the spool";
      return false;
    }
    if (nsdk::clk::Now() >= end) {
      *why = "The job's " + page + " found no room in the spool before the job's deadline (" +
             qx770::printfilter::DeadlineWords() + "): " + verdict.why + "; the job is not printed";
      return false;
    }
    if (!waited)
      WriteLineF(Keyword::info, "The job's %s waits for room in the spool: %s; the job waits until other jobs end",
                 page.c_str(), verdict.why.c_str());
    waited = true;
    nsdk::clk::SleepMs(qx770::printfilter::kPrinterLookMs);
  }
}

// The job's pages from the filters, spooled and laid out as the copies ask,
// then given to the user nvsd serves (`uid`, `gid`). Root spools them in
// its own folder, named for the job's user `user`; each page is let in only
// while the spool has room for it (spool_share.h), and the first only when
// the loaded roll, as far as it can be known now, prints it. False with
// the job's message (*error) when they cannot be: the filter's own words
// when it failed (its error record), else why the pages are not handed over
// (a filter that was killed passed them on only in part).
bool SpoolJob(qx770::printfilter::PageStreamReader& reader, qx770::printfilter::SpoolFolder& spool,
              const std::string& user, const std::string& uri, const qx770::printfilter::JobOptions& options,
              uid_t uid, gid_t gid, qx770::printfilter::StreamJob* job, qx770::printfilter::CopyPlan* plan,
              std::string* error) {
  std::string why;
  if (::geteuid() == 0 ? !spool.MakeForQueue(user, &why) : !spool.Make(&why, false)) {
    *error = why;
    return false;
  }
  std::string note;
  const qx770::printfilter::SpoolLimits limits = qx770::printfilter::ReadSpoolLimits(&note);
  if (!note.empty()) WriteLine(Keyword::debug, note);
  const std::string userKey = qx770::printfilter::SpoolUserKey(user);
  const auto gate = [&](int n, const qx770::printfilter::StreamPage& page, std::uint64_t bytes, std::uint64_t spooled,
                        std::string* refusal) {
    // A page the loaded roll cannot print never takes room in the spool.
    if (n == 1) *refusal = qx770::printfilter::RollRefusesPage(uri, page, options);
    return refusal->empty() && AwaitSpoolRoom(spool, userKey, limits, n, bytes, spooled, refusal);
  };
  if (!reader.Next(spool, job, &why, gate)) {
    *error = job->spoolFailed || job->filterFailed ? why : "The job's pages are not handed over: " + why;
    return false;
  }
  *plan = qx770::printfilter::PlanCopies(job->copies, job->collate);
  if (!qx770::printfilter::LayOutPages(spool, static_cast<int>(job->copies.size()), plan->files, &why) ||
      (::geteuid() == 0 && !spool.GiveTo(uid, gid, &why))) {
    *error = why;
    return false;
  }
  return true;
}

// A job that is not printed still shows the printer's state on its queue.
void ReportPrinter(const std::string& uri) {
  ClientLibrary library;
  std::string why;
  if (library.Open(&why)) QueuePrinter(library, UriSerial(uri)).Read();
  else ReportOffline(UriSerial(uri), why);
}

// The scheduler takes a backend killed by SIGKILL as one that ended well,
// and ends its job once the job's status pipe (the backend's standard
// error) is closed. So the order's guard: a process of its own that holds
// the backend's standard error and, should the backend die before it has
// done with the order (killed), ends the job as its paper shows. It cancels
// the order's copies not yet printed (only in the print server's run that
// gave the order id: a server started again gives the id to another order),
// follows the order to its end, tells the scheduler the job's sheets and
// its message ("The job's backend was killed while the job printed: 1 of 4
// copies cut; the copies not cut are not printed"), and sets the job
// aborted (root's Set-Job-Attributes of its job-state) before it lets the
// pipe go: the job never shows completed with copies not cut. Everything it
// does has a bound (kGuardBoundS in all). Started while the backend has no
// other thread; Release() ends it without a cancel.
constexpr unsigned kGuardBoundS = 180;

// Sets the job `jobId` of the scheduler that runs the backend (CUPS_SERVER)
// aborted, as root may; false when it cannot be told.
bool AbortJobAtScheduler(std::int32_t jobId) {
  SchedulerConnection scheduler;
  if (!scheduler.http) return false;
  ipp_t* request = SchedulerConnection::JobRequest(IPP_OP_SET_JOB_ATTRIBUTES, jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_ABORTED);
  ippDelete(cupsDoRequest(scheduler.http, request, "/jobs/"));
  return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
}

class OrderGuard {
 public:
  OrderGuard() = default;
  ~OrderGuard() { Release(); }
  OrderGuard(const OrderGuard&) = delete;
  OrderGuard& operator=(const OrderGuard&) = delete;

  // Guards `order` of job `jobId`, `copies` copies, on the printer `serial`.
  void Start(const std::string& serial, const JobOrder& order, std::int32_t jobId, std::uint32_t copies) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Its own session, deaf to the signals that stop the job, holding
      // none of the job's pipes but the status pipe (standard error).
      ::setsid();
      ::signal(SIGTERM, SIG_IGN);
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGHUP, SIG_IGN);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd <= 1; ++fd) ::dup2(null, fd);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != fds[0]) ::close(fd);
      char done = 0;
      ssize_t n;
      while ((n = ::read(fds[0], &done, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1) ::_exit(0);
      ::alarm(kGuardBoundS);
      Guard(serial, order, jobId, copies);
      ::_exit(0);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    pid_ = pid;
    fd_ = fds[1];
  }
  // The backend has done with the order: the guard ends without a cancel.
  void Release() {
    if (fd_ < 0) return;
    const char done = 1;
    (void)!::write(fd_, &done, 1);
    ::close(fd_);
    fd_ = -1;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  // The backend is gone: its order ended as its paper shows, and so its job.
  static void Guard(const std::string& serial, const JobOrder& order, std::int32_t jobId, std::uint32_t copies) {
    auto sameRun = [&] { return !order.run.empty() && qx770::printfilter::PrintServerRun() == order.run; };
    ClientLibrary library;
    std::string why;
    VQS_RegistPrinter printer{};
    std::uint32_t handle = 0;
    VQS_OrderProgress progress{};
    bool followed = false, cancelled = false;
    if (sameRun() && library.Open(&why) && library.Follows() && library.Find(serial, &printer, &why) &&
        library.OpenPrinter(printer.printerNo, &handle) == VQS_OK) {
      followed = library.FollowOrder(handle, order.orderId, order.uid, &progress) == VQS_OK && sameRun();
      for (int attempt = 0; attempt < kActionTries && sameRun() && !cancelled; ++attempt) {
        if (attempt > 0) nsdk::clk::SleepMs(kActionRetryMs);
        cancelled = library.CancelOrder(handle, order.orderId) == VQS_OK;
      }
      const nsdk::clk::Millis until = nsdk::clk::Now() + kCancelBoundMs;
      while (followed && !progress.ended && nsdk::clk::Now() < until) {
        const int rc = library.WaitOrder(handle, order.orderId, kStepMs, &progress);
        if (rc != VQS_OK && rc != VQS_E_TIMEOUT) break;
      }
      library.Close(handle);
    }
    std::string text = "The job's backend was killed while the job printed: ";
    if (followed && progress.ended) {
      const std::uint32_t cut = progress.printed;
      const qx770::printfilter::SchedulerLine total = g_sheets.Total(cut);
      WriteLine(total.keyword, total.text);
      const std::uint32_t before = g_sheets.cutBefore();
      text += std::to_string(before + cut) + " of " + std::to_string(before + std::max(copies, cut)) +
              " copies cut; the copies not cut are not printed";
    } else {
      text += cancelled ? "its copies not yet printed were cancelled; the copies cut are not known"
                        : "its copies not yet printed could not be cancelled; the copies cut are not known";
    }
    WriteLine(Keyword::error, text);
    std::fflush(stderr);
    if (!AbortJobAtScheduler(jobId))
      WriteLineF(Keyword::debug, "The scheduler could not be told that the job ended aborted: %s",
                 cupsLastErrorString());
    std::fflush(stderr);
  }

  int fd_ = -1;
  pid_t pid_ = 0;
};

// Waits until the print server runs (it answered nvsd that it does not):
// the queue shows offline-report and says so, until the server answers and
// knows the queue's printer (or a little while after it answers: nvsd then
// decides), within the job's deadline. False after
// an ERROR: line when it did not run in time, and without one when the job
// was stopped.
bool AwaitServer(const qx770::printfilter::PrinterWait& wait) {
  qx770::printfilter::PrinterState away;
  away.reasons = {"offline-report"};
  away.printing = false;
  away.message = "The print server is not running: the job waits until it runs (the printer with serial number " +
                 wait.serial() + ")";
  nsdk::clk::Millis answered = 0;
  for (;;) {
    // Running once it answers a request (the library opens without it).
    ClientLibrary library;
    std::string why;
    std::vector<VQS_RegistPrinter> printers;
    if (library.Open(&why) && library.Registered(&printers, &why)) {
      if (answered == 0) answered = nsdk::clk::Now();
      const bool known = std::any_of(printers.begin(), printers.end(),
                                     [&](const VQS_RegistPrinter& p) { return Serial(p) == wait.serial(); });
      if (known || nsdk::clk::Now() >= answered + kPrinterSettlesMs) {
        g_reported.clear();
        WriteLines({qx770::printfilter::ClearedReasons(),
                    {Keyword::info, "The print server runs again: the job is handed over"}});
        return true;
      }
    } else {
      answered = 0;
      Report(qx770::printfilter::StateLines(away));
    }
    if (nsdk::clk::Now() >= wait.waitEnd()) {
      g_reported.clear();
      WriteLineF(Keyword::error, "The print server did not run before the job's deadline (%s); the job is not printed",
                 qx770::printfilter::DeadlineWords().c_str());
      return false;
    }
    if (wait.Stopped()) return false;
    nsdk::clk::SleepMs(qx770::printfilter::kPrinterLookMs);
    if (wait.Stopped()) return false;
  }
}

// The print-path service did not take the job (no connection, a connection
// that broke, no answer in time, or it gave the message up) and nothing of
// that attempt can print: the queue shows offline-report with the reason
// while the job pauses before it hands the job over again. False after an
// ERROR: line at the job's deadline, and without one when the job was
// stopped.
bool AwaitService(const qx770::printfilter::PrinterWait& wait, const std::string& why) {
  qx770::printfilter::PrinterState away;
  away.reasons = {"offline-report"};
  away.printing = false;
  away.message = "The print-path service is not answering (" + why + "): the job waits until it does";
  // The message told again after each try (a line of the try may have
  // taken the queue's message meanwhile), the reasons as they stand.
  const qx770::printfilter::SchedulerLines lines = qx770::printfilter::StateLines(away);
  if (lines == g_reported)
    WriteLine(Keyword::info, away.message);
  else
    Report(lines);
  const nsdk::clk::Millis until = qx770::printfilter::WaitEnd(nsdk::clk::Now(), kHandOverRetryMs, wait.waitEnd());
  while (nsdk::clk::Now() < until && !wait.Stopped()) nsdk::clk::SleepMs(qx770::printfilter::kPrinterLookMs / 4);
  if (wait.Stopped()) return false;
  if (nsdk::clk::Now() < wait.waitEnd()) return true;
  g_reported.clear();
  WriteLines({qx770::printfilter::ClearedReasons(),
              {Keyword::error, "The print-path service did not take the job before its deadline (" +
                                   qx770::printfilter::DeadlineWords() + "): " + why + "; the job is not printed"}});
  return false;
}

// Spools one document's pages, hands them over and follows the order they
// became to its end (*end). Copies that a fault at the printer ended are
// waited out: once the printer prints again the copies not cut become an
// order of their own (the pages kept in the spool until the document ends),
// each copy cut once. -1 when it did; else the job's exit status (the
// document was not printed, after a line saying why).
int PrintDocument(qx770::printfilter::PageStreamReader& reader, const qx770::printfilter::JobKey& key,
                  const std::string& uri, const qx770::printfilter::JobOptions& options, const std::string& user,
                  uid_t uid, gid_t gid,
                  qx770::printfilter::OrderEnd* end) {
  qx770::printfilter::SpoolFolder spool;
  qx770::printfilter::StreamJob pages;
  qx770::printfilter::CopyPlan plan;
  std::string error;
  const bool spooled = SpoolJob(reader, spool, user, uri, options, uid, gid, &pages, &plan, &error);
  if (g_cancelled) return qx770::printfilter::kBackendCancel;
  if (!spooled) {
    // The printer's state, then the job's message (the last the scheduler
    // reads before the backend ends).
    ReportPrinter(uri);
    WriteLine(Keyword::error, error);
    std::fflush(stderr);
    // Nothing of the job prints: it ends now. The scheduler would end it
    // only once the filters before ours have ended too, and those render
    // on for nothing (every page of a thousand collated copies, while the
    // queue's next jobs wait): set aborted, the job's processes are ended.
    // (At worst, when it cannot be told, the job ends once they have.)
    if (!g_cancelled) (void)AbortJobAtScheduler(g_jobId);
    return kFailed;
  }

  const qx770::printfilter::StreamPage& first = pages.first;
  qx770::printfilter::PrintJob job;
  job.copies = std::to_string(plan.copies);
  job.job = key.job;
  job.width = std::to_string(first.widthPoints);
  job.height = std::to_string(first.heightPoints);
  job.picture1 = std::to_string(first.width);
  job.picture2 = std::to_string(first.height);
  job.resolution = std::to_string(first.dpi);
  job.pages = static_cast<int>(plan.files.size());
  job.base = spool.Base();
  job.uri = uri;
  job.options = qx770::printfilter::ServiceOptions(options, first);
  qx770::printfilter::DocumentRounds rounds(static_cast<std::uint32_t>(plan.files.size()), plan.copies);
  const std::uint32_t total = rounds.total();
  // The pages stay in the spool, under names of their own, for copies that
  // a fault at the printer ends (the print server removes each page once
  // its copies are done, in error too).
  std::string why;
  const bool kept = plan.copies > 0 && spool.KeepPages(job.pages, &why);
  if (!kept) WriteLineF(Keyword::debug, "Copies a fault at the printer ends are not printed again: %s", why.c_str());
  OrderPaper paper;
  paper.asked = qx770::printfilter::JobPaper(first, options, &paper.pageName);
  const std::optional<OrderPaper> jobPaper = paper;

  // A document handed over before the scheduler ran the job again (it was
  // restarted) follows the order it became: nothing of it prints twice. A
  // job its user restarted after it ended (a reprint: its options name a
  // completion the link does not record) prints afresh, and its new links
  // record that completion, so that the scheduler running the reprint again
  // follows the reprint's orders. A job whose creation time is not known
  // cannot be told from another job of the same id: it keeps no link.
  const qx770::printfilter::JobLinks links;
  const bool linkable = key.created != 0;
  const std::string serial = UriSerial(uri);
  std::optional<qx770::printfilter::LinkedOrder> found =
      linkable ? links.Find(key) : std::optional<qx770::printfilter::LinkedOrder>();
  if (qx770::printfilter::UseOfLink(found, options.completed) == qx770::printfilter::LinkUse::reprint) {
    WriteLineF(Keyword::info, "The job was restarted after it ended: its document %d is printed afresh",
               key.document);
    found.reset();
  }
  const qx770::printfilter::LinkedOrder linked = found.value_or(qx770::printfilter::LinkedOrder{});
  if (found) {
    WriteLineF(Keyword::info,
               "The job's document %d became order %u before the scheduler ran the job again: the job "
               "follows that order",
               key.document, linked.orderId);
    // The copies the scheduler counted before it was restarted are not
    // counted again.
    if (key.document == 1) g_sheets.SetCounted(SheetsCounted(g_jobId));
  }

  // Hands the part of the document over; -1 and the order it became, or
  // the job's exit status after a line saying why. *adopted: the order is
  // one that an attempt whose answer was lost became (it may hold fewer
  // copies than asked).
  int marks = 0;  // the hand-overs of the document so far, each with a mark of its own
  const auto handOver = [&](const qx770::printfilter::PrintJob& part, bool whole, JobOrder* order,
                            std::string* failure, bool* adopted) {
    // The printer is looked at before the job is handed over: an offline
    // one is waited for, a roll that cannot print the page ends the job.
    // A print server that is not running is waited for likewise, and so is
    // a print-path service that does not take the job (a failure that
    // passes), all within the job's deadline; only a refusal ends the job.
    qx770::printfilter::PrinterWait wait(uri, g_deadline, [] { return g_cancelled != 0; });
    qx770::printfilter::HandOver answer;
    std::string runBefore;
    bool serviceAway = false;
    *adopted = false;
    for (;;) {
      if (nsdk::clk::Now() >= g_deadline) {
        ReportPrinter(uri);
        WriteLineF(Keyword::error,
                   "The job reached its deadline (%s) before this part of it was handed over: it is not printed",
                   qx770::printfilter::DeadlineWords().c_str());
        return kFailed;
      }
      if (!qx770::printfilter::AwaitPrinter(wait)) return g_cancelled ? qx770::printfilter::kBackendCancel : kFailed;
      const bool rollPrints = !whole || qx770::printfilter::LoadedRollPrints(wait, first, options);
      wait.Close();
      if (!rollPrints) return kFailed;
      // While the service is away the queue keeps showing why.
      if (!serviceAway)
        WriteLineF(Keyword::info, "Handing %d page(s), %s cop%s each, to the print-path service", part.pages,
                   part.copies.c_str(), part.copies == "1" ? "y" : "ies");
      const bool become = ::geteuid() == 0 && uid != 0;
      // The run of the print server that takes the job: the same before
      // and after the hand-over, or the order's id names no order known
      // for sure.
      runBefore = qx770::printfilter::PrintServerRun();
      // Each send has a mark of its own (a send refused while another
      // client holds the printer is sent again).
      std::string mark;
      answer = qx770::printfilter::HandOverWhenFree(part, wait, [&](const qx770::printfilter::PrintJob& j) {
        qx770::printfilter::PrintJob marked = j;
        mark = "handover_" + std::to_string(++marks) + ".mark";
        marked.mark = mark;
        return qx770::printfilter::HandOverAs(marked, uid, gid, become);
      });
      const qx770::printfilter::HandOverKind kind = qx770::printfilter::KindOf(answer);
      if (kind == qx770::printfilter::HandOverKind::passing) {
        // The print server prints what an order had queued when its client
        // went away, so a hand-over that broke after nvsd took it may have
        // become an order that prints. The job is handed over again only
        // when its mark shows that no order was started and none can be
        // (the mark claimed here first); an order that was started is the
        // job's: it is followed, never handed over a second time; and when
        // that cannot be told, the job ends rather than print twice.
        const std::string why = answer.answered ? "it gave the job up without printing it" : answer.why;
        const qx770::printfilter::EarlierHandOver earlier = qx770::printfilter::SettleHandOver(
            spool.fd(), mark, qx770::printfilter::TailEnd(nsdk::clk::Now(), kSettleBoundMs, g_deadline));
        if (earlier.kind == qx770::printfilter::EarlierHandOver::Kind::order) {
          WriteLineF(Keyword::debug, "The hand-over's answer was lost (%s); it became order %llu", why.c_str(),
                     static_cast<unsigned long long>(earlier.order.order));
          answer.answered = true;
          answer.result = 0;
          answer.order = earlier.order;
          *adopted = true;
          break;
        }
        if (earlier.kind == qx770::printfilter::EarlierHandOver::Kind::unknown) {
          ReportPrinter(uri);
          WriteLineF(Keyword::error,
                     "The job could not be handed to the print-path service (%s), and whether it was queued "
                     "cannot be told (%s): it is not handed over again, so that nothing of it prints twice",
                     why.c_str(), earlier.why.c_str());
          return kFailed;
        }
        WriteLineF(Keyword::debug, "The hand-over did not reach the printing (%s): it is tried again", why.c_str());
        if (g_cancelled) return qx770::printfilter::kBackendCancel;
        serviceAway = true;
        if (!AwaitService(wait, why)) return g_cancelled ? qx770::printfilter::kBackendCancel : kFailed;
        continue;
      }
      if (kind != qx770::printfilter::HandOverKind::serverAway || g_cancelled) break;
      if (!AwaitServer(wait)) return g_cancelled ? qx770::printfilter::kBackendCancel : kFailed;
    }
    if (serviceAway) {
      g_reported.clear();
      WriteLines({qx770::printfilter::ClearedReasons(), {Keyword::info, "The print-path service answers again"}});
    }
    // An order that failed part-way (a page nvsd could not convert) is
    // followed to its end, its copies not printed cancelled.
    if (answer.result != 0) {
      if (g_cancelled && !answer.order) return qx770::printfilter::kBackendCancel;
      if (!answer.order) {
        ReportPrinter(uri);
        WriteLineF(Keyword::error, "The print-path service did not print the job: %s",
                   qx770::printfilter::AnswerText(answer.result).c_str());
        return kFailed;
      }
      *failure = "The print-path service printed the job in part only: " +
                 qx770::printfilter::AnswerText(answer.result);
    }
    if (!answer.order || answer.order->order == 0 || answer.order->order > UINT32_MAX) {
      WriteLineF(Keyword::error,
                 "The print-path service printed the job but named no order: its copies cannot be "
                 "followed");
      return kFailed;
    }
    // nvsd printed on the printer of the queue's device URI: the order is
    // one of that printer (its number 0: the one the URI's serial number
    // names).
    const std::string runAfter = qx770::printfilter::PrintServerRun();
    *order = JobOrder{0, static_cast<std::uint32_t>(answer.order->order), static_cast<std::uint32_t>(uid),
                      runBefore == runAfter ? runAfter : std::string("-")};
    WriteLineF(Keyword::info, "The job's %d page(s) are queued on the printer as order %u", part.pages, order->orderId);
    return -1;
  };

  OrderGuard guard;
  for (int round = 0;; ++round) {
    JobOrder order;
    std::string failure;
    bool adopted = false;
    std::uint32_t length = total;
    const bool followsLinked = round == 0 && found.has_value();
    if (followsLinked) {
      order = JobOrder{linked.printerNo, linked.orderId, linked.uid, linked.run};
      rounds.FollowFrom(linked.from);
      if (linked.copies != 0) length = linked.copies;
      // The copies cut by the document's orders before it.
      g_sheets.AddCut(rounds.cut());
    } else {
      qx770::printfilter::PrintJob part = job;
      // After the first order the print server has removed the pages it
      // printed (in error too): the copies not cut print from the pages
      // kept, also when none of them was cut.
      if (round > 0) {
        const qx770::printfilter::OrderPart rest = rounds.Rest();
        const std::string prefix = "again" + std::to_string(round) + "_";
        if (!spool.PagesAgain(prefix, rest.files, &why)) {
          WriteLine(Keyword::error, why);
          return kFailed;
        }
        part.base = spool.path() + "/" + prefix;
        part.pages = static_cast<int>(rest.files.size());
        part.copies = std::to_string(rest.copies);
        length = rest.length();
        const std::uint32_t notCut = total - rounds.cut();
        WriteLineF(Keyword::info, "The printer prints again: the job's %u cop%s not cut %s printed", notCut,
                   notCut == 1 ? "y" : "ies", notCut == 1 ? "is" : "are");
      }
      const int status = handOver(part, round == 0, &order, &failure, &adopted);
      if (status >= 0) return status;
      if (linkable &&
          !links.Keep(key,
                      {order.printerNo, order.orderId, order.uid, order.run, rounds.cut(), length, options.completed},
                      &why))
        WriteLineF(Keyword::debug, "The job's order is not kept for a run of the job after a restart: %s", why.c_str());
    }
    guard.Release();
    guard.Start(serial, order, g_jobId, length);
    ClientLibrary library;
    if (!library.Open(&why)) {
      ReportOffline(serial, why);
      if (followsLinked)
        WriteLineF(Keyword::error, "The job's order %u cannot be followed: %s; the job is not printed a second time",
                   order.orderId, why.c_str());
      else
        WriteLineF(Keyword::error,
                   "The printer's order %u cannot be followed: %s; its copies are not known to be printed",
                   order.orderId, why.c_str());
      return kFailed;
    }
    bool again = false;
    std::optional<qx770::printfilter::OrderEnd> followed =
        FollowOrder(library, serial, order, length, jobPaper, followsLinked, failure, kept ? &again : nullptr);
    if (!followed) return kFailed;
    // An order whose hand-over's answer was lost may hold fewer copies than
    // asked (nvsd stopped while it queued them): those are not printed.
    if (adopted) qx770::printfilter::CountAdoptedOrder(&*followed, length, order.orderId);
    const qx770::printfilter::RoundEnd ended = rounds.End(*followed, length, again, g_cancelled != 0);
    // Past the job's deadline nothing more is handed over.
    if (ended.goesOn && nsdk::clk::Now() < g_deadline) continue;
    *end = ended.document;
    if (ended.goesOn) end->failure = "The job did not end by its deadline (" + qx770::printfilter::DeadlineWords() + ")";
    return -1;
  }
}

int EndJob(int argc, char** argv) {
  const char* env = std::getenv("DEVICE_URI");
  std::string uri = env && *env ? env : argv[0];
  struct sigaction term {};
  term.sa_handler = OnTerm;
  sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);
  g_deadline = nsdk::clk::Now() + qx770::printfilter::kJobBoundMs;
  const std::optional<std::int32_t> jobId = qx770::printfilter::ParseJobId(argv[1]);
  if (!jobId) {
    WriteLine(Keyword::error, qx770::printfilter::JobIdRefusal(argv[1]));
    return kFailed;
  }
  g_jobId = *jobId;
  if (RawData()) return kFailed;
  // nvsd serves the printing system's filter user: the hand-over runs with
  // that user's rights, and so does everything nvsd does for the job.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    FilterUserId user;
    std::string why;
    if (!FilterUser(&user, &why) || !user.gid) {
      WriteLineF(Keyword::error, "The printing system's filter user %s %s: the job cannot be handed over",
                 user.name.c_str(), why.empty() ? "does not exist" : why.c_str());
      return kFailed;
    }
    uid = user.uid;
    gid = *user.gid;
  }
  int fd = 0;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      WriteLineF(Keyword::error, "Cannot read %s: %s", argv[6], std::strerror(errno));
      return kFailed;
    }
  }
  qx770::printfilter::PageStreamReader reader(fd, [] { return g_cancelled != 0; });
  const qx770::printfilter::JobOptions options = qx770::printfilter::ReadJobOptions(argv[5]);
  g_sheets = qx770::printfilter::SheetTally(options.completed != 0);
  // Each document of the job in turn, as its own order; the job ends at the
  // first document that does not print in full.
  qx770::printfilter::JobTotals totals;
  for (int document = 1;; ++document) {
    if (document > 1 && reader.AtEnd()) break;
    qx770::printfilter::OrderEnd end;
    const char* queue = std::getenv("PRINTER");
    const qx770::printfilter::JobKey key{queue ? queue : "", argv[1], options.created, document};
    const int status = PrintDocument(reader, key, uri, options, argv[2], uid, gid, &end);
    if (status >= 0) {
      if (fd != 0) ::close(fd);
      return status;
    }
    if (!totals.Add(end, g_cancelled != 0)) break;
  }
  if (fd != 0) ::close(fd);
  return EndJobWith(totals.total());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 1) return ListDevices();
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: QX770usb job-id user title copies options [file]\n");
    return kFailed;
  }
  return EndJob(argc, argv);
}
