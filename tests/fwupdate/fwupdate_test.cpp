// The firmware-update check in the test process: the set-up steps with the
// Tavelin stand-in, the dialog with the Gorvath stand-in and its display
// file, the countdown, the failures, the ink reading of the closing process
// and the printer-error display. The cases make the check's passes
// themselves (the thread's own loop has a case of its own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "fwupdate_fixture.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "standin_record.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using Check = SdkMainFWUpdateCheck;

std::vector<std::string> Call(const std::string& devName, const std::string& command) {
  return {"/P", devName, "/F", command, "", "", "", ""};
}

// True when the test process has no child of this pid any more (it was reaped).
bool Reaped(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// True when the test process has no child left at all.
bool NoChildren() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

class FWUpdate : public FWUpdateTest {
 protected:
  // The numbers of the log lines "<before>N<after>" in order (hexadecimal with base 16).
  std::vector<unsigned> LogNumbers(const std::string& before, int base = 10) {
    std::vector<unsigned> out;
    std::istringstream lines(log_->Text());
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find(before);
      if (at != std::string::npos) out.push_back(static_cast<unsigned>(std::stoul(line.substr(at + before.size()), nullptr, base)));
    }
    return out;
  }
  void SetType(unsigned type) {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).SetSetupPrinterType(type);
  }
  unsigned Type() {
    std::lock_guard<std::mutex> g(records_);
    return Slot(1).GetSetupPrinterType();
  }
  int Gorvath() {
    std::lock_guard<std::mutex> g(records_);
    return Slot(1).GetGorvath();
  }
  // Ends the dialog left open by a case and starts the printer over at 0.
  void Reset() {
    {
      std::lock_guard<std::mutex> g(records_);
      check_->DestroyDlgWindow(1);
      Slot(1).SetFWUpdateStatus(0);
      Slot(1).SetFWUpdateRemainTime(0);
    }
  }
  // The next frame to the USB stand-in of one of `codes`, at real speed.
  Frame NextToUsb(std::initializer_list<unsigned short> codes) {
    nsdk::clk::SetScale(1.0);
    for (;;) {
      Frame f = Next(*usb_);
      if (f.header.cmd == 0) return f;
      for (unsigned short c : codes)
        if (f.header.cmd == c) return f;
    }
  }
};

TEST(FWUpdateVectors, TavelinGetsNineEntries) {
  struct Case {
    const char* p1;
    const char* p2;
    std::vector<std::string> tail;
  } cases[] = {
      {"", "", {"", "", "", ""}},
      {"X", "", {"/P1", "X", "", ""}},
      {"", "Y", {"", "", "/P2", "Y"}},
      {"X", "Y", {"/P1", "X", "/P2", "Y"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = {"/prog", "/P", "D", "/F", "dateset"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Check::TavelinArguments("/prog", "D", "dateset", c.p1, c.p2), want) << c.p1 << "|" << c.p2;
  }
}

TEST(FWUpdateVectors, CountdownNeverGoesBelowFive) {
  const std::pair<unsigned, unsigned> cases[] = {{30, 25}, {11, 6}, {10, 5}, {9, 5}, {5, 5}, {3, 5}, {0, 5},
                                                 {0xFFFFFFFFu, 0xFFFFFFFAu}};
  for (const auto& [from, to] : cases) EXPECT_EQ(Check::NextRemainTime(from), to) << from;
}

TEST_F(FWUpdate, NewPrinterRunsFitExchangeDateAndReset) {
  settings_.uiAutoVersionFit = 1;
  settings_.uiSyncPrinterInfo = 1;
  settings_.uiDateTimeSetting = 1;
  // The first step waits until the dialog has looked at its file once.
  Env("QX770_TAVELIN_WAIT_FOR", standin::RecordFile("Gorvath", ".display"));
  MakeCheck();
  SetType(3);
  Common().CreateTempAutoExchangeFile(1);
  SetStatus(4);  // as the printer-information handler sets it when the printer is idle
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();

  EXPECT_EQ(Steps(), (std::vector<unsigned>{4, 5, 6, 7, 10, 11, 8, 9, 0}));
  EXPECT_EQ(TavelinCalls(), (std::vector<std::vector<std::string>>{
                                Call("PRN-1", "fwverup"), Call("PRN-1", "autoexchange"), Call("PRN-1", "dateset"),
                                Call("PRN-1", "printerreset")}));
  std::vector<int> pids;
  auto gorvath = standin::ReadCalls("Gorvath", &pids);
  ASSERT_EQ(gorvath, (std::vector<std::vector<std::string>>{{"1", "1"}}));
  EXPECT_TRUE(Reaped(pids[0]));
  EXPECT_EQ(Gorvath(), 0);
  EXPECT_FALSE(DisplayExists());
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_EQ(Type(), 4u);
  EXPECT_EQ(StoreStatus(), 0u);
  // The dialog found its file when it started: the sequence's total time.
  auto seen = DisplaySeen();
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen[0].size(), 5u);
  EXPECT_EQ(seen[0][2], 30u);
  EXPECT_TRUE(NoChildren());
}

TEST_F(FWUpdate, KnownPrinterRunsBackupThenFit) {
  settings_.uiCollectPrinterInfo = 1;
  settings_.uiAutoVersionFit = 1;
  MakeCheck();
  SetType(1);
  SetStatus(2);
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
  EXPECT_EQ(Steps(), (std::vector<unsigned>{2, 3, 4, 5, 0}));
  EXPECT_EQ(TavelinCalls(),
            (std::vector<std::vector<std::string>>{Call("PRN-1", "backup"), Call("PRN-1", "fwverup")}));
  EXPECT_TRUE(fs::exists(nsdk::names::InstallFile("registertime01.dat")));
  EXPECT_EQ(Type(), 4u);
}

TEST_F(FWUpdate, CountdownThenAHangingStepIsEndedAtTwiceTheSequenceTime) {
  settings_.uiAutoVersionFit = 1;
  Env("QX770_TAVELIN_DELAY_MS_FWVERUP", "100000000");
  MakeCheck(2000);
  SetStatus(4);
  ASSERT_TRUE(PassUntil([&] { return Status() == 12; })) << Status();
  nsdk::clk::SetScale(1.0);
  // Every five minutes five less, never below five, until the limit of 60 minutes.
  const auto shown = LogNumbers("[1] UpdateMessage(");
  ASSERT_GE(shown.size(), 6u);
  EXPECT_EQ(std::vector<unsigned>(shown.begin(), shown.begin() + 6), (std::vector<unsigned>{25, 20, 15, 10, 5, 5}));
  for (std::size_t k = 6; k < shown.size(); ++k) EXPECT_EQ(shown[k], 5u);
  EXPECT_TRUE(log_->Contains("(1) Tavelin ran longer than 3600000 ms; it is ended and the step fails"));
  std::vector<int> pids;
  ASSERT_EQ(standin::ReadCalls("Tavelin", &pids).size(), 1u);
  EXPECT_TRUE(Reaped(pids[0]));
  // The version fit failed with 1: the dialog stays with its reason.
  EXPECT_EQ(check_->DispData(1).mCode1, Check::kMsgNotStarted);
  EXPECT_EQ(check_->DispData(1).eCode, 1u);
  EXPECT_NE(Gorvath(), 0);
  EXPECT_EQ(DisplayWords(DisplayFile()), (std::vector<unsigned>{Check::kMsgNotStarted, 0, 30, 5, 1}));
  // The dialog saw the countdown (minutes left of 30) as the bytes say. It
  // looks at the file every few milliseconds while a step of five minutes
  // lasts 150 ms here, so a slow start may miss the first value; it sees one.
  bool countdown = false;
  for (const auto& w : DisplaySeen())
    for (unsigned left : {25u, 20u, 15u, 10u, 5u})
      countdown = countdown || w == std::vector<unsigned>{0x50210039u, 0, 30, left, 0};
  EXPECT_TRUE(countdown);
  EXPECT_EQ(DisplayFile().substr(0, 16), std::string("\x3a\x00\x21\x50\x00\x00\x00\x00\x1e\x00\x00\x00\x05\x00\x00\x00", 16));
  struct stat st {};
  ASSERT_EQ(::stat(Check::DispFilePath(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FWUpdate, AStartOfThreeMinutesShowsFive) {
  SetFitTime("3");
  settings_.uiAutoVersionFit = 1;
  Env("QX770_TAVELIN_DELAY_MS_FWVERUP", "100000000");
  MakeCheck(200);
  EXPECT_EQ(check_->AutoVersionFitTime(), 3u);
  SetStatus(4);
  ASSERT_TRUE(PassUntil([&] { return Status() == 12; })) << Status();
  // Five minutes in: 5 (never 4294967294); the limit of six minutes ends the step.
  EXPECT_EQ(LogNumbers("[1] UpdateMessage("), std::vector<unsigned>{5});
  EXPECT_TRUE(log_->Contains("(1) Tavelin ran longer than 360000 ms"));
}

TEST_F(FWUpdate, FailedFitStopsWithItsMessage) {
  settings_.uiAutoVersionFit = 1;
  MakeCheck();
  Common().CreateTempAutoExchangeFile(1);
  const std::pair<int, unsigned> cases[] = {
      {11, Check::kMsgFitFailed11}, {12, Check::kMsgFitFailed12}, {20, Check::kMsgFitFailed20}, {7, Check::kMsgNotStarted}};
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(code);
    Env("QX770_TAVELIN_EXIT_FWVERUP", std::to_string(code));
    SetStatus(4);
    ASSERT_TRUE(PassUntil([&] { return Status() == 12; })) << Status();
    EXPECT_EQ(check_->DispData(1).mCode1, message);
    EXPECT_EQ(check_->DispData(1).eCode, static_cast<unsigned>(code));
    EXPECT_TRUE(ProcessAlive(Gorvath()));  // the dialog shows the reason
    // A stopped sequence stays stopped, also once the printer is ready.
    Pass(10);
    EXPECT_EQ(Status(), 12u);
    EXPECT_TRUE(fs::exists(Marker()));
    Reset();
  }
}

TEST_F(FWUpdate, FailedBackupGoesOnAndKeepsItsMessageAndTheMarker) {
  settings_.uiCollectPrinterInfo = 1;
  settings_.uiAutoVersionFit = 1;
  Env("QX770_TAVELIN_EXIT_BACKUP", "1");
  MakeCheck();
  SetType(1);
  Common().CreateTempAutoExchangeFile(1);
  SetStatus(2);
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
  EXPECT_EQ(Steps(), (std::vector<unsigned>{2, 3, 4, 5, 0}));
  // Once the failed-step message is shown, every later write keeps it.
  const auto codes = LogNumbers("[1] mCode1[", 16);
  auto first = std::find(codes.begin(), codes.end(), Check::kMsgStepFailed);
  ASSERT_NE(first, codes.end());
  for (auto it = first; it != codes.end(); ++it) EXPECT_EQ(*it, Check::kMsgStepFailed);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_FALSE(fs::exists(nsdk::names::InstallFile("registertime01.dat")));
  EXPECT_EQ(Type(), 4u);
}

TEST_F(FWUpdate, StepsThatEndBySignalOrHangFail) {
  settings_.uiSyncPrinterInfo = 1;
  settings_.uiDateTimeSetting = 1;
  settings_.uiAutoVersionFit = 1;
  // A version fit ended by a signal stops the sequence.
  Env("QX770_TAVELIN_SIGNAL_FWVERUP", "9");
  MakeCheck(2000);
  SetStatus(4);
  ASSERT_TRUE(PassUntil([&] { return Status() == 12; })) << Status();
  EXPECT_TRUE(log_->Contains("(1) Tavelin ended by signal 9; the step fails"));
  EXPECT_EQ(check_->DispData(1).eCode, 1u);
  Reset();
  // An automatic exchange ended by a signal and a date set that hangs go on.
  SetType(3);
  Common().CreateTempAutoExchangeFile(1);
  Env("QX770_TAVELIN_SIGNAL_AUTOEXCHANGE", "15");
  Env("QX770_TAVELIN_DELAY_MS_DATESET", "100000000");
  SetStatus(6);
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
  EXPECT_TRUE(log_->Contains("(1) Tavelin ended by signal 15; the step fails"));
  EXPECT_TRUE(log_->Contains("(1) Tavelin ran longer than 3600000 ms"));
  std::vector<int> pids;
  auto calls = standin::ReadCalls("Tavelin", &pids);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], Call("PRN-1", "printerreset"));
  for (int pid : pids) EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(fs::exists(Marker()));  // a step failed while the marker was there
}

TEST_F(FWUpdate, MissingTavelinStopsWithNotStarted) {
  settings_.uiCollectPrinterInfo = 1;
  fs::remove(nsdk::names::InstallFile("Utilities/Tavelin.app/Contents/MacOS/Tavelin"));
  MakeCheck();
  SetType(1);
  SetStatus(2);
  ASSERT_TRUE(PassUntil([&] { return Status() == 12; })) << Status();
  EXPECT_EQ(check_->DispData(1).mCode1, Check::kMsgNotStarted);
  EXPECT_TRUE(log_->Contains("execl failed. error no = 2"));
  Reset();
  // The child that could not run Tavelin was reaped at once; the dialog now too.
  EXPECT_TRUE(NoChildren());
}

TEST_F(FWUpdate, PrinterInErrorAtAStepStopsUntilItIsReady) {
  settings_.uiAutoVersionFit = 1;
  MakeCheck();
  for (unsigned mc : {5u, 6u}) {
    SCOPED_TRACE(mc);
    ::unlink(standin::ArgsFile("Gorvath").c_str());
    SetMachineStatus(mc);
    SetStatus(4);
    ASSERT_TRUE(PassUntil([&] { return Status() == 12; })) << Status();
    EXPECT_EQ(check_->DispData(1).mCode1, Check::kMsgErrorAtStart);
    ASSERT_TRUE(WaitFor([&] { return !GorvathCalls().empty(); }));
    EXPECT_EQ(GorvathCalls(), (std::vector<std::vector<std::string>>{{"1", "0"}}));
    Pass(10);
    EXPECT_EQ(Status(), 12u);
    SetMachineStatus(2);
    ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
    EXPECT_EQ(Gorvath(), 0);
    EXPECT_FALSE(DisplayExists());
  }
  EXPECT_TRUE(TavelinCalls().empty());
}

TEST_F(FWUpdate, NoStepStartsWhileThePrinterIsBusy) {
  settings_.uiAutoVersionFit = 1;
  MakeCheck();
  struct Case {
    const char* what;
    std::function<void()> make, undo;
  } cases[] = {
      {"order", [&] { std::lock_guard<std::mutex> g(records_); Slot(1).SetOrderFlag(true); },
       [&] { std::lock_guard<std::mutex> g(records_); Slot(1).SetOrderFlag(false); }},
      {"10003", [&] { SetPeWords({10001, 10003}); }, [&] { SetPeWords({}); }},
      {"10004", [&] { SetPeWords({10004}); }, [&] { SetPeWords({}); }},
      {"10007", [&] { SetPeWords({10007}); }, [&] { SetPeWords({}); }},
      {"10023", [&] { SetPeWords({10023}); }, [&] { SetPeWords({}); }},
      {"10046", [&] { SetPeWords({10046}); }, [&] { SetPeWords({}); }},
      {"printing", [&] { SetMachineStatus(3); }, [&] { SetMachineStatus(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    SetStatus(4);
    Pass(20);
    EXPECT_EQ(Status(), 4u);
    EXPECT_TRUE(TavelinCalls().empty());
    c.undo();
  }
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; }));
  EXPECT_EQ(TavelinCalls().size(), 1u);
}

TEST_F(FWUpdate, MaintenanceModeCancelsWithoutTavelin) {
  MakeCheck();
  SetMaintenance(true);
  SetStatus(2);
  Pass();
  EXPECT_EQ(Status(), 0u);
  // The closing process is told complete when its ink reading is cancelled.
  SetStatus(13);
  Pass();
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(NextToUsb({MCD_USB_NT_CLOSINGCOMPLETE}).header.cmd, MCD_USB_NT_CLOSINGCOMPLETE);
  EXPECT_TRUE(TavelinCalls().empty());
  EXPECT_TRUE(GorvathCalls().empty());
}

TEST_F(FWUpdate, ClosingProcessReadsTheInksThenBacksUp) {
  settings_.uiCollectPrinterInfo = 1;
  MakeCheck();
  SetType(1);
  SetStatus(13);
  Pass();
  EXPECT_EQ(Status(), 14u);
  Frame request = NextToUsb({MCD_USB_RQ_PJLFILE});
  ASSERT_EQ(request.header.cmd, MCD_USB_RQ_PJLFILE);
  const std::string path = nsdk::names::InstallFile("ReadInk.pjl");
  EXPECT_EQ(U32(request.body, 0), 1u);  // host 1's handle
  EXPECT_EQ(U32(request.body, 4), 1u);  // answer wanted
  EXPECT_EQ(U32(request.body, 8), 0u);  // the server's own file
  EXPECT_EQ(std::string(request.body.begin() + 16, request.body.begin() + 16 + path.size()), path);
  ASSERT_TRUE(WaitFor([&] { return !GorvathCalls().empty(); }));
  EXPECT_EQ(GorvathCalls(), (std::vector<std::vector<std::string>>{{"1", "0"}}));
  Pass(5);
  EXPECT_EQ(Status(), 14u);
  SetStatus(15);  // as the ink answer's handler sets it
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
  EXPECT_EQ(Steps(), (std::vector<unsigned>{13, 14, 15, 16, 17, 0}));
  EXPECT_EQ(TavelinCalls(), std::vector<std::vector<std::string>>{Call("PRN-1", "backup")});
  EXPECT_EQ(NextToUsb({MCD_USB_NT_CLOSINGCOMPLETE}).header.cmd, MCD_USB_NT_CLOSINGCOMPLETE);
  EXPECT_TRUE(fs::exists(nsdk::names::InstallFile("registertime01.dat")));
  EXPECT_FALSE(DisplayExists());
  EXPECT_EQ(Gorvath(), 0);
}

TEST_F(FWUpdate, ClosingWithoutBackupAndAFailedBackup) {
  MakeCheck();
  SetType(1);
  SetStatus(13);
  Pass();
  ASSERT_EQ(Status(), 14u);
  SetStatus(15);
  Pass();
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(NextToUsb({MCD_USB_NT_CLOSINGCOMPLETE}).header.cmd, MCD_USB_NT_CLOSINGCOMPLETE);
  // A failed backup after the ink reading ends through 18.
  Env("QX770_TAVELIN_EXIT_BACKUP", "3");
  SetStatus(16);
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
  const auto steps = Steps();
  EXPECT_EQ(std::vector<unsigned>(steps.end() - 4, steps.end()), (std::vector<unsigned>{16, 17, 18, 0}));
  EXPECT_EQ(NextToUsb({MCD_USB_NT_CLOSINGCOMPLETE}).header.cmd, MCD_USB_NT_CLOSINGCOMPLETE);
  EXPECT_FALSE(DisplayExists());
}

TEST_F(FWUpdate, InkAnswerThatNeverComesEndsAfterAMinute) {
  MakeCheck(1000);
  SetStatus(13);
  ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
  EXPECT_EQ(Steps(), (std::vector<unsigned>{13, 14, 0}));
  EXPECT_TRUE(log_->Contains("[1] the ink reading was not answered within 60000 ms; the closing process ends"));
  EXPECT_EQ(NextToUsb({MCD_USB_NT_CLOSINGCOMPLETE}).header.cmd, MCD_USB_NT_CLOSINGCOMPLETE);
  EXPECT_FALSE(DisplayExists());
  EXPECT_EQ(Gorvath(), 0);
}

TEST_F(FWUpdate, InkReadingThatCannotBeSentIsTriedAgain) {
  MakeCheck();
  {
    std::lock_guard<std::mutex> g(records_);
    CPrinterOpenInformation& s = Slot(1);
    s.RegisteredPrinterOpenInfo(s.GetDevicePath(), nullptr, 0, nullptr, 0);  // no USB thread
  }
  SetStatus(13);
  Pass(3);
  EXPECT_EQ(Status(), 13u);
  EXPECT_EQ(check_->DispData(1).mCode1, Check::kMsgStepFailed);
  EXPECT_GE(log_->Count("MCD_USB_RQ_PJLFILE, port error"), 3);
}

TEST_F(FWUpdate, PrinterErrorShownWhileNoClientCan) {
  MakeCheck();
  SetErrors({kA});
  Pass();
  EXPECT_EQ(Status(), 19u);
  ASSERT_TRUE(WaitFor([&] { return !GorvathCalls().empty(); }));
  EXPECT_EQ(GorvathCalls(), (std::vector<std::vector<std::string>>{{"1", "0"}}));
  EXPECT_EQ(DisplayWords(DisplayFile()), (std::vector<unsigned>{Check::kMsgPrinterError, kA, 30, 30, 0}));
  // A client application connects: it shows the error itself.
  OpenHost(1, 0);
  Pass();
  EXPECT_EQ(Status(), 0u);
  EXPECT_FALSE(DisplayExists());
  EXPECT_EQ(Gorvath(), 0);
  {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).GetOpenHostInfo(0)->DeleteOpenHostInformation();
  }
  // With set-up steps due the error shows as 20 and goes back to 1.
  SetStatus(1);
  Pass();
  EXPECT_EQ(Status(), 20u);
  ASSERT_TRUE(WaitFor([&] { return GorvathCalls().size() == 2; }));
  EXPECT_EQ(GorvathCalls().back(), (std::vector<std::string>{"1", "1"}));
  SetErrors({});
  Pass();
  EXPECT_EQ(Status(), 1u);
  EXPECT_FALSE(DisplayExists());
  // Codes of the server itself and warnings are not shown.
  SetErrors({0x50210006u, kWarn});
  SetStatus(0);
  Pass(3);
  EXPECT_EQ(Status(), 0u);
}

