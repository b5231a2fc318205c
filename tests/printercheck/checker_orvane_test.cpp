// The printer checker in the real Orvane, on a temporary root, with the
// simulated printer behind the USB driver library and a client that opened
// the printer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "CommonUtility.h"
#include "checker_fixture.h"
#include "daemon_fixture.h"
#include "nsdk_ipc.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
constexpr int kWaitMs = 30000;

class CheckerOrvane : public ::testing::Test {
 protected:
  // Replaces the value of a key of QX770.INI (every key name is unique in it).
  void SetIni(const std::string& key, const std::string& value) {
    ASSERT_TRUE(SetQx770IniKey(root_, key, value)) << key;
  }
  // The root for one printer; `simExtra` adds settings of the simulated printer.
  void Configure(const std::string& simExtra = "") {
    root_.WriteInstallFile("PRINTERS.INI", std::string("[PRINTER01]\nNo=1\nDevName=QX770\nDevFile=") + kSerial + "\n");
    root_.WriteInstallFile("IOModules/QX770Sim.ini", std::string("[SIM]\nReadWaitMs=5\n[PRINTER01]\nSerial=") +
                                                         kSerial + "\n" + simExtra);
    SetIni("LOGLVL_PROC", "1");
    // The set-up steps belong to the firmware-update thread: off here.
    SetIni("AUTO_TIME_SETTING", "0");
    SetIni("COLLECT_PRINTER_INFO", "0");
    SetIni("SYNC_PRINTER_INFO", "0");
    SetIni("TemperatureCheckCycle", "0");
  }
  void Start() {
    orvane_ = std::make_unique<OrvaneProcess>(10.0);
    port_ = orvane_->WaitPublished(kWaitMs);
    ASSERT_NE(port_, 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    port_ = TestClient::Lookup("NSDK_IPC_MAIN");
    ASSERT_TRUE(client_.Start());
    ASSERT_TRUE(WaitLog("[1] Job Port = ")) << "printer 1 never came online";
    usbPort_ = TestClient::Lookup("NSDK_IPC_USB1");
    jobPort_ = TestClient::Lookup("NSDK_IPC_JOB1");
    ASSERT_TRUE(store_.InitializeSharedMem());
  }
  void TearDown() override {
    if (orvane_) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
  }
  // Waits until the printer is idle and ready (its first status notice has
  // been taken), so that the idle chain runs in that state.
  bool WaitIdle() {
    return WaitUntil([&] { return Record().unitInfo.allPrm == VQSINFO_SALLIDLOK; }, kWaitMs);
  }
  unsigned Open() {
    Frame reply;
    if (client_.Send(port_, MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})) != 0) return 0;
    while (client_.Receive(reply, kWaitMs))
      if (reply.header.cmd == MCD_MAIN_RS_PRNOPEN) return U32At(reply.body, 0) == 0 ? U32At(reply.body, 4) : 0;
    return 0;
  }
  // The next event notice to the client (other notices are passed over).
  Frame Event() {
    Frame f;
    while (client_.Receive(f, kWaitMs))
      if (f.header.cmd == MCD_MAIN_NT_EVENT) return f;
    return Frame{};
  }
  std::string Log() { return ReadDaemonLog(root_.LogDir()); }
  bool WaitLog(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, kWaitMs);
  }
  int LogCount(const std::string& text) { return DaemonLogCount(root_.LogDir(), text); }
  // Waits for n more runs of the main thread's sequence timer.
  bool WaitTicks(int n) { return WaitSequenceTicks(root_.LogDir(), n, kWaitMs); }
  int Sim(const std::vector<std::string>& args, std::string* out = nullptr) { return RunSim(args, out); }
  // How many control blocks of a command the simulated printer received.
  int Commands(unsigned command) {
    std::string out;
    Sim({"received", "1"}, &out);
    char want[16];
    std::snprintf(want, sizeof want, "%02x %02x %02x %02x", command >> 24, (command >> 16) & 0xFF,
                  (command >> 8) & 0xFF, command & 0xFF);
    int n = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::size_t colon = line.find(": ");
      if (line.rfind("ctrl[", 0) == 0 && colon != std::string::npos && line.compare(colon + 2 + 12, 11, want) == 0)
        ++n;
    }
    return n;
  }
  int PjlLines(const std::string& text) {
    std::string out;
    Sim({"received", "1"}, &out);
    int n = 0;
    for (auto p = out.find("] " + text); p != std::string::npos; p = out.find("] " + text, p + 1)) ++n;
    return n;
  }
  // The bodies of the frames of a code that arrived at a receiver's port.
  std::vector<std::string> FramesTo(unsigned short port, unsigned short cmd) {
    char head[64];
    std::snprintf(head, sizeof head, " dst:%x cmd:%x len:", port, cmd);
    std::vector<std::string> bodies;
    std::string log = Log();
    for (auto p = log.find(head); p != std::string::npos; p = log.find(head, p + 1)) {
      if (log.rfind("NSDK_IPC RECV:", p) < log.rfind('\n', p) + 1) continue;
      std::size_t data = log.find("[DATA]", p), end = log.find(" [END]", p);
      bodies.push_back(log.substr(data + 6, end - data - 6));
    }
    return bodies;
  }
  strPrinterStateType Record() {
    strPrinterStateType* r = store_.GetPrintInfo(1);
    return r ? *r : strPrinterStateType{};
  }
  bool HasStatus(unsigned code) {
    strPrinterStateType r = Record();
    for (unsigned w : r.pe.peStatus)
      if (w == code) return true;
    return false;
  }
  std::vector<unsigned> Status() {
    strPrinterStateType r = Record();
    std::vector<unsigned> v;
    for (unsigned w : r.pe.peStatus)
      if (w) v.push_back(w);
    return v;
  }
  // Waits until the stored print-engine status words are these.
  bool StatusBecomes(const std::vector<unsigned>& words) {
    return WaitUntil([&] { return Status() == words; }, kWaitMs);
  }
  std::string PeLog() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "/PE.%s.%04d%02d.log", kSerial, local.tm_year + 1900, local.tm_mon + 1);
    return ReadFile(root_.LogDir() + name);
  }

  TempRoot root_{true};
  std::unique_ptr<OrvaneProcess> orvane_;
  TestClient client_;
  CommonUtility store_;
  unsigned short port_ = 0, usbPort_ = 0, jobPort_ = 0;
};

