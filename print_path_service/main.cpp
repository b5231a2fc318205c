// nvsd: the print-path service. Takes one print-job message at a time per
// connection (raw page files, the print queue's device URI, the printing
// options), prints the pages as one order of the client library and answers
// one result code (with the order's printer handle, id and last print id
// when it printed). It keeps nothing of a job once it has answered: the
// print queue's backend, which sent the job, owns the order it became.
//
// Its peers are the printing system's filter user (the "User" of the
// scheduler's cups-files.conf, lp when it names none) and root, as the
// connected socket's credentials tell, and only the programs [Peer]
// Requirement names (qx770-filter and the queues' backend, as installed);
// a refused peer is logged once per user per minute, with the count of the
// refusals since (xpc/refusal_tally.h). Each message is handled by a
// process of its own running with the peer's user and groups ("nvsd --print-job", the
// message on its standard input, the result written back there): it reads
// the pages and loads the client library with the peer's rights only, so the
// print server uses the pages with that user's rights too.
//
// A message may name a hand-over mark ("handOverMark", a file name in the
// pages' folder): its print process claims the mark before it starts an
// order and writes the order into it before any page is queued, so that a
// sender whose answer was lost (nvsd stopped, the connection broke) knows
// whether its job became an order, and a message its sender has given up
// (the mark claimed by the sender) is refused. An answer that gives a
// message up without judging it (busy, its print process ended without a
// result) carries "tryAgain".
#include <dlfcn.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GetIniString.h"
#include "filter_user.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "sdk_process.h"
#include "xpc/refusal_tally.h"
#include "xpc/xpc.h"

