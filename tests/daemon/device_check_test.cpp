// The real Orvane with the simulated printers and a private CUPS scheduler:
// discovery, registration with print queues, automatic change and the
// manual exchange, and the requests that reach the printers.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "nsdk_ipc.h"
#include "private_scheduler.h"
#include "standin_record.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using namespace qx770::test;

constexpr int kWaitMs = 30000;

class DeviceCheckRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups_.Start());
    // No printer attached until the test plugs one in.
    ASSERT_EQ(Sim({"detach", "1"}), 0);
  }
  void TearDown() override {
    if (orvane_) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
    ::unsetenv("QX770_TAVELIN_DELAY_MS");
  }
  int Sim(const std::vector<std::string>& args, std::string* out = nullptr) {
    return RunProgram(BinDir() + "/qx770-sim", args, out);
  }
  void StartOrvane() {
    // Time runs four times faster: a pass every 750 ms, and lpadmin still
    // has 7.5 s of real time on a loaded machine.
    orvane_ = std::make_unique<OrvaneProcess>(4.0);
    port_ = orvane_->WaitPublished(kWaitMs);
    ASSERT_NE(port_, 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    ASSERT_TRUE(client_.Start());
  }
  std::string Log() { return ReadDaemonLog(root_.LogDir()); }
  int Count(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, int times = 1) {
    return WaitUntil([&] { return Count(text) >= times; }, kWaitMs);
  }
  std::string PrintersIni() { return ReadFile(root_.InstallDir() + "/PRINTERS.INI"); }
  // The notifier's starts as it recorded them, once there are at least n: it
  // records its call itself, a moment after the server has started it.
  std::vector<std::vector<std::string>> NotifierCalls(std::size_t n) {
    WaitUntil([&] { return qx770::standin::ReadCalls("Pellinor").size() >= n; }, kWaitMs);
    return qx770::standin::ReadCalls("Pellinor");
  }
  std::string Lpstat(const std::vector<std::string>& args) {
    std::string out;
    cups_.Lpstat(args, &out);
    return out;
  }
  // Waits until lpstat's answer to `args` holds `text`.
  bool WaitLpstat(const std::vector<std::string>& args, const std::string& text) {
    return WaitUntil([&] { return Lpstat(args).find(text) != std::string::npos; }, kWaitMs);
  }
  static std::string Device(const std::string& queue, const std::string& serial) {
    return "device for " + queue + ": QX770usb://QUORVEX/Stravelle%20QX770?serial=" + serial + "\n";
  }
  int StoreCheck(const std::vector<std::string>& checks) {
    return RunProgram(BinDir() + "/store_raw_check", checks);
  }
  // The status store's record offset of a printer.
  static std::string At(unsigned int printerNo, unsigned int offset, const std::string& check) {
    return std::to_string(4 + 836 * (printerNo - 1) + offset) + ":" + check;
  }
  void SetUnit(unsigned int printerNo, unsigned int state) {
    CommonUtility u;
    ASSERT_TRUE(u.InitializeSharedMem());
    VQSSTR_UnitInfo unit{state, 0};
    ASSERT_TRUE(u.SetUnitStatusInfo(printerNo, &unit));
  }
  bool SimOpen(unsigned int n) {
    return WaitUntil([&] {
      std::string out;
      Sim({"show", std::to_string(n)}, &out);
      return out.find("open=yes") != std::string::npos;
    }, kWaitMs);
  }
  // Sends a request and takes the next frame that comes back.
  bool Ask(unsigned short code, const Bytes& body, Frame& reply) {
    return client_.Send(port_, code, body) == 0 && client_.Receive(reply, kWaitMs);
  }
  unsigned int Open(unsigned int printerNo) {
    Frame reply;
    if (!Ask(nsdk::ipc::CodeForPrinter(MCD_MAIN_RQ_PRNOPEN, printerNo), U32s({printerNo, 0}), reply)) return 0;
    return reply.header.cmd == MCD_MAIN_RS_PRNOPEN && U32At(reply.body, 0) == 0 ? U32At(reply.body, 4) : 0;
  }

  TempRoot root_{true};
  PrivateScheduler cups_;
  std::unique_ptr<OrvaneProcess> orvane_;
  TestClient client_;
  unsigned short port_ = 0;
};