TEST_F(CheckerOrvane, OnlineChainAtTheSimulator) {
  Configure("UserVer=0x12345678\n");
  Start();
  ASSERT_TRUE(WaitTicks(3));
  EXPECT_EQ(Commands(0x00100015), 0) << "no request without an open host";
  ASSERT_EQ(Open(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return PjlLines("@PJL INFO ID") == 1; }, kWaitMs));
  EXPECT_EQ(PjlLines("@PJL INFO SERIALNUMBER"), 1);
  EXPECT_EQ(Commands(0x00100015), 1);
  EXPECT_EQ(Commands(0x00100022), 1);
  // Once per online period.
  ASSERT_TRUE(WaitTicks(3));
  EXPECT_EQ(Commands(0x00100015), 1);
  EXPECT_EQ(Commands(0x00100022), 1);
  EXPECT_EQ(PjlLines("@PJL INFO ID"), 1);
  // The configuration, re-packed, and the firmware half of the version.
  PrinterConfig cfg{};
  ASSERT_TRUE(store_.GetPrinterConfig(1, &cfg));
  EXPECT_EQ(cfg.UserVer, 0x01023400u);
  EXPECT_EQ(cfg.DryModeTempThreshold, -10);
  const std::uint8_t version[4] = {1, 2, 0x34, 0};
  EXPECT_EQ(std::memcmp(Record().version.fwVersion, version, 4), 0);
  EXPECT_NE(Log().find("*****  DryModeTempThreshold = -10"), std::string::npos);
  // The job receiver was told to reload its drying parameters.
  EXPECT_TRUE(WaitUntil([&] { return !FramesTo(jobPort_, MCD_JOB_NT_CHANGEDRYMODEPARAM).empty(); }, kWaitMs));
  EXPECT_EQ(FramesTo(jobPort_, MCD_JOB_NT_CHANGEDRYMODEPARAM), std::vector<std::string>{" 01 00 00 00"});
}

