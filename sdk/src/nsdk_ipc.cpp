#include "nsdk_ipc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <deque>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_unload.h"

namespace nsdk::ipc {

namespace asio = boost::asio;
namespace bip = boost::interprocess;
using tcp = asio::ip::tcp;

namespace {

const char* CodeNameOrNull(unsigned short code) {
  switch (code & MCD_MASK) {
#define NSDK_CODE_CASE(name, value) \
  case value:                       \
    return #name;
    NSDK_MESSAGE_CODES(NSDK_CODE_CASE)
#undef NSDK_CODE_CASE
    default:
      return nullptr;
  }
}

asio::ip::address_v4 LoopbackAddress() { return asio::ip::make_address_v4(kLoopback); }

void SetCloseOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Senders run no I/O thread; they share one context (never destroyed, so that
// senders in static objects can still close their sockets at exit; but by a
// library that releases it as it is unloaded).
Releasable<asio::io_context> g_senderContext;
asio::io_context& SenderContext() { return g_senderContext.Get(); }

// The sockets of this process's Senders, by their own loopback port, with
// the port each one is connected to; and the listening ports of this
// process's receivers. An entry lives exactly as long as the socket is held.
struct Connections {
  std::mutex m;
  std::unordered_map<unsigned short, unsigned short> live;  // own port -> peer port
  std::unordered_set<unsigned short> listening;
  std::unordered_set<unsigned short> serverListening;  // those published under the server's names
  // Closed sender sockets kept, shut for writing, for a grace period: their
  // last connection may still wait in a receiver's accept queue.
  struct Released {
    int fd;
    unsigned short port;
    std::chrono::steady_clock::time_point until;
    std::uint32_t user = kUnknownOwner;  // whose client it replied to (outside ones)
  };
  std::deque<Released> released;
  // The same for connections to listeners outside the process (a client's
  // reply port): their reader learns who sent the frames from the socket,
  // which it can only while the socket is held.
  std::deque<Released> releasedOutside;
  // Ports outside the process that did not accept in time, and until when
  // they are not tried again (clock seam).
  std::unordered_map<unsigned short, clk::Millis> unresponsive;
};
// At most this many released sockets of this process's own receivers are
// kept; the oldest goes first.
constexpr std::size_t kMaxReleased = 512;
Releasable<Connections> g_connections;  // never destroyed: senders may close at exit
Connections& Conns() { return g_connections.Get(); }

// The user whose client the thread answers now (AnsweringUser).
thread_local std::uint32_t t_answeringUser = kUnknownOwner;

// A connection's user in a log text: "uid N", or "not known".
std::string UserLabel(std::uint32_t user) {
  return user == kUnknownOwner ? std::string("not known") : "uid " + std::to_string(user);
}

// Closes the released sockets whose grace has run out, and those beyond the
// caps: of the sockets connected outside the process, the oldest of a user
// beyond its share, then the oldest of the user with the most. Called with
// the mutex held.
void SweepReleased(Connections& c) {
  auto now = std::chrono::steady_clock::now();
  while (!c.released.empty() && (c.released.front().until <= now || c.released.size() > kMaxReleased)) {
    c.live.erase(c.released.front().port);
    ::close(c.released.front().fd);
    c.released.pop_front();
  }
  auto& out = c.releasedOutside;
  for (auto it = out.begin(); it != out.end();) {
    if (it->until <= now) {
      ::close(it->fd);
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  if (out.empty()) return;
  std::unordered_map<std::uint32_t, std::size_t> ofUser;
  for (const auto& r : out) ++ofUser[r.user];
  auto dropOldestOf = [&](std::uint32_t user) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (it->user != user) continue;
      ::close(it->fd);
      out.erase(it);
      --ofUser[user];
      return;
    }
  };
  for (auto& [user, n] : ofUser)
    while (n > kUserReleasedOutside) dropOldestOf(user);
  while (out.size() > kMaxReleasedOutside) {
    auto busiest = std::max_element(ofUser.begin(), ofUser.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    dropOldestOf(busiest->first);
  }
}

void RegisterConnection(unsigned short own, unsigned short peer) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  SweepReleased(c);
  c.live[own] = peer;
}

void UnregisterConnection(unsigned short own) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  c.live.erase(own);
  SweepReleased(c);
}

// The grace of a released sender socket: kReleasedSocketGraceMs, or the
// longer one of the test switch QX770_RELEASED_GRACE_MS (system ms, at most
// kReleasedSocketGraceMaxMs): a test that looks at a socket still held
// after work that a slow machine may take longer than the grace for.
long long ReleasedSocketGraceMs() {
  static const long long grace = [] {
    const char* v = std::getenv("QX770_RELEASED_GRACE_MS");
    if (!v) return kReleasedSocketGraceMs;
    return std::clamp<long long>(std::strtoll(v, nullptr, 10), kReleasedSocketGraceMs, kReleasedSocketGraceMaxMs);
  }();
  return grace;
}

// Keeps a closed sender socket (a duplicate of its descriptor) for the grace;
// one connected outside the process no longer counts as this process's.
void KeepReleased(int fd, unsigned short own, bool outside) {
  Connections& c = Conns();
  auto grace = std::max<std::chrono::nanoseconds>(clk::RealDuration(ReleasedSocketGraceMs()), kReleasedSocketRealFloor);
  std::lock_guard<std::mutex> g(c.m);
  const Connections::Released kept{
      fd, own, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace),
      t_answeringUser};
  if (outside) {
    c.live.erase(own);
    c.releasedOutside.push_back(kept);
  } else {
    c.released.push_back(kept);
  }
  SweepReleased(c);
}

// Whether a receiver of that name is one of the server's own: its main
// thread's or a printer's job thread's or USB side's.
bool IsServerReceiverName(const char* name) {
  if (names::MainReceiverName() == name) return true;
  for (unsigned int i = 0; i <= 16; ++i)
    if (names::JobReceiverName(i) == name || names::UsbReceiverName(i) == name) return true;
  return false;
}

void RegisterListeningPort(unsigned short port, const char* name) {
  if (port == 0) return;
  const bool server = IsServerReceiverName(name);
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  c.listening.insert(port);
  if (server) c.serverListening.insert(port);
}

void UnregisterListeningPort(unsigned short port) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  c.listening.erase(port);
  c.serverListening.erase(port);
}

