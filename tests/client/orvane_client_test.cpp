// The client library (by dlopen of its absolute path) and qx770-client
// against the real Orvane on a temporary root, with the simulated printer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "nsdk_store.h"
#include "real_orvane.h"
#include "small_print_request.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.hpp"
#include "vqs_loader.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

TEST_F(RealOrvane, EveryCallOfTheLibrary) {
  Start();
  ASSERT_TRUE(PrinterOneIdle());
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  std::uint32_t size = 0;
  ASSERT_EQ(lib.GetRegistPrinterList(nullptr, &size), VQS_OK);
  ASSERT_EQ(size, 296u);
  VQS_RegistPrinter entry{};
  ASSERT_EQ(lib.GetRegistPrinterList(&entry, &size), VQS_OK);
  EXPECT_EQ(entry.printerNo, 1u);
  EXPECT_STREQ(entry.serial, "QX770SIM0001");
  VQS_PrinterRecord record{};
  ASSERT_EQ(lib.GetPrinterInfo(1, &record), VQS_OK);
  EXPECT_EQ(record.printerId, 1u);
  EXPECT_STREQ(record.printerName, "QX770SIM0001");

  std::uint32_t h = 0, orderId = 0, state = 0;
  ASSERT_EQ(lib.OpenPrinter(1, &h), VQS_OK);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(lib.CheckOrder(h), 0);
  ASSERT_EQ(lib.StartOrder(h, &orderId, 0), VQS_OK);
  EXPECT_EQ(orderId, 1u);
  EXPECT_EQ(lib.CheckClose(h), 1);
  EXPECT_EQ(lib.CheckOrder(h), 1);
  EXPECT_EQ(lib.GetPrintStatus(h, 77, &state), VQS_OK);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(lib.PreparePrint(h), VQS_OK);
  EXPECT_EQ(lib.SortRequest(h, orderId), 1);  // the printer has no sorter
  // Refused while the printer-information requests after the printer came
  // online run (a firmware-update status other than 0), then served.
  EXPECT_TRUE(WaitUntil([&] { return lib.ChangePriority(h, orderId) == VQS_OK; }, kWaitMs));
  ASSERT_EQ(lib.EndOrder(h, orderId), VQS_OK);
  auto notice = std::make_unique<VQS_Notice>();
  for (;;) {
    ASSERT_EQ(lib.WaitNotice(h, kWaitMs, notice.get()), VQS_OK);
    if (notice->code == VQS_NT_CMPLT) break;
  }
  VQS_NtCmplt done;
  std::memcpy(&done, notice->body, sizeof done);
  EXPECT_EQ(done.kind, VQS_CMPLT_ORDER);
  EXPECT_EQ(done.result, VQS_RESULT_PRINTED);
  EXPECT_EQ(lib.CheckClose(h), 0);

  // The print driver's calls.
  std::uint32_t d = 0, driverOrder = 0, driverPrint = 0;
  ASSERT_EQ(lib.OpenPrinterForDriver(1, &d, 0, 0), VQS_OK);
  EXPECT_EQ(d, 2u);
  char serial[65] = {};
  ASSERT_EQ(lib.GetPrinerSerialNo(d, serial), VQS_OK);
  EXPECT_STREQ(serial, "QX770SIM0001");
  ASSERT_EQ(lib.StartOrder(d, &driverOrder, 0), VQS_OK);
  VQS_Picture picture{};
  ASSERT_EQ(lib.ConvertPictureSizeForDriver(d, 1520, 1020, 2, 1, 300, VQS_Margins{17, 17, 17, 17}, &picture), VQS_OK);
  EXPECT_EQ(picture.borderLeft, 20u);  // 1.7 mm at 300 dpi
  // Fitting to the printer's 152 mm roll: a side within 1 mm of the roll goes
  // across it, scaled to the roll, as the server takes it for the roll's width.
  struct Fit {
    std::int32_t sizeA, sizeB;  // the page's length and width, 0.1 mm
    std::uint32_t angle, sheetLength, sheetWidth;
  };
  for (const Fit& f : std::vector<Fit>{{1524, 1016, 2, 1520, 1013},  // 4x6 upright: turned
                                       {1016, 1524, 1, 1013, 1520},  // 4x6 lying
                                       {1020, 1520, 1, 1020, 1520},  // exactly the roll
                                       {1531, 1016, 1, 1531, 1016}}) {  // 1.1 mm too long: along
    SCOPED_TRACE(std::to_string(f.sizeA) + "x" + std::to_string(f.sizeB));
    VQS_Picture fitted{};
    ASSERT_EQ(lib.ConvertPictureSizeForDriver(d, f.sizeA, f.sizeB, 1, 1, 300, VQS_Margins{}, &fitted), VQS_OK);
    EXPECT_EQ(fitted.rollWidth, 1520u);
    EXPECT_EQ(fitted.imageAngle, f.angle);
    EXPECT_EQ(fitted.sheetLength, f.sheetLength);
    EXPECT_EQ(fitted.sheetWidth, f.sheetWidth);
  }
  std::string page = root_.root() + "/page1.raw";
  std::ofstream(page) << "too short";
  EXPECT_EQ(lib.StartPrintForDriver(d, driverOrder, 2, 9, page.c_str(), 0, &picture, 0, 1, 1, 2, 0, 1, 1, 1, nullptr, 1,
                                    &driverPrint, nullptr, 2, 2, 1, 2, 1),
            VQS_E_PAGE_FILE);
  ASSERT_EQ(lib.EndOrder(d, driverOrder), VQS_OK);
  EXPECT_EQ(lib.ClosePrinterForDriver(d), VQS_OK);

  // A print request goes to the printer's job thread, which takes it.
  ASSERT_EQ(lib.StartOrder(h, &orderId, 0), VQS_OK);
  VQS_PrintRequest request = SmallPrintRequest(orderId, WriteSmallImage(root_.root()), 2);
  std::uint32_t printId = 0;
  ASSERT_EQ(lib.StartPrint(h, &request, &printId), VQS_OK);
  EXPECT_NE(printId, 0u);
  EXPECT_EQ(lib.GetPrintStatus(h, printId, &state), VQS_OK);
  EXPECT_TRUE(state == 2 || state == 4) << state;
  ASSERT_EQ(lib.EndOrder(h, orderId), VQS_OK);
  // Closed with the force flag: the print goes on.
  EXPECT_EQ(lib.ClosePrinter(h, 1), VQS_OK);
  EXPECT_EQ(lib.CloseSdk(), VQS_OK);
}

