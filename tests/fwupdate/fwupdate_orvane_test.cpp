// The firmware-update check, the temperature log and the start-up expiries
// in the real Orvane on a temporary root, with the simulated printer, the
// Tavelin and Gorvath stand-ins, and time running faster.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "fwupdate_fixture.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "private_scheduler.h"
#include "standin_record.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
constexpr int kWaitMs = 60000;
constexpr double kTimeScale = 10.0;  // Orvane's time runs this much faster
constexpr const char* kSerial = "QX770SIM0001";

std::vector<std::string> Call(const std::string& devName, const std::string& command) {
  return {"/P", devName, "/F", command, "", "", "", ""};
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  return t;
}

class FWOrvane : public ::testing::Test {
 protected:
  void TearDown() override {
    Stop();
    for (const std::string& name : env_) ::unsetenv(name.c_str());
  }
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  // Replaces the value of a key of QX770.INI (every key name is unique in it).
  void SetIni(const std::string& key, const std::string& value) {
    ASSERT_TRUE(SetQx770IniKey(root_, key, value)) << key;
  }
  // A known printer 1 with its serial; set-up steps are not due: no version
  // fit, and its printer information was collected just now.
  void KnownPrinter(const std::string& simExtra = "") {
    root_.WriteInstallFile("PRINTERS.INI", std::string("[PRINTER01]\nNo=1\nDevName=QX770\nDevFile=") + kSerial + "\n");
    root_.WriteInstallFile("IOModules/QX770Sim.ini",
                           std::string("[SIM]\nReadWaitMs=5\n[PRINTER01]\nSerial=") + kSerial + "\n" + simExtra);
    std::int64_t now = std::time(nullptr);
    root_.WriteInstallFile("registertime01.dat", std::string(reinterpret_cast<const char*>(&now), sizeof now));
    SetIni("LOGLVL_PROC", "1");
  }
  void Start(double scale = kTimeScale) {
    orvane_ = std::make_unique<OrvaneProcess>(scale);
    port_ = orvane_->WaitPublished(kWaitMs);
    ASSERT_NE(port_, 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    port_ = TestClient::Lookup("NSDK_IPC_MAIN");
    ASSERT_TRUE(client_.Start());
    ASSERT_TRUE(store_.InitializeSharedMem());
  }
  void Stop() {
    if (!orvane_) return;
    orvane_->Kill(SIGTERM);
    EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    orvane_.reset();
  }
  unsigned Open() {
    Frame reply;
    if (client_.Send(port_, MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})) != 0) return 0;
    while (client_.Receive(reply, 10000))
      if (reply.header.cmd == MCD_MAIN_RS_PRNOPEN) return U32At(reply.body, 0) == 0 ? U32At(reply.body, 4) : 0;
    return 0;
  }
  std::string Log() { return ReadDaemonLog(root_.LogDir()); }
  bool WaitLog(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, kWaitMs);
  }
  int LogCount(const std::string& text) { return DaemonLogCount(root_.LogDir(), text); }
  // Waits for n more runs of the main thread's sequence timer.
  bool WaitTicks(int n) { return WaitSequenceTicks(root_.LogDir(), n, kWaitMs); }
  int Sim(const std::vector<std::string>& args, std::string* out = nullptr) { return RunSim(args, out); }
  std::string SimShow() {
    std::string out;
    Sim({"show", "1"}, &out);
    return out;
  }
  // The firmware-update statuses printer 1 went through, from the log.
  std::vector<unsigned> Steps() {
    std::vector<unsigned> steps;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("[1]FWUpdateStatus = [");
      if (at == std::string::npos) continue;
      steps.push_back(static_cast<unsigned>(std::stoul(line.substr(line.find("] -> [", at) + 6))));
    }
    return steps;
  }
  bool WaitSteps(const std::vector<unsigned>& want) {
    return WaitUntil([&] { return Steps() == want; }, kWaitMs);
  }
  // The store's firmware-update status word of printer 1 holds `status`.
  bool StoreStatusIs(unsigned status) {
    return RunProgram(BinDir() + "/store_raw_check", {"20372:u32=" + std::to_string(status)}) == 0;
  }
  std::string Display() { return ReadFile(root_.InstallDir() + "/fwupddata01.dat"); }
  bool DisplayExists() { return fs::exists(root_.InstallDir() + "/fwupddata01.dat"); }
  std::vector<std::vector<std::string>> Calls(const std::string& name, std::vector<int>* pids = nullptr) {
    return standin::ReadCalls(name, pids);
  }
  void SetSerialTable() {
    unsigned char field[32] = {};
    std::memcpy(field, kSerial, std::strlen(kSerial));
    ASSERT_TRUE(store_.SetPrinterSerialNo(1, field));
  }
  std::string TemperatureLog() {
    const std::tm t = LocalNow();
    char name[96];
    std::snprintf(name, sizeof name, "/Temperature_(%s)_%04d%02d.log", kSerial, t.tm_year + 1900, t.tm_mon + 1);
    return ReadFile(root_.LogDir() + name);
  }

  TempRoot root_{true};
  std::unique_ptr<OrvaneProcess> orvane_;
  TestClient client_;
  CommonUtility store_;
  unsigned short port_ = 0;
  std::vector<std::string> env_;
};