// Whether a connect to this port is not tried for now; drops old entries.
bool HeldUnresponsive(unsigned short port) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  auto it = c.unresponsive.find(port);
  if (it == c.unresponsive.end()) return false;
  if (clk::Now() < it->second) return true;
  c.unresponsive.erase(it);
  return false;
}

void MarkUnresponsive(unsigned short port) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  if (c.listening.count(port) != 0) return;  // never our own receivers
  clk::Millis now = clk::Now();
  for (auto it = c.unresponsive.begin(); it != c.unresponsive.end();) {
    if (it->second <= now) it = c.unresponsive.erase(it);
    else ++it;
  }
  c.unresponsive[port] = now + kUnresponsivePortHoldMs;
}

std::chrono::nanoseconds WithFloor(long long ms, std::chrono::milliseconds floor) {
  return std::max<std::chrono::nanoseconds>(clk::RealDuration(ms), floor);
}

// Connects `fd` (blocking mode is kept) to 127.0.0.1:port, waiting at most
// `limit`; the error, or none.
boost::system::error_code ConnectWithin(int fd, unsigned short port, std::chrono::nanoseconds limit) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return boost::system::error_code(errno, boost::system::system_category());
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        if (r == 0) continue;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        err = soErr;
        break;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err ? boost::system::error_code(err, boost::system::system_category()) : boost::system::error_code();
}

struct FaultHook {
  std::mutex m;
  std::atomic<bool> set{false};
  std::function<void(const char*)> hook;
};
Releasable<FaultHook> g_faultHook;
FaultHook& Hook() { return g_faultHook.Get(); }

// Writes the header and the body with one gather write, going on after a
// partial write. `written` tells how many bytes went out.
boost::system::error_code WriteFrame(int fd, const unsigned char* head, const unsigned char* body,
                                     std::size_t bodyLen, std::size_t& written) {
  iovec parts[2] = {{const_cast<unsigned char*>(head), kHeaderSize}, {const_cast<unsigned char*>(body), bodyLen}};
  iovec* next = parts;
  int count = bodyLen > 0 ? 2 : 1;
  written = 0;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return boost::system::error_code(errno, boost::system::system_category());
    }
    written += static_cast<std::size_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<unsigned char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {};
}

std::string ErrorText(const boost::system::error_code& ec) {
  return "ERROR:" + std::to_string(ec.value()) + ":" + ec.message();
}

}  // namespace

const char* MessageCodeName(unsigned short code) { return CodeNameOrNull(code); }

void EncodeHeader(const header_& h, unsigned char out[kHeaderSize]) {
  const unsigned short words[4] = {h.src, h.reserved, h.cmd, h.len};
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = static_cast<unsigned char>(words[i] & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
  }
}

header_ DecodeHeader(const unsigned char in[kHeaderSize]) {
  auto word = [in](int i) { return static_cast<unsigned short>(in[2 * i] | (in[2 * i + 1] << 8)); };
  header_ h;
  h.src = word(0);
  h.reserved = word(1);
  h.cmd = word(2);
  h.len = word(3);
  return h;
}

std::string DescribeFrame(const char* prefix, unsigned short src, unsigned short dst, const header_& header,
                          const unsigned char* body, std::size_t maxBody) {
  static const char kHex[] = "0123456789abcdef";
  char head[96];
  std::snprintf(head, sizeof head, "%s src:%x dst:%x cmd:%x len:%x [DATA]", prefix, src, dst, header.cmd,
                header.len);
  std::string out(head);
  std::size_t n = body ? header.len : 0;
  bool cut = n > maxBody;
  if (cut) n = maxBody;
  out.reserve(out.size() + n * 3 + 12);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(' ');
    out.push_back(kHex[body[i] >> 4]);
    out.push_back(kHex[body[i] & 0xF]);
  }
  if (cut) out += " ...";
  out += " [END]";
  return out;
}

AnsweringUser::AnsweringUser(std::uint32_t uid) : previous_(t_answeringUser) { t_answeringUser = uid; }
AnsweringUser::~AnsweringUser() { t_answeringUser = previous_; }

std::size_t SweepReleasedSockets() {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  SweepReleased(c);
  return c.released.size() + c.releasedOutside.size();
}

std::size_t ReleasedOutsideForTesting(std::uint32_t uid) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  SweepReleased(c);
  return static_cast<std::size_t>(std::count_if(c.releasedOutside.begin(), c.releasedOutside.end(),
                                                [&](const Connections::Released& r) { return r.user == uid; }));
}

bool IsInternalPeer(unsigned short peerPort, unsigned short listenPort) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  SweepReleased(c);
  auto it = c.live.find(peerPort);
  return it != c.live.end() && it->second == listenPort && c.listening.count(listenPort) != 0;
}

void RemovePublication(const std::string& name) {
  try {
    bip::shared_memory_object::remove(names::Ipc(name).c_str());
  } catch (...) {
  }
}

bool IsOwnReceiverPort(unsigned short port) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  return c.listening.count(port) != 0;
}

bool IsServerReceiverPort(unsigned short port) {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  return c.serverListening.count(port) != 0;
}

void ForgetUnresponsivePortsForTesting() {
  Connections& c = Conns();
  std::lock_guard<std::mutex> g(c.m);
  c.unresponsive.clear();
}

