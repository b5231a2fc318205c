// The real Orvane (as root) and clients of another user (uid 65534): the
// server reads and removes a file only as the client who names it could, a
// PJL file and its answer stay with that client, a reply port must be the
// client's own listening socket, and a host is gone once the socket it named
// no longer listens. One user's client cannot cancel, decide, hold or fake
// another user's prints; the same user's clients and root can act on them,
// and root ends another user's hold. The tests that act as another user
// need root.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "nsdk_identity.h"
#include "nsdk_ipc.h"
#include "nsdk_store.h"
#include "client_session.h"
#include "real_orvane.h"
#include "run_captured.h"
#include "sim_state.h"
#include "small_print_request.h"
#include "test_client.h"
#include "vqs_loader.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using namespace qx770::test;

constexpr unsigned int kOther = 65534;

std::string Hex(unsigned int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// The next client (through the client library, as root) opens printer 1
// and starts and ends an order; the handle it got in `handle`.
::testing::AssertionResult NextClientStartsAnOrder(const std::string& library, std::uint32_t& handle) {
  VqsLibrary lib;
  if (!lib.Load(library) || lib.OpenSdk() != VQS_OK) return ::testing::AssertionFailure() << lib.error;
  std::uint32_t orderId = 0;
  const int open = lib.OpenPrinter(1, &handle);
  const int start = open == VQS_OK ? lib.StartOrder(handle, &orderId, 0) : -100;
  if (start == VQS_OK) lib.EndOrder(handle, orderId);
  if (open == VQS_OK) lib.ClosePrinter(handle, 1);
  lib.CloseSdk();
  if (open != VQS_OK || start != VQS_OK)
    return ::testing::AssertionFailure() << "open " << open << ", order start " << start;
  return ::testing::AssertionSuccess();
}

class OtherUsers : public RealOrvane {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    RealOrvane::SetUp();
    // A print the pipeline gives up ends its job after a second.
    ASSERT_TRUE(SetQx770IniKey(root_, "JobWaitTime", "10"));
    // The other user passes through the root to the library, the tools and
    // its own folder.
    ASSERT_EQ(::chmod(root_.root().c_str(), 0711), 0);
    home_ = Folder("home", 0700, kOther);
    ASSERT_NO_FATAL_FAILURE(BeforeStart());
    ASSERT_NO_FATAL_FAILURE(Start(OrvaneEnv()));
    ASSERT_TRUE(PrinterOneIdle());
    sim_ = harrowin::sim::Attach();
    ASSERT_NE(sim_, nullptr);
  }
  void TearDown() override {
    // What the server did, for a failed test.
    if (HasFailure() && orvane_) {
      const std::string log = ReadDaemonLog(root_.LogDir());
      std::printf("server log (end):\n%s\n", log.substr(log.size() > 60000 ? log.size() - 60000 : 0).c_str());
    }
    RealOrvane::TearDown();
  }
  // The test switches of the case's Orvane.
  virtual std::vector<std::string> OrvaneEnv() const { return {}; }
  // What the case lays out in the root before Orvane starts.
  virtual void BeforeStart() {}
  std::string Folder(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = root_.root() + "/" + name;
    EXPECT_TRUE(MakeOwnedFolder(path, mode, owner)) << path;
    return path;
  }
  // The small picture in `folder` with the mode and owner given.
  static std::string Picture(const std::string& folder, mode_t mode, uid_t owner) {
    const std::string path = WriteSmallImage(folder);
    EXPECT_TRUE(SetOwnerAndMode(path, owner, owner, mode)) << path;
    return path;
  }
  // The client of the other user; its exit status, what it wrote in `out`.
  int AsOther(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> all{std::to_string(kOther), std::to_string(kOther)};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(BinDir() + "/other_user_client", all, out);
  }
  harrowin::sim::Received Rx() {
    ::pthread_mutex_lock(&sim_->lock);
    harrowin::sim::Received rx = sim_->printers[0].rx;
    ::pthread_mutex_unlock(&sim_->lock);
    return rx;
  }
  unsigned short MainPort() { return TestClient::Lookup("NSDK_IPC_MAIN"); }

  std::string home_;
  harrowin::sim::State* sim_ = nullptr;
};

// Through the client library and through qx770-client: the other user's own
// picture in its own folder, with the remove flag, is printed and then
// deleted.
TEST_F(OtherUsers, TheirOwnFileIsPrintedAndRemovedWhenAsked) {
  const std::string picture = Picture(home_, 0600, kOther);
  std::string out;
  const std::uint32_t printsBefore = Rx().prints;
  ASSERT_EQ(AsOther({"print", library_, picture, "1"}, &out), 0) << out;
  EXPECT_EQ(out, "order 1 printed 1 failed 0\n");
  EXPECT_EQ(Rx().prints, printsBefore + 1);
  EXPECT_FALSE(fs::exists(picture)) << "deleted after its print";

  const std::string again = Picture(home_, 0600, kOther);
  EXPECT_EQ(AsOther({"exec", BinDir() + "/qx770-client", "print", "-p", "1", "--remove", "--sheet", "1520x1020",
                     SmallImageArg(again)},
                    &out),
            0)
      << out;
  EXPECT_EQ(Rx().prints, printsBefore + 2);
  EXPECT_FALSE(fs::exists(again));
}

