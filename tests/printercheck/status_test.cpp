// Online and offline notices, the preparation of a unit-state change and
// the status-change notice: cuts, the stored status fields and the paper
// information.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "checker_fixture.h"
#include "daemon_fixture.h"
#include "nsdk_names.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

class StatusTest : public CheckerTest {
 protected:
  // The next event notice to the host; other notices are passed over.
  Frame Event() {
    for (;;) {
      Frame f = Next(*host_);
      if (f.header.cmd == MCD_MAIN_NT_EVENT || f.body.empty()) return f;
    }
  }
  void SetTransferred(int n) {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).InitTranCnt();
    Slot(1).UpdateTranCnt(n);
  }
  int Transferred() {
    std::lock_guard<std::mutex> g(records_);
    return Slot(1).GetTranCnt();
  }
};

TEST_F(StatusTest, NoticeOfAnotherLengthChangesNothing) {
  OnlinePrinter();
  for (std::size_t size : {std::size_t{342}, std::size_t{344}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    Bytes body = NoticeBytes(IdleNotice());
    body.resize(size, 0x01);
    Deliver(MCD_USB_NT_CHGSTS, body);
    EXPECT_TRUE(log_->Contains("UsbNtChgSts Size Error(msgLen:343/rcvLen:" + std::to_string(size) + ")"));
    const strPrinterStateType r = Record();
    EXPECT_EQ(r.transInfo, 0u);
    EXPECT_EQ(r.pe.peStatus[0], 0u);
    EXPECT_EQ(r.unitInfo.allPrm, static_cast<unsigned>(VQSINFO_SALLBOOT));
  }
  EXPECT_TRUE(NothingMoreToUsb());
}

TEST_F(StatusTest, NewCutsBecomeCutNoticesUpToTheTransferredPrints) {
  OnlinePrinter();
  struct Step {
    unsigned counter;
    int transferred;          // set before the notice (-1: as it is)
    unsigned messageId;
    int cuts;                 // MCD_MAIN_NT_CUT sent
    int transferredAfter;
    int cutTargetNoneLogs;    // "Cut Target None." so far
    bool cancelSeq = false;   // a client's print cancel runs
  } steps[] = {
      {10, 5, 0, 0, 5, 0},               // the first reading after online is the baseline
      {13, -1, 0, 3, 2, 0},              // three cuts, five transferred
      {16, 1, 0, 1, 0, 1},               // three cuts, one transferred
      {18, 0, 0, 0, 0, 1},               // cuts without a transferred print: ignored
      // The status of a client's cancel answer moves nothing (the cancel
      // counts its cuts), so its cut is found by the next notice.
      {20, 3, 0x80010002u, 0, 3, 1, true},
      {21, -1, 0, 3, 0, 1},
      // The answer to the print cancel of a printer error: its cuts count
      // (that answer ends the copies not cut).
      {23, 3, 0x80010002u, 2, 1, 1},
      {65535, 0, 0, 0, 0, 1},
      {2, 5, 0, 3, 2, 1},                // the 16-bit counter wrapped: three cuts
      {1, -1, 0, 0, 2, 1},               // a counter that went back is no cut
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "counter " << s.counter);
    {
      std::lock_guard<std::mutex> g(records_);
      Slot(1).SetCancelSeq(s.cancelSeq);
    }
    if (s.transferred >= 0) SetTransferred(s.transferred);
    UsbNtChgSts n = IdleNotice();
    n.CutCount = static_cast<std::uint16_t>(s.counter);
    n.MessageID = s.messageId ? s.messageId : 0x00010000u;
    Notice(n);
    for (int k = 0; k < s.cuts; ++k) {
      Frame f = NextJob();
      // Drying-parameter and other job notices are not expected here.
      EXPECT_EQ(f.header.cmd, MCD_MAIN_NT_CUT);
      EXPECT_EQ(f.body, U32s({0}));
    }
    EXPECT_TRUE(NothingMoreToJob());
    EXPECT_EQ(Transferred(), s.transferredAfter);
    EXPECT_EQ(log_->Count("Cut Target None."), s.cutTargetNoneLogs);
    // The counter is stored whatever happened to the cuts.
    EXPECT_EQ(Record().frmNumberCut, s.counter);
  }
}

