// The message transport inside one process: frames, results of the sending
// side, the receiver's queue and life cycle, and the internal-peer marking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "CommonMethod.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

using nsdk::ipc::header_;
using nsdk::ipc::Receiver;
using nsdk::ipc::ReceiverHost;
using nsdk::ipc::Sender;
using namespace qx770::test;

bool ConnectFd(int fd, unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool SendAll(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// While it lives this process can open no more descriptors: the limit is
// the lowest free descriptor number.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int probe = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ::close(probe);
    ok_ = probe >= 0 && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~NoMoreDescriptors() { Lift(); }
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;
  bool ok() const { return ok_; }
  void Lift() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
    ok_ = false;
  }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// Polls until pred holds (at most kTestWait of real time).
template <class Pred>
bool WaitUntilTrue(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWait);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nsdk::log::Setup(nsdk::log::Severity::trace));
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    nsdk::ipc::SetFaultHookForTesting(nullptr);
    server_.Stop();  // its threads log until they are joined
    nsdk::log::Shutdown();
  }
  std::string Log() { return qx770::test::ReadFile(nsdk::log::CurrentFile()); }
  // The whole line of the log that contains `text` ("" when none).
  std::string LogLine(const std::string& text) {
    std::string log = Log();
    auto at = log.find(text);
    if (at == std::string::npos) return {};
    auto begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  }

  qx770::test::TempRoot root_;
  TestClient server_{"NSDK_IPC_MAIN"};
};

TEST_F(Transport, NameLookupFindsThePublishedPort) {
  EXPECT_NE(server_.port(), 0);
  EXPECT_EQ(TestClient::Lookup("NSDK_IPC_MAIN"), server_.port());
  EXPECT_EQ(TestClient::Lookup("NSDK_IPC_JOB1"), 0);
  EXPECT_NE(Log().find("nsdk_ipc::getPortOfOthers()DST:NSDK_IPC_JOB1, PORT:   0"), std::string::npos);
  EXPECT_NE(Log().find(",warning,"), std::string::npos);
}

TEST_F(Transport, FramesOfASenderArriveWholeInOrderAndCountAsInternal) {
  TestClient client;
  ASSERT_TRUE(client.Start());
  for (unsigned i = 0; i < 20; ++i)
    ASSERT_EQ(client.Send(server_.port(), MCD_MAIN_RQ_PRNSTS, PatternBody(i * 37, i)), 0);
  for (unsigned i = 0; i < 20; ++i) {
    Frame f;
    ASSERT_TRUE(server_.Receive(f, kTestWait));
    EXPECT_EQ(f.header.src, client.port());
    EXPECT_EQ(f.header.reserved, 0);
    EXPECT_EQ(f.header.cmd, MCD_MAIN_RQ_PRNSTS);
    EXPECT_EQ(f.header.len, i * 37);
    EXPECT_EQ(f.body, PatternBody(i * 37, i));
    EXPECT_TRUE(f.internal);
  }
}

TEST_F(Transport, AClosedSendersLastConnectionStillCountsAsInternal) {
  // A sender that sends and goes away at once may be gone before the
  // receiver accepts its connection; that connection is still ours, and its
  // port stays held by this process meanwhile.
  unsigned short released = 0;
  {
    Sender sender;
    unsigned char body[2] = {7, 8};
    header_ h;
    h.src = 0;
    h.cmd = MCD_MAIN_NT_FORCETERM;
    h.len = 2;
    ASSERT_EQ(sender.Send(server_.port(), h, body), 0);
    released = sender.localPort();
  }
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_TRUE(f.internal);
  EXPECT_TRUE(nsdk::ipc::IsInternalPeer(released, server_.port()));
  RawConnection intruder;
  EXPECT_FALSE(intruder.ConnectFrom("127.0.0.1", released, server_.port()))
      << "the released port must stay ours for the grace";
  EXPECT_FALSE(nsdk::ipc::IsInternalPeer(released, static_cast<unsigned short>(server_.port() + 1)));
}

// The attack of a local program: it learns the port a sender of this process
// used (the source port of a reply it got), waits until the sender lets it
// go, binds it and sends what only this process may send.
TEST_F(Transport, APortOnceUsedByASenderIsNotTrustedInOtherHands) {
  Listener outside;
  Sender sender;
  unsigned char body[1] = {1};
  ASSERT_EQ(CommonMethod::SendSocketMessage(1, body, 1, outside.port(), MCD_MAIN_RS_PRNSTS, sender), 0);
  const unsigned short learned = sender.localPort();
  int accepted = outside.Accept(kTestWait);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the intruder closes first, so the port is free at once afterwards
  UnusedPort closed;  // a refusal to a closed port makes the sender let its port go
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, closed.port(), MCD_MAIN_RS_PRNSTS, sender), 1);
  RawConnection intruder;
  ASSERT_TRUE(WaitUntilTrue([&] { return intruder.ConnectFrom("127.0.0.1", learned, server_.port()); }));
  ASSERT_TRUE(intruder.Write(EncodeFrame(0, MCD_MAIN_NT_FORCETERM, {0, 0, 0, 0})));
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.header.cmd, MCD_MAIN_NT_FORCETERM);
  EXPECT_FALSE(f.internal);
}

