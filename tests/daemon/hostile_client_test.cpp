// The real Orvane against a hostile local program: floods of connections,
// connections that stall mid-frame, replies to a port that never accepts,
// the take-over of a port the server let go, and links planted in its
// folders. The server must keep answering a well-behaved client, end on a
// signal within its bound, trust nothing by port number and leave outside
// files alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "daemon_fixture.h"
#include "nsdk_ipc.h"
#include "sanitizer_build.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using namespace qx770::test;

constexpr int kWaitMs = 20000;
// A thousand connections take a sanitizer build of the server a while to
// accept (half a minute under ThreadSanitizer).
constexpr int kFloodWaitMs = 180000;
// A status request for host 2 of printer 1, which nobody opened: always
// answered at once with a refusal.
const Bytes kProbeBody = U32s({2, 7});

class Hostile : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& env = {}) {
    orvane_ = std::make_unique<OrvaneProcess>(1.0, env);
    port_ = orvane_->WaitPublished(kWaitMs);
    ASSERT_NE(port_, 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs)) << orvane_->Stderr();
  }
  void TearDown() override {
    if (orvane_ && orvane_->Running()) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
  }
  std::string Log() { return ProcessLog(root_.LogDir(), orvane_->pid()); }
  // The server log's last 60 lines but those of the flood's own connections
  // (their ends and closes), for a failure's message.
  std::string LogTail() {
    std::istringstream in(Log());
    std::deque<std::string> kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find("incomplete frame") != std::string::npos || line.find(", idle for ") != std::string::npos ||
          line.find("connection aborted") != std::string::npos || line.find("accept_ok_th") != std::string::npos ||
          line.find("Receive session end") != std::string::npos)
        continue;
      kept.push_back(line);
      if (kept.size() > 60) kept.pop_front();
    }
    std::string out;
    for (const std::string& line : kept) out += line + "\n";
    return out;
  }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, kWaitMs);
  }
  bool Probe(TestClient& client) { return AskUnopenedStatus(client, port_, kWaitMs); }

  TempRoot root_{true};
  std::unique_ptr<OrvaneProcess> orvane_;
  unsigned short port_ = 0;
};

// 1,100 connections, idle or each stalled in the middle of a header: the
// server's limit is met by closing the longest-idle outside connection, a
// client whose connection that was gets it back by connecting anew, and a
// new client is answered.
TEST_F(Hostile, ConnectionFloodsLeaveClientsAnswered) {
  constexpr std::size_t kFlood = 1100;
  ASSERT_TRUE(AllowDescriptors(kFlood + 512));
  Start();
  const long idleDescriptors = OpenDescriptors(orvane_->pid());
  ASSERT_GT(idleDescriptors, 0);
  const Bytes header = EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, kProbeBody);
  for (bool halfFrames : {false, true}) {
    SCOPED_TRACE(halfFrames ? "half frames" : "idle");
    // The server has let the last round's flood go (a slow build notices
    // the closed connections late); else the round would begin at the limit.
    ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(orvane_->pid()) < idleDescriptors + 32; }, kFloodWaitMs))
        << OpenDescriptors(orvane_->pid()) << " descriptors open, " << idleDescriptors << " when idle";
    TestClient client;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(Probe(client));  // its connection is now the oldest one from outside
    const std::string evicted =
        "connection from port " + std::to_string(client.sender().localPort()) + ", idle for ";
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (std::size_t i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<RawConnection>());
      ASSERT_TRUE(flood.back()->Connect(port_)) << i;
      if (halfFrames) {
        ASSERT_TRUE(flood.back()->Write(header.data(), 4));
      }
    }
    // The server holds the flood once it has closed the client's connection
    // to admit one of it; connections stalled mid-frame may be closed for
    // that before a slow (sanitizer) build has accepted them all.
    ASSERT_TRUE(WaitUntil([&] {
      std::string log = Log();
      return log.find(evicted) != std::string::npos ||
             (halfFrames && log.find("held an incomplete frame") != std::string::npos);
    }, kFloodWaitMs))
        << "server: " << ReadFile("/proc/" + std::to_string(orvane_->pid()) + "/status") << "\nlog:\n"
        << LogTail();
    // The whole flood has been taken in: a probe's connection then does not
    // queue behind hundreds of others (a slow build accepts them slowly).
    ASSERT_TRUE(WaitUntil([&] { return AcceptQueueLength(port_) == 0; }, kFloodWaitMs))
        << AcceptQueueLength(port_) << " connections still wait to be accepted";
    EXPECT_TRUE(Probe(client)) << "log:\n" << LogTail();
    TestClient fresh;
    ASSERT_TRUE(fresh.Start());
    EXPECT_TRUE(Probe(fresh)) << "log:\n" << LogTail();
  }
  EXPECT_NE(Log().find("closed to admit a new one."), std::string::npos);
  EXPECT_TRUE(orvane_->Running());
}

