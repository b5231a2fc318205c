// Listeners, peer checks, connections, requests and replies over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "nsdk_clock.h"
#include "temp_root.h"
#include "test_client.h"
#include "xpc/xpc.h"
#include "xpc_test_support.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::test::HoldConnections;
using qx770::test::Holder;
using qx770::test::kTestWait;
using qx770::test::RawConnect;
constexpr const char* kName = "test.service";

// What a listener saw, with waits on it.
struct Seen {
  // The handlers set up in MakeListener take this for each write. WaitUntil runs its predicate
  // with it held, so a predicate may read the fields but must not lock it again.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> requests;  // the "text" of each request, in order
  int errors = 0;
  int connections = 0;
  // Who was turned away and the reason given, in order of arrival. These peers never reach the
  // connection handler, so they don't count in connections.
  std::vector<std::pair<xpc::PeerInfo, std::string>> refused;
  // Requests left unanswered in kKeep mode, for the test to answer itself. Nothing is taken out,
  // so the size is a running total.
  std::vector<xpc::Request> kept;
  // Replaced by each new connection. Sharing ownership keeps the Peer object usable after its
  // connection has ended, which the late reply test relies on.
  std::shared_ptr<xpc::Peer> lastPeer;

  // Waits kTestWait real milliseconds, whatever the clock's speed.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    // WaitFor counts in the scaled clock, so the bound is multiplied by the same scale. At scale
    // 1000 a bound of 5000 would pass in 5 real milliseconds; as 5000000 it lasts 5 real seconds.
    auto ms = static_cast<nsdk::clk::Millis>(kTestWait * nsdk::clk::Scale());
    return nsdk::clk::WaitFor(cv, lock, ms, [&] { return pred(); });
  }
};

// kEcho answers inside the event handler, while kKeep stores the request and leaves the client
// waiting.
enum class Mode { kEcho, kKeep };

// The handlers hold a reference to seen, so seen must outlive the listener: declare it first, and
// it is destroyed last. The result is null when Create refuses, with the cause in reason.
std::unique_ptr<xpc::Listener> MakeListener(Seen& seen, const std::string& requirement, Mode mode = Mode::kEcho,
                                            std::string* reason = nullptr) {
  std::string why;
  auto l = xpc::Listener::Create(
      kName, requirement,
      [&seen, mode](const std::shared_ptr<xpc::Peer>& peer) {
        {
          std::lock_guard<std::mutex> lock(seen.mutex);
          ++seen.connections;
          seen.lastPeer = peer;
        }
        seen.cv.notify_all();
        // Set inside the connection handler, so the peer has its event handler from the start.
        peer->SetEventHandler([&seen, mode](xpc::Peer& p, const xpc::Event& ev) {
          // A unique_lock, because the echo branch has to let go of the mutex half way through.
          std::unique_lock<std::mutex> lock(seen.mutex);
          if (ev.error != xpc::Error::kNone) {
            // An error event carries no request to read, so it is only counted.
            ++seen.errors;
          } else {
            // GetString gives null when the key is absent; such a request is recorded as an empty
            // string.
            const char* t = ev.request.dict.GetString("text");
            seen.requests.push_back(t ? t : "");
            if (mode == Mode::kKeep) {
              seen.kept.push_back(ev.request);
            } else {
              xpc::Dictionary reply;
              reply.SetString("echo", t ? t : "");
              // The size is taken after the push, so the first request gets 1. It counts the
              // requests of all connections that share this Seen.
              reply.SetU64("n", seen.requests.size());
              // The reply is sent without the mutex, so a slow socket write holds up neither a
              // waiting test nor the handlers of other connections.
              lock.unlock();
              p.Reply(ev.request, reply);
              lock.lock();
            }
          }
          seen.cv.notify_all();
        });
      },
      [&seen](const xpc::PeerInfo& info, const std::string& why) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.refused.emplace_back(info, why);
        seen.cv.notify_all();
      },
      &why);
  if (reason) *reason = why;
  return l;
}

xpc::Dictionary Text(const std::string& t) {
  xpc::Dictionary d;
  d.SetString("text", t);
  return d;
}

