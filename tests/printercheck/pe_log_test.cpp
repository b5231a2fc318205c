// The print-engine error log: its lines, its files per printer and month,
// the start-up expiry of old months, and the English message table it
// takes its texts from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "checker_fixture.h"
#include "daemon_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

// Append and the expiry both work through Checker(), which builds and initialises the checker when
// none exists. Logs that start-up should find must therefore be written with WriteLog before a
// test's first Checker() or Append call.
class PeLog : public CheckerTest {
 protected:
  static _SYSTEMTIME Time(int y, int mo, int d, int h, int mi, int s, int ms) {
    _SYSTEMTIME t{};
    t.wYear = static_cast<std::uint16_t>(y);
    t.wMonth = static_cast<std::uint16_t>(mo);
    t.wDay = static_cast<std::uint16_t>(d);
    t.wHour = static_cast<std::uint16_t>(h);
    t.wMinute = static_cast<std::uint16_t>(mi);
    t.wSecond = static_cast<std::uint16_t>(s);
    t.wMilliseconds = static_cast<std::uint16_t>(ms);
    return t;
  }
  // The serial goes into a zeroed 32-byte buffer, so a name longer than 31 characters is cut and
  // still terminated. The time is taken by value, which gives the checker the address of a local
  // copy.
  void Append(unsigned code, _SYSTEMTIME t, const char* serial = kSerial) {
    unsigned char buffer[32] = {};
    std::snprintf(reinterpret_cast<char*>(buffer), sizeof buffer, "%s", serial);
    Checker().AppendPCSCerrorLog(1, buffer, code, &t);
  }
  std::string Path(const std::string& name) const { return root_.LogDir() + "/" + name; }
  void WriteLog(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
};

TEST_F(PeLog, LinesByteForByte) {
  // The three times share one month and so land in one file, in the order of the calls.
  // Milliseconds are padded to three digits (42 becomes 042) and the code to eight lower-case hex
  // digits (0x9F6C becomes 00009f6c). A code without a table entry gets "none" for both its ID and
  // its text.
  Append(0xFFFFFFFFu, Time(2026, 3, 7, 14, 5, 9, 42));
  Append(0x12345678u, Time(2026, 3, 7, 14, 5, 10, 0));  // no table entry
  Append(0x9F6Cu, Time(2026, 3, 31, 0, 0, 0, 999));
  EXPECT_EQ(LogFile("PE.QX770SIM0001.202603.log"),
            "2026/03/07,14:05:09,042,E-FFFF,ffffffff,An undefined print-engine error occurred.,\n"
            "2026/03/07,14:05:10,000,none,12345678,none,\n"
            "2026/03/31,00:00:00,999,E-9F6C,00009f6c,Print-engine error 12: the print head must be checked.,\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("PE.QX770SIM0001.202603.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PeLog, TheErrorsTimeNamesTheMonth) {
  // The two times are one millisecond apart across a month's end, so the file must be chosen from
  // the time passed in, not from the clock.
  Append(0xA2F1u, Time(2026, 1, 31, 23, 59, 59, 999));
  Append(0xA2F1u, Time(2026, 2, 1, 0, 0, 0, 0));
  EXPECT_EQ(LogFile("PE.QX770SIM0001.202601.log"), "2026/01/31,23:59:59,999,E-A2F1,0000a2f1,The ink pump timed out.,\n");
  EXPECT_EQ(LogFile("PE.QX770SIM0001.202602.log"), "2026/02/01,00:00:00,000,E-A2F1,0000a2f1,The ink pump timed out.,\n");
}

TEST_F(PeLog, EachPrinterWritesItsOwnFile) {
  SetDevicePath(2, "OTHER02");
  _SYSTEMTIME t = Time(2026, 5, 1, 8, 0, 0, 0);
  // This variant takes no serial number: it looks it up by printer number, which is why printer 2
  // needs a device path first.
  Checker().AppendPCSCerrorLogWithSerialNumber(1, 0xA2F1u, &t);
  Checker().AppendPCSCerrorLogWithSerialNumber(2, 0xA2F1u, &t);
  EXPECT_FALSE(LogFile("PE.QX770SIM0001.202605.log").empty());
  EXPECT_FALSE(LogFile("PE.OTHER02.202605.log").empty());
  // A printer whose serial number cannot be read gets no line.
  Checker().AppendPCSCerrorLogWithSerialNumber(3, 0xA2F1u, &t);
  // The status is logged in decimal here: 41713 is 0xA2F1.
  EXPECT_TRUE(log_->Contains("GetPrinterSerialNo error. in_pno = 3 / uiStatusID = 41713"));
}

TEST_F(PeLog, NoFileOutsideTheLogFolderAndNoLinkIsFollowed) {
  Append(0xA2F1u, Time(2026, 6, 1, 0, 0, 0, 0), "../escape");
  EXPECT_FALSE(fs::exists(root_.root() + "/Library/Logs/QUORVEX/PE.escape.202606.log"));
  EXPECT_TRUE(log_->Contains("serial number unfit for a file name"));
  const std::string target = root_.root() + "/elsewhere.txt";
  // The link bears the exact name of the July log and its target does not exist. An open that
  // followed it would create the target, so the target's absence shows that the link was refused.
  ASSERT_EQ(::symlink(target.c_str(), Path("PE.QX770SIM0001.202607.log").c_str()), 0);
  Append(0xA2F1u, Time(2026, 7, 1, 0, 0, 0, 0));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(log_->Contains("fopen Error  in_printerNo = 1 filename = ["));
}

TEST_F(PeLog, StartUpDeletesOnlyItsOwnLogsOfAYearAgoAndBefore) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int year = local.tm_year + 1900, month = local.tm_mon + 1;
  // Builds names such as PE.X.202603.log, with a four-digit year and a two-digit month.
  auto name = [](const char* serial, int y, int m) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "PE.%s.%04d%02d.log", serial, y, m);
    return std::string(buf);
  };
  // The month after the current one, a year back: in March 2026 this is April 2025. December needs
  // its own case, giving January of the same year, since month + 1 would be 13.
  const int nextY = month == 12 ? year : year - 1, nextM = month == 12 ? 1 : month + 1;
  // The first name is exactly twelve months old, the youngest age that is deleted. The second has
  // a dot within its serial number, so the date cannot be found by splitting at the first dot
  // after "PE.".
  const std::vector<std::string> deleted = {name("QX770SIM0001", year - 1, month), name("A.B-c_d", year - 2, 12),
                                            name("QX770SIM0001", year - 5, 1)};
  // For the temperature log, substr(5, 6) skips "PE.X." and takes the six digits of year and
  // month.
  const std::vector<std::string> kept = {
      name("QX770SIM0001", nextY, nextM),  // eleven months old
      name("QX770SIM0001", year, month),
      "PE.abc.log",                        // no date
      "PE.QX770SIM0001.20ab01.log",        // not a date: not one of ours
      "PE.QX770SIM0001.200013.log",        // no such month
      "PE.a b.200001.log",                 // no serial of ours
      "XPE.QX770SIM0001.200001.log",
      "PE.QX770SIM0001.200001.txt",
      // another kind of log (of this month, so that its own expiry keeps it too)
      "Temperature_(QX770SIM0001)_" + name("X", year, month).substr(5, 6) + ".log",
  };
  for (const auto& n : deleted) WriteLog(n, "old\n");
  for (const auto& n : kept) WriteLog(n, "keep\n");
  // The directory and the dangling link both have well-formed, long expired names, so it is their
  // file type that must keep them.
  fs::create_directories(Path("PE.dir.200001.log"));
  ASSERT_EQ(::symlink("/nonexistent", Path("PE.QX770SIM0002.200001.log").c_str()), 0);
  // Without this check, a file that was never written would pass for a deleted one below.
  for (const auto& n : deleted) ASSERT_TRUE(fs::exists(Path(n))) << n;
  Checker();  // its start-up runs the expiry
  for (const auto& n : deleted) EXPECT_FALSE(fs::exists(Path(n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(Path(n))) << n;
  EXPECT_TRUE(fs::is_directory(Path("PE.dir.200001.log")));
  // fs::exists follows links and would report false for this dangling one, so the link itself is
  // tested.
  EXPECT_TRUE(fs::is_symlink(Path("PE.QX770SIM0002.200001.log")));
  EXPECT_TRUE(log_->Contains("format error logfile = [" + Path("PE.abc.log") + "]"));
  EXPECT_TRUE(log_->Contains("delete logfile = [" + Path(deleted[0]) + "]"));
}

TEST_F(PeLog, TheEnglishTableIsConvertedOnce) {
  Checker();
  const std::string converted = root_.InstallDir() + "/MESSAGE_EN.tbl.utf8";
  struct stat st {};
  ASSERT_EQ(::stat(converted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = ReadFile(converted);
  // The table's text begins with a semicolon; a byte-order mark carried over into UTF-8 would put
  // its three bytes before it.
  EXPECT_EQ(text.compare(0, 1, ";"), 0) << "no byte-order mark";
  EXPECT_NE(text.find("[00009f6c]"), std::string::npos);
  EXPECT_EQ(Checker().GetErrorID(0x9F6C), "E-9F6C");
  EXPECT_EQ(Checker().GetMessage1(0xFFFFFFFFu), "An undefined print-engine error occurred.");
  EXPECT_EQ(Checker().GetErrorID(0x0BADC0DE), "none");
}

TEST_F(PeLog, AMissingOrBrokenTableOnlyCostsTheTexts) {
  // The explicit lengths 6 and 8 are needed because the contents hold zero bytes, at which a plain
  // C string would end. The first broken table is 7 bytes, leaving half a UTF-16 unit at its end;
  // the second has 0xD800 followed by "]" instead of a low surrogate.
  struct Case {
    const char* what;
    std::string content;  // empty: no file
  } cases[] = {
      {"missing", ""},
      {"cut in the middle of a character", std::string("\xFF\xFE;\0[\0", 6) + "x"},
      {"a lone surrogate", std::string("\xFF\xFE[\0\x00\xD8]\0", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_.InstallDir() + "/MESSAGE_EN.tbl");
    // The converted copy must go too, or one left from before would fail the check that none is
    // made.
    fs::remove(root_.InstallDir() + "/MESSAGE_EN.tbl.utf8");
    if (!c.content.empty()) root_.WriteInstallFile("MESSAGE_EN.tbl", c.content);
    // Dropping the checker makes the next Checker() call initialise again, this time with the
    // table of this case.
    checker_.reset();
    Checker();  // its initialisation succeeds: the printers are served all the same
    EXPECT_EQ(Checker().GetErrorID(0x9F6C), "none");
    EXPECT_EQ(Checker().GetMessage1(0x9F6C), "none");
    EXPECT_FALSE(fs::exists(root_.InstallDir() + "/MESSAGE_EN.tbl.utf8"));
    Deliver(MCD_USB_NT_ONLINE, U32s({1}));
    std::lock_guard<std::mutex> g(records_);
    EXPECT_TRUE(Slot(1).GetOnlineFlag());
    // Cleared so that the next case cannot pass on the flag set by this one.
    Slot(1).SetOnlineFlag(false);
  }
  EXPECT_TRUE(log_->Contains("English message table not loaded"));
  // The checker of the last case is still in use, so the line is written in full with "none" in
  // place of the ID and the text.
  Append(0x9F6Cu, Time(2026, 8, 1, 1, 2, 3, 4));
  EXPECT_EQ(LogFile("PE.QX770SIM0001.202608.log"), "2026/08/01,01:02:03,004,none,00009f6c,none,\n");
}

}  // namespace
}  // namespace qx770::test
