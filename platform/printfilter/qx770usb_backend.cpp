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
// copy cut, the printer's state as "STATE:" reasons (offline-report,
// media-empty-error, other-error) and the ink levels as "ATTR:
// marker-levels" while it waits. SIGTERM (a cancel) cancels the order's
// copies not yet printed. Exit status: 0 once every copy was cut; 1 when
// the job became no order or its order cannot be followed (another
// printer's, one the print server does not know as the job's user's): the
// queue's error policy ends it; 4
// when the order was cancelled at the printer, 5 when a copy ended in error
// or the order did not end within its bound.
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
#include <optional>
#include <string>
#include <vector>

#include "client_library.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "print_job.h"
#include "vqs.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr const char* kUriPrefix = "QX770usb://QUORVEX/Stravelle%20QX770?serial=";
// The ink levels (percent; black, cyan, magenta, yellow) in the printer
// record's print-engine part.
constexpr std::size_t kInkLevelsOffset = 340;
static_assert(kInkLevelsOffset + 4 * sizeof(std::int32_t) <= sizeof(VQS_PrinterRecord::printEngine));

using qx770::printfilter::ClientLibrary;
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

// Exit statuses the scheduler reads of a backend.
constexpr int kCancelJob = 4;
constexpr int kAbortJob = 5;
// How long the order may take to its last cut (held prints and printer
// errors wait for someone to mend them), and how long a cancelled order may
// take to end; through the clock seam.
constexpr nsdk::clk::Millis kOrderBoundMs = 24LL * 3600 * 1000;
constexpr nsdk::clk::Millis kCancelBoundMs = 60000;
// How long the filters may go on writing once the job was cancelled.
constexpr nsdk::clk::Millis kReadAfterCancelMs = 30000;
// One wait for the order's notices; the printer's state is looked at between.
constexpr std::uint32_t kStepMs = 500;

volatile sig_atomic_t g_cancelled = 0;
void OnTerm(int) { g_cancelled = 1; }

// The state reasons the backend sets, all of them cleared first.
constexpr const char* kReasons = "offline-report,media-empty-error,other-error";

// What was last reported, so that a printer that does not change is not
// reported again every step.
std::string g_reported;