void ReleaseState() {
  if (Connections* c = g_connections.Peek()) {
    std::lock_guard<std::mutex> g(c->m);
    for (const auto& r : c->released) ::close(r.fd);
    c->released.clear();
    for (const auto& r : c->releasedOutside) ::close(r.fd);
    c->releasedOutside.clear();
  }
  g_connections.Release();
  g_faultHook.Release();
  g_senderContext.Release();
}

void SetFaultHookForTesting(std::function<void(const char* where)> hook) {
  FaultHook& h = Hook();
  std::lock_guard<std::mutex> g(h.m);
  h.set = static_cast<bool>(hook);
  h.hook = std::move(hook);
}

void FaultPoint(const char* where) {
  FaultHook& h = Hook();
  if (!h.set.load(std::memory_order_relaxed)) return;
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> g(h.m);
    hook = h.hook;
  }
  if (hook) hook(where);
}

// ---------------------------------------------------------------- Sender

Sender::Sender() : peerAddress_(kLoopback), tries_(3), io_(SenderContext()), socket_(io_) {}

Sender::~Sender() {
  try {
    closeSocket();
  } catch (...) {
  }
}

void Sender::closeSocket() {
  boost::system::error_code ec;
  if (socket_.is_open()) {
    int kept = -1;
    if (connected_ && localPort_ != 0) kept = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) {
      // Frames written so far are delivered, then the receiver sees the end;
      // the port stays ours (and internal, for a receiver of this process)
      // for the grace, and the receiver can still learn whose it is.
      ::shutdown(kept, SHUT_WR);
      KeepReleased(kept, localPort_, !IsOwnReceiverPort(peerPort_));
    } else {
      if (localPort_ != 0) UnregisterConnection(localPort_);
      socket_.shutdown(tcp::socket::shutdown_both, ec);
    }
    socket_.close(ec);
  } else if (localPort_ != 0) {
    UnregisterConnection(localPort_);
  }
  connected_ = false;
  localPort_ = 0;
  peerPort_ = 0;
}

void Sender::disconnect() {
  NSDK_LOG(debug, "Sender socket deisconnect");
  closeSocket();
}

unsigned short Sender::Send(unsigned short dstPort, header_ header, unsigned char* body) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (header.len > kMaxBodySize) {
      NSDK_LOGF(error, "ERROR: body of %u bytes is over %zu bytes; not sent. cmd:%x", header.len, kMaxBodySize,
                header.cmd);
      return kSendBodyTooLong;
    }
    if (header.len > 0 && body == nullptr) {
      NSDK_LOGF(error, "ERROR: no body for %u bytes; not sent. cmd:%x", header.len, header.cmd);
      return kSendNullBody;
    }
    // SendCore asks for another attempt with kSendRetry; no connect error of
    // this platform's socket layer does, so every failure ends the send at once.
    unsigned short result = kSendRetry;
    for (int attempt = 0; attempt < tries_ && result == kSendRetry; ++attempt) {
      result = SendCore(dstPort, header, body);
      if (result == kSendRetry) {
        NSDK_LOG(trace, "Sleep 100ms before retry (10055)");
        clk::SleepMs(100);
      }
    }
    if (result == kSendRetry) {
      NSDK_LOG(fatal, "ERROR: send retry timeout (10055)");
      return result;
    }
    if (result != kSendOk) {
      NSDK_LOG(fatal, "ERROR: send failed.");
      return result;
    }
    FaultPoint("Send");
    if (log::Enabled(log::Severity::info))
      log::Write(log::Severity::info, DescribeFrame("NSDK_IPC SEND:", header.src, dstPort, header, body));
    return kSendOk;
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  return kSendException;
}

unsigned short Sender::SendCore(unsigned short dstPort, header_ header, unsigned char* body) {
  try {
    FaultPoint("SendCore");
    unsigned char head[kHeaderSize];
    EncodeHeader(header, head);
    std::size_t bodyLen = header.len;
    if (bodyLen > kMaxBodySize) bodyLen = kMaxBodySize;
    if (body == nullptr) bodyLen = 0;

    if (connected_ && socket_.is_open() && peerPort_ != dstPort) {
      // A kept connection leads to one peer only: a frame for another port
      // must never reach the old peer.
      NSDK_LOGF(info, "peer port changes from %x to %x: reconnecting", peerPort_, dstPort);
      closeSocket();
    }

    boost::system::error_code ec;
    if (connected_ && socket_.is_open()) {
      NSDK_LOG(debug, "socket connected");
      // Receivers never write; a readable or hung-up connection means the
      // peer has closed it, and a frame written now would be lost.
      pollfd p{socket_.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        NSDK_LOG(fatal, ErrorText(boost::system::error_code(EPIPE, boost::system::system_category())));
        return kSendWriteFailed;
      }
    } else {
      if (HeldUnresponsive(dstPort)) {
        NSDK_LOGF(fatal, "ERROR: port %x did not accept in time lately; not tried.", dstPort);
        closeSocket();
        return kSendConnectFailed;
      }
      if (!socket_.is_open()) {
        socket_.open(tcp::v4());
        SetCloseOnExec(socket_.native_handle());
      }
      socket_.bind(tcp::endpoint(LoopbackAddress(), 0));
      localPort_ = socket_.local_endpoint().port();
      // Registered before the connect: the receiver may accept (and ask)
      // before connect returns here.
      RegisterConnection(localPort_, dstPort);
      socket_.set_option(tcp::no_delay(true), ec);
      // A peer that stops reading must not hold the sender for ever; a peer
      // outside the process not longer than a connect may.
      const bool own = IsOwnReceiverPort(dstPort);
      auto limit = std::chrono::duration_cast<std::chrono::microseconds>(
          WithFloor(own ? kSendTimeoutMs : kOutsideSendTimeoutMs, kSendTimeoutRealFloor));
      timeval tv{static_cast<time_t>(limit.count() / 1000000), static_cast<suseconds_t>(limit.count() % 1000000)};
      if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ec = ConnectWithin(socket_.native_handle(), dstPort, WithFloor(kConnectTimeoutMs, kConnectTimeoutRealFloor));
      if (ec) {
        NSDK_LOG(fatal, ErrorText(ec));
        if (ec.value() == ETIMEDOUT) {
          NSDK_LOGF(error, "port %x did not accept within %lld ms; not tried again for %lld ms.", dstPort,
                    kConnectTimeoutMs, kUnresponsivePortHoldMs);
          MarkUnresponsive(dstPort);
        }
        closeSocket();
        return kSendConnectFailed;
      }
      if (listenerCheck_ && !listenerCheck_(dstPort)) {
        NSDK_LOGF(error, "the listener at port %x is not the one wanted; nothing sent", dstPort);
        closeSocket();
        return kSendListenerRefused;
      }
      connected_ = true;
      peerPort_ = dstPort;
    }

    std::size_t written = 0;
    ec = WriteFrame(socket_.native_handle(), head, body, bodyLen, written);
    if (ec) {
      NSDK_LOG(fatal, ErrorText(ec));
      if (written > 0 || ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) {
        // Part of a frame, or a peer that does not read: nothing more may
        // follow on this connection; the next send connects anew.
        NSDK_LOGF(error, "connection to port %x closed after %zu of %zu bytes.", peerPort_, written,
                  kHeaderSize + bodyLen);
        closeSocket();
      }
      return kSendWriteFailed;
    }
    return kSendOk;
  } catch (...) {
    NSDK_LOGF(fatal, "EXCEPTION: %s", log::ExceptionText().c_str());
    if (!connected_) closeSocket();
    return kSendException;
  }
}

