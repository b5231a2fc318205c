#include "ServiceManagement/ServiceManagement.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "xpc/xpc.h"

namespace {

constexpr const char* kHelperToolsFolder = "/Library/PrivilegedHelperTools";
constexpr const char* kLaunchDaemonsFolder = "/Library/LaunchDaemons";
constexpr const char* kRunFolder = "/var/run";

// How long a new helper has to serve its service, and a stopped one to end.
constexpr nsdk::clk::Millis kServeWaitMs = 10000;
constexpr nsdk::clk::Millis kStopWaitMs = 5000;
// When time is sped up, a helper delayed by a loaded machine still gets this
// much real time before it counts as failed: a loaded machine delays a new
// process's start whatever pace the clock runs at (2 s was missed on two
// busy cores).
constexpr std::chrono::milliseconds kWaitRealFloor{10000};
constexpr nsdk::clk::Millis kPollMs = 50;

bool Fail(SMError* error, long code, const std::string& text) {
  if (error) {
    error->code = code;
    error->text = text;
  }
  return false;
}

bool ValidLabel(const char* label) {
  if (!label) return false;
  std::size_t n = std::strlen(label);
  if (n < 1 || n > 100) return false;
  if (std::strcmp(label, ".") == 0 || std::strcmp(label, "..") == 0) return false;
  for (const char* p = label; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Waits until pred() holds, at most `ms` system milliseconds and never less
// than the real-time floor.
bool WaitUntil(nsdk::clk::Millis ms, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() +
             std::max<std::chrono::nanoseconds>(nsdk::clk::RealDuration(ms), kWaitRealFloor);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    nsdk::clk::SleepMs(kPollMs);
  }
}

// Makes `folder` and its missing parents (0755), then checks that it is a
// folder of the caller, not a link, that neither group nor others can write.
// "" when it is fit, else why not.
std::string PrepareFolder(const std::string& folder) {
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0)
      ::chmod(part.c_str(), 0755);
    else if (errno != EEXIST)
      return "cannot make " + part + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return "cannot look at " + folder;
  if (S_ISLNK(st.st_mode)) return folder + " is a link";
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (st.st_uid != ::geteuid()) return folder + " is not owned by this user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return folder + " is writable by group or others";
  return std::string();
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes folder/name with `mode` through a temporary name in the same folder
// and a rename; `fill` writes the content. "" on success, else why not.
std::string WriteByRename(const std::string& folder, const std::string& name, mode_t mode,
                          const std::function<bool(int fd)>& fill) {
  std::string tmpl = folder + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
  bool ok = ::fchmod(fd, mode) == 0 && fill(fd) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  std::string target = folder + "/" + name;
  if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
    std::string why = "cannot write " + target + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return why;
  }
  return std::string();
}

std::string CopyFile(const std::string& from, const std::string& folder, const std::string& name, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return "cannot open " + from + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return from + " is not a regular file";
  }
  std::string why = WriteByRename(folder, name, mode, [in](int out) {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) return true;
      if (!WriteAll(out, buf, static_cast<std::size_t>(r))) return false;
    }
  });
  ::close(in);
  return why;
}

std::string WriteText(const std::string& folder, const std::string& name, mode_t mode, const std::string& text) {
  return WriteByRename(folder, name, mode, [&text](int fd) { return WriteAll(fd, text.data(), text.size()); });
}

// The process id in a process-id file; 0 when there is none or it is not one.
pid_t ReadPidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  long value = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    value = value * 10 + (buf[i] - '0');
    if (value > INT_MAX) return 0;
  }
  if (i == 0 || (i < n && !(buf[i] == '\n' && i + 1 == n))) return 0;
  return value > 1 ? static_cast<pid_t>(value) : 0;
}

// True while process `pid` runs the program `program` (a real path); a
// program replaced since it was started counts as well.
bool RunsProgram(pid_t pid, const std::string& program) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return false;  // gone, or a zombie
  std::string exe(buf, static_cast<std::size_t>(n));
  return exe == program || exe == program + " (deleted)";
}

// True while process `pid` exists and has not ended (a zombie has ended).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

// True when the service's socket is listened on by process `pid`.
bool Serves(const std::string& service, pid_t pid) {
  std::string path = xpc::ServicePath(service);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool serves = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    serves = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid;
  }
  ::close(fd);
  return serves;
}

// Starts `program` with an argument vector as a process of its own session
// whose parent is not this process, its standard streams on /dev/null. Its
// process id, or -1 with the reason.
pid_t StartDetached(const std::string& program, std::string* why) {
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    *why = "cannot open /dev/null";
    return -1;
  }
  int pidPipe[2], errPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    ::close(devnull);
    *why = "cannot make a pipe";
    return -1;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(devnull);
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    *why = "cannot make a pipe";
    return -1;
  }
  sigset_t none;
  sigemptyset(&none);
  pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe after a fork from here on.
    ::setsid();
    pid_t helper = ::fork();
    if (helper == 0) {
      for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(argv[0], argv);
      int e = errno;
      (void)!::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    (void)!::write(pidPipe[1], &helper, sizeof helper);
    ::_exit(0);
  }
  ::close(devnull);
  ::close(pidPipe[1]);
  ::close(errPipe[1]);
  pid_t helper = -1;
  if (child > 0) {
    ssize_t n;
    do {
      n = ::read(pidPipe[0], &helper, sizeof helper);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof helper)) helper = -1;
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The error pipe closes when the helper's exec succeeded (or it ended).
  int execErrno = 0;
  if (helper > 0) {
    ssize_t n;
    do {
      n = ::read(errPipe[0], &execErrno, sizeof execErrno);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof execErrno)) execErrno = 0;
  }
  ::close(pidPipe[0]);
  ::close(errPipe[0]);
  if (child < 0 || helper <= 0) {
    *why = "cannot start a process";
    return -1;
  }
  if (execErrno != 0) {
    *why = "cannot run " + program + ": " + std::strerror(execErrno);
    return -1;
  }
  return helper;
}