struct IdleForm {
  const char* name;
  const char* notUse;
  const char* tempCycle;
  int ope, roll, mntCat;
};

void PrintTo(const IdleForm& form, std::ostream* os) { *os << form.name; }

class IdleChain : public CheckerOrvane, public ::testing::WithParamInterface<IdleForm> {};

TEST_P(IdleChain, OneChainPerIdlePeriod) {
  const IdleForm& form = GetParam();
  Configure(
      "Temps=-25,230,45,240,300\nInstallDate=2025,-1,7\nMntCat=20\n"
      "Rolls=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,"
      "38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60\n");
  SetIni("NOTUSEPRINTERINFO", form.notUse);
  SetIni("TemperatureCheckCycle", form.tempCycle);
  Start();
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(Open(), 1u);
  ASSERT_TRUE(WaitLog("*****  ucMntCatRemain = 20"));
  ASSERT_TRUE(WaitTicks(3));
  // With the temperature polling on, the operating information is asked by
  // the polling (once a second), not by the idle chain.
  if (form.ope < 0) EXPECT_TRUE(WaitUntil([&] { return Commands(0x00100016) >= 1; }, kWaitMs));
  else EXPECT_EQ(Commands(0x00100016), form.ope);
  EXPECT_EQ(Commands(0x0010001C), form.roll);
  EXPECT_EQ(Commands(0x00100025), form.mntCat);
  EXPECT_EQ(Record().pe.mntCatRemain, 20u);
  if (form.ope) {
    PrinterOperatingInfo ope{};
    EXPECT_TRUE(WaitUntil([&] { return store_.GetPrinterOperatingInfo(1, &ope) && ope.HeadTemp == -25; }, kWaitMs));
    EXPECT_EQ(ope.HeadTemp, -25);
    EXPECT_EQ(Record().setUpInfo.installMonth, -1);
    EXPECT_EQ(Record().setUpInfo.installYear, 2025);
  }
  if (form.roll) {
    std::vector<std::string> checks;
    for (int k = 0; k < 60; ++k) checks.push_back(std::to_string(16916 + 2 * k) + ":u16=" + std::to_string(k + 1));
    EXPECT_EQ(RunProgram(BinDir() + "/store_raw_check", checks), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, IdleChain,
                         ::testing::Values(IdleForm{"OperatingRollCartridge", "0", "0", 1, 1, 1},
                                           IdleForm{"RollCartridge", "0", "1000", -1, 1, 1},
                                           IdleForm{"CartridgeOnly", "2", "0", 0, 0, 1}),
                         [](const ::testing::TestParamInfo<IdleForm>& i) { return std::string(i.param.name); });

TEST_F(CheckerOrvane, CartridgeExchangesOverIdlePeriods) {
  Configure("MntCat=20\n");
  Start();
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(Open(), 1u);
  ASSERT_TRUE(WaitLog("*****  ucMntCatRemain = 20"));
  const std::string consumables = root_.InstallDir() + "/Consumable_" + kSerial + ".tmp";
  const std::string exchanges = root_.LogDir() + "/Consumables_exchanges_" + kSerial + ".csv";
  // The file is written just after the answer's log lines.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(consumables) == "100,100,100,100,20,\n"; }, kWaitMs));
  struct Step {
    const char* remain;
    const char* file;
    int lines;
  } steps[] = {{"95", "100,100,100,100,95,\n", 1}, {"90", "100,100,100,100,90,\n", 1}};
  for (const Step& s : steps) {
    const int answers = LogCount("***** MCD_USB_RS_GETMNTCAT recieve");
    SCOPED_TRACE(s.remain);
    // A new idle period: power saving and back.
    ASSERT_EQ(Sim({"set", "1", std::string("mntcat=") + s.remain, "mcstatus=9"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return Record().transInfo == 9; }, kWaitMs));
    ASSERT_EQ(Sim({"set", "1", "mcstatus=2"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return LogCount("***** MCD_USB_RS_GETMNTCAT recieve") > answers; }, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(consumables) == s.file; }, kWaitMs));
    std::string text = ReadFile(exchanges);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), s.lines) << text;
  }
  EXPECT_NE(ReadFile(exchanges).find(",MaintenanceCartridge,95,20,"), std::string::npos);
}

