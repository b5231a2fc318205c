// Sends the process log of one test to a file below its TempRoot, at every
// severity, and reads it back.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "nsdk_log.h"
#include "temp_root.h"

namespace qx770::test {

// The whole test's log stays in one file (it is never rotated), so that a
// line written late in a long test is still found. The file is read
// incrementally: each reading takes only what was written since the last,
// and a count goes on from where the previous count of the same text
// stopped. A test polling the log of a busy process thus pays for the new
// lines only, not for the whole log every time (which grew quadratically on
// a slow machine, with megabytes of trace lines re-read every millisecond).
class LogCapture {
 public:
  explicit LogCapture(const TempRoot& root, nsdk::log::Severity threshold = nsdk::log::Severity::trace);
  ~LogCapture() { nsdk::log::Shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  bool Contains(const std::string& s) const { return Count(s) > 0; }
  // Number of times `s` appears in the log (occurrences that do not overlap).
  int Count(const std::string& s) const;
  // The log's last `lines` lines, for a failure message.
  std::string Tail(std::size_t lines = 40) const;

 private:
  // Appends what was written since the last reading; starts over when the
  // file was replaced or cut short.
  void RefreshLocked() const;

  std::string file_;
  mutable std::mutex m_;
  mutable std::string text_;
  mutable unsigned long long inode_ = 0;
  // For each counted text: where its next search starts, and the count so far.
  mutable std::map<std::string, std::pair<std::size_t, int>> counts_;
};

}  // namespace qx770::test