bool Sender::peerClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connected_ || !socket_.is_open()) return false;
  // Receivers never write: anything readable, a hang-up or an error means
  // the peer has gone.
  pollfd p{socket_.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

unsigned short Sender::getPortOfOthers(const char* name, std::uint32_t* publisher) {
  std::string label = name ? name : "";
  unsigned short port = 0;
  try {
    std::string objectName = names::Ipc(label);
    bip::shared_memory_object object(bip::open_only, objectName.c_str(), bip::read_only);
    if (publisher) {
      struct stat st {};
      if (::fstat(object.get_mapping_handle().handle, &st) != 0) return 0;
      *publisher = static_cast<std::uint32_t>(st.st_uid);
    }
    bip::mapped_region region(object, bip::read_only);
    if (region.get_address() != nullptr && region.get_size() >= sizeof port)
      std::memcpy(&port, region.get_address(), sizeof port);
  } catch (...) {
    NSDK_LOGF(warning, "EXCEPTION: %s", log::ExceptionText().c_str());
    port = 0;
  }
  NSDK_LOGF(trace, "DST:%s, PORT:%4x", label.c_str(), port);
  return port;
}

// ---------------------------------------------------------------- frames

void ReleaseBody(qdata_& message) {
  delete[] (message.block ? message.block : message.body);
  message.block = nullptr;
  message.body = nullptr;
}

FrameReassembler::FrameReassembler() : work_(new unsigned char[kWorkBufferSize]) {}

std::size_t FrameReassembler::missing() const {
  if (direct_) return directHeader_.len - directHave_;
  if (held_ < kHeaderSize) return kHeaderSize - held_;
  header_ h = DecodeHeader(work_.get());
  return kHeaderSize + h.len - held_;
}

// ---------------------------------------------------------------- receiver

struct ReceiverSession {
  std::unique_ptr<tcp::socket> socket;
  std::thread thread;
  bool internal = false;
  ident::Peer peer;  // the owner of the far end (outside connections, when learnt)
  unsigned short peerPort = 0;
  bool done = false;      // guarded by the receiver's sessions mutex
  std::atomic<bool> evicted{false};  // set under that mutex: closed to admit another connection
  unsigned int connection = 0;       // its number in the receiver's counts (outside connections only)
  // The share it is counted in (outside connections of a receiver that
  // learns owners): the owner's uid, or kUnknownOwner. Set under the
  // sessions mutex.
  std::uint32_t user = kUnknownOwner;
  std::atomic<bool> own{false};      // the process's own peer: never closed to make room
  bool asked = false;                // its policy has been asked again once it sent something
  bool heldLogged = false;           // the hold has been logged once
  std::atomic<clk::Millis> lastActivity{0};  // when bytes last arrived (clock seam)
};

ReceiverModule::ReceiverModule(asio::io_context& io, Receiver& receiver)
    : io_(io), acceptor_(io), receiver_(receiver) {
  tcp::endpoint endpoint(LoopbackAddress(), 0);
  acceptor_.open(endpoint.protocol());
  SetCloseOnExec(acceptor_.native_handle());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(SOMAXCONN);
  try {
    port_ = acceptor_.local_endpoint().port();
    if (port_ != 0) NSDK_LOGF(debug, "Automatically determined LISTEN PORT is %4x.", port_);
    else NSDK_LOG(fatal, "Automatically determined LISTEN PORT is ZERO.");
    RegisterListeningPort(port_, receiver_.name());
  } catch (...) {
    NSDK_LOG(error, log::ExceptionText());
    port_ = 0;
  }
}

ReceiverModule::~ReceiverModule() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (port_ != 0) UnregisterListeningPort(port_);
}

namespace {
// Accept errors after which the listening socket is still good: the peer gave
// up first, or the process is short of descriptors, memory or threads for a
// moment (as when some local program floods us with connections).
bool PassingAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}
}  // namespace