TEST_F(DeviceCheckRun, NewPrintersAreRegisteredWithListQueueStoreAndNotifier) {
  // The set-up of the new printers (which ends by removing their exchange
  // markers) takes its time here: its first step lasts ten minutes.
  ::setenv("QX770_TAVELIN_DELAY_MS", "600000", 1);
  StartOrvane();
  ASSERT_EQ(Sim({"attach", "1", "SER1"}), 0);
  ASSERT_TRUE(WaitLog("********add printer id=1"));
  EXPECT_EQ(PrintersIni(), "[PRINTER01]\nNo=1\nDevFile=SER1\nDevName=QUORVEX QX770\n");
  EXPECT_EQ(Lpstat({"-v"}), Device("QX770_Printer", "SER1"));
  EXPECT_NE(Lpstat({"-l", "-p", "QX770_Printer"}).find("Description: QUORVEX QX770\n"), std::string::npos);
  EXPECT_NE(Lpstat({"-a", "QX770_Printer"}).find("QX770_Printer accepting requests"), std::string::npos);
  auto calls = NotifierCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"1"});
  EXPECT_EQ(StoreCheck({At(1, 0, "u32=1"), At(1, 4, "str=SER1")}), 0);
  EXPECT_TRUE(fs::exists(root_.InstallDir() + "/autoexchange01.tmp"));
  EXPECT_TRUE(SimOpen(1));

  ASSERT_EQ(Sim({"attach", "2", "SER2"}), 0);
  ASSERT_TRUE(WaitLog("********add printer id=2"));
  EXPECT_EQ(PrintersIni(),
            "[PRINTER01]\nNo=1\nDevFile=SER1\nDevName=QUORVEX QX770\n"
            "[PRINTER02]\nNo=2\nDevFile=SER2\nDevName=QUORVEX QX770-2\n");
  EXPECT_EQ(Lpstat({"-v"}), Device("QX770_Printer", "SER1") + Device("QX770_Printer_2", "SER2"));
  EXPECT_NE(Lpstat({"-l", "-p", "QX770_Printer_2"}).find("Description: QUORVEX QX770-2\n"), std::string::npos);
  EXPECT_EQ(StoreCheck({At(2, 0, "u32=2"), At(2, 4, "str=SER2")}), 0);
  calls = NotifierCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::vector<std::string>{"2"});
  EXPECT_TRUE(SimOpen(2));
}

TEST_F(DeviceCheckRun, KnownPrinterStartsWithoutQueueWorkAndReplugChangesNothing) {
  const std::string ini = "[PRINTER02]\nNo=2\nDevFile=SER7\nDevName=Lab printer\n";
  root_.WriteInstallFile("PRINTERS.INI", ini);
  StartOrvane();
  ASSERT_EQ(Sim({"attach", "1", "SER7"}), 0);
  ASSERT_TRUE(WaitLog("********update printer id=2"));
  EXPECT_TRUE(SimOpen(1));
  EXPECT_EQ(PrintersIni(), ini);
  EXPECT_EQ(Lpstat({"-v"}).find("QX770_Printer"), std::string::npos);  // lpadmin never ran
  // Seen again on every pass: nothing more happens.
  ASSERT_EQ(Sim({"attach", "2", "OTHER1"}), 0);
  ASSERT_TRUE(WaitLog("********add printer id=1"));
  EXPECT_EQ(Count("********update printer id=2"), 1);

  // Unplugged and plugged in again: only the refused start.
  ASSERT_EQ(Sim({"detach", "1"}), 0);
  ASSERT_EQ(Sim({"attach", "2", "OTHER1"}), 0);
  ASSERT_TRUE(WaitLog("printer [SER7] detached"));
  // The next pass without SER7 is followed by one with it again.
  int passesBefore = Count("SetPrinterDevice failed. RC=0");
  ASSERT_EQ(Sim({"attach", "1"}), 0);
  ASSERT_TRUE(WaitLog("USB-ComMain Clase already exist. RC=0"));
  ASSERT_TRUE(WaitLog("SetPrinterDevice failed. RC=0", passesBefore + 1));
  EXPECT_EQ(Count("USB-ComMain StartUp failed. RC=0"), 1);
  EXPECT_EQ(Count("********update printer id=2"), 2);
  EXPECT_EQ(Count("********add printer id="), 1);
  EXPECT_EQ(PrintersIni(), ini + "[PRINTER01]\nNo=1\nDevFile=OTHER1\nDevName=QUORVEX QX770\n");
}

