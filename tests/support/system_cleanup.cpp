#include "system_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace qx770::test {

namespace fs = std::filesystem;

namespace {

// The whole environment of a process as written at its start, each entry
// ending in '\0' ("" when it cannot be read: gone, a zombie).
std::string Environment(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!out.empty() && out.back() != '\0') out.push_back('\0');
  return out;
}

bool Names(const std::string& environment, const char* key, const std::string& value) {
  if (value.empty()) return false;
  std::string entry = std::string(key) + "=" + value + '\0';
  return environment.rfind(entry, 0) == 0 || environment.find('\0' + entry) != std::string::npos;
}

pid_t Parent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  // ") S PPID ..."
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// Whether the process still runs (a zombie has ended; its parent reaps it).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::string Program(pid_t pid) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Waits (real time: the other processes do not run on this process's clock
// scale) until none of them runs; those still running.
std::vector<SystemProcess> StillRunning(std::vector<SystemProcess> processes, int boundMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    std::erase_if(processes, [](const SystemProcess& p) { return !Running(p.pid); });
    if (processes.empty() || std::chrono::steady_clock::now() >= end) return processes;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<SystemProcess> SystemProcesses(const std::string& root, const std::string& prefix) {
  std::vector<SystemProcess> out;
  if (root.empty() && prefix.empty()) return out;
  std::set<pid_t> ancestors;
  for (pid_t p = ::getpid(); p > 1 && ancestors.insert(p).second;) p = Parent(p);
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ancestors.count(pid)) continue;
    std::string environment = Environment(pid);
    if (!Names(environment, "QX770_ROOT", root) && !Names(environment, "QX770_IPC_PREFIX", prefix)) continue;
    if (!Running(pid)) continue;
    out.push_back({pid, Program(pid)});
  }
  return out;
}

std::vector<SystemProcess> EndSystemProcesses(const std::string& root, const std::string& prefix, int graceMs,
                                              int boundMs) {
  std::vector<SystemProcess> signalled = StillRunning(SystemProcesses(root, prefix), graceMs);
  for (const auto& p : signalled) ::kill(p.pid, SIGTERM);
  for (const auto& p : StillRunning(signalled, boundMs)) ::kill(p.pid, SIGKILL);
  StillRunning(signalled, boundMs);
  return signalled;
}

int EndChildren(const std::string& program, int boundMs) {
  struct stat wanted {};
  if (::stat(program.c_str(), &wanted) != 0) return 0;
  std::vector<pid_t> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    struct stat st {};
    if (Parent(pid) == ::getpid() && ::stat(("/proc/" + name + "/exe").c_str(), &st) == 0 &&
        st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino)
      children.push_back(pid);
  }
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (pid_t pid : children) {
    for (;;) {
      pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return static_cast<int>(children.size());
}

std::vector<std::string> RemoveNamedObjects(const std::string& prefix) {
  std::vector<std::string> removed;
  if (prefix.empty()) return removed;
  std::error_code ec;
  for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 && name.rfind("sem." + prefix, 0) != 0) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) removed.push_back(name);
  }
  return removed;
}

std::string Describe(const SystemProcess& process) {
  return std::to_string(process.pid) + " (" + (process.exe.empty() ? "?" : process.exe) + ")";
}

}  // namespace qx770::test
