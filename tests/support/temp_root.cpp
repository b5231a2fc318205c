#include "temp_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "nsdk_names.h"
#include "sha256.h"
#include "system_cleanup.h"

extern char** environ;

namespace qx770::test {

namespace fs = std::filesystem;

namespace {

// A process this root's system left running gets this long (real time) to
// end on its own, and as long again after SIGTERM before SIGKILL.
constexpr int kLeftoverGraceMs = 5000;

// The watcher of this process's roots (qx770-cleanup --watch): told of each
// root as it is made and as it is removed; when this process ends without
// removing one (killed by a signal, by the test driver's time limit, by a
// crash), the watcher ends that root's processes and removes its named
// objects and its folder.
class Watcher {
 public:
  static void Tell(const std::string& line) {
    static Watcher watcher;
    std::lock_guard<std::mutex> g(watcher.mutex_);
    if (watcher.fd_ < 0) watcher.Start();
    if (watcher.fd_ >= 0) ::send(watcher.fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }

 private:
  void Start() {
    const std::string program = std::string(QX770_BUILD_DIR) + "/bin/qx770-cleanup";
    int fds[2];
    if (::access(program.c_str(), X_OK) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      std::fprintf(stderr, "TempRoot: no watcher (%s): a killed test leaves its system behind\n", program.c_str());
      return;
    }
    // Its environment names no system, so that no cleanup takes it for a
    // process of one.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QX770_ROOT=", 11) != 0 && std::strncmp(*e, "QX770_IPC_PREFIX=", 17) != 0) env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--watch"), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // It leaves at once, the watching goes on in a process of its own.
    int status = 0;
    if (rc == 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ::close(fds[0]);
      return;
    }
    fd_ = fds[0];
  }

  std::mutex mutex_;
  int fd_ = -1;
};

// Replaces every `from` by `to` in the small files below `tree` (the laid-out
// tree names its own place in its settings).
void ReplaceInFiles(const std::string& tree, const std::string& from, const std::string& to) {
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    std::error_code ec;
    if (!e.is_regular_file(ec) || e.is_symlink(ec) || e.file_size(ec) > 64 * 1024) continue;
    std::string text = ReadFile(e.path().string());
    bool changed = false;
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
      text.replace(p, from.size(), to);
      changed = true;
    }
    if (!changed) continue;
    std::ofstream out(e.path(), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + e.path().string());
  }
}

// What scripts/make-root lays out from: the script, its lists of built files,
// the installation folder's default contents and the built files themselves.
// Their sizes and times name the laid-out tree.
std::string LayoutKey() {
  const std::string source = QX770_SOURCE_DIR, build = QX770_BUILD_DIR;
  std::vector<std::string> paths = {source + "/scripts/make-root"};
  for (const char* list : {"/resources/built-files.txt", "/resources/built-files-root.txt"}) {
    paths.push_back(source + list);
    std::istringstream in(ReadFile(source + list));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) paths.push_back(build + "/" + line.substr(0, line.find('|')));
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(source + "/resources/install", ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(it->path().string());
  std::sort(paths.begin(), paths.end());
  Sha256 key;
  for (const auto& p : paths) {
    struct stat st {};
    std::string entry = p + "\n" +
                        (::stat(p.c_str(), &st) == 0
                             ? std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode)
                             : std::string("-")) +
                        "\n";
    key.Update(entry.data(), entry.size());
  }
  return key.HexDigest().substr(0, 16);
}

// The tree scripts/make-root lays out, made once per build tree and state of
// its sources (below the build tree's test-roots/) and copied for each test:
// the script starts some forty small programs, most of a second of work,
// where a copy takes a few hundredths. Trees of an older state are removed
// as a new one is made.
std::string LaidOutTree() {
  static std::atomic<int> counter{0};
  const std::string base = std::string(QX770_BUILD_DIR) + "/test-roots";
  const std::string key = LayoutKey();
  const std::string tree = base + "/" + key;
  if (fs::is_directory(tree)) return tree;
  fs::create_directories(base);
  const std::string made = tree + ".part." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  if (RunProgram(std::string(QX770_SOURCE_DIR) + "/scripts/make-root", {made}) != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);
    throw std::runtime_error("scripts/make-root failed");
  }
  ReplaceInFiles(made, made, tree);
  std::error_code ec;
  if (::rename(made.c_str(), tree.c_str()) != 0) {
    // Another test process made it first.
    fs::remove_all(made, ec);
    if (!fs::is_directory(tree)) throw std::runtime_error("cannot make " + tree);
    return tree;
  }
  // Older states, and parts a killed process left (after a while: a part of
  // this state may still be under way in another process).
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == key) continue;
    std::error_code ignored;
    const bool part = name.find(".part.") != std::string::npos;
    if (part && now - it->last_write_time(ignored) < std::chrono::minutes(10)) continue;
    fs::remove_all(it->path(), ignored);
  }
  return tree;
}

}  // namespace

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
  Watcher::Tell("+" + root_ + "\t" + prefix_ + "\n");
  ::setenv("QX770_ROOT", root_.c_str(), 1);
  ::setenv("QX770_IPC_PREFIX", prefix_.c_str(), 1);
  fs::create_directories(InstallDir());
  fs::create_directories(LogDir());
  if (layout) {
    // The tree is laid out from this test's own build (a sanitizer build's
    // programs for its tests).
    ::setenv("QX770_BUILD_DIR", QX770_BUILD_DIR, 1);
    const std::string tree = LaidOutTree();
    struct stat own {};
    if (::stat(root_.c_str(), &own) != 0 || RunProgram("/bin/cp", {"-a", tree + "/.", root_}) != 0 ||
        ::chmod(root_.c_str(), own.st_mode & 07777) != 0)
      throw std::runtime_error("cannot copy " + tree + " to " + root_);
    ReplaceInFiles(root_, tree, root_);
  }
}