// True when the peer closed the socket (a read gives 0 within the bound).
bool ClosedByPeer(int fd) {
  // Whole seconds only: 2500 would give 2. Without this limit a socket that stays open would block
  // the read for good.
  timeval tv{kTestWait / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  // Only an orderly end gives 0. A byte that arrives gives 1, and a timeout or a reset gives -1,
  // so all of these count as not closed.
  return ::recv(fd, &c, 1, 0) == 0;
}

class XpcService : public ::testing::Test {
 protected:
  // The listener puts its socket below this folder, which gives the fixed service name a place of
  // its own in the test.
  qx770::test::TempRoot root_;
  std::string self_ = qx770::test::SelfExe();
  // Clauses are joined by semicolons: user 1000 gives "uid=1000;exe=" and the path of this binary.
  // The tests connect from their own process, so both clauses fit them.
  std::string Requirement() const { return "uid=" + std::to_string(::geteuid()) + ";exe=" + self_; }
};

// The order is proved by the listener's running count, which comes back in each reply beside the
// echoed text.
TEST_F(XpcService, RequestsOfOneConnectionAreHandledInOrderAndEachIsAnswered) {
  Seen seen;
  auto l = MakeListener(seen, Requirement());
  ASSERT_TRUE(l);
  auto conn = xpc::Connect(kName, false);
  std::atomic<int> events{0};
  conn->SetEventHandler([&](xpc::Error) { ++events; });
  conn->Resume();
  // Twenty requests in flight at once; each reply names its own request.
  std::mutex m;
  std::condition_variable cv;
  // Sized before the first send, so each callback fills its own slot and the vector never moves
  // while replies come in.
  std::vector<xpc::Result> results(20);
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value, since the loop has moved on by the time the reply arrives.
    // The rest are references to locals, which the wait below keeps in scope until all twenty are
    // done.
    conn->SendWithReply(
        Text("r" + std::to_string(i)),
        [&, i](const xpc::Result& r) {
          std::lock_guard<std::mutex> lock(m);
          results[i] = r;
          ++done;
          cv.notify_all();
        },
        nullptr);
  }
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(nsdk::clk::WaitFor(cv, lock, kTestWait, [&] { return done == 20; }));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(results[i].error, xpc::Error::kNone);
    EXPECT_STREQ(results[i].reply.GetString("echo"), ("r" + std::to_string(i)).c_str());
    std::uint64_t n = 0;
    EXPECT_TRUE(results[i].reply.GetU64("n", &n));
    // The handler counts after storing, so "r0" must come back with 1 and "r19" with 20. Two
    // requests swapped on the way would swap these numbers.
    EXPECT_EQ(n, static_cast<std::uint64_t>(i + 1)) << "handled out of order";
  }
  conn->Cancel();
  // Read straight after Cancel with no wait, so the handler must have run by the time Cancel
  // returns.
  EXPECT_EQ(events.load(), 1) << "cancel gives the event handler its one error";
  EXPECT_TRUE(seen.WaitUntil([&] { return seen.errors == 1; })) << "the listener sees the close once";
  // Socket and folder modes.
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket would fail the check below.
  ASSERT_EQ(::lstat(l->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Any user may connect; who is served is decided by the requirement check, not by the file mode.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::lstat(fs::path(l->Path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(l->Path(), root_.root() + "/var/run/xpc/" + kName);
  // Copied first, because the listener that gives the path is destroyed on the next line.
  std::string path = l->Path();
  l.reset();
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the socket goes with the listener";
}

// kKeep leaves the reply to the test, which can then answer the same request twice and also answer
// one that does not exist.
TEST_F(XpcService, EachRequestIsAnsweredOnceAndOnlyByItsConnection) {
  Seen seen;
  auto l = MakeListener(seen, Requirement(), Mode::kKeep);
  ASSERT_TRUE(l);
  auto conn = xpc::Connect(kName, false);
  conn->Resume();
  std::mutex m;
  std::condition_variable cv;
  int replies = 0;
  conn->SendWithReply(
      Text("once"),
      [&](const xpc::Result& r) {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(r.error, xpc::Error::kNone);
        ++replies;
        cv.notify_all();
      },
      nullptr);
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 1; }));
  // A copy, so it stays valid when the second request makes the kept vector grow.
  xpc::Request req = seen.kept[0];
  EXPECT_TRUE(seen.lastPeer->Reply(req, xpc::Dictionary()));
  EXPECT_FALSE(seen.lastPeer->Reply(req, xpc::Dictionary())) << "a second reply";
  xpc::Request foreign = req;
  // One request has been sent so far, so an id 100 higher matches nothing that is waiting on this
  // connection.
  foreign.id += 100;
  EXPECT_FALSE(seen.lastPeer->Reply(foreign, xpc::Dictionary())) << "a request the peer never sent";
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(nsdk::clk::WaitFor(cv, lock, kTestWait, [&] { return replies == 1; }));
  lock.unlock();
  // Still one once a second request has reached the listener behind it.
  conn->SendWithReply(Text("two"), nullptr, nullptr);
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 2; }));
  EXPECT_EQ(replies, 1);
  conn->Cancel();
}

