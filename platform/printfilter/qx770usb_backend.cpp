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
// With a job it follows the order that job's own pages became, and nothing
// else: the pages went to nvsd through rastertoqx770, and nvsd kept which
// order of which printer they became for the job (its job id, its queue's
// device URI). The backend reads the filters' output only as a cue (a line,
// or its end) and drops it; it asks root's nvsd for the order kept for its
// job, which nvsd hands out once and to root only. A job that became no
// order (a raw job, anything the queue's filter did not hand to nvsd) ends
// with exit status 1, having done nothing, which the queue's error policy
// ends (data that no filter turned into pages says so in an ERROR: line; a
// job whose filter failed keeps the filter's message). The order must
// be one of the printer the device URI names; the backend follows it by its
// id on a host of its own (the print server tells it at once when the order
// has already ended) until the printer has cut its last copy: "PAGE:" per
// copy cut, and while it waits the printer's state as "STATE:" reasons that
// name each fault (offline-report, media-empty-error,
// marker-supply-empty-error, other-error, ...), the ink levels as "ATTR:
// marker-levels" and the fault in the error-message table's words as the
// message. A job ends as its paper shows: completed once every copy was
// cut; when a copy ended in an error at the printer, or the printer's cancel
// button was pressed for it, or the job was cancelled, the copies not yet
// printed are cancelled at the print server first (nothing of the job
// prints after its end) and the message counts the copies cut; the cancel
// button's pause is answered (the printer goes on with the next job). A
// printer unplugged while the job prints is waited for to count what it
// cut. At the end every reason it set is cleared.
//
// Exit status (as the scheduler reads it): 0 every copy cut (completed); 1
// the job became no order, its order cannot be followed, or a copy ended in
// an error (the queue's abort-job policy: aborted, the queue stays enabled);
// 5 cancelled (at the printer, at the print server, or by the user); never
// 4, which would stop the queue.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_library.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "print_job.h"
#include "printer_state.h"
#include "vqs.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr const char* kUriPrefix = "QX770usb://QUORVEX/Stravelle%20QX770?serial=";

using qx770::printfilter::ClientLibrary;
using qx770::printfilter::kButtonPause;
using qx770::printfilter::Serial;
using qx770::printfilter::UriSerial;

