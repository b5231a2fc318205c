#include "nsdk_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/console.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <unordered_map>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "nsdk_unload.h"

namespace blog = boost::log;
namespace expr = boost::log::expressions;

namespace nsdk::log {

namespace {
const char* const kNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
}
inline std::ostream& operator<<(std::ostream& os, Severity s) {
  int i = static_cast<int>(s);
  if (i >= 0 && i < 6) os << kNames[i];
  else os << i;
  return os;
}

BOOST_LOG_ATTRIBUTE_KEYWORD(a_severity, "Severity", Severity)
BOOST_LOG_ATTRIBUTE_KEYWORD(a_timestamp, "TimeStamp", boost::posix_time::ptime)
BOOST_LOG_ATTRIBUTE_KEYWORD(a_process, "ProcessID", blog::attributes::current_process_id::value_type)
BOOST_LOG_ATTRIBUTE_KEYWORD(a_thread, "ThreadID", blog::attributes::current_thread_id::value_type)

namespace {

// A log file's name, "SDK_" + 14 digits + "_" + its counter + ".log"; the
// counter in `counter`.
bool IsLogFileName(const std::string& name, unsigned long& counter) {
  constexpr std::size_t kHead = 4 + 14 + 1;  // "SDK_", the time stamp, "_"
  if (name.size() <= kHead + 4 || name.compare(0, 4, "SDK_") != 0 || name[kHead - 1] != '_' ||
      !name.ends_with(".log"))
    return false;
  const std::string digits = name.substr(kHead, name.size() - kHead - 4);
  const std::string stamp = name.substr(4, 14);
  auto allDigits = [](const std::string& t) {
    return !t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!allDigits(digits) || !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  counter = std::stoul(digits);
  return true;
}

// One closed log file of the folder, as the total size sees it.
struct ClosedLog {
  std::string name;
  struct timespec modified;
  unsigned long counter;
  std::uint64_t size;
  ino_t inode;
};

// Removes the oldest closed log files of the folder (open as `dir`) until
// those left hold at most `total` bytes. Counted and removed are only
// regular files of this user with a log file's name and one link; the file
// named `current` and any file that a writer holds (its lock) stay. What
// was removed goes to `removed`.
void KeepClosedLogsWithin(int dir, std::uint64_t total, const std::string& current,
                          std::vector<std::string>& removed) {
  const int listFd = ::dup(dir);
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  if (!listing) {
    ::close(listFd);
    return;
  }
  std::vector<ClosedLog> logs;
  std::uint64_t sum = 0;
  while (dirent* e = ::readdir(listing)) {
    ClosedLog log{e->d_name, {}, 0, 0, 0};
    struct stat st {};
    if (log.name == current || !IsLogFileName(log.name, log.counter)) continue;
    if (::fstatat(dir, log.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1)
      continue;
    log.modified = st.st_mtim;
    log.size = static_cast<std::uint64_t>(st.st_size);
    log.inode = st.st_ino;
    sum += log.size;
    logs.push_back(std::move(log));
  }
  ::closedir(listing);
  if (sum <= total) return;
  // Oldest first: by the last write, then by the name's time stamp and counter.
  std::sort(logs.begin(), logs.end(), [](const ClosedLog& a, const ClosedLog& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    const int stamps = a.name.compare(4, 14, b.name, 4, 14);
    return stamps != 0 ? stamps < 0 : a.counter < b.counter;
  });
  for (const ClosedLog& log : logs) {
    if (sum <= total) break;
    const int fd = ::openat(dir, log.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // The same file as listed, and no writer's: a writer holds its file's lock.
    if (::fstat(fd, &st) == 0 && st.st_ino == log.inode && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(dir, log.name.c_str(), 0) == 0) {
      sum -= log.size;
      removed.push_back(log.name);
    }
    ::close(fd);
  }
}

// File sink that owns its descriptor: opened for appending without following
// a link, created 0644, rotated by size, flushed (written) after every record.
class FileBackend : public blog::sinks::basic_formatted_sink_backend<char, blog::sinks::synchronized_feeding> {
 public:
  FileBackend() = default;
  ~FileBackend() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Points the sink at a folder (a new file in it, counted from 0) or, with
  // `active` false, at the console alone, as before the first Setup. Called with the
  // sink's lock held (`locked_backend`), so no record is being written
  // meanwhile; the sink itself lives as long as the process.
  void Point(bool active, std::string folder, std::uint64_t rotation, std::uint64_t total) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    counter_ = 0;
    active_ = active;
    folder_ = std::move(folder);
    rotation_ = rotation;
    total_ = total;
    std::lock_guard<std::mutex> g(currentMutex_);
    current_.clear();
    notes_.clear();
  }

  void consume(const blog::record_view&, const string_type& line) {
    std::string out = line;
    out.push_back('\n');
    if (!active_) {
      std::fwrite(out.data(), 1, out.size(), stderr);
      return;
    }
    if (fd_ >= 0 && size_ + out.size() >= rotation_ && size_ > 0) Rotate();
    if (fd_ < 0 && !Open()) {
      std::fwrite(out.data(), 1, out.size(), stderr);
      return;
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
  }

  std::string Current() {
    std::lock_guard<std::mutex> g(currentMutex_);
    return current_;
  }
  bool Open() {
    if (fd_ >= 0) return true;
    std::time_t t = nsdk::clk::WallTime();
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
    // The folder itself is not followed when it is a link; the files are
    // opened inside it by name.
    std::string folder = folder_;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    // A name that another user has taken in the shared folder (a link, a
    // file or pipe of theirs) is passed over for the next one.
    std::vector<std::string> taken;
    std::string name;
    int fd = -1;
    struct stat st {};
    for (int tries = 0; tries < kNameTries && fd < 0; ++tries) {
      name = "SDK_" + std::string(stamp) + "_" + std::to_string(counter_) + ".log";
      fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
      if (fd < 0) {
        int e = errno;
        if (e != ELOOP && e != ENXIO && e != EACCES && e != EPERM && e != EISDIR && e != EWOULDBLOCK &&
            e != ETXTBSY)
          break;  // the folder itself is the trouble: no other name helps
      } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) {
        taken.push_back(name);
        ++counter_;
      }
    }
    if (fd < 0) {
      ::close(dir);
      return false;
    }
    // Held while the file is written: the total size never removes it.
    ::flock(fd, LOCK_SH | LOCK_NB);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A file made now gets 0644 whatever the process's umask.
    if (st.st_size == 0 && (st.st_mode & 07777) != 0644) ::fchmod(fd, 0644);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    // The folder was given with a trailing slash; the path then holds "//",
    // which the file system reads as one.
    std::string path = folder_ + "/" + name;
    // The closed files of this run and of earlier runs within the total.
    std::vector<std::string> removed;
    KeepClosedLogsWithin(dir, total_, name, removed);
    ::close(dir);
    {
      std::lock_guard<std::mutex> g(currentMutex_);
      current_ = path;
      if (!taken.empty()) {
        std::string list;
        for (const auto& n : taken) list += (list.empty() ? "" : ", ") + n;
        notes_.emplace_back(Severity::warning, "nsdk_log::Open()log file name " + list +
                                                   " is taken by something not ours (a link, a file of "
                                                   "another user); writing " + name + " instead.");
      }
      for (const auto& n : removed)
        notes_.emplace_back(Severity::info, "nsdk_log::Open()old log file " + n +
                                                " removed: the closed log files held more than " +
                                                std::to_string(total_) + " bytes");
    }
    return true;
  }
  // Records about the opening that are still to be written.
  std::vector<std::pair<Severity, std::string>> TakeNotes() {
    std::lock_guard<std::mutex> g(currentMutex_);
    std::vector<std::pair<Severity, std::string>> n;
    n.swap(notes_);
    return n;
  }

 private:
  void Rotate() {
    ::close(fd_);
    fd_ = -1;
    ++counter_;
  }

  bool active_ = false;
  std::string folder_;
  std::uint64_t rotation_ = 0;
  std::uint64_t total_ = 0;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  unsigned counter_ = 0;
  static constexpr int kNameTries = 100;
  std::mutex currentMutex_;  // current_ and notes_ are read by other threads than the writer
  std::string current_;
  std::vector<std::pair<Severity, std::string>> notes_;
};

using FileSink = blog::sinks::synchronous_sink<FileBackend>;

struct Logger {
  std::mutex m;
  boost::shared_ptr<FileSink> sink;
  boost::shared_ptr<FileBackend> backend;
  std::atomic<int> threshold{static_cast<int>(Severity::error)};
  blog::sources::severity_logger_mt<Severity> source;
  Logger() {
    // The attributes of a record are the source's own, not the logging
    // core's: the core is one for the whole process, shared with a library
    // that carries its own copy of this code, and an attribute left there by
    // that copy would run code of the library after it has been unloaded.
    source.add_attribute("TimeStamp", blog::attributes::local_clock());
    source.add_attribute("ProcessID", blog::attributes::current_process_id());
    source.add_attribute("ThreadID", blog::attributes::current_thread_id());
  }
  ~Logger() {
    if (sink) blog::core::get()->remove_sink(sink);
  }
};
// Never destroyed (threads may log during exit), but by a library that
// releases it as it is unloaded.
Releasable<Logger> g_logger;
Logger& L() { return g_logger.Get(); }

}  // namespace

namespace {

// Error and fatal records that repeat: the same text is written at most once
// a second (clock seam); the next one written tells how many were left out.
class Repeats {
 public:
  // False: leave this record out. `extra` gets the count of those left out.
  void Reset() {
    std::lock_guard<std::mutex> g(m_);
    seen_.clear();
  }
  bool Admit(const std::string& message, std::string& extra) {
    std::lock_guard<std::mutex> g(m_);
    clk::Millis now = clk::Now();
    auto it = seen_.find(message);
    if (it != seen_.end()) {
      if (now - it->second.last < kRepeatWindowMs) {
        ++it->second.left;
        return false;
      }
      if (it->second.left > 0) extra = Format(" (%llu more left out)", it->second.left);
      it->second = Entry{now, 0};
      return true;
    }
    if (seen_.size() >= kMaxTexts) {
      for (auto e = seen_.begin(); e != seen_.end();) {
        if (now - e->second.last >= kRepeatWindowMs) e = seen_.erase(e);
        else ++e;
      }
      if (seen_.size() >= kMaxTexts) seen_.clear();
    }
    seen_.emplace(message, Entry{now, 0});
    return true;
  }

 private:
  struct Entry {
    clk::Millis last;
    unsigned long long left;
  };
  static constexpr std::size_t kMaxTexts = 1024;
  std::mutex m_;
  std::unordered_map<std::string, Entry> seen_;
};
Releasable<Repeats> g_repeats;
Repeats& R() { return g_repeats.Get(); }

void Push(Severity sev, const std::string& message) {
  auto& src = L().source;
  blog::record rec = src.open_record(blog::keywords::severity = sev);
  if (rec) {
    blog::record_ostream strm(rec);
    strm << message;
    strm.flush();
    src.push_record(std::move(rec));
  }
}

}  // namespace

Severity ThresholdFromLevel(long long loglvlProc) {
  auto low = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long long>(loglvlProc) & 0xFFFFu));
  if (low >= 1 && low <= 6) return static_cast<Severity>(low - 1);
  return Severity::error;
}

bool Setup(Severity threshold, const Options& options) {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.m);
  auto core = blog::core::get();
  std::string folder = options.folder.empty() ? names::LogDir() + "/" : options.folder;
  // One sink serves the process from its first Setup on: a later Setup
  // re-points it under its own lock rather than replacing it, since another
  // thread may be inside the sink writing a record at any moment.
  bool opened;
  if (l.sink) {
    auto backend = l.sink->locked_backend();
    backend->Point(true, folder, options.rotationSize, options.maxTotalSize);
    opened = backend->Open();
  } else {
    auto backend = boost::make_shared<FileBackend>();
    backend->Point(true, folder, options.rotationSize, options.maxTotalSize);
    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(expr::stream << expr::format_date_time(a_timestamp, "%Y-%m-%d %H:%M:%S.%f") << ","
                                     << a_severity << "," << a_process << "," << a_thread << ","
                                     << expr::smessage);
    // The file is opened before the sink joins the core: from then on other
    // threads' records reach the backend (under the sink's lock only).
    opened = backend->Open();
    core->add_sink(sink);
    l.sink = sink;
    l.backend = backend;
  }
  l.threshold = static_cast<int>(threshold);
  core->set_filter(a_severity >= threshold);
  R().Reset();  // a new log starts without memory of repeats
  return opened;
}

