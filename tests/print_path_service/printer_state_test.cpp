// What a print queue shows of its printer and of a job's end: the state
// reasons and the message of each kind of fault (from the installation's
// error-message table), and the exit status and message of each way a job
// ends.
#include "printer_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_root.h"

namespace QX770_UNITY_ID {

using namespace qx770::printfilter;
namespace fs = std::filesystem;

// The installation's English table, read as the backend reads it.
class PrinterStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX770_PREFERRED_LANGUAGES", "en", 1);
    for (const char* name : {"MESSAGE_EN.tbl", "MESSAGE_JA.tbl", "MESSAGE_OTHER.tbl"})
      fs::copy_file(std::string(QX770_SOURCE_DIR) + "/resources/install/" + name, root_.InstallDir() + "/" + name);
    std::string why;
    ASSERT_TRUE(table_.Load(&why)) << why;
  }
  void TearDown() override { ::unsetenv("QX770_PREFERRED_LANGUAGES"); }

  qx770::test::TempRoot root_;
  ErrorTable table_;
};

TEST_F(PrinterStateTest, TheTableOfTheUsersLanguageGivesEachCodesLevelTextAndId) {
  const ErrorTable::Entry* pump = table_.Find(0xA2F1);
  ASSERT_NE(pump, nullptr);
  EXPECT_EQ(pump->level, 2u);
  EXPECT_TRUE(pump->display);
  EXPECT_EQ(pump->text, "The ink pump timed out.");
  EXPECT_EQ(pump->id, "E-A2F1");
  const ErrorTable::Entry* notice = table_.Find(0x9F61);
  ASSERT_NE(notice, nullptr);
  EXPECT_FALSE(notice->display);
  EXPECT_EQ(table_.Find(0x12345678), nullptr);

  // A table that is missing, or no UTF-16 text, is refused with the reason.
  ErrorTable other;
  std::string why;
  fs::remove(root_.InstallDir() + "/MESSAGE_EN.tbl");
  EXPECT_FALSE(other.Load(&why));
  EXPECT_NE(why.find("MESSAGE_EN.tbl"), std::string::npos) << why;
  std::ofstream(root_.InstallDir() + "/MESSAGE_EN.tbl", std::ios::binary) << std::string("[\0001", 3);
  EXPECT_FALSE(other.Load(&why));
  EXPECT_NE(why.find("cut off"), std::string::npos) << why;
  EXPECT_FALSE(other.Parse("no section here\nLevel=2\n"));
}