TEST_F(FWOrvane, NewPrinterRunsItsSetUpWithTheDialog) {
  PrivateScheduler cups;
  ASSERT_TRUE(cups.Start());
  ASSERT_EQ(Sim({"detach", "1"}), 0);
  SetIni("LOGLVL_PROC", "1");
  SetIni("AUTO_VERSION_FIT", "1");
  SetIni("SYNC_PRINTER_INFO", "1");
  SetIni("AUTO_TIME_SETTING", "1");
  // The first step waits until the dialog has looked at its file once.
  Env("QX770_TAVELIN_WAIT_FOR", standin::RecordFile("Gorvath", ".display"));
  Start(4.0);
  ASSERT_EQ(Sim({"attach", "1", "SER1"}), 0);
  ASSERT_TRUE(WaitLog("********add printer id=1"));
  EXPECT_TRUE(WaitSteps({1, 4, 5, 6, 7, 10, 11, 8, 9, 0})) << ::testing::PrintToString(Steps());
  EXPECT_TRUE(StoreStatusIs(0));
  EXPECT_EQ(Calls("Tavelin"), (std::vector<std::vector<std::string>>{
                                  Call("QUORVEX QX770", "fwverup"), Call("QUORVEX QX770", "autoexchange"),
                                  Call("QUORVEX QX770", "dateset"), Call("QUORVEX QX770", "printerreset")}));
  std::vector<int> pids;
  EXPECT_EQ(Calls("Gorvath", &pids), (std::vector<std::vector<std::string>>{{"1", "1"}}));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pids[0], 0) != 0; }, kWaitMs));  // ended and reaped
  EXPECT_FALSE(DisplayExists());
  EXPECT_FALSE(fs::exists(root_.InstallDir() + "/autoexchange01.tmp"));
  // The display file was there from the first step: the dialog read the total time.
  std::istringstream seen(ReadFile(standin::RecordFile("Gorvath", ".display")));
  std::string first;
  ASSERT_TRUE(std::getline(seen, first));
  ASSERT_EQ(first.size(), first.find(' ') + 41) << first;
  EXPECT_EQ(first.substr(first.find(' ') + 17, 8), "1e000000");
}

