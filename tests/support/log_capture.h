// Sends the process log of one test to a file below its TempRoot, at every
// severity, and reads it back.
#pragma once

#include <cstddef>
#include <string>

#include "nsdk_log.h"
#include "temp_root.h"

namespace qx770::test {

class LogCapture {
 public:
  explicit LogCapture(const TempRoot& root, nsdk::log::Severity threshold = nsdk::log::Severity::trace) {
    nsdk::log::Options o;
    o.folder = root.LogDir() + "/";
    nsdk::log::Setup(threshold, o);
    file_ = nsdk::log::CurrentFile();
  }
  ~LogCapture() { nsdk::log::Shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadFile(file_); }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
  // Number of times `s` appears in the log.
  int Count(const std::string& s) const {
    std::string t = Text();
    int n = 0;
    for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + s.size())) ++n;
    return n;
  }
  // The log's last `lines` lines, for a failure message.
  std::string Tail(std::size_t lines = 40) const {
    std::string t = Text();
    std::size_t p = t.size();
    while (lines > 0 && p > 0) {
      p = t.rfind('\n', p - 1);
      if (p == std::string::npos) return t;
      if (p + 1 < t.size()) --lines;
    }
    return t.substr(p == 0 ? 0 : p + 1);
  }

 private:
  std::string file_;
};

}  // namespace qx770::test
