// The library as outside tools see it: loaded by path, exactly three
// exported functions, whole calibrations on files, and the OstrelCalib tool.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calib_fixture.h"
#include "elf_symbols.h"

namespace QX770_UNITY_ID {

using calibtest::CalibFixture;
using calibtest::DecisionCsv;
using calibtest::FiveSteps;
using calibtest::LinearRamp;
using calibtest::PatchCsv;
using qx770::test::ExportedSymbols;
using qx770::test::ReadFile;
using qx770::test::RunProgram;


// Loads the shared library by path, calls its three functions through pointers from dlsym, and
// runs the command-line tool as a program of its own. The Library fixture holds the handle, the
// pointers and the output records; a test first writes its target, measurement and decision files,
// then makes its calls. The record filled by the make-data call is the input of the make-table
// call, while the check works straight from the files. Return codes are compared together with the
// records, because some refusals must leave the record as it was.
TEST(OstrelLibrary, ExportsExactlyTheThreeFunctions) {
  std::set<std::string> expected{"NAVESK_CheckGamma", "NAVESK_MakeGammaIntermediateData", "NAVESK_MakeGammaTable"};
  // Whole sets are compared, so a helper symbol that slips out of the library fails the test just
  // as a missing function does.
  EXPECT_EQ(ExportedSymbols(OSTREL_LIBRARY_PATH), expected);
}

using MakeDataFn = int (*)(int32_t, int32_t, const char*, const char*, GammaIntermediateData*);
using MakeTableFn = int (*)(const GammaIntermediateData*, GammaTable*);
using CheckFn = int (*)(int32_t, int32_t, const char*, const char*, const char*, int32_t, const char*,
                        CheckGammaResult*);

// The library opened by absolute path, as a calibration tool opens it.
class Library : public CalibFixture {
 protected:
  // The base set-up runs first, then the library is opened. A fatal assertion here makes gtest
  // skip the test body but still run TearDown, so the members have to be valid to clean up at each
  // point where this method can stop.
  void SetUp() override {
    CalibFixture::SetUp();
    // RTLD_NOW resolves the library's references during the load, so an unresolved function fails
    // here and not in the middle of a test. RTLD_LOCAL keeps its symbols out of the global lookup,
    // which leaves dlsym as the way to reach them.
    handle_ = ::dlopen(OSTREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    // dlsym returns an untyped pointer, so the compiler cannot compare signatures. The three
    // aliases above have to match the exported functions by hand, in parameter order and in width.
    makeData_ = reinterpret_cast<MakeDataFn>(::dlsym(handle_, "NAVESK_MakeGammaIntermediateData"));
    makeTable_ = reinterpret_cast<MakeTableFn>(::dlsym(handle_, "NAVESK_MakeGammaTable"));
    check_ = reinterpret_cast<CheckFn>(::dlsym(handle_, "NAVESK_CheckGamma"));
    ASSERT_TRUE(makeData_ && makeTable_ && check_);
    data_ = std::make_unique<GammaIntermediateData>();
    table_ = std::make_unique<GammaTable>();
  }
  // Also runs after a failed SetUp, hence the test for a null handle. The function pointers are
  // dead once the library is closed.
  void TearDown() override {
    if (handle_) ::dlclose(handle_);
    CalibFixture::TearDown();
  }
  // Writes the same ramp as target and measurement.
  void SameRamp(const std::vector<unsigned>& steps) {
    // The paths are kept in members because the calls take c_str() pointers, which are valid only
    // as long as the strings live unchanged.
    target_ = Write("target.csv", PatchCsv(LinearRamp(steps)));
    measured_ = Write("measured.csv", PatchCsv(LinearRamp(steps)));
    // One decision row per step; five steps give five rows, with 1.5 as the limit.
    decision_ = Write("decision.csv", DecisionCsv(steps.size(), 1.5));
  }
  // Passes n as the row count of both files, so it suits only a target and a measurement of equal
  // length. result_ is not reset between calls.
  int Check(int n, int reportSwitch, const char* report) {
    return check_(n, n, target_.c_str(), measured_.c_str(), decision_.c_str(), reportSwitch, report, &result_);
  }

  void* handle_ = nullptr;
  MakeDataFn makeData_ = nullptr;
  MakeTableFn makeTable_ = nullptr;
  CheckFn check_ = nullptr;
  std::unique_ptr<GammaIntermediateData> data_;
  std::unique_ptr<GammaTable> table_;
  // Zeroed at construction, and gtest builds a new fixture object for each test, so results do not
  // carry over from one test to the next.
  CheckGammaResult result_{};
  std::string target_, measured_, decision_;
};

// Target and measurement hold the same ramp, so each level has to map to itself for all four inks.
TEST_F(Library, IdentityChainGivesInputEqualToOutput) {
  SameRamp(FiveSteps());
  ASSERT_EQ(makeData_(5, 5, target_.c_str(), measured_.c_str(), data_.get()), 0);
  EXPECT_EQ(data_->count, 5);
  // File levels run 0..4080 and are stored as level * 65535 / 4080, cut down: 1020 gives 16383.75
  // and is stored as 16383, 2040 gives 32767.5 and 3060 gives 49151.25.
  const int32_t levels[] = {0, 16383, 32767, 49151, 65535};
  for (int ink = 0; ink < 4; ++ink) {
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(data_->ink[ink].input[j], levels[j]) << "ink " << ink << " row " << j;
      EXPECT_EQ(data_->ink[ink].output[j], levels[j]) << "ink " << ink << " row " << j;
    }
  }
  // And the identity points make identity tables.
  ASSERT_EQ(makeTable_(data_.get(), table_.get()), 0);
  for (int ink = 0; ink < 4; ++ink) {
    // A difference of 1 is allowed because levels are cut down when stored and again when the
    // table is scaled back to 0..4080, so an identity entry can end one below its index.
    for (int i : {0, 1, 2, 16, 1020, 2040, 3060, 4080}) EXPECT_NEAR(table_->table[ink][i], i, 1) << ink << " " << i;
  }
}

TEST_F(Library, RepeatedMeasurementsAreAveragedBeforeTheFit) {
  std::vector<unsigned> steps = FiveSteps();
  target_ = Write("target.csv", PatchCsv(LinearRamp(steps)));
  auto twice = LinearRamp(steps);
  auto again = LinearRamp(steps);
  // The second series follows the whole first one, so the two readings of a patch lie five rows
  // apart and not next to each other.
  twice.insert(twice.end(), again.begin(), again.end());
  measured_ = Write("measured.csv", PatchCsv(twice));
  // The counts are those of the files, 5 target rows and 10 measured ones; the record then reports
  // 5 points, the number left after averaging.
  ASSERT_EQ(makeData_(5, 10, target_.c_str(), measured_.c_str(), data_.get()), 0);
  EXPECT_EQ(data_->count, 5);
  EXPECT_EQ(data_->ink[1].output[3], 49151);
}

TEST_F(Library, TwoPointTableAndClamping) {
  // Zeroing also sets point 0 of each ink to (0, 0), a start that the table maker accepts; the
  // loop then only has to fill in point 1.
  std::memset(data_.get(), 0, sizeof *data_);
  data_->count = 2;
  for (int ink = 0; ink < 4; ++ink) {
    data_->ink[ink].input[1] = 65535;
    data_->ink[ink].output[1] = 65535;
  }
  ASSERT_EQ(makeTable_(data_.get(), table_.get()), 0);
  EXPECT_EQ(table_->table[0][1], 1);
  // With end slopes 1.5 and 0.5 the curve at half way is 0.5 + (1.5 - 0.5) / 8 = 0.625 of full
  // height, and 0.625 * 4080 = 2550.
  EXPECT_EQ(table_->table[2][2040], 2550);
  EXPECT_EQ(table_->table[3][4080], 4080);

  // A steep start that levels off overshoots 65535: clamped, still delivered.
  data_->count = 3;
  for (int ink = 0; ink < 4; ++ink) {
    data_->ink[ink].input[1] = 100;
    data_->ink[ink].output[1] = 65535;
    data_->ink[ink].input[2] = 65535;
    data_->ink[ink].output[2] = 65535;
  }
  // Entries are 16 bits wide, so this fill makes them read 65535. An entry that the call fails to
  // write then breaks the 4080 limit in the loop below.
  std::memset(table_.get(), 0xff, sizeof *table_);
  // -21 reports that values were clamped, yet the table is filled in. The other negative codes in
  // these table tests come without a table, so a caller must not treat them alike.
  ASSERT_EQ(makeTable_(data_.get(), table_.get()), -21);
  int clamped = 0;
  for (int ink = 0; ink < 4; ++ink) {
    for (int i = 0; i < OSTREL_TABLE_SIZE; ++i) {
      ASSERT_LE(table_->table[ink][i], 4080);
      if (table_->table[ink][i] == 4080) ++clamped;
    }
  }
  // The last entry of each ink would account for only 4 hits. More than 400 shows that a wide
  // stretch of the curve was held at the top.
  EXPECT_GT(clamped, 4 * 100);
}

TEST_F(Library, TableFailureLeavesOutputUntouched) {
  std::memset(data_.get(), 0, sizeof *data_);
  data_->count = 2;
  // A first level above zero is refused, so ink 0 already fails and the call gives -1.
  data_->ink[0].input[0] = 16;
  data_->ink[0].input[1] = 65535;
  std::memset(table_.get(), 0x11, sizeof *table_);
  EXPECT_EQ(makeTable_(data_.get(), table_.get()), -1);
  // Two bytes of the 0x11 fill read as 0x1111, which shows that the entry was not touched.
  EXPECT_EQ(table_->table[0][0], 0x1111);
  EXPECT_EQ(makeTable_(nullptr, table_.get()), -5);
  // The data still has the bad first level, so -5 in place of -1 shows that the null pointer is
  // found before any fitting starts.
  EXPECT_EQ(makeTable_(data_.get(), nullptr), -5);
}

TEST_F(Library, CheckOfIdenticalFilesPassesAndLogsTwice) {
  SameRamp(FiveSteps());
  // A leftover value that the call has to replace. A check that only raised an existing maximum
  // would leave 55 here, where 0 is expected.
  result_.maxDL = 55;
  // Log lines are printed as well as filed, so the output is captured to keep it out of the test
  // run.
  testing::internal::CaptureStdout();
  ASSERT_EQ(Check(5, 0, nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result_.judge, 1);
  EXPECT_DOUBLE_EQ(result_.maxDL, 0);
  EXPECT_EQ(result_.worstOk, 1);
  std::string log = ReadFile(Path("CalibLib.log"));
  // regex_match has to cover the whole log, so exactly two heading lines are accepted and any line
  // for a single patch would fail the test.
  std::regex twice(R"((\d\d:\d\d:\d\d\.\d\d\d no,color,dL,da,db,dE\n){2})");
  EXPECT_TRUE(std::regex_match(log, twice)) << log;
}

TEST_F(Library, CheckJudgesAndWritesTheReport) {
  std::vector<unsigned> steps = FiveSteps();
  target_ = Write("target.csv", PatchCsv(LinearRamp(steps)));
  auto measured = LinearRamp(steps);
  // Row 2 is the 2040 step, so the worst patch is recognised below by its stored level 32767.
  measured[2].ink[0].L += 2.0;   // cyan out of its 1.5 limit
  // The limit itself still passes: a difference of 1.5 against 1.5 gives a 1 in the report.
  measured[3].ink[2].b -= 1.5;   // yellow exactly at its limit
  measured_ = Write("measured.csv", PatchCsv(measured));
  decision_ = Write("decision.csv", DecisionCsv(5, 1.5));
  std::string report = Path("report.csv");
  testing::internal::CaptureStdout();
  ASSERT_EQ(Check(5, 1, report.c_str()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result_.judge, 0);
  // The values go through text and a subtraction, so the result is compared with a tolerance and
  // not exactly.
  EXPECT_NEAR(result_.maxDL, 2.0, 1e-9);
  EXPECT_EQ(result_.worstR, 32767);
  EXPECT_EQ(result_.worstG, 32767);
  EXPECT_EQ(result_.worstB, 0);
  EXPECT_EQ(result_.worstOk, 0);

  std::istringstream in(ReadFile(report));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Nine sections, each with one heading and five rows, make 54 lines. The ninth heading is
  // therefore at index 8 * 6 = 48, and the row of step i is at 49 + i.
  ASSERT_EQ(lines.size(), 9u + 5 * 9);
  EXPECT_EQ(lines[48], "result c,m,y,k");
  EXPECT_EQ(lines[50], "1,1,1,1,");
  EXPECT_EQ(lines[51], "0,1,1,1,");  // cyan 2.0 over 1.5
  EXPECT_EQ(lines[52], "1,1,1,1,");  // yellow 1.5 at 1.5
}

// Only a switch of 1 asks for a report: 2 succeeds without creating the file and 0 accepts a null
// path. With 1, a path in a folder that does not exist gives -2.
TEST_F(Library, ReportSwitchOtherThanOneWritesNothing) {
  SameRamp(FiveSteps());
  std::string report = Path("report.csv");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Check(5, 2, report.c_str()), 0);
  EXPECT_EQ(Check(5, 0, nullptr), 0);
  EXPECT_EQ(Check(5, 1, Path("no/folder/report.csv").c_str()), -2);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(report));
}

// Each flag says whether the real pointer or null is passed for that argument.
struct ArgCase {
  const char* name;
  bool target, measured, decision, record, report;
  int reportSwitch;
  int expected;
};

// gtest finds this overload by argument type and prints the case name in failure messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class CheckArguments : public Library, public ::testing::WithParamInterface<ArgCase> {};

// Starts from valid files, so a refusal can only come from the arguments that the case turns into
// null.
TEST_P(CheckArguments, NullsAreRefusedInOrder) {
  SameRamp(FiveSteps());
  const auto& c = GetParam();
  std::string report = Path("r.csv");
  int rc = check_(5, 5, c.target ? target_.c_str() : nullptr, c.measured ? measured_.c_str() : nullptr,
                  c.decision ? decision_.c_str() : nullptr, c.reportSwitch, c.report ? report.c_str() : nullptr,
                  c.record ? &result_ : nullptr);
  EXPECT_EQ(rc, c.expected);
}

// Two cases pass two nulls to fix the order of the tests. Without target and record the answer is
// -2, so the target is looked at before the record; without record and decision it is -5, so the
// record comes before the decision file.
INSTANTIATE_TEST_SUITE_P(Ostrel, CheckArguments,
                         ::testing::Values(ArgCase{"NoTarget", false, true, true, false, true, 1, -2},
                                           ArgCase{"NoRecord", true, true, false, false, true, 1, -5},
                                           ArgCase{"NoDecision", true, true, false, true, true, 1, -2},
                                           ArgCase{"NoReportWanted", true, true, true, true, false, 1, -2},
                                           ArgCase{"NoReportNotWanted", true, true, true, true, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// prepare runs after the valid files are written and spoils them or the settings. It takes a
// Library& because the test class is declared only further down.
struct DataCase {
  const char* name;
  std::function<void(Library&)> prepare;
  int32_t targetRows, measuredRows;
  int expected;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

// The using lines make protected members public, so that the lambdas in the case table, which are
// not members, can reach them after casting down.
class MakeDataFailures : public Library, public ::testing::WithParamInterface<DataCase> {
 public:
  using Library::WriteIni;
  using Library::target_;
  using Library::measured_;
  using Library::Write;
};

// The files are good before prepare changes them, so the expected code belongs to that change or
// to the row counts of the case.
TEST_P(MakeDataFailures, RefusesAndLeavesTheRecord) {
  SameRamp(FiveSteps());
  GetParam().prepare(*this);
  // The fill must come just before the call; count then reads 0x5a5a5a5a for as long as the call
  // writes nothing there.
  std::memset(data_.get(), 0x5a, sizeof *data_);
  EXPECT_EQ(makeData_(GetParam().targetRows, GetParam().measuredRows, target_.c_str(), measured_.c_str(), data_.get()),
            GetParam().expected);
  EXPECT_EQ(data_->count, 0x5a5a5a5a);
}

// Spreads n levels evenly over 0..4080 with both ends exact. n must be at least 2, as the divisor
// is n - 1. For 257 the spacing is 15.9375, so no two levels are equal after the cut.
std::vector<unsigned> ManySteps(int n) {
  std::vector<unsigned> steps;
  for (int i = 0; i < n; ++i) steps.push_back(static_cast<unsigned>(i * 4080LL / (n - 1)));
  return steps;
}

// The casts to MakeDataFailures hold because the test passes its own *this to prepare.
INSTANTIATE_TEST_SUITE_P(
    Ostrel, MakeDataFailures,
    ::testing::Values(
        DataCase{"WrongTargetCount", [](Library&) {}, 4, 5, -1},
        DataCase{"WrongMeasuredCount", [](Library&) {}, 5, 6, -1},
        DataCase{"SettingsMissingZy",
                 [](Library& t) { static_cast<MakeDataFailures&>(t).WriteIni("[D50]\nXw=96.42\nYw=100\nZw=82.49\n"); },
                 5, 5, -20},
        DataCase{"SettingsUnparsable",
                 [](Library& t) {
                   auto& f = static_cast<MakeDataFailures&>(t);
                   f.WriteIni("garbage");
                   // Settings and target path are both bad; -20 in place of -2 shows that the
                   // settings are read before the patch files.
                   f.target_ = "/nonexistent/target.csv";
                 },
                 5, 5, -20},
        DataCase{"MissingTargetFile",
                 [](Library& t) { static_cast<MakeDataFailures&>(t).target_ = "/nonexistent/target.csv"; }, 5, 5, -2},
        DataCase{"TargetHasFewerRowsThanAveragedMeasurement",
                 [](Library& t) {
                   auto& f = static_cast<MakeDataFailures&>(t);
                   // Files and row counts agree here, so the refusal comes from comparing the 4
                   // target rows with the 5 averaged ones.
                   f.target_ = f.Write("target.csv", PatchCsv(LinearRamp({0, 1020, 2040, 4080})));
                 },
                 4, 5, -1},
        DataCase{"MoreThan256AveragedRows",
                 [](Library& t) {
                   auto& f = static_cast<MakeDataFailures&>(t);
                   // Both files really hold 257 rows, which rules out a wrong count as the cause.
                   // The test with 256 rows further down covers the accepted side of the limit.
                   f.target_ = f.Write("target.csv", PatchCsv(LinearRamp(ManySteps(257))));
                   f.measured_ = f.Write("measured.csv", PatchCsv(LinearRamp(ManySteps(257))));
                 },
                 257, 257, -1},
        DataCase{"FewerAveragedRowsThanTheFitNeeds",
                 [](Library& t) {
                   auto& f = static_cast<MakeDataFailures&>(t);
                   f.target_ = f.Write("target.csv", PatchCsv(LinearRamp({0, 4080})));
                   f.measured_ = f.Write("measured.csv", PatchCsv(LinearRamp({0, 4080})));
                 },
                 2, 2, -1},
        DataCase{"EqualAStarAtPaperWhiteAndFullInk",
                 [](Library& t) {
                   auto& f = static_cast<MakeDataFailures&>(t);
                   auto rows = LinearRamp(FiveSteps());
                   rows[4].ink[1].a = 0;  // magenta full ink a* = paper white a*
                   // Only the target is rewritten; the measurement keeps its ramp. The code is -4
                   // and not -1, as the row counts are in order.
                   f.target_ = f.Write("target.csv", PatchCsv(rows));
                 },
                 5, 5, -4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Library, MakeDataAcceptsExactly256AveragedRows) {
  target_ = Write("target.csv", PatchCsv(LinearRamp(ManySteps(256))));
  measured_ = Write("measured.csv", PatchCsv(LinearRamp(ManySteps(256))));
  ASSERT_EQ(makeData_(256, 256, target_.c_str(), measured_.c_str(), data_.get()), 0);
  EXPECT_EQ(data_->count, 256);
  EXPECT_EQ(data_->ink[0].input[255], 65535);
}

TEST_F(Library, MakeDataNullArguments) {
  SameRamp(FiveSteps());
  // Target and record are both null; -2 shows that the path is tested before the record.
  EXPECT_EQ(makeData_(5, 5, nullptr, measured_.c_str(), nullptr), -2);
  EXPECT_EQ(makeData_(5, 5, target_.c_str(), nullptr, data_.get()), -2);
  EXPECT_EQ(makeData_(5, 5, target_.c_str(), measured_.c_str(), nullptr), -5);
}

// ---- the command-line tool --------------------------------------------------

TEST_F(CalibFixture, ToolRunsACalibrationByHand) {
  std::string target = Write("target.csv", PatchCsv(LinearRamp(FiveSteps())));
  std::string decision = Write("decision.csv", DecisionCsv(5, 1.5));
  std::string points = Path("points.csv"), table = Path("table.csv"), report = Path("report.csv");
  // The same file serves as target and measurement, each followed by its row count. The points
  // file written here is the input of the table command below.
  ASSERT_EQ(RunProgram(OSTREL_TOOL_PATH, {"points", target, "5", target, "5", points}), 0);
  // The heading has 43 characters and a line feed, which makes 44.
  EXPECT_EQ(ReadFile(points).substr(0, 44), "c.in,c.out,m.in,m.out,y.in,y.out,k.in,k.out\n");
  ASSERT_EQ(RunProgram(OSTREL_TOOL_PATH, {"table", points, table}), 0);
  std::string text = ReadFile(table);
  // One heading and the 4081 entries 0..4080 make 4082 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4082);
  // The line feed in front ties the match to a whole row: the index followed by the four inks.
  EXPECT_NE(text.find("\n4080,4080,4080,4080,4080\n"), std::string::npos);
  ASSERT_EQ(RunProgram(OSTREL_TOOL_PATH, {"check", target, "5", target, "5", decision, report}), 0);
  EXPECT_NE(ReadFile(report).find("result c,m,y,k\n"), std::string::npos);
}

// In these cases exit code 2 goes with arguments or a points file that cannot be parsed, and 1
// with a well-formed command whose calibration is refused, such as a row count of 4 for a file of
// five rows.
TEST_F(CalibFixture, ToolRefusesBadInput) {
  std::string target = Write("target.csv", PatchCsv(LinearRamp(FiveSteps())));
  std::string points = Write("points.csv", "h\n0,0,0,0,x\n");
  EXPECT_EQ(RunProgram(OSTREL_TOOL_PATH, {}), 2);
  EXPECT_EQ(RunProgram(OSTREL_TOOL_PATH, {"points", target, "five", target, "5", Path("p.csv")}), 2);
  EXPECT_EQ(RunProgram(OSTREL_TOOL_PATH, {"points", target, "4", target, "5", Path("p.csv")}), 1);
  EXPECT_EQ(RunProgram(OSTREL_TOOL_PATH, {"table", points, Path("t.csv")}), 2);
  // Replaces the settings for the rest of the test, so this case has to stay last.
  WriteIni("[D50]\n");
  EXPECT_EQ(RunProgram(OSTREL_TOOL_PATH, {"check", target, "5", target, "5", target}), 1);
}

}  // namespace
