// The machine-status analysis and the error-list cycle: error-list
// requests, the cancel rule, the cancel button, the closing process and the
// drying mode.
#include <gtest/gtest.h>

#include <mutex>

#include "SdkJobManagement.h"
#include "checker_fixture.h"
#include "daemon_fixture.h"
#include "nsdk_clock.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr unsigned kButton = 0xD003500Cu;
constexpr unsigned kClosing = 0xD003502Au;
constexpr unsigned kDrying = 0xD001502Bu;

class MachineStatus : public CheckerTest {
 protected:
  // An idle printer whose status words are all 0 (the error-list mark set).
  void IdlePrinter() {
    OnlinePrinter();
    Notice(IdleNotice());
    ASSERT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETOPEINFO);
  }
  UsbNtChgSts With(unsigned heater, unsigned jam, unsigned other, unsigned char mc = 2) {
    UsbNtChgSts n = IdleNotice();
    n.HeaterStatus = heater;
    n.JamStatus = jam;
    n.OtherStatus = other;
    n.MCStatus = mc;
    return n;
  }
  // The answer to an outstanding error-list request has come.
  void Answered() {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).SetErrListSend(true);
  }
  // No error-list request may go out (one is outstanding without end).
  void NoErrorListRequests() {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).SetErrListSend(false);
  }
  bool ErrListRequest() {
    Frame f = Next(*usb_);
    return f.header.cmd == MCD_USB_RQ_ERRLST && f.body == Bytes(8, 0);
  }
  unsigned PauseCount() {
    std::lock_guard<std::mutex> g(records_);
    return Slot(1).GetPrintPauseCount();
  }
};

TEST_F(MachineStatus, OneErrorListRequestPerChangeUntilItsAnswer) {
  IdlePrinter();
  Notice(With(0, 0x1234, 0));
  EXPECT_TRUE(ErrListRequest());
  Notice(With(0, 0x5678, 0));  // a second change before the answer
  EXPECT_TRUE(NothingMoreToUsb());
  EXPECT_TRUE(log_->Contains("Response wait"));
  Answered();
  Notice(With(0, 0x5678, 7));
  EXPECT_TRUE(ErrListRequest());
  // A change to all 0 sends one more and sets the mark: the timer then
  // sends nothing while the stored list is empty.
  Answered();
  Notice(With(0, 0, 0));
  EXPECT_TRUE(ErrListRequest());
  Answered();
  Checker().CheckSendMCErrList(1);
  EXPECT_TRUE(NothingMoreToUsb());
}

TEST_F(MachineStatus, AnUnansweredRequestGivesThePermissionBackAfterThirtySeconds) {
  IdlePrinter();
  Notice(With(0, 0x1234, 0));
  ASSERT_TRUE(ErrListRequest());
  Checker().CheckSendMCErrList(1);  // the mark is clear, but the answer is awaited
  EXPECT_TRUE(NothingMoreToUsb());
  // The answer never comes: thirty seconds later the timer asks again.
  nsdk::clk::SetScale(1000);
  bool givenBack = WaitUntil([this] {
    Checker().CheckSendMCErrList(1);
    return log_->Contains("error list not answered within 30000 ms");
  }, 20000);
  nsdk::clk::SetScale(1);
  ASSERT_TRUE(givenBack);
  EXPECT_TRUE(ErrListRequest());
  // Requests go on after that as before.
  Answered();
  Notice(With(0, 0x4321, 0));
  EXPECT_TRUE(ErrListRequest());
}

TEST_F(MachineStatus, TimerAsksForTheErrorListByMarkAndStoredList) {
  IdlePrinter();  // mark set
  struct Case {
    const char* what;
    bool markClear;
    unsigned stored;
    unsigned mc;
    bool sent;
  } cases[] = {{"mark set, list empty", false, 0, 2, false},
               {"mark set, one stored error", false, 0xD0035001u, 2, true},
               {"mark clear, list empty", true, 0, 2, true},
               {"machine status 0", true, 0, 0, false},
               {"machine status 7", true, 0, 7, false},
               {"machine status 8", true, 0, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.markClear) Notice(With(0, 0x10, 0, static_cast<unsigned char>(c.mc)));  // a change clears it
    else Notice(With(0, 0, 0));
    Answered();  // whatever the change asked
    // Only the timer's request counts from here.
    DrainUsb();
    const unsigned list[16] = {c.stored};
    ASSERT_TRUE(store_.SetErrorList(1, list));
    Checker().CheckSendMCErrList(1);
    if (c.sent) {
      EXPECT_TRUE(ErrListRequest());
      std::lock_guard<std::mutex> g(records_);
      EXPECT_FALSE(Slot(1).GetErrListSend());
    } else {
      EXPECT_TRUE(NothingMoreToUsb());
      std::lock_guard<std::mutex> g(records_);
      EXPECT_TRUE(Slot(1).GetErrListSend());
    }
    const unsigned empty[16] = {};
    ASSERT_TRUE(store_.SetErrorList(1, empty));
    Answered();
  }
  EXPECT_TRUE(log_->Contains("USB_RQ_ERRLST, Request disable."));
}