// What the main thread's objects send to a printer's job thread (here the
// checker's cut, the common part's notice, the checker's request) goes over
// one connection, so the job thread sees it in the order it was sent: a cut
// told before an error's notice is counted before the error ends the
// copies (on connections of their own the two could cross).
TEST_F(StatusTest, EverythingToAJobThreadGoesOverOneConnectionInOrder) {
  OnlinePrinter();
  UsbNtChgSts n = IdleNotice();
  n.CutCount = 10;
  Notice(n);  // the baseline
  SetTransferred(1);
  n.CutCount = 11;
  Notice(n);
  Checker().GetSdkMainCommon()->SendNtChangeDryModeParam(1);
  JobRqPrnCtlSend marker{0xC0FFEEu, 9};
  Checker().SendJobRqPrnCtl(1, marker);
  std::vector<unsigned short> codes;
  for (Frame f = NextJob(); f.header.cmd != 0; f = NextJob()) {
    codes.push_back(f.header.cmd);
    if (f.header.cmd == MCD_JOB_RQ_PRNCTL) break;
  }
  EXPECT_EQ(codes, (std::vector<unsigned short>{MCD_MAIN_NT_CUT, MCD_JOB_NT_CHANGEDRYMODEPARAM, MCD_JOB_RQ_PRNCTL}));
  EXPECT_EQ(job_->receiver().connections(), 1u);
}

TEST_F(StatusTest, FieldsAreStoredOnlyWhenTheyChange) {
  OnlinePrinter();
  UsbNtChgSts n = IdleNotice();
  n.HeaterStatus = 0x11;
  n.jobID = 7;
  n.uiForcePrint = 1;
  Notice(n);
  strPrinterStateType r = Record();
  EXPECT_EQ(r.transInfo, 2u);
  EXPECT_EQ(r.heetStatus, 0x11u);
  EXPECT_EQ(r.execJobId, 7u);
  EXPECT_EQ(r.estRemain, 500u);
  EXPECT_EQ(r.rollWidth, 4u);
  EXPECT_EQ(r.elemStatus, 1u);
  EXPECT_EQ(r.sdkInfo, 1u);
  const VQSSTR_PaperInfo expected{0, 1, 1520, 50000, 500, 10000};
  EXPECT_EQ(std::memcmp(&r.paperInfo, &expected, sizeof expected), 0);

  // A mark in the paper information shows whether it is rewritten.
  auto markPaper = [this] {
    VQSSTR_PaperInfo p{};
    ASSERT_TRUE(store_.GetPaperInfo(1, &p));
    p.paperType = 77;
    ASSERT_TRUE(store_.SetPaperInfo(1, &p));
  };
  markPaper();
  Notice(n);  // the same notice again
  EXPECT_EQ(Record().paperInfo.paperType, 77u);
  n.Sorter = 3;  // the sorter alone
  Notice(n);
  r = Record();
  EXPECT_EQ(r.sortStatus, 3u);
  EXPECT_EQ(r.paperInfo.paperType, 77u);

  struct Case {
    unsigned char width, material;
    unsigned short remain;
    unsigned paperWidth;
  } cases[] = {{9, 2, 12, 1520}, {1, 2, 12, 890}, {6, 3, 0, 2100}, {0, 3, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.width));
    markPaper();
    n.RollWidth = c.width;
    n.PaperMaterial = c.material;
    n.RollRemain = c.remain;
    Notice(n);
    r = Record();
    const VQSSTR_PaperInfo want{0, c.material, c.paperWidth, c.remain * 100u, 500, 10000};
    EXPECT_EQ(std::memcmp(&r.paperInfo, &want, sizeof want), 0);
    EXPECT_EQ(r.rollWidth, c.width);
  }
}