TEST_F(RealOrvane, EveryCallGivesItsErrorOnceOrvaneHasGone) {
  Start();
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  lib.SetTimeout(3000);
  std::uint32_t h = 0, id = 0, state = 0;
  ASSERT_EQ(lib.OpenPrinter(1, &h), VQS_OK);
  orvane_->Kill(SIGKILL);
  orvane_->Wait(kWaitMs);
  nsdk::store::Remove();  // as on a machine where it never ran
  std::uint32_t size = 0;
  VQS_PrinterRecord record{};
  EXPECT_EQ(lib.GetRegistPrinterList(nullptr, &size), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.GetPrinterInfo(1, &record), VQS_E_NO_SERVER);
  std::uint32_t other = 0;
  EXPECT_EQ(lib.OpenPrinter(1, &other), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.OpenPrinterForDriver(1, &other, 0, 0), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.StartOrder(h, &id, 0), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.EndOrder(h, 1), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.GetPrintStatus(h, 1, &state), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.CheckClose(h), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.CheckOrder(h), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.ChangePriority(h, 1), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.SortRequest(h, 1), VQS_E_NO_SERVER);
  EXPECT_EQ(lib.PreparePrint(h), VQS_E_NO_SERVER);
  char serial[65];
  EXPECT_EQ(lib.GetPrinerSerialNo(h, serial), VQS_E_NO_SERVER);
  VQS_Picture picture{};
  EXPECT_EQ(lib.ConvertPictureSizeForDriver(h, 1520, 1020, 1, 1, 300, VQS_Margins{}, &picture), VQS_E_NO_SERVER);
  auto notice = std::make_unique<VQS_Notice>();
  EXPECT_EQ(lib.WaitNotice(h, 100, notice.get()), VQS_E_TIMEOUT);
  EXPECT_EQ(lib.ClosePrinter(h, 0), VQS_E_NO_SERVER);
  // The last close gives up the handle it could not close.
  EXPECT_EQ(lib.CloseSdk(), VQS_OK);
}