// Another loopback address with the port of a live sender is not that sender.
TEST_F(Transport, OnlyTheSendersOwnAddressCounts) {
  TestClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_EQ(client.Send(server_.port(), MCD_MAIN_RQ_PRNSTS, {1}), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  ASSERT_TRUE(f.internal);
  RawConnection other;
  ASSERT_TRUE(other.ConnectFrom("127.0.0.2", client.sender().localPort(), server_.port()));
  ASSERT_TRUE(other.Write(EncodeFrame(0, MCD_MAIN_NT_FORCETERM, {0, 0, 0, 0})));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.header.cmd, MCD_MAIN_NT_FORCETERM);
  EXPECT_FALSE(f.internal);
}

TEST_F(Transport, AForeignConnectionIsNotInternal) {
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(server_.port()));
  ASSERT_TRUE(raw.Write(EncodeFrame(0, MCD_MAIN_RQ_PRNOPEN, {1, 2})));
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_FALSE(f.internal);
  EXPECT_EQ(f.body, (Bytes{1, 2}));
}

TEST_F(Transport, SendAndReceiveRecordsHaveTheirExactTexts) {
  Sender sender;
  unsigned char body[4] = {0, 0, 0, 0};
  header_ h;
  h.src = 0;
  h.cmd = MCD_MAIN_NT_FORCETERM;
  h.len = 4;
  ASSERT_EQ(sender.Send(server_.port(), h, body), 0);
  h.len = 0;
  h.src = 0xc3a1;
  ASSERT_EQ(sender.Send(server_.port(), h, body), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  const std::string port = HexText(server_.port());
  const std::string send4 = "NSDK_IPC SEND: src:0 dst:" + port + " cmd:8029 len:4 [DATA] 00 00 00 00 [END]";
  const std::string recv4 = "NSDK_IPC RECV: src:0 dst:" + port + " cmd:8029 len:4 [DATA] 00 00 00 00 [END]";
  const std::string send0 = "NSDK_IPC SEND: src:c3a1 dst:" + port + " cmd:8029 len:0 [DATA] [END]";
  const std::string recv0 = "NSDK_IPC RECV: src:c3a1 dst:" + port + " cmd:8029 len:0 [DATA] [END]";
  for (const auto& text : {send4, recv4, send0, recv0}) {
    std::string line = LogLine(text);
    ASSERT_FALSE(line.empty()) << text;
    // No prefix: the message is the whole fifth field.
    EXPECT_EQ(line.substr(line.size() - text.size()), text);
    EXPECT_NE(line.find(",info,"), std::string::npos) << line;
    EXPECT_EQ(line.find("::"), std::string::npos) << line;
  }
}

TEST_F(Transport, FrameRecordsAreNotBuiltBelowTheThreshold) {
  ASSERT_TRUE(nsdk::log::Setup(nsdk::log::Severity::warning));
  TestClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_EQ(client.Send(server_.port(), MCD_MAIN_RQ_PRNSTS, {7}), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(Log().find("NSDK_IPC SEND"), std::string::npos);
  EXPECT_EQ(Log().find("NSDK_IPC RECV"), std::string::npos);
}

// ---------------------------------------------------------------- results

TEST_F(Transport, SendSocketMessageRefusesBadArgumentsWithoutConnecting) {
  Sender sender;
  unsigned char body[8] = {};
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, nullptr, 4, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 4);
  EXPECT_FALSE(sender.connected());
  EXPECT_NE(Log().find("CommonMethod::SendSocketMessage()メッセージデータ部のアドレスにNULLが指定されています"),
            std::string::npos);

  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 4, 0, MCD_MAIN_RQ_PRNOPEN, sender), 6);
  EXPECT_FALSE(sender.connected());
  EXPECT_NE(Log().find("が見つかりません"), std::string::npos);
  EXPECT_NE(Log().find("CommonMethod::SendSocketMessage()戻り値 =6"), std::string::npos);

  // A body over 64514 bytes is refused: never a truncated length on the wire.
  std::vector<unsigned char> big(0x10004);
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, big.data(), 0x10004, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 5);
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, big.data(), 64515, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 5);
  header_ h;
  h.cmd = MCD_MAIN_RQ_PRNOPEN;
  h.len = 64515;
  EXPECT_EQ(sender.Send(server_.port(), h, big.data()), 5);
  h.len = 4;
  EXPECT_EQ(sender.Send(server_.port(), h, nullptr), 4);
  EXPECT_FALSE(sender.connected());

  // The first frame that reaches the receiver is the good one sent now.
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 3, server_.port(), MCD_MAIN_RQ_CLREVENT, sender), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.header.cmd, MCD_MAIN_RQ_CLREVENT);
  EXPECT_EQ(f.header.len, 3);
  EXPECT_EQ(server_.receiver().queued(), 0u);
}

