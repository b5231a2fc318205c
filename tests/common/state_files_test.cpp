// The per-printer state files: automatic-exchange marker, register timing
// file, consumables baseline and exchange log, and the serial number that
// names them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "common_fixture.h"
#include "nsdk_names.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Exercises the per-printer state on real files under the test's install and log directories. The
// marker and timing files are named by a two-digit printer number, while the baseline and the
// exchange log are named by the serial number cut from the device path, so those tests set a path
// first. Each test writes through the common object, compares the resulting text, bytes or
// permission bits, and mostly reads the value back. Damaged or absent input then shows which
// fallback the caller gets.
class StateFiles : public CommonTest {
 protected:
  // Keeps the setuid, setgid and sticky bits along with the permissions, so a comparison with 0644
  // also rules those out. A path that cannot be examined gives 0 and therefore fails the same
  // comparison.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  strIniFileInfo Settings(unsigned cycleHours) {
    strIniFileInfo s{};
    s.uiCollectPrinterInfoCycle = cycleHours;
    return s;
  }
};

// The serial number is the text between the second and third "#"; a path with no "#" is taken
// whole. Either way it must be usable inside a file name, so slashes and ".." are refused. The
// buffer holds 32 bytes including the terminator: 31 characters pass and 32 fail.
TEST_F(StateFiles, SerialNumberFromDevicePath) {
  struct Case {
    std::string path;
    bool ok;
    std::string serial;
  } cases[] = {
      {"A#B#C#D", true, "C"},
      {"USB#VID_1234#ABC123#{guid}", true, "ABC123"},
      {"A#B##D", true, ""},
      {"NoHashHere", true, "NoHashHere"},
      {"#B#C#D", false, ""},  // first "#" at the front: the whole path, unfit for a name
      {"A#B", false, ""},
      {"A#B#C", false, ""},
      {"", false, ""},
      {"A#B#../../etc#D", false, ""},
      {"A#B#" + std::string(32, 'x') + "#D", false, ""},
      {"A#B#" + std::string(31, 'x') + "#D", true, std::string(31, 'x')},
      {"A#B#..#D", false, ""},
      {"/dev/usb/lp0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetDevicePath(1, c.path);
    unsigned char out[32] = {};
    EXPECT_EQ(Common().GetPrinterSerialNo(1, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), c.serial);
    }
  }
  // The log gathers messages from the whole table, so these checks come after the loop and show
  // only that some case produced each message.
  EXPECT_TRUE(log_->Contains("Position Check Error!(pos2) in_pno = 1"));
  EXPECT_TRUE(log_->Contains("Position Check Error!(pos3) in_pno = 1"));
  EXPECT_TRUE(log_->Contains("in_pno=1 / GetPrinterName : DevicePath length error"));
  EXPECT_TRUE(log_->Contains("serial number unfit for a file name"));
}