void Mute() { L().threshold = static_cast<int>(Severity::fatal) + 1; }

void Shutdown() {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.m);
  // The file is closed and later records are dropped; the sink stays for a
  // later Setup (a thread may still be writing through it).
  if (l.sink) l.sink->locked_backend()->Point(false, "", 0, 0);
}

void ReleaseState() {
  g_logger.Release();
  g_repeats.Release();
}

bool Enabled(Severity sev) { return static_cast<int>(sev) >= L().threshold.load(std::memory_order_relaxed); }

void Write(Severity sev, const std::string& message) {
  if (!Enabled(sev)) return;
  if (sev >= Severity::error) {
    std::string extra;
    if (!R().Admit(message, extra)) return;
    Push(sev, extra.empty() ? message : message + extra);
  } else {
    Push(sev, message);
  }
  // What the file sink noted while opening a file is written after the
  // record that made it open one.
  Logger& l = L();
  boost::shared_ptr<FileBackend> backend;
  {
    std::lock_guard<std::mutex> g(l.m);
    backend = l.backend;
  }
  if (backend)
    for (const auto& [noteSeverity, note] : backend->TakeNotes())
      if (Enabled(noteSeverity)) Push(noteSeverity, note);
}

bool PrepareLogFolder(const std::string& folder, std::string& problem) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      problem = "log folder " + path + " cannot be made: " + std::strerror(errno);
      return false;
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    problem = "log folder " + path + (e == ELOOP     ? " is a symbolic link"
                                      : e == ENOTDIR ? " is not a folder"
                                                     : std::string(" cannot be opened: ") + std::strerror(e)) +
              "; it is left as it is";
    return false;
  }
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    problem = "log folder " + path + " cannot be read: " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    problem = "log folder " + path + " belongs to user " + std::to_string(st.st_uid) + "; its mode is left as it is";
  } else if ((st.st_mode & 07777) != 01777 && ::fchmod(fd, 01777) != 0) {
    problem = "log folder " + path + " cannot be shared: " + std::strerror(errno);
  } else {
    ok = true;
  }
  ::close(fd);
  return ok;
}

std::string CurrentFile() {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.m);
  return l.backend ? l.backend->Current() : std::string();
}

std::string ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "...";
  }
}

std::string Prefix(const char* file, const char* function) {
  std::string f = file ? file : "";
  auto slash = f.find_last_of('/');
  if (slash != std::string::npos) f.erase(0, slash + 1);
  auto dot = f.find_last_of('.');
  if (dot != std::string::npos) f.erase(dot);
  return f + "::" + (function ? function : "") + "()";
}

std::string VFormat(const char* fmt, va_list ap) {
  if (!fmt) return {};
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap2);
  va_end(ap2);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace nsdk::log