TEST_F(DeviceCheckRun, AutomaticChangeTakesTheFirstOfflinePrinterNotBackOnThisPass) {
  root_.WriteInstallFile("PRINTERS.INI",
                         "[PRINTER01]\nNo=1\nDevFile=SER1\nDevName=QUORVEX QX770\n"
                         "[PRINTER03]\nNo=3\nDevFile=OLD3\nDevName=Lab three\n"
                         "[PRINTER05]\nNo=5\nDevFile=OLD5\nDevName=QUORVEX QX770-5\n");
  StartOrvane();
  ASSERT_EQ(Sim({"attach", "1", "SER1"}), 0);
  ASSERT_TRUE(SimOpen(1));  // both threads of printer 1 have started
  // Printer 1 is online; 3 and 5 have not been attached since the start.
  SetUnit(1, 2);
  ASSERT_EQ(StoreCheck({"0:u32=0"}), 0);
  ASSERT_EQ(client_.Send(port_, MCD_MAIN_RQ_SETAUTOCHNG, U32s({1})), 0);
  // No reply: the next frame is the answer to a later request.
  Frame reply;
  ASSERT_TRUE(Ask(MCD_MAIN_RQ_PRNMANUCHNG, U32s({0, 0}), reply));
  EXPECT_EQ(reply.header.cmd, MCD_MAIN_RS_PRNMANUCHNG);
  EXPECT_EQ(StoreCheck({"0:u32=1"}), 0);

  // A new serial and printer 3's own on one pass: the new one takes 5.
  ASSERT_EQ(Sim({"serials", HexBytes(std::string("SER1\0NEW2\0OLD3\0", 15))}), 0);
  ASSERT_TRUE(WaitLog("********change printer id=5\n"));
  EXPECT_NE(PrintersIni().find("[PRINTER05]\nNo=5\nDevFile=NEW2\nDevName=QUORVEX QX770-5\n"), std::string::npos);
  EXPECT_TRUE(WaitLpstat({"-v"}, Device("QX770_Printer_5", "NEW2")));
  EXPECT_EQ(StoreCheck({At(5, 0, "u32=5"), At(5, 4, "str=NEW2"), At(3, 4, "str=OLD3")}), 0);
  EXPECT_TRUE(fs::exists(root_.InstallDir() + "/autoexchange05.tmp"));
  ASSERT_TRUE(WaitLog("********update printer id=3"));

  // Next a new serial alone: offline printer 3 is replaced, keeping its description.
  ASSERT_EQ(Sim({"serials", "clear"}), 0);
  ASSERT_EQ(Sim({"attach", "2", "NEW1"}), 0);
  ASSERT_TRUE(WaitLog("********change printer id=3\n"));
  EXPECT_NE(PrintersIni().find("[PRINTER03]\nNo=3\nDevFile=NEW1\nDevName=Lab three\n"), std::string::npos);
  EXPECT_TRUE(WaitLpstat({"-v"}, Device("QX770_Printer_3", "NEW1")));
  EXPECT_TRUE(WaitLpstat({"-l", "-p", "QX770_Printer_3"}, "Description: Lab three\n"));
  EXPECT_EQ(StoreCheck({At(3, 0, "u32=3"), At(3, 4, "str=NEW1")}), 0);
  // The slot's running communicator opens the new serial.
  EXPECT_TRUE(SimOpen(2));
  EXPECT_EQ(Count("********add printer id="), 0);
}