TEST_F(Transport, ConnectToANonListeningPortFailsWithOneAndConnectsAgainLater) {
  Sender sender;
  unsigned char body[2] = {1, 2};
  UnusedPort unused;
  ASSERT_NE(unused.port(), 0);
  const unsigned short nobody = unused.port();
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 2, nobody, MCD_MAIN_RQ_PRNOPEN, sender), 1);
  EXPECT_FALSE(sender.connected());
  EXPECT_NE(Log().find("nsdk_ipc::SendCore()ERROR:111:"), std::string::npos);
  EXPECT_NE(Log().find("nsdk_ipc::Send()ERROR: send failed."), std::string::npos);
  EXPECT_NE(Log().find("CommonMethod::SendSocketMessage()送信に失敗しました"), std::string::npos);
  EXPECT_NE(Log().find("CommonMethod::SendSocketMessage()戻り値 =1"), std::string::npos);
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 2, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 0);
  EXPECT_TRUE(sender.connected());
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, (Bytes{1, 2}));
}

TEST_F(Transport, APeerThatClosedGivesTwoUntilDisconnect) {
  TestClient peer;
  ASSERT_TRUE(peer.Start());
  Sender sender;
  unsigned char body[1] = {9};
  ASSERT_EQ(CommonMethod::SendSocketMessage(1, body, 1, peer.port(), MCD_MAIN_RQ_PRNOPEN, sender), 0);
  Frame f;
  ASSERT_TRUE(peer.Receive(f, kTestWait));
  unsigned short oldPort = peer.port();
  peer.Stop();  // ends the peer's sessions: the sender's connection is closed
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, oldPort, MCD_MAIN_RQ_PRNOPEN, sender), 2);
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, oldPort, MCD_MAIN_RQ_PRNOPEN, sender), 2);
  EXPECT_TRUE(sender.connected());
  sender.disconnect();
  EXPECT_FALSE(sender.connected());
  EXPECT_NE(Log().find("nsdk_ipc::disconnect()Sender socket deisconnect"), std::string::npos);
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 0);
  ASSERT_TRUE(server_.Receive(f, kTestWait));
}

TEST_F(Transport, ExceptionsNeverReportSuccess) {
  struct Case {
    const char* where;
    unsigned short expected;
  };
  for (const Case& c : {Case{"SendCore", 3}, Case{"Send", 3}, Case{"SendSocketMessage", 7}}) {
    SCOPED_TRACE(c.where);
    Sender sender;
    unsigned char body[1] = {1};
    nsdk::ipc::SetFaultHookForTesting([&](const char* where) {
      if (std::string(where) == c.where) throw std::runtime_error("injected failure");
    });
    EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), c.expected);
    nsdk::ipc::SetFaultHookForTesting(nullptr);
    EXPECT_NE(Log().find("injected failure"), std::string::npos);
    // The sender is still usable afterwards.
    EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 0);
  }
  EXPECT_NE(Log().find("nsdk_ipc::SendCore()EXCEPTION: injected failure"), std::string::npos);
}

TEST_F(Transport, APeerThatStopsReadingCannotHoldTheSender) {
  // A listener whose connection is never read.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  unsigned short port = ntohs(addr.sin_port);

  Sender sender;
  Bytes body = PatternBody(nsdk::ipc::kMaxBodySize, 5);
  nsdk::clk::SetScale(100.0);  // the write time limit passes faster (down to its real floor)
  unsigned short rc = 0;
  for (int i = 0; i < 20000 && rc == 0; ++i)
    rc = CommonMethod::SendSocketMessage(1, body.data(), static_cast<unsigned>(body.size()), port,
                                         MCD_USB_RQ_SNDBAND, sender);
  nsdk::clk::SetScale(1.0);
  EXPECT_EQ(rc, 2);
  EXPECT_FALSE(sender.connected());  // no frame may follow the cut one
  EXPECT_NE(Log().find("closed after"), std::string::npos);
  ::close(listener);
  // The sender goes on with a live peer.
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body.data(), 4, server_.port(), MCD_USB_RQ_SNDBAND, sender), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.header.len, 4);
}

