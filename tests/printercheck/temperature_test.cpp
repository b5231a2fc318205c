// The temperature log (its polling, its lines, its start-up expiry) and the
// start-up expiry of the snapshot folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "checker_fixture.h"
#include "SdkMainSnapshotStore.h"
#include "daemon_fixture.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

// Callers add 1900 to tm_year and 1 to tm_mon, since the calendar fields count years from 1900 and
// months from 0.
std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  return t;
}

// Used both to find the log the checker writes and to plant old ones: ("A1B2", 2024, 3) gives
// "Temperature_(A1B2)_202403.log".
std::string TemperatureName(const std::string& serial, int year, int month) {
  char name[96];
  std::snprintf(name, sizeof name, "Temperature_(%s)_%04d%02d.log", serial.c_str(), year, month);
  return name;
}

// Fixture for the temperature log. Its helpers write the serial number, unit state and readings
// into the store, the tests then call the checker directly, and Skip stands in for waiting. A test
// that needs another setting changes it before its first Checker() call.
class Temperature : public CheckerTest {
 protected:
  void SetUp() override {
    CheckerTest::SetUp();
    // The save cycle counts in seconds and the check cycle in milliseconds, so Skip(10500) passes
    // the first and Skip(1500) the second.
    settings_.uiTempSaveCycle = 10;
    settings_.uiTempCheckCycle = 1000;
  }
  void TearDown() override {
    // Puts normal speed back before the base class tears down, so that neither the teardown nor a
    // later test runs on a fast clock.
    nsdk::clk::SetScale(1.0);
    CheckerTest::TearDown();
  }
  void SetSerial(unsigned printerNo, const std::string& serial) {
    unsigned char field[32] = {};
    // The field is zero-padded; a serial of 32 characters or more fills it with no terminating
    // zero.
    std::memcpy(field, serial.data(), std::min<std::size_t>(serial.size(), 32));
    ASSERT_TRUE(store_.SetPrinterSerialNo(printerNo, field));
  }
  void SetUnit(unsigned printerNo, unsigned state) {
    VQSSTR_UnitInfo unit{state, 0};
    ASSERT_TRUE(store_.SetUnitStatusInfo(printerNo, &unit));
  }
  void SetTemps(unsigned printerNo, std::initializer_list<short> temps) {
    PrinterOperatingInfo ope{};
    // The order here is the order of the values in a log line. Readings are in tenths, so 253
    // prints as 25.3 and -25 as -2.5. Values left out stay 0, and a list may hold at most five,
    // the size of this array.
    std::int16_t* fields[5] = {&ope.HeadTemp, &ope.EnvironmentTemp, &ope.HeadHumidity, &ope.FloorTemp, &ope.HotAirTemp};
    int k = 0;
    for (short t : temps) *fields[k++] = t;
    ASSERT_TRUE(store_.SetPrinterOperatingInfo(printerNo, &ope));
  }
  std::string LogPath(const std::string& serial) {
    const std::tm t = LocalNow();
    return root_.LogDir() + "/" + TemperatureName(serial, t.tm_year + 1900, t.tm_mon + 1);
  }
  // Lets `ms` of the system's time pass at once.
  static void Skip(nsdk::clk::Millis ms) {
    // The scale is set before RealDuration is asked, as the real wait depends on it: 10500 ms
    // shrink to about 0.1 ms. The extra 100000 ns are worth about ten more seconds at this scale,
    // so Skip passes at least `ms` but not exactly that.
    nsdk::clk::SetScale(100000.0);
    std::this_thread::sleep_for(std::chrono::nanoseconds(nsdk::clk::RealDuration(ms).count() + 100000));
    nsdk::clk::SetScale(1.0);
  }
};

TEST_F(Temperature, LinesCarryTheStoredValuesOncePerCycle) {
  SetSerial(1, kSerial);
  SetUnit(1, VQSINFO_SALLIDLOK);
  SetTemps(1, {253, -25, 452, 221, 403});
  Checker().OutputTemperatureLog(1);
  const std::string path = LogPath(kSerial);
  // regex_match has to cover the whole file, so this also proves that there is just one line. The
  // state name is padded to nine characters, the length of "POWERSAVE".
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,\[IDLE_OK  \],25\.3,-2\.5,45\.2,22\.1,40\.3\n)");
  EXPECT_TRUE(std::regex_match(ReadFile(path), line)) << ReadFile(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Within the cycle of ten seconds nothing more; after it the next line.
  Checker().OutputTemperatureLog(1);
  const std::string once = ReadFile(path);
  EXPECT_EQ(std::count(once.begin(), once.end(), '\n'), 1);
  Skip(10500);
  SetUnit(1, 9);
  Checker().OutputTemperatureLog(1);
  // The first line may be anything here, as it was checked above; the match still allows exactly
  // two lines.
  const std::regex two(R"([^\n]*\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,\[POWERSAVE\],25\.3,-2\.5,45\.2,22\.1,40\.3\n)");
  EXPECT_TRUE(std::regex_match(ReadFile(path), two)) << ReadFile(path);
}

