#include "nsdk_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nsdk::proc {

pid_t Spawn(const std::vector<std::string>& args, int failStatus, int* execErrno) {
  if (execErrno) *execErrno = 0;
  if (args.empty()) return -1;
  // Everything the child needs is prepared before the fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return -1;
  }
  if (pid == 0) {
    ::execv(argv[0], argv.data());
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
    n = ::read(errPipe[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErrno) && execErrno) *execErrno = childErrno;
  return pid;
}

}  // namespace nsdk::proc