TEST_F(DeviceCheckRun, ManualExchangeMovesThePrinterAndFreesItsNumber) {
  root_.WriteInstallFile("PRINTERS.INI",
                         "[PRINTER01]\nNo=1\nDevFile=SER1\nDevName=Front desk\n"
                         "[PRINTER04]\nNo=4\nDevFile=SER4\nDevName=QUORVEX QX770-4\n");
  StartOrvane();
  ASSERT_EQ(Sim({"attach", "1", "SER4"}), 0);
  ASSERT_TRUE(WaitLog("********update printer id=4"));
  ASSERT_TRUE(SimOpen(1));
  // The queues of both printers, as registration made them.
  for (unsigned int n : {1u, 4u}) {
    std::string q = n == 1 ? "QX770_Printer" : "QX770_Printer_4";
    ASSERT_EQ(RunProgram("/usr/sbin/lpadmin", {"-p", q, "-D", "x", "-m",
                                               "/Library/Printers/PPDs/Contents/Resources/Quorvex QX770.ppd.gz",
                                               "-v", "QX770usb://QUORVEX/Stravelle%20QX770?serial=SER" +
                                               std::to_string(n), "-E"}),
              0);
  }
  // Refused without change: the same number twice, a number without a
  // serial, numbers out of range, the scheduler gone.
  Frame reply;
  for (const Bytes& body : {U32s({1, 1}), U32s({1, 7}), U32s({0, 4}), U32s({1, 17})}) {
    ASSERT_TRUE(Ask(MCD_MAIN_RQ_PRNMANUCHNG, body, reply));
    EXPECT_EQ(reply.header.cmd, MCD_MAIN_RS_PRNMANUCHNG);
    EXPECT_EQ(reply.body, U32s({1}));
  }
  std::string ini = PrintersIni();
  cups_.Stop();
  ASSERT_TRUE(Ask(MCD_MAIN_RQ_PRNMANUCHNG, U32s({1, 4}), reply));
  EXPECT_EQ(reply.body, U32s({1}));
  EXPECT_EQ(PrintersIni(), ini);
  EXPECT_EQ(StoreCheck({At(1, 4, "str=SER1"), At(4, 0, "u32=4"), At(4, 4, "str=SER4")}), 0);
  ASSERT_TRUE(cups_.Start());

  ASSERT_TRUE(Ask(MCD_MAIN_RQ_PRNMANUCHNG, U32s({1, 4}), reply));
  EXPECT_EQ(reply.header.cmd, MCD_MAIN_RS_PRNMANUCHNG);
  EXPECT_EQ(reply.header.len, 4);
  EXPECT_EQ(reply.body, U32s({0}));
  EXPECT_EQ(PrintersIni(),
            "[PRINTER01]\nNo=1\nDevFile=SER4\nDevName=Front desk\n"
            "[PRINTER04]\nNo=0\nDevFile=\nDevName=\n");
  EXPECT_TRUE(WaitUntil([&] { return Lpstat({"-v"}) == Device("QX770_Printer", "SER4"); }, kWaitMs));
  EXPECT_EQ(StoreCheck({At(1, 0, "u32=1"), At(1, 4, "str=SER4"), At(4, 0, "u32=65535"), At(4, 4, "zero=255")}), 0);
  // Printer 1's threads, created by the exchange, start and open the printer.
  ASSERT_TRUE(WaitLog("[1] printer threads started"));
  EXPECT_NE(TestClient::Lookup("NSDK_IPC_USB1"), 0);
  EXPECT_NE(TestClient::Lookup("NSDK_IPC_JOB1"), 0);
  EXPECT_EQ(qx770::standin::ReadCalls("Pellinor").size(), 2u);  // the two started with the server only

  // A new printer takes the freed number and writes its section afresh.
  ASSERT_EQ(Sim({"attach", "2", "SER9"}), 0);
  ASSERT_TRUE(WaitLog("********add printer id=2"));
  ASSERT_EQ(Sim({"attach", "3", "SER10"}), 0);
  ASSERT_TRUE(WaitLog("********add printer id=3"));
  ASSERT_EQ(Sim({"attach", "4", "SER11"}), 0);
  ASSERT_TRUE(WaitLog("********add printer id=4"));
  EXPECT_NE(PrintersIni().find("[PRINTER04]\nNo=4\nDevFile=SER11\nDevName=QUORVEX QX770-4\n"), std::string::npos);
}

TEST_F(DeviceCheckRun, RegistrationWithoutSchedulerIsTriedAgainLater) {
  StartOrvane();
  cups_.Stop();
  ASSERT_EQ(Sim({"attach", "1", "SER1"}), 0);
  ASSERT_TRUE(WaitLog("ExecutePrnDrvInstallerForMac canceled", 2));
  EXPECT_EQ(Count("********add printer id="), 0);
  EXPECT_EQ(PrintersIni().find("[PRINTER01]\n"), std::string::npos);
  EXPECT_EQ(StoreCheck({At(1, 0, "u32=65535"), At(1, 4, "zero=255")}), 0);
  EXPECT_FALSE(fs::exists(root_.InstallDir() + "/autoexchange01.tmp"));
  EXPECT_TRUE(qx770::standin::ReadCalls("Pellinor").empty());

  ASSERT_TRUE(cups_.Start());
  ASSERT_TRUE(WaitLog("********add printer id=1"));
  EXPECT_EQ(PrintersIni(), "[PRINTER01]\nNo=1\nDevFile=SER1\nDevName=QUORVEX QX770\n");
  EXPECT_EQ(Lpstat({"-v"}), Device("QX770_Printer", "SER1"));
  EXPECT_EQ(NotifierCalls(1).size(), 1u);
}