// Each fault as the queue shows it: the reasons that name it (and no
// other), the message in the table's words, and whether the printer prints.
TEST_F(PrinterStateTest, EachFaultShowsAsTheReasonsThatNameItAndTheTablesWords) {
  struct Case {
    const char* name;
    std::uint32_t unitState, paperRemain;
    std::vector<std::uint32_t> codes;
    std::vector<std::string> reasons;
    std::string message;
    bool printing;
  };
  const std::string p = "Printer 1 (SNQ1) ";
  const std::vector<Case> cases = {
      {"ready", VQS_UNIT_IDLE_OK, 400, {}, {}, p + "is ready", true},
      {"printing, ink low", VQS_UNIT_PRINT_OK, 400, {0x50210038}, {"marker-supply-low-warning"},
       p + "is printing: Ink is low. (W-0038)", true},
      {"an engine error", VQS_UNIT_ERROR, 400, {0xA2F1}, {"other-error"},
       p + "has stopped on an error: The ink pump timed out. (E-A2F1)", false},
      {"paper out, told by the state alone", VQS_UNIT_ERROR, 0, {}, {"media-empty-error"},
       p + "has stopped on an error: The paper roll is empty. (E-003A)", false},
      {"paper out while the state still says ready", VQS_UNIT_IDLE_OK, 0, {}, {"media-empty-error"},
       p + "cannot print: The paper roll is empty. (E-003A)", false},
      {"paper out, told by its code", VQS_UNIT_ERROR, 0, {0x5021003A}, {"media-empty-error"},
       p + "has stopped on an error: The paper roll is empty. (E-003A)", false},
      {"an ink cartridge empty", VQS_UNIT_ERROR, 400, {0x9C42}, {"marker-supply-empty-error"},
       p + "has stopped on an error: The black ink is empty. (W-9C42)", false},
      {"an ink emptied by its level while the state still says ready", VQS_UNIT_IDLE_OK, 400, {0x9C43},
       {"marker-supply-empty-error"}, p + "cannot print: The cyan ink is empty. (W-9C43)", false},
      {"an error without a code", VQS_UNIT_ERROR, 400, {}, {"other-error"}, p + "has stopped on an error", false},
      {"offline, with the list it had", VQS_UNIT_OFFLINE, 400, {0x50210006, 0xA2F1}, {"offline-report"},
       p + "is offline", false},
      {"the cancel button's pause", VQS_UNIT_IDLE_NG, 400, {0x50210002}, {},
       p + "is not ready to print: The cancel button was pressed. (I-500C)", false},
      {"a note and a code not shown", VQS_UNIT_IDLE_OK, 400, {0x50210029, 0x9F61}, {}, p + "is ready", true},
      {"two faults", VQS_UNIT_ERROR, 0, {0xA2F1, 0x5021003B}, {"other-error", "media-low-warning", "media-empty-error"},
       p + "has stopped on an error: The paper roll is empty. (E-003A); The ink pump timed out. (E-A2F1); The paper is "
           "nearly used up. (W-003B)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VQS_PrinterRecord r{};
    r.unitState = c.unitState;
    r.paperWidth = 1520;
    r.paperRemain = c.paperRemain;
    for (std::size_t i = 0; i < c.codes.size(); ++i) r.errorCode[i] = c.codes[i];
    const PrinterState s = DescribePrinter(1, "SNQ1", r, table_);
    EXPECT_EQ(s.reasons, c.reasons);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.printing, c.printing);
    for (const std::string& reason : s.reasons)
      EXPECT_NE(std::find(Reasons().begin(), Reasons().end(), reason), Reasons().end())
          << reason << " is never cleared";
  }
  // Without a table the codes are named by number.
  VQS_PrinterRecord r{};
  r.unitState = VQS_UNIT_ERROR;
  r.errorCode[0] = 0xA2F1;
  EXPECT_EQ(DescribePrinter(2, "SNQ2", r, ErrorTable()).message,
            "Printer 2 (SNQ2) has stopped on an error: printer code 0x0000A2F1");
}