// A refusal has to happen before the connection handler runs and before any request is read, so
// both counts must stay at zero.
TEST_F(XpcService, PeersFailingTheRequirementAreClosedUnread) {
  struct Case {
    std::string requirement;
    const char* why;
    std::string exe;  // what the refusal tells of the executable
  };
  const std::string me = std::to_string(::geteuid());
  // Any number but our own will do, as no process has to run under it.
  const std::string other = std::to_string(::geteuid() + 1);
  const std::vector<Case> cases = {
      {"uid=" + me + ";exe=/bin/true", "executable not allowed", self_},
      // The user comes first: another user's executable is never looked at.
      {"uid=" + other + ";exe=" + self_, "user not allowed", ""},
      {"uid=" + other, "user not allowed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requirement);
    Seen seen;
    auto l = MakeListener(seen, c.requirement);
    ASSERT_TRUE(l);
    xpc::Result r = qx770::test::Call(kName, Text("x"), kTestWait);
    // Only failure is asked for here, not which error, since the refusal itself is checked on the
    // listener's side.
    EXPECT_NE(r.error, xpc::Error::kNone);
    ASSERT_TRUE(seen.WaitUntil([&] { return seen.refused.size() == 1; }));
    EXPECT_EQ(seen.refused[0].second, c.why);
    // The client is this same process, so the identity the listener reports must be the test's
    // own.
    EXPECT_EQ(seen.refused[0].first.pid, ::getpid());
    EXPECT_EQ(seen.refused[0].first.uid, ::geteuid());
    EXPECT_EQ(seen.refused[0].first.gid, ::getegid());
    EXPECT_EQ(seen.refused[0].first.exe, c.exe);
    // Holds after the wait above, because the refusal has been recorded by then.
    EXPECT_EQ(seen.connections, 0);
    EXPECT_TRUE(seen.requests.empty());
  }
  // Any of several executables, and a matching user, pass; so does the user
  // alone when no executable is named.
  for (const std::string& requirement : {"exe=/bin/true;exe=" + self_ + ";uid=" + other + ";uid=" + me, "uid=" + me}) {
    SCOPED_TRACE(requirement);
    Seen seen;
    auto l = MakeListener(seen, requirement);
    ASSERT_TRUE(l);
    xpc::Result r = qx770::test::Call(kName, Text("ok"), kTestWait);
    EXPECT_EQ(r.error, xpc::Error::kNone);
    EXPECT_STREQ(r.reply.GetString("echo"), "ok");
  }
}

TEST_F(XpcService, AMalformedFrameOrThePeersCloseIsOneErrorEventAndEndsTheConnection) {
  Seen seen;
  auto l = MakeListener(seen, Requirement());
  ASSERT_TRUE(l);
  // A frame starts with a four byte length, lowest byte first, which does not count itself. Next
  // come one byte of kind, eight of id and the dictionary, two bytes when empty: 1 + 8 + 2 = 11 is
  // the least length. The bytes 1, 0, 1, 0 give 1 + 65536 = 65537, one over the limit.
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> frames = {
      {"length below 11", {5, 0, 0, 0, 1, 2, 3, 4, 5}},
      {"length over 65536", {1, 0, 1, 0}},
      {"a reply sent to a listener", {11, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"trailing byte", {12, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
  };
  int expectErrors = 0;
  for (const auto& [name, bytes] : frames) {
    SCOPED_TRACE(name);
    int fd = RawConnect(l->Path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(ClosedByPeer(fd));
    // One Seen serves all rounds, so the expected total grows by one each time: four after the
    // loop, five after the plain close below. A second error for one connection would break the
    // exact match.
    ++expectErrors;
    EXPECT_TRUE(seen.WaitUntil([&] { return seen.errors == expectErrors; }));
    ::close(fd);
  }
  // The peer's own close, with no frame at all.
  int fd = RawConnect(l->Path());
  ASSERT_GE(fd, 0);
  ::close(fd);
  ++expectErrors;
  EXPECT_TRUE(seen.WaitUntil([&] { return seen.errors == expectErrors; }));
  EXPECT_TRUE(seen.requests.empty());
  // The listener serves on.
  EXPECT_EQ(qx770::test::Call(kName, Text("after"), kTestWait).error, xpc::Error::kNone);
}

TEST_F(XpcService, AFrameThatStallsHalfWayIsEndedAfterTheBound) {
  // Set before the connection is made, so the whole bound runs on the fast clock and passes in
  // little real time.
  nsdk::clk::SetScale(1000);
  Seen seen;
  auto l = MakeListener(seen, Requirement());
  ASSERT_TRUE(l);
  int fd = RawConnect(l->Path());
  ASSERT_GE(fd, 0);
  // Three of the four length bytes: the listener cannot yet tell how long the frame is and has to
  // wait for more.
  unsigned char part[3] = {20, 0, 0};
  ASSERT_EQ(::write(fd, part, 3), 3);
  EXPECT_TRUE(seen.WaitUntil([&] { return seen.errors == 1; }));
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  // The speed belongs to the whole process, so it is put back for the tests that follow.
  nsdk::clk::SetScale(1);
}

// Writing to a closed socket raises SIGPIPE by default, which would kill the test process. Getting
// false back shows that the reply path avoids it.
TEST_F(XpcService, AReplyAfterThePeerHasGoneFailsWithoutASignal) {
  Seen seen;
  auto l = MakeListener(seen, Requirement(), Mode::kKeep);
  ASSERT_TRUE(l);
  auto conn = xpc::Connect(kName, false);
  conn->Resume();
  conn->SendWithReply(Text("x"), nullptr, nullptr);
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 1; }));
  conn->Cancel();
  // Waits until the listener has noticed the close, so the reply below meets a connection known to
  // be over.
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.errors == 1; }));
  EXPECT_FALSE(seen.lastPeer->Reply(seen.kept[0], xpc::Dictionary()));
}

