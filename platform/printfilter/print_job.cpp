/*
 * Holds a print job's pages as files in a job folder of its own until they are printed or given
 * up. Make and MakeForQueue open the folder above and let MakeIn create, open and lock the job's;
 * the page methods then work from that descriptor, not from the path. The lock shows
 * RemoveStaleFolders in other processes that the folder is in use. g_stop, one for the process,
 * repeats the latest folder's descriptors, name and highest page number for the signal handler.
 */
#include "print_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>
#include <algorithm>

#include "nsdk_clock.h"
#include "nsdk_names.h"

namespace qx770::printfilter {

namespace {

std::string Errno() { return std::strerror(errno); }

// What a stop of the process needs to remove the folder: set before the
// handler is installed, read only by it.
struct StopCleanup {
  int rootFd = -1;
  int folderFd = -1;
  char name[64] = {};
  // The highest page number named so far, raised by SpoolFolder::Page; atomic, since the signal
  // may come in the middle of a change.
  std::atomic<int> pages{0};
};
StopCleanup g_stop;

// "job_<n>.raw" into `out` without the library (safe in a signal handler).
void LeafOf(int n, char* out) {
  char digits[12];
  int d = 0;
  // Runs at least once, so 0 gives "job_0.raw". The digits come out last first and are copied back
  // reversed: 120 is held as 0, 2, 1. The result takes at most 20 bytes, within the 32 the callers
  // give.
  do {
    digits[d++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && d < 11);
  const char prefix[] = "job_";
  int o = 0;
  for (const char* c = prefix; *c; ++c) out[o++] = *c;
  while (d > 0) out[o++] = digits[--d];
  for (const char* c = ".raw"; *c; ++c) out[o++] = *c;
  out[o] = '\0';
}

// Runs as a signal handler and so keeps to plain system calls and an atomic read. Putting the
// default action back and raising the signal again ends the process as stopped by that signal,
// once this handler returns.
void RemoveFromStop(int signal) {
  if (g_stop.folderFd >= 0) {
    char leaf[32];
    const int pages = g_stop.pages.load();
    for (int n = 1; n <= pages + 1; ++n) {
      LeafOf(n, leaf);
      ::unlinkat(g_stop.folderFd, leaf, 0);
    }
    ::unlinkat(g_stop.rootFd, g_stop.name, AT_REMOVEDIR);
  }
  const char text[] = "INFO: Job stopped; its spooled pages are removed\n";
  (void)!::write(2, text, sizeof text - 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

std::vector<std::string> FolderEntries(int fd, const std::string& prefix) {
  std::vector<std::string> names;
  // closedir closes the descriptor it works on; the copy keeps the caller's open. A failure gives
  // an empty list, which looks the same as an empty folder.
  int dup = ::dup(fd);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return names;
  }
  // The copy shares its position with `fd`: read from the start, whoever
  // read the folder before.
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

namespace {

// Removes every entry from the folder `fd`, the folders in it (a few
// levels deep, never through a link) with what they hold.
void EmptyFolder(int fd, int depth = 0) {
  for (const auto& name : FolderEntries(fd, "")) {
    // Unlinking first needs no look at the type: files and links go at once, and EISDIR leads on
    // into a folder. One met at depth 4 is left, and the folders above it stay with it, since only
    // empty ones can be removed.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR || depth >= 4) continue;
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    EmptyFolder(sub, depth + 1);
    ::close(sub);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// A fresh folder "<stem>XXXXXX" (six random letters and digits) in the
// folder `placeFd`, 0700; its name, or "" with errno set.
std::string MakeFreshFolder(int placeFd, const std::string& stem) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    // Making the folder is itself the test that the name is free, so two processes cannot both get
    // it.
    if (::mkdirat(placeFd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

// Seconds of real time a wait of `ms` system milliseconds takes.
long long RealSeconds(long long ms) {
  return std::chrono::duration_cast<std::chrono::seconds>(nsdk::clk::RealDuration(ms)).count();
}

// Removes the job folders of this user (of anyone, for root: the queues'
// backend) in the folder `rootFd` that no process holds and that are older
// than kStaleFolderMs: left by a process that was killed.
void RemoveStaleFolders(int rootFd) {
  const std::time_t now = std::time(nullptr);
  for (const auto& name : FolderEntries(rootFd, "job.")) {
    struct stat st {};
    // The age also covers a folder just made: between its making and its lock in MakeIn nobody
    // holds it, and its fresh time is what keeps it from being removed.
    if (::fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != ::geteuid() && ::geteuid() != 0) || now - st.st_mtime < RealSeconds(kStaleFolderMs))
      continue;
    int fd = ::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The system drops the lock when the last process holding it ends, so a lock got without
    // waiting means the folder has no holder left; a live job's is passed over.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      EmptyFolder(fd);
      ::unlinkat(rootFd, name.c_str(), AT_REMOVEDIR);
    }
    ::close(fd);
  }
}

}  // namespace

// Takes the digest so far and returns the next, so a page can be fed in pieces: the result depends
// on the bytes and their order, not on where they were cut.
std::uint64_t Digest(std::uint64_t digest, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) digest = (digest ^ data[i]) * 0x100000001b3ull;
  return digest;
}

std::string SpoolUserKey(const std::string& user) {
  // A dot ends the key in "job.KEY.XXXXXX", so a name with one is replaced by "~" and 16 hex
  // digits: folders of "a.b" would otherwise also begin with "job.a." like those of "a".
  if (nsdk::names::IsSafeName(user) && user.find('.') == std::string::npos) return user;
  const std::uint64_t digest =
      Digest(kDigestStart, reinterpret_cast<const unsigned char*>(user.data()), user.size());
  char text[24];
  std::snprintf(text, sizeof text, "~%016llx", static_cast<unsigned long long>(digest));
  return text;
}

SpoolFolder::~SpoolFolder() { Remove(); }

bool SpoolFolder::Make(std::string* why, bool removeOnStop) {
  const std::string root = nsdk::names::Path(nsdk::names::kSpoolDir);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    *why = "The spool folder " + root + " cannot be made: " + ec.message();
    return false;
  }
  rootFd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) {
    *why = "The spool folder " + root + " cannot be opened: " + Errno();
    return false;
  }
  return MakeIn(root, "job.", removeOnStop, why);
}

namespace {

// Whether the folder open as `fd` is this user's alone: its owner, and no
// other user or group may write in it.
bool OwnAlone(int fd, const std::string& path, std::string* why) {
  struct stat st {};
  // 022 are the write bits of group and others: 0755 passes, 0775 does not. Looking through the
  // open descriptor means the folder checked is the one used afterwards.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0)
    return true;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  *why = "The folder " + path + " is not uid " + std::to_string(::geteuid()) + "'s alone (owner uid " +
         std::to_string(st.st_uid) + ", mode " + mode + "): the job's pages are not spooled";
  return false;
}

}  // namespace

bool SpoolFolder::MakeForQueue(const std::string& user, std::string* why) {
  // The backend's own spool and every folder above it up to the
  // installation's root are opened step by step, each from the one above by
  // its descriptor and never through a link, made when missing, and used
  // only while each is this user's (root's) alone: nobody else can move the
  // spool, or a folder above it, or put a link in its place.
  std::string path = nsdk::names::Root();
  const std::string top = path.empty() ? "/" : path;
  const std::string place = nsdk::names::Path(nsdk::names::kBackendSpoolDir);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = "The installation's root " + top + " cannot be opened: " + Errno();
    return false;
  }
  if (!OwnAlone(fd, top, why)) {
    ::close(fd);
    return false;
  }
  const std::string steps = std::string(nsdk::names::kBackendSpoolDir).substr(1);
  for (std::size_t start = 0; start <= steps.size();) {
    std::size_t end = steps.find('/', start);
    if (end == std::string::npos) end = steps.size();
    const std::string part = steps.substr(start, end - start);
    start = end + 1;
    path += "/" + part;
    // A failure is not examined here: the folder may simply exist already, and other trouble shows
    // when it is opened next.
    const bool made = ::mkdirat(fd, part.c_str(), 0755) == 0;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openErr = errno;
    ::close(fd);
    fd = next;
    if (fd < 0) {
      *why = "The folder " + path + " cannot be opened as a folder, never through a link: " +
             std::strerror(openErr) + "; the job's pages are not spooled";
      return false;
    }
    // The umask may have taken bits from mkdirat's mode. A folder that was there before keeps its
    // mode and is judged as it is.
    if (made) ::fchmod(fd, 0755);
    if (!OwnAlone(fd, path, why)) {
      ::close(fd);
      return false;
    }
  }
  rootFd_ = fd;
  return MakeIn(place, "job." + SpoolUserKey(user) + ".", false, why);
}

bool SpoolFolder::MakeIn(const std::string& place, const std::string& stem, bool removeOnStop, std::string* why) {
  RemoveStaleFolders(rootFd_);
  const std::string name = MakeFreshFolder(rootFd_, stem);
  if (name.empty()) {
    *why = "No job folder can be made in the spool folder " + place + ": " + Errno();
    return false;
  }
  const std::string folder = place + "/" + name;
  // The lock taken next belongs to this open descriptor, which a forked process shares; that is
  // how the keeper of KeepFor goes on holding the folder.
  folderFd_ = ::openat(rootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Private to this user: 0700 whatever the umask.
  if (folderFd_ < 0 || ::fchmod(folderFd_, 0700) != 0 || ::flock(folderFd_, LOCK_EX | LOCK_NB) != 0) {
    *why = "The job folder " + folder + " cannot be held: " + Errno();
    ::unlinkat(rootFd_, name.c_str(), AT_REMOVEDIR);
    return false;
  }
  // From here on the folder is this object's to remove; Remove and the destructor do nothing while
  // path_ is empty.
  path_ = folder;
  g_stop.rootFd = rootFd_;
  std::memcpy(g_stop.name, name.c_str(), std::min(name.size() + 1, sizeof g_stop.name - 1));
  g_stop.folderFd = folderFd_;
  if (!removeOnStop) return true;
  struct sigaction sa {};
  sa.sa_handler = RemoveFromStop;
  sigemptyset(&sa.sa_mask);
  // Both signals are held back while the handler runs, so a second stop does not cut into the
  // removal.
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return true;
}

bool SpoolFolder::GiveTo(uid_t uid, gid_t gid, std::string* why) const {
  // The folder itself is given last: its mode 0700 keeps an ordinary new owner out until the pages
  // in it are already theirs.
  for (const auto& name : FolderEntries(folderFd_, ""))
    if (::fchownat(folderFd_, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      *why = "The job's page " + path_ + "/" + name + " cannot be given to uid " + std::to_string(uid) + ": " + Errno();
      return false;
    }
  if (::fchown(folderFd_, uid, gid) != 0) {
    *why = "The job folder " + path_ + " cannot be given to uid " + std::to_string(uid) + ": " + Errno();
    return false;
  }
  return true;
}

std::string SpoolFolder::Page(int n) const {
  // Naming a page also raises the handler's count, so that a stop covers its number. The loop
  // keeps the larger one: from 5, page 3 leaves it at 5 and page 8 makes it 8.
  int seen = g_stop.pages.load();
  while (n > seen && !g_stop.pages.compare_exchange_weak(seen, n)) {
  }
  return Base() + std::to_string(n) + ".raw";
}

std::string SpoolFolder::PageLeaf(int n) const {
  const std::string path = Page(n);
  return path.substr(path.rfind('/') + 1);
}

bool SpoolFolder::CreatePage(int n, PageFile* file, std::string* why) const {
  return file->Create(folderFd_, PageLeaf(n), Page(n), why);
}

bool SpoolFolder::LinkPage(int from, int to, std::string* why) const {
  if (::linkat(folderFd_, PageLeaf(from).c_str(), folderFd_, PageLeaf(to).c_str(), 0) == 0) return true;
  *why = "cannot make " + Page(to) + " a name of " + Page(from) + ": " + Errno();
  return false;
}

bool SpoolFolder::MovePage(int from, int to, std::string* why) const {
  // Unlike a link, a rename replaces a file that has the new name, so the caller must see that it
  // is free. `why` gets the bare reason, which LayOutPages puts into its message.
  if (::renameat(folderFd_, PageLeaf(from).c_str(), folderFd_, PageLeaf(to).c_str()) == 0) return true;
  *why = Errno();
  return false;
}

bool SpoolFolder::RemovePage(int n, std::string* why) const {
  if (::unlinkat(folderFd_, PageLeaf(n).c_str(), 0) == 0) return true;
  *why = "cannot remove " + Page(n) + ": " + Errno();
  return false;
}

bool SpoolFolder::SamePages(int a, int b) const {
  const int fa = ::openat(folderFd_, PageLeaf(a).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int fb = ::openat(folderFd_, PageLeaf(b).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool same = fa >= 0 && fb >= 0;
  struct stat sa {}, sb {};
  same = same && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
         sa.st_size == sb.st_size;
  std::vector<char> bufA(65536), bufB(65536);
  for (off_t at = 0; same && at < sa.st_size;) {
    // The second file is asked for just as many bytes as the first gave. A failed or shorter read
    // counts as different, which costs PageStreamReader::Next room in the spool but does not join
    // unlike pages.
    const ssize_t n = ::pread(fa, bufA.data(), bufA.size(), at);
    same = n > 0 && ::pread(fb, bufB.data(), static_cast<std::size_t>(n), at) == n &&
           std::memcmp(bufA.data(), bufB.data(), static_cast<std::size_t>(n)) == 0;
    at += n > 0 ? n : 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

bool SpoolFolder::AwaitPagesTaken(int pages, std::string* why) const {
  const nsdk::clk::Millis end = nsdk::clk::Now() + kPagesTakenWaitMs;
  for (;;) {
    int left = 0;
    for (int n = 1; n <= pages; ++n) {
      char leaf[32];
      LeafOf(n, leaf);
      struct stat st {};
      if (::fstatat(folderFd_, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) ++left;
    }
    if (left == 0) return true;
    if (nsdk::clk::Now() >= end) {
      *why = std::to_string(left) + " page(s) of the job were not printed in time; they are removed";
      return false;
    }
    nsdk::clk::SleepMs(200);
  }
}

void SpoolFolder::Remove() {
  // The descriptors stay open until the process ends: a stop signal that
  // comes meanwhile still names this folder.
  if (folderFd_ < 0 || path_.empty()) return;
  EmptyFolder(folderFd_);
  ::unlinkat(rootFd_, path_.substr(path_.rfind('/') + 1).c_str(), AT_REMOVEDIR);
  path_.clear();
}

void DetachFromJob(bool keepStatus, std::initializer_list<int> keep) {
  ::setsid();
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Standard input and output (and error, unless the status is kept) are pointed at /dev/null
  // rather than closed, so that files opened later do not get their numbers.
  for (int fd = 0; fd <= (keepStatus ? 1 : 2); ++fd) ::dup2(null, fd);
  CloseDescriptorsBut(keep);
}

void CloseDescriptorsBut(std::initializer_list<int> keep) {
  for (int fd = 3; fd < 1024; ++fd)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

void SpoolFolder::KeepFor(long long ms) {
  if (folderFd_ < 0 || path_.empty()) return;
  const auto until = std::chrono::steady_clock::now() + nsdk::clk::RealDuration(ms);
  std::fflush(nullptr);
  // The child keeps the folder and its lock and waits; the caller goes on at once. When the fork
  // fails path_ stays set, so the destructor still removes the folder.
  const pid_t pid = ::fork();
  if (pid == 0) {
    DetachFromJob(false, {folderFd_, rootFd_});
    // The pages the order still prints from: every page but the kept ones.
    auto printing = [&] {
      for (const std::string& name : FolderEntries(folderFd_, ""))
        if (name.ends_with(".raw") && !name.starts_with("kept_")) return true;
      return false;
    };
    while (printing() && std::chrono::steady_clock::now() < until) ::sleep(1);
    // _exit runs no destructors, so the removal is done here.
    Remove();
    ::_exit(0);
  }
  // This process forgets the folder (its lock goes with the keeper, or
  // with this process when there is none).
  if (pid > 0) path_.clear();
}

bool SpoolFolder::KeepPages(int pages, std::string* why) const {
  for (int n = 1; n <= pages; ++n) {
    char leaf[32];
    LeafOf(n, leaf);
    const std::string kept = "kept_" + std::to_string(n) + ".raw";
    // A second hard link: when the job_ name goes after printing, the kept_ one still holds the
    // bytes, without a second copy on the disk. So this must run before the pages are taken.
    if (::linkat(folderFd_, leaf, folderFd_, kept.c_str(), 0) != 0) {
      *why = "The job's page " + path_ + "/" + leaf + " cannot be kept: " + Errno();
      return false;
    }
  }
  return true;
}

bool SpoolFolder::PagesAgain(const std::string& prefix, const std::vector<int>& pages, std::string* why) const {
  // With the prefix "again_" and pages {2, 2, 5}, again_1.raw and again_2.raw become names of
  // kept_2.raw and again_3.raw one of kept_5.raw. KeepPages must have run; a name left from an
  // earlier printing is removed first, as a link cannot replace it.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string kept = "kept_" + std::to_string(pages[i]) + ".raw";
    const std::string leaf = prefix + std::to_string(i + 1) + ".raw";
    ::unlinkat(folderFd_, leaf.c_str(), 0);
    if (::linkat(folderFd_, kept.c_str(), folderFd_, leaf.c_str(), 0) != 0) {
      *why = "The job's page " + path_ + "/" + kept + " cannot be printed again: " + Errno();
      return false;
    }
  }
  return true;
}

PageFile::~PageFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PageFile::Create(int folderFd, const std::string& leaf, const std::string& path, std::string* why) {
  // O_EXCL refuses a name that exists, so writing a page cannot change the bytes of another page
  // linked under that name.
  fd_ = ::openat(folderFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    *why = "cannot write " + path + ": " + Errno();
    return false;
  }
  ::fchmod(fd_, 0600);
  path_ = path;
  return true;
}

bool PageFile::Write(const void* data, std::size_t size, std::string* why) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t done = 0; done < size;) {
    ssize_t w = ::write(fd_, p + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *why = "cannot write " + path_ + ": " + (w < 0 ? Errno() : std::string("nothing written"));
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool PageFile::Close(std::string* why) {
  int fd = fd_;
  // Forgotten before the close, so that the destructor does not close the number again, even after
  // a failure. Some file systems report a failed write only at close, which is why the result
  // counts.
  fd_ = -1;
  if (::close(fd) != 0) {
    *why = "cannot write " + path_ + ": " + Errno();
    return false;
  }
  return true;
}

bool CopyPage(const std::string& from, const SpoolFolder& spool, int n, std::string* why) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *why = "cannot read " + from;
    return false;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    *why = from + " is not a regular file";
    return false;
  }
  PageFile out;
  if (!spool.CreatePage(n, &out, why)) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (!out.Write(buf, static_cast<std::size_t>(n), why)) {
      ok = false;
      break;
    }
  }
  // Close comes first in the condition, so the file is closed even when the copying failed.
  ok = out.Close(why) && ok;
  ::close(in);
  if (!ok) *why = "cannot copy " + from;
  return ok;
}

// Two written pages and files {1, 1, 2}, for example, move page 2 to 5 and page 1 to 4; then 4 is
// linked as 1 and moved to 2, and 5 is moved to 3.
bool LayOutPages(const SpoolFolder& spool, int written, const std::vector<int>& files, std::string* why) {
  const int count = static_cast<int>(files.size());
  bool identity = count == written;
  for (int n = 1; identity && n <= count; ++n) identity = files[n - 1] == n;
  if (identity) return true;
  // The pages move past the last file first; then each file is another name
  // of its page (the spool holds each page once, however often it prints),
  // and the page's last file the page itself.
  auto fail = [why](int page, const std::string& reason) {
    *why = "The job's page " + std::to_string(page) + " cannot be laid out: " + reason;
    return false;
  };
  // Called for its side effect: the handler's count covers the highest name before a page gets it.
  spool.Page(count + written);
  std::string reason;
  // Highest first, so each target is free: with three pages and one file, 3 goes to 4, 2 to 3, 1
  // to 2. Counting upwards, page 1 would replace page 2.
  for (int page = written; page >= 1; --page)
    if (!spool.MovePage(page, count + page, &reason)) return fail(page, reason);
  for (int n = 1; n <= count; ++n) {
    const int page = files[n - 1];
    if (std::find(files.begin() + n, files.end(), page) != files.end()) {
      if (!spool.LinkPage(count + page, n, &reason)) return fail(page, reason);
    } else if (!spool.MovePage(count + page, n, &reason)) {
      return fail(page, reason);
    }
  }
  return true;
}

}  // namespace qx770::printfilter