int ListDevices() {
  ClientLibrary library;
  std::string why;
  std::vector<VQS_RegistPrinter> printers;
  if (!library.Open(&why) || !library.Registered(&printers, &why)) {
    std::fprintf(stderr, "DEBUG: no QX770 printers: %s\n", why.c_str());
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

// How long the order may take to its last cut (held prints and printer
// errors wait for someone to mend them), and how long a cancelled order may
// take to end; through the clock seam.
constexpr nsdk::clk::Millis kOrderBoundMs = 24LL * 3600 * 1000;
constexpr nsdk::clk::Millis kCancelBoundMs = 60000;
// How long a printer unplugged while its job printed is waited for, to
// count the copies it cut.
constexpr nsdk::clk::Millis kUnpluggedBoundMs = 10LL * 60 * 1000;
// How long the printer's fault may take to show once copies ended in it.
constexpr nsdk::clk::Millis kFaultShowsMs = 3000;
// How long the filters may go on writing once the job was cancelled.
constexpr nsdk::clk::Millis kReadAfterCancelMs = 30000;
// One wait for the order's notices; the printer's state is looked at between.
constexpr std::uint32_t kStepMs = 500;

volatile sig_atomic_t g_cancelled = 0;
void OnTerm(int) { g_cancelled = 1; }

// What was last reported, so that a printer that does not change is not
// reported again every step.
std::string g_reported;

void Report(const std::string& text) {
  if (text == g_reported) return;
  g_reported = text;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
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
    if (!table.Load(&why)) std::fprintf(stderr, "DEBUG: the printer's codes are shown as numbers: %s\n", why.c_str());
  }

  // Reads the printer's state and reports it (`suffix` after its message).
  void Read(const std::string& suffix = "") {
    std::string why;
    VQS_RegistPrinter printer{};
    known = false;
    if (!library.Find(serial, &printer, &why)) {
      state = qx770::printfilter::OfflinePrinter(serial, why);
    } else if (int rc = library.Record(printer.printerNo, &record); rc != VQS_OK) {
      state = qx770::printfilter::OfflinePrinter(serial, "its state cannot be read: " + vqs::ResultText(rc));
    } else {
      known = true;
      printerNo = printer.printerNo;
      state = qx770::printfilter::DescribePrinter(printerNo, serial, record, table);
    }
    // The inks only as the printer reported them (none while it is away).
    const std::string text = known ? qx770::printfilter::MarkerLevelsLine(record) : "";
    Report(text + qx770::printfilter::StateLines(state, suffix));
  }
  bool Offline() const {
    return std::find(state.reasons.begin(), state.reasons.end(), "offline-report") != state.reasons.end();
  }
  bool Paused() const {
    return known && std::find(std::begin(record.errorCode), std::end(record.errorCode), kButtonPause) !=
                        std::end(record.errorCode);
  }
};

// The job's end: every reason the backend set cleared (the fault, if any,
// stands in the end's message), and the end's line. The exit status.
int EndJobWith(const qx770::printfilter::OrderEnd& end) {
  const qx770::printfilter::JobEnd job = qx770::printfilter::EndOfJob(end);
  g_reported.clear();
  std::fputs((qx770::printfilter::ClearedReasons() + job.line).c_str(), stderr);
  std::fflush(stderr);
  return job.status;
}

// Reads the filters' output to its end, or up to the first line of it,
// and asks nvsd for the order kept for this job on its queue's printer
// (`job`, `uri`): rastertoqx770 writes one line once nvsd has queued the
// job's order, so a line is the cue to ask; what any line says is never
// used. Without an order at the line, the rest is read and dropped and nvsd
// is asked once more at the end. Once cancelled, the filters get a bound to
// pass the job on. *bytes gets what was read (-1: the output could not be
// read).
qx770::printfilter::JobOrderAnswer AwaitJobOrder(int fd, std::uint64_t job, const std::string& uri,
                                                 long long* bytes) {
  char buf[65536];
  long long total = 0;
  bool askedAtLine = false;
  nsdk::clk::Millis giveUp = 0;
  for (;;) {
    if (g_cancelled && giveUp == 0) giveUp = nsdk::clk::Now() + kReadAfterCancelMs;
    if (giveUp != 0) {
      if (nsdk::clk::Now() >= giveUp) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *bytes = -1;
      return {};
    }
    total += n;
    if (!askedAtLine && std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
      askedAtLine = true;
      qx770::printfilter::JobOrderAnswer answer = qx770::printfilter::AskJobOrder(job, uri);
      if (answer.order) {
        *bytes = total;
        return answer;
      }
    }
  }
  *bytes = total;
  return qx770::printfilter::AskJobOrder(job, uri);
}

// Takes the handle's other notices: completions that came after
// vqsWaitOrder returned (counted as it counts them) and the cancel button's
// pause (*pauseEvent: its event id while it is pending, else 0).
void TakeNotices(ClientLibrary& library, std::uint32_t handle, std::uint32_t orderId, VQS_OrderProgress* progress,
                 std::uint32_t* pauseEvent) {
  auto notice = std::make_unique<VQS_Notice>();
  while (library.WaitNotice(handle, 0, notice.get()) == VQS_OK) {
    if (notice->code == VQS_NT_CMPLT && notice->length >= sizeof(VQS_NtCmplt)) {
      VQS_NtCmplt c;
      std::memcpy(&c, notice->body, sizeof c);
      if (c.kind == VQS_CMPLT_ORDER) {
        if (c.id == orderId) {
          progress->ended = 1;
          progress->result = c.result;
        }
        continue;
      }
      switch (c.result) {
        case VQS_RESULT_SENT: ++progress->sent; break;
        case VQS_RESULT_PRINTED: ++progress->printed; break;
        case VQS_RESULT_CANCELLED: ++progress->cancelled; break;
        default: ++progress->failed; break;
      }
    } else if (notice->code == VQS_NT_EVENT && notice->length >= sizeof(VQS_NtEvent)) {
      VQS_NtEvent e;
      std::memcpy(&e, notice->body, sizeof e);
      if (e.eventCode == kButtonPause) *pauseEvent = e.kind == 1 ? e.eventId : 0;
    }
  }
}

// Why the backend cancelled the order's copies not yet printed.
enum class CancelWhy { none, user, failed, button, bound };

// Follows the job's order to its end on a host of its own; the exit status.
int FollowOrder(ClientLibrary& library, const std::string& serial, const qx770::printfilter::JobOrder& order) {
  QueuePrinter printer(library, serial);
  if (!library.Follows()) {
    printer.Read();
    std::fprintf(stderr, "ERROR: The printer's order %u cannot be followed: the client library lacks the calls\n",
                 order.orderId);
    return kFailed;
  }
  // The order must be one of this queue's printer.
  std::string why;
  VQS_RegistPrinter registered{};
  if (!library.Find(serial, &registered, &why)) {
    ReportOffline(serial, why);
    std::fprintf(stderr,
                 "ERROR: The printer's order %u cannot be followed: the queue's printer is not known (%s); its "
                 "copies are not known to be printed\n",
                 order.orderId, why.c_str());
    return kFailed;
  }
  if (registered.printerNo != order.printerNo) {
    std::fprintf(stderr, "ERROR: The job's order %u is one of printer %u, not of this queue's printer %u (%s)\n",
                 order.orderId, order.printerNo, registered.printerNo, serial.c_str());
    return kFailed;
  }
  const std::uint32_t printerNo = registered.printerNo;
  // A pause of the cancel button that stands before the job was followed
  // is none of this job's.
  printer.Read();
  bool pausedBefore = printer.Paused();
  std::uint32_t handle = 0;
  int rc = library.OpenPrinter(printerNo, &handle);
  if (rc != VQS_OK) {
    printer.Read();
    std::fprintf(stderr,
                 "ERROR: The printer's order %u cannot be followed: printer %u cannot be opened (%s); its copies are "
                 "not known to be printed\n",
                 order.orderId, printerNo, vqs::ResultText(rc).c_str());
    return kFailed;
  }
  VQS_OrderProgress progress{};
  rc = library.FollowOrder(handle, order.orderId, order.uid, &progress);
  if (rc != VQS_OK) {
    library.Close(handle);
    printer.Read();
    std::fprintf(stderr,
                 "ERROR: The printer's order %u cannot be followed: the print server does not know it as one of uid "
                 "%u on printer %u (%s); its copies are not known to be printed\n",
                 order.orderId, order.uid, printerNo, vqs::ResultText(rc).c_str());
    return kFailed;
  }
  // The printer's cut counter from here on counts the copies cut should
  // the printer be unplugged before the print server saw them cut.
  const std::uint32_t printedAtStart = progress.printed;
  printer.Read();
  const bool cutsKnown = printer.known;
  const std::uint32_t cutsAtStart = printer.record.cutCounter;
  std::fprintf(stderr, "INFO: Following order %u on printer %u%s\n", order.orderId, printerNo,
               progress.ended ? " (it has ended)" : "");

  std::uint32_t reported = 0, pauseEvent = 0, answered = 0;
  bool unplugged = false;
  CancelWhy cancelled = CancelWhy::none;
  std::string fault;  // the printer's last fault while it could not print
  nsdk::clk::Millis deadline = nsdk::clk::Now() + kOrderBoundMs;
  // The copies not yet printed are cancelled once, for the first reason.
  auto cancel = [&](CancelWhy why) {
    if (cancelled != CancelWhy::none || progress.ended) return;
    cancelled = why;
    const int r = library.CancelOrder(handle, order.orderId);
    std::fprintf(stderr, "INFO: Cancelling the copies not yet printed (%s)\n", vqs::ResultText(r).c_str());
    deadline = std::min(deadline, nsdk::clk::Now() + kCancelBoundMs);
  };
  // The pause answered: the printer goes on (with the next job).
  auto answerPause = [&] {
    if (pauseEvent == 0 || pauseEvent == answered) return;
    answered = pauseEvent;
    const int r = library.ClearEvent(handle, pauseEvent);
    std::fprintf(stderr, "INFO: The cancel button's pause is answered (%s)\n", vqs::ResultText(r).c_str());
  };
  // Copies of other orders at the printer: sent and not finished beyond
  // this order's own.
  auto othersAtPrinter = [&] {
    const std::uint32_t done = progress.printed + progress.failed + progress.cancelled;
    const std::uint32_t ours = progress.sent > done ? progress.sent - done : 0;
    return printer.known && (printer.record.drynessWaiting > ours || printer.record.nowPrinting > ours);
  };
  bool lost = false;
  for (;;) {
    if (g_cancelled) cancel(CancelWhy::user);
    rc = library.WaitOrder(handle, order.orderId, kStepMs, &progress);
    if (rc == VQS_OK || rc == VQS_E_TIMEOUT) TakeNotices(library, handle, order.orderId, &progress, &pauseEvent);
    for (; reported < progress.printed; ++reported) std::fprintf(stderr, "PAGE: %u 1\n", reported + 1);
    std::fflush(stderr);
    if (progress.ended) break;
    if (rc != VQS_OK && rc != VQS_E_TIMEOUT) {
      // The server went away: the copies' fate is not known.
      std::fprintf(stderr, "DEBUG: The printer's order %u can no longer be followed: %s\n", order.orderId,
                   vqs::ResultText(rc).c_str());
      lost = true;
      break;
    }
    // A copy ended in an error: the job cannot be completed, and nothing
    // more of it prints.
    if (progress.failed > 0) cancel(CancelWhy::failed);
    printer.Read(printer.state.printing ? "" : "; the job waits until the printer prints again");
    if (!printer.state.printing) fault = printer.state.message;
    unplugged = unplugged || printer.Offline();
    if (pauseEvent != 0 && pauseEvent != answered && !othersAtPrinter()) {
      if (!pausedBefore) {
        // The button was pressed for this job: as it means, the job is
        // cancelled (first, so that nothing more of it prints), and the
        // pause answered.
        cancel(CancelWhy::button);
      } else {
        // Left by a job that has ended (nothing of another order is at the
        // printer): answered, so that this job prints.
        std::fputs("INFO: The cancel button's pause of an earlier job is answered\n", stderr);
        pausedBefore = false;
      }
      answerPause();
    }
    if (nsdk::clk::Now() >= deadline) {
      std::fprintf(stderr, "DEBUG: The printer's order %u did not end in time\n", order.orderId);
      if (cancelled == CancelWhy::none) {
        cancel(CancelWhy::bound);
        continue;
      }
      lost = true;
      break;
    }
  }
  // A pause left standing with nothing of another order at the printer
  // would hold the next job.
  printer.Read();
  unplugged = unplugged || printer.Offline();
  if (pauseEvent != 0 && !othersAtPrinter()) answerPause();
  // Unplugged while it printed: the copies it cut before the print server
  // could read its cut counter are counted once it is back.
  const nsdk::clk::Millis waitUntil = nsdk::clk::Now() + kUnpluggedBoundMs;
  while (unplugged && cutsKnown && progress.failed > 0 && printer.Offline() && !g_cancelled &&
         nsdk::clk::Now() < waitUntil) {
    printer.Read("; the job waits until it is back to count the copies it cut");
    nsdk::clk::SleepMs(kStepMs);
  }
  library.Close(handle);
  printer.Read();
  // The fault that ended copies shows in the printer's state a moment after
  // their completions.
  const nsdk::clk::Millis faultBy = nsdk::clk::Now() + kFaultShowsMs;
  while (fault.empty() && progress.failed > 0 && printer.state.printing && nsdk::clk::Now() < faultBy) {
    nsdk::clk::SleepMs(100);
    printer.Read();
  }
  if (fault.empty() && progress.failed > 0 && !printer.state.printing) fault = printer.state.message;
  qx770::printfilter::OrderEnd end;
  end.cut = progress.printed;
  end.failed = progress.failed;
  end.cancelled = progress.cancelled;
  end.copies = progress.printed + progress.failed + progress.cancelled;
  if (unplugged && cutsKnown && printer.known && !printer.Offline()) {
    const std::uint32_t cuts = (printer.record.cutCounter - cutsAtStart) & 0xFFFFu;
    const std::uint32_t counted = std::min(end.copies, printedAtStart + cuts);
    if (counted > end.cut) {
      std::fprintf(stderr, "DEBUG: The printer cut %u copies the print server reported ended in an error\n",
                   counted - end.cut);
      end.failed -= std::min(end.failed, counted - end.cut);
      end.cut = counted;
    }
  }
  for (; reported < end.cut; ++reported) std::fprintf(stderr, "PAGE: %u 1\n", reported + 1);
  end.cancelledByUser = cancelled == CancelWhy::user;
  end.cancelledAtPrinter = cancelled == CancelWhy::button;
  end.lost = lost || cancelled == CancelWhy::bound;
  if (cancelled == CancelWhy::bound) fault = "it did not end within 24 hours";
  if (unplugged) fault = "the printer was unplugged while it printed";
  end.fault = fault.empty() ? "" : fault.substr(fault.find(": ") == std::string::npos ? 0 : fault.find(": ") + 2);
  std::fprintf(stderr, "DEBUG: Order %u ended: %u cut, %u cancelled, %u ended in an error (result %u)\n",
               order.orderId, progress.printed, progress.cancelled, progress.failed, progress.result);
  return EndJobWith(end);
}

// A job that became no order of the printer was not printed: the scheduler
// applies the queue's error policy to a backend that fails (abort-job: the
// job ends aborted, the queue stays enabled). A job that went through the
// queue's filter has the filter's ERROR: line as its message, which is
// kept; data that no filter turned into pages (raw printing:
// FINAL_CONTENT_TYPE is not the queue's, and whatever the data says, it
// named no order nvsd kept) says so itself.
int NoOrder(std::uint64_t job) {
  const char* type = std::getenv("FINAL_CONTENT_TYPE");
  if (!type || std::strcmp(type, kQueueContentType) != 0) {
    const char* content = std::getenv("CONTENT_TYPE");
    std::fprintf(stderr,
                 "ERROR: The job's data (%s) is not a document the queue prints: no filter turned it into pages\n",
                 content && *content ? content : "of no known type");
  } else {
    std::fprintf(stderr, "DEBUG: The filters passed on no order: job %llu was not printed\n",
                 static_cast<unsigned long long>(job));
  }
  return kFailed;
}

// The job id the scheduler gave (its first argument): a whole number from
// 1 on; 0 when it is not one.
std::uint64_t JobId(const char* text) {
  const std::string s = text;
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoull(s);
}

int EndJob(int argc, char** argv) {
  const char* env = std::getenv("DEVICE_URI");
  std::string uri = env && *env ? env : argv[0];
  struct sigaction term {};
  term.sa_handler = OnTerm;
  sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);
  const std::uint64_t job = JobId(argv[1]);
  if (job == 0) {
    std::fprintf(stderr, "ERROR: The job id \"%s\" is not a number\n", argv[1]);
    return kFailed;
  }
  int fd = 0;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "ERROR: Cannot read %s: %s\n", argv[6], std::strerror(errno));
      return kFailed;
    }
  }
  long long bytes = 0;
  const qx770::printfilter::JobOrderAnswer answer = AwaitJobOrder(fd, job, uri, &bytes);
  if (fd != 0) ::close(fd);
  if (bytes < 0) {
    std::fprintf(stderr, "ERROR: Cannot read the job's data: %s\n", std::strerror(errno));
    return kFailed;
  }
  std::fprintf(stderr, "DEBUG: %lld bytes from the filters dropped (the pages went to the print-path service)\n", bytes);
  ClientLibrary library;
  std::string why;
  const bool opened = library.Open(&why);
  const std::string serial = UriSerial(uri);
  if (!answer.order) {
    if (opened) QueuePrinter(library, serial).Read();
    else ReportOffline(serial, why);
    if (answer.answered) return NoOrder(job);
    std::fprintf(stderr, "ERROR: The order of job %llu cannot be asked for: %s\n",
                 static_cast<unsigned long long>(job), answer.why.c_str());
    return kFailed;
  }
  if (!opened) {
    ReportOffline(serial, why);
    std::fprintf(stderr,
                 "ERROR: The printer's order %u cannot be followed: %s; its copies are not known to be printed\n",
                 answer.order->orderId, why.c_str());
    return kFailed;
  }
  return FollowOrder(library, serial, *answer.order);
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