// One user holds at most 16 connections, all users together 64; a peer is
// known by the user of its socket, whoever holds the others.
TEST_F(XpcService, EachUserHasItsShareOfTheConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users' peers need root";
  constexpr int kShare = xpc::Listener::kMaxConnectionsPerUser;
  // With 4 * 16 = 64, four full users use up the total exactly. A fifth user with no connections
  // is then refused for the total and not for its own share.
  static_assert(4 * kShare == xpc::Listener::kMaxConnections);
  ASSERT_EQ(::chmod(root_.root().c_str(), 0755), 0);  // the others reach the socket
  Seen seen;
  // kKeep matters here: a peer still waiting for a reply is not idle, so the held connections are
  // not closed by the idle bound during the test.
  auto l = MakeListener(seen, "uid=0;uid=65531;uid=65532;uid=65533;uid=65534;exe=" + self_, Mode::kKeep);
  ASSERT_TRUE(l);
  // Checks the number of refusals together with the latest one, so an extra refusal fails the wait
  // as surely as a wrong reason or user.
  auto refusedWith = [&](std::size_t n, const std::string& why, uid_t uid) {
    return seen.WaitUntil([&] {
      return seen.refused.size() == n && seen.refused.back().second == why && seen.refused.back().first.uid == uid;
    });
  };
  std::vector<std::unique_ptr<Holder>> holders;
  holders.push_back(HoldConnections(l->Path(), 65531, kShare, Text("hold")));
  holders.push_back(HoldConnections(l->Path(), 65532, kShare, Text("hold")));
  // Each held connection sends one request, so 2 * 16 = 32 kept requests prove that 32 connections
  // were accepted.
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 2 * kShare; }));
  // This user's own share; one more is refused for the user, not the total.
  auto mine = HoldConnections(l->Path(), 0, kShare + 1, Text("hold"));
  ASSERT_TRUE(refusedWith(1, "too many connections of the user", 0)) << seen.refused.size();
  // Of the 17 connections tried, 16 are served, which brings the total to 48. The one too many
  // left no request behind.
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 3 * kShare; }));
  // A third user takes the last share; then nobody else gets in.
  holders.push_back(HoldConnections(l->Path(), 65533, kShare, Text("hold")));
  // All 64 places are taken from here on.
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 4 * kShare; }));
  auto late = HoldConnections(l->Path(), 65534, 1, Text("hold"));
  ASSERT_TRUE(refusedWith(2, "too many connections", 65534));
  // A user that lets its connections go leaves room for others.
  holders[0].reset();
  // Waits for the 16 closes to be seen before the next attempt; otherwise it could arrive while
  // the places still count as taken.
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.errors == kShare; }));
  late = HoldConnections(l->Path(), 65534, 1, Text("hold"));
  // The kept requests of the departed user stay in the list, so the total goes on from 64 to 65.
  EXPECT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 4 * kShare + 1; }));
  EXPECT_EQ(seen.refused.size(), 2u);
}