TEST_F(RealOrvane, ServerThatDoesNotAnswerRunsIntoTheTimeOut) {
  // Something publishes the main receiver's name and never answers.
  TestClient silent("NSDK_IPC_MAIN");
  ASSERT_TRUE(silent.Start());
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  lib.SetTimeout(300);
  std::uint32_t h = 0;
  EXPECT_EQ(lib.OpenPrinter(1, &h), VQS_E_TIMEOUT);
  // An answer from another port than the server's is not taken.
  Frame request;
  ASSERT_TRUE(silent.Receive(request, kWaitMs));
  TestClient stranger;
  ASSERT_TRUE(stranger.Start());
  lib.SetTimeout(5000);
  std::thread answer([&] {
    Frame r;
    if (!silent.Receive(r, kWaitMs)) return;
    stranger.Send(request.header.src, MCD_MAIN_RS_PRNOPEN, U32s({0, 1}));  // not from the server
  });
  EXPECT_EQ(lib.OpenPrinter(1, &h), VQS_E_TIMEOUT);
  answer.join();
  EXPECT_EQ(lib.CloseSdk(), VQS_OK);
}

// The named objects of this system's clients in /dev/shm.
std::vector<std::string> ClientObjects(const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
    if (entry.path().filename().string().rfind(prefix + "VQS_CLIENT_", 0) == 0)
      found.push_back(entry.path().filename().string());
  return found;
}

TEST_F(RealOrvane, KilledClientsOrderEndsAndItsSlotIsFreed) {
  Start();
  SetUnitState(2, VQS_UNIT_IDLE_OK);
  std::string out = root_.root() + "/hold.out";
  ChildProcess holder("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2 >\"$2\"", BinDir() + "/vqs_hold", library_, out});
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("holding") != std::string::npos; }, kWaitMs))
      << ReadFile(out);
  // A client leaves no named object that its killing could leave behind.
  EXPECT_EQ(ClientObjects(root_.prefix()), std::vector<std::string>{});
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  std::uint32_t h = 0, orderId = 0;
  ASSERT_EQ(lib.OpenPrinter(2, &h), VQS_OK);
  EXPECT_EQ(h, 0x10000002u);
  EXPECT_EQ(lib.StartOrder(h, &orderId, 0), 1);  // the held order
  ::kill(holder.pid(), SIGKILL);
  holder.Wait(kWaitMs);
  EXPECT_EQ(ClientObjects(root_.prefix()), std::vector<std::string>{});
  EXPECT_TRUE(WaitUntil([&] { return lib.StartOrder(h, &orderId, 0) == VQS_OK; }, kWaitMs));
  ASSERT_EQ(lib.EndOrder(h, orderId), VQS_OK);
  // The gone client's slot serves a new open.
  std::uint32_t again = 0;
  ASSERT_EQ(lib.OpenPrinter(2, &again), VQS_OK);
  EXPECT_EQ(again, 0x10000001u);
  EXPECT_TRUE(Logged("host 1 of printer 2 has gone"));
  EXPECT_EQ(lib.CloseSdk(), VQS_OK);
}

TEST_F(RealOrvane, SixteenClientProcessesOnSixteenPrinters) {
  Start();
  for (unsigned int p = 1; p <= 16; ++p) SetUnitState(p, VQS_UNIT_IDLE_OK);
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < 16; ++i)
    clients.push_back(std::make_unique<ChildProcess>(BinDir() + "/client_load",
                                                     std::vector<std::string>{library_, "16", "20"}));
  for (auto& c : clients) EXPECT_EQ(c->Wait(120000), 0);
}

