// What a system started under a root and a name prefix (QX770_ROOT,
// QX770_IPC_PREFIX) leaves behind once it should have ended: its processes
// (Orvane, the stand-ins, a detached helper, the private scheduler) and its
// named objects in /dev/shm (the status store and its lock, the port
// objects, the simulated printers' state, the band semaphores).
//
// One implementation for every caller: the tests' TempRoot at its end, the
// watcher that TempRoot leaves behind for a test process that is killed, and
// the scripts and benchmarks through the program qx770-cleanup.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx770::test {

struct SystemProcess {
  pid_t pid = 0;
  std::string exe;  // the program it runs ("" when it cannot be read)
};

// Every process whose environment names this system (QX770_ROOT=root or
// QX770_IPC_PREFIX=prefix; an empty value names nothing), leaving out this
// process and its ancestors.
std::vector<SystemProcess> SystemProcesses(const std::string& root, const std::string& prefix);

// Ends the system's processes: each still running after graceMs (real
// time) gets SIGTERM, and SIGKILL when it has not ended boundMs later.
// Returns those that needed a signal.
std::vector<SystemProcess> EndSystemProcesses(const std::string& root, const std::string& prefix, int graceMs,
                                              int boundMs);

// Ends this process's children that run `program` (SIGTERM, SIGKILL when
// one has not ended boundMs later) and reaps them; how many there were.
int EndChildren(const std::string& program, int boundMs);

// Removes the shared-memory objects and semaphores whose names begin with
// the prefix; the names removed. An empty prefix removes nothing.
std::vector<std::string> RemoveNamedObjects(const std::string& prefix);

// "pid (program)" for a report.
std::string Describe(const SystemProcess& process);

}  // namespace qx770::test