TEST_F(StatusTest, OfflineAndOnlineAgain) {
  OnlinePrinter();
  Notice(IdleNotice());
  ASSERT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETOPEINFO);
  {
    std::lock_guard<std::mutex> g(records_);
    devices_[0].bUncapFlg = devices_[0].bUncapCancelFlg = devices_[0].bMismatchFlg = true;
    Slot(1).SetErrListSend(false);
  }
  Deliver(MCD_USB_NT_OFFLINE, U32s({1}));
  strPrinterStateType r = Record();
  EXPECT_EQ(r.unitInfo.allPrm, static_cast<unsigned>(VQSINFO_SALLOFFLN));
  EXPECT_EQ(r.transInfo, 0u);  // the volatile status is reset
  EXPECT_EQ(r.pe.peStatus[0], 0u);
  EXPECT_EQ(r.dwErrorCode[0], 0x50210006u);
  Frame raised = Event();
  EXPECT_EQ(U32(raised.body, 157), 0x50210006u);
  EXPECT_EQ(U32(raised.body, 161), 1u);
  // The job and USB threads are told of the printer error (level 2: kind 1).
  for (Frame f : {NextJob(), Next(*usb_)}) {
    EXPECT_EQ(f.header.cmd, MCD_MAIN_NT_PRNERR);
    EXPECT_EQ(f.body, U32s({1}));
  }
  {
    std::lock_guard<std::mutex> g(records_);
    EXPECT_FALSE(devices_[0].bUncapFlg || devices_[0].bUncapCancelFlg || devices_[0].bMismatchFlg);
    EXPECT_TRUE(Slot(1).GetErrListSend());
    EXPECT_FALSE(Slot(1).GetOnlineFlag());
  }
  // The remains went to the consumables file.
  EXPECT_EQ(InstallFileText("Consumable_" + std::string(kSerial) + ".tmp"), "100,100,100,100,100,\n");

  // Online again: the event is cleared and the online chain starts over.
  Deliver(MCD_USB_NT_ONLINE, U32s({1}));
  Frame cleared = Event();
  EXPECT_EQ(U32(cleared.body, 157), 0x50210006u);
  EXPECT_EQ(U32(cleared.body, 161), 2u);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETCONF);
  EXPECT_EQ(Record().dwErrorCode[0], 0u);

  // Closed on request (word 0): no offline event, the rest as before.
  Deliver(MCD_USB_NT_OFFLINE, U32s({0}));
  EXPECT_EQ(Record().dwErrorCode[0], 0u);
  EXPECT_EQ(NextJob().header.cmd, MCD_MAIN_NT_PRNERR);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_MAIN_NT_PRNERR);
  EXPECT_EQ(Record().unitInfo.allPrm, static_cast<unsigned>(VQSINFO_SALLOFFLN));
}