namespace {

using nsdk::names::kPrintPathService;
// How long a message waits for the one before it to finish printing.
constexpr nsdk::clk::Millis kPrintTurnWaitMs = 300000;
// How long a message's own process may take to print it.
constexpr nsdk::clk::Millis kPrintProcessWaitMs = 600000;

// nvsd's own program, run for each message as the peer's user.
std::string g_self;
// The print process running now (0: none); a stop of nvsd ends it.
std::atomic<pid_t> g_printProcess{0};

// Loading the client library and printing run for one message at a time,
// over all connections.
class PrintTurn {
 public:
  bool Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!nsdk::clk::WaitFor(cv_, lock, kPrintTurnWaitMs, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
};

PrintTurn g_printTurn;

// The refused peers, logged once per user per minute.
xpc::RefusalTally g_refusals;
// How often the main thread logs the counts of refusals whose minute ended.
constexpr nsdk::clk::Millis kRefusalCountLookMs = 1000;

void LogRefusedPeer(const xpc::PeerInfo& info, const std::string& why) {
  if (!g_refusals.Note(info, why, nsdk::clk::Now())) return;
  ::syslog(LOG_ERR, "nvsd: peer refused (%s): pid %d uid %u gid %u exe \"%s\"", why.c_str(), static_cast<int>(info.pid),
           static_cast<unsigned>(info.uid), static_cast<unsigned>(info.gid), info.exe.c_str());
}

void LogRefusalCounts() {
  for (const xpc::RefusalTally::Count& c : g_refusals.Due(nsdk::clk::Now()))
    ::syslog(LOG_ERR,
             "nvsd: peers of uid %u refused %llu more times in the minute since its last line (the last: %s, pid %d "
             "exe \"%s\")",
             static_cast<unsigned>(c.uid), static_cast<unsigned long long>(c.refusals), c.lastWhy.c_str(),
             static_cast<int>(c.last.pid), c.last.exe.c_str());
}

// Steps 6-8: load the library, print, unload. The request's result code.
int LoadAndPrint(SDKParam* param) {
  std::string path;
  if (Get_SDK_LibraryPath(&path) != 0) return 1;
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!library) {
    const char* err = ::dlerror();
    LogRefusal("cannot load the client library: " + std::string(err ? err : path));
    return 1;
  }
  SDK_FunctionPtr functions{};
  int result = 1;
  if (Get_SDK_FunctionPtrFromDll(&functions, library) == 0)
    result = SDK_PrintProcess(param, &functions);
  else
    LogRefusal("client library lacks an entry point");
  ::dlclose(library);
  return result;
}

// The sender's hand-over mark ("handOverMark": a file name of its own in the
// pages' folder) claimed for this process: made under a name of the
// process's own, locked, then linked to its name, which fails when the
// sender claimed it first (it gave the message up, and may have handed the
// job over again). The lock is held while the message is printed; the
// descriptor, or -1 after a refusal.
int ClaimHandOverMark(int folderFd, const std::string& mark) {
  const std::string suffix = ".mark";
  if (!nsdk::names::IsSafeName(mark) || mark.size() <= suffix.size() ||
      mark.compare(mark.size() - suffix.size(), suffix.size(), suffix) != 0) {
    LogRefusal("hand-over mark refused: the name is not a mark's");
    return -1;
  }
  const std::string own = mark + "." + std::to_string(::getpid());
  ::unlinkat(folderFd, own.c_str(), 0);
  const int fd = ::openat(folderFd, own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogRefusal("the hand-over mark cannot be made: " + std::string(std::strerror(errno)));
    return -1;
  }
  if (::flock(fd, LOCK_EX) != 0 || ::linkat(folderFd, own.c_str(), folderFd, mark.c_str(), 0) != 0) {
    const int err = errno;
    ::unlinkat(folderFd, own.c_str(), 0);
    ::close(fd);
    LogRefusal(err == EEXIST ? "the sender gave the message up before it was printed"
                             : "the hand-over mark cannot be claimed: " + std::string(std::strerror(err)));
    return -1;
  }
  ::unlinkat(folderFd, own.c_str(), 0);
  return fd;
}

// Steps 1-8 for one message. The result code of the reply; `param` holds
// the order the pages became.
int HandlePrintMessage(const xpc::Dictionary& msg, SDKParam& param) {
  std::memset(&param, 0, sizeof param);
  param.iHandOverMarkFd = -1;
  Set_SDK_FixedParameter(&param);

  const char* prnFileInfo = msg.GetString("prnFileInfo");
  if (!prnFileInfo) {
    LogRefusal("prnFileInfo missing");
    return 1;
  }
  if (Get_SDKParam_FromPrnFileInfo(prnFileInfo, &param) != 0) return 1;

  const char* uri = msg.GetString("DeviceURI");
  if (!uri) {
    LogRefusal("DeviceURI missing");
    return 1;
  }
  ::syslog(LOG_ERR, "xpc DeviceURI=%s\n", uri);
  param.pszDeviceURI = uri;

  if (Get_SDKParam_FromMargin(msg.GetString("NVSFullBleedMargin"), &param) != 0) return 1;

  const char* options = msg.GetString("cupsOption");
  if (!options) {
    LogRefusal("cupsOption missing");
    return 1;
  }
  if (Get_SDKParam_FromCupsOption(options, &param) != 0) return 1;
  if (Get_SDKParam_FromDeviceURI(uri, &param) != 0) return 1;

  std::vector<PageFileCheck> checks(static_cast<std::size_t>(param.iPageCount));
  if (Check_SDK_PageFiles(&param, checks.data()) != 0) return 1;
  if (const char* mark = msg.GetString("handOverMark")) {
    param.iHandOverMarkFd = ClaimHandOverMark(param.iPageFolderFd, mark);
    if (param.iHandOverMarkFd < 0) {
      Close_SDK_PageFolder(&param);
      return 1;
    }
  }
  int result = LoadAndPrint(&param);
  Close_SDK_PageFolder(&param);
  if (param.iHandOverMarkFd >= 0) ::close(param.iHandOverMarkFd);
  return result;
}

// "nvsd --print-job": one message from standard input (a socket), handled
// with this process's rights; its result, the printer handle, the order id
// and the last print id go back as four little-endian 32-bit words.
int PrintJobProcess() {
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > xpc::kMaxFrameRest + 4) break;
  }
  xpc::Frame frame;
  std::string reason;
  std::int32_t result = 1;
  SDKParam param;
  std::memset(&param, 0, sizeof param);
  if (bytes.size() < 4 || !xpc::DecodeFrame(bytes.data() + 4, bytes.size() - 4, &frame, &reason))
    LogRefusal("the message did not reach its print process: " + reason);
  else
    result = HandlePrintMessage(frame.dict, param);
  const std::uint32_t words[4] = {static_cast<std::uint32_t>(result), param.uiPrinterHandle, param.uiOrderId,
                                  param.uiLastPrintId};
  unsigned char out[sizeof words];
  for (std::size_t w = 0; w < 4; ++w)
    for (std::size_t b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<unsigned char>(words[w] >> (8 * b));
  return ::send(0, out, sizeof out, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof out) ? 0 : 1;
}

