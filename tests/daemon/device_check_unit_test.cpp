// The device check's parts inside the test process: the driver's serial
// list, the comparison of passes, PRINTERS.INI and the lpadmin runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SdkMainDeviceCheck.h"
#include "UsbDriverLibrary.h"
#include "log_capture.h"
#include "nsdk_clock.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using namespace qx770::test;

std::string Z(const char* text, size_t n) { return std::string(text, n); }

class SerialList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(orvane::usb::LoadUsbDriverLibraryFrom(root_.InstallDir() + "/IOModules/libHarrowin.dylib"));
  }
  void TearDown() override { RunProgram(BinDir() + "/qx770-sim", {"remove"}); }
  void Serials(const std::string& bytes) {
    ASSERT_EQ(RunProgram(BinDir() + "/qx770-sim", {"serials", HexBytes(bytes)}), 0);
  }
  std::vector<std::string> Current() {
    std::vector<std::string> out;
    for (unsigned int i = 0; i < SdkMainDeviceCheck::kListEntries && check_.CurDevPath(i)[0]; ++i)
      out.push_back(check_.CurDevPath(i));
    return out;
  }
  std::vector<std::string> Added() {
    std::vector<std::string> out;
    for (unsigned int i = 0; i < SdkMainDeviceCheck::kListEntries; ++i) out.push_back(check_.AddDevPath(i));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  TempRoot root_{true};
  LogCapture log_{root_};
  SdkMainDeviceCheck check_{nullptr};
};

TEST_F(SerialList, DriverBufferIsCutIntoWholeSerials) {
  const std::string s255(255, 'S');
  std::string many;
  std::vector<std::string> first16;
  for (int i = 0; i < 20; ++i) {
    std::string s = "M" + std::to_string(i);
    many += s + Z("\0", 1);
    if (i < 16) first16.push_back(s);
  }
  struct Case {
    std::string bytes;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {Z("A\0B\0\0", 5), {"A", "B"}},
      {Z("\0", 1), {}},
      {s255 + Z("\0NEXT\0\0", 7), {s255, "NEXT"}},
      {std::string(256, 'L') + Z("\0NEXT\0\0", 7), {"NEXT"}},
      {many + Z("\0", 1), first16},
      {Z("ONE\0", 4) + std::string(300, 'T'), {"ONE"}},  // the rest has no closing NUL
      {Z("BAD\x01\0", 5), {"BAD\x01"}},                  // kept here, refused when it is registered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.empty() ? "" : c.list.front());
    Serials(c.bytes);
    ASSERT_TRUE(check_.GetNewPrinterList());
    EXPECT_EQ(Current(), c.list);
  }
  // Nothing complete within the 4096 bytes: the lists stay.
  Serials(std::string(5000, 'C'));
  EXPECT_FALSE(check_.GetNewPrinterList());
  EXPECT_EQ(Current(), std::vector<std::string>{"BAD\x01"});
  EXPECT_TRUE(log_.Contains("no complete serial in the driver's list"));
}

TEST_F(SerialList, SerialsAreComparedWhole) {
  struct Case {
    std::string before, now;
    std::vector<std::string> added;  // by the index of the current list
  };
  const Case cases[] = {
      {Z("ABCD\0\0", 6), Z("ABC\0ABCD\0\0", 10), {"ABC"}},
      {Z("ABC\0\0", 5), Z("ABCD\0ABC\0\0", 10), {"ABCD"}},
      {Z("X\0Y\0\0", 5), Z("Y\0\0", 3), {}},
      {Z("X\0\0", 3), Z("X\0Y\0Z\0\0", 7), {"", "Y", "Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    Serials(c.before);
    ASSERT_TRUE(check_.GetNewPrinterList());
    Serials(c.now);
    ASSERT_TRUE(check_.GetNewPrinterList());
    check_.GenAddPrinterList();
    EXPECT_EQ(Added(), c.added);
  }
}

class PrinterList : public ::testing::Test {
 protected:
  std::string Ini() { return ReadFile(root_.InstallDir() + "/PRINTERS.INI"); }
  TempRoot root_;
  LogCapture log_{root_};
  SdkMainDeviceCheck check_{nullptr};
};

TEST_F(PrinterList, SectionsAreWrittenWholeAndKeepAnEditedDescription) {
  ASSERT_TRUE(check_.AddPrinterToIniFile(3, "S3", false));
  EXPECT_TRUE(log_.Contains("PRINTERS.ini file not found."));
  EXPECT_EQ(Ini(), "[PRINTER03]\nNo=3\nDevFile=S3\nDevName=QUORVEX QX770-3\n");
  root_.WriteInstallFile("PRINTERS.INI", "; comment\n[PRINTER03]\nDevName=Lab three\nNo=3\nDevFile=S3\n");
  ASSERT_TRUE(check_.AddPrinterToIniFile(3, "S9", true));
  ASSERT_TRUE(check_.AddPrinterToIniFile(1, "S1", true));
  EXPECT_EQ(Ini(),
            "[PRINTER03]\nDevName=Lab three\nNo=3\nDevFile=S9\n"
            "[PRINTER01]\nNo=1\nDevFile=S1\nDevName=QUORVEX QX770\n");
  ASSERT_TRUE(check_.DelPrinterToIniFile(3));
  ASSERT_TRUE(check_.AddPrinterToIniFile(3, "S5", false));  // a new registration: the default again
  EXPECT_EQ(Ini(),
            "[PRINTER03]\nDevName=QUORVEX QX770-3\nNo=3\nDevFile=S5\n"
            "[PRINTER01]\nNo=1\nDevFile=S1\nDevName=QUORVEX QX770\n");
  EXPECT_EQ(fs::status(root_.InstallDir() + "/PRINTERS.INI").permissions() & fs::perms::all,
            fs::perms(0644));
}

TEST_F(PrinterList, UnreadableFileIsLeftAlone) {
  const std::string broken = "[PRINTER01]\nNo=1\n[PRINTER01]\nNo=2\n";
  root_.WriteInstallFile("PRINTERS.INI", broken);
  EXPECT_FALSE(check_.AddPrinterToIniFile(1, "S1", true));
  EXPECT_FALSE(check_.DelPrinterToIniFile(1));
  EXPECT_EQ(Ini(), broken);
}

// A stand-in lpadmin on PATH that records its arguments and then behaves
// as told: exit with a status, or hang.
class Lpadmin : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = root_.root() + "/fakebin";
    fs::create_directories(bin_);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    nsdk::clk::SetScale(1);
  }
  void Fake(const std::string& behaviour) {
    std::ofstream f(bin_ + "/lpadmin");
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << root_.root() << "/args'\n"
      << behaviour << "\n";
    f.close();
    ::chmod((bin_ + "/lpadmin").c_str(), 0755);
  }
  std::vector<std::string> Args() {
    std::vector<std::string> out;
    std::ifstream in(root_.root() + "/args");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(root_.root() + "/args");
    return out;
  }
  TempRoot root_;
  LogCapture log_{root_};
  SdkMainDeviceCheck check_{nullptr};
  std::string bin_, oldPath_;
};