// Stops the helper that runs `program` under the process id in `pidFile`.
bool StopRunning(const std::string& pidFile, const std::string& program, std::string* why) {
  pid_t old = ReadPidFile(pidFile);
  if (old <= 0 || !RunsProgram(old, program)) return true;
  auto gone = [&] { return !RunsProgram(old, program); };
  ::kill(old, SIGTERM);
  if (WaitUntil(kStopWaitMs, gone)) return true;
  ::kill(old, SIGKILL);
  if (WaitUntil(kStopWaitMs, gone)) return true;
  *why = "the running helper (process " + std::to_string(old) + ") could not be stopped";
  return false;
}

}  // namespace

std::string SMError::description() const { return "SMJobBless error " + std::to_string(code) + ": " + text; }

bool SMJobBless(const char* domain, const char* label, AuthorizationRef authorization, SMError* error) {
  if (!domain || std::strcmp(domain, kSMDomainSystemLaunchd) != 0)
    return Fail(error, kSMErrorInvalidLabel, "only the system domain is supported");
  if (!ValidLabel(label)) return Fail(error, kSMErrorInvalidLabel, "invalid label");
  if (!AuthorizationHasRight(authorization, kSMRightBlessPrivilegedHelper))
    return Fail(error, kSMErrorAuthorizationFailure,
                std::string("the authorization lacks the right ") + kSMRightBlessPrivilegedHelper);

  // The helper in the calling program's bundle.
  std::string caller = RealPath("/proc/self/exe");
  if (caller.empty()) return Fail(error, kSMErrorToolNotFound, "the calling program cannot be found");
  std::string bundled = caller.substr(0, caller.rfind('/')) + "/../Library/LaunchServices/" + label;
  struct stat st {};
  if (::lstat(bundled.c_str(), &st) != 0) return Fail(error, kSMErrorToolNotFound, "no helper at " + bundled);
  if (!S_ISREG(st.st_mode)) return Fail(error, kSMErrorToolNotFound, bundled + " is not a regular file");

  // Installation. The caller's path becomes a peer requirement: it must not
  // be able to add clauses or lines to it.
  if (caller.find_first_of(";\n\r") != std::string::npos)
    return Fail(error, kSMErrorInstallFailure, "the calling program's path cannot be named in a requirement");
  std::string toolsFolder = nsdk::names::Path(kHelperToolsFolder);
  std::string daemonsFolder = nsdk::names::Path(kLaunchDaemonsFolder);
  std::string runFolder = nsdk::names::Path(kRunFolder);
  for (const std::string& folder : {toolsFolder, daemonsFolder, runFolder}) {
    std::string why = PrepareFolder(folder);
    if (!why.empty()) return Fail(error, kSMErrorInstallFailure, why);
  }
  std::string why = CopyFile(bundled, toolsFolder, label, 0755);
  if (!why.empty()) return Fail(error, kSMErrorInstallFailure, why);
  // The helper answers root and the administrator who installs it, and only
  // when they run the calling program.
  std::string users = "uid=0";
  if (::getuid() != 0) users += ";uid=" + std::to_string(::getuid());
  std::string description = std::string("Label=") + label + "\n" + "Program=" + kHelperToolsFolder + "/" + label +
                            "\n" + "MachServices=" + label + "\n" + "AuthorizedClients=" + users + ";exe=" + caller +
                            "\n";
  why = WriteText(daemonsFolder, std::string(label) + ".conf", 0644, description);
  if (!why.empty()) return Fail(error, kSMErrorInstallFailure, why);

  // The helper of that label still running gives way to the new one.
  std::string installed = RealPath(toolsFolder + "/" + label);
  std::string pidName = std::string(label) + ".pid";
  std::string pidFile = runFolder + "/" + pidName;
  if (!StopRunning(pidFile, installed, &why)) return Fail(error, kSMErrorLaunchFailure, why);

  pid_t helper = StartDetached(installed, &why);
  if (helper < 0) return Fail(error, kSMErrorLaunchFailure, why);
  why = WriteText(runFolder, pidName, 0644, std::to_string(helper) + "\n");
  if (!why.empty()) {
    ::kill(helper, SIGKILL);
    return Fail(error, kSMErrorInstallFailure, why);
  }
  bool ended = false;
  bool serving = WaitUntil(kServeWaitMs, [&] {
    ended = !Alive(helper);
    return ended || Serves(label, helper);
  });
  if (serving && !ended) return true;
  if (!ended) ::kill(helper, SIGKILL);
  return Fail(error, kSMErrorLaunchFailure,
              ended ? "the helper ended before it served " + std::string(label)
                    : "the helper did not serve " + std::string(label) + " within 10 s");
}