TEST_F(StateFiles, MarkerAndRegisterTimingFile) {
  std::string marker = root_.InstallDir() + "/autoexchange03.tmp";
  EXPECT_FALSE(Common().CheckTempAutoExchangeFile(3));
  Common().CreateTempAutoExchangeFile(3);
  EXPECT_TRUE(Common().CheckTempAutoExchangeFile(3));
  EXPECT_EQ(Mode(marker), 0644u);
  Common().DeleteTempAutoExchangeFile(3);
  Common().DeleteTempAutoExchangeFile(3);  // a missing marker is no error
  EXPECT_FALSE(Common().CheckTempAutoExchangeFile(3));

  std::string timing = root_.InstallDir() + "/registertime12.dat";
  // All eight bytes differ, so the comparison below pins the format: a bare 64-bit value, lowest
  // byte first, with no header or text.
  Common().WriteRegisterTimingFile(12, 0x0102030405060708L);
  EXPECT_EQ(ReadFile(timing), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(Mode(timing), 0644u);
  EXPECT_EQ(Common().ReadRegisterTimingFile(12), 0x0102030405060708L);
  Common().DeleteRegisterTimingFile(12);
  EXPECT_EQ(Common().ReadRegisterTimingFile(12), 0L);
  root_.WriteInstallFile("registertime12.dat", "abc");  // short: counts as never written
  EXPECT_EQ(Common().ReadRegisterTimingFile(12), 0L);

  // Taken once, so a file may be slightly older by the time it is checked. A file is due once its
  // age reaches the cycle: 168 hours plus one second is due, 167 hours is not. A time one hour
  // ahead must not turn into a huge unsigned age. The largest cycle times 3600 would be -3600 in
  // signed 32-bit arithmetic and make a new file due.
  long now = static_cast<long>(std::time(nullptr));
  struct Case {
    long written;  // seconds before now; -1: no file
    unsigned cycle;
    bool due;
  } cases[] = {{-1, 168, true}, {167 * 3600, 168, false}, {168 * 3600 + 1, 168, true},
               {0, 0, true},    {-3600, 1, false},        {0, 0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.written << " / " << c.cycle);
    if (c.written == -1) Common().DeleteRegisterTimingFile(5);
    else Common().WriteRegisterTimingFile(5, now - c.written);
    strIniFileInfo s = Settings(c.cycle);
    EXPECT_EQ(Common().CheckRegisterTimingFile(5, &s), c.due);
  }
}

TEST_F(StateFiles, ConsumablesBaseline) {
  SetDevicePath(2, "USB#V#SER9#X");
  std::string path = root_.InstallDir() + "/Consumable_SER9.tmp";
  Common().WriteRemainInitialTempFile(2, 10, 20, 30, 40, 50);
  // Every number is followed by a comma, the last one included.
  EXPECT_EQ(ReadFile(path), "10,20,30,40,50,\n");
  EXPECT_EQ(Mode(path), 0644u);
  unsigned v[5] = {};
  Common().ReadRemainInitialTempFile(2, &v[0], &v[1], &v[2], &v[3], &v[4]);
  EXPECT_EQ(std::vector<unsigned>(v, v + 5), (std::vector<unsigned>{10, 20, 30, 40, 50}));

  // Four fields are too few and change nothing, but a fourth comma opens a fifth field, which
  // reads as 0. Blanks and a sign are accepted, so "-1" becomes 0xFFFFFFFF; "x" gives 0 and "9abc"
  // stops at 9.
  struct Case {
    std::string line;
    std::vector<unsigned> expected;  // empty: untouched
  } cases[] = {
      {"10,20,30,40\n", {}},
      {"", {}},
      {"10,20,30,40,\n", {10, 20, 30, 40, 0}},
      {" 7, -1,+3,x,9abc,\n", {7, 0xFFFFFFFFu, 3, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    root_.WriteInstallFile("Consumable_SER9.tmp", c.line);
    // 100 appears in no case, so an untouched output can be told from one set to 0.
    unsigned w[5] = {100, 100, 100, 100, 100};
    Common().ReadRemainInitialTempFile(2, &w[0], &w[1], &w[2], &w[3], &w[4]);
    std::vector<unsigned> got(w, w + 5);
    if (c.expected.empty()) EXPECT_EQ(got, std::vector<unsigned>(5, 100));
    else EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(log_->Contains("data error. in_pno = 2 "));

  // No serial number: nothing is read or written.
  SetDevicePath(2, "A#B");
  unsigned w[5] = {1, 1, 1, 1, 1};
  Common().ReadRemainInitialTempFile(2, &w[0], &w[1], &w[2], &w[3], &w[4]);
  EXPECT_EQ(w[0], 1u);
  EXPECT_TRUE(log_->Contains("GetPrinterSerialNo error. in_pno = 2 "));
}

TEST_F(StateFiles, ConsumablesExchangeLog) {
  SetDevicePath(4, "USB#V#SER4#X");
  std::filesystem::create_directories(root_.LogDir());
  std::string path = root_.LogDir() + "/Consumables_exchanges_SER4.csv";
  // A row is logged when current minus previous reaches the threshold: 30 - 20 = 10 is enough, 9
  // is not. 0xFFFFFFFF on either side blocks logging, although 30 minus it would wrap to 31 and
  // pass. From 0xFFFFFFF0 to 5 the wrapped difference is 21, below 0x20.
  struct Case {
    unsigned previous, current, threshold;
    bool logged;
  } cases[] = {{20, 30, 10, true},          {20, 29, 10, false},          {0xFFFFFFFFu, 30, 10, false},
               {20, 0xFFFFFFFFu, 10, false}, {0xFFFFFFF0u, 5, 0x20, false}, {5, 5, 0, true}};
  // Rows accumulate in one file, so the expected count carries over from case to case and must
  // stay put when nothing is logged.
  int lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.previous << " -> " << c.current);
    Common().OutputConsumablesExchangesFile(4, "INK_C", c.previous, c.current, c.threshold);
    if (c.logged) ++lines;
    std::string text = ReadFile(path);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), lines);
  }
  // The row puts the current value before the previous one, the reverse of the argument order. The
  // last number is 0 here because no life counter has been set yet.
  std::regex first(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2},INK_C,30,20,0,\n)");
  EXPECT_TRUE(std::regex_search(ReadFile(path), first)) << ReadFile(path);
  EXPECT_EQ(Mode(path), 0644u);

  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  PrinterOperatingInfo ope{};
  ope.MachineLifeCounter = 777;
  ASSERT_TRUE(u.SetPrinterOperatingInfo(4, &ope));
  // Starting from an absent file lets the full match below prove that exactly one row was written,
  // now ending in the counter 777.
  std::filesystem::remove(path);
  Common().OutputConsumablesExchangesFile(4, "MaintenanceCartridge", 1, 90, 50);
  std::regex withCounter(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2},MaintenanceCartridge,90,1,777,\n$)");
  EXPECT_TRUE(std::regex_match(ReadFile(path), withCounter)) << ReadFile(path);
}

}  // namespace
}  // namespace qx770::test
