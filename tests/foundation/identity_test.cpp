// Who holds a loopback socket, as the kernel tells it (the netlink query and
// /proc/net alike), and file access with a client's rights: what another
// user could not do itself fails, what it could succeeds, and the calling
// thread (and every other) has the server's rights again afterwards. Tests
// that act as another user need root and are skipped otherwise.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nsdk_identity.h"
#include "nsdk_ipc.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using nsdk::ident::Lookup;
using nsdk::ident::Rights;

constexpr std::uint32_t kOther = 65534;  // the user who is not the server
constexpr std::uint32_t kLoopbackAddr = 0x7F000001u;

const char* Name(Lookup how) { return how == Lookup::Netlink ? "netlink" : "/proc/net"; }

std::uint64_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

unsigned short LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root"

class PeerIdentity : public ::testing::TestWithParam<Lookup> {
 protected:
  // A loopback connection within this process: the client's end and the
  // accepted one.
  void Connect() {
    ASSERT_TRUE(client_.Connect(listener_.port()));
    accepted_ = listener_.Accept(kTestWait);
    ASSERT_GE(accepted_, 0);
  }
  void TearDown() override {
    if (accepted_ >= 0) ::close(accepted_);
  }

  Listener listener_;
  RawConnection client_;
  int accepted_ = -1;
};

TEST_P(PeerIdentity, TheOwnerOfAConnectionOfThisProcessIsItsUser) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const nsdk::ident::Peer peer = nsdk::ident::PeerOf(accepted_, 7, GetParam());
  EXPECT_TRUE(peer.known) << Name(GetParam());
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.gid, nsdk::ident::PrimaryGroup(::geteuid()));
  EXPECT_EQ(peer.socket, InodeOf(client_.fd())) << "the client's socket, not the accepted one";
  EXPECT_EQ(peer.connection, 7u);
  // The same socket looked up by its four addresses.
  nsdk::ident::SocketOwner owner;
  ASSERT_TRUE(nsdk::ident::ConnectedSocket(kLoopbackAddr, LocalPort(client_.fd()), kLoopbackAddr, listener_.port(),
                                           owner, GetParam()));
  EXPECT_EQ(owner.inode, InodeOf(client_.fd()));
}

TEST_P(PeerIdentity, AConnectionOfAnotherUserIsThatUsers) {
  NEEDS_ROOT();
  // The child takes the other user's ids, connects and waits until this
  // side closes (bounded by an alarm).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(3);
    RawConnection c;
    if (!c.Connect(listener_.port())) ::_exit(4);
    char b;
    while (::read(c.fd(), &b, 1) > 0) {
    }
    ::_exit(0);
  }
  const int accepted = listener_.Accept(kTestWait);
  ASSERT_GE(accepted, 0);
  const nsdk::ident::Peer peer = nsdk::ident::PeerOf(accepted, 1, GetParam());
  ::close(accepted);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(peer.known) << Name(GetParam());
  EXPECT_EQ(peer.uid, kOther);
  EXPECT_EQ(peer.gid, nsdk::ident::PrimaryGroup(kOther));
}

TEST_P(PeerIdentity, ASocketThatNoProcessHoldsTellsNobody) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  client_.Close();  // the client's end is orphaned while this side stays open
  const nsdk::ident::Peer peer = nsdk::ident::PeerOf(accepted_, 1, GetParam());
  EXPECT_FALSE(peer.known) << Name(GetParam()) << ": uid " << peer.uid;
}

// Where a connect to 127.0.0.1:port arrives, and what is no listener.
TEST_P(PeerIdentity, TheListenerAtALoopbackPort) {
  struct Case {
    const char* what;
    int family;
    bool loopbackOnly;
    bool listening;
  };
  const Case cases[] = {{"bound to the loopback address", AF_INET, true, true},
                        {"bound to every IPv4 address", AF_INET, false, true},
                        {"dual-stack IPv6, every address", AF_INET6, false, true},
                        {"bound, not listening", AF_INET, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + Name(GetParam()));
    const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (c.family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(c.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    if (c.listening) {
      ASSERT_EQ(::listen(fd, 4), 0);
    }
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const unsigned short port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                                          : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    nsdk::ident::SocketOwner owner;
    EXPECT_EQ(nsdk::ident::LoopbackListener(port, owner, GetParam()), c.listening);
    if (c.listening) {
      EXPECT_EQ(owner.uid, ::geteuid());
      EXPECT_EQ(owner.inode, InodeOf(fd));
    }
    ::close(fd);
    EXPECT_FALSE(nsdk::ident::LoopbackListener(port, owner, GetParam())) << "closed";
  }
  // A connected socket's port is no listener.
  ASSERT_TRUE(client_.Connect(listener_.port()));
  nsdk::ident::SocketOwner owner;
  EXPECT_FALSE(nsdk::ident::LoopbackListener(LocalPort(client_.fd()), owner, GetParam()));
}

// A receiver that learns its peers: every frame of an outside connection
// carries its owner, learnt once for the connection; an internal one (a
// Sender of this process) and a receiver that does not learn carry none.
TEST(PeerIdentityOfFrames, EveryFrameCarriesTheOwnerOfItsConnection) {
  TempRoot root;
  for (bool learn : {true, false}) {
    SCOPED_TRACE(learn ? "learning" : "not learning");
    nsdk::ipc::Receiver receiver(learn ? "ident_learning" : "ident_plain");
    receiver.LearnPeerOwners(learn);
    nsdk::ipc::ReceiverHost host(&receiver);
    ASSERT_TRUE(host.Run());
    RawConnection first, second;
    ASSERT_TRUE(first.Connect(receiver.getPort()));
    ASSERT_TRUE(second.Connect(receiver.getPort()));
    ASSERT_TRUE(first.Write(EncodeFrame(1, 0x0002, Bytes(8, 0))));
    ASSERT_TRUE(first.Write(EncodeFrame(1, 0x0002, Bytes(8, 0))));
    std::vector<nsdk::ident::Peer> peers;
    auto next = [&] {
      nsdk::ipc::header_ h;
      bool internal = true;
      nsdk::ident::Peer peer;
      if (!receiver.readHeader(h, kTestWait, internal, peer)) return false;
      receiver.readBody(nullptr, 0);
      EXPECT_FALSE(internal);
      peers.push_back(peer);
      return true;
    };
    ASSERT_TRUE(next() && next());
    ASSERT_TRUE(second.Write(EncodeFrame(1, 0x0002, Bytes(8, 0))));
    ASSERT_TRUE(next());
    for (const auto& p : peers) EXPECT_EQ(p.known, learn);
    if (learn) {
      EXPECT_EQ(peers[0].uid, ::geteuid());
      EXPECT_EQ(peers[0].socket, InodeOf(first.fd()));
      EXPECT_EQ(peers[1].connection, peers[0].connection) << "one lookup for the connection";
      EXPECT_EQ(peers[2].socket, InodeOf(second.fd()));
      EXPECT_NE(peers[2].connection, peers[0].connection);
    }
    nsdk::ipc::Sender sender;
    ASSERT_EQ(sender.Send(receiver.getPort(), nsdk::ipc::header_{0, 0, 0x0002, 0}, nullptr), 0);
    nsdk::ipc::header_ h;
    bool internal = false;
    nsdk::ident::Peer peer;
    ASSERT_TRUE(receiver.readHeader(h, kTestWait, internal, peer));
    receiver.readBody(nullptr, 0);
    EXPECT_TRUE(internal);
    EXPECT_FALSE(peer.known) << "an internal connection is the server's own";
    sender.disconnect();
    host.Term();
  }
}

// A loopback connection to `port` whose socket belongs to `uid` (the
// kernel gives a socket the creating thread's file-system uid); -1 when it
// cannot be made.
int ConnectAs(std::uint32_t uid, unsigned short port) {
  const long before = ::syscall(SYS_setfsuid, uid);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::syscall(SYS_setfsuid, before);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One user's frames take at most their share of a receiver's queue, however
// many connections carry them (give or take what one read of each brings):
// the rest waits on their connections, and another user's frame is queued
// at once, ahead of them.
TEST(PeerIdentityOfFrames, OneUsersFramesTakeAtMostTheirShareOfTheQueue) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another user need root";
  TempRoot root;
  nsdk::ipc::Receiver receiver("ident_shares");
  receiver.LearnPeerOwners(true);
  nsdk::ipc::ReceiverHost host(&receiver);
  ASSERT_TRUE(host.Run());
  // The number of frames queued once it has reached atLeast (or the wait
  // ran out) and then stayed the same a moment.
  auto settled = [&](std::size_t atLeast) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWait);
    while (receiver.queued() < atLeast && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::size_t last = receiver.queued();
    for (int steady = 0; steady < 40 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::size_t now = receiver.queued();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    return last;
  };
  // Eight connections of the other user, each with as many frames as one
  // connection may have waiting; one read takes at most a few of them.
  constexpr int kConnections = 8;
  const Bytes frame = EncodeFrame(1, 0x000a, Bytes(600, 0));
  const std::size_t perRead = nsdk::ipc::kOutsideReadBytes / frame.size() + 1;
  std::vector<int> theirs;
  for (int i = 0; i < kConnections; ++i) {
    theirs.push_back(ConnectAs(kOther, receiver.getPort()));
    ASSERT_GE(theirs.back(), 0);
    Bytes all;
    for (std::size_t k = 0; k < nsdk::ipc::kOutsideQueuedFrames; ++k) all.insert(all.end(), frame.begin(), frame.end());
    ASSERT_EQ(::write(theirs.back(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
  }
  const std::size_t held = settled(nsdk::ipc::kUserQueuedFrames);
  EXPECT_GE(held, nsdk::ipc::kUserQueuedFrames);
  EXPECT_LE(held, nsdk::ipc::kUserQueuedFrames + kConnections * perRead);
  EXPECT_GE(receiver.heldConnections(), 1u);
  RawConnection mine;
  ASSERT_TRUE(mine.Connect(receiver.getPort()));
  ASSERT_TRUE(mine.Write(EncodeFrame(2, 0x000a, Bytes(8, 0))));
  EXPECT_EQ(settled(held + 1), held + 1);
  // Served one after another: every frame comes, the other user's as room
  // is made, and the own one among the first.
  std::size_t position = 0, ownAt = 0, ofOther = 0;
  for (std::size_t n = 0; n < kConnections * nsdk::ipc::kOutsideQueuedFrames + 1; ++n) {
    nsdk::ipc::header_ h;
    bool internal = true;
    nsdk::ident::Peer peer;
    ASSERT_TRUE(receiver.readHeader(h, kTestWait, internal, peer)) << n;
    receiver.readBody(nullptr, 0);
    ++position;
    if (h.src == 2) ownAt = position;
    if (peer.known && peer.uid == kOther) ++ofOther;
  }
  EXPECT_EQ(ofOther, kConnections * nsdk::ipc::kOutsideQueuedFrames);
  EXPECT_GE(ownAt, 1u);
  EXPECT_LE(ownAt, held + 1);
  for (int fd : theirs) ::close(fd);
  host.Term();
}

INSTANTIATE_TEST_SUITE_P(BothLookups, PeerIdentity, ::testing::Values(Lookup::Netlink, Lookup::ProcNet),
                         [](const auto& info) { return info.param == Lookup::Netlink ? "Netlink" : "ProcNet"; });

TEST(ClientRights, TheRecordBetweenThreadsCarriesTheClientOrNobody) {
  unsigned char record[nsdk::ident::kRightsRecordSize];
  nsdk::ident::PutRights(record, Rights::Client(kOther, 100));
  EXPECT_EQ(nsdk::ident::GetRights(record, sizeof record), Rights::Client(kOther, 100));
  EXPECT_EQ(nsdk::ident::GetRights(record, sizeof record - 1), Rights::Server()) << "cut short";
  EXPECT_EQ(nsdk::ident::GetRights(nullptr, 64), Rights::Server());
  nsdk::ident::PutRights(record, Rights::Server());
  EXPECT_EQ(nsdk::ident::GetRights(record, sizeof record), Rights::Server());
  const unsigned char zeros[nsdk::ident::kRightsRecordSize] = {};
  EXPECT_EQ(nsdk::ident::GetRights(zeros, sizeof zeros), Rights::Server());
  // A peer whose owner is not known gets nobody's rights.
  EXPECT_EQ(Rights::Of(nsdk::ident::Peer{}), Rights::Client(kOther, nsdk::ident::kNoGroup));
  EXPECT_EQ(Rights::Of(nsdk::ident::Peer{true, 12, 34, 5, 6}), Rights::Client(12, 34));
}

// Files of the server's user and of the other user, in folders of both.
class ClientFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // The other user may pass through the temporary root.
    ASSERT_EQ(::chmod(root_.root().c_str(), 0711), 0);
    closed_ = Folder("closed", 0700, 0);
    open_ = Folder("open", 0755, 0);
    own_ = Folder("own", 0700, kOther);
    sticky_ = Folder("sticky", 01777, 0);
    secret_ = File(closed_ + "/secret", 0600, 0, 0);
    everybodys_ = File(open_ + "/readable", 0644, 0, 0);
    mine_ = File(own_ + "/mine", 0600, kOther, kOther);
    group_ = File(open_ + "/group", 0640, 0, kGroup);
    link_ = sticky_ + "/link";
    ASSERT_EQ(::symlink(secret_.c_str(), link_.c_str()), 0);
    ASSERT_EQ(::lchown(link_.c_str(), kOther, kOther), 0);
    fifo_ = open_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0666), 0);
  }
  std::string Folder(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = root_.root() + "/" + name;
    EXPECT_TRUE(MakeOwnedFolder(path, mode, owner)) << path;
    return path;
  }
  std::string File(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
    std::ofstream(path) << "data";
    EXPECT_TRUE(SetOwnerAndMode(path, owner, group, mode)) << path;
    return path;
  }
  // errno of opening for reading, 0 when it opened.
  static int OpenError(const Rights& who, const std::string& path, bool follow = true) {
    errno = 0;
    const int fd = nsdk::ident::OpenRegularAs(who, path.c_str(), follow);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  // The calling thread's file-system uid and gid, from /proc.
  static std::string ThreadIds() {
    std::string status = ReadFile("/proc/thread-self/status"), out;
    for (const char* key : {"Uid:", "Gid:", "Groups:"}) {
      const std::size_t at = status.find(std::string("\n") + key);
      out += status.substr(at + 1, status.find('\n', at + 1) - at - 1) + "\n";
    }
    return out;
  }

  static constexpr gid_t kGroup = 4242;
  const Rights other_ = Rights::Client(kOther, kOther);
  TempRoot root_;
  std::string closed_, open_, own_, sticky_, secret_, everybodys_, mine_, group_, link_, fifo_;
};

TEST_F(ClientFiles, AFileIsOpenedOnlyWhenItsClientCouldOpenIt) {
  struct Case {
    const char* what;
    Rights who;
    std::string path;
    bool follow;
    int error;
  };
  const Case cases[] = {
      {"root's file in root's closed folder", other_, secret_, true, EACCES},
      {"the same for the server", Rights::Server(), secret_, true, 0},
      {"the same for a client of root", Rights::Client(0, 0), secret_, true, 0},
      {"a file everybody may read", other_, everybodys_, true, 0},
      {"the client's own file in its own folder", other_, mine_, true, 0},
      {"a file of the client's group", Rights::Client(kOther, kGroup), group_, true, 0},
      {"the same without the group", other_, group_, true, EACCES},
      {"a link the client planted to root's file", other_, link_, true, EACCES},
      {"the same link, links not followed", other_, link_, false, ELOOP},
      {"a FIFO", other_, fifo_, true, EINVAL},
      {"a folder", other_, own_, true, EINVAL},
      {"a missing file", other_, own_ + "/none", true, ENOENT},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenError(c.who, c.path, c.follow), c.error) << c.what;
  struct stat st {};
  EXPECT_FALSE(nsdk::ident::LstatAs(other_, secret_.c_str(), st));
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(nsdk::ident::LstatAs(Rights::Server(), secret_.c_str(), st));
  EXPECT_TRUE(nsdk::ident::LstatAs(other_, link_.c_str(), st) && S_ISLNK(st.st_mode));
}

TEST_F(ClientFiles, AFileIsRemovedOnlyWhenItsClientCouldRemoveIt) {
  EXPECT_FALSE(nsdk::ident::UnlinkAs(other_, everybodys_.c_str()));
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(fs::exists(everybodys_)) << "readable, but not the client's to delete";
  EXPECT_FALSE(nsdk::ident::UnlinkAs(other_, secret_.c_str()));
  EXPECT_TRUE(fs::exists(secret_));
  EXPECT_TRUE(nsdk::ident::UnlinkAs(other_, mine_.c_str()));
  EXPECT_FALSE(fs::exists(mine_));
  EXPECT_TRUE(nsdk::ident::UnlinkAs(Rights::Server(), everybodys_.c_str()));
  EXPECT_FALSE(fs::exists(everybodys_));
}

TEST_F(ClientFiles, TheServersRightsAreBackAfterwardsAndOtherThreadsNeverLoseThem) {
  const std::string before = ThreadIds();
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  // One thread opens as the other user while another opens root's file as
  // the server: the ids are the calling thread's own.
  std::atomic<bool> stop{false};
  std::atomic<int> serverFailures{0}, serverOpens{0};
  std::thread server([&] {
    while (!stop) {
      if (OpenError(Rights::Server(), secret_) != 0) ++serverFailures;
      ++serverOpens;
    }
  });
  int clientSuccesses = 0;
  for (int i = 0; i < 2000 || serverOpens.load() < 100; ++i)
    if (OpenError(other_, secret_) == 0) ++clientSuccesses;
  stop = true;
  server.join();
  EXPECT_EQ(serverFailures.load(), 0) << "of " << serverOpens.load();
  EXPECT_EQ(clientSuccesses, 0);
  EXPECT_EQ(ThreadIds(), before);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), dumpable);
  EXPECT_EQ(OpenError(Rights::Server(), secret_), 0);
}

}  // namespace
}  // namespace qx770::test
