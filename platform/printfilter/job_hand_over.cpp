#include "job_hand_over.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nsdk_names.h"
#include "page_fit.h"
#include "scheduler_lines.h"
#include "vqs.hpp"

namespace qx770::printfilter {

namespace {

void Error(const std::string& text) { WriteLine(Keyword::error, text); }

// Sleeps one look's time; false when the job was stopped meanwhile.
bool Look(const PrinterWait& wait) {
  if (wait.Stopped()) return false;
  nsdk::clk::SleepMs(kPrinterLookMs);
  return !wait.Stopped();
}

// How many times a refusal while nothing holds the printer is tried again
// (the hold that refused the job may have ended before it was looked at).
constexpr int kRefusalsWhileFree = 2;

// A page size's name as a message names it: a name that is not plain is
// not echoed.
std::string EchoedName(const std::string& name) { return IsPlainName(name) ? name : "of the document"; }

// The page size as the user named it: the filters' name, else the job's
// "PageSize" or "media" option, else its size in millimetres.
std::string PageName(const StreamPage& page, const JobOptions& options) {
  std::string size = Millimetres(PointsToTenthMm(page.widthPoints)) + " x " +
                     Millimetres(PointsToTenthMm(page.heightPoints)) + " mm";
  std::string name = page.name;
  if (name.empty() && options.SizeName()) name = options.SizeName();
  return name.empty() ? size : EchoedName(name) + " (" + size + ")";
}

}  // namespace

std::string DeadlineWords() { return std::to_string(kJobBoundMs / 60000) + " minutes from its start"; }

PrinterWait::PrinterWait(const std::string& uri, nsdk::clk::Millis deadline, std::function<bool()> stopped)
    : serial_(UriSerial(uri)), waitEnd_(deadline), stopped_(std::move(stopped)) {}

bool PrinterWait::Read(VQS_RegistPrinter* printer, VQS_PrinterRecord* record, std::string* why) {
  if (!library_) {
    library_ = std::make_unique<ClientLibrary>();
    usable_ = library_->Open(&openWhy_);
  }
  if (!usable_) {
    *why = openWhy_;
    return false;
  }
  if (!library_->Find(serial_, printer, why)) return false;
  const int rc = library_->Record(printer->printerNo, record);
  if (rc != VQS_OK) *why = ResultWords(rc);
  return rc == VQS_OK;
}

bool PrinterWait::Hold(VQS_PrinterHold* hold) {
  VQS_RegistPrinter printer{};
  VQS_PrinterRecord record{};
  std::string why;
  return Read(&printer, &record, &why) && library_->Hold(printer.printerNo, hold) == VQS_OK;
}

bool PrinterWait::Hosts(VQS_PrinterHosts* hosts) {
  VQS_RegistPrinter printer{};
  VQS_PrinterRecord record{};
  std::string why;
  return Read(&printer, &record, &why) && library_->Hosts(printer.printerNo, hosts) == VQS_OK;
}

bool AwaitPrinter(PrinterWait& wait) {
  bool waited = false;
  const nsdk::clk::Millis end = wait.waitEnd();
  for (;;) {
    VQS_RegistPrinter printer{};
    VQS_PrinterRecord record{};
    std::string why;
    if (!wait.Read(&printer, &record, &why) || record.unitState != VQS_UNIT_OFFLINE) {
      if (waited) {
        WriteLine(Keyword::state, "-offline-report");
        WriteLineF(Keyword::info, "The printer (serial number %s) is back online", wait.serial().c_str());
      }
      return true;
    }
    if (!waited) {
      waited = true;
      WriteLine(Keyword::state, "+offline-report");
      WriteLineF(Keyword::info,
                 "The printer (serial number %s) is offline: the job waits until it is plugged in and on",
                 wait.serial().c_str());
    }
    if (nsdk::clk::Now() >= end) {
      WriteLine(Keyword::state, "-offline-report");
      Error("The printer (serial number " + wait.serial() + ") stayed offline until the job's deadline (" +
            DeadlineWords() + "); the job is not printed");
      return false;
    }
    if (!Look(wait)) {
      WriteLine(Keyword::state, "-offline-report");
      return false;
    }
  }
}

PaperAsked JobPaper(const StreamPage& page, const JobOptions& options, std::string* pageName) {
  // A full bleed the job named itself is named as it asked it.
  if (pageName)
    *pageName = options.SizeHas(".FullBleed") ? EchoedName(options.SizeName()) : PageName(page, options);
  return AskedPaper(page.widthPoints, page.heightPoints, options);
}

namespace {

// Why the paper loaded in the printer of `record` does not print the page,
// or "" when it does.
std::string RollRefusal(const VQS_PrinterRecord& record, const StreamPage& page, const JobOptions& options) {
  const std::int32_t a = PointsToTenthMm(page.widthPoints);
  const std::int32_t b = PointsToTenthMm(page.heightPoints);
  if (RollPrints(record.paperWidth, a, b)) {
    // The paper type asked, and the sides a retained full bleed keeps.
    std::string name;
    const PaperAsked paper = JobPaper(page, options, &name);
    const std::string mismatch = PaperMismatch(paper, record.paperType, record.paperWidth, name);
    return mismatch.empty() ? "" : mismatch + ": nothing of it is printed";
  }
  const std::string rolls = RollsFor(a, b);
  return "The page size " + PageName(page, options) + " cannot be printed on the " +
         Millimetres(static_cast<std::int32_t>(record.paperWidth)) + " mm roll loaded in the printer: " +
         (rolls.empty() ? std::string("no roll of the printer prints it") : "it needs the " + rolls + " roll");
}

}  // namespace

bool LoadedRollPrints(PrinterWait& wait, const StreamPage& page, const JobOptions& options) {
  VQS_RegistPrinter printer{};
  VQS_PrinterRecord record{};
  std::string why;
  if (!wait.Read(&printer, &record, &why) || record.paperWidth == 0) {
    WriteLineF(Keyword::info, "The loaded roll is not known (%s)",
               why.empty() ? "the printer reports no roll" : why.c_str());
    return true;
  }
  const std::string refusal = RollRefusal(record, page, options);
  if (refusal.empty()) return true;
  Error(refusal);
  return false;
}

std::string RollRefusesPage(const std::string& uri, const StreamPage& page, const JobOptions& options) {
  PrinterWait wait(uri, nsdk::clk::Now());  // read once, never waited for
  VQS_RegistPrinter printer{};
  VQS_PrinterRecord record{};
  std::string why;
  if (!wait.Read(&printer, &record, &why) || record.unitState == VQS_UNIT_OFFLINE || record.paperWidth == 0)
    return "";
  return RollRefusal(record, page, options);
}

// A name that could not stand in an option string as it is goes as the
// size in points.
std::string ServiceOptions(const JobOptions& options, const StreamPage& page) {
  std::string text = options.text;
  if (options.SizeHas(".FullBleed") || options.CustomSize()) return text;
  std::string name = page.name;
  if (name.empty() || !nsdk::names::IsSafeName(name))
    name = "w" + std::to_string(page.widthPoints) + "h" + std::to_string(page.heightPoints);
  return text + (text.empty() ? "" : " ") + "PageSize=" + name + ".FullBleedAE";
}

// 1 is nvsd's own refusal, anything else the client library's result
// passed on (a negative one as its 32 bits).
std::string AnswerText(std::uint64_t result) {
  if (result == 1) return "the print-path service refused the job";
  const int rc = static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
  if (result > UINT32_MAX || rc > 0) return "the print server refused the job";
  return ResultWords(rc);
}

namespace {

// What keeps the print path from the printer now, as a refusal of the job
// shows it: another client's hold, or no host of the printer free for the
// print path's user.
struct InTheWay {
  enum class Kind { nothing, hold, hosts } kind = Kind::nothing;
  std::string words;  // who holds the printer, or why no host is free
};

// `known`: false when neither can be read.
InTheWay LookInTheWay(PrinterWait& wait, std::uint32_t pathUser, bool* known) {
  InTheWay way;
  VQS_PrinterHold hold{};
  const bool holdKnown = wait.Hold(&hold);
  if (holdKnown && hold.what != 0) {
    way.kind = InTheWay::Kind::hold;
    way.words = HoldWords(hold);
    *known = true;
    return way;
  }
  VQS_PrinterHosts hosts{};
  const bool hostsKnown = wait.Hosts(&hosts);
  *known = holdKnown || hostsKnown;
  if (hostsKnown) way.words = HostsTakenWords(hosts, pathUser);
  if (!way.words.empty()) way.kind = InTheWay::Kind::hosts;
  return way;
}

}  // namespace

std::string RefusalText(const HandOver& answer) {
  if (answer.unsendable)
    return "The job cannot be handed to the print-path service: " + answer.why + "; the job is not printed";
  return "The print-path service did not print the job: " + AnswerText(answer.result);
}

// A refusal while another client holds the printer (an order it is making,
// or its pause: the printer takes no order of anybody else meanwhile), or
// while the printer's hosts are all taken for the print path, is no fault of
// the job. The service takes nothing of a job whose order it could not start
// (or whose printer it could not open), so the pages are still there.
HandOver HandOverWhenFree(const PrintJob& job, PrinterWait& wait,
                          const std::function<HandOver(const PrintJob&)>& send, std::uint32_t pathUser) {
  const nsdk::clk::Millis end = wait.waitEnd();
  InTheWay::Kind told = InTheWay::Kind::nothing;
  int refusedWhileFree = 0;
  for (;;) {
    HandOver answer = send(job);
    if (KindOf(answer) != HandOverKind::refused || answer.unsendable || wait.Stopped()) return answer;
    bool known = false;
    InTheWay way = LookInTheWay(wait, pathUser, &known);
    if (way.kind == InTheWay::Kind::nothing) {
      wait.Close();
      if (!known || ++refusedWhileFree > kRefusalsWhileFree || !Look(wait)) return answer;
      continue;
    }
    do {
      if (way.kind != told) {
        told = way.kind;
        if (way.kind == InTheWay::Kind::hold)
          WriteLineF(Keyword::info,
                     "The printer (serial number %s) is held by another client (%s): the job waits until it is free",
                     wait.serial().c_str(), way.words.c_str());
        else
          WriteLineF(Keyword::info,
                     "The printer (serial number %s) has no host free for the print path: %s; the job waits until "
                     "one is free",
                     wait.serial().c_str(), way.words.c_str());
      }
      if (nsdk::clk::Now() >= end) {
        wait.Close();
        if (way.kind == InTheWay::Kind::hold)
          Error("The printer (serial number " + wait.serial() + ") stayed held by another client (" + way.words +
                ") until the job's deadline (" + DeadlineWords() + "); the job is not printed");
        else
          Error("The printer (serial number " + wait.serial() + ") had no host free for the print path until the "
                "job's deadline (" + DeadlineWords() + "): " + way.words + "; the job is not printed");
        return answer;
      }
      if (!Look(wait)) return answer;
      way = LookInTheWay(wait, pathUser, &known);
    } while (way.kind != InTheWay::Kind::nothing);
    wait.Close();
    told = InTheWay::Kind::nothing;
    WriteLineF(Keyword::info, "The printer (serial number %s) is free: the job is handed over again",
               wait.serial().c_str());
  }
}

HandOver HandOverAs(const PrintJob& job, uid_t uid, gid_t gid, bool become) {
  HandOver out;
  // A job that can never be sent is not tried: it is refused as it stands.
  out.why = Unsendable(job);
  if (!out.why.empty()) {
    out.unsendable = true;
    return out;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.why = std::string("no pipe for the hand-over: ") + std::strerror(errno);
    return out;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child sends the job with the user's rights alone and passes the
    // answer on; it ends without running anything of its parent's (the
    // spool folder, say, stays the parent's to remove), and holds none of
    // its parent's descriptors but the standard ones (the order guard sees
    // the backend's end when its pipe closes).
    CloseDescriptorsBut({fds[1]});
    if (become && (::syscall(SYS_setgroups, 1, &gid) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
                   ::syscall(SYS_setresuid, uid, uid, uid) != 0))
      ::_exit(125);
    const HandOver answer = SendToService(job, true);
    char text[512];
    const int n =
        answer.answered
            ? std::snprintf(text, sizeof text, "answered %llu %llu %llu %llu %d\n",
                            static_cast<unsigned long long>(answer.result),
                            static_cast<unsigned long long>(answer.order ? answer.order->printer : 0),
                            static_cast<unsigned long long>(answer.order ? answer.order->order : 0),
                            static_cast<unsigned long long>(answer.order ? answer.order->print : 0),
                            answer.passing ? 1 : 0)
            : std::snprintf(text, sizeof text, "failed %s\n", answer.why.c_str());
    const bool written = n > 0 && WriteAllTo(fds[1], text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    out.why = std::string("the hand-over cannot be started: ") + std::strerror(errno);
    return out;
  }
  // The child's answer, read to its end whatever signal comes meanwhile: a
  // job stopped during its hand-over still learns the order it became, to
  // cancel it.
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  unsigned long long result = 0, printer = 0, order = 0, print = 0;
  int passing = 0;
  if (std::sscanf(text.c_str(), "answered %llu %llu %llu %llu %d", &result, &printer, &order, &print, &passing) == 5) {
    out.answered = true;
    out.result = result;
    out.passing = passing != 0;
    if (order != 0) out.order = QueuedOrder{printer, order, print};
  } else if (text.rfind("failed ", 0) == 0) {
    out.why = text.substr(7, text.find('\n') == std::string::npos ? std::string::npos : text.find('\n') - 7);
  } else {
    out.why = "the hand-over ended without an answer (" +
              (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status))) +
              ")";
  }
  return out;
}

