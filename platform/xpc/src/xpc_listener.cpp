// The service side: the named listener, the peer check and one thread per
// accepted connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "nsdk_clock.h"
#include "xpc/xpc.h"
#include "xpc_io.h"

namespace xpc {

namespace {

constexpr nsdk::clk::Millis kFolderLockWaitMs = 5000;

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Makes every missing folder of `path` (0755, whatever the umask).
bool MakeFolders(const std::string& path) {
  // Tries each prefix that ends before a slash, then the whole path: "/var/run/xpc" gives "/var",
  // "/var/run" and "/var/run/xpc". Starting at 1 skips the root. EEXIST does not tell a folder
  // from a file, so Create checks the last one itself.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0) {
      ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

std::string PeerExe(pid_t pid) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink writes no terminating NUL, so the length has to come from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

// Empty when the peer satisfies the requirement, else why not. The user
// comes first: the executable of a peer of another user is never looked at.
std::string CheckPeer(const Requirement& req, PeerInfo* info) {
  bool uidOk = false;
  for (uid_t u : req.uids) uidOk = uidOk || u == info->uid;
  if (!uidOk) return "user not allowed";
  if (req.exes.empty()) return std::string();
  info->exe = PeerExe(info->pid);
  // Once there are "exe=" clauses, a link that cannot be read refuses the peer; a matching user
  // alone is not enough.
  if (info->exe.empty()) return "executable of the peer unknown";
  for (const auto& exe : req.exes) {
    char real[PATH_MAX];
    // The link in /proc names the resolved file, so the wanted path is resolved too; one that
    // cannot be resolved is compared as written.
    std::string want = ::realpath(exe.c_str(), real) ? std::string(real) : exe;
    if (want == info->exe) return std::string();
  }
  return "executable not allowed";
}

// A connect that does not wait: 1 a listener answers, 0 none (a dead
// socket), -1 cannot tell.
int ProbeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  // EAGAIN means a full backlog, which only a listening socket has, so it counts as live. An error
  // that proves neither state gives -1, and Create then leaves the socket alone.
  if (r == 0 || err == EAGAIN || err == EINPROGRESS) return 1;
  if (err == ECONNREFUSED) return 0;
  return -1;
}

// Holds an exclusive lock on the socket folder while a listener is being set
// up, so two creators never both take a dead socket for their own.
class FolderLock {
 public:
  // Tries every 10 ms until the bound instead of blocking in flock. The lock belongs to this open
  // of the folder, so it also keeps out another thread of the same process, and closing the
  // descriptor releases it. On failure fd_ is -1 and held() is false.
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return;
    nsdk::clk::Millis end = nsdk::clk::Now() + kFolderLockWaitMs;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || nsdk::clk::Now() >= end) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      nsdk::clk::SleepMs(10);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::unique_ptr<Listener> Refuse(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Peer

Peer::Peer(int fd, PeerInfo info) : fd_(fd), info_(std::move(info)) {}

// Peer owns the descriptor and closes it only when the last reference goes. A callback that keeps
// the shared_ptr therefore never has the number reused under it.
Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

void Peer::Shutdown() {
  // Set before the shutdown, so that Serve, once woken by it, sees an end from this side and sends
  // no error event.
  stopping_ = true;
  // Only the read side: a request being handled still gets its reply.
  ::shutdown(fd_, SHUT_RD);
}

// Reads one request at a time and runs the handler before reading the next. No lock is held during
// the handler, so it may call Reply, Close or WriteRaw itself.
void Peer::Serve() {
  for (;;) {
    Frame frame;
    std::string reason;
    // A peer waiting for a reply may wait as long as the reply takes; one
    // that waits for nothing must send its next request within the bound.
    bool waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting = !unanswered_.empty();
    }
    io::ReadStatus st = waiting ? io::ReadFrame(fd_, &frame, &reason)
                                : io::ReadFrame(fd_, &frame, &reason, nsdk::clk::Now() + Listener::kIdleMs,
                                                Listener::kIdleMs);
    Event ev;
    if (st == io::ReadStatus::kOk && frame.kind != Kind::kRequest) st = io::ReadStatus::kMalformed;
    if (st == io::ReadStatus::kOk) {
      // Recorded before the handler sees the request, so that a Reply from another thread finds
      // the id. An id may come again once it has been answered.
      std::lock_guard<std::mutex> lock(mutex_);
      // A request id that is still unanswered breaks the rules as well.
      if (!unanswered_.emplace(frame.id, true).second) st = io::ReadStatus::kMalformed;
    }
    if (st != io::ReadStatus::kOk) {
      {
        // Waits for a Reply or WriteRaw in progress; later ones see ended_ and return false.
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
      }
      ::shutdown(fd_, SHUT_RDWR);
      // Cleared before the last event, so a slow handler there does not hold one of the listener's
      // connection places.
      active_ = false;
      if (!stopping_ && handler_) {
        // An orderly close by the peer and a malformed frame both arrive as kInvalid.
        ev.error = Error::kInvalid;
        handler_(*this, ev);
      }
      break;
    }
    ev.request.id = frame.id;
    ev.request.dict = std::move(frame.dict);
    if (handler_) handler_(*this, ev);
  }
  // Set last, because ReapFinished takes it as the sign that joining this thread will not wait for
  // a handler.
  finished_ = true;
}

bool Peer::Reply(const Request& request, const Dictionary& reply) {
  Frame frame;
  frame.kind = Kind::kReply;
  frame.id = request.id;
  frame.dict = reply;
  std::vector<unsigned char> bytes;
  // Encoded before the id is taken out: a reply too large for a frame leaves the request open for
  // a smaller one.
  if (!EncodeFrame(frame, &bytes)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  auto it = unanswered_.find(request.id);
  if (it == unanswered_.end()) return false;
  // Taken out before the write, so a second reply to the same id returns false. A failed write is
  // not tried again either, since part of the frame may already be sent.
  unanswered_.erase(it);
  return io::WriteAll(fd_, bytes.data(), bytes.size());
}

void Peer::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  // Set before the shutdown wakes Serve, which would otherwise report an error event.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool Peer::WriteRaw(const unsigned char* data, std::size_t size) {
  // The mutex shared with Reply keeps raw bytes from landing in the middle of a reply.
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  return io::WriteAll(fd_, data, size);
}

// ---------------------------------------------------------------------------
// Listener

std::unique_ptr<Listener> Listener::Create(const std::string& name, const std::string& requirement,
                                           OnConnection onConnection, OnRefused onRefused,
                                           std::string* reason) {
  if (!ValidServiceName(name)) return Refuse(reason, "invalid service name");
  Requirement req;
  std::string why;
  if (!Requirement::Parse(requirement, &req, &why)) return Refuse(reason, "invalid requirement: " + why);
  std::string path = ServicePath(name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Refuse(reason, "socket path too long: " + path);
  std::string folder = Folder(path);
  if (!MakeFolders(folder)) return Refuse(reason, "cannot make the socket folder " + folder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Refuse(reason, "socket folder is not a folder: " + folder);
  if (st.st_uid != ::geteuid()) return Refuse(reason, "socket folder not owned by this user: " + folder);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Refuse(reason, "socket folder writable by others: " + folder);

  // Held until Create returns. Between bind and listen the new socket refuses connections and
  // would look dead to another creator, who would then remove it.
  FolderLock lock(folder);
  if (!lock.held()) return Refuse(reason, "cannot lock the socket folder " + folder);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Refuse(reason, "path exists and is not a socket: " + path);
    int live = ProbeSocket(path);
    // Only a probe of 0 lets the socket be removed; a live one and an unclear one both end the
    // creation.
    if (live != 0) return Refuse(reason, live > 0 ? "a listener already serves " + name : "cannot probe " + path);
    if (::unlink(path.c_str()) != 0) return Refuse(reason, "cannot remove the dead socket " + path);
  } else if (errno != ENOENT) {
    return Refuse(reason, "cannot look at " + path);
  }

  std::unique_ptr<Listener> l(new Listener());
  l->path_ = path;
  l->requirement_ = std::move(req);
  l->onConnection_ = std::move(onConnection);
  l->onRefused_ = std::move(onRefused);
  l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return Refuse(reason, "cannot make a socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Refuse(reason, std::string("cannot bind ") + path + ": " + std::strerror(errno));
  if (::lstat(path.c_str(), &st) != 0) return Refuse(reason, "socket vanished: " + path);
  // The device and inode identify the socket made here. The destructor compares them, so it does
  // not remove a socket that another listener has since put at the same path.
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  // Connecting to a Unix socket needs write permission on it, so 0666 lets every user connect; who
  // is served is decided by CheckPeer after the accept.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(l->fd_, kMaxConnections) != 0 ||
      ::pipe2(l->wake_, O_CLOEXEC) != 0) {
    ::unlink(path.c_str());
    return Refuse(reason, "cannot listen on " + path);
  }
  // Started last, when the fields AcceptLoop reads are set. The raw pointer holds because the
  // destructor joins the thread.
  l->acceptThread_ = std::thread([p = l.get()] { p->AcceptLoop(); });
  return l;
}

// The order matters. The accept thread ends first, so served_ can no longer grow; then the peers
// are told to stop and their threads joined, as these use onConnection_; the descriptors are
// closed last. It must not run on a peer's own thread, which would join itself.
Listener::~Listener() {
  stop_ = true;
  if (acceptThread_.joinable()) {
    // The loop polls without a timeout, so stop_ alone would go unseen until the next connection.
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    acceptThread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : served_) s.peer->Shutdown();
  }
  ReapFinished(true);
  // Remove the socket only while it is still ours.
  struct stat st {};
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

// Joins the threads that are done, or with `all` waits for every one, including its running
// handler. The entries are moved out first, so mutex_ is not held during the joins.
void Listener::ReapFinished(bool all) {
  std::vector<Served> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = served_.begin(); it != served_.end();) {
      if (all || it->peer->finished_) {
        done.push_back(std::move(*it));
        it = served_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : done) s.thread.join();
}

void Listener::AcceptLoop() {
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop_ || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The credentials the kernel fixed for this socket when the peer
    // connected; a peer without them is nobody.
    ucred cred{};
    socklen_t len = sizeof cred;
    PeerInfo info;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      info.pid = cred.pid;
      info.uid = cred.uid;
      info.gid = cred.gid;
    }
    std::string why = CheckPeer(requirement_, &info);
    // Finished threads are collected only when another peer connects, or by the destructor.
    ReapFinished(false);
    if (why.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t active = 0, ofUser = 0;
      for (const auto& s : served_) {
        // A peer that has stopped reading takes no place, even while its thread is still in the
        // last event.
        if (!s.peer->active_) continue;
        ++active;
        ofUser += s.peer->info_.uid == info.uid ? 1 : 0;
      }
      // With 16 connections of one user served, that user's 17th is refused while others still get
      // in; four such users fill all 64 places.
      if (active >= static_cast<std::size_t>(kMaxConnections))
        why = "too many connections";
      else if (ofUser >= static_cast<std::size_t>(kMaxConnectionsPerUser))
        why = "too many connections of the user";
    }
    if (!why.empty()) {
      ::close(fd);
      // Runs on the accept thread, so a slow callback delays the peers that come next.
      if (onRefused_) onRefused_(info, why);
      continue;
    }
    std::shared_ptr<Peer> peer(new Peer(fd, info));
    std::lock_guard<std::mutex> lock(mutex_);
    Served s;
    s.peer = peer;
    // onConnection_ runs before Serve on the same thread, so the handler it sets is in place for
    // the first request without a lock. The captured peer keeps the object alive until the thread
    // ends.
    s.thread = std::thread([this, peer] {
      if (onConnection_) onConnection_(peer);
      peer->Serve();
    });
    served_.push_back(std::move(s));
  }
}

}  // namespace xpc