void ReceiverModule::next_accept() {
  NSDK_LOGF(trace, "Accept started. session:%08x", 0u);
  while (!receiver_.stopped_) {
    // Connection threads that have ended are joined within a second, not
    // only when the next connection comes.
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      receiver_.reapEnded();
      // Released sender sockets end with their grace, also when the
      // process has nothing else to do.
      SweepReleasedSockets();
      continue;
    }
    auto socket = std::make_unique<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    if (ec) {
      if (!receiver_.stopped_ && PassingAcceptError(ec)) {
        NSDK_LOGF(warning, "%s; accepting goes on.", ec.message().c_str());
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          // A connection from outside makes room, so that a flood of them
          // cannot lock every later client out.
          receiver_.evictForDescriptor();
          clk::SleepMs(10);
        } else if (ec != asio::error::connection_aborted && ec != asio::error::interrupted) {
          clk::SleepMs(100);
        }
        continue;
      }
      NSDK_LOG(warning, ec.message());
      break;
    }
    SetCloseOnExec(socket->native_handle());
    try {
      receiver_.startSession(std::move(socket), port_);
    } catch (...) {
      // No thread for this connection: it is closed, the others go on.
      NSDK_LOGF(warning, "%s; connection refused.", log::ExceptionText().c_str());
      clk::SleepMs(100);
    }
  }
  for (int i = 0; i < 10 && !receiver_.stopped_; ++i) clk::SleepMs(100);
}

void ReceiverModule::stop_accept() {
  NSDK_LOG(trace, "stop_accept() start:");
  // Shutting the listening socket down wakes the blocked accept; the I/O
  // thread closes it when it destroys the module.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  NSDK_LOG(trace, "stop_accept() end");
}

Receiver::Receiver(const char* name, std::size_t outsideQueuedFrames)
    : outsideQueuedFrames_(outsideQueuedFrames) {
  std::size_t n = name ? std::strlen(name) : 0;
  if (n > kMaxNameLength) {
    nameValid_ = false;
    n = kMaxNameLength;
    NSDK_LOGF(error, "receiver name of %zu bytes is longer than %zu bytes; refused.", std::strlen(name),
              kMaxNameLength);
  }
  if (n > 0) std::memcpy(name_, name, n);
  name_[n] = '\0';
  if (n == 0) nameValid_ = false;
  if (const char* hold = std::getenv("QX770_IPC_HOLD_FIRST")) {
    char* end = nullptr;
    const unsigned long cmd = std::strtoul(hold, &end, 16);
    if (end && *end == ':' && cmd != 0 && cmd <= 0xFFFF) {
      holdCmd_ = static_cast<unsigned short>(cmd);
      holdMs_ = std::clamp<long long>(std::strtoll(end + 1, &end, 10), 0, kHoldFirstMaxMs);
      // ":N" after it: the N-th frame of that command is the one held.
      if (end && *end == ':')
        holdNth_ = static_cast<unsigned>(std::clamp<long long>(std::strtoll(end + 1, nullptr, 10), 1, 1000000));
    }
  }
}

Receiver::~Receiver() {
  try {
    stop();
    reapSessions(true);
    queue_.drain([](qdata_& m) { ReleaseBody(m); });
  } catch (...) {
  }
}

