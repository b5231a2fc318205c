// Patch and decision files, the check report and the log line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CalibLIbFunctions.h"
#include "calib_fixture.h"

namespace QX770_UNITY_ID {

using calibtest::CalibFixture;
using qx770::test::ReadFile;

// Writes small text files for the patch and decision readers and compares the report and the log
// that the library writes. Both readers skip a heading line and split each row at commas; the
// patch cases also show that an empty line ends the data. The number of rows is then held against
// the count the caller expects. The cases fix one code per kind of fault: -1 for the row count, -2
// for a file that cannot be opened or read, -3 for the fields of a line and -4 for a level out of
// range.
const char* const kHeader = "header\n";
// A valid data line; field 13 (c.r) is replaced by the tests.
const char* const kLabPart = "50.5,1.25,-2.5,60,2,3,70,4,5,80,6,7,";
// Eleven fields; with the twelve of kLabPart and the one under test they make the 24 of a patch
// row.
const char* const kRgbRest = "0,0,0,0,0,0,0,0,0,0,0";

// Leaves out the line feed, so that callers can try different line endings.
std::string RowWithFirstPatch(const std::string& field) { return std::string(kLabPart) + field + "," + kRgbRest; }

struct ValueCase {
  const char* name;
  std::string field;  // text of the c.r field
  int expected;
  uint32_t stored;  // c.r after scaling, when expected is 0
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class PatchValueTable : public CalibFixture, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PatchValueTable, ConvertsOrRefuses) {
  std::string path = Write("lab.csv", std::string(kHeader) + RowWithFirstPatch(GetParam().field) + "\n");
  std::vector<ostrel::CMYKData> rows;
  ASSERT_EQ(ostrel::readLabCSV(1, path.c_str(), rows), GetParam().expected);
  if (GetParam().expected == 0) {
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rgb[0].r, GetParam().stored);
  }
}

// Levels are scaled by 65535 / 4080 and cut down: 1 gives 16.06 and so 16, 16 gives exactly 257.
// Text without a number reads as 0 and is accepted. 4294967297 is 2^32 + 1 and
// 18446744073709551617 is 2^64 + 1; both would pass as 1 if the value wrapped before the range
// test.
INSTANTIATE_TEST_SUITE_P(
    Ostrel, PatchValueTable,
    ::testing::Values(ValueCase{"Full", "4080", 0, 65535}, ValueCase{"Half", "2040", 0, 32767},
                      ValueCase{"Sixteen", "16", 0, 257}, ValueCase{"One", "1", 0, 16},
                      ValueCase{"Zero", "0", 0, 0}, ValueCase{"LeadingSpace", "  16", 0, 257},
                      ValueCase{"TrailingText", "16abc", 0, 257}, ValueCase{"NotANumber", "abc", 0, 0},
                      ValueCase{"OverRange", "4081", -4, 0}, ValueCase{"Sixteen Bits", "65536", -4, 0},
                      ValueCase{"Huge", "18446744073709551617", -4, 0}, ValueCase{"Minus", "-1", -4, 0},
                      ValueCase{"WrapsTo32Bits", "4294967297", -4, 0}),
    [](const auto& info) {
      std::string n = info.param.name;
      // gtest accepts only letters, digits and underscores in parameter names, and one case name
      // has a space.
      n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
      return n;
    });

struct LineCase {
  const char* name;
  std::string text;
  int32_t expected;  // expected row count given to the reader
  int result;
  size_t rows;  // rows in the vector afterwards
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const std::string kRow = RowWithFirstPatch("1");

class LabLineTable : public CalibFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LabLineTable, ReadsByLineRules) {
  std::string path = Write("lab.csv", GetParam().text);
  std::vector<ostrel::CMYKData> rows;
  EXPECT_EQ(ostrel::readLabCSV(GetParam().expected, path.c_str(), rows), GetParam().result);
  // The vector is not emptied on failure: rows read before the bad line stay in it, so callers
  // must go by the return code and not by the size.
  EXPECT_EQ(rows.size(), GetParam().rows);
}

