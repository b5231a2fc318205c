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
// cut; told each hand-over's mark before it is sent, so that an order is
// guarded from its start in every round; it also follows an order the
// backend can no longer follow to its end before the spool goes; see
// OrderGuard). Data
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
// DocumentRun::HandOver). Every wait of the job shares one deadline, 3 hours from the
// backend's start (kJobBoundMs); past it the job ends aborted with the copies
// cut, and the rounds that cut nothing are bounded too (job_accounting.h
// kFruitlessRounds).
// A job ends as its paper shows: completed
// once every copy was cut; when the printer's cancel button was pressed for
// it, or the job was cancelled, or nvsd queued the order only in part, or a
// fault was not waited out, the copies not yet printed are cancelled at the
// print server first (nothing of the job prints after its end; a cancel that
// fails is tried again, then reported) and the message counts the copies
// cut; the cancel button's pause is answered (the printer goes on with the
// next job). A stop that is not a cancel is told from one by the job's
// state at the scheduler (scheduler_stop.h): a pause, a hold or a move
// cancels the order and records its cuts for the job's next run (on its
// queue, or the new one), which prints the copies not cut; the scheduler's
// own stop leaves the order printing for the job's next run; a backend whose
// scheduler has gone (killed) hands nothing over any more and leaves its
// order to the job run again, which waits until it has ended (JobLock).
// A print server that stops while the job prints is waited for,
// and the job ends naming the stop with the copies the printer cut. A paper
// the printer has not loaded (the paper type asked, a page no side of which
// lies across the roll) ends the job before the hand-over when the loaded
// paper is known; once the order is handed over, the printer's question
// about it (print it anyway?), which nobody answers for a queue job, ends
// the job too (never waited out): its order is cancelled, which takes the
// question back. At the end every reason it set is cleared.
//
// The backend in parts: this file runs the job (RunJob; each document a
// DocumentRun: spooled, handed over, its orders guarded by an OrderGuard
// and followed in rounds); backend_job.h holds what the parts share (whether
// the job was stopped, the only process-wide state, set by SIGTERM; the
// state last told; the queue's printer; the job's deadline and sheets);
// order_follow.h follows one order to its end (OrderFollow); job_accounting.h
// is the job's accounting with no I/O (which notices are the order's, the
// copies each round hands over again, the totals, the PAGE: lines).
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
#include <type_traits>
#include <utility>
#include <vector>

#include "backend_job.h"
#include "client_library.h"
#include "filter_user.h"
#include "job_accounting.h"
#include "job_hand_over.h"
#include "job_links.h"
#include "job_options.h"
#include "order_follow.h"
#include "page_fit.h"
#include "page_stream.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "print_job.h"
#include "printer_state.h"
#include "scheduler_lines.h"
#include "scheduler_stop.h"
#include "spool_share.h"
#include "vqs.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr const char* kUriPrefix = "QX770usb://QUORVEX/Stravelle%20QX770?serial=";

using qx770::printfilter::BackendJob;
using qx770::printfilter::ClientLibrary;
using qx770::printfilter::DocumentRounds;
using qx770::printfilter::JobOrder;
using qx770::printfilter::kActionRetryMs;
using qx770::printfilter::kActionTries;
using qx770::printfilter::kCancelBoundMs;
using qx770::printfilter::kPrinterSettlesMs;
using qx770::printfilter::kStepMs;
using qx770::printfilter::Keyword;
using qx770::printfilter::OrderEnd;
using qx770::printfilter::OrderFollow;
using qx770::printfilter::OrderPaper;
using qx770::printfilter::QueuePrinter;
using qx770::printfilter::Serial;
using qx770::printfilter::SchedulerConnection;
using qx770::printfilter::SheetTally;
using qx770::printfilter::StateReport;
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

using qx770::printfilter::kGuardBoundS;
using qx770::printfilter::kHandOverRetryMs;
using qx770::printfilter::kSettleBoundMs;

// The queue's own message cleared once the job has ended: the scheduler
// keeps the job's message (its last INFO: or ERROR: line) as the job's, and
// an empty INFO: line after it leaves the idle queue without it.
void ClearQueueMessage() {
  std::fflush(stderr);
  WriteLine(Keyword::info, "");
}

// Tells the job's end: every reason the backend set cleared (the fault, if
// any, stands in the end's message), and the end's line. The exit status.
int ReportJobEnd(BackendJob& job, const OrderEnd& end) {
  const qx770::printfilter::JobVerdict verdict = qx770::printfilter::VerdictOf(end);
  job.report.Forget();
  WriteLines({qx770::printfilter::ClearedReasons(), verdict.line});
  return verdict.status;
}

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