TEST_F(MachineStatus, InformationLevelErrorsAreDroppedDuringACancel) {
  IdlePrinter();
  {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).SetCancelSeq(true);
  }
  Notice(With(0, 0, 0x12345678u));  // no table entry: level 9
  EXPECT_EQ(Record().etcStatus, 0u);
  EXPECT_TRUE(NothingMoreToUsb());
  EXPECT_TRUE(log_->Contains("During cancellation, SDK ignored information level error."));
  Notice(With(0, 0x20, 0x12345678u));  // the jam word changed with it
  EXPECT_TRUE(ErrListRequest());
  EXPECT_EQ(Record().etcStatus, 0u);
  EXPECT_EQ(Record().jamStatus, 0x20u);
  Answered();
  Notice(With(0, 0x20, 0x50210006u));  // level 2 is no information
  EXPECT_TRUE(ErrListRequest());
  EXPECT_EQ(Record().etcStatus, 0x50210006u);
}

TEST_F(MachineStatus, CancelButtonPausesAndItsReleaseRaisesAnEvent) {
  IdlePrinter();
  NoErrorListRequests();
  const VQSSTR_PrintNumInfo counts{0, 1, 0};
  ASSERT_TRUE(store_.SetPrintNumInfo(1, &counts));
  Notice(With(0, 0, kButton));
  EXPECT_TRUE(log_->Contains("Push Button Cancel  in_pno = 1"));
  EXPECT_EQ(PauseCount(), 1u);
  Frame pause = NextJob();
  EXPECT_EQ(pause.header.cmd, MCD_JOB_RQ_PRNCTL);
  EXPECT_EQ(pause.body, U32s({0, 1}));
  Notice(With(0, 0, 0));
  EXPECT_TRUE(log_->Contains("Release Button Cancel  in_pno = 1"));
  Frame ev = HostEvent();
  EXPECT_EQ(U32(ev.body, 157), 0x50210002u);
  EXPECT_EQ(U32(ev.body, 161), 1u);
  // Pushed again before the pause ends: counted, no second pause request.
  Notice(With(0, 0, kButton));
  EXPECT_EQ(PauseCount(), 2u);
  EXPECT_TRUE(NothingMoreToJob());
  Notice(With(0, 0, 0));
  // Online again: the pause ends, and printing resumes: the server's own
  // resume, as the pause was (no host's handle, so that its answer goes to
  // no host).
  Deliver(MCD_USB_NT_ONLINE, U32s({0}));
  EXPECT_EQ(PauseCount(), 0u);
  Frame resume = NextJob();
  EXPECT_EQ(resume.header.cmd, MCD_JOB_RQ_PRNCTL);
  EXPECT_EQ(resume.body, U32s({0, 2}));
}

TEST_F(MachineStatus, CancelButtonWithoutPrintsOrOnAStoppedPrinterDoesNothing) {
  IdlePrinter();
  NoErrorListRequests();
  struct Case {
    unsigned char mc;
    VQSSTR_PrintNumInfo counts;
  } cases[] = {{2, {0, 0, 0}}, {5, {1, 0, 0}}, {6, {0, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mc));
    ASSERT_TRUE(store_.SetPrintNumInfo(1, &c.counts));
    Notice(With(0, 0, kButton, c.mc));
    Notice(With(0, 0, 0, 2));
    EXPECT_EQ(PauseCount(), 0u);
  }
  EXPECT_EQ(log_->Count("Button Cancel not Execute in_pno = 1"), 3);
  EXPECT_TRUE(NothingMoreToJob());
  // Releasing without a pause raises nothing.
  EXPECT_EQ(Record().dwErrorCode[0], 0u);
}

TEST_F(MachineStatus, AClientsOwnPauseOutlastsTheButton) {
  IdlePrinter();
  NoErrorListRequests();
  const VQSSTR_PrintNumInfo counts{2, 0, 0};
  ASSERT_TRUE(store_.SetPrintNumInfo(1, &counts));
  {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).GetOpenHostInfo(0)->IncPrintPauseCount();
  }
  Notice(With(0, 0, kButton));
  EXPECT_EQ(PauseCount(), 1u);  // the host's pause made the total 2: no request
  EXPECT_TRUE(NothingMoreToJob());
  Deliver(MCD_USB_NT_ONLINE, U32s({0}));
  EXPECT_EQ(PauseCount(), 0u);
  EXPECT_TRUE(NothingMoreToJob());  // no resume while the client pauses
}

