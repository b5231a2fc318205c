// How much of the spool the queues' backend lets one job and one user take.
//
// The backend runs as root, so the pages it spools count against no
// user's disk quota: it keeps its own bounds instead. Before each page is
// written it reads what the spool holds (the job folders of its place,
// each named for the job's user: print_job.h's SpoolUserKey) and the
// space free on the spool's file system, and a page is written only when
//   - the job's pages, each held once, stay within a job's bound;
//   - the user's jobs together stay within a user's share;
//   - what stays free beside the space always kept free is at least what
//     the user's jobs then hold: no user holds more than it leaves to the
//     others.
// A job's user is the name the scheduler gives it, which the submitter may
// choose (a scheduler without authentication lets any local user name any
// user), so every job has a room of its own beside its user's share: while
// its pages stay within jobMinimumBytes it is judged as its user's only job
// (it still leaves at least as much free as it holds), so that jobs another
// user sent under a user's name never keep that user's jobs waiting or end
// them. Beyond that room the user's share binds as above.
// A page that passes a bound the job cannot come within, however other jobs
// end, ends the job; one that would fit once jobs past their spooling (handed
// over, printing: they end within their own bounds) have ended waits.
// Jobs still spooling are never waited for, so no two jobs wait on each
// other.
#pragma once

#include <cstdint>
#include <string>

namespace qx770::printfilter {

inline constexpr std::uint64_t kMegabyte = 1000000;

struct SpoolLimits {
  std::uint64_t jobBytes = 2000 * kMegabyte;   // one job's pages (one document's), each held once
  std::uint64_t userBytes = 4000 * kMegabyte;  // the pages of every job of one user
  std::uint64_t keepFreeBytes = 32 * kMegabyte;  // always left free on the spool's file system
  std::uint64_t spoolBytes = 0;  // the most the backend's spool holds in all (0: what the file system has)
  // The room every job has beside its user's share: its pages within it are
  // judged as if its user had no other job.
  std::uint64_t jobMinimumBytes = 100 * kMegabyte;
};

// The limits, with those the installation sets in the [Spool] section of
// ModulePath.INI (JobMegabytes, UserMegabytes, KeepFreeMegabytes,
// SpoolMegabytes, JobMinimumMegabytes: whole megabytes of 1,000,000
// bytes). A value that is not
// a whole number of at most 100,000,000 keeps its default, named in
// *note.
SpoolLimits ReadSpoolLimits(std::string* note);

// What the spool holds when a page is to be written.
struct SpoolUse {
  std::uint64_t free = 0;    // free on the file system (within SpoolLimits::spoolBytes), beside everything below
  std::uint64_t job = 0;     // the job's own pages
  std::uint64_t user = 0;    // the pages of the user's other jobs
  std::uint64_t others = 0;  // the pages of other users' jobs
  // Of `user` and `others`: the pages of jobs past their spooling.
  std::uint64_t userEnding = 0, othersEnding = 0;
};

enum class Room { write, wait, end };
struct RoomVerdict {
  Room room = Room::write;
  std::string why;  // why not written now, in words
};

// Whether a page of `bytes` may be written now, waits for other jobs to
// end, or ends the job.
RoomVerdict PageRoom(const SpoolLimits& limits, const SpoolUse& use, std::uint64_t bytes);

// What the spool place `placeFd` (the backend's folder of job folders)
// holds for a page of the job whose folder is `ownLeaf` there, of the user
// `userKey`, its own pages taking `jobBytes`; each file counted once, by
// its size. False with the reason when the free space cannot be read.
bool ReadSpoolUse(int placeFd, const std::string& ownLeaf, const std::string& userKey, std::uint64_t jobBytes,
                  const SpoolLimits& limits, SpoolUse* use, std::string* why);

// Bytes in megabytes, one decimal ("0.7 MB").
std::string Megabytes(std::uint64_t bytes);

}  // namespace qx770::printfilter
