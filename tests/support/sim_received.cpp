/*
 * Runs the simulator's report command and picks its text apart with regular expressions. The ink
 * lines are parsed at once into records, while single counts are searched for in the kept text
 * when asked.
 */
#include "sim_received.h"

#include <regex>

#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {

namespace {

SimInk::Sums ParseSums(const std::string& text) {
  // Text that is not exactly four comma-separated numbers leaves all sums at zero; "5,0,12,3"
  // fills K, C, M and Y in that order.
  SimInk::Sums s{};
  std::smatch m;
  if (std::regex_match(text, m, std::regex(R"((\d+),(\d+),(\d+),(\d+))")))
    for (int i = 0; i < 4; ++i) s[i] = std::stoull(m[i + 1]);
  return s;
}

}  // namespace

unsigned long SimReceived::Count(const std::string& key) const {
  std::smatch m;
  // The key must follow white space or the start, so "prints" does not match inside a longer name
  // ending in it.
  return std::regex_search(text, m, std::regex("(^|\\s)" + key + "=([0-9]+)(\\s|$)")) ? std::stoul(m[2]) : ~0ul;
}

SimReceived ParseSimReceived(const std::string& text) {
  SimReceived r;
  r.text = text;
  const std::regex line(R"(ink\[(\d+)\] width=(\d+) lines=(\d+) scans=(\d+) dots=(\S+) left=(\S+) right=(\S+) )"
                        R"(top=(\S+) bottom=(\S+)\n)");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    const std::smatch& m = *it;
    SimInk ink;
    ink.job = static_cast<unsigned>(std::stoul(m[1]));
    ink.width = std::stoull(m[2]);
    ink.lines = std::stoull(m[3]);
    ink.scans = std::stoull(m[4]);
    ink.dots = ParseSums(m[5]);
    ink.left = ParseSums(m[6]);
    ink.right = ParseSums(m[7]);
    ink.top = ParseSums(m[8]);
    ink.bottom = ParseSums(m[9]);
    r.inks.push_back(ink);
  }
  return r;
}

SimReceived ReadSimReceived(unsigned int printerNo) {
  std::string out;
  // Output of a failed run is dropped, so each Count then gives ~0ul.
  if (RunProgram(BinDir() + "/qx770-sim", {"received", std::to_string(printerNo)}, &out) != 0) out.clear();
  return ParseSimReceived(out);
}

}  // namespace qx770::test