// A peer that waits for no reply and sends no whole request within the
// bound is closed: a connection never used, one whose request was answered,
// and one that sends half a frame. The three are set up at the real pace
// (the bound is then seconds long, so nothing the test sends is late
// however slow the machine); only then does the clock run 1000 times
// faster, and the bound passes in a few real milliseconds.
TEST_F(XpcService, IdlePeersAreClosedAfterTheBound) {
  Seen seen;
  auto l = MakeListener(seen, Requirement());
  ASSERT_TRUE(l);
  int silent = RawConnect(l->Path());
  ASSERT_GE(silent, 0);
  int half = RawConnect(l->Path());
  ASSERT_GE(half, 0);
  // A length of 20, a kind and the first byte of an id: 6 bytes of the 24 that the whole frame
  // would have.
  unsigned char part[6] = {20, 0, 0, 0, 1, 0};
  ASSERT_EQ(::write(half, part, sizeof part), static_cast<ssize_t>(sizeof part));
  auto conn = xpc::Connect(kName, false);
  std::mutex m;
  std::condition_variable cv;
  std::vector<xpc::Error> events;
  conn->SetEventHandler([&](xpc::Error e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
    cv.notify_all();
  });
  conn->Resume();
  // Once its request is answered this connection waits for nothing, so from here on it is idle
  // like the silent one.
  EXPECT_EQ(qx770::test::SendAndWait(conn, Text("once"), kTestWait).error, xpc::Error::kNone);
  nsdk::clk::SetScale(1000);
  EXPECT_TRUE(ClosedByPeer(silent));
  ::close(silent);
  EXPECT_TRUE(ClosedByPeer(half));
  ::close(half);
  {
    std::unique_lock<std::mutex> lock(m);
    // The standard wait runs in real time. WaitFor with the same number would end 1000 times
    // sooner at the present scale.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kTestWait), [&] { return !events.empty(); }));
    if (!events.empty()) {
      // The service closed an intact connection, which the client reports as an interruption and
      // not as invalid.
      EXPECT_EQ(events[0], xpc::Error::kInterrupted);
    }
  }
  conn->Cancel();
  // One error each for the silent peer, the half frame and the answered connection. The client's
  // Cancel must not add a fourth.
  EXPECT_TRUE(seen.WaitUntil([&] { return seen.errors == 3; }));
  nsdk::clk::SetScale(1);
}

