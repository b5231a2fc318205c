// Starting child programs: fork and exec with an argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nsdk::proc {

// The variable in a started child's environment that holds the process id
// of the process that started it.
inline constexpr const char kStarterPidVariable[] = "QX770_STARTER_PID";

// Starts args[0] (an absolute path) with `args` as its argument vector and
// this process's environment, plus kStarterPidVariable. Returns the child's id, or -1 when no child could be created. When the
// exec itself failed, the child has already ended with `failStatus` and
// *execErrno holds the exec's errno; otherwise *execErrno is 0. The caller
// reaps the child.
pid_t Spawn(const std::vector<std::string>& args, int failStatus, int* execErrno);

}  // namespace nsdk::proc

namespace nsdk::proc {

// The absolute path of the first executable file `name` in the folders of
// PATH ("" when there is none, or when `name` holds a slash).
std::string FindOnPath(const std::string& name);

// Starts args[0] (an absolute path) with `args` as its argument vector and
// waits for it, at most `limitMs` system milliseconds (through the clock
// seam), yet never less than `realFloorMs` milliseconds of real time: a
// program of the machine (the printing system's lpadmin) runs at the
// machine's pace however fast the system's clock is made to run. Returns
// its exit status; -1 when it could not be started, ended by a signal or ran
// out of time (then it is killed and reaped, and *timedOut is set when
// given).
int RunAndWait(const std::vector<std::string>& args, long long limitMs, bool* timedOut = nullptr,
               long long realFloorMs = 0);

}  // namespace nsdk::proc