void Receiver::Run(Receiver* receiver, std::atomic<bool>* ready) {
  try {
    NSDK_LOG(trace, "Receiver start now.");
    receiver->run(ready);
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  receiver->ended_ = true;
}

void Receiver::run(std::atomic<bool>* ready) {
  NSDK_LOGF(debug, "Run Receiver sharedName:%s", name_);
  if (!nameValid_) {
    NSDK_LOG(error, "EXCEPTION: the receiver has no usable name.");
    return;
  }
  if (!publish_) {
    run_core(ready);
    return;
  }
  std::string objectName = names::Ipc(name_);
  try {
    bip::shared_memory_object::remove(objectName.c_str());
    bip::permissions perm;
    perm.set_permissions(0644);
    bip::shared_memory_object object(bip::create_only, objectName.c_str(), bip::read_write, perm);
    object.truncate(sizeof(unsigned short));
    bip::mapped_region region(object, bip::read_write);
    {
      std::lock_guard<std::mutex> g(mutex_);
      view_ = static_cast<unsigned short*>(region.get_address());
    }
    run_core(ready);
    std::lock_guard<std::mutex> g(mutex_);
    view_ = nullptr;
  } catch (...) {
    NSDK_LOGF(error, "EXCEPTION: %s", log::ExceptionText().c_str());
    std::lock_guard<std::mutex> g(mutex_);
    view_ = nullptr;
  }
  bip::shared_memory_object::remove(objectName.c_str());
}

void Receiver::run_core(std::atomic<bool>* ready) {
  ReceiverModule* module = nullptr;
  try {
    module = new ReceiverModule(io_, *this);
  } catch (...) {
    NSDK_LOG(error, log::ExceptionText());
    return;
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> g(mutex_);
    module_ = module;
    stopped = stopped_;
  }
  ready->store(true);
  if (!stopped) {
    try {
      module->next_accept();
    } catch (...) {
      NSDK_LOG(error, "...");
    }
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    module_ = nullptr;
  }
  delete module;
}

void Receiver::startSession(std::unique_ptr<tcp::socket> socket, unsigned short listenPort) {
  auto session = std::make_unique<ReceiverSession>();
  boost::system::error_code ec;
  tcp::endpoint remote = socket->remote_endpoint(ec);
  // Internal only when the connection comes from a socket this process holds
  // (the exact loopback address our senders bind, their port, this port).
  session->internal = !ec && remote.address() == LoopbackAddress() && IsInternalPeer(remote.port(), listenPort);
  session->peerPort = ec ? 0 : remote.port();
  // Who connected is asked of the kernel at once, while the client's socket
  // is surely still there; the answer holds for the connection's life.
  PeerVerdict verdict = PeerVerdict::Share;
  if (!session->internal && learnPeers_) {
    session->peer = ident::PeerOf(socket->native_handle(), ++peerSerial_);
    session->user = session->peer.known ? session->peer.uid : kUnknownOwner;
    if (policy_) verdict = policy_(session->peer);
  }
  if (verdict == PeerVerdict::Close) {
    // Not to be heard: closed before a byte of it is read, without a
    // thread or a place among the connections.
    ++closedByPolicy_;
    boost::system::error_code ignored;
    socket->close(ignored);
    return;
  }
  session->own = verdict == PeerVerdict::Own;
  session->lastActivity = clk::Now();
  session->socket = std::move(socket);
  if (!session->internal && outsideQueuedFrames_ > 0) {
    std::lock_guard<std::mutex> g(flowMutex_);
    if (++nextConnection_ == 0) ++nextConnection_;
    session->connection = nextConnection_;
  }
  ReceiverSession* raw = session.get();
  std::lock_guard<std::mutex> g(sessionsMutex_);
  reapSessions(false);
  if (!makeRoom(!raw->internal && !raw->own, raw->user)) {
    NSDK_LOGF(warning, "%zu connections are open, none of them may make room; connection refused.", kMaxSessions);
    return;
  }
  sessions_.push_back(std::move(session));
  try {
    raw->thread = std::thread(&Receiver::sessionMain, this, raw, listenPort);
  } catch (...) {
    sessions_.pop_back();
    throw;
  }
  if (stopped_) ::shutdown(raw->socket->native_handle(), SHUT_RDWR);
}

namespace {
// Any user's connection (Receiver::evictIdleOutside).
constexpr std::uint32_t kAnyUser = 0xFFFFFFFEu;
}  // namespace

bool Receiver::makeRoom(bool counted, std::uint32_t user) {
  std::size_t open = 0, ofUser = 0;
  for (const auto& s : sessions_) {
    if (s->done || s->evicted) continue;
    ++open;
    if (learnPeers_ && !s->internal && !s->own && s->user == user) ++ofUser;
  }
  // A user beyond its share makes room itself.
  if (counted && learnPeers_ && ofUser >= userShare_ &&
      evictIdleOutside(log::Format("to admit a new one. Its user (%s) holds its share of %zu connections",
                                   UserLabel(user).c_str(),
                                   userShare_),
                       user, false))
    --open;
  if (open < kMaxSessions) return true;
  return evictIdleOutside("to admit a new one", kAnyUser, learnPeers_);
}

bool Receiver::evictIdleOutside(const std::string& why, std::uint32_t user, bool busiest) {
  auto mayGo = [&](const ReceiverSession& s) { return !s.done && !s.evicted && !s.internal && !s.own; };
  if (busiest) {
    // The user who holds the most connections gives one up.
    std::unordered_map<std::uint32_t, std::size_t> held;
    for (const auto& s : sessions_)
      if (mayGo(*s)) ++held[s->user];
    std::size_t most = 0;
    for (const auto& [u, n] : held)
      if (n > most) most = n, user = u;
    if (most == 0) return false;
  }
  ReceiverSession* victim = nullptr;
  for (auto& s : sessions_) {
    if (!mayGo(*s) || (user != kAnyUser && s->user != user)) continue;
    if (!victim || s->lastActivity.load() < victim->lastActivity.load()) victim = s.get();
  }
  if (!victim) return false;
  victim->evicted = true;
  ::shutdown(victim->socket->native_handle(), SHUT_RDWR);
  if (victim->connection != 0) {
    // A connection held back ends at once.
    std::lock_guard<std::mutex> g(flowMutex_);
    flowCv_.notify_all();
  }
  NSDK_LOGF(warning, "connection from port %u, idle for %lld ms, closed %s.", victim->peerPort,
            static_cast<long long>(clk::Now() - victim->lastActivity.load()), why.c_str());
  return true;
}

bool Receiver::reconsider(ReceiverSession* session) {
  if (session->asked || !policy_ || session->internal || session->own) return true;
  session->asked = true;
  ident::Peer peer = session->peer;
  // An owner not learnt at accept (a lookup that failed) is asked once more.
  if (!peer.known) peer = ident::PeerOf(session->socket->native_handle(), peer.connection);
  const PeerVerdict verdict = policy_(peer);
  std::lock_guard<std::mutex> g(sessionsMutex_);
  session->peer = peer;
  session->user = peer.known ? peer.uid : kUnknownOwner;
  if (verdict == PeerVerdict::Close) {
    ++closedByPolicy_;
    return false;
  }
  session->own = verdict == PeerVerdict::Own;
  return true;
}

void Receiver::reapEnded() {
  std::lock_guard<std::mutex> g(sessionsMutex_);
  reapSessions(false);
}

void Receiver::evictForDescriptor() {
  std::lock_guard<std::mutex> g(sessionsMutex_);
  reapSessions(false);
  evictIdleOutside("for want of descriptors", kAnyUser, learnPeers_);
}

std::size_t Receiver::connections() {
  std::lock_guard<std::mutex> g(sessionsMutex_);
  std::size_t open = 0;
  for (const auto& s : sessions_)
    if (!s->done && !s->evicted) ++open;
  return open;
}

// Joins the connection threads that have ended (all of them when `all`;
// the caller then has stopped the receiver). Called with sessionsMutex_ held
// when !all.
void Receiver::reapSessions(bool all) {
  if (!all) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  std::list<std::unique_ptr<ReceiverSession>> taken;
  {
    std::lock_guard<std::mutex> g(sessionsMutex_);
    for (auto& s : sessions_)
      if (!s->done) ::shutdown(s->socket->native_handle(), SHUT_RDWR);
    taken.swap(sessions_);
  }
  for (auto& s : taken)
    if (s->thread.joinable()) s->thread.join();
}

namespace {
// The share a queued frame from outside the process is counted in.
std::uint32_t FrameUser(const qdata_& message) { return message.peer.known ? message.peer.uid : kUnknownOwner; }
}  // namespace

void Receiver::enqueue(const qdata_& message) {
  try {
    if (message.connection != 0) {
      // Counted before it can be taken out, so the count never goes below 0.
      std::lock_guard<std::mutex> g(flowMutex_);
      ++waiting_[message.connection];
      if (learnPeers_) ++waitingOfUser_[FrameUser(message)];
    }
    if (!queue_.enqueue(message)) {
      released(message);
      qdata_ dropped = message;
      ReleaseBody(dropped);
    }
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
}

void Receiver::released(const qdata_& message) {
  if (message.connection == 0) return;
  std::lock_guard<std::mutex> g(flowMutex_);
  if (learnPeers_) {
    auto u = waitingOfUser_.find(FrameUser(message));
    if (u != waitingOfUser_.end()) {
      const std::size_t left = --u->second;
      if (left == 0) waitingOfUser_.erase(u);
      if (left + 1 == kUserQueuedFrames) flowCv_.notify_all();
    }
  }
  auto it = waiting_.find(message.connection);
  if (it == waiting_.end()) return;
  const std::size_t left = --it->second;
  if (left == 0) waiting_.erase(it);
  if (left + 1 == outsideQueuedFrames_) flowCv_.notify_all();
}

bool Receiver::waitForRoom(ReceiverSession* session, bool& waited) {
  waited = false;
  std::unique_lock<std::mutex> lock(flowMutex_);
  auto waiting = [&] {
    auto it = waiting_.find(session->connection);
    return it == waiting_.end() ? std::size_t{0} : it->second;
  };
  // The frames of its user (a receiver that learns owners) that wait.
  const std::uint32_t user = session->peer.known ? session->peer.uid : kUnknownOwner;
  auto ofUser = [&] {
    if (!learnPeers_) return std::size_t{0};
    auto it = waitingOfUser_.find(user);
    return it == waitingOfUser_.end() ? std::size_t{0} : it->second;
  };
  auto fits = [&] { return waiting() < outsideQueuedFrames_ && ofUser() < kUserQueuedFrames; };
  auto room = [&] { return stopped_ || session->evicted || fits(); };
  // A connection closed to make room still hands over what it had sent
  // (the read then ends at its end), unless it is one that was held back.
  auto goOn = [&] { return !stopped_ && fits(); };
  if (room()) return goOn();
  if (!session->heldLogged) {
    session->heldLogged = true;
    if (waiting() >= outsideQueuedFrames_)
      NSDK_LOGF(warning, "connection from port %u has %zu frames waiting; it is read again as they are served.",
                session->peerPort, waiting());
    else
      NSDK_LOGF(warning,
                "connection from port %u: its user (%s) has %zu frames waiting, its share; it is read again as "
                "they are served.",
                session->peerPort, UserLabel(user).c_str(),
                ofUser());
  }
  waited = true;
  ++held_;
  while (!clk::WaitFor(flowCv_, lock, kHeldConnectionLookMs, room)) {
    // Held back, not idle: it is not the first to make room for others.
    session->lastActivity = clk::Now();
  }
  --held_;
  session->lastActivity = clk::Now();
  return goOn();
}

void Receiver::holdOnConnection(const header_& header, unsigned short peerPort) {
  NSDK_LOGF(info, "frame cmd:%x from port %u held back %lld ms on its connection", header.cmd, peerPort, holdMs_);
  // By the clock: a loaded machine's sleeps run long, and the hold must not.
  const clk::Millis until = clk::Now() + holdMs_;
  for (clk::Millis left = holdMs_; left > 0 && !stopped_; left = until - clk::Now())
    clk::SleepMs(std::min<clk::Millis>(kHoldRecheckMs, left));
}

std::size_t Receiver::heldConnections() {
  std::lock_guard<std::mutex> g(flowMutex_);
  return held_;
}

void Receiver::errorProc(ReceiverSession* session, const boost::system::error_code& ec) {
  try {
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::shut_down)
      NSDK_LOG(trace, "connection aborted.");
    else
      NSDK_LOG(error, ErrorText(ec));
    NSDK_LOGF(trace, "Receive session end. this:%08lx", reinterpret_cast<unsigned long>(session));
  } catch (...) {
    NSDK_LOGF(error, "%s e=%s:%d", log::ExceptionText().c_str(), ec.message().c_str(), ec.value());
  }
}

void Receiver::sessionMain(ReceiverSession* session, unsigned short listenPort) {
  NSDK_LOG(trace, "accept_ok_th start.");
  try {
    std::unique_ptr<FrameReassembler> frames;
    try {
      frames = std::make_unique<FrameReassembler>();
    } catch (...) {
      NSDK_LOG(error, "ALLOCATE ERROR(work).");
    }
    const int fd = session->socket->native_handle();
    const std::size_t dumpLimit = session->internal ? static_cast<std::size_t>(-1) : kOutsideDumpBytes;
    // When the incomplete frame held now began, and when it must be done.
    std::chrono::steady_clock::time_point incompleteUntil{};
    while (frames) {
      if (frames->held() > 0) {
        // An incomplete frame is held: the rest must come within the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(incompleteUntil -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          NSDK_LOGF(warning, "connection from port %u held an incomplete frame (%zu bytes, %zu missing) "
                    "for more than %lld ms; closed.", session->peerPort, frames->held(), frames->missing(),
                    kIncompleteFrameMs);
          break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (r < 0 && errno != EINTR) {
          errorProc(session, boost::system::error_code(errno, boost::system::system_category()));
          break;
        }
        if (r <= 0) continue;
      }
      if (session->connection != 0) {
        bool waited = false;
        if (!waitForRoom(session, waited)) break;
        // The time a held-back connection waited is not its own delay.
        if (waited && frames->held() > 0)
          incompleteUntil = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                WithFloor(kIncompleteFrameMs, kIncompleteFrameRealFloor));
      }
      std::size_t want = frames->room();
      if (session->connection != 0) want = std::min(want, kOutsideReadBytes);
      boost::system::error_code ec;
      std::size_t n = session->socket->read_some(asio::buffer(frames->writePtr(), want), ec);
      if (ec) {
        errorProc(session, ec);
        break;
      }
      session->lastActivity = clk::Now();
      // A connection of an owner the policy could not place yet is placed
      // once it has sent something; one not to be heard ends unread.
      if (!session->asked && policy_ && !reconsider(session)) break;
      NSDK_LOGF(debug, "read_size = %zu", n);
      const std::size_t before = frames->held();
      std::size_t completed = frames->commit(n, [&](const header_& header, const unsigned char* body,
                                                    std::unique_ptr<unsigned char[]>& block) {
        qdata_ message;
        message.header = header;
        message.internal = session->internal;
        message.connection = session->connection;
        message.peer = session->peer;
        if (block) {
          message.block = block.release();
          message.body = const_cast<unsigned char*>(body);
        } else if (header.len > 0) {
          message.body = new unsigned char[header.len];
          std::memcpy(message.body, body, header.len);
        }
        if (log::Enabled(log::Severity::info))
          log::Write(log::Severity::info,
                     DescribeFrame("NSDK_IPC RECV:", header.src, listenPort, header, message.body, dumpLimit));
        if (holdMs_ > 0 && header.cmd == holdCmd_ && holdSeen_.fetch_add(1) + 1 == holdNth_)
          holdOnConnection(header, session->peerPort);
        if (stopped_) {
          ReleaseBody(message);
          return;
        }
        enqueue(message);
      });
      if (frames->held() > 0 && (before == 0 || completed > 0))
        incompleteUntil = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              WithFloor(kIncompleteFrameMs, kIncompleteFrameRealFloor));
      NSDK_LOGF(debug, "next read_size = %zu", frames->held());
    }
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  {
    std::lock_guard<std::mutex> g(sessionsMutex_);
    boost::system::error_code ec;
    session->socket->close(ec);
    session->done = true;
  }
  NSDK_LOG(trace, "accept_ok_th end.");
}

