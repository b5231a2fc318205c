/*
 * Bounds the disk space of the snapshot folders and copies the newest part of a log file.
 * KeepWithin walks the root, counts a folder only when FolderDate can read its name, and deletes
 * by age until the sum fits. A Collecting object enters its folder in a shared set for as long as
 * it lives; the set and the deletions use one mutex, so the two cannot overlap. CopyNewestPart
 * stands apart from these and works on plain file descriptors.
 */
#include "SdkMainSnapshotStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "nsdk_log.h"

namespace fs = std::filesystem;

namespace orvane::snapshot {

namespace {

std::mutex g_collectingMutex;
std::set<std::string> g_collecting;  // folders being collected, under the mutex

// The bytes of the regular files below a folder (links not followed).
std::uint64_t FolderBytes(const fs::path& folder) {
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // The first error of the walk ends the loop, and the sum so far is returned; an entry whose own
  // status or size cannot be read is merely left out.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const std::uintmax_t n = it->file_size(sec);
    if (!sec) sum += n;
  }
  return sum;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool FolderDate(const std::string& name, std::string& stamp, std::time_t& midnight) {
  const std::size_t underscore = name.rfind('_');
  if (underscore == std::string::npos) return false;
  // "A_B_20240305101500" gives the stamp "20240305101500", from which year 124, month 2 and day 5
  // go into the tm fields; hours, minutes and seconds stay 0 for midnight.
  stamp = name.substr(underscore + 1);
  if (stamp.size() != 14) return false;
  for (char c : stamp)
    if (c < '0' || c > '9') return false;
  struct tm t {};
  t.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(stamp.substr(6, 2));
  // With -1 mktime finds out itself whether summer time applies on that day; a fixed 0 would shift
  // midnight by an hour in summer.
  t.tm_isdst = -1;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31) return false;
  midnight = std::mktime(&t);
  return midnight != static_cast<std::time_t>(-1);
}

Collecting::Collecting(std::string folder) : folder_(std::move(folder)) {
  std::lock_guard<std::mutex> g(g_collectingMutex);
  g_collecting.insert(folder_);
}

Collecting::~Collecting() {
  std::lock_guard<std::mutex> g(g_collectingMutex);
  g_collecting.erase(folder_);
}

std::uint64_t KeepWithin(const std::string& root, std::uint64_t totalBytes, const std::string& keep) {
  struct Folder {
    std::string stamp;
    fs::path path;
    std::uint64_t bytes;
  };
  std::vector<Folder> folders;
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
    Folder f{{}, it->path(), 0};
    std::time_t midnight = 0;
    if (!FolderDate(f.path.filename().string(), f.stamp, midnight)) continue;
    f.bytes = FolderBytes(f.path);
    sum += f.bytes;
    folders.push_back(std::move(f));
  }
  if (ec) NSDK_LOGF(error, "snapshot folder [%s] not read to its end: %s", root.c_str(), ec.message().c_str());
  if (sum <= totalBytes || folders.size() < 2) return sum;
  // All stamps are 14 digits long, so comparing them as text orders them by time; the folder name
  // settles equal stamps.
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.path.filename() < b.path.filename();
  });
  folders.pop_back();  // the newest stays
  // Held over all removals, so a Collecting object cannot be created between the look into the set
  // and the deletion.
  std::lock_guard<std::mutex> g(g_collectingMutex);
  for (const Folder& f : folders) {
    if (sum <= totalBytes) break;
    // The set is searched by path text, so a Collecting folder must be spelled just as the
    // directory walk builds it from `root`.
    if (f.path == fs::path(keep) || g_collecting.count(f.path.string()) > 0) continue;
    std::error_code rec;
    fs::remove_all(f.path, rec);
    if (rec) {
      NSDK_LOGF(error, "DeleteFolder : %s failed: %s", f.path.c_str(), rec.message().c_str());
      // The bytes stay in the sum, so the loop goes on to a newer folder to reach the bound.
      continue;
    }
    sum -= f.bytes;
    NSDK_LOGF(info, "DeleteFolder : %s (the snapshots held more than %llu bytes)", f.path.c_str(),
              static_cast<unsigned long long>(totalBytes));
  }
  return sum;
}

long long CopyNewestPart(const std::string& from, const std::string& to, std::uint64_t limit, std::string& error,
                         bool& partial) {
  partial = false;
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the file-type check below then
  // refuses.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    error = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ::close(in);
    return -1;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // With 25 MiB in the file and a limit of 20 MiB, reading starts at 5 MiB and then moves on to
  // the next line.
  partial = size > limit;
  off_t at = static_cast<off_t>(partial ? size - limit : 0);
  char buf[65536];
  std::size_t skip = 0;  // bytes before the first whole line of a part
  ssize_t n = 0;
  if (at > 0) {
    // The part begins after the first line feed at or after its start.
    do {
      n = ::pread(in, buf, sizeof buf, at);
    } while (n < 0 && errno == EINTR);
    const char* nl = n > 0 ? static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n))) : nullptr;
    skip = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  }
  const mode_t mode = st.st_mode & 0644;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    error = std::strerror(errno);
    ::close(in);
    return -1;
  }
  ::fchmod(out, mode);
  at += static_cast<off_t>(skip);
  long long written = 0;
  bool ok = true;
  // Only what the file held when it was opened: a log that grows meanwhile
  // does not stretch the copy.
  while (ok && static_cast<std::uint64_t>(at) < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - at));
    n = ::pread(in, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the file has become shorter since it was opened; what was read until then
    // counts as the copy.
    if (n <= 0) break;
    ok = WriteAll(out, buf, static_cast<std::size_t>(n));
    at += n;
    written += n;
  }
  // errno is read before the closes below, which may overwrite it.
  if (n < 0 || !ok) error = std::strerror(errno);
  ::close(in);
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(out) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (n < 0 || !ok) {
    ::unlink(to.c_str());  // no half copy left behind
    return -1;
  }
  return written;
}

}  // namespace orvane::snapshot