TEST_F(MachineStatus, ClosingProcessInEachBranch) {
  usb_ = &UsbThread(1);
  job_ = &JobThread(1);
  host_ = &OpenHost(1, 0);
  struct Case {
    const char* what;
    unsigned maintenance, fwStatus, notUse, yellow, collect;
    unsigned char mc;
    unsigned short notice;  // 0: none
    unsigned fwAfter;
  } cases[] = {
      {"maintenance mode", 200, 0, 0, 1, 0, 2, MCD_USB_NT_CLOSINGCOMPLETE, 0},
      {"a set-up step under way", 100, 4, 0, 1, 0, 5, MCD_USB_NT_CLOSINGCOMPLETE, 4},
      {"the inks are read", 100, 0, 0, 1, 0, 6, MCD_USB_NT_CLOSINGSTART, 13},
      {"the backup is due", 100, 0, 0, 0, 1, 2, MCD_USB_NT_CLOSINGSTART, 16},
      {"the backup is due, no printer information", 100, 0, 1, 1, 1, 2, MCD_USB_NT_CLOSINGSTART, 16},
      {"nothing to do", 100, 0, 0, 0, 0, 2, MCD_USB_NT_CLOSINGCOMPLETE, 0},
      {"printing: not ready", 100, 0, 0, 1, 0, 3, 0, 0},
      {"maintenance mode, not ready", 200, 0, 0, 1, 0, 0, 0, 0},
      {"nothing to do, not ready", 100, 0, 0, 0, 0, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.uiNotUseGetPrinterInfo = c.notUse;
    settings_.uiCheckYellowInk = c.yellow;
    settings_.uiCollectPrinterInfo = c.collect;
    checker_.reset();
    Checker();
    Common().DeleteRegisterTimingFile(1);
    {
      std::lock_guard<std::mutex> g(records_);
      Slot(1).SetSetupPrinterType(1);
      Slot(1).SetFWUpdateStatus(c.fwStatus);
    }
    ASSERT_TRUE(store_.SetMaintenanceMode(1, static_cast<enmMaintenaceMode>(c.maintenance)));
    NoErrorListRequests();
    Notice(With(0, 0, 0, c.mc));
    Notice(With(0, 0, kClosing, c.mc));
    if (c.notice != 0) {
      Frame f = NextOf(*usb_, {MCD_USB_NT_CLOSINGSTART, MCD_USB_NT_CLOSINGCOMPLETE});
      EXPECT_EQ(f.header.cmd, c.notice);
      EXPECT_EQ(f.body, U32s({1}));
    }
    EXPECT_TRUE(NoneMoreFromCommonToUsb({MCD_USB_NT_CLOSINGSTART, MCD_USB_NT_CLOSINGCOMPLETE}));
    // The code staying on is no new closing process.
    Notice(With(0, 0, kClosing, c.mc));
    EXPECT_TRUE(NoneMoreFromCommonToUsb({MCD_USB_NT_CLOSINGSTART, MCD_USB_NT_CLOSINGCOMPLETE}));
    std::lock_guard<std::mutex> g(records_);
    EXPECT_EQ(Slot(1).GetFWUpdateStatus(), c.fwAfter);
    Slot(1).SetFWUpdateStatus(0);
  }
  ASSERT_TRUE(store_.SetMaintenanceMode(1, enmMaintenaceMode_Normal));
}

TEST_F(MachineStatus, DryingNoticesFollowTheJobManagersDryingState) {
  IdlePrinter();
  NoErrorListRequests();
  SdkJobManagement jobManager(1);
  {
    std::lock_guard<std::mutex> g(records_);
    devices_[0].pJobManagement = &jobManager;
  }
  struct Case {
    unsigned dryState, before, after;
    unsigned short notice;  // 0: none
  } cases[] = {{2, 0, kDrying, MCD_JOB_NT_STARTDRYMODE}, {3, kDrying, 0, MCD_JOB_NT_ENDDRYMODE},
               {1, 0, kDrying, 0},                       {3, 0, kDrying, 0},
               {2, kDrying, 0, 0},                       {2, kDrying, kDrying, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.dryState << " heater " << std::hex << c.before << " -> "
                                      << c.after);
    jobManager.SetDryModeStatus(0);
    Notice(With(c.before, 0, 0));
    jobManager.SetDryModeStatus(c.dryState);
    Notice(With(c.after, 0, 0));
    if (c.notice != 0) {
      Frame f = NextOf(*job_, {MCD_JOB_NT_STARTDRYMODE, MCD_JOB_NT_ENDDRYMODE});
      EXPECT_EQ(f.header.cmd, c.notice);
      EXPECT_EQ(f.body, U32s({1}));
    }
    EXPECT_TRUE(NoneMoreFromCommonToJob({MCD_JOB_NT_STARTDRYMODE, MCD_JOB_NT_ENDDRYMODE}));
  }
  std::lock_guard<std::mutex> g(records_);
  devices_[0].pJobManagement = nullptr;
}

}  // namespace
}  // namespace qx770::test
