/*
 * Measures what the spool's job folders hold and judges from it whether a page may be written, has
 * to wait for other jobs or ends its job. ReadSpoolLimits gives the bounds, ReadSpoolUse fills a
 * SpoolUse from the folders and the file system, and PageRoom weighs one page against both without
 * touching the disk. A SpoolUse is a snapshot, which goes stale as other jobs write or end.
 */
#include "spool_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "GetIniString.h"
#include "nsdk_names.h"
#include "print_job.h"

namespace qx770::printfilter {

std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / kMegabyte);
  return text;
}

SpoolLimits ReadSpoolLimits(std::string* note) {
  SpoolLimits limits;
  const std::string ini = nsdk::names::InstallFile("ModulePath.INI");
  const std::pair<const char*, std::uint64_t*> keys[] = {{"JobMegabytes", &limits.jobBytes},
                                                          {"UserMegabytes", &limits.userBytes},
                                                          {"KeepFreeMegabytes", &limits.keepFreeBytes},
                                                          {"SpoolMegabytes", &limits.spoolBytes},
                                                          {"JobMinimumMegabytes", &limits.jobMinimumBytes}};
  // Each value points into limits, so a key that is absent or refused leaves the default in place.
  for (const auto& [key, value] : keys) {
    std::string text;
    if (!GetIniString(ini.c_str(), "Spool", key, "", &text)) continue;
    // Nine digits at most keep stoull from throwing and the product, below 10^15 bytes, well
    // within 64 bits.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
      *note += std::string(note->empty() ? "" : "; ") + "[Spool] " + key + " is not a whole number of megabytes (" +
               std::to_string(text.size()) + " characters): " + Megabytes(*value) + " is kept";
      continue;
    }
    *value = std::stoull(text) * kMegabyte;
  }
  return limits;
}

RoomVerdict PageRoom(const SpoolLimits& limits, const SpoolUse& spool, std::uint64_t bytes) {
  const std::uint64_t job = spool.job + bytes;
  SpoolUse use = spool;
  // Within the room every job has, the jobs counted as its user's (under a
  // name another user may have given them) do not count.
  if (job <= limits.jobMinimumBytes) use.user = use.userEnding = 0;
  if (job > limits.jobBytes)
    return {Room::end, "the job's pages would take more than a job's bound in the spool, " +
                           Megabytes(limits.jobBytes)};
  if (job > limits.userBytes)
    return {Room::end, "the job's pages would take more than a user's share of the spool, " +
                           Megabytes(limits.userBytes)};
  if (use.user + job > limits.userBytes) {
    const std::string why = "the user's jobs would take more than a user's share of the spool, " +
                            Megabytes(limits.userBytes) + " (its other jobs hold " + Megabytes(use.user) + ")";
    // Waiting helps only if the share holds once the ending jobs are gone. With a share of 4000
    // MB, a job of 500 and other jobs of 3800, 400 of them ending, 3900 fits and the page waits;
    // with 200 ending, 4100 does not and the job ends.
    return {use.user - use.userEnding + job > limits.userBytes ? Room::end : Room::wait, why};
  }
  // What stays free beside the space kept free is at least what the
  // user's jobs then hold.
  auto fits = [&](std::uint64_t free, std::uint64_t user) {
    // The comparisons run in this order so that no unsigned subtraction wraps below zero. The page
    // is already in job: with 1000 MB free, a page of 10 and 32 kept free, user + job may reach
    // 958.
    return free >= bytes && free - bytes >= limits.keepFreeBytes && free - bytes - limits.keepFreeBytes >= user + job;
  };
  if (fits(use.free, use.user)) return {};
  const std::string why = "the spool has " + Megabytes(use.free) + " free (" + Megabytes(limits.keepFreeBytes) +
                          " of it always kept free), and a user's jobs hold no more than they leave free to the "
                          "others (the user's jobs would hold " +
                          Megabytes(use.user + job) + ")";
  // The same test as if the ending jobs had gone: their bytes become free and the user's leave its
  // total. With 500 MB free, a page of 10, 32 kept free, a job of 300 and 400 in other jobs, 458
  // is less than 700; if 200 of those are ending, 658 covers 500 and the page waits.
  return {fits(use.free + use.userEnding + use.othersEnding, use.user - use.userEnding) ? Room::wait : Room::end, why};
}

bool ReadSpoolUse(int placeFd, const std::string& ownLeaf, const std::string& userKey, std::uint64_t jobBytes,
                  const SpoolLimits& limits, SpoolUse* use, std::string* why) {
  *use = SpoolUse{};
  use->job = jobBytes;
  // Keyed by device and inode, so a file linked into several folders is charged only to the one
  // read first.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& name : FolderEntries(placeFd, "job.")) {
    // "job.<user>.XXXXXX"
    if (name == ownLeaf || name.size() < 12 || name[name.size() - 7] != '.') continue;
    // Drops the 4 characters of "job." and the last 7, the dot and its suffix: "job.u1.Ab12Cd" has
    // 13 characters and gives "u1". The key may hold dots itself, and the minimum of 12 above
    // leaves it at least one character.
    const std::string key = name.substr(4, name.size() - 11);
    const int fd = ::openat(placeFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat folder {};
    // A job past its spooling has given its folder to the filter user.
    const bool ending = ::fstat(fd, &folder) == 0 && folder.st_uid != ::geteuid();
    std::uint64_t bytes = 0;
    for (const std::string& page : FolderEntries(fd, "")) {
      struct stat st {};
      if (::fstatat(fd, page.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          seen.emplace(st.st_dev, st.st_ino).second)
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    ::close(fd);
    (key == userKey ? use->user : use->others) += bytes;
    // Counted on top of the line above, not instead of it: the ending bytes stay a part of user or
    // others, so PageRoom can subtract them without wrapping.
    if (ending) (key == userKey ? use->userEnding : use->othersEnding) += bytes;
  }
  struct statvfs fs {};
  if (::fstatvfs(placeFd, &fs) != 0) {
    *why = std::string("the spool's free space cannot be read: ") + std::strerror(errno);
    return false;
  }
  use->free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (limits.spoolBytes != 0) {
    const std::uint64_t held = use->job + use->user + use->others;
    // A spool bound can only lower the free space: with a bound of 1000 MB and 700 held, at most
    // 300 counts as free, and 0 once the bound is reached.
    use->free = std::min(use->free, limits.spoolBytes > held ? limits.spoolBytes - held : 0);
  }
  return true;
}

}  // namespace qx770::printfilter
