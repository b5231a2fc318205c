// Runs a program to its end and keeps what it writes to standard output and
// standard error apart.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx770::test {

struct CapturedRun {
  int status = -1;  // exit status; -1 when it could not run, did not exit or was killed
  std::string out;
  std::string err;
};

// Runs `path` with `args` and this process's environment plus `env`
// ("NAME=value" entries, replacing variables of the same name), its standard
// input the file `input` when one is named. A program still running after
// timeoutMs is killed (status -1).
CapturedRun RunCaptured(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int timeoutMs, const std::string& input = "");
// The same as the user `uid` with the one group `gid` (the caller is root):
// another local user's program, whatever it preloads (LD_PRELOAD in `env`).
CapturedRun RunCapturedAs(uid_t uid, gid_t gid, const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int timeoutMs);

// This process's environment with `env`'s "NAME=value" entries in place of
// the variables of the same name (what a child started with `env` gets).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env);

// The environment that runs a program's clock `timeScale` times faster
// (QX770_TIME_SCALE; nothing at 1): for the peers of an Orvane that runs
// faster (nvsd, the queues' filters and backends, ChildProcess), so that the
// bounds of each on the other keep their length.
std::vector<std::string> TimeScaleEnv(double timeScale);

}  // namespace qx770::test
