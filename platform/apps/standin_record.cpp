#include "standin_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nsdk_names.h"
#include "nsdk_process.h"

namespace qx770::standin {

namespace fs = std::filesystem;

std::string RecordFile(const std::string& name, const std::string& suffix) {
  return nsdk::names::InstallFile("data/standins/" + name + suffix);
}

std::string CallsFile(const std::string& name) { return RecordFile(name, ".calls"); }

std::string ArgsFile(const std::string& name) { return RecordFile(name, ".args"); }

namespace {
std::size_t g_recordLimit = 0;
}  // namespace

void SetRecordLimit(std::size_t bytes) { g_recordLimit = bytes; }

bool AppendLine(const std::string& path, const std::string& line) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string text = line + '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (g_recordLimit != 0 && (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) + text.size() > g_recordLimit)) {
    ::close(fd);
    return false;
  }
  // One write per line: lines of stand-ins started at the same time do not mix.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

namespace {

std::string Escape(const std::string& arg) {
  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// One line in both records: the process id, then the fields.
bool RecordLine(const std::string& name, const std::vector<std::string>& fields) {
  std::string line = std::to_string(::getpid());
  std::string exact = line;
  for (const std::string& f : fields) {
    line += ' ' + f;
    exact += '\t' + Escape(f);
  }
  const bool calls = AppendLine(CallsFile(name), line);
  return AppendLine(ArgsFile(name), exact) && calls;
}

}  // namespace

bool RecordCall(const std::string& name, int argc, char** argv) {
  std::vector<std::string> fields;
  for (int i = 1; i < argc; ++i) fields.push_back(argv[i] ? argv[i] : "");
  return RecordLine(name, fields);
}

bool RecordFields(const std::string& name, const std::vector<std::string>& fields) {
  return RecordLine(name, fields);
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
  std::ifstream in(ArgsFile(name));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    char* end = nullptr;
    const long pid = std::strtol(fields[0].c_str(), &end, 10);
    if (fields[0].empty() || *end != '\0') continue;
    std::vector<std::string> args;
    for (std::size_t k = 1; k < fields.size(); ++k) args.push_back(Unescape(fields[k]));
    if (pids) pids->push_back(static_cast<int>(pid));
    out.push_back(args);
  }
  return out;
}

namespace {
volatile std::sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }
}  // namespace

int StayAliveUntilKilled(const std::function<void()>& everyTick, int tickMs) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  // The program that started us through nsdk::proc::Spawn names itself: when
  // it ended before we looked, our parent is already someone else.
  pid_t parent = ::getppid();
  if (const char* starter = std::getenv(nsdk::proc::kStarterPidVariable)) {
    char* end = nullptr;
    const long pid = std::strtol(starter, &end, 10);
    if (end != starter && *end == '\0' && pid > 0) parent = static_cast<pid_t>(pid);
  }
  while (g_signal == 0) {
    if (::getppid() != parent) return 0;
    if (everyTick) everyTick();
    ::usleep(static_cast<useconds_t>(tickMs) * 1000);
  }
  return g_signal;
}

}  // namespace qx770::standin