TEST_F(FWUpdate, TheDialogFollowsTheMostSeriousError) {
  MakeCheck();
  SetErrors({kB});
  Pass();
  ASSERT_EQ(Status(), 19u);
  struct Step {
    std::initializer_list<unsigned> list;
    unsigned shown;
  } steps[] = {
      {{kB}, kB},                // level 4 shown
      {{kA, kB}, kA},            // a more serious code comes first
      {{kB, kA}, kA},            // the one shown is still listed and nothing more serious comes first
      {{kB}, kB},                // the one shown is gone: the first, of level 5 or less
      {{0x50210040u, kB}, kB},   // a less serious code first leaves it
      {{0x50210040u, kA}, 0},    // gone, and the first is of level 6: nothing shown
  };
  for (const Step& s : steps) {
    SetErrors(s.list);
    Pass();
    EXPECT_EQ(check_->DispData(1).mCode2, s.shown);
  }
}

TEST_F(FWUpdate, StatusesAboveTwentyAreLeftAlone) {
  MakeCheck();
  SetStatus(21);
  Pass(5);
  EXPECT_EQ(Status(), 21u);
  EXPECT_TRUE(GorvathCalls().empty());
}

TEST_F(FWUpdate, DialogsThatEndOrNeverRunAreReaped) {
  settings_.uiCollectPrinterInfo = 1;
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"ends at once", [&] { Env("QX770_GORVATH_EXIT", "3"); }},
      {"missing", [&] { fs::remove(nsdk::names::InstallFile("bin/Gorvath.app/Contents/MacOS/Gorvath")); }},
  };
  MakeCheck();
  SetType(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    ::unlink(nsdk::names::InstallFile("registertime01.dat").c_str());
    SetStatus(2);
    ASSERT_TRUE(PassUntil([&] { return Status() == 0; })) << Status();
    EXPECT_TRUE(NoChildren());
  }
  EXPECT_EQ(TavelinCalls().size(), 2u);
}

TEST_F(FWUpdate, ThreadStepsAndItsEndClosesTheDialogs) {
  StartThread();
  SetStatus(18);
  ASSERT_TRUE(WaitStatus(0));
  SetErrors({kA});
  ASSERT_TRUE(WaitStatus(19));
  ASSERT_TRUE(WaitFor([&] { return DisplayExists(); }));
  const int pid = Gorvath();
  ASSERT_GT(pid, 0);
  StopCheck();
  EXPECT_TRUE(Reaped(pid));
  EXPECT_FALSE(DisplayExists());
}

}  // namespace
}  // namespace qx770::test
