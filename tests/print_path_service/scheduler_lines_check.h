// What the scheduler reads of a print queue's programs (their standard
// error), checked line by line: each line a known keyword first, then
// printable characters alone (no control character, no ESC, no C1
// control), of a bounded length, and none that sets the queue's state
// reasons, attributes or PPD but the programs' own.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "printer_state.h"
#include "scheduler_lines.h"

namespace qx770::test {

// The bytes of a C1 control (U+0080..U+009F) in UTF-8, when one starts at `at`.
inline bool C1ControlAt(const std::string& line, std::size_t at) {
  return static_cast<unsigned char>(line[at]) == 0xC2 && at + 1 < line.size() &&
         static_cast<unsigned char>(line[at + 1]) >= 0x80 && static_cast<unsigned char>(line[at + 1]) <= 0x9F;
}

// Whether a STATE: line only clears or sets reasons the backend sets.
inline bool OwnStateLine(const std::string& line) {
  const std::string text = line.substr(7);
  if (text.empty() || (text[0] != '-' && text[0] != '+')) return false;
  const std::vector<std::string>& own = qx770::printfilter::Reasons();
  std::size_t start = 1;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string reason = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool known = false;
    for (const std::string& r : own) known = known || r == reason;
    if (!known) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Checks every line of `err` (the programs' standard error).
inline void ExpectOnlySchedulerLines(const std::string& err) {
  static const char* const kKeywords[] = {
      "STATE: ", "ATTR: ", "PPD: ", "INFO: ", "ERROR: ", "WARNING: ", "PAGE: ", "DEBUG: "};
  ASSERT_TRUE(err.empty() || err.back() == '\n') << "a line left open:\n" << err;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    const std::string line = err.substr(start, end - start);
    start = end + 1;
    bool keyword = false;
    for (const char* k : kKeywords) keyword = keyword || line.rfind(k, 0) == 0;
    EXPECT_TRUE(keyword) << "a line without its keyword: " << line;
    EXPECT_LE(line.size(), qx770::printfilter::kLineTextMax + 9) << line;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      EXPECT_FALSE(c < 0x20 || c == 0x7F || C1ControlAt(line, i))
          << "a control character (" << int{c} << ") in: " << line;
    }
    EXPECT_NE(line.rfind("PPD: ", 0), 0u) << "a forged line: " << line;
    if (line.rfind("STATE: ", 0) == 0) {
      EXPECT_TRUE(OwnStateLine(line)) << "a forged line: " << line;
    }
    if (line.rfind("ATTR: ", 0) == 0) {
      EXPECT_EQ(line.rfind("ATTR: marker-colors=", 0), 0u) << "a forged line: " << line;
    }
  }
}

}  // namespace qx770::test