// With time sped up a thousand times the write limit would be 10 ms of real
// time; a peer that a loaded machine keeps from reading for 100 ms is still
// a live peer and loses nothing.
TEST_F(Transport, APeerThatReadsLateStillGetsEveryFrameWhenTimeIsSpedUp) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const unsigned short port = ntohs(addr.sin_port);
  constexpr int kFrames = 800;  // far more than the socket buffers hold
  ASSERT_TRUE(nsdk::log::Setup(nsdk::log::Severity::warning));  // no frame records: the sender is not slowed
  std::size_t received = 0;
  std::thread reader([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<unsigned char> buf(1 << 16);
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) received += static_cast<std::size_t>(n);
    ::close(fd);
  });
  Sender sender;
  Bytes body = PatternBody(nsdk::ipc::kMaxBodySize, 6);
  nsdk::clk::SetScale(1000.0);
  int sent = 0;
  unsigned short rc = 0;
  for (; sent < kFrames && rc == 0; sent += rc == 0 ? 1 : 0)
    rc = CommonMethod::SendSocketMessage(1, body.data(), static_cast<unsigned>(body.size()), port,
                                         MCD_USB_RQ_SNDBAND, sender);
  nsdk::clk::SetScale(1.0);
  sender.disconnect();  // the reader sees the end of the stream
  reader.join();
  ::close(listener);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sent, kFrames);
  EXPECT_EQ(received, sent * (nsdk::ipc::kHeaderSize + nsdk::ipc::kMaxBodySize));
}

TEST_F(Transport, ASenderFollowsItsDestinationPort) {
  TestClient other;
  ASSERT_TRUE(other.Start());
  Sender sender;
  Frame f;
  unsigned char body[1];
  // Frames of different connections have no order among them: each frame is
  // taken before the next is sent.
  body[0] = 1;
  ASSERT_EQ(CommonMethod::SendSocketMessage(1, body, 1, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 0);
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, Bytes{1});
  body[0] = 2;
  ASSERT_EQ(CommonMethod::SendSocketMessage(1, body, 1, other.port(), MCD_MAIN_RQ_PRNOPEN, sender), 0);
  EXPECT_EQ(sender.peerPort(), other.port());
  ASSERT_TRUE(other.Receive(f, kTestWait));
  EXPECT_EQ(f.body, Bytes{2});
  body[0] = 3;
  ASSERT_EQ(CommonMethod::SendSocketMessage(1, body, 1, server_.port(), MCD_MAIN_RQ_PRNOPEN, sender), 0);
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, Bytes{3});
  EXPECT_EQ(other.receiver().queued(), 0u);
  EXPECT_EQ(server_.receiver().queued(), 0u);
}

TEST_F(Transport, ThreadsSharingOneSenderNeverMixFrames) {
  Sender sender;
  constexpr int kPerThread = 150;
  auto run = [&](unsigned char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      Bytes body = PatternBody(3000, tag * 1000 + i);
      body[0] = tag;
      body[1] = static_cast<unsigned char>(i);
      ASSERT_EQ(CommonMethod::SendSocketMessage(1, body.data(), 3000, server_.port(), MCD_MAIN_RQ_PRNREQ, sender), 0);
    }
  };
  std::thread a(run, 1), b(run, 2);
  a.join();
  b.join();
  std::map<int, int> next;
  for (int i = 0; i < 2 * kPerThread; ++i) {
    Frame f;
    ASSERT_TRUE(server_.Receive(f, kTestWait));
    ASSERT_EQ(f.body.size(), 3000u);
    int tag = f.body[0], n = f.body[1];
    EXPECT_EQ(n, next[tag]++ % 256);
    Bytes expected = PatternBody(3000, tag * 1000 + n);
    expected[0] = f.body[0];
    expected[1] = f.body[1];
    EXPECT_EQ(f.body, expected);
  }
}

// ---------------------------------------------------------------- receiver

TEST_F(Transport, ReadHeaderPeeksAndReadBodyTakes) {
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(server_.port()));
  ASSERT_TRUE(raw.Write(EncodeFrame(5, MCD_MAIN_RQ_PRNREQ, {1, 2, 3, 4, 5, 6})));
  Receiver& r = server_.receiver();
  header_ h1, h2;
  ASSERT_TRUE(r.readHeader(h1, kTestWait));
  ASSERT_TRUE(r.readHeader(h2, kTestWait));
  EXPECT_EQ(h1.src, h2.src);
  EXPECT_EQ(h1.cmd, h2.cmd);
  EXPECT_EQ(h2.len, 6);
  unsigned char buf[4] = {};
  EXPECT_EQ(r.readBody(buf, 4), 4u);  // the rest is dropped with the message
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(r.queued(), 0u);
}

