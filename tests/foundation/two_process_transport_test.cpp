// The message transport between two processes: this test process and the
// ipc_echo helper, which answers every frame on a connection of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

// Runs the ipc_echo helper as a child process and checks its answers to frames sent by name
// through the client or as raw bytes over a bare connection. SetUp opens the log, starts the
// helper, waits for its registered port and only then starts the client, whose port the raw frames
// carry as their source. Answers come back through the client, so the tests send first and then
// take them in order with ExpectEchoes or Receive.
class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nsdk::log::Setup(nsdk::log::Severity::info));
    std::filesystem::create_directories(echoLogs_);
    echo_ = std::make_unique<qx770::test::ChildProcess>(qx770::test::BinDir() + "/ipc_echo",
                                                       std::vector<std::string>{"NSDK_IPC_MAIN", "3", echoLogs_});
    // Port 0 stands for a name that isn't registered, so a zero here ends the set-up before a test
    // can send to a missing peer.
    echoPort_ = TestClient::WaitForName("NSDK_IPC_MAIN", kTestWait);
    ASSERT_NE(echoPort_, 0);
    ASSERT_TRUE(client_.Start());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- log of this process:\n%s", qx770::test::ReadFile(nsdk::log::CurrentFile()).c_str());
      for (const auto& e : std::filesystem::directory_iterator(echoLogs_))
        std::printf("---- log of ipc_echo:\n%s", qx770::test::ReadFile(e.path().string()).c_str());
    }
    client_.Stop();  // its threads log until they are joined
    nsdk::log::Shutdown();
  }

  // Takes the answers to `expected` frames, in order.
  void ExpectEchoes(const std::vector<std::pair<unsigned short, Bytes>>& expected) {
    // An answer carries the request's command with bit 0x4000 set: 0x000a comes back as 0x400a. A
    // failed ASSERT leaves only this helper, so a caller that loops has to check for it.
    for (const auto& [cmd, body] : expected) {
      Frame f;
      ASSERT_TRUE(client_.Receive(f, kTestWait));
      EXPECT_EQ(f.header.cmd, cmd | 0x4000);
      EXPECT_EQ(f.header.src, echoPort_);
      EXPECT_EQ(f.body, body);
      EXPECT_FALSE(f.internal);  // it came from another process
    }
  }

  qx770::test::TempRoot root_;
  // Built from root_, which must therefore stay declared above it.
  std::string echoLogs_ = root_.root() + "/echo-logs";
  std::unique_ptr<qx770::test::ChildProcess> echo_;
  unsigned short echoPort_ = 0;
  TestClient client_;
};

TEST_F(TwoProcesses, FramesArriveWholeAndInOrderWhateverTheCut) {
  const std::vector<std::pair<unsigned short, Bytes>> frames = {
      {MCD_MAIN_RQ_PRNOPEN, {1, 2, 3, 4}},
      {MCD_MAIN_RQ_CLOSECHK, {}},
      {MCD_MAIN_RQ_PRNREQ, PatternBody(300, 7)},
  };
  Bytes stream;
  for (const auto& [cmd, body] : frames) {
    Bytes f = EncodeFrame(client_.port(), cmd, body);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(echoPort_));
  // Every byte offset, inside the headers and the bodies.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    // Names the cut in any failure message, since the same checks run for each offset.
    SCOPED_TRACE(cut);
    ASSERT_TRUE(raw.Write(stream.data(), cut));
    ASSERT_TRUE(raw.Write(stream.data() + cut, stream.size() - cut));
    ExpectEchoes(frames);
    // Without this, one lost answer would cost a full kTestWait at each remaining cut.
    if (HasFatalFailure()) return;
  }
  // Several copies in one write.
  Bytes three = stream;
  // Copies from stream, not from three itself: inserting a vector's own range into it is
  // undefined.
  three.insert(three.end(), stream.begin(), stream.end());
  three.insert(three.end(), stream.begin(), stream.end());
  ASSERT_TRUE(raw.Write(three));
  for (int i = 0; i < 3; ++i) ExpectEchoes(frames);
  // One byte at a time.
  for (unsigned char byte : stream) ASSERT_TRUE(raw.Write(&byte, 1));
  ExpectEchoes(frames);
}

TEST_F(TwoProcesses, LargestAndEmptyBodiesTravelBothWays) {
  Bytes biggest = PatternBody(nsdk::ipc::kMaxBodySize, 3);
  // All three frames go out before any answer is read, so the order of the answers is tested too.
  ASSERT_EQ(client_.SendTo("NSDK_IPC_MAIN", MCD_USB_RQ_SNDBAND, biggest), 0);
  ASSERT_EQ(client_.SendTo("NSDK_IPC_MAIN", MCD_MAIN_RQ_CLOSECHK, {}), 0);
  ASSERT_EQ(client_.SendTo("NSDK_IPC_MAIN", MCD_MAIN_RQ_PRNSTS, {5}), 0);
  ExpectEchoes({{MCD_USB_RQ_SNDBAND, biggest}, {MCD_MAIN_RQ_CLOSECHK, {}}, {MCD_MAIN_RQ_PRNSTS, {5}}});
  // The records of both ends name the frame exactly.
  std::string log = qx770::test::ReadFile(nsdk::log::CurrentFile());
  // The log writes ports and commands in hexadecimal.
  const std::string me = HexText(client_.port()), echo = HexText(echoPort_);
  EXPECT_NE(log.find(",NSDK_IPC SEND: src:" + me + " dst:" + echo + " cmd:a len:1 [DATA] 05 [END]\n"), std::string::npos);
  EXPECT_NE(log.find(",NSDK_IPC RECV: src:" + echo + " dst:" + me + " cmd:400a len:1 [DATA] 05 [END]\n"),
            std::string::npos);
  EXPECT_NE(log.find(",NSDK_IPC RECV: src:" + echo + " dst:" + me + " cmd:400d len:0 [DATA] [END]\n"), std::string::npos);
}

TEST_F(TwoProcesses, SendersOfAnotherProcessAreNotInternal) {
  ASSERT_EQ(client_.SendTo("NSDK_IPC_MAIN", 0x00FF, {}), 0);
  Frame f;
  ASSERT_TRUE(client_.Receive(f, kTestWait));
  EXPECT_EQ(f.header.cmd, 0x40FF);
  // Not an echo: the request was empty, yet the answer holds one zero byte.
  EXPECT_EQ(f.body, Bytes{0});
}

TEST_F(TwoProcesses, AfterTermTheNameLooksUpAsPortZero) {
  ASSERT_EQ(client_.SendTo("NSDK_IPC_MAIN", MCD_MAIN_NT_TERM, {0, 0, 0, 0}), 0);
  // Waiting for the exit first ensures that the look-up runs after the helper has ended.
  EXPECT_EQ(echo_->Wait(kTestWait), 0);
  EXPECT_EQ(TestClient::Lookup("NSDK_IPC_MAIN"), 0);
  // Sending by name now has no peer.
  EXPECT_EQ(client_.SendTo("NSDK_IPC_MAIN", MCD_MAIN_RQ_PRNOPEN, {1}), 1);
}

}  // namespace
