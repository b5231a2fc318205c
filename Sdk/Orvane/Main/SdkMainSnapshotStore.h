// The snapshot folders on the disk: how much of the logs one snapshot takes,
// and how much all snapshots together may hold.
//
// A day of printer errors makes a snapshot for each; without a bound their
// copies of the logs would fill the disk that the print queues' spool needs.
// Each snapshot copies at most `logBytes` of the log folder's files, the
// newest first (of a file that does not fit whole, its newest part from the
// start of a line). All snapshot folders together are kept within
// `totalBytes`: after each snapshot and at start-up the oldest go first
// (by the date and time in their names); the newest snapshot and one being
// collected always stay. The expiry in days applies as well.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace orvane::snapshot {

struct Bounds {
  std::uint64_t logBytes = 20ULL << 20;     // one snapshot's copies of the log folder's files
  std::uint64_t totalBytes = 200ULL << 20;  // every snapshot folder together
};

// The date and time of a snapshot folder's name: the 14 digits after its
// last "_" (yyyymmddhhmmss; the text before may hold "_" too), and the local
// midnight of that day. False for a name that does not end so.
bool FolderDate(const std::string& name, std::string& stamp, std::time_t& midnight);

// While one lives, the folder is being collected: the total bound leaves it.
class Collecting {
 public:
  explicit Collecting(std::string folder);
  ~Collecting();
  Collecting(const Collecting&) = delete;
  Collecting& operator=(const Collecting&) = delete;

 private:
  std::string folder_;
};

// Removes the oldest snapshot folders below `root` until those left hold at
// most `totalBytes`; the newest one, `keep` and folders being collected
// stay, and so do entries that are not snapshot folders (links, files,
// other names), which are not counted. Each removal is logged. The bytes the
// snapshot folders hold afterwards.
std::uint64_t KeepWithin(const std::string& root, std::uint64_t totalBytes, const std::string& keep);

// Copies at most `limit` bytes of the regular file `from` (a link there is
// refused) into the new file `to` (an existing one is never replaced), with
// the source's mode within 0644: the whole
// file when it fits, otherwise its newest part from the start of a line.
// The bytes written, or -1 with `error` telling why; `partial` tells whether
// only a part was copied.
long long CopyNewestPart(const std::string& from, const std::string& to, std::uint64_t limit, std::string& error,
                         bool& partial);

}  // namespace orvane::snapshot