// The groups a process of `uid` has: the user's groups when the user is
// known, else only `gid`.
std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups = {gid};
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return groups;
  int n = 64;
  groups.assign(static_cast<std::size_t>(n), 0);
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
    if (n <= 0 || n > 65536) return {gid};
    groups.assign(static_cast<std::size_t>(n), 0);
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) return {gid};
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

// Waits (bounded) for the exit of a print process; kills it when it does
// not end.
void Reap(pid_t pid) {
  nsdk::clk::Millis end = nsdk::clk::Now() + 5000;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (nsdk::clk::Now() >= end) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    nsdk::clk::SleepMs(5);
  }
}

// The order a message's pages became (0s when none was started).
struct QueuedOrder {
  std::uint32_t printer = 0, order = 0, print = 0;
};

// Handles one message in a process of the peer's user and groups (steps
// 1-8 there); the result code of the reply, and the order in *order.
// *gaveUp: the message was given up without being judged (no process could
// run it, or it ended without a result): the sender may try again once it
// knows that nothing of it was queued.
int PrintAsPeer(const xpc::PeerInfo& peer, const xpc::Dictionary& msg, QueuedOrder* order, bool* gaveUp) {
  xpc::Frame frame;
  frame.dict = msg;
  std::vector<unsigned char> bytes;
  if (!xpc::EncodeFrame(frame, &bytes)) {
    LogRefusal("the message cannot be passed on");
    return 1;
  }
  std::vector<gid_t> groups = GroupsOf(peer.uid, peer.gid);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    LogRefusal(std::string("cannot make a socket pair: ") + std::strerror(errno));
    *gaveUp = true;
    return 1;
  }
  std::string arg0 = "nvsd", arg1 = "--print-job";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const uid_t uid = peer.uid;
  const gid_t gid = peer.gid;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the ids are set with the plain
    // system calls, for this one thread.
    if (::dup2(sv[1], 0) < 0) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(g_self.c_str(), argv);
    ::_exit(127);
  }
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    LogRefusal(std::string("cannot start the print process: ") + std::strerror(errno));
    *gaveUp = true;
    return 1;
  }
  g_printProcess = pid;
  bool sent = true;
  for (std::size_t done = 0; done < bytes.size() && sent;) {
    ssize_t n = ::send(sv[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    sent = n > 0;
    if (sent) done += static_cast<std::size_t>(n);
  }
  ::shutdown(sv[0], SHUT_WR);
  unsigned char in[16];
  std::size_t got = 0;
  nsdk::clk::Millis end = nsdk::clk::Now() + kPrintProcessWaitMs;
  while (sent && got < sizeof in) {
    nsdk::clk::Millis left = end - nsdk::clk::Now();
    if (left <= 0) break;
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(nsdk::clk::RealDuration(left)).count();
    pollfd p{sv[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(real + 1, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(sv[0], in + got, sizeof in - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(sv[0]);
  if (got < sizeof in) ::kill(pid, SIGKILL);
  Reap(pid);
  g_printProcess = 0;
  if (got < sizeof in) {
    LogRefusal("the print process of uid " + std::to_string(uid) + " ended without a result");
    *gaveUp = true;
    return 1;
  }
  auto word = [&](std::size_t w) {
    return static_cast<std::uint32_t>(in[w * 4]) | (static_cast<std::uint32_t>(in[w * 4 + 1]) << 8) |
           (static_cast<std::uint32_t>(in[w * 4 + 2]) << 16) | (static_cast<std::uint32_t>(in[w * 4 + 3]) << 24);
  };
  *order = {word(1), word(2), word(3)};
  return static_cast<std::int32_t>(word(0));
}

// The requirement as configured; when it names no user, the filter user
// and root are added.
std::string PeerRequirement(const std::string& configured) {
  bool namesUser = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = configured.find(';', start);
    namesUser = namesUser || configured.compare(start, 4, "uid=") == 0;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (namesUser) return configured;
  std::string requirement = configured + ";uid=0";
  FilterUserId user;
  std::string why;
  if (FilterUser(&user, &why)) {
    if (user.uid != 0) requirement += ";uid=" + std::to_string(user.uid);
    ::syslog(LOG_INFO, "nvsd: peers: the filter user %s (uid %u) and root", user.name.c_str(),
             static_cast<unsigned>(user.uid));
  } else {
    ::syslog(LOG_ERR, "nvsd: the filter user %s %s: only root is served", user.name.c_str(), why.c_str());
  }
  return requirement;
}

// One event of a peer connection: a message gets exactly one reply; an error
// ends the connection.
void sConnectionHandler(xpc::Peer& peer, const xpc::Event& event) {
  if (event.error != xpc::Error::kNone) {
    ::syslog(LOG_ERR, "nvsd: sPeerEventHandler() received error event");
    return;
  }
  int result = 1;
  QueuedOrder order;
  bool gaveUp = false;
  if (!g_printTurn.Take()) {
    LogRefusal("another message is still printing");
    gaveUp = true;
  } else {
    result = PrintAsPeer(peer.Info(), event.request.dict, &order, &gaveUp);
    g_printTurn.Give();
  }
  xpc::Dictionary reply;
  // A library's negative result travels as its unsigned 32-bit value.
  reply.SetU64("result", static_cast<std::uint32_t>(result));
  // A message given up (busy, its print process ended without a result) is
  // no refusal of the job: the sender may hand it over again.
  if (gaveUp) reply.SetU64("tryAgain", 1);
  // A job that printed, in full or in part, names its order, so that the
  // print queue's backend can follow it to its last cut and cancel it.
  if (order.order != 0 && order.print != 0) {
    reply.SetU64("printer", order.printer);
    reply.SetU64("orderId", order.order);
    reply.SetU64("printId", order.print);
    ::syslog(LOG_INFO, "nvsd: the message of uid %u became order %u", static_cast<unsigned>(peer.Info().uid),
             order.order);
  }
  if (!peer.Reply(event.request, reply))
    ::syslog(LOG_ERR, "nvsd: peer (pid %d) gone before the reply (result %u)", static_cast<int>(peer.Info().pid),
             static_cast<unsigned>(result));
}

}  // namespace

int main(int argc, char** argv) {
  ::openlog("nvsd", LOG_PID | LOG_PERROR, LOG_DAEMON);
  if (argc == 2 && std::strcmp(argv[1], "--print-job") == 0) return PrintJobProcess();
  if (argc != 1) {
    ::syslog(LOG_ERR, "nvsd: takes no arguments");
    return 1;
  }
  char self[PATH_MAX];
  if (!::realpath("/proc/self/exe", self)) {
    ::syslog(LOG_ERR, "nvsd: cannot find its own program");
    return 1;
  }
  g_self = self;

  // The requirement every peer must satisfy.
  std::string ini = nsdk::names::InstallFile("ModulePath.INI");
  std::string configured;
  if (!GetIniString(ini.c_str(), "Peer", "Requirement", "", &configured) || configured.empty()) {
    ::syslog(LOG_ERR, "nvsd: no peer requirement ([Peer] Requirement) in %s", ini.c_str());
    return 1;
  }
  std::string requirement = PeerRequirement(configured);

  // Signals are taken by the main thread alone; writes to a gone peer never
  // raise SIGPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string reason;
  auto listener = xpc::Listener::Create(
      kPrintPathService, requirement,
      [](const std::shared_ptr<xpc::Peer>& peer) { peer->SetEventHandler(sConnectionHandler); },
      LogRefusedPeer, &reason);
  if (!listener) {
    ::syslog(LOG_ERR, "nvsd: cannot listen on %s: %s", kPrintPathService, reason.c_str());
    return 1;
  }
  ::syslog(LOG_INFO, "nvsd: serving %s at %s", kPrintPathService, listener->Path().c_str());

  int sig = 0;
  for (;;) {
    auto wait = nsdk::clk::RealDuration(kRefusalCountLookMs);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    sig = ::sigtimedwait(&stopSignals, nullptr, &ts);
    if (sig > 0) break;
    LogRefusalCounts();
  }
  ::syslog(LOG_INFO, "nvsd: ending on signal %d", sig);
  // A message being printed is given up: its process ends with nvsd.
  if (pid_t printing = g_printProcess.load(); printing > 0) ::kill(printing, SIGKILL);
  listener.reset();
  ::closelog();
  return 0;
}