// A call that writes no line still starts a new cycle. Printer 2 shows it: offline at the first
// call, idle at the second, it gets its first line after the skip.
TEST_F(Temperature, PrintersWithoutALineStillMoveTheirTime) {
  struct Case {
    unsigned printerNo;
    std::string serial;
    unsigned unit;
  } cases[] = {
      {2, "SER2", 6},    // offline
      {3, "SER3", 7},    // ended
      {4, "", 2},        // no serial number known
      {5, "a b/c", 2},   // a serial number unfit for a file name
  };
  for (const Case& c : cases) {
    // With an empty serial the store is left as it started, which is the case of a number not yet
    // known.
    if (!c.serial.empty()) SetSerial(c.printerNo, c.serial);
    SetUnit(c.printerNo, c.unit);
    Checker().OutputTemperatureLog(c.printerNo);
  }
  // Back in a state with a line: nothing before the cycle has passed.
  SetUnit(2, 2);
  Checker().OutputTemperatureLog(2);
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(root_.LogDir()))
    if (e.path().filename().string().rfind("Temperature_", 0) == 0) logs.push_back(e.path().filename());
  // logs[0] is evaluated only when the check fails, and then the list has an element.
  EXPECT_TRUE(logs.empty()) << logs[0];
  EXPECT_TRUE(log_->Contains("serial number unfit for a file name; no temperature line. in_printerNo = 5"));
  Skip(10500);
  Checker().OutputTemperatureLog(2);
  EXPECT_NE(ReadFile(LogPath("SER2")).find(",[IDLE_OK  ],"), std::string::npos);
}

// Serial number and state would both allow a line, so it is the cycle of 0 that stops it.
TEST_F(Temperature, NoSaveCycleNoLines) {
  settings_.uiTempSaveCycle = 0;
  SetSerial(1, kSerial);
  SetUnit(1, 2);
  Checker().OutputTemperatureLog(1);
  EXPECT_FALSE(fs::exists(LogPath(kSerial)));
}

// An unanswered request is repeated at the next call without waiting for the cycle; an answer
// starts the wait. After that, five conditions are shown to hold a due request back.
TEST_F(Temperature, PollingAsksUntilAnAnswerComes) {
  Skip(1500);  // the first request waits for a cycle after the clock's start
  OnlinePrinter();
  // Requests left over from coming online would otherwise be mistaken for the poll's.
  DrainUsb();
  SetUnit(1, 2);
  ASSERT_TRUE(store_.SetTransInfo(1, 2));
  // No time is skipped between the rounds, so the second request shows that the first, still
  // unanswered, did not start the cycle.
  for (int i = 0; i < 2; ++i) {
    Checker().CheckTemperatureData(1);
    Frame f = NextOf(*usb_, {MCD_USB_RQ_GETOPEINFO});
    EXPECT_EQ(f.header.cmd, MCD_USB_RQ_GETOPEINFO);
    EXPECT_EQ(f.body, U32s({1, 0}));
  }
  DrainUsb();
  Deliver(MCD_USB_RS_GETOPEINFO, OpeAnswer(0, 315, 2025, 4, 1));
  Checker().CheckTemperatureData(1);
  EXPECT_TRUE(NothingMoreToUsb());
  // What keeps the request back.
  struct Gate {
    const char* what;
    // Some of these lock records_ themselves, so they must be called without that lock held; a
    // std::mutex cannot be taken twice by one thread.
    std::function<void(bool)> set;
  } gates[] = {
      {"set-up", [&](bool on) { std::lock_guard<std::mutex> g(records_); Slot(1).SetFWUpdateStatus(on ? 1 : 0); }},
      {"cancel", [&](bool on) { std::lock_guard<std::mutex> g(records_); Slot(1).SetCancelSeq(on); }},
      {"offline", [&](bool on) { SetUnit(1, on ? 6 : 2); }},
      {"no machine status", [&](bool on) { ASSERT_TRUE(store_.SetTransInfo(1, on ? 0 : 2)); }},
      {"no host", [&](bool on) {
         std::lock_guard<std::mutex> g(records_);
         // Opening the gate registers the test's host port again; without it the final request
         // would still be held back.
         if (on) Slot(1).GetOpenHostInfo(0)->DeleteOpenHostInformation();
         else Slot(1).GetOpenHostInfo(0)->RegisteredOpenHostInformation(host_->port());
       }},
  };
  // Makes the request due before the gates are tried. Within the cycle the silence would prove
  // nothing about them.
  Skip(1500);
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.what);
    g.set(true);
    Checker().CheckTemperatureData(1);
    EXPECT_TRUE(NothingMoreToUsb());
    // Reopened before the next gate closes, so that each one is tested alone.
    g.set(false);
  }
  EXPECT_TRUE(log_->Contains("now FW Update  pno = 1"));
  EXPECT_TRUE(log_->Contains("now Cancel Seq  pno = 1"));
  // No further skip is needed: the held-back calls did not use up the request that was due.
  Checker().CheckTemperatureData(1);
  EXPECT_EQ(NextOf(*usb_, {MCD_USB_RQ_GETOPEINFO}).header.cmd, MCD_USB_RQ_GETOPEINFO);
}

