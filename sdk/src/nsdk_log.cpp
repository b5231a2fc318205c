#include "nsdk_log.h"

#include <fcntl.h>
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
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "nsdk_names.h"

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



// File sink that owns its descriptor: opened for appending without following
// a link, created 0644, rotated by size, flushed (written) after every record.
class FileBackend : public blog::sinks::basic_formatted_sink_backend<char, blog::sinks::synchronized_feeding> {
 public:
  FileBackend(std::string folder, std::uint64_t rotation, std::uint64_t total)
      : folder_(std::move(folder)), rotation_(rotation), total_(total) {}
  ~FileBackend() {
    if (fd_ >= 0) ::close(fd_);
  }

  void consume(const blog::record_view&, const string_type& line) {
    std::string out = line;
    out.push_back('\n');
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
    std::time_t t = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
    // The folder is given with a trailing slash; the path then holds "//",
    // which the file system reads as one.
    std::string path = folder_ + "/SDK_" + stamp + "_" + std::to_string(counter_) + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    // A file made now gets 0644 whatever the process's umask.
    if (st.st_size == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0644) ::fchmod(fd, 0644);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    {
      std::lock_guard<std::mutex> g(currentMutex_);
      current_ = path;
    }
    written_.push_back(path);
    return true;
  }

 private:
  void Rotate() {
    ::close(fd_);
    fd_ = -1;
    ++counter_;
    EnforceTotal();
  }
  // Keep the files written by this process below the total size; the oldest go first.
  void EnforceTotal() {
    std::uint64_t sum = 0;
    std::vector<std::uint64_t> sizes;
    for (const auto& f : written_) {
      struct stat st {};
      std::uint64_t s = (::lstat(f.c_str(), &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
      sizes.push_back(s);
      sum += s;
    }
    size_t i = 0;
    while (sum > total_ && i < written_.size()) {
      ::unlink(written_[i].c_str());
      sum -= sizes[i];
      ++i;
    }
    written_.erase(written_.begin(), written_.begin() + static_cast<long>(i));
  }

  std::string folder_;
  std::uint64_t rotation_;
  std::uint64_t total_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  unsigned counter_ = 0;
  std::mutex currentMutex_;  // current_ is read by other threads than the writer
  std::string current_;
  std::deque<std::string> written_;
};

using FileSink = blog::sinks::synchronous_sink<FileBackend>;

struct Logger {
  std::mutex m;
  boost::shared_ptr<FileSink> sink;
  boost::shared_ptr<FileBackend> backend;
  std::atomic<int> threshold{static_cast<int>(Severity::error)};
  blog::sources::severity_logger_mt<Severity> source;
  Logger() {
    blog::add_common_attributes();
  }
};
Logger& L() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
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
  if (l.sink) {
    core->remove_sink(l.sink);
    l.sink.reset();
    l.backend.reset();
  }
  std::string folder = options.folder.empty() ? names::LogDir() + "/" : options.folder;
  auto backend = boost::make_shared<FileBackend>(folder, options.rotationSize, options.maxTotalSize);
  auto sink = boost::make_shared<FileSink>(backend);
  sink->set_formatter(expr::stream << expr::format_date_time(a_timestamp, "%Y-%m-%d %H:%M:%S.%f") << ","
                                   << a_severity << "," << a_process << "," << a_thread << ","
                                   << expr::smessage);
  core->add_sink(sink);
  l.sink = sink;
  l.backend = backend;
  l.threshold = static_cast<int>(threshold);
  core->set_filter(a_severity >= threshold);
  return backend->Open();
}

void Mute() { L().threshold = static_cast<int>(Severity::fatal) + 1; }

void Shutdown() {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.m);
  if (l.sink) {
    blog::core::get()->remove_sink(l.sink);
    l.sink.reset();
    l.backend.reset();
  }
}

bool Enabled(Severity sev) { return static_cast<int>(sev) >= L().threshold.load(std::memory_order_relaxed); }

void Write(Severity sev, const std::string& message) {
  if (!Enabled(sev)) return;
  auto& src = L().source;
  blog::record rec = src.open_record(blog::keywords::severity = sev);
  if (rec) {
    blog::record_ostream strm(rec);
    strm << message;
    strm.flush();
    src.push_record(std::move(rec));
  }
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