TEST_F(FWOrvane, ClosingProcessReadsTheInksBacksUpAndCompletes) {
  KnownPrinter();
  Start();
  ASSERT_TRUE(WaitLog("[1] Job Port = "));
  ASSERT_TRUE(WaitUntil([&] { return SimShow().find("mcstatus=2") != std::string::npos; }, kWaitMs));
  ASSERT_TRUE(WaitTicks(2));
  ASSERT_EQ(Sim({"set", "1", "other=0xD003502A"}), 0);
  ASSERT_TRUE(WaitSteps({13, 14, 15, 16, 17, 0})) << ::testing::PrintToString(Steps());
  std::string received;
  Sim({"received", "1"}, &received);
  EXPECT_NE(received.find("] @PJL COMMENT commandline[IDREADINK]"), std::string::npos);
  EXPECT_EQ(Calls("Tavelin"), std::vector<std::vector<std::string>>{Call("QX770", "backup")});
  // The closing-complete notice reached the printer: it left its closing process.
  EXPECT_TRUE(WaitUntil([&] { return SimShow().find("other=0x00000000") != std::string::npos; }, kWaitMs));
  EXPECT_TRUE(WaitLog("SetInkMode pno[1] inkType["));
  EXPECT_FALSE(DisplayExists());

  // An ink answer that never comes: the reading gives up after a minute.
  ASSERT_EQ(Sim({"mute", "1", "1"}), 0);
  ASSERT_EQ(Sim({"set", "1", "other=0xD003502A"}), 0);
  ASSERT_TRUE(WaitSteps({13, 14, 15, 16, 17, 0, 13, 14, 0})) << ::testing::PrintToString(Steps());
  EXPECT_TRUE(WaitLog("[1] the ink reading was not answered within 60000 ms; the closing process ends"));
  EXPECT_TRUE(WaitUntil([&] { return SimShow().find("other=0x00000000") != std::string::npos; }, kWaitMs));
  EXPECT_EQ(Calls("Tavelin").size(), 1u);
  EXPECT_FALSE(DisplayExists());
  EXPECT_TRUE(StoreStatusIs(0));
}

TEST_F(FWOrvane, PrinterErrorIsShownUntilAClientOpensThePrinter) {
  KnownPrinter();
  Start();
  ASSERT_TRUE(WaitLog("[1] Job Port = "));
  ASSERT_EQ(Sim({"set", "1", "sts=10001/40800", "errtext=ERR-12"}), 0);
  ASSERT_TRUE(WaitSteps({19})) << ::testing::PrintToString(Steps());
  EXPECT_TRUE(StoreStatusIs(19));
  ASSERT_TRUE(WaitUntil([&] { return DisplayWords(Display()).size() == 5 && DisplayWords(Display())[1] == 40812; },
                        kWaitMs));
  EXPECT_EQ(DisplayWords(Display()), (std::vector<unsigned>{0x5021003Fu, 40812u, 30, 30, 0}));
  std::vector<int> pids;
  ASSERT_TRUE(WaitUntil([&] { return !Calls("Gorvath").empty(); }, kWaitMs));
  EXPECT_EQ(Calls("Gorvath", &pids), (std::vector<std::vector<std::string>>{{"1", "0"}}));
  // A client application opens the printer: it shows the error itself.
  ASSERT_NE(Open(), 0u);
  ASSERT_TRUE(WaitSteps({19, 0})) << ::testing::PrintToString(Steps());
  EXPECT_FALSE(DisplayExists());
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pids[0], 0) != 0; }, kWaitMs));
}

TEST_F(FWOrvane, ErrorWhileStepsAreDueIsShownThenTheStepsRun) {
  KnownPrinter("McStatus=5\nSts=10001/40800\nErrText=ERR-12\n");
  SetIni("AUTO_VERSION_FIT", "1");
  Start();
  ASSERT_TRUE(WaitSteps({1, 20})) << ::testing::PrintToString(Steps());
  ASSERT_TRUE(WaitUntil([&] { return Calls("Gorvath").size() == 1; }, kWaitMs));
  EXPECT_EQ(Calls("Gorvath")[0], (std::vector<std::string>{"1", "1"}));
  ASSERT_EQ(Sim({"set", "1", "mcstatus=2", "sts=10001", "errtext="}), 0);
  // The error display ends (20 -> 1), or the printer-information handler
  // takes 20 straight to the step, which then keeps the open dialog.
  EXPECT_TRUE(WaitUntil([&] {
    const auto steps = Steps();
    return steps == std::vector<unsigned>{1, 20, 1, 4, 5, 0} || steps == std::vector<unsigned>{1, 20, 4, 5, 0};
  }, kWaitMs)) << ::testing::PrintToString(Steps());
  // (The engine error also took a snapshot, with Tavelin of its own.)
  auto calls = Calls("Tavelin");
  calls.erase(std::remove_if(calls.begin(), calls.end(), [](const auto& c) { return c[3] == "snaplogsave"; }),
              calls.end());
  EXPECT_EQ(calls, std::vector<std::vector<std::string>>{Call("QX770", "fwverup")});
}