TEST_F(RealOrvane, Qx770ClientListStatusAndRefusals) {
  Start();
  std::string tool = BinDir() + "/qx770-client";
  std::string out;
  EXPECT_EQ(RunProgram(tool, {"list"}, &out), 0);
  EXPECT_NE(out.find("printer 1  QX770SIM0001"), std::string::npos) << out;
  EXPECT_EQ(RunProgram(tool, {"status", "-p", "1"}, &out), 0);
  EXPECT_NE(out.find("printer 1  QX770SIM0001"), std::string::npos) << out;
  EXPECT_NE(out.find("state"), std::string::npos) << out;
  // The simulated printer's roll has 500 prints left, in its units.
  EXPECT_TRUE(WaitUntil([&] {
    RunProgram(tool, {"status", "-p", "1"}, &out);
    return out.find(" mm, remain 500 prints\n") != std::string::npos;
  }, kWaitMs, 100)) << out;
  EXPECT_EQ(RunProgram(tool, {"print", "-p", "1"}, &out), 1);  // no size, dpi or file
  EXPECT_EQ(RunProgram(tool, {"frobnicate"}, &out), 1);
  // A printer that takes no order: the failing step and the reply code.
  SetUnitState(3, VQS_UNIT_OFFLINE);
  std::string file = WriteSmallImage(root_.root());
  std::string err = root_.root() + "/err.txt";
  int rc = RunProgram("/bin/sh", {"-c", "\"$0\" print -p 3 --size 4x3 --dpi 300 \"$1\" 2>\"$2\"", tool, file, err}, &out);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(ReadFile(err).find("start order on printer 3: refused (result 1) (reply 0x4005)"), std::string::npos)
      << ReadFile(err);
  // A file shorter than its raster is refused before anything is asked.
  rc = RunProgram("/bin/sh", {"-c", "\"$0\" print -p 1 --size 40x30 --dpi 300 \"$1\" 2>\"$2\"", tool, file, err}, &out);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(ReadFile(err).find("needed for 40x30 RGB"), std::string::npos) << ReadFile(err);
  // Without a server.
  orvane_->Kill(SIGTERM);
  EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
  rc = RunProgram("/bin/sh", {"-c", "\"$0\" print -p 1 --size 4x3 --dpi 300 \"$1\" 2>\"$2\"", tool, file, err}, &out);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(ReadFile(err).find("the print server is not running"), std::string::npos) << ReadFile(err);
}

// A detail setting sent while the configuration request made when the
// printer was opened waits for its (slow) answer: that older answer does not
// put the printer's former buzzer and sleep time back into the store.
TEST_F(RealOrvane, ADetailSettingIsNotUndoneByAnOlderConfigurationAnswer) {
  constexpr std::uint32_t kGetConf = 0x00100015, kSleepTime = 0x0010000A, kBuzzer = 0x0010000B;
  Start();
  ASSERT_TRUE(PrinterOneIdle());
  // Slow answers (2 s) leave the test ample time to send the detail setting
  // while the configuration answer is on its way.
  ASSERT_EQ(RunSim({"global", "answerdelayms=2000"}), 0);
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  std::uint32_t h = 0;
  ASSERT_EQ(lib.OpenPrinter(1, &h), VQS_OK);
  // Opening starts the printer-information requests: the configuration
  // request reaches the printer, and its answer is 2 s away.
  ASSERT_TRUE(WaitUntil([] { return !SimControlBlocks(1, kGetConf).empty(); }, kWaitMs));
  ASSERT_EQ(lib.SetDetail(h, 1, 15), VQS_OK);
  auto stored = [&] {
    strPrinterStateType* r = store_.GetPrintInfo(1);
    return r && r->alarmSetting == 1u && r->alarmSetting2 == 1u && r->timeUpSleep == 15u && r->timeUpSleep2 == 15u;
  };
  // The answer was stored (the option request follows it), and the printer
  // got both detail commands.
  ASSERT_TRUE(Logged("***** MCD_USB_RS_GETOPTINFO recieve"));
  ASSERT_TRUE(WaitUntil([] { return !SimControlBlocks(1, kBuzzer).empty(); }, kWaitMs));
  EXPECT_TRUE(WaitUntil(stored, 5000));
  const std::vector<Bytes> sleep = SimControlBlocks(1, kSleepTime), buzzer = SimControlBlocks(1, kBuzzer);
  ASSERT_EQ(sleep.size(), 1u);
  ASSERT_EQ(buzzer.size(), 1u);
  EXPECT_EQ(Bytes(sleep[0].begin() + 8, sleep[0].end()), (Bytes{0, 15}));
  EXPECT_EQ(Bytes(buzzer[0].begin() + 8, buzzer[0].end()), (Bytes{1}));
  EXPECT_TRUE(Logged("configuration asked for before the detail setting: buzzer 1 and sleep time 15 kept"));
  PrinterConfig config{};
  ASSERT_TRUE(store_.GetPrinterConfig(1, &config));
  EXPECT_EQ(config.Buzzer, 1u);
  EXPECT_EQ(config.PowerSaveTransTime, 15u);
}

