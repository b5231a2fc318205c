#include "nsdk_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace nsdk::ident {

namespace {

constexpr std::uint8_t kTcpEstablished = 1;
constexpr std::uint8_t kTcpFinWait1 = 4;
constexpr std::uint8_t kTcpFinWait2 = 5;
constexpr std::uint8_t kTcpListen = 10;
constexpr std::uint32_t Bit(std::uint8_t state) { return 1u << state; }
// A connection's far end as long as a process holds it: established, or
// shut for writing after its last frame (a sender that closed and keeps the
// socket until its frames are read).
constexpr std::uint32_t kConnectedStates = Bit(kTcpEstablished) | Bit(kTcpFinWait1) | Bit(kTcpFinWait2);
constexpr std::uint32_t kLoopback = 0x7F000001u;
// How long the kernel may take to answer one query.
constexpr int kNetlinkWaitMs = 1000;

// What a lookup found: the socket, nothing, or no answer at all (the
// method is not available here).
enum class Found { Yes, No, Unavailable };

// One exact socket-diagnostics query (no dump): the socket whose own
// address is src:sport and whose peer is dst:dport (all in host order).
Found DiagQuery(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, std::uint32_t states,
                SocketOwner& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Found::Unavailable;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(sport);
  request.body.id.idiag_dport = htons(dport);
  request.body.id.idiag_src[0] = htonl(src);
  request.body.id.idiag_dst[0] = htonl(dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Found found = Found::Unavailable;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) unsigned char reply[8192];
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, kNetlinkWaitMs);
    while (ready < 0 && errno == EINTR);
    const ssize_t n = ready > 0 ? ::recv(fd, reply, sizeof reply, MSG_DONTWAIT) : -1;
    // The messages of the answer, each whole inside what was received.
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
      auto* h = reinterpret_cast<nlmsghdr*>(reply + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No such socket is an answer; any other error is none.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) found = Found::No;
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state < 32 && (states & Bit(m->idiag_state)) != 0 && m->idiag_inode != 0) {
          out.uid = m->idiag_uid;
          out.inode = m->idiag_inode;
          found = Found::Yes;
        } else {
          found = Found::No;
        }
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

