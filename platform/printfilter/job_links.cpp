#include "job_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "nsdk_names.h"
#include "nsdk_store.h"

namespace qx770::printfilter {

namespace {

// The folder as it must be: a folder (not a link) of root's, 0700; made
// (and its parent, 0755) when missing. False with the reason when it is not
// and cannot be.
bool PrivateFolder(const std::string& path, std::string* why) {
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  ::mkdir(path.c_str(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *why = "the folder " + path + " cannot be made: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    *why = "the folder " + path + " is not a folder of root's";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    *why = "the folder " + path + " cannot be made private: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

JobLinks::JobLinks() : folder_(nsdk::names::Path("/var/spool/qx770-links")) {}

std::string JobLinks::FileName(const JobKey& key) const {
  return folder_ + "/" + key.job + "." + std::to_string(key.created) + "." + std::to_string(key.document);
}

std::string JobLinks::QueueFileName(const JobKey& key) const {
  const std::string queue = nsdk::names::IsSafeName(key.queue) ? key.queue : "queue";
  return folder_ + "/" + queue + "." + key.job + "." + std::to_string(key.created) + "." +
         std::to_string(key.document);
}

std::optional<LinkedOrder> JobLinks::Find(const JobKey& key) const {
  int fd = ::open(FileName(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A link written before links were the job's whatever its queue (a
  // backend of the earlier version left it, the job is run again now).
  if (fd < 0 && errno == ENOENT) fd = ::open(QueueFileName(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256] = {};
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  const ssize_t n = own ? ::read(fd, buf, sizeof buf - 1) : -1;
  ::close(fd);
  unsigned printerNo = 0, orderId = 0, uid = 0, from = 0, copies = 0, cut = 0;
  long long completed = 0;
  char run[72] = {};
  const int fields = n > 0 ? std::sscanf(buf, "order %u %u %u %71s %u %u %lld %u", &printerNo, &orderId, &uid, run,
                                         &from, &copies, &completed, &cut)
                           : 0;
  if (fields < 3 || fields == 5 || printerNo > 16 || orderId == 0 || completed < 0) return std::nullopt;
  // A link without its run (or with one this backend never writes) names
  // an order of no known run.
  std::string runText = fields >= 4 ? run : "";
  if (runText == "-" || runText.find_first_not_of("0123456789abcdef-.") != std::string::npos) runText.clear();
  if (fields == 4) from = copies = 0;
  if (fields < 7) completed = 0;
  return LinkedOrder{printerNo, orderId, uid, runText, from, copies, completed, fields == 8, fields == 8 ? cut : 0};
}

LinkUse UseOfLink(const std::optional<LinkedOrder>& link, long long completed) {
  if (completed != 0 && (!link || link->completed != completed)) return LinkUse::reprint;
  return link ? LinkUse::follow : LinkUse::handOver;
}

bool JobLinks::Keep(const JobKey& key, const LinkedOrder& order, std::string* why) const {
  if (::geteuid() != 0) {
    *why = "only root keeps the links of jobs to orders";
    return false;
  }
  if (!PrivateFolder(folder_, why)) return false;
  const std::string path = FileName(key), temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const std::string run = order.run.empty() ? "-" : order.run;
  const std::string text = "order " + std::to_string(order.printerNo) + " " + std::to_string(order.orderId) + " " +
                           std::to_string(order.uid) + " " + run + " " + std::to_string(order.from) + " " +
                           std::to_string(order.copies) + " " + std::to_string(order.completed) +
                           (order.ended ? " " + std::to_string(order.cut) : std::string()) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  DropOldest();
  return true;
}

namespace {

// Removes the job's lock `path` when nobody holds it: a backend killed
// before it let its lock go (its holder removes it otherwise). One that
// opens the file meanwhile finds the name gone once it holds it, and takes
// a new one (JobLock::TryTake).
void DropLockLeft(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  ::close(fd);
}

}  // namespace

void JobLinks::DropOldest() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return;
  std::vector<std::pair<long long, std::string>> links;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A job's lock that nobody holds any more goes with the links.
    if (name.ends_with(".lock")) {
      DropLockLeft(folder_ + "/" + name);
      continue;
    }
    struct stat st {};
    if (::lstat((folder_ + "/" + name).c_str(), &st) == 0)
      links.emplace_back(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec, name);
  }
  ::closedir(dir);
  if (links.size() <= kKept) return;
  std::sort(links.begin(), links.end());
  for (std::size_t i = 0; i + kKept < links.size(); ++i) ::unlink((folder_ + "/" + links[i].second).c_str());
}

std::string JobRecords::FileName(const std::string& job, long long created) const {
  return folder() + "/" + job + "." + std::to_string(created) + ".record";
}

JobRecords::Read JobRecords::Find(const JobKey& key) const {
  Read read;
  const std::string path = FileName(key.job, key.created);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No record: the links of an earlier version, document by document.
    std::vector<LinkedOrder> links;
    for (int document = 1; document <= 1000; ++document) {
      JobKey doc = key;
      doc.document = document;
      const std::optional<LinkedOrder> link = links_.Find(doc);
      if (!link) break;
      links.push_back(*link);
    }
    if (links.empty()) return read;
    read.found = Found::links;
    read.record = RecordOfLinks(key, links);
    return read;
  }
  // A record is a few hundred bytes a document; one past this bound is none.
  constexpr std::size_t kMost = 1 << 20;
  std::string text;
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                   static_cast<std::size_t>(st.st_size) <= kMost;
  if (own) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMost) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  read.found = Found::refused;
  if (!own) {
    read.why = "the job's record " + path + " is not a file of its reader's user alone";
    return read;
  }
  std::string why;
  std::optional<JobRecord> record = ParseRecord(text, &why);
  if (!record) {
    read.why = "the job's record " + path + " is refused: " + why;
    return read;
  }
  if (record->job != key.job || record->created != key.created) {
    read.why = "the job's record " + path + " is refused: it names another job";
    return read;
  }
  read.found = Found::record;
  read.record = std::move(*record);
  return read;
}

bool JobRecords::Keep(const JobRecord& record, std::string* why) const {
  if (::geteuid() != 0) {
    *why = "only root keeps the records of jobs";
    return false;
  }
  if (!PrivateFolder(folder(), why)) return false;
  const std::string path = FileName(record.job, record.created);
  // The writer's own new file: the backend and its guard may write at once.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = RecordText(record);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == text.size() && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(written ? errno : err);
    ::unlink(temporary.c_str());
    return false;
  }
  if (const int dir = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  links_.DropOldest();
  return true;
}

namespace {

// The order a link (or the backend, in a link's terms) names, as a record
// keeps it: one ended for good (the job paused, held or moved) with its
// cuts, never more than its copies.
RecordOrder OrderOfLink(const LinkedOrder& link) {
  RecordOrder order;
  order.printerNo = link.printerNo;
  order.orderId = link.orderId;
  order.uid = link.uid;
  order.run = link.run;
  order.from = link.from;
  order.copies = link.copies;
  if (link.ended) {
    order.ended = order.cancelled = true;
    order.cut = link.copies == 0 ? link.cut : std::min(link.cut, link.copies);
  }
  return order;
}

}  // namespace

std::optional<LinkedOrder> JobRecords::FindOrder(const JobKey& key, std::string* refused,
                                                 std::string* serial) const {
  refused->clear();
  serial->clear();
  const Read read = Find(key);
  if (read.found == Found::refused) *refused = read.why;
  if (read.found != Found::record && read.found != Found::links) return std::nullopt;
  if (key.document < 1 || key.document > static_cast<int>(read.record.documents.size())) return std::nullopt;
  const RecordDocument& document = read.record.documents[static_cast<std::size_t>(key.document - 1)];
  if (!document.order || document.order->orderId == 0) return std::nullopt;
  const RecordOrder& o = *document.order;
  LinkedOrder link{o.printerNo, o.orderId, o.uid, o.run, o.from, o.copies, read.record.completed};
  *serial = read.record.serial;
  // An order cancelled for good (the job paused, held or moved): its cuts
  // are the document's, the next run prints the rest.
  if (o.ended && o.cancelled) {
    link.ended = true;
    link.cut = o.cut;
  }
  return link;
}

bool JobRecords::KeepOrder(const JobKey& key, const LinkedOrder& order, std::string* why) const {
  if (key.document < 1) {
    *why = "no document " + std::to_string(key.document);
    return false;
  }
  Read read = Find(key);
  JobRecord record;
  if (read.found == Found::record || read.found == Found::links) record = std::move(read.record);
  record.job = key.job;
  record.created = key.created;
  record.queue = key.queue;
  record.serial = key.serial;
  // A reprint's orders start the record afresh: no order of the printing
  // before is the reprint's.
  if (record.completed != order.completed) record.documents.clear();
  record.completed = order.completed;
  while (static_cast<int>(record.documents.size()) < key.document) {
    RecordDocument document;
    document.number = static_cast<int>(record.documents.size()) + 1;
    record.documents.push_back(document);
  }
  record.documents[static_cast<std::size_t>(key.document - 1)].order = OrderOfLink(order);
  record.phase = order.ended ? JobPhase::left : JobPhase::printing;
  record.stop = order.ended ? RecordStop::requeue : RecordStop::none;
  return Keep(record, why);
}

JobRecord RecordOfLinks(const JobKey& key, const std::vector<LinkedOrder>& links) {
  JobRecord record;
  record.queue = key.queue;
  record.job = key.job;
  record.created = key.created;
  record.phase = JobPhase::printing;
  int number = 0;
  for (const LinkedOrder& link : links) {
    RecordDocument document;
    document.number = ++number;
    document.order = OrderOfLink(link);
    record.documents.push_back(document);
    record.completed = link.completed;
  }
  if (!links.empty() && links.back().ended) {
    record.phase = JobPhase::left;
    record.stop = RecordStop::requeue;
  }
  return record;
}

JobLock::~JobLock() {
  if (fd_ < 0) return;
  // Removed while held: a process that waits for it finds its file gone and
  // takes a new one.
  ::unlink(path_.c_str());
  ::close(fd_);
}

JobLock::Take JobLock::TryTake(const std::string& job, long long created, std::string* why) {
  if (fd_ >= 0) return Take::held;
  if (!PrivateFolder(folder_, why)) return Take::failed;
  const std::string path = folder_ + "/" + job + "." + std::to_string(created) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return Take::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Take::busy;
    *why = "cannot lock " + path + ": " + std::strerror(err);
    return Take::failed;
  }
  // The file locked must still be the one of the name (its last holder
  // removes it before it lets it go).
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev || !S_ISREG(named.st_mode)) {
    ::close(fd);
    return Take::busy;
  }
  fd_ = fd;
  path_ = path;
  return Take::held;
}

std::string PrintServerRun() {
  const int fd = ::shm_open(nsdk::store::StoreName().c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return "";
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!known) return "";
  // The boot: a store's number is given again after the machine restarts.
  std::string boot;
  if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, f)) boot = text;
    std::fclose(f);
  }
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  if (boot.empty() || boot.find_first_not_of("0123456789abcdef-") != std::string::npos) boot = "0";
  char store[48];
  std::snprintf(store, sizeof store, ".%llx.%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return boot + store;
}

}  // namespace qx770::printfilter