TEST_F(CheckerOrvane, OfflineOnlineAndTheHoldAfterPrinting) {
  Configure();
  Start();
  ASSERT_EQ(Open(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Commands(0x00100022) == 1; }, kWaitMs));
  ASSERT_TRUE(WaitLog("Request GetOpeInfo\u3000Send!!"));

  // Printing, then done with nothing reserved: five ticks without requests.
  ASSERT_EQ(Sim({"set", "1", "mcstatus=3"}), 0);
  ASSERT_TRUE(WaitLog("Immediate update!!"));
  ASSERT_EQ(Sim({"set", "1", "mcstatus=2"}), 0);
  ASSERT_TRUE(WaitLog("Stabilization wait!!"));
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Request GetOpeInfo\u3000Send!!") == 2; }, kWaitMs));
  {
    std::string log = Log();
    std::size_t hold = log.find("Stabilization wait!!");
    std::size_t released = log.find("[1] PrinterStatus[0]", hold);
    std::size_t request = log.find("Request GetOpeInfo\u3000Send!!", hold);
    ASSERT_NE(released, std::string::npos);
    EXPECT_LT(released, request) << "an information request went out during the hold";
  }

  // Unplugged: offline.
  ASSERT_EQ(Sim({"detach", "1"}), 0);
  Frame raised = Event();
  EXPECT_EQ(U32At(raised.body, 157), 0x50210006u);
  EXPECT_EQ(U32At(raised.body, 161), 1u);
  // The printer's volatile status is reset in the store.
  EXPECT_TRUE(WaitUntil([&] { return Record().transInfo == 0 && Record().pe.peStatus[0] == 0; }, kWaitMs));
  EXPECT_EQ(Record().unitInfo.allPrm, static_cast<unsigned>(VQSINFO_SALLOFFLN));
  // The job thread and the USB side are told on connections of their own:
  // either notice may arrive first.
  ASSERT_TRUE(WaitUntil([&] {
    return !FramesTo(usbPort_, MCD_MAIN_NT_PRNERR).empty() && !FramesTo(jobPort_, MCD_MAIN_NT_PRNERR).empty();
  }, kWaitMs));
  EXPECT_EQ(FramesTo(jobPort_, MCD_MAIN_NT_PRNERR), std::vector<std::string>{" 01 00 00 00"});
  EXPECT_EQ(FramesTo(usbPort_, MCD_MAIN_NT_PRNERR), std::vector<std::string>{" 01 00 00 00"});

  // Plugged in again, with a failing configuration answer: the event is
  // cleared, and the online chain starts over and goes on.
  ASSERT_EQ(Sim({"set", "1", "answerword=0x00100015,1,1"}), 0);
  ASSERT_EQ(Sim({"attach", "1"}), 0);
  Frame cleared = Event();
  EXPECT_EQ(U32At(cleared.body, 157), 0x50210006u);
  EXPECT_EQ(U32At(cleared.body, 161), 2u);
  ASSERT_TRUE(WaitUntil([&] { return Commands(0x00100022) == 2; }, kWaitMs));
  EXPECT_EQ(Commands(0x00100015), 2);
  EXPECT_NE(Log().find("Result is not Success uiResult = 1"), std::string::npos);
}