// Refusals whose reply port never accepts: the first one costs the connect
// limit, the rest fail at once; another client is answered meanwhile and a
// signal still ends the server, which takes its port object with it.
TEST_F(Hostile, RepliesToAPortThatNeverAcceptsDoNotFreezeIt) {
  Start();
  Listener stuck(0);
  stuck.Fill();
  RawConnection attacker;
  ASSERT_TRUE(attacker.Connect(port_));
  Bytes flood;
  for (int i = 0; i < 300; ++i) {
    Bytes frame = EncodeFrame(stuck.port(), MCD_MAIN_RQ_PRNSTS, kProbeBody);
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(attacker.Write(flood));
  ASSERT_TRUE(Logged("did not accept within"));
  // Without the limits each refusal would hold the main thread for minutes.
  TestClient client;
  ASSERT_TRUE(client.Start());
  EXPECT_TRUE(Probe(client));
  ASSERT_TRUE(orvane_->Kill(SIGTERM));
  EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
  EXPECT_EQ(TestClient::Lookup("NSDK_IPC_MAIN"), 0) << "a stopped server must not leave its port published";
  EXPECT_NE(Log().find("SdkUsbCommDriverIF::ForceClose()ForceClose start"), std::string::npos);
}

// A main thread kept busy (replies to many ports that never accept, each
// costing the connect limit) cannot keep a signal from ending the process
// within its bound, with the same exit status and the devices closed.
TEST_F(Hostile, ASignalEndsItWithinTheBoundWhateverItIsBusyWith) {
  Start();
  std::vector<std::unique_ptr<Listener>> stuck;
  RawConnection attacker;
  ASSERT_TRUE(attacker.Connect(port_));
  for (int i = 0; i < 30; ++i) {  // a minute of work for the main thread
    stuck.push_back(std::make_unique<Listener>(0));
    stuck.back()->Fill();
    ASSERT_TRUE(attacker.Write(EncodeFrame(stuck.back()->port(), MCD_MAIN_RQ_PRNSTS, kProbeBody)));
  }
  ASSERT_TRUE(Logged("did not accept within"));
  ASSERT_TRUE(orvane_->Kill(SIGTERM));
  EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
  std::string log = Log();
  EXPECT_NE(log.find("the termination notice was not handled within"), std::string::npos);
  EXPECT_NE(log.find("SdkUsbCommDriverIF::ForceClose()ForceClose start"), std::string::npos);
  EXPECT_EQ(TestClient::Lookup("NSDK_IPC_MAIN"), 0);
}

// The attack as a local program runs it: learn the port a reply came from,
// make the server let that port go (a request with a closed port as its
// reply port, which the server does not even try), bind it and send the
// force-termination notice from it.
TEST_F(Hostile, ATakenOverPortIsNotTrusted) {
  Start();
  Listener replies;
  RawConnection attacker;
  ASSERT_TRUE(attacker.Connect(port_));
  ASSERT_TRUE(attacker.Write(EncodeFrame(replies.port(), MCD_MAIN_RQ_PRNSTS, kProbeBody)));
  int accepted = replies.Accept(kWaitMs);
  ASSERT_GE(accepted, 0);
  const unsigned short learned = PeerPort(accepted);
  ASSERT_NE(learned, 0);
  ::close(accepted);  // closed first on this side: the port is free once the server lets it go
  UnusedPort closed;
  ASSERT_TRUE(attacker.Write(EncodeFrame(closed.port(), MCD_MAIN_RQ_PRNSTS, kProbeBody)));
  ASSERT_TRUE(Logged("nothing listens on its reply port"));
  RawConnection intruder;
  ASSERT_TRUE(WaitUntil([&] { return intruder.ConnectFrom("127.0.0.1", learned, port_); }, kWaitMs));
  ASSERT_TRUE(intruder.Write(EncodeFrame(0, MCD_MAIN_NT_FORCETERM, U32s({0}))));
  EXPECT_TRUE(Logged("message 0x8029 from outside the process ignored"));
  EXPECT_TRUE(orvane_->Running());
  TestClient client;
  ASSERT_TRUE(client.Start());
  EXPECT_TRUE(Probe(client));
}

// One client writing requests as fast as it can is read only as fast as its
// frames are served: the server's memory stays where it was, and another
// client is answered all the while.
TEST_F(Hostile, AFloodOfFramesIsHeldBackAndOthersAreAnswered) {
  Start();
  TestClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(Probe(client));
  const long idleKb = ResidentKb(orvane_->pid());
  ASSERT_GT(idleKb, 0);
  FrameFlood flood(port_);
  ASSERT_TRUE(Logged("frames waiting; it is read again as they are served."));
  long peakKb = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Probe(client)) << i;
    peakKb = std::max(peakKb, ResidentKb(orvane_->pid()));
  }
  const long written = flood.written();
  flood.Stop();
  EXPECT_GT(written, 10000);
  // Unheld, the queue grew by a gigabyte in seconds. (A sanitizer's
  // allocator keeps freed memory aside: there the figure says nothing.)
  if (!kAddressSanitizerBuild) {
    EXPECT_LT(peakKb, idleKb + 64 * 1024) << written << " frames written";
  }
  EXPECT_TRUE(orvane_->Running());
}