TEST_F(Transport, ReadHeaderTimesOutThroughTheClockAndWaitsWithZero) {
  Receiver& r = server_.receiver();
  header_ h;
  nsdk::clk::SetScale(1000.0);
  EXPECT_FALSE(r.readHeader(h, 1000));
  nsdk::clk::SetScale(1.0);
  EXPECT_EQ(r.queued(), 0u);
  EXPECT_NE(Log().find("readHeader out (timedout)."), std::string::npos);

  std::thread later([&] {
    TestClient client;
    ASSERT_TRUE(client.Start());
    ASSERT_EQ(client.Send(server_.port(), MCD_MAIN_RQ_GETDATE, {4}), 0);
  });
  ASSERT_TRUE(r.readHeader(h, 0));
  EXPECT_EQ(h.cmd, MCD_MAIN_RQ_GETDATE);
  later.join();
}

TEST_F(Transport, EmptyBodiesAreFramesAndKeepTheFramesBehindThem) {
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(server_.port()));
  Bytes stream = EncodeFrame(1, MCD_MAIN_RQ_CLOSECHK, {});
  Bytes second = EncodeFrame(1, MCD_MAIN_RQ_PRNSTS, {7, 8, 9});
  stream.insert(stream.end(), second.begin(), second.end());
  Bytes third = EncodeFrame(1, MCD_MAIN_RQ_CLOSECHK, {});
  stream.insert(stream.end(), third.begin(), third.end());
  ASSERT_TRUE(raw.Write(stream));
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.header.cmd, MCD_MAIN_RQ_CLOSECHK);
  EXPECT_TRUE(f.body.empty());
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, (Bytes{7, 8, 9}));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.header.len, 0);
}

TEST_F(Transport, LargestBodiesArriveWhole) {
  TestClient client;
  ASSERT_TRUE(client.Start());
  Bytes biggest = PatternBody(nsdk::ipc::kMaxBodySize, 1);
  ASSERT_EQ(client.Send(server_.port(), MCD_USB_RQ_SNDBAND, biggest), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, biggest);
  RawConnection raw;  // a foreign peer may announce up to 65535 bytes
  ASSERT_TRUE(raw.Connect(server_.port()));
  Bytes over = PatternBody(65535, 2);
  ASSERT_TRUE(raw.Write(EncodeFrame(0, MCD_USB_RQ_SNDBAND, over)));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, over);
}

TEST_F(Transport, PublicationObjectFollowsTheReceiversLife) {
  namespace bip = boost::interprocess;
  const std::string object = nsdk::names::Ipc("NSDK_IPC_JOB1");
  {
    // Left over from an earlier run, with a stale port.
    bip::shared_memory_object stale(bip::create_only, object.c_str(), bip::read_write);
    stale.truncate(2);
    bip::mapped_region region(stale, bip::read_write);
    *static_cast<unsigned short*>(region.get_address()) = 0x1234;
  }
  Receiver job("NSDK_IPC_JOB1");
  {
    ReceiverHost host(&job);
    EXPECT_EQ(job.getPort(), 0);
    ASSERT_TRUE(host.Run());
    EXPECT_NE(job.getPort(), 0);
    EXPECT_EQ(TestClient::Lookup("NSDK_IPC_JOB1"), job.getPort());
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + object).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_NE(Log().find("Receiver:NSDK_IPC_JOB1 Port:" + HexText(job.getPort())), std::string::npos);
    host.Term();
    EXPECT_EQ(TestClient::Lookup("NSDK_IPC_JOB1"), 0);
    EXPECT_THROW(bip::shared_memory_object(bip::open_only, object.c_str(), bip::read_only),
                 bip::interprocess_exception);
    EXPECT_EQ(job.getPort(), 0);
  }
  EXPECT_NE(Log().find("Receiver termination complete."), std::string::npos);
}

