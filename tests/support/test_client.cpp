#include "test_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "nsdk_clock.h"
#include "run_captured.h"
#include "temp_root.h"

namespace qx770::test {

Bytes EncodeFrame(const nsdk::ipc::header_& header, const Bytes& body) {
  Bytes out(nsdk::ipc::kHeaderSize);
  nsdk::ipc::EncodeHeader(header, out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes EncodeFrame(unsigned short src, unsigned short cmd, const Bytes& body) {
  nsdk::ipc::header_ h;
  h.src = src;
  h.cmd = cmd;
  h.len = static_cast<unsigned short>(body.size());
  return EncodeFrame(h, body);
}

std::string HexText(unsigned value) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", value);
  return b;
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

Bytes PatternBody(std::size_t n, unsigned seed) {
  Bytes b(n);
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

// ---------------------------------------------------------------- RawConnection

RawConnection::~RawConnection() { Close(); }

bool RawConnection::Connect(unsigned short port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  return true;
}

bool RawConnection::ConnectFrom(const char* address, unsigned short fromPort, unsigned short port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(fromPort);
  ::inet_pton(AF_INET, address, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Close();
    return false;
  }
  return true;
}

bool RawConnection::Write(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RawConnection::WaitClosedByPeer(int timeoutMs) {
  if (fd_ < 0) return false;
  nsdk::clk::Millis end = nsdk::clk::Now() + timeoutMs;
  for (;;) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      ssize_t r = ::recv(fd_, &c, 1, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    if (nsdk::clk::Now() >= end) return false;
    nsdk::clk::SleepMs(5);
  }
}

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- Listener

Listener::Listener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
}

int Listener::Accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void Listener::Fill() {
  // With an accept queue of n, n + 1 connections complete; a few more make
  // sure that the queue is full.
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(c);
  }
}

UnusedPort::UnusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

UnusedPort::~UnusedPort() { ::close(fd_); }

unsigned short PeerPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool AllowDescriptors(std::size_t n) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) return false;
  r.rlim_cur = static_cast<rlim_t>(n);
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// ---------------------------------------------------------------- TestClient

TestClient::TestClient(std::string ownName) : name_(std::move(ownName)) {
  static std::atomic<int> counter{0};
  if (name_.empty()) name_ = "TESTCLIENT" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

TestClient::~TestClient() { Stop(); }

bool TestClient::Start() {
  if (receiver_) return port_ != 0;
  receiver_ = std::make_unique<nsdk::ipc::Receiver>(name_.c_str());
  host_ = std::make_unique<nsdk::ipc::ReceiverHost>(receiver_.get());
  if (!host_->Run()) return false;
  port_ = receiver_->getPort();
  return port_ != 0;
}

void TestClient::Stop() {
  sender_.disconnect();
  if (host_) host_->Term();
  host_.reset();
  receiver_.reset();
  port_ = 0;
}

unsigned short TestClient::Lookup(const std::string& receiverName) {
  return nsdk::ipc::Sender::getPortOfOthers(receiverName.c_str());
}

std::vector<unsigned short> TestClient::ListeningPorts(pid_t pid) {
  // The inodes of the process's sockets ("socket:[INODE]").
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.compare(0, 8, "socket:[") == 0 && target.back() == ']')
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<unsigned short> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || inodes.count(inode) == 0) continue;
      ports.push_back(static_cast<unsigned short>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)));
    }
  }
  return ports;
}

unsigned short TestClient::WaitForName(const std::string& receiverName, int timeoutMs) {
  nsdk::clk::Millis end = nsdk::clk::Now() + timeoutMs;
  for (;;) {
    unsigned short port = Lookup(receiverName);
    if (port != 0 || nsdk::clk::Now() >= end) return port;
    nsdk::clk::SleepMs(10);
  }
}

unsigned short TestClient::Send(unsigned short dstPort, unsigned short code, const Bytes& body) {
  nsdk::ipc::header_ h;
  h.src = port_;
  h.cmd = code;
  h.len = static_cast<unsigned short>(body.size());
  Bytes copy = body;
  unsigned char empty = 0;
  return sender_.Send(dstPort, h, copy.empty() ? &empty : copy.data());
}

unsigned short TestClient::SendTo(const std::string& receiverName, unsigned short code, const Bytes& body) {
  return Send(Lookup(receiverName), code, body);
}

bool TestClient::Receive(Frame& out, unsigned short timeoutMs) {
  if (!receiver_) return false;
  nsdk::ipc::header_ h;
  bool internal = false;
  if (!receiver_->readHeader(h, timeoutMs, internal)) return false;
  out.header = h;
  out.internal = internal;
  out.body.assign(h.len, 0);
  unsigned long n = receiver_->readBody(out.body.data(), out.body.size());
  out.body.resize(n);
  return true;
}

// ---------------------------------------------------------------- ChildProcess

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args)
    : ChildProcess(path, args, std::string()) {}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::string& outputFile)
    : ChildProcess(path, args, outputFile, {}) {}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::string& outputFile, const std::vector<std::string>& env)
    : path_(path), stderrPath_(outputFile.empty() ? NewStderrPath("child") : outputFile),
      ownStderr_(outputFile.empty()) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's environment, made before the fork.
  std::vector<std::string> envList = EnvironmentWith(env);
  std::vector<char*> envp;
  for (auto& e : envList) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (ownStderr_) {
      int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) ::dup2(err, 2);
    } else {
      int fd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ExpectNoSanitizerReport(Stderr(), path_);
  if (ownStderr_) ::unlink(stderrPath_.c_str());
}

std::string ChildProcess::Stderr() const { return ReadFile(stderrPath_); }

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  nsdk::clk::Millis end = nsdk::clk::Now() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (nsdk::clk::Now() >= end) return -1;
    nsdk::clk::SleepMs(5);
  }
}

std::string BinDir() { return std::string(QX770_BUILD_DIR) + "/bin"; }

}  // namespace qx770::test