// What the other user could not read is not printed, what it could not
// delete is not deleted, whatever it asks.
TEST_F(OtherUsers, FilesTheyCouldNotTouchAreNeitherPrintedNorRemoved) {
  const std::string closed = Folder("closed", 0700, 0);
  const std::string open = Folder("open", 0755, 0);
  const std::string sticky = Folder("sticky", 01777, 0);
  const std::string secret = Picture(closed, 0600, 0);
  // The link leads to a root-only file of its own, so that each case stands
  // whatever became of the one before.
  const std::string linked = Picture(Folder("closed2", 0700, 0), 0600, 0);
  const std::string readable = Picture(open, 0644, 0);
  const std::string link = sticky + "/planted.rgb";
  ASSERT_EQ(::symlink(linked.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  struct Case {
    const char* what;
    std::string file;
    std::string result;
    bool printed;
  };
  const Case cases[] = {
      {"root's file in root's closed folder", secret, "order 2 printed 0 failed 1\n", false},
      {"a link the user planted to another root-only file", link, "order 2 printed 0 failed 1\n", false},
      {"a file everybody may read but only root may delete", readable, "order 1 printed 1 failed 0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const harrowin::sim::Received before = Rx();
    std::string out;
    ASSERT_EQ(AsOther({"print", library_, c.file, "1"}, &out), 0) << out;
    EXPECT_EQ(out, c.result);
    const harrowin::sim::Received after = Rx();
    EXPECT_EQ(after.prints, before.prints + (c.printed ? 1 : 0));
    if (!c.printed) {
      EXPECT_EQ(after.bands, before.bands);
    }
    EXPECT_TRUE(fs::exists(c.file)) << "not deleted";
  }
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_TRUE(fs::exists(linked));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(Logged("cannot be opened by uid 65534"));
  EXPECT_TRUE(Logged("RemoveFile error. FileName = " + readable + " (Permission denied for uid 65534"));
}

// In printer maintenance (which any client may start): a PJL file the user
// could not read is not sent; its own is, and the printer's answer is its
// alone, under a name of its own, the one before it removed.
TEST_F(OtherUsers, APjlFileAndItsAnswerStayWithTheirUser) {
  const std::string closed = Folder("closed", 0700, 0);
  const std::string secret = closed + "/secret.pjl";
  std::ofstream(secret) << "@PJL COMMENT SECRETTEXT\r\n@PJL INFO ID\r\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::string out;
  ASSERT_EQ(AsOther({"pjlfile", library_, secret}, &out), 0) << out;
  EXPECT_EQ(out, "pjlfile 1\n");
  const harrowin::sim::Received rx = Rx();
  for (std::uint32_t k = 0; k < rx.pjlLineCount && k < harrowin::sim::kPjlLogLines; ++k)
    EXPECT_EQ(std::string(rx.pjlLines[k]).find("SECRETTEXT"), std::string::npos) << rx.pjlLines[k];
  EXPECT_TRUE(Logged("PJL file [" + secret + "] cannot be read by uid 65534"));

  const std::string own = home_ + "/own.pjl";
  std::ofstream(own) << "@PJL INFO ID\r\n";
  ASSERT_TRUE(SetOwnerAndMode(own, kOther, kOther, 0600));
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(AsOther({"pjlfile", library_, own}, &out), 0) << out;
    const std::size_t at = out.find("answer ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string name = out.substr(at + 7, out.find(' ', at + 7) - at - 7);
    EXPECT_EQ(out.substr(0, at), "pjlfile 0\n");
    EXPECT_EQ(out.find(" read -1"), std::string::npos) << "its own answer is readable to it: " << out;
    struct stat st {};
    ASSERT_EQ(::stat((root_.InstallDir() + "/data/temp/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    names.push_back(name);
  }
  EXPECT_NE(names[0], names[1]) << "every answer has a name of its own";
  EXPECT_FALSE(fs::exists(root_.InstallDir() + "/data/temp/" + names[0])) << "replaced by the next answer";
}

// A status request for host 2 (nobody's) from the other user's own port
// ends each run of frames; what came before it has been handled by then.
class FramesOfOtherUsers : public OtherUsers {
 protected:
  int Frames(const std::vector<std::string>& frames, std::string* out) {
    std::vector<std::string> args{"frames", std::to_string(MainPort())};
    args.insert(args.end(), frames.begin(), frames.end());
    return AsOther(args, out);
  }
  static std::string FrameArg(unsigned short src, unsigned short code, std::initializer_list<unsigned int> words) {
    std::string s = std::to_string(src) + ":" + Hex(code) + ":";
    for (unsigned int w : words) s += Hex(w) + ",";
    return s;
  }
};

TEST_F(FramesOfOtherUsers, AReplyPortOfAnotherUserIsRefusedAndNothingIsOpened) {
  Listener roots;
  std::string out;
  ASSERT_EQ(Frames({FrameArg(roots.port(), MCD_MAIN_RQ_PRNOPEN, {1, 0})}, &out), 0) << out;
  EXPECT_EQ(roots.Accept(0), -1) << "the server answered to root's port";
  EXPECT_TRUE(Logged("its reply port belongs to uid 0"));
  // No slot was taken: the next client gets host 1 of printer 1.
  std::uint32_t h = 0;
  EXPECT_TRUE(NextClientStartsAnOrder(library_, h));
  EXPECT_EQ(h, 1u);
}

// Sixteen opens and an order start whose reply port is the server's own
// main port: nothing is opened or started, and the printer is the next
// client's as soon as the spoofing connection has closed.
TEST_F(FramesOfOtherUsers, TheServersOwnPortIsNoReplyPortAndThePrinterStaysFree) {
  std::vector<std::string> frames;
  for (int i = 0; i < 16; ++i) frames.push_back(FrameArg(MainPort(), MCD_MAIN_RQ_PRNOPEN, {1, 0}));
  frames.push_back(FrameArg(MainPort(), MCD_MAIN_RQ_STAORDER, {1, 0}));
  std::string out;
  ASSERT_EQ(Frames(frames, &out), 0) << out;
  EXPECT_TRUE(Logged("its reply port is one of the server's own"));
  std::uint32_t h = 0;
  EXPECT_TRUE(NextClientStartsAnOrder(library_, h));
  EXPECT_EQ(h, 1u);
}

// One frame from `fd` within the wait; false when none came.
bool ReadFrame(int fd, nsdk::ipc::header_& header, Bytes& body) {
  Bytes held;
  for (;;) {
    if (held.size() >= nsdk::ipc::kHeaderSize) {
      header = nsdk::ipc::DecodeHeader(held.data());
      if (held.size() >= nsdk::ipc::kHeaderSize + header.len) {
        body.assign(held.begin() + nsdk::ipc::kHeaderSize, held.end());
        return true;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    unsigned char b[512];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    held.insert(held.end(), b, b + n);
  }
}

// A loopback listener on `port` (0: any) bound with address reuse; -1 when
// it cannot be had.
int ReusableListener(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client opens the printer and starts an order, then closes its listening
// socket while the server's reply connection stays open, and another socket
// takes the port: the host is gone, its order ends, the printer is free.
TEST_F(RealOrvane, AHostIsGoneOnceItsListeningSocketNoLongerListens) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(PrinterOneIdle());
  // Bound with address reuse, as the socket that takes the port later.
  const int listening = ReusableListener(0);
  ASSERT_GE(listening, 0);
  sockaddr_in bound{};
  socklen_t n = sizeof bound;
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &n), 0);
  const unsigned short port = ntohs(bound.sin_port);
  RawConnection client;
  ASSERT_TRUE(client.Connect(TestClient::Lookup("NSDK_IPC_MAIN")));
  ASSERT_TRUE(client.Write(EncodeFrame(port, MCD_MAIN_RQ_PRNOPEN, U32s({1, 0}))));
  pollfd p{listening, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  const int replies = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(replies, 0);
  nsdk::ipc::header_ header;
  Bytes body;
  ASSERT_TRUE(ReadFrame(replies, header, body));
  ASSERT_EQ(header.cmd, MCD_MAIN_RS_PRNOPEN);
  ASSERT_EQ(body, U32s({0, 1}));
  ASSERT_TRUE(client.Write(EncodeFrame(port, MCD_MAIN_RQ_STAORDER, U32s({1, 0}))));
  ASSERT_TRUE(ReadFrame(replies, header, body));
  ASSERT_EQ(header.cmd, MCD_MAIN_RS_STAORDER);
  ASSERT_EQ(U32At(body, 0), 0u);
  // The port changes hands; the reply connection and the request
  // connection stay open.
  ::close(listening);
  const int taker = ReusableListener(port);
  ASSERT_GE(taker, 0);
  EXPECT_TRUE(Logged("host 1 of printer 1 has gone (reply port " + std::to_string(port) + ")"));
  std::uint32_t h = 0;
  EXPECT_TRUE(NextClientStartsAnOrder(library_, h)) << "the gone host's order has ended";
  ::close(taker);
  ::close(replies);
}

// Whose work (victim) and who acts on it (actor): the same user and root
// may, another user may not.
struct Who {
  const char* what;
  unsigned int victim, actor;
  bool allowed;
};
constexpr Who kWhos[] = {
    {"the same user", kOther, kOther, true},
    {"another user", 0, kOther, false},
    {"root", kOther, 0, true},
};

// What one client does to another's order: the same user's client and root
// may, another user's client is refused and the order prints all its copies.
enum class Act { CancelOrder, CancelPrint, Pause, AnswerMismatch };
struct ActCase {
  const char* name;
  Act act;
};

void PrintTo(const ActCase& c, std::ostream* os) { *os << c.name; }

class UsersApart : public OtherUsers, public ::testing::WithParamInterface<ActCase> {
 protected:
  void SetUp() override {
    OtherUsers::SetUp();
    if (!IsSkipped()) rootPictures_ = Folder("root-pictures", 0700, 0);
  }
  // The picture of user `uid` in a folder of its own.
  std::string PictureOf(unsigned int uid) {
    return uid == 0 ? Picture(rootPictures_, 0600, 0) : Picture(home_, 0600, kOther);
  }
  std::string rootPictures_;
};

TEST_P(UsersApart, OnlyTheSameUserOrRootActsOnAnotherHostsOrder) {
  const Act act = GetParam().act;
  int round = 0;
  for (const Who& who : kWhos) {
    SCOPED_TRACE(who.what);
    const std::string tag = std::to_string(++round);
    const std::string picture = PictureOf(who.victim);
    const std::uint32_t printsBefore = Rx().prints;
    ClientSession victim(root_.root(), library_, who.victim, "victim" + tag);
    ClientSession actor(root_.root(), library_, who.actor, "actor" + tag);
    ASSERT_EQ(victim.Do("open 1").substr(0, 7), "open 0 ");
    const bool mismatch = act == Act::AnswerMismatch;
    // The victim's own pause keeps its copies in the queue meanwhile; the
    // mismatched print waits for its answer.
    if (!mismatch) { ASSERT_EQ(victim.Do("pause"), "pause 0"); }
    const std::string start = victim.Do("start");
    ASSERT_EQ(start.substr(0, 8), "start 0 ") << start;
    const std::uint32_t orderId = ClientSession::Value(start);
    // A paper of its own each round: the printer asks anew (a "print
    // anyway" holds for further prints on the same paper).
    const std::string print = victim.Do("print " + picture + (mismatch ? " 1 " + std::to_string(2 + round) : " 2 1"));
    ASSERT_EQ(print.substr(0, 8), "print 0 ") << print;
    const std::uint32_t printId = ClientSession::Value(print);
    ASSERT_EQ(victim.Do("end"), "end 0");
    ASSERT_EQ(actor.Do("open 1").substr(0, 7), "open 0 ");
    const std::string rc = who.allowed ? "0" : "1";
    switch (act) {
      case Act::CancelOrder:
        EXPECT_EQ(actor.Do("cancel " + std::to_string(orderId) + " 0 1"), "cancel " + rc);
        break;
      case Act::CancelPrint:
        EXPECT_EQ(actor.Do("cancel " + std::to_string(orderId) + " " + std::to_string(printId) + " 1"),
                  "cancel " + rc);
        break;
      case Act::Pause:
        EXPECT_EQ(actor.Do("pause"), "pause " + rc);
        if (who.allowed) { EXPECT_EQ(actor.Do("resume"), "resume 0"); }
        break;
      case Act::AnswerMismatch:
        EXPECT_EQ(actor.Do("clear 0x50210001 2"), "clear " + rc);
        // Refused: the question is still the victim's to answer.
        if (!who.allowed) { EXPECT_EQ(victim.Do("clear 0x50210001 2"), "clear 0"); }
        break;
    }
    if (!mismatch) { EXPECT_EQ(victim.Do("resume"), "resume 0"); }
    const bool cancelled = who.allowed && (act == Act::CancelOrder || act == Act::CancelPrint);
    const std::uint32_t copies = mismatch ? 1 : 2;
    const std::string end = victim.Do("wait");
    if (cancelled) {
      EXPECT_EQ(end, "ended 3 printed 0 cancelled 2 failed 0");
      EXPECT_EQ(Rx().prints, printsBefore);
    } else {
      EXPECT_EQ(end, "ended 1 printed " + std::to_string(copies) + " cancelled 0 failed 0");
      EXPECT_EQ(Rx().prints, printsBefore + copies) << "every copy printed once";
    }
  }
  EXPECT_TRUE(Logged("which belongs to uid 0 (only its user or root may"));
}

INSTANTIATE_TEST_SUITE_P(Acts, UsersApart,
                         ::testing::Values(ActCase{"CancelOfTheOrder", Act::CancelOrder},
                                           ActCase{"CancelOfAPrint", Act::CancelPrint},
                                           ActCase{"PauseWhileItIsQueued", Act::Pause},
                                           ActCase{"AnswerToItsPaperMismatch", Act::AnswerMismatch}),
                         [](const auto& info) { return std::string(info.param.name); });

// The print driver's open takes over a closing host with the orders it
// left: the first one of its own user, or the one of the order it names,
// when that order is its user's; root's takes over only the host of the
// order it names (never merely the first closing host, which may be any
// user's). Any other open gets a host of its own and cannot cancel the
// order, which then prints.
TEST_F(OtherUsers, ADriverOpenTakesOverOnlyItsOwnUsersOrTheNamedClosedHost) {
  struct Who {
    const char* what;
    unsigned int victim, actor;
    bool namesOrder;
    bool takesOver;
  };
  const Who whos[] = {
      {"the same user", kOther, kOther, false, true},
      {"another user", 0, kOther, false, false},
      {"another user naming the order", 0, kOther, true, false},
      {"root naming no order", kOther, 0, false, false},
      {"root naming the order", kOther, 0, true, true},
  };
  const std::string rootPictures = Folder("root-pictures", 0700, 0);
  int round = 0;
  for (const Who& who : whos) {
    SCOPED_TRACE(who.what);
    const std::string tag = std::to_string(++round);
    const std::string picture = who.victim == 0 ? Picture(rootPictures, 0600, 0) : Picture(home_, 0600, kOther);
    const std::uint32_t before = Rx().prints;
    // A pause of the victim's user keeps the copies queued (once the last
    // round's closed host, of another user, has seen its copies end).
    ClientSession pauser(root_.root(), library_, who.victim, "pauser" + tag);
    ASSERT_EQ(pauser.Do("open 1").substr(0, 7), "open 0 ");
    ASSERT_TRUE(WaitUntil([&] { return pauser.Do("pause") == "pause 0"; }, kWaitMs));
    ClientSession victim(root_.root(), library_, who.victim, "driver" + tag);
    ClientSession actor(root_.root(), library_, who.actor, "taker" + tag);
    const std::string open = victim.Do("opendriver 1");
    ASSERT_EQ(open.substr(0, 7), "open 0 ");
    const std::string start = victim.Do("start");
    ASSERT_EQ(start.substr(0, 8), "start 0 ") << start;
    ASSERT_EQ(victim.Do("print " + picture + " 2 1").substr(0, 8), "print 0 ");
    ASSERT_EQ(victim.Do("end"), "end 0");
    ASSERT_EQ(victim.Do("close 1"), "close 0");
    const std::string order = std::to_string(ClientSession::Value(start));
    const std::string taken = actor.Do("opendriver 1" + (who.namesOrder ? " " + order : std::string()));
    ASSERT_EQ(taken.substr(0, 7), "open 0 ");
    EXPECT_EQ(taken == open, who.takesOver) << taken << " after " << open;
    EXPECT_EQ(actor.Do("cancel " + order + " 0 0"), who.takesOver ? "cancel 0" : "cancel 1");
    EXPECT_EQ(pauser.Do("resume"), "resume 0");
    if (who.takesOver) {
      EXPECT_EQ(actor.Do("wait " + order), "ended 3 printed 0 cancelled 2 failed 0");
    } else {
      EXPECT_TRUE(WaitUntil([&] { return Rx().prints == before + 2; }, kWaitMs)) << "every copy printed once";
    }
  }
}

// Following another host's order by its id: the order's user and root
// hear its copies and its end, another user is refused (logged) and hears
// nothing of it; an order that has ended is told at once with its copies.
TEST_F(OtherUsers, OnlyTheOrdersUserOrRootFollowsIt) {
  const std::string rootPictures = Folder("root-pictures", 0700, 0);
  int round = 0;
  for (const Who& who : kWhos) {
    SCOPED_TRACE(who.what);
    const std::string tag = std::to_string(++round);
    const std::string picture = who.victim == 0 ? Picture(rootPictures, 0600, 0) : Picture(home_, 0600, kOther);
    const std::uint32_t before = Rx().prints;
    ClientSession victim(root_.root(), library_, who.victim, "victim" + tag);
    ClientSession follower(root_.root(), library_, who.actor, "follower" + tag);
    ASSERT_EQ(victim.Do("open 1").substr(0, 7), "open 0 ");
    // The victim's pause keeps its copies queued until the follower follows.
    ASSERT_EQ(victim.Do("pause"), "pause 0");
    const std::string start = victim.Do("start");
    ASSERT_EQ(start.substr(0, 8), "start 0 ") << start;
    const std::string order = std::to_string(ClientSession::Value(start));
    ASSERT_EQ(victim.Do("print " + picture + " 2 1").substr(0, 8), "print 0 ");
    ASSERT_EQ(victim.Do("end"), "end 0");
    ASSERT_EQ(follower.Do("open 1").substr(0, 7), "open 0 ");
    EXPECT_EQ(follower.Do("follow " + order),
              who.allowed ? "follow 0 ended 0 result 0 printed 0 cancelled 0 failed 0"
                          : "follow 1 ended 0 result 0 printed 0 cancelled 0 failed 0");
    ASSERT_EQ(victim.Do("resume"), "resume 0");
    EXPECT_EQ(victim.Do("wait"), "ended 1 printed 2 cancelled 0 failed 0");
    EXPECT_EQ(Rx().prints, before + 2);
    if (who.allowed) {
      EXPECT_EQ(follower.Do("wait " + order), "ended 1 printed 2 cancelled 0 failed 0");
      // Once ended, it is told at once.
      EXPECT_EQ(follower.Do("follow " + order), "follow 0 ended 1 result 1 printed 2 cancelled 0 failed 0");
    } else {
      EXPECT_EQ(follower.Do("follow " + order), "follow 1 ended 0 result 0 printed 0 cancelled 0 failed 0");
    }
  }
  EXPECT_TRUE(Logged("of uid 65534 refused: following an order of host "));
}

// Another user's open order, pause, maintenance mode and printer
// maintenance hold the printer: root's order start is refused and names
// them, qx770-client status shows them, and one qx770-client release by
// root ends each and closes that user's host; then root prints.
TEST_F(OtherUsers, RootSeesWhoHoldsAPrinterAndEndsTheHold) {
  const std::string tool = BinDir() + "/qx770-client";
  const std::string picture = WriteSmallImage(Folder("root-pictures", 0700, 0));
  const std::string image = SmallImageArg(picture);
  const std::string err = root_.root() + "/err.txt";
  auto print = [&] {
    return RunProgram("/bin/sh", {"-c", "\"$0\" print -p 1 --sheet 1520x1020 \"$1\" 2>\"$2\"", tool, image, err});
  };
  ClientSession holder(root_.root(), library_, kOther, "holder");
  ASSERT_EQ(holder.Do("open 1").substr(0, 7), "open 0 ");
  const std::string start = holder.Do("start");
  ASSERT_EQ(start.substr(0, 8), "start 0 ") << start;
  char order[16];
  std::snprintf(order, sizeof order, "0x%08X", ClientSession::Value(start));
  const std::string byOrder = "uid 65534 (host 1: open order " + std::string(order) + ") since ";
  std::string out;
  struct Held {
    const char* what;
    std::string shown;
    std::vector<std::string> commands;  // the holder's, on a host it opens anew
  };
  const Held holds[] = {
      {"an open order", byOrder, {}},
      {"a pause", "uid 65534 (host 1: a pause) since ", {"pause"}},
      {"maintenance mode", "uid 65534 (host 1: maintenance mode) since ", {"maintenancemode"}},
      {"printer maintenance", "uid 65534 (host 1: maintenance mode, printer maintenance) since ",
       {"maintenancemode", "maintenance"}},
  };
  for (const Held& held : holds) {
    SCOPED_TRACE(held.what);
    if (!held.commands.empty()) {
      // The release before closed the holder's host: it opens another.
      ASSERT_EQ(holder.Do("open 1").substr(0, 7), "open 0 ");
      for (const std::string& command : held.commands) ASSERT_EQ(holder.Do(command), command + " 0");
    }
    EXPECT_EQ(print(), 2);
    EXPECT_NE(ReadFile(err).find("printer 1 is held by " + held.shown), std::string::npos) << ReadFile(err);
    EXPECT_TRUE(Logged("printer 1 is held by " + held.shown));
    ASSERT_EQ(RunProgram(tool, {"status", "-p", "1"}, &out), 0);
    EXPECT_NE(out.find("held by   " + held.shown), std::string::npos) << out;
    if (!held.commands.empty() && held.commands[0] == "maintenancemode") {
      // Yet another user cannot end that user's maintenance.
      ClientSession intruder(root_.root(), library_, kOther - 1, "intruder-" + held.commands.back());
      ASSERT_EQ(intruder.Do("open 1").substr(0, 7), "open 0 ");
      EXPECT_EQ(intruder.Do("cancel 0 0 2"), "cancel 1");
      ASSERT_EQ(RunProgram(tool, {"status", "-p", "1"}, &out), 0);
      EXPECT_NE(out.find("held by   " + held.shown), std::string::npos) << out;
    }
    ASSERT_EQ(RunProgram(tool, {"release", "-p", "1"}, &out), 0) << out;
    EXPECT_NE(out.find("printer 1: release of " + held.shown), std::string::npos) << out;
    EXPECT_NE(out.find("printer 1: closing of the hosts of other users (uid 65534: 1) done"), std::string::npos)
        << out;
    ASSERT_EQ(RunProgram(tool, {"status", "-p", "1"}, &out), 0);
    EXPECT_NE(out.find("held by   nobody"), std::string::npos) << out;
    const std::uint32_t before = Rx().prints;
    // Printer maintenance ends with the printer's answer to its end: root's
    // order start is refused (and nothing printed) until that came.
    const bool answered = held.commands.size() == 2;
    EXPECT_TRUE(answered ? WaitUntil([&] { return print() == 0; }, kWaitMs) : print() == 0) << ReadFile(err);
    EXPECT_EQ(Rx().prints, before + 1);
    // The holder heard that its order ended, cancelled.
    if (std::string(held.what) == "an open order") { EXPECT_EQ(holder.Do("wait"), "ended 3 printed 0 cancelled 0 failed 0"); }
  }
}

// The server killed, another user (uid 65534) listens on the port it
// published: root's clients refuse that listener with words and send it
// nothing (qx770-client's status, list and print, and the library's open,
// which connects and then finds the listener another user's), whatever
// the store the killed server left still says.
TEST_F(OtherUsers, AnotherUsersListenerOnTheServersPortGetsNothing) {
  const unsigned short port = MainPort();
  ASSERT_NE(port, 0);
  orvane_->Kill(SIGKILL);
  ASSERT_EQ(orvane_->Wait(kWaitMs), -1);
  const std::string taken = root_.root() + "/taker.txt";
  ChildProcess taker(BinDir() + "/other_user_client",
                     {std::to_string(kOther), std::to_string(kOther), "listen", std::to_string(port)}, taken);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(taken).find("listening\n") == 0; }, kWaitMs)) << ReadFile(taken);
  const std::string words = "the print server's port is held by a program of another user than the print server's";
  const std::string picture = SmallImageArg(WriteSmallImage(Folder("root-pictures", 0700, 0)));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "-p", "1"}, {"list"}, {"print", "-p", "1", "--sheet", "1520x1020", picture}}) {
    SCOPED_TRACE(args[0]);
    const CapturedRun run = RunCaptured(BinDir() + "/qx770-client", args, {}, kWaitMs);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.err.find(words), std::string::npos) << run.out << run.err;
  }
  // The connections the listener accepted so far.
  auto accepted = [&] {
    const std::string text = ReadFile(taken);
    const std::size_t at = text.rfind("accepted ");
    return at == std::string::npos ? 0ul : std::stoul(text.substr(at + 9));
  };
  const unsigned long before = accepted();
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  std::uint32_t size = 0, handle = 0;
  EXPECT_EQ(lib.GetRegistPrinterList(nullptr, &size), VQS_E_NOT_SERVER);
  EXPECT_EQ(lib.OpenPrinter(1, &handle), VQS_E_NOT_SERVER);
  lib.CloseSdk();
  // The open connected, and wrote nothing there; nor did any client.
  EXPECT_TRUE(WaitUntil([&] { return accepted() > before; }, kWaitMs)) << ReadFile(taken);
  EXPECT_FALSE(std::regex_search(ReadFile(taken), std::regex(" bytes [1-9]"))) << ReadFile(taken);
}

