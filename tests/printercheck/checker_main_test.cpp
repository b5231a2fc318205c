// The printer checker behind the real main thread, run in the test process
// so that the test can play the printer's USB and job threads: it sends
// their notices and answers from inside the process and raises the count of
// transferred prints as the USB side's completion notices would.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "SdkMainThread.h"
#include "checker_fixture.h"
#include "daemon_fixture.h"
#include "in_process_main.h"
#include "log_capture.h"
#include "nsdk_clock.h"
#include "temp_root.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr int kWaitMs = 20000;

class CheckerMain : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteInstallFile("PRINTERS.INI", std::string("[PRINTER01]\nNo=1\nDevName=QX770\nDevFile=") + kSerial + "\n");
    std::string ini = ReadFile(root_.InstallDir() + "/QX770.INI");
    // The set-up steps belong to the firmware-update thread: off here.
    for (const char* key : {"AUTO_TIME_SETTING=1", "COLLECT_PRINTER_INFO=1", "SYNC_PRINTER_INFO=1"}) {
      std::string k(key);
      ini.replace(ini.find(k), k.size(), k.substr(0, k.size() - 1) + "0");
    }
    ini.replace(ini.find("TemperatureCheckCycle=1000"), 26, "TemperatureCheckCycle=0");
    root_.WriteInstallFile("QX770.INI", ini);
    ASSERT_TRUE(usb_.Start());
    ASSERT_TRUE(job_.Start());
    ASSERT_TRUE(in_.Start()) << "log:\n" << log_.Tail();
    port_ = in_.Port();
    {
      // What the device check records when it has started the printer's threads.
      std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
      main_->PrnOpenInfo()[0].RegisteredPrinterOpenInfo(kSerial, nullptr, job_.port(), nullptr, usb_.port());
    }
    Internal(MCD_USB_NT_STARTUP, U32s({1}));
    Internal(MCD_JOB_NT_STARTUP, U32s({1}));
  }
  void TearDown() override { EXPECT_TRUE(in_.Stop()); }
  void Internal(unsigned short code, const Bytes& body) { ASSERT_TRUE(in_.Internal(code, body)); }
  unsigned Open() { return in_.Open(); }
  void Sync() { ASSERT_TRUE(in_.Sync()); }
  Frame NextOf(TestClient& c, unsigned short code) {
    Frame f;
    while (c.Receive(f, kWaitMs))
      if (f.header.cmd == code) return f;
    return Frame{};
  }
  void SetTransferred(int n) {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[0].InitTranCnt();
    main_->PrnOpenInfo()[0].UpdateTranCnt(n);
  }
  int Transferred() {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    return main_->PrnOpenInfo()[0].GetTranCnt();
  }

  TempRoot root_{true};
  LogCapture log_{root_};
  TestClient usb_{"NSDK_IPC_USB1"};
  TestClient job_{"NSDK_IPC_JOB1"};
  InProcessMain in_;
  SdkMainThread* main_ = &in_.Main();
  unsigned short port_ = 0;
  TestClient& client_ = in_.Client();
};

TEST_F(CheckerMain, FirstRequestWithinATickOfTheFirstOpen) {
  Internal(MCD_USB_NT_ONLINE, U32s({1}));
  UsbNtChgSts n = IdleNotice();
  Internal(MCD_USB_NT_CHGSTS, NoticeBytes(n));
  Sync();
  // No client: the timer sends nothing, however often it runs.
  Frame f;
  nsdk::clk::SetScale(20);
  EXPECT_FALSE(usb_.Receive(f, 5000)) << std::hex << f.header.cmd;
  nsdk::clk::SetScale(1);
  ASSERT_EQ(Open(), 1u);
  // The next timer run: the online chain's and the idle chain's first requests.
  Frame conf = NextOf(usb_, MCD_USB_RQ_GETCONF);
  EXPECT_EQ(conf.body, U32s({1, 0}));
  Frame ope = NextOf(usb_, MCD_USB_RQ_GETOPEINFO);
  EXPECT_EQ(ope.body, U32s({1, 0}));
  // The answers lead on through the main thread.
  Bytes answer = ConfAnswer(0, 0);
  Internal(MCD_USB_RS_GETCONF, answer);
  EXPECT_EQ(NextOf(usb_, MCD_USB_RQ_GETOPTINFO).body, U32s({1, 0}));
  EXPECT_EQ(NextOf(job_, MCD_JOB_NT_CHANGEDRYMODEPARAM).body, U32s({1}));
  Internal(MCD_USB_RS_GETOPTINFO, OptAnswer(0, 0));
  EXPECT_EQ(NextOf(usb_, MCD_USB_RQ_PJLFILE).header.cmd, MCD_USB_RQ_PJLFILE);
}