TEST_F(Transport, TermEndsAcceptAndEveryConnection) {
  auto receiver = std::make_unique<Receiver>("NSDK_IPC_USB3");
  auto host = std::make_unique<ReceiverHost>(receiver.get());
  ASSERT_TRUE(host->Run());
  unsigned short port = receiver->getPort();
  RawConnection a, b;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(a.Write(EncodeFrame(0, MCD_USB_RQ_GETCONF, {1})));
  header_ h;
  ASSERT_TRUE(receiver->readHeader(h, kTestWait));
  host->Term();  // returns: the blocked accept was woken and every thread joined
  EXPECT_TRUE(a.WaitClosedByPeer(kTestWait));
  EXPECT_TRUE(b.WaitClosedByPeer(kTestWait));
  host.reset();
  receiver.reset();  // the frame still queued is released with it
  (void)a.Write(EncodeFrame(0, MCD_USB_RQ_GETCONF, {2}));  // nobody reads it any more; nothing may crash
  Sender sender;
  unsigned char body[1] = {1};
  EXPECT_NE(CommonMethod::SendSocketMessage(0, body, 1, port, MCD_USB_RQ_GETCONF, sender), 0);
}

TEST_F(Transport, RunningOutOfDescriptorsDoesNotEndAccepting) {
  RawConnection first;
  ASSERT_TRUE(first.Connect(server_.port()));
  ASSERT_TRUE(first.Write(EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {41})));
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  first.Close();
  // Client sockets are made first; then the process may open no more
  // descriptors, so the receiver cannot accept them for a while.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The log is read through a descriptor opened beforehand.
  int logFd = ::open(nsdk::log::CurrentFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  auto logHas = [logFd](const std::string& text) {
    std::string all;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(logFd, buf, sizeof buf, at)) > 0; at += n) all.append(buf, static_cast<std::size_t>(n));
    return all.find(text) != std::string::npos;
  };
  Bytes frame = EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {42});
  bool seen = false;
  {
    NoMoreDescriptors limit;
    ASSERT_TRUE(limit.ok());
    for (int fd : fds) {
      ASSERT_TRUE(ConnectFd(fd, server_.port()));
      ASSERT_TRUE(SendAll(fd, frame));
    }
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = logHas("; accepting goes on.");
      if (!seen) nsdk::clk::SleepMs(5);
    }
  }
  EXPECT_TRUE(seen);
  // Once descriptors are free again, every waiting connection is served.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    ASSERT_TRUE(server_.Receive(f, kTestWait));
    EXPECT_EQ(f.body, Bytes{42});
  }
  for (int fd : fds) ::close(fd);
  ::close(logFd);
  EXPECT_EQ(TestClient::Lookup("NSDK_IPC_MAIN"), server_.port());
}

TEST_F(Transport, ReceiverNamesThatCannotBePublishedAreRefused) {
  for (const std::string& name : {std::string(1100, 'N'), std::string(), std::string("a/b")}) {
    Receiver r(name.c_str());
    ReceiverHost host(&r);
    EXPECT_FALSE(host.Run()) << name.size();
    host.Term();
    EXPECT_EQ(r.getPort(), 0);
  }
  EXPECT_NE(Log().find("Receiver initialization not complete."), std::string::npos);
}

TEST_F(Transport, HostWithoutRunTerminatesQuietly) {
  Receiver r("NSDK_IPC_JOB2");
  ReceiverHost host(&r);
  host.Term();
  EXPECT_EQ(TestClient::Lookup("NSDK_IPC_JOB2"), 0);
}

// ---------------------------------------------------------------- hostile peers

TEST_F(Transport, AConnectToAPortThatDoesNotAcceptEndsAtItsLimit) {
  Listener stuck(0);
  stuck.Fill();
  Sender sender;
  unsigned char body[1] = {1};
  nsdk::clk::SetScale(10.0);  // 2 s pass in 200 ms (the real floor is 250 ms)
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, stuck.port(), MCD_MAIN_RS_PRNSTS, sender), 1);
  nsdk::clk::SetScale(1.0);
  EXPECT_FALSE(sender.connected());
  EXPECT_NE(Log().find("nsdk_ipc::SendCore()ERROR:110:"), std::string::npos);
  // The port is not tried again for a while: a flood of replies to it costs
  // one limit, not one each; another sender learns it too.
  Sender other;
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, stuck.port(), MCD_MAIN_RS_PRNSTS, other), 1);
  EXPECT_NE(Log().find("did not accept in time lately; not tried."), std::string::npos);
  // Once forgotten it is tried again; a live receiver is reached as ever.
  nsdk::ipc::ForgetUnresponsivePortsForTesting();
  EXPECT_EQ(CommonMethod::SendSocketMessage(1, body, 1, server_.port(), MCD_MAIN_RQ_PRNSTS, other), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
}