TEST_F(StatusTest, OnlineNoticeChoosesTheSetUpStep) {
  usb_ = &UsbThread(1);
  job_ = &JobThread(1);
  struct Case {
    const char* what;
    unsigned word, collect, sync, type, status, maintenance;
    bool marker, order;
    unsigned typeAfter, statusAfter;
    bool markerAfter;
  } cases[] = {
      {"backup due", 1, 1, 1, 1, 0, 100, false, false, 1, 1, false},
      {"a stopped display goes on", 1, 1, 1, 1, 19, 100, false, false, 1, 20, false},
      {"another status stays", 1, 1, 1, 1, 5, 100, false, false, 1, 5, false},
      {"not in maintenance mode", 1, 1, 1, 1, 0, 200, false, false, 1, 0, false},
      {"not with an open order", 1, 1, 1, 1, 0, 100, false, true, 1, 0, false},
      {"a pending exchange", 1, 0, 1, 4, 0, 100, true, false, 2, 1, true},
      {"nothing due", 1, 0, 1, 1, 0, 100, true, false, 4, 0, false},
      {"the reopen of an exchange", 0, 0, 1, 1, 0, 100, true, false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.uiCollectPrinterInfo = c.collect;
    settings_.uiSyncPrinterInfo = c.sync;
    checker_.reset();
    Checker();
    {
      std::lock_guard<std::mutex> g(records_);
      Slot(1).SetOnlineFlag(false);
      Slot(1).SetSetupPrinterType(c.type);
      Slot(1).SetFWUpdateStatus(c.status);
      Slot(1).SetOrderFlag(c.order);
    }
    ASSERT_TRUE(store_.SetMaintenanceMode(1, static_cast<enmMaintenaceMode>(c.maintenance)));
    if (c.marker) Common().CreateTempAutoExchangeFile(1);
    else Common().DeleteTempAutoExchangeFile(1);
    Common().DeleteRegisterTimingFile(1);
    Deliver(MCD_USB_NT_ONLINE, U32s({c.word}));
    std::lock_guard<std::mutex> g(records_);
    EXPECT_EQ(Slot(1).GetSetupPrinterType(), c.typeAfter);
    EXPECT_EQ(Slot(1).GetFWUpdateStatus(), c.statusAfter);
    EXPECT_EQ(Common().CheckTempAutoExchangeFile(1), c.markerAfter);
  }
  ASSERT_TRUE(store_.SetMaintenanceMode(1, enmMaintenaceMode_Normal));
}

TEST_F(StatusTest, PrintingHoldsRequestsForFiveTicks) {
  OnlinePrinter();
  UsbNtChgSts n = IdleNotice();
  n.MCStatus = 3;  // printing
  Notice(n);
  {
    std::lock_guard<std::mutex> g(records_);
    EXPECT_EQ(Slot(1).GetPrinterStatus(), 1u);
    EXPECT_EQ(Slot(1).GetStatusHoldCount(), 0u);
  }
  n.MCStatus = 2;  // done, no print reserved
  Notice(n);
  {
    std::lock_guard<std::mutex> g(records_);
    EXPECT_EQ(Slot(1).GetStatusHoldCount(), DEF_PRNSTS_HOLD_TIME);
  }
  EXPECT_TRUE(log_->Contains("Stabilization wait!!"));
  for (unsigned tick = 1; tick <= DEF_PRNSTS_HOLD_TIME; ++tick) {
    // What the sequence timer does once a second.
    Checker().SendUsbRqIdleGetInfoStart(1);
    Checker().SendUsbRqOnlineGetInfoStart(1);
    if (tick < DEF_PRNSTS_HOLD_TIME) {
      EXPECT_TRUE(NothingMoreToUsb()) << tick;
    }
    std::lock_guard<std::mutex> g(records_);
    Slot(1).DecStatusHoldCount();
  }
  Checker().SendUsbRqIdleGetInfoStart(1);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETOPEINFO);
}

TEST_F(StatusTest, IdleStateStepsTheSetUpSequenceAndClearsTheTransferError) {
  settings_.uiDateTimeSetting = 1;  // the date set is due for a new printer
  OnlinePrinter();
  ASSERT_TRUE(Checker().UpdateEventAndErrList(1, 0x50210029u, true, EventFactor_Sdk, nullptr));
  EXPECT_EQ(U32(Event().body, 157), 0x50210029u);
  struct Case {
    unsigned char mc;
    unsigned type, status, maintenance, statusAfter;
  } cases[] = {
      {9, 3, 1, 100, 10},   // power saving steps it too
      {2, 1, 20, 100, 0},   // nothing due
      {9, 3, 20, 200, 0},   // maintenance mode ends it
      {2, 3, 5, 100, 5},    // other statuses are the firmware-update thread's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "machine status " << int{c.mc} << " status " << c.status);
    UsbNtChgSts n = IdleNotice();
    n.MCStatus = 5;  // away from the state under test first
    Notice(n);
    {
      std::lock_guard<std::mutex> g(records_);
      Slot(1).SetSetupPrinterType(c.type);
      Slot(1).SetFWUpdateStatus(c.status);
    }
    ASSERT_TRUE(store_.SetMaintenanceMode(1, static_cast<enmMaintenaceMode>(c.maintenance)));
    n.MCStatus = c.mc;
    Notice(n);
    std::lock_guard<std::mutex> g(records_);
    EXPECT_EQ(Slot(1).GetFWUpdateStatus(), c.statusAfter);
  }
  ASSERT_TRUE(store_.SetMaintenanceMode(1, enmMaintenaceMode_Normal));
  // The first change to IDLE_OK cleared the transfer error.
  Frame cleared = Event();
  EXPECT_EQ(U32(cleared.body, 157), 0x50210029u);
  EXPECT_EQ(U32(cleared.body, 161), 2u);
}

}  // namespace
}  // namespace qx770::test