// Another user's process writes completion notices with the server's port
// as their source to a printing client's reply port: they are dropped (its
// connection is closed unread), and the client follows its order to its
// true end.
TEST_F(OtherUsers, ForgedNoticesAreDroppedAndTheClientSeesItsTrueEnd) {
  const std::string tool = BinDir() + "/qx770-client";
  const std::string picture = WriteSmallImage(Folder("root-pictures", 0700, 0));
  // A pause of root's own keeps the copies queued while the notices come.
  ClientSession pauser(root_.root(), library_, 0, "pauser");
  ASSERT_EQ(pauser.Do("open 1").substr(0, 7), "open 0 ");
  ASSERT_EQ(pauser.Do("pause"), "pause 0");
  const std::string out = root_.root() + "/victim.txt";
  const std::uint32_t before = Rx().prints;
  auto victim = std::make_unique<ChildProcess>(
      tool,
      std::vector<std::string>{"print", "-p", "1", "--copies", "3", "--sheet", "1520x1020",
                               SmallImageArg(picture)},
      out);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find(": print 0x") != std::string::npos; }, kWaitMs)) << ReadFile(out);
  const std::string text = ReadFile(out);
  const std::uint32_t orderId = static_cast<std::uint32_t>(std::strtoul(text.substr(text.find("order 0x") + 6, 10).c_str(), nullptr, 16));
  // The client's one listening socket is its reply port.
  const std::vector<unsigned short> listening = TestClient::ListeningPorts(victim->pid());
  ASSERT_EQ(listening.size(), 1u);
  const unsigned short replyPort = listening[0];
  // The order's end, printed, for every handle of printer 1.
  std::vector<std::string> args{std::to_string(kOther), std::to_string(kOther), "notices", std::to_string(replyPort)};
  for (unsigned int h = 1; h <= 16; ++h)
    args.push_back(std::to_string(MainPort()) + ":" + Hex(VQS_NT_CMPLT) + ":" + Hex(h) + ",2,1,0,0,0,0," + Hex(orderId) + ",1");
  const std::string forgerOut = root_.root() + "/forger.txt";
  ChildProcess forger(BinDir() + "/other_user_client", args, forgerOut);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(forgerOut).find("written") != std::string::npos; }, kWaitMs))
      << ReadFile(forgerOut);
  // The forger's connection closed unread, or its frames read and dropped
  // (told on the client's error output), or taken.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string told = ReadFile(out);
    return told.find("1 connections not from the print server closed") != std::string::npos ||
           told.find("16 frames not from the print server dropped") != std::string::npos || victim->Wait(0) >= 0;
  }, kWaitMs)) << ReadFile(out);
  EXPECT_EQ(pauser.Do("resume"), "resume 0");
  EXPECT_EQ(victim->Wait(2 * kWaitMs), 0) << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("copies printed 3, cancelled 0, failed 0, of 3"), std::string::npos) << ReadFile(out);
  EXPECT_EQ(Rx().prints, before + 3);
  EXPECT_EQ(forger.Wait(kWaitMs), 0);
}