// The same month of last year already goes: in March 2025 the log of 202403 is deleted and that of
// 202404 stays.
TEST_F(Temperature, StartUpDeletesOnlyItsOwnLogsOfAYearAgo) {
  const std::tm t = LocalNow();
  const int year = t.tm_year + 1900, month = t.tm_mon + 1;
  // The month after the same month of last year. In June 2025 that is 202407; in December 2025 it
  // rolls over to 202501.
  const int nextY = month == 12 ? year : year - 1, nextM = month == 12 ? 1 : month + 1;
  // The second name shows that dots, hyphens and underscores are accepted in a serial number.
  const std::vector<std::string> deleted = {TemperatureName("A1B2", year - 1, month),
                                            TemperatureName("x.y-z_1", year - 3, 12)};
  const std::vector<std::string> kept = {
      TemperatureName("A1B2", nextY, nextM),  // eleven months old
      TemperatureName("A1B2", year, month),
      "Temperature_(A1B2)_2023.log",          // no month
      "Temperature_(A1B2)_ABCDEF.log",        // not a date
      "Temperature_(A1B2)_200013.log",        // no such month
      "Temperature_(a b)_200001.log",         // no serial of ours
      "Temperature_(A1B2)_200001.txt",
      "notes.log",
  };
  for (const auto& n : deleted) std::ofstream(root_.LogDir() + "/" + n) << "old\n";
  for (const auto& n : kept) std::ofstream(root_.LogDir() + "/" + n) << "keep\n";
  // This directory and the link below carry old, well-formed names, so it is their type alone that
  // keeps them.
  fs::create_directories(root_.LogDir() + "/Temperature_(A1B2)_200001.log");
  ASSERT_EQ(::symlink("/nonexistent", (root_.LogDir() + "/Temperature_(A1B3)_200001.log").c_str()), 0);
  Checker();  // its start-up runs the expiry
  for (const auto& n : deleted) EXPECT_FALSE(fs::exists(root_.LogDir() + "/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(root_.LogDir() + "/" + n)) << n;
  EXPECT_TRUE(fs::is_directory(root_.LogDir() + "/Temperature_(A1B2)_200001.log"));
  // The link's target does not exist, so fs::exists would report false even with the link still
  // there.
  EXPECT_TRUE(fs::is_symlink(root_.LogDir() + "/Temperature_(A1B3)_200001.log"));
  EXPECT_TRUE(log_->Contains("format error logfile = [" + root_.LogDir() + "/Temperature_(A1B2)_ABCDEF.log]"));
  EXPECT_TRUE(log_->Contains("delete logfile = [" + root_.LogDir() + "/" + deleted[0] + "]"));
}

// Fixture for the snapshot folders, named by serial number, underscore and "yyyymmddhhmmss". The
// tests plant folders first and then build the checker, because its start-up does the expiry.
class SnapshotExpiry : public CheckerTest {
 protected:
  // "yyyymmdd" of the local day `days` before today, moved by `shift` days.
  static std::string Day(int days, int shift = 0) {
    std::time_t before = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm t{};
    ::localtime_r(&before, &t);
    // mktime normalises the date: 1 March moved by -1 becomes day 0, the last day of February.
    // Noon and an open daylight-saving flag keep a clock change from tipping the result into a
    // neighbouring day.
    t.tm_mday += shift;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::mktime(&t);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
  }
  std::string Folder() const { return root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT"; }
  // The subfolder makes the deletion deal with a folder that is not empty.
  void MakeFolder(const std::string& name) { fs::create_directories(Folder() + "/" + name + "/sub"); }
  // symlink_status looks at the link itself, so a link counts as present whatever became of its
  // target.
  bool Has(const std::string& name) { return fs::exists(fs::symlink_status(Folder() + "/" + name)); }
};

// A folder goes when its day lies before today less the set number of days; a setting of 0 works
// as 30.
TEST_F(SnapshotExpiry, FoldersBeforeTheCutOffDayGo) {
  struct Case {
    unsigned setting;  // as the daemon hands it over (0: not set)
    int days;
  } cases[] = {{0, 30}, {30, 30}, {90, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    fs::remove_all(Folder());
    // This name and cutDay lie one second apart on either side of midnight, so the pair pins the
    // cut-off to the start of the day.
    const std::string before = "QX770SIM0001_" + Day(c.days, -1) + "235959";
    // The date has to be read after the last underscore, as the serial number holds one too.
    const std::string withUnderscore = "SER_1_" + Day(c.days, -1) + "120000";
    const std::string cutDay = "QX770SIM0001_" + Day(c.days) + "000000";
    const std::string today = "QX770SIM0001_" + Day(0) + "120000";
    // The last two names have a date of seven digits and a month 13; neither is taken for a date,
    // so both folders stay.
    for (const auto& n : {before, withUnderscore, cutDay, today, std::string("nounderscore"),
                          std::string("X_2026111"), std::string("X_20261311000000")})
      MakeFolder(n);
    // 200 days is beyond the largest cut-off of 90, so this file and the link below stay because
    // they are not real folders.
    std::ofstream(Folder() + "/X_" + Day(200) + "000000") << "a file\n";
    fs::create_directories(root_.root() + "/elsewhere");
    fs::create_directory_symlink(root_.root() + "/elsewhere", Folder() + "/L_" + Day(200) + "000000");
    settings_.uiSnapshot_ExpirationDate = c.setting;
    // The checker of the previous round is dropped, since the expiry runs, with the new setting,
    // when the next one starts.
    checker_.reset();
    Checker();  // its start-up runs the expiry
    EXPECT_FALSE(Has(before));
    EXPECT_FALSE(Has(withUnderscore));
    for (const auto& n : {cutDay, today, std::string("nounderscore"), std::string("X_2026111"),
                          std::string("X_20261311000000"), "X_" + Day(200) + "000000", "L_" + Day(200) + "000000"})
      EXPECT_TRUE(Has(n)) << n;
    EXPECT_TRUE(fs::exists(root_.root() + "/elsewhere"));
    EXPECT_TRUE(log_->Contains("Not Snapshot Folder : nounderscore"));
    EXPECT_TRUE(log_->Contains("DeleteFolder : " + Folder() + "/" + before));
    EXPECT_TRUE(log_->Contains("SdkMainPrinterCheck::InitSnapshotLog()End"));
  }
}

// At start-up the snapshots left after the expiry are brought within their
// bound on the disk (sparse files: their size costs no disk here).
TEST_F(SnapshotExpiry, TheSnapshotsTogetherStayWithinTheirBound) {
  constexpr std::uintmax_t kMiB = 1 << 20;
  const std::uint64_t bound = orvane::snapshot::Bounds().totalBytes;
  // The sizes below are chosen for this bound; if it changes, this stops the test before they
  // mislead.
  ASSERT_EQ(bound, 200 * kMiB);
  fs::remove_all(Folder());
  std::vector<std::string> snapshots;
  for (int i = 0; i < 5; ++i) {
    // The names differ in their seconds, 10 to 14, so index 0 is the oldest. Today's date keeps
    // the age expiry away from them.
    snapshots.push_back("QX770SIM0001_" + Day(0) + "0900" + std::to_string(10 + i));
    MakeFolder(snapshots.back());
    std::ofstream(Folder() + "/" + snapshots.back() + "/sub/SDK_x.log").close();
    fs::resize_file(Folder() + "/" + snapshots.back() + "/sub/SDK_x.log", 60 * kMiB);
  }
  // Not a snapshot folder: neither counted nor removed.
  MakeFolder("nounderscore");
  std::ofstream(Folder() + "/nounderscore/big").close();
  // Larger than the bound by itself: if it were counted, no snapshot could stay.
  fs::resize_file(Folder() + "/nounderscore/big", 300 * kMiB);
  Checker();
  // 300 MiB in five snapshots: the two oldest go, 180 MiB stay.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Has(snapshots[i]), i >= 2) << snapshots[i];
  EXPECT_TRUE(Has("nounderscore/big"));
  // The reason in brackets tells this removal from one by age; the number is 200 MiB in bytes.
  EXPECT_TRUE(log_->Contains("DeleteFolder : " + Folder() + "/" + snapshots[1] +
                             " (the snapshots held more than 209715200 bytes)"));
}

TEST_F(SnapshotExpiry, MissingFolderIsLogged) {
  fs::remove_all(Folder());
  Checker();
  EXPECT_TRUE(log_->Contains("[R] " + Folder() + " directory not exist"));
  // The closing message is absent because start-up leaves the expiry early when there is no
  // folder.
  EXPECT_FALSE(log_->Contains("SdkMainPrinterCheck::InitSnapshotLog()End"));
}

}  // namespace
}  // namespace qx770::test
