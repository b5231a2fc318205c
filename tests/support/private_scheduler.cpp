/*
 * Runs a separate CUPS scheduler for tests in its own temporary directory. The constructor has a
 * script lay out the directory and points CUPS_SERVER at the scheduler's socket, so that programs
 * started afterwards reach it; Start then runs cupsd as a child and the queries go through lpstat,
 * lp or a direct IPP request. These environment changes affect the whole process: the destructor
 * puts CUPS_SERVER back, while an added PATH entry stays.
 */
#include "private_scheduler.h"

#include <cups/cups.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "run_captured.h"
#include "temp_root.h"

namespace qx770::test {

namespace fs = std::filesystem;

PrivateScheduler::PrivateScheduler() : PrivateScheduler(1.0) {}

PrivateScheduler::PrivateScheduler(double timeScale) {
  std::string tmpl = "/tmp/qx770-cups.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // private-cups gives the filters and backends QX770_TIME_SCALE as it finds it.
  // Its few dozen small programs took more than a minute on two cores
  // shared with other work.
  CapturedRun layout = RunCaptured(std::string(QX770_SOURCE_DIR) + "/tests/support/private-cups", {dir_},
                                   TimeScaleEnv(timeScale), 300000);
  if (layout.status != 0) throw std::runtime_error("tests/support/private-cups failed: " + layout.err);
  if (const char* s = std::getenv("CUPS_SERVER")) {
    // Kept apart from the value so the destructor can tell a variable that was empty from one that
    // was unset.
    hadServer_ = true;
    oldServer_ = s;
  }
  ::setenv("CUPS_SERVER", Socket().c_str(), 1);
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  // The added colons make the search match whole entries, also at either end: /usr/sbin2 does not
  // count as /usr/sbin.
  if ((":" + p + ":").find(":/usr/sbin:") == std::string::npos) {
    p = p.empty() ? "/usr/sbin:/usr/bin:/bin" : p + ":/usr/sbin";
    ::setenv("PATH", p.c_str(), 1);
  }
}

// cupsd has to end before its directory is removed. The error code keeps a failed removal from
// throwing out of the destructor.
PrivateScheduler::~PrivateScheduler() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (hadServer_) ::setenv("CUPS_SERVER", oldServer_.c_str(), 1);
  else ::unsetenv("CUPS_SERVER");
}

// With a child already present it returns true without asking it. After a timeout the child is
// kept, so Stop or Kill can still end it. The -f option keeps cupsd in the foreground, so the
// child's pid is the scheduler's own.
bool PrivateScheduler::Start(int timeoutMs) {
  if (cupsd_) return true;
  cupsd_ = std::make_unique<ChildProcess>("/usr/sbin/cupsd",
                                          std::vector<std::string>{"-f", "-c", dir_ + "/cupsd.conf", "-s",
                                                                   dir_ + "/cups-files.conf"});
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    std::string out;
    if (Lpstat({"-r"}, &out) == 0 && out.find("is running") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Only the process and its socket go; the directory stays, so Start can run the scheduler again on
// the same files.
void PrivateScheduler::Stop() {
  if (!cupsd_) return;
  ::kill(cupsd_->pid(), SIGTERM);
  cupsd_->Wait(20000);
  cupsd_.reset();
  std::error_code ec;
  fs::remove(Socket(), ec);
}

// Like Stop, but SIGKILL gives cupsd no chance to save or tidy up, as in a crash.
void PrivateScheduler::Kill() {
  if (!cupsd_) return;
  ::kill(cupsd_->pid(), SIGKILL);
  cupsd_->Wait(20000);
  cupsd_.reset();
  std::error_code ec;
  fs::remove(Socket(), ec);
}

int PrivateScheduler::Lpstat(const std::vector<std::string>& args, std::string* out) const {
  return RunProgram("/usr/bin/lpstat", args, out);
}

std::string PrivateScheduler::Devices() const {
  std::string out;
  Lpstat({"-v"}, &out);
  return out;
}

// Returns the job id or an empty string on failure; out gets the text in both cases. "request id
// is office-12 (1 file(s))" gives "office-12".
std::string PrivateScheduler::Lp(const std::vector<std::string>& args, std::string* out) const {
  std::string text;
  int status = RunProgram("/usr/bin/lp", args, &text);
  if (out) *out = text;
  const std::string mark = "request id is ";
  std::size_t at = text.find(mark);
  if (status != 0 || at == std::string::npos) return "";
  at += mark.size();
  return text.substr(at, text.find(' ', at) - at);
}

PrivateScheduler::JobInfo PrivateScheduler::Job(const std::string& id) const {
  JobInfo info;
  // The last dash counts, as queue names may contain dashes: my-queue-12 gives job 12. Without a
  // dash or a connection the default info is returned.
  std::size_t dash = id.rfind('-');
  if (dash == std::string::npos) return info;
  const int number = std::atoi(id.c_str() + dash + 1);
  // Its own connection to this scheduler's socket (the library keeps the
  // first server it was given for the life of the thread).
  http_t* http = httpConnect2(Socket().c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  if (!http) return info;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", number);
  // cupsDoRequest frees the request itself, so only the response is deleted here. Attributes
  // missing from it leave their fields at the defaults.
  ipp_t* response = cupsDoRequest(http, request, "/jobs/");
  if (response) {
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) info.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD))
      for (int i = 0; i < ippGetCount(a); ++i) info.reasons += (i ? "," : "") + std::string(ippGetString(a, i, nullptr));
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT))
      info.message = ippGetString(a, 0, nullptr);
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-media-sheets-completed", IPP_TAG_INTEGER))
      info.sheets = ippGetInteger(a, 0);
    ippDelete(response);
  }
  httpClose(http);
  return info;
}

}  // namespace qx770::test