HandOverKind KindOf(const HandOver& answer) {
  if (!answer.answered) return answer.unsendable ? HandOverKind::refused : HandOverKind::passing;
  if (answer.order) return HandOverKind::queued;
  // Another user's program on the print server's port: no print server
  // runs there either.
  if (answer.result == static_cast<std::uint32_t>(VQS_E_NO_SERVER) ||
      answer.result == static_cast<std::uint32_t>(VQS_E_NOT_SERVER))
    return HandOverKind::serverAway;
  if (answer.passing) return HandOverKind::passing;
  return HandOverKind::refused;
}

bool ParseMark(const std::string& text, QueuedOrder* order) {
  unsigned long long printer = 0, id = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "order %llu %llu%c", &printer, &id, &end) != 3 || end != '\n' || id == 0 ||
      id > UINT32_MAX || printer > UINT32_MAX)
    return false;
  *order = QueuedOrder{printer, id, 0};
  return true;
}

EarlierHandOver SettleHandOver(int folderFd, const std::string& mark, nsdk::clk::Millis until, bool orderSuffices) {
  EarlierHandOver out;
  // Claimed here first: nvsd never started an order for the attempt, and a
  // print process that comes to it late refuses it. Made new in the job's
  // folder by its descriptor, never through a link.
  int fd = ::openat(folderFd, mark.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    out.kind = EarlierHandOver::Kind::nothing;
    return out;
  }
  const int claimErrno = errno;
  // There already: read only when it is a file the print process could
  // have made (a regular file of the folder's owner), never through a link
  // and never waiting on a pipe put in its place.
  fd = claimErrno == EEXIST ? ::openat(folderFd, mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    out.why = "the hand-over's mark cannot be read: " + std::string(std::strerror(claimErrno == EEXIST ? errno : claimErrno));
    return out;
  }
  struct stat folder {}, st {};
  if (::fstat(folderFd, &folder) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != folder.st_uid && st.st_uid != ::geteuid())) {
    out.why = "the hand-over's mark is not a file of the job's folder";
    ::close(fd);
    return out;
  }
  // The print process holds the lock until it ends: what it wrote is whole
  // once the lock is free. The order's line is written at once, whole
  // ("order ...\n"), so a line that reads whole names the order.
  char buf[128];
  ssize_t n;
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      out.why = "the hand-over's mark cannot be locked: " + std::string(std::strerror(errno));
      ::close(fd);
      return out;
    }
    if (orderSuffices && (n = ::pread(fd, buf, sizeof buf - 1, 0)) > 0) {
      buf[n] = '\0';
      if (ParseMark(buf, &out.order)) {
        ::close(fd);
        out.kind = EarlierHandOver::Kind::order;
        return out;
      }
    }
    if (nsdk::clk::Now() >= until) {
      out.why = "nvsd's print process for it did not end in time";
      ::close(fd);
      return out;
    }
    nsdk::clk::SleepMs(kPrinterLookMs / 10);
  }
  while ((n = ::pread(fd, buf, sizeof buf - 1, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n < 0) {
    out.why = "the hand-over's mark cannot be read: " + std::string(std::strerror(errno));
    return out;
  }
  buf[n] = '\0';
  // An empty mark: the print process ended before it started an order (or
  // before the order had a page: the print server ends such an order empty).
  out.kind = ParseMark(buf, &out.order) ? EarlierHandOver::Kind::order : EarlierHandOver::Kind::nothing;
  return out;
}

}  // namespace qx770::printfilter
