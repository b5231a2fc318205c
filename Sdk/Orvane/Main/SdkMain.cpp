// Orvane: the print server's process entry. Keeps freed memory with the
// process, ensures one server per installation root, empties the temporary
// folder, sets up the log, loads the USB driver library, starts the main
// thread and turns SIGHUP, SIGINT and SIGTERM into the force-termination
// notice.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "CommonUtility.h"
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

void handler(int) { finishFlag.store(1); }

// One server per installation root: an exclusive lock on a lock file that
// is held as long as the process lives (closed on exec, so the helper
// applications never hold it). -1: the file cannot be opened; 0: another
// server holds it; 1: taken.
int TakeInstanceLock() {
  std::string path = nsdk::names::InstallFile("Orvane.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return (e == EWOULDBLOCK) ? 0 : -1;
  }
  return 1;  // the descriptor stays open for the life of the process
}

}  // namespace

void CleanTemp() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path temp = nsdk::names::InstallFile("data/temp");
  if (!fs::is_directory(temp, ec)) return;
  fs::directory_iterator it(temp, ec), end;
  if (ec) {
    NSDK_LOGF(error, "cannot list %s: %s", temp.c_str(), ec.message().c_str());
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (fs::is_directory(it->path(), ec2)) continue;  // folders (and links to folders) stay
    if (fs::remove(it->path(), ec2)) {
      NSDK_LOGF(info, "delete logfile = [%s]", it->path().c_str());
    } else if (ec2) {
      NSDK_LOGF(error, "cannot delete %s: %s", it->path().c_str(), ec2.message().c_str());
    }
  }
}

unsigned short SendMainNtForceTerm() {
  // Kept for the life of the process: the receiver tells an internal peer by
  // the sender's registered port, which a sender destroyed at once would
  // withdraw before the connection has been accepted.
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
  // start-up is not lost: it is acted on once the main receiver serves.
  bool installed[3];
  for (int i = 0; i < 3; ++i) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    installed[i] = ::sigaction(iSignal[i], &sa, nullptr) == 0;
  }

  int lock = TakeInstanceLock();
  if (lock < 0) {
    NSDK_LOG(error, "cmd:ps error");
    return 0;
  }
  if (lock == 0) {
    NSDK_LOG(error, "Orvane already exit");
    return 0;
  }

  CleanTemp();
  // The log folder is shared with the other programs of the system.
  ::chmod(nsdk::names::LogDir().c_str(), 01777);

  CommonUtility ini;
  ini.Initialize(nsdk::names::InstallFile("QX770.INI").c_str());
  int level = ini.GetIntIniFileValue("SDKOPTION", "LOGLVL_PROC");
  nsdk::log::Setup(nsdk::log::ThresholdFromLevel(level));
  if (!keepsFreedMemory) NSDK_LOG(warning, "the allocator refused to keep freed memory; defaults stay");

  if (!orvane::usb::LoadUsbDriverLibrary())
    NSDK_LOGF(error, "USB driver DLL load  Fail:%s", orvane::usb::UsbDriverLibraryPath().c_str());

  SdkMainThread* mainThread = new SdkMainThread();
  std::thread([mainThread] { mainThread->Run(); }).detach();

  for (int i = 0; i < 3; ++i) {
    if (installed[i]) NSDK_LOGF(info, "set signal[%d] success", iSignal[i]);
    else NSDK_LOGF(info, "set signal[%d] is Err", iSignal[i]);
  }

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
    // A pending signal stays pending until the notice has been sent.
    if (finishFlag.load() == 1 && mainThread->IsServing()) {
      finishFlag.store(0);
      if (SendMainNtForceTerm() != 0) finishFlag.store(1);
    }
  }
}