// The loopback ports from which processes of root hold established
// connections to `port` (/proc/net/tcp).
std::set<unsigned short> RootConnectionsTo(unsigned short port) {
  std::set<unsigned short> from;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
    if (state != "01" || uid != "0") continue;
    if (std::strtoul(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16) != port) continue;
    from.insert(static_cast<unsigned short>(std::strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16)));
  }
  return from;
}

// The limits that every local user shares, each filled by another user
// (uid 65534) as far as it can, while root's request still gets through:
// a printer's hosts (a second user, 65533, takes what that user leaves, and
// the print path's user still finds the host kept for it beside root's;
// root's release ends what those users hold there), the server's
// connections, and the grace of its one-shot replies.
enum class Cap { PrinterHosts, ServerConnections, ReplyGrace };
struct CapCase {
  const char* name;
  Cap cap;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class SharedCaps : public OtherUsers, public ::testing::WithParamInterface<CapCase> {
 protected:
  // The one-shot replies' case looks at root's reply socket after another
  // user's hundred requests, which a slow machine may take longer for than
  // the 5 s the server holds a reply's socket: there it holds them for two
  // minutes, so that only the other user's replies can end root's hold.
  std::vector<std::string> OrvaneEnv() const override {
    if (GetParam().cap == Cap::ReplyGrace) return {"QX770_RELEASED_GRACE_MS=120000"};
    return {};
  }
  // The printing system's filter user, the print path's, that the server
  // keeps a host of each printer for (a user id of no other user here).
  static constexpr unsigned int kPrintPath = 60000;
  static constexpr unsigned int kSecond = 65533;
  void BeforeStart() override {
    if (GetParam().cap != Cap::PrinterHosts) return;
    std::filesystem::create_directories(root_.root() + "/etc/cups");
    std::ofstream(root_.root() + "/etc/cups/cups-files.conf") << "User " << kPrintPath << "\nGroup lp\n";
  }
  // A client of `uid` that opens hosts of printer 1 until one is refused
  // and holds them; what it wrote once it holds them.
  std::string HoldHosts(unsigned int uid, std::unique_ptr<ChildProcess>* holder) {
    const std::string out = root_.root() + "/holder-" + std::to_string(uid) + ".txt";
    *holder = std::make_unique<ChildProcess>(BinDir() + "/other_user_client",
                                             std::vector<std::string>{std::to_string(uid), std::to_string(uid),
                                                                      "hosts", library_, "1"},
                                             out);
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("held ") != std::string::npos; }, kWaitMs));
    return ReadFile(out);
  }
  std::string Image(const std::string& picture) {
    return SmallImageArg(picture);
  }
  // qx770-client as uid `uid`.
  CapturedRun Tool(unsigned int uid, const std::vector<std::string>& args, int waitMs = kWaitMs) {
    return RunCapturedAs(uid, uid, BinDir() + "/qx770-client", args, {}, waitMs);
  }
  // One copy of root's small picture on printer 1: exits 0 and is cut.
  void RootPrints() {
    const std::string picture = WriteSmallImage(Folder("root-pictures", 0700, 0));
    const std::uint32_t before = Rx().prints;
    const CapturedRun run = Tool(0, {"print", "-p", "1", "--sheet", "1520x1020", Image(picture)}, 2 * kWaitMs);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Rx().prints, before + 1);
  }
};