// The control calls of the library against the simulated printer.
TEST_F(RealOrvane, ControlCallsOfTheLibrary) {
  Start();
  ASSERT_TRUE(PrinterOneIdle());
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  std::uint32_t h = 0;
  ASSERT_EQ(lib.OpenPrinter(1, &h), VQS_OK);
  EXPECT_EQ(lib.ClearEvent(h, 0x7777, 0), 1);
  EXPECT_EQ(lib.Cancel(h, 99, 0, 0), 1);
  // Set-up requests after the printer came online may still hold requests
  // back for a moment.
  EXPECT_TRUE(WaitUntil([&] { return lib.SetDetail(h, 1, 30) == VQS_OK; }, kWaitMs));
  EXPECT_EQ(lib.PrintControl(h, 1), VQS_OK);
  EXPECT_EQ(lib.PrintControl(h, 1), VQS_OK);
  EXPECT_EQ(lib.PrintControl(h, 3), 1);
  EXPECT_EQ(lib.PrintControl(h, 2), VQS_OK);
  EXPECT_EQ(lib.PrintControl(h, 2), VQS_OK);
  EXPECT_EQ(lib.SetPaperLeft(h, 70000), 1);
  EXPECT_EQ(lib.SetPaperLeft(h, 100), VQS_OK);
  const char pjl[] = "@PJL INFO ID\r\n";
  EXPECT_EQ(lib.SendPjlCommand(h, 0, pjl, sizeof pjl - 1), 1);  // not in printer maintenance
  EXPECT_EQ(lib.StartMaintenanceMode(h), VQS_OK);
  EXPECT_EQ(lib.StartMaintenance(h), VQS_OK);
  EXPECT_EQ(lib.EndMaintenanceMode(h), 5);  // printer maintenance first
  ASSERT_EQ(lib.SendPjlCommand(h, 0, pjl, sizeof pjl - 1), VQS_OK);
  auto notice = std::make_unique<VQS_Notice>();
  auto next = [&](std::uint32_t code) {
    for (;;) {
      if (lib.WaitNotice(h, kWaitMs, notice.get()) != VQS_OK) return false;
      if (notice->code == code) return true;
    }
  };
  ASSERT_TRUE(next(VQS_NT_PJLRS));
  std::uint32_t n = 0;
  std::memcpy(&n, notice->body + 16, 4);
  ASSERT_EQ(notice->length, 21 + n);
  EXPECT_NE(std::string(reinterpret_cast<char*>(notice->body + 20), n).find("FIRMWARE="), std::string::npos);
  ASSERT_EQ(lib.SendPjlFile(h, 1, 5000, (root_.InstallDir() + "/GetPEInfo.pjl").c_str()), VQS_OK);
  ASSERT_TRUE(next(VQS_NT_PJLFRS));
  EXPECT_EQ(lib.EndMaintenance(h, 0), VQS_OK);
  EXPECT_EQ(lib.EndMaintenanceMode(h), VQS_OK);
  EXPECT_EQ(lib.ClosePrinter(h, 0), VQS_OK);
  EXPECT_EQ(lib.CloseSdk(), VQS_OK);
}

