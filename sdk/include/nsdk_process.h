// Starting child programs: fork and exec with an argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nsdk::proc {

// Starts args[0] (an absolute path) with `args` as its argument vector.
// Returns the child's id, or -1 when no child could be created. When the
// exec itself failed, the child has already ended with `failStatus` and
// *execErrno holds the exec's errno; otherwise *execErrno is 0. The caller
// reaps the child.
pid_t Spawn(const std::vector<std::string>& args, int failStatus, int* execErrno);

}  // namespace nsdk::proc
