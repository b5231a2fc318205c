/*
 * Forks a child with its standard output and standard error on two pipes, reads both until each
 * reaches end of file or the deadline passes, then reaps the child and turns its wait status into
 * one number. Both public runners take this path; they differ in the identity the child assumes
 * and in the input file, which only one of them offers. The environment helper merges the caller's
 * entries before the fork.
 */
#include "run_captured.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "nsdk_clock.h"

extern char** environ;

namespace qx770::test {

namespace {

// The child sets its groups and gid first and its uid last: once root is given up, it may no
// longer change the others.
struct Identity {
  uid_t uid;
  gid_t gid;
};

CapturedRun Run(const Identity* as, const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env, int timeoutMs, const std::string& input = "") {
  CapturedRun run;
  const int in = input.empty() ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (!input.empty() && in < 0) return run;
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closeIn{in};
  // All that execve needs is built before the fork, so the child allocates nothing; another thread
  // could have held the allocator's lock at that moment. The pointers borrow from path, args and
  // envList, which outlive the call.
  std::vector<std::string> envList = EnvironmentWith(env);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envList) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return run;
  }
  // A failed change of identity ends the child with 126 and a failed execve with 127, so both
  // reach the caller as exit statuses, not as -1.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (in >= 0) ::dup2(in, 0);
    // The plain system calls: only this thread exists in the child.
    if (as && (::syscall(SYS_setgroups, 1, &as->gid) != 0 || ::syscall(SYS_setresgid, as->gid, as->gid, as->gid) != 0 ||
               ::syscall(SYS_setresuid, as->uid, as->uid, as->uid) != 0))
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
  }
  nsdk::clk::Millis end = nsdk::clk::Now() + timeoutMs;
  bool killed = false;
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    nsdk::clk::Millis left = end - nsdk::clk::Now();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(std::min<nsdk::clk::Millis>(left, 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so the other pipe is still read; when both are -1 the
        // loop ends.
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

CapturedRun RunCaptured(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int timeoutMs, const std::string& input) {
  return Run(nullptr, path, args, env, timeoutMs, input);
}

CapturedRun RunCapturedAs(uid_t uid, gid_t gid, const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int timeoutMs) {
  const Identity as{uid, gid};
  return Run(&as, path, args, env, timeoutMs);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env) {
  std::vector<std::string> list;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : env) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) list.push_back(entry);
  }
  for (const auto& extra : env) list.push_back(extra);
  return list;
}

std::vector<std::string> TimeScaleEnv(double timeScale) {
  // Written this way round, the test also turns away NaN. A scale of 2 gives
  // "QX770_TIME_SCALE=2.000000".
  if (!(timeScale > 1.0)) return {};
  return {"QX770_TIME_SCALE=" + std::to_string(timeScale)};
}

}  // namespace qx770::test