// The printer list shows beside each printer's unit state what stops it, in
// the words its queue uses, and nothing while the queue takes it for
// printing: the two never disagree on whether the printer prints.
TEST_F(PrinterStateTest, TheListShowsWhatStopsThePrinterAsItsQueueDoes) {
  struct Case {
    const char* name;
    std::uint32_t unitState;
    std::vector<std::uint32_t> codes;
    std::string list;
  };
  const std::vector<Case> cases = {
      {"ready", VQS_UNIT_IDLE_OK, {}, ""},
      {"ready, ink low", VQS_UNIT_IDLE_OK, {0x50210038}, ""},
      {"the cyan ink emptied by its level, the state ready", VQS_UNIT_IDLE_OK, {0x9C43},
       "cannot print: The cyan ink is empty. (W-9C43)"},
      {"printing, two inks empty", VQS_UNIT_PRINT_OK, {0x9C42, 0x9C45},
       "cannot print: The black ink is empty. (W-9C42); The yellow ink is empty. (W-9C45)"},
      {"an engine error", VQS_UNIT_ERROR, {0xA2F1}, "cannot print: The ink pump timed out. (E-A2F1)"},
      {"offline", VQS_UNIT_OFFLINE, {0x50210006}, "cannot print"},
      {"the cancel button's pause", VQS_UNIT_IDLE_NG, {0x50210002},
       "cannot print: The cancel button was pressed. (I-500C)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VQS_PrinterRecord r{};
    r.unitState = c.unitState;
    r.paperWidth = 1520;
    r.paperRemain = 400;
    for (std::size_t i = 0; i < c.codes.size(); ++i) r.errorCode[i] = c.codes[i];
    const PrinterState s = DescribePrinter(2, "SNQ2", r, table_);
    EXPECT_EQ(ListFaults(s), c.list);
    EXPECT_EQ(ListFaults(s).empty(), s.printing);
  }
}

// Each report clears every reason the backend sets and sets those that
// hold, so that a fault once cleared leaves no reason behind.
TEST_F(PrinterStateTest, EachReportClearsEveryReasonAndSetsThoseThatHold) {
  PrinterState s;
  s.reasons = {"media-empty-error"};
  s.message = "Printer 1 (SNQ1) has stopped on an error";
  const std::string lines = LinesOf(StateLines(s, ": the job waits"));
  EXPECT_EQ(lines.rfind("STATE: -offline-report,media-empty-error,", 0), 0u) << lines;
  for (const std::string& reason : Reasons()) EXPECT_NE(lines.find(reason), std::string::npos) << reason;
  EXPECT_NE(lines.find("\nSTATE: +media-empty-error\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nINFO: Printer 1 (SNQ1) has stopped on an error: the job waits\n"), std::string::npos)
      << lines;
  s.reasons.clear();
  EXPECT_EQ(LinesOf(StateLines(s)).find("STATE: +"), std::string::npos) << "nothing is set once the fault is cleared";
  const PrinterState away = OfflinePrinter("SNQ9", "it is not registered");
  EXPECT_EQ(away.reasons, std::vector<std::string>{"offline-report"});
  EXPECT_EQ(away.message, "The printer (serial number SNQ9) is offline: it is not registered");
}

// The inks as the queue shows them: only levels the printer reported. An
// unplugged printer's record (its levels zeroed) and a record whose levels
// were not read yet give no line, so that the queue keeps the last levels
// it was told (never "every ink empty"). An ink a code says is empty shows
// level 0, whatever level it last reported, so that the levels agree with
// the message.
TEST(MarkerLevels, OnlyLevelsThePrinterReportedAreShown) {
  struct Case {
    const char* name;
    std::uint32_t unitState;
    std::vector<std::int32_t> inks;  // black, cyan, magenta, yellow
    std::uint32_t code;
    std::string levels;  // the line's marker-levels; empty: no line
  };
  const std::vector<Case> cases = {
      {"ready", VQS_UNIT_IDLE_OK, {80, 55, 7, 100}, 0, "80,55,7,100"},
      {"printing, one empty and its code", VQS_UNIT_ERROR, {0, 40, 41, 42}, 0x9C42, "0,40,41,42"},
      {"every ink empty, told by a code", VQS_UNIT_ERROR, {0, 0, 0, 0}, 0x9C43, "0,0,0,0"},
      // An ink emptied by its code while its level still reads 90: shown
      // empty, as the message says (each family of codes, by its ink).
      {"cyan empty by its code", VQS_UNIT_ERROR, {90, 90, 90, 90}, 0x9C43, "90,0,90,90"},
      {"yellow run out by its code", VQS_UNIT_ERROR, {90, 90, 90, 90}, 0x9C4F, "90,90,90,0"},
      {"black to be replaced by its code", VQS_UNIT_ERROR, {90, 90, 90, 90}, 0x9CA6, "0,90,90,90"},
      {"magenta empty, no percentage left", VQS_UNIT_ERROR, {90, 90, -3, 90}, 0x9C44, "90,90,0,90"},
      {"a value that is no percentage", VQS_UNIT_IDLE_OK, {-5, 101, 50, 50}, 0, "-1,-1,50,50"},
      {"unplugged", VQS_UNIT_OFFLINE, {0, 0, 0, 0}, 0x50210006, ""},
      {"unplugged, the levels it had", VQS_UNIT_OFFLINE, {80, 55, 7, 100}, 0x50210006, ""},
      {"levels not read yet", VQS_UNIT_IDLE_OK, {0, 0, 0, 0}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VQS_PrinterRecord r{};
    r.unitState = c.unitState;
    r.errorCode[0] = c.code;
    std::memcpy(r.printEngine + 340, c.inks.data(), 4 * sizeof(std::int32_t));
    const std::optional<SchedulerLine> line = MarkerLevelsLine(r);
    if (c.levels.empty()) {
      EXPECT_FALSE(line.has_value()) << LineOf(*line);
      continue;
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(LineOf(*line),
              "ATTR: marker-colors=#000000,#00FFFF,#FF00FF,#FFFF00 marker-names=Black,Cyan,Magenta,Yellow "
              "marker-types=ink,ink,ink,ink marker-levels=" +
                  c.levels + "\n");
  }
}

// Each way a job ends: the exit status the scheduler reads as meant (0
// completed, 1 aborted under the queue's abort-job policy, 5 cancelled;
// never 4, which stops the queue) and the message counting the copies cut.
TEST(JobEnd, EachEndHasTheStatusTheSchedulerReadsAsMeantAndCountsTheCopiesCut) {
  struct Case {
    const char* name;
    OrderEnd end;
    int status;
    const char* line;
  };
  auto e = [](std::uint32_t copies, std::uint32_t cut) {
    OrderEnd o;
    o.copies = copies;
    o.cut = cut;
    return o;
  };
  OrderEnd failed = e(4, 1);
  failed.failed = 3;
  failed.fault = "The ink pump timed out. (E-A2F1)";
  OrderEnd failedRest = e(4, 1);
  failedRest.failed = 2;
  failedRest.cancelled = 1;
  OrderEnd user = e(5, 2);
  user.cancelledByUser = true;
  user.cancelled = 3;
  OrderEnd button = e(5, 3);
  button.cancelledAtPrinter = true;
  button.cancelled = 2;
  OrderEnd server = e(2, 0);
  server.cancelled = 2;
  OrderEnd lost = e(3, 1);
  lost.lost = true;
  OrderEnd stopped = e(4, 2);
  stopped.serverStopped = true;
  OrderEnd part = e(3, 1);
  part.cancelled = 2;
  part.failure = "The print-path service printed the job in part only: the print server refused the job";
  OrderEnd unmet = e(5, 2);
  unmet.cancelledByUser = true;
  unmet.failure = "Cancelling the copies not yet printed failed (the print server is not running)";
  const std::vector<Case> cases = {
      {"every copy cut", e(4, 4), 0, "INFO: 4 of 4 copies cut\n"},
      {"one copy cut", e(1, 1), 0, "INFO: 1 of 1 copy cut\n"},
      {"copies in error", failed, 1,
       "ERROR: 1 of 4 copies cut; 3 copies ended in an error at the printer (The ink pump timed out. (E-A2F1))\n"},
      {"copies in error, the rest cancelled", failedRest, 1,
       "ERROR: 1 of 4 copies cut; 2 copies ended in an error at the printer, 1 not printed\n"},
      {"cancelled by the user", user, 5, "INFO: The job was cancelled: 2 of 5 copies cut\n"},
      {"the printer's cancel button", button, 5,
       "ERROR: The job was cancelled at the printer (its cancel button): 3 of 5 copies cut\n"},
      {"cancelled at the print server", server, 5,
       "ERROR: The job's copies were cancelled at the print server: 0 of 2 copies cut\n"},
      {"no longer followed", lost, 1, "ERROR: The job's order can no longer be followed: 1 copy cut, the rest not "
                                      "known\n"},
      {"fewer cut without a cause", e(3, 2), 1, "ERROR: The job's order ended with 2 of 3 copies cut\n"},
      {"the print server stopped", stopped, 1,
       "ERROR: The print server stopped while the job printed: 2 of 4 copies cut; the copies not cut are not "
       "printed\n"},
      {"printed in part, the rest cancelled", part, 1,
       "ERROR: The print-path service printed the job in part only: the print server refused the job: 1 of 3 copies "
       "cut; the copies not cut are not printed\n"},
      {"a cancel that failed", unmet, 1,
       "ERROR: Cancelling the copies not yet printed failed (the print server is not running): 2 of 5 copies cut; "
       "the copies not cut are not printed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobVerdict end = VerdictOf(c.end);
    EXPECT_EQ(end.status, c.status);
    EXPECT_NE(end.status, 4);
    EXPECT_EQ(LineOf(end.line), c.line);
  }
}

}  // namespace
