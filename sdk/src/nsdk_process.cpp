/*
 * Starts programs directly from an argument list, without a shell, and can wait for one under a
 * time limit. RunAndWait builds on Spawn, which reports a failed exec through a pipe, and then
 * polls until the child ends or is killed. FindOnPath is separate: Spawn does no PATH search, so
 * args[0] must already be a usable path.
 */
#include "nsdk_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace nsdk::proc {

// A pid comes back even when exec failed, with the reason in execErrno; the caller must still reap
// that child, which exits with failStatus.
pid_t Spawn(const std::vector<std::string>& args, int failStatus, int* execErrno) {
  if (execErrno) *execErrno = 0;
  if (args.empty()) return -1;
  // Everything the child needs is prepared before the fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's environment is ours plus kStarterPidVariable naming this
  // process: a child that finds its parent changed, or already other than
  // its starter, knows its starter has ended.
  const std::string starter = std::string(kStarterPidVariable) + "=" + std::to_string(::getpid());
  const std::size_t nameLength = std::strlen(kStarterPidVariable);
  std::vector<char*> envp;
  // An inherited entry is dropped so that the child sees just one, naming this process rather than
  // an earlier starter.
  for (char** e = environ; e && *e; ++e)
    if (!(std::strncmp(*e, kStarterPidVariable, nameLength) == 0 && (*e)[nameLength] == '=')) envp.push_back(*e);
  envp.push_back(const_cast<char*>(starter.c_str()));
  envp.push_back(nullptr);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return -1;
  }
  // Only async-signal-safe calls from here on: another thread may have held the allocator's lock
  // at the fork.
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = ::write(errPipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(failStatus);
  }
  ::close(errPipe[1]);
  // The pipe closes on a successful exec; an errno arrives when it failed.
  int childErrno = 0;
  ssize_t n;
  do {
    // Blocks until the child execs or exits. End of file can arrive only because this process has
    // closed its own write end.
    n = ::read(errPipe[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErrno) && execErrno) *execErrno = childErrno;
  return pid;
}

}  // namespace nsdk::proc

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "nsdk_clock.h"

namespace nsdk::proc {

std::string FindOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  std::size_t start = 0;
  // "<=" lets the last, possibly empty, entry be examined; start then passes the size and ends the
  // loop.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string dir = folders.substr(start, end - start);
    start = end + 1;
    // Only absolute folders: a relative one would depend on the current folder.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

// Gives the exit status, or -1 when the program could not start, ran out of time or was ended by a
// signal.
int RunAndWait(const std::vector<std::string>& args, long long limitMs, bool* timedOut, long long realFloorMs) {
  if (timedOut) *timedOut = false;
  int execErrno = 0;
  pid_t pid = Spawn(args, 127, &execErrno);
  if (pid < 0) return -1;
  nsdk::clk::Millis deadline = nsdk::clk::Now() + limitMs;
  const auto realFloor = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0LL, realFloorMs));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    // Both clocks must have run out: with limitMs 1000 and realFloorMs 3000, the child gets at
    // least 3 seconds of steady time, however fast clk::Now advances.
    if (nsdk::clk::Now() >= deadline && std::chrono::steady_clock::now() >= realFloor) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise remain a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (timedOut) *timedOut = true;
      return -1;
    }
    nsdk::clk::SleepMs(10);
  }
  // Checked before the status, because a program may itself exit with 127.
  if (execErrno != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nsdk::proc