TEST_P(SharedCaps, OneUserFillsItAndAnotherIsStillServed) {
  const std::string folder = root_.root();
  switch (GetParam().cap) {
    case Cap::PrinterHosts: {
      std::unique_ptr<ChildProcess> first, second, printPath;
      EXPECT_EQ(HoldHosts(kOther, &first), "held 12 refused 1\n");
      EXPECT_TRUE(Logged("open of printer 1 refused: uid 65534 holds 12 of the printer's 16 hosts"));
      // A second user takes what the first leaves it: the hosts kept for
      // the print path and for root stay free.
      EXPECT_EQ(HoldHosts(kSecond, &second), "held 2 refused 1\n");
      EXPECT_TRUE(Logged("open of printer 1 refused: users other than root and the print path's hold 14 of the "
                         "printer's 16 hosts; the rest is kept for the print path and root"));
      // Each user's next client is told why.
      const CapturedRun refused =
          Tool(kOther, {"print", "-p", "1", "--sheet", "1520x1020", Image(Picture(home_, 0600, kOther))});
      EXPECT_EQ(refused.status, 2);
      EXPECT_NE(refused.err.find("uid 65534 holds 12 of printer 1's 16 hosts, its share"), std::string::npos)
          << refused.err;
      const CapturedRun openSecond = Tool(kSecond, {"print", "-p", "1", "--sheet", "1520x1020",
                                                    Image(Picture(Folder("second", 0700, kSecond), 0600, kSecond))});
      EXPECT_EQ(openSecond.status, 2);
      EXPECT_NE(openSecond.err.find("every host of printer 1 that it may take is taken, the rest kept for the print "
                                    "path and root"),
                std::string::npos)
          << openSecond.err;
      // The print path's user finds the host kept for it, and root the last.
      EXPECT_EQ(HoldHosts(kPrintPath, &printPath), "held 1 refused 1\n");
      RootPrints();
      CapturedRun status = Tool(0, {"status", "-p", "1"});
      EXPECT_NE(status.out.find("hosts     15 of 16 taken (one user other than root: at most 12): uid 65534: 12, "
                                "uid 65533: 2, uid 60000: 1"),
                std::string::npos)
          << status.out;
      // Root's release closes those users' hosts.
      const CapturedRun release = Tool(0, {"release", "-p", "1"});
      EXPECT_EQ(release.status, 0) << release.out << release.err;
      EXPECT_NE(release.out.find("printer 1: closing of the hosts of other users (uid 65534: 12, uid 65533: 2, uid "
                                 "60000: 1) done"),
                std::string::npos)
          << release.out;
      status = Tool(0, {"status", "-p", "1"});
      EXPECT_NE(status.out.find("hosts     0 of 16 taken"), std::string::npos) << status.out;
      EXPECT_TRUE(Logged("root closes 15 hosts of other users on printer 1"));
      break;
    }
    case Cap::ServerConnections: {
      // Root's connection, idle and the oldest, stays open while that user
      // floods the server with more connections than it serves.
      TestClient early;
      ASSERT_TRUE(early.Start());
      ASSERT_TRUE(AskUnopenedStatus(early, MainPort(), kWaitMs));
      const std::size_t flood = nsdk::ipc::kMaxSessions + 76;
      ChildProcess holder(BinDir() + "/other_user_client",
                          {std::to_string(kOther), std::to_string(kOther), "connections", std::to_string(MainPort()),
                           std::to_string(flood), "0"},
                          folder + "/holder.txt");
      // A loaded machine takes a while to accept them all.
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(folder + "/holder.txt").find("connected ") != std::string::npos; },
                            2 * kWaitMs));
      EXPECT_EQ(ReadFile(folder + "/holder.txt"), "connected " + std::to_string(flood) + "\n");
      EXPECT_TRUE(WaitUntil([&] {
        return ReadDaemonLog(root_.LogDir()).find("Its user (uid 65534) holds its share of 512 connections.") !=
               std::string::npos;
      }, 2 * kWaitMs));
      EXPECT_FALSE(early.sender().peerClosed()) << "root's idle connection was closed for the flood";
      EXPECT_TRUE(AskUnopenedStatus(early, MainPort(), kWaitMs));
      RootPrints();
      break;
    }
    case Cap::ReplyGrace: {
      // Root's request whose one-shot reply waits to be accepted while that
      // user has the server send one-shot replies by the hundred: root's
      // reply still comes on a socket the server holds (its client can tell
      // it is the server's).
      Listener replies(64);
      RawConnection asker;
      ASSERT_TRUE(asker.Connect(MainPort()));
      ASSERT_TRUE(asker.Write(EncodeFrame(replies.port(), MCD_MAIN_RQ_PRNSTS, U32s({2, 7}))));
      ASSERT_TRUE(Logged("dst:" + Hex(replies.port()) + " cmd:400a"));
      // A hundred closes of a host it has not opened, each refused to its
      // own listener, then the status request it waits for.
      std::vector<std::string> args{std::to_string(kOther), std::to_string(kOther), "frames", std::to_string(MainPort())};
      for (int i = 0; i < 100; ++i) args.push_back("self:3:2,0");
      std::string out;
      ASSERT_EQ(RunProgram(BinDir() + "/other_user_client", args, &out), 0) << out;
      EXPECT_EQ(out, "answered\n");
      const int reply = replies.Accept(kWaitMs);
      ASSERT_GE(reply, 0);
      const nsdk::ident::Peer peer = nsdk::ident::PeerOf(reply, 1);
      EXPECT_TRUE(peer.known) << "the server no longer holds the socket of its reply";
      EXPECT_EQ(peer.uid, 0u);
      nsdk::ipc::header_ header;
      Bytes body;
      EXPECT_TRUE(ReadFrame(reply, header, body));
      EXPECT_EQ(header.cmd, MCD_MAIN_RS_PRNSTS);
      ::close(reply);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, SharedCaps,
                         ::testing::Values(CapCase{"APrintersHosts", Cap::PrinterHosts},
                                           CapCase{"TheServersConnections", Cap::ServerConnections},
                                           CapCase{"TheGraceOfOneShotReplies", Cap::ReplyGrace}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user floods a printing client's reply port with connections
// while the server's connection to it is idle (the printer paused, then
// slow to cut): the server's connection stays open, the client is told of
// every copy and ends its order printed; with more connections than the
// client's receiver serves kept open all the while as well.
struct FloodCase {
  const char* name;
  std::size_t connections;
  bool keep;  // each one the client closes is opened again
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class ReplyPortFlood : public OtherUsers, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(ReplyPortFlood, TheServersConnectionStaysAndEveryNoticeComes) {
  const FloodCase& c = GetParam();
  const std::string folder = root_.root();
  const std::string picture = WriteSmallImage(Folder("root-pictures", 0700, 0));
  // Each copy is cut three seconds after its data: the server says nothing
  // to the client meanwhile.
  ASSERT_EQ(RunSim({"global", "feedoutms=3000"}), 0);
  // A pause of root's own keeps the copies queued while the flood comes.
  ClientSession pauser(folder, library_, 0, "pauser");
  ASSERT_EQ(pauser.Do("open 1").substr(0, 7), "open 0 ");
  ASSERT_EQ(pauser.Do("pause"), "pause 0");
  const std::string out = folder + "/victim.txt";
  const std::uint32_t before = Rx().prints;
  auto victim = std::make_unique<ChildProcess>(
      BinDir() + "/qx770-client",
      std::vector<std::string>{"print", "-p", "1", "--copies", "6", "--timeout", "120", "--sheet", "1520x1020",
                               SmallImageArg(picture)},
      out);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find(": print 0x") != std::string::npos; }, kWaitMs)) << ReadFile(out);
  // The client's one listening socket is its reply port.
  const std::vector<unsigned short> listening = TestClient::ListeningPorts(victim->pid());
  ASSERT_EQ(listening.size(), 1u);
  const unsigned short replyPort = listening[0];
  // The server's connection to the client: root's only one to that port.
  const std::set<unsigned short> server = RootConnectionsTo(replyPort);
  ASSERT_EQ(server.size(), 1u);
  ChildProcess flood(BinDir() + "/other_user_client",
                     {std::to_string(kOther), std::to_string(kOther), "connections", std::to_string(replyPort),
                      std::to_string(c.connections), c.keep ? "1" : "0"},
                     folder + "/flood.txt");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(folder + "/flood.txt").find("connected ") != std::string::npos; },
                        kWaitMs));
  // The client has seen them, and closed each.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = ReadFile(out);
    const auto at = text.rfind(" connections not from the print server closed");
    if (at == std::string::npos) return false;
    const auto start = text.rfind(' ', at - 1);
    return std::strtoul(text.c_str() + start + 1, nullptr, 10) >= c.connections;
  }, kWaitMs)) << ReadFile(out);
  if (c.keep) {
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(folder + "/flood.txt").find("reopened ") != std::string::npos; },
                          kWaitMs));
  }
  EXPECT_EQ(RootConnectionsTo(replyPort), server) << "the server's connection to the client was closed";
  EXPECT_EQ(pauser.Do("resume"), "resume 0");
  EXPECT_EQ(victim->Wait(2 * kWaitMs), 0) << ReadFile(out);
  const std::string told = ReadFile(out);
  EXPECT_NE(told.find("sent 6/6, cut 6/6"), std::string::npos) << told;
  EXPECT_NE(told.find("copies printed 6, cancelled 0, failed 0, of 6"), std::string::npos) << told;
  EXPECT_EQ(Rx().prints, before + 6);
  EXPECT_EQ(ReadDaemonLog(root_.LogDir()).find("has gone"), std::string::npos);
  EXPECT_EQ(RunSim({"global", "feedoutms=500"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Floods, ReplyPortFlood,
                         ::testing::Values(FloodCase{"FilledToItsCap", nsdk::ipc::kMaxSessions, false},
                                           FloodCase{"ElevenHundredKeptOpen", 1100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