// One line of /proc/net/tcp or tcp6.
struct ProcLine {
  std::uint32_t localAddr = 0, remoteAddr = 0;  // IPv4, host order (0 for an address that is none)
  bool localV4 = false, remoteV4 = false;       // the address is an IPv4 one (or IPv4-mapped)
  bool localAny = false;                        // the local address is the unspecified one
  std::uint16_t localPort = 0, remotePort = 0;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool HexWord(const std::string& text, std::size_t at, std::uint32_t& value) {
  if (at + 8 > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const int d = Hex(text[at + i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

// "0100007F:1F90" (tcp: the address as the kernel's word in this machine's
// byte order) or 32 digits for tcp6 (four such words).
bool ParseAddress(const std::string& field, bool v6, std::uint32_t& addr, bool& v4, bool& any, std::uint16_t& port) {
  const std::size_t colon = field.find(':');
  const std::size_t digits = v6 ? 32 : 8;
  if (colon != digits || field.size() != digits + 5) return false;
  std::uint32_t words[4] = {};
  for (std::size_t i = 0; i < digits / 8; ++i)
    if (!HexWord(field, i * 8, words[i])) return false;
  std::uint32_t p = 0;
  for (std::size_t i = colon + 1; i < field.size(); ++i) {
    const int d = Hex(field[i]);
    if (d < 0) return false;
    p = p << 4 | static_cast<std::uint32_t>(d);
  }
  port = static_cast<std::uint16_t>(p);
  // Each word is printed as the raw 32 bits of the address in memory order.
  auto raw = [](std::uint32_t w) { return ntohl(w); };
  if (!v6) {
    addr = raw(words[0]);
    v4 = true;
    any = addr == 0;
    return true;
  }
  const bool zero64 = words[0] == 0 && words[1] == 0;
  const std::uint32_t third = raw(words[2]);
  any = zero64 && words[2] == 0 && words[3] == 0;
  v4 = zero64 && third == 0x0000FFFFu;  // ::ffff:a.b.c.d
  addr = v4 ? raw(words[3]) : 0;
  return true;
}

bool ParseProcLine(const std::string& line, bool v6, ProcLine& out) {
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
  char local[64], remote[64];
  unsigned state = 0, uid = 0;
  unsigned long long inode = 0;
  if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %u %*s %llu", local, remote, &state, &uid, &inode) !=
      5)
    return false;
  bool ignored = false;
  if (!ParseAddress(local, v6, out.localAddr, out.localV4, out.localAny, out.localPort)) return false;
  if (!ParseAddress(remote, v6, out.remoteAddr, out.remoteV4, ignored, out.remotePort)) return false;
  out.state = static_cast<std::uint8_t>(state);
  out.uid = uid;
  out.inode = inode;
  return true;
}

// The first line of tcp, then tcp6, that `match` takes.
template <class Match>
Found ProcQuery(Match match, SocketOwner& out) {
  bool read = false;
  for (bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!in) continue;
    read = true;
    std::string line;
    std::getline(in, line);  // the heading
    ProcLine l;
    while (std::getline(in, line))
      if (ParseProcLine(line, v6, l) && match(l)) {
        if (l.inode == 0) return Found::No;
        out.uid = l.uid;
        out.inode = l.inode;
        return Found::Yes;
      }
  }
  return read ? Found::No : Found::Unavailable;
}

template <class Netlink, class Proc>
bool Lookup2(Lookup how, Netlink netlink, Proc proc) {
  if (how != Lookup::ProcNet) {
    const Found f = netlink();
    if (f != Found::Unavailable || how == Lookup::Netlink) return f == Found::Yes;
  }
  return proc() == Found::Yes;
}

}  // namespace

bool ConnectedSocket(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                     std::uint16_t remotePort, SocketOwner& out, Lookup how) {
  return Lookup2(
      how, [&] { return DiagQuery(localAddr, localPort, remoteAddr, remotePort, kConnectedStates, out); },
      [&] {
        return ProcQuery(
            [&](const ProcLine& l) {
              return l.state < 32 && (kConnectedStates & Bit(l.state)) != 0 && l.localV4 && l.remoteV4 && l.localAddr == localAddr &&
                     l.localPort == localPort && l.remoteAddr == remoteAddr && l.remotePort == remotePort;
            },
            out);
      });
}

bool LoopbackListener(std::uint16_t port, SocketOwner& out, Lookup how) {
  if (port == 0) return false;
  return Lookup2(
      how, [&] { return DiagQuery(kLoopback, port, 0, 0, Bit(kTcpListen), out); },
      [&] {
        // A socket bound to the loopback address is the one a connect
        // reaches before one bound to every address.
        SocketOwner any;
        const Found exact = ProcQuery(
            [&](const ProcLine& l) {
              return l.state == kTcpListen && l.localPort == port && l.localV4 && l.localAddr == kLoopback;
            },
            out);
        if (exact != Found::No) return exact;
        const Found wide = ProcQuery(
            [&](const ProcLine& l) { return l.state == kTcpListen && l.localPort == port && l.localAny; }, any);
        if (wide == Found::Yes) out = any;
        return wide;
      });
}

std::uint32_t PrimaryGroup(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  for (;;) {
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  return found ? entry.pw_gid : kNoGroup;
}

Peer PeerOf(int fd, std::uint64_t connection, Lookup how) {
  Peer peer;
  peer.connection = connection;
  sockaddr_in mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 || mine.sin_family != AF_INET ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || theirs.sin_family != AF_INET)
    return peer;
  SocketOwner owner;
  if (!ConnectedSocket(ntohl(theirs.sin_addr.s_addr), ntohs(theirs.sin_port), ntohl(mine.sin_addr.s_addr),
                       ntohs(mine.sin_port), owner, how))
    return peer;
  peer.known = true;
  peer.uid = owner.uid;
  peer.gid = PrimaryGroup(owner.uid);
  peer.socket = owner.inode;
  return peer;
}

std::string Rights::Describe() const {
  if (server) return "the server";
  return "uid " + std::to_string(uid) + " gid " + std::to_string(gid);
}

namespace {

// The supplementary groups of a user from the group database: its primary
// group and every group that lists its name.
std::vector<gid_t> GroupsOf(std::uint32_t uid, std::uint32_t gid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  std::vector<gid_t> groups(1, gid);
  if (!found) return groups;
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    groups.assign(static_cast<std::size_t>(n), 0);
    int got = n;
    if (::getgrouplist(entry.pw_name, gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    n = got > n ? got : n * 2;
  }
  return std::vector<gid_t>(1, gid);
}

long RawSetgroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

// The calling thread's file-system ids and groups switched to a client's for
// the object's life. Only this thread's credentials change.
class ClientIds {
 public:
  explicit ClientIds(const Rights& who) {
    const uid_t self = ::geteuid();
    if (who.server || who.uid == self) return;  // the server's own reach
    if (self != 0) {
      error_ = EACCES;  // another user's rights cannot be taken
      return;
    }
    const std::vector<gid_t> groups = GroupsOf(who.uid, who.gid);
    const int count = ::getgroups(0, nullptr);
    if (count < 0) {
      error_ = errno;
      return;
    }
    savedGroups_.resize(static_cast<std::size_t>(count));
    if (count > 0 && ::getgroups(count, savedGroups_.data()) != count) {
      error_ = EAGAIN;
      return;
    }
    dumpable_ = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (RawSetgroups(groups) != 0) {
      error_ = errno;
      return;
    }
    groupsSet_ = true;
    savedGid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, who.gid));
    gidSet_ = true;
    savedUid_ = static_cast<uid_t>(::syscall(SYS_setfsuid, who.uid));
    uidSet_ = true;
    // Asking with an id that cannot be set tells the one in force.
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != who.uid ||
        static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != who.gid) {
      error_ = EPERM;
      return;
    }
  }
  ~ClientIds() {
    const int keep = errno;
    if (uidSet_) ::syscall(SYS_setfsuid, savedUid_);
    if (gidSet_) ::syscall(SYS_setfsgid, savedGid_);
    if (groupsSet_) RawSetgroups(savedGroups_);
    // A change of ids marks the process as not dumpable; it was not before.
    if (uidSet_ && dumpable_ > 0) ::prctl(PR_SET_DUMPABLE, dumpable_, 0, 0, 0);
    errno = keep;
  }
  ClientIds(const ClientIds&) = delete;
  ClientIds& operator=(const ClientIds&) = delete;

  // Whether the call may go ahead (errno set when not).
  bool Ready() const {
    if (error_ == 0) return true;
    errno = error_;
    return false;
  }

 private:
  int error_ = 0;
  bool groupsSet_ = false, gidSet_ = false, uidSet_ = false;
  std::vector<gid_t> savedGroups_;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  int dumpable_ = -1;
};

}  // namespace

