// The client side: a connection to a named service, requests with replies.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nsdk_clock.h"
#include "xpc/xpc.h"
#include "xpc_io.h"

namespace xpc {

namespace {

constexpr nsdk::clk::Millis kConnectBoundMs = 10000;

// lstat does not follow a symbolic link, so a link fails the type test even when root owns it.
bool OwnedByRoot(const std::string& path, bool socket) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return false;
  return socket ? S_ISSOCK(st.st_mode) : S_ISDIR(st.st_mode);
}

// A connected socket to `path`, or -1. A full backlog is retried until the
// bound.
int ConnectSocket(const std::string& path) {
  sockaddr_un addr{};
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, a path has at most
  // 107.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  nsdk::clk::Millis end = nsdk::clk::Now() + kConnectBoundMs;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    int err = errno;
    ::close(fd);
    // A non-blocking connect to a Unix socket gives EAGAIN when the backlog is full. Apart from
    // EINTR, other errors, such as a refused connect, end the attempt at once.
    if ((err != EAGAIN && err != EINTR) || nsdk::clk::Now() >= end) return -1;
    nsdk::clk::SleepMs(10);
  }
}

}  // namespace

std::shared_ptr<Connection> Connect(const std::string& name, bool privileged) {
  return std::shared_ptr<Connection>(new Connection(name, privileged));
}

Connection::Connection(std::string name, bool privileged) : name_(std::move(name)), privileged_(privileged) {}

Connection::~Connection() {
  Cancel();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();  // the reader itself let go of the last reference, at its very end
    else
      reader_.join();
  }
  // Closed only here: Fail merely shuts the socket down, so the descriptor number cannot be reused
  // under a read or write still running.
  if (fd_ >= 0) ::close(fd_);
}

void Connection::SetEventHandler(EventHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventHandler_ = std::move(handler);
}

void Connection::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resumed_ || error_ != Error::kNone) return;
    resumed_ = true;
  }
  std::string path = ServicePath(name_);
  int fd = -1;
  if (ValidServiceName(name_) &&
      (!privileged_ || (OwnedByRoot(path.substr(0, path.rfind('/')), false) && OwnedByRoot(path, true))))
    fd = ConnectSocket(path);
  if (fd < 0) {
    Fail(Error::kInvalid);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Such a Cancel found fd_ still -1 and had nothing to shut down, so the new socket is dropped
  // here. Setting fd_ and reader_ under one lock lets a later Cancel find both.
  if (error_ != Error::kNone) {  // cancelled meanwhile
    ::close(fd);
    return;
  }
  fd_ = fd;
  reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
}

void Connection::SendWithReply(const Dictionary& dict, ReplyHandler handler, Poster poster) {
  Error err = Error::kNone;
  std::vector<unsigned char> bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!resumed_)
      err = Error::kInvalid;
    else
      err = error_;
    if (err == Error::kNone) {
      Frame frame;
      frame.kind = Kind::kRequest;
      frame.id = nextId_++;
      frame.dict = dict;
      if (!EncodeFrame(frame, &bytes)) {
        err = Error::kInvalid;  // too large for one frame: this request only
      } else {
        // Entered under the lock that ReadLoop takes for its lookup, so even an immediate reply
        // finds its handler.
        pending_[frame.id] = Pending{handler, poster};
        if (!io::WriteAll(fd_, bytes.data(), bytes.size())) {
          // Taken out again because Fail below gives the error to the requests still pending, and
          // this handler would run twice.
          pending_.erase(frame.id);
          err = Error::kInterrupted;
        }
      }
    }
  }
  if (err == Error::kNone) return;
  Result res;
  res.error = err;
  io::Post(poster, [handler, res] {
    if (handler) handler(res);
  });
  // Called without the lock, since Fail takes the same mutex.
  if (err == Error::kInterrupted) Fail(err);
}

void Connection::Cancel() {
  Fail(Error::kInvalid);
  std::thread reader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out under the lock so that only one caller joins it. On the reader thread, as in a
    // reply handler run without a poster, a join would wait for itself.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
}

// The first error wins and later calls return at once. The pending requests are swapped out under
// the lock and their handlers run after it, so a handler may call back into the connection. The
// shutdown wakes a ReadLoop blocked in a read.
void Connection::Fail(Error e) {
  EventHandler handler;
  std::map<std::uint64_t, Pending> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ != Error::kNone) return;
    error_ = e;
    handler = eventHandler_;
    pending.swap(pending_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (handler) handler(e);
  for (auto& [id, p] : pending) {
    Result res;
    res.error = e;
    io::Post(p.poster, [h = p.handler, res] {
      if (h) h(res);
    });
  }
}

void Connection::ReadLoop() {
  for (;;) {
    Frame frame;
    std::string reason;
    io::ReadStatus st = io::ReadFrame(fd_, &frame, &reason);
    if (st == io::ReadStatus::kClosed) {
      Fail(Error::kInterrupted);
      return;
    }
    Pending p;
    bool found = false;
    if (st == io::ReadStatus::kOk && frame.kind == Kind::kReply) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Fail has already taken the pending requests and answers them with its error, so a late
      // reply is dropped.
      if (error_ != Error::kNone) return;
      auto it = pending_.find(frame.id);
      if (it != pending_.end()) {
        p = std::move(it->second);
        pending_.erase(it);
        found = true;
      }
    }
    if (!found) {  // malformed, not a reply, or a reply to no request
      Fail(Error::kInvalid);
      return;
    }
    Result res;
    res.reply = std::move(frame.dict);
    io::Post(p.poster, [h = std::move(p.handler), res = std::move(res)] {
      if (h) h(res);
    });
  }
}

}  // namespace xpc