TEST_F(Lpadmin, ArgumentVectorsAndExitStatus) {
  Fake("exit 0");
  EXPECT_FALSE(check_.ExecutePrnDrvInstallerForMac(2, "SER 2", false));  // not a usable serial
  EXPECT_TRUE(Args().empty());
  EXPECT_TRUE(check_.ExecutePrnDrvInstallerForMac(2, "SER2", false));
  EXPECT_EQ(Args(), (std::vector<std::string>{"-p", "QX770_Printer_2", "-D", "QUORVEX QX770-2", "-m",
                                               "/Library/Printers/PPDs/Contents/Resources/Quorvex QX770.ppd.gz",
                                               "-v", "QX770usb://QUORVEX/Stravelle%20QX770?serial=SER2", "-E", "-o",
                                               "printer-error-policy=abort-job"}));
  EXPECT_TRUE(check_.DeletePrnDrvInstaller(1));
  EXPECT_EQ(Args(), (std::vector<std::string>{"-x", "QX770_Printer"}));
  // From the file: its description and serial; none there, no run.
  EXPECT_FALSE(check_.ExecutePrnDrvInstallerForMac(4, nullptr, true));
  EXPECT_TRUE(log_.Contains("PRINTERS.INI not Data Section[PRINTER04]"));
  root_.WriteInstallFile("PRINTERS.INI", "[PRINTER04]\nNo=4\nDevFile=S4\nDevName=Lab; four -x\n");
  EXPECT_TRUE(check_.ExecutePrnDrvInstallerForMac(4, nullptr, true));
  std::vector<std::string> args = Args();
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[3], "Lab; four -x");
  Fake("exit 1");
  EXPECT_FALSE(check_.ExecutePrnDrvInstallerForMac(2, "SER2", false));
  EXPECT_FALSE(check_.DeletePrnDrvInstaller(2));
  EXPECT_TRUE(log_.Contains("CanselDelete:result=1"));
}

TEST_F(Lpadmin, HangingRunIsStoppedAfterItsLimit) {
  Fake("exec sleep 1000");
  nsdk::clk::SetScale(10);  // the 30 s limit passes in 3 s
  check_.SetLpadminRealFloorMs(0);
  EXPECT_FALSE(check_.DeletePrnDrvInstaller(3));
  EXPECT_TRUE(log_.Contains("lpadmin did not end within 30000 ms"));
  EXPECT_EQ(Args(), (std::vector<std::string>{"-x", "QX770_Printer_3"}));
}

// lpadmin runs at the machine's pace, however fast the system's clock is
// made to run: one that takes a second is waited for even when the 30 s
// limit passes in 30 ms of real time.
TEST_F(Lpadmin, SlowRunOnAFasterClockIsWaitedFor) {
  Fake("sleep 1; exit 0");
  nsdk::clk::SetScale(1000);
  EXPECT_TRUE(check_.DeletePrnDrvInstaller(3));
  EXPECT_FALSE(log_.Contains("lpadmin did not end within"));
  EXPECT_EQ(Args(), (std::vector<std::string>{"-x", "QX770_Printer_3"}));
}

TEST_F(Lpadmin, MissingProgramFails) {
  ::setenv("PATH", bin_.c_str(), 1);
  EXPECT_FALSE(check_.DeletePrnDrvInstaller(1));
  EXPECT_TRUE(log_.Contains("lpadmin not found on PATH"));
}

}  // namespace