TEST_F(CheckerOrvane, PrintEngineStatusFromTheSimulator) {
  Configure();
  Start();
  ASSERT_EQ(Open(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Commands(0x00100022) == 1; }, kWaitMs));

  // An error from the engine's text: event, log line, snapshot, error notice.
  ASSERT_EQ(Sim({"set", "1", "sts=10001/40800", "errtext=ERR-12x"}), 0);
  Frame ev = Event();
  EXPECT_EQ(U32At(ev.body, 157), 40812u);
  EXPECT_TRUE(StatusBecomes({10001, 40812}));
  const std::regex line(R"(\d{4}/\d\d/\d\d,\d\d:\d\d:\d\d,\d{3},E-9F6C,00009f6c,Print-engine error 12: the print head must be checked\.,\n)");
  EXPECT_TRUE(std::regex_match(PeLog(), line)) << PeLog();
  EXPECT_TRUE(WaitLog("[1] MakeSnapShotLog called"));
  EXPECT_TRUE(WaitUntil([&] { return !FramesTo(jobPort_, MCD_MAIN_NT_PRNERR).empty(); }, kWaitMs));
  EXPECT_EQ(FramesTo(jobPort_, MCD_MAIN_NT_PRNERR).back(), " 01 00 00 00");

  // A code that is not shown is dropped.
  ASSERT_EQ(Sim({"set", "1", "sts=10001/40801", "errtext="}), 0);
  ev = Event();
  EXPECT_EQ(U32At(ev.body, 157), 40812u);
  EXPECT_EQ(U32At(ev.body, 161), 2u);
  EXPECT_TRUE(StatusBecomes({10001}));

  // Deemed ink errors and codes without an entry: one 0xA2F1, one 0xFFFFFFFF.
  ASSERT_EQ(Sim({"set", "1", "sts=10001/41717/41717/60001/60002"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasStatus(0xFFFFFFFFu); }, kWaitMs));
  EXPECT_TRUE(StatusBecomes({10001, 0xA2F1, 0xFFFFFFFFu}));
  const std::regex three(
      R"([^\n]*,E-9F6C,00009f6c,[^\n]*\n)"
      R"(\d{4}/\d\d/\d\d,\d\d:\d\d:\d\d,\d{3},none,0000a2f5,none,\n)"
      R"(\d{4}/\d\d/\d\d,\d\d:\d\d:\d\d,\d{3},E-FFFF,ffffffff,An undefined print-engine error occurred\.,\n)");
  EXPECT_TRUE(std::regex_match(PeLog(), three)) << PeLog();

  // An empty ink that the engine does not report itself, then the
  // cartridge-replace code.
  ASSERT_EQ(Sim({"set", "1", "sts=10001", "inkendcode=0", "ink=0,100,100,100"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasStatus(40012); }, kWaitMs));
  EXPECT_TRUE(StatusBecomes({10001, 40012}));
  EXPECT_TRUE(WaitLog("0x0000801F / errorKind=0"));
  ASSERT_EQ(Sim({"set", "1", "sts=10001/40101"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasStatus(40102); }, kWaitMs));
  EXPECT_TRUE(StatusBecomes({10001, 40102}));

  // Ink exchanges.
  ASSERT_EQ(Sim({"set", "1", "sts=10001", "ink=100,20,100,100"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return Record().pe.inkRemain[1] == 20; }, kWaitMs));
  ASSERT_EQ(Sim({"set", "1", "ink=100,95,100,100"}), 0);
  const std::string exchanges = root_.LogDir() + "/Consumables_exchanges_" + kSerial + ".csv";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(exchanges).find(",INK_C,95,20,") != std::string::npos; }, kWaitMs));

  // The snapshot of the engine error was taken.
  bool snapshot = false;
  std::error_code ec;
  for (fs::directory_iterator it(root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT", ec), end; !ec && it != end;
       it.increment(ec))
    snapshot = snapshot || it->path().filename().string().rfind(std::string(kSerial) + "_", 0) == 0;
  EXPECT_TRUE(snapshot);
}