void Report(const std::string& text) {
  if (text == g_reported) return;
  g_reported = text;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void ReportOffline(const std::string& why) {
  Report(std::string("STATE: -") + kReasons + "\nSTATE: +offline-report\nINFO: The printer is offline: " + why + "\n");
}

// The state of the printer with this serial number as state reasons, ink
// levels and an INFO: line.
void ReportState(ClientLibrary& library, const std::string& serial) {
  std::string why;
  VQS_RegistPrinter printer{};
  if (!library.Find(serial, &printer, &why)) return ReportOffline(why);
  VQS_PrinterRecord record{};
  int rc = library.Record(printer.printerNo, &record);
  if (rc != VQS_OK) return ReportOffline("its state cannot be read: " + vqs::ResultText(rc));

  std::int32_t inks[4];
  std::memcpy(inks, record.printEngine + kInkLevelsOffset, sizeof inks);
  std::string levels;
  for (std::int32_t level : inks)
    levels += (levels.empty() ? "" : ",") + std::to_string(level >= 0 && level <= 100 ? level : -1);
  std::string text =
      "ATTR: marker-colors=#000000,#00FFFF,#FF00FF,#FFFF00 marker-names=Black,Cyan,Magenta,Yellow "
      "marker-types=ink,ink,ink,ink marker-levels=" + levels + "\n";

  std::string set;
  if (record.unitState == VQS_UNIT_OFFLINE) set += ",offline-report";
  // A loaded roll with nothing left on it.
  if (record.unitState != VQS_UNIT_OFFLINE && record.paperWidth != 0 && record.paperRemain == 0)
    set += ",media-empty-error";
  if (record.unitState == VQS_UNIT_ERROR) set += ",other-error";
  text += std::string("STATE: -") + kReasons + "\n";
  if (!set.empty()) text += "STATE: +" + set.substr(1) + "\n";
  std::string errors;
  for (std::uint32_t code : record.errorCode)
    if (code != 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%s0x%08x", errors.empty() ? "" : ",", code);
      errors += hex;
    }
  text += "INFO: Printer " + std::to_string(printer.printerNo) + " (" + serial + "): unit state " +
          std::to_string(record.unitState) + ", inks " + levels + " %" +
          (errors.empty() ? std::string() : ", errors " + errors) + "\n";
  Report(text);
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

// Follows the job's order to its end on a host of its own; the exit status.
int FollowOrder(ClientLibrary& library, const std::string& serial, const qx770::printfilter::JobOrder& order) {
  if (!library.Follows()) {
    ReportState(library, serial);
    std::fprintf(stderr, "ERROR: The printer's order %u cannot be followed: the client library lacks the calls\n",
                 order.orderId);
    return kFailed;
  }
  // The order must be one of this queue's printer.
  std::string why;
  VQS_RegistPrinter printer{};
  if (!library.Find(serial, &printer, &why)) {
    ReportOffline(why);
    std::fprintf(stderr,
                 "ERROR: The printer's order %u cannot be followed: the queue's printer is not known (%s); its "
                 "copies are not known to be printed\n",
                 order.orderId, why.c_str());
    return kFailed;
  }
  if (printer.printerNo != order.printerNo) {
    std::fprintf(stderr, "ERROR: The job's order %u is one of printer %u, not of this queue's printer %u (%s)\n",
                 order.orderId, order.printerNo, printer.printerNo, serial.c_str());
    return kFailed;
  }
  const std::uint32_t printerNo = printer.printerNo;
  std::uint32_t handle = 0;
  int rc = library.OpenPrinter(printerNo, &handle);
  if (rc != VQS_OK) {
    ReportState(library, serial);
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
    ReportState(library, serial);
    std::fprintf(stderr,
                 "ERROR: The printer's order %u cannot be followed: the print server does not know it as one of uid "
                 "%u on printer %u (%s); its copies are not known to be printed\n",
                 order.orderId, order.uid, printerNo, vqs::ResultText(rc).c_str());
    return kFailed;
  }
  std::fprintf(stderr, "INFO: Following order %u on printer %u%s\n", order.orderId, printerNo,
               progress.ended ? " (it has ended)" : "");
  std::uint32_t reported = 0;
  bool cancelSent = false;
  nsdk::clk::Millis deadline = nsdk::clk::Now() + kOrderBoundMs;
  for (;;) {
    if (g_cancelled && !cancelSent && !progress.ended) {
      cancelSent = true;
      rc = library.CancelOrder(handle, order.orderId);
      std::fprintf(stderr, "INFO: Cancelling the copies not yet printed (%s)\n", vqs::ResultText(rc).c_str());
      deadline = std::min(deadline, nsdk::clk::Now() + kCancelBoundMs);
    }
    rc = library.WaitOrder(handle, order.orderId, kStepMs, &progress);
    for (; reported < progress.printed; ++reported) std::fprintf(stderr, "PAGE: %u 1\n", reported + 1);
    std::fflush(stderr);
    if (rc == VQS_OK && progress.ended) break;
    if (rc != VQS_OK && rc != VQS_E_TIMEOUT) {
      // The server went away: the copies' fate is not known.
      ReportState(library, serial);
      std::fprintf(stderr, "ERROR: The printer's order %u can no longer be followed: %s\n", order.orderId,
                   vqs::ResultText(rc).c_str());
      return kAbortJob;
    }
    if (nsdk::clk::Now() >= deadline) {
      std::fprintf(stderr, "ERROR: The printer's order %u did not end in time (%u of its copies cut)\n",
                   order.orderId, progress.printed);
      library.Close(handle);
      return kAbortJob;
    }
    ReportState(library, serial);
  }
  library.Close(handle);
  g_reported.clear();
  ReportState(library, serial);
  std::fprintf(stderr, "INFO: Order %u ended: %u cop%s cut, %u cancelled, %u ended in error\n", order.orderId,
               progress.printed, progress.printed == 1 ? "y" : "ies", progress.cancelled, progress.failed);
  if (progress.failed > 0 || progress.result == VQS_RESULT_ERROR) {
    if (progress.failed > 0)
      std::fprintf(stderr, "ERROR: %u cop%s of the job ended in an error at the printer\n", progress.failed,
                   progress.failed == 1 ? "y" : "ies");
    else
      std::fprintf(stderr, "ERROR: The job's order ended in an error at the printer\n");
    return kAbortJob;
  }
  if (progress.cancelled > 0 || progress.result == VQS_RESULT_CANCELLED) {
    if (!g_cancelled) std::fprintf(stderr, "ERROR: The job's order was cancelled at the printer\n");
    return kCancelJob;
  }
  return kOk;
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
    if (opened) ReportState(library, serial);
    else ReportOffline(why);
    if (answer.answered) return NoOrder(job);
    std::fprintf(stderr, "ERROR: The order of job %llu cannot be asked for: %s\n",
                 static_cast<unsigned long long>(job), answer.why.c_str());
    return kFailed;
  }
  if (!opened) {
    ReportOffline(why);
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