TEST_F(RealOrvane, Qx770ClientCancelClearAndAnInterruptedPrint) {
  Start();
  ASSERT_TRUE(PrinterOneIdle());
  const std::string tool = BinDir() + "/qx770-client";
  // Printing is paused, so that the orders stay in the queues.
  VqsLibrary lib;
  ASSERT_TRUE(lib.Load(library_)) << lib.error;
  ASSERT_EQ(lib.OpenSdk(), VQS_OK);
  std::uint32_t h = 0;
  ASSERT_EQ(lib.OpenPrinter(1, &h), VQS_OK);
  ASSERT_TRUE(WaitUntil([&] { return lib.PrintControl(h, 1) == VQS_OK; }, kWaitMs));
  std::string file = WriteSmallImage(root_.root());
  auto startPrint = [&](const std::string& out) {
    return std::make_unique<ChildProcess>(
        tool, std::vector<std::string>{"print", "-p", "1", "--copies", "2", "--size", "4x3", "--dpi", "300", file}, out);
  };
  auto printed = [&](const std::string& out) {
    return WaitUntil([&] { return ReadFile(out).find(": print 0x") != std::string::npos; }, kWaitMs);
  };
  // More copies than the print road takes: refused in words, before an
  // order is started.
  const std::string tooMany = root_.root() + "/print-1000.txt";
  {
    ChildProcess refused(tool, {"print", "-p", "1", "--copies", "1000", "--size", "4x3", "--dpi", "300", file},
                         tooMany);
    EXPECT_EQ(refused.Wait(kWaitMs), 1) << ReadFile(tooMany);
  }
  EXPECT_EQ(ReadFile(tooMany), "qx770-client: at most 999 copies of each print (1000 asked)\n");
  // Interrupted: its order is cancelled and each copy reported.
  const std::string out1 = root_.root() + "/print1.txt";
  auto first = startPrint(out1);
  ASSERT_TRUE(printed(out1)) << ReadFile(out1);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out1).find("order 0x") != std::string::npos; }, kWaitMs));
  ASSERT_EQ(::kill(first->pid(), SIGINT), 0);
  EXPECT_EQ(first->Wait(kWaitMs * 2), 4) << ReadFile(out1);
  EXPECT_NE(ReadFile(out1).find("copies printed 0, cancelled 2, failed 0, of 2"), std::string::npos) << ReadFile(out1);

  // Cancelled from another process by its order id.
  const std::string out2 = root_.root() + "/print2.txt";
  auto second = startPrint(out2);
  ASSERT_TRUE(printed(out2)) << ReadFile(out2);
  std::string text = ReadFile(out2);
  auto at = text.find("order 0x");
  ASSERT_NE(at, std::string::npos);
  std::string order = text.substr(at + 6, 10);
  std::string out;
  EXPECT_EQ(RunProgram(tool, {"cancel", "-p", "1", "--order", order}, &out), 0) << out;
  EXPECT_EQ(second->Wait(kWaitMs * 2), 4) << ReadFile(out2);
  EXPECT_NE(ReadFile(out2).find("cancelled 2"), std::string::npos) << ReadFile(out2);
  std::string err = root_.root() + "/err.txt";
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "\"$0\" cancel -p 1 --order \"$1\" 2>\"$2\"", tool, order, err}, &out), 2);
  EXPECT_NE(ReadFile(err).find("cancel: refused (result 1) (reply 0x4009)"), std::string::npos) << ReadFile(err);

  // The printer's cancel-button event, cleared by its code.
  const VQSSTR_PrintNumInfo counts{1, 0, 0};
  ASSERT_TRUE(store_.SetPrintNumInfo(1, &counts));
  ASSERT_EQ(RunProgram(BinDir() + "/qx770-sim", {"button", "1", "hold"}, &out), 0);
  // The server reads the printer's status on its own beat: a few runs of
  // its sequence timer see the button held.
  auto ticks = [&] {
    std::string log = ReadDaemonLog(root_.LogDir());
    int n = 0;
    for (auto p = log.find("main Process:maxrss["); p != std::string::npos; p = log.find("main Process:maxrss[", p + 1))
      ++n;
    return n;
  };
  const int start = ticks();
  ASSERT_TRUE(WaitUntil([&] { return ticks() >= start + 3; }, kWaitMs));
  ASSERT_EQ(RunProgram(BinDir() + "/qx770-sim", {"button", "1", "release"}, &out), 0);
  auto notice = std::make_unique<VQS_Notice>();
  bool raised = false;
  while (!raised && lib.WaitNotice(h, kWaitMs, notice.get()) == VQS_OK) {
    VQS_NtEvent e;
    std::memcpy(&e, notice->body, sizeof e);
    raised = notice->code == VQS_NT_EVENT && e.eventCode == 0x50210002u && e.kind == 1;
  }
  ASSERT_TRUE(raised);
  EXPECT_EQ(RunProgram(tool, {"clear", "-p", "1", "--event", "0x50210002"}, &out), 0) << out;
  EXPECT_EQ(RunProgram(tool, {"clear", "-p", "1", "--event", "0x50210002"}, &out), 2) << out;
  // A host that holds a pause closes after its resume.
  EXPECT_EQ(lib.ClosePrinter(h, 1), 1);
  EXPECT_EQ(lib.PrintControl(h, 2), VQS_OK);
  EXPECT_EQ(lib.ClosePrinter(h, 1), VQS_OK);
  EXPECT_EQ(lib.CloseSdk(), VQS_OK);
}

}  // namespace