TEST_F(CheckerMain, CutsCountAgainstTheTransferredPrints) {
  Internal(MCD_USB_NT_ONLINE, U32s({1}));
  ASSERT_EQ(Open(), 1u);
  UsbNtChgSts n = IdleNotice();
  struct Step {
    unsigned counter;
    int transferred;  // -1: as it is
    unsigned messageId;
    int cuts, transferredAfter;
    bool cancelSeq = false;  // a client's print cancel runs
  } steps[] = {
      {100, 5, 0, 0, 5},              // baseline
      {103, -1, 0, 3, 2},
      {106, 1, 0, 1, 0},              // "Cut Target None."
      {107, 0, 0, 0, 0},
      // The status of a client's cancel answer: its cuts are counted once,
      // by the cancel; of the answer to a printer error's print cancel: by
      // the status check (that answer ends the copies not cut).
      {108, 2, 0x80010002u, 1, 1, true},
      {110, 2, 0x80010002u, 2, 0},
      {65535, 0, 0, 0, 0},
      {2, 5, 0, 3, 2},                // the counter wrapped
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.counter);
    {
      std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
      main_->PrnOpenInfo()[0].SetCancelSeq(s.cancelSeq);
    }
    if (s.transferred >= 0) SetTransferred(s.transferred);
    n.CutCount = static_cast<std::uint16_t>(s.counter);
    n.MessageID = s.messageId ? s.messageId : 0x00010000u;
    SetSts(n, {10001});
    Internal(MCD_USB_NT_CHGSTS, NoticeBytes(n));
    // A head-cleaning start goes to the job thread behind the cuts on the
    // same connection: the cut notices of this step are the ones before it.
    SetSts(n, {10004});
    Internal(MCD_USB_NT_CHGSTS, NoticeBytes(n));
    int cuts = 0;
    Frame f;
    while (job_.Receive(f, kWaitMs) && !(f.header.cmd == MCD_JOB_NT_HEAD_CLEANING && U32At(f.body, 4) == 0))
      if (f.header.cmd == MCD_MAIN_NT_CUT) ++cuts;
    ASSERT_EQ(f.header.cmd, MCD_JOB_NT_HEAD_CLEANING);
    EXPECT_EQ(cuts, s.cuts);
    EXPECT_EQ(Transferred(), s.transferredAfter);
  }
  EXPECT_EQ(log_.Count("Cut Target None."), 1);
}

TEST_F(CheckerMain, ShortAndStrangeMessagesAreLoggedAndTheServerGoesOn) {
  Internal(MCD_USB_NT_ONLINE, Bytes{1, 0});
  Internal(MCD_USB_NT_OFFLINE, Bytes{});
  Internal(MCD_USB_NT_CHGSTS, Bytes(300, 0xFF));
  Sync();
  EXPECT_TRUE(log_.Contains("[1] online notice of 2 bytes refused"));
  EXPECT_TRUE(log_.Contains("[1] offline notice of 0 bytes refused"));
  EXPECT_TRUE(log_.Contains("UsbNtChgSts Size Error(msgLen:343/rcvLen:300)"));
  // Answers shorter or longer than their records are read as far as they go.
  Internal(MCD_USB_NT_ONLINE, U32s({1}));
  ASSERT_EQ(Open(), 1u);
  ASSERT_EQ(NextOf(usb_, MCD_USB_RQ_GETCONF).header.cmd, MCD_USB_RQ_GETCONF);
  Bytes shortConf = ConfAnswer(0, 0);
  shortConf.resize(20);
  Internal(MCD_USB_RS_GETCONF, shortConf);
  EXPECT_EQ(NextOf(usb_, MCD_USB_RQ_GETOPTINFO).header.cmd, MCD_USB_RQ_GETOPTINFO);
  Bytes longOpt = OptAnswer(0, 1);
  longOpt.resize(4000, 0x5A);
  Internal(MCD_USB_RS_GETOPTINFO, longOpt);
  Internal(MCD_USB_RS_GETMNTCAT, Bytes{0});
  Internal(MCD_USB_RS_GETROLLREMAININFO, Bytes(5, 0));
  Sync();
  CommonUtility store;
  ASSERT_TRUE(store.InitializeSharedMem());
  strPrinterStateType* r = store.GetPrintInfo(1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->setUpInfo.rfidReader, 1u);
  // The server still answers its clients.
  Frame reply;
  ASSERT_EQ(client_.Send(port_, MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})), 0);
  ASSERT_TRUE(client_.Receive(reply, kWaitMs));
  EXPECT_EQ(reply.header.cmd, MCD_MAIN_RS_PRNOPEN);
}

}  // namespace
}  // namespace qx770::test