TEST_F(Transport, IncompleteFramesAreClosedAfterTheLimitIdleConnectionsStay) {
  RawConnection idle;
  ASSERT_TRUE(idle.Connect(server_.port()));
  ASSERT_TRUE(idle.Write(EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {1})));
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));  // served; nothing held now

  Bytes frame = EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, PatternBody(100, 1));
  struct Case {
    const char* name;
    bool trickle;  // keeps sending a byte now and then, never the whole frame
  };
  nsdk::clk::SetScale(100.0);  // the 10 s limit comes down to its real floor of 1 s
  for (const Case& c : {Case{"half a header", false}, Case{"a trickle", true}}) {
    SCOPED_TRACE(c.name);
    RawConnection slow;
    ASSERT_TRUE(slow.Connect(server_.port()));
    ASSERT_TRUE(slow.Write(frame.data(), 4));
    std::size_t sent = 4;
    bool closed = WaitUntilTrue([&] {
      if (c.trickle && sent < frame.size() - 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!slow.Write(frame.data() + sent, 1)) return true;
        ++sent;
      }
      return slow.WaitClosedByPeer(0);
    });
    EXPECT_TRUE(closed);
  }
  nsdk::clk::SetScale(1.0);
  EXPECT_NE(Log().find("held an incomplete frame"), std::string::npos);
  EXPECT_FALSE(idle.WaitClosedByPeer(0));
  ASSERT_TRUE(idle.Write(EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {2})));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, Bytes{2});
}

// At the connection limit the longest-idle connection from outside the
// process makes room; a connection of this process's own senders never does.
TEST_F(Transport, AtTheLimitTheLongestIdleOutsideConnectionMakesRoom) {
  ASSERT_TRUE(AllowDescriptors(2 * nsdk::ipc::kMaxSessions + 256)) << "too few descriptors for this test";
  ASSERT_TRUE(nsdk::log::Setup(nsdk::log::Severity::warning));  // no frame records for a thousand frames

  TestClient own;  // the oldest connection, and an internal one
  ASSERT_TRUE(own.Start());
  ASSERT_EQ(own.Send(server_.port(), MCD_MAIN_RQ_PRNSTS, {0}), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  std::vector<std::unique_ptr<RawConnection>> outside;
  for (std::size_t i = 1; i < nsdk::ipc::kMaxSessions; ++i) {
    outside.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(outside.back()->Connect(server_.port()));
  }
  // Each outside connection is served (a frame of its own) before the next
  // one comes, so their idle times are in order.
  for (std::size_t i = 0; i < outside.size(); ++i) {
    ASSERT_TRUE(outside[i]->Write(EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {1})));
    ASSERT_TRUE(server_.Receive(f, kTestWait));
  }
  ASSERT_TRUE(WaitUntilTrue([&] { return server_.receiver().connections() == nsdk::ipc::kMaxSessions; }));
  // Two more: the two oldest outside connections are closed, the own one stays.
  RawConnection late1, late2;
  ASSERT_TRUE(late1.Connect(server_.port()));
  ASSERT_TRUE(late1.Write(EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {2})));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, Bytes{2});
  ASSERT_TRUE(late2.Connect(server_.port()));
  ASSERT_TRUE(late2.Write(EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {3})));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, Bytes{3});
  EXPECT_TRUE(outside[0]->WaitClosedByPeer(kTestWait));
  EXPECT_TRUE(outside[1]->WaitClosedByPeer(kTestWait));
  EXPECT_FALSE(outside[2]->WaitClosedByPeer(0));
  ASSERT_EQ(own.Send(server_.port(), MCD_MAIN_RQ_PRNSTS, {4}), 0);
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  EXPECT_EQ(f.body, Bytes{4});
  EXPECT_TRUE(f.internal);
  EXPECT_NE(Log().find("closed to admit a new one."), std::string::npos);
}

TEST_F(Transport, OutOfDescriptorsAnIdleOutsideConnectionMakesRoom) {
  RawConnection idle;
  ASSERT_TRUE(idle.Connect(server_.port()));
  ASSERT_TRUE(idle.Write(EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {1})));
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  bool got = false;
  {
    NoMoreDescriptors limit;
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(ConnectFd(client, server_.port()));
    ASSERT_TRUE(SendAll(client, EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, {2})));
    got = server_.Receive(f, kTestWait);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(f.body, Bytes{2});
  EXPECT_TRUE(idle.WaitClosedByPeer(kTestWait));
  EXPECT_NE(Log().find("closed for want of descriptors."), std::string::npos);
  ::close(client);
}

