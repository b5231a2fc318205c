// A private installation root and name prefix for one test.
//
// Sets QX770_ROOT and QX770_IPC_PREFIX for this process (and so for every
// child it starts), so that no test touches the real folders or the names of
// another test running in parallel. The folder is removed again at the end.
#pragma once

#include <string>
#include <vector>

namespace qx770::test {

class TempRoot {
 public:
  // layout=true runs scripts/make-root to lay out a complete installation tree.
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
// status, or -1 when it could not be run or did not exit normally.
int RunProgram(const std::string& path, const std::vector<std::string>& args);
// The same, collecting what the program writes to its standard output.
int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* output);

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace qx770::test