TEST_F(DeviceCheckRun, RawDriverListsAndShortBodiesLeaveItServing) {
  StartOrvane();
  const std::string long255(255, 'A');
  const std::string long256(256, 'B');
  struct Case {
    std::string bytes;
    std::string logged;
  };
  const Case cases[] = {
      {long256 + std::string("\0GOOD1\0\0", 8), "serial of 256 characters (more than 255) ignored"},
      {long255 + std::string("\0GOOD2\0\0", 8), "serial [" + long255 + "] is not usable"},
      {std::string("BAD/1\0BAD\x01\0GOOD3\0\0", 18), "serial [BAD\\x01] is not usable"},
      {std::string(5000, 'C'), "no complete serial in the driver's list"},
      {std::string("GOOD4\0", 6) + std::string(200, 'D'), "serial list runs past the end"},
  };
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ASSERT_EQ(Sim({"serials", HexBytes(c.bytes)}), 0);
    ASSERT_TRUE(WaitLog(c.logged));
    if (c.bytes.find("GOOD") != std::string::npos) {
      ASSERT_TRUE(WaitLog("********add printer id=", ++added));
    }
  }
  EXPECT_EQ(Count("********add printer id="), 4);
  EXPECT_EQ(PrintersIni().find("BAD"), std::string::npos);
  EXPECT_EQ(Lpstat({"-v"}).find("BAD"), std::string::npos);

  // Short bodies of the requests handled here.
  for (unsigned short code : {MCD_MAIN_RQ_SETAUTOCHNG, MCD_MAIN_RQ_PRNMANUCHNG, MCD_PD_NT_DRIVERCHK})
    ASSERT_EQ(client_.Send(port_, code, Bytes{1}), 0);
  Frame reply;
  ASSERT_TRUE(client_.Receive(reply, kWaitMs));  // the exchange's refusal
  EXPECT_EQ(reply.header.cmd, MCD_MAIN_RS_PRNMANUCHNG);
  EXPECT_EQ(reply.body, U32s({1}));
  EXPECT_TRUE(orvane_->Running());
}

TEST_F(DeviceCheckRun, PrinterRequestsReachTheSimulatedPrinter) {
  // No set-up step may hold the printer's requests back (the steps are the
  // firmware-update thread's): the printer check starts none.
  ASSERT_TRUE(SwitchOffPrinterSetUpSteps(root_));
  StartOrvane();
  ASSERT_EQ(Sim({"attach", "1", "SER1"}), 0);
  ASSERT_TRUE(SimOpen(1));  // both threads of printer 1 have started
  unsigned int h = Open(1);
  ASSERT_NE(h, 0u);

  // Offline (as the printer check leaves it until the printer answers): refused.
  SetUnit(1, 6);
  Frame reply;
  ASSERT_TRUE(Ask(MCD_MAIN_RQ_PSAVERET, U32s({h}), reply));
  EXPECT_EQ(reply.header.cmd, MCD_MAIN_RS_PSAVERET);
  EXPECT_EQ(reply.body, U32s({1, h}));

  SetUnit(1, 2);
  ASSERT_TRUE(Ask(MCD_MAIN_RQ_PSAVERET, U32s({h}), reply));
  EXPECT_EQ(reply.header.cmd, MCD_MAIN_RS_PSAVERET);
  EXPECT_EQ(reply.body, U32s({0, h}));
  std::string received;
  Sim({"received", "1"}, &received);
  EXPECT_NE(received.find(" 00 10 00 06\n"), std::string::npos) << received;

  // The print driver's check raises its event for the printer's hosts.
  ASSERT_EQ(client_.Send(port_, nsdk::ipc::CodeForPrinter(MCD_PD_NT_DRIVERCHK, 1), U32s({h})), 0);
  do {
    ASSERT_TRUE(client_.Receive(reply, kWaitMs));
  } while (reply.header.cmd != MCD_MAIN_NT_EVENT);
  ASSERT_EQ(reply.body.size(), 181u);
  EXPECT_EQ(U32At(reply.body, 157), 0x50210008u);
  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  unsigned int codes[16] = {};
  ASSERT_TRUE(u.GetDwErrorCode(1, codes));
  EXPECT_EQ(codes[0], 0x50210008u);
}

}  // namespace