TEST_F(Transport, FramesFromOutsideShowOnlyTheStartOfTheirBody) {
  Bytes body = PatternBody(100, 3);
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(server_.port()));
  ASSERT_TRUE(raw.Write(EncodeFrame(0x1111, MCD_MAIN_RQ_PRNSTS, body)));
  TestClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_EQ(client.Send(server_.port(), MCD_MAIN_RQ_PRNSTS, body), 0);
  Frame f;
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  ASSERT_TRUE(server_.Receive(f, kTestWait));
  auto dump = [&](std::size_t n) {
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) hex += " " + std::string(1, "0123456789abcdef"[body[i] >> 4]) +
                                               std::string(1, "0123456789abcdef"[body[i] & 15]);
    return hex;
  };
  const std::string port = HexText(server_.port());
  EXPECT_NE(LogLine("NSDK_IPC RECV: src:1111 dst:" + port + " cmd:a len:64 [DATA]" + dump(64) + " ... [END]"), "");
  EXPECT_NE(LogLine("NSDK_IPC RECV: src:" + HexText(client.port()) + " dst:" + port + " cmd:a len:64 [DATA]" +
                    dump(100) + " [END]"),
            "");
}

// A connection from outside the process that writes faster than the queue
// is served is read only as its frames are taken out: the queue holds at most
// its share and one read more, while frames of this process's senders and of
// other outside connections still come in. Once served, every frame has
// arrived, in order.
TEST_F(Transport, AnOutsideConnectionThatFloodsIsHeldBackOthersAreNot) {
  using nsdk::ipc::kHeaderSize;
  using nsdk::ipc::kOutsideQueuedFrames;
  using nsdk::ipc::kOutsideReadBytes;
  Receiver& r = server_.receiver();
  constexpr unsigned kFrames = 20000;
  RawConnection flood;
  ASSERT_TRUE(flood.Connect(server_.port()));
  std::thread writer([&] {
    Bytes stream;
    for (unsigned i = 0; i < kFrames; ++i) {
      Bytes f = EncodeFrame(0, MCD_MAIN_RQ_PRNSTS,
                            {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                             static_cast<unsigned char>(i >> 16), 0});
      stream.insert(stream.end(), f.begin(), f.end());
    }
    EXPECT_TRUE(flood.Write(stream));
  });
  ASSERT_TRUE(WaitUntilTrue([&] { return r.heldConnections() == 1; }));
  const std::size_t whenHeld = r.queued();
  EXPECT_GE(whenHeld, kOutsideQueuedFrames);
  EXPECT_LE(whenHeld, kOutsideQueuedFrames + kOutsideReadBytes / kHeaderSize);
  EXPECT_NE(LogLine("frames waiting; it is read again as they are served."), "");

  TestClient inside;
  ASSERT_TRUE(inside.Start());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(inside.Send(server_.port(), MCD_MAIN_RQ_GETDATE, {4}), 0) << i;
  RawConnection other;
  ASSERT_TRUE(other.Connect(server_.port()));
  ASSERT_TRUE(other.Write(EncodeFrame(0, MCD_MAIN_RQ_CLOSECHK, {})));
  ASSERT_TRUE(WaitUntilTrue([&] { return r.queued() == whenHeld + 101; }));
  EXPECT_EQ(r.heldConnections(), 1u);

  unsigned next = 0, internal = 0, others = 0;
  Frame f;
  while (next < kFrames || internal < 100 || others < 1) {
    ASSERT_TRUE(server_.Receive(f, kTestWait)) << next << " flood frames, " << internal << " internal";
    if (f.header.cmd == MCD_MAIN_RQ_PRNSTS) {
      ASSERT_EQ(f.body.size(), 4u);
      ASSERT_EQ(f.body[0] | f.body[1] << 8 | f.body[2] << 16, static_cast<int>(next));
      ++next;
    } else if (f.header.cmd == MCD_MAIN_RQ_GETDATE) {
      EXPECT_TRUE(f.internal);
      ++internal;
    } else {
      EXPECT_EQ(f.header.cmd, MCD_MAIN_RQ_CLOSECHK);
      ++others;
    }
  }
  writer.join();
  EXPECT_EQ(r.queued(), 0u);
  // Its reader wakes once the share has room.
  EXPECT_TRUE(WaitUntilTrue([&] { return r.heldConnections() == 0; }));
}

// A receiver made without the hold queues all an outside connection writes.
TEST_F(Transport, AReceiverWithoutTheHoldQueuesEverything) {
  Receiver receiver("NSDK_IPC_USB4", 0);
  ReceiverHost host(&receiver);
  ASSERT_TRUE(host.Run());
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(receiver.getPort()));
  Bytes stream;
  for (int i = 0; i < 1000; ++i) {
    Bytes f = EncodeFrame(0, MCD_USB_RQ_GETCONF, {1});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(raw.Write(stream));
  EXPECT_TRUE(WaitUntilTrue([&] { return receiver.queued() == 1000; })) << receiver.queued();
  EXPECT_EQ(receiver.heldConnections(), 0u);
  host.Term();
}

}  // namespace
