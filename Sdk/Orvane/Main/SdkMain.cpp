// Orvane: the print server's process entry. Keeps freed memory with the
// process, ensures one server per installation root, empties the temporary
// folder, sets up the log, loads the USB driver library, starts the main
// thread and turns SIGHUP, SIGINT and SIGTERM into the force-termination
// notice.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtility.h"
#include "SdkMainExit.h"
#include "SdkMainThread.h"
#include "UsbDriverLibrary.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_memory.h"
#include "nsdk_names.h"

namespace {

// Set by the signal handler, taken by the supervision loop.
std::atomic<int> finishFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);
const int iSignal[] = {SIGHUP, SIGINT, SIGTERM};
// The part of the termination bound left for closing the devices when the
// notice was not handled in time.
constexpr long long kForcedEndMs = 1000;

void handler(int) { finishFlag.store(1); }

// One server per installation root: an exclusive lock on a lock file that
// is held as long as the process lives (closed on exec, so the helper
// applications never hold it). -1: the file cannot be opened or locked (the
// reason in `why`); 0: another server holds it; 1: taken.
int TakeInstanceLock(std::string& why) {
  std::string path = nsdk::names::InstallFile("Orvane.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    why = "cannot open the lock file " + path + ": " + (e == ELOOP ? "it is a symbolic link" : std::strerror(e));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "the lock file " + path + " is not a regular file";
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return 0;
    why = "cannot lock " + path + ": " + std::strerror(e);
    return -1;
  }
  return 1;  // the descriptor stays open for the life of the process
}

// A flood of local connections must meet the receivers' own limit, not the
// process's descriptor limit: the soft limit is raised as far as allowed.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t want = r.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(r.rlim_max, 65536);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

// Deletes every entry of the temporary folder that is not a folder (a link
// to a folder stays too). The folder itself is never followed when it is a
// link: what it points to is not ours to empty.
void CleanTemp() {
  std::string temp = nsdk::names::InstallFile("data/temp");
  int dir = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    int e = errno;
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      NSDK_LOGF(error, "%s is a symbolic link; it is not emptied.", temp.c_str());
    else if (e != ENOENT)
      NSDK_LOGF(error, "cannot open %s: %s", temp.c_str(), std::strerror(e));
    return;
  }
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    NSDK_LOGF(error, "cannot list %s: %s", temp.c_str(), std::strerror(errno));
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string full = temp + "/" + name;
    if (::unlinkat(dir, name.c_str(), 0) == 0) NSDK_LOGF(info, "delete logfile = [%s]", full.c_str());
    else NSDK_LOGF(error, "cannot delete %s: %s", full.c_str(), std::strerror(errno));
  }
  ::closedir(listing);
}

unsigned short SendMainNtForceTerm() {
  // Kept for the life of the process, like every sender that talks to one
  // of the process's own receivers.
  static nsdk::ipc::Sender sender;
  unsigned short port = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
  if (port == 0) return nsdk::ipc::kSendNoPeer;
  nsdk::ipc::header_ header;
  header.src = 0;
  header.reserved = 0;
  header.cmd = MCD_MAIN_NT_FORCETERM;
  header.len = 4;
  unsigned char body[4] = {0, 0, 0, 0};
  return sender.Send(port, header, body);
}

int main() {
  // Band buffers freed at a job's end stay with the process for the next
  // job (set before any thread starts); a printer that goes idle gives
  // them back (nsdk::memory::ReturnFreedMemory).
  const bool keepsFreedMemory = nsdk::memory::KeepFreedMemory();

  // Signals are caught from the first moment, so one that arrives during
  // start-up is not lost: it is acted on once the main receiver serves, or
  // the process ends when the termination bound has passed.
  bool installed[3];
  for (int i = 0; i < 3; ++i) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    installed[i] = ::sigaction(iSignal[i], &sa, nullptr) == 0;
  }

  std::string why;
  int lock = TakeInstanceLock(why);
  if (lock < 0) {
    NSDK_LOG(error, "cmd:ps error");
    std::fprintf(stderr, "Orvane: %s\n", why.c_str());
    return 1;
  }
  if (lock == 0) {
    NSDK_LOG(error, "Orvane already exit");
    return 0;
  }
  RaiseDescriptorLimit();

  CleanTemp();
  // The log folder is shared with the other programs of the system.
  std::string folderProblem;
  bool folderReady = nsdk::log::PrepareLogFolder(nsdk::names::LogDir(), folderProblem);
  if (!folderReady) std::fprintf(stderr, "Orvane: %s\n", folderProblem.c_str());

  CommonUtility ini;
  ini.Initialize(nsdk::names::InstallFile("QX770.INI").c_str());
  int level = ini.GetIntIniFileValue("SDKOPTION", "LOGLVL_PROC");
  if (!nsdk::log::Setup(nsdk::log::ThresholdFromLevel(level)))
    std::fprintf(stderr, "Orvane: no log file can be written in %s; records go to standard error\n",
                 nsdk::names::LogDir().c_str());
  if (!folderReady) NSDK_LOGF(error, "%s", folderProblem.c_str());
  if (!keepsFreedMemory) NSDK_LOG(warning, "the allocator refused to keep freed memory; defaults stay");

  if (!orvane::usb::LoadUsbDriverLibrary())
    NSDK_LOGF(error, "USB driver DLL load  Fail:%s", orvane::usb::UsbDriverLibraryPath().c_str());

  SdkMainThread* mainThread = new SdkMainThread();
  std::thread([mainThread] { mainThread->Run(); }).detach();

  for (int i = 0; i < 3; ++i) {
    if (installed[i]) NSDK_LOGF(info, "set signal[%d] success", iSignal[i]);
    else NSDK_LOGF(info, "set signal[%d] is Err", iSignal[i]);
  }

  // When the first signal was seen (clock seam); -1: none yet.
  nsdk::clk::Millis signalAt = -1;
  for (;;) {
    nsdk::clk::SleepMs(100);
    SdkMainThread::RunEnd end = mainThread->RunResult();
    if (end != SdkMainThread::RunEnd::running) {
      // The main thread is gone: a server without its receiver is of no use.
      int status = end == SdkMainThread::RunEnd::terminated ? 0 : 1;
      NSDK_LOGF(error, "main thread ended (%s), exit status %d",
                end == SdkMainThread::RunEnd::startFailed ? "start-up failed"
                : end == SdkMainThread::RunEnd::terminated ? "terminated"
                                                           : "receive loop failed",
                status);
      std::_Exit(status);
    }
    if (finishFlag.load() == 1 && signalAt < 0) signalAt = nsdk::clk::Now();
    // A pending signal stays pending until the notice has been sent.
    if (finishFlag.load() == 1 && mainThread->IsServing()) {
      finishFlag.store(0);
      if (SendMainNtForceTerm() != 0) finishFlag.store(1);
    }
    // The notice waits behind whatever the main thread has queued or is busy
    // with; the process ends within the bound all the same.
    if (signalAt >= 0 && nsdk::clk::Now() - signalAt >= kTerminationBoundMs - kForcedEndMs) {
      NSDK_LOGF(error, "the termination notice was not handled within %lld ms; the process ends now.",
                kTerminationBoundMs - kForcedEndMs);
      EndOrvaneProcessWithin(0, kForcedEndMs);
    }
  }
}
