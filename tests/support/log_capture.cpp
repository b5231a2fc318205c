#include "log_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace qx770::test {

LogCapture::LogCapture(const TempRoot& root, nsdk::log::Severity threshold) {
  nsdk::log::Options o;
  o.folder = root.LogDir() + "/";
  o.rotationSize = std::numeric_limits<std::uint64_t>::max();
  nsdk::log::Setup(threshold, o);
  file_ = nsdk::log::CurrentFile();
}

void LogCapture::RefreshLocked() const {
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    text_.clear();
    counts_.clear();
    inode_ = 0;
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_ino) != inode_ ||
      static_cast<std::size_t>(st.st_size) < text_.size()) {
    text_.clear();
    counts_.clear();
    inode_ = static_cast<unsigned long long>(st.st_ino);
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text_.size()));
    if (n <= 0) break;
    text_.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> g(m_);
  RefreshLocked();
  return text_;
}

int LogCapture::Count(const std::string& s) const {
  std::lock_guard<std::mutex> g(m_);
  RefreshLocked();
  if (s.empty()) return 0;
  auto& [from, n] = counts_[s];
  for (auto p = text_.find(s, from); p != std::string::npos; p = text_.find(s, p + s.size())) {
    ++n;
    from = p + s.size();
  }
  // A later match can begin no earlier than here: the text grows only at its end.
  if (text_.size() >= s.size()) from = std::max(from, text_.size() - s.size() + 1);
  return n;
}

std::string LogCapture::Tail(std::size_t lines) const {
  std::lock_guard<std::mutex> g(m_);
  RefreshLocked();
  const std::string& t = text_;
  std::size_t p = t.size();
  while (lines > 0 && p > 0) {
    p = t.rfind('\n', p - 1);
    if (p == std::string::npos) return t;
    if (p + 1 < t.size()) --lines;
  }
  return t.substr(p == 0 ? 0 : p + 1);
}

}  // namespace qx770::test
