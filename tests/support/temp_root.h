// A private installation root and name prefix for one test.
//
// Sets QX770_ROOT and QX770_IPC_PREFIX for this process (and so for every
// child it starts), so that no test touches the real folders or the names of
// another test running in parallel. The folder is removed again at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx770::test {

class TempRoot {
 public:
  // layout=true lays out a complete installation tree, as scripts/make-root
  // does (a copy of the tree it laid out once for this build).
  explicit TempRoot(bool layout = false);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& root() const { return root_; }
  const std::string& prefix() const { return prefix_; }
  std::string InstallDir() const;
  std::string LogDir() const;
  // Writes a file below the installation folder (creating folders).
  void WriteInstallFile(const std::string& relative, const std::string& content) const;

 private:
  std::string root_;
  std::string prefix_;
  std::string oldRoot_, oldPrefix_;
  bool hadRoot_ = false, hadPrefix_ = false;
};

// Runs a program with an argument vector and waits for it; returns its exit
// status, or -1 when it could not be run or did not exit normally. Its
// standard error is kept and checked for sanitizer reports (then written on
// to the test's own).
int RunProgram(const std::string& path, const std::vector<std::string>& args);
// The same, collecting what the program writes to its standard output.
int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* output);

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Gives a file or folder that owner and group and then that mode (the
// tests that act as another user); false when it could not.
bool SetOwnerAndMode(const std::string& path, uid_t owner, gid_t group, mode_t mode);
// Makes a folder of that owner (its group the same number) and mode.
bool MakeOwnedFolder(const std::string& path, mode_t mode, uid_t owner);

// The first line of a sanitizer report in a process's standard error (""
// when there is none).
std::string SanitizerReport(const std::string& stderrText);
// Fails the running test when `stderrText` holds a sanitizer report; `who`
// names the process. Every fixture that starts a program keeps its standard
// error and passes it here.
void ExpectNoSanitizerReport(const std::string& stderrText, const std::string& who);
// A fresh file for a child's standard error: below QX770_ROOT when set.
std::string NewStderrPath(const std::string& name);

}  // namespace qx770::test