TEST_F(XpcService, CreateRefusesWhatItCannotServeSafely) {
  Seen seen;
  std::string reason;
  std::string folder = root_.root() + "/var/run/xpc";
  std::string path = folder + "/" + kName;
  // Names and requirements.
  EXPECT_FALSE(xpc::Listener::Create("bad/name", Requirement(), nullptr, nullptr, &reason));
  EXPECT_EQ(reason, "invalid service name");
  EXPECT_FALSE(xpc::Listener::Create(kName, "", nullptr, nullptr, &reason));
  EXPECT_NE(reason.find("invalid requirement"), std::string::npos);
  // An executable alone is not enough: a requirement must name at least one user.
  EXPECT_FALSE(xpc::Listener::Create(kName, "exe=" + self_, nullptr, nullptr, &reason));
  EXPECT_NE(reason.find("no uid= clause"), std::string::npos);
  // A Unix socket path must fit in sun_path, 108 bytes on Linux. "/var/run/xpc/" has 13
  // characters, so with this name the path passes 113 even before the root folder is added.
  EXPECT_FALSE(xpc::Listener::Create(std::string(100, 'n'), Requirement(), nullptr, nullptr, &reason));
  EXPECT_NE(reason.find("too long"), std::string::npos);

  // A folder that others may write to.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  EXPECT_FALSE(MakeListener(seen, Requirement(), Mode::kEcho, &reason));
  EXPECT_NE(reason.find("writable by others"), std::string::npos);
  ::chmod(folder.c_str(), 0755);
  if (::geteuid() == 0) {
    // Giving a folder away takes root, hence the condition around this part. It is handed back
    // afterwards, or the next checks would fail for the owner instead of their own reason.
    ASSERT_EQ(::chown(folder.c_str(), 1, 1), 0);
    EXPECT_FALSE(MakeListener(seen, Requirement(), Mode::kEcho, &reason));
    EXPECT_NE(reason.find("not owned"), std::string::npos);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }

  // Something other than a socket at the path.
  { std::ofstream(path) << "x"; }
  EXPECT_FALSE(MakeListener(seen, Requirement(), Mode::kEcho, &reason));
  EXPECT_NE(reason.find("not a socket"), std::string::npos);
  fs::remove(path);

  // A dead socket is replaced.
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the file, and closing the socket does not remove it. What stays is a path of the
  // right type with nobody listening.
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(dead);
  auto l = MakeListener(seen, Requirement(), Mode::kEcho, &reason);
  ASSERT_TRUE(l) << reason;

  // A live one is not.
  Seen other;
  // A second Seen keeps anything this attempt might record apart from the listener that is already
  // running.
  EXPECT_FALSE(MakeListener(other, Requirement(), Mode::kEcho, &reason));
  EXPECT_NE(reason.find("already serves"), std::string::npos);
  // The failed attempt must not have removed or replaced the live listener's socket file.
  EXPECT_EQ(qx770::test::Call(kName, Text("still"), kTestWait).error, xpc::Error::kNone);
}

