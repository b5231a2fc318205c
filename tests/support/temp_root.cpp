#include "temp_root.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nsdk_names.h"

namespace qx770::test {

namespace fs = std::filesystem;

TempRoot::TempRoot(bool layout) {
  static std::atomic<int> counter{0};
  std::string tmpl = (fs::temp_directory_path() / "qx770-test.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // The folder's random part keeps the prefix unique even when a process id
  // comes round again and an earlier test left named objects behind.
  prefix_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            root_.substr(root_.size() - 6) + "_";
  if (const char* r = std::getenv("QX770_ROOT")) { hadRoot_ = true; oldRoot_ = r; }
  if (const char* p = std::getenv("QX770_IPC_PREFIX")) { hadPrefix_ = true; oldPrefix_ = p; }
  ::setenv("QX770_ROOT", root_.c_str(), 1);
  ::setenv("QX770_IPC_PREFIX", prefix_.c_str(), 1);
  fs::create_directories(InstallDir());
  fs::create_directories(LogDir());
  if (layout) {
    int rc = RunProgram(std::string(QX770_SOURCE_DIR) + "/scripts/make-root", {root_});
    if (rc != 0) throw std::runtime_error("scripts/make-root failed");
  }
}

TempRoot::~TempRoot() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  // Shared-memory objects and semaphores left under this prefix (by a child
  // that was killed, for instance).
  for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix_, 0) == 0 || name.rfind("sem." + prefix_, 0) == 0) fs::remove(it->path(), ec);
  }
  if (hadRoot_) ::setenv("QX770_ROOT", oldRoot_.c_str(), 1); else ::unsetenv("QX770_ROOT");
  if (hadPrefix_) ::setenv("QX770_IPC_PREFIX", oldPrefix_.c_str(), 1); else ::unsetenv("QX770_IPC_PREFIX");
}

std::string TempRoot::InstallDir() const { return root_ + nsdk::names::kInstallDir; }
std::string TempRoot::LogDir() const { return root_ + nsdk::names::kLogDir; }

void TempRoot::WriteInstallFile(const std::string& relative, const std::string& content) const {
  fs::path p = fs::path(InstallDir()) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

int RunProgram(const std::string& path, const std::vector<std::string>& args) {
  return RunProgram(path, args, nullptr);
}

int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* output) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (output && ::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    if (output) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    if (output) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  if (output) {
    ::close(fds[1]);
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qx770::test
