// The main thread run inside the test process, so that the test can also
// send the internal answers and notices of the printer threads.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "SdkMainMessageReceive.h"
#include "SdkMainThread.h"
#include "daemon_fixture.h"
#include "in_process_main.h"
#include "log_capture.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;
constexpr int kWaitMs = 20000;

class Sequencer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_.Start()) << "log:\n" << log_.Tail();
    port_ = in_.Port();
  }
  void TearDown() override { EXPECT_TRUE(in_.Stop()); }
  void Internal(unsigned short code, const Bytes& body) { ASSERT_TRUE(in_.Internal(code, body)); }
  // Host 1 of printer 1; returns once the loop is done with the open (its
  // reply goes out before the host's state is set).
  unsigned int Open() {
    unsigned int h = in_.Open();
    Sync();
    return h;
  }
  void Sync() { ASSERT_TRUE(in_.Sync()); }

  TempRoot root_{true};
  LogCapture log_{root_};
  InProcessMain in_;
  SdkMainThread* main_ = &in_.Main();
  unsigned short port_ = 0;
  TestClient& client_ = in_.Client();
};

TEST_F(Sequencer, UsbWaitStateAndItsAnswer) {
  unsigned int h = Open();
  ASSERT_EQ(h, 1u);
  EXPECT_EQ(main_->GetSeqStatus(1, 1), 1u);
  // The request sets the wait for the USB side's answer before its handler
  // runs (which refuses it while remaining-paper settings are not served).
  ASSERT_EQ(client_.Send(port_, MCD_MAIN_RQ_SETLEFT, U32s({h, 3})), 0);
  Sync();
  EXPECT_TRUE(log_.Contains("wait state = 85, timer = 30 s"));
  main_->SetSeqStatus(1, 1, 85, 30);
  // Another host of the same printer is not affected.
  EXPECT_EQ(main_->GetSeqStatus(1, 2), 0u);
  // An answer of another kind leaves the wait; the awaited one ends it.
  Internal(MCD_USB_RS_SETDATE, U32s({0, h}));
  Sync();
  EXPECT_EQ(main_->GetSeqStatus(1, 1), 85u);
  EXPECT_TRUE(log_.Contains("Ignore message.(MCD_USB_RS_SETDATE)"));
  Internal(MCD_USB_RS_SETLEFT, U32s({0, h}));
  Sync();
  EXPECT_EQ(main_->GetSeqStatus(1, 1), 1u);
  EXPECT_EQ(main_->GetSeqTimer(1, 1), 0u);
  // A late answer finds the host idle and is dropped.
  Internal(MCD_USB_RS_SETLEFT, U32s({0, h}));
  Sync();
  EXPECT_EQ(log_.Count("Ignore message.(MCD_USB_RS_SETLEFT)"), 1);
}

