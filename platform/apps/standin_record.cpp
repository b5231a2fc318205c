#include "standin_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nsdk_names.h"

namespace qx770::standin {

namespace fs = std::filesystem;

std::string CallsFile(const std::string& name) {
  return nsdk::names::InstallFile("data/standins/" + name + ".calls");
}

namespace {

bool AppendLine(const std::string& name, std::string line) {
  std::string path = CallsFile(name);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  line += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per line: lines of stand-ins started at the same time do not mix.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool RecordCall(const std::string& name, int argc, char** argv) {
  std::string line = std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i] ? argv[i] : "";
  }
  return AppendLine(name, std::move(line));
}

bool RecordFields(const std::string& name, const std::vector<std::string>& fields) {
  std::string line = std::to_string(::getpid());
  for (const auto& f : fields) {
    line += ' ';
    line += f;
  }
  return AppendLine(name, std::move(line));
}

std::string Hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<std::vector<std::string>> ReadCalls(const std::string& name, std::vector<int>* pids) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(CallsFile(name));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    int pid = 0;
    if (!(ss >> pid)) continue;
    std::vector<std::string> args;
    std::string a;
    while (ss >> a) args.push_back(a);
    if (pids) pids->push_back(pid);
    out.push_back(args);
  }
  return out;
}

namespace {
volatile std::sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }
}  // namespace

int StayAliveUntilKilled() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  pid_t parent = ::getppid();
  while (g_signal == 0) {
    if (::getppid() != parent) return 0;
    ::usleep(100 * 1000);
  }
  return g_signal;
}

}  // namespace qx770::standin