// The error tells the cases apart: kInvalid when no connection was ever made, kInterrupted when a
// working one was lost.
TEST_F(XpcService, ClientErrorsReachTheEventHandlerAndEveryPendingReply) {
  // No listener at all.
  {
    auto conn = xpc::Connect(kName, false);
    std::vector<xpc::Error> events;
    conn->SetEventHandler([&](xpc::Error e) { events.push_back(e); });
    conn->Resume();
    EXPECT_EQ(qx770::test::SendAndWait(conn, Text("x"), kTestWait).error, xpc::Error::kInvalid);
    // Checked without a wait, so the event must have been given by the time the request's error is
    // back.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], xpc::Error::kInvalid);
  }
  // A request before Resume.
  {
    auto conn = xpc::Connect(kName, false);
    EXPECT_EQ(qx770::test::SendAndWait(conn, Text("x"), kTestWait).error, xpc::Error::kInvalid);
  }
  // The listener goes while requests wait for their replies.
  {
    Seen seen;
    auto l = MakeListener(seen, Requirement(), Mode::kKeep);
    ASSERT_TRUE(l);
    auto conn = xpc::Connect(kName, false);
    std::mutex m;
    std::condition_variable cv;
    std::vector<xpc::Error> events, replies;
    conn->SetEventHandler([&](xpc::Error e) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(e);
      cv.notify_all();
    });
    conn->Resume();
    for (int i = 0; i < 2; ++i)
      conn->SendWithReply(
          Text("x"),
          [&](const xpc::Result& r) {
            std::lock_guard<std::mutex> lock(m);
            replies.push_back(r.error);
            cv.notify_all();
          },
          nullptr);
    ASSERT_TRUE(seen.WaitUntil([&] { return seen.kept.size() == 2; }));
    // Destroying the listener ends its connections while both requests are still unanswered.
    l.reset();
    std::unique_lock<std::mutex> lock(m);
    // Waits for both replies and the event together, because the test does not depend on which of
    // them comes first.
    ASSERT_TRUE(nsdk::clk::WaitFor(cv, lock, kTestWait, [&] { return replies.size() == 2 && events.size() == 1; }));
    EXPECT_EQ(events[0], xpc::Error::kInterrupted);
    EXPECT_EQ(replies[0], xpc::Error::kInterrupted);
    EXPECT_EQ(replies[1], xpc::Error::kInterrupted);
    // The event handler takes the same mutex, so it must be free before the connection is used
    // again.
    lock.unlock();
    // Later requests get the same error at once.
    EXPECT_EQ(qx770::test::SendAndWait(conn, Text("late"), kTestWait).error, xpc::Error::kInterrupted);
    conn->Cancel();
  }
}

TEST_F(XpcService, AClientRefusesAReplyToNoRequest) {
  // A service that answers every request with a reply to another id.
  std::string folder = root_.root() + "/var/run/xpc";
  // No Listener is created here, so the test makes the folder that one would otherwise set up.
  fs::create_directories(folder);
  std::string path = folder + "/" + kName;
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  std::thread server([srv] {
    int fd = ::accept(srv, nullptr, nullptr);
    if (fd < 0) return;
    xpc::Frame f;
    std::string reason;
    unsigned char buf[256];
    (void)!::read(fd, buf, sizeof buf);
    xpc::Frame reply;
    reply.kind = xpc::Kind::kReply;
    // The client has sent a single request on a new connection, and this id is meant to match none
    // it is waiting for. The frame itself is well formed, so only the id can be at fault.
    reply.id = 99;
    std::vector<unsigned char> bytes;
    xpc::EncodeFrame(reply, &bytes);
    (void)!::write(fd, bytes.data(), bytes.size());
    char c;
    (void)!::read(fd, &c, 1);  // until the client closes
    ::close(fd);
  });
  auto conn = xpc::Connect(kName, false);
  std::atomic<int> invalid{0};
  // The comparison adds 1 for kInvalid and 0 for any other error, so other events would not show
  // in the count.
  conn->SetEventHandler([&](xpc::Error e) { invalid += e == xpc::Error::kInvalid; });
  conn->Resume();
  EXPECT_EQ(qx770::test::SendAndWait(conn, Text("x"), kTestWait).error, xpc::Error::kInvalid);
  EXPECT_EQ(invalid.load(), 1);
  // Cancel has to come before join: the server thread's last read returns only when the client's
  // end is closed.
  conn->Cancel();
  server.join();
  ::close(srv);
}

// Socket and folder are given away one at a time, so each ownership check is seen to refuse by
// itself.
TEST_F(XpcService, APrivilegedConnectionNeedsRootsSocketAndFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  Seen seen;
  auto l = MakeListener(seen, Requirement());
  ASSERT_TRUE(l);
  EXPECT_EQ(qx770::test::Call(kName, Text("x"), kTestWait, true).error, xpc::Error::kNone);
  ASSERT_EQ(::lchown(l->Path().c_str(), 1, 1), 0);
  EXPECT_EQ(qx770::test::Call(kName, Text("x"), kTestWait, true).error, xpc::Error::kInvalid);
  // The same socket still serves an ordinary connection, so the owner matters only to a privileged
  // one.
  EXPECT_EQ(qx770::test::Call(kName, Text("x"), kTestWait, false).error, xpc::Error::kNone);
  // Given back before the folder is changed, so the next refusal can only come from the folder.
  ASSERT_EQ(::lchown(l->Path().c_str(), 0, 0), 0);
  std::string folder = fs::path(l->Path()).parent_path().string();
  ASSERT_EQ(::chown(folder.c_str(), 1, 1), 0);
  EXPECT_EQ(qx770::test::Call(kName, Text("x"), kTestWait, true).error, xpc::Error::kInvalid);
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
}

}  // namespace