unsigned short Receiver::getPort() {
  std::lock_guard<std::mutex> g(mutex_);
  return module_ ? module_->getPort() : 0;
}

void Receiver::setSharedPort() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!view_) return;
  unsigned short port = module_ ? module_->getPort() : 0;
  *view_ = port;
  NSDK_LOGF(info, "Receiver:%s Port:%4x", name_, port);
}

void Receiver::stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopped_ = true;
    if (module_) module_->stop_accept();
  }
  {
    std::lock_guard<std::mutex> g(sessionsMutex_);
    for (auto& s : sessions_)
      if (!s->done) ::shutdown(s->socket->native_handle(), SHUT_RDWR);
  }
  {
    std::lock_guard<std::mutex> g(flowMutex_);
    flowCv_.notify_all();
  }
  NSDK_LOG(info, "accept stoped.");
}

bool Receiver::readHeader(header_& header, unsigned short timeoutMs) {
  bool internal = false;
  return readHeader(header, timeoutMs, internal);
}

bool Receiver::readHeader(header_& header, unsigned short timeoutMs, bool& internal) {
  ident::Peer peer;
  return readHeader(header, timeoutMs, internal, peer);
}

bool Receiver::readHeader(header_& header, unsigned short timeoutMs, bool& internal, ident::Peer& peer) {
  try {
    NSDK_LOG(trace, "readHeader in.");
    if (!queue_.wait_avalable(timeoutMs)) {
      NSDK_LOG(trace, "readHeader out (timedout).");
      return false;
    }
    qdata_ front = queue_.front();
    header = front.header;
    internal = front.internal;
    peer = front.peer;
    NSDK_LOGF(trace, "readHeader out. Queue data left:%zu", queue_.size());
    return true;
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  return false;
}

unsigned long Receiver::readBody(unsigned char* buffer, unsigned long capacity) {
  try {
    NSDK_LOG(trace, "readBody in.");
    qdata_ message = queue_.dequeue();
    released(message);
    unsigned long n = message.header.len;
    if (n > capacity) n = capacity;
    if (buffer == nullptr) n = 0;
    if (n > 0 && message.body) std::memcpy(buffer, message.body, n);
    ReleaseBody(message);
    NSDK_LOG(trace, "readBody out.");
    return n;
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  return 0;
}

// ---------------------------------------------------------------- host

bool ReceiverHost::Run() {
  try {
    NSDK_LOG(debug, "Receiver Thread start now.");
    if (receiver == nullptr || thread) {
      NSDK_LOG(error, receiver ? "the receiver runs already." : "no receiver.");
      return false;
    }
    thread = std::make_shared<std::thread>(&Receiver::Run, receiver, &ready);
    int pauses = 0;
    // With time sped up the 1000 pauses pass quickly; a thread that is merely
    // slow to start (a machine shared with other work) is still given the
    // whole bound in real time.
    const auto realFloor = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready.load()) {
      // A thread that has ended without getting ready never will.
      if ((pauses >= 1000 && std::chrono::steady_clock::now() >= realFloor) || receiver->ended_) {
        NSDK_LOG(fatal, "Receiver initialization not complete.");
        return false;
      }
      clk::SleepMs(10);
      ++pauses;
    }
    receiver->setSharedPort();
    NSDK_LOGF(debug, "Receiver initialization complete in %d ms", pauses * 10);
    return true;
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  return false;
}

void ReceiverHost::Term() {
  if (receiver == nullptr) return;
  receiver->stop();
  if (thread && thread->joinable()) thread->join();
  thread.reset();
  receiver->reapSessions(true);
  NSDK_LOG(info, "Receiver termination complete.");
}

ReceiverHost::~ReceiverHost() {
  if (!thread) return;
  try {
    Term();
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
}

}  // namespace nsdk::ipc