// ---- links planted in the server's folders ------------------------------

// Outside things a link may point to; they must stay as they are.
struct Outside {
  explicit Outside(const TempRoot& root) : folder(root.root() + "/outside"), file(folder + "/precious") {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::ofstream(file) << "precious\n";
  }
  void ExpectUntouched() const {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadFile(file), "precious\n");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
  std::string folder, file;
};

TEST_F(Hostile, ALinkedLogFolderIsNeitherSharedNorWrittenTo) {
  Outside outside(root_);
  fs::remove_all(root_.LogDir());
  fs::create_directory_symlink(outside.folder, root_.LogDir());
  orvane_ = std::make_unique<OrvaneProcess>();
  port_ = orvane_->WaitPublished(kWaitMs);
  ASSERT_NE(port_, 0) << orvane_->Stderr();
  TestClient client;
  ASSERT_TRUE(client.Start());
  EXPECT_TRUE(Probe(client));
  EXPECT_NE(orvane_->Stderr().find("is a symbolic link"), std::string::npos) << orvane_->Stderr();
  outside.ExpectUntouched();
}

TEST_F(Hostile, LogFileNamesPlantedAsLinksArePassedOver) {
  Outside outside(root_);
  // The first file's name depends on the second the server opens it in:
  // every name of the next minute is taken.
  std::time_t now = std::time(nullptr);
  for (int s = 0; s < 60; ++s) {
    std::time_t t = now + s;
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
    fs::create_symlink(outside.file, root_.LogDir() + "/SDK_" + stamp + "_0.log");
  }
  Start();
  EXPECT_NE(Log().find("is taken by something not ours"), std::string::npos);
  outside.ExpectUntouched();
}

TEST_F(Hostile, ALinkedTempFolderIsNotEmptied) {
  Outside outside(root_);
  fs::remove_all(root_.InstallDir() + "/data/temp");
  fs::create_directory_symlink(outside.folder, root_.InstallDir() + "/data/temp");
  Start();
  outside.ExpectUntouched();
  EXPECT_NE(orvane_->Stderr().find("is a symbolic link; it is not emptied."), std::string::npos)
      << orvane_->Stderr();
}

TEST_F(Hostile, ALockFileThatCannotBeOpenedEndsItWithAReason) {
  Outside outside(root_);
  fs::create_symlink(outside.file, root_.InstallDir() + "/Orvane.lock");
  OrvaneProcess orvane;
  int rc = orvane.Wait(kWaitMs);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1) << "it must end by itself";
  std::string err = orvane.Stderr();
  EXPECT_NE(err.find("cmd:ps error"), std::string::npos) << err;
  EXPECT_NE(err.find("Orvane.lock: it is a symbolic link"), std::string::npos) << err;
  outside.ExpectUntouched();
}

}  // namespace