TempRoot::~TempRoot() {
  // A test ends every process it started; one still running now is ended
  // and named, as a failure of the running test.
  std::string left;
  for (const auto& p : EndSystemProcesses(root_, prefix_, kLeftoverGraceMs, kLeftoverGraceMs))
    left += (left.empty() ? "" : ", ") + Describe(p);
  if (!left.empty()) {
    std::string text = "processes of the system under " + root_ + " were left running: " + left;
    if (::testing::UnitTest::GetInstance()->current_test_info()) ADD_FAILURE() << text;
    else std::fprintf(stderr, "TempRoot: %s\n", text.c_str());
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
  // Shared-memory objects and semaphores left under this prefix (by a child
  // that was killed, for instance).
  RemoveNamedObjects(prefix_);
  Watcher::Tell("-" + root_ + "\n");
  if (hadRoot_) ::setenv("QX770_ROOT", oldRoot_.c_str(), 1); else ::unsetenv("QX770_ROOT");
  if (hadPrefix_) ::setenv("QX770_IPC_PREFIX", oldPrefix_.c_str(), 1); else ::unsetenv("QX770_IPC_PREFIX");
}

bool SetOwnerAndMode(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  return ::chown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool MakeOwnedFolder(const std::string& path, mode_t mode, uid_t owner) {
  return ::mkdir(path.c_str(), 0700) == 0 && SetOwnerAndMode(path, owner, static_cast<gid_t>(owner), mode);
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

std::string SanitizerReport(const std::string& text) {
  static const char* const kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                       "ThreadSanitizer: ", "runtime error: ", "SUMMARY: AddressSanitizer",
                                       "SUMMARY: UndefinedBehaviorSanitizer", "SUMMARY: ThreadSanitizer"};
  std::size_t first = std::string::npos;
  for (const char* mark : kMarks) first = std::min(first, text.find(mark));
  if (first == std::string::npos) return {};
  std::size_t begin = text.rfind('\n', first);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::size_t end = text.find('\n', first);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void ExpectNoSanitizerReport(const std::string& stderrText, const std::string& who) {
  std::string report = SanitizerReport(stderrText);
  if (!report.empty()) ADD_FAILURE() << who << " made a sanitizer report: " << report << "\n" << stderrText;
}

std::string NewStderrPath(const std::string& name) {
  static std::atomic<int> counter{0};
  const char* root = std::getenv("QX770_ROOT");
  std::string folder = root && *root ? root : fs::temp_directory_path().string();
  return folder + "/" + name + "-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt";
}

int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* output) {
  const std::string errPath = NewStderrPath(fs::path(path).filename().string());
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
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, 2);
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
  std::string err = ReadFile(errPath);
  ::unlink(errPath.c_str());
  if (!err.empty()) ::write(2, err.data(), err.size());
  ExpectNoSanitizerReport(err, path);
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
