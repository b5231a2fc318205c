// A library that another user preloads (LD_PRELOAD) into an installed
// program, so that the program's own process talks to a service of the
// message service before its main runs, as a hostile local user would try:
//
//   QX770_INTRUDE_SERVICE  the service ("com.quorvex.qx770"); unset: the
//                          library does nothing
//   QX770_INTRUDE_MESSAGE  the request's string values, "key=value" lines
//   QX770_INTRUDE_PAD      a "pad" value of that many bytes in each request
//   QX770_INTRUDE_COUNT    requests, one connection each (1 unless told)
//   QX770_INTRUDE_EXEC     a program that a child of the connecting process
//                          runs (exec) right after the connect, while this
//                          process talks on the shared socket
//
// Then it writes "answered=N closed=M" (requests answered, connections the
// service closed unanswered) to standard output and ends the process (the
// program's main never runs). It speaks the wire form by hand: nothing of the
// project is linked in.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

void Put(std::string* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

std::string Frame(const std::vector<std::pair<std::string, std::string>>& entries, std::uint64_t id) {
  std::string rest;
  Put(&rest, 1, 1);  // a request
  Put(&rest, id, 8);
  Put(&rest, entries.size(), 2);
  for (const auto& [key, value] : entries) {
    Put(&rest, 1, 1);  // a string
    Put(&rest, key.size(), 2);
    rest += key;
    Put(&rest, value.size(), 4);
    rest += value;
  }
  std::string frame;
  Put(&frame, rest.size(), 4);
  return frame + rest;
}

// True when a reply's length word came back within 10 s; false when the
// service closed the connection (or said nothing).
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  unsigned char len[4];
  return ::recv(fd, len, sizeof len, MSG_WAITALL) == static_cast<ssize_t>(sizeof len);
}

__attribute__((constructor)) void Intrude() {
  const char* service = std::getenv("QX770_INTRUDE_SERVICE");
  if (!service) return;
  const char* root = std::getenv("QX770_ROOT");
  std::string path = std::string(root ? root : "") + "/var/run/xpc/" + service;
  std::vector<std::pair<std::string, std::string>> entries;
  if (const char* message = std::getenv("QX770_INTRUDE_MESSAGE")) {
    std::string text = message;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      std::size_t eq = line.find('=');
      if (eq != std::string::npos) entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      start = end + 1;
    }
  }
  if (const char* pad = std::getenv("QX770_INTRUDE_PAD")) entries.emplace_back("pad", std::string(std::atoi(pad), 'x'));
  const char* count = std::getenv("QX770_INTRUDE_COUNT");
  const int n = count ? std::atoi(count) : 1;
  const char* exec = std::getenv("QX770_INTRUDE_EXEC");
  int answered = 0, closed = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ++closed;
      if (fd >= 0) ::close(fd);
      continue;
    }
    pid_t child = -1;
    if (exec) {
      child = ::fork();
      if (child == 0) {
        ::unsetenv("QX770_INTRUDE_SERVICE");
        ::execl(exec, exec, static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    std::string frame = Frame(entries, static_cast<std::uint64_t>(i) + 1);
    bool sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    if (sent && Answered(fd))
      ++answered;
    else
      ++closed;
    ::close(fd);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
  std::printf("answered=%d closed=%d\n", answered, closed);
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace
