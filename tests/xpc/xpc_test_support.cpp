/*
 * Gives the socket tests a client that waits for its reply, a bare socket connection, and child
 * processes that hold or repeat connections as another user. SendAndWait turns the callback of a
 * request into a return value, and Call gives it a connection of its own. HoldConnections and
 * ConnectionFlood both fork, change to the given user and connect through RawConnect. Pipes steer
 * the children: closing the write end lets a Holder's child go, while a flood is first told a
 * least count and reports how many connections it made.
 */
#include "xpc_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <vector>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "nsdk_clock.h"

namespace qx770::test {

std::string SelfExe() {
  char buf[PATH_MAX];
  return ::realpath("/proc/self/exe", buf) ? std::string(buf) : std::string();
}

xpc::Result SendAndWait(const std::shared_ptr<xpc::Connection>& conn, const xpc::Dictionary& dict,
                        int timeoutMs) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    xpc::Result result;
  };
  // Shared with the callback, which may still run after a timeout has made this function return.
  auto shared = std::make_shared<Shared>();
  conn->SendWithReply(
      dict,
      [shared](const xpc::Result& r) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = r;
        shared->done = true;
        shared->cv.notify_all();
      },
      nullptr);
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!nsdk::clk::WaitFor(shared->cv, lock, timeoutMs, [&] { return shared->done; })) {
    xpc::Result none;
    // A wait that runs out gives kInvalid, so callers see it as a failed request.
    none.error = xpc::Error::kInvalid;
    return none;
  }
  return shared->result;
}

xpc::Result Call(const std::string& service, const xpc::Dictionary& dict, int timeoutMs, bool privileged) {
  auto conn = xpc::Connect(service, privileged);
  conn->Resume();
  xpc::Result r = SendAndWait(conn, dict, timeoutMs);
  conn->Cancel();
  return r;
}

// The sanitizer runtime has to be loaded ahead of other preloaded libraries. If this process has
// one mapped, its path goes first, followed by a colon.
std::string IntruderPreload() {
  std::string preload = std::string(QX770_BUILD_DIR) + "/lib/libqx770_intruder.so";
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::size_t at = line.find('/');
    // Mappings without a file have no slash in their line.
    if (at == std::string::npos) continue;
    std::string path = line.substr(at);
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind("libasan.so", 0) == 0 || name.rfind("libtsan.so", 0) == 0) return path + ":" + preload;
  }
  return preload;
}

int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Close first, then wait: the child sits in a read that ends only when this end is closed. Its
// exit closes the connections it held.
Holder::~Holder() {
  if (release >= 0) ::close(release);
  if (pid > 0) ::waitpid(pid, nullptr, 0);  // it ends once its pipe is closed
}

std::unique_ptr<Holder> HoldConnections(const std::string& path, uid_t uid, int count,
                                        const xpc::Dictionary* request) {
  std::vector<unsigned char> bytes;
  if (request) {
    xpc::Frame frame;
    frame.id = 1;
    frame.dict = *request;
    xpc::EncodeFrame(frame, &bytes);
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only its own end of its own pipe: the others' ends would keep them.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != p[0]) ::close(fd);
    // Groups go before the user, because a process that has given up root may no longer change
    // them.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(3);
    for (int i = 0; i < count; ++i) {
      int fd = RawConnect(path);
      if (fd < 0) ::_exit(1);
      if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ::_exit(1);
    }
    char c;
    (void)!::read(p[0], &c, 1);
    ::_exit(0);
  }
  ::close(p[0]);
  auto h = std::make_unique<Holder>();
  h->pid = pid;
  h->release = p[1];
  return h;
}

ConnectionFlood::ConnectionFlood(const std::string& path, uid_t uid) {
  int release[2], count[2];
  if (::pipe2(release, O_CLOEXEC) != 0) return;
  if (::pipe2(count, O_CLOEXEC) != 0) {
    ::close(release[0]);
    ::close(release[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != release[0] && fd != count[1]) ::close(fd);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(3);
    // The test writes the least count it waits for, then closes its end.
    long long atLeast = 0, made = 0;
    bool released = false;
    // Runs until the test has let go and the least count is reached. With 300 made and 500 asked
    // for, it goes on for 200 more.
    for (unsigned tries = 1; !released || made < atLeast; ++tries) {
      const int fd = RawConnect(path);
      if (fd >= 0) {
        ::close(fd);
        ++made;
      }
      // The pipe is looked at once in 64 tries, so the check hardly slows the flood.
      if (!released && tries % 64 == 0) {
        pollfd p{release[0], POLLIN, 0};
        long long want = 0;
        if (::poll(&p, 1, 0) > 0) {
          // A full read is the count from Stop; the end of the pipe, seen on a later look, means
          // release.
          const ssize_t n = ::read(release[0], &want, sizeof want);
          if (n == static_cast<ssize_t>(sizeof want)) atLeast = want;
          else released = true;
        }
      }
      if (released && fd < 0 && made < atLeast) ::usleep(1000);
    }
    (void)!::write(count[1], &made, sizeof made);
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(count[1]);
  if (pid_ < 0) {
    ::close(release[1]);
    ::close(count[0]);
    return;
  }
  release_ = release[1];
  count_ = count[0];
}

long long ConnectionFlood::Stop(long long atLeast) {
  // After the first call pid_ is -1, so another call returns the stored count again.
  if (pid_ <= 0) return made_;
  (void)!::write(release_, &atLeast, sizeof atLeast);
  ::close(release_);
  pollfd p{count_, POLLIN, 0};
  // Generous: only a flood that cannot connect takes this long.
  constexpr nsdk::clk::Millis kFloodWaitMs = 120000;
  const nsdk::clk::Millis end = nsdk::clk::Now() + kFloodWaitMs;
  long long made = -1;
  while (nsdk::clk::Now() < end) {
    // Short polls let the loop check the clock between them.
    const int r = ::poll(&p, 1, 200);
    if (r > 0) {
      if (::read(count_, &made, sizeof made) != static_cast<ssize_t>(sizeof made)) made = -1;
      break;
    }
  }
  // Without a count the child may still be running, and the wait below would then never end.
  if (made < 0) ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(count_);
  pid_ = -1;
  made_ = made;
  return made_;
}

}  // namespace qx770::test