// A version fit that fails stops the known printer's sequence at 12: the
// dialog stays open and shows why.
struct FitFailure {
  const char* name;
  const char* env;    // the Tavelin switch (none: Tavelin is missing)
  const char* value;
  std::vector<unsigned> steps;
  unsigned mCode1;
  unsigned eCode;
};

void PrintTo(const FitFailure& c, std::ostream* os) { *os << c.name; }

class FWOrvaneFit : public FWOrvane, public ::testing::WithParamInterface<FitFailure> {};

TEST_P(FWOrvaneFit, StopsAtTwelveWithTheReasonShown) {
  const FitFailure& c = GetParam();
  KnownPrinter();
  SetIni("AUTO_VERSION_FIT", "1");
  if (*c.env) Env(c.env, c.value);
  else fs::remove(root_.InstallDir() + "/Utilities/Tavelin.app/Contents/MacOS/Tavelin");
  Start();
  ASSERT_TRUE(WaitSteps(c.steps)) << ::testing::PrintToString(Steps());
  EXPECT_TRUE(StoreStatusIs(12));
  ASSERT_TRUE(WaitUntil([&] { return DisplayWords(Display()).size() == 5 && DisplayWords(Display())[0] == c.mCode1; },
                        kWaitMs))
      << ::testing::PrintToString(DisplayWords(Display()));
  EXPECT_EQ(DisplayWords(Display())[4], c.eCode);
  // The dialog started with the sequence; on a busy machine it may not have
  // recorded its start yet when the sequence has already stopped.
  ASSERT_TRUE(WaitUntil([&] { return !Calls("Gorvath").empty(); }, kWaitMs));
  std::vector<int> pids;
  ASSERT_EQ(Calls("Gorvath", &pids), (std::vector<std::vector<std::string>>{{"1", "1"}}));
  EXPECT_EQ(::kill(pids[0], 0), 0);  // the dialog stays
  // The printer stays stopped.
  ASSERT_TRUE(WaitTicks(3));
  EXPECT_EQ(Steps(), c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FWOrvaneFit,
    ::testing::Values(FitFailure{"exit12", "QX770_TAVELIN_EXIT_FWVERUP", "12", {1, 4, 5, 12}, 0x50230031u, 12},
                      FitFailure{"exit7", "QX770_TAVELIN_EXIT_FWVERUP", "7", {1, 4, 5, 12}, 0x5021003Au, 7},
                      FitFailure{"signal", "QX770_TAVELIN_SIGNAL_FWVERUP", "9", {1, 4, 5, 12}, 0x5021003Au, 1},
                      FitFailure{"missing", "", "", {1, 4, 12}, 0x5021003Au, 0}),
    [](const ::testing::TestParamInfo<FitFailure>& info) { return std::string(info.param.name); });

TEST_F(FWOrvane, TemperatureLinesEveryTenSecondsWhileOnline) {
  KnownPrinter("Temps=315,240,452,221,403\n");
  SetIni("TemperatureSaveCycle", "5000");  // above an hour: ten seconds
  Start();
  ASSERT_TRUE(WaitLog("[1] Job Port = "));
  ASSERT_NE(Open(), 0u);
  SetSerialTable();  // as the print-engine serial answer fills it
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,\[IDLE_OK  \],31\.5,24\.0,45\.2,22\.1,40\.3)");
  ASSERT_TRUE(WaitUntil([&] { return std::regex_search(TemperatureLog(), line); }, kWaitMs)) << TemperatureLog();
  const auto lines = [&] {
    const std::string text = TemperatureLog();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  // Lines more than ten of Orvane's seconds apart: at least one in 24 of
  // its timer's runs, which are a second or more apart, and at most one per
  // ten seconds of the time that passed (on a busy machine the timer's runs
  // lie further apart than a second).
  const nsdk::clk::Millis from = nsdk::clk::Now();
  const int before = lines();
  ASSERT_TRUE(WaitTicks(24));
  const int written = lines() - before;
  const auto passed = static_cast<nsdk::clk::Millis>(static_cast<double>(nsdk::clk::Now() - from) * kTimeScale);
  EXPECT_GE(written, 1);
  EXPECT_LE(written, passed / 10000 + 1) << "in " << passed << " ms of Orvane's time";
  // Offline: no lines.
  ASSERT_EQ(Sim({"detach", "1"}), 0);
  ASSERT_TRUE(WaitUntil([&] {
    VQSSTR_UnitInfo unit{};
    return store_.GetUnitStatusInfo(1, &unit) && unit.allPrm == 6;
  }, kWaitMs));
  ASSERT_TRUE(WaitTicks(2));
  const int offline = lines();
  ASSERT_TRUE(WaitTicks(24));
  EXPECT_EQ(lines(), offline);
  EXPECT_EQ(TemperatureLog().find("OFFLINE"), std::string::npos);
}

TEST_F(FWOrvane, NoTemperatureLinesWithoutASaveCycle) {
  KnownPrinter("Temps=315,240,452,221,403\n");
  SetIni("TemperatureSaveCycle", "0");
  Start();
  ASSERT_TRUE(WaitLog("[1] Job Port = "));
  ASSERT_NE(Open(), 0u);
  SetSerialTable();
  ASSERT_TRUE(WaitTicks(15));
  EXPECT_EQ(TemperatureLog(), "");
}

TEST_F(FWOrvane, StartUpExpiresOldTemperatureLogsAndSnapshotFolders) {
  const std::tm t = LocalNow();
  const int year = t.tm_year + 1900, month = t.tm_mon + 1;
  const int nextY = month == 12 ? year : year - 1, nextM = month == 12 ? 1 : month + 1;
  auto temperature = [](int y, int m) {
    char name[96];
    std::snprintf(name, sizeof name, "/Temperature_(%s)_%04d%02d.log", kSerial, y, m);
    return std::string(name);
  };
  for (const std::string& n : {temperature(year - 1, month), temperature(nextY, nextM),
                               std::string("/Temperature_(A1B2)_ABCDEF.log"), std::string("/Temperature_(A1B2)_2023.log")})
    std::ofstream(root_.LogDir() + n) << "line\n";
  // Snapshot folders around the cut-off of 30 days.
  auto day = [](int daysBack, int shift) {
    std::time_t at = std::time(nullptr) - static_cast<std::time_t>(daysBack) * 86400;
    std::tm d{};
    ::localtime_r(&at, &d);
    d.tm_mday += shift;
    d.tm_hour = 12;
    d.tm_isdst = -1;
    std::mktime(&d);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
    return std::string(text);
  };
  const std::string snapshots = root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT";
  const std::string gone = snapshots + "/" + kSerial + "_" + day(30, -1) + "235959";
  const std::string cutDay = snapshots + "/" + kSerial + "_" + day(30, 0) + "000000";
  for (const std::string& f : {gone, cutDay, snapshots + "/nounderscore"}) fs::create_directories(f + "/sub");
  std::ofstream(snapshots + "/X_" + day(100, 0) + "000000") << "a file\n";
  KnownPrinter();
  Start();
  EXPECT_FALSE(fs::exists(root_.LogDir() + temperature(year - 1, month)));
  for (const std::string& n : {temperature(nextY, nextM), std::string("/Temperature_(A1B2)_ABCDEF.log"),
                               std::string("/Temperature_(A1B2)_2023.log")})
    EXPECT_TRUE(fs::exists(root_.LogDir() + n)) << n;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(cutDay));
  EXPECT_TRUE(fs::exists(snapshots + "/nounderscore"));
  EXPECT_TRUE(fs::exists(snapshots + "/X_" + day(100, 0) + "000000"));
  EXPECT_TRUE(WaitLog("Not Snapshot Folder : nounderscore"));
  // Without the snapshot folder the next start says so.
  Stop();
  fs::remove_all(snapshots);
  Start();
  EXPECT_TRUE(WaitLog("[R] " + snapshots + " directory not exist"));
}

}  // namespace
}  // namespace qx770::test
