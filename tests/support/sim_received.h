// What "qx770-sim received N" tells of a simulated printer, taken apart:
// its counts and the ink of its last raster jobs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qx770::test {

// The ink one raster job put on the paper: summed dot levels (0-3 a dot) of
// the K, C, M and Y planes, in all and by halves across (left, right) and
// along (top: the first half, bottom) the paper.
struct SimInk {
  enum Plane { K, C, M, Y };
  using Sums = std::array<std::uint64_t, 4>;
  unsigned job = 0;  // its number among the printer's raster jobs
  std::uint64_t width = 0, lines = 0, scans = 0;
  Sums dots{}, left{}, right{}, top{}, bottom{};
  // The sum of a plane whose every dot had the darkest level.
  std::uint64_t Full() const { return width * lines * 3; }
};

struct SimReceived {
  std::string text;          // the whole report
  std::vector<SimInk> inks;  // the last raster jobs, oldest first
  // A count of the report ("prints", "raster_jobs", "ink_unread_bytes",
  // ...); ~0ul when it has none.
  unsigned long Count(const std::string& key) const;
};

SimReceived ParseSimReceived(const std::string& text);
// Runs "qx770-sim received N" for the system of QX770_ROOT and
// QX770_IPC_PREFIX (an empty report when it fails).
SimReceived ReadSimReceived(unsigned int printerNo);

}  // namespace qx770::test