namespace QX770_UNITY_ID {

// A service that answers each request in a way the wire form does not
// allow, or not at all: the client's side of it.
TEST_F(XpcService, AServiceThatClosesOrBreaksTheWireFormEndsTheClientsConnection) {
  struct Case {
    const char* what;
    std::function<void(xpc::Peer&, const xpc::Request&)> answer;
    xpc::Error error;
    int serviceErrors;  // error events at the service
  } cases[] = {
      // A connection the service ended itself is no error of the service.
      {"closed unanswered", [](xpc::Peer& p, const xpc::Request&) { p.Close(); }, xpc::Error::kInterrupted, 0},
      {"raw bytes of an unknown kind",
       [](xpc::Peer& p, const xpc::Request& r) {
         // Length 11, the id of the real request and an empty dictionary are all in order; the
         // kind 9 is the only thing wrong.
         std::vector<unsigned char> bytes = {11, 0, 0, 0, 9};
         // Writes the id lowest byte first: 258 becomes 2, 1 and six zeros.
         for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(r.id >> (8 * i)));
         bytes.insert(bytes.end(), {0, 0});
         EXPECT_TRUE(p.WriteRaw(bytes.data(), bytes.size()));
       },
       xpc::Error::kInvalid, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex m;
    std::condition_variable cv;
    int requests = 0, serviceErrors = 0;
    // Keeps the peer alive after the listener is gone, for the last write at the end of the round.
    std::shared_ptr<xpc::Peer> served;
    std::string why;
    auto l = xpc::Listener::Create(
        kName, Requirement(),
        [&](const std::shared_ptr<xpc::Peer>& peer) {
          {
            std::lock_guard<std::mutex> lock(m);
            served = peer;
          }
          peer->SetEventHandler([&](xpc::Peer& p, const xpc::Event& ev) {
            // The answer runs before the mutex is taken, since it writes to or closes the
            // connection and needs none of the counters.
            if (ev.error == xpc::Error::kNone) c.answer(p, ev.request);
            std::lock_guard<std::mutex> lock(m);
            (ev.error == xpc::Error::kNone ? requests : serviceErrors)++;
            cv.notify_all();
          });
        },
        nullptr, &why);
    ASSERT_TRUE(l) << why;
    auto conn = xpc::Connect(kName, false);
    std::atomic<int> events{0};
    std::atomic<xpc::Error> last{xpc::Error::kNone};
    conn->SetEventHandler([&](xpc::Error e) {
      last = e;
      ++events;
    });
    conn->Resume();
    EXPECT_EQ(qx770::test::SendAndWait(conn, Text("x"), kTestWait).error, c.error);
    EXPECT_EQ(events.load(), 1);
    EXPECT_EQ(last.load(), c.error);
    conn->Cancel();
    std::unique_lock<std::mutex> lock(m);
    // At least is enough to end the wait. The exact number is compared after the listener is gone,
    // when no late event can change it any more.
    EXPECT_TRUE(nsdk::clk::WaitFor(cv, lock, kTestWait,
                                   [&] { return requests == 1 && serviceErrors >= c.serviceErrors; }));
    lock.unlock();
    l.reset();  // waits for the connection's thread
    EXPECT_EQ(serviceErrors, c.serviceErrors);
    // Once ended, nothing more can be written to the connection.
    EXPECT_FALSE(served->WriteRaw(reinterpret_cast<const unsigned char*>("x"), 1));
  }
}

}  // namespace