TEST_F(Sequencer, UsbWaitThatRunsOutIsAnsweredWithItsErrorReply) {
  unsigned int h = Open();
  ASSERT_EQ(h, 1u);
  struct Case {
    unsigned int state;
    unsigned short reply;
    Bytes body;
  } cases[] = {{85, MCD_MAIN_RS_SETLEFT, U32s({1, h})},
               {83, MCD_MAIN_RS_GETDATE, U32s({1, h, 0, 0, 0, 0, 0, 0, 0})},
               {121, MCD_MAIN_RS_STAMNT, U32s({1, h, 0})},
               {91, MCD_MAIN_RS_PJLFILE, U32s({1, h})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    main_->SetSeqStatus(1, 1, c.state, 2);
    // While the host waits, a request that needs an idle host is refused.
    ASSERT_EQ(client_.Send(port_, MCD_MAIN_RQ_PRNSTS, U32s({h, 1})), 0);
    Frame refused;
    ASSERT_TRUE(client_.Receive(refused, kWaitMs));
    EXPECT_EQ(refused.header.cmd, MCD_MAIN_RS_PRNSTS);
    EXPECT_EQ(refused.body, U32s({1, h, 0}));
    Frame timeout;
    ASSERT_TRUE(client_.Receive(timeout, kWaitMs));
    EXPECT_EQ(timeout.header.cmd, c.reply);
    EXPECT_EQ(timeout.body, c.body);
    // The timer makes the host idle right after its reply.
    EXPECT_TRUE(WaitUntil([this] { return main_->GetSeqStatus(1, 1) == 1u; }, kWaitMs));
  }
}

TEST_F(Sequencer, PjlFileWaitIsTheClientsWithinBounds) {
  unsigned int h = Open();
  ASSERT_EQ(h, 1u);
  struct Case {
    unsigned int waitMs, seconds;
  } cases[] = {{5000, 30}, {120000, 120}, {600000, 600}, {0xFFFFFFFFu, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waitMs);
    ASSERT_EQ(client_.Send(port_, MCD_MAIN_RQ_PJLFILE, U32s({h, 0, 0, c.waitMs})), 0);
    Sync();
    EXPECT_TRUE(log_.Contains("wait state = 91, timer = " + std::to_string(c.seconds) + " s"));
  }
  // Only an answer of request kind 1 ends the wait.
  main_->SetSeqStatus(1, 1, 91, 600);
  Internal(MCD_USB_RS_PJLFILE, U32s({0, h, 2}));
  Sync();
  EXPECT_EQ(main_->GetSeqStatus(1, 1), 91u);
  Internal(MCD_USB_RS_PJLFILE, U32s({0, h, 1}));
  Sync();
  EXPECT_EQ(main_->GetSeqStatus(1, 1), 1u);
}

TEST_F(Sequencer, OnlineNoticeIsHeldUntilTheJobThreadHasStarted) {
  Internal(MCD_USB_NT_ONLINE, U32s({0}));  // before any start-up: dropped
  Sync();
  EXPECT_TRUE(log_.Contains("NotifyOnline is invalid!!"));
  Internal(MCD_USB_NT_STARTUP, U32s({1}));
  Internal(MCD_USB_NT_ONLINE, U32s({0}));
  Internal(MCD_USB_NT_ONLINE, U32s({0}));  // a second one in between: dropped
  Sync();
  EXPECT_TRUE(log_.Contains("Temporarily saved."));
  EXPECT_TRUE(log_.Contains("pNotifyOnline already saved!!"));
  EXPECT_FALSE(log_.Contains("enqueue pNotifyOnline"));
  Internal(MCD_JOB_NT_STARTUP, U32s({1}));
  Sync();
  EXPECT_TRUE(log_.Contains("both startup received. uiSeqPrinter = 1"));
  EXPECT_TRUE(log_.Contains("enqueue pNotifyOnline"));
  // A start-up notice after the start is refused.
  Internal(MCD_JOB_NT_STARTUP, U32s({1}));
  Sync();
  EXPECT_TRUE(log_.Contains("Receive message.(MCD_JOB_NT_STARTUP)"));
}

TEST_F(Sequencer, OfflineDropsTheHeldOnlineNotice) {
  Internal(nsdk::ipc::CodeForPrinter(MCD_USB_NT_STARTUP, 2), U32s({1}));
  Internal(nsdk::ipc::CodeForPrinter(MCD_USB_NT_ONLINE, 2), U32s({0}));
  Internal(nsdk::ipc::CodeForPrinter(MCD_USB_NT_OFFLINE, 2), U32s({0}));
  Internal(nsdk::ipc::CodeForPrinter(MCD_JOB_NT_STARTUP, 2), U32s({1}));
  Sync();
  EXPECT_TRUE(log_.Contains("pNotifyOnline exists!!"));
  EXPECT_FALSE(log_.Contains("enqueue pNotifyOnline"));
}

TEST_F(Sequencer, InternalFamiliesAreRefusedFromOutside) {
  RawConnection foreign;
  ASSERT_TRUE(foreign.Connect(port_));
  ASSERT_TRUE(foreign.Write(EncodeFrame(client_.port(), MCD_USB_NT_STARTUP, U32s({1}))));
  ASSERT_TRUE(foreign.Write(EncodeFrame(client_.port(), MCD_JOB_NT_STARTUP, U32s({1}))));
  ASSERT_TRUE(WaitUntil([this] { return log_.Contains("message 0x9001 from outside the process ignored"); }, kWaitMs));
  EXPECT_TRUE(log_.Contains("message 0xa001 from outside the process ignored"));
  EXPECT_FALSE(log_.Contains("both startup received"));
  // The same notices from inside are taken.
  Internal(MCD_USB_NT_STARTUP, U32s({1}));
  Internal(MCD_JOB_NT_STARTUP, U32s({1}));
  Sync();
  EXPECT_TRUE(log_.Contains("both startup received"));
}

TEST_F(Sequencer, ForceTerminationWithPrinterBitsIsRefused) {
  Internal(0x8129, U32s({0}));  // would end this test process if taken
  Sync();
  EXPECT_TRUE(log_.Contains("SequenceMatrix error!!(tbl_SeqMatrix no hit) uiSeqIndex=159"));
}

TEST_F(Sequencer, SideRequestRepliesDoNotEndAWait) {
  unsigned int h = Open();
  ASSERT_EQ(h, 1u);
  main_->SetSeqStatus(1, 1, 85, 30);
  // The side requests are admitted while the host waits ...
  for (unsigned short code : {MCD_MAIN_RQ_PREPAREPRINT, MCD_MAIN_RQ_MCPREPARE, MCD_MAIN_RQ_CHECK_ORDER,
                              MCD_MAIN_RQ_SNAP})
    ASSERT_EQ(client_.Send(port_, code, U32s({h, 0})), 0);
  Sync();
  EXPECT_FALSE(log_.Contains("Receive message.(MCD_MAIN_RQ_PREPAREPRINT)"));
  // ... and their replies leave the wait alone; the awaited reply ends it.
  SdkMainMessageReceive receive(nullptr);
  receive.Initialize(main_->PrnOpenInfo(), main_->Devices());
  receive.SetPrnInfoMutex(&main_->PrnInfoMutex());
  for (unsigned short reply : {MCD_MAIN_RS_PREPAREPRINT, MCD_MAIN_RS_MCPREPARE, MCD_MAIN_RS_CHECK_ORDER,
                               MCD_MAIN_RS_SNAP}) {
    receive.ChangeMsgSequence(h, 1, reply);
    EXPECT_EQ(main_->GetSeqStatus(1, 1), 85u) << reply;
  }
  receive.ChangeMsgSequence(h, 1, MCD_MAIN_RS_SETLEFT);
  EXPECT_EQ(main_->GetSeqStatus(1, 1), 1u);
  EXPECT_EQ(main_->GetSeqTimer(1, 1), 0u);
}

TEST_F(Sequencer, StatusChangeDuringPrintCancelIsCopiedToTheCancelFinish) {
  Internal(MCD_USB_NT_STARTUP, U32s({1}));
  Internal(MCD_JOB_NT_STARTUP, U32s({1}));
  Sync();
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[0].SetCancelSeq(true);
  }
  Bytes status(343, 0);
  status[312] = 2;  // machine status; the other-status word at 321 stays 0
  Internal(MCD_USB_NT_CHGSTS, Bytes(10, 0));  // too short to look into
  Internal(MCD_USB_NT_CHGSTS, status);
  status[321] = 1;
  Internal(MCD_USB_NT_CHGSTS, status);
  Sync();
  EXPECT_EQ(log_.Count("WaitUsbPrintCancel pno = 0 "), 1);
}

TEST(SequencerTables, CodeNumbers) {
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x0023), 141u);
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x8029), 161u);
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x8001), 2u);
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x0000), 0u);
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x600F), 105u);
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x6005), 85u);
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x3005), 0u);
  EXPECT_EQ(SdkMainThread::MsgCodeNo(0x0029), 162u);
  EXPECT_EQ(SdkMainThread::MsgCodeAt(163), 0xFFFF);
  EXPECT_EQ(SdkMainThread::MsgCodeAt(91), 0x6008);
}

}  // namespace
