// Linked into every program and library of a sanitizer build. The sanitizer
// runtimes call this with the one-line summary of every report they make (a
// memory error, undefined behaviour, a leak, a data race). Besides printing
// it as the runtime would, it is added to a file in the folder that
// QX770_SANITIZER_LOG names, so that a report made by any process (a child
// whose standard error nobody reads included) fails the test run.
//
// Only system calls: this runs inside the runtime's report, where the
// process may be in any state.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
}  // namespace

// Defaults of the runtimes (the environment's *SAN_OPTIONS still win): leaks
// are looked for, undefined behaviour ends the process, and every report
// ends with its one-line summary. An allocation that cannot be had gives a
// null pointer (or std::bad_alloc) as without the sanitizer, instead of
// ending the process: the code's own handling of that case is under test.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:allocator_may_return_null=1"; }
extern "C" const char* __ubsan_default_options() {
  return "print_summary=1:print_stacktrace=1:halt_on_error=1";
}
// Threads are std::thread objects (one left joinable ends the process), and
// the server ends its process at once without joining its connection
// threads; a thread that ended just before is not a leak. A failed
// allocation gives null here too.
extern "C" const char* __tsan_default_options() {
  return "second_deadlock_stack=1:report_thread_leaks=0:allocator_may_return_null=1";
}
// The C library's named semaphores keep their mappings in a tree
// (tsearch/tdelete in sem_open/sem_close) guarded by a lock of the library's
// own that ThreadSanitizer cannot see, so every sem_open beside a sem_close
// on another thread shows as a race inside the C library.
extern "C" const char* __tsan_default_suppressions() { return "race:misc/tsearch.c\n"; }

extern "C" void __sanitizer_report_error_summary(const char* summary) {
  if (!summary) return;
  WriteAll(2, summary, std::strlen(summary));
  WriteAll(2, "\n", 1);
  const char* folder = std::getenv("QX770_SANITIZER_LOG");
  if (!folder || !*folder) return;
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s/reports.txt", folder) >= static_cast<int>(sizeof path)) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char exe[1024] = "?";
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) exe[n] = '\0';
  char head[1200];
  int len = std::snprintf(head, sizeof head, "%d %s: ", static_cast<int>(::getpid()), exe);
  if (len > 0) WriteAll(fd, head, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof head - 1));
  WriteAll(fd, summary, std::strlen(summary));
  WriteAll(fd, "\n", 1);
  ::close(fd);
}