// The exit status of a job stopped before its order's end: the scheduler
// keeps the state it gave a job it paused, held, moved or stopped (and no
// scheduler reads the status of a backend whose scheduler has gone).
int StoppedStatus(BackendJob& job) {
  return qx770::printfilter::JobLeaves(job) ? kOk : qx770::printfilter::kBackendCancel;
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
                    nsdk::clk::Millis deadline, std::string* why) {
  using qx770::printfilter::Room;
  const std::string ownLeaf = spool.path().substr(spool.path().rfind('/') + 1);
  const std::string page = "page " + std::to_string(n) + " (" + qx770::printfilter::Megabytes(bytes) + ")";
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
    if (qx770::printfilter::JobStopped()) {
      *why = "The job was stopped while it waited for room in the spool";
      return false;
    }
    // Other jobs' ends are waited for until the job's deadline.
    if (nsdk::clk::Now() >= deadline) {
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
              uid_t uid, gid_t gid, nsdk::clk::Millis deadline, qx770::printfilter::StreamJob* job,
              qx770::printfilter::CopyPlan* plan, std::string* error) {
  std::string why;
  if (::geteuid() == 0 ? !spool.MakeForQueue(user, &why) : !spool.Make(&why, false)) {
    *error = why;
    return false;
  }
  // The filter's bound on a page holds here too: no page past the queue's
  // largest page is spooled, whatever wrote the stream (read at the first
  // page: data that holds none fails with its own words).
  std::optional<qx770::printfilter::PageBound> bound;
  std::string note;
  const qx770::printfilter::SpoolLimits limits = qx770::printfilter::ReadSpoolLimits(&note);
  if (!note.empty()) WriteLine(Keyword::debug, note);
  const std::string userKey = qx770::printfilter::SpoolUserKey(user);
  const auto gate = [&](int n, const qx770::printfilter::StreamPage& page, std::uint64_t bytes, std::uint64_t spooled,
                        std::string* refusal) {
    if (!bound) {
      qx770::printfilter::PageBound read;
      if (!qx770::printfilter::ReadPageBound(&read, refusal)) return false;
      bound = read;
    }
    const std::string past = qx770::printfilter::PastPageBound(page.width, page.height, *bound);
    if (!past.empty()) {
      *refusal = "The job's page " + std::to_string(n) + " is not spooled: " + past + "; the job is not printed";
      return false;
    }
    // A page the loaded roll cannot print never takes room in the spool.
    if (n == 1) *refusal = qx770::printfilter::RollRefusesPage(uri, page, options);
    return refusal->empty() && AwaitSpoolRoom(spool, userKey, limits, n, bytes, spooled, deadline, refusal);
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
void ReportPrinter(StateReport& report, const std::string& uri) {
  ClientLibrary library;
  std::string why;
  if (library.Open(&why)) QueuePrinter(library, report, UriSerial(uri)).Read();
  else report.Offline(UriSerial(uri), why);
}

// The scheduler takes a backend killed by SIGKILL as one that ended well,
// and ends its job once the job's status pipe (the backend's standard
// error) is closed. So the document's orders have a guard: a process of its
// own that holds the backend's standard error and, should the backend die
// before it has done with the document (killed), ends the job as its paper
// shows. The backend tells it each hand-over's mark before the hand-over is
// sent, and the order as soon as its id is known, so that every order is
// guarded from the moment it can print, in every round: the backend killed
// during a hand-over, the guard reads the order from the mark (or claims the
// mark, so that no order starts). It cancels the order's copies not yet
// printed (only in the print server's run that gave the order id: a server
// started again gives the id to another order), follows the order to its
// end, tells the scheduler the job's sheets and its message ("The job's
// backend was killed while the job printed: 1 of 4 copies cut; the copies
// not cut are not printed"), removes the spool once the order has ended, and
// sets the job aborted (root's Set-Job-Attributes of its job-state) before
// it lets the pipe go: the job never shows completed with copies not cut.
// An order the backend can no longer follow is left to the guard likewise
// (Leave): it follows it to its end before the spool goes. A backend the
// scheduler killed for more than a cancel (scheduler_stop.h) is told by the
// job's state: when the scheduler stops itself (it does not answer) the
// order prints on for the job's next run, its pages left to it; for the
// job's pause, hold or move the order is cancelled and its cuts recorded in
// the job's link for the job's next run. Everything it does has a bound
// (kGuardBoundS in all).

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

// What the guard guards, as the backend last told it: one record, written
// whole to the guard's pipe (a single write, never split) and read whole.
struct GuardNote {
  enum class What : std::uint8_t { handOver, order, leave, done };
  What what = What::handOver;
  char mark[48] = {};            // handOver: the hand-over's mark, which names the order it becomes
  std::uint32_t orderId = 0;     // order, leave: the order (0: none known)
  std::uint32_t printerNo = 0;
  std::uint32_t uid = 0;         // the order's user (the user nvsd serves)
  char run[112] = {};            // the print server's run that gives the order's id
  std::uint32_t copies = 0;      // the order's
  std::uint32_t from = 0;        // the document's copies cut before the order's
  SheetTally sheets;             // the job's sheets told before the order's
};
static_assert(std::is_trivially_copyable_v<GuardNote> && sizeof(GuardNote) <= PIPE_BUF);

// Copies `text` into `field` when it fits whole (else leaves it empty:
// a run cut short would name no run).
template <std::size_t N>
void NoteText(char (&field)[N], const std::string& text) {
  if (text.size() < N) std::memcpy(field, text.c_str(), text.size() + 1);
}

class OrderGuard {
 public:
  // The queue's printer, the scheduler's job and the document's spool
  // (which the guard removes once the order has ended); the document's
  // link (its key, and the completion its orders print for), where the
  // guard records an order's cuts should the backend be killed for the
  // job's move; the job's lock, which the guard keeps while it runs (the
  // job's next run waits for it).
  OrderGuard(std::string serial, std::int32_t jobId, qx770::printfilter::SpoolFolder& spool,
             const qx770::printfilter::JobKey& key, long long completed, int jobLock)
      : serial_(std::move(serial)), jobId_(jobId), spool_(spool), key_(key), completed_(completed),
        jobLock_(jobLock) {}
  ~OrderGuard() { Release(); }
  OrderGuard(const OrderGuard&) = delete;
  OrderGuard& operator=(const OrderGuard&) = delete;

  // A hand-over with the mark `mark` is about to be sent: the order it
  // becomes (`copies`, of the user `uid`, in the print server's run `run`)
  // is guarded from its start.
  void HandingOver(const std::string& mark, const std::string& run, std::uint32_t uid, std::uint32_t copies,
                   std::uint32_t from, const SheetTally& sheets) {
    GuardNote note;
    NoteText(note.mark, mark);
    NoteText(note.run, run);
    note.uid = uid;
    note.copies = copies;
    note.from = from;
    note.sheets = sheets;
    Tell(note);
  }
  // Guards the order (its `copies`, after `from` copies of the document
  // cut; the job's sheets told before it).
  void Guard(const JobOrder& order, std::uint32_t copies, std::uint32_t from, const SheetTally& sheets) {
    GuardNote note;
    note.what = GuardNote::What::order;
    note.orderId = order.orderId;
    note.printerNo = order.printerNo;
    note.uid = order.uid;
    NoteText(note.run, order.run);
    note.copies = copies;
    note.from = from;
    note.sheets = sheets;
    Tell(note);
  }
  // The backend can no longer follow the order: the guard follows it to
  // its end (cancelling its copies not yet printed), then removes the spool,
  // which the backend leaves to it; the backend tells the job's end itself.
  void Leave() {
    if (fd_ < 0) return;
    current_.what = GuardNote::What::leave;
    Write(current_);
    ::close(fd_);
    fd_ = -1;
  }
  // The backend has done with the document: the guard ends without a cancel.
  void Release() {
    if (fd_ < 0) return;
    GuardNote done;
    done.what = GuardNote::What::done;
    Write(done);
    ::close(fd_);
    fd_ = -1;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  void Write(const GuardNote& note) const { (void)!::write(fd_, &note, sizeof note); }

  // Tells the guard, started with the first note (while the backend has no
  // other thread).
  void Tell(const GuardNote& note) {
    current_ = note;
    if (pid_ != 0) {
      if (fd_ >= 0) Write(note);
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Its own session, deaf to the signals that stop the job, holding
      // none of the job's descriptors but the status pipe (standard error),
      // the spool's (the hand-over's mark is read through them) and the
      // job's lock.
      qx770::printfilter::DetachFromJob(true, {fds[0], spool_.fd(), spool_.placeFd(), jobLock_});
      Watch(fds[0], note);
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

  // The guard's life: the notes as they come, until the backend is done
  // with the document, leaves the order to it, or is gone (its pipe closed
  // without a word).
  void Watch(int fd, GuardNote note) {
    for (;;) {
      GuardNote next;
      std::size_t got = 0;
      while (got < sizeof next) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&next) + got, sizeof next - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < sizeof next) break;
      if (next.what == GuardNote::What::done) return;
      note = next;
      if (note.what == GuardNote::What::leave) break;
    }
    ::alarm(kGuardBoundS);
    Act(note);
  }

  // The backend is gone (or left the order to the guard): the order ended
  // as its paper shows, and so, when the backend was killed, the job.
  void Act(const GuardNote& note) {
    const bool killed = note.what != GuardNote::What::leave;
    // The scheduler kills a job's backend for more than a cancel: when it
    // stops itself (the job runs again once it starts: the order prints on,
    // its pages left to it), and for a move (its cuts recorded below).
    const qx770::printfilter::StopVerdict stop =
        killed ? qx770::printfilter::AskWhyStopped(qx770::printfilter::StopEvent::backendKilled, jobId_)
               : qx770::printfilter::StopVerdict{};
    if (stop.action == qx770::printfilter::StopAction::leave) {
      spool_.KeepFor(qx770::printfilter::kJobBoundMs);
      WriteLineF(Keyword::info, "The job's backend was stopped (%s): its order prints on, and the job follows it when it "
                                "runs again",
                 stop.words.c_str());
      std::fflush(stderr);
      return;
    }
    JobOrder order{note.printerNo, note.orderId, note.uid, note.run};
    bool canTell = true;
    if (order.orderId == 0 && note.mark[0] != '\0') {
      // Killed during the hand-over: the mark names the order it became,
      // or is claimed here so that no order starts.
      const qx770::printfilter::EarlierHandOver earlier = qx770::printfilter::SettleHandOver(
          spool_.fd(), note.mark, nsdk::clk::Now() + kCancelBoundMs, true);
      if (earlier.kind == qx770::printfilter::EarlierHandOver::Kind::order)
        order.orderId = static_cast<std::uint32_t>(earlier.order.order);
      canTell = earlier.kind != qx770::printfilter::EarlierHandOver::Kind::unknown;
    }
    qx770::printfilter::CancelledOrder end;
    end.progress.ended = 1;  // no order: nothing of the hand-over prints
    if (order.orderId != 0)
      end = qx770::printfilter::CancelToEnd(serial_, order, nsdk::clk::Now() + kCancelBoundMs);
    const bool ended = canTell && (order.orderId == 0 || (end.followed && end.progress.ended));
    // The pages go once nothing reads them any more.
    if (ended || (end.reached && !end.followed)) spool_.Remove();
    if (!killed) {
      WriteLineF(Keyword::debug, "The job's order %u %s after its backend stopped following it", order.orderId,
                 ended ? "ended" : "did not end");
      std::fflush(stderr);
      return;
    }
    if (stop.action == qx770::printfilter::StopAction::requeue) {
      // The new queue's run prints the copies not cut.
      std::string why = "the job keeps no link";
      bool kept = false;
      if (ended) {
        const qx770::printfilter::SchedulerLine total = note.sheets.Total(end.progress.printed);
        WriteLine(total.keyword, total.text);
        kept = order.orderId != 0 && key_.created != 0 &&
               qx770::printfilter::JobRecords().KeepOrder(
                   key_, {order.printerNo, order.orderId, order.uid, order.run, note.from, note.copies, completed_,
                          true, end.progress.printed},
                   &why);
      }
      if (kept)
        WriteLineF(Keyword::info,
                   "The job's order was cancelled with %s (%s): the job prints the copies not cut when it runs again",
                   qx770::printfilter::CopiesCut(note.from + end.progress.printed, note.from + note.copies).c_str(),
                   stop.words.c_str());
      else
        WriteLineF(Keyword::info, "The job's order was cancelled, its cuts not known (%s): %s",
                   ended ? why.c_str() : "it did not end", stop.words.c_str());
      std::fflush(stderr);
      return;
    }
    std::string text = "The job's backend was killed while the job printed: ";
    if (ended) {
      const std::uint32_t cut = end.progress.printed;
      const qx770::printfilter::SchedulerLine total = note.sheets.Total(cut);
      WriteLine(total.keyword, total.text);
      const std::uint32_t before = note.sheets.cutBefore();
      text += std::to_string(before + cut) + " of " + std::to_string(before + std::max(note.copies, cut)) +
              " copies cut; the copies not cut are not printed";
    } else {
      text += end.cancelled ? "its copies not yet printed were cancelled; the copies cut are not known"
                            : "its copies not yet printed could not be cancelled; the copies cut are not known";
    }
    WriteLine(Keyword::error, text);
    ClearQueueMessage();
    if (!AbortJobAtScheduler(jobId_))
      WriteLineF(Keyword::debug, "The scheduler could not be told that the job ended aborted: %s",
                 cupsLastErrorString());
    std::fflush(stderr);
  }

  const std::string serial_;
  const std::int32_t jobId_;
  qx770::printfilter::SpoolFolder& spool_;
  const qx770::printfilter::JobKey key_;
  const long long completed_;
  const int jobLock_;
  GuardNote current_;
  int fd_ = -1;
  pid_t pid_ = 0;
};

// Waits until the print server runs (it answered nvsd that it does not):
// the queue shows offline-report and says so, until the server answers and
// knows the queue's printer (or a little while after it answers: nvsd then
// decides), within the job's deadline. False after
// an ERROR: line when it did not run in time, and without one when the job
// was stopped.
bool AwaitServer(StateReport& report, const qx770::printfilter::PrinterWait& wait) {
  qx770::printfilter::PrinterState away;
  away.reasons = {"offline-report"};
  away.printing = false;
  nsdk::clk::Millis answered = 0;
  for (;;) {
    // Running once it answers a request (the library opens without it, and
    // a server that was killed leaves its status store, whose printers the
    // library still reads: the queue's printer is opened on a host of its
    // own and closed again, which only a running server answers).
    ClientLibrary library;
    std::string why;
    std::vector<VQS_RegistPrinter> printers;
    VQS_RegistPrinter printer{};
    const bool read = library.Open(&why) && library.Registered(&printers, &why);
    const bool known = read && library.Find(wait.serial(), &printer, &why);
    const int probe = known && library.Follows() ? library.Probe(printer.printerNo) : VQS_OK;
    // Another user's program on the server's port is named: nothing is sent
    // to it, and the job waits for the server as it waits for one not
    // running.
    const bool taken = why == qx770::printfilter::ResultWords(VQS_E_NOT_SERVER) || probe == VQS_E_NOT_SERVER;
    away.message = std::string("The print server is not running") +
                   (taken ? " (its port is held by a program of another user)" : "") +
                   ": the job waits until it runs (the printer with serial number " + wait.serial() + ")";
    if (read && probe != VQS_E_NO_SERVER && probe != VQS_E_TIMEOUT && probe != VQS_E_NOT_SERVER) {
      if (answered == 0) answered = nsdk::clk::Now();
      if (known || nsdk::clk::Now() >= answered + kPrinterSettlesMs) {
        report.Forget();
        WriteLines({qx770::printfilter::ClearedReasons(),
                    {Keyword::info, "The print server runs again: the job is handed over"}});
        return true;
      }
    } else {
      answered = 0;
      report.Report(qx770::printfilter::StateLines(away));
    }
    if (nsdk::clk::Now() >= wait.waitEnd()) {
      report.Forget();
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
bool AwaitService(StateReport& report, const qx770::printfilter::PrinterWait& wait, const std::string& why) {
  qx770::printfilter::PrinterState away;
  away.reasons = {"offline-report"};
  away.printing = false;
  away.message = "The print-path service is not answering (" + why + "): the job waits until it does";
  // The message told again after each try (a line of the try may have
  // taken the queue's message meanwhile), the reasons as they stand.
  const qx770::printfilter::SchedulerLines lines = qx770::printfilter::StateLines(away);
  if (report.Told(lines))
    WriteLine(Keyword::info, away.message);
  else
    report.Report(lines);
  const nsdk::clk::Millis until = qx770::printfilter::WaitEnd(nsdk::clk::Now(), kHandOverRetryMs, wait.waitEnd());
  while (nsdk::clk::Now() < until && !wait.Stopped()) nsdk::clk::SleepMs(qx770::printfilter::kPrinterLookMs / 4);
  if (wait.Stopped()) return false;
  if (nsdk::clk::Now() < wait.waitEnd()) return true;
  report.Forget();
  WriteLines({qx770::printfilter::ClearedReasons(),
              {Keyword::error, "The print-path service did not take the job before its deadline (" +
                                   qx770::printfilter::DeadlineWords() + "): " + why + "; the job is not printed"}});
  return false;
}


// What the scheduler gave the job, and who nvsd serves for it.
struct JobArgs {
  std::string uri;                          // the queue's device URI
  qx770::printfilter::JobOptions options;
  std::string user;                         // the job's user (the scheduler's name of it)
  uid_t uid = 0;                            // the user nvsd serves (the filter user for root)
  gid_t gid = 0;
};

// One document of the job: its pages spooled, handed over and the order
// they became followed to its end. Copies that a fault at the printer ended
// are waited out: once the printer prints again the copies not cut become
// an order of their own (the pages kept in the spool until the document
// ends), each copy cut once.
class DocumentRun {
 public:
  DocumentRun(BackendJob& job, qx770::printfilter::PageStreamReader& reader, const qx770::printfilter::JobKey& key,
              const JobArgs& args)
      : job_(job), reader_(reader), key_(key), args_(args), serial_(UriSerial(args.uri)),
        guard_(serial_, job.jobId, spool_, key, args.options.completed, job.lockFd) {}

  // -1 when the document printed as its end (*end) shows; else the job's
  // exit status (the document was not printed, after a line saying why).
  int Print(OrderEnd* end) {
    if (const int status = Spool(); status >= 0) return status;
    Describe();
    FindLink();
    return FollowRounds(end);
  }

 private:
  // Spools the document's pages; -1 when they are, else the job's exit
  // status after the job's message.
  int Spool() {
    std::string error;
    const bool spooled = SpoolJob(reader_, spool_, args_.user, args_.uri, args_.options, args_.uid, args_.gid,
                                  job_.deadline, &pages_, &plan_, &error);
    if (qx770::printfilter::JobStopped()) return StoppedStatus(job_);
    if (spooled) return -1;
    // The printer's state, then the job's message (the last the scheduler
    // reads before the backend ends).
    ReportPrinter(job_.report, args_.uri);
    WriteLine(Keyword::error, error);
    std::fflush(stderr);
    // Nothing of the job prints: it ends now. The scheduler would end it
    // only once the filters before ours have ended too, and those render
    // on for nothing (every page of a thousand collated copies, while the
    // queue's next jobs wait): set aborted, the job's processes are ended.
    // (At worst, when it cannot be told, the job ends once they have.)
    if (!qx770::printfilter::JobStopped()) (void)AbortJobAtScheduler(job_.jobId);
    return kFailed;
  }

  // What the document's orders ask of nvsd and of the printer.
  void Describe() {
    const qx770::printfilter::StreamPage& first = pages_.first;
    print_.copies = std::to_string(plan_.copies);
    print_.job = key_.job;
    print_.width = std::to_string(first.widthPoints);
    print_.height = std::to_string(first.heightPoints);
    print_.picture1 = std::to_string(first.width);
    print_.picture2 = std::to_string(first.height);
    print_.resolution = std::to_string(first.dpi);
    print_.pages = static_cast<int>(plan_.files.size());
    print_.base = spool_.Base();
    print_.uri = args_.uri;
    print_.options = qx770::printfilter::ServiceOptions(args_.options, first);
    rounds_ = DocumentRounds(static_cast<std::uint32_t>(plan_.files.size()), plan_.copies);
    // The pages stay in the spool, under names of their own, for copies
    // that a fault at the printer ends (the print server removes each page
    // once its copies are done, in error too).
    std::string why;
    kept_ = plan_.copies > 0 && spool_.KeepPages(print_.pages, &why);
    if (!kept_) WriteLineF(Keyword::debug, "Copies a fault at the printer ends are not printed again: %s", why.c_str());
    OrderPaper paper;
    paper.asked = qx770::printfilter::JobPaper(first, args_.options, &paper.pageName);
    paper_ = paper;
  }

  // A document handed over before the scheduler ran the job again (it was
  // restarted) follows the order it became: nothing of it prints twice. A
  // job its user restarted after it ended (a reprint: its options name a
  // completion the link does not record) prints afresh, and its new links
  // record that completion, so that the scheduler running the reprint again
  // follows the reprint's orders. A job whose creation time is not known
  // cannot be told from another job of the same id: it keeps no link.
  void FindLink() {
    linkable_ = key_.created != 0;
    if (linkable_) {
      std::string refused;
      linked_ = links_.FindOrder(key_, &refused, &linkedSerial_);
      // A record that is no whole record of root's names no order: said so
      // in the scheduler's log.
      if (!refused.empty()) WriteLineF(Keyword::warning, "%s", refused.c_str());
    }
    if (qx770::printfilter::UseOfLink(linked_, args_.options.completed) == qx770::printfilter::LinkUse::reprint) {
      WriteLineF(Keyword::info, "The job was restarted after it ended: its document %d is printed afresh",
                 key_.document);
      linked_.reset();
    }
    if (!linked_) return;
    WriteLineF(Keyword::debug, "The job's document %d is order %u", key_.document, linked_->orderId);
    // The copies the scheduler counted before it was restarted are not
    // counted again.
    if (key_.document == 1) job_.sheets.SetCounted(SheetsCounted(job_.jobId));
    if (!linked_->ended) CancelMovedOrder();
    if (linked_->ended)
      // Its order was cancelled for good when the job was paused, held or
      // moved here from another queue: the copies it did not cut are
      // printed here.
      WriteLineF(Keyword::info,
                 "The job's document %d goes on with %u of its copies cut before the job was paused, held or moved: "
                 "the copies not cut are printed",
                 key_.document, std::min(linked_->from + linked_->cut, rounds_.total()));
    else
      WriteLineF(Keyword::info,
                 "The job's document %d became an order before the scheduler ran the job again: the job "
                 "follows that order",
                 key_.document);
  }

  // The document's order was left printing on another queue's printer (the
  // scheduler stopped or gone while it printed) and the job was moved here
  // since: that order is cancelled from a host of its own, its cuts told
  // and recorded, and the copies it did not cut are printed here. One
  // whose end cannot be seen (its print server started again since) stays
  // as it is: the job does not print what may have been cut.
  void CancelMovedOrder() {
    if (linkedSerial_.empty() || linkedSerial_ == serial_) return;
    const qx770::printfilter::JobOrder left{linked_->printerNo, linked_->orderId, linked_->uid, linked_->run};
    const qx770::printfilter::CancelledOrder end = qx770::printfilter::CancelToEnd(
        linkedSerial_, left, qx770::printfilter::TailEnd(nsdk::clk::Now(), kCancelBoundMs, job_.deadline));
    if (!end.followed || !end.progress.ended) {
      WriteLineF(Keyword::debug, "The job's order left on the printer %s could not be cancelled to its end",
                 linkedSerial_.c_str());
      return;
    }
    linked_->ended = true;
    linked_->cut = end.progress.printed;
    const qx770::printfilter::SchedulerLine total = job_.sheets.Total(linked_->from + linked_->cut);
    WriteLine(total.keyword, total.text);
    std::string why;
    if (!links_.KeepOrder(key_, *linked_, &why))
      WriteLineF(Keyword::debug, "The job's cuts are not kept: %s", why.c_str());
    WriteLineF(Keyword::info,
               "The job's order, left printing on the printer with serial number %s when the job stopped, was cancelled "
               "with %u of its copies cut: the copies not cut are printed here",
               linkedSerial_.c_str(), linked_->from + linked_->cut);
  }

  // Hands the part of the document (`length` copies) over; -1 and the
  // order it became (guarded from then on), or the job's exit status after
  // a line saying why. *adopted: the order is one that an attempt whose
  // answer was lost became (it may hold fewer copies than asked).
  int HandOver(const qx770::printfilter::PrintJob& part, bool whole, std::uint32_t length, JobOrder* order,
               std::string* failure, bool* adopted) {
    // The printer is looked at before the job is handed over: an offline
    // one is waited for, a roll that cannot print the page ends the job.
    // A print server that is not running is waited for likewise, and so is
    // a print-path service that does not take the job (a failure that
    // passes), all within the job's deadline; only a refusal ends the job.
    const auto stopStatus = [this] { return qx770::printfilter::JobStopped() ? StoppedStatus(job_) : kFailed; };
    qx770::printfilter::PrinterWait wait(args_.uri, job_.deadline, [] { return qx770::printfilter::JobStopped(); });
    qx770::printfilter::HandOver answer;
    std::string runBefore;
    bool serviceAway = false;
    *adopted = false;
    for (;;) {
      if (nsdk::clk::Now() >= job_.deadline) {
        ReportPrinter(job_.report, args_.uri);
        WriteLineF(Keyword::error,
                   "The job reached its deadline (%s) before this part of it was handed over: it is not printed",
                   qx770::printfilter::DeadlineWords().c_str());
        return kFailed;
      }
      if (!qx770::printfilter::AwaitPrinter(wait)) return stopStatus();
      const bool rollPrints = !whole || qx770::printfilter::LoadedRollPrints(wait, pages_.first, args_.options);
      wait.Close();
      if (!rollPrints) return kFailed;
      // While the service is away the queue keeps showing why.
      if (!serviceAway)
        WriteLineF(Keyword::info, "Handing %d page(s), %s cop%s each, to the print-path service", part.pages,
                   part.copies.c_str(), part.copies == "1" ? "y" : "ies");
      const bool become = ::geteuid() == 0 && args_.uid != 0;
      // The run of the print server that takes the job: the same before
      // and after the hand-over, or the order's id names no order known
      // for sure.
      runBefore = qx770::printfilter::PrintServerRun();
      // Each send has a mark of its own (a send refused while another
      // client holds the printer is sent again).
      std::string mark;
      answer = qx770::printfilter::HandOverWhenFree(part, wait, [&](const qx770::printfilter::PrintJob& j) {
        qx770::printfilter::PrintJob marked = j;
        mark = "handover_" + std::to_string(++marks_) + ".mark";
        marked.mark = mark;
        guard_.HandingOver(mark, runBefore, static_cast<std::uint32_t>(args_.uid), length, rounds_.cut(),
                           job_.sheets);
        return qx770::printfilter::HandOverAs(marked, args_.uid, args_.gid, become);
      }, static_cast<std::uint32_t>(become ? args_.uid : ::geteuid()));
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
            spool_.fd(), mark, qx770::printfilter::TailEnd(nsdk::clk::Now(), kSettleBoundMs, job_.deadline));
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
          ReportPrinter(job_.report, args_.uri);
          WriteLineF(Keyword::error,
                     "The job could not be handed to the print-path service (%s), and whether it was queued "
                     "cannot be told (%s): it is not handed over again, so that nothing of it prints twice",
                     why.c_str(), earlier.why.c_str());
          return kFailed;
        }
        WriteLineF(Keyword::debug, "The hand-over did not reach the printing (%s): it is tried again", why.c_str());
        if (qx770::printfilter::JobStopped()) return StoppedStatus(job_);
        serviceAway = true;
        if (!AwaitService(job_.report, wait, why)) return stopStatus();
        continue;
      }
      if (kind != qx770::printfilter::HandOverKind::serverAway || qx770::printfilter::JobStopped()) break;
      if (!AwaitServer(job_.report, wait)) return stopStatus();
    }
    if (serviceAway) {
      job_.report.Forget();
      WriteLines({qx770::printfilter::ClearedReasons(), {Keyword::info, "The print-path service answers again"}});
    }
    // An order that failed part-way (a page nvsd could not convert) is
    // followed to its end, its copies not printed cancelled.
    if (answer.result != 0 || answer.unsendable) {
      if (qx770::printfilter::JobStopped() && !answer.order) return StoppedStatus(job_);
      if (!answer.order) {
        ReportPrinter(job_.report, args_.uri);
        WriteLine(Keyword::error, qx770::printfilter::RefusalText(answer));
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
    *order = JobOrder{0, static_cast<std::uint32_t>(answer.order->order), static_cast<std::uint32_t>(args_.uid),
                      runBefore == runAfter ? runAfter : std::string("-")};
    guard_.Guard(*order, length, rounds_.cut(), job_.sheets);
    WriteLineF(Keyword::debug, "The job's pages became order %u", order->orderId);
    WriteLineF(Keyword::info, "The job's %d page(s) are queued on the printer", part.pages);
    return -1;
  }

  // The order of round `round` (the copies not cut after the first): the
  // linked order, or a part of the document handed over and linked to the
  // job. -1 and the order, its length and its failure; else the job's exit
  // status.
  int OrderOfRound(int round, JobOrder* order, std::uint32_t* length, std::string* failure, bool* adopted) {
    *length = rounds_.total();
    if (round == 0 && linked_ && !linked_->ended) {
      *order = JobOrder{linked_->printerNo, linked_->orderId, linked_->uid, linked_->run};
      rounds_.FollowFrom(linked_->from);
      if (linked_->copies != 0) *length = linked_->copies;
      // The copies cut by the document's orders before it.
      job_.sheets.AddCut(rounds_.cut());
      guard_.Guard(*order, *length, rounds_.cut(), job_.sheets);
      return -1;
    }
    std::string why;
    qx770::printfilter::PrintJob part = print_;
    // After the first order the print server has removed the pages it
    // printed (in error too): the copies not cut print from the pages
    // kept, also when none of them was cut (and so do the copies a move
    // left to this queue).
    if (round > 0 || rounds_.cut() > 0) {
      const qx770::printfilter::OrderPart rest = rounds_.Rest();
      const std::string prefix = "again" + std::to_string(round) + "_";
      if (!spool_.PagesAgain(prefix, rest.files, &why)) {
        WriteLine(Keyword::error, why);
        return kFailed;
      }
      part.base = spool_.path() + "/" + prefix;
      part.pages = static_cast<int>(rest.files.size());
      part.copies = std::to_string(rest.copies);
      *length = rest.length();
      const std::uint32_t notCut = rounds_.total() - rounds_.cut();
      WriteLineF(Keyword::info, "The printer prints again: the job's %u cop%s not cut %s printed", notCut,
                 notCut == 1 ? "y" : "ies", notCut == 1 ? "is" : "are");
    }
    const int status = HandOver(part, round == 0, *length, order, failure, adopted);
    if (status >= 0) return status;
    if (linkable_ && !links_.KeepOrder(key_,
                                  {order->printerNo, order->orderId, order->uid, order->run, rounds_.cut(), *length,
                                   args_.options.completed},
                                  &why))
      WriteLineF(Keyword::debug, "The job's order is not kept for a run of the job after a restart: %s", why.c_str());
    return -1;
  }

  // The document's rounds, each an order guarded and followed to its end,
  // until every copy is cut or the document ends otherwise.
  int FollowRounds(OrderEnd* end) {
    if (linked_ && linked_->ended) {
      // Moved here: the copies cut at the earlier queue are not printed.
      rounds_.FollowFrom(linked_->from + linked_->cut);
      job_.sheets.AddCut(rounds_.cut());
      if (rounds_.cut() == rounds_.total()) {
        *end = OrderEnd{};
        end->copies = end->cut = rounds_.total();
        return -1;
      }
    }
    for (int round = 0;; ++round) {
      JobOrder order;
      std::uint32_t length = 0;
      std::string failure;
      bool adopted = false;
      const bool followsLinked = round == 0 && linked_ && !linked_->ended;
      if (const int status = OrderOfRound(round, &order, &length, &failure, &adopted); status >= 0) return status;
      // The order's link (the document's copies cut before it: rounds_.cut()).
      const qx770::printfilter::LinkedOrder link{order.printerNo, order.orderId, order.uid,
                                                 order.run,       rounds_.cut(), length,
                                                 args_.options.completed};
      ClientLibrary library;
      std::string why;
      if (!library.Open(&why)) {
        job_.report.Offline(serial_, why);
        if (followsLinked)
          WriteLineF(Keyword::error, "The job's order cannot be followed: %s; the job is not printed a second time",
                     why.c_str());
        else
          WriteLineF(Keyword::error, "The job's order cannot be followed: %s; its copies are not known to be printed",
                     why.c_str());
        return kFailed;
      }
      bool again = false;
      std::optional<OrderEnd> followed =
          OrderFollow(job_, library, serial_, order, {length, paper_, followsLinked, failure, kept_, adopted}).Run(&again);
      if (!followed) return kFailed;
      if (qx770::printfilter::JobLeaves(job_)) return Leave(link, *followed);
      // An order that may print on is its guard's to follow to its end:
      // the spool stays until then.
      if (followed->lost) {
        guard_.Leave();
        spool_.Leave();
      }
      // An order whose hand-over's answer was lost may hold fewer copies
      // than asked (nvsd stopped while it queued them): those are not
      // printed.
      if (adopted) qx770::printfilter::CountAdoptedOrder(&*followed, length);
      const qx770::printfilter::RoundEnd ended =
          rounds_.End(*followed, length, again, qx770::printfilter::JobStopped());
      // Past the job's deadline nothing more is handed over.
      if (ended.goesOn && nsdk::clk::Now() < job_.deadline) continue;
      *end = ended.document;
      if (ended.goesOn)
        end->failure = "The job did not end by its deadline (" + qx770::printfilter::DeadlineWords() + ")";
      return -1;
    }
  }

  // The job was paused, held, moved or stopped, or its scheduler has gone,
  // while its order `link` printed (`followed` as far as it was followed):
  // the job's next run goes on from here. A pause, a hold or a move
  // cancelled the order: its cuts are recorded for the next run (on this
  // queue or the new one), which prints the copies not cut. Otherwise (the
  // scheduler stopping itself, or gone) the order prints on, its pages left
  // in the spool for it. The exit status.
  int Leave(qx770::printfilter::LinkedOrder link, const OrderEnd& followed) {
    guard_.Release();
    const qx770::printfilter::StopVerdict& stop = qx770::printfilter::StopOf(job_);
    // The queue keeps none of the reasons this run set (the printer's fault
    // it waited on): the job's next run, here or on another queue, shows
    // its printer's own.
    job_.report.Forget();
    WriteLines({qx770::printfilter::ClearedReasons()});
    if (stop.action == qx770::printfilter::StopAction::requeue) {
      link.ended = true;
      link.cut = followed.cut;
      std::string why;
      if (linkable_ && !links_.KeepOrder(key_, link, &why))
        WriteLineF(Keyword::debug, "The job's cuts are not kept for its next run: %s", why.c_str());
      WriteLineF(Keyword::info,
                 "The job's order was cancelled with %s (%s): the job prints the copies not cut when it runs again",
                 qx770::printfilter::CopiesCut(link.from + followed.cut, rounds_.total()).c_str(),
                 stop.words.c_str());
    } else {
      spool_.KeepFor(job_.deadline - nsdk::clk::Now());
      WriteLineF(Keyword::info, "The job's order prints on (%s): the job follows it when it runs again",
                 stop.words.c_str());
    }
    return kOk;
  }

  BackendJob& job_;
  qx770::printfilter::PageStreamReader& reader_;
  const qx770::printfilter::JobKey& key_;
  const JobArgs& args_;
  const std::string serial_;
  qx770::printfilter::SpoolFolder spool_;
  qx770::printfilter::StreamJob pages_;
  qx770::printfilter::CopyPlan plan_;
  qx770::printfilter::PrintJob print_;  // the document's first order
  DocumentRounds rounds_{0, 0};
  bool kept_ = false;  // the pages are kept for copies a fault ends
  std::optional<OrderPaper> paper_;
  const qx770::printfilter::JobRecords links_;  // the job's record (job_links.h): its documents' orders
  bool linkable_ = false;
  std::optional<qx770::printfilter::LinkedOrder> linked_;  // the order the document became before
  std::string linkedSerial_;  // the printer it was left on ("": not known)
  int marks_ = 0;  // the hand-overs of the document so far, each with a mark of its own
  // Guards the document's orders (declared after the spool, which it may
  // remove, and released before the spool goes).
  OrderGuard guard_;
};

// Runs the job (the scheduler's arguments): each of its documents in turn,
// as its own order, until the first that does not print in full. The exit
// status.
int RunJob(int argc, char** argv) {
  BackendJob job;
  JobArgs args;
  const char* env = std::getenv("DEVICE_URI");
  args.uri = env && *env ? env : argv[0];
  qx770::printfilter::StopJobOnTerm();
  job.deadline = nsdk::clk::Now() + qx770::printfilter::kJobBoundMs;
  const std::optional<std::int32_t> jobId = qx770::printfilter::ParseJobId(argv[1]);
  if (!jobId) {
    WriteLine(Keyword::error, qx770::printfilter::JobIdRefusal(argv[1]));
    return kFailed;
  }
  job.jobId = *jobId;
  if (RawData()) return kFailed;
  // nvsd serves the printing system's filter user: the hand-over runs with
  // that user's rights, and so does everything nvsd does for the job.
  args.uid = ::geteuid();
  args.gid = ::getegid();
  if (args.uid == 0) {
    FilterUserId user;
    std::string why;
    if (!FilterUser(&user, &why) || !user.gid) {
      WriteLineF(Keyword::error, "The printing system's filter user %s %s: the job cannot be handed over",
                 user.name.c_str(), why.empty() ? "does not exist" : why.c_str());
      return kFailed;
    }
    args.uid = user.uid;
    args.gid = *user.gid;
  }
  int fd = 0;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      WriteLineF(Keyword::error, "Cannot read %s: %s", argv[6], std::strerror(errno));
      return kFailed;
    }
  }
  qx770::printfilter::PageStreamReader reader(fd, [] { return qx770::printfilter::JobStopped(); });
  args.options = qx770::printfilter::ReadJobOptions(argv[5]);
  args.user = argv[2];
  job.sheets = SheetTally(args.options.completed != 0);
  // One backend of the job at a time: a run of it that a scheduler began
  // before it was killed goes on until it sees its scheduler gone.
  qx770::printfilter::JobLock lock{qx770::printfilter::JobLinks()};
  if (::geteuid() == 0 && args.options.created != 0) {
    switch (qx770::printfilter::AwaitJobLock(lock, argv[1], args.options.created, job.deadline,
                                             [] { return qx770::printfilter::JobStopped(); })) {
      case qx770::printfilter::LockWait::held: job.lockFd = lock.fd(); break;
      case qx770::printfilter::LockWait::stopped:
      case qx770::printfilter::LockWait::deadline:
        if (fd != 0) ::close(fd);
        return qx770::printfilter::JobStopped() ? StoppedStatus(job) : kFailed;
    }
  }
  qx770::printfilter::JobTotals totals;
  for (int document = 1;; ++document) {
    if (document > 1 && reader.AtEnd()) break;
    OrderEnd end;
    const char* queue = std::getenv("PRINTER");
    const qx770::printfilter::JobKey key{queue ? queue : "", argv[1], args.options.created, document,
                                         UriSerial(args.uri)};
    const int status = DocumentRun(job, reader, key, args).Print(&end);
    if (status >= 0) {
      if (fd != 0) ::close(fd);
      return status;
    }
    if (!totals.Add(end, qx770::printfilter::JobStopped())) break;
  }
  if (fd != 0) ::close(fd);
  // Stopped between documents for a run of the job to come: it goes on
  // from the job's links.
  if (qx770::printfilter::JobLeaves(job)) return kOk;
  return ReportJobEnd(job, totals.total());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 1) return ListDevices();
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: QX770usb job-id user title copies options [file]\n");
    return kFailed;
  }
  const int status = RunJob(argc, argv);
  ClearQueueMessage();
  return status;
}