TEST_F(CheckerOrvane, HeadCleaningStartAndEnd) {
  Configure();
  Start();
  ASSERT_EQ(Open(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Commands(0x00100022) == 1; }, kWaitMs));
  ASSERT_EQ(Sim({"clean", "1", "1500"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return FramesTo(jobPort_, MCD_JOB_NT_HEAD_CLEANING).size() == 2; }, kWaitMs));
  EXPECT_EQ(FramesTo(jobPort_, MCD_JOB_NT_HEAD_CLEANING),
            (std::vector<std::string>{" 01 00 00 00 00 00 00 00", " 01 00 00 00 01 00 00 00"}));
  // The printer is told, once; its acknowledgement starts no new cleaning.
  ASSERT_TRUE(WaitUntil([&] { return Commands(0x4010000A) == 1; }, kWaitMs));
  ASSERT_TRUE(WaitTicks(5));
  EXPECT_EQ(Commands(0x4010000A), 1);
  EXPECT_EQ(FramesTo(jobPort_, MCD_JOB_NT_HEAD_CLEANING).size(), 2u);
}

TEST_F(CheckerOrvane, CancelButtonAndGarbledDeviceIds) {
  Configure();
  Start();
  ASSERT_EQ(Open(), 1u);
  const VQSSTR_PrintNumInfo counts{1, 0, 0};
  ASSERT_TRUE(store_.SetPrintNumInfo(1, &counts));
  ASSERT_EQ(Sim({"button", "1", "hold"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return !FramesTo(jobPort_, MCD_JOB_RQ_PRNCTL).empty(); }, kWaitMs));
  EXPECT_EQ(FramesTo(jobPort_, MCD_JOB_RQ_PRNCTL), std::vector<std::string>{" 00 00 00 00 01 00 00 00"});
  ASSERT_EQ(Sim({"button", "1", "release"}), 0);
  Frame ev = Event();
  EXPECT_EQ(U32At(ev.body, 157), 0x50210002u);
  // Device IDs that come out garbled are logged; the server serves on.
  ASSERT_EQ(Sim({"garble", "1", "5"}), 0);
  ASSERT_TRUE(WaitTicks(3));
  EXPECT_TRUE(orvane_->Running());
  Frame reply;
  ASSERT_EQ(client_.Send(port_, MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})), 0);
  bool answered = false;
  while (!answered && client_.Receive(reply, kWaitMs)) answered = reply.header.cmd == MCD_MAIN_RS_PRNOPEN;
  EXPECT_TRUE(answered);
}

TEST_F(CheckerOrvane, StartUpExpiresTheLogsOfAYearAgo) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char old[64], recent[64];
  std::snprintf(old, sizeof old, "/PE.%s.%04d%02d.log", kSerial, local.tm_year + 1900 - 1, local.tm_mon + 1);
  std::snprintf(recent, sizeof recent, "/PE.%s.%04d%02d.log", kSerial, local.tm_year + 1900, local.tm_mon + 1);
  std::ofstream(root_.LogDir() + old) << "old\n";
  std::ofstream(root_.LogDir() + recent) << "recent\n";
  std::ofstream(root_.LogDir() + "/PE.notes.txt") << "not ours\n";
  Configure();
  Start();
  EXPECT_FALSE(fs::exists(root_.LogDir() + old));
  EXPECT_TRUE(fs::exists(root_.LogDir() + recent));
  EXPECT_TRUE(fs::exists(root_.LogDir() + "/PE.notes.txt"));
}

}  // namespace
}  // namespace qx770::test