int OpenAs(const Rights& who, const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  ClientIds ids(who);
  if (!ids.Ready()) return -1;
  return ::open(path, flags | O_CLOEXEC, mode);
}

int OpenRegularAs(const Rights& who, const char* path, bool followLinks) {
  const int fd = OpenAs(who, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool LstatAs(const Rights& who, const char* path, struct stat& st) {
  if (!path) {
    errno = EINVAL;
    return false;
  }
  ClientIds ids(who);
  return ids.Ready() && ::lstat(path, &st) == 0;
}

bool UnlinkAs(const Rights& who, const char* path) {
  if (!path) {
    errno = EINVAL;
    return false;
  }
  ClientIds ids(who);
  return ids.Ready() && ::unlink(path) == 0;
}

namespace {
constexpr std::uint32_t kRightsTag = 0x52494748u;  // "RIGH"
void Put32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t Get32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
}  // namespace

void PutRights(unsigned char* at, const Rights& who) {
  Put32(at, who.server ? 0 : kRightsTag);
  Put32(at + 4, who.uid);
  Put32(at + 8, who.gid);
  Put32(at + 12, 0);
}

Rights GetRights(const unsigned char* at, std::size_t available) {
  if (!at || available < kRightsRecordSize || Get32(at) != kRightsTag) return Rights::Server();
  return Rights::Client(Get32(at + 4), Get32(at + 8));
}

}  // namespace nsdk::ident