// One comma at the end of a line is allowed, but an empty field, 23 fields or 25 fields give -3. A
// line holding only CR LF counts as empty, so the rubbish after it is never parsed. An empty first
// line ends the file before any row.
INSTANTIATE_TEST_SUITE_P(
    Ostrel, LabLineTable,
    ::testing::Values(
        LineCase{"TrailingComma", "h\n" + kRow + ",\n" + kRow + ",\n", 2, 0, 2},
        LineCase{"LastLineWithoutFeed", "h\n" + kRow + "\n" + kRow, 2, 0, 2},
        LineCase{"CrLf", "h\r\n" + kRow + "\r\n" + kRow + "\r\n\r\nrubbish\r\n", 2, 0, 2},
        LineCase{"EmptyLineEndsFile", "h\n" + kRow + "\n" + kRow + "\n" + kRow + "\n\nrubbish,,\n", 3, 0, 3},
        LineCase{"EmptyFirstLine", "\n" + kRow + "\n", 0, 0, 0},
        LineCase{"HeaderOnly", "h\n", 0, 0, 0},
        LineCase{"HeaderOnlyExpectingRows", "h\n", 1, -1, 0},
        LineCase{"FewerRowsThanExpected", "h\n" + kRow + "\n", 2, -1, 1},
        LineCase{"NegativeExpected", "h\n" + kRow + "\n", -1, -1, 1},
        LineCase{"TwoCommas", "h\n" + kRow + "\n50,,1\n", 2, -3, 1},
        LineCase{"LeadingComma", "h\n," + kRow + "\n", 1, -3, 0},
        LineCase{"TwentyFiveFields", "h\n" + kRow + ",5\n", 1, -3, 0},
        LineCase{"TwentyThreeFields", "h\n" + kRow.substr(0, kRow.rfind(',')) + "\n", 1, -3, 0},
        LineCase{"OnlyComma", "h\n,\n", 1, -3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibFixture, PatchRowFillsInkMajorFields) {
  // Twelve Lab numbers come first and twelve levels after them, three per ink in both halves.
  // Hence lab[1].a is the fifth number, and rgb[1].r is the fourth level, 48, stored as 3 * 257 =
  // 771. 12abc is read as 12.
  std::string line = "1,2,3,4,5,6,7,8,9,10,11,12abc,0,16,32,48,64,80,96,112,128,144,160,4080";
  std::string path = Write("lab.csv", "h\n" + line + "\n");
  std::vector<ostrel::CMYKData> rows;
  ASSERT_EQ(ostrel::readLabCSV(1, path.c_str(), rows), 0);
  const auto& r = rows[0];
  EXPECT_DOUBLE_EQ(r.lab[0].L, 1);
  EXPECT_DOUBLE_EQ(r.lab[1].a, 5);
  EXPECT_DOUBLE_EQ(r.lab[3].b, 12);
  EXPECT_EQ(r.rgb[0].r, 0u);
  EXPECT_EQ(r.rgb[0].g, 257u);
  EXPECT_EQ(r.rgb[1].r, 771u);  // 48
  EXPECT_EQ(r.rgb[3].b, 65535u);
}

TEST_F(CalibFixture, PatchFileThatCannotBeOpened) {
  std::vector<ostrel::CMYKData> rows;
  // With 0 rows expected, a reader that took a missing file for an empty one would return 0, so -2
  // has to come from the failed open.
  EXPECT_EQ(ostrel::readLabCSV(0, Path("missing.csv").c_str(), rows), -2);
  // On Linux a folder can be opened for reading and fails only at the first read, so a test of the
  // open alone would not notice it.
  EXPECT_EQ(ostrel::readLabCSV(0, dir_.c_str(), rows), -2);
  EXPECT_EQ(ostrel::readLabCSV(0, nullptr, rows), -2);
  std::vector<ostrel::DecisionVal> decisions;
  EXPECT_EQ(ostrel::readDecisionCSV(0, Path("missing.csv").c_str(), decisions), -2);
}

struct DecisionCase {
  const char* name;
  std::string text;
  int result;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTable : public CalibFixture, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTable, ReadsOrRefuses) {
  std::string path = Write("dec.csv", GetParam().text);
  std::vector<ostrel::DecisionVal> rows;
  EXPECT_EQ(ostrel::readDecisionCSV(1, path.c_str(), rows), GetParam().result);
}

// Twenty fields: four limits, four further values and twelve whole numbers, three per ink.
const std::string kDecision = "1.5,1.9,2,3,9,9,9,9,1,2,3,4,5,6,7,8,9,10,11,12";

// In the EmptyField case substr(8) drops the first two values, so the line starts 1.5,,2,3 and its
// second field is empty. TwoRows is well formed but does not match the expected count of 1.
INSTANTIATE_TEST_SUITE_P(Ostrel, DecisionTable,
                         ::testing::Values(DecisionCase{"Valid", "h\n" + kDecision + "\n", 0},
                                           DecisionCase{"TrailingComma", "h\n" + kDecision + ",\n", 0},
                                           DecisionCase{"TwentyOneFields", "h\n" + kDecision + ",1\n", -3},
                                           DecisionCase{"EmptyField", "h\n1.5,," + kDecision.substr(8) + "\n", -3},
                                           DecisionCase{"TwoRows", "h\n" + kDecision + "\n" + kDecision + "\n", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibFixture, DecisionRowFields) {
  std::string path = Write("dec.csv", "h\n1.5,1.9,2,3,9,8,7,6,1.9,-2.7,3,4,5,6,7,8,9,10,11,1e20\n");
  std::vector<ostrel::DecisionVal> rows;
  ASSERT_EQ(ostrel::readDecisionCSV(1, path.c_str(), rows), 0);
  EXPECT_DOUBLE_EQ(rows[0].limit[0], 1.5);
  EXPECT_DOUBLE_EQ(rows[0].limit[3], 3);
  EXPECT_DOUBLE_EQ(rows[0].extra[3], 6);
  // Truncation and rounding down differ for negative values: -2.7 becomes -2, where rounding down
  // would give -3.
  EXPECT_EQ(rows[0].rgb[0][0], 1);   // truncated toward zero
  EXPECT_EQ(rows[0].rgb[0][1], -2);
  // Converting 1e20 straight to int32_t is undefined in C++, so the value has to be limited before
  // the conversion.
  EXPECT_EQ(rows[0].rgb[3][2], INT32_MAX);  // out of range stays bounded
}

// L grows by 1 per ink and the levels count up from patch, so a printed number shows which ink,
// which channel and which row set it came from.
ostrel::CMYKData MakeRow(double L, uint32_t patch) {
  ostrel::CMYKData row;
  for (int i = 0; i < 4; ++i) {
    row.lab[i] = {L + i, 7, -0.05};
    row.rgb[i] = {patch, patch + 1, patch + 2};
  }
  return row;
}

TEST_F(CalibFixture, ReportHasNineSectionsInFixedNotation) {
  // The three sets use levels from 100, 200 and 300, and L values that print as 52.3, 50.0 and
  // 52.4, so a swapped section would show up.
  std::vector<ostrel::CMYKData> measured{MakeRow(52.34, 100)}, target{MakeRow(50.0, 200)}, averaged{MakeRow(52.36, 300)};
  ostrel::Delta d;
  for (int i = 0; i < 4; ++i) {
    d.dL[i] = 2.34;
    d.da[i] = 0;
    d.db[i] = -1.25;
    d.dE[i] = 2.65;
  }
  // ok[1] and ok[3] are left at their defaults, which the last report line expects as 0.
  ostrel::dL_Result flags;
  flags.ok[0] = 1;
  flags.ok[2] = 1;
  std::string path = Path("report.csv");
  ASSERT_EQ(ostrel::OutputCheckGammaData(path.c_str(), measured, target, {d}, averaged, {d}, {flags}), 0);

  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Nine sections of a heading and one data row each.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Lm.c.r, Lm.c.g, Lm.c.b,Lm.m.r, Lm.m.g, Lm.m.b,Lm.y.r, Lm.y.g, Lm.y.b,Lm.k.r, Lm.k.g, Lm.k.b,");
  EXPECT_EQ(lines[1], "100,101,102,100,101,102,100,101,102,100,101,102,");
  EXPECT_EQ(lines[2], "Lm.c.L,Lm.c.a,Lm.c.b,Lm.m.L,Lm.m.a,Lm.m.b,Lm.y.L,Lm.y.a,Lm.y.b,Lm.b.L,Lm.b.a,Lm.b.b,");
  // One decimal is printed. The double nearest to -0.05 lies slightly beyond it, so it rounds to
  // -0.1.
  EXPECT_EQ(lines[3], "52.3,7.0,-0.1,53.3,7.0,-0.1,54.3,7.0,-0.1,55.3,7.0,-0.1,");
  EXPECT_EQ(lines[4], "Lt.c.L,Lt.c.a,Lt.c.b,Lt.m.L,Lt.m.a,Lt.m.b,Lt.y.L,Lt.y.a,Lt.y.b,Lt.b.L,Lt.b.a,Lt.b.b,");
  EXPECT_EQ(lines[5], "50.0,7.0,-0.1,51.0,7.0,-0.1,52.0,7.0,-0.1,53.0,7.0,-0.1,");
  EXPECT_EQ(lines[6], "dL.c,da.c,db.c,dE.c,dL.m,da.m,db.m,dE.m,dL.y,da.y,db.y,dE.y,dL.k,da.k,db.k,dE.k,");
  // -1.25 is exactly half way and goes to the even digit, -1.2. 2.65 is stored slightly below its
  // written value and so prints as 2.6.
  EXPECT_EQ(lines[7], "2.3,0.0,-1.2,2.6,2.3,0.0,-1.2,2.6,2.3,0.0,-1.2,2.6,2.3,0.0,-1.2,2.6,");
  EXPECT_EQ(lines[8], "Lt.c.r, Lt.c.g, Lt.c.b,Lt.m.r, Lt.m.g, Lt.m.b,Lm.y.r, Lt.y.g, Lt.y.b,Lm.k.r, Lt.k.g, Lm.k.b,");
  EXPECT_EQ(lines[9], "200,201,202,200,201,202,200,201,202,200,201,202,");
  EXPECT_EQ(lines[10],
            "Lm_ave.c.L,Lm_ave.c.a,Lm_ave.c.b,Lm_ave.m.L,Lm_ave.m.a,Lm_ave.m.b,Lm_ave.y.L,Lm_ave.y.a,Lm_ave.y.b,"
            "Lm_ave.k.L,Lm_ave.k.a,Lm_ave.k.b,");
  EXPECT_EQ(lines[11], "52.4,7.0,-0.1,53.4,7.0,-0.1,54.4,7.0,-0.1,55.4,7.0,-0.1,");
  // Target and difference sections appear twice, first with the single measurements and then with
  // the averaged ones.
  EXPECT_EQ(lines[12], lines[4]);
  EXPECT_EQ(lines[13], lines[5]);
  EXPECT_EQ(lines[14], lines[6]);
  EXPECT_EQ(lines[15], lines[7]);
  EXPECT_EQ(lines[16], "result c,m,y,k");
  EXPECT_EQ(lines[17], "1,0,1,0,");
}

TEST_F(CalibFixture, ReportThatCannotBeCreated) {
  std::string path = Path("no/such/folder/report.csv");
  // Missing parent folders are not created; the failed open gives -2 even though there are no rows
  // to write.
  EXPECT_EQ(ostrel::OutputCheckGammaData(path.c_str(), {}, {}, {}, {}, {}, {}), -2);
}

TEST_F(CalibFixture, PutLogAppendsTimeStampedLines) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ostrel::PutLog("first line"), 0);
  EXPECT_EQ(ostrel::PutLog("no,color,dL,da,db,dE"), 0);
  // The console gets the bare text, while the file gets the same line with a time in front.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first line\nno,color,dL,da,db,dE\n");
  std::string log = ReadFile(Path("CalibLib.log"));
  std::regex line(R"(\d\d:\d\d:\d\d\.\d\d\d first line\n\d\d:\d\d:\d\d\.\d\d\d no,color,dL,da,db,dE\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

// The log name is taken by a folder, and not made unwritable by permissions, because root ignores
// permission bits and the test would then depend on who runs it.
TEST_F(CalibFixture, PutLogWithoutWritableFolderStillPrints) {
  std::string locked = Path("locked");
  std::filesystem::create_directories(locked);
  // The log is opened by a relative name, so changing the working directory decides where it goes.
  ASSERT_EQ(::chdir(locked.c_str()), 0);
  // A log name that is a folder cannot be opened for appending.
  std::filesystem::create_directories(locked + "/CalibLib.log");
  testing::internal::CaptureStdout();
  // A log file that cannot be opened is not reported: the call still returns 0 and prints the
  // text.
  EXPECT_EQ(ostrel::PutLog("still printed"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "still printed\n");
}

}  // namespace
