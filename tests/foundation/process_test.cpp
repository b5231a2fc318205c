/*
 * Starts real child processes through nsdk::proc::Spawn and checks two separate results: the exec
 * errno handed back through the pointer, and the exit status that Reap collects.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "nsdk_process.h"

namespace QX770_UNITY_ID {

int Reap(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(Spawn, RunsTheProgramWithItsArgumentsAndNoShell) {
  // Starts nonzero, so the 0 expected below must come from Spawn.
  int execErrno = -1;
  // A shell would expand the quote and the semicolon; exec hands them over as they are.
  pid_t pid = nsdk::proc::Spawn({"/bin/sh", "-c", "test \"$0\" = 'a;b'", "a;b"}, 255, &execErrno);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(execErrno, 0);
  int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status));
  // sh -c binds the argument after the script to $0, so status 0 means "a;b" arrived unsplit.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Spawn, AFailedExecReportsItsErrnoAndEndsWithTheChosenStatus) {
  struct Case {
    int failStatus;
  } cases[] = {{255}, {1}};
  for (const Case& c : cases) {
    int execErrno = 0;
    pid_t pid = nsdk::proc::Spawn({"/nonexistent/program"}, c.failStatus, &execErrno);
    // A failed exec still yields a pid, and that child has to be reaped.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(execErrno, ENOENT);
    int status = Reap(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.failStatus);
  }
}

// The child learns who started it: the variable names this process, in
// place of a value this process inherited.
TEST(Spawn, TheChildsEnvironmentNamesItsStarterOnce) {
  ASSERT_EQ(::setenv(nsdk::proc::kStarterPidVariable, "1", 1), 0);
  const std::string expected = std::string(nsdk::proc::kStarterPidVariable) + "=" + std::to_string(::getpid());
  int execErrno = -1;
  // The count rejects a duplicate entry; grep -x then needs the whole line to match, so pid 432
  // does not pass for 4321.
  pid_t pid = nsdk::proc::Spawn(
      {"/bin/sh", "-c", "test \"$(env | grep -c '^" + std::string(nsdk::proc::kStarterPidVariable) +
                            "=')\" = 1 && env | grep -qx \"$0\"",
       expected},
      255, &execErrno);
  ::unsetenv(nsdk::proc::kStarterPidVariable);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(execErrno, 0);
  int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Spawn, NoArgumentsStartsNothing) {
  // The 7 must be overwritten with 0 even though no child starts.
  int execErrno = 7;
  EXPECT_EQ(nsdk::proc::Spawn({}, 1, &execErrno), -1);
  EXPECT_EQ(execErrno, 0);
}

}  // namespace
